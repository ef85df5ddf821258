/*
 * Copies a TOML text byte by byte, tracking just enough syntax to tell strings, comments and the
 * rest apart, since each treats characters beyond ASCII differently. The loop in run picks a
 * handler by the opening bytes; the handler consumes its whole construct and leaves the position
 * after it. The handlers share the read position, the output and the fault. The first one to
 * return false ends the pass, with the fault already filled in.
 */
#include "tools/toml_text_guard.h"

#include <cstdio>

namespace kelvane::cli {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isAscii(char byte) {
    return static_cast<unsigned char>(byte) < 0x80;
}
bool isBlankOrLineEnd(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The length of the UTF-8 sequence at `at` and its code point; 0 where the bytes are no UTF-8
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t decodeUtf8(std::string_view text, std::size_t at, char32_t& value) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead >= 0xF8   ? 0
                               : lead >= 0xF0 ? 4
                               : lead >= 0xE0 ? 3
                               : lead >= 0xC0 ? 2
                                              : 0;
    // A stray continuation byte (0x80 to 0xBF) has length 0, and so has an ASCII byte, so callers
    // test isAscii first. The size test keeps the loop below inside the text when a sequence is
    // cut off at its end.
    if (length == 0 || at + length > text.size()) {
        return 0;
    }
    // Keeps the payload bits of the lead byte: 5, 4 or 3 for lengths 2, 3 and 4. E2 82 AC gives
    // 0x2, then 0x82, then 0x20AC.
    value = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (next & 0x3F);
    }
    // Smallest code point that needs each length, indexed by length. C1 81 decodes to 0x41, below
    // 0x80, so it is refused as overlong.
    constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    return length;
}

std::string codeText(char32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(value));
    return text;
}

std::string escapeText(char32_t value) {
    char text[16];
    if (value <= 0xFFFF) {
        std::snprintf(text, sizeof text, "\\u%04X", static_cast<unsigned>(value));
    } else {
        std::snprintf(text, sizeof text, "\\U%08X", static_cast<unsigned>(value));
    }
    return text;
}

class Rewriter {
  public:
    Rewriter(std::string_view text, std::string& out, TomlTextFault& fault)
        : text_(text), out_(out), fault_(fault) {}

    bool run() {
        out_.clear();
        out_.reserve(text_.size() + text_.size() / 8);
        if (text_.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
            // Moving the line start too makes column 1 the first byte after the mark.
            at_ = kByteOrderMark.size();
            lineStart_ = at_;
        }
        while (!atEnd()) {
            bool fine = true;
            // Three quotes are tested before one, as a single quote would match them as well and
            // read an empty string.
            if (startsWith("\"\"\"")) {
                fine = basicString("\"\"\"");
            } else if (startsWith("'''")) {
                fine = literalString("'''");
            } else if (startsWith("\"")) {
                fine = basicString("\"");
            } else if (startsWith("'")) {
                fine = literalString("'");
            } else if (startsWith("#")) {
                fine = comment();
            } else if (!isAscii(text_[at_])) {
                fine =
                    refuseCharacter("stands outside quotes; TOML takes it only in a quoted string");
            } else {
                copy(1);
            }
            if (!fine) {
                return false;
            }
        }
        return true;
    }

  private:
    bool atEnd() const { return at_ >= text_.size(); }
    bool startsWith(std::string_view what) const { return text_.substr(at_, what.size()) == what; }

    // Every newline must be passed through here, or line and column of a later fault are wrong.
    // Code that adds to the position directly does so only over bytes that hold no newline.
    void step() {
        if (text_[at_] == '\n') {
            ++line_;
            lineStart_ = at_ + 1;
        }
        ++at_;
    }
    void copy(std::size_t count) {
        for (std::size_t i = 0; i < count && !atEnd(); ++i) {
            out_ += text_[at_];
            step();
        }
    }

    bool refuse(std::string reason) {
        // The column counts bytes of the input, not of the rewritten text, so escapes written
        // earlier on the line do not shift it.
        fault_ = {line_, at_ - lineStart_ + 1, std::move(reason)};
        return false;
    }
    bool refuseCharacter(const std::string& what) {
        char32_t value = 0;
        if (decodeUtf8(text_, at_, value) == 0) {
            return refuseByte();
        }
        return refuse("the character " + codeText(value) + " " + what);
    }
    bool refuseByte() {
        char text[8];
        std::snprintf(text, sizeof text, "0x%02X",
                      static_cast<unsigned>(static_cast<unsigned char>(text_[at_])));
        return refuse(std::string("the byte ") + text + " is no UTF-8 (save the file as UTF-8)");
    }

