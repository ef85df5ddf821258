#include "toolkit/image_file.h"

#include "serial/wide_text_win32.h"

namespace kelvane::toolkit {

namespace {

HANDLE handleOf(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

} // namespace

ImageSource::~ImageSource() {
    if (handleOf(handle_) != INVALID_HANDLE_VALUE) {
        CloseHandle(handleOf(handle_));
    }
}

ImageSource::Opened ImageSource::open(const std::string& path, std::string& systemError) {
    const std::wstring widePath = wideFromUtf8(path);
    // A folder cannot be opened as a file at all; it is no image either.
    if (const DWORD attributes = GetFileAttributesW(widePath.c_str());
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return Opened::NotRegular;
    }
    const HANDLE file =
        CreateFileW(widePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        systemError = systemErrorText(GetLastError());
        return Opened::Failed;
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
    // A pipe or a device (CON, a COM port) is no file of an image; it could also block.
    return GetFileType(file) == FILE_TYPE_DISK ? Opened::Ok : Opened::NotRegular;
}

std::int64_t ImageSource::read(std::uint8_t* buffer, std::size_t room, std::string& systemError) {
    DWORD part = 0;
    if (!ReadFile(handleOf(handle_), buffer, static_cast<DWORD>(room), &part, nullptr)) {
        systemError = systemErrorText(GetLastError());
        return -1;
    }
    return part;
}

} // namespace kelvane::toolkit
