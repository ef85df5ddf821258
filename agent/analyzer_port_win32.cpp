/*
 * Opens a COM port or, for a non-zero simulation seed, a simulated line, and keeps it with its
 * link in one heap object. The link is filled only after the open succeeded; a failed open gives
 * no handle at all.
 */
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

const SerialLink& analyzerPortLink(AnalyzerPort& port) {
    // The reference points into the heap object, so moving the handle leaves it valid; destroying
    // the handle ends it.
    return port.link;
}

bool analyzerPortLost(const AnalyzerPort& port) {
    if (port.simulated != nullptr) {
        return false;
    }
    return port.port == nullptr || comPortLost(*port.port);
}

} // namespace kelvane::agent
