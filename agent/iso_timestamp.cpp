/*
 * Reads a timestamp by position: the date and time fields stand at fixed places in the first 19
 * characters, then a running index passes an optional fraction and reaches the offset, which must
 * end the text. The local time is counted in seconds since 1970 and moved to UTC. A field that
 * fails its check ends the parse with nothing, so no partly read time comes out.
 */
#include "agent/iso_timestamp.h"

#include <chrono>

namespace kelvane::agent {

namespace {

// count digits at text[at...], as a number; nothing when one is not a digit.
std::optional<int> digitsAt(std::string_view text, std::size_t at, std::size_t count) {
    // A field reaching past the end counts as missing, which also keeps the loop inside the text.
    if (at + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

} // namespace

std::optional<std::int64_t> parseIsoTimestampMs(std::string_view text) {
    const auto year = digitsAt(text, 0, 4);
    const auto month = digitsAt(text, 5, 2);
    const auto day = digitsAt(text, 8, 2);
    const auto hour = digitsAt(text, 11, 2);
    const auto minute = digitsAt(text, 14, 2);
    const auto second = digitsAt(text, 17, 2);
    // The digit checks come first: once second is there the text has at least 19 characters, so
    // the separators can be indexed.
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' ||
        text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' || *hour > 23 ||
        *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{*year},
                                           std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    // Refuses days the calendar lacks, such as February 30 or month 13.
    if (!date.ok()) {
        return std::nullopt;
    }
    std::size_t at = 19;
    int millis = 0;
    if (at < text.size() && text[at] == '.') {
        std::size_t digits = 0;
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
            if (digits < 3) {
                millis = millis * 10 + (text[at] - '0');
            }
        }
        if (digits == 0 || digits > 9) {
            return std::nullopt;
        }
        // Scales a short fraction up: .5 gives 5, then 50, then 500, while .123456 stopped at 123
        // above.
        for (; digits < 3; ++digits) {
            millis *= 10;
        }
    }
    int offsetMinutes = 0;
    if (at + 1 == text.size() && text[at] == 'Z') {
        offsetMinutes = 0;
    } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') &&
               text[at + 3] == ':') {
        const auto offsetHours = digitsAt(text, at + 1, 2);
        const auto offsetRest = digitsAt(text, at + 4, 2);
        if (!offsetHours || !offsetRest || *offsetHours > 23 || *offsetRest > 59) {
            return std::nullopt;
        }
        offsetMinutes = (*offsetHours * 60 + *offsetRest) * (text[at] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
    const std::int64_t localSeconds = days * 86400 + *hour * 3600 + *minute * 60 + *second;
    // A zone ahead of UTC shows the later clock, so its offset is subtracted: 06:30:05.123+01:00
    // becomes 05:30:05.123 UTC.
    return (localSeconds - offsetMinutes * 60) * 1000 + millis;
}

} // namespace kelvane::agent
