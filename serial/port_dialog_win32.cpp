/*
 * Lets the user pick a COM port, edit its line parameters and set the display option in a modal
 * dialog that works directly on the caller's PortDialogState. WM_INITDIALOG stores the state's
 * address in the window, and later messages fetch it through stateOf. The WM_TIMER handler fills
 * the list; it runs once at the start and periodically after a device change. The port index and
 * line parameters enter the state as soon as they are chosen, the display options only on OK.
 */
#include "serial/port_dialog_win32.h"

#include "resources/resource_ids.h"
#include "serial/port_list.h"
#include "serial/serial_port_win32.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace kelvane {

namespace {

constexpr UINT_PTR kRefreshTimerId = 1;
constexpr UINT kRefreshPeriodMs = 2500;
// The display option bits that the dialog has check boxes for (box 110 is bit 0).
constexpr DisplayOptions kDisplayOptionBoxBits = kOffscreenDrawing;

// Null until WM_INITDIALOG has stored the pointer; Windows sends some messages to a dialog before
// that one, so the message handlers test the result.
PortDialogState* stateOf(HWND dialog) {
    return reinterpret_cast<PortDialogState*>(GetWindowLongPtrA(dialog, DWLP_USER));
}

// Appends the port to list 101, its item data the 0-based port index, selected when it is the
// state's port.
void addPortEntry(HWND dialog, const PortDialogState& state, const SerialPortInfo& port) {
    const int index = comPortIndex(port.device.c_str());
    const LRESULT entry = SendDlgItemMessageA(dialog, IDC_PORT_LIST, CB_ADDSTRING, 0,
                                              reinterpret_cast<LPARAM>(port.device.c_str()));
    // CB_ADDSTRING returns the entry's position, which in a sorted list need not be the last, or a
    // negative error code. The calls below depend on this position.
    if (entry < 0) {
        return;
    }
    SendDlgItemMessageA(dialog, IDC_PORT_LIST, CB_SETITEMDATA, static_cast<WPARAM>(entry), index);
    if (index == state.portIndex) {
        SendDlgItemMessageA(dialog, IDC_PORT_LIST, CB_SETCURSEL, static_cast<WPARAM>(entry), 0);
    }
}

} // namespace

// The range from firstId to lastId must stay within 32 ids, as the distance from firstId is the
// shift count.
void setCheckBoxes(HWND dialog, int firstId, int lastId, std::uint32_t bits) {
    for (int id = firstId; id <= lastId; ++id) {
        if (GetDlgItem(dialog, id) == nullptr) {
            continue;
        }
        const bool set = ((bits >> (id - firstId)) & 1u) != 0;
        CheckDlgButton(dialog, id, set ? BST_CHECKED : BST_UNCHECKED);
    }
}

std::uint32_t getCheckBoxes(HWND dialog, int firstId, int lastId) {
    std::uint32_t bits = 0;
    for (int id = firstId; id <= lastId; ++id) {
        if (GetDlgItem(dialog, id) != nullptr && IsDlgButtonChecked(dialog, id) == BST_CHECKED) {
            bits |= std::uint32_t{1} << (id - firstId);
        }
    }
    return bits;
}

// Clearing the list drops its selection too, so state.portIndex carries the choice over a rebuild.
// If that port is gone, nothing is selected but the index stays, and the port is selected again
// once it returns.
void fillPortList(HWND dialog, const PortDialogState& state) {
    SendDlgItemMessageA(dialog, IDC_PORT_LIST, CB_RESETCONTENT, 0, 0);
    for (const SerialPortInfo& port : listSerialPorts()) {
        addPortEntry(dialog, state, port);
    }
}

void editPortParameters(PortDialogState& state) {
    COMMCONFIG config;
    std::memset(&config, 0, sizeof config);
    config.dwSize = sizeof config;
    config.dcb = settingsToDcb(state.portSettings);
    char name[8];
    // Index 0 gives COM1 and 255 gives COM256, which with its terminator takes 7 of the 8 bytes.
    std::snprintf(name, sizeof name, "COM%u", static_cast<unsigned>(state.portIndex) + 1);
    if (CommConfigDialogA(name, state.dialog, &config)) {
        state.portSettings = dcbToSettings(config.dcb);
    }
}

INT_PTR CALLBACK portDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        auto* state = reinterpret_cast<PortDialogState*>(lParam);
        SetWindowLongPtrA(dialog, DWLP_USER, lParam);
        state->dialog = dialog;
        setCheckBoxes(dialog, IDC_DISPLAY_OPTION_FIRST, IDC_DISPLAY_OPTION_LAST,
                      state->displayOptions);
        // Sent, not posted, so the list is filled before the dialog appears. It must follow the
        // storing of the pointer, without which WM_TIMER does nothing.
        SendMessageA(dialog, WM_TIMER, kRefreshTimerId, 0);
        return TRUE;
    }
    case WM_TIMER:
        if (PortDialogState* state = stateOf(dialog)) {
            fillPortList(dialog, *state);
        }
        return FALSE;
    // Setting a timer whose id is in use restarts it, so a burst of reports keeps pushing the
    // rebuild back by 2500 ms.
    case WM_DEVICECHANGE:
        // Devices settle for a while after the report; one rebuild after the last report, and
        // from then on every period until the dialog ends.
        SetTimer(dialog, kRefreshTimerId, kRefreshPeriodMs, nullptr);
        return FALSE;
    case WM_COMMAND: {
        PortDialogState* state = stateOf(dialog);
        if (state == nullptr) {
            return FALSE;
        }
        switch (LOWORD(wParam)) {
        case IDC_PORT_LIST:
            if (HIWORD(wParam) == CBN_SELCHANGE) {
                const LRESULT entry =
                    SendDlgItemMessageA(dialog, IDC_PORT_LIST, CB_GETCURSEL, 0, 0);
                if (entry != CB_ERR) {
                    const LRESULT data =
                        SendDlgItemMessageA(dialog, IDC_PORT_LIST, CB_GETITEMDATA, entry, 0);
                    state->portIndex = static_cast<std::uint8_t>(data & 0xFF);
                }
            }
            break;
        case IDC_PORT_PARAMETERS:
            editPortParameters(*state);
            break;
        case IDOK: {
            // Bits without a check box keep their stored value.
            const auto boxes = static_cast<std::uint8_t>(
                getCheckBoxes(dialog, IDC_DISPLAY_OPTION_FIRST, IDC_DISPLAY_OPTION_LAST));
            state->displayOptions = static_cast<std::uint8_t>(
                (state->displayOptions & ~kDisplayOptionBoxBits) | (boxes & kDisplayOptionBoxBits));
            EndDialog(dialog, static_cast<INT_PTR>(wParam));
            break;
        }
        case IDCANCEL:
            EndDialog(dialog, static_cast<INT_PTR>(wParam));
            break;
        default:
            break;
        }
        return FALSE;
    }
    default:
        return FALSE;
    }
}

INT_PTR runPortDialog(HWND owner, PortDialogState& state) {
    state.dialog = nullptr;
    // The call returns only when the dialog has ended, so the state's address stays valid while
    // messages use it.
    return DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_PORT), owner,
                           portDialogProc, reinterpret_cast<LPARAM>(&state));
}

} // namespace kelvane
