// The Linux port list over a made-up sysfs tree whose /dev nodes are real pseudo-terminals: a USB
// adapter with its by-id name, an ACM device, a ttyS with a UART (laid out as kernels since 6.5
// do, below serial-base) and one without, a virtual terminal, and an adapter only the dialout
// group may open. Also the pure helpers of the Windows list.
#include "serial/port_list_posix.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <grp.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelvane::test {
namespace {

namespace fs = std::filesystem;

// Relative to the sysfs root, so the USB devices lie several directories below it, as deep as the
// list has to climb on a real machine.
constexpr char kUsbRoot[] = "devices/pci0000:00/0000:00:14.0/usb1";
constexpr char kFtdiById[] = "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";

// Builds a fresh tree for each test and removes it afterwards. The /dev entries are symlinks to
// live pseudo-terminals, so the descriptors in descriptors_ must stay open for as long as a test
// looks at the ports.
class FakeMachine : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X in place, hence a writable array and not a pointer to a
        // literal.
        char pattern[] = "/tmp/kelvane-ports-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // Readable for the unprivileged child of the access test.
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
        roots_ = {root_ / "sys", root_ / "dev"};
        // This also creates dev itself, which the symlinks made by terminal() and byId() need as
        // their parent.
        fs::create_directories(roots_.dev / "serial" / "by-id");

        const fs::path usb = roots_.sysfs / kUsbRoot;
        usbDevice(usb / "1-1", {"0403", "6001", "FTDI", "FT232R USB UART", "A50285BI"});
        // The ids are two levels up in 1-1, while the ACM port below hangs directly on its
        // interface, one level under its ids. The list has to find them from both depths.
        terminal("ttyUSB2", usb / "1-1/1-1:1.0/ttyUSB2", "usb-serial/drivers/ftdi_sio");
        byId(kFtdiById, "ttyUSB2");

        // The manufacturer carries a terminal escape: it must be shown, not sent.
        usbDevice(usb / "1-2", {"2341", "0043", "Arduino\x1b[2J", "Uno", "7533"});
        terminal("ttyACM0", usb / "1-2/1-2:1.0", "usb/drivers/cdc_acm");
        byId("usb-Arduino_Uno_7533-if00", "ttyACM0");

        // Since Linux 6.5: hardware → ctrl → port, the last two on bus serial-base.
        const fs::path pnp = roots_.sysfs / "devices/pnp0/00:04";
        driverLink(pnp, "pnp/drivers/serial");
        driverLink(pnp / "00:04:0", "serial-base/drivers/ctrl");
        // The nearest drivers here are named port and ctrl, yet the tests expect "driver serial",
        // so the list has to pass over the serial-base levels to reach the hardware's driver.
        terminal("ttyS0", pnp / "00:04:0/00:04:0.0", "serial-base/drivers/port");
        write(roots_.sysfs / "class/tty/ttyS0/type", "4\n"); // PORT_16550A

        // Complete with device, driver and node, so that the UART type written next is what keeps
        // it out of the list.
        terminal("ttyS1", roots_.sysfs / "devices/platform/serial8250",
                 "platform/drivers/serial8250");
        write(roots_.sysfs / "class/tty/ttyS1/type", "0\n"); // no UART answers

        fs::create_directories(roots_.sysfs / "class/tty/tty0"); // no device behind it
        // The node exists, so the missing device link alone must exclude tty0.
        fs::create_symlink(pseudoTerminal(), roots_.dev / "tty0");

        // A USB adapter in sysfs whose node is missing (udev has not made it yet).
        usbDevice(usb / "1-4", {"067b", "2303", "Prolific", "PL2303", ""});
        // Laid out by hand because terminal() would also create the /dev node that has to be
        // absent here.
        fs::create_directories(usb / "1-4/1-4:1.0/ttyUSB3");
        fs::create_directories(roots_.sysfs / "class/tty/ttyUSB3");
        fs::create_directory_symlink(usb / "1-4/1-4:1.0/ttyUSB3",
                                     roots_.sysfs / "class/tty/ttyUSB3/device");

