// Dialog "Datenauswahl": edits a SelectionFlags word with the enabling rules applied at once
// and the transfer estimate shown after every change.
#pragma once

#include "selection/selection_flags.h"

#include <windows.h>

#include <cstdint>

namespace kelvane {

struct SelectionState {
    SelectionFlags flags;
    HWND window;
};

// Runs dialog 96 modally; returns the dialog's result (1 for OK: state.flags is the new word).
INT_PTR runSelectionDialog(HWND owner, SelectionState& state);

// The dialog procedure of resource 96; lParam of WM_INITDIALOG is the SelectionState.
INT_PTR CALLBACK selectionDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// The replacement window procedure of the tariff edit (control 44).
LRESULT CALLBACK tariffEditProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam);

// One step of the tariff period count (delta +1 or -1), kept within 0 to 4; a beep at a limit.
void stepTariffCount(HWND edit, int delta);
// Takes the tick of check box id into its bit, then applies the rules that bit triggers.
void toggleSelectionBit(SelectionState& state, int id);
// Enables or disables the box of bit; it shows a tick exactly when usable and the bit is set.
void updateSelectionBox(const SelectionState& state, int bit, bool usable);
// Evaluates the rule groups whose triggers meet changedMask, in their order, then the estimate.
void applySelectionRules(SelectionState& state, std::uint32_t changedMask);
// Shows the estimate of the state's word in control 48.
void updateEstimate(const SelectionState& state);

// How the dialog sounds its warning beep (invalid count, step beyond a limit). Defaults to
// MessageBeep; tests replace it to count the beeps.
using SelectionBeepFn = void (*)(UINT type);
extern SelectionBeepFn selectionDialogBeep;

} // namespace kelvane
