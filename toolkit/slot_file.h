// A small record that must survive a crash or a power cut whole and is rewritten often, kept in
// place in a file of two fixed slots: each save goes to the slot not holding the newest record,
// framed with a sequence number, its length and a CRC-32, and is on the disk when the write
// returns (O_DSYNC, or write-through on Windows). No temporary file, rename, new inode or folder
// flush per save: after the file is made, a save is one positioned write of the record's own
// blocks. A save torn by a crash fails its checksum and the other slot, the last whole save, is
// read back. The system calls per platform in slot_file_posix.cpp and slot_file_win32.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelvane::toolkit {

// A slot starts with a header of this many bytes: "KSLOT001", sequence (u64), length (u32),
// CRC-32 of sequence, length and record (u32), all little-endian.
inline constexpr std::size_t kSlotHeaderBytes = 24;
// Slots start on these boundaries, so that a write of one never touches the other's blocks.
inline constexpr std::size_t kSlotAlignment = 4096;

// The bytes a slot takes for records of up to maxRecord bytes.
std::size_t slotBytes(std::size_t maxRecord);

// A slot's bytes: the header and the record (no padding).
std::string slotFrame(std::uint64_t sequence, std::string_view record);

// What a file's contents hold.
struct SlotContents {
    bool empty = true;  // no slot was ever written whole or in part (a new file)
    bool whole = false; // a record was found
    std::uint64_t sequence = 0;
    std::size_t slot = 0; // where it was found
    std::string record;
};
// Reads both slots of contents (the whole file, slots of slotSize bytes), taking the whole one of
// the higher sequence; records longer than maxRecord are not whole.
SlotContents readSlots(std::string_view contents, std::size_t slotSize, std::size_t maxRecord);

class SlotFile {
  public:
    // Opens the slot file at path for records of up to maxRecord bytes, never through a
    // symbolic link, creating it exclusively when it is missing (both slots written out, and its
    // folder flushed, so the new name is durable too); contents says what it holds. Nothing and
    // error set when it cannot be opened, is not a regular file, or is larger than two slots.
    static std::unique_ptr<SlotFile> open(const std::string& path, std::size_t maxRecord,
                                          SlotContents& contents, std::string& error);
    ~SlotFile();
    SlotFile(const SlotFile&) = delete;
    SlotFile& operator=(const SlotFile&) = delete;

    // Saves record (at most maxRecord bytes) into the slot not holding the newest: true once it
    // is on the disk; else false, error set, and the newest whole record stays the last saved.
    bool save(std::string_view record, std::string& error);
    const std::string& path() const { return path_; }

    // The platform's handle: a descriptor, or a Windows HANDLE.
    using Handle = std::intptr_t;

  private:
    SlotFile(std::string path, std::size_t maxRecord, Handle handle);

    std::string path_;
    std::size_t maxRecord_;
    std::size_t slotSize_;
    Handle handle_;
    std::uint64_t sequence_ = 0;
    std::size_t nextSlot_ = 0;
};

// The platform's part, in slot_file_posix.cpp and slot_file_win32.cpp.
namespace slot_io {
// Opens path for reading and writing with writes through to the disk, never through a link;
// created when missing (created set). Refuses what is not a regular file.
bool openOrCreate(const std::string& path, SlotFile::Handle& handle, bool& created,
                  std::string& error);
// The whole file, when it holds at most maxBytes.
bool readAll(SlotFile::Handle handle, const std::string& path, std::size_t maxBytes,
             std::string& contents, std::string& error);
// Writes data at offset, on the disk when it returns.
bool writeAt(SlotFile::Handle handle, const std::string& path, std::uint64_t offset,
             std::string_view data, std::string& error);
// Makes the folder entry of a new file durable.
bool flushFolderOf(const std::string& path, std::string& error);
void close(SlotFile::Handle handle);
} // namespace slot_io

} // namespace kelvane::toolkit
