/*
 * Prefers the argument list the system holds and otherwise copies argv without the program name,
 * if there is one.
 */
#include "toolkit/program_arguments.h"

namespace kelvane::toolkit {

std::vector<std::string> programArguments(int argc, char** argv) {
    if (auto arguments = systemProgramArguments()) {
        return std::move(*arguments);
    }
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

} // namespace kelvane::toolkit
