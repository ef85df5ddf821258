/*
 * Puts a POSIX serial port or a simulated line behind one handle, so that callers use the same
 * link for both. The simulation seed decides: a non-zero one builds the simulated line and leaves
 * the port path unopened.
 */
#include "agent/analyzer_port.h"

#include "serial/serial_port_posix.h"
#include "sim/simulated_line.h"
#include "toolkit/argument_values.h"

namespace kelvane::agent {

struct AnalyzerPort {
    std::unique_ptr<sim::SimulatedLine> simulated;
    PosixPortHandle port;
    SerialLink link{};
};

void AnalyzerPortDeleter::operator()(AnalyzerPort* port) const {
    // Needs the complete struct, so that its members' destructors run.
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
        openPosixSerialPort(analyzer.port.c_str(), analyzer.settings, opened->port);
    if (status.result != PortOpenResult::Ok) {
        error = toolkit::withQuotedPath(status.message, analyzer.port);
        return nullptr;
    }
    opened->link = posixSerialLink(*opened->port);
    return opened;
}

const SerialLink& analyzerPortLink(AnalyzerPort& port) {
    return port.link;
}

bool analyzerPortLost(const AnalyzerPort& port) {
    // The simulated case must come first: port is null there, and the last line would report a
    // lost device.
    if (port.simulated != nullptr) {
        return false;
    }
    return port.port == nullptr || posixPortLost(*port.port);
}

} // namespace kelvane::agent
