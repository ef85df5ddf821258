/*
 * Splits the wide command line and converts each argument after the program name to UTF-8. If the
 * split fails, nullopt makes programArguments fall back to argv.
 */
#include "toolkit/program_arguments.h"

#include "serial/wide_text_win32.h"

#include <shellapi.h>

namespace kelvane::toolkit {

std::optional<std::vector<std::string>> systemProgramArguments() {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return std::nullopt;
    }
    std::vector<std::string> arguments;
    for (int i = 1; i < count; ++i) {
        arguments.push_back(utf8FromWide(wide[i]));
    }
    // CommandLineToArgvW allocates the whole list as one block, which the caller releases with
    // LocalFree.
    LocalFree(wide);
    return arguments;
}

} // namespace kelvane::toolkit
