// A JSON control text from any peer, through the walk and the command map
// as the control receive thread hands it over (handlers on the media
// platform stand-in, saved state under the sandbox's /data, answers to a
// local discard port). Any text is logged or answered, never a crash, and
// it keeps the control thread's busy time and the memory growth under the
// fixed bounds of fuzz_control_bounds.h.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "cJSON.h"
#include "commandmap.h"
#include "fuzz_control_bounds.h"
#include "elog.h"
#include "global.h"
#include "singleton.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::shared_ptr<CommandMap> cmd = [] {
        elog_set_filter_lvl(1);
        Settings().gMCtrllProtocol = 0;
        std::snprintf(ControlPeer().gClientIP, sizeof ControlPeer().gClientIP, "127.0.0.1");
        ControlPeer().gClientPort = 9;  // discard
        return Singleton<CommandMap>::getInstance();
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzzbounds::Watch watch;
    // Two senders take turns, so that messages in parts meet another sender's.
    cmd->BeginMessage("127.0.0.1", size % 2 == 0 ? 9 : 7);
    JsonParse parse;
    parse.root_ = cJSON_Parse(text.c_str());
    if (parse.root_ != nullptr) {
        parse.ParsingJson(parse.root_);
        cmd->AutoSaveCommandCnt();
        cJSON_Delete(parse.root_);
    }
    // Each input starts without the signals of the last one: an input stands
    // on its own when it is replayed, and nothing it opened outlives the run.
    cmd->ReleaseSignals();
    watch.Check("json control text");
    return 0;
}
