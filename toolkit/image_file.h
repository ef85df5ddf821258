// The image as the tools take it: a file that holds exactly the 274 bytes of a measurement image
// and nothing else (kelvane-cli shows it, kelvane-sim serves it), or its 548 hexadecimal digits.
#pragma once

#include "measurement/measurement_image.h"

#include <string>
#include <string_view>

namespace kelvane::toolkit {

// Reads the regular file at path into image; on failure image is untouched and error says why.
bool readImageFile(const std::string& path, MeasurementImage& image, std::string& error);

// For the platform files' readImageFile: takes read as the image when exactly its size was read
// from path (got counts one byte beyond it when the file is longer); error says why not.
bool takeReadImage(const std::string& path, const MeasurementImage& read, std::size_t got,
                   MeasurementImage& image, std::string& error);

// Exactly 548 hexadecimal digits (either case), the high digit of each byte first; on failure
// image is untouched and error says what is wrong (how many characters are no digits).
bool parseImageHex(std::string_view text, MeasurementImage& image, std::string& error);

} // namespace kelvane::toolkit
