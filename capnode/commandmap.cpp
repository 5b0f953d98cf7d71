#include "commandmap.h"

namespace capnode {

namespace {

std::string TextOrNull(const cJSON* item) {
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : "null";
}

}  // namespace

CommandMap::CommandMap() {
    m_keywordMap["Type"] = &CommandMap::TypeHandler;
    m_keywordMap["Function"] = &CommandMap::FuncHandler;
    m_keywordMap["Params"] = &CommandMap::ParamsHandler;
    m_keywordMap["Value"] = &CommandMap::ValueHandler;
}

bool CommandMap::ProcessCmd(const std::string& key, cJSON* item) {
    auto it = m_keywordMap.find(key);
    if (it == m_keywordMap.end())
        return false;
    return (this->*(it->second))(item);
}

bool CommandMap::TypeHandler(cJSON* item) {
    m_type = TextOrNull(item);
    return true;
}

bool CommandMap::FuncHandler(cJSON* item) {
    m_function = TextOrNull(item);
    return true;
}

bool CommandMap::ParamsHandler(cJSON* /*item*/) {
    return true;  // the per-message switches come with the control protocol
}

bool CommandMap::ValueHandler(cJSON* item) {
    auto it = m_functionMap.find(m_function);
    if (it == m_functionMap.end())
        return false;
    return (this->*(it->second))(item);
}

}  // namespace capnode
