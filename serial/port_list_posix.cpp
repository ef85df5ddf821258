// Serial ports on Linux: sysfs tells which terminals are serial ports and what is behind them,
// /dev/serial/by-id their stable names; nothing is opened except, on kernels without the port
// type in sysfs, a ttyS that has to be asked for its UART.
#include "serial/port_list_posix.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <system_error>

#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane {

namespace fs = std::filesystem;

namespace {

// A USB adapter's device directory (the one holding idVendor) is at most this many levels above
// its terminal's device: ttyUSB0 → interface → USB device.
constexpr int kUsbAncestorLevels = 3;
constexpr int kPortTypeUnknown = 0; // PORT_UNKNOWN of the serial core
constexpr std::string_view kSerialBaseBus = "serial-base";
constexpr int kSerialBaseLevels = 2; // port, ctrl

// The first line of a sysfs attribute, empty when there is none.
std::string attribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
        line.pop_back();
    }
    return line;
}

fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path real = fs::canonical(path, error);
    return error ? fs::path() : real;
}

// Whether the serial core knows a UART behind the port. sysfs gives the type on current
// kernels; older ones are asked through TIOCGSERIAL, and a port that cannot be asked is kept.
bool hasUart(const fs::path& classEntry, const fs::path& node) {
    const fs::path typeFile = classEntry / "type";
    std::error_code error;
    if (fs::exists(typeFile, error)) {
        const std::string type = attribute(typeFile);
        char* end = nullptr;
        const long value = std::strtol(type.c_str(), &end, 10);
        return end != type.c_str() && value != kPortTypeUnknown;
    }
    // Only the 8250 ports are asked: opening any other terminal would raise its DTR for nothing.
    if (classEntry.filename().string().rfind("ttyS", 0) != 0) {
        return true;
    }
    const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    serial_struct info{};
    const bool known = ::ioctl(fd, TIOCGSERIAL, &info) != 0 || info.type != kPortTypeUnknown;
    ::close(fd);
    return known;
}

// The driver of the hardware behind a terminal's device. Since Linux 6.5 a serial-core port's
// device is a "port" of bus serial-base, below a "ctrl" of the same bus, below the hardware.
std::string driverName(const fs::path& device) {
    fs::path directory = device;
    for (int level = 0; level <= kSerialBaseLevels && !directory.empty(); ++level) {
        const fs::path driver = resolved(directory / "driver");
        if (driver.empty()) {
            return {};
        }
        if (driver.parent_path().parent_path().filename() != kSerialBaseBus) {
            return driver.filename().string();
        }
        directory = directory.parent_path();
    }
    return {};
}

void readUsbIdentity(const fs::path& device, const fs::path& sysfsRoot, SerialPortInfo& port) {
    fs::path directory = device;
    for (int level = 0; level <= kUsbAncestorLevels && !directory.empty(); ++level) {
        std::error_code error;
        if (fs::exists(directory / "idVendor", error)) {
            port.usbVendorId = attribute(directory / "idVendor");
            port.usbProductId = attribute(directory / "idProduct");
            port.manufacturer = attribute(directory / "manufacturer");
            port.product = attribute(directory / "product");
            port.serialNumber = attribute(directory / "serial");
            return;
        }
        if (directory == sysfsRoot || !directory.has_parent_path()) {
            return;
        }
        directory = directory.parent_path();
    }
}

void judgeAccess(const fs::path& node, SerialPortInfo& port) {
    if (::access(node.c_str(), R_OK | W_OK) == 0) {
        port.access = PortAccess::Allowed;
        return;
    }
    port.access = PortAccess::Denied;
    struct stat status {};
    if (::stat(node.c_str(), &status) != 0 ||
        (status.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) {
        return; // no group may open it: naming one would mislead
    }
    group entry{};
    group* found = nullptr;
    char buffer[4096];
    if (::getgrgid_r(status.st_gid, &entry, buffer, sizeof buffer, &found) == 0 &&
        found != nullptr) {
        port.accessGroup = found->gr_name;
    }
}

// by-id link target (resolved) → the link's path; of several links to one device the first by
// name, whatever order the directory lists them in.
std::map<fs::path, fs::path> stableNames(const fs::path& devRoot) {
    std::map<fs::path, fs::path> names;
    std::error_code error;
    for (const fs::directory_entry& link :
         fs::directory_iterator(devRoot / "serial" / "by-id", error)) {
        const fs::path target = resolved(link.path());
        if (target.empty()) {
            continue;
        }
        const auto [entry, added] = names.emplace(target, link.path());
        if (!added && link.path() < entry->second) {
            entry->second = link.path();
        }
    }
    return names;
}

// ttyACM0 < ttyS0 < ttyUSB2 < ttyUSB10: the letters, then the number.
bool deviceOrder(const SerialPortInfo& a, const SerialPortInfo& b) {
    const auto split = [](const std::string& name) {
        std::size_t digits = name.size();
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) {
            --digits;
        }
        const std::string number = name.substr(digits);
        return std::pair(name.substr(0, digits),
                         number.empty() ? -1L : std::strtol(number.c_str(), nullptr, 10));
    };
    return split(a.device) < split(b.device);
}

} // namespace

std::vector<SerialPortInfo> listSerialPorts(const PortSearchRoots& roots) {
    std::vector<SerialPortInfo> ports;
    const std::map<fs::path, fs::path> byId = stableNames(roots.dev);
    std::error_code error;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(roots.sysfs / "class" / "tty", error)) {
        const fs::path classEntry = entry.path();
        const fs::path device = resolved(classEntry / "device");
        const fs::path node = roots.dev / classEntry.filename();
        std::error_code nodeError;
        if (device.empty() || !fs::exists(node, nodeError) || !hasUart(classEntry, node)) {
            continue; // a virtual terminal, a pseudo-terminal, a UART-less ttyS, or no node
        }
        SerialPortInfo port;
        port.device = node.string();
        const auto stable = byId.find(resolved(node));
        if (stable != byId.end()) {
            port.stableName = stable->second.string();
        }
        port.driver = driverName(device);
        readUsbIdentity(device, resolved(roots.sysfs), port);
        judgeAccess(node, port);
        ports.push_back(std::move(port));
    }
    std::sort(ports.begin(), ports.end(), deviceOrder);
    return ports;
}

std::vector<SerialPortInfo> listSerialPorts() {
    return listSerialPorts(PortSearchRoots{});
}

} // namespace kelvane
