/*
 * Does the slot file's input and output with Win32 calls on a HANDLE carried as an integer.
 * openOrCreate opens or creates the file and checks its kind through the handle before passing it
 * on. readAll and writeAt give each transfer its own offset and loop until the data is through.
 * Failures come back as false with a message that names the path.
 */
#include "toolkit/argument_values.h"
#include "toolkit/slot_file.h"
#include "serial/wide_text_win32.h"

namespace kelvane::toolkit::slot_io {

namespace {

std::string reason(const std::string& what, const std::string& path, DWORD error) {
    return what + " " + quoted(path) + ": " + systemErrorText(error);
}

HANDLE native(SlotFile::Handle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

} // namespace

bool openOrCreate(const std::string& path, SlotFile::Handle& handle, bool& created,
                  std::string& error) {
    const std::wstring wide = wideFromUtf8(path);
    // Write-through: a write is on the disk when it returns. A reparse point (a symbolic link,
    // a junction) is opened as itself and refused rather than followed.
    constexpr DWORD kFlags =
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OPEN_REPARSE_POINT;
    created = false;
    // Sharing allows other openers to read but not to write or delete, so a second open through
    // this function fails while the first handle is held.
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, kFlags, nullptr);
    // Only a missing file leads to creation. A missing folder is reported as a different error and
    // ends in the message below.
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
        // CREATE_NEW fails if the name has appeared since the first attempt, so created is true
        // only for a file made by this call.
        file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_NEW, kFlags, nullptr);
        created = file != INVALID_HANDLE_VALUE;
    }
    if (file == INVALID_HANDLE_VALUE) {
        error = reason("cannot open", path, GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    // Asked of the handle, so the attributes are those of the file actually opened. Because links
    // are opened as themselves, the reparse attribute shows up here.
    if (!GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes &
         (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        error = quoted(path) + " is not a regular file";
        return false;
    }
    handle = reinterpret_cast<SlotFile::Handle>(file);
    return true;
}

bool readAll(SlotFile::Handle handle, const std::string& path, std::size_t maxBytes,
             std::string& contents, std::string& error) {
    contents.clear();
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(native(handle), &size)) {
        error = reason("cannot read", path, GetLastError());
        return false;
    }
    // Checked before the resize, so an oversized file costs no memory.
    if (static_cast<std::uint64_t>(size.QuadPart) > maxBytes) {
        error = quoted(path) + " is larger than " + std::to_string(maxBytes) +
                " bytes: it is not a state file of this program";
        return false;
    }
    contents.resize(static_cast<std::size_t>(size.QuadPart));
    std::size_t got = 0;
    while (got < contents.size()) {
        // On a handle opened without FILE_FLAG_OVERLAPPED the call still waits for its result; the
        // structure only says where to read. A fresh one is used for each pass.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(got);
        DWORD part = 0;
        if (!ReadFile(native(handle), contents.data() + got,
                      static_cast<DWORD>(contents.size() - got), &part, &at)) {
            error = reason("cannot read", path, GetLastError());
            return false;
        }
        if (part == 0) {
            break;
        }
        got += part;
    }
    contents.resize(got);
    return true;
}

bool writeAt(SlotFile::Handle handle, const std::string& path, std::uint64_t offset,
             std::string_view data, std::string& error) {
    while (!data.empty()) {
        OVERLAPPED at{};
        // The 64-bit offset goes in as two halves: 0x100002000 becomes Offset 0x2000 and
        // OffsetHigh 1.
        at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD put = 0;
        if (!WriteFile(native(handle), data.data(), static_cast<DWORD>(data.size()), &put, &at) ||
            put == 0) {
            error = reason("cannot write", path, GetLastError());
            return false;
        }
        // Data and offset move together, so a partial write is continued right where it stopped.
        data.remove_prefix(put);
        offset += put;
    }
    return true;
}

// SlotFile::open calls this on each platform after writing a new file's slots; returning true lets
// it go on.
bool flushFolderOf(const std::string&, std::string&) {
    // A new name is written through with the file's creation on NTFS; there is no folder to
    // flush.
    return true;
}

void close(SlotFile::Handle handle) {
    // Zero is the value SlotFile::open gives a handle before it is opened, and
    // INVALID_HANDLE_VALUE is CreateFileW's failure; neither is a handle to close.
    if (handle != 0 && native(handle) != INVALID_HANDLE_VALUE) {
        CloseHandle(native(handle));
    }
}

} // namespace kelvane::toolkit::slot_io
