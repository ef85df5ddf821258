// The settings store: one instance's InstanceConfig in the current user's registry, and the main
// window's normal rectangle that travels with it.
//
// HKEY_CURRENT_USER "Software\tmb" (default value: the maker's name) and "Software\tmb\Kelvane"
// (default value: string 1), binary value "Config<instance number>" holding the 44-byte record.
#pragma once

#include "app/instance_config.h"

#include <windows.h>

#include <cstdint>

namespace kelvane {

// Fills config from the stored value of instanceNumber and moves the (still hidden) window to
// the stored normal rectangle with show command SW_HIDE. A missing key or value, a value longer
// than 44 bytes or a value that is not REG_BINARY leaves config and the window as they are; a
// shorter value replaces only its leading bytes. A stored rectangle without width or height is
// not applied to the window. Reports nothing.
void loadConfig(HWND mainWindow, std::int32_t instanceNumber, InstanceConfig& config);

// Takes the window's normal rectangle (low 16 bits of each edge) and the low byte of its show
// command into config, then writes both default values and all 44 bytes of config. When the
// program's key cannot be created or opened nothing is written. Reports nothing.
void saveConfig(HWND mainWindow, std::int32_t instanceNumber, InstanceConfig& config);

} // namespace kelvane
