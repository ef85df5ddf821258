// An environment variable as the tools take text: UTF-8. Windows hands getenv the value in the
// ANSI code page, which cannot hold every character (a password with one it lacks would arrive
// as another); there the wide environment is read instead.
#pragma once

#include <optional>
#include <string>

namespace kelvane::toolkit {

// The value of variable when it is set and not empty; nothing otherwise.
std::optional<std::string> environmentText(const char* variable);

} // namespace kelvane::toolkit
