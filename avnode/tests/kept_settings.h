// avnode's settings as a test found them, put back when it ends (the
// settings are a process-wide singleton): a fixture holds one as a member.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "singleton.h"
#include "software_config.h"

class KeptSettings {
public:
    KeptSettings() {
        auto cfg = Singleton<SoftwareConfig>::getInstance();
        for (int id = 0; id <= SoftwareConfig::kCfgIdMax; ++id) {
            if (SoftwareConfig::IsAssigned(id))
                values_.emplace_back(id, cfg->GetConfig(id));
        }
    }
    ~KeptSettings() {
        auto cfg = Singleton<SoftwareConfig>::getInstance();
        for (const auto& kv : values_)
            cfg->SetConfig(kv.first, kv.second);
    }
    KeptSettings(const KeptSettings&) = delete;
    KeptSettings& operator=(const KeptSettings&) = delete;

private:
    std::vector<std::pair<int, std::string>> values_;
};
