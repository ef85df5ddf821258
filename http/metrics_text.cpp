/*
 * Turns the agent's status structures into the text exposition format that a metrics scraper
 * reads. An analyzer's measured values take a path of their own: valueGaugeLines renders them to
 * finished sample lines, one string per value family, and agentMetrics later puts those lines
 * under the family's head if the analyzer is fresh at that moment. The other metrics are built as
 * MetricFamily objects with samples, and writeExposition prints both kinds. The writers for
 * InfluxDB, the log files and the statistics each give a separate text with families of their own.
 * Nothing here keeps state between calls; the time and the statuses come from the caller.
 */
#include "http/metrics_text.h"

#include "recording/formats.h"
#include "recording/freshness.h"

#include <array>
#include <charconv>

namespace kelvane::http {

namespace {

// One exported value family. A row's place in kValueFamilies is also its index in ValueGaugeLines:
// valueGaugeLines fills by it and agentMetrics reads by it, so lines rendered under one row order
// must not be read under another.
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
    {2, "kelvane_current_amperes", "Current of a phase, the sum channel or the neutral conductor.",
     0},
    {1, "kelvane_frequency_hertz", "Line frequency.", 0},
    {4, "kelvane_active_power_watts", "Active power (instantaneous, mean, peak).", 0},
    {5, "kelvane_apparent_power_voltamperes", "Apparent power (instantaneous, mean, peak).", 0},
    {6, "kelvane_reactive_power_voltamperes_reactive",
     "Reactive power (instantaneous, mean, peak).", 0},
    {8, "kelvane_power_factor", "Power factor (cos phi).", 0},
    {9, "kelvane_tan_phi", "tan phi.", 0},
    {7, "kelvane_distortion_ratio", "Distortion as a ratio (percent / 100).", -2},
}};

// Shortest text that reads back as the same double, whatever the locale: 1.5 gives "1.5", and
// 1700000000 gives "1.7e+09", since the exponent form is shorter there. Such text takes at most 24
// characters, so the buffer of 32 is enough. to_chars writes no terminating zero, hence the string
// is made from the two pointers.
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
    // Only these three exact texts are replaced; a number, or whatever else itemNumber returns,
    // goes out unchanged.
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

// Escapes \\ and line feeds, and with quotes also ". Names, phases and help texts hold none of
// them as a rule: those go in whole.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
    // The search covers just the characters that would be escaped in this mode, so a help text
    // holding a quote still takes the short way and is appended in one piece.
    if (text.find_first_of(quotes ? std::string_view("\\\n\"") : std::string_view("\\\n")) ==
        std::string_view::npos) {
        out += text;
        return;
    }
    // One pass over the input, so a backslash added here is never escaped again. With quotes set,
    // hall "B" becomes hall \"B\"; a backslash in the input becomes two.
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quotes) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
}

// The labels every sample of an analyzer starts with, returned by value so that callers can append
// their own. The name is all that tells the series of two analyzers apart.
std::vector<std::pair<std::string, std::string>>
analyzerLabel(const agent::AnalyzerStatus& status) {
    return {{"analyzer", status.name}};
}

std::vector<std::pair<std::string, std::string>> itemLabels(const agent::AnalyzerStatus& status,
                                                            const ImageItem& item) {
    auto labels = analyzerLabel(status);
    // An empty phase or stat leaves its label out, which a scraper treats the same as a label with
    // an empty value; the line is just shorter.
    if (!item.phase.empty()) {
        labels.emplace_back("phase", std::string(item.phase));
    }
    if (!item.stat.empty()) {
        labels.emplace_back("stat", std::string(item.stat));
    }
    return labels;
}

// Room for what a caller appends to the exposition (the InfluxDB writer's families).
constexpr std::size_t kAppendedBytes = 4096;

