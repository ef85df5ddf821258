// Serves an AnalyzerModel on a pseudo-terminal from a thread of its own, optionally paced at a
// line rate so that timing is that of a real wire. Used by kelvane-sim, by `--simulate` of the
// command-line tool and by tests.
//
// Pacing (baudRate above 0): every character takes bitsPerCharacter / baudRate seconds on the
// wire, both ways. A command is complete only once its last character would have arrived, the
// reply starts then (or when the previous reply has left, if later), and its characters are
// handed to the client one by one at the line rate, on absolute deadlines of a monotonic clock.
// Input is read at once whatever the pacing, so nothing the client writes is lost.
//
// The server keeps a descriptor of the slave open itself, so a client may close and reopen the
// slave at will. The terminal is raw (no echo, no CR/LF translation).
#pragma once

#include "sim/analyzer_model.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kelvane::sim {

struct PtyServerOptions {
    AnalyzerOptions analyzer;
    std::uint32_t baudRate = 0;          // 0: unpaced
    std::uint32_t bitsPerCharacter = 10; // start + data + parity + stop bits, e.g. 7E1 -> 10
    std::string logPath;                 // when set: what was received and served, one line each
    bool wallClockLog = false;           // stamps from the wall clock, and "sent" lines
    std::string linkPath;                // when set: a symlink to the slave's path
};

// Log lines: seconds since the server started (with wallClockLog: since the Unix epoch, to the
// microsecond), a blank, then one of
//   "rx <text>"   a line received (up to LF, or 64 bytes of noise),
//   "tx <text>"   a reply served,
//   "tx -"        a command that got no reply,
//   "tx dropped, <n> bytes queued"  a reply that did not fit the queue,
//   "close, <n> bytes dropped"  a client closed the terminal with replies still queued,
//   "open <path>", "vanish", "reappear <path>",
//   "sent"        with wallClockLog only: the last queued character has just been handed to the
//                 terminal (the end of a reply on the wire),
//   "transfer ..."  in the random mode, a readout's draw as describePlan gives it, before the
//                 received command that began the readout.
// In <text> printable characters other than '<' stand as they are, every other byte as <ESC>,
// <CR>, <LF> or <xx> (two hexadecimal digits).
std::string describeBytes(const std::uint8_t* bytes, std::size_t count);

// Replies waiting for a client that does not read are kept up to this many bytes; a reply that
// does not fit is dropped.
inline constexpr std::size_t kMaxQueuedOutput = 4096;

class PtyServer {
  public:
    // Opens the pseudo-terminal and starts serving; nullptr and error set on failure. An
    // existing linkPath is replaced only if it is a symbolic link.
    static std::unique_ptr<PtyServer> start(const PtyServerOptions& options, std::string& error);
    ~PtyServer(); // stops the thread, closes the master, removes the link
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    // The slave's path; it changes with reappear. Not to be called while vanish or reappear runs.
    const std::string& slavePath() const;
    // The model; it may be inspected while the server serves.
    AnalyzerModel& model();
    // Why the log could not be written (a full disk, a device that takes nothing), once that
    // happened: the log then ends there and whoever runs the server is to stop and say so.
    std::optional<std::string> logError() const;
    // Makes the slave disappear (as an unplugged adapter: the master closes, a client's reads
    // and writes fail, the link is removed) and, with reappear, come back as a new pseudo-
    // terminal with the link pointing to it. The model and its state survive. reappear returns
    // false and sets error when no new pseudo-terminal could be opened.
    void vanish();
    bool reappear(std::string& error);

  private:
    PtyServer() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kelvane::sim
