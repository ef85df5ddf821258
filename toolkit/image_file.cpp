#include "toolkit/image_file.h"

#include "measurement/hex_digits.h"
#include "toolkit/argument_values.h"

namespace kelvane::toolkit {

bool takeReadImage(const std::string& path, const MeasurementImage& read, std::size_t got,
                   MeasurementImage& image, std::string& error) {
    if (got != read.size()) {
        error = quoted(path) + " is not an image: it must hold exactly " +
                std::to_string(kImageSize) + " bytes";
        return false;
    }
    image = read;
    return true;
}

bool parseImageHex(std::string_view text, MeasurementImage& image, std::string& error) {
    constexpr std::size_t kDigits = 2 * kImageSize;
    std::size_t wrong = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (typedHexDigitValue(text[i]) < 0 && wrong++ == 0) {
            first = i;
        }
    }
    const auto characters = [](std::size_t count) {
        return std::to_string(count) + (count == 1 ? " character" : " characters");
    };
    if (text.size() != kDigits) {
        error = "needs exactly " + std::to_string(kDigits) + " hexadecimal digits, got " +
                characters(text.size());
        return false;
    }
    if (wrong > 0) {
        error =
            characters(wrong) +
            (wrong == 1 ? " that is not a hexadecimal digit" : " that are not hexadecimal digits") +
            " (the first, character " + std::to_string(first + 1) + ": " +
            quoted(text.substr(first, 1)) + ")";
        return false;
    }
    image = *imageFromHex(text);
    return true;
}

} // namespace kelvane::toolkit