// The samples' length without escapes.
std::size_t samplesSize(std::string_view name, std::span<const MetricSample> samples) {
    std::size_t size = 0;
    for (const MetricSample& sample : samples) {
        // The 4 stands for the two braces, the space and the line feed; the 4 per label for the
        // equals sign, two quotes and a comma. The first label has no comma, so
        // kelvane_up{analyzer="a"} 1 is counted as 28 bytes and takes 27. Escapes may exceed the
        // sum, which costs a reallocation and nothing else.
        size += name.size() + sample.value.size() + 4;
        for (const auto& [label, value] : sample.labels) {
            size += label.size() + value.size() + 4;
        }
    }
    return size;
}

// The text's length without escapes, and room for what a caller appends: a body of a few
// hundred kilobytes written in one allocation instead of being moved and faulted in anew at every
// doubling, on every scrape.
std::size_t expositionSize(std::span<const MetricFamily> families) {
    std::size_t size = kAppendedBytes;
    for (const MetricFamily& family : families) {
        // The 18 is the fixed text of the two head lines: 7 for "# HELP ", 8 for the line feed
        // with "# TYPE ", two spaces after the name and the last line feed. Change it together
        // with writeExposition.
        size += 2 * family.name.size() + family.help.size() + family.type.size() + 18;
        size += samplesSize(family.name, family.samples);
        // Kept lines carry their names, labels and line feeds already, so their plain length is
        // exact.
        for (const std::string_view lines : family.keptLines) {
            size += lines.size();
        }
    }
    return size;
}

// Writes one line per sample, without a timestamp, so the scraper dates the value itself. Only
// label values are escaped: metric and label names must be valid as they come.
void appendSamples(std::string& out, std::string_view name, std::span<const MetricSample> samples) {
    for (const MetricSample& sample : samples) {
        out += name;
        if (!sample.labels.empty()) {
            out += '{';
            for (std::size_t i = 0; i < sample.labels.size(); ++i) {
                if (i != 0) {
                    out += ',';
                }
                out += sample.labels[i].first;
                out += "=\"";
                appendEscaped(out, sample.labels[i].second, true);
                out += '"';
            }
            out += '}';
        }
        out += ' ';
        out += sample.value;
        out += '\n';
    }
}

} // namespace

// The head goes out even for a family without samples. The format wants all lines of a family
// together under one head, so a name may occur only once in families.
std::string writeExposition(std::span<const MetricFamily> families) {
    std::string out;
    out.reserve(expositionSize(families));
    for (const MetricFamily& family : families) {
        out += "# HELP ";
        out += family.name;
        out += ' ';
        appendEscaped(out, family.help, false);
        out += "\n# TYPE ";
        out += family.name;
        out += ' ';
        out += family.type;
        out += '\n';
        appendSamples(out, family.name, family.samples);
        // Copied as they are: they were escaped when rendered, and escaping them again would spoil
        // the quotes around the label values.
        for (const std::string_view lines : family.keptLines) {
            out += lines;
        }
    }
    return out;
}

// Leaves out the HELP and TYPE lines, so that the lines of several analyzers can be joined under
// one head by writeExposition.
std::string writeSampleLines(std::string_view name, std::span<const MetricSample> samples) {
    std::string out;
    out.reserve(samplesSize(name, samples));
    appendSamples(out, name, samples);
    return out;
}

// Renders from the image alone and does not ask whether it is fresh, as the lines may be used at a
// later time than they are made; agentMetrics decides that with its own now.
ValueGaugeLines valueGaugeLines(const agent::AnalyzerStatus& status) {
    ValueGaugeLines lines;
    for (std::size_t f = 0; f < kValueFamilies.size(); ++f) {
        const ValueFamily& valueFamily = kValueFamilies[f];
        std::vector<MetricSample> samples;
        for (const ImageItem& item : imageItems()) {
            // The quantities in the table are all different, so an item lands in one family at
            // most; an item of a quantity not listed is skipped. A family with no matching item
            // gets an empty string, which adds nothing to the text.
            if (item.measured && itemQuantity(item.code) == valueFamily.quantity) {
                samples.push_back({itemLabels(status, item),
                                   sampleValue(item, status.image, valueFamily.exponentShift)});
            }
        }
        lines[f] = writeSampleLines(valueFamily.name, samples);
    }
    return lines;
}

