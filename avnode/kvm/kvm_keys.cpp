// Key names of keyboard frames (USB HID usage codes, US layout): the login
// box typing, the OSD keys and the source hot keys.
#include <string>

#include "kvm.h"

namespace {

// Turns a keyboard frame into the name of its key. KeyToStr reads the modifiers from frame[3] and
// one key code from frame[5], and KeyText maps the code range by range. Both name tables are
// indexed by code minus the range's first code, so their order must not change.
const char* const kNames[] = {
    // 0x28 .. 0x2C
    "ENTER", "ESC", "BACKSPACE", "TAB", "SPACE"};
const char* const kNames2[] = {
    // 0x39 .. 0x65
    "CAPSLOCK", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12", "SYSRQ", "SCRLK",
    "PAUSE", "INSERT", "HOME", "PGUP", "DELETE", "END", "PGDN", "RIGHT", "LEFT", "DOWN", "UP", "NMLK", "/", "*",
    "-", "+", "KPENTER", "KP1", "KP2", "KP3", "KP4", "KP5", "KP6", "KP7", "KP8", "KP9", "KP0", ".", "", "COMPOSE"};

std::string KeyText(int u, bool shift, bool upper) {
    if (u >= 0x04 && u <= 0x1D) return std::string(1, static_cast<char>((upper ? 'A' : 'a') + (u - 0x04)));
    if (u >= 0x1E && u <= 0x27) return std::string(1, (shift ? "!@#$%^&*()" : "1234567890")[u - 0x1E]);
    if (u >= 0x28 && u <= 0x2C) return kNames[u - 0x28];
    if (u >= 0x2D && u <= 0x38 && u != 0x32) {
        // The '?' at index 5 only holds the place of 0x32, excluded above, so that 0x33 finds ';'
        // at index 6.
        static const char plain[] = "-=[]\\?;'`,./";
        static const char shifted[] = "_+{}|?:\"~<>?";
        return std::string(1, (shift ? shifted : plain)[u - 0x2D]);
    }
    if (u >= 0x39 && u <= 0x65) return kNames2[u - 0x39];
    return std::string();
}

}  // namespace

void KeyToStr(const unsigned char* frame, std::string& out, int caps) {
    out.clear();
    int mod = frame[3];
    bool shift = false;
    // Ctrl and alt count only when alone: 0x03, left ctrl with left shift, is taken as shift.
    if (mod == 0x01)
        out = "ctrl+";
    else if (mod == 0x04)
        out = "alt+";
    else if (mod & 0x22)
        shift = true;
    // Shift reverses caps lock for letters; digits and punctuation follow shift alone.
    bool upper = (caps != 0) != shift;
    out += KeyText(frame[5], shift, upper);
    // A prefix with no key text after it means the modifier was pressed by itself.
    if (out == "ctrl+") out = "CTRL";
    if (out == "alt+") out = "ALT";
}
