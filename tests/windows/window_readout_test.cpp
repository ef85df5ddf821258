// Readouts through the main window, as the user starts them, against kelvane-sim on a
// pseudo-terminal that scripts/with-sim.sh maps into the prefix (KELVANE_SIM_COM): the adapter
// pulled out and plugged in again, a port away at start or no serial port (COM41, whose link
// the tests point where they need), stray bytes on the line between readouts, the lowest line
// rates, and a closing record that fails after the whole image arrived. What is checked is what
// the user meets: the beeps, the title, and the table's picture.
//
// Each suite runs against a simulator started for it (see CMakeLists.txt):
//   Replug, AbsentPort, StrayBytes  9600 bit/s 7E1
//   LowRate             the rate of KELVANE_LINE_SETTINGS (a settings byte), paced likewise
//   ClosingRecord       a wrong check digit in the empty record that closes the transfer
#include "app/main_window_win32.h"
#include "display/table_display_win32.h"
#include "protocol/commands.h"
#include "resources/resource_ids.h"
#include "serial/serial_link.h"
#include "serial/serial_port_win32.h"
#include "tests/windows/dialog_driver.h"
#include "tests/windows/host_paths.h"
#include "tests/windows/pixel_surface.h"
#include "tests/windows/registry_access.h"
#include "tests/windows/sim_environment.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <dbt.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace kelvane {
namespace {

using test::environmentNumber;

// Beeps of the window since the counter was last reset.
int beeps = 0;

// The simulator's log, a host path.
std::vector<std::string> simLogLines() {
    char path[MAX_PATH] = {};
    if (GetEnvironmentVariableA("KELVANE_SIM_LOG", path, sizeof path) == 0) {
        return {};
    }
    std::ifstream file(test::windowsPath(path));
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A log line is "<seconds> <event>"; true once a line after the first `after` lines has the
// event word, within a few seconds.
bool waitForSimEvent(std::size_t after, const std::string& word) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::vector<std::string> lines = simLogLines();
        for (std::size_t i = after; i < lines.size(); ++i) {
            const std::size_t blank = lines[i].find(' ');
            if (blank != std::string::npos && lines[i].compare(blank + 1, word.size(), word) == 0) {
                return true;
            }
        }
        Sleep(50);
    }
    return false;
}

// Starts a host program named by its path. Wine starts a Unix program directly, without a
// process handle to wait on: the caller awaits its effect.
bool startOnHost(const char* program, std::string commandLine) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(program, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        ADD_FAILURE() << "cannot start " << program << ": error " << GetLastError();
        return false;
    }
    for (HANDLE handle : {process.hProcess, process.hThread}) {
        if (handle != nullptr) {
            CloseHandle(handle);
        }
    }
    return true;
}

// Sends the simulator a signal: SIGUSR1 makes its terminal vanish as an unplugged adapter does,
// SIGUSR2 brings it back as a new terminal behind the same COM link; the effect is awaited in
// the simulator's log.
bool signalSimulator(const char* signalName, const char* logWord) {
    const int pid = environmentNumber("KELVANE_SIM_PID");
    if (pid <= 0) {
        ADD_FAILURE() << "KELVANE_SIM_PID not set";
        return false;
    }
    const std::size_t before = simLogLines().size();
    if (!startOnHost("/bin/kill", std::string("kill -") + signalName + " " + std::to_string(pid))) {
        return false;
    }
    const bool seen = waitForSimEvent(before, logWord);
    EXPECT_TRUE(seen) << "the simulator did not log " << logWord;
    return seen;
}

std::string windowTitle(HWND window) {
    char text[128] = {};
    GetWindowTextA(window, text, sizeof text);
    return text;
}

bool showsElapsedTime(HWND window) {
    return std::regex_match(windowTitle(window), std::regex("[0-9]+ ms"));
}

