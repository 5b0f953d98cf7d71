// The settings files as avnode reads them at start (/data/net.ini and
// /data/software.ini under the sandbox): the input is net.ini, or net.ini
// and software.ini parted by a line "[software.ini]". Any file is read
// without a crash; the globals are filled from it; and what a save writes
// reads back as the same values (but the fixed ones the save puts in).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common.h"
#include "elog.h"
#include "software_config.h"

namespace {

typedef SoftwareConfig SC;

void Put(const char* path, const std::string& text) {
    if (FILE* f = std::fopen(path, "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

// Settings whose saved text is not the stored one.
bool WrittenFixed(int id) {
    return id == SC::kVdecWidth || id == SC::kVdecHeight || id == SC::kVdecChnMax || id == SC::kVoChnMax ||
           id == SC::kVoIntfSync || id == SC::kNodeName;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        elog_set_filter_lvl(0);
        return true;
    }();
    (void)quiet;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string mark = "\n[software.ini]\n";
    const size_t at = input.find(mark);
    Put("/data/net.ini", input.substr(0, at));
    Put("/data/software.ini", at == std::string::npos ? std::string() : input.substr(at + mark.size()));

    SC first;
    first.ReadConfig();
    if (first.SaveConfig(false) != 1) std::abort();
    SC again;
    again.ReadConfig();
    for (int id = 0; id <= SC::kCfgIdMax; ++id) {
        if (!SC::IsAssigned(id) || WrittenFixed(id)) continue;
        if (first.GetConfig(id) != again.GetConfig(id)) {
            std::fprintf(stderr, "%s read \"%s\", after a save \"%s\"\n", SC::KeyName(id), first.GetConfig(id).c_str(),
                         again.GetConfig(id).c_str());
            std::abort();
        }
    }
    again.LoadConfigToGlobal();
    return 0;
}
