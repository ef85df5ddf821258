// SelectionFlags: which quantities, channels, value kinds and tariff periods the user wants,
// and the rules that decide which controls of the selection dialog may be used.
#pragma once

#include <array>
#include <cstdint>

namespace kelvane {

using SelectionFlags = std::uint32_t;

inline constexpr SelectionFlags kSelectAll = 0x473F3FFE; // "alles"
inline constexpr SelectionFlags kSelectNone = 0;         // "nichts"

constexpr SelectionFlags bit(int b) {
    return SelectionFlags{1} << b;
}

inline constexpr int kFirstQuantityBit = 0; // bit q is quantity q (1..13 used)
inline constexpr int kFirstChannelBit = 16; // bits 16..19: channels 0..3
inline constexpr int kNeutralCurrentBit = 20;
inline constexpr int kLineVoltagesBit = 21;
inline constexpr int kFirstValueKindBit = 24; // bits 24..26: instantaneous, mean, peak
inline constexpr int kTariffShift = 28;
inline constexpr std::uint32_t kMaxTariffPeriods = 4;

// The check box of bit b has control id 16 + b.
inline constexpr int kFirstSelectionBoxId = 16;

constexpr std::uint32_t tariffPeriods(SelectionFlags flags) {
    return flags >> kTariffShift;
}
constexpr SelectionFlags withTariffPeriods(SelectionFlags flags, std::uint32_t n) {
    return (flags & 0x0FFFFFFFu) | (n << kTariffShift);
}

// One rule group: when any trigger bit changes it is evaluated again; each governed control
// (a check box named by its bit, or the tariff edit) is usable when its condition holds.
enum class RuleCondition : std::uint8_t {
    NeutralCurrent, // bits 2 and 24
    LineVoltages,   // bits 3 and 24
    Instantaneous,  // bit 24
    AnyValueKind,   // any of 24, 25, 26
    InstantOrMean,  // 24 or 25
    Mean,           // 25
    Channels,       // Q and K
    TariffEdit,     // T and U
};

// The governed control of group 6 is the tariff edit, not a check box.
inline constexpr std::int8_t kTariffEditBit = -1;

struct GovernedControl {
    std::int8_t bit; // the box's bit, or kTariffEditBit for the tariff edit
    RuleCondition condition;
};

struct RuleGroup {
    SelectionFlags triggers;
    std::uint8_t controlCount;
    std::array<GovernedControl, 6> controls;
};

// The six groups in their order of evaluation; within a group the controls in the order in
// which they are updated. The first controlCount entries of controls are used.
extern const std::array<RuleGroup, 6> ruleGroups;

bool conditionHolds(RuleCondition condition, SelectionFlags flags);

} // namespace kelvane
