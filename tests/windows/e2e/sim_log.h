// kelvane-sim's log as the driver reads it back: the lines of one run, the image a transfer
// served. Log lines are "<seconds> <event>": "rx <text>" or "tx <text>", with <ESC>, <CR>, <LF>
// and <xx> standing for bytes that are not printed as they are, and in the random-fault mode
// "transfer <n> <fault> <complete|incomplete> <image hex or ->" for every readout's draw.
#pragma once

#include "measurement/measurement_image.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::e2e {

// The log's lines so far (a host path); none when it cannot be read.
std::vector<std::string> readLogLines(const std::string& path);

// The bytes a logged <text> stands for.
std::vector<std::uint8_t> unescapeLogText(const std::string& text);

// The text after "<seconds> " of a log line.
std::string logEvent(const std::string& line);

// The image that the last transfer started at or after log line `from` served, rebuilt from its
// records: present only when all 274 bytes went out in good records with the sequence numbers
// 0, 1, 2, ... (a transfer broken by a fault served no whole image).
std::optional<MeasurementImage> servedImageSince(const std::vector<std::string>& lines,
                                                 std::size_t from);

// The image of a "transfer <n> <fault> complete <hex>" line; an empty inner value for an
// incomplete transfer (or an image that does not parse), nothing for another line.
std::optional<std::optional<MeasurementImage>> drawnImage(const std::string& line);

} // namespace kelvane::e2e
