/*
 * Renders port records as text lines or as JSON, and parses COM port names and Windows instance
 * ids. An empty string means "not present" throughout: the text form leaves the field out, the
 * JSON form writes null. In both forms the vendor id alone decides whether a port counts as a USB
 * device. The Windows enumeration runs the parsers while it builds its records, dropping names for
 * which comPortIndex is negative; the two renderers only read finished records.
 */
#include "serial/port_list.h"

#include "measurement/hex_digits.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace kelvane {

namespace {

constexpr std::string_view kSeparator = "  ";

// Empty for Unknown as well as Allowed, so a port that was not checked gets no remark in the
// listing.
std::string accessText(const SerialPortInfo& port) {
    if (port.access != PortAccess::Denied) {
        return {};
    }
    if (port.accessGroup.empty()) {
        return "no access for this user";
    }
    return "no access: join group " + port.accessGroup + " (sudo usermod -aG " + port.accessGroup +
           " $USER, then log in again)";
}

constexpr std::string_view accessName(PortAccess access) {
    switch (access) {
    case PortAccess::Allowed:
        return "allowed";
    case PortAccess::Denied:
        return "denied";
    case PortAccess::Unknown:
        break;
    }
    return "unknown";
}

nlohmann::ordered_json textOrNull(const std::string& text) {
    return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

// The four hexadecimal digits right after the first occurrence of key, or empty when the key is
// absent or fewer than four follow. The result points into text and lives only as long as it does.
std::string_view hexRun(std::string_view text, std::string_view key) {
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) {
        return {};
    }
    // substr cuts the count at the end of text, so a short tail passes the loop and is refused by
    // the size test below.
    const std::string_view digits = text.substr(at + key.size(), 4);
    for (const char c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return {};
        }
    }
    return digits.size() == 4 ? digits : std::string_view{};
}

} // namespace

std::string portListText(std::span<const SerialPortInfo> ports) {
    std::string text;
    for (const SerialPortInfo& port : ports) {
        std::string line = withControlsEscaped(port.device);
        // The separator goes in front of a field and only with a non-empty one, so absent fields
        // leave no gap and no line ends in blanks.
        const auto add = [&line](std::string_view field) {
            if (!field.empty()) {
                line += kSeparator;
                line += field;
            }
        };
        add(withControlsEscaped(port.stableName));
        if (!port.description.empty()) {
            add("\"" + withControlsEscaped(port.description) + "\"");
        }
        if (!port.driver.empty()) {
            add("driver " + withControlsEscaped(port.driver));
        }
        // Manufacturer and product appear only beside a USB id; a non-USB port that has a
        // manufacturer is listed without it.
        if (!port.usbVendorId.empty()) {
            std::string usb = "USB " + port.usbVendorId + ":" + port.usbProductId;
            for (const std::string* name : {&port.manufacturer, &port.product}) {
                if (!name->empty()) {
                    usb += " " + withControlsEscaped(*name);
                }
            }
            add(usb);
        }
        if (!port.serialNumber.empty()) {
            add("serial " + withControlsEscaped(port.serialNumber));
        }
        add(accessText(port));
        text += line + "\n";
    }
    return text;
}

std::string portListJson(std::span<const SerialPortInfo> ports) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const SerialPortInfo& port : ports) {
        // Stays null for a port without a vendor id, so scripts can test this one key instead of
        // five.
        nlohmann::ordered_json usb = nullptr;
        if (!port.usbVendorId.empty()) {
            usb = {{"vendor_id", port.usbVendorId},
                   {"product_id", port.usbProductId},
                   {"manufacturer", textOrNull(port.manufacturer)},
                   {"product", textOrNull(port.product)},
                   {"serial", textOrNull(port.serialNumber)}};
        }
        list.push_back({{"device", port.device},
                        {"by_id", textOrNull(port.stableName)},
                        {"description", textOrNull(port.description)},
                        {"driver", textOrNull(port.driver)},
                        {"usb", usb},
                        {"access", accessName(port.access)},
                        {"group", textOrNull(port.accessGroup)}});
    }
    // Keys in the documented order. Device strings are not always UTF-8: replace what is not,
    // rather than fail the listing.
    return nlohmann::ordered_json{{"ports", list}}.dump(
               -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
           "\n";
}

int comPortIndex(const char* name) {
    // The length test keeps name + 3 inside the string.
    if (name[0] != 'C' || std::strlen(name) < 4) {
        return -1;
    }
    char* end = nullptr;
    const long number = std::strtol(name + 3, &end, 10);
    // An unmoved end means no digits. A number too large for long is clamped by strtol and so
    // fails the upper bound.
    if (end == name + 3 || number < 1 || number > 256) {
        return -1;
    }
    return static_cast<int>(number - 1);
}

int comPortNumber(std::string_view name) {
    // The device namespace in either of its spellings: \\.\ and \\?\ (which skips the
    // path's normalising, and reaches the same device).
    constexpr std::string_view kDeviceNamespaces[] = {"\\\\.\\", "\\\\?\\"};
    if (name.starts_with(kDeviceNamespaces[0]) || name.starts_with(kDeviceNamespaces[1])) {
        // Both prefixes are four characters long, so the first one's size serves for either. A
        // colon is removed only from a name without a prefix.
        name.remove_prefix(kDeviceNamespaces[0].size());
    } else if (name.ends_with(':')) {
        name.remove_suffix(1); // "COM3:", the device form of the name
    }
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    // The size test comes first to guard the indexing. At most six characters leave at most three
    // digits, so the sum below cannot exceed 999.
    if (name.size() < 4 || upper(name[0]) != 'C' || upper(name[1]) != 'O' ||
        upper(name[2]) != 'M' || name[3] == '0' || name.size() > 6) {
        return 0;
    }
    int number = 0;
    for (const char c : name.substr(3)) {
        if (c < '0' || c > '9') {
            return 0;
        }
        number = number * 10 + (c - '0');
    }
    return number <= 256 ? number : 0;
}

std::string comPortCanonicalName(std::string_view name) {
    const int number = comPortNumber(name);
    return number == 0 ? std::string() : "COM" + std::to_string(number);
}

void usbIdsFromInstanceId(std::string_view instanceId, std::string& vendorId,
                          std::string& productId) {
    const std::string_view vendor = hexRun(instanceId, "VID_");
    const std::string_view product = hexRun(instanceId, "PID_");
    // Half an identity is dropped entirely, since readers test the vendor id alone and then use
    // both.
    if (vendor.empty() || product.empty()) {
        vendorId.clear();
        productId.clear();
        return;
    }
    const auto lower = [](std::string_view digits) {
        std::string out(digits);
        for (char& c : out) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return out;
    };
    vendorId = lower(vendor);
    productId = lower(product);
}

} // namespace kelvane
