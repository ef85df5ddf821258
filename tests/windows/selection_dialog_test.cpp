// Dialog "Datenauswahl" driven as a user would: clicks, keys and typing into the tariff edit,
// the presets and the endings, checked by what the dialog shows.
#include "app/instance_config.h"
#include "app/main_window_win32.h"
#include "app/settings_store_win32.h"
#include "resources/resource_ids.h"
#include "selection/selection_dialog_win32.h"
#include "selection/selection_flags.h"
#include "selection/transfer_planner.h"
#include "tests/windows/dialog_driver.h"
#include "serial/wide_text_win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kelvane::test {
namespace {


// Bits that have a check box: 1-10, 12, 13, 16-21, 24-26.
constexpr std::uint32_t kBoxBits = 0x073F37FE;
// The boxes that no rule governs: the two energies and the three value kinds.
constexpr std::uint32_t kFreeBoxes = 0x07001400;

// What the dialog shows at one moment, copied out so that it can be compared after the dialog has
// closed. Example: the box with id 40 is bit 24, so its tick shows as 0x01000000 in ticked.
struct View {
    std::uint32_t enabled = 0; // bit b: box 16 + b enabled
    std::uint32_t ticked = 0;  // bit b: box 16 + b ticked
    bool editEnabled = false;
    std::string editText;
    std::wstring estimate;
};

// Has to run while the dialog is open, so the scripts call it before the click that ends the
// dialog. Bits without a check box are skipped, which keeps enabled and ticked within kBoxBits; a
// word bit without a control can therefore not appear in either mask.
View look(HWND dialog) {
    View view;
    for (int b = 0; b < 28; ++b) {
        if ((kBoxBits & bit(b)) == 0) {
            continue;
        }
        const int id = kFirstSelectionBoxId + b;
        if (IsWindowEnabled(GetDlgItem(dialog, id))) {
            view.enabled |= bit(b);
        }
        if (IsDlgButtonChecked(dialog, id) == BST_CHECKED) {
            view.ticked |= bit(b);
        }
    }
    view.editEnabled = IsWindowEnabled(GetDlgItem(dialog, IDC_TARIFF_EDIT)) != FALSE;
    view.editText = test::itemText(dialog, IDC_TARIFF_EDIT);
    // Read as wide text because the estimate contains an umlaut, which a narrow read would make
    // dependent on the code page.
    view.estimate = test::itemTextW(dialog, IDC_ESTIMATE);
    return view;
}

// Uses the program's own planner and text, so a comparison with it shows that the dialog displays
// the estimate of the right word, not that the figures are right. The literal texts kEstimateAll
// and kEstimateNone pin the figures for two words.
std::wstring estimateFor(std::uint32_t flags) {
    return kelvane::wideFromUtf8(estimateText(estimateSelection(flags)));
}

// At namespace scope because countBeep is a plain function and has no object to count in. It adds
// up over a whole test unless the test sets it back itself.
int beeps = 0;
void countBeep(UINT type) {
    EXPECT_EQ(type, static_cast<UINT>(MB_ICONEXCLAMATION));
    ++beeps;
}

class SelectionDialog : public ::testing::Test {
  protected:
    void SetUp() override {
        beeps = 0;
        // The hook is global state of the program, so TearDown has to put a sounding beep back or
        // later tests in the same process would go on counting here.
        selectionDialogBeep = countBeep;
    }
    void TearDown() override {
        selectionDialogBeep = [](UINT type) { MessageBeep(type); };
    }

    // Opens the dialog on flags, runs script on it, and returns the dialog's result.
    INT_PTR run(std::uint32_t flags, const std::function<void(HWND)>& script) {
        // The word lives in the fixture, so a script can read state.flags between clicks and the
        // test can read it after the dialog has closed. The window starts as null and is read when
        // the script runs, not when the lambda is made; the dialog must have stored its handle
        // there by then.
        state = SelectionState{flags, nullptr};
        return driveDialog([this] { return runSelectionDialog(nullptr, state); },
                           [this, script] { script(state.window); });
    }

