/*
 * Runs the modal selection dialog around one flags word in the caller's SelectionState; the
 * controls only display that word. A check box, a preset or the tariff edit changes the word
 * first, and then the controls that depend on it and the estimate are brought up to date from it.
 * WM_INITDIALOG stores the state pointer in the dialog and replaces the edit's window procedure,
 * so that arrow keys can step the tariff count. The word is edited in place, also when the dialog
 * is cancelled, so a caller that may need the old word must keep a copy.
 */
#include "selection/selection_dialog_win32.h"

#include "resources/resource_ids.h"
#include "selection/selection_flags.h"
#include "selection/transfer_planner.h"
#include "serial/port_dialog_win32.h"
#include "serial/wide_text_win32.h"

#include <windows.h>

#include <string>

namespace kelvane {

namespace {

constexpr std::uint32_t kAllBits = 0xFFFFFFFFu;

// The edit's procedure before the dialog replaced it. One selection dialog is open at a time.
WNDPROC previousEditProc = nullptr;

// MessageBeep returns BOOL and has the Windows calling convention, so it needs this wrapper to fit
// SelectionBeepFn.
void messageBeep(UINT type) {
    MessageBeep(type);
}

void warningBeep() {
    selectionDialogBeep(MB_ICONEXCLAMATION);
}

SelectionState* stateOf(HWND dialog) {
    return reinterpret_cast<SelectionState*>(GetWindowLongPtrA(dialog, DWLP_USER));
}

// Writing the number sends EN_CHANGE; the dialog takes it as input only while the edit is
// enabled.
void showTariffPeriods(HWND dialog, std::uint32_t n) {
    SetDlgItemInt(dialog, IDC_TARIFF_EDIT, n, FALSE);
}

// The estimate text is UTF-8 ("Geschätzte"); the control is given it as UTF-16.
void setItemTextUtf8(HWND dialog, int id, const std::string& text) {
    SetDlgItemTextW(dialog, id, kelvane::wideFromUtf8(text).c_str());
}

// Acts only when usability changes. A repeated evaluation with the same outcome leaves the text
// and caret in the edit alone.
void applyTariffEditRule(SelectionState& state, bool usable) {
    const HWND edit = GetDlgItem(state.window, IDC_TARIFF_EDIT);
    const bool enabled = IsWindowEnabled(edit) != FALSE;
    if (usable && !enabled) {
        // The count goes in while the edit is disabled, so it is not taken as input again.
        showTariffPeriods(state.window, tariffPeriods(state.flags));
        EnableWindow(edit, TRUE);
    } else if (!usable && enabled) {
        // Disabled first: the 0 shown must not replace the stored count.
        EnableWindow(edit, FALSE);
        showTariffPeriods(state.window, 0);
    }
}

void showWord(SelectionState& state) {
    // The boxes are set from the word first, then kAllBits makes each rule group run, which takes
    // the tick from boxes that are not usable.
    setCheckBoxes(state.window, IDC_SELECTION_BOX_FIRST, IDC_SELECTION_BOX_LAST, state.flags);
    showTariffPeriods(state.window, tariffPeriods(state.flags));
    applySelectionRules(state, kAllBits);
}

void takeTariffEditText(SelectionState& state) {
    BOOL translated = FALSE;
    const UINT n = GetDlgItemInt(state.window, IDC_TARIFF_EDIT, &translated, FALSE);
    // The limit also protects the word: the count is shifted into the top four bits, so 3 becomes
    // 0x30000000, while 16 would be shifted out. Refused text stays in the edit and the stored
    // count is kept.
    if (!translated || n > kMaxTariffPeriods) {
        warningBeep();
        return;
    }
    state.flags = withTariffPeriods(state.flags, n);
    updateEstimate(state);
}

} // namespace

SelectionBeepFn selectionDialogBeep = messageBeep;

void updateEstimate(const SelectionState& state) {
    setItemTextUtf8(state.window, IDC_ESTIMATE, estimateText(estimateSelection(state.flags)));
}

void updateSelectionBox(const SelectionState& state, int b, bool usable) {
    const int id = kFirstSelectionBoxId + b;
    EnableWindow(GetDlgItem(state.window, id), usable ? TRUE : FALSE);
    // The bit itself is left alone when the box is disabled, so the user's tick returns once the
    // box is usable again.
    const bool ticked = usable && (state.flags & bit(b)) != 0;
    CheckDlgButton(state.window, id, ticked ? BST_CHECKED : BST_UNCHECKED);
}

// One pass is enough, because updating controls does not change the flags and so cannot trigger
// another group. A change of bit 25 (0x2000000) meets the triggers 0x7000000, 0x7003FFE and
// 0x2001700, so the first three groups are skipped.
void applySelectionRules(SelectionState& state, std::uint32_t changedMask) {
    for (const RuleGroup& group : ruleGroups) {
        if ((group.triggers & changedMask) == 0) {
            continue;
        }
        for (int i = 0; i < group.controlCount; ++i) {
            const GovernedControl& control = group.controls[i];
            const bool usable = conditionHolds(control.condition, state.flags);
            if (control.bit == kTariffEditBit) {
                applyTariffEditRule(state, usable);
            } else {
                updateSelectionBox(state, control.bit, usable);
            }
        }
    }
    updateEstimate(state);
}

void toggleSelectionBit(SelectionState& state, int id) {
    const int b = id - kFirstSelectionBoxId;
    // The bit follows the tick shown instead of being inverted, so a repeated notification cannot
    // set the two apart. Box 40, for example, is bit 24.
    if (IsDlgButtonChecked(state.window, id) != BST_UNCHECKED) {
        state.flags |= bit(b);
    } else {
        state.flags &= ~bit(b);
    }
    applySelectionRules(state, bit(b));
}

void stepTariffCount(HWND edit, int delta) {
    const HWND dialog = GetParent(edit);
    SelectionState* state = dialog != nullptr ? stateOf(dialog) : nullptr;
    // A disabled edit shows 0 and must keep the stored count (only a program can step it).
    if (state == nullptr || !IsWindowEnabled(edit)) {
        return;
    }
    const auto present = static_cast<int>(tariffPeriods(state->flags));
    // Signed arithmetic lets 0 - 1 become -1 and be clamped to 0; that equals the present count,
    // so it beeps. A stored count above the limit, such as 6, is brought down to 4 by a step
    // either way.
    int n = present + delta;
    n = n < 0                                     ? 0
        : n > static_cast<int>(kMaxTariffPeriods) ? static_cast<int>(kMaxTariffPeriods)
                                                  : n;
    if (n == present) {
        warningBeep();
        return;
    }
    state->flags = withTariffPeriods(state->flags, static_cast<std::uint32_t>(n));
    DWORD selStart = 0;
    DWORD selEnd = 0;
    // Replacing the text resets the selection, so it is saved here and put back afterwards. The
    // write also sends EN_CHANGE, through which the dialog takes the same count again and
    // refreshes the estimate.
    SendMessageA(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&selStart),
                 reinterpret_cast<LPARAM>(&selEnd));
    showTariffPeriods(dialog, static_cast<std::uint32_t>(n));
    SendMessageA(edit, EM_SETSEL, selStart, selEnd);
}

