// Settings bytes whose rate a port cannot do, on the COM port that scripts/with-sim.sh maps to
// kelvane-sim's pseudo-terminal (KELVANE_SIM_COM, image in KELVANE_SIM_IMAGE). The port stays
// open with what its driver keeps, nothing is reported, and the line still works.
#include "protocol/command_exchange.h"
#include "protocol/commands.h"
#include "protocol/readout.h"
#include "serial/serial_port_win32.h"

#include "tests/windows/sim_environment.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>

namespace kelvane::test {
namespace {

BOOL CALLBACK countWindow(HWND, LPARAM count) {
    ++*reinterpret_cast<int*>(count);
    return TRUE;
}

int windowsOfThisThread() {
    int count = 0;
    EnumThreadWindows(GetCurrentThreadId(), countWindow, reinterpret_cast<LPARAM>(&count));
    return count;
}

TEST(PortRate, ARateThePortCannotDoLeavesItOpenAndSilent) {
    const int com = test::environmentNumber("KELVANE_SIM_COM");
    if (com < 1) {
        GTEST_SKIP() << "needs the simulator's port: run through scripts/with-sim.sh";
    }
    const auto portIndex = static_cast<std::uint8_t>(com - 1);
    const ScopedTickSource tick{windowsTickSource()};
    const ScopedSerialLink link{&comPortLink()};
    MeasurementImage served{};
    ASSERT_TRUE(test::servedImageFromEnvironment(served)) << "KELVANE_SIM_IMAGE not set";

    // 9830400, 4915200 and 2457600 bit/s: beyond what serial drivers do; 0xFF also asks for mark
    // parity and two stop bits. Under Wine on a pseudo-terminal SetCommState refuses some of
    // them and keeps another rate for others; either way the port stays as its driver has it.
    for (const PortSettings settings : {0xF8, 0xE8, 0xD8, 0xFF}) {
        SCOPED_TRACE(::testing::Message() << "settings 0x" << std::hex << int{settings});
        openSerialPort(portIndex, settings);
        EXPECT_TRUE(serialPortIsOpen());
        EXPECT_EQ(windowsOfThisThread(), 0); // no message box, nothing shown

        // A pseudo-terminal passes the bytes whatever the rate: the analyzer still answers.
        EXPECT_EQ(sendCommand(stopCommand.data(), 4), 4);
        MeasurementImage image{};
        const ReadoutResult result = performReadout(image);
        EXPECT_TRUE(result.imageTaken);
        EXPECT_EQ(image, served);
    }

    // The usual settings open the port as before.
    openSerialPort(portIndex, kDefaultPortSettings);
    EXPECT_TRUE(serialPortIsOpen());
    EXPECT_EQ(sendCommand(stopCommand.data(), 4), 4);
}

} // namespace
} // namespace kelvane::test
