// COM ports on Windows: the present members of the ports device class through SetupAPI, and
// when that lists none (ports without a device node, and every port under Wine) the ports the
// serial drivers registered under HARDWARE\DEVICEMAP\SERIALCOMM. The port dialog lists exactly
// these.
#include "serial/port_list.h"

#include <windows.h>
// GUID_DEVCLASS_PORTS is defined here, and only here.
#include <initguid.h>

#include <devguid.h>
#include <setupapi.h>

#include <cstring>

namespace kelvane {

namespace {

constexpr char kPortNameValue[] = "PortName";
constexpr char kSerialCommKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
// A port name with its terminating zero fits here; a longer one is passed over.
constexpr std::size_t kPortNameCapacity = 16;
constexpr DWORD kPropertyCapacity = 512;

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

std::string deviceProperty(HDEVINFO devices, SP_DEVINFO_DATA& device, DWORD property) {
    char text[kPropertyCapacity] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(devices, &device, property, &type,
                                           reinterpret_cast<BYTE*>(text), sizeof text - 1,
                                           nullptr) ||
        type != REG_SZ) {
        return {};
    }
    return text;
}

// The present members of the ports class that carry a COM port name, in enumeration order.
std::vector<SerialPortInfo> portsOfClass() {
    std::vector<SerialPortInfo> ports;
    const HDEVINFO devices =
        SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE) {
        return ports;
    }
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
        if (comPortIndex(name) < 0) {
            continue;
        }
        SerialPortInfo port;
        port.device = name;
        port.description = deviceProperty(devices, device, SPDRP_FRIENDLYNAME);
        port.driver = deviceProperty(devices, device, SPDRP_SERVICE);
        port.manufacturer = deviceProperty(devices, device, SPDRP_MFG);
        char instanceId[kPropertyCapacity] = {};
        if (SetupDiGetDeviceInstanceIdA(devices, &device, instanceId, sizeof instanceId, nullptr)) {
            usbIdsFromInstanceId(instanceId, port.usbVendorId, port.usbProductId);
        }
        ports.push_back(std::move(port));
    }
    SetupDiDestroyDeviceInfoList(devices);
    return ports;
}

// The COM ports that the system's serial drivers have registered, in the key's order; the
// value's name (\Device\Serial0, \Device\VCP0) is the driver's name for the device.
std::vector<SerialPortInfo> serialCommPorts() {
    std::vector<SerialPortInfo> ports;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return ports;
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
        if (comPortIndex(name) < 0) {
            continue;
        }
        SerialPortInfo port;
        port.device = name;
        port.description = valueName;
        ports.push_back(std::move(port));
    }
    RegCloseKey(key);
    return ports;
}

} // namespace

std::vector<SerialPortInfo> listSerialPorts() {
    std::vector<SerialPortInfo> ports = portsOfClass();
    if (ports.empty()) {
        ports = serialCommPorts();
    }
    return ports;
}

} // namespace kelvane
