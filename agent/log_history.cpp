#include "agent/log_history.h"

#include "agent/iso_timestamp.h"
#include "measurement/image_items.h"
#include "recording/formats.h"
#include "recording/influx_line.h"
#include "toolkit/argument_values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>

namespace kelvane::agent {

namespace {

constexpr std::size_t kBlockBytes = 64 * 1024;
// A row of the CSV log is under 1 KB and a readout in line protocol some 6 KB; a longer line is
// no row of these logs and is skipped rather than gathered without bound.
constexpr std::size_t kMaxLineBytes = 64 * 1024;
// What the reading may take per readout it is to give, with room for lines that are no rows:
// a log of anything else is read no further than that.
constexpr std::uint64_t kCsvReadoutBytes = 4 * 1024;
constexpr std::uint64_t kInfluxReadoutBytes = 16 * 1024;
// Rows before the window in a row that end the reading (fewer, between rows within it, were
// stamped by a clock set wrong).
constexpr std::size_t kOlderRowsToStop = 32;

// The number must fill the whole text, so "230.1x" and an empty field fail. from_chars ignores the
// locale and also takes "nan" and "inf".
bool parseFloat(std::string_view text, float& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// The columns of the CSV log: where the timestamp and each plotted item stand.
struct CsvColumns {
    std::string header; // without its line feed
    std::size_t count = 0;
    std::array<std::size_t, kTrendItems.size()> trend{};
};

// Built once, on the first call, from the header the CSV writer itself gives, so the positions
// follow the writer's column order. A column is matched by its name without the unit in brackets.
const CsvColumns& csvColumns() {
    static const CsvColumns columns = [] {
        CsvColumns made;
        made.header = recording::csvHeader();
        made.header.pop_back();
        std::size_t index = 0;
        std::string_view rest = made.header;
        for (;;) {
            const std::size_t comma = rest.find(',');
            std::string_view name = rest.substr(0, comma);
            name = name.substr(0, name.find('['));
            if (const auto trend = trendItemIndex(name)) {
                // An item without a column would keep 0, the place of the timestamp, and no row
                // would then parse.
                made.trend[*trend] = index;
            }
            ++index;
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
        made.count = index;
        return made;
    }();
    return columns;
}

// Splits at each comma without regard to quotes. The field count must match the header's exactly,
// which refuses rows cut short and also guards the indexing by column below.
std::optional<std::pair<std::int64_t, TrendValues>> parseCsvRow(std::string_view line) {
    const CsvColumns& columns = csvColumns();
    std::vector<std::string_view> fields;
    fields.reserve(columns.count);
    for (;;) {
        const std::size_t comma = line.find(',');
        fields.push_back(line.substr(0, comma));
        if (comma == std::string_view::npos) {
            break;
        }
        line.remove_prefix(comma + 1);
    }
    if (fields.size() != columns.count) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> at = parseIsoTimestampMs(fields[0]);
    if (!at) {
        return std::nullopt;
    }
    TrendValues values{};
    for (std::size_t i = 0; i < values.size(); ++i) {
        // One unreadable plotted value drops the whole row; the columns that are not plotted are
        // not checked.
        if (!parseFloat(fields[columns.trend[i]], values[i])) {
            return std::nullopt;
        }
    }
    return std::make_pair(*at, values);
}

// One line of the influx log: its time, and the plotted item it carries with its value.
struct InfluxLine {
    std::int64_t epochMs = 0;
    std::optional<std::size_t> trend;
    float value = 0;
};

// The start of the line of each plotted item up to its value: "kelvane_voltage,analyzer=a1,
// phase=l1 value=".
std::array<std::string, kTrendItems.size()> influxPrefixes(std::string_view analyzer) {
    // Must stay in step with what the influx writer produces, tag order and escaping included,
    // since lines are recognised by comparing their start with these texts.
    std::array<std::string, kTrendItems.size()> prefixes;
    for (const ImageItem& item : imageItems()) {
        const auto trend = trendItemIndex(item.name);
        if (!trend) {
            continue;
        }
        // What influxLines writes for the item up to its value.
        std::string prefix =
            recording::influxMeasurementEscaped("kelvane_" + std::string(item.quantity)) +
            ",analyzer=" + recording::influxTagEscaped(analyzer);
        if (!item.phase.empty()) {
            prefix += ",phase=" + std::string(item.phase);
        }
        if (!item.stat.empty()) {
            prefix += ",stat=" + std::string(item.stat);
        }
        // Ending in " value=" makes the tags match completely: the prefix of an item without a
        // stat does not fit a line that goes on with ",stat=".
        prefixes[*trend] = prefix + " value=";
    }
    return prefixes;
}

std::optional<InfluxLine>
parseInfluxLine(std::string_view line, const std::array<std::string, kTrendItems.size()>& prefixes,
                std::string_view analyzerTag) {
    // The timestamp follows the last space, so spaces escaped in the tags do no harm.
    const std::size_t space = line.rfind(' ');
    if (space == std::string_view::npos || !line.starts_with("kelvane_") ||
        line.find(analyzerTag) == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view stamp = line.substr(space + 1);
    std::int64_t ns = 0;
    const auto [end, error] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), ns);
    if (error != std::errc() || end != stamp.data() + stamp.size()) {
        return std::nullopt;
    }
    InfluxLine parsed;
    // The log keeps nanoseconds and the history milliseconds: 1700000000123456789 becomes
    // 1700000000123.
    parsed.epochMs = ns / 1'000'000;
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
        if (line.starts_with(prefixes[i])) {
            const std::string_view value =
                line.substr(prefixes[i].size(), space - prefixes[i].size());
            if (!parseFloat(value, parsed.value)) {
                return std::nullopt;
            }
            parsed.trend = i;
            break;
        }
    }
    // A line of an item that is not plotted still comes back, with its time and no trend, so it is
    // not counted as skipped.
    return parsed;
}

// What reading backwards met besides the lines it handed over.
struct BackwardsRead {
    std::size_t longLines = 0; // lines over kMaxLineBytes, skipped
    bool bounded = false;      // maxBytes ended the reading before the start of the file
};

// Calls take(line) for each whole line of the last maxBytes of the file, newest first, until it
// returns false or the start of the file (or of those bytes) is reached. A line too long to be a
// row is skipped and counted, never gathered whole.
template <typename Take>
BackwardsRead eachLineBackwards(const recording::ReadAt& readAt, std::int64_t size,
                                std::int64_t maxBytes, Take take) {
    BackwardsRead read;
    std::string carry;     // the start of a line whose beginning lies in an earlier block
    bool overlong = false; // the line being read back is too long: its rest is dropped
    std::vector<char> block(kBlockBytes);
    const std::int64_t lowest = std::max<std::int64_t>(0, size - maxBytes);
    std::int64_t position = size;
    bool first = true;
    while (position > lowest) {
        const std::int64_t start = std::max<std::int64_t>(lowest, position - kBlockBytes);
        const std::size_t count = static_cast<std::size_t>(position - start);
        std::size_t got = 0;
        while (got < count) {
            const std::int64_t n =
                readAt(block.data() + got, count - got, start + static_cast<std::int64_t>(got));
            if (n <= 0) {
                return read;
            }
            got += static_cast<std::size_t>(n);
        }
        std::string text(block.data(), count);
        if (!overlong) {
            text += carry;
        }
        // The file's last line feed ends the last line rather than starting an empty one.
        if (first && !text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        first = false;
        std::size_t end = text.size();
        for (;;) {
            const std::size_t feed = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
            if (feed == std::string::npos) {
                break;
            }
            std::string_view line(text.data() + feed + 1, end - feed - 1);
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            if (overlong) {
                overlong = false; // the long line's start
                ++read.longLines;
            } else if (!take(line)) {
                return read;
            }
            end = feed;
        }
        if (!overlong) {
            carry.assign(text, 0, end);
            if (carry.size() > kMaxLineBytes) {
                carry.clear();
                overlong = true;
            }
        }
        position = start;
    }
    if (lowest > 0) {
        read.bounded = true; // what is left of the first line read is no whole line
    } else if (overlong) {
        ++read.longLines;
    } else if (!carry.empty()) {
        take(carry);
    }
    return read;
}

// Takes the readouts met reading backwards into tail, newest first: only those within the
// window and each no later than the one after it, so that the history stays in time order
// whatever the rows' stamps (a clock set wrong when they were written). A run of rows before
// the window ends the reading: the log reaches back beyond it.
class TailGatherer {
  public:
    TailGatherer(LogTail& tail, std::int64_t fromMs, std::int64_t toMs, std::size_t maxReadouts)
        : tail_(tail), fromMs_(fromMs), newestMs_(toMs), maxReadouts_(maxReadouts) {}

    // False once nothing more is wanted.
    bool offer(const std::pair<std::int64_t, TrendValues>& readout) {
        if (readout.first < fromMs_) {
            if (++olderInARow_ >= kOlderRowsToStop) {
                tail_.reachesBack = true;
                return false;
            }
            return true;
        }
        if (readout.first > newestMs_) {
            ++tail_.outsideWindow;
            return true;
        }
        // Rows before the window between rows within it were stamped wrong.
        tail_.outsideWindow += olderInARow_;
        olderInARow_ = 0;
        newestMs_ = readout.first;
        tail_.readouts.push_back(readout);
        tail_.reachesBack = tail_.readouts.size() >= maxReadouts_;
        return !tail_.reachesBack;
    }

  private:
    LogTail& tail_;
    std::int64_t fromMs_;
    std::int64_t newestMs_;
    std::size_t maxReadouts_;
    std::size_t olderInARow_ = 0;
};

} // namespace

LogTail readLogTail(const recording::ReadAt& readAt, std::int64_t size, LogFormat format,
                    std::string_view analyzer, std::int64_t fromMs, std::size_t maxReadouts,
                    std::int64_t toMs) {
    LogTail tail;
    if (maxReadouts == 0 || size <= 0) {
        return tail;
    }
    TailGatherer gatherer(tail, fromMs, toMs, maxReadouts);
    const std::int64_t maxBytes = static_cast<std::int64_t>(std::min<std::uint64_t>(
        static_cast<std::uint64_t>(maxReadouts) *
                (format == LogFormat::Csv ? kCsvReadoutBytes : kInfluxReadoutBytes) +
            kBlockBytes,
        std::numeric_limits<std::int64_t>::max()));
    BackwardsRead read;
    if (format == LogFormat::Csv) {
        const std::string& header = csvColumns().header;
        read = eachLineBackwards(readAt, size, maxBytes, [&](std::string_view line) {
            if (line.empty() || line == header) {
                return true;
            }
            const auto row = parseCsvRow(line);
            if (!row) {
                ++tail.skipped;
                return true;
            }
            return gatherer.offer(*row);
        });
    } else {
        const auto prefixes = influxPrefixes(analyzer);
        const std::string analyzerTag = ",analyzer=" + recording::influxTagEscaped(analyzer);
        std::optional<std::pair<std::int64_t, TrendValues>> gathering;
        bool wanted = true;
        read = eachLineBackwards(readAt, size, maxBytes, [&](std::string_view line) {
            if (line.empty()) {
                return true;
            }
            const auto parsed = parseInfluxLine(line, prefixes, analyzerTag);
            if (!parsed) {
                ++tail.skipped;
                return true;
            }
            if (gathering && gathering->first != parsed->epochMs) {
                wanted = gatherer.offer(*gathering);
                gathering.reset();
                if (!wanted) {
                    return false;
                }
            }
            if (!gathering) {
                TrendValues none{};
                none.fill(std::numeric_limits<float>::quiet_NaN()); // an item without a line
                gathering.emplace(parsed->epochMs, none);
            }
            if (parsed->trend) {
                gathering->second[*parsed->trend] = parsed->value;
            }
            return true;
        });
        // The oldest readout read is whole unless the byte bound cut into it.
        if (wanted && gathering && !read.bounded) {
            gatherer.offer(*gathering);
        }
    }
    tail.skipped += read.longLines;
    tail.bounded = read.bounded && !tail.reachesBack;
    std::reverse(tail.readouts.begin(), tail.readouts.end());
    return tail;
}

bool readLogFileTail(const std::string& path, LogFormat format, std::string_view analyzer,
                     std::int64_t fromMs, std::size_t maxReadouts, LogTail& tail,
                     std::string& error, std::int64_t toMs) {
    tail = LogTail{};
    const std::filesystem::path file(
        std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
    std::error_code code;
    const auto size = std::filesystem::file_size(file, code);
    if (code == std::errc::no_such_file_or_directory) {
        return true;
    }
    std::ifstream in(file, std::ios::binary);
    if (code || !in) {
        error = "cannot read the log " + toolkit::quoted(path) +
                (code ? ": " + code.message() : std::string());
        return false;
    }
    const recording::ReadAt readAt = [&in](char* buffer, std::size_t count,
                                           std::int64_t offset) -> std::int64_t {
        in.clear();
        in.seekg(offset);
        in.read(buffer, static_cast<std::streamsize>(count));
        return in.gcount() > 0 ? static_cast<std::int64_t>(in.gcount()) : (in.bad() ? -1 : 0);
    };
    tail = readLogTail(readAt, static_cast<std::int64_t>(size), format, analyzer, fromMs,
                       maxReadouts, toMs);
    return true;
}

} // namespace kelvane::agent
