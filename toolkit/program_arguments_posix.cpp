#include "toolkit/program_arguments.h"

namespace kelvane::toolkit {

std::optional<std::vector<std::string>> systemProgramArguments() {
    return std::nullopt; // argv holds the bytes as given
}

} // namespace kelvane::toolkit
