/*
 * Checks which setting texts a rule lets through, first for single rules and then for a table that
 * finds a rule by key id. A rule takes any text, a range of numbers or a listed set of numbers,
 * and the table falls back to the any-text rule where no row applies.
 */
#include "setting_rule.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int kRates[] = {44100, 48000};

TEST(SettingRule, JudgesTheNumberTheReadersTake) {
    const SettingRule any{};
    const SettingRule range = SettingRule::Range(0, 255);
    const SettingRule low = SettingRule::Range(-1, 10);
    const SettingRule rates = SettingRule::OneOf(kRates);
    struct Case {
        const SettingRule& rule;
        const char* text;
        bool allowed;
    } const cases[] = {
        {any, "", true},         {any, "abc", true},       {range, "0", true},      {range, "255", true},
        {range, "256", false},   {range, "-1", false},     {range, "abc", false},   {range, "", false},
        {range, "12abc", true},  {range, " 7", false},      {low, "abc", true},      {low, "-2", false},
        {rates, "48000", true},  {rates, "44100", true},   {rates, "32000", false}, {rates, "x", false},
    };
    // The cases fit text without a leading number counting as -1: "abc" fails 0..255 but passes
    // -1..10, while "12abc" counts as 12.
    for (const Case& c : cases) EXPECT_EQ(c.rule.Allows(c.text), c.allowed) << '"' << c.text << '"';
}

TEST(SettingRule, RangeOnlyForARangedRule) {
    int lo = 5, hi = 6;
    EXPECT_FALSE(SettingRule{}.RangeOf(&lo, &hi));
    EXPECT_FALSE(SettingRule::OneOf(kRates).RangeOf(&lo, &hi));
    // The starting values 5 and 6 show that a false return leaves both outputs untouched.
    EXPECT_EQ(lo, 5);
    EXPECT_EQ(hi, 6);
    ASSERT_TRUE(SettingRule::Range(1, 60).RangeOf(&lo, &hi));
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 60);
}

TEST(SettingRules, KeysWithoutARowAndIdsOutsideTakeAnyText) {
    const SettingRuleRow rows[] = {{0, SettingRule::Range(1, 2)}, {3, SettingRule::OneOf(kRates)},
                                   {7, SettingRule::Range(0, 0)}};  // no such key: left out
    // The 4 bounds the ids to 0..3, so id 1 is a valid key that merely has no row.
    const SettingRules rules(rows, 4);
    EXPECT_FALSE(rules.Of(0).Allows("3"));
    EXPECT_TRUE(rules.Of(1).Allows("anything"));
    EXPECT_FALSE(rules.Of(3).Allows("1"));
    // Ids below zero, just past the end and far beyond it must all be caught before any lookup by
    // index.
    for (int id : {-1, 4, 7, 1 << 30}) EXPECT_EQ(rules.Of(id).kind, SettingRule::kAnyText) << id;
}

}  // namespace