// gauges runs parallel to statuses: gauges[i] must hold the lines of statuses[i], and must not be
// null when that analyzer is fresh.
std::vector<MetricFamily> agentMetrics(const std::vector<agent::AnalyzerStatus>& statuses,
                                       std::span<const ValueGaugeLines* const> gauges,
                                       agent::WallClock::time_point now, double intervalSeconds) {
    // Worked out once per analyzer, so that kelvane_up and the presence of its value gauges agree
    // within one answer.
    std::vector<bool> fresh;
    for (const agent::AnalyzerStatus& status : statuses) {
        fresh.push_back(agent::isFresh(status, now, intervalSeconds));
    }
    // Each family is made whole, then moved in: nothing refers into the vector while it grows.
    std::vector<MetricFamily> families;
    MetricFamily up{"kelvane_up",
                    "gauge",
                    "1 while the analyzer's last whole readout is fresh (ended at most " +
                        number(recording::kFreshPeriods) +
                        " times the interval or its duration, the longer, ago), else 0.",
                    {}};
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        up.samples.push_back({analyzerLabel(statuses[i]), fresh[i] ? "1" : "0"});
    }
    families.push_back(std::move(up));
    MetricFamily readouts{
        "kelvane_readouts_total", "counter", "Readouts since the agent started, by result.", {}};
    for (const agent::AnalyzerStatus& status : statuses) {
        // Both results are written even at 0, so each series exists from the start and a first
        // failure shows as a rise from 0.
        for (const auto& [result, count] :
             {std::pair{"ok", status.readoutsOk}, {"failed", status.readoutsFailed}}) {
            auto labels = analyzerLabel(status);
            labels.emplace_back("result", result);
            readouts.samples.push_back({std::move(labels), std::to_string(count)});
        }
    }
    families.push_back(std::move(readouts));
    MetricFamily duration{
        "kelvane_readout_duration_seconds", "gauge", "Duration of the last whole readout.", {}};
    MetricFamily last{"kelvane_last_readout_timestamp_seconds",
                      "gauge",
                      "Start of the last whole readout, seconds since the Unix epoch.",
                      {}};
    for (const agent::AnalyzerStatus& status : statuses) {
        // Without a whole readout there is no sample at all, as a 0 would read as a real duration.
        if (status.lastReadout) {
            duration.samples.push_back({analyzerLabel(status), number(status.readoutMs / 1000.0)});
        }
        // Also the one of an earlier run, so that the age of an analyzer broken since the
        // agent's start is shown.
        if (const auto lastKnown = agent::lastKnownReadout(status)) {
            // Cut to whole milliseconds first, then divided as a double to keep the fraction:
            // 1700000000123 ms gives 1700000000.123.
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(lastKnown->time_since_epoch())
                    .count();
            last.samples.push_back(
                {analyzerLabel(status), number(static_cast<double>(ms) / 1000.0)});
        }
    }
    families.push_back(std::move(duration));
    families.push_back(std::move(last));
    // Counters of the estimated energy: always there, fresh or not, as they never go back.
    for (const bool imported : {true, false}) {
        MetricFamily energy{
            imported ? "kelvane_active_energy_import_joules_total"
                     : "kelvane_active_energy_export_joules_total",
            "counter",
            imported ? "Active energy drawn (positive active power), estimated by integrating "
                       "the instantaneous active power."
                     : "Active energy fed back (negative active power), estimated by "
                       "integrating the instantaneous active power.",
            {}};
        for (const agent::AnalyzerStatus& status : statuses) {
            const agent::PhaseValues& joules =
                imported ? status.energy.importJ : status.energy.exportJ;
            // The values are matched to their phase label by index, so PhaseValues must keep the
            // order of kEnergyPhases.
            for (std::size_t i = 0; i < agent::kEnergyPhases.size(); ++i) {
                auto labels = analyzerLabel(status);
                labels.emplace_back("phase", std::string(agent::kEnergyPhases[i]));
                energy.samples.push_back({std::move(labels), number(joules[i])});
            }
        }
        families.push_back(std::move(energy));
    }
    // The sum channel on the agent's local day, labelled with its date: a day's last value is
    // its total, and the series of a day ends with it.
    const agent::LocalDay today = agent::localDayOf(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    for (const bool imported : {true, false}) {
        MetricFamily energy{
            imported ? "kelvane_active_energy_import_today_joules"
                     : "kelvane_active_energy_export_today_joules",
            "gauge",
            std::string(imported ? "Active energy drawn" : "Active energy fed back") +
                " (sum channel) since local midnight of the day labelled, as "
                "counted in the energy counters.",
            {}};
        for (const agent::AnalyzerStatus& status : statuses) {
            // The stored day may be an earlier one, such as after midnight before any energy is
            // counted. Its total then belongs to another date, and 0 is shown under today's label
            // instead.
            const bool counted = status.energy.lastDay == today;
            const agent::DailyEnergy& day = status.energy.lastDayEnergy;
            auto labels = analyzerLabel(status);
            labels.emplace_back("day", agent::dayText(today));
            energy.samples.push_back({std::move(labels), number(!counted   ? 0
                                                                : imported ? day.importJ
                                                                           : day.exportJ)});
        }
        families.push_back(std::move(energy));
    }
    MetricFamily gaps{"kelvane_energy_gap_seconds_total",
                      "counter",
                      "Time between whole readouts further apart than the freshness window, in "
                      "which no energy was counted.",
                      {}};
    for (const agent::AnalyzerStatus& status : statuses) {
        gaps.samples.push_back({analyzerLabel(status), number(status.energy.gapSeconds)});
    }
    families.push_back(std::move(gaps));
    for (std::size_t f = 0; f < kValueFamilies.size(); ++f) {
        MetricFamily values{
            std::string(kValueFamilies[f].name), "gauge", std::string(kValueFamilies[f].help), {}};
        // Stops at the shorter of the two lists: an analyzer without a gauges entry still has its
        // other metrics, just no measured values.
        for (std::size_t i = 0; i < statuses.size() && i < gauges.size(); ++i) {
            // A stale analyzer's lines are left out, so its series end instead of repeating an old
            // reading. With the second of three analyzers stale, lines of the first and third
            // remain, and kelvane_up is 0 for the second.
            if (fresh[i]) {
                values.keptLines.emplace_back((*gauges[i])[f]);
            }
        }
        families.push_back(std::move(values));
    }
    return families;
}

