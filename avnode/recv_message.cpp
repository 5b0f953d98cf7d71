#include "recv_message.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "Pelox.h"
#include "cJSON.h"
#include "commandmap.h"
#include "commandmap_pelox.h"
#include "common.h"
#include "elog.h"
#include "global.h"
#include "log_mask.h"
#include "main_msg.h"
#include "outside_elog.h"
#include "singleton.h"
#include "wnd_info.h"

std::atomic<bool> l_recvrunning{true};

namespace {

const char kTag[] = "MAIN";

// The trace of a record at info level: its sender and its text (secrets
// masked).
void TraceRecord(const char* text) {
    elog_i(kTag, "client ip: %s, port: %d. You recv message:", ControlPeer().gClientIP, ControlPeer().gClientPort);
    elog_i(kTag, "%s", MaskCommandText(text).c_str());
}

// A text that is no command: its trace and its line, once a period per
// cause and sender (a flood of them must not flood the log), then the
// count of those left out.
#define REFUSE_TEXT(cause, text, ...)                                                \
    do {                                                                             \
        const OutsideLines::Pass pass = OutsideLog().Take((cause), ControlSender()); \
        if (pass) {                                                                  \
            TraceRecord(text);                                                       \
            elog_e(kTag, __VA_ARGS__);                                               \
            ELOG_OUTSIDE_DROPPED(ELOG_LVL_ERROR, kTag, pass);                        \
        }                                                                            \
    } while (0)

// Hands one command text to the command map of its protocol.
void HandleText(const char* text, JsonParse& json, Pelox& pelox) {
    std::shared_ptr<CommandMap> cmd = Singleton<CommandMap>::getInstance();
    cmd->BeginMessage(ControlPeer().gClientIP, ControlPeer().gClientPort);
    json.root_ = cJSON_Parse(text);
    if (json.root_ != nullptr) {
        // JSON is carried out whatever the protocol setting.
        TraceRecord(text);
        json.ParsingJson(json.root_);
        cmd->AutoSaveCommandCnt();
        if (cmd->b_wnd_changed_) {
            if (Settings().gMCtrllProtocol == 0) CopyWindowTable(cmd->m_wndinfomap);
            is_newcmd = 1;
        }
        cJSON_Delete(json.root_);
        json.root_ = nullptr;
        return;
    }
    if (Settings().gMCtrllProtocol == 1 && std::strlen(text) > Pelox::kMaxLine) {
        REFUSE_TEXT("pelox line too long", text, "Pelox line of %zu bytes is longer than %zu: dropped", std::strlen(text),
                    Pelox::kMaxLine);
        return;
    }
    if (Settings().gMCtrllProtocol == 1 && pelox.CheckPeloxFormat(text, true)) {
        std::vector<std::string> items = pelox.GetPeloxItems(text);
        if (items.empty()) {
            // No items, or one that breaks the quote rule.
            REFUSE_TEXT("pelox items", text, "Pelox CMD Format Error!");
            return;
        }
        TraceRecord(text);
        std::shared_ptr<CommandMap_Pelox> pcmd = Singleton<CommandMap_Pelox>::getInstance();
        pcmd->ProcessCmd(items[0], items);
        if (pcmd->b_wnd_changed_) {
            CopyWindowTable(pcmd->m_wndinfomap);
            is_newcmd = 1;
        }
        return;
    }
    REFUSE_TEXT("unsupported protocol", text, "Currently Unsupported Protocols");
}

}  // namespace

void* recvMessageProc(void* /*arg*/) {
    // Id of the control queue, the thread's own.
    const int c_mainmsgid = CreateMessageQueue(kMainMsgPath);
    SetMessageQueue(c_mainmsgid);
    Singleton<CommandMap>::getInstance();
    Singleton<CommandMap_Pelox>::getInstance();
    JsonParse json;
    Pelox pelox;

    // One byte more than the largest record, so every text ends in a NUL.
    std::vector<char> storage(sizeof(MAIN_MSG_S) + 1);
    MAIN_MSG_S* rec = reinterpret_cast<MAIN_MSG_S*>(storage.data());

    while (l_recvrunning) {
        std::memset(storage.data(), 0, storage.size());
        ssize_t n = msgrcv(c_mainmsgid, rec, kMainMsgBodyMax, kMainMsgType, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == E2BIG) {
                // A record larger than any command cannot be read whole; take
                // it out cut short so it does not block the queue.
                const ssize_t cut = msgrcv(c_mainmsgid, rec, kMainMsgBodyMax, kMainMsgType, MSG_NOERROR);
                rec->clientip[sizeof rec->clientip - 1] = '\0';
                const std::string from = cut >= static_cast<ssize_t>(kMainMsgBodyHeader) ? rec->clientip : "the queue";
                ELOG_OUTSIDE(ELOG_LVL_ERROR, kTag, "record too large", from,
                             "control record larger than %zu bytes dropped", kMainMsgBodyMax);
                continue;
            }
            elog_e(kTag, "msgrcv failed with errno: %s", std::strerror(errno));
            sleep(1);
            continue;
        }
        size_t body = static_cast<size_t>(n);
        if (body < kMainMsgBodyHeader) {
            // No whole address in it: counted under the queue.
            ELOG_OUTSIDE(ELOG_LVL_ERROR, kTag, "record too short", "the queue",
                         "control record of %zu bytes is shorter than its %zu-byte header: dropped", body,
                         kMainMsgBodyHeader);
            continue;
        }
        rec->clientip[sizeof rec->clientip - 1] = '\0';
        std::memcpy(ControlPeer().gClientIP, rec->clientip, sizeof ControlPeer().gClientIP);
        ControlPeer().gClientPort = rec->clientport;

        size_t room = body - kMainMsgBodyHeader;
        if (strnlen(rec->msgtext, room) == room)
            ELOG_OUTSIDE(ELOG_LVL_WARN, kTag, "record without NUL", ControlSender(),
                         "control record from %s:%d has no NUL behind its text: taken up to its end",
                         ControlPeer().gClientIP, ControlPeer().gClientPort);
        HandleText(rec->msgtext, json, pelox);
    }

    DeleteMessageQueue(c_mainmsgid);
    return nullptr;
}
