// One readout in InfluxDB's line protocol: a line per measured item,
//   kelvane_<quantity>,analyzer=<name>[,phase=<phase>][,stat=<stat>] value=<number> <ns>
// with the tags of the agent's metrics and the value exactly as the analyzer sent it, in the
// item's unit (distortion in percent). Portable: no platform header.
#pragma once

#include "measurement/measurement_image.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane::recording {

// Backslash before the characters the line protocol gives a meaning to: in a measurement name
// commas and spaces, in tag keys and values commas, equals signs and spaces. The protocol has no
// escape for a line break or any other control character: they are written as \xHH, as is a
// backslash at the end (it would escape the separator after it); bytes that are no UTF-8
// become U+FFFD. InfluxDB takes every such text, whatever path a name came from.
std::string influxMeasurementEscaped(std::string_view text);
std::string influxTagEscaped(std::string_view text);

// Lines with tags added to each point's series: tags (",key=value..." already escaped) inserted
// where the series key ends, before the first space that no backslash escapes.
std::string influxTagged(std::string_view lines, std::string_view tags);

// The lines of one whole readout, each ending in "\n", stamped with the readout's time in
// nanoseconds since 1970. An item whose value single precision cannot hold has no number the
// protocol could carry and gives no line.
std::string influxLines(std::string_view analyzer, std::int64_t timestampNs,
                        const MeasurementImage& image);
inline std::string influxLines(std::string_view analyzer,
                               std::chrono::system_clock::time_point readAt,
                               const MeasurementImage& image) {
    return influxLines(
        analyzer,
        std::chrono::duration_cast<std::chrono::nanoseconds>(readAt.time_since_epoch()).count(),
        image);
}

// The agent's energy counters in Wh, per phase (l1, l2, l3, sum), as lines
//   kelvane_active_energy_import_wh,analyzer=<name>,phase=<phase> value=<Wh> <ns>
// and the same for export.
std::string influxEnergyLines(std::string_view analyzer, std::int64_t timestampNs,
                              const std::array<double, 4>& importWh,
                              const std::array<double, 4>& exportWh);

} // namespace kelvane::recording