std::string metricsText(const std::vector<agent::AnalyzerStatus>& statuses,
                        std::span<const ValueGaugeLines* const> gauges,
                        agent::WallClock::time_point now, double intervalSeconds) {
    return writeExposition(agentMetrics(statuses, gauges, now, intervalSeconds));
}

// A complete text with heads of its own, fit to follow the agent's metrics because no family name
// occurs in both.
std::string influxMetricsText(const recording::InfluxStatus& status) {
    std::vector<MetricFamily> families;
    MetricFamily points{"kelvane_influx_points_total",
                        "counter",
                        "Points (lines) of whole readouts for InfluxDB, by result: written, "
                        "dropped from a full buffer, rejected as malformed.",
                        {}};
    for (const auto& [result, count] : {std::pair{"written", status.pointsWritten},
                                        {"dropped", status.pointsDropped},
                                        {"rejected", status.pointsRejected}}) {
        points.samples.push_back({{{"result", result}}, std::to_string(count)});
    }
    families.push_back(std::move(points));
    // Adds a family with a single sample without labels, printed as name, space and value with no
    // braces. The inner empty braces are that sample's label list.
    const auto gauge = [&families](std::string name, std::string help, std::uint64_t value) {
        families.push_back(
            MetricFamily{std::move(name), "gauge", std::move(help), {{{}, std::to_string(value)}}});
    };
    gauge("kelvane_influx_buffer_readouts",
          "Whole readouts waiting for InfluxDB, the batch on its way included.",
          status.bufferedReadouts);
    gauge("kelvane_influx_buffer_bytes",
          "Bytes the waiting readouts take, in memory and in the spool.", status.bufferedBytes);
    gauge("kelvane_influx_buffer_capacity_bytes",
          "Bytes the buffer holds before it drops the oldest readouts.", status.bufferCapacity);
    gauge("kelvane_influx_spool_readouts",
          "Of the waiting readouts, those in the spool in the state folder.",
          status.spooledReadouts);
    gauge("kelvane_influx_up", "1 while InfluxDB answered the last write, else 0.",
          status.reachable ? 1 : 0);
    return writeExposition(families);
}

