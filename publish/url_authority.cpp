/*
 * Splits the authority of a URL from the outside in: the path is cut off first, then the user
 * before the last '@', then the host, and what remains must be a port. The parts gather in a local
 * value that is moved to the caller only at the end, so a failure leaves out as it was.
 * authorityText is the way back from host and port to text.
 */
#include "publish/url_authority.h"

#include <cctype>

namespace kelvane::publish {

namespace {

bool hostCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

} // namespace

bool parseUrlAuthority(std::string_view text, const UrlForm& form, UrlAuthority& out,
                       std::string& error) {
    const std::string url = "the " + std::string(form.urlName) + " URL";
    UrlAuthority authority;
    std::string_view rest = text;
    if (form.pathAllowed) {
        const std::size_t slash = rest.find('/');
        if (slash != std::string_view::npos) {
            // This is a view into text, not a copy, so the caller's text must outlive it. Where no
            // path is allowed, a '/' stays in and fails the checks below.
            authority.rest = rest.substr(slash);
            rest = rest.substr(0, slash);
        }
    }
    // The last '@' separates, so a@b@host has the user a@b.
    const std::size_t at = rest.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view user = rest.substr(0, at);
        // The message leaves out the user part, because what follows the ':' would be a password.
        if (user.find(':') != std::string_view::npos) {
            error = "a password does not belong in " + url +
                    " (anyone on the machine can read a command line): " +
                    std::string(form.passwordHint);
            return false;
        }
        if (user.empty()) {
            error = url + " has an empty user name before '@'";
            return false;
        }
        for (const char c : user) {
            if (std::iscntrl(static_cast<unsigned char>(c)) != 0 || c == '/') {
                error = "the " + std::string(form.urlName) +
                        " user name holds a character that cannot be part of it";
                return false;
            }
        }
        authority.user = std::string(user);
        rest = rest.substr(at + 1);
    }
    std::string_view afterHost;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            error = url + "'s IPv6 address lacks its closing ']'";
            return false;
        }
        authority.host = std::string(rest.substr(1, close - 1));
        // The colons of the address lie inside the brackets, so only what follows ']' can be the
        // port.
        afterHost = rest.substr(close + 1);
        // This checks the characters only, not whether the address is well formed.
        for (const char c : authority.host) {
            if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.') {
                error = url + "'s address in brackets is no IPv6 address";
                return false;
            }
        }
    } else {
        const std::size_t colon = rest.find(':');
        authority.host = std::string(rest.substr(0, colon));
        // The ':' is kept, so a host with a bare ':' is told from one without a port and refused
        // below.
        afterHost = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
        for (const char c : authority.host) {
            if (!hostCharacter(c)) {
                error = url + " may hold only " + std::string(form.shape) + ", and '" +
                        authority.host + "' is no host name";
                return false;
            }
        }
    }
    if (authority.host.empty()) {
        error = url + " names no host";
        return false;
    }
    if (!afterHost.empty()) {
        std::uint32_t port = 0;
        const std::string_view digits = afterHost.substr(1);
        for (const char c : digits) {
            // Testing the value before each further digit keeps it from overflowing: 700000 stops
            // at its sixth digit, with 70000 reached. 70000 itself leaves the loop whole and is
            // caught by the range check after it.
            if (c < '0' || c > '9' || port > 65535) {
                port = 0;
                break;
            }
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
        }
        // After brackets anything may follow, so [::1]x80 fails here on its 'x'. Port 0 also
        // stands for no digits or a wrong one.
        if (afterHost.front() != ':' || port == 0 || port > 65535) {
            error = url + "'s port must be a number from 1 to 65535, after the host's ':'";
            return false;
        }
        authority.port = static_cast<std::uint16_t>(port);
    }
    out = std::move(authority);
    return true;
}

std::string authorityText(const std::string& host, std::uint16_t port) {
    // A parsed name cannot hold a ':', so one marks an IPv6 address: ::1 with 1883 gives
    // [::1]:1883.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

} // namespace kelvane::publish
