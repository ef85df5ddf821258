// The COM port list of the Windows build: the ports Wine's mount manager registered for COM
// ports configured as a Wine user does it (scripts/wine-ports.sh, the ports on a simulator's
// pseudo-terminal), and the filtering and order of what the serial drivers registered.
#include "serial/port_list.h"
#include "tests/windows/dialog_driver.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace kelvane::test {
namespace {

TEST(PortList, ListsTheLinkedComPortsAndTheyOpen) {
    const char* linked = std::getenv("KELVANE_WINE_PORTS");
    ASSERT_NE(linked, nullptr) << "run through scripts/wine-ports.sh";
    const std::vector<SerialPortInfo> ports = listSerialPorts();
    std::istringstream numbers(linked);
    int count = 0;
    for (unsigned number = 0; numbers >> number; ++count) {
        const std::string name = "COM" + std::to_string(number);
        SCOPED_TRACE(name);
        const SerialPortInfo* found = nullptr;
        for (const SerialPortInfo& port : ports) {
            found = port.device == name ? &port : found;
        }
        ASSERT_NE(found, nullptr) << portListText(ports);
        // The mount manager's device name, from SERIALCOMM: the ports class is empty under Wine.
        EXPECT_EQ(found->description, "\\Device\\Serial" + std::to_string(number - 1));
        EXPECT_EQ(found->access, PortAccess::Unknown);
        EXPECT_EQ(comPortIndex(found->device.c_str()), static_cast<int>(number - 1));
        const std::string path = "\\\\.\\" + name;
        const HANDLE port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
        if (port != INVALID_HANDLE_VALUE) {
            CloseHandle(port);
        }
    }
    EXPECT_GT(count, 0);
}

// The registry's own value order is kept (Wine's registry enumerates values sorted by name).
TEST(PortList, TakesTheRegisteredComNamesInTheRegistrysOrder) {
    const auto readKey = [] {
        HKEY key = nullptr;
        std::vector<RegistryString> values;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
            values = readSerialComm(key);
            RegCloseKey(key);
        }
        return values;
    };
    const std::vector<RegistryString> saved = readKey();
    setSerialComm({
        {"\\Device\\VCP0", "COM10"},
        {"\\Device\\Serial0", "COM1"},
        {"\\Device\\Parallel0", "LPT1"},             // not a C name
        {"\\Device\\Serial9", "COM0"},               // no port number 1 to 256
        {"\\Device\\Serial8", "COM123456789012345"}, // does not fit a port name
        {"\\Device\\ProlificSerial0", "COM256"},
    });
    std::string expected;
    for (const RegistryString& value : readKey()) {
        if (value.data == "COM10" || value.data == "COM1" || value.data == "COM256") {
            expected += value.data + "  \"" + value.name + "\"\n";
        }
    }
    const std::vector<SerialPortInfo> ports = listSerialPorts();
    setSerialComm(saved);

    EXPECT_EQ(ports.size(), 3u);
    EXPECT_EQ(portListText(ports), expected);
}

} // namespace
} // namespace kelvane::test
