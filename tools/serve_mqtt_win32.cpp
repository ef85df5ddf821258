/*
 * Stands in for the MQTT publisher on Windows: start always fails, with an error saying that no
 * client library is packaged.
 */
#include "tools/serve_mqtt.h"

namespace kelvane::cli {

std::unique_ptr<ServeMqtt> ServeMqtt::start(const ServeOptions&,
                                            const std::function<void(const std::string&)>&,
                                            std::string& error) {
    error = "MQTT publishing is not available in the Windows build: no MQTT client library is "
            "packaged for MinGW-w64";
    return nullptr;
}

} // namespace kelvane::cli
