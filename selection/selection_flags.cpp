#include "selection/selection_flags.h"

namespace kelvane {

namespace {

constexpr SelectionFlags kInstantaneous = bit(24);
constexpr SelectionFlags kMean = bit(25);
constexpr SelectionFlags kPeak = bit(26);
constexpr SelectionFlags kTanPhi = bit(9);

// Bits 1-13: every quantity that has a check box or a preset.
constexpr SelectionFlags kQuantityMask = 0x3FFE;
// Bits 10, 12 (the energies) and 24-26 (the value kinds).
constexpr SelectionFlags kValueSourceMask = 0x7001400;
// Bits 8, 9, 10, 12: the quantities that a tariff block holds.
constexpr SelectionFlags kTariffQuantityMask = 0x1700;
// Bits 10, 12, 25: a tariff block holds energies and mean values only.
constexpr SelectionFlags kTariffKindMask = 0x2001400;

// tan phi exists only as a mean value, so its bit counts only together with the mean bit.
constexpr SelectionFlags withEffectiveTanPhi(SelectionFlags flags) {
    return (flags & kMean) != 0 ? flags : flags & ~kTanPhi;
}

constexpr bool anyQuantity(SelectionFlags flags) { // Q
    return (withEffectiveTanPhi(flags) & kQuantityMask) != 0;
}
constexpr bool anyValueSource(SelectionFlags flags) { // K
    return (flags & kValueSourceMask) != 0;
}
constexpr bool anyTariffQuantity(SelectionFlags flags) { // T
    return (withEffectiveTanPhi(flags) & kTariffQuantityMask) != 0;
}
constexpr bool anyTariffKind(SelectionFlags flags) { // U
    return (flags & kTariffKindMask) != 0;
}

constexpr bool allSet(SelectionFlags flags, SelectionFlags mask) {
    return (flags & mask) == mask;
}

constexpr GovernedControl box(int b, RuleCondition condition) {
    return {static_cast<std::int8_t>(b), condition};
}

} // namespace

constexpr std::array<RuleGroup, 6> ruleGroups{{
    {0x1000004, 1, {box(kNeutralCurrentBit, RuleCondition::NeutralCurrent)}},
    {0x1000008, 1, {box(kLineVoltagesBit, RuleCondition::LineVoltages)}},
    {0x1000000,
     4,
     {box(1, RuleCondition::Instantaneous), box(2, RuleCondition::Instantaneous),
      box(3, RuleCondition::Instantaneous), box(13, RuleCondition::Instantaneous)}},
    {0x7000000,
     6,
     {box(4, RuleCondition::AnyValueKind), box(5, RuleCondition::AnyValueKind),
      box(6, RuleCondition::AnyValueKind), box(7, RuleCondition::AnyValueKind),
      box(8, RuleCondition::InstantOrMean), box(9, RuleCondition::Mean)}},
    {0x7003FFE,
     4,
     {box(16, RuleCondition::Channels), box(17, RuleCondition::Channels),
      box(18, RuleCondition::Channels), box(19, RuleCondition::Channels)}},
    {0x2001700, 1, {GovernedControl{kTariffEditBit, RuleCondition::TariffEdit}}},
}};

bool conditionHolds(RuleCondition condition, SelectionFlags flags) {
    switch (condition) {
    case RuleCondition::NeutralCurrent:
        return allSet(flags, bit(2) | kInstantaneous);
    case RuleCondition::LineVoltages:
        return allSet(flags, bit(3) | kInstantaneous);
    case RuleCondition::Instantaneous:
        return (flags & kInstantaneous) != 0;
    case RuleCondition::AnyValueKind:
        return (flags & (kInstantaneous | kMean | kPeak)) != 0;
    case RuleCondition::InstantOrMean:
        return (flags & (kInstantaneous | kMean)) != 0;
    case RuleCondition::Mean:
        return (flags & kMean) != 0;
    case RuleCondition::Channels:
        return anyQuantity(flags) && anyValueSource(flags);
    case RuleCondition::TariffEdit:
        return anyTariffQuantity(flags) && anyTariffKind(flags);
    }
    return false;
}

} // namespace kelvane