class WindowReadout : public ::testing::Test {
  protected:
    void SetUp() override {
        const int com = environmentNumber("KELVANE_SIM_COM");
        ASSERT_GE(com, 1) << "run through scripts/with-sim.sh (KELVANE_SIM_COM not set)";
        ASSERT_TRUE(test::servedImageFromEnvironment(served_)) << "KELVANE_SIM_IMAGE not set";
        beeps = 0;
        mainWindowBeep = [](UINT) { ++beeps; };
        // An instance of its own, so that nothing stored applies and nothing is left behind.
        window_ = startMainWindow(GetModuleHandleA(nullptr), "219");
        ASSERT_NE(window_, nullptr);
        ShowWindow(window_, SW_SHOWNOACTIVATE);
        pumpMessages(); // the window opens its configured port once its loop runs
        mainWindowConfig().portIndex = static_cast<std::uint8_t>(com - 1);
        mainWindowConfig().portSettings = settings();
        openSerialPort(mainWindowConfig().portIndex, mainWindowConfig().portSettings);
        ASSERT_TRUE(serialPortIsOpen());
    }
    void TearDown() override {
        mainWindowBeep = [](UINT type) { MessageBeep(type); };
        if (window_ != nullptr && IsWindow(window_)) {
            DestroyWindow(window_);
        }
        pumpMessages();
        test::deleteValue("Config219");
    }

    static PortSettings settings() {
        const int byte = environmentNumber("KELVANE_LINE_SETTINGS");
        return byte >= 0 ? static_cast<PortSettings>(byte) : kDefaultPortSettings;
    }

    static void pumpMessages() {
        MSG message;
        for (int i = 0; i < 100 && PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE); ++i) {
            if (message.message != WM_QUIT) {
                DispatchMessageA(&message);
            }
        }
    }

    void readout() { SendMessageA(window_, WM_COMMAND, CMD_READOUT, 0); }

    // The table as the window paints it now, from its off-screen picture.
    std::vector<std::uint32_t> tablePicture() const {
        RECT client{};
        GetClientRect(window_, &client);
        test::PixelSurface surface(client.right, client.bottom);
        EXPECT_TRUE(surface.valid());
        SendMessageA(window_, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(surface.dc()),
                     PRF_CLIENT | PRF_ERASEBKGND);
        return surface.rgb();
    }

    // A readout that works, then the image and table emptied and a marker title, so that what
    // the next readouts change shows.
    void readOutThenBlank() {
        readout();
        ASSERT_EQ(beeps, 0);
        ASSERT_TRUE(showsElapsedTime(window_)) << windowTitle(window_);
        ASSERT_EQ(mainWindowImage(), served_);
        servedPicture_ = tablePicture();
        mainWindowImage() = MeasurementImage{};
        refreshTable();
        SetWindowTextA(window_, "before");
        blankPicture_ = tablePicture();
        ASSERT_NE(blankPicture_, servedPicture_);
    }

    void expectUnchanged(const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(windowTitle(window_), "before");
        EXPECT_EQ(mainWindowImage(), MeasurementImage{});
        EXPECT_TRUE(tablePicture() == blankPicture_);
    }

    // A readout that fails as the user meets it: one beep, nothing else changed.
    void expectFailedReadout(const char* when) {
        beeps = 0;
        readout();
        EXPECT_EQ(beeps, 1);
        expectUnchanged(when);
    }

    // Windows' broadcast that a port arrived (an adapter plugged in), as the window gets it.
    void portArrives(int portNumber) {
        DEV_BROADCAST_PORT_A arrival{};
        arrival.dbcp_size = sizeof arrival;
        arrival.dbcp_devicetype = DBT_DEVTYP_PORT;
        std::snprintf(arrival.dbcp_name, sizeof arrival.dbcp_name, "COM%d", portNumber);
        SendMessageA(window_, WM_DEVICECHANGE, DBT_DEVICEARRIVAL,
                     reinterpret_cast<LPARAM>(&arrival));
    }

    void expectServed(const char* when) {
        SCOPED_TRACE(when);
        EXPECT_TRUE(showsElapsedTime(window_)) << windowTitle(window_);
        EXPECT_EQ(mainWindowImage(), served_);
        EXPECT_TRUE(tablePicture() == servedPicture_);
    }

    HWND window_ = nullptr;
    MeasurementImage served_{};
    std::vector<std::uint32_t> servedPicture_;
    std::vector<std::uint32_t> blankPicture_;
};

