/*
 * Supplies the envelope's non-template parts: reading a string item, finding this node's own eth0
 * address, and testing that address against a message's list.
 */
#include "command_envelope.h"

#include "networkinfo.h"

namespace nodecore {

std::string TextOrNull(const cJSON* item) {
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : "null";
}

std::string Eth0Address() {
    NetworkInfo info;
    char ip[32] = {0};
    return info.GetNetworkInfo("eth0", NetworkInfo::IF_ADDR, ip) == 1 ? ip : "";
}

int ControlledHolds(const cJSON* params, const std::string& address) {
    const cJSON* controlled = cJSON_GetObjectItemCaseSensitive(params, "controlled");
    if (!cJSON_IsArray(controlled))
        return -1;
    // An empty array also yields 0, so the next Value is skipped; a missing array leaves the
    // switch alone.
    int held = 0;
    const cJSON* element = nullptr;
    cJSON_ArrayForEach(element, controlled) {
        if (cJSON_IsString(element) && element->valuestring != nullptr && address == element->valuestring)
            held = 1;
    }
    return held;
}

}  // namespace nodecore
