// Dialog "Schnittstelle": the COM port among the present ones, its line parameters through the
// platform's parameter dialog, and the display option.
#pragma once

#include <windows.h>

#include <cstdint>

namespace kelvane {

struct PortDialogState {
    HWND dialog;
    std::uint8_t portIndex;
    std::uint8_t portSettings;
    std::uint8_t displayOptions;
};

// Runs dialog 64 modally; returns the dialog's result (IDOK when the user confirmed, and then
// state holds the choices).
INT_PTR runPortDialog(HWND owner, PortDialogState& state);

} // namespace kelvane
