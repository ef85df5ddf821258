// Dialog "Schnittstelle" driven as a user would: the port list from the ports the system lists,
// the choice of a port by keyboard, the display option box, the rebuild after a device change,
// the platform's parameter dialog, and what the main window's command does with OK and Abbrechen.
#include "app/instance_config.h"
#include "app/main_window_win32.h"
#include "resources/resource_ids.h"
#include "serial/port_dialog_win32.h"
#include "tests/windows/dialog_driver.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::test {
namespace {


// Gives the dialog a known set of ports by replacing the system's serial port list, then operates
// it through its controls. Most tests use PortDialog::run, which opens the dialog on a start
// state, lets a script act while it is open and leaves the outcome in the member state. The
// command test goes through the main window instead, to see what reaches configuration and
// registry. Port indices are zero-based throughout, so COM3 is 2 and COM10 is 9. The machine's own
// list is saved once before the suite and put back after it.
const std::vector<RegistryString> kTestPorts = {
    {"\\Device\\KelvaneTest0", "COM1"},
    {"\\Device\\KelvaneTest1", "COM3"},
    {"\\Device\\KelvaneTest2", "COM10"},
    {"\\Device\\KelvaneTest3", "LPT1"}, // not a C name: not listed
};

// A copy of the port list at one moment, so that it can still be compared after the dialog has
// closed. entries and itemData run in parallel, and the item data is the port index belonging to
// the text.
struct ListView {
    std::vector<std::string> entries;
    std::vector<LRESULT> itemData;
    std::string selected; // empty: no entry selected
};

ListView lookAtList(HWND dialog) {
    ListView view;
    const HWND list = GetDlgItem(dialog, IDC_PORT_LIST);
    const auto count = static_cast<int>(SendMessageA(list, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        char text[64] = {};
        SendMessageA(list, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text));
        view.entries.push_back(text);
        view.itemData.push_back(SendMessageA(list, CB_GETITEMDATA, i, 0));
    }
    const LRESULT selection = SendMessageA(list, CB_GETCURSEL, 0, 0);
    // CB_ERR is negative and means that nothing is selected. It must not be used as an index, so
    // selected stays empty.
    if (selection != CB_ERR) {
        view.selected = view.entries[static_cast<std::size_t>(selection)];
    }
    return view;
}

class PortDialog : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, test::kSerialCommKey, 0, KEY_READ, &key) ==
            ERROR_SUCCESS) {
            // Saved once for the whole suite. SetUp overwrites the list before each test, so a
            // copy taken there would hold the test ports from the second test on. If the key
            // cannot be opened, savedPorts stays empty.
            savedPorts = readSerialComm(key);
            RegCloseKey(key);
        }
    }
    static void TearDownTestSuite() { EXPECT_TRUE(setSerialComm(savedPorts)); }
    void SetUp() override { EXPECT_TRUE(setSerialComm(kTestPorts)); }

    INT_PTR run(PortDialogState start, const std::function<void(HWND)>& script) {
        // The dialog works on the member and not on the argument, so tests can read the outcome
        // from state after run() returns. The script receives state.dialog as it is when the
        // script runs, not as it was when the lambda was made.
        state = start;
        return driveDialog([this] { return runPortDialog(nullptr, state); },
                           [this, script] { script(state.dialog); });
    }

    static inline std::vector<RegistryString> savedPorts;
    PortDialogState state{};
};

TEST_F(PortDialog, TemplateLaysOutTheControlsInTabOrder) {
    const std::vector<test::ControlLayout> layout = {
        {IDC_PORT_LIST, "ComboBox", nullptr, 30, 20, 90, 0, true, false},
        {IDC_PORT_PARAMETERS, "Button", L"&Parameter...", 140, 20, 60, 20, true, true},
        {IDC_DISPLAY_OPTION_FIRST, "Button", L"Tabelle &flimmerfrei zeichnen", 30, 44, 170, 10,
         true, true},
        {IDOK, "Button", L"OK", 31, 60, 50, 14, true, true},
        {IDCANCEL, "Button", L"Abbrechen", 108, 60, 50, 14, true, false},
    };
    std::wstring caption;
    LONG_PTR listStyle = 0;
    run({nullptr, 0, 0x58, 0}, [&](HWND dialog) {
        wchar_t text[64] = {};
        GetWindowTextW(dialog, text, 64);
        caption = text;
        // Window text and style have to be fetched while the dialog is open. They are kept in
        // outer variables and compared after it has closed.
        listStyle = GetWindowLongPtrA(GetDlgItem(dialog, IDC_PORT_LIST), GWL_STYLE);
        test::expectLayout(dialog, 260, 80, layout);
        click(dialog, IDCANCEL);
    });
    EXPECT_EQ(caption, L"Schnittstelle");
    // The two lowest style bits together select the kind of combo box, so they are compared as one
    // value. Testing single bits would also accept a box with an editable field.
    EXPECT_EQ(listStyle & 0x3, CBS_DROPDOWNLIST);
    EXPECT_EQ(listStyle & CBS_SORT, 0); // entries keep the order in which the system lists them
}

