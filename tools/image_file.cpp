/*
 * Loads a measurement image into a local copy first and hands it over only when the file opened,
 * read without error and had exactly the right size.
 */
#include "tools/image_file.h"

#include "tools/argument_values.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kelvane::tools {

bool readImageFile(const std::string& path, MeasurementImage& image, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot open " + quoted(path) + ": " + std::strerror(errno);
        return false;
    }
    MeasurementImage read{};
    const std::size_t got = std::fread(read.data(), 1, read.size(), file);
    const bool failed = std::ferror(file) != 0;
    // fread stops at the image's size, so one more fgetc tells a file of 274 bytes from one of
    // 275, which is refused.
    const bool more = !failed && std::fgetc(file) != EOF;
    std::fclose(file);
    if (failed) {
        error = "cannot read " + quoted(path);
        return false;
    }
    if (got != read.size() || more) {
        error = quoted(path) + " is not an image: it must hold exactly " +
                std::to_string(kImageSize) + " bytes";
        return false;
    }
    image = read;
    return true;
}

} // namespace kelvane::tools
