/*
 * Turns a request target into a finished Response. respond cuts the target at the first '?',
 * compares the path with the known ones and hands what lies below an analyzer's name to a handler,
 * which checks its query, asks the agent's view or the statistics reader, and writes JSON or CSV.
 * An analyzer's image is rendered once per readout into a cache that requests on several threads
 * share under mutex_. The analyzer answers and /metrics both take their texts from there and add
 * what depends on the time of the request.
 */
#include "http/agent_routes.h"

#include "agent/iso_timestamp.h"
#include "dashboard/dashboard_assets.h"
#include "http/history_csv.h"
#include "http/metrics_text.h"
#include "http/statistics_answer.h"
#include "http/trend_answer.h"
#include "recording/formats.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>

namespace kelvane::http {

namespace {

// Keys in the order written, so items keep the order of the image as read --format json has it.
using json = nlohmann::ordered_json;

// The text of a JSON value. A port path may hold bytes that are no UTF-8 (a Latin-1 name of a
// device link): they become U+FFFD, so one analyzer's odd path never breaks the whole answer.
std::string jsonText(const json& value) {
    // The -1 asks for compact text on one line, so an object ends in its '}' with nothing after
    // it. analyzerText and respond rely on that when they cut the last character off to add more
    // members.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

constexpr std::string_view kAnalyzersPath = "/api/v1/analyzers";
// The suffixes start with their '/', because respond compares them with the rest of the path from
// the first '/' after the analyzer's name.
constexpr std::string_view kHistorySuffix = "/history";
constexpr std::string_view kTrendSuffix = "/trend";
constexpr std::string_view kTrendItemsPath = "/api/v1/trend-items";
constexpr std::string_view kHistoryCsvSuffix = "/history.csv";
constexpr std::string_view kEnergySuffix = "/energy";
// Taken when a request has no ?days=; a given number may go up to agent::kEnergyDays.
constexpr int kDefaultEnergyDays = 30;
constexpr std::string_view kOutputsPath = "/api/v1/outputs";
constexpr std::string_view kStatisticsSuffix = "/statistics";
constexpr std::string_view kStatisticsCsvSuffix = "/statistics.csv";
constexpr std::string_view kTariffPath = "/api/v1/tariff";

// For bodies built as JSON values. The newline ends the text, so callers add none.
Response jsonResponse(unsigned status, const json& body) {
    Response response;
    response.status = status;
    response.contentType = std::string(kJsonContentType);
    response.body = jsonText(body) + "\n";
    return response;
}

// For bodies that are JSON text already: they go out as given, so a final newline is the caller's
// to add. The status stays the one a new Response has.
Response compressibleJson(std::string body) {
    Response response;
    response.contentType = std::string(kJsonContentType);
    response.body = std::move(body);
    response.compressible = true;
    return response;
}

Response notFound(std::string_view what) {
    return jsonResponse(404, json{{"error", what}});
}

Response badRequest(std::string_view what) {
    return jsonResponse(400, json{{"error", what}});
}

std::string isoOfMs(std::int64_t epochMs) {
    return recording::isoTimestamp(
        agent::WallClock::time_point(std::chrono::milliseconds(epochMs)));
}

// Name and value are paired by index, so PhaseValues must keep the order of kEnergyPhases. The
// ordered object writes the phases in that same order.
json phaseWattHours(const agent::PhaseValues& joules) {
    const agent::PhaseValues wattHours = agent::wattHours(joules);
    json object = json::object();
    for (std::size_t i = 0; i < agent::kEnergyPhases.size(); ++i) {
        object[std::string(agent::kEnergyPhases[i])] = wattHours[i];
    }
    return object;
}

// The analyzer's "energy" member; today's figures are 0 until the day's first counted readout.
json energyJson(const agent::EnergyStatus& energy, agent::WallClock::time_point now) {
    const agent::LocalDay today = agent::localDayOf(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    // lastDayEnergy belongs to lastDay, which stays at the old date after midnight until something
    // is counted. With lastDay at 3 May and now on 4 May, both figures are given as 0 rather than
    // yesterday's sums.
    const bool counted = energy.lastDay == today;
    return {
        {"since", isoOfMs(energy.sinceMs)},
        {"import_wh", phaseWattHours(energy.importJ)},
        {"export_wh", phaseWattHours(energy.exportJ)},
        {"today",
         {{"date", agent::dayText(today)},
          {"import_wh", counted ? energy.lastDayEnergy.importJ / agent::kJoulesPerWattHour : 0.0},
          {"export_wh", counted ? energy.lastDayEnergy.exportJ / agent::kJoulesPerWattHour : 0.0}}},
        {"gap_s", energy.gapSeconds},
        {"persistent", energy.persistent},
        {"restarted", energy.restarted ? json{{"at", isoOfMs(energy.restarted->atMs)},
                                              {"reason", energy.restarted->reason}}
                                       : json(nullptr)},
    };
}

// A reason's code and figures ({"code": "transfer_failed", "args": {"record": 5}}), or null.
json reasonJson(const recording::Reason& reason) {
    // An empty code stands for no reason at all.
    if (reason.code.empty()) {
        return nullptr;
    }
    // Made an object from the start, so a reason without figures gives "args": {} and not null.
    json args = json::object();
    for (const recording::ReasonArg& arg : reason.args) {
        args[std::string(arg.name)] = arg.value;
    }
    return json{{"code", reason.code}, {"args", args}};
}

json isoOrNull(const std::optional<agent::WallClock::time_point>& when) {
    return when ? json(recording::isoTimestamp(*when)) : json(nullptr);
}

// A kept value as the decimal it was sent as (228.02 rather than 228.0200042724609).
double exactValue(float value) {
    // to_chars writes the shortest decimal that reads back as the same float, and from_chars takes
    // that decimal as a double. The float nearest 228.02 becomes the text "228.02" and then the
    // double nearest 228.02, which JSON prints as 228.02. Widening the float directly would carry
    // its rounding error into the answer. The shortest form of a float fits well within 32
    // characters.
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    double exact = 0;
    std::from_chars(text, written.ptr, exact);
    return exact;
}

} // namespace

// One analyzer's texts for one readout. They are handed out as shared pointers to const, so a
// request can go on using a set that a newer one has meanwhile replaced in the cache.
struct AgentRoutes::Rendered {
    std::uint64_t readoutsOk = 0; // the readout these were made of
    std::string items;            // JSON texts
    std::string table;
    ValueGaugeLines gauges;
};

// The view is kept as a reference and the statistics reader as a plain pointer, so both must
// outlive the routes.
AgentRoutes::AgentRoutes(const agent::AgentView& agent, OutputStatusSources outputs,
                         RouteSources sources)
    : agent_(agent), outputs_(std::move(outputs)), sources_(std::move(sources)) {}

AgentRoutes::~AgentRoutes() = default;

// Gives the texts that belong to this status: from the cache when they are there, otherwise made
// anew. The lock is held for the lookup and for the storing, but not for the rendering between
// them, so a slow rendering holds up no other request. Two threads may therefore render the same
// readout at once, which costs time but gives the same texts.
std::shared_ptr<const AgentRoutes::Rendered>
AgentRoutes::rendered(const agent::AnalyzerStatus& status) const {
    {
        const std::lock_guard lock(mutex_);
        const auto found = cache_.find(status.name);
        // readoutsOk acts as the version of the image: the same count means the same image, so the
        // kept texts still hold.
        if (found != cache_.end() && found->second->readoutsOk == status.readoutsOk) {
            return found->second;
        }
    }
    auto made = std::make_shared<Rendered>();
    made->readoutsOk = status.readoutsOk;
    // Before the first whole readout there is no image to render. The texts stay empty, and
    // analyzerText writes null in their place.
    if (status.lastReadout) {
        // The items exactly as read --format json writes them.
        made->items = recording::jsonItems(status.image);
        json table = json::array();
        for (const auto& row : recording::tableCells(status.image)) {
            table.push_back(row);
        }
        made->table = jsonText(table);
        made->gauges = valueGaugeLines(status);
    }
    const std::lock_guard lock(mutex_);
    auto& kept = cache_[status.name];
    // A new name has a null entry here. Otherwise only a later readout replaces the kept one: if
    // the thread with readout 7 finishes after the one with readout 8, the texts of 8 stay.
    if (kept == nullptr || kept->readoutsOk < made->readoutsOk) {
        kept = made;
    }
    // Returns its own result even when a newer one is kept, so the items and table match the
    // counts and times in the caller's status.
    return made;
}

// Writes one analyzer as a JSON object without a final newline, so it can stand alone or in the
// list. Age, freshness and today's energy depend on now and are made for each request; the items
// and the table come from rendered.
std::string AgentRoutes::analyzerText(const agent::AnalyzerStatus& status,
                                      agent::WallClock::time_point now) const {
    const auto age = agent::ageSeconds(status, now);
    // Members are written in the order listed. Figures that need a readout or an error to mean
    // anything are null without one: readout_ms hangs on lastReadout, last_error_reason on
    // lastError.
    const json analyzer = {
        {"name", status.name},
        {"port", status.port},
        {"state", agent::analyzerStateName(status.state)},
        {"failing_since", isoOrNull(status.failingSince)},
        {"last_error", status.lastError ? json(*status.lastError) : json(nullptr)},
        {"last_error_reason",
         status.lastError ? reasonJson(status.lastErrorReason) : json(nullptr)},
        {"last_readout", isoOrNull(status.lastReadout)},
        {"readout_ms", status.lastReadout ? json(status.readoutMs) : json(nullptr)},
        {"readouts_ok", status.readoutsOk},
        {"readouts_failed", status.readoutsFailed},
        {"age_s", age ? json(*age) : json(nullptr)},
        {"fresh", agent::isFresh(status, now, agent_.intervalSeconds())},
        {"energy", energyJson(status.energy, now)},
    };
    // The kept texts of the image go in as they are.
    std::string text = jsonText(analyzer);
    // Takes the closing '}' off so that the two kept texts can follow as further members without
    // being parsed again: {"name":"a"} becomes {"name":"a","items":...,"table":...}. The '}' comes
    // back in the return.
    text.pop_back();
    const auto made = rendered(status);
    const bool whole = status.lastReadout.has_value();
    text += ",\"items\":" + (whole ? made->items : std::string("null"));
    text += ",\"table\":" + (whole ? made->table : std::string("null"));
    return text + '}';
}

// Answers with one item's points as [milliseconds, value] pairs. The item is checked before the
// name, so a request with both wrong is told about the item.
Response AgentRoutes::history(std::string_view name, std::string_view query) const {
    const auto item = queryValue(query, "item");
    // A missing ?item= and an unknown one both end up without an index and get the same 404, which
    // lists the items that can be asked for.
    const auto index = item ? agent::trendItemIndex(*item) : std::nullopt;
    if (!index) {
        std::string known;
        for (const std::string_view trend : agent::kTrendItems) {
            known += (known.empty() ? "" : ", ") + std::string(trend);
        }
        return notFound("no such plotted item; ?item= takes one of " + known);
    }
    const auto points = agent_.history(name, *index);
    if (!points) {
        return notFound("no such analyzer");
    }
    json body = json::array();
    for (const agent::TrendPoint& point : *points) {
        body.push_back(json::array({point.epochMs, exactValue(point.value)}));
    }
    return jsonResponse(200, body);
}

// Answers with the analyzer's trend columns, limited by ?after= when it is given. Without it,
// afterMs stays empty and the view is asked with no limit.
Response AgentRoutes::trend(std::string_view name, std::string_view query) const {
    std::optional<std::int64_t> afterMs;
    if (const auto after = queryValue(query, "after")) {
        std::int64_t value = 0;
        const auto [end, error] =
            std::from_chars(after->data(), after->data() + after->size(), value);
        // The number must fill the whole value. from_chars stops at the first character it can't
        // use, so "1700x" would otherwise pass as 1700. An empty ?after= is refused as well and
        // not taken as absent.
        if (after->empty() || error != std::errc() || end != after->data() + after->size()) {
            return jsonResponse(400,
                                json{{"error", "?after= takes a time in milliseconds since 1970"}});
        }
        afterMs = value;
    }
    const auto columns = agent_.trend(name, afterMs);
    if (!columns) {
        return notFound("no such analyzer");
    }
    return compressibleJson(trendColumnsText(*columns));
}

// Answers with the import and export of the latest days in watt-hours, along with the moment since
// which energy is counted.
Response AgentRoutes::energy(std::string_view name, std::string_view query) const {
    int days = kDefaultEnergyDays;
    if (const auto text = queryValue(query, "days")) {
        const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), days);
        // Refuses text that is no number, has something after it ("30d"), or lies outside 1 to
        // kEnergyDays. The lower bound also keeps the later cast to size_t from turning a negative
        // number into a huge one.
        if (error != std::errc() || end != text->data() + text->size() || days < 1 ||
            days > static_cast<int>(agent::kEnergyDays)) {
            return badRequest("?days= takes a whole number of days from 1 to " +
                              std::to_string(agent::kEnergyDays));
        }
    }
    const agent::LocalDay today =
        agent::localDayOf(std::chrono::duration_cast<std::chrono::milliseconds>(
                              agent::WallClock::now().time_since_epoch())
                              .count());
    const auto kept = agent_.energyDays(name, today, static_cast<std::size_t>(days));
    if (!kept) {
        return notFound("no such analyzer");
    }
    json list = json::array();
    for (const auto& [day, energy] : kept->days) {
        list.push_back({{"date", agent::dayText(day)},
                        {"import_wh", energy.importJ / agent::kJoulesPerWattHour},
                        {"export_wh", energy.exportJ / agent::kJoulesPerWattHour}});
    }
    return jsonResponse(
        200, json{{"analyzer", name}, {"since", isoOfMs(kept->sinceMs)}, {"days", list}});
}

// Checks everything in the query before it asks for readouts: first the escapes, then the items,
// then the two bounds and their order. The first thing wrong decides the message.
Response AgentRoutes::historyCsv(std::string_view name, std::string_view query) const {
    // The bounds and the items as sent, with their %XX escapes decoded.
    const auto decoded = [&](std::string_view key) -> std::optional<std::string> {
        const auto value = queryValue(query, key);
        // Three outcomes: an absent key gives an empty text, a sound value its decoded text, and a
        // broken escape nullopt. The caller can thus tell "not given" from "not readable".
        return value ? percentDecoded(*value) : std::string();
    };
    const auto itemsText = decoded("items");
    const auto fromText = decoded("from");
    const auto toText = decoded("to");
    if (!itemsText || !fromText || !toText) {
        return badRequest("a query value holds a '%' that starts no %XX escape");
    }
    std::string error;
    const auto items = parseTrendItemList(*itemsText, error);
    if (!items) {
        return badRequest(error);
    }
    const auto bound = [](const std::string& text,
                          std::int64_t none) -> std::optional<std::int64_t> {
        // An empty text gives the bound passed as none, so an open start or end becomes the lowest
        // or highest 64-bit number and leaves no readout out. The nullopt of momentOfText marks a
        // text that is no time.
        return text.empty() ? std::optional<std::int64_t>(none) : momentOfText(text);
    };
    const auto from = bound(*fromText, std::numeric_limits<std::int64_t>::min());
    const auto to = bound(*toText, std::numeric_limits<std::int64_t>::max());
    if (!from || !to) {
        return badRequest("from and to take ISO 8601 times with an offset, such as "
                          "2026-12-22T06:30:00+01:00 or 2026-12-22T05:30:00Z, or milliseconds "
                          "since 1970");
    }
    // Equal bounds are let through and ask for a single moment.
    if (*from > *to) {
        return badRequest("from is later than to");
    }
    const auto readouts = agent_.historyReadouts(name, *from, *to);
    if (!readouts) {
        return notFound("no such analyzer");
    }
    Response response;
    response.contentType = std::string(kCsvContentType);
    // The qualifier is needed: inside the class, historyCsv alone would find this member and not
    // the free function that writes the table.
    response.body = http::historyCsv(*readouts, *items);
    response.compressible = true;
    return response;
}

// Checks in order: the query (400), the analyzer's name (404), whether statistics are kept (404),
// and then the read itself (503). JSON and CSV share all of this and differ only in how the steps
// are written.
Response AgentRoutes::statistics(std::string_view name, std::string_view query, bool csv) const {
    std::string error;
    const auto asked = parseStatisticsQuery(query, error);
    if (!asked) {
        return badRequest(error);
    }
    // Asked first so that the reader is only given names the agent knows.
    if (!agent_.status(name)) {
        return notFound("no such analyzer");
    }
    if (sources_.statistics == nullptr) {
        return notFound("no statistics are kept: serve keeps them in its state folder "
                        "(--state-dir, or --log-dir)");
    }
    std::vector<agent::StepSummary> steps;
    // A failed read is answered with 503 and the reader's own text, so it can't be mistaken for a
    // span without data.
    if (!sources_.statistics->read(name, asked->step, asked->fromMs, asked->toMs, steps, error)) {
        return jsonResponse(503, json{{"error", "the statistics cannot be read: " + error}});
    }
    if (csv) {
        Response response;
        response.contentType = std::string(kCsvContentType);
        response.body = statisticsCsv(*asked, steps);
        response.compressible = true;
        return response;
    }
    return compressibleJson(statisticsJson(name, *asked, steps));
}

Response AgentRoutes::respond(std::string_view target) const {
    // The clock is read once here, so all analyzers in one answer have their age and freshness
    // judged at the same moment.
    return respond(target, agent::WallClock::now());
}

Response AgentRoutes::respond(std::string_view target, agent::WallClock::time_point now) const {
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    // Without a '?', question is npos, and npos + 1 wraps to 0: the whole target would then be
    // taken as the query. The path needs no such care, since substr up to npos gives the whole
    // target.
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    const double interval = agent_.intervalSeconds();

    if (path == "/metrics") {
        const std::vector<agent::AnalyzerStatus> statuses = agent_.statuses();
        // kept owns the rendered sets while gauges points into them. Without it, another request
        // could replace a set in the cache and free it before metricsText has read it. Both lists
        // follow the order of statuses, so the entries at one index belong together.
        std::vector<std::shared_ptr<const Rendered>> kept;
        std::vector<const ValueGaugeLines*> gauges;
        for (const agent::AnalyzerStatus& status : statuses) {
            kept.push_back(rendered(status));
            gauges.push_back(&kept.back()->gauges);
        }
        Response response;
        response.contentType = std::string(kMetricsContentType);
        response.body = metricsText(statuses, gauges, now, interval);
        // An output that is not configured has an empty function, which tests false, and its
        // metrics are then left out.
        if (outputs_.influx) {
            response.body += influxMetricsText(outputs_.influx());
        }
        if (outputs_.log) {
            response.body += logMetricsText(outputs_.log());
        }
        if (outputs_.statistics) {
            response.body += statisticsMetricsText(outputs_.statistics());
        }
        return response;
    }
    if (path == kOutputsPath) {
        // Each of the three members starts as null and stays so when its output is not configured,
        // so the answer has the same keys in either case.
        json influx = nullptr;
        if (outputs_.influx) {
            // Called once and kept, so the figures below come from one snapshot.
            const recording::InfluxStatus status = outputs_.influx();
            influx = {
                {"reachable", status.reachable},
                {"points_written", status.pointsWritten},
                {"points_dropped", status.pointsDropped},
                {"points_rejected", status.pointsRejected},
                {"buffered_readouts", status.bufferedReadouts},
                {"buffered_points", status.bufferedPoints},
                {"buffered_bytes", status.bufferedBytes},
                {"buffer_capacity_bytes", status.bufferCapacity},
                {"spooled_readouts", status.spooledReadouts},
                {"last_error", status.lastError.empty() ? json(nullptr) : json(status.lastError)},
            };
        }
        json log = nullptr;
        if (outputs_.log) {
            const recording::LogStatus status = outputs_.log();
            log = {
                {"writing", status.writing},
                {"rows_written", status.rowsWritten},
                {"rows_not_written", status.rowsNotWritten},
                {"last_error", status.lastError.empty() ? json(nullptr) : json(status.lastError)},
            };
        }
        json statistics = nullptr;
        if (outputs_.statistics) {
            const agent::StatisticsStatus status = outputs_.statistics();
            statistics = {
                {"path", status.path},
                {"writing", status.writing},
                {"minutes_written", status.minutesWritten},
                {"minutes_held", status.minutesHeld},
                {"minutes_dropped", status.minutesDropped},
                {"last_error", status.lastError.empty() ? json(nullptr) : json(status.lastError)},
            };
        }
        return jsonResponse(
            200, json{{"influx", influx}, {"log", log}, {"statistics", statistics}});
    }
    // Without a tariff the answer is still a 200, with both members null.
    if (path == kTariffPath) {
        const auto& tariff = sources_.tariff;
        return jsonResponse(
            200, json{{"price_per_kwh", tariff ? json(tariff->pricePerKwh) : json(nullptr)},
                      {"currency", tariff ? json(tariff->currency) : json(nullptr)}});
    }
    if (path == kAnalyzersPath) {
        std::string analyzers;
        for (const agent::AnalyzerStatus& status : agent_.statuses()) {
            analyzers += (analyzers.empty() ? "" : ",") + analyzerText(status, now);
        }
        std::string body =
            jsonText(json{{"interval_s", interval}, {"generated", recording::isoTimestamp(now)}});
        // The same joining as in analyzerText: the head loses its '}', and the analyzers' texts
        // follow as an array. With no analyzers this gives "analyzers":[].
        body.pop_back();
        return compressibleJson(body + ",\"analyzers\":[" + analyzers + "]}\n");
    }
    if (path == kTrendItemsPath) {
        return compressibleJson(trendItemsText());
    }
    // Asks for a '/' and at least one character after the list's path. "/api/v1/analyzers/" and
    // "/api/v1/analyzersX" therefore don't enter here. The size is tested first, so the index on
    // the next line is in range.
    if (path.size() > kAnalyzersPath.size() + 1 && path.starts_with(kAnalyzersPath) &&
        path[kAnalyzersPath.size()] == '/') {
        std::string_view name = path.substr(kAnalyzersPath.size() + 1);
        // What follows the name; analyzer names hold no '/'.
        const std::size_t slash = name.find('/');
        // The part keeps its '/': "a/history.csv" gives the name "a" and the part "/history.csv".
        // It must be cut before name is shortened, as slash counts from the start of the longer
        // text.
        const std::string_view part =
            slash == std::string_view::npos ? std::string_view() : name.substr(slash);
        name = name.substr(0, slash);
        // Text that can't be an analyzer's name is turned away before anything looks it up.
        if (!agent::isAnalyzerName(name)) {
            return notFound("not found");
        }
        // The parts are compared whole, so "/history" does not catch "/history.csv" and the order
        // of these tests is free.
        if (part == kHistorySuffix) {
            return history(name, query);
        }
        if (part == kTrendSuffix) {
            return trend(name, query);
        }
        if (part == kHistoryCsvSuffix) {
            return historyCsv(name, query);
        }
        if (part == kEnergySuffix) {
            return energy(name, query);
        }
        if (part == kStatisticsSuffix || part == kStatisticsCsvSuffix) {
            return statistics(name, query, part == kStatisticsCsvSuffix);
        }
        // Any other part is a 404, and so is a lone '/' after the name.
        if (!part.empty()) {
            return notFound("not found");
        }
        if (const auto status = agent_.status(name)) {
            Response response;
            response.contentType = std::string(kJsonContentType);
            response.body = analyzerText(*status, now) + "\n";
            return response;
        }
        return notFound("no such analyzer");
    }
    // Asked last, once no API path or metrics path has matched.
    if (const DashboardAsset* asset = findDashboardAsset(path)) {
        Response response;
        response.contentType = std::string(asset->contentType);
        response.body = std::string(asset->body);
        response.compressible = true;
        return response;
    }
    return notFound("not found");
}

} // namespace kelvane::http
