// The TOML parser's Unicode whitespace table runs onto a point it marks unreachable for many
// characters beyond ASCII (U+00A1 and up among them) whenever it asks whether one is a blank:
// where a key or value may end, after a backslash, and in its look-ahead past a bad value. That
// is undefined behaviour, not an error, so no character beyond ASCII ever reaches it: the config
// text is rewritten first into one of the same meaning in ASCII.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane::cli {

struct TomlTextFault {
    std::size_t line = 0;   // 1-based
    std::size_t column = 0; // 1-based, in bytes
    std::string reason;
};

// Rewrites `text` so that it holds ASCII only and means the same TOML: inside a basic string
// every character beyond ASCII becomes its \u or \U escape, a literal string becomes the basic
// string of the same value, a comment loses its characters beyond ASCII. Refused (false, with
// the fault) where such a character cannot be TOML: outside quotes and comments, or right after a
// backslash; and a byte that is no UTF-8. A byte order mark at the very start is dropped.
// Lines stay where they are, so the parser's line numbers still point into the file.
bool asciiTomlText(std::string_view text, std::string& ascii, TomlTextFault& fault);

} // namespace kelvane::cli
