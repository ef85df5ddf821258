// The settings store's fixture: each test reads and writes the real registry of its Wine prefix
// and starts from a user without the program's keys.
#pragma once

#include "tests/windows/registry_access.h"
#include "tests/windows/window_lookup.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

namespace kelvane::test {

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

} // namespace kelvane::test
