// Serves an AnalyzerModel on a pseudo-terminal from a thread of its own, optionally paced at a
// line rate so that timing is that of a real wire. Used by kelvane-sim, by `--simulate` of the
// command-line tool and by tests.
#pragma once

#include "sim/analyzer_model.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kelvane::sim {

struct PtyServerOptions {
    AnalyzerOptions analyzer;
    std::uint32_t baudRate = 0;  // 0: unpaced
    std::uint32_t bitsPerCharacter = 10; // start + data + parity + stop bits, e.g. 7E1 -> 10
    std::string logPath;         // when set: what was received and served, one line each
    std::string linkPath;        // when set: a symlink to the slave's path
};

class PtyServer {
public:
    // Opens the pseudo-terminal and starts serving; nullptr and error set on failure.
    static std::unique_ptr<PtyServer> start(const PtyServerOptions& options, std::string& error);
    ~PtyServer(); // stops the thread, closes the master, removes the link

    const std::string& slavePath() const;
    // The model, for inspection after the client is done (not while it talks).
    AnalyzerModel& model();
    // Makes the slave disappear (as an unplugged adapter) and, with reappear, come back.
    void vanish();
    void reappear();

private:
    PtyServer() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kelvane::sim