std::string logMetricsText(const recording::LogStatus& status) {
    std::vector<MetricFamily> families;
    // A reference into the vector, good only until the next family is added, which may move the
    // elements. All samples of rows must therefore be in before the push_back below.
    MetricFamily& rows = families.emplace_back(MetricFamily{
        "kelvane_log_rows_total",
        "counter",
        "Whole readouts for the log files, by result: written, or not written (the file refused "
        "the row, such as on a full disk).",
        {}});
    for (const auto& [result, count] :
         {std::pair{"written", status.rowsWritten}, {"not_written", status.rowsNotWritten}}) {
        rows.samples.push_back({{{"result", result}}, std::to_string(count)});
    }
    families.push_back(MetricFamily{"kelvane_log_up",
                                    "gauge",
                                    "1 while every log file took its last row, else 0.",
                                    {{{}, status.writing ? "1" : "0"}}});
    return writeExposition(families);
}

std::string statisticsMetricsText(const agent::StatisticsStatus& status) {
    MetricFamily minutes{"kelvane_statistics_minutes_total",
                         "counter",
                         "Finished minutes of the analyzers' statistics, by result: written to the "
                         "database, dropped beyond what is held while writes fail.",
                         {}};
    for (const auto& [result, count] :
         {std::pair{"written", status.minutesWritten}, {"dropped", status.minutesDropped}}) {
        minutes.samples.push_back({{{"result", result}}, std::to_string(count)});
    }
    // The array takes a copy of minutes, so its samples have to be complete by this point;
    // anything added to minutes later would not be printed.
    const MetricFamily families[] = {
        minutes,
        {"kelvane_statistics_minutes_held",
         "gauge",
         "Finished minutes held in memory for a write that works.",
         {{{}, std::to_string(status.minutesHeld)}}},
        {"kelvane_statistics_up",
         "gauge",
         "1 while the last write of the statistics (or the opening of their database) worked.",
         {{{}, status.writing ? "1" : "0"}}},
    };
    return writeExposition(families);
}

std::string metricsText(const std::vector<agent::AnalyzerStatus>& statuses,
                        agent::WallClock::time_point now, double intervalSeconds) {
    std::vector<ValueGaugeLines> lines;
    for (const agent::AnalyzerStatus& status : statuses) {
        lines.push_back(valueGaugeLines(status));
    }
    // The pointers are taken in a second loop, once lines has stopped growing: a push_back that
    // moved the elements would leave earlier pointers dangling. lines lives until the text is
    // returned, so they hold for the whole call.
    std::vector<const ValueGaugeLines*> gauges;
    for (const ValueGaugeLines& kept : lines) {
        gauges.push_back(&kept);
    }
    return metricsText(statuses, gauges, now, intervalSeconds);
}

} // namespace kelvane::http
