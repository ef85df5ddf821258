#include "recording/analyzer_line.h"

#include "serial/serial_port_posix.h"
#include "toolkit/argument_values.h"

#include <cerrno>

#include <sys/stat.h>

namespace kelvane::recording {

struct AnalyzerLine::Device {
    PosixPortHandle port;
};

void AnalyzerLine::DeviceDeleter::operator()(Device* device) const {
    delete device;
}

PortOpenStatus AnalyzerLine::openDevice() {
    if (device_ == nullptr) {
        device_.reset(new Device);
    }
    PortOpenStatus status =
        openPosixSerialPort(target_.path.c_str(), target_.settings, device_->port);
    if (status.result == PortOpenResult::Ok) {
        return status;
    }
    if (status.result == PortOpenResult::Failed && status.systemError == EISDIR) {
        status.result = PortOpenResult::NotATerminal;
        status.message = target_.path + " is not a serial port (a directory)";
    }
    // The port's own messages name the path as given; a person sees it quoted, its control
    // characters escaped.
    status.message = toolkit::withQuotedPath(std::move(status.message), target_.path);
    return status;
}

SerialLink AnalyzerLine::deviceLink() const {
    return posixSerialLink(*device_->port);
}

bool AnalyzerLine::deviceLost() const {
    return device_->port == nullptr || posixPortLost(*device_->port);
}

void AnalyzerLine::closeDevice() {
    device_->port.reset();
}

std::string portIdentity(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return "path " + path;
    }
    // Two nodes of one character device are one port; anything else is one file.
    return S_ISCHR(status.st_mode)
               ? "device " + std::to_string(status.st_rdev)
               : "file " + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

} // namespace kelvane::recording
