// The current user's registry as the program leaves it: the tests read and write the real
// registry of their Wine prefix and start from a user without the program's keys.
#pragma once

#include "resources/texts.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::testing {

struct StoredValue {
    DWORD type = REG_NONE;
    std::vector<std::uint8_t> bytes;
};

inline void removeProgramKeys() {
    RegDeleteTreeA(HKEY_CURRENT_USER, REG_MAKER_KEY);
    RegDeleteKeyA(HKEY_CURRENT_USER, REG_MAKER_KEY);
}

// A value of a key below HKEY_CURRENT_USER; nullptr names the key's default value.
inline std::optional<StoredValue> readValue(const char* path, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    StoredValue value;
    DWORD size = 0;
    LONG status = RegQueryValueExA(key, name, nullptr, &value.type, nullptr, &size);
    if (status == ERROR_SUCCESS) {
        value.bytes.resize(size);
        status = RegQueryValueExA(key, name, nullptr, &value.type, value.bytes.data(), &size);
        value.bytes.resize(size);
    }
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return value;
}

// A REG_SZ value as its text, without the terminator.
inline std::optional<std::string> readText(const char* path, const char* name) {
    const auto value = readValue(path, name);
    if (!value || value->type != REG_SZ) {
        return std::nullopt;
    }
    std::string text(value->bytes.begin(), value->bytes.end());
    while (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    return text;
}

inline void writeValue(const char* name, DWORD type, const std::vector<std::uint8_t>& bytes) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, REG_PROGRAM_KEY, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// The names of the values of the program's key (the default value left out).
inline std::vector<std::string> programValueNames() {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, REG_PROGRAM_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return names;
    }
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD length = sizeof name;
        if (RegEnumValueA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        if (length > 0) {
            names.emplace_back(name, length);
        }
    }
    RegCloseKey(key);
    return names;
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

// Where the tests' windows are created, before any stored rectangle moves them.
inline constexpr RECT kCreatedRectangle{50, 60, 350, 320};

// Each test starts and ends without the program's keys, and gets hidden top-level windows at
// kCreatedRectangle to load settings into.
class StoreFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        removeProgramKeys();
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = DefWindowProcA;
        windowClass.hInstance = GetModuleHandleA(nullptr);
        windowClass.lpszClassName = kWindowClass;
        RegisterClassA(&windowClass); // fails harmlessly when already registered
    }
    void TearDown() override {
        for (HWND window : windows_) {
            DestroyWindow(window);
        }
        removeProgramKeys();
    }

    HWND newWindow() {
        const RECT& r = kCreatedRectangle;
        HWND window = CreateWindowExA(0, kWindowClass, "", WS_OVERLAPPEDWINDOW, r.left, r.top,
                                      r.right - r.left, r.bottom - r.top, nullptr, nullptr,
                                      GetModuleHandleA(nullptr), nullptr);
        EXPECT_NE(window, nullptr);
        windows_.push_back(window);
        return window;
    }

  private:
    static constexpr char kWindowClass[] = "KelvaneStoreTestWindow";
    std::vector<HWND> windows_;
};

} // namespace kelvane::testing
