// The arguments after the program name as the tools take them: UTF-8 text. Windows hands a
// program's argv over in the ANSI code page, which cannot hold every path; there they are read
// from the wide command line instead.
#pragma once

#include <string>
#include <vector>

namespace kelvane::toolkit {

std::vector<std::string> programArguments(int argc, char** argv);

} // namespace kelvane::toolkit
