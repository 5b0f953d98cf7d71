#include "software_config.h"

#include <cstdio>
#include <cstring>

#include "common.h"
#include "kvm_shared.h"

namespace hidsender {

namespace {
constexpr int kIds = SoftwareConfig::kSoftWareConfigIDMax;
constexpr int kFixedKeys = 23;  // ids 0 .. 22 are always written
}  // namespace

SoftwareConfig::SoftwareConfig() : values_(kIds), keys_(kFixedKeys) {
    static const char* const kNames[] = {"kUdpServerPort", "kActKeyEvent", "kHotkeymap", "kHotCmd0",
                                         "kHotCmd1",       "kHotCmd2",     "kOutNum"};
    for (int i = 0; i < 7; ++i)
        keys_[i] = std::string(kNames[i]) + "=";
    for (int i = 7; i < kFixedKeys; ++i)
        keys_[i] = "kOutIpmap" + std::to_string(i - 7) + "=";
    values_[kUdpServerPort] = "80";
    values_[kOutNum] = "0";
}

SoftwareConfig::~SoftwareConfig() {
    printf("[%s]-%d: ", "~SoftwareConfig", 64);
    printf("SoftwareConfig Normal Exit!\n");
}

std::string SoftwareConfig::KeyOf(int id) const {
    return id < kFixedKeys ? keys_[id] : "kOutIpmap" + std::to_string(id - 7) + "=";
}

void SoftwareConfig::SetPath(const std::string& path) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    path_ = path;
}

int SoftwareConfig::StoredMapCount() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return stored_map_count_;
}

void SoftwareConfig::SetStoredMapCount(int n) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    stored_map_count_ = n;
}

int SoftwareConfig::ReadConfig() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    printf("[%s]-%d: ", "ReadConfig", 69);
    printf("read_config:%s\n", path_.c_str());
    std::string text;
    kvmio::ReadFileText(path_, &text);
    const std::vector<std::string> lines = kvmio::SplitLines(text);
    for (int id = 0; id < kIds; ++id) {
        const std::string key = KeyOf(id);
        bool found = false;
        for (const std::string& line : lines) {
            if (!line.empty() && (line[0] == ';' || line[0] == '!' || line[0] == '*'))
                continue;
            const size_t at = line.find(key);
            if (at == std::string::npos)
                continue;
            const std::string value = line.substr(at + key.size());
            if (!value.empty())
                values_[id] = value;
            found = true;
            break;
        }
        if (!found) {
            if (id >= 7)
                stored_map_count_ = str2int(values_[kOutNum]);
            return 1;
        }
    }
    stored_map_count_ = str2int(values_[kOutNum]);
    return 1;
}

int SoftwareConfig::SaveConfig() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    FILE* f = fopen(path_.c_str(), "wb");
    if (!f) {
        printf("[%s]-%d: ", "SaveConfig", 114);
        printf("save config failed\n");
        return 0;
    }
    for (int id = 0; id < kIds; ++id) {
        if (id >= kFixedKeys && values_[id].empty())
            break;
        fprintf(f, "%s%s\n", KeyOf(id).c_str(), values_[id].c_str());
    }
    fflush(f);
    fclose(f);
    printf("[%s]-%d: ", "SaveConfig", 110);
    printf("save config succeed\n");
    return 1;
}

void SoftwareConfig::PrintConfig() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (int id = 0; id < kIds; ++id) {
        if (id >= kFixedKeys && values_[id].empty())
            break;
        printf("%s%s\n", KeyOf(id).c_str(), values_[id].c_str());
    }
}

std::string SoftwareConfig::GetConfig(int id) {
    if (id < 0 || id >= kIds)
        return "error";
    std::lock_guard<std::recursive_mutex> g(lock_);
    return values_[id];
}

int SoftwareConfig::SetConfig(int id, const std::string& text) {
    printf("set string\n");
    if (id < 0 || id >= kIds)
        return 0;
    if (text.find_first_of("\r\n") != std::string::npos) {
        printf("refused setting %d: a value holds a line end\n", id);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> g(lock_);
    values_[id] = text.compare(0, 5, "clear") == 0 ? "" : text;
    return 1;
}

int SoftwareConfig::SetConfigChar(int id, const char* text) {
    return SetConfig(id, std::string(text ? text : ""));
}

int SoftwareConfig::SetConfig(int id, int number) {
    printf("setconfig int\n");
    if (id < 0 || id >= kIds)
        return 0;
    std::lock_guard<std::recursive_mutex> g(lock_);
    values_[id] = std::to_string(number);
    return 1;
}

int SoftwareConfig::LoadConfigToGlobal(bool) {
    return 1;
}

}  // namespace hidsender