    SelectionState state{};
};

// Expected state of the controls after a step; estimate nullptr: estimateText of the word.
struct Expected {
    std::uint32_t flags;
    // Same bit numbering as View. Example: 0x070F1400 is kFreeBoxes plus 0x000F0000, the four
    // channel boxes with ids 32 to 35.
    std::uint32_t enabled;
    // Can hold fewer bits than flags: a box that the rules disable shows no tick although its bit
    // stays in the word.
    std::uint32_t ticked;
    bool editEnabled;
    const char* editText;
    const wchar_t* estimate = nullptr;
};

// Compares the display alone; callers check state.flags themselves where the word matters. On a
// mismatch the exclusive or prints just the bits that differ, so 200 in hex means bit 9, the box
// with id 25.
void expectView(const View& view, const Expected& expected, const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(view.enabled, expected.enabled) << std::hex << (view.enabled ^ expected.enabled);
    EXPECT_EQ(view.ticked, expected.ticked) << std::hex << (view.ticked ^ expected.ticked);
    EXPECT_EQ(view.editEnabled, expected.editEnabled);
    EXPECT_EQ(view.editText, expected.editText);
    EXPECT_EQ(view.estimate, expected.estimate != nullptr ? std::wstring(expected.estimate)
                                                          : estimateFor(expected.flags));
}

const wchar_t kEstimateAll[] =
    L"Anzahl Messwerte: 147\r\nAnfragen: 1, Records: 58\r\nGesch\u00e4tzte Transferzeit: 4890 ms";
const wchar_t kEstimateNone[] =
    L"Anzahl Messwerte: 0\r\nAnfragen: 0, Records: 0\r\nGesch\u00e4tzte Transferzeit: 0 ms";

TEST_F(SelectionDialog, TemplateLaysOutTheControlsInTabOrder) {
    // Id -1 marks the group boxes, and a null text the two controls whose content depends on the
    // selection. Rows do not run from top to bottom of the screen: id 19 at height 41 stands
    // before id 18 at height 29.
    const std::vector<test::ControlLayout> layout = {
        {-1, "Button", L"Kan\u00e4le (Tabellenspalten)", 4, 4, 90, 76, false, false},
        {32, "Button", L"Phase &1", 12, 18, 80, 10, true, false},
        {33, "Button", L"Phase &2", 12, 32, 80, 10, true, false},
        {34, "Button", L"Phase &3", 12, 46, 80, 10, true, false},
        {35, "Button", L"Summ&e", 12, 60, 80, 10, true, false},
        {-1, "Button", L"Extra-Kan\u00e4le (Spalten)", 4, 84, 90, 58, false, false},
        {36, "Button", L"&Neutralleiter\n(nur Strom)", 12, 96, 80, 17, true, false},
        {37, "Button", L"&Verkettete Gr\u00f6\u00dfen\n(nur Spannung)", 12, 119, 80, 17, true,
         false},
        {-1, "Button", L"Messgr\u00f6\u00dfen", 98, 4, 102, 138, false, false},
        {19, "Button", L"Spannung &U", 106, 41, 88, 10, true, false},
        {18, "Button", L"Strom &I", 106, 29, 88, 10, true, false},
        {20, "Button", L"Wirkleistung &P", 106, 53, 88, 10, true, false},
        {21, "Button", L"Scheinleistung &S", 106, 65, 88, 10, true, false},
        {22, "Button", L"Blindleistung &Q", 106, 77, 88, 10, true, false},
        {24, "Button", L"Leistungsfaktor &cos phi", 106, 101, 88, 10, true, false},
        {25, "Button", L"&tan phi (nur Mittelwert)", 106, 113, 88, 10, true, false},
        {23, "Button", L"&Klirrfaktor", 106, 89, 88, 10, true, false},
        {17, "Button", L"Frequenz &f", 106, 17, 88, 10, true, false},
        {40, "Button", L"M&omentanwerte", 214, 11, 70, 10, true, true},
        {41, "Button", L"&Mittelwerte", 214, 30, 70, 10, true, false},
        {42, "Button", L"Spit&zenwerte", 214, 50, 70, 10, true, false},
        {-1, "Button", L"Akkumulierte Gr\u00f6\u00dfen", 204, 62, 84, 52, false, false},
        {26, "Button", L"Wirkarbeit &W", 214, 78, 60, 10, true, false},
        {28, "Button", L"&Blindarbeit", 214, 92, 60, 10, true, false},
        {-1, "Button", L"T&arifperioden", 288, 12, 62, 42, false, false},
        {44, "Edit", nullptr, 294, 30, 40, 12, true, false},
        {48, "Static", nullptr, 204, 116, 146, 30, false, true},
        {1, "Button", L"OK", 92, 150, 50, 14, true, true},
        {2, "Button", L"Abbrechen", 190, 150, 50, 14, true, false},
        {29, "Button", L"Au&x-Kanal", 106, 125, 88, 10, true, false},
        {65, "Button", L"alles", 316, 66, 28, 14, true, false},
        {64, "Button", L"nichts", 316, 86, 28, 14, true, false},
    };
    std::wstring caption;
    run(0, [&](HWND dialog) {
        wchar_t text[64] = {};
        GetWindowTextW(dialog, text, 64);
        caption = text;
        test::expectLayout(dialog, 353, 170, layout);
        // The script has to end the dialog itself, since run hands back the dialog's result. The
        // caption is copied beforehand because the window is gone afterwards.
        click(dialog, IDCANCEL);
    });
    EXPECT_EQ(caption, L"Datenauswahl");
}

struct StartCase {
    const char* name;
    Expected expected;
};

TEST_F(SelectionDialog, StartShowsTheRulesAndKeepsTheWord) {
    const StartCase cases[] = {
        {"nichts", {0, kFreeBoxes, 0, false, "0", kEstimateNone}},
        {"alles", {kSelectAll, kBoxBits, kBoxBits, true, "4", kEstimateAll}},
        {"U, I, f, instantaneous", {0x0100000E, 0x073F35FE, 0x0100000E, false, "0"}},
        {"tan phi needs mean values", {0x01000200, 0x070035FE, 0x01000000, false, "0"}},
        {"active energy alone enables channels and edit",
         {0x00000400, 0x070F1400, 0x400, true, "0"}},
        {"power factor without mean: edit off", {0x01000100, 0x070F35FE, 0x01000100, false, "0"}},
        {"tan phi with mean values, 2 periods", {0x22000200, 0x070F17F0, 0x02000200, true, "2"}},
        {"3 periods with active energy", {0x30000400, 0x070F1400, 0x400, true, "3"}},
        // Bits without a control (0, 11, 14, 15, 22, 23, 27) stay in the word; apparent energy
        // counts as a quantity but no value kind or energy box is on.
        {"bits without a control", {0x08C0C801, kFreeBoxes, 0, false, "0"}},
    };
    for (const StartCase& c : cases) {
        View view;
        const INT_PTR result = run(c.expected.flags, [&](HWND dialog) {
            view = look(dialog);
            click(dialog, IDCANCEL);
        });
        EXPECT_EQ(result, IDCANCEL) << c.name;
        // Opening the dialog must not tidy the word: hidden ticks and bits without a control have
        // to come through unchanged, or settings would be lost just by looking at them.
        EXPECT_EQ(state.flags, c.expected.flags) << c.name;
        expectView(view, c.expected, c.name);
        EXPECT_EQ(beeps, 0) << c.name;
    }
}

struct ClickStep {
    int id; // the control clicked
    Expected expected;
};

struct ClickCase {
    const char* name;
    std::uint32_t start;
    std::vector<ClickStep> steps;
};

// Checks the word and the display after each click, not just at the end, because a click changes
// state.flags at once and later clicks build on it.
TEST_F(SelectionDialog, ClicksApplyTheRules) {
    // In the first case, clicking 40 clears bit 24 and leaves 0x0000000E: no value kind is left,
    // so the quantity ticks vanish, yet their bits stay and the second click brings all of them
    // back. The tariff count behaves alike: without an energy the edit is disabled and shows 0
    // while the word still holds 3. In the third case U alone is ticked, so enabled has bit 21 for
    // the linked voltages but not bit 20, which needs the current.
    const ClickCase cases[] = {
        {"instantaneous off and on again",
         0x0100000E,
         {{40, {0x0000000E, kFreeBoxes, 0, false, "0"}},
          {40, {0x0100000E, 0x073F35FE, 0x0100000E, false, "0"}}}},
        {"active energy carries the tariff count",
         0x30000400,
         {{26, {0x30000000, kFreeBoxes, 0, false, "0"}},
          {26, {0x30000400, 0x070F1400, 0x400, true, "3"}}}},
        {"channel and extra-channel boxes change only their bit",
         0x01010008,
         {{33, {0x01030008, 0x072F35FE, 0x01030008, false, "0"}},
          {37, {0x01230008, 0x072F35FE, 0x01230008, false, "0"}},
          {32, {0x01220008, 0x072F35FE, 0x01220008, false, "0"}}}},
        {"mean values enable tan phi and the edit",
         0x00000200,
         {{41, {0x02000200, 0x070F17F0, 0x02000200, true, "0"}},
          {41, {0x00000200, kFreeBoxes, 0, false, "0"}}}},
        {"presets",
         0x2100000E,
         {{IDC_PRESET_ALL, {kSelectAll, kBoxBits, kBoxBits, true, "4", kEstimateAll}},
          {IDC_PRESET_NONE, {0, kFreeBoxes, 0, false, "0", kEstimateNone}},
          {IDC_PRESET_ALL, {kSelectAll, kBoxBits, kBoxBits, true, "4", kEstimateAll}}}},
    };
    for (const ClickCase& c : cases) {
        std::vector<View> views;
        std::vector<std::uint32_t> words;
        const INT_PTR result = run(c.start, [&](HWND dialog) {
            for (const ClickStep& step : c.steps) {
                click(dialog, step.id);
                views.push_back(look(dialog));
                words.push_back(state.flags);
            }
            // The case is picked by its name, so renaming it silently drops the screenshot. It is
            // taken after the last step, with every box ticked.
            if (std::string(c.name) == "presets") {
                EXPECT_TRUE(test::saveScreenshot(dialog, "selection_dialog.png"));
            }
            click(dialog, IDOK);
        });
        EXPECT_EQ(result, IDOK) << c.name;
        // Stops here if the script did not run to its end, as the loop below would otherwise index
        // past the recorded views.
        ASSERT_EQ(views.size(), c.steps.size()) << c.name;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const std::string where = std::string(c.name) + ", step " + std::to_string(i + 1);
            EXPECT_EQ(words[i], c.steps[i].expected.flags) << where;
            expectView(views[i], c.steps[i].expected, where);
        }
        EXPECT_EQ(state.flags, c.steps.back().expected.flags) << c.name;
        EXPECT_EQ(beeps, 0) << c.name;
    }
}

