// The EDID request daemon: "GET_EDID" on UDP 65432, the board's display
// switch line, then the EDID read.
#pragma once

#include <cstddef>

constexpr unsigned kEdidRequestPort = 65432;
constexpr size_t kBoardIdSize = 128;
constexpr size_t kRequestSize = 128;

#define EDID_LOG(fmt, ...) printf("[%s]-%d: " fmt, __FUNCTION__, __LINE__, ##__VA_ARGS__)
// The same for a line that outside input causes: at most once a second per
// cause and sender, then the count of those left out (OutsidePrintf; the
// format has no line end).
#define EDID_OUTSIDE_LOG(cause, sender, fmt, ...) \
    OutsidePrintf(cause, sender, "[%s]-%d: " fmt, __FUNCTION__, __LINE__, ##__VA_ARGS__)

// The string value of a top-level key copied into out (at most size - 1
// characters); 1 when the key is there (also when its value is no string),
// 0 when it is missing or the text is no JSON ("Error before: ...").
int GetJsonValue(const char* json, const char* key, char* out, size_t size);
// The board id of /version/hardware_info into out (kBoardIdSize bytes);
// printed on a line of its own.
void get_hw_version(char* out);
// The board's display switch command, or null when the board has none.
const char* switch_gpio_command(const char* board);
// Runs it through the shell.
void set_switch_gpio(const char* board);
// Whether a received datagram is the request: its text up to the first
// zero byte (or its end) is exactly "GET_EDID".
bool IsEdidRequest(const char* data, size_t len);
