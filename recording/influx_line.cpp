#include "recording/influx_line.h"

#include "measurement/image_items.h"

namespace kelvane::recording {

namespace {

std::string escaped(std::string_view text, std::string_view special) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (special.find(c) != std::string_view::npos) {
            out += '\\';
        }
        out += c;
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

} // namespace kelvane::recording