class Replug : public WindowReadout {
  protected:
    // The adapter pulled out while the program is idle: the next readout finds it gone.
    void pullOut() {
        ASSERT_TRUE(signalSimulator("USR1", "vanish"));
        beeps = 0;
        readout();
        EXPECT_EQ(beeps, 1);
        EXPECT_TRUE(serialPortIsLost());
        expectUnchanged("readout after the adapter was pulled out");
    }
    void plugIn() { ASSERT_TRUE(signalSimulator("USR2", "reappear")); }
};

TEST_F(Replug, TheNextReadoutOpensTheReturnedPort) {
    readOutThenBlank();
    pullOut();
    // Still away: each readout tries once more and fails the same way.
    expectFailedReadout("second readout while away");

    plugIn();
    const std::uint32_t openings = serialPortOpenings();
    beeps = 0;
    readout();
    EXPECT_EQ(beeps, 0);
    EXPECT_FALSE(serialPortIsLost());
    EXPECT_EQ(serialPortOpenings(), openings + 1);
    expectServed("readout after the adapter came back");
}

TEST_F(Replug, APortArrivalOpensTheReturnedPortAtOnce) {
    readOutThenBlank();
    pullOut();
    plugIn();
    const std::uint32_t openings = serialPortOpenings();
    portArrives(mainWindowConfig().portIndex + 1);
    EXPECT_TRUE(serialPortIsOpen());
    EXPECT_FALSE(serialPortIsLost());
    EXPECT_EQ(serialPortOpenings(), openings + 1);

    beeps = 0;
    readout();
    EXPECT_EQ(beeps, 0);
    EXPECT_EQ(serialPortOpenings(), openings + 1); // the readout needed no further open
    expectServed("readout after the arrival");
}

TEST_F(Replug, OkInThePortDialogReopensAnUnchangedPort) {
    readOutThenBlank();
    pullOut();
    plugIn();
    const std::uint32_t openings = serialPortOpenings();
    test::later(10, [] {
        const HWND dialog = test::findThreadDialog();
        if (dialog == nullptr) {
            ADD_FAILURE() << "no dialog";
            return;
        }
        test::click(dialog, IDOK);
    });
    SendMessageA(window_, WM_COMMAND, CMD_PORT_DIALOG, 0);
    EXPECT_TRUE(serialPortIsOpen());
    EXPECT_EQ(serialPortOpenings(), openings + 1);

    beeps = 0;
    readout();
    EXPECT_EQ(beeps, 0);
    expectServed("readout after OK");
}

TEST_F(Replug, AWorkingPortIsOpenedOnceForManyReadouts) {
    const std::uint32_t openings = serialPortOpenings();
    for (int i = 0; i < 20; ++i) {
        SetWindowTextA(window_, "");
        readout();
        ASSERT_TRUE(showsElapsedTime(window_)) << "readout " << i;
    }
    EXPECT_EQ(beeps, 0);
    EXPECT_EQ(serialPortOpenings(), openings);
    EXPECT_EQ(mainWindowImage(), served_);
}

// Runs a shell command on the host and waits until it has finished (at most a few seconds): the
// command touches a marker file when done.
bool runOnHost(const std::string& command) {
    const std::string marker =
        "/tmp/kelvane-window-test-" + std::to_string(GetCurrentProcessId()) + ".done";
    if (!startOnHost("/bin/sh", "sh -c \"" + command + " ; touch " + marker + "\"")) {
        return false;
    }
    const std::string windowsMarker = test::windowsPath(marker);
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (GetFileAttributesA(windowsMarker.c_str()) != INVALID_FILE_ATTRIBUTES) {
            DeleteFileA(windowsMarker.c_str());
            return true;
        }
        Sleep(25);
    }
    ADD_FAILURE() << "the host did not finish: " << command;
    return false;
}

