// What the agent serves over HTTP, by request target: the JSON API under /api/v1/ (the analyzers,
// their history, the outputs' state), the metrics at /metrics and the embedded dashboard at /
// and its asset paths. Paths are matched exactly as sent (no decoding, nothing of the file
// system); anything else is a 404 that does not repeat the path.
#pragma once

#include "agent/agent_view.h"
#include "agent/statistics_store.h"
#include "http/http_server.h"
#include "recording/influx_status.h"
#include "recording/log_status.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::http {

inline constexpr std::string_view kJsonContentType = "application/json";

// The state of the outputs beside the agent's own, for /api/v1/outputs and /metrics; an empty
// function: that output is not configured.
struct OutputStatusSources {
    std::function<recording::InfluxStatus()> influx;
    std::function<recording::LogStatus()> log;
    std::function<agent::StatisticsStatus()> statistics;
};

// The price of a kWh bought, for the dashboard's estimate of the cost.
struct Tariff {
    double pricePerKwh = 0;
    std::string currency; // ISO 4217 (EUR)
};

// What the routes serve beyond the agent's view: the long-term statistics (none: none are kept)
// and the tariff (none: none is set).
struct RouteSources {
    const agent::StatisticsReader* statistics = nullptr;
    std::optional<Tariff> tariff;
};

// What an image gives never changes, so each analyzer's items, table and value gauges are
// rendered once per whole readout and kept; a request then only puts them together.
class AgentRoutes {
  public:
    explicit AgentRoutes(const agent::AgentView& agent, OutputStatusSources outputs = {},
                         RouteSources sources = {});
    ~AgentRoutes();

    // Answers a GET (a HEAD is answered as its GET; the server drops the body). Safe to call
    // from several threads at once.
    Response respond(std::string_view target) const;
    // The same as seen at now.
    Response respond(std::string_view target, agent::WallClock::time_point now) const;

  private:
    struct Rendered;
    std::shared_ptr<const Rendered> rendered(const agent::AnalyzerStatus& status) const;
    std::string analyzerText(const agent::AnalyzerStatus& status,
                             agent::WallClock::time_point now) const;
    Response history(std::string_view name, std::string_view query) const;
    Response trend(std::string_view name, std::string_view query) const;
    Response historyCsv(std::string_view name, std::string_view query) const;
    Response energy(std::string_view name, std::string_view query) const;
    Response statistics(std::string_view name, std::string_view query, bool csv) const;

    const agent::AgentView& agent_;
    OutputStatusSources outputs_;
    RouteSources sources_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, std::shared_ptr<const Rendered>, std::less<>> cache_;
};

} // namespace kelvane::http
