/*
 * Words the messages about small files in one place, so that they read the same whichever platform
 * part reports them. Each combines what the caller calls the file with its quoted path, and adds a
 * system reason, a kind or the size bound. The one function that touches a file does so through
 * readSmallFile.
 */
#include "toolkit/small_file.h"

#include "toolkit/argument_values.h"

namespace kelvane::toolkit {

namespace {

// 1 MiB, 64 KiB, 100 bytes.
std::string byteCountText(std::size_t bytes) {
    constexpr std::size_t kKiB = 1024;
    // A larger unit is used only when it divides evenly, so no bound is rounded: 1114112 becomes
    // "1088 KiB" and 1536 stays "1536 bytes".
    if (bytes >= kKiB * kKiB && bytes % (kKiB * kKiB) == 0) {
        return std::to_string(bytes / (kKiB * kKiB)) + " MiB";
    }
    if (bytes >= kKiB && bytes % kKiB == 0) {
        return std::to_string(bytes / kKiB) + " KiB";
    }
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string named(const std::string& path, const SmallFile& file) {
    return std::string(file.what) + " " + quoted(path);
}

} // namespace

bool judgeSmallFile(const std::string& path, const SmallFile& file, std::string& error) {
    std::string contents;
    // Reads the whole file and drops the contents, so a read error counts as well as a wrong kind
    // or size.
    return readSmallFile(path, file, contents, error) == ReadOutcome::Read;
}

std::string_view fileKindText(FileKind kind) {
    switch (kind) {
    case FileKind::Regular:
        return "a regular file";
    case FileKind::Directory:
        return "a directory";
    case FileKind::Fifo:
        return "a FIFO";
    case FileKind::CharacterDevice:
        return "a character device";
    case FileKind::BlockDevice:
        return "a block device";
    case FileKind::Socket:
        return "a socket";
    case FileKind::Other:
    // Also covers values outside the enumerators, so each path returns a text.
    default:
        return "a special file";
    }
}

std::string fileOpenFailure(const std::string& path, const SmallFile& file,
                            const std::string& reason) {
    return "cannot open " + named(path, file) + ": " + reason;
}

std::string fileReadFailure(const std::string& path, const SmallFile& file,
                            const std::string& reason) {
    return "cannot read " + named(path, file) + ": " + reason;
}

std::string fileKindFailure(const std::string& path, const SmallFile& file, FileKind kind) {
    return named(path, file) + " is " + std::string(fileKindText(kind)) + ", not a regular file";
}

std::string fileSizeFailure(const std::string& path, const SmallFile& file) {
    return named(path, file) + " is larger than " + byteCountText(file.maxBytes);
}

} // namespace kelvane::toolkit
