// Small files that must survive a crash or a power cut whole: written to a temporary file beside
// the target, flushed to the disk, then renamed over the target (and on POSIX the folder flushed
// too), so the target holds either the old contents or the new, never a mix. The system calls
// per platform in durable_file_posix.cpp and durable_file_win32.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane::toolkit {

// The temporary file used on the way: path + ".tmp". It is always made anew (O_EXCL), never
// written through: anything found at the name (the rest of a crash, or a link another user
// planted) is removed first, a link itself and not its target; kCreateAttempts tries in all.
std::string temporaryPathOf(const std::string& path);
inline constexpr int kCreateAttempts = 3;

// True once contents are on the disk under path; else false and error says what failed (the
// target is then untouched).
bool writeFileDurably(const std::string& path, std::string_view contents, std::string& error);

enum class ReadOutcome : std::uint8_t { Read, Missing, TooLarge, Failed };
// Reads the whole file at path if it holds at most maxBytes; error says why not (for TooLarge
// and Failed).
ReadOutcome readSmallFile(const std::string& path, std::size_t maxBytes, std::string& contents,
                          std::string& error);

// Renames from to to, replacing to; false and error set when that fails.
bool renameFile(const std::string& from, const std::string& to, std::string& error);

} // namespace kelvane::toolkit
