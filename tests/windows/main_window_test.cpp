// The main window as the user meets it: its class, title, menu, shortcuts and status bar, what its
// commands do to the window and the registry, the instance number from the arguments, the
// display resources across minimising, and kelvane.exe's exit code.
#include "app/main_window_win32.h"

#include "display/table_display_win32.h"
#include "resources/resource_ids.h"
#include "serial/serial_port_win32.h"
#include "tests/windows/dialog_driver.h"
#include "tests/windows/host_paths.h"
#include "tests/windows/registry_access.h"
#include "tests/windows/window_lookup.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <commctrl.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace kelvane::test {
namespace {


// Drives the main window inside the test process: a test seeds or clears the program's registry
// values, creates the window with start(), sends or posts messages to it, then compares the
// window, the live configuration and the registry with what it expects. The window starts hidden,
// so tests about drawing or minimising call ShowWindow first. The registry keys are state shared
// between tests, so the fixture clears them before and after each one. The last test starts
// kelvane.exe as a separate process instead and meets it through its window and those same keys.
const std::wstring kProductText = L"VIZ Eravov3 / OR3 Ezodire-Zidodivere";

// A record whose port (COM42) does not exist, so that opening it fails at once wherever the
// window opens its port: rectangle (30, 40)-(430, 440), COM42, 0x58.
std::vector<std::uint8_t> recordWithoutPort() {
    // The stored record is 44 bytes with 16-bit little-endian edges in front: 0xAE, 0x01 is 0x01AE
    // = 430 and 0xB8, 0x01 is 440. Then come the show state 1 (byte 8), the display options 0
    // (byte 9), the port index 41 (byte 10, zero-based, hence COM42) and the port settings (byte
    // 11). The rest stays zero, so no selection flag is set.
    std::vector<std::uint8_t> bytes(44, 0);
    const std::uint8_t head[] = {30, 0, 40, 0, 0xAE, 0x01, 0xB8, 0x01, 1, 0, 41, 0x58};
    std::copy(std::begin(head), std::end(head), bytes.begin());
    return bytes;
}

// Sends the window a menu command and acts on the dialog it opens; returns the dialog's caption.
std::wstring runCommand(HWND window, WORD command, std::function<void(HWND)> action) {
    // SendMessageA returns only after the command has been handled, which for a modal dialog means
    // after it has closed. The action is therefore handed over beforehand and has to end the
    // dialog itself, or the send never comes back.
    return test::actOnShownDialog([&] { SendMessageA(window, WM_COMMAND, command, 0); },
                                  std::move(action));
}

// Owns one window at a time in window_. A test that starts several in a loop must close or destroy
// each one before the next start(), since TearDown only knows the last handle.
class MainWindow : public ::testing::Test {
  protected:
    void SetUp() override { test::removeProgramKeys(); }
    void TearDown() override {
        // Tests that send WM_CLOSE have already destroyed the window, so the handle is checked
        // with IsWindow before it is used again.
        if (window_ != nullptr && IsWindow(window_)) {
            DestroyWindow(window_);
        }
        // Runs after DestroyWindow because destroying is what posts the messages. A quit message
        // left in the thread's queue would end the next message or dialog loop at once.
        dropPostedMessages();
        test::removeProgramKeys();
    }

    HWND start(const char* arguments) {
        window_ = startMainWindow(GetModuleHandleA(nullptr), arguments);
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot
        // be used in a function that returns a handle.
        EXPECT_NE(window_, nullptr);
        return window_;
    }

    // The port message and the quit message that a closed window leaves behind.
    static void dropPostedMessages() {
        MSG message;
        // The limit of 100 guarantees an end even if a message keeps coming back, as WM_PAINT
        // does: PM_REMOVE does not take it out of the queue while a window still has an area to
        // repaint.
        for (int i = 0; i < 100 && PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE); ++i) {
        }
    }

    HWND window_ = nullptr;
};

