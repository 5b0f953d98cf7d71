/*
 * Looks up a command line's header in m_headerMap and, once the item count suffices, calls the
 * member function stored there with the items.
 */
#include "commandmap_pelox.h"

#include "elog.h"
#include "log_mask.h"

namespace {
const char kTag[] = "COMMAND_PELOX";
}

bool CommandMap_Pelox::ProcessCmd(std::string header, std::vector<std::string> items) {
    auto it = m_headerMap.find(header);
    if (it == m_headerMap.end()) {
        elog_e(kTag, "(%s)Invalid Pelox CMD Header!", MaskUrlCredentials(header).c_str());
        elog_raw("The CMD Header supported by the Pelox protocol: \n");
        for (const auto& entry : m_headerMap) elog_raw("%s ", entry.first.c_str());
        elog_raw("\n");
        return false;
    }
    // The header is one of the items: a min_items of 3 asks for two values after it.
    if (static_cast<int>(items.size()) < it->second.min_items) {
        elog_e(kTag, "Pelox CMD Format Error!");
        elog_e(kTag, "Pelox CMD Format Error!");
        return false;
    }
    return (this->*(it->second.handler))(items);
}