// Whether a shell command on the host succeeds.
bool succeedsOnHost(const std::string& command) {
    const std::string result =
        "/tmp/kelvane-window-test-" + std::to_string(GetCurrentProcessId()) + ".ok";
    const std::string windowsResult = test::windowsPath(result);
    DeleteFileA(windowsResult.c_str());
    if (!runOnHost("if " + command + "; then touch " + result + "; fi")) {
        return false;
    }
    const bool succeeded = GetFileAttributesA(windowsResult.c_str()) != INVALID_FILE_ATTRIBUTES;
    DeleteFileA(windowsResult.c_str());
    return succeeded;
}

// COM41, a port that Wine has no device of its own for: its link in the prefix points where a
// case says (nowhere, at a device that is no serial port, at the simulator's terminal), as an
// adapter that is away, a driver that is no serial port, an adapter that is back.
class AbsentPort : public WindowReadout {
  protected:
    static constexpr std::uint8_t kPortIndex = 40;

    void SetUp() override {
        WindowReadout::SetUp();
        char prefix[MAX_PATH] = {};
        ASSERT_NE(GetEnvironmentVariableA("WINEPREFIX", prefix, sizeof prefix), 0u);
        link_ = std::string(prefix) + "/dosdevices/com" + std::to_string(kPortIndex + 1);
        simLink_ = std::string(prefix) + "/dosdevices/com" +
                   std::to_string(mainWindowConfig().portIndex + 1);
        readOutThenBlank(); // the served picture, for what the window shows later
    }
    void TearDown() override {
        // Removed, never left dangling: no Wine device stands behind COM41.
        runOnHost("rm -f " + link_);
        WindowReadout::TearDown();
    }

    void pointAt(const std::string& target) {
        ASSERT_TRUE(runOnHost("ln -sfn " + target + " " + link_));
    }
    void pointAtSimulator() {
        ASSERT_TRUE(runOnHost("ln -sfn $(readlink " + simLink_ + ") " + link_));
    }
    // The window's port moved to COM41, as the port dialog's OK or the start does.
    void choosePort() {
        mainWindowConfig().portIndex = kPortIndex;
        openSerialPort(kPortIndex, mainWindowConfig().portSettings);
    }

    std::string link_;
    std::string simLink_;
};

// The adapter is away when the program opens its port (or another program holds it): the open
// fails, and the port counts as lost, so that the next readout, or the adapter's arrival, opens
// it once it is there; until then each readout tries once and sounds as a failed one.
TEST_F(AbsentPort, APortThatDidNotOpenIsOpenedOnceItIsThere) {
    for (const bool byArrival : {false, true}) {
        SCOPED_TRACE(byArrival ? "back by arrival" : "back by readout");
        pointAt("/nonexistent/kelvane-adapter-away");
        choosePort();
        EXPECT_FALSE(serialPortIsOpen());
        EXPECT_TRUE(serialPortIsLost());
        expectFailedReadout("readout while the adapter is away");

        pointAtSimulator();
        const std::uint32_t openings = serialPortOpenings();
        if (byArrival) {
            portArrives(kPortIndex + 1);
            EXPECT_TRUE(serialPortIsOpen());
        }
        beeps = 0;
        readout();
        EXPECT_EQ(beeps, 0);
        EXPECT_FALSE(serialPortIsLost());
        EXPECT_EQ(serialPortOpenings(), openings + 1);
        expectServed("readout once the adapter is there");
        mainWindowImage() = MeasurementImage{};
        refreshTable();
        SetWindowTextA(window_, "before");
    }
}

// A device that opens but whose line cannot be read is no serial port (Wine's own COM1 device
// behind a link that points nowhere is one): the handle is not kept, the port counts as lost,
// each readout tries it once more (not again within the step that found it so), and once the
// port behind the name is a serial port again, the next readout runs through it.
TEST_F(AbsentPort, AHandleThatIsNoWorkingPortIsNotKept) {
    pointAt("/dev/full"); // opens; its line cannot be read, and every write fails
    std::uint32_t openings = serialPortOpenings();
    choosePort();
    EXPECT_EQ(serialPortOpenings(), openings + 1);
    EXPECT_FALSE(serialPortIsOpen());
    EXPECT_TRUE(serialPortIsLost());
    for (int i = 0; i < 2; ++i) {
        openings = serialPortOpenings();
        expectFailedReadout("readout on a port that is no serial port");
        EXPECT_EQ(serialPortOpenings(), openings + 1); // one attempt per readout
        EXPECT_FALSE(serialPortIsOpen());
    }
    pointAtSimulator();
    beeps = 0;
    readout();
    EXPECT_EQ(beeps, 0);
    expectServed("readout once the port is a serial port again");
}

