/*
 * Turns a request's query text into a choice of columns and writes trend readouts as CSV.
 * queryValue cuts out a raw value and percentDecoded resolves its escapes, in that order, so that
 * an escaped '&' does not split a pair. parseTrendItemList maps names to indexes into kTrendItems,
 * and historyCsv uses the same indexes for header and rows, which keeps the columns aligned.
 */
#include "http/history_csv.h"

#include "measurement/image_items.h"
#include "recording/formats.h"

#include <chrono>

namespace kelvane::http {

namespace {

// "voltage_l1[V]": the item's column as the CSV log heads it.
std::string columnName(std::size_t trend) {
    // The index is not checked here: it must be below the size of kTrendItems.
    const std::string_view name = agent::kTrendItems[trend];
    for (const ImageItem& item : imageItems()) {
        if (item.name == name && !item.unit.empty()) {
            return std::string(name) + "[" + std::string(item.unit) + "]";
        }
    }
    // An item without a unit, or one not among the image items, is headed by its bare name.
    return std::string(name);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

std::optional<std::vector<std::size_t>> parseTrendItemList(std::string_view text,
                                                           std::string& error) {
    std::vector<std::size_t> items;
    if (text.empty()) {
        for (std::size_t i = 0; i < agent::kTrendItems.size(); ++i) {
            items.push_back(i);
        }
        return items;
    }
    for (;;) {
        const std::size_t comma = text.find(',');
        // Without a comma this is the whole rest; a trailing comma leaves an empty last name,
        // which is looked up like any other.
        const std::string_view name = text.substr(0, comma);
        const auto index = agent::trendItemIndex(name);
        if (!index) {
            std::string known;
            for (const std::string_view trend : agent::kTrendItems) {
                known += (known.empty() ? "" : ", ") + std::string(trend);
            }
            // The name comes from the request, so at most 64 characters of it are echoed.
            error = "items names no plotted item '" + std::string(name.substr(0, 64)) +
                    "'; it takes a comma list of " + known;
            return std::nullopt;
        }
        // Refusing repeats also bounds the list, and with it this search, by the number of plotted
        // items.
        for (const std::size_t seen : items) {
            if (seen == *index) {
                error = "items names " + std::string(name) + " twice";
                return std::nullopt;
            }
        }
        items.push_back(*index);
        if (comma == std::string_view::npos) {
            return items;
        }
        text.remove_prefix(comma + 1);
    }
}

// Without readouts the result is the header row alone.
std::string historyCsv(std::span<const std::pair<std::int64_t, agent::TrendValues>> readouts,
                       std::span<const std::size_t> items) {
    std::string text = "timestamp";
    for (const std::size_t item : items) {
        text += ',' + columnName(item);
    }
    text += "\r\n";
    for (const auto& [epochMs, values] : readouts) {
        text += recording::isoTimestamp(
            std::chrono::system_clock::time_point(std::chrono::milliseconds(epochMs)));
        for (const std::size_t item : items) {
            text += ',';
            // The shortest text of the kept single-precision number is the decimal sent.
            text += machineNumber(values[item]);
        }
        text += "\r\n";
    }
    return text;
}

std::optional<std::string_view> queryValue(std::string_view query, std::string_view key) {
    // The first pair with the key wins. A pair without '=' is passed over, while "item=" gives an
    // empty value, not nullopt. The result points into the query's own text.
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == key) {
            return pair.substr(equals + 1);
        }
        // The last pair needs its own case: npos + 1 wraps to 0, and the loop would read the same
        // text for ever.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    return std::nullopt;
}

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // Both digits must be there: "%4" is refused, while "%41" gives 4 * 16 + 1 = 65, an 'A'.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        decoded += static_cast<char>(high * 16 + low);
        // Decoded characters are not read again, so "%2541" becomes "%41".
        i += 2;
    }
    return decoded;
}

} // namespace kelvane::http
