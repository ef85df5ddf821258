/*
 * Writes the JSON for the trend history: a description of the plotted items, and one analyzer's
 * readouts as columns. The description is built once with the JSON library; the columns are
 * appended by hand to one string, number by number. Both walk agent::kTrendItems, so a client can
 * match item names to descriptions by position.
 */
#include "http/trend_answer.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <type_traits>

namespace kelvane::http {

namespace {

template <class Number> void appendNumber(std::string& out, Number value) {
    if constexpr (std::is_floating_point_v<Number>) {
        if (!std::isfinite(value)) {
            out += "null"; // JSON has no NaN or infinity
            return;
        }
    }
    // 32 characters hold any float, double or 64-bit integer in this form. to_chars works from the
    // argument's own type: a float 0.1 gives 0.1, while widened to double first it would give
    // 0.10000000149011612.
    char text[32];
    // The shortest text that reads back as the same float: the decimal the analyzer sent.
    const auto written = std::to_chars(text, text + sizeof text, value);
    out.append(text, written.ptr);
}

template <class Column> void appendColumn(std::string& out, const Column& column) {
    out += '[';
    for (std::size_t i = 0; i < column.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        appendNumber(out, column[i]);
    }
    out += ']';
}

} // namespace

const std::string& trendItemsText() {
    // Built on the first call, which the language makes thread-safe, and kept until the program
    // ends, so the returned reference stays valid.
    static const std::string text = [] {
        nlohmann::ordered_json items = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < agent::kTrendItems.size(); ++i) {
            const agent::TrendItemInfo& info = agent::trendItemInfo(i);
            items.push_back({{"name", info.name},
                             {"label", info.label},
                             {"quantity", info.quantity},
                             {"phase", info.phase},
                             {"stat", info.stat},
                             {"unit", info.unit}});
        }
        return nlohmann::ordered_json{{"items", items}}.dump() + "\n";
    }();
    return text;
}

std::string trendColumnsText(const agent::TrendColumns& columns) {
    std::string out = "{\"items\":[";
    for (std::size_t i = 0; i < agent::kTrendItems.size(); ++i) {
        // Names go in unescaped, so an item name must hold no quote or backslash.
        out += i == 0 ? "\"" : ",\"";
        out += agent::kTrendItems[i];
        out += '"';
    }
    out += "],\"oldest\":";
    if (columns.oldestMs) {
        appendNumber(out, *columns.oldestMs);
    } else {
        out += "null";
    }
    // About 8 characters a value.
    out.reserve(out.size() + columns.epochMs.size() * (15 + 8 * columns.values.size()) + 64);
    out += ",\"times\":";
    appendColumn(out, columns.epochMs);
    out += ",\"values\":[";
    for (std::size_t i = 0; i < columns.values.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        appendColumn(out, columns.values[i]);
    }
    out += "]}\n";
    return out;
}

} // namespace kelvane::http
