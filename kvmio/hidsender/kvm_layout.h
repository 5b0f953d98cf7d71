// The KVM layout of a console: the wall's output screens by grid position,
// the inputs each output shows, the current output and driven input with
// the pointer, and the hot-key table; with the parsers of the layout texts.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace hidsender {

// Grid key: column << 16 | row; columns and rows 0 .. 128.
inline uint32_t GridKey(uint32_t x, uint32_t y) {
    return x << 16 | y;
}
constexpr uint32_t kMaxGrid = 128;
constexpr size_t kNameSize = 20;  // names hold up to 19 characters

struct InInfo {
    char ip[kNameSize];
};

struct OutInfo {
    uint8_t flag;
    uint8_t single_screen;
    uint32_t in_cols;
    uint32_t in_rows;
    char ip[kNameSize];
    std::map<uint32_t, InInfo> inputs;
};

struct outInf {
    uint32_t out_cols = 0;
    uint32_t out_rows = 0;
    std::map<uint32_t, OutInfo> outputs;
};

struct currentCtl {
    uint8_t flag = 0;
    uint8_t single_screen = 0;
    uint32_t in_cols = 0;
    uint32_t in_rows = 0;
    char out_name[kNameSize] = {};
    std::map<uint32_t, InInfo> inputs;
    uint32_t out_x = 0;
    uint32_t out_y = 0;
    uint32_t in_x = 0;
    uint32_t in_y = 0;
    int mouse_x = 0;  // signed: motion can take it below 0 before the crossing test
    int mouse_y = 0;
    uint8_t ms_valid = 0;
    int32_t ms_x = 0;
    int32_t ms_y = 0;
};

constexpr int kHotKeyMax = 159;
struct HotKeyTable {
    int32_t count = 0;
    char entry[kHotKeyMax][64] = {};
};

// The layout, the current output and input with the pointer, and the
// hot-key table. The input thread, the command thread and the link thread
// read and change them under StateLock() (hidsender.h) only.
struct LayoutValues {
    outInf outInfo_;
    currentCtl currentInfo;
    HotKeyTable hotkeyinfo_;
};
inline LayoutValues& KvmLayout() {
    static LayoutValues values;
    return values;
}

int spltLocationIp(const char* entry, uint32_t* x, uint32_t* y, char* name);
uint32_t createMap(const char* entry, bool is_output, uint32_t out_key);
int CreatOutIpMap(const char* text);
int CreateInMap(const char* text);
int osdIpMapSet(const char* text, const char* mode, uint32_t* out_key);
int MapToSv();
// By name when key is null, else by grid key.
int getCurrentInfo(const uint32_t* key, const char* name);
// The output's flag byte, input grid, name and inputs, and its position,
// into currentInfo.
void CopyOutput(const OutInfo& o, uint32_t key);
int GetIpFromName(const char* name, char* ip);
int getOsdOutIp(const char* text, char* ip);
int getTouchIp(const char* command);
int createHotKey(char* list, bool from_command);

}  // namespace hidsender