TEST_F(MainWindow, HasClassTitleStatusBarAndFirstRunDefaults) {
    HWND window = start("");
    EXPECT_EQ(test::className(window), "KELVANE");
    EXPECT_EQ(test::windowTextW(window), kProductText);
    // WS_OVERLAPPEDWINDOW combines several style bits. Comparing the masked value with the whole
    // constant requires all of them, where a plain truth test would pass with just one.
    EXPECT_EQ(GetWindowLongPtrA(window, GWL_STYLE) & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);
    EXPECT_FALSE(IsWindowVisible(window)); // shown by the start, after creation

    RECT frame{};
    GetWindowRect(window, &frame);
    EXPECT_EQ(frame.right - frame.left, 400);
    EXPECT_EQ(frame.bottom - frame.top, 400);

    HWND statusBar = GetDlgItem(window, 2);
    ASSERT_NE(statusBar, nullptr);
    EXPECT_EQ(test::className(statusBar), STATUSCLASSNAMEA);
    // Reads the style bit instead of calling IsWindowVisible, which also looks at the parents and
    // would report false here while the main window is still hidden.
    EXPECT_TRUE(GetWindowLongPtrA(statusBar, GWL_STYLE) & WS_VISIBLE);
    EXPECT_EQ(test::windowTextW(statusBar), L"");

    const InstanceConfig& config = mainWindowConfig();
    // With no stored value the configuration holds the first-run defaults: settings 0x58, port
    // index 0 (COM1), no display option and no selection.
    EXPECT_EQ(config.portSettings, 0x58);
    EXPECT_EQ(config.portIndex, 0);
    EXPECT_EQ(config.displayOptions, 0);
    EXPECT_EQ(config.selectionFlags, 0u);
}

TEST_F(MainWindow, ClosingOnFirstRunWritesKeysDescriptionsAndRecord) {
    HWND window = start("");
    ShowWindow(window, SW_SHOWNORMAL);
    // Has to be taken before WM_CLOSE, because the handle is dead afterwards and the saved
    // rectangle could no longer be compared with the real one.
    const RECT normal = normalRectangle(window);
    SendMessageA(window, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(window));

    EXPECT_EQ(readText(REG_MAKER_KEY, nullptr), "Tessmorbridge");
    EXPECT_EQ(readText(REG_PROGRAM_KEY, nullptr), "VIZ Eravov3 / OR3 Ezodire-Zidodivere");
    const auto value = readValue(REG_PROGRAM_KEY, "Config0");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type, static_cast<DWORD>(REG_BINARY));
    // An ASSERT, so that a record of another length stops the test before its bytes are copied
    // into the fixed-size image.
    ASSERT_EQ(value->bytes.size(), 44u);
    InstanceConfigImage image{};
    std::copy(value->bytes.begin(), value->bytes.end(), image.begin());
    const InstanceConfig stored = configFromBytes(image);
    EXPECT_EQ((std::vector<LONG>{stored.normalLeft, stored.normalTop, stored.normalRight,
                                 stored.normalBottom}),
              edges(normal));
    EXPECT_EQ(stored.showState, SW_SHOWNORMAL);
    EXPECT_EQ(stored.portSettings, 0x58);
    EXPECT_EQ(stored.portIndex, 0);
    EXPECT_EQ(stored.displayOptions, 0);
    EXPECT_EQ(stored.selectionFlags, 0u);
}

TEST_F(MainWindow, StartsAtTheStoredRectangleOfItsInstance) {
    EXPECT_TRUE(writeValue("Config5", REG_BINARY, recordWithoutPort()));
    HWND window = start("5");
    EXPECT_EQ(edges(normalRectangle(window)), (std::vector<LONG>{30, 40, 430, 440}));
    // Index 41 can only come from the stored record, as the first-run default is 0. It shows that
    // the argument "5" led to the value Config5.
    EXPECT_EQ(mainWindowConfig().portIndex, 41);
    EXPECT_FALSE(IsWindowVisible(window));
}

TEST_F(MainWindow, InstanceNumberIsTheLeadingNumberOfTheArguments) {
    const struct {
        const char* arguments;
        std::int32_t number;
        const char* valueName;
    } cases[] = {
        {"3", 3, "Config3"},
        {"", 0, "Config0"},
        {"x", 0, "Config0"},
        {"-1", -1, "Config-1"},
        {"  12 --more", 12, "Config12"},
        {"99999999999", INT_MAX, "Config2147483647"},
        {"-99999999999", INT_MIN, "Config-2147483648"},
    };
    // Leading blanks are skipped and reading stops at the first character that is not part of the
    // number, so "  12 --more" gives 12. Text without a leading number gives 0, and numbers beyond
    // 32 bits stop at INT_MAX or INT_MIN. The sign becomes part of the value name, as in Config-1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        test::removeProgramKeys();
        HWND window = start(c.arguments);
        EXPECT_EQ(mainWindowInstanceNumber(), c.number);
        // Closing saves the record, and that is what makes the value name visible in the registry.
        // Because the keys were removed at the start of this round, the list below must hold
        // exactly this one name.
        SendMessageA(window, WM_CLOSE, 0, 0);
        dropPostedMessages();
        EXPECT_EQ(programValueNames(), std::vector<std::string>{c.valueName});
    }
}

