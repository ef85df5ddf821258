// The spool's segment files on Windows: created with CREATE_NEW, a reparse point (a link) never
// opened through.
#include "publish/influx_spool.h"

#include <windows.h>

namespace kelvane::publish {

namespace {

// The first call only measures, the second fills. The explicit length keeps a terminator out of
// the count: a two-byte UTF-8 "é" gives n = 1. Empty text gives an empty string.
std::wstring wide(const std::string& text) {
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Reads the calling thread's last error, so it has to be called right after the failed call,
// before another Windows call can replace the code.
std::string reason(const std::string& what, const std::string& path) {
    return what + " " + path + ": Windows error " + std::to_string(GetLastError());
}

// Owns the handle and closes it when destroyed. The handle is opened without FILE_FLAG_OVERLAPPED,
// so reads and writes finish before they return, and the OVERLAPPED structure serves only to carry
// the offset.
class Win32SpoolFile : public SpoolFile {
  public:
    Win32SpoolFile(HANDLE handle, std::string path, std::uint64_t size)
        : handle_(handle), path_(std::move(path)), size_(size) {}
    ~Win32SpoolFile() override { CloseHandle(handle_); }

    // size_ grows only after a complete write; until then it marks where the last whole append
    // ended, and that is where a failed one is cut off. The error told stays the one writeAt
    // built.
    bool append(std::string_view bytes, std::string& error) override {
        if (!writeAt(size_, bytes, error)) {
            LARGE_INTEGER at;
            at.QuadPart = static_cast<LONGLONG>(size_);
            // SetEndOfFile cuts at the file pointer, so the pointer has to be moved to size_
            // first. Moving it disturbs nothing else, since reads and writes give their own
            // offsets.
            SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN);
            SetEndOfFile(handle_);
            return false;
        }
        size_ += bytes.size();
        return true;
    }
    bool writeAt(std::uint64_t offset, std::string_view bytes, std::string& error) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            OVERLAPPED at{};
            // The 64-bit offset is split into two 32-bit halves: 0x100000005 becomes Offset 5 and
            // OffsetHigh 1. It is worked out anew each round, as done grows after a partial write.
            at.Offset = static_cast<DWORD>((offset + done) & 0xFFFFFFFFu);
            at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
            DWORD n = 0;
            if (!WriteFile(handle_, bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                           &n, &at) ||
                n == 0) {
                error = reason("cannot write", path_);
                return false;
            }
            done += n;
        }
        return true;
    }
    // Succeeds only with all length bytes read. A file that ends too early makes ReadFile fail
    // with ERROR_HANDLE_EOF, so it is told as a read error with that code.
    bool readAt(std::uint64_t offset, std::size_t length, std::string& out,
                std::string& error) override {
        out.resize(length);
        std::size_t done = 0;
        while (done < length) {
            OVERLAPPED at{};
            at.Offset = static_cast<DWORD>((offset + done) & 0xFFFFFFFFu);
            at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
            DWORD n = 0;
            if (!ReadFile(handle_, out.data() + done, static_cast<DWORD>(length - done), &n, &at) ||
                n == 0) {
                error = reason("cannot read", path_);
                return false;
            }
            done += n;
        }
        return true;
    }
    std::uint64_t size() const override { return size_; }
    bool sync(std::string& error) override {
        if (!FlushFileBuffers(handle_)) {
            error = reason("cannot flush", path_);
            return false;
        }
        return true;
    }

  private:
    HANDLE handle_;
    std::string path_;
    std::uint64_t size_;
};

} // namespace

std::unique_ptr<SpoolFile> createSpoolFile(const std::string& path, std::string& error) {
    // CREATE_NEW fails when the name exists, whatever it is. The share mode 0 keeps others from
    // opening the file while this handle is open, which also means it cannot be deleted until the
    // handle is closed.
    const HANDLE handle =
        CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = reason("cannot create", path);
        return nullptr;
    }
    return std::make_unique<Win32SpoolFile>(handle, path, 0);
}

std::unique_ptr<SpoolFile> openSpoolFile(const std::string& path, std::string& error) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target, which is what lets
    // the attribute check below see it. Without the flag the target's attributes would be read and
    // the link go unnoticed.
    const HANDLE handle =
        CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = reason("cannot open", path);
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // Asked of the open handle, so the answer is about the file that will be used. GetFileType
    // rules out pipes and devices, which the attributes would not show.
    if (!GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        error = path + " is not a regular file (a link is never followed)";
        return nullptr;
    }
    // Joins the halves of the length: high 1 and low 5 give 4294967301. The cast comes before the
    // shift, since shifting a 32-bit value by 32 is undefined.
    const std::uint64_t size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return std::make_unique<Win32SpoolFile>(handle, path, size);
}

bool removeSpoolFile(const std::string& path, std::string& error) {
    // A missing file counts as removed. The SpoolFile for this path must be destroyed first,
    // because its unshared handle makes DeleteFileW fail.
    if (!DeleteFileW(wide(path).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        error = reason("cannot remove", path);
        return false;
    }
    return true;
}

bool spoolFileNames(const std::string& folder, std::string_view prefix,
                    std::vector<std::string>& names, std::string& error) {
    WIN32_FIND_DATAW found{};
    const HANDLE search =
        FindFirstFileW(wide(folder + "\\" + std::string(prefix) + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        // The folder was readable but nothing matched: a success that adds no names. A folder that
        // does not exist gives a different code and is an error.
        if (GetLastError() == ERROR_FILE_NOT_FOUND) {
            return true;
        }
        error = reason("cannot read the folder", folder);
        return false;
    }
    // FindFirstFileW has already put the first match into found, so the body runs before
    // FindNextFileW is asked for another.
    do {
        const int n =
            WideCharToMultiByte(CP_UTF8, 0, found.cFileName, -1, nullptr, 0, nullptr, nullptr);
        // With -1 as the length, n counts the terminator: a 23-character segment name gives n = 24
        // and a string of 23. The second call's final zero lands on the string's own terminator.
        std::string name(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
        WideCharToMultiByte(CP_UTF8, 0, found.cFileName, -1, name.data(), n, nullptr, nullptr);
        names.push_back(std::move(name));
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return true;
}

} // namespace kelvane::publish
