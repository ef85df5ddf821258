#include "app/main_window_win32.h"

#include "app/settings_store_win32.h"
#include "display/table_display_win32.h"
#include "protocol/readout.h"
#include "resources/resource_ids.h"
#include "resources/texts.h"
#include "selection/selection_dialog_win32.h"
#include "serial/port_dialog_win32.h"
#include "serial/serial_link.h"
#include "serial/serial_port_win32.h"

#include <commctrl.h>
#include <dbt.h>
#include <shlwapi.h>

#include <cstdarg>
#include <cstdio>

namespace kelvane {

namespace {

constexpr int kStatusBarId = 2;
constexpr int kTitleCapacity = 64;    // string 1 as the title: at most 63 characters
constexpr int kMessageCapacity = 256; // showMessage: text and formatted message
constexpr int kInitialWidth = 400;
constexpr int kInitialHeight = 400;

// The process-wide values of the shell; each has one writer, named beside it. They live until
// the process ends.
struct Shell {
    HINSTANCE instance = nullptr; // start-up
    HICON smallIcon = nullptr;    // start-up
    HWND window = nullptr;        // creation message
    HWND statusBar = nullptr;     // creation message
    std::int32_t instanceNumber = 0;
    InstanceConfig config;    // creation message, port dialog, selection dialog
    MeasurementImage image{}; // the readout
};

Shell shell;

} // namespace

MainWindowBeepFn mainWindowBeep = [](UINT type) { MessageBeep(type); };

namespace {

// --- Creation ---------------------------------------------------------------------------------

void onCreate(HWND window, const CREATESTRUCTA& create) {
    shell.window = window;
    shell.image = MeasurementImage{};
    setDisplayTarget(window, &shell.image, &shell.config.displayOptions);

    // The defaults of a first run, before anything is loaded.
    shell.config = firstRunConfig(); // PortSettings 0x58, everything else 0

    char title[kTitleCapacity] = {};
    LoadStringA(shell.instance, IDS_PRODUCT, title, kTitleCapacity);
    SetWindowTextA(window, title);

    shell.statusBar = CreateStatusWindowA(WS_CHILD | WS_VISIBLE, "", window, kStatusBarId);

    const char* arguments = static_cast<const char*>(create.lpCreateParams);
    if (arguments == nullptr) {
        arguments = PathGetArgsA(GetCommandLineA());
    }
    shell.instanceNumber = parseInstanceNumber(arguments);

    loadConfig(window, shell.instanceNumber, shell.config);

    // The port opens once the message loop runs, after the window has been shown.
    PostMessageA(window, WM_OPEN_PORT, 0, 0);
}

// --- Commands ---------------------------------------------------------------------------------

void runReadoutCommand(HWND window) {
    // A port whose adapter was pulled out and plugged in again is opened anew first; while it
    // stays away the readout cannot run, and sounds as a failed one with nothing else changed.
    if (!serialPortReadyForReadout()) {
        mainWindowBeep(MB_OK);
        return;
    }
    ReadoutHost host{};
    host.context = window;
    host.showWaitCursor = [](void*) -> void* { return SetCursor(LoadCursorA(nullptr, IDC_WAIT)); };
    host.restoreCursor = [](void*, void* previous) { SetCursor(static_cast<HCURSOR>(previous)); };
    host.beep = [](void*) { mainWindowBeep(MB_OK); };
    host.setTitle = [](void* context, const char* text) {
        SetWindowTextA(static_cast<HWND>(context), text);
    };
    host.refreshTable = [](void*) { refreshTable(); };
    runReadout(host, shell.image);
}

void runPortDialogCommand(HWND window) {
    InstanceConfig& config = shell.config;
    PortDialogState state{};
    state.dialog = nullptr;
    state.portIndex = config.portIndex;
    state.portSettings = config.portSettings;
    state.displayOptions = config.displayOptions;
    if (runPortDialog(window, state) != IDOK) {
        return; // nothing changes, nothing is saved
    }
    // OK always closes and opens the chosen port: it is how the user says "try again", and an
    // unchanged choice must reach an adapter that was plugged in again as well as a changed one.
    config.portIndex = state.portIndex;
    config.portSettings = state.portSettings;
    openSerialPort(config.portIndex, config.portSettings);
    config.displayOptions = state.displayOptions;
    saveConfig(window, shell.instanceNumber, config);
}

void runSelectionDialogCommand(HWND window) {
    SelectionState state{};
    state.flags = shell.config.selectionFlags;
    state.window = nullptr;
    // The new word reaches the registry with the next save.
    if (runSelectionDialog(window, state) == 1) {
        shell.config.selectionFlags = state.flags;
    }
}

void onCommand(HWND window, WORD command) {
    switch (command) {
    case CMD_EXIT:
        SendMessageA(window, WM_CLOSE, 0, 0);
        break;
    case CMD_READOUT:
        runReadoutCommand(window);
        break;
    case CMD_PORT_DIALOG:
        runPortDialogCommand(window);
        break;
    case CMD_SELECTION_DIALOG:
        runSelectionDialogCommand(window);
        break;
    case CMD_ABOUT:
        showMessage(window, IDS_ABOUT, MB_OK);
        break;
    default: // CMD_LOG, CMD_LOG_FILE, CMD_EXTRA_INFO, CMD_HELP_INDEX and others: nothing
        break;
    }
}

// --- Window procedure -------------------------------------------------------------------------

void onSize(WPARAM wParam, LPARAM lParam) {
    if (shell.statusBar != nullptr) {
        SendMessageA(shell.statusBar, WM_SIZE, wParam, lParam); // keeps it at the bottom edge
    }
    if (wParam == SIZE_MINIMIZED) {
        releaseDisplayResources();
        return;
    }
    const auto width = static_cast<std::int16_t>(LOWORD(lParam));
    const auto height = static_cast<std::int16_t>(HIWORD(lParam));
    buildDisplayResources(width, height);
    if (displayHasMemorySurface()) {
        refreshTable(); // renders the new off-screen bitmap
    }
}

LRESULT CALLBACK mainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE:
        onCreate(window, *reinterpret_cast<const CREATESTRUCTA*>(lParam));
        break;
    case WM_SIZE:
        onSize(wParam, lParam);
        break;
    case WM_PAINT: {
        PAINTSTRUCT paint{};
        HDC surface = BeginPaint(window, &paint);
        SendMessageA(window, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(surface), PRF_ERASEBKGND);
        EndPaint(window, &paint);
        return 0;
    }
    case WM_PRINTCLIENT:
        paintTable(reinterpret_cast<HDC>(wParam), static_cast<std::uint32_t>(lParam));
        break;
    case WM_CLOSE:
        saveConfig(window, shell.instanceNumber, shell.config);
        break;
    case WM_ENDSESSION:
        if (wParam != 0) {
            saveConfig(window, shell.instanceNumber, shell.config);
        }
        break;
    case WM_DESTROY:
        releaseDisplayResources();
        shell.statusBar = nullptr;
        PostQuitMessage(1);
        break;
    case WM_NCDESTROY:
        if (shell.window == window) {
            shell.window = nullptr;
        }
        break;
    case WM_COMMAND:
        onCommand(window, LOWORD(wParam));
        break;
    case WM_OPEN_PORT:
        openSerialPort(shell.config.portIndex, shell.config.portSettings);
        break;
    case WM_DEVICECHANGE:
        // Port arrivals reach every top-level window; one may be the lost port coming back.
        if (wParam == DBT_DEVICEARRIVAL && lParam != 0 &&
            reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam)->dbch_devicetype ==
                DBT_DEVTYP_PORT) {
            reopenLostSerialPort();
        }
        break;
    default:
        break;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

bool registerMainWindowClass(HINSTANCE instance) {
    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof windowClass;
    if (GetClassInfoExA(instance, WINDOW_CLASS_NAME, &windowClass)) {
        return true; // a window of this process was created before
    }
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS | CS_BYTEALIGNWINDOW;
    windowClass.lpfnWndProc = mainWindowProc;
    windowClass.cbClsExtra = 0;
    windowClass.cbWndExtra = 0;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(IDI_PROGRAM));
    windowClass.hIconSm = shell.smallIcon;
    windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    windowClass.hbrBackground = nullptr; // the table drawing paints the background itself
    windowClass.lpszMenuName = MAKEINTRESOURCEA(IDR_MAIN_MENU);
    windowClass.lpszClassName = WINDOW_CLASS_NAME;
    return RegisterClassExA(&windowClass) != 0;
}

} // namespace

