// Any text as the MQTT broker URL: taken as an endpoint or refused with a reason, never both, a
// taken one names a host and a port, and a refusal never repeats what follows a ':' before '@'
// (a password).
#include "publish/mqtt_topics.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    publish::MqttEndpoint endpoint;
    const bool taken = publish::parseMqttUrl(text, endpoint, error);
    if (taken == !error.empty()) {
        std::abort();
    }
    if (taken && (endpoint.host.empty() || endpoint.port == 0)) {
        std::abort();
    }
    // The same URL with the password blanked out: what its refusal says of the password that
    // the other does not is the password repeated.
    const std::size_t scheme = text.find("://");
    const std::size_t at = text.find('@');
    if (!taken && scheme != std::string_view::npos && at != std::string_view::npos &&
        at > scheme + 3) {
        const std::size_t colon = text.substr(scheme + 3, at - scheme - 3).find(':');
        if (colon != std::string_view::npos) {
            const std::size_t from = scheme + 3 + colon + 1;
            const std::string_view password = text.substr(from, at - from);
            std::string blanked(text);
            blanked.replace(from, password.size(), password.size(), '\x01');
            std::string blankedError;
            publish::MqttEndpoint ignored;
            publish::parseMqttUrl(blanked, ignored, blankedError);
            if (password.size() >= 4 && error.find(password) != std::string::npos &&
                blankedError.find(password) == std::string::npos) {
                std::abort();
            }
        }
    }
    return 0;
}
