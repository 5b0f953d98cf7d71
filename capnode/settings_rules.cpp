/*
 * Turns the settings list into one constant table and answers a setting id with its rule, key text
 * or default. The id is itself the index into the table, which the build proves, so no lookup has
 * to search. The checks of a value and of a range both go through RuleOf and so treat an unknown
 * id alike. Nothing here changes after start, so callers need no lock.
 */
#include "settings_rules.h"

#include "software_config.h"

namespace capnode {

namespace {

using namespace setting_bounds;

struct Row {
    int id;
    const char* key;
    const char* def;
    SettingRule rule;
};

// R, ONE and ANY are the words of the rule column in settings_keys.h and must be declared before
// the list is expanded below.
constexpr SettingRule R(int lo, int hi) { return SettingRule::Range(lo, hi); }
template <size_t N>
constexpr SettingRule ONE(const int (&set)[N]) {
    return SettingRule::OneOf(set);
}
constexpr SettingRule ANY{};

// The # turns the key name into the text stored in the files, so renaming a key in the list
// changes the file format.
#define CAPNODE_SETTING_ROW(id, key, def, rule) {id, #key, def, rule},
constexpr Row kRows[] = {CAPNODE_SETTINGS(CAPNODE_SETTING_ROW)};
#undef CAPNODE_SETTING_ROW

constexpr int kCount = static_cast<int>(sizeof kRows / sizeof kRows[0]);
static_assert(kCount == SoftwareConfig::kConfigNum, "243 settings");

// Evaluated by the compiler: a row with id 7 at position 6 ends the build instead of giving
// setting 6 the rule and default of another.
constexpr bool IdsInOrder() {
    for (int i = 0; i < kCount; ++i)
        if (kRows[i].id != i)
            return false;
    return true;
}
static_assert(IdsInOrder(), "the setting rows are numbered 0 to 242 in order");

bool Valid(int id) { return id >= 0 && id < kCount; }

}  // namespace

// The fallback is a static object because the function returns a reference, which must outlive the
// call.
const SettingRule& RuleOf(int id) {
    static const SettingRule kAny;
    return Valid(id) ? kRows[id].rule : kAny;
}

bool SettingAllowed(int id, const std::string& text) { return RuleOf(id).Allows(text); }

bool SettingRange(int id, int* lo, int* hi) { return RuleOf(id).RangeOf(lo, hi); }

const char* SettingKey(int id) { return Valid(id) ? kRows[id].key : ""; }

const char* SettingDefault(int id) { return Valid(id) ? kRows[id].def : ""; }

}  // namespace capnode
