#include "http/metrics_text.h"

#include "recording/formats.h"

#include <array>
#include <charconv>

namespace kelvane::http {

namespace {

struct ValueFamily {
    std::uint8_t quantity; // the item code's quantity nibble
    std::string_view name;
    std::string_view help;
    std::int32_t exponentShift; // percent to ratio: -2
};

// The decoded quantities in base units; the energies, the line-to-line voltages and the aux
// channel have no known coding and are not exported.
constexpr std::array<ValueFamily, kValueFamilyCount> kValueFamilies{{
    {3, "kelvane_voltage_volts", "Voltage of a phase or the sum channel.", 0},
    {2, "kelvane_current_amperes", "Current of a phase, the sum channel or the neutral conductor.", 0},
    {1, "kelvane_frequency_hertz", "Line frequency.", 0},
    {4, "kelvane_active_power_watts", "Active power (instantaneous, mean, peak).", 0},
    {5, "kelvane_apparent_power_voltamperes", "Apparent power (instantaneous, mean, peak).", 0},
    {6, "kelvane_reactive_power_voltamperes_reactive",
     "Reactive power (instantaneous, mean, peak).", 0},
    {8, "kelvane_power_factor", "Power factor (cos phi).", 0},
    {9, "kelvane_tan_phi", "tan phi.", 0},
    {7, "kelvane_distortion_ratio", "Distortion as a ratio (percent / 100).", -2},
}};

std::string number(double value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// The item's text of the machine formats, with the exposition format's words for the values
// without a number.
std::string sampleValue(const ImageItem& item, const MeasurementImage& image,
                        std::int32_t exponentShift) {
    std::string text = itemNumber(item, image, exponentShift);
    if (text == "inf") {
        return "+Inf";
    }
    if (text == "-inf") {
        return "-Inf";
    }
    if (text == "nan") {
        return "NaN";
    }
    return text;
}

void family(std::string& out, std::string_view name, std::string_view type,
            std::string_view help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void sample(std::string& out, std::string_view name, const std::string& labels,
            const std::string& value) {
    out += name;
    out += '{';
    out += labels;
    out += "} ";
    out += value;
    out += '\n';
}

// Analyzer names are 1-64 of A-Z a-z 0-9 _ . -, so they need no escaping as label values.
std::string analyzerLabel(const agent::AnalyzerStatus& status) {
    return "analyzer=\"" + status.name + "\"";
}

std::string itemLabels(const ImageItem& item) {
    std::string labels;
    if (!item.phase.empty()) {
        labels += ",phase=\"" + std::string(item.phase) + "\"";
    }
    if (!item.stat.empty()) {
        labels += ",stat=\"" + std::string(item.stat) + "\"";
    }
    return labels;
}

// Room enough for the families' HELP and TYPE lines (the InfluxDB writer's too, appended by the
// caller), and for the samples an analyzer has besides its value gauges.
constexpr std::size_t kFamilyHeaderBytes = 8192;
constexpr std::size_t kAnalyzerSampleBytes = 2048;

} // namespace

ValueGaugeLines valueGaugeLines(const agent::AnalyzerStatus& status) {
    ValueGaugeLines lines;
    for (std::size_t f = 0; f < kValueFamilies.size(); ++f) {
        const ValueFamily& valueFamily = kValueFamilies[f];
        for (const ImageItem& item : imageItems()) {
            if (item.measured && itemQuantity(item.code) == valueFamily.quantity) {
                sample(lines[f], valueFamily.name, analyzerLabel(status) + itemLabels(item),
                       sampleValue(item, status.image, valueFamily.exponentShift));
            }
        }
    }
    return lines;
}

std::string metricsText(const std::vector<agent::AnalyzerStatus>& statuses,
                        std::span<const ValueGaugeLines* const> gauges,
                        agent::WallClock::time_point now, double intervalSeconds) {
    // The text in one allocation: a growing string of a few hundred kilobytes would be moved and
    // its new pages faulted in at every doubling, on every scrape.
    std::size_t size = kFamilyHeaderBytes + statuses.size() * kAnalyzerSampleBytes;
    for (const ValueGaugeLines* lines : gauges) {
        for (const std::string& line : *lines) {
            size += line.size();
        }
    }
    std::string out;
    out.reserve(size);
    std::vector<bool> fresh;
    for (const agent::AnalyzerStatus& status : statuses) {
        fresh.push_back(agent::isFresh(status, now, intervalSeconds));
    }

    family(out, "kelvane_up", "gauge",
           "1 while the analyzer's last whole readout is at most 3 intervals old, else 0.");
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        sample(out, "kelvane_up", analyzerLabel(statuses[i]), fresh[i] ? "1" : "0");
    }
    family(out, "kelvane_readouts_total", "counter", "Readouts since the agent started, by result.");
    for (const agent::AnalyzerStatus& status : statuses) {
        sample(out, "kelvane_readouts_total", analyzerLabel(status) + ",result=\"ok\"",
               std::to_string(status.readoutsOk));
        sample(out, "kelvane_readouts_total", analyzerLabel(status) + ",result=\"failed\"",
               std::to_string(status.readoutsFailed));
    }
    family(out, "kelvane_readout_duration_seconds", "gauge",
           "Duration of the last whole readout.");
    for (const agent::AnalyzerStatus& status : statuses) {
        if (status.lastReadout) {
            sample(out, "kelvane_readout_duration_seconds", analyzerLabel(status),
                   number(status.readoutMs / 1000.0));
        }
    }
    family(out, "kelvane_last_readout_timestamp_seconds", "gauge",
           "Start of the last whole readout, seconds since the Unix epoch.");
    for (const agent::AnalyzerStatus& status : statuses) {
        if (status.lastReadout) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                status.lastReadout->time_since_epoch())
                                .count();
            sample(out, "kelvane_last_readout_timestamp_seconds", analyzerLabel(status),
                   number(static_cast<double>(ms) / 1000.0));
        }
    }
    // Counters of the estimated energy: always there, fresh or not, as they never go back.
    for (const bool imported : {true, false}) {
        const std::string_view name = imported ? "kelvane_active_energy_import_joules_total"
                                               : "kelvane_active_energy_export_joules_total";
        family(out, name, "counter",
               imported ? "Active energy drawn (positive active power), estimated by integrating "
                          "the instantaneous active power."
                        : "Active energy fed back (negative active power), estimated by "
                          "integrating the instantaneous active power.");
        for (const agent::AnalyzerStatus& status : statuses) {
            const agent::PhaseValues& joules =
                imported ? status.energy.importJ : status.energy.exportJ;
            for (std::size_t i = 0; i < agent::kEnergyPhases.size(); ++i) {
                sample(out, name,
                       analyzerLabel(status) + ",phase=\"" + std::string(agent::kEnergyPhases[i]) +
                           "\"",
                       number(joules[i]));
            }
        }
    }
    family(out, "kelvane_energy_gap_seconds_total", "counter",
           "Time between whole readouts further apart than the freshness window (3 intervals), "
           "in which no energy was counted.");
    for (const agent::AnalyzerStatus& status : statuses) {
        sample(out, "kelvane_energy_gap_seconds_total", analyzerLabel(status),
               number(status.energy.gapSeconds));
    }
    for (std::size_t f = 0; f < kValueFamilies.size(); ++f) {
        family(out, kValueFamilies[f].name, "gauge", kValueFamilies[f].help);
        for (std::size_t i = 0; i < statuses.size() && i < gauges.size(); ++i) {
            if (fresh[i]) {
                out += (*gauges[i])[f];
            }
        }
    }
    return out;
}

