/*
 * Checks analyzer names byte by byte and supplies the do-nothing defaults of an output, which the
 * adapter for a plain callback relies on, as it overrides take alone.
 */
#include "agent/whole_readout.h"

#include <utility>

namespace kelvane::agent {

bool isAnalyzerName(std::string_view name) {
    // "." and ".." would be steps of a path in the API's URLs, which clients resolve away.
    if (name.empty() || name.size() > kMaxAnalyzerNameLength || name == "." || name == "..") {
        return false;
    }
    for (const char c : name) {
        // Explicit ASCII ranges keep the locale out of the decision; both bytes of a UTF-8 "ü"
        // fall outside them, so such a name is refused.
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

void ReadoutSink::takeFailure(const std::string&, const ReadoutTally&) {}

bool ReadoutSink::start(const std::function<void(const std::string&)>&, std::string&) {
    return true;
}

std::shared_ptr<ReadoutSink> observerSink(ReadoutObserver observer) {
    struct Observer final : ReadoutSink {
        explicit Observer(ReadoutObserver observer) : observe(std::move(observer)) {}
        std::string take(const WholeReadout& readout) override {
            observe(readout);
            // The observer returns nothing, so this sink never reports a failure that would end
            // the agent.
            return {};
        }
        ReadoutObserver observe;
    };
    return std::make_shared<Observer>(std::move(observer));
}

} // namespace kelvane::agent
