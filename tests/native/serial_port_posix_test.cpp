// The POSIX port against a real pseudo-terminal: the test holds the master side and plays the
// analyzer's end of the line.
#include "serial/serial_port_posix.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "serial/linux_termios2.h"

namespace kelvane::test {
namespace {

// Each test gets a fresh pseudo-terminal. The fixture keeps the master open and only the path of
// the slave, which open() hands to the port as if it were a device; send() and read() then work
// the two ends of the line.
class PseudoTerminal : public ::testing::Test {
  protected:
    void SetUp() override {
        int slave = -1;
        ASSERT_EQ(openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
        slavePath_ = ttyname(slave);
        close(slave);
    }
    void TearDown() override {
        // The port goes first, while the master still keeps the terminal alive for it to restore.
        // The master may already be -1, after a failed SetUp or a test that closed it.
        port_.reset();
        if (master_ >= 0) {
            close(master_);
        }
    }

    void open(PortSettings settings = kDefaultPortSettings) {
        const PortOpenStatus status = openPosixSerialPort(slavePath_.c_str(), settings, port_);
        ASSERT_EQ(status.result, PortOpenResult::Ok) << status.message;
        link_ = posixSerialLink(*port_);
    }
    void send(const std::string& bytes) const {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::string read(std::int32_t capacity) {
        std::string buffer(static_cast<std::size_t>(capacity), '\0');
        const std::int32_t got =
            link_.read(link_.context, reinterpret_cast<std::uint8_t*>(buffer.data()), capacity);
        // A negative count becomes an empty string; cast unclamped, it would ask for a huge
        // buffer. A failed read therefore looks like a silent line here.
        buffer.resize(static_cast<std::size_t>(std::max(got, 0)));
        return buffer;
    }
    termios lineState() const {
        termios state{};
        tcgetattr(master_, &state); // a master reports its slave's settings
        return state;
    }

    int master_ = -1;
    std::string slavePath_;
    PosixPortHandle port_;
    SerialLink link_{};
};

struct SpeedCase {
    PortSettings settings;
    speed_t speed;
    bool twoStopBits;
};

// Linux keeps a pseudo-terminal at 8 data bits without parity whatever is asked, so of the
// framing only the stop bits can be seen here.
TEST_F(PseudoTerminal, OpenSetsLineInputHandshakeSpeedAndStopBitsOfTheSettingsByte) {
    const SpeedCase cases[] = {
        {0x58, B9600, false}, {0x00, B300, false}, {0x71, B38400, false},
        {0x35, B2400, false}, {0x5F, B9600, true},
    };
    for (const SpeedCase& c : cases) {
        SCOPED_TRACE(c.settings);
        open(c.settings);
        const termios state = lineState();
        EXPECT_EQ(cfgetospeed(&state), c.speed);
        EXPECT_EQ(cfgetispeed(&state), c.speed);
        EXPECT_EQ((state.c_cflag & CSTOPB) != 0, c.twoStopBits);
        EXPECT_NE(state.c_cflag & CRTSCTS, 0u);
        EXPECT_NE(state.c_cflag & CREAD, 0u);
        // Lines gathered by the terminal, with no character but the line feed special.
        EXPECT_NE(state.c_lflag & ICANON, 0u);
        EXPECT_EQ(state.c_lflag & (ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(state.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
        EXPECT_EQ(state.c_oflag & OPOST, 0u);
        // While the terminal gathers lines, an active VERASE, VKILL or VEOF would edit or end a
        // line on a data byte of that value, so each has to be disabled.
        for (int index : {VINTR, VQUIT, VERASE, VKILL, VEOF, VEOL, VSTART, VSTOP, VSUSP}) {
            EXPECT_EQ(state.c_cc[index], _POSIX_VDISABLE) << "c_cc[" << index << "]";
        }
        port_.reset();
    }
}

#ifdef __linux__
TEST_F(PseudoTerminal, RatesWithoutASpeedConstantAreSetAsCustomRates) {
    for (const PortSettings settings : {0x81, 0x9F, 0xF8}) {
        SCOPED_TRACE(settings);
        open(settings);
        KernelTermios2 state{};
        ASSERT_EQ(ioctl(master_, kGetTermios2, &state), 0);
        // The expected rate comes from the program's own decoding of the byte, so this checks that
        // the rate reaches the terminal, not that the decoding is right.
        EXPECT_EQ(state.c_ospeed, lineParametersFromSettings(settings).baudRate);
        port_.reset();
    }
}
#endif

TEST_F(PseudoTerminal, CloseRestoresTheTerminalSettings) {
    termios before = lineState();
    cfsetspeed(&before, B1200);
    before.c_lflag |= ICANON | ECHO;
    ASSERT_EQ(tcsetattr(master_, TCSANOW, &before), 0);
    // Read back because the kernel may not store all that was asked; the comparison below needs
    // what the terminal really held.
    before = lineState();

    open(0x58);
    // Shows that the open did change the line; otherwise the restore checks would pass with
    // nothing restored.
    EXPECT_EQ(lineState().c_lflag & ECHO, 0u);
    port_.reset();

    const termios after = lineState();
    EXPECT_EQ(cfgetospeed(&after), B1200);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
}

TEST_F(PseudoTerminal, APortLeftAsAKilledProgramHadItOpensAgain) {
    // A program killed while it held the port puts nothing back: the terminal keeps its line.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PosixPortHandle held;
        openPosixSerialPort(slavePath_.c_str(), kDefaultPortSettings, held);
        _exit(held != nullptr ? 0 : 1); // no destructor runs, as after SIGKILL
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Closing puts back what the open found, so each round starts from the line the child left
    // behind.
    for (const PortSettings settings : {kDefaultPortSettings, PortSettings{0x59}, PortSettings{0x5C}}) {
        SCOPED_TRACE(static_cast<int>(settings));
        open(settings);
        port_.reset();
    }
}

TEST_F(PseudoTerminal, OpenFailuresSayWhatIsWrong) {
    char fileTemplate[] = "/tmp/kelvane-not-a-port-XXXXXX";
    const int file = mkstemp(fileTemplate);
    ASSERT_GE(file, 0);
    close(file);

    struct Case {
        std::string path;
        PortOpenResult result;
        const char* says;
    };
    // Built after mkstemp, which writes the real file name into fileTemplate.
    const Case cases[] = {
        {"/dev/kelvane-no-such-port", PortOpenResult::NotFound, "does not exist"},
        {"", PortOpenResult::NotFound, "no serial port"},
        {fileTemplate, PortOpenResult::NotATerminal, "not a terminal"},
        {"/dev/null", PortOpenResult::NotATerminal, "not a terminal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        PosixPortHandle port;
        const PortOpenStatus status = openPosixSerialPort(c.path.c_str(), 0x58, port);
        EXPECT_EQ(status.result, c.result);
        EXPECT_NE(status.message.find(c.says), std::string::npos) << status.message;
        EXPECT_EQ(port, nullptr);
    }
    unlink(fileTemplate);
}

TEST_F(PseudoTerminal, ASecondOpenOfAHeldPortIsBusy) {
    open();
    PosixPortHandle second;
    // Both opens come from one process, so a lock owned by the process, as fcntl record locks are,
    // would not refuse the second.
    const PortOpenStatus status = openPosixSerialPort(slavePath_.c_str(), 0x58, second);
    EXPECT_EQ(status.result, PortOpenResult::Busy);
    EXPECT_NE(status.message.find("in use"), std::string::npos) << status.message;
    EXPECT_EQ(second, nullptr);

    port_.reset();
    open(); // free again once the holder has closed it
}

TEST_F(PseudoTerminal, APortTheUserMayNotOpenNamesTheDialoutGroup) {
    ASSERT_EQ(chmod(slavePath_.c_str(), 0), 0);
    // The open runs in a child; as root the child first becomes an ordinary user.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Root would pass the mode check despite chmod 0. The group has to change first, since
        // after setuid the process may no longer change it.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(100);
        }
        PosixPortHandle port;
        const PortOpenStatus status = openPosixSerialPort(slavePath_.c_str(), 0x58, port);
        const bool namesGroup = status.message.find("dialout group") != std::string::npos;
        // The exit status is all the parent sees: the result's number, plus 50 if the message
        // lacks the group, or 100 if the change of user failed.
        _exit(static_cast<int>(status.result) + (namesGroup ? 0 : 50));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(PortOpenResult::PermissionDenied));
}

TEST_F(PseudoTerminal, ReadTakesALineWhenItsLineFeedHasArrived) {
    open();
    // The line comes in pieces: the read must not return with the first piece.
    std::thread analyzer([this] {
        send(":0000");
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        send("00F\r\n");
    });
    // Not an ASSERT: returning before the join would destroy a running thread object and terminate
    // the whole test program.
    EXPECT_EQ(read(42), ":000000F\r\n");
    analyzer.join();
}

TEST_F(PseudoTerminal, EveryByteButTheLineFeedPassesUnchanged) {
    open();
    std::string line;
    for (int value = 0; value < 256; ++value) {
        if (value != '\n') {
            line += static_cast<char>(value);
        }
    }
    // The bytes an editing or signalling terminal would act on (NUL, ^C, ^D, ^U, DEL, ^Q, ^S,
    // ^Z, CR) come through as they were sent, in the line and in its unfinished part.
    send(line + "\n" + line);
    // Room for 512 bytes, yet only the 256 up to the line feed come back; the 255 of the
    // unfinished part are left for the next read.
    EXPECT_EQ(read(512), line + "\n");
    EXPECT_EQ(read(512), line);
}

TEST_F(PseudoTerminal, ReadWithoutLineFeedReturnsWhatArrivedAfterTheWait) {
    open();
    EXPECT_EQ(read(42), "");
    // The literal is split because A is a hex digit: in one piece, the escape would read on as
    // \x1bA.
    send("\x1b"
         "A\r");
    EXPECT_EQ(read(42), "\x1b"
                        "A\r");
}

TEST_F(PseudoTerminal, BytesBeyondTheCapacityStayForTheNextRead) {
    open();
    send("\x1b"
         "A\r\n\x1b"
         "M\r\n");
    EXPECT_EQ(read(3), "\x1b"
                       "A\r");
    // The line feed left over from the first line does not end this read: it returns 5 bytes, up
    // to the end of the second line. With the 3 before, that makes all 8 sent.
    EXPECT_EQ(read(8), "\n\x1b"
                       "M\r\n");
    EXPECT_EQ(read(8), "");
}

TEST_F(PseudoTerminal, AtThreeHundredBitPerSecondTheReadWaitsForTheLongestRecord) {
    open(0x08); // 300 bit/s 7E1: a 42-character record takes 1400 ms, the read waits 1634 ms
    std::thread analyzer([this] {
        // The record is complete after 900 + 200 = 1100 ms, inside the 1634 ms wait. A wait sized
        // for 9600 bit/s, where 42 characters take about 44 ms, would give up before the first
        // byte.
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
        send(":0000");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        send("00F\r\n");
    });
    EXPECT_EQ(read(42), ":000000F\r\n");
    analyzer.join();
}

TEST_F(PseudoTerminal, DiscardDropsWhatThePortAndTheTerminalHold) {
    open();
    send("\x1b"
         "A\r\nstray");
    EXPECT_EQ(read(2), "\x1b"
                       "A"); // the rest waits in the port
    send("junk without a line end");
    // Gives the junk time to reach the slave side; arriving after the discard, it would stand in
    // front of the next answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    link_.discardInput(link_.context);
    send("\x1b"
         "M\r\n");
    EXPECT_EQ(read(42), "\x1b"
                        "M\r\n");
}

TEST_F(PseudoTerminal, WriteSendsTheBytes) {
    open();
    const std::uint8_t command[] = {0x1B, 'O', 0x0D, 0x0A};
    EXPECT_EQ(link_.write(link_.context, command, 4), 4);
    std::array<std::uint8_t, 8> received{};
    // The :: is needed because the fixture's own read() hides the system call. The buffer has room
    // for more than 4 bytes, so a line feed expanded to CR LF on output would show as a fifth.
    ASSERT_EQ(::read(master_, received.data(), received.size()), 4);
    EXPECT_EQ(std::memcmp(received.data(), command, 4), 0);
}

TEST_F(PseudoTerminal, AVanishedDeviceIsReportedLost) {
    open();
    close(master_);
    // Keeps TearDown from closing the same descriptor number again.
    master_ = -1;
    EXPECT_EQ(read(8), "");
    // The empty read alone could be a silent line; this tells the two apart.
    EXPECT_TRUE(posixPortLost(*port_));
    const std::uint8_t command[] = {0x1B, 'A', 0x0D, 0x0A};
    EXPECT_EQ(link_.write(link_.context, command, 4), 0);
}

} // namespace
} // namespace kelvane::test
