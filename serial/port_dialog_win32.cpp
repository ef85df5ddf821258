#include "serial/port_dialog_win32.h"

#include "resources/resource_ids.h"
#include "serial/serial_port_win32.h"

#include <windows.h>
// GUID_DEVCLASS_PORTS is defined here, and only here.
#include <initguid.h>

#include <devguid.h>
#include <setupapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelvane {

namespace {

constexpr UINT_PTR kRefreshTimerId = 1;
constexpr UINT kRefreshPeriodMs = 2500;
// The display option bits that the dialog has check boxes for (box 110 is bit 0).
constexpr DisplayOptions kDisplayOptionBoxBits = kOffscreenDrawing;

constexpr char kPortNameValue[] = "PortName";
// Ports without a device node of the ports class (and every port under Wine) are listed here.
constexpr char kSerialCommKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr std::size_t kPortNameCapacity = 16;

PortDialogState* stateOf(HWND dialog) {
    return reinterpret_cast<PortDialogState*>(GetWindowLongPtrA(dialog, DWLP_USER));
}

// The 0-based port index of a name "C..<number>" (the number from the fourth character on), or
// -1 when the name is not listed: it does not begin with C, or carries no port number 1 to 256
// (a port index must fit its byte, and an entry must name the port it opens).
int portIndexOfName(const char* name) {
    if (name[0] != 'C' || std::strlen(name) < 4) {
        return -1;
    }
    char* end = nullptr;
    const long number = std::strtol(name + 3, &end, 10);
    if (end == name + 3 || number < 1 || number > 256) {
        return -1;
    }
    return static_cast<int>(number - 1);
}

// Appends name to list 101 when it names a COM port; returns whether it did.
bool addPortEntry(HWND dialog, const PortDialogState& state, const char* name) {
    const int index = portIndexOfName(name);
    if (index < 0) {
        return false;
    }
    const LRESULT entry =
        SendDlgItemMessageA(dialog, IDC_PORT_LIST, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
    if (entry < 0) {
        return false;
    }
    SendDlgItemMessageA(dialog, IDC_PORT_LIST, CB_SETITEMDATA, static_cast<WPARAM>(entry), index);
    if (index == state.portIndex) {
        SendDlgItemMessageA(dialog, IDC_PORT_LIST, CB_SETCURSEL, static_cast<WPARAM>(entry), 0);
    }
    return true;
}

// Reads a string value of at most 15 characters; a missing, longer or non-string value gives
// an empty name.
void readPortName(HKEY key, const char* valueName, char (&name)[kPortNameCapacity]) {
    std::memset(name, 0, sizeof name);
    DWORD type = 0;
    DWORD size = sizeof name;
    const LSTATUS status =
        RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
    if (status != ERROR_SUCCESS || type != REG_SZ || name[sizeof name - 1] != '\0') {
        std::memset(name, 0, sizeof name);
    }
}

// The present members of the ports class, in enumeration order; returns how many were listed.
int addPortsOfClass(HWND dialog, const PortDialogState& state) {
    const HDEVINFO devices =
        SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE) {
        return 0;
    }
    int listed = 0;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD member = 0; SetupDiEnumDeviceInfo(devices, member, &device); ++member) {
        const HKEY key =
            SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) {
            continue;
        }
        char name[kPortNameCapacity];
        readPortName(key, kPortNameValue, name);
        RegCloseKey(key);
        if (addPortEntry(dialog, state, name)) {
            ++listed;
        }
    }
    SetupDiDestroyDeviceInfoList(devices);
    return listed;
}

// The COM ports that the system's serial drivers have registered, in the key's order.
void addSerialCommPorts(HWND dialog, const PortDialogState& state) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return;
    }
    for (DWORD index = 0;; ++index) {
        char valueName[256];
        DWORD valueNameSize = sizeof valueName;
        char name[kPortNameCapacity] = {};
        DWORD type = 0;
        DWORD size = sizeof name;
        const LSTATUS status = RegEnumValueA(key, index, valueName, &valueNameSize, nullptr, &type,
                                             reinterpret_cast<BYTE*>(name), &size);
        if (status == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (status != ERROR_SUCCESS || type != REG_SZ || name[sizeof name - 1] != '\0') {
            continue; // a long value name or port name: not one of ours
        }
        addPortEntry(dialog, state, name);
    }
    RegCloseKey(key);
}

} // namespace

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

void fillPortList(HWND dialog, const PortDialogState& state) {
    SendDlgItemMessageA(dialog, IDC_PORT_LIST, CB_RESETCONTENT, 0, 0);
    if (addPortsOfClass(dialog, state) == 0) {
        addSerialCommPorts(dialog, state);
    }
}

void editPortParameters(PortDialogState& state) {
    COMMCONFIG config;
    std::memset(&config, 0, sizeof config);
    config.dwSize = sizeof config;
    config.dcb = settingsToDcb(state.portSettings);
    char name[8];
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
        SendMessageA(dialog, WM_TIMER, kRefreshTimerId, 0);
        return TRUE;
    }
    case WM_TIMER:
        if (PortDialogState* state = stateOf(dialog)) {
            fillPortList(dialog, *state);
        }
        return FALSE;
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
    return DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_PORT), owner,
                           portDialogProc, reinterpret_cast<LPARAM>(&state));
}

} // namespace kelvane
