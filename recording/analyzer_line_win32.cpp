/*
 * The Windows side of the line: opens, links, checks and closes a COM port held in device_, and
 * reduces a port's path to one spelling for comparison.
 */
#include "recording/analyzer_line.h"

#include "serial/serial_port_win32.h"
#include "toolkit/argument_values.h"

namespace kelvane::recording {

struct AnalyzerLine::Device {
    ComPortHandle port;
};

void AnalyzerLine::DeviceDeleter::operator()(Device* device) const {
    delete device;
}

PortOpenStatus AnalyzerLine::openDevice() {
    if (device_ == nullptr) {
        device_.reset(new Device);
    }
    return openComPort(target_.path, toolkit::quoted(target_.path), target_.settings,
                       device_->port);
}

SerialLink AnalyzerLine::deviceLink() const {
    return comPortLink(*device_->port);
}

bool AnalyzerLine::deviceLost() const {
    // A port that failed to open or was closed counts as lost, which also keeps the null handle
    // from being dereferenced.
    return device_->port == nullptr || comPortLost(*device_->port);
}

void AnalyzerLine::closeDevice() {
    device_->port.reset();
}

std::string portIdentity(const std::string& path) {
    // COM7, com7 and \\.\COM7 are one port.
    std::string_view name = path;
    if (name.starts_with("\\\\.\\")) {
        name.remove_prefix(4);
    }
    std::string upper(name);
    for (char& c : upper) {
        // Only a to z are shifted, by 32, so the result does not depend on the locale.
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    }
    return upper;
}

} // namespace kelvane::recording
