/*
 * Checks which selection controls the rules in ruleGroups leave usable for a given flag word, and
 * how the tariff period count is packed into that word. Helpers look up a control's rule and
 * evaluate it with conditionHolds, and a table of words gives the expected usable boxes as a bit
 * mask. Two further tests pin ruleGroups itself, first against a written-out list, then by
 * flipping bits to find what each condition depends on.
 */
#include "selection/selection_flags.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvane::test {
namespace {

// The rule that governs the control of bit b (kTariffEditBit: the edit), or nothing.
const GovernedControl* governingRule(int b) {
    for (const RuleGroup& group : ruleGroups) {
        for (int i = 0; i < group.controlCount; ++i) {
            if (group.controls[i].bit == b) {
                return &group.controls[i];
            }
        }
    }
    return nullptr;
}

// The enabled state of the control of bit b as the rules give it for flags; bits that no group
// governs are always usable.
bool selectionBoxUsable(int b, SelectionFlags flags) {
    const GovernedControl* rule = governingRule(b);
    return rule == nullptr || conditionHolds(rule->condition, flags);
}

bool tariffEditUsable(SelectionFlags flags) {
    // Unlike a box, the edit counts as unusable when no rule is found, so a dropped rule fails the
    // rows that expect true.
    const GovernedControl* rule = governingRule(kTariffEditBit);
    return rule != nullptr && conditionHolds(rule->condition, flags);
}

// The bits that have a check box in the selection dialog.
constexpr int kBoxBits[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 12,
                            13, 16, 17, 18, 19, 20, 21, 24, 25, 26};

// Holds exactly the bits of kBoxBits: 0x37FE is bits 1-10, 12 and 13, 0x3F0000 bits 16-21,
// 0x07000000 bits 24-26. Change both together.
constexpr SelectionFlags kAllBoxes = 0x073F37FE;
// The energies and the value kinds belong to no group.
constexpr SelectionFlags kUngoverned = 0x07001400;
constexpr SelectionFlags kInstantaneousGroup = 0x200E; // bits 1, 2, 3, 13
constexpr SelectionFlags kPowerKinds = 0x00F0;         // bits 4-7
constexpr SelectionFlags kChannelBoxes = 0xF0000;

struct RuleCase {
    const char* name;
    SelectionFlags flags;
    SelectionFlags usableBoxes;
    bool editUsable;
};

// The two tan phi rows show the value kind deciding: 0x01000200 (bits 9 and 24) leaves the channel
// boxes and the edit unusable, 0x02000200 (bits 9 and 25) makes both usable.
const RuleCase kRuleCases[] = {
    {"nichts", kSelectNone, kUngoverned, false},
    {"alles", kSelectAll, kAllBoxes, true},
    {"f, I, U, instantaneous", 0x0100000E, kAllBoxes & ~bit(9), false},
    {"f, I, U, instantaneous cleared", 0x0000000E, kUngoverned, false},
    {"tan phi, instantaneous", 0x01000200, kUngoverned | kInstantaneousGroup | kPowerKinds | bit(8),
     false},
    {"tan phi, mean", 0x02000200, kUngoverned | kPowerKinds | bit(8) | bit(9) | kChannelBoxes,
     true},
    {"active energy only", 0x00000400, kUngoverned | kChannelBoxes, true},
    {"cos phi, instantaneous", 0x01000100,
     kUngoverned | kInstantaneousGroup | kPowerKinds | bit(8) | kChannelBoxes, false},
    {"3 periods, active energy", 0x30000400, kUngoverned | kChannelBoxes, true},
    {"3 periods, active energy cleared", 0x30000000, kUngoverned, false},
    {"reactive energy, peak", 0x04001000, kUngoverned | kPowerKinds | kChannelBoxes, true},
    {"current, instantaneous", 0x01000004,
     kUngoverned | kInstantaneousGroup | kPowerKinds | bit(8) | kChannelBoxes | bit(20), false},
    {"voltage, instantaneous", 0x01000008,
     kUngoverned | kInstantaneousGroup | kPowerKinds | bit(8) | kChannelBoxes | bit(21), false},
    {"channels and extra channels only", 0x003F0000, kUngoverned, false},
    {"bits without a meaning", 0x08C0C001, kUngoverned, false},
};

TEST(SelectionRules, UsableControlsFollowTheWord) {
    for (const RuleCase& c : kRuleCases) {
        for (int b : kBoxBits) {
            EXPECT_EQ(selectionBoxUsable(b, c.flags), (c.usableBoxes & bit(b)) != 0)
                << c.name << ", box of bit " << b;
        }
        EXPECT_EQ(tariffEditUsable(c.flags), c.editUsable) << c.name;
    }
}

struct GroupCase {
    SelectionFlags triggers;
    std::vector<int> bits; // governed controls in update order
};

TEST(SelectionRules, GroupsInOrderWithTheirTriggersAndControls) {
    const GroupCase expected[] = {
        {0x1000004, {20}},
        {0x1000008, {21}},
        {0x1000000, {1, 2, 3, 13}},
        {0x7000000, {4, 5, 6, 7, 8, 9}},
        {0x7003FFE, {16, 17, 18, 19}},
        {0x2001700, {kTariffEditBit}},
    };
    // Must stop the test on a mismatch, because the loop indexes expected by group and could run
    // past its end.
    ASSERT_EQ(ruleGroups.size(), std::size(expected));
    for (std::size_t g = 0; g < ruleGroups.size(); ++g) {
        const RuleGroup& group = ruleGroups[g];
        EXPECT_EQ(group.triggers, expected[g].triggers) << "group " << g + 1;
        std::vector<int> bits;
        for (int i = 0; i < group.controlCount; ++i) {
            bits.push_back(group.controls[i].bit);
        }
        EXPECT_EQ(bits, expected[g].bits) << "group " << g + 1;
    }
}

// A group need be evaluated again only when a trigger bit changes, so its triggers must be
// exactly the bits whose change can alter one of its conditions.
TEST(SelectionRules, TriggersAreTheBitsTheConditionsRead) {
    // Zero plus the 528 words with one or two set bits (a == b gives the single ones). With the
    // flip below, at most three bits are set at once; a condition that needs four would need
    // longer words here.
    std::vector<SelectionFlags> words{0};
    for (int a = 0; a < 32; ++a) {
        for (int b = a; b < 32; ++b) {
            words.push_back(bit(a) | bit(b));
        }
    }
    for (std::size_t g = 0; g < ruleGroups.size(); ++g) {
        const RuleGroup& group = ruleGroups[g];
        SelectionFlags read = 0;
        for (int changed = 0; changed < 32; ++changed) {
            for (SelectionFlags word : words) {
                for (int i = 0; i < group.controlCount; ++i) {
                    const RuleCondition condition = group.controls[i].condition;
                    // A result that changes with one bit proves the condition reads it. In the
                    // first group, 0x1000000 with bit 2 flipped becomes 0x1000004, and box 20
                    // turns usable.
                    if (conditionHolds(condition, word) !=
                        conditionHolds(condition, word ^ bit(changed))) {
                        read |= bit(changed);
                    }
                }
            }
        }
        EXPECT_EQ(read, group.triggers) << "group " << g + 1;
    }
}

TEST(SelectionFlagsWord, TariffPeriodsOccupyTheTopFourBits) {
    EXPECT_EQ(tariffPeriods(kSelectAll), 4u);
    EXPECT_EQ(tariffPeriods(0xF0010400), 15u);
    // The old count must be cleared before the new one goes in: OR-ing 3 into a top digit of F
    // would leave F.
    EXPECT_EQ(withTariffPeriods(0xFFFFFFFF, 3), 0x3FFFFFFFu);
    EXPECT_EQ(withTariffPeriods(0x473F3FFE, 0), 0x073F3FFEu);
}

} // namespace
} // namespace kelvane::test