std::string influxMetricsText(const publish::InfluxStatus& status) {
    std::string out;
    family(out, "kelvane_influx_points_total", "counter",
           "Points (lines) of whole readouts for InfluxDB, by result: written, dropped from a "
           "full buffer, rejected as malformed.");
    sample(out, "kelvane_influx_points_total", "result=\"written\"",
           std::to_string(status.pointsWritten));
    sample(out, "kelvane_influx_points_total", "result=\"dropped\"",
           std::to_string(status.pointsDropped));
    sample(out, "kelvane_influx_points_total", "result=\"rejected\"",
           std::to_string(status.pointsRejected));
    const auto gauge = [&out](std::string_view name, std::string_view help, std::uint64_t value) {
        family(out, name, "gauge", help);
        out += name;
        out += ' ';
        out += std::to_string(value);
        out += '\n';
    };
    gauge("kelvane_influx_buffer_readouts",
          "Whole readouts waiting for InfluxDB, the batch on its way included.",
          status.bufferedReadouts);
    gauge("kelvane_influx_buffer_capacity_readouts",
          "Whole readouts the buffer holds before it drops the oldest.", status.bufferCapacity);
    gauge("kelvane_influx_up", "1 while InfluxDB answered the last write, else 0.",
          status.reachable ? 1 : 0);
    return out;
}

std::string metricsText(const std::vector<agent::AnalyzerStatus>& statuses,
                        agent::WallClock::time_point now, double intervalSeconds) {
    std::vector<ValueGaugeLines> lines;
    std::vector<const ValueGaugeLines*> gauges;
    lines.reserve(statuses.size());
    for (const agent::AnalyzerStatus& status : statuses) {
        lines.push_back(valueGaugeLines(status));
        gauges.push_back(&lines.back());
    }
    return metricsText(statuses, gauges, now, intervalSeconds);
}

} // namespace kelvane::http
