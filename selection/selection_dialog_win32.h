// Dialog "Datenauswahl": edits a SelectionFlags word with the enabling rules applied at once
// and the transfer estimate shown after every change.
#pragma once

#include <windows.h>

#include <cstdint>

namespace kelvane {

struct SelectionState {
    std::uint32_t flags;
    HWND window;
};

// Runs dialog 96 modally; returns the dialog's result (1 for OK: state.flags is the new word).
INT_PTR runSelectionDialog(HWND owner, SelectionState& state);

} // namespace kelvane