        // Only group dialout may open this one; its product is not UTF-8.
        usbDevice(usb / "1-3", {"10c4", "ea60", "Silicon Labs", "CP2102 \xff", "0001"});
        terminal("ttyUSB10", usb / "1-3/1-3:1.0/ttyUSB10", "usb-serial/drivers/cp210x");
        // Keeps the path of the pseudo-terminal itself, whose group and mode the access test
        // changes. Until then the port is as open to the test's user as the others.
        dialoutOnly_ = fs::read_symlink(roots_.dev / "ttyUSB10");
    }

    void TearDown() override {
        for (const int fd : descriptors_) {
            close(fd);
        }
        // remove_all deletes symlinks without following them, so the links into the real /dev do
        // no harm.
        fs::remove_all(root_);
    }

    struct UsbStrings {
        const char *vendor, *product, *manufacturer, *name, *serial;
    };
    // Each attribute file ends in a newline, as in sysfs, which the list must strip. An empty
    // serial leaves the file out altogether, which is how a device without a serial number looks.
    void usbDevice(const fs::path& directory, const UsbStrings& strings) {
        fs::create_directories(directory);
        write(directory / "idVendor", std::string(strings.vendor) + "\n");
        write(directory / "idProduct", std::string(strings.product) + "\n");
        write(directory / "manufacturer", std::string(strings.manufacturer) + "\n");
        write(directory / "product", std::string(strings.name) + "\n");
        if (*strings.serial != '\0') {
            write(directory / "serial", std::string(strings.serial) + "\n");
        }
    }
    // The driver's name is the last component of the link's target: "usb-serial/drivers/ftdi_sio"
    // is reported as ftdi_sio. A second call for the same device would throw, because the link
    // already exists.
    void driverLink(const fs::path& device, const std::string& driver) {
        fs::create_directories(device);
        fs::create_directories(roots_.sysfs / "bus" / driver);
        fs::create_directory_symlink(roots_.sysfs / "bus" / driver, device / "driver");
    }
    // A class/tty entry whose device has the driver, and its /dev node on a pseudo-terminal.
    void terminal(const std::string& name, const fs::path& device, const std::string& driver) {
        driverLink(device, driver);
        const fs::path entry = roots_.sysfs / "class/tty" / name;
        fs::create_directories(entry);
        fs::create_directory_symlink(device, entry / "device");
        fs::create_symlink(pseudoTerminal(), roots_.dev / name);
    }
    // The target is relative to the link's own directory: from dev/serial/by-id, ../../ttyUSB2
    // leads to dev/ttyUSB2.
    void byId(const std::string& link, const std::string& name) {
        fs::create_symlink("../../" + name, roots_.dev / "serial/by-id" / link);
    }
    static void write(const fs::path& file, const std::string& text) {
        // The temporary stream is flushed and closed at the end of the statement, so the text is
        // on file before the list reads it.
        std::ofstream(file) << text;
    }
    // Returns the path of the slave end. Both ends go to descriptors_ for TearDown to close, since
    // closing them here would make the node disappear. The check is an EXPECT because ASSERT needs
    // a function returning void.
    std::string pseudoTerminal() {
        int master = -1;
        int slave = -1;
        EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        descriptors_.push_back(master);
        descriptors_.push_back(slave);
        return ttyname(slave);
    }
    std::string dev(const std::string& name) const { return (roots_.dev / name).string(); }

    fs::path root_;
    PortSearchRoots roots_;
    fs::path dialoutOnly_;
    std::vector<int> descriptors_;
};

TEST_F(FakeMachine, ListsTheSerialPortsWithWhatIdentifiesThem) {
    const std::vector<SerialPortInfo> ports = listSerialPorts(roots_);
    // The order is by number within a name: ttyUSB2 comes before ttyUSB10, which plain string
    // order would reverse. The escape byte appears as the four characters \x1B, while the byte
    // 0xff passes through unchanged.
    const std::string expected =
        dev("ttyACM0") + "  " + dev("serial/by-id/usb-Arduino_Uno_7533-if00") +
        "  driver cdc_acm  USB 2341:0043 Arduino\\x1B[2J Uno  serial 7533\n" + dev("ttyS0") +
        "  driver serial\n" + dev("ttyUSB2") + "  " +
        dev(std::string("serial/by-id/") + kFtdiById) +
        "  driver ftdi_sio  USB 0403:6001 FTDI FT232R USB UART  serial A50285BI\n" +
        dev("ttyUSB10") + "  driver cp210x  USB 10c4:ea60 Silicon Labs CP2102 \xff  serial 0001\n";
    EXPECT_EQ(portListText(ports), expected);
    for (const SerialPortInfo& port : ports) {
        EXPECT_EQ(port.access, PortAccess::Allowed) << port.device; // the test's own terminals
    }
}

