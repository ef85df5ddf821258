// A secret (a password, a token) kept in a file of its own, so that it never stands on a command
// line or in the config file that names it. POSIX: the file's permissions are looked at.
#pragma once

#include <optional>
#include <string>

namespace kelvane::publish {

// The first line of the file, without its line end. Nothing and error set when it cannot be read
// or the line is empty; warning set when users other than its owner may read it. what names the
// file in both ("the MQTT password file").
std::optional<std::string> readSecretFile(const std::string& path, const std::string& what,
                                          std::string& warning, std::string& error);

} // namespace kelvane::publish
