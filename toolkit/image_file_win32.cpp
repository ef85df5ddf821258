#include "toolkit/image_file.h"

#include "serial/wide_text_win32.h"
#include "toolkit/argument_values.h"

namespace kelvane::toolkit {

bool readImageFile(const std::string& path, MeasurementImage& image, std::string& error) {
    const std::wstring widePath = wideFromUtf8(path);
    // A folder cannot be opened as a file at all; it is no image either.
    if (const DWORD attributes = GetFileAttributesW(widePath.c_str());
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = quoted(path) + " is not a regular file";
        return false;
    }
    const HANDLE file =
        CreateFileW(widePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot open " + quoted(path) + ": " + systemErrorText(GetLastError());
        return false;
    }
    // A pipe or a device (CON, a COM port) is no file of an image; it could also block.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        error = quoted(path) + " is not a regular file";
        return false;
    }
    MeasurementImage read{};
    std::size_t got = 0;
    DWORD failure = ERROR_SUCCESS;
    // One byte more than an image, to see that nothing follows.
    std::uint8_t extra = 0;
    while (got <= read.size()) {
        std::uint8_t* into = got < read.size() ? read.data() + got : &extra;
        const DWORD room = got < read.size() ? static_cast<DWORD>(read.size() - got) : 1;
        DWORD part = 0;
        if (!ReadFile(file, into, room, &part, nullptr)) {
            failure = GetLastError();
            break;
        }
        if (part == 0) {
            break;
        }
        got += part;
    }
    CloseHandle(file);
    if (failure != ERROR_SUCCESS) {
        error = "cannot read " + quoted(path) + ": " + systemErrorText(failure);
        return false;
    }
    return takeReadImage(path, read, got, image, error);
}

} // namespace kelvane::toolkit
