// Helpers shared by the handler files of capnode's CommandMap: the logger
// tag, typed look-ups of "Value" members, stores with their failure lines,
// the board id test and the fixed shell commands.
#pragma once

#include <cstring>
#include <string>

#include "cJSON.h"
#include "cap_log.h"
#include "command_members.h"
#include "common.h"
#include "global.h"
#include "para_init.h"
#include "singleton.h"
#include "settings_rules.h"
#include "software_config.h"

#define CMD_TAG "COMMANDMAP"
#define CMD_LOG(level, ...) elog_output(level, CMD_TAG, __FILE__, __func__, __LINE__, __VA_ARGS__)

namespace capnode {
namespace cmd {

using Cfg = SoftwareConfig;

// The member when it is a JSON number (string, boolean), else null.
inline cJSON* Num(cJSON* obj, const char* key) {
    cJSON* it = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsNumber(it) ? it : nullptr;
}
inline cJSON* Str(cJSON* obj, const char* key) {
    cJSON* it = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(it) && it->valuestring != nullptr ? it : nullptr;
}
inline cJSON* Bool(cJSON* obj, const char* key) {
    cJSON* it = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsBool(it) ? it : nullptr;
}

// A stored value read back as a number (str2int: -1 for a text that is
// not one).
inline int Stored(int id) {
    return str2int(Singleton<SoftwareConfig>::getInstance()->GetConfig(id));
}
inline std::string StoredText(int id) {
    return Singleton<SoftwareConfig>::getInstance()->GetConfig(id);
}

// Values refused during the current "Value" on this thread, and the code
// of the refusal answer; a handler's acknowledgement turns into the error
// form with that code when there are any.
inline int& Refusals() {
    thread_local int n = 0;
    return n;
}
inline int& RefusalCode() {
    thread_local int code = members::kCodeValue;
    return code;
}
inline void Refuse(const members::Member& m) {
    ++Refusals();
    RefusalCode() = m.code;
}

// Stores a text or a number; prints the failure line (when one is given)
// if the store refuses it (its key's rule, a line break). true when stored.
inline bool Store(int id, const std::string& text, const char* fail = nullptr) {
    if (Singleton<SoftwareConfig>::getInstance()->SetConfig(id, text) == 1)
        return true;
    ++Refusals();
    RefusalCode() = members::kCodeValue;
    if (fail)
        CAPNODE_PRT("%s\n", fail);
    return false;
}
inline bool Store(int id, int value, const char* fail = nullptr) {
    return Store(id, std::to_string(value), fail);
}

// The rows of a command (command_members.h).
inline const members::Command& Rows(const char* function) {
    static const members::Command kNone{"", members::Answer::kNone, false, false, false, nullptr, 0, nullptr, 0};
    const members::Command* c = members::Find(function);
    return c ? *c : kNone;
}

// A member's value that its row does not take: refused (counted, with the
// row's code) or left, as the row says; the row's line either way.
inline void NotTaken(const members::Member& m) {
    if (m.log)
        CAPNODE_PRT("%s\n", m.log);
    if (m.other == members::Other::kRefused)
        Refuse(m);
}

// The member through its row: the item when it is of the row's type (null
// for an absent one and one of another type, which is skipped), a text only
// when it keeps the row's own limits (its texts, its length, one line; one
// that does not goes to NotTaken).
inline cJSON* Take(cJSON* value, const members::Member& m) {
    cJSON* it = members::Take(value, m);
    if (it && m.type == members::Type::kText && !members::TextTaken(m, it->valuestring)) {
        NotTaken(m);
        return nullptr;
    }
    return it;
}

// A member stored in a column by its row: a number fitted first; one the
// setting's rule does not take goes as the row says (refused, left with a
// line, or its replacement); true or false as "1" or "0". true when stored.
inline bool StoreMember(cJSON* value, const members::Member& m, int column) {
    const int id = m.Id(column);
    cJSON* it = id >= 0 ? cmd::Take(value, m) : nullptr;
    if (!it)
        return false;
    std::string text;
    if (m.type == members::Type::kNumber)
        text = std::to_string(members::Fitted(m, column, it->valueint));
    else if (m.type == members::Type::kBool)
        text = cJSON_IsTrue(it) ? "1" : "0";
    else
        text = it->valuestring;
    if (m.type == members::Type::kNumber && !SettingAllowed(id, text)) {
        if (m.other == members::Other::kReplaced) {
            text = std::to_string(m.replacement);
        } else if (m.other != members::Other::kRefused) {
            NotTaken(m);
            return false;
        }
    }
    if (Store(id, text, m.log))
        return true;
    RefusalCode() = m.code;
    return false;
}

inline bool IsBoard(const char* board) {
    return std::strcmp(hw_info_, board) == 0;
}

// One fixed command line through the shell (no text of a request in it).
inline void Shell(const std::string& cmd) {
    g_run_board_command(cmd.c_str());
}

// Saves venc.ini.
inline void Save() {
    Singleton<SoftwareConfig>::getInstance()->SaveConfig();
}

}  // namespace cmd
}  // namespace capnode
