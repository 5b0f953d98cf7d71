/*
 * Judges a setting's text by the number str2int reads from it, and finds a key's rule in a vector
 * indexed by the key's id.
 */
#include "setting_rule.h"

#include "common.h"

bool SettingRule::Allows(const std::string& text) const {
    if (kind == kAnyText) return true;
    const int v = str2int(text);
    if (kind == kRange) return v >= lo && v <= hi;
    for (int i = 0; i < n; ++i)
        if (set[i] == v) return true;
    return false;
}

bool SettingRule::RangeOf(int* l, int* h) const {
    if (kind != kRange) return false;
    *l = lo;
    *h = hi;
    return true;
}

SettingRules::SettingRules(const SettingRuleRow* rows, size_t n, int count)
    : rule_(static_cast<size_t>(count > 0 ? count : 0)) {
    // Rows with an id outside the table are skipped; of two rows with one id, the later wins.
    for (size_t i = 0; i < n; ++i)
        if (rows[i].id >= 0 && static_cast<size_t>(rows[i].id) < rule_.size()) rule_[rows[i].id] = rows[i].rule;
}

const SettingRule& SettingRules::Of(int id) const {
    static const SettingRule kAny;
    return id >= 0 && static_cast<size_t>(id) < rule_.size() ? rule_[id] : kAny;
}