struct StepCase {
    const char* name;
    std::uint32_t startCount;
    // Sent to the edit itself: a key press with the key in wParam, or a vertical scroll with the
    // scroll code.
    UINT message;
    WPARAM wParam;
    std::uint32_t count;
    int beeps;
};

// A step past either end of the range 0 to 4 leaves the count alone and beeps once.
TEST_F(SelectionDialog, ArrowsStepTheTariffCountAndKeepTheCaret) {
    const StepCase cases[] = {
        {"Up from 2", 2, WM_KEYDOWN, VK_UP, 3, 0},
        {"Down from 2", 2, WM_KEYDOWN, VK_DOWN, 1, 0},
        {"Up at 4", 4, WM_KEYDOWN, VK_UP, 4, 1},
        {"Down at 0", 0, WM_KEYDOWN, VK_DOWN, 0, 1},
        {"upper scroll arrow from 3", 3, WM_VSCROLL, SB_LINEUP, 4, 0},
        {"lower scroll arrow from 1", 1, WM_VSCROLL, SB_LINEDOWN, 0, 0},
        {"upper scroll arrow at 4", 4, WM_VSCROLL, SB_LINEUP, 4, 1},
        {"lower scroll arrow at 0", 0, WM_VSCROLL, SB_LINEDOWN, 0, 1},
    };
    for (const StepCase& c : cases) {
        // 0x400 is the active energy bit; without an energy or mean values the edit would be
        // disabled and could not be stepped.
        const std::uint32_t start = withTariffPeriods(0x400, c.startCount);
        View view;
        // 99 cannot be a caret position in a one-digit text, so a query that left the variables
        // untouched would fail the checks below.
        DWORD selStart = 99;
        DWORD selEnd = 99;
        run(start, [&](HWND dialog) {
            const HWND edit = GetDlgItem(dialog, IDC_TARIFF_EDIT);
            SetFocus(edit);
            // Position 1 is neither the start of the text nor a selection, so a step that rewrites
            // the digit without restoring the caret shows up as 0 or as a range.
            SendMessageA(edit, EM_SETSEL, 1, 1); // caret after the digit
            SendMessageA(edit, c.message, c.wParam, 0);
            SendMessageA(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&selStart),
                         reinterpret_cast<LPARAM>(&selEnd));
            view = look(dialog);
            click(dialog, IDCANCEL);
        });
        const std::uint32_t expectedFlags = withTariffPeriods(0x400, c.count);
        // The temporary string from to_string lives until the end of this full statement, so the
        // pointer in Expected is valid during the call. Moving the Expected into a variable of its
        // own would leave it dangling.
        expectView(view, {expectedFlags, 0x070F1400, 0x400, true, std::to_string(c.count).c_str()},
                   c.name);
        EXPECT_EQ(selStart, 1u) << c.name;
        EXPECT_EQ(selEnd, 1u) << c.name;
        EXPECT_EQ(beeps, c.beeps) << c.name;
        // SetUp runs once per test, not per case, so the count is cleared here for the next case.
        beeps = 0;
    }
}

