/*
 * Stands in for the InfluxDB writer on Windows: start always fails, with an error that names log
 * files in line protocol as the other way.
 */
#include "tools/serve_influx.h"

namespace kelvane::cli {

std::unique_ptr<ServeInflux> ServeInflux::start(const ServeOptions&,
                                                const std::function<void(const std::string&)>&,
                                                std::string& error) {
    error = "writing to InfluxDB is not available in the Windows build yet; write the line "
            "protocol to files with --log-dir DIR --log-format influx";
    return nullptr;
}

} // namespace kelvane::cli
