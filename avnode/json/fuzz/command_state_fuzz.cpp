// Control texts, one a line, through the JSON command map; after each one
// the wall, the signals and the audio must be what a reload of media.json
// and a restart from it build again. A difference ends the run with both.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "../tests/command_state.h"
#include "elog.h"
#include "singleton.h"

namespace {

void Compare(CommandMap& cmd, const std::string& shown, const char* how, const std::string& trail) {
    const std::string now = commandstate::Shown(cmd);
    if (now == shown) return;
    std::fprintf(stderr, "after %s the node shows otherwise.\nbefore:\n%s\nafter:\n%s\nsaved:\n%s\ncommands:\n%s\n",
                 how, shown.c_str(), now.c_str(), cmd.MediaState()->PrintCompact().c_str(), trail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::shared_ptr<CommandMap> cmd = [] {
        elog_set_filter_lvl(0);
        Settings().gMCtrllProtocol = 0;
        Settings().gVdecChnMax = 4;
        std::snprintf(ControlPeer().gClientIP, sizeof ControlPeer().gClientIP, "127.0.0.1");
        ControlPeer().gClientPort = 9;  // discard
        std::shared_ptr<CommandMap> map = Singleton<CommandMap>::getInstance();
        CommandMap::setAutoSave(true);  // after the settings the map reads
        return map;
    }();
    static int restarts = 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string trail;
    int lines = 0;
    for (size_t at = 0; at < input.size() && lines < 16; ++lines) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos) end = input.size();
        const std::string text = input.substr(at, end - at);
        at = end + 1;
        trail += text + "\n";
        const std::string before = cmd->MediaState()->PrintCompact();
        if (!commandstate::Send(*cmd, text)) continue;
        // A change under a Type other than "Video" or "Audio" is not counted
        // for the auto-save: the node is told to keep it unsaved.
        if (!cmd->MediaState()->unsaved.load() && cmd->MediaState()->PrintCompact() != before) break;
        // The saving itself may be turned off, or the saved state deleted
        // while the wall stays, by these two: from then on the node is
        // told not to keep what it shows.
        if (text.find("\"setBasicConfig\"") != std::string::npos ||
            text.find("\"setAdvancedConfig\"") != std::string::npos)
            break;
        const std::string shown = commandstate::Shown(*cmd);
        commandstate::Send(*cmd, "{\"Type\":\"System\",\"Function\":\"setAdvancedConfig\",\"Value\":{\"reload\":true}}");
        Compare(*cmd, shown, "a reload", trail);
        commandstate::Restart(*cmd, "control " + std::to_string(++restarts));
        Compare(*cmd, shown, "a restart", trail);
    }
    // Each input starts from a node with nothing saved.
    CommandMap::setAutoSave(true);
    commandstate::ForgetWhatRuns(*cmd);
    cmd->MediaState()->ClearDocument();
    cmd->SaveCommand();
    return 0;
}
