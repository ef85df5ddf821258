// Driving a modal dialog as a user would, from inside its own message loop: thread timers run
// the test's steps on the dialog's thread, so every SendMessage is handled at once and the
// dialog's notifications have arrived when the step reads the controls back.
#pragma once

#include "resources/texts.h"
#include "tests/windows/pixel_surface.h"
#include "tests/windows/registry_fixture.h"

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
inline void later(UINT delayMs, std::function<void()> step) {
    const UINT_PTR id = SetTimer(nullptr, 0, delayMs, runPendingStep);
    pendingSteps()[id] = std::move(step);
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
            char className[32] = {};
            GetClassNameA(window, className, sizeof className);
            if (window != s->except && std::string(className) == "#32770") {
                s->found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

inline std::string windowText(HWND window) {
    char text[128] = {};
    GetWindowTextA(window, text, sizeof text);
    return text;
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
    const std::optional<testing::StoredValue> value =
        testing::readValue(REG_PROGRAM_KEY, valueName);
    bytes = value ? value->bytes : std::vector<std::uint8_t>{};
    return value.has_value();
}

inline void deleteStoredConfig(const char* valueName) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, REG_PROGRAM_KEY, 0, KEY_SET_VALUE, &key) ==
        ERROR_SUCCESS) {
        RegDeleteValueA(key, valueName);
        RegCloseKey(key);
    }
}

inline constexpr char kSerialCommKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

struct RegistryString {
    std::string name;
    std::string data;
};

inline std::vector<RegistryString> readSerialComm(HKEY key) {
    std::vector<RegistryString> values;
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD nameSize = sizeof name;
        char data[256] = {};
        DWORD dataSize = sizeof data - 1;
        if (RegEnumValueA(key, index, name, &nameSize, nullptr, nullptr,
                          reinterpret_cast<BYTE*>(data), &dataSize) != ERROR_SUCCESS) {
            break;
        }
        values.push_back({name, data});
    }
    return values;
}

// Replaces the ports that the serial drivers have registered (under Wine the only source, as the
// ports class has no members there).
inline void setSerialComm(const std::vector<RegistryString>& values) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    for (const RegistryString& old : readSerialComm(key)) {
        RegDeleteValueA(key, old.name.c_str());
    }
    for (const RegistryString& value : values) {
        RegSetValueExA(key, value.name.c_str(), 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(value.data.c_str()),
                       static_cast<DWORD>(value.data.size() + 1));
    }
    RegCloseKey(key);
}

inline std::wstring widen(const std::string& utf8) {
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                        length);
    return wide;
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

// --- Screenshots: the window's pixels as a PNG (stored deflate blocks, no compression).

inline std::uint32_t pngCrc(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return crc;
}

inline void putBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

inline void putChunk(std::vector<std::uint8_t>& out, const char* type,
                     const std::vector<std::uint8_t>& data) {
    putBigEndian(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const std::uint32_t crc = pngCrc(out.data() + start, out.size() - start, 0xFFFFFFFFu);
    putBigEndian(out, crc ^ 0xFFFFFFFFu);
}

// rgb: width * height pixels, 3 bytes each, top row first.
inline bool writePng(const char* path, int width, int height,
                     const std::vector<std::uint8_t>& rgb) {
    std::vector<std::uint8_t> raw;
    for (int y = 0; y < height; ++y) {
        raw.push_back(0); // filter: none
        raw.insert(raw.end(), rgb.begin() + y * width * 3, rgb.begin() + (y + 1) * width * 3);
    }
    std::vector<std::uint8_t> zlib{0x78, 0x01};
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (std::uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    for (std::size_t offset = 0; offset < raw.size() || offset == 0;) {
        const std::size_t size = std::min<std::size_t>(65535, raw.size() - offset);
        const bool last = offset + size == raw.size();
        zlib.push_back(last ? 1 : 0);
        zlib.push_back(static_cast<std::uint8_t>(size));
        zlib.push_back(static_cast<std::uint8_t>(size >> 8));
        zlib.push_back(static_cast<std::uint8_t>(~size));
        zlib.push_back(static_cast<std::uint8_t>(~size >> 8));
        zlib.insert(zlib.end(), raw.begin() + offset, raw.begin() + offset + size);
        offset += size;
        if (last) {
            break;
        }
    }
    putBigEndian(zlib, (b << 16) | a);

    std::vector<std::uint8_t> header;
    putBigEndian(header, static_cast<std::uint32_t>(width));
    putBigEndian(header, static_cast<std::uint32_t>(height));
    header.insert(header.end(), {8, 2, 0, 0, 0}); // 8 bits, RGB, deflate, no filter, no interlace
    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    putChunk(png, "IHDR", header);
    putChunk(png, "IDAT", zlib);
    putChunk(png, "IEND", {});

    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
    return std::fclose(file) == 0 && written;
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
    std::vector<std::uint8_t> rgb;
    rgb.reserve(static_cast<std::size_t>(width) * height * 3);
    for (const std::uint32_t pixel : surface.rgb()) {
        rgb.push_back(static_cast<std::uint8_t>(pixel >> 16));
        rgb.push_back(static_cast<std::uint8_t>(pixel >> 8));
        rgb.push_back(static_cast<std::uint8_t>(pixel));
    }
    return writePng(path, width, height, rgb);
}

} // namespace kelvane::test