TEST_F(FakeMachine, JsonCarriesEveryFieldWithNullForWhatAPortLacks) {
    const std::string text = portListJson(listSerialPorts(roots_));
    // Checked on the raw text, because nlohmann::json sorts object keys when parsing and would
    // hide the order.
    EXPECT_EQ(text.rfind("{\"ports\":[{\"device\":", 0), 0u) << "keys in the documented order";
    const auto document = nlohmann::json::parse(text);
    const auto& ports = document.at("ports");
    // Of the seven class/tty entries, ttyS1, tty0 and ttyUSB3 drop out. Fatal, because the checks
    // below index into the array.
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(ports[2], nlohmann::json::parse(R"({"device":")" + dev("ttyUSB2") + R"(","by_id":")" +
                                              dev("serial/by-id/") + kFtdiById +
                                              R"(","description":null,"driver":"ftdi_sio",
        "usb":{"vendor_id":"0403","product_id":"6001","manufacturer":"FTDI",
               "product":"FT232R USB UART","serial":"A50285BI"},
        "access":"allowed","group":null})"));
    EXPECT_EQ(ports[1].at("usb"), nullptr);
    EXPECT_EQ(ports[1].at("by_id"), nullptr);
    EXPECT_EQ(ports[0].at("usb").at("manufacturer"), "Arduino\x1b[2J"); // escaped by JSON
    // The JSON holds U+FFFD where the text list keeps the raw byte, since JSON has to be valid
    // UTF-8.
    EXPECT_EQ(ports[3].at("usb").at("product"), "CP2102 \xEF\xBF\xBD"); // not UTF-8: replaced
}

// Judged for the calling user without opening anything: an unprivileged child sees every test
// terminal closed to it, and the dialout adapter names the group to join.
TEST_F(FakeMachine, NamesTheGroupThatMayOpenAPortTheUserMayNot) {
    const group* dialout = getgrnam("dialout");
    if (geteuid() != 0 || dialout == nullptr) {
        GTEST_SKIP() << "needs root (to hand a terminal to group dialout and drop to nobody)";
    }
    ASSERT_EQ(chown(dialoutOnly_.c_str(), 0, dialout->gr_gid), 0);
    ASSERT_EQ(chmod(dialoutOnly_.c_str(), 0660), 0);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    // Privileges are dropped in a child so that the parent stays root. Failures recorded by EXPECT
    // in the child would be lost to the parent, so the child sends its results through the pipe as
    // text.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeEnds[0]);
        constexpr uid_t kNobody = 65534;
        // The user id goes last: once it is given up, the process may no longer change its groups.
        // Supplementary groups are cleared so that an inherited dialout membership cannot open the
        // port.
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            // _exit leaves without running the fixture's TearDown or the rest of the test program
            // in the child.
            _exit(3);
        }
        std::string text;
        for (const SerialPortInfo& port : listSerialPorts(roots_)) {
            // One line per port: device, access as a number, group. Without a group the line ends
            // in a space, which the ttyS0 check below relies on.
            text += port.device + " " + std::to_string(static_cast<int>(port.access)) + " " +
                    port.accessGroup + "\n";
        }
        text += portListText(listSerialPorts(roots_));
        // The global write has to be qualified, as the fixture's own write(file, text) would be
        // found first.
        const bool written =
            ::write(pipeEnds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        _exit(written ? 0 : 4);
    }
    // While the parent holds a write end, read would not report end of file and the loop below
    // would hang.
    close(pipeEnds[1]);
    std::string text;
    char buffer[4096];
    // Drained before waitpid, so a child blocked on a full pipe cannot deadlock with a waiting
    // parent.
    for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The status printed on failure is the raw wait status: exit code 3 (privileges not dropped)
    // shows as 768, code 4 (short write) as 1024.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string denied = std::to_string(static_cast<int>(PortAccess::Denied));
    EXPECT_NE(text.find(dev("ttyUSB10") + " " + denied + " dialout\n"), std::string::npos) << text;
    EXPECT_NE(text.find(dev("ttyS0") + " " + denied + " \n"), std::string::npos) << text;
    EXPECT_NE(text.find("  no access: join group dialout (sudo usermod -aG dialout $USER, then "
                        "log in again)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(dev("ttyS0") + "  driver serial  no access for this user\n"),
              std::string::npos)
        << text;
}

