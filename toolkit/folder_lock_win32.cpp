/*
 * Uses Windows file sharing as the lock: take keeps the lock file open for writing, and that open
 * handle, carried by Held, is the lock itself. A failed open leads either to a message naming the
 * holder, read from the file, or to the system's own reason. On success the process id replaces
 * the old contents before the lock is returned.
 */
#include "toolkit/folder_lock.h"

#include "serial/wide_text_win32.h"

#include <string>

namespace kelvane::toolkit {

struct FolderLock::Held {
    HANDLE handle = INVALID_HANDLE_VALUE;
};

FolderLock::~FolderLock() {
    // Closing the handle gives the lock up; the file and the id in it stay behind.
    CloseHandle(held_->handle);
}

// Held open for writing with readers alone shared: a second agent's open fails with a sharing
// violation until this process ends, and it can still read who holds the lock.
std::unique_ptr<FolderLock> FolderLock::take(const std::string& dir, const LockedFolder& folder,
                                             std::string& error) {
    const std::wstring path = wideFromUtf8(dir + "/" + kFolderLockName);
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD failure = GetLastError();
        if (failure != ERROR_SHARING_VIOLATION) {
            error = folderUnusable(dir, folder, "write to", systemErrorText(failure));
            return nullptr;
        }
        std::string holder;
        // Write sharing must be granted here: the holder's handle has write access, and the open
        // would fail without it.
        const HANDLE reader =
            CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (reader != INVALID_HANDLE_VALUE) {
            char text[32] = {};
            DWORD got = 0;
            if (ReadFile(reader, text, sizeof text - 1, &got, nullptr)) {
                holder.assign(text, got);
            }
            CloseHandle(reader);
        }
        error = folderInUse(dir, holder, folder);
        return nullptr;
    }
    const std::string pid = std::to_string(GetCurrentProcessId()) + "\r\n";
    DWORD put = 0;
    // OPEN_ALWAYS keeps an older id in the file. The position is still 0, so SetEndOfFile empties
    // it first; otherwise "87\r\n" over "12345\r\n" would leave "5\r\n" behind.
    if (!SetEndOfFile(handle) ||
        !WriteFile(handle, pid.data(), static_cast<DWORD>(pid.size()), &put, nullptr) ||
        put != pid.size()) {
        // The error is read before CloseHandle, which could replace it.
        error = folderUnusable(dir, folder, "write to", systemErrorText(GetLastError()));
        CloseHandle(handle);
        return nullptr;
    }
    std::unique_ptr<FolderLock> lock(new FolderLock);
    lock->held_ = std::make_unique<Held>(Held{handle});
    return lock;
}

// With no finding here, folderOpenWarning stays empty on Windows.
std::string folderOpenToOthers(const std::string&) {
    return {};
}

} // namespace kelvane::toolkit
