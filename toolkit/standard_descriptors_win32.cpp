/*
 * Prepares the three standard streams and the console's output code page at program start. Each
 * missing descriptor is reopened first and then set to binary mode.
 */
#include "toolkit/standard_descriptors.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <io.h>

namespace kelvane::toolkit {

namespace {

UINT savedOutputCodePage = 0;

void restoreOutputCodePage() {
    SetConsoleOutputCP(savedOutputCodePage);
}

} // namespace

void openStandardDescriptors() {
    FILE* const streams[] = {stdin, stdout, stderr};
    for (int fd = 0; fd <= 2; ++fd) {
        // A descriptor without an operating-system handle behind it is closed for our purpose.
        if (_get_osfhandle(fd) == -1 || _get_osfhandle(fd) == -2) {
            FILE* reopened = nullptr;
            freopen_s(&reopened, "NUL", fd == 0 ? "rb" : "wb", streams[fd]);
        }
        _setmode(fd, _O_BINARY);
    }
    // A code page of 0 means there is no console to change. The old value is kept in a global
    // because an atexit function takes no arguments, and restoring is registered only if the
    // change succeeded.
    if (const UINT current = GetConsoleOutputCP(); current != 0 && current != CP_UTF8) {
        savedOutputCodePage = current;
        if (SetConsoleOutputCP(CP_UTF8)) {
            std::atexit(restoreOutputCodePage);
        }
    }
}

} // namespace kelvane::toolkit
