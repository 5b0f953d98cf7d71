// Control texts reach capnode from any host of the control network through
// the queue: any text, JSON or not, must be answered or refused without a
// crash, and what a command stores must keep to its key's rule (a stored
// value outside it would come back at every start).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "global.h"
#include "para_init.h"
#include "recv_message.h"
#include "settings_rules.h"
#include "singleton.h"
#include "software_config.h"

namespace {

int NoCommand(const char*) {
    return 0;
}

bool Init() {
    capnode::g_run_board_command = NoCommand;
    capnode::g_rebuild_pause_ms = 0;
    capnode::CopyText(capnode::hw_info_, "BRD-40");
    Singleton<capnode::SoftwareConfig>::getInstance()->ReadConfig();
    capnode::para_init();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = Init();
    (void)ready;
    // Replies go to a port nobody listens on.
    capnode::CopyText(capnode::gClientIP, "127.0.0.1");
    capnode::gClientPort = 9;
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the queue record's text ends at its first NUL
    capnode::JsonParse json;
    capnode::HandleControlText(text.c_str(), json, capnode::gClientIP);
    auto cfg = Singleton<capnode::SoftwareConfig>::getInstance();
    for (int id = 0; id < capnode::SoftwareConfig::kConfigNum; ++id)
        if (!capnode::SettingAllowed(id, cfg->GetConfig(id)))
            std::abort();
    return 0;
}
