// Finding windows and reading what they show: by process and class for a started program, the
// texts of a window, its normal rectangle.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace kelvane::test {

inline std::string className(HWND window) {
    char name[64] = {};
    GetClassNameA(window, name, sizeof name);
    return name;
}

inline std::string windowText(HWND window) {
    char text[128] = {};
    GetWindowTextA(window, text, sizeof text);
    return text;
}

inline std::wstring windowTextW(HWND window) {
    wchar_t text[256] = {};
    GetWindowTextW(window, text, 256);
    return text;
}

// A top-level window of the process with the class name (and shown, with visibleOnly), or
// nullptr.
inline HWND findProcessWindow(DWORD processId, const char* windowClass, bool visibleOnly) {
    struct Search {
        DWORD processId;
        const char* windowClass;
        bool visibleOnly;
        HWND window;
    } search{processId, windowClass, visibleOnly, nullptr};
    EnumWindows(
        [](HWND candidate, LPARAM context) -> BOOL {
            auto* s = reinterpret_cast<Search*>(context);
            DWORD owner = 0;
            GetWindowThreadProcessId(candidate, &owner);
            if (owner == s->processId && className(candidate) == s->windowClass &&
                (!s->visibleOnly || IsWindowVisible(candidate))) {
                s->window = candidate;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.window;
}

// findProcessWindow, asked again every 50 ms until the window is there or timeoutMs has passed.
inline HWND waitForProcessWindow(DWORD processId, const char* windowClass, bool visibleOnly,
                                 DWORD timeoutMs) {
    for (DWORD waited = 0;; waited += 50) {
        HWND window = findProcessWindow(processId, windowClass, visibleOnly);
        if (window != nullptr || waited >= timeoutMs) {
            return window;
        }
        Sleep(50);
    }
}

inline RECT normalRectangle(HWND window) {
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    GetWindowPlacement(window, &placement);
    return placement.rcNormalPosition;
}

inline std::vector<LONG> edges(const RECT& rectangle) {
    return {rectangle.left, rectangle.top, rectangle.right, rectangle.bottom};
}

} // namespace kelvane::test
