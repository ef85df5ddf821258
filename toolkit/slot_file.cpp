/*
 * Keeps the newest record in one of two slots and writes the next one over the other. Opening
 * reads both slots, picks the whole one with the higher sequence and sets sequence_ and nextSlot_
 * from it; each successful save then advances both. From a new file the saves go 1 to slot 0, 2 to
 * slot 1, 3 to slot 0. The framing and the choice between slots work on plain bytes, while slot_io
 * does the file access.
 */
#include "toolkit/slot_file.h"

#include "toolkit/argument_values.h"

#include <zlib.h>

#include <array>

namespace kelvane::toolkit {

namespace {

constexpr std::string_view kMagic = "KSLOT001";
// Magic, sequence, length and CRC; the offsets 8, 16 and 20 used below rest on this layout.
static_assert(kMagic.size() + 8 + 4 + 4 == kSlotHeaderBytes);

void putLittleEndian(std::string& out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

std::uint64_t littleEndian(std::string_view in, std::size_t at, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        // Through unsigned char first: where char is signed, a byte such as 0x80 would otherwise
        // widen with its upper bits set and spoil the higher bytes.
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    }
    return value;
}

// Of the sequence, the length and the record: a slot whose header is from one save and whose
// record is from another fails it.
std::uint32_t checksum(std::string_view sequenceAndLength, std::string_view record) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // Each call continues from the last value, so the result equals the CRC of both parts joined,
    // without copying them together.
    crc = crc32(crc, reinterpret_cast<const Bytef*>(sequenceAndLength.data()),
                static_cast<uInt>(sequenceAndLength.size()));
    crc =
        crc32(crc, reinterpret_cast<const Bytef*>(record.data()), static_cast<uInt>(record.size()));
    return static_cast<std::uint32_t>(crc);
}

struct Slot {
    bool whole = false;
    std::uint64_t sequence = 0;
    // A view into the bytes given to readSlot, valid only as long as they are.
    std::string_view record;
};

Slot readSlot(std::string_view bytes, std::size_t maxRecord) {
    Slot slot;
    if (bytes.size() < kSlotHeaderBytes || bytes.substr(0, kMagic.size()) != kMagic) {
        return slot;
    }
    const std::uint64_t length = littleEndian(bytes, 16, 4);
    // The length is checked before it is used, as it comes from the file and the checksum has not
    // been verified yet. The subtraction cannot wrap, because at least a header's worth of bytes
    // is known to be there.
    if (length > maxRecord || length > bytes.size() - kSlotHeaderBytes) {
        return slot;
    }
    const std::string_view record = bytes.substr(kSlotHeaderBytes, length);
    if (littleEndian(bytes, 20, 4) != checksum(bytes.substr(8, 12), record)) {
        return slot;
    }
    slot.whole = true;
    slot.sequence = littleEndian(bytes, 8, 8);
    slot.record = record;
    return slot;
}

} // namespace

std::size_t slotBytes(std::size_t maxRecord) {
    const std::size_t bytes = kSlotHeaderBytes + maxRecord;
    // Rounds up to a whole number of alignment units: 5000 bytes of record make 5024 with the
    // header, and 9119 / 4096 = 2 units, so 8192 bytes.
    return (bytes + kSlotAlignment - 1) / kSlotAlignment * kSlotAlignment;
}

std::string slotFrame(std::uint64_t sequence, std::string_view record) {
    std::string frame(kMagic);
    frame.reserve(kSlotHeaderBytes + record.size());
    putLittleEndian(frame, sequence, 8);
    putLittleEndian(frame, record.size(), 4);
    // The frame holds 20 bytes here; the 12 after the magic are the sequence and the length, the
    // same range that readSlot checks.
    putLittleEndian(frame, checksum(std::string_view(frame).substr(8, 12), record), 4);
    frame += record;
    return frame;
}

SlotContents readSlots(std::string_view contents, std::size_t slotSize, std::size_t maxRecord) {
    SlotContents read;
    read.empty = contents.find_first_not_of('\0') == std::string_view::npos;
    std::array<Slot, 2> slots;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        // A short file may end before the second slot, and substr throws when it starts past the
        // end.
        if (contents.size() > i * slotSize) {
            slots[i] = readSlot(contents.substr(i * slotSize, slotSize), maxRecord);
        }
    }
    for (std::size_t i = 0; i < slots.size(); ++i) {
        // On equal sequences the first slot stays chosen.
        if (slots[i].whole && (!read.whole || slots[i].sequence > read.sequence)) {
            read.whole = true;
            read.sequence = slots[i].sequence;
            read.slot = i;
            read.record = std::string(slots[i].record);
        }
    }
    return read;
}

std::unique_ptr<SlotFile> SlotFile::open(const std::string& path, std::size_t maxRecord,
                                         SlotContents& contents, std::string& error) {
    contents = SlotContents{};
    Handle handle = 0;
    bool created = false;
    if (!slot_io::openOrCreate(path, handle, created, error)) {
        return nullptr;
    }
    // From here the object owns the handle, so each early return below closes it through the
    // destructor.
    std::unique_ptr<SlotFile> file(new SlotFile(path, maxRecord, handle));
    if (created) {
        // Both slots written out at once: a save then never changes the file's size or its
        // blocks, only their contents.
        if (!slot_io::writeAt(handle, path, 0, std::string(2 * file->slotSize_, '\0'), error) ||
            !slot_io::flushFolderOf(path, error)) {
            return nullptr;
        }
        return file;
    }
    std::string bytes;
    if (!slot_io::readAll(handle, path, 2 * file->slotSize_, bytes, error)) {
        return nullptr;
    }
    contents = readSlots(bytes, file->slotSize_, maxRecord);
    // Without a whole record the defaults stand, and the first save writes sequence 1 to slot 0.
    if (contents.whole) {
        file->sequence_ = contents.sequence;
        file->nextSlot_ = 1 - contents.slot;
    }
    return file;
}

SlotFile::SlotFile(std::string path, std::size_t maxRecord, Handle handle)
    : path_(std::move(path)), maxRecord_(maxRecord), slotSize_(slotBytes(maxRecord)),
      handle_(handle) {}

SlotFile::~SlotFile() {
    slot_io::close(handle_);
}

bool SlotFile::save(std::string_view record, std::string& error) {
    if (record.size() > maxRecord_) {
        error = "a record of " + std::to_string(record.size()) + " bytes does not fit " +
                quoted(path_) + "'s slots of " + std::to_string(maxRecord_);
        return false;
    }
    // Only a complete write moves the sequence and the slot on. After a failure the next save
    // takes the same slot again and leaves the last saved record alone.
    if (!slot_io::writeAt(handle_, path_, nextSlot_ * slotSize_, slotFrame(sequence_ + 1, record),
                          error)) {
        return false;
    }
    ++sequence_;
    nextSlot_ = 1 - nextSlot_;
    return true;
}

} // namespace kelvane::toolkit
