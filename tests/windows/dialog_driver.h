// Driving a modal dialog as a user would, from inside its own message loop: thread timers run
// the test's steps on the dialog's thread, so every SendMessage is handled at once and the
// dialog's notifications have arrived when the step reads the controls back.
#pragma once

#include "resources/texts.h"
#include "tests/windows/pixel_surface.h"
#include "tests/windows/png_writer.h"
#include "tests/windows/registry_access.h"
#include "tests/windows/window_lookup.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::test {

// Steps waiting for their thread timer, by timer id.
inline std::map<UINT_PTR, std::function<void()>>& pendingSteps() {
    static std::map<UINT_PTR, std::function<void()>> steps;
    return steps;
}

inline void CALLBACK runPendingStep(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    auto found = pendingSteps().find(id);
    if (found == pendingSteps().end()) {
        return;
    }
    std::function<void()> step = std::move(found->second);
    pendingSteps().erase(found);
    step();
}

// Runs step once, from the thread's message loop (a modal dialog's included), after delayMs.
// Returns the step's timer id, for cancelStep.
inline UINT_PTR later(UINT delayMs, std::function<void()> step) {
    const UINT_PTR id = SetTimer(nullptr, 0, delayMs, runPendingStep);
    pendingSteps()[id] = std::move(step);
    return id;
}

inline void cancelStep(UINT_PTR id) {
    KillTimer(nullptr, id);
    pendingSteps().erase(id);
}

// Opens a dialog with open() (which returns when it has ended) and runs script once the dialog's
// loop runs. The script must end the dialog, directly or through steps it schedules.
inline INT_PTR driveDialog(const std::function<INT_PTR()>& open, std::function<void()> script) {
    later(10, std::move(script));
    return open();
}

// A dialog window of this thread other than except (the one a command has just opened, or a
// dialog that another dialog has opened), or nullptr.
inline HWND findThreadDialog(HWND except = nullptr) {
    struct Search {
        HWND except;
        HWND found;
    } search{except, nullptr};
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND window, LPARAM lParam) -> BOOL {
            auto* s = reinterpret_cast<Search*>(lParam);
            if (window != s->except && className(window) == "#32770") {
                s->found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Runs trigger and acts on the first dialog of this thread that shows meanwhile (a modal dialog or
// a message box), from inside its loop; returns that dialog's caption, or nothing when none
// opened. A step still waiting when trigger returns is dropped.
inline std::wstring actOnShownDialog(const std::function<void()>& trigger,
                                     std::function<void(HWND)> action) {
    std::wstring caption;
    std::optional<UINT_PTR> waiting;
    std::function<void()> poll = [&] {
        waiting.reset();
        HWND dialog = findThreadDialog();
        if (dialog == nullptr || !IsWindowVisible(dialog)) {
            waiting = later(20, poll);
            return;
        }
        caption = windowTextW(dialog);
        action(dialog);
    };
    waiting = later(20, poll);
    trigger();
    if (waiting) {
        cancelStep(*waiting);
    }
    return caption;
}

inline void click(HWND dialog, int id) {
    SendMessageA(GetDlgItem(dialog, id), BM_CLICK, 0, 0);
}

// Keys that the dialog manager handles (Enter, Escape) go through the loop's IsDialogMessage.
inline void postKey(HWND window, WPARAM key) {
    PostMessageA(window, WM_KEYDOWN, key, 0);
    PostMessageA(window, WM_KEYUP, key, 0xC0000001);
}

inline void typeText(HWND edit, const char* text) {
    for (const char* c = text; *c != '\0'; ++c) {
        SendMessageA(edit, WM_CHAR, static_cast<unsigned char>(*c), 1);
    }
}

inline std::string itemText(HWND dialog, int id) {
    char text[256] = {};
    GetDlgItemTextA(dialog, id, text, sizeof text);
    return text;
}

inline std::wstring itemTextW(HWND dialog, int id) {
    wchar_t text[256] = {};
    GetDlgItemTextW(dialog, id, text, 256);
    return text;
}

// The stored settings record of an instance, straight from the registry (nothing when absent).
inline bool readStoredConfig(const char* valueName, std::vector<std::uint8_t>& bytes) {
    const std::optional<StoredValue> value = readValue(REG_PROGRAM_KEY, valueName);
    bytes = value ? value->bytes : std::vector<std::uint8_t>{};
    return value.has_value();
}

// One control of a dialog template as the dialog shows it. text nullptr: the dialog writes it.
// height 0: not compared (a drop-down list's window is as high as its closed box).
struct ControlLayout {
    int id;
    const char* className;
    const wchar_t* text;
    int x, y, width, height; // dialog units
    bool tabStop;
    bool group;
};

// Compares the dialog's client size and its controls, in template order (the order of its
// child windows), with the layout.
inline void expectLayout(HWND dialog, int width, int height,
                         const std::vector<ControlLayout>& layout) {
    RECT size{0, 0, width, height};
    MapDialogRect(dialog, &size);
    RECT client{};
    GetClientRect(dialog, &client);
    EXPECT_EQ(client.right, size.right);
    EXPECT_EQ(client.bottom, size.bottom);
    std::size_t index = 0;
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT), ++index) {
        if (index >= layout.size()) {
            ADD_FAILURE() << "more controls than " << layout.size();
            return;
        }
        const ControlLayout& expected = layout[index];
        SCOPED_TRACE("control " + std::to_string(index + 1) + ", id " +
                     std::to_string(expected.id));
        EXPECT_EQ(static_cast<short>(GetDlgCtrlID(child)), expected.id);
        char className[32] = {};
        GetClassNameA(child, className, sizeof className);
        EXPECT_STRCASEEQ(className, expected.className);
        if (expected.text != nullptr) {
            wchar_t text[128] = {};
            GetWindowTextW(child, text, 128);
            EXPECT_EQ(std::wstring(text), expected.text);
        }
        // The dialog maps position and size separately, each rounded on its own.
        RECT want{expected.x, expected.y, expected.width, expected.height};
        MapDialogRect(dialog, &want);
        want.right += want.left;
        want.bottom += want.top;
        RECT have{};
        GetWindowRect(child, &have);
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&have), 2);
        EXPECT_EQ(have.left, want.left);
        EXPECT_EQ(have.top, want.top);
        EXPECT_EQ(have.right, want.right);
        if (expected.height != 0) {
            EXPECT_EQ(have.bottom, want.bottom);
        }
        const LONG_PTR style = GetWindowLongPtrA(child, GWL_STYLE);
        EXPECT_EQ((style & WS_TABSTOP) != 0, expected.tabStop);
        EXPECT_EQ((style & WS_GROUP) != 0, expected.group);
    }
    EXPECT_EQ(index, layout.size());
}

// Saves what the window's client area shows as a PNG.
inline bool saveScreenshot(HWND window, const char* path) {
    // A modal dialog is shown once its loop first runs out of messages; a step may come first.
    if (!IsWindowVisible(window)) {
        ShowWindow(window, SW_SHOWNORMAL);
    }
    RedrawWindow(window, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    RECT rect{};
    GetClientRect(window, &rect);
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    if (width <= 0 || height <= 0) {
        return false;
    }
    PixelSurface surface(width, height);
    if (!surface.valid()) {
        return false;
    }
    // The window's own DC reads its surface, into which the controls have drawn. Without a
    // window manager the system draws no frame, so the client area is what there is.
    const HDC source = GetDC(window);
    BitBlt(surface.dc(), 0, 0, width, height, source, 0, 0, SRCCOPY);
    ReleaseDC(window, source);
    return writePng(path, width, height, surface.rgb());
}

} // namespace kelvane::test
