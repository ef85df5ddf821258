// A secret (a password, a token) kept in a file of its own, so that it never stands on a command
// line or in the config file that names it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::publish {

// A password or a token is one line; a larger file is not a secret file.
inline constexpr std::size_t kMaxSecretFileBytes = 64 * 1024;

// The secret in a secret file's bytes, read as Windows' editors and shells write them too: a
// UTF-8 byte order mark is dropped, UTF-16 with its mark (little or big endian: PowerShell 5.1's
// `>` and Out-File) is read as such; the first line is taken without its line end (LF or CR LF)
// and without the blanks (spaces, tabs) before it, as cmd's `echo pw > f` leaves one there: a
// secret that ends in a blank comes from the environment. false and problem set ("holds nothing
// on its first line") when the line is empty or a UTF-16 character of it is broken.
bool secretFromFileBytes(std::string_view bytes, std::string& secret, std::string& problem);

// The secret of the file (secretFromFileBytes) into out. False and error set when it cannot be
// read (toolkit/small_file.h: a regular file of at most kMaxSecretFileBytes) or holds no secret;
// warning set when users other than its owner may read it. what names the file in both ("the
// MQTT password file").
bool readSecretFile(const std::string& path, const std::string& what, std::string& out,
                    std::string& warning, std::string& error);

// The secret from the environment variable (as UTF-8, toolkit/environment.h) when it is set and
// not empty, else from file when one is named, else none (secret left empty). false and error
// set when the file cannot be read; warning set as readSecretFile sets it.
bool secretFromEnvironmentOrFile(const char* variable, const std::string& file,
                                 const std::string& what, std::optional<std::string>& secret,
                                 std::string& warning, std::string& error);

// Whether users other than the file's owner may read it: its mode bits on POSIX; on Windows, whose
// access lists say more than a mode, nothing is judged (false).
bool othersMayRead(const std::string& path);

} // namespace kelvane::publish
