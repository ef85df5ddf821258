// What kelvane-cli --help and --version print. The help ends with the exit-code table.
#pragma once

#include "recording/exit_codes.h"

#include <string>

namespace kelvane::cli {

std::string helpText();
std::string versionText();

} // namespace kelvane::cli
