// One reader for a small file that a user names (serve's config file, the web config and the
// files it names, a secret file, an energy state file): judged by its kind before anything can
// wait on it, opened without waiting, and read within a bound given per use. Only a regular file
// is read: a FIFO would wait for a writer (a service would hang before its first message), a
// device such as /dev/zero never ends, a directory holds no text. Bytes only: what they mean is
// the caller's. The system calls per platform in small_file_posix.cpp and small_file_win32.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane::toolkit {

// What the file is to the user, for every message about it, and how large it may be.
struct SmallFile {
    std::string_view what; // "the config file", "cert_file"
    std::size_t maxBytes;
};

enum class ReadOutcome : std::uint8_t { Read, Missing, TooLarge, Failed };

// The whole file at path into contents. Anything but Read sets error to one line naming the file
// by what and path: "cannot open the config file 'x': No such file or directory", "the config
// file 'x' is a FIFO, not a regular file", "... is larger than 1 MiB", "cannot read ...".
ReadOutcome readSmallFile(const std::string& path, const SmallFile& file, std::string& contents,
                          std::string& error);

// The same judgement for a file that a library opens by its path (the kind, the bound, readable):
// true when readSmallFile would read it, else false and error as readSmallFile sets it.
bool judgeSmallFile(const std::string& path, const SmallFile& file, std::string& error);

// The kinds of file that are not read, as the messages name them.
enum class FileKind : std::uint8_t {
    Regular,
    Directory,
    Fifo,
    CharacterDevice,
    BlockDevice,
    Socket,
    Other
};
std::string_view fileKindText(FileKind kind); // "a FIFO"

// The messages of readSmallFile, for its platform parts.
std::string fileOpenFailure(const std::string& path, const SmallFile& file,
                            const std::string& reason);
std::string fileReadFailure(const std::string& path, const SmallFile& file,
                            const std::string& reason);
std::string fileKindFailure(const std::string& path, const SmallFile& file, FileKind kind);
std::string fileSizeFailure(const std::string& path, const SmallFile& file);

} // namespace kelvane::toolkit
