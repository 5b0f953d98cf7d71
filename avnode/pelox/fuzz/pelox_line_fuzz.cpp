// A Pelox line from any peer, through the format test and the split of the
// control receive thread and the command map's dispatch (handlers on the
// media platform stand-in, saved state under the sandbox's /data, answers
// to a local discard port). Any line is logged or answered, never a crash,
// and it keeps the control thread's busy time and the memory growth under
// the fixed bounds of fuzz_control_bounds.h.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Pelox.h"
#include "commandmap_pelox.h"
#include "fuzz_control_bounds.h"
#include "elog.h"
#include "global.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CommandMap_Pelox* map = [] {
        elog_set_filter_lvl(1);
        Settings().gMCtrllProtocol = 1;
        std::snprintf(ControlPeer().gClientIP, sizeof ControlPeer().gClientIP, "127.0.0.1");
        ControlPeer().gClientPort = 9;  // discard
        CommandMap_Pelox::transfer_limit_s_ = 1;
        return new CommandMap_Pelox;
    }();
    static const Pelox pelox;
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzzbounds::Watch watch;
    if (pelox.CheckPeloxFormat(text, true)) {
        std::vector<std::string> items = pelox.GetPeloxItems(text);
        if (!items.empty()) map->ProcessCmd(items[0], items);
    }
    watch.Check("pelox line");
    return 0;
}
