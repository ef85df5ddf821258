#include "recording/log_file.h"

#include "toolkit/argument_values.h"
#include "serial/wide_text_win32.h"

#include <algorithm>
#include <cstring>

namespace kelvane::recording {

namespace {

// Writers agree through an exclusive lock on one byte far beyond any end of file. Windows' byte
// range locks are mandatory, so a lock on the data itself would refuse the rows that the other
// handle appends.
constexpr DWORD kLockOffsetLow = 0xFFFFFFFF;
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

class FileLock {
  public:
    explicit FileLock(HANDLE file) : file_(file) {
        OVERLAPPED at = lockPosition();
        LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at);
    }
    ~FileLock() {
        OVERLAPPED at = lockPosition();
        UnlockFileEx(file_, 0, 1, 0, &at);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    static OVERLAPPED lockPosition() {
        OVERLAPPED at{};
        at.Offset = kLockOffsetLow;
        at.OffsetHigh = kLockOffsetHigh;
        return at;
    }
    HANDLE file_;
};

std::string reason(const std::string& what, const std::string& path, DWORD error) {
    return what + " " + toolkit::quoted(path) + ": " + kelvane::systemErrorText(error);
}

std::string terminalRefusal(std::string_view named, const std::string& shown) {
    return std::string(named) + " " + shown +
           " is a terminal device (a serial port or a console?), not a log file";
}

// Reads count bytes at offset, as pread does; the count read, or -1.
std::int64_t readAt(HANDLE file, char* buffer, DWORD count, std::int64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(file, buffer, count, &got, &at)) {
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return got;
}

bool fileSize(HANDLE file, std::int64_t& size) {
    LARGE_INTEGER value{};
    if (!GetFileSizeEx(file, &value)) {
        return false;
    }
    size = value.QuadPart;
    return true;
}

bool cutTo(HANDLE file, std::int64_t size) {
    LARGE_INTEGER at{};
    at.QuadPart = size;
    return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file);
}

// The log's contents through readAt.
ReadAt readerOf(HANDLE file) {
    return [file](char* buffer, std::size_t count, std::int64_t offset) {
        return readAt(file, buffer, static_cast<DWORD>(count), offset);
    };
}

// One WriteFile of all of text; false with error set when it failed, put is what was written.
// A write that a stop request cancelled before it began is made again.
bool writeOnce(HANDLE file, std::string_view text, DWORD& put, DWORD& error) {
    for (;;) {
        put = 0;
        if (WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &put, nullptr)) {
            return true;
        }
        error = GetLastError();
        if (error != ERROR_OPERATION_ABORTED || put != 0) {
            return false;
        }
    }
}

// Appends row with one write while the caller holds the lock; a write that fails or is short is
// taken back by cutting the file to where it was.
// Appends rows with one write, the lock held; header first when the file is empty.
bool appendLocked(HANDLE append, HANDLE control, const std::string& path, const std::string& header,
                  const std::string& rows, std::string& error) {
    DWORD put = 0;
    DWORD failure = ERROR_SUCCESS;
    std::int64_t size = 0;
    if (!fileSize(control, size)) {
        error = reason("cannot write to the log file", path, GetLastError());
        return false;
    }
    const std::string row = size == 0 ? header + rows : rows;
    if (writeOnce(append, row, put, failure) && put == row.size()) {
        return true;
    }
    if (put < row.size() && failure == ERROR_SUCCESS) {
        // A short write says nothing of why; the rest tells (a full disk).
        const std::string_view rest = std::string_view(row).substr(put);
        DWORD more = 0;
        if (writeOnce(append, rest, more, failure) && more == rest.size()) {
            return true; // still whole: no other writer comes in while the lock is held
        }
        if (failure == ERROR_SUCCESS) {
            failure = ERROR_DISK_FULL;
        }
    }
    error = reason("cannot write to the log file", path, failure);
    if (cutTo(control, size)) {
        error += " (the unfinished row was taken back)";
    } else {
        error += "; the unfinished row could not be taken back: " +
                 kelvane::systemErrorText(GetLastError());
    }
    return false;
}

// The kind of device behind a character-device handle, as the system's driver reports it; the
// null device is the one that is a place for rows. Asked of ntdll, where the query lives.
bool isNullDevice(HANDLE file) {
    struct DeviceInformation {
        ULONG deviceType;
        ULONG characteristics;
    };
    struct IoStatus {
        union {
            LONG status;
            void* pointer;
        };
        ULONG_PTR information;
    };
    using QueryVolume = LONG(WINAPI*)(HANDLE, IoStatus*, void*, ULONG, int);
    constexpr int kFileFsDeviceInformation = 4;
    constexpr ULONG kFileDeviceNull = 0x15;
    static const auto query = reinterpret_cast<QueryVolume>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryVolumeInformationFile")));
    IoStatus io{};
    DeviceInformation device{};
    return query != nullptr &&
           query(file, &io, &device, sizeof device, kFileFsDeviceInformation) >= 0 &&
           device.deviceType == kFileDeviceNull;
}

} // namespace

