// The log file of watch (and of any command that records readouts): rows are appended, never
// truncated, so a restart adds to what is there, and the file only ever holds whole rows of
// one layout. Every guarantee lives in open and write, which all recording commands call.
#pragma once

#include "recording/device_names.h"
#include "recording/exit_codes.h"
#include "recording/formats.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kelvane::recording {

// What a log of one output format holds.
struct LogLayout {
    std::string_view name; // for messages: "CSV", "JSON", "hex"
    std::string header;    // the file's first line with its line feed; empty: rows only
    bool (*isRow)(std::string_view line); // a row of this layout (without its line feed)
};

// The layout of the rows that watch writes in format.
LogLayout logLayout(OutputFormat format);

// What the first line of an existing log says it is, for the message that refuses it: "a CSV
// log with other columns", "a JSON log", ...; empty when the line fits layout.
std::string logMismatch(std::string_view firstLine, const LogLayout& layout);

// Whose name a log has. Named: a path a person gave (watch's --log), taken as it is: a link is
// followed, a pipe or /dev/null takes the rows. Own: a file a daemon keeps in its own folder
// (serve's DIR/NAME.csv): never opened through a link (another user who may write the folder
// could point one anywhere), and a regular file only.
enum class LogKind : std::uint8_t { Named, Own };

class LogFile {
  public:
    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens path for appending (creating it). Under an exclusive lock, so that two writers
    // decide alike: a partial last row (the file does not end in a line feed) is cut off and
    // note says so; an empty file gets the layout's header; a file of another layout is
    // refused. A terminal device is refused with ExitCode::Usage, anything else that fails
    // with ExitCode::OtherError; error says why. named is how the refusals of the file name it,
    // before the path: the option that gave it ("--log").
    ExitCode open(const std::string& path, const LogLayout& layout, std::string& error,
                  std::string& note, std::string_view named = "--log",
                  LogKind kind = LogKind::Named);
    // Appends row (whole lines) with one write under the lock; when that fails or is short the
    // file is cut back to where it was, and error says why. A regular file found empty (cut to
    // nothing under the writer, as logrotate's copytruncate does) gets the header again first.
    bool write(const std::string& row, std::string& error);
    // Opens the same path afresh with the same checks, after the file was renamed away or
    // removed (a rotation); the file in use is kept when that fails.
    ExitCode reopen(std::string& error, std::string& note);

  private:
    // The platform's open file: a descriptor; on Windows an append handle for the rows and a
    // handle to lock, read and cut back the file with.
    struct OpenFile;
    struct OpenFileDeleter {
        void operator()(OpenFile* file) const;
    };

    std::unique_ptr<OpenFile, OpenFileDeleter> file_;
    bool regular_ = false; // a regular file: locked, checked and cut back; else just written
    std::string path_;
    LogLayout layout_;
    std::string named_; // how refusals name the file (see open)
    LogKind kind_ = LogKind::Named;
    std::string header_; // written before a row into an empty regular file
};

// For the platform files: a log's contents read through readAt(buffer, count, offset), which
// gives the count read (0 at the end) or -1.
using ReadAt = std::function<std::int64_t(char* buffer, std::size_t count, std::int64_t offset)>;
// The size up to and including the last line feed of a file of size bytes; -1 when it cannot
// be read.
std::int64_t wholeRowsSize(const ReadAt& readAt, std::int64_t size);
// For the platform files: an existing regular log held under its lock, through small calls;
// settleLockedLog decides what becomes of it.
struct LockedLog {
    ReadAt readAt;
    std::function<bool(std::int64_t size)> cutTo;        // false when it fails
    std::function<bool(std::string& error)> writeHeader; // into the empty file
    std::function<std::string()> lastFailure;            // the system's words for the last failure
};
// A partial last row (the file does not end in a line feed) is cut off and note says so; an
// empty file gets the layout's header; a file of another layout is refused. size is the file's.
ExitCode settleLockedLog(const LockedLog& log, std::int64_t size, const std::string& path,
                         const LogLayout& layout, std::string& error, std::string& note);
// The first line without its line feed, read up to 64 KiB (a CSV header and a JSON row are far
// shorter); false when it cannot be read.
bool readFirstLine(const ReadAt& readAt, std::string& line);

} // namespace kelvane::recording
