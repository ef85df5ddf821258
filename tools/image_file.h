// The image as the tools take it: a file that holds exactly the 274 bytes of a measurement image
// and nothing else (kelvane-cli shows it, kelvane-sim serves it), or its 548 hexadecimal digits.
#pragma once

#include "measurement/measurement_image.h"

#include <string>
#include <string_view>

namespace kelvane::tools {

// Reads the regular file at path into image; on failure image is untouched and error says why.
bool readImageFile(const std::string& path, MeasurementImage& image, std::string& error);

// Exactly 548 hexadecimal digits (either case), the high digit of each byte first; on failure
// image is untouched and error says what is wrong (how many characters are no digits).
bool parseImageHex(std::string_view text, MeasurementImage& image, std::string& error);

} // namespace kelvane::tools
