// Prints the member tables of capnode's JSON commands (command_members.h)
// as docs/commands.md holds them, each between its two marker lines:
//   <!-- members of NAME: printed by capnode_commands_reference -->
//   ...
//   <!-- end of members -->
// Usage: capnode_commands_reference            every block, in table order
//        capnode_commands_reference --check FILE  status 1 (and the blocks
//            that differ) when a block of FILE is not what it prints, a
//            command has no block or a block names no command
//        capnode_commands_reference --write FILE  the blocks of FILE
//            replaced by what it prints (the build target
//            commands-reference does this on docs/commands.md)
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "command_members.h"

namespace {

using capnode::members::Command;

const char kBegin[] = "<!-- members of ";
const char kBeginEnd[] = ": printed by capnode_commands_reference -->";
const char kEnd[] = "<!-- end of members -->";

std::string Block(const Command& c) {
    return std::string(kBegin) + c.function + kBeginEnd + "\n\n" + capnode::members::Table(c) + "\n" + kEnd + "\n";
}

bool ReadAll(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

// The text with every block replaced by the printed one; the names of the
// blocks that differed, of the commands without a block and of the blocks
// of no command go to `problems`.
std::string Replaced(const std::string& text, std::string& problems) {
    int n = 0;
    const Command* all = capnode::members::All(&n);
    std::map<std::string, bool> seen;
    std::string out;
    size_t at = 0;
    while (true) {
        const size_t begin = text.find(kBegin, at);
        if (begin == std::string::npos)
            break;
        const size_t name_from = begin + std::strlen(kBegin);
        const size_t name_end = text.find(kBeginEnd, name_from);
        const size_t line_end = text.find('\n', name_from);
        const size_t end = text.find(kEnd, name_from);
        if (name_end == std::string::npos || name_end > line_end || end == std::string::npos) {
            problems += "a block without its marker lines at byte " + std::to_string(begin) + "\n";
            break;
        }
        const std::string name = text.substr(name_from, name_end - name_from);
        const size_t after = text.find('\n', end);
        const size_t stop = after == std::string::npos ? text.size() : after + 1;
        const Command* c = capnode::members::Find(name);
        out += text.substr(at, begin - at);
        if (!c) {
            problems += "a block of " + name + ", which is no command of capnode\n";
            out += text.substr(begin, stop - begin);
        } else {
            const std::string block = Block(*c);
            if (text.compare(begin, stop - begin, block) != 0)
                problems += "the members of " + name + " differ from the table:\n" + block;
            if (seen[name])
                problems += "two blocks of " + name + "\n";
            seen[name] = true;
            out += block;
        }
        at = stop;
    }
    out += text.substr(at);
    for (int i = 0; i < n; ++i)
        if (!seen[all[i].function])
            problems += std::string("no block of ") + all[i].function + "\n";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) {
        int n = 0;
        const Command* all = capnode::members::All(&n);
        for (int i = 0; i < n; ++i)
            std::fputs((Block(all[i]) + "\n").c_str(), stdout);
        return 0;
    }
    const bool check = argc == 3 && std::strcmp(argv[1], "--check") == 0;
    const bool write = argc == 3 && std::strcmp(argv[1], "--write") == 0;
    if (!check && !write) {
        std::fprintf(stderr, "usage: %s [--check FILE | --write FILE]\n", argv[0]);
        return 2;
    }
    std::string text;
    if (!ReadAll(argv[2], text)) {
        std::fprintf(stderr, "%s: cannot be read\n", argv[2]);
        return 2;
    }
    std::string problems;
    const std::string out = Replaced(text, problems);
    if (check) {
        if (problems.empty())
            return 0;
        std::fprintf(stderr, "%s%s: the member tables are not the table's; `cmake --build BUILD --target "
                             "commands-reference` writes them\n",
                     problems.c_str(), argv[2]);
        return 1;
    }
    if (problems.find("no block of") != std::string::npos || problems.find("which is no command") != std::string::npos ||
        problems.find("without its marker") != std::string::npos)
        std::fputs(problems.c_str(), stderr);
    if (out != text) {
        std::ofstream f(argv[2], std::ios::binary | std::ios::trunc);
        f << out;
        if (!f) {
            std::fprintf(stderr, "%s: cannot be written\n", argv[2]);
            return 2;
        }
    }
    return 0;
}
