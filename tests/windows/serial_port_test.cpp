// The COM port: the device control block on the platform's own record, and the port itself over
// a pseudo-terminal that kelvane-sim serves and scripts/with-sim.sh maps into the prefix.
//
// The wrapper tells the test where the simulator is:
//   KELVANE_SIM_COM      the COM number the simulator's pseudo-terminal is mapped to
//   KELVANE_SIM_ALIASES  further COM numbers mapped to the same pseudo-terminal
//   KELVANE_SIM_IMAGE    the image the simulator serves, as 548 hexadecimal digits
// The simulator paces its replies at 9600 bit/s 7E1, about 1 ms per character.
#include "protocol/command_exchange.h"
#include "protocol/commands.h"
#include "protocol/readout.h"
#include "serial/serial_link.h"
#include "serial/serial_port_win32.h"

#include "tests/windows/sim_environment.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace kelvane::test {
namespace {

// The flag word of a device control block: the bit fields after BaudRate.
std::uint32_t flagWord(const DCB& dcb) {
    std::uint32_t word = 0;
    // Bit fields have no address, so the word is copied out by offset: DCBlength takes bytes 0 to
    // 3, BaudRate 4 to 7, and the flags start at byte 8.
    std::memcpy(&word, reinterpret_cast<const std::uint8_t*>(&dcb) + offsetof(DCB, BaudRate) + 4,
                sizeof word);
    return word;
}

TEST(DeviceControlBlock, TemplateHoldsTheFixedLineSetup) {
    static_assert(sizeof(DCB) == 28);
    EXPECT_EQ(dcbTemplate.DCBlength, 28u);
    EXPECT_EQ(dcbTemplate.BaudRate, 9600u);
    // The word is 0x1 fBinary + 0x4 fOutxCtsFlow + 0x10 for fDtrControl 1 + 0x80 fTXContinueOnXoff
    // + 0x2000 for fRtsControl 2 + 0x4000 fAbortOnError. Comparing it whole also holds the flags
    // not checked by name at zero, among them fParity, fOutX and fInX.
    EXPECT_EQ(flagWord(dcbTemplate), 0x6095u);
    EXPECT_EQ(dcbTemplate.fOutxCtsFlow, 1u);
    EXPECT_EQ(dcbTemplate.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
    EXPECT_EQ(dcbTemplate.fRtsControl, static_cast<DWORD>(RTS_CONTROL_HANDSHAKE));
    EXPECT_EQ(dcbTemplate.fAbortOnError, 1u);
    EXPECT_EQ(dcbTemplate.XonLim, 2048);
    EXPECT_EQ(dcbTemplate.XoffLim, 512);
    EXPECT_EQ(dcbTemplate.ByteSize, 7);
    EXPECT_EQ(dcbTemplate.Parity, EVENPARITY);
    EXPECT_EQ(dcbTemplate.StopBits, ONESTOPBIT);
    EXPECT_EQ(dcbTemplate.XonChar, 0x11);
    EXPECT_EQ(dcbTemplate.XoffChar, 0x13);
    EXPECT_EQ(dcbTemplate.ErrorChar, 0);
    EXPECT_EQ(dcbTemplate.EofChar, 0);
    EXPECT_EQ(dcbTemplate.EvtChar, 0x0A);
    EXPECT_EQ(dcbTemplate.wReserved, 0);
    EXPECT_EQ(dcbTemplate.wReserved1, 0);

    // MAXDWORD with two zero totals makes ReadFile return at once with whatever has arrived, so a
    // wait for input cannot rest on these timeouts. A write may take 10 ms per byte plus 100 ms:
    // 140 ms for a four-byte command.
    EXPECT_EQ(portTimeouts.ReadIntervalTimeout, MAXDWORD);
    EXPECT_EQ(portTimeouts.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(portTimeouts.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(portTimeouts.WriteTotalTimeoutMultiplier, 10u);
    EXPECT_EQ(portTimeouts.WriteTotalTimeoutConstant, 100u);
}

struct DcbCase {
    PortSettings settings;
    DWORD baudRate;
    BYTE parity;
    // Bit 1 of the flag word, on in the rows that use parity. The comparison with 0x6095 masks it
    // out because it changes with the settings.
    DWORD fParity;
    BYTE byteSize;
    BYTE stopBits;
};

TEST(DeviceControlBlock, SettingsFillTheLineParameters) {
    // The high four bits say how often 300 baud is doubled: 5 gives 300 * 32 = 9600, 15 gives
    // 9830400. Below them, bits 2 and 3 hold the parity, bit 1 is set for two stop bits and bit 0
    // for eight data bits. So 0x75 is 38400 baud, odd parity (01), one stop bit and eight data
    // bits.
    const DcbCase cases[] = {
        {0x58, 9600, EVENPARITY, 1, 7, ONESTOPBIT},
        {0x00, 300, NOPARITY, 0, 7, ONESTOPBIT},
        {0xFF, 9830400, MARKPARITY, 1, 8, TWOSTOPBITS},
        {0x75, 38400, ODDPARITY, 1, 8, ONESTOPBIT},
    };
    for (const DcbCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "settings 0x" << std::hex << int{c.settings});
        const DCB dcb = settingsToDcb(c.settings);
        EXPECT_EQ(dcb.BaudRate, c.baudRate);
        EXPECT_EQ(dcb.Parity, c.parity);
        EXPECT_EQ(dcb.fParity, c.fParity);
        EXPECT_EQ(dcb.ByteSize, c.byteSize);
        EXPECT_EQ(dcb.StopBits, c.stopBits);
        // Everything but the line parameters stays as in the template.
        EXPECT_EQ(flagWord(dcb) & ~0x2u, 0x6095u);
        EXPECT_EQ(dcb.EvtChar, 0x0A);
        EXPECT_EQ(dcb.XonLim, 2048);
    }
}

TEST(DeviceControlBlock, EverySettingsByteSurvivesTheRoundTrip) {
    // The counter is an int because an eight-bit one would wrap from 255 to 0 and never end the
    // loop.
    for (int settings = 0; settings < 256; ++settings) {
        EXPECT_EQ(dcbToSettings(settingsToDcb(static_cast<PortSettings>(settings))), settings);
    }
}

TEST(DeviceControlBlock, ForeignParametersFoldIntoTheByte) {
    struct Case {
        DWORD baudRate;
        BYTE byteSize;
        BYTE parity;
        BYTE stopBits;
        PortSettings expected;
    };
    // A rate between two steps takes the lower one: 57600 / 300 = 192 lies between 128 and 256,
    // which gives 7. Values without a code of their own lose information: space parity becomes
    // none, 1.5 stop bits become one, five data bits are coded like seven and six like eight.
    const Case cases[] = {
        {57600, 8, NOPARITY, ONESTOPBIT, 0x71},
        {115200, 8, NOPARITY, ONESTOPBIT, 0x81},
        {9600, 5, SPACEPARITY, ONE5STOPBITS, 0x50},
        {19200, 6, ODDPARITY, TWOSTOPBITS, 0x67},
    };
    for (const Case& c : cases) {
        DCB dcb = dcbTemplate;
        dcb.BaudRate = c.baudRate;
        dcb.ByteSize = c.byteSize;
        dcb.Parity = c.parity;
        dcb.StopBits = c.stopBits;
        EXPECT_EQ(dcbToSettings(dcb), c.expected) << c.baudRate;
    }
}


// A COM number that nothing in the prefix maps.
constexpr std::uint8_t kMissingPortIndex = 199;

// A failed ASSERT in SetUp keeps the test body from running, so the tests may rely on an open port
// and an answered stop command. There is no TearDown; SetUp opens the port anew before each test.
class SimulatedAnalyzerPort : public testing::Test {
  protected:
    void SetUp() override {
        const int com = environmentNumber("KELVANE_SIM_COM");
        ASSERT_GE(com, 1) << "run through scripts/with-sim.sh (KELVANE_SIM_COM not set)";
        // COM numbers count from 1 and port indices from 0, so COM5 is index 4. The check above
        // also keeps the -1 of an unset variable away from the cast.
        portIndex_ = static_cast<std::uint8_t>(com - 1);
        openSerialPort(portIndex_, kDefaultPortSettings);
        ASSERT_TRUE(serialPortIsOpen());
        // Each test starts on a quiet line with no transfer running.
        ASSERT_EQ(sendCommand(stopCommand.data(), 4), 4);
    }

    std::string read(std::int32_t capacity, DWORD& elapsedMs) {
        std::string buffer(static_cast<std::size_t>(capacity), '\0');
        const DWORD start = GetTickCount();
        const std::int32_t got =
            serialRead(reinterpret_cast<std::uint8_t*>(buffer.data()), capacity);
        // Unsigned subtraction gives the right span even when the tick count wraps to zero during
        // the read.
        elapsedMs = GetTickCount() - start;
        buffer.resize(static_cast<std::size_t>(got));
        return buffer;
    }
    // Leaves the reply on the line for the test to read itself, whereas sendCommand consumes the
    // echo. A failed ASSERT here ends this helper, not the calling test.
    void write(const Command& command) { ASSERT_EQ(serialWrite(command.data(), 4), 4); }

    std::uint8_t portIndex_ = 0;
    // Both members are built with the fixture object, before SetUp, so the tick source and the
    // link are in place for its first sendCommand.
    const ScopedTickSource tick_{windowsTickSource()};
    const ScopedSerialLink link_{&comPortLink()};
};

TEST_F(SimulatedAnalyzerPort, LineArrivingCharacterByCharacterIsTakenAtItsLineFeed) {
    ASSERT_EQ(sendCommand(transferCommand.data(), 4), 4);
    write(nextLineCommand);
    DWORD elapsedMs = 0;
    const std::string line = read(64, elapsedMs);
    std::printf("first record, %zu characters at about 1 ms each: taken after %lu ms\n",
                line.size(), elapsedMs);
    // This must be fatal: on an empty or one-character line, front() or substr(size - 2) would be
    // out of range.
    ASSERT_GE(line.size(), 10u);
    EXPECT_EQ(line.front(), ':');
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    // Taken at its line feed, not at the end of the read wait.
    EXPECT_LT(elapsedMs, kReadWaitMs - 100);
}

TEST_F(SimulatedAnalyzerPort, SilenceEndsTheReadAfterItsWait) {
    DWORD elapsedMs = 0;
    EXPECT_EQ(read(64, elapsedMs), "");
    std::printf("nothing arrived: read returned after %lu ms\n", elapsedMs);
    // The 20 ms of slack allow for the coarse steps of GetTickCount, typically 10 to 16 ms.
    EXPECT_GE(elapsedMs, kReadWaitMs - 20);
    EXPECT_LT(elapsedMs, 5 * kReadWaitMs); // bounded whatever the driver does
}

TEST_F(SimulatedAnalyzerPort, BytesBeyondTheCapacityStayForTheNextRead) {
    write(stopCommand);
    DWORD firstMs = 0;
    DWORD restMs = 0;
    // The literal is split because a hexadecimal escape swallows the hex digits that follow it,
    // and A is one. The capacity of 2 ends this read before the line feed of the four-byte echo.
    EXPECT_EQ(read(2, firstMs), "\x1B"
                                "A");
    // Two bytes do not fill a capacity of 8, so it is the line feed that ends this read early.
    EXPECT_EQ(read(8, restMs), "\r\n");
    std::printf("echo taken in two reads: %lu ms and %lu ms\n", firstMs, restMs);
    EXPECT_LT(restMs, kReadWaitMs - 100);
}

TEST_F(SimulatedAnalyzerPort, ReadoutBringsTheServedImage) {
    MeasurementImage served{};
    // Fatal, since the readout would otherwise be compared with an image of zeros.
    ASSERT_TRUE(test::servedImageFromEnvironment(served)) << "KELVANE_SIM_IMAGE not set";
    MeasurementImage image{};
    const ReadoutResult result = performReadout(image);
    std::printf("readout of %d bytes took %u ms\n", result.acceptedBytes, result.elapsedMs);
    EXPECT_EQ(result.stopResult, 4);
    EXPECT_EQ(result.transferResult, 4);
    EXPECT_GE(result.blockResult, 0);
    EXPECT_TRUE(result.imageTaken);
    EXPECT_EQ(image, served);
}

TEST_F(SimulatedAnalyzerPort, MissingPortLeavesTheProgramWithoutPort) {
    // SetUp left a working port. A failed open must replace it with none instead of keeping the
    // old one; index 199 is COM200.
    openSerialPort(kMissingPortIndex, kDefaultPortSettings);
    EXPECT_FALSE(serialPortIsOpen());
    EXPECT_EQ(serialWrite(stopCommand.data(), 4), 0);
    std::uint8_t reply[8] = {};
    EXPECT_EQ(serialRead(reply, sizeof reply), 0);
    EXPECT_EQ(sendCommand(stopCommand.data(), 4), kExchangeWriteFailed);

    // The next open of a port that exists works again.
    openSerialPort(portIndex_, kDefaultPortSettings);
    ASSERT_TRUE(serialPortIsOpen());
    EXPECT_EQ(sendCommand(stopCommand.data(), 4), 4);
}

TEST_F(SimulatedAnalyzerPort, ReopeningKeepsOneEventAndNoStrayHandle) {
    const HANDLE event = serialPortEvent();
    ASSERT_NE(event, nullptr);
    DWORD handlesBefore = 0;
    // Counted while a port is open, so the loop below has to end on an open port as well for the
    // two counts to match.
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handlesBefore));
    // The order covers the transitions: open over an open port, to a missing one, from no port,
    // and over an open port again.
    for (const std::uint8_t index : {portIndex_, kMissingPortIndex, portIndex_, portIndex_}) {
        openSerialPort(index, kDefaultPortSettings);
        EXPECT_EQ(serialPortEvent(), event);
    }
    DWORD handlesAfter = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handlesAfter));
    EXPECT_EQ(handlesAfter, handlesBefore);
    EXPECT_EQ(sendCommand(stopCommand.data(), 4), 4);
}

TEST_F(SimulatedAnalyzerPort, PortsAboveNineOpenThroughTheDevicePath) {
    const std::vector<int> aliases = environmentNumbers("KELVANE_SIM_ALIASES");
    ASSERT_FALSE(aliases.empty()) << "KELVANE_SIM_ALIASES not set";
    for (const int com : aliases) {
        SCOPED_TRACE(testing::Message() << "COM" << com);
        // CreateFile takes COM1 to COM9 by their plain names, but higher numbers need the device
        // path prefix. The answered stop command shows that the alias reaches the simulator.
        openSerialPort(static_cast<std::uint8_t>(com - 1), kDefaultPortSettings);
        ASSERT_TRUE(serialPortIsOpen());
        EXPECT_EQ(sendCommand(stopCommand.data(), 4), 4);
    }
}

} // namespace
} // namespace kelvane::test
