/*
 * Keeps readouts that are not yet sent in numbered segment files, so that they survive a restart.
 * append() compresses readouts into records at the end of the newest segment and queues them;
 * front() reads the oldest back without removing them, and markSent() flags them in the file and
 * takes them off the queue. open() rebuilds the queue from the files. Records and segments stay in
 * the same order, oldest first, and each queued record points into a segment that must outlive it.
 * When the capacity is reached, whole segments go from the old end.
 */
#include "publish/influx_spool.h"

#include "toolkit/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace kelvane::publish {

namespace {

constexpr std::string_view kMagic = "KVS1";
// The header's layout: magic at 0, sent flag at 4, payload length at 8, point count at 12, CRC-32
// of the payload at 16. The payload follows at 20.
constexpr std::size_t kHeaderBytes = 20;
constexpr std::size_t kFlagOffset = 4;
// A readout is some kilobytes; a record beyond this is no record of ours.
constexpr std::uint32_t kMostRecordBytes = 64 * 1024 * 1024;
// Segments small enough that dropping the oldest frees a small part of the spool, large enough
// that a day holds few files.
constexpr std::uint64_t kLeastSegmentBytes = 16 * 1024;
constexpr std::uint64_t kMostSegmentBytes = 16 * 1024 * 1024;

// Least significant byte first whatever the machine, so 0x0102 is stored as 02 01 00 00. get32
// reads the same order.
void put32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// The caller makes sure that four bytes from at exist. The cast keeps a byte of 0x80 or more from
// being sign-extended over the rest.
std::uint32_t get32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

std::uint32_t crcOf(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Ten digits with leading zeros, 7 as "0000000007"; segmentNumber takes no other length.
std::string segmentName(std::uint64_t number) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%010llu", static_cast<unsigned long long>(number));
    return std::string(kInfluxSpoolPrefix) + digits;
}

// The number of a segment's name; 0 for a name that is none of ours.
std::uint64_t segmentNumber(std::string_view name) {
    if (name.size() != kInfluxSpoolPrefix.size() + 10 || name.rfind(kInfluxSpoolPrefix, 0) != 0) {
        return 0;
    }
    std::uint64_t number = 0;
    const char* digits = name.data() + kInfluxSpoolPrefix.size();
    const auto [end, code] = std::from_chars(digits, name.data() + name.size(), number);
    // All ten characters must be digits: "00000000a1" stops early and gives 0.
    return code == std::errc() && end == name.data() + name.size() ? number : 0;
}

} // namespace

// One file of the spool. unsent counts the queued records that point here; at 0 nothing refers to
// the segment and it may be deleted.
struct InfluxSpool::Segment {
    std::string path;
    std::unique_ptr<SpoolFile> file;
    std::size_t unsent = 0;
};

InfluxSpool::~InfluxSpool() = default;

// Returns null only when the folder cannot be listed. A segment that does not open is logged and
// passed over, and a damaged one gives the records before the damage.
std::unique_ptr<InfluxSpool> InfluxSpool::open(const std::string& folder, std::uint64_t capacity,
                                               const std::function<void(const std::string&)>& log,
                                               std::string& error) {
    std::unique_ptr<InfluxSpool> spool(new InfluxSpool());
    spool->folder_ = folder;
    spool->capacity_ = capacity;
    // A 64 MiB capacity gives segments of 4 MiB; one of 100 KiB would give 6.25 KiB and is raised
    // to 16 KiB.
    spool->segmentBytes_ = std::clamp(capacity / 16, kLeastSegmentBytes, kMostSegmentBytes);
    std::vector<std::string> names;
    if (!spoolFileNames(folder, kInfluxSpoolPrefix, names, error)) {
        return nullptr;
    }
    std::vector<std::pair<std::uint64_t, std::string>> numbered;
    for (const std::string& name : names) {
        if (const std::uint64_t number = segmentNumber(name); number > 0) {
            numbered.emplace_back(number, name);
        }
    }
    std::sort(numbered.begin(), numbered.end());
    for (const auto& [number, name] : numbered) {
        // Set before the file is opened, so that the number of a segment left aside is not given
        // out again.
        spool->nextNumber_ = number + 1;
        auto segment = std::make_unique<Segment>();
        segment->path = folder + "/" + name;
        std::string problem;
        segment->file = openSpoolFile(segment->path, problem);
        if (segment->file == nullptr) {
            log("the InfluxDB spool's " + segment->path + " is left aside: " + problem);
            continue;
        }
        const std::uint64_t size = segment->file->size();
        std::uint64_t offset = 0;
        std::string header;
        std::string payload;
        std::vector<Record> found;
        // Only a record's length tells where the next one begins, so the scan ends at the first
        // record that is not intact.
        while (offset + kHeaderBytes <= size) {
            if (!segment->file->readAt(offset, kHeaderBytes, header, problem) ||
                header.compare(0, 4, kMagic) != 0) {
                break;
            }
            const std::uint32_t length = get32(header, 8);
            // The length is checked against the limit and the file's size before the read, so a
            // corrupt one cannot ask for a huge buffer.
            if (length > kMostRecordBytes || offset + kHeaderBytes + length > size ||
                !segment->file->readAt(offset + kHeaderBytes, length, payload, problem) ||
                crcOf(payload) != get32(header, 16)) {
                break;
            }
            // A record already sent is not queued, but offset still steps over it.
            if (header[kFlagOffset] == 0) {
                found.push_back({segment.get(), offset, length, get32(header, 12)});
            }
            offset += kHeaderBytes + length;
        }
        if (offset < size) {
            log("the InfluxDB spool's " + segment->path + " ends in a torn record after " +
                std::to_string(offset) +
                " bytes (a crash while it was written): the rest is "
                "left out");
        }
        segment->unsent = found.size();
        for (const Record& record : found) {
            spool->points_ += record.points;
            spool->records_.push_back(record);
        }
        if (segment->unsent == 0) {
            removeSpoolFile(segment->path, problem);
            continue;
        }
        spool->segments_.push_back(std::move(segment));
    }
    return spool;
}

