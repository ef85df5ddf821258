// kelvane.exe: the Windows program's entry. The instance number comes from the command line,
// which the main window reads itself.
#include "app/main_window_win32.h"

#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    return kelvane::runProgram(GetModuleHandleA(nullptr));
}
