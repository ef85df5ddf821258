/*
 * Writes readouts and energy counters as InfluxDB line protocol, one line per value. Both public
 * escape functions run through escaped and differ only in the characters that get a backslash;
 * escaped uses utf8SequenceLength to move on by whole characters. influxTagged works on finished
 * lines and depends on that escaping, because it takes the first unescaped space of a line as the
 * end of the series key.
 */
#include "recording/influx_line.h"

#include "measurement/image_items.h"

#include <charconv>

namespace kelvane::recording {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

// The length of the UTF-8 sequence at the start of text, 0 when it is none (a stray
// continuation byte, an overlong form, a surrogate, beyond U+10FFFF, or cut short).
std::size_t utf8SequenceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Read without a size check, so text must not be empty; escaped calls this only while text
    // remains.
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80; // the range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After E0, a second byte below A0 would be an overlong form; after ED, one above 9F would
        // be a surrogate.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 needs at least 90 to reach U+10000, and F4 may go no higher than 8F, which ends at
        // U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size is tested first, so byte(1) and the loop below stay inside text.
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

void appendHexEscape(std::string& out, unsigned char c) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
}

// Backslash before each special character; control characters (for which the protocol has no
// escape: a line feed would end the line) as \xHH; bytes that are no UTF-8 as U+FFFD; and a
// backslash that would end the text, where it would escape the separator after it, as \x5C.
std::string escaped(std::string_view text, std::string_view special) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = utf8SequenceLength(text);
        if (length == 0) {
            out += kReplacement;
            // Drops one byte only and tries again at the next, so valid text after a broken
            // sequence survives: E2 82 41 gives two replacements, then "A".
            text.remove_prefix(1);
            continue;
        }
        const auto c = static_cast<unsigned char>(text.front());
        if (c < 0x20 || c == 0x7F || (c == '\\' && text.size() == 1)) {
            appendHexEscape(out, c);
        } else {
            if (special.find(text.front()) != std::string_view::npos) {
                out += '\\';
            }
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

} // namespace

std::string influxMeasurementEscaped(std::string_view text) {
    return escaped(text, ", ");
}

std::string influxTagEscaped(std::string_view text) {
    return escaped(text, ",= ");
}

std::string influxTagged(std::string_view lines, std::string_view tags) {
    std::string out;
    // The factor is only a guess at the number of lines; with more of them the string simply
    // grows.
    out.reserve(lines.size() + tags.size() * 128);
    bool inKey = true;
    bool escape = false;
    for (const char c : lines) {
        if (inKey && !escape && c == ' ') {
            out += tags;
            inKey = false;
        }
        out += c;
        // A backslash that is itself escaped does not escape what follows, so a space after two
        // backslashes ends the key.
        escape = !escape && c == '\\';
        if (c == '\n') {
            inKey = true;
            escape = false;
        }
    }
    return out;
}

std::string influxLines(std::string_view analyzer, std::int64_t timestampNs,
                        const MeasurementImage& image) {
    const std::string analyzerTag = ",analyzer=" + influxTagEscaped(analyzer);
    const std::string stamp = " " + std::to_string(timestampNs) + "\n";
    std::string lines;
    for (const ImageItem& item : imageItems()) {
        const std::optional<std::string> value = itemExactNumber(item, image);
        if (!item.measured || !value) {
            continue;
        }
        lines += influxMeasurementEscaped("kelvane_" + std::string(item.quantity));
        lines += analyzerTag;
        // Phase and stat are added unescaped, so the item table must keep commas, spaces and
        // equals signs out of them. An empty one leaves out its tag.
        if (!item.phase.empty()) {
            lines += ",phase=";
            lines += item.phase;
        }
        if (!item.stat.empty()) {
            lines += ",stat=";
            lines += item.stat;
        }
        lines += " value=";
        lines += *value;
        lines += stamp;
    }
    return lines;
}

std::string influxEnergyLines(std::string_view analyzer, std::int64_t timestampNs,
                              const std::array<double, 4>& importWh,
                              const std::array<double, 4>& exportWh) {
    const std::string analyzerTag = ",analyzer=" + influxTagEscaped(analyzer);
    const std::string stamp = " " + std::to_string(timestampNs) + "\n";
    std::string lines;
    for (const bool imported : {true, false}) {
        const auto& values = imported ? importWh : exportWh;
        // Values are matched to phases by position, so both arrays must keep the order of
        // kPhaseChannels, which may have at most four entries.
        for (std::size_t i = 0; i < kPhaseChannels.size(); ++i) {
            char number[32];
            // Gives the shortest digits that read back as the same double, with "." in any locale.
            // It writes no terminating zero, hence the append up to written.ptr.
            const auto written = std::to_chars(number, number + sizeof number, values[i]);
            lines +=
                imported ? "kelvane_active_energy_import_wh" : "kelvane_active_energy_export_wh";
            lines += analyzerTag + ",phase=" + std::string(kPhaseChannels[i]) + " value=";
            lines.append(number, written.ptr);
            lines += stamp;
        }
    }
    return lines;
}

} // namespace kelvane::recording
