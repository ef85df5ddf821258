// Dialog "Schnittstelle": the COM port among the present ones, its line parameters through the
// platform's parameter dialog, and the display option.
#pragma once

#include "display/display_options.h"
#include "serial/port_settings.h"

#include <windows.h>

#include <cstdint>

namespace kelvane {

struct PortDialogState {
    HWND dialog;            // set by the dialog when it starts; owner of the parameter dialog
    std::uint8_t portIndex; // 0-based COM port (COM1 is 0)
    PortSettings portSettings;
    DisplayOptions displayOptions;
};

// Runs dialog 64 modally; returns the dialog's result (IDOK when the user confirmed, and then
// state holds the choices).
INT_PTR runPortDialog(HWND owner, PortDialogState& state);

// The dialog procedure of resource 64; lParam of WM_INITDIALOG is the PortDialogState.
INT_PTR CALLBACK portDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Rebuilds list 101 from the present COM ports, each entry's item data its 0-based port index,
// the state's port selected when present.
void fillPortList(HWND dialog, const PortDialogState& state);

// Runs the platform's parameter dialog for the state's port; on confirmation folds the result
// into the state's portSettings, otherwise leaves the state alone.
void editPortParameters(PortDialogState& state);

// Check box id gets bit (id - firstId) of bits; ids without a control are passed over.
void setCheckBoxes(HWND dialog, int firstId, int lastId, std::uint32_t bits);
// Bit (id - firstId) is set exactly when box id is checked; indeterminate or missing gives 0.
std::uint32_t getCheckBoxes(HWND dialog, int firstId, int lastId);

} // namespace kelvane
