#include "toolkit/environment.h"

#include "serial/wide_text_win32.h"

namespace kelvane::toolkit {

std::optional<std::string> environmentText(const char* variable) {
    const std::wstring name = wideFromUtf8(variable);
    // The size with its terminating null when the buffer is too small, the length without it
    // once the value fits; 0 when the variable is not set (or empty).
    std::wstring value(64, L'\0');
    for (;;) {
        const DWORD length =
            GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            return std::nullopt;
        }
        if (length < value.size()) {
            value.resize(length);
            return utf8FromWide(value);
        }
        value.assign(length, L'\0'); // it changed size meanwhile, or did not fit
    }
}

} // namespace kelvane::toolkit
