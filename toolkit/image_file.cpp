/*
 * Obtains a measurement image either from a file or from typed hexadecimal text, and accepts it
 * only at its exact size. readImageFile drives an ImageSource, open first and then read until the
 * end, and turns its results into messages; the source closes its handle when it goes out of
 * scope. Both readers assign image as their last step, so a failure leaves the caller's image as
 * it was.
 */
#include "toolkit/image_file.h"

#include "measurement/hex_digits.h"
#include "toolkit/argument_values.h"

namespace kelvane::toolkit {

bool readImageFile(const std::string& path, MeasurementImage& image, std::string& error) {
    ImageSource source;
    std::string systemError;
    switch (source.open(path, systemError)) {
    case ImageSource::Opened::Ok:
        break;
    case ImageSource::Opened::NotRegular:
        error = quoted(path) + " is not a regular file";
        return false;
    case ImageSource::Opened::Failed:
    default:
        error = "cannot open " + quoted(path) + ": " + systemError;
        return false;
    }
    MeasurementImage read{};
    std::size_t got = 0;
    // One byte more than an image, to see that nothing follows.
    std::uint8_t extra = 0;
    // A read may deliver less than asked for, so got adds up the parts. Once 274 bytes are in, one
    // more pass reads into extra: 0 ends the loop with got at 274, while a further byte makes it
    // 275 and the file is refused.
    while (got <= read.size()) {
        std::uint8_t* into = got < read.size() ? read.data() + got : &extra;
        const std::size_t room = got < read.size() ? read.size() - got : 1;
        const std::int64_t part = source.read(into, room, systemError);
        if (part < 0) {
            error = "cannot read " + quoted(path) + ": " + systemError;
            return false;
        }
        if (part == 0) {
            break;
        }
        got += static_cast<std::size_t>(part);
    }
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
        // The && keeps wrong from counting valid digits; first is set only at the first bad
        // character, while wrong is still 0.
        if (typedHexDigitValue(text[i]) < 0 && wrong++ == 0) {
            first = i;
        }
    }
    const auto characters = [](std::size_t count) {
        return std::to_string(count) + (count == 1 ? " character" : " characters");
    };
    // The length is judged before the digits, so a text with both faults is reported by its
    // length.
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
    // The result is dereferenced unchecked, which relies on the length and digit tests above.
    image = *imageFromHex(text);
    return true;
}

} // namespace kelvane::toolkit
