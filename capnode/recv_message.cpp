#include "recv_message.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "cap_log.h"
#include "commandmap.h"
#include "common.h"
#include "global.h"
#include "main_msg.h"
#include "singleton.h"

namespace capnode {

int c_mainmsgid = -1;

namespace {

// The walk of one item's children (the walker's own and the thread's
// top-level step are the same rule).
void WalkChildren(JsonParse& json, cJSON* item) {
    for (cJSON* child = item->child; child != nullptr; child = child->next) {
        if (child->string != nullptr) {
            std::shared_ptr<CommandMap> cmd = Singleton<CommandMap>::getInstance();
            if (!cmd->ProcessCmd(child->string, child)) {
                // A Value that no handler took (a Function without one, or
                // refused) and a key that is no keyword are two causes.
                const bool value = std::strcmp(child->string, "Value") == 0;
                CAPNODE_OUTSIDE_AS(value ? "control Value not handled" : "control keyword unknown", json.sender_,
                                   "ParsingJson", "First-level keyword - \"%s\" not found",
                                   EscapeOutside(child->string).c_str());
            }
        } else {
            json.ParsingJson(child);
        }
    }
}

// The receive lines of a record's text (debug level; the logger escapes
// them).
void ReceiveLines(const char* text) {
    CAPNODE_LOG(ELOG_LVL_DEBUG, "client ip: %s, port: %d. You recv message:\n", gClientIP, gClientPort);
    CAPNODE_LOG(ELOG_LVL_DEBUG, "%s\n", text);
}

// The sender a record names (its address text, escaped: the front end
// writes it, but any process may write the queue).
std::string RecordSender(const MAIN_MSG_S& rec) {
    return EscapeOutside(rec.clientip, strnlen(rec.clientip, sizeof rec.clientip));
}

}  // namespace

void JsonParse::ParsingJson(cJSON* item) {
    if (item == nullptr || item->child == nullptr)
        return;
    WalkChildren(*this, item);
}

void HandleControlText(const char* text, JsonParse& json, const std::string& sender) {
    json.sender_ = sender;
    json.root_ = cJSON_Parse(text);
    if (json.root_ == nullptr) {
        // Every line of a text that is not JSON (its receive lines too)
        // under one pass: a flood of them writes a line a second.
        const OutsideLines::Pass pass = OutsideLog().Take("control text not JSON", sender);
        if (!pass)
            return;
        ReceiveLines(text);
        const char* at = cJSON_GetErrorPtr();
        if (at != nullptr)
            CAPNODE_PRT_AS("CheckJsonFormat", "Error before: %s\n", EscapeOutside(at).c_str());
        CAPNODE_PRT_AS("CheckJsonFormat", "Illegal format of JSON\n");
        if (pass.dropped != 0)
            printf("%s\n", pass.DroppedText().c_str());
        return;
    }
    ReceiveLines(text);
    WalkChildren(json, json.root_);
    cJSON_Delete(json.root_);
    json.root_ = nullptr;
}

void* recvMessageProc(void*) {
    c_mainmsgid = CreateMessageQueue(kMainMsgPath);
    SetMessageQueue(c_mainmsgid);
    JsonParse json;
    // One byte more than the largest record, so every text ends in a NUL.
    std::vector<char> storage(sizeof(MAIN_MSG_S) + 1);
    MAIN_MSG_S* rec = reinterpret_cast<MAIN_MSG_S*>(storage.data());
    while (l_recvrunning) {
        std::memset(storage.data(), 0, storage.size());
        const ssize_t n = msgrcv(c_mainmsgid, rec, kMainMsgBodyMax, kMainMsgType, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == E2BIG) {
                // A record larger than any command is taken out cut short,
                // so that it does not block the queue.
                msgrcv(c_mainmsgid, rec, kMainMsgBodyMax, kMainMsgType, MSG_NOERROR);
                CAPNODE_OUTSIDE_AS("control record too large", RecordSender(*rec), __FUNCTION__,
                                   "control record larger than %zu bytes dropped", kMainMsgBodyMax);
                continue;
            }
            CAPNODE_PRT("msgrcv failed with errno: %s\n", std::strerror(errno));
            sleep(1);
            continue;
        }
        if (static_cast<size_t>(n) < kMainMsgBodyHeader) {
            CAPNODE_OUTSIDE_AS("control record too short", RecordSender(*rec), __FUNCTION__,
                               "control record of %zd bytes is shorter than its header: dropped", n);
            continue;
        }
        std::memcpy(gClientIP, rec->clientip, sizeof gClientIP);
        gClientIP[sizeof gClientIP - 1] = '\0';
        gClientPort = rec->clientport;
        HandleControlText(rec->msgtext, json, RecordSender(*rec));
    }
    DeleteMessageQueue(c_mainmsgid);
    return reinterpret_cast<void*>(1);
}

}  // namespace capnode