struct ListCase {
    std::uint8_t portIndex;
    const char* selected;
};

TEST_F(PortDialog, ListsPresentPortsAndSelectsTheCurrentOne) {
    // Index 4 is COM5, which is not among the test ports: nothing is selected then, and OK must
    // still hand back 4.
    const ListCase cases[] = {{2, "COM3"}, {9, "COM10"}, {0, "COM1"}, {4, ""}};
    for (const ListCase& c : cases) {
        ListView view;
        bool listHasFocus = false;
        const INT_PTR result = run({nullptr, c.portIndex, 0x58, 0}, [&](HWND dialog) {
            view = lookAtList(dialog);
            listHasFocus = GetFocus() == GetDlgItem(dialog, IDC_PORT_LIST);
            // One picture is enough, so only the round with COM3 selected saves it.
            if (c.portIndex == 2) {
                EXPECT_TRUE(test::saveScreenshot(dialog, "port_dialog.png"));
            }
            click(dialog, IDOK);
        });
        SCOPED_TRACE(c.selected);
        EXPECT_EQ(result, IDOK);
        EXPECT_EQ(view.entries, (std::vector<std::string>{"COM1", "COM3", "COM10"}));
        // The item data carries the port index, which differs from the position in the list: COM10
        // is the third entry but has index 9.
        EXPECT_EQ(view.itemData, (std::vector<LRESULT>{0, 2, 9}));
        EXPECT_EQ(view.selected, c.selected);
        EXPECT_TRUE(listHasFocus);
        // OK without a choice keeps the port, present or not.
        EXPECT_EQ(state.portIndex, c.portIndex);
        EXPECT_EQ(state.portSettings, 0x58);
    }
}

struct OptionCase {
    std::uint8_t start;
    bool click;
    std::uint8_t result;
};

TEST_F(PortDialog, OffscreenBoxEditsBitZeroOnly) {
    // A click flips bit 0 and leaves the other seven as they were: 0x80 becomes 0x81 and 0xFF
    // becomes 0xFE. Without a click the byte comes back unchanged.
    const OptionCase cases[] = {
        {0x00, true, 0x01}, {0x01, true, 0x00}, {0x01, false, 0x01},
        {0x80, true, 0x81}, {0xFF, true, 0xFE},
    };
    for (const OptionCase& c : cases) {
        // 99 is neither BST_CHECKED nor BST_UNCHECKED, so the comparison fails if the script never
        // ran.
        UINT shown = 99;
        run({nullptr, 0, 0x58, c.start}, [&](HWND dialog) {
            shown = IsDlgButtonChecked(dialog, IDC_DISPLAY_OPTION_FIRST);
            if (c.click) {
                click(dialog, IDC_DISPLAY_OPTION_FIRST);
            }
            click(dialog, IDOK);
        });
        EXPECT_EQ(shown, (c.start & 1) != 0 ? BST_CHECKED : BST_UNCHECKED) << int{c.start};
        EXPECT_EQ(state.displayOptions, c.result) << int{c.start};
    }
    // Abbrechen: the dialog hands nothing back that the command would take.
    const INT_PTR result = run({nullptr, 0, 0x58, 0x00}, [](HWND dialog) {
        click(dialog, IDC_DISPLAY_OPTION_FIRST);
        click(dialog, IDCANCEL);
    });
    EXPECT_EQ(result, IDCANCEL);
}

