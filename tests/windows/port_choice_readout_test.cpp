// Choosing the analyzer's port in "Schnittstelle" and confirming reopens the port, and a readout
// then runs through it: against kelvane-sim on a pseudo-terminal that scripts/with-sim.sh maps
// into the prefix (KELVANE_SIM_COM), listed through the system's SERIALCOMM list as under Wine.
#include "app/main_window_win32.h"
#include "resources/resource_ids.h"
#include "serial/serial_port_win32.h"
#include "tests/windows/dialog_driver.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

namespace kelvane::test {
namespace {

constexpr std::uint8_t kMissingPortIndex = 199; // COM200: nothing behind it

struct ReopenCase {
    const char* name;
    std::uint8_t configuredPortIndex; // what the settings hold when the dialog opens
    bool choosePort;                  // the user picks the simulator's port in the list
};

TEST(PortChoice, OkReopensThePortAndAReadoutRunsThroughIt) {
    const char* comText = std::getenv("KELVANE_SIM_COM");
    ASSERT_NE(comText, nullptr) << "run through scripts/with-sim.sh";
    const auto simPortIndex = static_cast<std::uint8_t>(std::atoi(comText) - 1);
    const std::string simPortName = "COM" + std::string(comText);

    HKEY key = nullptr;
    std::vector<test::RegistryString> savedPorts;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, test::kSerialCommKey, 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
        savedPorts = test::readSerialComm(key);
        RegCloseKey(key);
    }
    EXPECT_TRUE(test::setSerialComm(
        {{"\\Device\\KelvaneTest0", "COM1"}, {"\\Device\\KelvaneTest1", simPortName}}));

    const HWND window = startMainWindow(GetModuleHandleA(nullptr), "12");
    ASSERT_NE(window, nullptr);

    const ReopenCase cases[] = {
        // The port opened at start was missing; the user picks the analyzer's.
        {"another port chosen", kMissingPortIndex, true},
        // The chosen port did not open at start (adapter plugged in later); OK without a change
        // must open it all the same.
        {"same port, not open", simPortIndex, false},
    };
    for (const ReopenCase& c : cases) {
        SCOPED_TRACE(c.name);
        openSerialPort(kMissingPortIndex, kDefaultPortSettings); // leaves no port
        ASSERT_FALSE(serialPortIsOpen());
        mainWindowConfig().portIndex = c.configuredPortIndex;
        mainWindowConfig().portSettings = kDefaultPortSettings;

        test::later(10, [&] {
            const HWND dialog = test::findThreadDialog();
            if (dialog == nullptr) {
                ADD_FAILURE() << "no dialog";
                return;
            }
            if (c.choosePort) {
                const HWND list = GetDlgItem(dialog, IDC_PORT_LIST);
                const LRESULT item = SendMessageA(list, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                                  reinterpret_cast<LPARAM>(simPortName.c_str()));
                ASSERT_NE(item, CB_ERR) << simPortName << " not listed";
                SendMessageA(list, CB_SETCURSEL, static_cast<WPARAM>(item), 0);
                SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDC_PORT_LIST, CBN_SELCHANGE),
                             reinterpret_cast<LPARAM>(list));
            }
            test::click(dialog, IDOK);
        });
        SendMessageA(window, WM_COMMAND, CMD_PORT_DIALOG, 0);

        EXPECT_EQ(mainWindowConfig().portIndex, simPortIndex);
        EXPECT_TRUE(serialPortIsOpen());

        SetWindowTextA(window, "");
        SendMessageA(window, WM_COMMAND, CMD_READOUT, 0);
        const std::string title = test::windowText(window);
        EXPECT_TRUE(std::regex_match(title, std::regex("[0-9]+ ms"))) << title;
    }

    DestroyWindow(window);
    EXPECT_TRUE(test::setSerialComm(savedPorts));
}

} // namespace
} // namespace kelvane::test
