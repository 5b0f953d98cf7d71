/*
 * Ties Function names to their handlers in the constructor, resets the refusal state before a
 * "Value" item is run, and sends the JSON replies. Params can move the reply address, which
 * LetMeTellYou reads from the globals gClientIP and gClientPort at the moment of sending. Refused
 * values are counted in state shared through cmd:: while a handler runs, so a handler has to take
 * its members before it calls AckOk, which turns that count into the success or the error form.
 */
#include "commandmap.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "commandmap_util.h"
#include "networkinfo.h"
#include "udpsocket.h"

namespace capnode {

const char kAckOkFormat[] = "{\"Type\":\"ACK\",\"Function\":\"%s\",\"Value\":0}";
const char kAckErrFormat[] = "{\"Type\":\"ACK\",\"Function\":\"%s\",\"Value\":1%05d}";

namespace {

// The leading decimal digits of a text as a number, 0 when there are none.
int LeadingDigits(const std::string& s) {
    long v = 0;
    // The bound stops the loop before v can pass 999999999, which still fits an int. A long digit
    // string therefore stays a large number, which TakeParams refuses as a port, instead of
    // wrapping into a valid one. "5000abc" gives 5000.
    for (size_t i = 0; i < s.size() && s[i] >= '0' && s[i] <= '9' && v < 100000000; ++i)
        v = v * 10 + (s[i] - '0');
    return static_cast<int>(v);
}

}  // namespace

CommandMap::CommandMap() {
    m_udp = new UDPSocket();
    // No destination is set here: LetMeTellYou passes the address and port with each send, so a
    // new receiver needs no new socket.
    m_udp->CreateUDPClient(nullptr, 0, true, false);

    m_functionMap["setNet"] = &CommandMap::SetNetHandler;
    m_functionMap["setVenc"] = &CommandMap::SetVencHandler;
    m_functionMap["setAudio"] = &CommandMap::SetAudioHandler;
    m_functionMap["setAuMulticast"] = &CommandMap::SetAuMulticastHandler;
    m_functionMap["setMulticast"] = &CommandMap::SetMulticastHandler;
    m_functionMap["setSnapMulticast"] = &CommandMap::SetSnapMulticastHandler;
    m_functionMap["setSnap"] = &CommandMap::SetSnapHandler;
    m_functionMap["setBasicConfig"] = &CommandMap::SetBasicConfigHandler;
    m_functionMap["setVo"] = &CommandMap::SetVoHandler;
    m_functionMap["setViCrop"] = &CommandMap::SetViCropHandler;
    m_functionMap["setOsd"] = &CommandMap::SetOsdHandler;
    m_functionMap["setHardwareName"] = &CommandMap::SetHardwareNameHandler;
    m_functionMap["getSystemMsg"] = &CommandMap::GetMsgHandler;
    m_functionMap["getShellMsg"] = &CommandMap::GetShellHandler;
    m_functionMap["removeFile"] = &CommandMap::RemoveFileHandler;
    m_functionMap["getLog"] = &CommandMap::GetLogHandler;
    m_functionMap["deleteConfig"] = &CommandMap::DeleteConfigHandler;
    m_functionMap["setGpioReg"] = &CommandMap::SetSysGPIOHandler;
    m_functionMap["setPacer"] = &CommandMap::SetPacerHandler;
    m_functionMap["setViSync"] = &CommandMap::SetViSyncHandler;
    m_functionMap["SEQ"] = &CommandMap::SeqHandler;
    m_functionMap["insertIDR"] = &CommandMap::InsertIDR;
    m_functionMap["AudioReadBack"] = &CommandMap::AuReadBackHandler;
    m_functionMap["connect"] = &CommandMap::SetMcastConnect;
    m_functionMap["setGop"] = &CommandMap::SetGop;
}

CommandMap::~CommandMap() {
    delete m_udp;
}

bool CommandMap::ProcessCmd(const std::string& key, cJSON* item) {
    if (key == "Value") {
        cmd::Refusals() = 0;
        cmd::RefusalCode() = members::kCodeValue;
    }
    return CommandEnvelope<CommandMap>::ProcessCmd(key, item);
}

void CommandMap::AckOk() {
    // One refused value is enough for the error form, although the other members were stored. Code
    // 1 goes out as 100001, code 2 as 100002.
    if (cmd::Refusals() > 0) {
        CMD_LOG(ELOG_LVL_ERROR, "%s: %d value(s) refused", m_function.c_str(), cmd::Refusals());
        ACK(kAckErrFormat, cmd::RefusalCode(), m_function);
    } else {
        ACK(kAckOkFormat, m_function);
    }
}

void CommandMap::TakeParams(cJSON* item) {
    cJSON* receiver = cmd::Str(item, "receiver");
    if (receiver) {
        CAPNODE_PRT_AS("ParamsHandler", "receiver: %s\n", EscapeOutside(receiver->valuestring).c_str());
        std::vector<std::string> parts;
        SplitString(receiver->valuestring, parts, ":");
        const int port = parts.size() >= 2 ? LeadingDigits(parts[1]) : 0;
        // The address must leave room in gClientIP for its final NUL. A port of 0 is accepted, and
        // LetMeTellYou then sends nothing.
        if (parts.size() >= 2 && !parts[0].empty() && !parts[1].empty() && parts[0].size() < sizeof gClientIP &&
            port <= 65535) {
            CopyText(gClientIP, parts[0].c_str());
            gClientPort = port;
        } else if (port > 65535) {
            CMD_LOG(ELOG_LVL_ERROR, "receiver %s: port above 65535 refused", receiver->valuestring);
        }
    }
}

bool CommandMap::LetMeTellYou(const std::string& text) {
    if (gClientPort == 0 || gClientIP[0] == '\0')
        return true;
    CMD_LOG(ELOG_LVL_DEBUG, "%s(%d),echo data: %s\n", gClientIP, gClientPort, text.c_str());
    if (m_udp->SendTo(gClientIP, static_cast<unsigned>(gClientPort), text.data(), static_cast<long>(text.size())) <
        0) {
        CAPNODE_PRT("echoudp sendto error: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

bool CommandMap::ACK(const char* format, const std::string& function) {
    char buf[128] = {};
    std::snprintf(buf, sizeof buf, format, function.c_str());
    return LetMeTellYou(buf);
}

bool CommandMap::ACK(const char* format, int code, const std::string& function) {
    char buf[128] = {};
    // The format names the function first and the code second, the reverse of this overload's
    // parameters.
    std::snprintf(buf, sizeof buf, format, function.c_str(), code);
    return LetMeTellYou(buf);
}

bool CommandMap::SendJson(cJSON* root) {
    char* text = cJSON_PrintUnformatted(root);
    // The tree is consumed whether or not printing or sending worked, so the caller must not touch
    // root afterwards, even on false.
    const bool sent = text != nullptr && LetMeTellYou(text);
    cJSON_free(text);
    cJSON_Delete(root);
    return sent;
}

void CommandMap::ClearCmdTypeAndFunc() {
    m_type.clear();
    m_function.clear();
}

}  // namespace capnode
