// Helpers shared by the handler files of capnode's CommandMap: the logger
// tag, typed look-ups of "Value" members, stores with their failure lines,
// the board id test and the fixed shell commands.
#pragma once

#include <cstring>
#include <string>

#include "cJSON.h"
#include "cap_log.h"
#include "common.h"
#include "global.h"
#include "para_init.h"
#include "singleton.h"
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

// Values the store refused during the current "Value" on this thread; a
// handler's acknowledgement turns into the error form when there are any.
inline int& Refusals() {
    thread_local int n = 0;
    return n;
}

// Stores a text or a number; prints the failure line (when one is given)
// if the store refuses it (its key's rule, a line break). true when stored.
inline bool Store(int id, const std::string& text, const char* fail = nullptr) {
    if (Singleton<SoftwareConfig>::getInstance()->SetConfig(id, text) == 1)
        return true;
    ++Refusals();
    if (fail)
        CAPNODE_PRT("%s\n", fail);
    return false;
}
inline bool Store(int id, int value, const char* fail = nullptr) {
    return Store(id, std::to_string(value), fail);
}

// The number member stored under id; true when the member is a number.
inline bool StoreNum(cJSON* obj, const char* key, int id, const char* fail = nullptr) {
    cJSON* it = Num(obj, key);
    if (!it)
        return false;
    Store(id, it->valueint, fail);
    return true;
}
inline bool StoreStr(cJSON* obj, const char* key, int id, const char* fail = nullptr) {
    cJSON* it = Str(obj, key);
    if (!it)
        return false;
    Store(id, it->valuestring, fail);
    return true;
}

// The address texts of the run-time fields hold 19 characters; a longer
// text is refused (with a line) rather than cut into another address.
inline bool FitsAddress(const char* text, const char* key) {
    if (std::strlen(text) < 20)
        return true;
    CAPNODE_PRT("%s \"%s\" is longer than 19 characters: refused\n", key, EscapeOutside(text).c_str());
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
