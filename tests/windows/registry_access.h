// The real registry of the Wine prefix as the tests and the end-to-end driver read and prepare
// it: the program's values below HKEY_CURRENT_USER and the serial drivers' port list.
#pragma once

#include "resources/texts.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::test {

struct StoredValue {
    DWORD type = REG_NONE;
    std::vector<std::uint8_t> bytes;
};

// Removes the maker's key with the program's key below it: a user who never ran the program.
inline void removeProgramKeys() {
    RegDeleteTreeA(HKEY_CURRENT_USER, REG_MAKER_KEY);
    RegDeleteKeyA(HKEY_CURRENT_USER, REG_MAKER_KEY);
}

// A value of a key below HKEY_CURRENT_USER; nullptr names the key's default value.
inline std::optional<StoredValue> readValue(const char* path, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    StoredValue value;
    DWORD size = 0;
    LONG status = RegQueryValueExA(key, name, nullptr, &value.type, nullptr, &size);
    if (status == ERROR_SUCCESS) {
        value.bytes.resize(size);
        status = RegQueryValueExA(key, name, nullptr, &value.type, value.bytes.data(), &size);
        value.bytes.resize(size);
    }
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return value;
}

// A REG_SZ value as its text, without the terminator.
inline std::optional<std::string> readText(const char* path, const char* name) {
    const auto value = readValue(path, name);
    if (!value || value->type != REG_SZ) {
        return std::nullopt;
    }
    std::string text(value->bytes.begin(), value->bytes.end());
    while (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    return text;
}

// Writes a value of the program's key, creating the key; false when the registry refuses.
inline bool writeValue(const char* name, DWORD type, const std::vector<std::uint8_t>& bytes) {
    HKEY key = nullptr;
    if (RegCreateKeyA(HKEY_CURRENT_USER, REG_PROGRAM_KEY, &key) != ERROR_SUCCESS) {
        return false;
    }
    const LONG status =
        RegSetValueExA(key, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

inline void deleteValue(const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, REG_PROGRAM_KEY, 0, KEY_SET_VALUE, &key) ==
        ERROR_SUCCESS) {
        RegDeleteValueA(key, name);
        RegCloseKey(key);
    }
}

// The names of the values of the program's key (the default value left out).
inline std::vector<std::string> programValueNames() {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, REG_PROGRAM_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return names;
    }
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD length = sizeof name;
        if (RegEnumValueA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        if (length > 0) {
            names.emplace_back(name, length);
        }
    }
    RegCloseKey(key);
    return names;
}

inline constexpr char kSerialCommKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

struct RegistryString {
    std::string name;
    std::string data;
};

inline std::vector<RegistryString> readSerialComm(HKEY key) {
    std::vector<RegistryString> values;
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD nameSize = sizeof name;
        char data[256] = {};
        DWORD dataSize = sizeof data - 1;
        if (RegEnumValueA(key, index, name, &nameSize, nullptr, nullptr,
                          reinterpret_cast<BYTE*>(data), &dataSize) != ERROR_SUCCESS) {
            break;
        }
        values.push_back({name, data});
    }
    return values;
}

// Replaces the ports that the serial drivers have registered (under Wine the only source, as the
// ports class has no members there); false when the key cannot be opened.
inline bool setSerialComm(const std::vector<RegistryString>& values) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, nullptr, REG_OPTION_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    for (const RegistryString& old : readSerialComm(key)) {
        RegDeleteValueA(key, old.name.c_str());
    }
    for (const RegistryString& value : values) {
        RegSetValueExA(key, value.name.c_str(), 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(value.data.c_str()),
                       static_cast<DWORD>(value.data.size() + 1));
    }
    RegCloseKey(key);
    return true;
}

} // namespace kelvane::test
