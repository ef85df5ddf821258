/*
 * Turns the text of a simulator log back into bytes and images. readLogLines supplies the lines,
 * logEvent strips the leading time from each, and two readers build on that: servedImageSince
 * reassembles an image from the records sent, while drawnImage takes one from a single line's hex
 * field.
 */
#include "tests/windows/e2e/sim_log.h"

#include "protocol/line_record.h"
#include "tests/windows/host_paths.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kelvane::e2e {

std::vector<std::string> readLogLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream file(test::windowsPath(path), std::ios::binary);
    std::string line;
    // A file that did not open fails the first getline, which leaves the list empty. Binary mode
    // keeps each byte before the line feed as it was written.
    while (std::getline(file, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::uint8_t> unescapeLogText(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '<') {
            bytes.push_back(static_cast<std::uint8_t>(text[i++]));
            continue;
        }
        // Without a closing '>' end is npos: substr then takes the rest of the text as the name
        // and the step below ends the loop. As an example, "A<CR><0F>" gives 41 0D 0F.
        const std::size_t end = text.find('>', i);
        const std::string name = text.substr(i + 1, end - i - 1);
        if (name == "ESC") {
            bytes.push_back(0x1B);
        } else if (name == "CR") {
            bytes.push_back(0x0D);
        } else if (name == "LF") {
            bytes.push_back(0x0A);
        } else {
            bytes.push_back(static_cast<std::uint8_t>(std::strtoul(name.c_str(), nullptr, 16)));
        }
        i = end == std::string::npos ? text.size() : end + 1;
    }
    return bytes;
}

std::string logEvent(const std::string& line) {
    const std::size_t blank = line.find(' ');
    return blank == std::string::npos ? std::string() : line.substr(blank + 1);
}

std::optional<MeasurementImage> servedImageSince(const std::vector<std::string>& lines,
                                                 std::size_t from) {
    std::optional<std::size_t> start;
    // The scan runs to the end instead of stopping at the first match, so a later transfer
    // replaces an earlier one as the start.
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (logEvent(lines[i]) == "tx <ESC>M<CR><LF>") { // the transfer command's echo
            start = i + 1;
        }
    }
    if (!start) {
        return std::nullopt;
    }
    MeasurementImage image{};
    std::int32_t filled = 0;
    std::int32_t expectedSequence = 0;
    for (std::size_t i = *start; i < lines.size() && filled < kImageSize; ++i) {
        const std::string event = logEvent(lines[i]);
        if (event.rfind("tx :", 0) != 0) {
            continue; // commands received, busy replies
        }
        // Dropping three characters removes "tx " but keeps the colon, which belongs to the
        // record.
        const std::vector<std::uint8_t> record = unescapeLogText(event.substr(3));
        std::int32_t sequence = -1;
        // Each record is written behind the bytes already filled, with only the remaining room
        // offered. A repeated or skipped record breaks the sequence check and voids the whole
        // image.
        const std::int32_t count =
            parseLineRecord(record.data(), static_cast<std::int32_t>(record.size()), &sequence,
                            image.data() + filled, kImageSize - filled);
        if (count <= 0 || sequence != expectedSequence) {
            return std::nullopt;
        }
        filled += count;
        ++expectedSequence;
    }
    // Reached with too few bytes when the log ends in the middle of a transfer.
    if (filled != kImageSize) {
        return std::nullopt;
    }
    return image;
}

std::optional<std::optional<MeasurementImage>> drawnImage(const std::string& line) {
    std::istringstream fields(logEvent(line));
    std::string word, number, fault, whole, hex;
    // All five fields must be there; an incomplete transfer still passes because its "-" fills the
    // last one.
    if (!(fields >> word >> number >> fault >> whole >> hex) || word != "transfer") {
        return std::nullopt;
    }
    if (whole != "complete") {
        // The inner type is spelled out so that the outer optional holds a value; a plain nullopt
        // would say that the line is no transfer line.
        return std::optional<MeasurementImage>{};
    }
    // An image that does not parse counts as none, like an incomplete one.
    return std::optional<std::optional<MeasurementImage>>{imageFromHex(hex)};
}

} // namespace kelvane::e2e