TEST_F(MainWindow, MenuCarriesTheTextsAndCommands) {
    HWND window = start("");
    HMENU menu = GetMenu(window);
    ASSERT_NE(menu, nullptr);
    const struct {
        int popup;
        const wchar_t* text;
        std::vector<std::pair<const wchar_t*, UINT>> items; // nullptr text: separator
    } popups[] = {
        {0,
         L"&Datei",
         {{L"&Loggen", 3}, {L"Logdatei &festlegen", 4}, {nullptr, 0}, {L"&Beenden", 9}}},
        {1, L"&Bearbeiten", {{L"Einlesen &starten\tF5", 16}}},
        {2,
         L"&Einstellungen",
         {{L"&Schnittstelle\u2026", 64},
          {L"&Datenauswahl\u2026\tStrg+A", 96},
          {L"&Zusatzinfos\u2026\tF6", 80}}},
        {3, L"&Hilfe", {{L"&Index", 91}, {L"&\u00DCber\u2026", 99}}},
    };
    ASSERT_EQ(GetMenuItemCount(menu), 4);
    for (const auto& p : popups) {
        wchar_t text[64] = {};
        GetMenuStringW(menu, p.popup, text, 64, MF_BYPOSITION);
        EXPECT_STREQ(text, p.text);
        HMENU popup = GetSubMenu(menu, p.popup);
        ASSERT_NE(popup, nullptr);
        // Must hold before the loop below: a popup with fewer entries would make the lookups by
        // position fail, and extra entries would go unnoticed.
        ASSERT_EQ(GetMenuItemCount(popup), static_cast<int>(p.items.size())) << p.popup;
        for (std::size_t i = 0; i < p.items.size(); ++i) {
            const auto& [itemText, command] = p.items[i];
            MENUITEMINFOW info{};
            // The size has to be set before the call, since Windows uses it to tell the
            // structure's version and rejects the request otherwise.
            info.cbSize = sizeof info;
            info.fMask = MIIM_FTYPE | MIIM_ID;
            ASSERT_TRUE(GetMenuItemInfoW(popup, static_cast<UINT>(i), TRUE, &info));
            if (itemText == nullptr) {
                EXPECT_TRUE(info.fType & MFT_SEPARATOR) << p.popup << "/" << i;
                // A separator has neither text nor a command worth comparing, so its type is all
                // that is checked.
                continue;
            }
            GetMenuStringW(popup, static_cast<UINT>(i), text, 64, MF_BYPOSITION);
            EXPECT_STREQ(text, itemText);
            EXPECT_EQ(info.wID, command) << p.popup << "/" << i;
        }
    }
    // "&Hilfe" sits at the right end of the menu bar.
    MENUITEMINFOW help{};
    help.cbSize = sizeof help;
    help.fMask = MIIM_FTYPE;
    ASSERT_TRUE(GetMenuItemInfoW(menu, 3, TRUE, &help));
    EXPECT_TRUE(help.fType & MFT_RIGHTJUSTIFY);
    // The counterpart of the check above: the three popups to the left must not carry the flag,
    // because a right-justified entry pushes those after it to the right as well.
    for (int popup = 0; popup < 3; ++popup) {
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_FTYPE;
        GetMenuItemInfoW(menu, popup, TRUE, &info);
        EXPECT_FALSE(info.fType & MFT_RIGHTJUSTIFY) << popup;
    }
}