struct TypingCase {
    const char* name;
    std::vector<const char*> typings; // each replaces the whole text
    std::uint32_t count;
    int beeps;
    const char* shown;
};

// Text that is no count from 0 to 4 stays visible in the edit, beeps once and leaves the last good
// count in the word. For "5" the edit shows 5 while the word and the estimate still stand at 2;
// typing 3 afterwards is taken without a second beep.
TEST_F(SelectionDialog, TypedCountIsTakenUpToFour) {
    const TypingCase cases[] = {
        {"5 is too many", {"5"}, 2, 1, "5"},
        {"5, then 3", {"5", "3"}, 3, 1, "3"},
        {"0", {"0"}, 0, 0, "0"},
        {"empty", {""}, 2, 1, ""},
        {"not a number", {"x"}, 2, 1, "x"},
    };
    for (const TypingCase& c : cases) {
        View view;
        run(withTariffPeriods(0x400, 2), [&](HWND dialog) {
            const HWND edit = GetDlgItem(dialog, IDC_TARIFF_EDIT);
            SetFocus(edit);
            for (const char* text : c.typings) {
                // Selects the whole text, so that the next character replaces it instead of being
                // added to it.
                SendMessageA(edit, EM_SETSEL, 0, -1);
                if (*text == '\0') {
                    // An empty string has no characters to type, so the selection is deleted with
                    // a backspace; VK_BACK has the same value as the backspace character.
                    SendMessageA(edit, WM_CHAR, VK_BACK, 1);
                } else {
                    test::typeText(edit, text);
                }
            }
            view = look(dialog);
            click(dialog, IDOK);
        });
        const std::uint32_t expectedFlags = withTariffPeriods(0x400, c.count);
        // OK closes the dialog even while the edit holds a refused text, and the result carries
        // the last good count.
        EXPECT_EQ(state.flags, expectedFlags) << c.name;
        expectView(view, {expectedFlags, 0x070F1400, 0x400, true, c.shown}, c.name);
        EXPECT_EQ(beeps, c.beeps) << c.name;
        beeps = 0;
    }
}

