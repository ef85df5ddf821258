/*
 * Writes a file under a temporary name, flushes and closes it, then moves it over the target with
 * a write-through move. Paths come in as UTF-8 and are widened for the system calls, while the
 * messages keep the UTF-8 text. Failures are read from GetLastError and worded by reason.
 */
#include "toolkit/durable_file.h"

#include "toolkit/argument_values.h"
#include "serial/wide_text_win32.h"

namespace kelvane::toolkit {

namespace {

std::string reason(const std::string& what, const std::string& path, DWORD error) {
    return what + " " + quoted(path) + ": " + systemErrorText(error);
}

// Owns one file handle; INVALID_HANDLE_VALUE marks one that was never opened or is already closed,
// and the destructor skips it.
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
    bool close() {
        const BOOL closed = CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        return closed != 0;
    }

  private:
    HANDLE handle_;
};

// Made anew (a stale one removed first, never written through): a link planted under the name
// is deleted itself, its target untouched.
HANDLE createAnew(const std::wstring& path) {
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < kCreateAttempts && file == INVALID_HANDLE_VALUE; ++attempt) {
        // CREATE_NEW fails when the name exists, so a handle from here is to a file this call
        // made; share mode 0 keeps others from opening it meanwhile.
        file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        // Only attempts 0 and 1 delete; after the third, GetLastError still holds the reason
        // CreateFileW failed.
        if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS &&
            attempt + 1 < kCreateAttempts) {
            DeleteFileW(path.c_str());
        }
    }
    return file;
}

} // namespace

std::string temporaryPathOf(const std::string& path) {
    return path + ".tmp";
}

bool writeFileDurably(const std::string& path, std::string_view contents, std::string& error) {
    const std::string temporary = temporaryPathOf(path);
    const std::wstring wideTemporary = wideFromUtf8(temporary);
    Handle file(createAnew(wideTemporary));
    if (file.get() == INVALID_HANDLE_VALUE) {
        error = reason("cannot create", temporary, GetLastError());
        return false;
    }
    DWORD put = 0;
    // Contents longer than a DWORD can count are cut by the cast, so put then differs from the
    // full size and the write counts as failed.
    if (!WriteFile(file.get(), contents.data(), static_cast<DWORD>(contents.size()), &put,
                   nullptr) ||
        put != contents.size()) {
        error = reason("cannot write", temporary, GetLastError());
        // The handle shares nothing, so DeleteFileW would fail while it is open.
        file.close();
        DeleteFileW(wideTemporary.c_str());
        return false;
    }
    if (!FlushFileBuffers(file.get()) || !file.close()) {
        error = reason("cannot flush", temporary, GetLastError());
        DeleteFileW(wideTemporary.c_str());
        return false;
    }
    // Write-through: the rename is on the disk when the call returns.
    if (!MoveFileExW(wideTemporary.c_str(), wideFromUtf8(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = reason("cannot rename " + quoted(temporary) + " to", path, GetLastError());
        DeleteFileW(wideTemporary.c_str());
        return false;
    }
    return true;
}

bool renameFile(const std::string& from, const std::string& to, std::string& error) {
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails rather than turning into a
    // copy.
    if (!MoveFileExW(wideFromUtf8(from).c_str(), wideFromUtf8(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = reason("cannot rename " + quoted(from) + " to", to, GetLastError());
        return false;
    }
    return true;
}

} // namespace kelvane::toolkit