TEST(PortList, NoPortsAndNoTree) {
    const PortSearchRoots missing{"/nonexistent/sys", "/nonexistent/dev"};
    EXPECT_TRUE(listSerialPorts(missing).empty());
    EXPECT_EQ(portListText({}), "");
    EXPECT_EQ(portListJson({}), "{\"ports\":[]}\n");
}

// The index is the port number minus one, so COM1 gives 0 and COM256 gives 255. Numbers outside 1
// to 256, lower case and other names give -1.
TEST(PortList, ComPortIndexOfNames) {
    struct Case {
        const char* name;
        int index;
    };
    const Case cases[] = {{"COM1", 0},    {"COM3", 2},  {"COM10", 9},  {"COM256", 255},
                          {"COM257", -1}, {"COM0", -1}, {"COM", -1},   {"COMX", -1},
                          {"LPT1", -1},   {"com3", -1}, {"CNCA7", -1}, {"", -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(comPortIndex(c.name), c.index) << c.name;
    }
}

TEST(PortList, ComPortNumberOfCommandLineNames) {
    struct Case {
        std::string_view name;
        int number;
    };
    const Case cases[] = {{"COM3", 3},
                          {"com12", 12},
                          {"Com1", 1},
                          {"\\\\.\\COM12", 12},
                          {"\\\\.\\com256", 256},
                          {"COM257", 0},
                          {"COM0", 0},
                          {"COM03", 0},
                          {"COM", 0},
                          {"COM3 ", 0},
                          {"COM+3", 0},
                          {"COM3:", 3},
                          {"com40:", 40},
                          {"COM3::", 0},
                          {"COM:", 0},
                          {"\\\\.\\COM3:", 0},
                          {"LPT1", 0},
                          {"\\\\.\\", 0},
                          {"\\\\?\\COM3", 3},
                          {"\\\\?\\com40", 40},
                          {"\\\\?\\COM3:", 0},
                          {"\\\\?\\C:\\COM3", 0},
                          {"/dev/ttyS0", 0},
                          {"", 0},
                          {"COM1000", 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(comPortNumber(c.name), c.number) << c.name;
        // All accepted spellings fold to one name: \\.\com256 becomes COM256. A refused name gives
        // an empty string.
        EXPECT_EQ(comPortCanonicalName(c.name),
                  c.number == 0 ? std::string() : "COM" + std::to_string(c.number))
            << c.name;
    }
}

// Both separators, & and +, are understood, and the ids come out in lower case: VID_10C4&PID_EA60
// gives 10c4 and ea60.
TEST(PortList, UsbIdsOfWindowsInstanceIds) {
    struct Case {
        const char *id, *vendor, *product;
    };
    const Case cases[] = {
        {"USB\\VID_0403&PID_6001\\A50285BI", "0403", "6001"},
        {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", "0403", "6001"},
        {"USB\\VID_10C4&PID_EA60\\0001", "10c4", "ea60"},
        {"ACPI\\PNP0501\\1", "", ""},
        {"USB\\VID_04G3&PID_6001\\1", "", ""},
        {"USB\\VID_0403", "", ""},
    };
    for (const Case& c : cases) {
        // Filled beforehand to prove that a failed parse clears both outputs. A vendor without a
        // product, as in the last case, leaves both empty too.
        std::string vendor = "stale";
        std::string product = "stale";
        usbIdsFromInstanceId(c.id, vendor, product);
        EXPECT_EQ(vendor, c.vendor) << c.id;
        EXPECT_EQ(product, c.product) << c.id;
    }
}

} // namespace
} // namespace kelvane::test
