// The settings files are read at every start, whoever wrote them (an older
// version, a hand edit, a cut write): any content must give values within
// their keys' rules and a parameter loading that neither crashes nor
// leaves the node unable to start.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common.h"
#include "global.h"
#include "para_init.h"
#include "settings_rules.h"
#include "singleton.h"
#include "software_config.h"

namespace {

int NoCommand(const char*) {
    return 0;
}

void Write(const std::string& path, const std::string& text) {
    if (FILE* fp = std::fopen(path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), fp);
        std::fclose(fp);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    capnode::g_run_board_command = NoCommand;
    capnode::CopyText(capnode::hw_info_, "BRD-40");
    // The input up to the first NUL is venc.ini, the rest net.ini.
    const std::string all(reinterpret_cast<const char*>(data), size);
    const size_t cut = all.find('\0');
    Write("/data/venc.ini", all.substr(0, cut));
    Write("/data/net.ini", cut == std::string::npos ? std::string() : all.substr(cut + 1));

    capnode::SoftwareConfig fresh;
    fresh.ReadConfig();
    auto cfg = Singleton<capnode::SoftwareConfig>::getInstance();
    for (int id = 0; id < capnode::SoftwareConfig::kConfigNum; ++id) {
        const std::string v = fresh.GetConfig(id);
        if (!capnode::SettingAllowed(id, v))
            std::abort();
        cfg->SetConfig(id, v);
    }
    capnode::para_init();
    return 0;
}
