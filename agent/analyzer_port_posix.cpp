#include "agent/analyzer_port.h"

#include "serial/serial_port_posix.h"

namespace kelvane::agent {

struct AnalyzerPort {
    PosixPortHandle port;
    SerialLink link{};
};

void AnalyzerPortDeleter::operator()(AnalyzerPort* port) const {
    delete port;
}

AnalyzerPortHandle openAnalyzerPort(const std::string& path, PortSettings settings,
                                    std::string& error) {
    AnalyzerPortHandle opened(new AnalyzerPort());
    const PortOpenStatus status = openPosixSerialPort(path.c_str(), settings, opened->port);
    if (status.result != PortOpenResult::Ok) {
        error = status.message;
        return nullptr;
    }
    opened->link = posixSerialLink(*opened->port);
    return opened;
}

const SerialLink& analyzerPortLink(AnalyzerPort& port) {
    return port.link;
}

bool analyzerPortLost(const AnalyzerPort& port) {
    return port.port == nullptr || posixPortLost(*port.port);
}

} // namespace kelvane::agent
