// The Pelox control's saved files as avnode reads them at start: the input
// holds, parted by NUL bytes, /data/media.pelox and, under
// /data/server_data, config_videowall.pelox, spol.pause, scenes.polling,
// scenes.map, client.info and audiomix.weight (a missing part: no file).
// The command map is made (it replays the wall and pause lines and loads
// the scenes and client texts) and the saved media state is replayed, with
// the handlers on the media platform stand-in. Any files are replayed or
// reported, never a crash, each start and the replay within the control
// bounds; and a second start from what the first one wrote gives the same
// scenes and client texts.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "commandmap_pelox.h"
#include "elog.h"
#include "fuzz_control_bounds.h"
#include "global.h"

namespace {

const char* const kFiles[] = {
    "/data/media.pelox",
    "/data/server_data/config_videowall.pelox",
    "/data/server_data/spol.pause",
    "/data/server_data/scenes.polling",
    "/data/server_data/scenes.map",
    "/data/server_data/client.info",
    "/data/server_data/audiomix.weight",
};

void Put(const std::string& path, const std::string& text) {
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        elog_set_filter_lvl(0);
        Settings().gMCtrllProtocol = 1;
        ControlPeer().gClientPort = 0;  // as at start: no sender to answer yet
        CommandMap_Pelox::transfer_limit_s_ = 1;
        // The directory a start makes: its files are written before the first
        // start of a run, too (a single input replayed gives them).
        mkdir("/data", 0755);
        mkdir("/data/server_data", 0755);
        return true;
    }();
    (void)ready;
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t from = 0;
    for (const char* path : kFiles) {
        for (const char* suffix : {"", ".bak", ".damaged"}) unlink((std::string(path) + suffix).c_str());
        if (from > input.size()) continue;
        size_t end = input.find('\0', from);
        if (end == std::string::npos) end = input.size();
        Put(path, input.substr(from, end - from));
        from = end + 1;
    }
    // Each start, and the replay, is one piece of start-up work within the bounds.
    fuzzbounds::Watch first_start;
    auto first = std::make_unique<CommandMap_Pelox>();
    const auto scenes = first->Scenes();
    const auto clients = first->ClientInfo();
    first.reset();
    first_start.Check("pelox files: a start");
    // A second start reads the files as the first one left them.
    fuzzbounds::Watch second_start;
    auto second = std::make_unique<CommandMap_Pelox>();
    second_start.Check("pelox files: a second start");
    if (second->Scenes().size() != scenes.size() || second->ClientInfo() != clients) {
        std::fprintf(stderr, "a second start gives %zu scenes (%zu before) and %zu client texts (%zu before)\n",
                     second->Scenes().size(), scenes.size(), second->ClientInfo().size(), clients.size());
        std::abort();
    }
    for (const auto& scene : second->Scenes()) {
        auto was = scenes.find(scene.first);
        if (was == scenes.end() || was->second.strName != scene.second.strName ||
            was->second.strWndCmd != scene.second.strWndCmd || was->second.strAudCmd != scene.second.strAudCmd) {
            std::fprintf(stderr, "scene %s differs at a second start\n", scene.first.c_str());
            std::abort();
        }
    }
    fuzzbounds::Watch replay;
    second->LoadInitialMediaPelox();
    second.reset();
    replay.Check("pelox files: the replay");
    return 0;
}
