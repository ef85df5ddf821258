// What the agent serves over HTTP, by request target: the JSON API under /api/v1/ (the analyzers,
// their history, the outputs' state), the metrics at /metrics and the embedded dashboard at /
// and its asset paths. Paths are matched exactly as sent (no decoding, nothing of the file
// system); anything else is a 404 that does not repeat the path.
#pragma once

#include "agent/agent_view.h"
#include "agent/statistics_store.h"
#include "http/http_server.h"
#include "recording/log_status.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::http {

inline constexpr std::string_view kJsonContentType = "application/json";

// An output beside the agent (a publisher) as the HTTP side shows it, without knowing what it is:
// its entry in /api/v1/outputs and its own families in /metrics. Called from the server's threads.
struct OutputView {
    std::string name; // its key in /api/v1/outputs
    // Its entry there as JSON text; empty: null (the output is not configured).
    std::function<std::string()> entry;
    // Its families as exposition text (writeExposition); empty: none.
    std::function<std::string()> metrics;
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

// The agent's log files as such an output ("log"): whether they are written, the rows written and
// not written, and the last failure; status is asked at each request.
OutputView logOutputView(std::function<recording::LogStatus()> status);
// The agent's statistics store as such an output ("statistics"): its file, whether it is written,
// the minutes written, held and dropped, and the last failure.
OutputView statisticsOutputView(std::function<agent::StatisticsStatus()> status);

// What an image gives never changes, so each analyzer's items, table and value gauges are
// rendered once per whole readout and kept; a request then only puts them together.
class AgentRoutes {
  public:
    explicit AgentRoutes(const agent::AgentView& agent, std::vector<OutputView> outputs = {},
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
    std::vector<OutputView> outputs_;
    RouteSources sources_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, std::shared_ptr<const Rendered>, std::less<>> cache_;
};

} // namespace kelvane::http