TEST_F(MainWindow, ShortcutsOpenTheirDialogsAndF5IsNotTheReadout) {
    // The port in this record cannot be opened, so the test does not depend on which serial ports
    // the machine has.
    EXPECT_TRUE(writeValue("Config0", REG_BINARY, recordWithoutPort()));
    HWND window = start("");
    HACCEL table = LoadAcceleratorsA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(1));
    const struct {
        WORD key;
        bool control;
        const wchar_t* dialog; // empty: none opens
    } cases[] = {
        {VK_F5, false, L"Schnittstelle"}, {'A', true, L"Datenauswahl"}, {VK_F6, false, L""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        BYTE keys[256] = {};
        // TranslateAcceleratorA takes the state of Ctrl from the thread's key state and not from
        // the message, so it has to be set here. The high bit 0x80 marks a key as held down.
        keys[VK_CONTROL] = c.control ? 0x80 : 0;
        SetKeyboardState(keys);
        // The key message is built by hand and never passes through the queue. The accelerator
        // translation needs only the window, the message and the virtual key code.
        MSG key{window, WM_KEYDOWN, c.key, 1, 0, {}};
        int translated = 0;
        const std::wstring caption =
            test::actOnShownDialog([&] { translated = TranslateAcceleratorA(window, table, &key); },
                              [](HWND dialog) { test::click(dialog, IDCANCEL); });
        // Nonzero means the table has an entry for the key. This also holds for F6, whose command
        // is translated although no dialog follows, so the empty caption is not due to a missing
        // shortcut.
        EXPECT_NE(translated, 0);
        EXPECT_EQ(caption, c.dialog);
        EXPECT_EQ(test::windowTextW(window), kProductText); // no readout ran
    }
    BYTE keys[256] = {};
    SetKeyboardState(keys);
}

TEST_F(MainWindow, IgnoredCommandsChangeNothing) {
    EXPECT_TRUE(writeValue("Config0", REG_BINARY, recordWithoutPort()));
    HWND window = start("");
    ShowWindow(window, SW_SHOWNORMAL);
    const InstanceConfigImage before = configToBytes(mainWindowConfig());
    const auto storedBefore = readValue(REG_PROGRAM_KEY, "Config0");
    // Covers menu entries that have no effect (3, 4, 80, 91), the 0 that separators carry, and
    // 1234, which is not in the menu at all.
    for (const WORD command : {3, 4, 80, 91, 0, 1234}) {
        SCOPED_TRACE(command);
        SendMessageA(window, WM_COMMAND, command, 0);
        EXPECT_TRUE(IsWindow(window));
        EXPECT_EQ(test::windowTextW(window), kProductText);
        // Comparing the whole serialised record catches a change in any stored field, not just in
        // those a test would think of naming.
        EXPECT_EQ(configToBytes(mainWindowConfig()), before);
        EXPECT_EQ(readValue(REG_PROGRAM_KEY, "Config0")->bytes, storedBefore->bytes);
        // Equal bytes alone would not rule out a save, because saving an unchanged configuration
        // writes the same record again. A save also writes the maker's description, which the
        // seeding above did not.
        EXPECT_EQ(readText(REG_MAKER_KEY, nullptr), std::nullopt); // no save happened
    }
}

TEST_F(MainWindow, EndSessionSavesOnlyWhenTheSessionEnds) {
    for (const WPARAM ending : {0, 1}) {
        SCOPED_TRACE(ending);
        // Starting without a stored value makes the presence of Config0 the sign of a save: with
        // wParam 0 it must stay absent, with 1 it must appear.
        test::removeProgramKeys();
        HWND window = start("");
        SendMessageA(window, WM_ENDSESSION, ending, 0);
        EXPECT_EQ(readValue(REG_PROGRAM_KEY, "Config0").has_value(), ending != 0);
        EXPECT_TRUE(IsWindow(window)); // no further shutdown work
        DestroyWindow(window);
        dropPostedMessages();
    }
}

TEST_F(MainWindow, CloseEndsTheMessageLoopWithCode1) {
    EXPECT_TRUE(writeValue("Config0", REG_BINARY, recordWithoutPort()));
    HWND window = start("");
    ShowWindow(window, SW_SHOWNORMAL);
    // Posted and not sent: the command has to wait in the queue until runMessageLoop fetches it. A
    // sent command would destroy the window before the loop had begun.
    PostMessageA(window, WM_COMMAND, CMD_EXIT, 0);
    EXPECT_EQ(runMessageLoop(window, nullptr), 1);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(serialPortIsOpen()); // the stored COM42 does not exist
}

