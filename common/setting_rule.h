// The rule one setting's text must keep: any text, a number within a range,
// or one of a set of numbers. The number is the one the settings' readers
// take from the text (its leading decimal value, -1 for a text that is not
// a number: str2int). Each program keeps one table of rows, a rule per key,
// beside its key table; its store refuses a value that breaks its key's
// rule and its start-up read replaces such a stored value by the default.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct SettingRule {
    enum Kind { kAnyText, kRange, kOneOf } kind = kAnyText;
    int lo = 0, hi = 0;        // kRange: the number within [lo, hi]
    const int* set = nullptr;  // kOneOf: one of n numbers
    int n = 0;

    static constexpr SettingRule Range(int lo, int hi) { return SettingRule{kRange, lo, hi, nullptr, 0}; }
    template <size_t N>
    static constexpr SettingRule OneOf(const int (&set)[N]) {
        return SettingRule{kOneOf, 0, 0, set, static_cast<int>(N)};
    }

    // Whether the text keeps the rule.
    bool Allows(const std::string& text) const;
    // The range of a kRange rule; false (lo, hi untouched) for any other.
    bool RangeOf(int* lo, int* hi) const;
};

// One key's rule in a program's table.
struct SettingRuleRow {
    int id;
    SettingRule rule;
};

// The rules of a program's keys 0 .. count-1, looked up by id: a key without
// a row, and an id outside the keys, take any text.
class SettingRules {
public:
    template <size_t N>
    SettingRules(const SettingRuleRow (&rows)[N], int count) : SettingRules(rows, N, count) {}
    SettingRules(const SettingRuleRow* rows, size_t n, int count);
    const SettingRule& Of(int id) const;

private:
    std::vector<SettingRule> rule_;
};
