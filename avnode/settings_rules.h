// What each setting of avnode may hold: one rule per key (the range of the
// number its readers take from the text), kept beside the key table. The
// store refuses a value against its key's rule, so every command that
// stores a key passes through it; the start-up read replaces a stored value
// that breaks its rule by the key's default; and the commands take their
// ranges from here.
#pragma once

#include <string>

#include "setting_rule.h"

namespace avnode {

using ::SettingRule;

// The rule of a setting id (any text for an id without one).
const SettingRule& RuleOf(int id);

// Whether a text is a valid value of the setting: the number that the
// readers take from it (its leading decimal value, -1 for a text that is
// not a number) must satisfy the key's rule.
bool SettingAllowed(int id, const std::string& text);

// The range of a ranged setting; false (and lo, hi untouched) for one
// without a range.
bool SettingRange(int id, int* lo, int* hi);

// The size of the wall in pixels that coordinates and lengths stay within.
constexpr int kWallPixelsMax = 1 << 20;

}  // namespace avnode
