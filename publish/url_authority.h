// The [USER@]HOST[:PORT] part of the URLs that name the servers the agent publishes to, read
// with the same rules and words for each. Portable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::publish {

struct UrlAuthority {
    std::string user; // empty: none
    std::string host; // an IPv6 address without its brackets
    std::optional<std::uint16_t> port;
    std::string_view rest; // from the first '/' after the authority when a path is allowed
};

struct UrlForm {
    std::string_view urlName; // "MQTT": messages say "the MQTT URL"
    std::string_view shape;   // "[USER@]HOST[:PORT]", the form told when a host is wrong
    std::string passwordHint; // where a password belongs instead: "set KELVANE_..."
    bool pathAllowed = false;
};

// text after the scheme's "://". False when malformed (out untouched), with error saying why; a password is
// refused without repeating it.
bool parseUrlAuthority(std::string_view text, const UrlForm& form, UrlAuthority& out,
                       std::string& error);
// host:port with [] around an IPv6 address.
std::string authorityText(const std::string& host, std::uint16_t port);

} // namespace kelvane::publish