TEST_F(PortDialog, DeviceChangeRebuildsTheListPeriodically) {
    ListView before;
    ListView after;
    int polls = 0;
    run({nullptr, 2, 0x58, 0}, [&](HWND dialog) {
        std::vector<RegistryString> ports = kTestPorts;
        ports.push_back({"\\Device\\KelvaneTest4", "COM5"});
        // Changes the list while the dialog is already open, so COM5 can only appear through a
        // rebuild.
        EXPECT_TRUE(setSerialComm(ports));
        before = lookAtList(dialog);
        SendMessageA(dialog, WM_DEVICECHANGE, 0x0007 /* DBT_DEVNODES_CHANGED */, 0);
        // Look again until the rebuild has happened (its timer runs in the dialog's loop).
        static std::function<void()> poll;
        // The poll schedules itself again and runs after this script has returned. The function is
        // therefore static, and the dialog handle is captured by value. The variables captured by
        // reference live in the test body, which waits inside run().
        poll = [&, dialog] {
            after = lookAtList(dialog);
            // Ends at the fourth entry or after 100 looks, 200 ms apart, so a missing rebuild
            // fails the checks below after about 20 seconds instead of hanging.
            if (after.entries.size() == 4 || ++polls == 100) {
                click(dialog, IDOK);
            } else {
                test::later(200, poll);
            }
        };
        test::later(200, poll);
    });
    EXPECT_EQ(before.entries.size(), 3u); // nothing is rebuilt at the report itself
    // COM5 comes last although its number is lower than 10, because the entries follow the
    // system's order.
    EXPECT_EQ(after.entries, (std::vector<std::string>{"COM1", "COM3", "COM10", "COM5"}));
    EXPECT_EQ(after.itemData, (std::vector<LRESULT>{0, 2, 9, 4}));
    // The rebuild must find the selected port again by itself, as nobody chooses one here.
    EXPECT_EQ(after.selected, "COM3");
}

// The main window's command 64: OK takes the choices and saves at once, every other ending
// leaves settings and registry alone.
struct CommandCase {
    const char* name;
    WPARAM key; // sent to the port list first; 0: none
    int ending;
    // The port expected in the configuration afterwards, not the one picked: the Abbrechen case
    // moves to COM1 (0) but must end with 2.
    std::uint8_t portIndex;
    bool saved;
};

TEST_F(PortDialog, CommandTakesChoicesOnOkOnly) {
    // Each case begins at COM3, the middle entry of the list, so one key press down reaches COM10
    // and one up reaches COM1.
    const CommandCase cases[] = {
        {"COM10 chosen, OK", VK_DOWN, IDOK, 9, true},
        {"COM1 chosen, Abbrechen", VK_UP, IDCANCEL, 2, false},
        {"nothing changed, OK", 0, IDOK, 2, true},
    };
    constexpr std::int32_t kInstance = 8;
    const std::string valueName = configValueName(kInstance);
    static HWND window = startMainWindow(GetModuleHandleA(nullptr), "8");
    ASSERT_NE(window, nullptr);
    for (const CommandCase& c : cases) {
        // With the value gone beforehand, its presence after the command proves that the command
        // saved it.
        test::deleteValue(valueName.c_str());
        mainWindowConfig().portIndex = 2;
        mainWindowConfig().portSettings = 0x58;
        std::uint8_t chosen = 0;
        // Scheduled before the command is sent, because that send does not return while the dialog
        // is open. The step then runs from the dialog's own message loop.
        test::later(10, [&] {
            const HWND dialog = test::findThreadDialog();
            if (dialog == nullptr) {
                ADD_FAILURE() << "no dialog";
                return;
            }
            EXPECT_EQ(test::windowText(dialog), TEXT_PORT_DIALOG_CAPTION);
            if (c.key != 0) {
                SendDlgItemMessageA(dialog, IDC_PORT_LIST, WM_KEYDOWN, c.key, 0);
            }
            // Read from the dialog's own state before the click. This shows that the key really
            // changed the choice, even where Abbrechen drops it again.
            chosen =
                reinterpret_cast<PortDialogState*>(GetWindowLongPtrA(dialog, DWLP_USER))->portIndex;
            click(dialog, c.ending);
        });
        SendMessageA(window, WM_COMMAND, CMD_PORT_DIALOG, 0);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chosen, c.key == VK_DOWN ? 9 : c.key == VK_UP ? 0 : 2);
        EXPECT_EQ(mainWindowConfig().portIndex, c.portIndex);
        std::vector<std::uint8_t> stored;
        ASSERT_EQ(test::readStoredConfig(valueName.c_str(), stored), c.saved);
        if (c.saved) {
            // Checked before the copy, so that a record of the wrong length cannot overrun the
            // image.
            ASSERT_EQ(stored.size(), static_cast<std::size_t>(kInstanceConfigSize));
            InstanceConfigImage image{};
            std::copy(stored.begin(), stored.end(), image.begin());
            EXPECT_EQ(configFromBytes(image).portIndex, c.portIndex);
            EXPECT_EQ(configFromBytes(image).portSettings, 0x58);
        }
    }
}