    // The character beyond ASCII at the current place as its escape; false for no UTF-8.
    bool escapeCharacter() {
        char32_t value = 0;
        const std::size_t length = decodeUtf8(text_, at_, value);
        if (length == 0) {
            return refuseByte();
        }
        out_ += escapeText(value);
        at_ += length;
        return true;
    }

    bool comment() {
        while (!atEnd() && text_[at_] != '\n') {
            if (isAscii(text_[at_])) {
                copy(1);
                continue;
            }
            char32_t value = 0;
            const std::size_t length = decodeUtf8(text_, at_, value);
            if (length == 0) {
                return refuseByte();
            }
            // One mark per character, not per byte: a two-byte character leaves a single '?'.
            out_ += '?';
            at_ += length;
        }
        return true;
    }

    // A single-line string ends at its line's end too; the parser then says it is unterminated.
    bool stringGoesOn(std::string_view end) const {
        return !atEnd() && !startsWith(end) && (end.size() == 3 || text_[at_] != '\n');
    }

    bool basicString(std::string_view end) {
        copy(end.size());
        while (stringGoesOn(end)) {
            if (!isAscii(text_[at_])) {
                if (!escapeCharacter()) {
                    return false;
                }
                continue;
            }
            if (text_[at_] != '\\') {
                copy(1);
                continue;
            }
            // The backslash and the byte after it are copied as a pair, so in "a\"b" the escaped
            // quote is never taken for the string's end.
            copy(1);
            if (atEnd()) {
                break;
            }
            if (!isAscii(text_[at_])) {
                return refuseCharacter(
                    "after a backslash is no escape (write \\\\ for a backslash)");
            }
            if (end.size() == 3 && isBlankOrLineEnd(text_[at_])) {
                // A line-ending backslash: the blanks and line ends after it are kept as they are,
                // and what follows is a character of the string like any other.
                while (!atEnd() && isBlankOrLineEnd(text_[at_])) {
                    copy(1);
                }
                continue;
            }
            copy(1);
        }
        copy(closingQuotes(end));
        return true;
    }

    // At a multi-line string's end up to two quotes more are the string's own: """a"""" is a".
    std::size_t closingQuotes(std::string_view end) const {
        // For a single-line string the end is one byte; if the loop stopped at a newline instead,
        // that newline is what gets copied.
        if (end.size() < 3) {
            return end.size();
        }
        std::size_t run = 0;
        // Five is the three closing quotes plus the two that may belong to the string.
        while (at_ + run < text_.size() && text_[at_ + run] == end[0] && run < 5) {
            ++run;
        }
        return run;
    }

    // A literal string takes no escapes, so it is written as the basic string of the same value.
    bool literalString(std::string_view end) {
        const std::string quotes(end.size(), '"');
        out_ += quotes;
        at_ += end.size();
        while (stringGoesOn(end)) {
            const char c = text_[at_];
            if (!isAscii(c)) {
                if (!escapeCharacter()) {
                    return false;
                }
            } else if (c == '\\' || c == '"') {
                // Both characters are plain in a literal string but special in a basic one: 'C:\x'
                // becomes "C:\\x".
                out_ += '\\';
                copy(1);
            } else {
                copy(1);
            }
        }
        // Without a closing quote none is written, so the output stays unterminated as well.
        if (startsWith(end)) {
            const std::size_t run = closingQuotes(end);
            // '''a'''' has a run of 4, so one quote is content and the result is """a'""".
            out_.append(run - end.size(), '\''); // no escape needed in a basic string
            out_ += quotes;
            at_ += run;
        }
        return true;
    }

    std::string_view text_;
    // Must not be the string that text_ views, since run clears it before reading.
    std::string& out_;
    TomlTextFault& fault_;
    std::size_t at_ = 0;
    std::size_t line_ = 1;
    std::size_t lineStart_ = 0;
};

} // namespace

// On false, the output holds only the part rewritten before the fault; on true, the fault is left
// untouched.
bool asciiTomlText(std::string_view text, std::string& ascii, TomlTextFault& fault) {
    return Rewriter(text, ascii, fault).run();
}

} // namespace kelvane::cli
