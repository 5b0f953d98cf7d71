// Key translation of inputevent_: Linux key codes to the keyboard KVM HID
// frame (modifier bits in byte 3, one usage in byte 5) and the hot-key
// names of frames.
#include <cstdio>
#include <cstring>

#include "inputevent.h"

namespace hidsender {

namespace {

// One row serves both directions: press and release look it up by code, and hot-key text looks it
// up by usage. A row fills either usage or modifier and leaves the other 0; the code tests
// modifier first, so a row with both set would act as a modifier only.
struct KeyRow {
    int code;
    // Right-hand Ctrl, Shift and Alt rows carry the LEFT names, so the name alone does not tell
    // the sides apart; the modifier bit does.
    const char* name;
    uint8_t usage;     // byte 5, when not a modifier
    uint8_t modifier;  // bit of byte 3
};

// Codes 1 to 194; the codes not listed are not translated.
const KeyRow kKeys[] = {
    {1, "ESC", 0x29, 0},          {2, "1", 0x1E, 0},          {3, "2", 0x1F, 0},           {4, "3", 0x20, 0},
    {5, "4", 0x21, 0},            {6, "5", 0x22, 0},          {7, "6", 0x23, 0},           {8, "7", 0x24, 0},
    {9, "8", 0x25, 0},            {10, "9", 0x26, 0},         {11, "0", 0x27, 0},          {12, "MINUS", 0x2D, 0},
    {13, "EQUAL", 0x2E, 0},       {14, "BACKSPACE", 0x2A, 0}, {15, "TAB", 0x2B, 0},        {16, "Q", 0x14, 0},
    {17, "W", 0x1A, 0},           {18, "E", 0x08, 0},         {19, "R", 0x15, 0},          {20, "T", 0x17, 0},
    {21, "Y", 0x1C, 0},           {22, "U", 0x18, 0},         {23, "I", 0x0C, 0},          {24, "O", 0x12, 0},
    {25, "P", 0x13, 0},           {26, "LEFTBRACE", 0x2F, 0}, {27, "RIGHTBRACE", 0x30, 0}, {28, "ENTER", 0x28, 0},
    {29, "LEFTCTRL", 0, 0x01},    {30, "A", 0x04, 0},         {31, "S", 0x16, 0},          {32, "D", 0x07, 0},
    {33, "F", 0x09, 0},           {34, "G", 0x0A, 0},         {35, "H", 0x0B, 0},          {36, "J", 0x0D, 0},
    {37, "K", 0x0E, 0},           {38, "L", 0x0F, 0},         {39, "SEMICOLON", 0x33, 0},  {40, "APOSTROPHE", 0x34, 0},
    {41, "GRAVE", 0x35, 0},       {42, "LEFTSHIFT", 0, 0x02}, {43, "BACKSLASH", 0x31, 0},  {44, "Z", 0x1D, 0},
    {45, "X", 0x1B, 0},           {46, "C", 0x06, 0},         {47, "V", 0x19, 0},          {48, "B", 0x05, 0},
    {49, "N", 0x11, 0},           {50, "M", 0x10, 0},         {51, "COMMA", 0x36, 0},      {52, "DOT", 0x37, 0},
    {53, "SLASH", 0x38, 0},       {54, "LEFTSHIFT", 0, 0x20}, {55, "KPASTERISK", 0x55, 0}, {56, "LEFTALT", 0, 0x04},
    {57, "SPACE", 0x2C, 0},       {58, "CAPSLOCK", 0x39, 0},  {59, "F1", 0x3A, 0},         {60, "F2", 0x3B, 0},
    {61, "F3", 0x3C, 0},          {62, "F4", 0x3D, 0},        {63, "F5", 0x3E, 0},         {64, "F6", 0x3F, 0},
    {65, "F7", 0x40, 0},          {66, "F8", 0x41, 0},        {67, "F9", 0x42, 0},         {68, "F10", 0x43, 0},
    {69, "NMLK", 0x53, 0},        {70, "SCRLK", 0x47, 0},     {71, "KP7", 0x5F, 0},        {72, "KP8", 0x60, 0},
    {73, "KP9", 0x61, 0},         {74, "KPMINUS", 0x56, 0},   {75, "KP4", 0x5C, 0},        {76, "KP5", 0x5D, 0},
    {77, "KP6", 0x5E, 0},         {78, "KPPLUS", 0x57, 0},    {79, "KP1", 0x59, 0},        {80, "KP2", 0x5A, 0},
    {81, "KP3", 0x5B, 0},         {82, "KP0", 0x62, 0},       {83, "KPDOT", 0x63, 0},      {85, "ZENKAKUHANKAKU", 0x94, 0},
    {86, "102ND", 0x64, 0},       {87, "F11", 0x44, 0},       {88, "F12", 0x45, 0},        {89, "RO", 0x87, 0},
    {90, "KATAKANA", 0x92, 0},    {91, "HIRAGANA", 0x93, 0},  {92, "HENKAN", 0x8A, 0},     {93, "KATAKANAHIRAGANA", 0x88, 0},
    {94, "MUHENKAN", 0x8B, 0},    {95, "KPJPCOMMA", 0x8C, 0}, {96, "KPENTER", 0x58, 0},    {97, "LEFTCTRL", 0, 0x10},
    {98, "KPSLASH", 0x54, 0},     {99, "SYSRQ", 0x46, 0},     {100, "LEFTALT", 0, 0x40},   {102, "HOME", 0x4A, 0},
    {103, "UP", 0x52, 0},         {104, "PGUP", 0x4B, 0},     {105, "LEFT", 0x50, 0},      {106, "RIGHT", 0x4F, 0},
    {107, "END", 0x4D, 0},        {108, "DOWN", 0x51, 0},     {109, "PGDN", 0x4E, 0},      {110, "INSERT", 0x49, 0},
    {111, "DELETE", 0x4C, 0},     {113, "MUTE", 0x7F, 0},     {114, "VOLUMEDOWN", 0x81, 0}, {115, "VOLUMEUP", 0x80, 0},
    {116, "POWER", 0x66, 0},      {117, "KPEQUAL", 0x67, 0},  {119, "PAUSE", 0x48, 0},     {121, "KPCOMMA", 0x85, 0},
    {122, "HANGEUL", 0x90, 0},    {123, "HANJA", 0x91, 0},    {124, "YEN", 0x89, 0},       {125, "WIN", 0, 0x08},
    {126, "WIN", 0, 0x80},        {127, "COMPOSE", 0x65, 0},  {128, "STOP", 0x78, 0},      {129, "AGAIN", 0x79, 0},
    {130, "PROPS", 0x76, 0},      {131, "UNDO", 0x7A, 0},     {132, "FRONT", 0x77, 0},     {133, "COPY", 0x7C, 0},
    {134, "OPEN", 0x74, 0},       {135, "PASTE", 0x7D, 0},    {136, "FIND", 0x7E, 0},      {137, "CUT", 0x7B, 0},
    {138, "HELP", 0x75, 0},       {140, "CALC", 0xFB, 0},     {142, "SLEEP", 0xF8, 0},     {150, "WWW", 0xF0, 0},
    {152, "COFFEE", 0xF9, 0},     {158, "BACK", 0xF1, 0},     {159, "FORWARD", 0xF2, 0},   {161, "EJECTCD", 0xEC, 0},
    {163, "NEXTSONG", 0xEB, 0},   {164, "PLAYPAUSE", 0xE8, 0}, {165, "PREVIOUSSONG", 0xEA, 0}, {166, "STOPCD", 0xE9, 0},
    {173, "REFRESH", 0xFA, 0},    {176, "EDIT", 0xF7, 0},     {177, "SCROLLUP", 0xF5, 0},  {178, "SCROLLDOWN", 0xF6, 0},
    {179, "KPLEFTPAREN", 0xB6, 0}, {180, "KPRIGHTPAREN", 0xB7, 0}, {183, "F13", 0x68, 0},  {184, "F14", 0x69, 0},
    {185, "F15", 0x6A, 0},        {186, "F16", 0x6B, 0},      {187, "F17", 0x6C, 0},       {188, "F18", 0x6D, 0},
    {189, "F19", 0x6E, 0},        {190, "F20", 0x6F, 0},      {191, "F21", 0x70, 0},       {192, "F22", 0x71, 0},
    {193, "F23", 0x72, 0},        {194, "F24", 0x73, 0},
};

// Scans the table from the top, so the first row would win if a code were listed twice. The
// pointer refers to static data and stays valid. Codes in the gaps, such as 84 or 101, give null,
// which callers must check.
const KeyRow* Find(int code) {
    for (const KeyRow& r : kKeys) {
        if (r.code == code)
            return &r;
    }
    return nullptr;
}

// Writes only the three leading bytes. The rest of the frame must survive, because modifiers from
// earlier presses accumulate in byte 3.
void Header(char* frame) {
    frame[0] = 0x57;
    frame[1] = static_cast<char>(0xAB);
    frame[2] = 0x01;
}

// Hot-key name of a usage: the key names of usages 0x04 .. 0x63 and 0x65,
// except 0x32 (no key of the table) and 0x64.
const char* UsageName(uint8_t usage) {
    // Usage 0, a frame without an ordinary key, ends here too. The test for 0x64 matters because
    // the table does have a row for it (102ND), which would otherwise be named. Keys above 0x65,
    // such as F13 (0x68), are translated for sending but have no hot-key name.
    if (usage < 0x04 || usage > 0x65 || usage == 0x32 || usage == 0x64)
        return nullptr;
    for (const KeyRow& r : kKeys) {
        if (!r.modifier && r.usage == usage)
            return r.name;
    }
    return nullptr;
}

}  // namespace

// Updates the caller's frame in place, so the same frame has to be passed for successive keys.
// Code 29 and then 46 leave 0x01 in byte 3 and 0x06 in byte 5. Returns the frame length, 11, or 0
// for an untranslated code; in that case the header is already written but name is untouched.
int inputevent_::OnKeyDown(int code, char* frame, char* name, uint8_t, uint8_t) {
    Header(frame);
    const KeyRow* r = Find(code);
    if (!r)
        return 0;
    // Modifiers are ORed in so that several can be held together, while an ordinary key replaces
    // the usage in byte 5. Bytes 4 and 6 to 10 are left as the caller set them.
    if (r->modifier)
        frame[3] = static_cast<char>(static_cast<uint8_t>(frame[3]) | r->modifier);
    else
        frame[5] = static_cast<char>(r->usage);
    // The lock flags flip on each call for the key and OnKeyUp leaves them alone, so one press and
    // release counts as one toggle. A second call for the same press would flip the flag back.
    if (code == 58)
        caps_on = !caps_on;
    if (code == 69)
        num_on = !num_on;
    // The copy is unbounded: name needs at least 17 bytes, for KATAKANAHIRAGANA and its
    // terminator.
    strcpy(name, r->name);
    return 11;
}

int inputevent_::KeyUsage(int code) {
    const KeyRow* r = Find(code);
    // No ordinary row has usage 0, so 0 cannot be mistaken for a key.
    return r && !r->modifier ? r->usage : 0;
}

int inputevent_::OnKeyUp(int code, char* frame, uint8_t) {
    Header(frame);
    const KeyRow* r = Find(code);
    if (!r)
        return 0;
    if (r->modifier) {
        // Clears this key's bit alone. With both Ctrl keys down byte 3 is 0x11, and releasing code
        // 97 leaves 0x01, so Ctrl stays held.
        frame[3] = static_cast<char>(static_cast<uint8_t>(frame[3]) & ~r->modifier);
        static const struct {
            uint8_t bit;
            const char* text;
        } kUp[] = {{0x01, "leftctrl keyup"},  {0x02, "leftshift keyup"},  {0x04, "leftalt keyup"},
                   {0x08, "leftmeta keyup"},  {0x10, "rightctrl keyup"},  {0x20, "rightshift keyup"},
                   {0x40, "rightalt keyup"},  {0x80, "rightmeta keyup"}};
        // Each modifier row has a single bit, so exactly one text is printed. Unlike the table
        // names, these texts distinguish left from right.
        for (const auto& u : kUp) {
            if (u.bit == r->modifier)
                printf("%s\n", u.text);
        }
    } else {
        // Byte 5 is emptied whichever usage it holds; it is not compared with the released key.
        frame[5] = 0;
    }
    return 11;
}

// Appends to text, which must already be a terminated string; start with an empty one to get just
// this frame's name. The longest result, such as LEFTCTRL+LEFTSHIFT+BACKSPACE's pattern with a
// ten-letter key, takes 30 bytes with the terminator. Only byte 5 is named, not the further keys
// in bytes 6 to 10.
int inputevent_::GetChar(const char* frame, char* text) {
    static const struct {
        uint8_t mods[2];
        const char* prefix;
    } kPrefixes[] = {{{0x01, 0x10}, "LEFTCTRL+"},          {{0x02, 0x20}, "LEFTSHIFT+"},
                     {{0x03, 0x30}, "LEFTCTRL+LEFTSHIFT+"}, {{0x04, 0x40}, "LEFTALT+"},
                     {{0x05, 0x50}, "LEFTCTRL+LEFTALT+"},   {{0x06, 0x60}, "LEFTSHIFT+LEFTALT+"},
                     {{0x08, 0x08}, "WIN+"}};
    const uint8_t mods = static_cast<uint8_t>(frame[3]);
    for (const auto& p : kPrefixes) {
        // The whole modifier byte must match, with all modifiers from one side. 0x05 with usage
        // 0x4C gives LEFTCTRL+LEFTALT+DELETE, and 0x50 gives the same text. A mix of sides such as
        // 0x21, three modifiers, or 0x80 alone adds no prefix.
        if (mods == p.mods[0] || mods == p.mods[1]) {
            strcat(text, p.prefix);
            break;
        }
    }
    // With no nameable key the prefix stands alone, for example "LEFTCTRL+", and the return value
    // is still 1.
    if (const char* name = UsageName(static_cast<uint8_t>(frame[5])))
        strcat(text, name);
    return 1;
}

}  // namespace hidsender
