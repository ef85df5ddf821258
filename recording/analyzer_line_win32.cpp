/*
 * Binds AnalyzerLine to a Windows COM port. openDevice creates the Device on its first call and
 * fills the port handle; the link, the loss check and closeDevice all reach through that Device,
 * so openDevice has to come first.
 */
#include "recording/analyzer_line.h"

#include "serial/port_list.h"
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
    return device_->port == nullptr || comPortLost(*device_->port);
}

void AnalyzerLine::closeDevice() {
    device_->port.reset();
}

std::string portIdentity(const std::string& path) {
    // COM7, com7, COM7:, \\.\COM7 and \\?\COM7 are one port; nothing else opens.
    const std::string canonical = comPortCanonicalName(path);
    // A path that comPortCanonicalName does not recognise stands for itself, unchanged, so two
    // spellings of it count as two ports.
    return canonical.empty() ? path : canonical;
}

} // namespace kelvane::recording