// Choosing another port puts the line of the one left back as it was found: here input parity
// checking, which 7E1 switches on and the one part of the line that a pseudo-terminal keeps
// (with it left on, Wine refuses the next program's 7E1). At exit the line stays as set.
TEST_F(AbsentPort, TheLineOfAPortLeftIsPutBack) {
    const std::string parityChecked =
        "stty -F $(readlink " + simLink_ + ") -a | grep -qE '(^| )inpck( |$)'";
    EXPECT_TRUE(succeedsOnHost(parityChecked)) << "the 7E1 line did not switch parity checking on";
    pointAt("/nonexistent/kelvane-adapter-away");
    choosePort();
    EXPECT_FALSE(succeedsOnHost(parityChecked)) << "the port left keeps parity checking on";
}

using StrayBytes = WindowReadout;

// Bytes that arrived before a readout began (an analyzer that was reset, a second program on the
// line) are no answer to it. Here they are replies nobody read: the stop command's echo, the
// four bytes 1B 41 0D 0A an unsolicited line brings, and a whole transfer's worth of lines.
TEST_F(StrayBytes, TheNextReadoutStillBringsTheServedValues) {
    struct Case {
        const char* name;
        std::int32_t nextLines; // after the stop echo: a transfer and this many records
        DWORD settleMs;         // until the analyzer has sent it all, at about 1 ms a character
    };
    const Case cases[] = {
        {"one stray line", -1, 300},
        {"a transfer's lines, about 900 bytes", 30, 2500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        readOutThenBlank();
        ASSERT_EQ(serialWrite(stopCommand.data(), 4), 4);
        if (c.nextLines >= 0) {
            ASSERT_EQ(serialWrite(transferCommand.data(), 4), 4);
            for (std::int32_t i = 0; i < c.nextLines; ++i) {
                ASSERT_EQ(serialWrite(nextLineCommand.data(), 4), 4);
            }
        }
        Sleep(c.settleMs);
        readout();
        EXPECT_EQ(beeps, 0);
        expectServed("readout after the stray bytes");
    }
}

using LowRate = WindowReadout;

// At 300 and 600 bit/s the longest record takes 1400 and 700 ms on the wire.
TEST_F(LowRate, AFullReadoutBringsTheServedValues) {
    readout();
    std::printf("readout at settings 0x%02X: title \"%s\"\n", settings(),
                windowTitle(window_).c_str());
    EXPECT_EQ(beeps, 0);
    EXPECT_TRUE(showsElapsedTime(window_)) << windowTitle(window_);
    EXPECT_EQ(mainWindowImage(), served_);
}

using ClosingRecord = WindowReadout;

// All 274 bytes arrived and passed their checks; only the empty record after them failed. The
// image is whole, so it is shown: the time in the title, the table redrawn, no beep.
TEST_F(ClosingRecord, AWholeImageIsShownWhateverEndedTheBlock) {
    SetWindowTextA(window_, "before");
    const std::vector<std::uint32_t> blank = tablePicture();
    readout();
    EXPECT_EQ(beeps, 0);
    EXPECT_TRUE(showsElapsedTime(window_)) << windowTitle(window_);
    EXPECT_EQ(mainWindowImage(), served_);
    const std::vector<std::uint32_t> shown = tablePicture();
    EXPECT_FALSE(shown == blank);
    refreshTable(); // the picture of the served image, drawn afresh
    EXPECT_TRUE(shown == tablePicture());
}

} // namespace
} // namespace kelvane
