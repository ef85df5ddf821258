// The arguments after the program name as the tools take them: UTF-8 text. Windows hands a
// program's argv over in the ANSI code page, which cannot hold every path; there they are read
// from the wide command line instead.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelvane::toolkit {

std::vector<std::string> programArguments(int argc, char** argv);

// For the platform files: the arguments as the system holds them in UTF-8, when it holds them
// apart from argv (Windows' wide command line); nothing where argv is what was given.
std::optional<std::vector<std::string>> systemProgramArguments();

} // namespace kelvane::toolkit
