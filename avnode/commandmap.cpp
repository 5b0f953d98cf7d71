/*
 * Carries out JSON control messages and answers them. JsonParse::ParsingJson walks the members in
 * text order and hands each to CommandMap::ProcessCmd, whose keyword handlers keep state between
 * calls: Type and Function are remembered, Params may switch the message off for this node, and
 * Value runs the handler that m_functionMap holds for the remembered Function. Function and Params
 * must therefore stand before Value. Replies pass through ACK to LetMeTellYou, which sends them to
 * the address in gClientIP and gClientPort.
 */
#include "commandmap.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "elog.h"
#include "global.h"
#include "log_mask.h"
#include "singleton.h"
#include "udpsocket.h"

namespace {

const char kTag[] = "COMMAND_JSON";

const char kAckFormat[] = "{\"Type\":\"ACK\",\"Function\":\"%s\",\"Value\":0}";

// An item without text becomes the word null, so the name from an earlier message does not stay in
// force.
std::string TextOrNull(const cJSON* item) {
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : "null";
}

}  // namespace

bool CommandMap::b_save_ = true;

CommandMap::CommandMap() {
    m_replySocket = new UDPSocket();
    m_replySocket->CreateUDPClient(nullptr, 0, true, false);
    m_replySocket->SetRevBuf(32);

    char ip[32] = {0};
    // Without an eth0 address m_ownIp stays empty, and a Value whose Params list real addresses is
    // skipped.
    if (m_replySocket->GetNetworkInfo("eth0", NetworkInfo::IF_ADDR, ip) == 1) m_ownIp = ip;

    m_keywordMap["Type"] = &CommandMap::TypeHandler;
    m_keywordMap["Function"] = &CommandMap::FuncHandler;
    m_keywordMap["Params"] = &CommandMap::ParamsHandler;
    m_keywordMap["Value"] = &CommandMap::ValueHandler;

    m_functionMap["setLogConfig"] = &CommandMap::SetLogHandler;
}

CommandMap::~CommandMap() {
    delete m_replySocket;
    m_keywordMap.clear();
    m_functionMap.clear();
}