// Picks text in the combo box that follows the label (the platform dialog's layout).
bool choose(HWND parameters, const char* label, const char* text) {
    // True only for the window directly after the label, because it is set anew at each step. A
    // combo box further on is not taken.
    bool afterLabel = false;
    for (HWND child = GetWindow(parameters, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
        char className[32] = {};
        char childText[64] = {};
        GetClassNameA(child, className, sizeof className);
        GetWindowTextA(child, childText, sizeof childText);
        if (afterLabel && std::string(className) == "ComboBox") {
            // Starting at -1 searches the whole list from its first entry, and the text must match
            // completely.
            const LRESULT item = SendMessageA(child, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                              reinterpret_cast<LPARAM>(text));
            // CB_SETCURSEL returns the chosen index on success, so a false result covers both an
            // unknown text and a refused selection.
            return item != CB_ERR && SendMessageA(child, CB_SETCURSEL, item, 0) == item;
        }
        afterLabel = std::string(childText) == label;
    }
    return false;
}

struct ParameterCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> choices; // label, text
    int ending;
    std::uint8_t portSettings;
};

TEST_F(PortDialog, ParameterDialogFoldsConfirmedParameters) {
    // The speeds fold to powers of two over 300: 76800 is 300 * 2^8 and 2400 is 300 * 2^3, which
    // match the leading hex digits of 0x81 and 0x37. The first two cases start from 0x58 and must
    // keep it, one because the change is cancelled and one because nothing was changed.
    const ParameterCase cases[] = {
        {"cancelled after a change", {{"Baud Rate", "115200"}}, IDCANCEL, 0x58},
        {"confirmed unchanged", {}, IDOK, 0x58},
        // 115200 bit/s is not 300 * 2^n: it folds down to 76800.
        {"115200 8N1",
         {{"Baud Rate", "115200"}, {"Parity", "None"}, {"Data Bits", "8"}, {"Stop Bits", "1"}},
         IDOK,
         0x81},
        {"2400 8 odd 2",
         {{"Baud Rate", "2400"}, {"Parity", "Odd"}, {"Data Bits", "8"}, {"Stop Bits", "2"}},
         IDOK,
         0x37},
    };
    for (const ParameterCase& c : cases) {
        std::string shownCaption;
        bool chosen = true;
        run({nullptr, 2, 0x58, 0}, [&](HWND dialog) {
            // The parameter dialog runs its own loop inside the click; this step runs there.
            test::later(100, [&, dialog] {
                const HWND parameters = test::findThreadDialog(dialog);
                if (parameters == nullptr) {
                    ADD_FAILURE() << "no parameter dialog";
                    return;
                }
                shownCaption = test::windowText(parameters);
                for (const auto& [label, text] : c.choices) {
                    // choose() stands in front of && so that it still runs for the remaining
                    // parameters after one has failed.
                    chosen = choose(parameters, label, text) && chosen;
                }
                click(parameters, c.ending);
            });
            // This click returns only when the parameter dialog has closed, so the step that
            // operates it had to be scheduled first. The OK after it then confirms the port dialog
            // with whatever parameters it took over.
            click(dialog, IDC_PORT_PARAMETERS);
            click(dialog, IDOK);
        });
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(chosen);
        // Index 2 was passed in, so the platform's dialog must name COM3 in its caption.
        EXPECT_NE(shownCaption.find("COM3"), std::string::npos) << shownCaption;
        // Converted to int because a std::uint8_t would be printed as a character when the check
        // fails.
        EXPECT_EQ(int{state.portSettings}, int{c.portSettings});
        EXPECT_EQ(state.portIndex, 2);
    }
}

} // namespace
} // namespace kelvane::test
