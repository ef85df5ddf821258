/*
 * Reads a whole file into a string, bounded by file.maxBytes, through the Win32 file calls. The
 * path's attributes settle missing files and directories, the opened handle's type settles pipes
 * and devices, and the size is checked once before the read loop and again as data arrives. Only
 * Read leaves data in contents; the other outcomes leave it empty and put the reason in error.
 */
#include "toolkit/small_file.h"

#include "serial/wide_text_win32.h"

namespace kelvane::toolkit {

namespace {

// Closes the handle on every return after the open. A failed CreateFileW gives
// INVALID_HANDLE_VALUE, not null, so that is the value the destructor passes over.
class Handle {
  public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

// A missing folder on the way to the file counts as a missing file, so both codes lead to Missing
// rather than Failed.
bool missing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

} // namespace

ReadOutcome readSmallFile(const std::string& path, const SmallFile& file, std::string& contents,
                          std::string& error) {
    contents.clear();
    const std::wstring widePath = wideFromUtf8(path);
    const DWORD attributes = GetFileAttributesW(widePath.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // Fetched at once, since the calls that build the message may replace the thread's last
        // error.
        const DWORD code = GetLastError();
        error = fileOpenFailure(path, file, systemErrorText(code));
        return missing(code) ? ReadOutcome::Missing : ReadOutcome::Failed;
    }
    // Settled before the open: CreateFileW without FILE_FLAG_BACKUP_SEMANTICS refuses a directory
    // with an error that does not say what it is.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = fileKindFailure(path, file, FileKind::Directory);
        return ReadOutcome::Failed;
    }
    // A pipe's open does not wait (it fails when no instance is free); what it is shows after.
    const Handle opened(CreateFileW(widePath.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (opened.get() == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        error = fileOpenFailure(path, file, systemErrorText(code));
        return missing(code) ? ReadOutcome::Missing : ReadOutcome::Failed;
    }
    const DWORD type = GetFileType(opened.get());
    if (type != FILE_TYPE_DISK) {
        error = fileKindFailure(path, file,
                                type == FILE_TYPE_PIPE   ? FileKind::Fifo
                                : type == FILE_TYPE_CHAR ? FileKind::CharacterDevice
                                                         : FileKind::Other);
        return ReadOutcome::Failed;
    }
    LARGE_INTEGER size{};
    // When the size cannot be had, this early check is passed over and the one after each block
    // still keeps the bound.
    if (GetFileSizeEx(opened.get(), &size) &&
        static_cast<unsigned long long>(size.QuadPart) > file.maxBytes) {
        error = fileSizeFailure(path, file);
        return ReadOutcome::TooLarge;
    }
    char buffer[16384];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(opened.get(), buffer, sizeof buffer, &got, nullptr)) {
            error = fileReadFailure(path, file, systemErrorText(GetLastError()));
            contents.clear();
            return ReadOutcome::Failed;
        }
        if (got == 0) {
            return ReadOutcome::Read;
        }
        contents.append(buffer, got);
        if (contents.size() > file.maxBytes) {
            error = fileSizeFailure(path, file);
            contents.clear();
            return ReadOutcome::TooLarge;
        }
    }
}

} // namespace kelvane::toolkit