bool CommandMap::ProcessCmd(const std::string& key, cJSON* item) {
    auto it = m_keywordMap.find(key);
    if (it == m_keywordMap.end()) return false;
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

bool CommandMap::ParamsHandler(cJSON* item) {
    // "controlled": the addresses of the nodes that are to carry out this
    // message's Value; a node not in the list skips it.
    cJSON* controlled = cJSON_GetObjectItemCaseSensitive(item, "controlled");
    if (cJSON_IsArray(controlled)) {
        // Starts from false, so an empty list excludes every node; without a list m_controlled is
        // left as it was.
        m_controlled = false;
        cJSON* element = nullptr;
        cJSON_ArrayForEach(element, controlled) {
            if (cJSON_IsString(element) && element->valuestring != nullptr && m_ownIp == element->valuestring)
                m_controlled = true;
        }
    }
    return true;
}

bool CommandMap::ValueHandler(cJSON* item) {
    // The exclusion holds for one Value: it is reset here so that the next message runs again.
    // Skipping counts as handled, or ParsingJson would log the keyword as not found.
    if (!m_controlled) {
        m_controlled = true;
        return true;
    }
    auto it = m_functionMap.find(m_function);
    if (it == m_functionMap.end()) return false;
    return (this->*(it->second))(item);
}

void CommandMap::AutoSaveCommandCnt() {
    if (b_save_ && (m_type == "Video" || m_type == "Audio")) ++m_saveCnt;
}

bool CommandMap::LetMeTellYou(const char* text) {
    if (gClientPort == 0 || gClientIP[0] == '\0') return true;
    // Only the log line is masked; the client gets the text as it is.
    elog_d(kTag, "echo data: %s", MaskCommandText(text).c_str());
    int len = static_cast<int>(std::strlen(text));
    if (m_replySocket->SendTo(gClientIP, gClientPort, text, len) < 0) {
        elog_e(kTag, "echoudp sendto error: %s", std::strerror(errno));
        return false;
    }
    return true;
}

bool CommandMap::ACK(const char* format, const char* function) {
    char reply[128] = {0};
    std::snprintf(reply, sizeof reply, format, function);
    return LetMeTellYou(reply);
}

// The format gets the function first and then the code, the reverse of the parameter order, so it
// needs %s before %d. A reply over 127 characters is cut.
bool CommandMap::ACK(const char* format, int code, const char* function) {
    char reply[128] = {0};
    std::snprintf(reply, sizeof reply, format, function, code);
    return LetMeTellYou(reply);
}

// "setLogConfig": steers the logger; always acknowledged, a bad member is
// logged and skipped.
bool CommandMap::SetLogHandler(cJSON* value) {
    cJSON* enable = cJSON_GetObjectItemCaseSensitive(value, "enable");
    if (cJSON_IsBool(enable)) elog_set_output_enabled(cJSON_IsTrue(enable));

    cJSON* server = cJSON_GetObjectItemCaseSensitive(value, "server_ip");
    if (cJSON_IsString(server) && server->valuestring != nullptr) {
        // The word null is turned into a null pointer and port 0; an address is used with
        // gClientPort, the port that replies go to.
        if (std::strcmp(server->valuestring, "null") == 0) {
            elog_set_logserver_ip(nullptr, 0);
        } else if (elog_set_logserver_ip(server->valuestring, static_cast<unsigned>(gClientPort)) != 1) {
            elog_e(kTag, "set logserver ip error: ipaddr Illegal.");
        }
    }

    cJSON* lvl = cJSON_GetObjectItemCaseSensitive(value, "set_lvl");
    if (lvl != nullptr) {
        static const char kLetters[] = "aewidv";  // index = filter level
        const char* text = cJSON_IsString(lvl) ? lvl->valuestring : nullptr;
        // The letter's position is the level: w gives 2. The length test also keeps out an empty
        // text, for which strchr would find the closing NUL and give 6.
        const char* hit = (text != nullptr && std::strlen(text) == 1) ? std::strchr(kLetters, text[0]) : nullptr;
        if (hit != nullptr)
            elog_set_filter_lvl(static_cast<uint8_t>(hit - kLetters));
        else
            elog_e(kTag, "%s->set_lvl Invalid format", m_function.c_str());
    }

    // A text member that goes to one of the logger's filter setters.
    auto filter = [&](const char* member, void (*setter)(const char*)) {
        cJSON* item = cJSON_GetObjectItemCaseSensitive(value, member);
        // An absent member leaves the filter as it is and logs nothing.
        if (item == nullptr) return;
        if (cJSON_IsString(item))
            setter(item->valuestring);
        else
            elog_e(kTag, "%s->%s Invalid format", m_function.c_str(), member);
    };
    filter("set_tag", elog_set_filter_tag);
    filter("set_keyword", elog_set_filter_kw);

    cJSON* color = cJSON_GetObjectItemCaseSensitive(value, "set_color");
    if (color != nullptr) {
        const char* text = cJSON_IsString(color) ? color->valuestring : "";
        if (std::strcmp(text, "on") == 0)
            elog_set_text_color_enabled(true);
        else if (std::strcmp(text, "off") == 0)
            elog_set_text_color_enabled(false);
        else
            elog_e(kTag, "%s->set_color Invalid format", m_function.c_str());
    }

    ACK(kAckFormat, m_function.c_str());
    return true;
}

void JsonParse::ParsingJson(cJSON* item) {
    if (item == nullptr) return;
    std::shared_ptr<CommandMap> cmd = Singleton<CommandMap>::getInstance();
    for (cJSON* child = item->child; child != nullptr; child = child->next) {
        // A named member is handed over whole and not walked, so the members of Params reach
        // ParamsHandler only. Unnamed children are array elements: in an array of messages each
        // object is walked in turn as a message of its own.
        if (child->string != nullptr) {
            if (!cmd->ProcessCmd(child->string, child))
                elog_w("MAIN", "First-level keyword - \"%s\" not found", child->string);
        } else {
            ParsingJson(child);
        }
    }
}
