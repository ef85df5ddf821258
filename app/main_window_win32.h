// The program's one window: start-up, the window class "KELVANE" with menu 1, accelerators 1 and
// a status bar, the message loop, and the dispatch of menu commands to the readout, the dialogs,
// the table display and the settings store.
//
// The window, the InstanceConfig, the instance number and the MeasurementImage exist once for
// the process. Everything runs on the thread that created the window.
#pragma once

#include "app/instance_config.h"
#include "measurement/measurement_image.h"

#include <windows.h>

#include <cstdint>

namespace kelvane {

// Exit code of a program whose window could not be created (a normal end gives 1).
inline constexpr int kNoWindowExitCode = 2;

// The whole program: startMainWindow with the process's own arguments, show the window with
// SW_SHOWDEFAULT, run the message loop. Returns the quit code (1), which is the exit code.
int runProgram(HINSTANCE instance);

// Start-up up to the created, still hidden window: initialises the common controls, registers
// the class (once per process) and creates the window, whose creation message sets the defaults,
// the title and the status bar, takes the instance number from arguments (nullptr: the arguments
// of the process's command line), loads that instance's settings and posts itself the message
// that opens the COM port. Returns the window, or nullptr when it could not be created.
HWND startMainWindow(HINSTANCE instance, const char* arguments);

// Fetches and dispatches messages for every window of the thread until the quit message, giving
// accelerators to the main window first; returns the quit code.
int runMessageLoop(HWND mainWindow, HACCEL accelerators);

// Loads string stringId (up to 255 characters), formats it printf-style with the further
// arguments into 256 characters and shows it in a message box owned by window, captioned with
// string 1. Returns MessageBoxA's result.
int showMessage(HWND window, UINT stringId, UINT style, ...);

// How the window sounds a failed readout. Defaults to MessageBeep; tests replace it to count the
// beeps.
using MainWindowBeepFn = void (*)(UINT type);
extern MainWindowBeepFn mainWindowBeep;

// The process-wide values the window works on (for the window's callers and tests).
HWND mainWindow();
std::int32_t mainWindowInstanceNumber();
InstanceConfig& mainWindowConfig();
MeasurementImage& mainWindowImage();

} // namespace kelvane
