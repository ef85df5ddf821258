// The image as the tools take it: a file that holds exactly the 274 bytes of a measurement image
// and nothing else (kelvane-cli shows it, kelvane-sim serves it), or its 548 hexadecimal digits.
#pragma once

#include "measurement/measurement_image.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane::toolkit {

// Reads the regular file at path into image; on failure image is untouched and error says why.
bool readImageFile(const std::string& path, MeasurementImage& image, std::string& error);

// For the platform files (image_file_posix.cpp, image_file_win32.cpp): a file opened for reading
// without waiting on a FIFO or a device; readImageFile holds what is taken and what is said.
class ImageSource {
  public:
    enum class Opened : std::uint8_t { Ok, NotRegular, Failed };
    ImageSource() = default;
    ~ImageSource();
    ImageSource(const ImageSource&) = delete;
    ImageSource& operator=(const ImageSource&) = delete;

    // Opens path; Failed with the system's text in systemError.
    Opened open(const std::string& path, std::string& systemError);
    // The count read into buffer, 0 at the end, -1 with the system's text in systemError.
    std::int64_t read(std::uint8_t* buffer, std::size_t room, std::string& systemError);

  private:
    std::intptr_t handle_ = -1; // a descriptor; on Windows a HANDLE
};

// Exactly 548 hexadecimal digits (either case), the high digit of each byte first; on failure
// image is untouched and error says what is wrong (how many characters are no digits).
bool parseImageHex(std::string_view text, MeasurementImage& image, std::string& error);

} // namespace kelvane::toolkit