TEST_F(SelectionDialog, DisabledEditIgnoresTextAndKeepsTheCount) {
    View disabled;
    View enabledAgain;
    run(0x30000000, [&](HWND dialog) {
        // Changes the text from outside, as a user cannot type into a disabled edit. If the dialog
        // took it, the count in the word would drop from 3 to 1.
        SetDlgItemTextA(dialog, IDC_TARIFF_EDIT, "1");
        disabled = look(dialog);
        // Ticking active energy sets bit 10 and enables the edit, which must be filled again from
        // the word: 3, not the 1 written above.
        click(dialog, 26);
        enabledAgain = look(dialog);
        click(dialog, IDOK);
    });
    EXPECT_FALSE(disabled.editEnabled);
    EXPECT_EQ(disabled.estimate, estimateFor(0x30000000));
    EXPECT_EQ(enabledAgain.editText, "3");
    EXPECT_EQ(state.flags, 0x30000400u);
    EXPECT_EQ(beeps, 0);
}

// The main window's command 96: OK takes the word into the settings record, which reaches the
// registry only with the next save; every other ending leaves both alone.
struct EndingCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything and get the
    // dialog as their argument.
    void (*end)(HWND dialog);
    bool taken;
};

TEST_F(SelectionDialog, EndingsOfTheCommand) {
    // Enter and Escape are posted as keys to a check box, so that they take the keyboard path
    // through the message loop instead of arriving as ready-made commands.
    const EndingCase cases[] = {
        {"OK", [](HWND dialog) { click(dialog, IDOK); }, true},
        {"Enter", [](HWND dialog) { test::postKey(GetDlgItem(dialog, 40), VK_RETURN); }, true},
        {"Abbrechen", [](HWND dialog) { click(dialog, IDCANCEL); }, false},
        {"Escape", [](HWND dialog) { test::postKey(GetDlgItem(dialog, 40), VK_ESCAPE); }, false},
        {"close box", [](HWND dialog) { SendMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); }, false},
    };
    // Must match the "7" given to startMainWindow, because the registry value checked below is
    // named after this number.
    constexpr std::int32_t kInstance = 7;
    const std::string valueName = configValueName(kInstance);
    static HWND window = startMainWindow(GetModuleHandleA(nullptr), "7");
    ASSERT_NE(window, nullptr);
    for (const EndingCase& c : cases) {
        // A case that ends with OK saves the value further down; without this the next case would
        // find it and fail the check that nothing was stored.
        test::deleteValue(valueName.c_str());
        mainWindowConfig().selectionFlags = 0x400;
        // Scheduled before the command is sent, because SendMessageA does not return until the
        // dialog has ended. The callback captures this iteration's variables by reference and so
        // has to run within that call.
        test::later(10, [&] {
            const HWND dialog = test::findThreadDialog();
            if (dialog == nullptr) {
                ADD_FAILURE() << "no dialog";
                return;
            }
            EXPECT_EQ(test::windowText(dialog), TEXT_SELECTION_DIALOG_CAPTION);
            // Sets bit 24, turning 0x400 into 0x01000400, so that an accepted change and a
            // discarded one can be told apart.
            click(dialog, 40);
            c.end(dialog);
        });
        SendMessageA(window, WM_COMMAND, CMD_SELECTION_DIALOG, 0);
        EXPECT_EQ(mainWindowConfig().selectionFlags, c.taken ? 0x01000400u : 0x400u) << c.name;
        std::vector<std::uint8_t> stored;
        // Holds for OK too: at this point the new word is in the settings record but not in the
        // registry.
        EXPECT_FALSE(test::readStoredConfig(valueName.c_str(), stored)) << c.name;
        if (c.taken) {
            // The next save (closing the window, for one) writes the new word.
            saveConfig(window, kInstance, mainWindowConfig());
            ASSERT_TRUE(test::readStoredConfig(valueName.c_str(), stored)) << c.name;
            // Must stay ahead of the copy: image has a fixed size, and a longer stored value would
            // be written past its end.
            ASSERT_EQ(stored.size(), static_cast<std::size_t>(kInstanceConfigSize));
            InstanceConfigImage image{};
            std::copy(stored.begin(), stored.end(), image.begin());
            EXPECT_EQ(configFromBytes(image).selectionFlags, 0x01000400u) << c.name;
        }
    }
}

} // namespace
} // namespace kelvane::test