LRESULT CALLBACK tariffEditProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_KEYDOWN:
        if (wParam == VK_UP || wParam == VK_DOWN) {
            stepTariffCount(edit, wParam == VK_UP ? +1 : -1);
            // The key is not passed on, otherwise the edit would move its caret as well.
            return 0;
        }
        break;
    case WM_VSCROLL:
        if ((wParam & 0xFF) == SB_LINEUP) {
            stepTariffCount(edit, +1);
        } else if ((wParam & 0xFF) == SB_LINEDOWN) {
            stepTariffCount(edit, -1);
        }
        break;
    default:
        break;
    }
    // CallWindowProcA is required because the saved value may be a handle that only this function
    // can resolve, not a plain function address.
    return CallWindowProcA(previousEditProc, edit, message, wParam, lParam);
}

INT_PTR CALLBACK selectionDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        auto* state = reinterpret_cast<SelectionState*>(lParam);
        // The pointer and the window must be in place before showWord, whose write to the edit can
        // send EN_CHANGE back into this procedure.
        SetWindowLongPtrA(dialog, DWLP_USER, lParam);
        state->window = dialog;
        previousEditProc = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrA(GetDlgItem(dialog, IDC_TARIFF_EDIT), GWLP_WNDPROC,
                              reinterpret_cast<LONG_PTR>(tariffEditProc)));
        showWord(*state);
        return TRUE;
    }
    case WM_COMMAND: {
        SelectionState* state = stateOf(dialog);
        // The slot reads null until WM_INITDIALOG has filled it; commands that come earlier are
        // ignored.
        if (state == nullptr) {
            return FALSE;
        }
        const int id = LOWORD(wParam);
        switch (id) {
        case IDOK:
        case IDCANCEL:
            // A button click has notification code 0, so wParam equals the id and the dialog's
            // result is 1 for OK or 2 for Cancel.
            EndDialog(dialog, static_cast<INT_PTR>(wParam));
            break;
        case IDC_TARIFF_EDIT:
            if (HIWORD(wParam) == EN_CHANGE && IsWindowEnabled(reinterpret_cast<HWND>(lParam))) {
                takeTariffEditText(*state);
            }
            break;
        case IDC_PRESET_NONE:
            state->flags = kSelectNone;
            showWord(*state);
            break;
        case IDC_PRESET_ALL:
            // The preset replaces the tariff count too: the top four bits of kSelectAll hold 4.
            state->flags = kSelectAll;
            showWord(*state);
            break;
        default:
            // Only the check boxes remain; other ids (none in the template) are not bits.
            if (id >= IDC_SELECTION_BOX_FIRST && id <= IDC_SELECTION_BOX_LAST &&
                GetDlgItem(dialog, id) != nullptr) {
                toggleSelectionBit(*state, id);
            }
            break;
        }
        return FALSE;
    }
    default:
        return FALSE;
    }
}

// Blocks until EndDialog, so state need only live for this call. A dialog that cannot be created
// gives -1, so compare the result with IDOK instead of testing for nonzero.
INT_PTR runSelectionDialog(HWND owner, SelectionState& state) {
    state.window = nullptr;
    return DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_SELECTION), owner,
                           selectionDialogProc, reinterpret_cast<LPARAM>(&state));
}

} // namespace kelvane
