#include "agent/analyzer_port.h"

#include "serial/serial_port_win32.h"
#include "sim/simulated_line.h"
#include "toolkit/argument_values.h"

namespace kelvane::agent {

struct AnalyzerPort {
    std::unique_ptr<sim::SimulatedLine> simulated;
    ComPortHandle port;
    SerialLink link{};
};

void AnalyzerPortDeleter::operator()(AnalyzerPort* port) const {
    delete port;
}

AnalyzerPortHandle openAnalyzerPort(const AnalyzerSetup& analyzer, std::string& error) {
    AnalyzerPortHandle opened(new AnalyzerPort());
    if (analyzer.simulatedSeed != 0) {
        opened->simulated =
            std::make_unique<sim::SimulatedLine>(analyzer.settings, analyzer.simulatedSeed);
        opened->link = opened->simulated->link();
        return opened;
    }
    const PortOpenStatus status =
        openComPort(analyzer.port, toolkit::quoted(analyzer.port), analyzer.settings, opened->port);
    if (status.result != PortOpenResult::Ok) {
        error = status.message;
        return nullptr;
    }
    opened->link = comPortLink(*opened->port);
    return opened;
}

std::string analyzerPortIdentity(const std::string& port) {
    // COM7, com7 and \\.\COM7 are one port.
    std::string_view name = port;
    if (name.starts_with("\\\\.\\")) {
        name.remove_prefix(4);
    }
    std::string upper(name);
    for (char& c : upper) {
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    }
    return upper;
}

const SerialLink& analyzerPortLink(AnalyzerPort& port) {
    return port.link;
}

bool analyzerPortLost(const AnalyzerPort& port) {
    if (port.simulated != nullptr) {
        return false;
    }
    return port.port == nullptr || comPortLost(*port.port);
}

} // namespace kelvane::agent
