/*
 * Ties each output to the functions that test, check and start it; a non-empty URL is what enables
 * one.
 */
#include "tools/serve_outputs.h"

#include "tools/serve_influx.h"
#include "tools/serve_mqtt.h"

#include <array>

namespace kelvane::cli {

std::span<const ServeOutputRow> serveOutputRows() {
    // Static, because the returned span only points at the rows.
    static const std::array<ServeOutputRow, 2> rows{{
        {"mqtt", false, [](const ServeOptions& options) { return !options.mqtt.url.empty(); },
         checkServeMqtt, startServeMqtt},
        {"influx", true, [](const ServeOptions& options) { return !options.influx.url.empty(); },
         checkServeInflux, startServeInflux},
    }};
    return rows;
}

} // namespace kelvane::cli