// Counts whole files, records already sent included, since their space is freed only with their
// segment.
std::uint64_t InfluxSpool::bytes() const {
    std::uint64_t total = 0;
    for (const auto& segment : segments_) {
        total += segment->file->size();
    }
    return total;
}

// Needs at least one segment. The oldest segment's records are all at the front of the queue, so
// popping until the segment changes removes exactly those. dropped grows by their points, not by a
// count of readouts.
bool InfluxSpool::dropOldestSegment(std::uint64_t& dropped, std::string& error) {
    Segment* oldest = segments_.front().get();
    while (!records_.empty() && records_.front().segment == oldest) {
        dropped += records_.front().points;
        points_ -= records_.front().points;
        records_.pop_front();
    }
    // Copied first, as pop_front destroys the segment that owns the path.
    const std::string path = oldest->path;
    segments_.pop_front();
    // appendable_ may be true only while segments_.back() exists.
    if (segments_.empty()) {
        appendable_ = false;
    }
    return removeSpoolFile(path, error);
}

// Writes all readouts with one append and one sync, and queues them only after both succeed. An
// empty list succeeds without touching the disk.
bool InfluxSpool::append(const std::vector<std::pair<std::string, std::size_t>>& readouts,
                         std::uint64_t& dropped, std::string& error) {
    std::string records;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes; // length, points
    for (const auto& [lines, points] : readouts) {
        const std::string member = toolkit::gzipped(lines, toolkit::kGzipDefault);
        records += kMagic;
        records += std::string(4, '\0');
        put32(records, static_cast<std::uint32_t>(member.size()));
        put32(records, static_cast<std::uint32_t>(points));
        put32(records, crcOf(member));
        records += member;
        sizes.emplace_back(static_cast<std::uint32_t>(member.size()),
                           static_cast<std::uint32_t>(points));
    }
    if (records.empty()) {
        return true;
    }
    // Room: the oldest segments go (a segment is a small part of the capacity).
    while (!segments_.empty() && bytes() + records.size() > capacity_) {
        if (!dropOldestSegment(dropped, error)) {
            return false;
        }
    }
    // appendable_ is tested first, which keeps back() from being called on an empty list. The size
    // is tested before the write, so a segment may exceed segmentBytes_ by its last batch.
    if (!appendable_ || segments_.back()->file->size() >= segmentBytes_) {
        auto segment = std::make_unique<Segment>();
        segment->path = folder_ + "/" + segmentName(nextNumber_++);
        segment->file = createSpoolFile(segment->path, error);
        if (segment->file == nullptr) {
            return false;
        }
        segments_.push_back(std::move(segment));
        appendable_ = true;
    }
    Segment* segment = segments_.back().get();
    // Taken before the append, where the first new record will begin. With payloads of 100 and 50
    // bytes the second begins 120 bytes later.
    std::uint64_t offset = segment->file->size();
    if (!segment->file->append(records, error) || !segment->file->sync(error)) {
        return false;
    }
    for (const auto& [length, points] : sizes) {
        records_.push_back({segment, offset, length, points});
        points_ += points;
        ++segment->unsent;
        offset += kHeaderBytes + length;
    }
    return true;
}

// Reads from the old end and leaves the queue unchanged. The first readout is taken even if it
// alone exceeds points, or it would block the queue for good. With a limit of 5000, records of
// 3000 and 2500 give only the first. On a failed read, out keeps those read before it.
bool InfluxSpool::front(std::size_t readouts, std::size_t points, std::vector<SpooledReadout>& out,
                        std::string& error) {
    out.clear();
    std::size_t taken = 0;
    for (const Record& record : records_) {
        if (out.size() >= readouts || (!out.empty() && taken + record.points > points)) {
            break;
        }
        SpooledReadout readout;
        if (!record.segment->file->readAt(record.offset + kHeaderBytes, record.length,
                                          readout.gzipped, error)) {
            return false;
        }
        readout.points = record.points;
        taken += record.points;
        out.push_back(std::move(readout));
    }
    return true;
}

// Keeps the segment still open for appending, even when it is empty of unsent records. After the
// erase the caller's pointer is dead.
void InfluxSpool::removeIfDone(Segment* segment) {
    if (segment->unsent > 0 || (appendable_ && segment == segments_.back().get())) {
        return;
    }
    std::string ignored;
    removeSpoolFile(segment->path, ignored);
    segments_.erase(std::find_if(segments_.begin(), segments_.end(),
                                 [&](const auto& s) { return s.get() == segment; }));
}

// Takes count records off the old end, the same order in which front() hands them out. If a flag
// cannot be written the record still leaves the queue, the rest are still marked, and the result
// is false.
bool InfluxSpool::markSent(std::size_t count, std::string& error) {
    bool fine = true;
    for (std::size_t i = 0; i < count && !records_.empty(); ++i) {
        const Record record = records_.front();
        records_.pop_front();
        points_ -= record.points;
        --record.segment->unsent;
        // A crash before the flag is written sends the readout once more, never less.
        fine = record.segment->file->writeAt(record.offset + kFlagOffset, std::string(1, '\1'),
                                             error) &&
               fine;
        if (record.segment->unsent == 0) {
            // Cleared before removeIfDone, which would otherwise keep the newest segment.
            if (appendable_ && record.segment == segments_.back().get()) {
                appendable_ = false; // a fresh segment for what comes next
            }
            removeIfDone(record.segment);
        }
    }
    return fine;
}

} // namespace kelvane::publish
