/*
 * Uses the share mode of an open file as the lock: the handle in Held is the lock, and closing it
 * gives the directory up. The winner replaces the file's text with its process id, and an agent
 * that is refused opens the file a second time, for reading, to name the holder.
 */
#include "agent/log_dir_lock.h"

#include "toolkit/argument_values.h"

#include <windows.h>

#include <string>

namespace kelvane::agent {

namespace {

// Converts UTF-8 to UTF-16 in two calls: the first, without a buffer, returns the length that
// sizes the string for the second.
std::wstring wide(const std::string& text) {
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
    return out;
}

// The system allocates the message, so it is copied and then given back with LocalFree. Line ends
// and the final full stop are cut because the text goes into a longer message; a code without a
// message becomes "error 1234".
std::string systemText(DWORD code) {
    char* buffer = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text = length > 0 ? std::string(buffer, length) : "error " + std::to_string(code);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
        text.pop_back();
    }
    return text;
}

} // namespace

struct LogDirLock::Held {
    HANDLE handle = INVALID_HANDLE_VALUE;
};

LogDirLock::~LogDirLock() {
    CloseHandle(held_->handle);
}

// Held open for writing with readers alone shared: a second agent's open fails with a sharing
// violation until this process ends, and it can still read who holds the lock.
std::unique_ptr<LogDirLock> LogDirLock::take(const std::string& dir, std::string& error,
                                             const LockedFolder& folder) {
    const std::wstring path = wide(dir + "/" + kLogDirLockName);
    // OPEN_ALWAYS keeps the text of an existing file, and the new handle stands at its start.
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD failure = GetLastError();
        if (failure != ERROR_SHARING_VIOLATION) {
            error = "cannot write to the log directory " + toolkit::quoted(dir) + ": " +
                    systemText(failure);
            return nullptr;
        }
        std::string holder;
        // The holder has the file open for writing, so this open must share writing too or it
        // would fail as well. If it fails all the same, holder stays empty and the message names
        // no process.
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
        error = logDirInUse(dir, holder, folder);
        return nullptr;
    }
    const std::string pid = std::to_string(GetCurrentProcessId()) + "\r\n";
    DWORD put = 0;
    // With the handle at position 0, SetEndOfFile empties the file, so nothing of an earlier,
    // longer id stays behind the new one.
    if (!SetEndOfFile(handle) ||
        !WriteFile(handle, pid.data(), static_cast<DWORD>(pid.size()), &put, nullptr) ||
        put != pid.size()) {
        error = "cannot write to the log directory " + toolkit::quoted(dir) + ": " +
                systemText(GetLastError());
        CloseHandle(handle);
        return nullptr;
    }
    std::unique_ptr<LogDirLock> lock(new LogDirLock);
    lock->held_ = std::make_unique<Held>(Held{handle});
    return lock;
}

} // namespace kelvane::agent
