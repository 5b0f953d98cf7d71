// What each setting may hold: one rule per key (a range of the number its
// readers take from the text, a set of allowed numbers, or any text), in
// the key's own row of settings_keys.h. The store refuses a value against
// its key's rule, so every command that stores a key passes through it, and
// the start-up read replaces a stored value that breaks its rule by the
// key's default.
#pragma once

#include <string>

#include "setting_rule.h"
#include "settings_keys.h"

namespace capnode {

using ::SettingRule;

// The rule of a setting id (any text for an id outside the keys).
const SettingRule& RuleOf(int id);

// Whether a text is a valid value of the setting: the number that the
// readers take from it (its leading decimal value, -1 for a text that is
// not a number) must satisfy the key's rule.
bool SettingAllowed(int id, const std::string& text);

// The allowed range of a ranged setting, for the commands that clamp a
// value rather than refuse it. false for a setting without a range.
bool SettingRange(int id, int* lo, int* hi);

// The key name (without "=") and the built-in default of a setting id; ""
// for an id outside the keys.
const char* SettingKey(int id);
const char* SettingDefault(int id);

using setting_bounds::kMcastNumMax;
using setting_bounds::kOsdSizeMax;

}  // namespace capnode