struct LogFile::OpenFile {
    HANDLE append = INVALID_HANDLE_VALUE;  // every row goes to the end through this one
    HANDLE control = INVALID_HANDLE_VALUE; // locks, reads and cuts back (regular files only)
};

void LogFile::OpenFileDeleter::operator()(OpenFile* file) const {
    for (const HANDLE handle : {file->append, file->control}) {
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
    delete file;
}

LogFile::~LogFile() = default;

ExitCode LogFile::open(const std::string& path, const LogLayout& layout, std::string& error,
                       std::string& note, std::string_view named, LogKind kind) {
    const std::string shown = toolkit::quoted(path);
    if (windowsNameKind(path) == WindowsName::Device) {
        const std::string device = windowsDeviceName(path);
        // A reserved name is the device whatever follows it in the name.
        const bool reserved = !device.starts_with("\\\\");
        error = std::string(named) + " " + shown + " names the device " + device +
                " on Windows, not a file" +
                (reserved ? " (with any extension or colon after it)" : "") +
                "; choose another file name";
        return ExitCode::Usage;
    }
    const std::wstring widePath = kelvane::wideFromUtf8(path);
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // The append handle: each WriteFile lands at the end of the file, whatever another writer
    // did meanwhile.
    const HANDLE append = CreateFileW(widePath.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (append == INVALID_HANDLE_VALUE) {
        const DWORD failure = GetLastError();
        // A COM port that is open (the tool's own port, held exclusively) cannot be opened
        // again; judge it by its kind.
        if (failure == ERROR_ACCESS_DENIED &&
            GetFileAttributesW(widePath.c_str()) == INVALID_FILE_ATTRIBUTES) {
            error = terminalRefusal(named, shown);
            return ExitCode::Usage;
        }
        error = reason("cannot open the log file", path, failure);
        return ExitCode::OtherError;
    }
    file_.reset(new OpenFile{append, INVALID_HANDLE_VALUE});
    path_ = path;
    layout_ = layout;
    named_ = std::string(named);
    kind_ = kind;
    header_.clear();
    const DWORD type = GetFileType(append);
    // A name that the rules of names do not catch may still reach a device (a link to a COM
    // port's terminal, another spelling of one): of the character devices only NUL takes rows.
    if (type == FILE_TYPE_CHAR && !isNullDevice(append)) {
        error = terminalRefusal(named, shown);
        return ExitCode::Usage;
    }
    regular_ = type == FILE_TYPE_DISK;
    if (kind == LogKind::Own && !regular_) {
        error = std::string(named) + " " + shown +
                " is no file, not a log file; serve writes its logs only to files of their own";
        return ExitCode::Usage;
    }
    if (!regular_) {
        // A pipe or a device (NUL): nothing to look at or cut back; it gets the header as an
        // empty file would.
        return layout.header.empty() || write(layout.header, error) ? ExitCode::Ok
                                                                    : ExitCode::OtherError;
    }
    file_->control = CreateFileW(widePath.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_->control == INVALID_HANDLE_VALUE) {
        error = reason("cannot open the log file", path, GetLastError());
        return ExitCode::OtherError;
    }

    header_ = layout.header;
    const FileLock lock(file_->control);
    std::int64_t size = 0;
    if (!fileSize(file_->control, size)) {
        error = reason("cannot open the log file", path, GetLastError());
        return ExitCode::OtherError;
    }
    const HANDLE control = file_->control;
    const LockedLog held{
        readerOf(control), [control](std::int64_t whole) { return cutTo(control, whole); },
        [&](std::string& failure) {
            return appendLocked(append, control, path, header_, std::string(), failure);
        },
        [] { return kelvane::systemErrorText(GetLastError()); }};
    return settleLockedLog(held, size, path, layout, error, note);
}

bool LogFile::write(const std::string& row, std::string& error) {
    DWORD put = 0;
    DWORD failure = ERROR_SUCCESS;
    if (!regular_) {
        std::size_t done = 0;
        while (done < row.size()) {
            if (!writeOnce(file_->append, std::string_view(row).substr(done), put, failure) ||
                put == 0) {
                error = reason("cannot write to the log file", path_,
                               put == 0 && failure == ERROR_SUCCESS ? ERROR_WRITE_FAULT : failure);
                return false;
            }
            done += put;
        }
        return true;
    }
    // Under the lock the end of the file is this row's start: another writer's rows come
    // before or after it, never inside, and a failed row can be taken back whole.
    const FileLock lock(file_->control);
    return appendLocked(file_->append, file_->control, path_, header_, row, error);
}

} // namespace kelvane::recording
