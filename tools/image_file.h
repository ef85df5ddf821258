// The image file that kelvane-cli shows and kelvane-sim serves: exactly the 274 bytes of a
// measurement image and nothing else.
#pragma once

#include "measurement/measurement_image.h"

#include <string>

namespace kelvane::tools {

// Reads the file at path into image; on failure image is untouched and error says why.
bool readImageFile(const std::string& path, MeasurementImage& image, std::string& error);

} // namespace kelvane::tools
