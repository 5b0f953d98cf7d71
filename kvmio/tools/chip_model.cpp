// chip-model: the keyboard/mouse chip of a source node and the computer
// behind it, for a person to watch. The CH9329 model of the kvmio tests
// (fake_chips.h) is wired to one UART of a simulated board; what the
// computer holds and what was typed on it is written to a state file,
// again at every change, until SIGTERM or SIGINT.
//
//   chip-model --board N [--uart U] [--speed BAUD] --state FILE [--name TEXT]
//
// The state file (replaced whole at each change, so a reader never sees half
// of it):
//   <name>: CH9329 model on COM<U> of board <N>, <BAUD> bit/s (line at <speed the program set>)
//   typed: <every key pressed, as text: letters, digits, signs; other keys as <NAME>>
//   held: <keys held now, modifiers first, or "nothing">
//   buttons: <left right middle, or "none">
//   pointer: <x>,<y> (absolute, 0..4095)
//   reports: keyboard <n>, mouse <n>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_chips.h"

namespace {

volatile sig_atomic_t stop = 0;

void OnStop(int) { stop = 1; }

// The text of a key of a US keyboard (HID usage), with Shift or without.
std::string UsageText(uint8_t u, bool shift) {
    static const char kDigits[] = "1234567890";
    static const char kDigitsShift[] = "!@#$%^&*()";
    static const char kSigns[] = "-=[]\\#;'`,./";  // 0x2D .. 0x38
    static const char kSignsShift[] = "_+{}|~:\"~<>?";
    if (u >= 0x04 && u <= 0x1D) return std::string(1, static_cast<char>((shift ? 'A' : 'a') + (u - 0x04)));
    if (u >= 0x1E && u <= 0x27) return std::string(1, (shift ? kDigitsShift : kDigits)[u - 0x1E]);
    if (u == 0x2C) return " ";
    if (u >= 0x2D && u <= 0x38 && u != 0x32) return std::string(1, (shift ? kSignsShift : kSigns)[u - 0x2D]);
    switch (u) {
    case 0x28: return "<ENTER>";
    case 0x29: return "<ESC>";
    case 0x2A: return "<BACKSPACE>";
    case 0x2B: return "<TAB>";
    case 0x39: return "<CAPSLOCK>";
    case 0x4A: return "<HOME>";
    case 0x4D: return "<END>";
    case 0x4F: return "<RIGHT>";
    case 0x50: return "<LEFT>";
    case 0x51: return "<DOWN>";
    case 0x52: return "<UP>";
    default: break;
    }
    if (u >= 0x3A && u <= 0x45) return "<F" + std::to_string(u - 0x39) + ">";
    char b[16];
    std::snprintf(b, sizeof b, "<0x%02X>", u);
    return b;
}

std::string Held(const kvmtest::FakePc& pc) {
    static const char* const kMods[] = {"LeftCtrl", "LeftShift", "LeftAlt", "LeftGUI",
                                        "RightCtrl", "RightShift", "RightAlt", "RightGUI"};
    std::string s;
    for (int i = 0; i < 8; ++i)
        if (pc.modifiers & (1 << i)) s += std::string(s.empty() ? "" : " ") + kMods[i];
    for (uint8_t k : pc.keys) {
        std::string t = UsageText(k, false);
        if (t == " ") t = "<SPACE>";
        s += (s.empty() ? "" : " ") + t;
    }
    return s.empty() ? "nothing" : s;
}

std::string Buttons(uint8_t b) {
    std::string s;
    if (b & 1) s += "left";
    if (b & 2) s += std::string(s.empty() ? "" : " ") + "right";
    if (b & 4) s += std::string(s.empty() ? "" : " ") + "middle";
    return s.empty() ? "none" : s;
}

bool WriteWhole(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!(out << text)) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

int Usage() {
    std::fprintf(stderr, "usage: chip-model --board N [--uart U] [--speed BAUD] --state FILE [--name TEXT]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int board = -1, uart = 2;
    unsigned speed = 115200;
    std::string state, name = "source";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--board") board = std::atoi(v.c_str());
        else if (k == "--uart") uart = std::atoi(v.c_str());
        else if (k == "--speed") speed = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10));
        else if (k == "--state") state = v;
        else if (k == "--name") name = v;
        else return Usage();
    }
    if (argc % 2 == 0 || board < 1 || board > 200 || uart < 0 || uart > 3 || speed == 0 || state.empty())
        return Usage();
    const std::string board_dir = "/run/node-sandbox/boards/" + std::to_string(board) + "/tmp/.node-board";
    if (access(("/run/node-sandbox/boards/" + std::to_string(board) + "/tmp").c_str(), W_OK) != 0) {
        std::fprintf(stderr, "chip-model: board %d is not up (sandbox-board %d -- true first)\n", board, board);
        return 1;
    }
    signal(SIGTERM, OnStop);
    signal(SIGINT, OnStop);
    kvmtest::FakeCh9329 chip(uart, speed, board_dir);
    chip.EmulateWireTime(true);
    std::printf("%s: CH9329 model on COM%d (/dev/ttyAMA%d) of board %d at %u bit/s; state in %s\n", name.c_str(),
                uart, uart, board, speed, state.c_str());
    std::fflush(stdout);

    // The typed text follows the keyboard reports in order: a usage that
    // was not held in the report before is a press.
    std::string typed;
    std::vector<uint8_t> before;
    size_t seen = 0;
    int keyboard = 0, mouse = 0;
    std::string last;
    while (!stop) {
        const std::vector<kvmtest::FakeCh9329::Frame> frames = chip.Frames();
        for (; seen < frames.size(); ++seen) {
            const kvmtest::FakeCh9329::Frame& f = frames[seen];
            if (f.cmd == 0x04 || f.cmd == 0x05) ++mouse;
            if (f.cmd != 0x02 || f.data.size() != 8) continue;
            ++keyboard;
            const uint8_t* u = &f.data[2];
            if (std::find(u, u + 6, 0x01) != u + 6) continue;  // roll-over: the keys stay as they were
            std::vector<uint8_t> now;
            for (int i = 0; i < 6; ++i)
                if (u[i]) now.push_back(u[i]);
            const bool shift = (f.data[0] & 0x22) != 0;
            for (uint8_t k : now)
                if (std::find(before.begin(), before.end(), k) == before.end()) typed += UsageText(k, shift);
            before = now;
        }
        const kvmtest::FakePc pc = chip.Pc();
        char line[160];
        std::snprintf(line, sizeof line, "%s: CH9329 model on COM%d of board %d, %u bit/s (line at %u)\n",
                      name.c_str(), uart, board, speed, chip.Port().BaudRate());
        std::string text = line;
        text += "typed: " + typed + "\n";
        text += "held: " + Held(pc) + "\n";
        text += "buttons: " + Buttons(pc.buttons) + "\n";
        text += "pointer: " + std::to_string(pc.x) + "," + std::to_string(pc.y) + " (absolute, 0..4095)\n";
        text += "reports: keyboard " + std::to_string(keyboard) + ", mouse " + std::to_string(mouse) + "\n";
        if (text != last) {
            if (!WriteWhole(state, text)) std::fprintf(stderr, "chip-model: cannot write %s\n", state.c_str());
            last = text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}
