// Where readouts wait for InfluxDB beyond memory: a bounded spool of segment files in the state
// folder, kept across restarts and a kill -9, sent oldest first when the database returns.
//
// A segment (influx-spool-NNNNNNNNNN, numbered in the order written) is a run of records, each a
// readout's lines as one gzip member behind a header:
//   "KVS1", a sent flag (0 or 1), three zero bytes, the member's length, the readout's points and
//   the member's CRC-32, each 4 bytes little-endian.
// A batch posts its records' members one after the other (a body of several gzip members, which
// InfluxDB reads as one text), so a readout goes out again byte for byte as it first would have.
// Once InfluxDB took a batch its records are flagged sent in place; a segment whose records are
// all sent is removed. A record torn by a crash (short, or its CRC wrong) ends its segment's
// reading; new records always go to a new segment after a start. When the spool would outgrow
// its capacity, its oldest segments are dropped and their unsent points counted.
//
// Files are created with O_EXCL and opened without following a link (the platform's calls in
// influx_spool_posix.cpp and influx_spool_win32.cpp). Used by one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::publish {

inline constexpr std::string_view kInfluxSpoolPrefix = "influx-spool-";

// The platform's side: one segment file.
class SpoolFile {
  public:
    virtual ~SpoolFile() = default;
    virtual bool append(std::string_view bytes, std::string& error) = 0;
    virtual bool writeAt(std::uint64_t offset, std::string_view bytes, std::string& error) = 0;
    virtual bool readAt(std::uint64_t offset, std::size_t length, std::string& out,
                        std::string& error) = 0;
    virtual std::uint64_t size() const = 0;
    virtual bool sync(std::string& error) = 0;
};
// A new file (never an existing one, nor through a link), readable by its owner alone.
std::unique_ptr<SpoolFile> createSpoolFile(const std::string& path, std::string& error);
// An existing regular file, not through a link.
std::unique_ptr<SpoolFile> openSpoolFile(const std::string& path, std::string& error);
bool removeSpoolFile(const std::string& path, std::string& error);
// The names (not paths) in folder that begin with prefix.
bool spoolFileNames(const std::string& folder, std::string_view prefix,
                    std::vector<std::string>& names, std::string& error);

// One readout as the spool gives it back.
struct SpooledReadout {
    std::string gzipped; // one gzip member
    std::size_t points = 0;
};

class InfluxSpool {
  public:
    // Reads the segments already in folder; nullptr and error set when the folder cannot be
    // read. log takes what is said about segments found torn or unreadable.
    static std::unique_ptr<InfluxSpool> open(const std::string& folder, std::uint64_t capacity,
                                             const std::function<void(const std::string&)>& log,
                                             std::string& error);
    ~InfluxSpool();

    // Appends readouts (lines and points each), flushed to the disk; the oldest segments make
    // room as needed, their unsent points added to dropped. False and error set when the disk
    // took them not.
    bool append(const std::vector<std::pair<std::string, std::size_t>>& readouts,
                std::uint64_t& dropped, std::string& error);
    // The oldest unsent readouts: at most readouts of them and, past the first, at most points.
    bool front(std::size_t readouts, std::size_t points, std::vector<SpooledReadout>& out,
               std::string& error);
    // The oldest count unsent readouts were taken by InfluxDB (or refused for good).
    bool markSent(std::size_t count, std::string& error);

    std::size_t readouts() const { return records_.size(); }
    std::uint64_t points() const { return points_; }
    std::uint64_t bytes() const; // of the segment files

    struct Segment;
    struct Record {
        Segment* segment;
        std::uint64_t offset; // of the header
        std::uint32_t length;
        std::uint32_t points;
    };

  private:
    InfluxSpool() = default;
    bool dropOldestSegment(std::uint64_t& dropped, std::string& error);
    void removeIfDone(Segment* segment);

    std::string folder_;
    std::uint64_t capacity_ = 0;
    std::uint64_t segmentBytes_ = 0;
    std::uint64_t nextNumber_ = 1;
    std::deque<std::unique_ptr<Segment>> segments_; // oldest first; the last is appended to
    std::deque<Record> records_;                    // unsent, oldest first
    std::uint64_t points_ = 0;
    bool appendable_ = false; // the last segment was made by this spool
};

} // namespace kelvane::publish