HWND startMainWindow(HINSTANCE instance, const char* arguments) {
    shell.instance = instance;
    InitCommonControls();
    // The program's thread talks to its one port with the platform's tick for the rest of the
    // process; the guards are never destroyed.
    static const auto* const tickSource = new ScopedTickSource(windowsTickSource());
    static const auto* const portLink = new ScopedSerialLink(&comPortLink());
    (void)tickSource;
    (void)portLink;
    if (shell.smallIcon == nullptr) {
        shell.smallIcon = static_cast<HICON>(
            LoadImageA(instance, MAKEINTRESOURCEA(IDI_PROGRAM), IMAGE_ICON, 16, 16, 0));
    }
    if (!registerMainWindowClass(instance)) {
        return nullptr;
    }
    // The creation message sets the title; the class supplies the menu.
    return CreateWindowExA(WS_EX_OVERLAPPEDWINDOW, WINDOW_CLASS_NAME, nullptr, WS_OVERLAPPEDWINDOW,
                           CW_USEDEFAULT, 0, kInitialWidth, kInitialHeight, nullptr, nullptr,
                           instance, const_cast<char*>(arguments));
}

int runMessageLoop(HWND mainWindow, HACCEL accelerators) {
    MSG message{};
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        if (accelerators != nullptr && TranslateAcceleratorA(mainWindow, accelerators, &message)) {
            continue;
        }
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return static_cast<int>(message.wParam);
}

int runProgram(HINSTANCE instance) {
    HWND window = startMainWindow(instance, nullptr);
    if (window == nullptr) {
        return kNoWindowExitCode;
    }
    ShowWindow(window, SW_SHOWDEFAULT);
    // Without the table the program still runs, only without shortcuts.
    HACCEL accelerators = LoadAcceleratorsA(instance, MAKEINTRESOURCEA(IDR_ACCELERATORS));
    return runMessageLoop(window, accelerators);
}

int showMessage(HWND window, UINT stringId, UINT style, ...) {
    char format[kMessageCapacity] = {};
    LoadStringA(shell.instance != nullptr ? shell.instance : GetModuleHandleA(nullptr), stringId,
                format, kMessageCapacity);
    char text[kMessageCapacity] = {};
    va_list arguments;
    va_start(arguments, style);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    char caption[kTitleCapacity] = {};
    LoadStringA(shell.instance != nullptr ? shell.instance : GetModuleHandleA(nullptr), IDS_PRODUCT,
                caption, kTitleCapacity);
    return MessageBoxA(window, text, caption, style);
}

HWND mainWindow() {
    return shell.window;
}

std::int32_t mainWindowInstanceNumber() {
    return shell.instanceNumber;
}

InstanceConfig& mainWindowConfig() {
    return shell.config;
}

MeasurementImage& mainWindowImage() {
    return shell.image;
}

} // namespace kelvane
