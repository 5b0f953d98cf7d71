// A saved media state as the start-up replays it: the input is
// /data/media.json (its previous copy cleared), replayed through the walk and
// the command map as at start (handlers on the media platform stand-in) and
// written again. Any file is replayed or reported, never a crash, within
// the control bounds of fuzz_control_bounds.h; replaying what was written
// gives the same saved state again.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "commandmap.h"
#include "elog.h"
#include "fuzz_control_bounds.h"
#include "global.h"
#include "singleton.h"

namespace {

const char kPath[] = "/data/media.json";

void Put(const std::string& text) {
    if (FILE* f = std::fopen(kPath, "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::shared_ptr<CommandMap> cmd = [] {
        elog_set_filter_lvl(0);
        Settings().gMCtrllProtocol = 0;
        ControlPeer().gClientPort = 0;  // as at start: no sender to answer yet
        return Singleton<CommandMap>::getInstance();
    }();
    unlink("/data/media.json.bak");
    unlink("/data/media.json.damaged");
    Put(std::string(reinterpret_cast<const char*>(data), size));
    cmd->MediaState()->ClearDocument();
    // Each replay starts with the envelope of a start (no kept Type, Function
    // or switches): a sender of its own.
    static int replays = 0;
    fuzzbounds::Watch watch;
    cmd->BeginMessage("replay", ++replays);
    if (cmd->LoadInitialMediaJson()) {
        const std::string once = cmd->MediaState()->PrintCompact();
        cmd->ReleaseSignals();
        cmd->MediaState()->ClearDocument();
        cmd->BeginMessage("replay", ++replays);
        if (!cmd->LoadInitialMediaJson()) std::abort();  // its own file
        const std::string twice = cmd->MediaState()->PrintCompact();
        if (twice != once) {
            std::fprintf(stderr, "replayed:\n%s\nreplayed again:\n%s\n", once.c_str(), twice.c_str());
            std::abort();
        }
    }
    cmd->ReleaseSignals();
    watch.Check("media.json");
    return 0;
}