TEST_F(MainWindow, MinimisingReleasesTheDisplayAndRestoringRebuildsIt) {
    for (const std::uint8_t options : {std::uint8_t{0}, kOffscreenDrawing}) {
        SCOPED_TRACE(static_cast<int>(options));
        HWND window = start("");
        ShowWindow(window, SW_SHOWNORMAL);
        EXPECT_NE(displayTableFont(), nullptr);
        // A changed option takes effect at the next size change.
        mainWindowConfig().displayOptions = options;
        EXPECT_FALSE(displayHasMemorySurface());

        ShowWindow(window, SW_MINIMIZE);
        // Minimising must free both the font and the memory surface. In the round without
        // offscreen drawing there is no surface to begin with, so the font is the real evidence
        // there.
        EXPECT_EQ(displayTableFont(), nullptr);
        EXPECT_FALSE(displayHasMemorySurface());

        ShowWindow(window, SW_RESTORE);
        EXPECT_NE(displayTableFont(), nullptr);
        // The restore is the size change that applies the option set above, so a surface exists
        // only in the round with kOffscreenDrawing.
        EXPECT_EQ(displayHasMemorySurface(), options == kOffscreenDrawing);
        RECT client{};
        GetClientRect(window, &client);
        // The client width is shared among five columns by integer division, so a remainder is
        // dropped: a width of 384, for example, gives cells of 76.
        EXPECT_EQ(displayCellWidth(), client.right / 5);
        DestroyWindow(window);
        dropPostedMessages();
        // Destroying the window from its normal state has to release the font too, not only
        // minimising it.
        EXPECT_EQ(displayTableFont(), nullptr);
    }
}

TEST_F(MainWindow, PaintingDrawsTheTableOverTheWindowColour) {
    // The class has no background brush: what the screen shows comes from the paint message,
    // which asks the table to fill the background (below the six rows) before it draws.
    HWND window = start("");
    ShowWindow(window, SW_SHOWNORMAL);
    InvalidateRect(window, nullptr, TRUE);
    // Makes the window paint immediately instead of when the queue runs empty. No message loop
    // runs here, so without it the pixels would be read before anything was drawn.
    UpdateWindow(window);
    HDC screen = GetDC(window);
    const COLORREF cellCorner = GetPixel(screen, 0, 0);
    const COLORREF belowTable = GetPixel(screen, 10, 200);
    ReleaseDC(window, screen);
    EXPECT_EQ(cellCorner, RGB(224, 224, 224)); // the darkest corner of a cell's gradient
    EXPECT_EQ(belowTable, GetSysColor(COLOR_WINDOW));
}

TEST_F(MainWindow, ReadoutWithoutAPortLeavesTitleAndImage) {
    HWND window = start("");
    // Precondition of the test: with the first-run port index 0 no port may have opened on this
    // machine, otherwise the command below would start a real readout.
    ASSERT_FALSE(serialPortIsOpen());
    SendMessageA(window, WM_COMMAND, CMD_READOUT, 0);
    EXPECT_EQ(test::windowTextW(window), kProductText);
    EXPECT_EQ(mainWindowImage(), MeasurementImage{});
}

TEST_F(MainWindow, AboutBoxShowsStringTwoUnderTheProductCaption) {
    HWND window = start("");
    std::wstring text;
    const std::wstring caption = runCommand(window, CMD_ABOUT, [&](HWND box) {
        wchar_t buffer[256] = {};
        // Windows gives the text of a message box the control ID 0xFFFF. It has to be read before
        // the click on OK, since the box and its controls are gone afterwards.
        GetDlgItemTextW(box, 0xFFFF, buffer, 256);
        text = buffer;
        test::click(box, IDOK);
    });
    EXPECT_EQ(caption, kProductText);
    wchar_t expected[256] = {};
    LoadStringW(GetModuleHandleA(nullptr), 2, expected, 256);
    EXPECT_EQ(text, expected);
}

TEST_F(MainWindow, PortDialogOkTakesOptionsAndSavesCancelDropsThem) {
    const struct {
        int button;
        std::uint8_t options;
        bool saved;
    } cases[] = {{IDCANCEL, 0, false}, {IDOK, kOffscreenDrawing, true}};
    // Both rounds tick the same box and differ only in the button that ends the dialog, so any
    // difference in the outcome comes from OK or Abbrechen.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        test::removeProgramKeys();
        EXPECT_TRUE(writeValue("Config0", REG_BINARY, recordWithoutPort()));
        HWND window = start("");
        const std::wstring caption =
            runCommand(window, CMD_PORT_DIALOG, [&](HWND dialog) {
                test::click(dialog, IDC_DISPLAY_OPTION_FIRST);
                test::click(dialog, c.button);
            });
        EXPECT_EQ(caption, L"Schnittstelle");
        EXPECT_EQ(mainWindowConfig().displayOptions, c.options);
        // COM42 does not exist and so cannot be selected in the list, yet OK must keep the stored
        // port instead of replacing it.
        EXPECT_EQ(mainWindowConfig().portIndex, 41);
        // A save writes the maker's description too; the stored record carries the option.
        EXPECT_EQ(readText(REG_MAKER_KEY, nullptr).has_value(), c.saved);
        // Byte 9 of the record holds the display options. After Abbrechen it is still the seeded
        // 0, after OK it is kOffscreenDrawing.
        EXPECT_EQ(readValue(REG_PROGRAM_KEY, "Config0")->bytes[9], c.options);
        DestroyWindow(window);
        dropPostedMessages();
    }
}

