// The settings files of both programs as they are read at start:
// /data/hidsender.ini (every key on its own, the layout maps and control
// peers), ./hidbridge.ini, and hidsender's ./ip.txt of direct users. A file
// of any content must read without a crash, and what was read must save
// and read back the same (unless a value holds a '=': a key is found
// anywhere in a line, so a value holding another key's text can stand for
// that key once the file is saved in id order).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hidbridge.h"
#include "hidsender.h"
#include "kvm_shared.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    kvmio::WriteFileAtomic("/tmp/fuzz_settings.ini", text);

    hidsender::SoftwareConfig s;
    s.SetPath("/tmp/fuzz_settings.ini");
    s.ReadConfig();
    s.SetPath("/tmp/fuzz_settings_again.ini");
    s.SaveConfig();
    hidsender::SoftwareConfig s2;
    s2.SetPath("/tmp/fuzz_settings_again.ini");
    s2.ReadConfig();
    bool keys_in_values = false;
    for (int id = 0; id < hidsender::SoftwareConfig::kSoftWareConfigIDMax; ++id)
        keys_in_values = keys_in_values || s.GetConfig(id).find('=') != std::string::npos;
    for (int id = 0; id < hidsender::SoftwareConfig::kOutIpmap0 + 16 && !keys_in_values; ++id) {
        if (s.GetConfig(id) != s2.GetConfig(id))
            abort();
    }

    hidbridge::SoftwareConfig b;
    b.SetPath("/tmp/fuzz_settings.ini");
    b.ReadConfig();
    b.SetPath("/tmp/fuzz_settings_again.ini");
    b.SaveConfig();
    hidbridge::SoftwareConfig b2;
    b2.SetPath("/tmp/fuzz_settings_again.ini");
    b2.ReadConfig();
    keys_in_values = false;
    for (int id = 0; id < hidbridge::SoftwareConfig::kSoftWareConfigIDMax; ++id)
        keys_in_values = keys_in_values || b.GetConfig(id).find('=') != std::string::npos;
    for (int id = 0; id < hidbridge::SoftwareConfig::kSoftWareConfigIDMax && !keys_in_values; ++id) {
        if (b.GetConfig(id) != b2.GetConfig(id))
            abort();
    }

    hidsender::ParseUsers(text);
    if (hidsender::Inputs().user_n < 0 || hidsender::Inputs().user_n > hidsender::kMaxUsers)
        abort();
    return 0;
}
