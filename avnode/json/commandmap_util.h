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

// Error code of a command with a value that is refused (outside its range,
// or a text the settings files cannot hold): the other members are taken,
// the refused one keeps its old value, and the answer is the error reply.
constexpr int kErrValueRefused = 12;
// Window and subtitle geometry is wall pixels (a coordinate of at most this
// size either way, a size up to it): the display's arithmetic on them stays
// within int for any wall up to this size.
constexpr double kMaxWallPixels = 1 << 20;
// Ports a command names: 1..kMaxPort.
constexpr double kMaxPort = 65535;
// Encoder frame rates: the encoder takes no rate of 0, and the rate travels
// in one byte of each stream packet.
constexpr double kMaxFrameRate = 255;
// GOP lengths in frames: at least 1 for the encoder, which takes it as an int.
constexpr double kMaxGop = 65535;
// Values of the custom output timing: 16-bit fields of the device's sync record.
constexpr double kMaxTiming = 65535;
// Marks the command under way as holding a refused value (see Refusal).
void MarkRefused();
// True once per command when a value of it was refused; clears the mark.
bool TakeRefused();
// Logs the refusal (an error line that names the member and the cause)
// and marks the command refused: its answer is the error reply.
void Refuse(const std::string& line);
// True when the Value is an object; otherwise logs "<function>->Value
// Invalid format" and marks the command refused.
bool ObjectValue(const cJSON* value, const std::string& function);
// The member when it is a number / a text / a bool. A member of another
// type is refused (logged, the command marked) and gives null, as an
// absent one does.
cJSON* NumberOf(const cJSON* object, const char* name);
cJSON* TextOf(const cJSON* object, const char* name);
cJSON* BoolOf(const cJSON* object, const char* name);
// A regular file whose first 64 KiB hold a JPEG start of image (FF D8 FF).
bool LooksLikeJpegFile(const char* path);

// A number as a refusal line shows it: whole numbers in full, others with
// every digit they have.
std::string NumberText(double v);

// The number member when it lies within lo..hi; outside, or not a number,
// it is logged as refused, the command is marked and null is returned
// (absent: null).
cJSON* NumberIn(const cJSON* object, const char* name, double lo, double hi);
// For members whose command has always ignored a value below lo without an
// answer of its own: such a value gives null and is not refused; above hi
// it is refused as by NumberIn.
cJSON* NumberFrom(const cJSON* object, const char* name, double lo, double hi);
// NumberIn and NumberFrom over the range of the setting `id` the member is
// stored under (settings_rules.h).
cJSON* NumberFor(const cJSON* object, const char* name, int id);
cJSON* NumberFromFor(const cJSON* object, const char* name, int id);

// "#RRGGBB" -> "0xRRGGBB" (formatted "0x%s" into 10 bytes: at most 7
// characters after the '#'); false for a text without '#' or with more
// than 7 characters after it (refused rather than cut).
bool HashColour(const char* text, std::string& out);

// A text parsed as a hexadecimal signed long (blanks, sign and "0x"
// accepted, stops at the first other character, saturated to 0x7FFFFFFF).
long HexValue(const char* text);

// Stores a setting of SoftwareConfig; logs the failure text at error level
// when the store fails and marks the command refused. True when stored.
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
