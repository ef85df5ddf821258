// What kelvane-cli --help and --version print. The help ends with the exit-code table.
#pragma once

#include "tools/target_system.h"

#include <string>

namespace kelvane::cli {

// In the words of the system the build is for; the other system's text is there for tests.
std::string helpText(TargetSystem system = kTargetSystem);
std::string versionText();

} // namespace kelvane::cli
