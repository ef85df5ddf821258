/*
 * Answers label lookups from one constant table that holds each text as UTF-8 and as UTF-16. Both
 * text getters go through findLabel, and copyLabel builds on labelText, so an unknown id ends as
 * empty text everywhere.
 */
#include "display/labels.h"

#include "resources/texts.h"

#include <algorithm>
#include <array>

namespace kelvane {

namespace {

// u"" joined to a plain literal gives the whole literal as UTF-16, so each text stays written
// once, in texts.h.
#define KELVANE_LABEL(text)                                                                        \
    { text, u"" text }

// Both views refer to string literals, so they stay valid for the whole run.
struct Label {
    std::string_view utf8;
    std::u16string_view utf16;
};

constexpr std::array<Label, 12> kLabels = {{
    KELVANE_LABEL(TEXT_Q1),
    KELVANE_LABEL(TEXT_Q2),
    KELVANE_LABEL(TEXT_Q3),
    KELVANE_LABEL(TEXT_Q4),
    KELVANE_LABEL(TEXT_Q5),
    KELVANE_LABEL(TEXT_Q6),
    KELVANE_LABEL(TEXT_Q7),
    KELVANE_LABEL(TEXT_Q8),
    KELVANE_LABEL(TEXT_Q9),
    KELVANE_LABEL(TEXT_Q10),
    KELVANE_LABEL(TEXT_Q11),
    KELVANE_LABEL(TEXT_Q12),
}};

#undef KELVANE_LABEL

const Label* findLabel(std::uint16_t id) {
    // The table's order is the id order: entry 0 belongs to IDS_QUANTITY_BASE + 1. Smaller ids
    // give a negative index, which the range check rejects.
    const int index = id - (IDS_QUANTITY_BASE + 1);
    if (index < 0 || index >= static_cast<int>(kLabels.size())) {
        return nullptr;
    }
    return &kLabels[static_cast<std::size_t>(index)];
}

} // namespace

std::string_view labelTextUtf8(std::uint16_t id) {
    const Label* label = findLabel(id);
    return label ? label->utf8 : std::string_view{};
}

std::u16string_view labelText(std::uint16_t id) {
    const Label* label = findLabel(id);
    return label ? label->utf16 : std::u16string_view{};
}

std::int32_t copyLabel(std::uint16_t id, char16_t* buffer, std::int32_t capacity) {
    if (buffer == nullptr || capacity <= 0) {
        return 0;
    }
    const std::u16string_view text = labelText(id);
    // Capacity is at least 1 here, so the subtraction cannot wrap; capacity 1 yields just the
    // terminator.
    const std::size_t count = std::min(text.size(), static_cast<std::size_t>(capacity) - 1);
    std::copy_n(text.data(), count, buffer);
    buffer[count] = 0;
    return static_cast<std::int32_t>(count);
}

} // namespace kelvane
