/*
 * Gets a secret from an environment variable or, failing that, from the first line of a file. The
 * bytes pass from the size-limited read through decoding and trimming, and reach the caller's
 * variable only once they proved usable. Each step that fails returns false with a text that the
 * step above completes or hands on.
 */
#include "publish/secret_file.h"

#include "toolkit/argument_values.h"
#include "toolkit/environment.h"
#include "toolkit/small_file.h"
#include "toolkit/utf8.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace kelvane::publish {

namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LittleMark = "\xFF\xFE";
constexpr std::string_view kUtf16BigMark = "\xFE\xFF";

// The first line of UTF-16 text after its mark, as UTF-8 without its line feed; false when a
// character of it is broken (half a unit, a surrogate without its pair).
bool firstUtf16Line(std::string_view bytes, bool bigEndian, std::string& line) {
    const auto unitAt = [&](std::size_t i) {
        const auto first = static_cast<unsigned char>(bytes[i]);
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char16_t>(bigEndian ? (first << 8) | second : (second << 8) | first);
    };
    line.clear();
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        // An odd byte is left over, half a unit. This is only reached when no line feed came
        // before it, so damage after the first line does not matter.
        if (i + 1 >= bytes.size()) {
            return false;
        }
        const char16_t unit = unitAt(i);
        if (unit == u'\n') {
            return true;
        }
        // A low surrogate is valid only after a high one, and the branch below consumes those
        // pairs whole.
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 3 >= bytes.size()) {
                return false;
            }
            const char16_t low = unitAt(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            // The extra step of 2 then skips the low half.
            toolkit::appendUtf8(line, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (low - 0xDC00));
            i += 2;
            continue;
        }
        toolkit::appendUtf8(line, unit);
    }
    return true;
}

} // namespace

bool secretFromFileBytes(std::string_view bytes, std::string& secret, std::string& problem) {
    secret.clear();
    if (bytes.starts_with(kUtf16LittleMark) || bytes.starts_with(kUtf16BigMark)) {
        if (!firstUtf16Line(bytes.substr(2), bytes.starts_with(kUtf16BigMark), secret)) {
            problem = "is UTF-16 with a broken character on its first line";
            // The characters before the broken one were already appended, so the partial secret is
            // dropped.
            secret.clear();
            return false;
        }
    } else {
        if (bytes.starts_with(kUtf8Mark)) {
            bytes.remove_prefix(kUtf8Mark.size());
        }
        // Without a line feed find gives npos, and the whole text is the line.
        secret = std::string(bytes.substr(0, bytes.find('\n')));
    }
    // The line end's CR, and the blanks before it that cmd's `echo pw > f` writes.
    while (!secret.empty() &&
           (secret.back() == '\r' || secret.back() == ' ' || secret.back() == '\t')) {
        secret.pop_back();
    }
    // Tested after trimming, so a line of blanks alone counts as empty too.
    if (secret.empty()) {
        problem = "holds nothing on its first line";
        return false;
    }
    return true;
}

bool readSecretFile(const std::string& path, const std::string& what, std::string& out,
                    std::string& warning, std::string& error) {
    std::string bytes;
    if (toolkit::readSmallFile(path, {what, kMaxSecretFileBytes}, bytes, error) !=
        toolkit::ReadOutcome::Read) {
        return false;
    }
    std::string secret;
    std::string problem;
    if (!secretFromFileBytes(bytes, secret, problem)) {
        // problem is worded as the end of this sentence, whose subject is the quoted path.
        error = what + " " + toolkit::quoted(path) + " " + problem;
        return false;
    }
    // Only a warning: the secret is still used. It is set only for a file that did yield one.
    if (othersMayRead(path)) {
        warning = what + " " + toolkit::quoted(path) +
                  " may be read by other users; make it private (chmod 600)";
    }
    out = std::move(secret);
    return true;
}

bool secretFromEnvironmentOrFile(const char* variable, const std::string& file,
                                 const std::string& what, std::optional<std::string>& secret,
                                 std::string& warning, std::string& error) {
    // The variable wins, and the file is then not even opened, so its faults and its permissions
    // go unreported.
    if (std::optional<std::string> value = toolkit::environmentText(variable)) {
        secret = std::move(value);
        return true;
    }
    // Having no secret at all is a success; the caller tells it from secret, which is not assigned
    // here.
    if (file.empty()) {
        return true;
    }
    std::string read;
    if (!readSecretFile(file, what, read, warning, error)) {
        return false;
    }
    secret = std::move(read);
    return true;
}

} // namespace kelvane::publish
