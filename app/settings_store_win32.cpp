#include "app/settings_store_win32.h"

#include "resources/texts.h"

#include <array>
#include <cstring>
#include <string>

namespace kelvane {

namespace {

constexpr int kProductTextCapacity = 64; // string 1 holds at most 63 characters

// The record's rectangle edges are the low 16 bits of the window's; reading sign-extends them.
RECT rectangleFromConfig(const InstanceConfig& config) {
    return RECT{config.normalLeft, config.normalTop, config.normalRight, config.normalBottom};
}

void takeRectangle(InstanceConfig& config, const RECT& rectangle) {
    config.normalLeft = static_cast<std::int16_t>(rectangle.left);
    config.normalTop = static_cast<std::int16_t>(rectangle.top);
    config.normalRight = static_cast<std::int16_t>(rectangle.right);
    config.normalBottom = static_cast<std::int16_t>(rectangle.bottom);
}

} // namespace

void loadConfig(HWND mainWindow, std::int32_t instanceNumber, InstanceConfig& config) {
    HKEY key = nullptr;
    if (RegOpenKeyA(HKEY_CURRENT_USER, REG_PROGRAM_KEY, &key) != ERROR_SUCCESS) {
        return; // first run of this user: the defaults stay
    }
    const std::string name = configValueName(instanceNumber);
    // The value is read into a buffer of its own, not into the record: a value that does not fit
    // fails with ERROR_MORE_DATA and may leave the buffer partly written, and a value of another
    // type (a string someone put there) is not a record at all. Neither may touch the record.
    std::array<std::uint8_t, kInstanceConfigSize> value{};
    DWORD type = REG_NONE;
    DWORD size = static_cast<DWORD>(value.size());
    const LONG status = RegQueryValueExA(key, name.c_str(), nullptr, &type, value.data(), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_BINARY) {
        return;
    }
    if (!loadConfigValue(config, value.data(), size)) {
        return;
    }
    // A rectangle without width or height (a value too short to hold the four edges, or damaged
    // ones) would shrink the window to its title bar in the screen's corner: the window keeps the
    // place it was created at, and the next save stores that one.
    const RECT stored = rectangleFromConfig(config);
    if (stored.right <= stored.left || stored.bottom <= stored.top) {
        return;
    }

    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    if (!GetWindowPlacement(mainWindow, &placement)) {
        return;
    }
    placement.rcNormalPosition = rectangleFromConfig(config);
    // Stay hidden: the first showing shows the window at the stored place, in the show state the
    // start asks for, never in the stored showState.
    placement.showCmd = SW_HIDE;
    SetWindowPlacement(mainWindow, &placement);
}

void saveConfig(HWND mainWindow, std::int32_t instanceNumber, InstanceConfig& config) {
    // Describes the maker's key; creates it when missing. A failure here does not stop the save.
    RegSetValueA(HKEY_CURRENT_USER, REG_MAKER_KEY, REG_SZ, REG_MAKER_NAME,
                 static_cast<DWORD>(std::strlen(REG_MAKER_NAME)));

    HKEY key = nullptr;
    if (RegCreateKeyA(HKEY_CURRENT_USER, REG_PROGRAM_KEY, &key) != ERROR_SUCCESS) {
        return;
    }
    char product[kProductTextCapacity] = {};
    LoadStringA(GetModuleHandleA(nullptr), IDS_PRODUCT, product, kProductTextCapacity);
    RegSetValueA(key, nullptr, REG_SZ, product, static_cast<DWORD>(std::strlen(product)));

    const std::string name = configValueName(instanceNumber);
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    // Without a placement (no window) the record keeps the rectangle it has.
    if (GetWindowPlacement(mainWindow, &placement)) {
        takeRectangle(config, placement.rcNormalPosition);
        config.showState = static_cast<std::uint8_t>(placement.showCmd);
    }
    const InstanceConfigImage bytes = configToBytes(config);
    RegSetValueExA(key, name.c_str(), 0, REG_BINARY, bytes.data(),
                   static_cast<DWORD>(bytes.size()));
    RegCloseKey(key);
}

} // namespace kelvane
