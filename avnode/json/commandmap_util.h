// Small helpers shared by the JSON command handlers of CommandMap: member
// lookups by exact name and type, the reply formats, colour texts, the
// settings store and running board tools without a shell.
#pragma once

#include <string>
#include <vector>

#include "cJSON.h"

extern const char kCmdTag[];     // "COMMAND_JSON"
extern const char kAckFormat[];  // {"Type":"ACK","Function":"%s","Value":0}
extern const char kErrFormat[];  // {"Type":"ACK","Function":"%s","Value":"0x1%05d"}

namespace cmdjson {

// The member of that name (exact case), or null.
inline cJSON* Member(const cJSON* object, const char* name) {
    return cJSON_IsObject(object) ? cJSON_GetObjectItemCaseSensitive(object, name) : nullptr;
}
// The member when it is a number / a text / a bool, else null.
cJSON* Number(const cJSON* object, const char* name);
cJSON* Text(const cJSON* object, const char* name);
cJSON* Bool(const cJSON* object, const char* name);
// The integer value of a number item (saturated to int).
int Int(const cJSON* number);

// "#RRGGBB" -> "0xRRGGBB" (formatted "0x%s" into 10 bytes: at most 7
// characters after the '#'); false for a text without '#' or with more
// than 7 characters after it (refused rather than cut).
bool HashColour(const char* text, std::string& out);

// A text parsed as a hexadecimal signed long (blanks, sign and "0x"
// accepted, stops at the first other character, saturated to 0x7FFFFFFF).
long HexValue(const char* text);

// Stores a setting of SoftwareConfig; logs the failure text at error level
// when the store fails. True when stored.
bool Store(int id, const std::string& value, const char* failure);
bool Store(int id, int value, const char* failure);
// The stored text of a setting.
std::string Stored(int id);
// Saves the settings (net.ini only when net_only).
void Save(bool net_only = false);

// Runs a program with its arguments, no shell; waits for it unless
// background. The exit status, 0 for a background start, -1 when it
// could not be started.
int RunProgram(const std::vector<std::string>& args, bool background = false);

}  // namespace cmdjson
