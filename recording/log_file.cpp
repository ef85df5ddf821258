#include "recording/log_file.h"

#include "toolkit/argument_values.h"

#include "measurement/hex_digits.h"
#include "measurement/measurement_image.h"
#include "recording/formats.h"

#include <algorithm>
#include <cstring>

namespace kelvane::recording {

namespace {

constexpr std::string_view kCsvStart = "timestamp,";
constexpr std::string_view kJsonStart = "{\"timestamp\":";
constexpr std::string_view kInfluxStart = "kelvane_";

// A line of the line protocol as the influx format writes it: measurement and tags, the value,
// the time.
bool isInfluxRow(std::string_view line) {
    return line.starts_with(kInfluxStart) && line.find(" value=") != std::string_view::npos;
}

// The exact length is tested first, so a row with digits missing or added is no match even if
// every character is a hex digit.
bool isHexRow(std::string_view line) {
    if (line.size() != 2 * kImageSize) {
        return false;
    }
    for (const char c : line) {
        if (typedHexDigitValue(c) < 0) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string logMismatch(std::string_view firstLine, const LogLayout& layout) {
    // firstLine comes without its line feed, so the header's is dropped too: "a,b\n" is compared
    // as "a,b". An empty header skips the subtraction, which would wrap around.
    const std::string_view header =
        std::string_view(layout.header)
            .substr(0, layout.header.empty() ? 0 : layout.header.size() - 1);
    // isRow is null for CSV, so it may be called only when the header is empty.
    if (layout.header.empty() ? layout.isRow(firstLine) : firstLine == header) {
        return {};
    }
    if (firstLine.starts_with(kCsvStart)) {
        return layout.name == "CSV" ? "a CSV log with other columns" : "a CSV log";
    }
    if (firstLine.starts_with(kJsonStart)) {
        return "a JSON log";
    }
    if (isHexRow(firstLine)) {
        return "a log of image hex digits";
    }
    if (isInfluxRow(firstLine)) {
        return "a log of InfluxDB lines";
    }
    return "not a log of kelvane-cli (its first line is no header or row)";
}

LogLayout logLayout(OutputFormat format) {
    switch (format) {
    case OutputFormat::Json:
        return {"JSON", {}, [](std::string_view line) {
                    return line.starts_with(kJsonStart) && line.ends_with("}");
                }};
    case OutputFormat::Hex:
        return {"hex", {}, isHexRow};
    case OutputFormat::Influx:
        return {"InfluxDB line protocol", {}, isInfluxRow};
    // Table shares the CSV layout. Such a file is recognised by its header alone, hence no isRow.
    case OutputFormat::Csv:
    case OutputFormat::Table:
    default:
        return {"CSV", csvHeader(), nullptr};
    }
}

namespace {

constexpr std::size_t kFirstLineLimit = 65536;
constexpr std::size_t kTailChunk = 4096;

} // namespace

// Searches backwards a chunk at a time. For 5000 bytes whose last line feed is at offset 899, the
// first read covers 904 to 4999 and finds none; the second covers 0 to 903 and gives 900. Without
// any line feed the result is 0.
std::int64_t wholeRowsSize(const ReadAt& readAt, std::int64_t size) {
    char chunk[kTailChunk];
    std::int64_t end = size;
    while (end > 0) {
        const std::int64_t start = std::max<std::int64_t>(0, end - std::int64_t{kTailChunk});
        const std::int64_t got = readAt(chunk, static_cast<std::size_t>(end - start), start);
        // A short read counts as a failure: the missing bytes might hold the line feed that
        // decides where to cut.
        if (got != end - start) {
            return -1;
        }
        for (std::int64_t i = got; i > 0; --i) {
            if (chunk[i - 1] == '\n') {
                return start + i;
            }
        }
        end = start;
    }
    return 0;
}

bool readFirstLine(const ReadAt& readAt, std::string& line) {
    line.clear();
    char chunk[kTailChunk];
    // The text gathered so far holds no line feed, so its length is also the offset of the next
    // read. The limit keeps a file without line breaks from being loaded whole.
    while (line.size() < kFirstLineLimit) {
        const std::int64_t got =
            readAt(chunk, sizeof chunk, static_cast<std::int64_t>(line.size()));
        if (got < 0) {
            return false;
        }
        const auto* end =
            static_cast<const char*>(std::memchr(chunk, '\n', static_cast<std::size_t>(got)));
        line.append(chunk, end != nullptr ? static_cast<std::size_t>(end - chunk)
                                          : static_cast<std::size_t>(got));
        if (end != nullptr || got == 0) {
            break;
        }
    }
    return true;
}

ExitCode LogFile::reopen(std::string& error, std::string& note) {
    LogFile fresh;
    const ExitCode opened = fresh.open(path_, layout_, error, note, named_, kind_);
    if (opened == ExitCode::Ok) {
        std::swap(file_, fresh.file_);
        regular_ = fresh.regular_;
        header_ = fresh.header_;
    }
    return opened;
}

ExitCode settleLockedLog(const LockedLog& log, std::int64_t size, const std::string& path,
                         const LogLayout& layout, std::string& error, std::string& note) {
    const std::string shown = toolkit::quoted(path);
    const auto failed = [&](const std::string& what) {
        error = what + " " + shown + ": " + log.lastFailure();
        return ExitCode::OtherError;
    };
    if (size > 0) {
        const std::int64_t whole = wholeRowsSize(log.readAt, size);
        if (whole < 0) {
            return failed("cannot read the log file");
        }
        // With 1000 bytes and the last line feed at offset 959, the file is cut to 960 and the
        // note counts 40 bytes.
        if (whole != size) {
            if (!log.cutTo(whole)) {
                return failed("cannot cut the partial last row off the log file");
            }
            note = "note: the log file " + shown + " ended in a partial row (" +
                   std::to_string(size - whole) + " bytes); it was cut off";
            // If the file held nothing but a partial row, size is now 0 and the next branch writes
            // the header, so the cut has to come before that test.
            size = whole;
        }
    }
    if (size == 0) {
        // No rows yet: the empty row the header goes before.
        return log.writeHeader(error) ? ExitCode::Ok : ExitCode::OtherError;
    }
    std::string firstLine;
    if (!readFirstLine(log.readAt, firstLine)) {
        return failed("cannot read the log file");
    }
    if (const std::string found = logMismatch(firstLine, layout); !found.empty()) {
        error = "the log file " + shown + " is " + found + "; this run writes " +
                std::string(layout.name) + " (choose another file or the format it holds)";
        return ExitCode::OtherError;
    }
    return ExitCode::Ok;
}

} // namespace kelvane::recording
