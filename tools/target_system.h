// The system a build of the tools is for, so that portable code can say what fits it: the help's
// wording, what names a port, which file names are devices. The Windows build defines
// KELVANE_WINDOWS_BUILD; the rules of both systems build everywhere, so native tests cover them.
#pragma once

#include <cstdint>

namespace kelvane::cli {

enum class TargetSystem : std::uint8_t { Posix, Windows };

#if defined(KELVANE_WINDOWS_BUILD) && KELVANE_WINDOWS_BUILD
inline constexpr TargetSystem kTargetSystem = TargetSystem::Windows;
#else
inline constexpr TargetSystem kTargetSystem = TargetSystem::Posix;
#endif

} // namespace kelvane::cli