TEST_F(MainWindow, SelectionReachesTheRegistryOnlyWithTheNextSave) {
    EXPECT_TRUE(writeValue("Config0", REG_BINARY, recordWithoutPort()));
    HWND window = start("");
    const std::wstring cancelled =
        runCommand(window, CMD_SELECTION_DIALOG, [](HWND dialog) {
            test::click(dialog, IDC_PRESET_ALL);
            test::click(dialog, IDCANCEL);
        });
    EXPECT_EQ(cancelled, L"Datenauswahl");
    EXPECT_EQ(mainWindowConfig().selectionFlags, 0u);

    runCommand(window, CMD_SELECTION_DIALOG, [](HWND dialog) {
        test::click(dialog, IDC_PRESET_ALL);
        test::click(dialog, IDOK);
    });
    const SelectionFlags chosen = mainWindowConfig().selectionFlags;
    EXPECT_NE(chosen, 0u);
    // OK changed the live configuration only. The registry still holds the seeded record byte for
    // byte until the close below saves it.
    EXPECT_EQ(readValue(REG_PROGRAM_KEY, "Config0")->bytes, recordWithoutPort());

    SendMessageA(window, WM_CLOSE, 0, 0);
    const auto stored = readValue(REG_PROGRAM_KEY, "Config0");
    ASSERT_TRUE(stored);
    InstanceConfigImage image{};
    std::copy(stored->bytes.begin(), stored->bytes.end(), image.begin());
    EXPECT_EQ(configFromBytes(image).selectionFlags, chosen);
}

// kelvane.exe itself: started with an instance number, closed like the user closes it.
TEST_F(MainWindow, ProgramSavesItsInstanceAndExitsWith1) {
    EXPECT_TRUE(writeValue("Config7", REG_BINARY, recordWithoutPort()));
    DWORD error = 0;
    const std::optional<PROCESS_INFORMATION> started =
        test::startHostProgram(KELVANE_EXE, "7", 30000, error);
    ASSERT_TRUE(started) << KELVANE_EXE << " error " << error;
    const PROCESS_INFORMATION process = *started;
    // The process creates its window at its own pace, so the test waits up to 30 seconds for one
    // of class KELVANE that belongs to this process ID.
    HWND window = test::waitForProcessWindow(process.dwProcessId, "KELVANE", false, 30000);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_EQ(edges(normalRectangle(window)), (std::vector<LONG>{30, 40, 430, 440}));

    // Move it, then close it as the close button does: the new place is saved under Config7.
    SetWindowPos(window, nullptr, 60, 70, 400, 300, SWP_NOZORDER | SWP_NOACTIVATE);
    PostMessageA(window, WM_CLOSE, 0, 0);
    // The exit code and the saved record are final only once the process has ended. Asked earlier,
    // GetExitCodeProcess would report STILL_ACTIVE.
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_EQ(exitCode, 1u);

    const auto stored = readValue(REG_PROGRAM_KEY, "Config7");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->bytes.size(), 44u);
    // Position 60, 70 and size 400 by 300 give right = 460 = 0x01CC and bottom = 370 = 0x0172,
    // each stored low byte first.
    EXPECT_EQ(std::vector<std::uint8_t>(stored->bytes.begin(), stored->bytes.begin() + 8),
              (std::vector<std::uint8_t>{60, 0, 70, 0, 0xCC, 0x01, 0x72, 0x01}));
    EXPECT_EQ(stored->bytes[10], 41);
    EXPECT_EQ(programValueNames(), std::vector<std::string>{"Config7"});
}

} // namespace
} // namespace kelvane::test
