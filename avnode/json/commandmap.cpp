// CommandMap: the envelope keywords, the Function table, the replies, the
// walk of JsonParse and the entry points of the saved media state.
#include "commandmap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commandmap_util.h"
#include "common.h"
#include "elog.h"
#include "global.h"
#include "log_mask.h"
#include "outside_elog.h"
#include "singleton.h"
#include "udpsocket.h"

// Keeps the control state that outlives one command: the current sender, its kept Type, Function
// and switches, and the table from Function name to handler. ParsingJson walks a parsed text and
// hands each named child to ProcessCmd of the shared CommandMap, and the ACK overloads send their
// answers through LetMeTellYou. BeginMessage has to run before the walk, because it puts the
// sender's own state in place. LoadInitialMediaJson sends the saved text down the same walk, so a
// replayed command meets the same handlers as a received one.
bool CommandMap::b_save_ = true;

CommandMap::CommandMap() {
    m_replySocket = new UDPSocket();
    m_replySocket->CreateUDPClient(nullptr, 0, true, false);
    m_replySocket->SetRevBuf(32);

    // media.json lives in /data; when /data cannot be made, beside the program.
    const char* dir = "/data";
    struct stat st;
    // A plain file named /data counts as no directory; mkdir then fails on it and the relative
    // path is taken.
    bool have_dir = stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
    if (!have_dir) {
        if (mkdir(dir, 0777) == 0) {
            std::printf("make \"%s\" successfully\n", dir);
            have_dir = true;
        } else {
            std::printf("make \"%s\" errorly\n", dir);
        }
    }
    std::snprintf(m_mediaJsonPath, sizeof m_mediaJsonPath, "%s", have_dir ? "/data/media.json" : "media.json");
    m_mediaSave = new MediaJsonSave();
    // The record keeps only a pointer into this object's array, so the path is filled in and
    // handed over before the thread that saves to it starts.
    m_mediaSave->path = m_mediaJsonPath;
    m_mediaSave->StartThread();

    RegisterFunctions();
}

CommandMap::~CommandMap() {
    delete m_replySocket;
    m_replySocket = nullptr;
    if (m_mediaSave != nullptr) {
        // The thread works on the record, so it has to end before the record is deleted.
        m_mediaSave->StopThread();
        delete m_mediaSave;
        m_mediaSave = nullptr;
    }
    m_functionMap.clear();
}

void CommandMap::Reset() {
    ReleaseSignals();
    m_wndinfomap.clear();
    b_quit_ = false;
    // Raised rather than lowered: the table has just been emptied, and the raised flag is what
    // gets that change copied.
    b_wnd_changed_ = true;
    b_display_start_ = false;
    m_replaying = false;
    b_save_ = true;
    // A default SenderState holds the start values: empty Type and Function, controlled and update
    // on, clear and merge off.
    TakeSenderState(SenderState());
    m_senders.clear();
    m_sender = {"", 0};
    m_messages = 0;
    m_mediaSave->Restart();
}

// Goes by the kept m_function, so a message has to name its Function before its Params; otherwise
// the switches are judged by the Function kept from earlier.
void CommandMap::TakeParams(cJSON* item) {
    // A missing member, or one that is not a JSON boolean, leaves the switch as it was.
    auto flag = [item](const char* name, bool& sw) {
        cJSON* m = cJSON_GetObjectItemCaseSensitive(item, name);
        if (cJSON_IsBool(m)) sw = cJSON_IsTrue(m);
    };
    if (m_function == "setWindowList") {
        flag("clear", m_clear);
        flag("merge", m_merge);
    }
    if (m_function == "closeWindowList") flag("update", m_update);
    // The pending Params outlive the parsed tree, hence a deep copy, which SetPendingParams takes
    // over.
    if (m_function == "setWindowList" && item != nullptr) m_mediaSave->SetPendingParams(cJSON_Duplicate(item, 1));
}

void CommandMap::TakeSenderState(const SenderState& state) {
    m_type = state.type;
    m_function = state.function;
    m_controlled = state.controlled;
    m_clear = state.clear;
    m_merge = state.merge;
    m_update = state.update;
}

void CommandMap::BeginMessage(const char* ip, int port) {
    std::pair<std::string, int> sender(ip != nullptr ? ip : "", port);
    ++m_messages;
    // The current sender's state stays in the members, so the parts of one message simply continue
    // here.
    if (sender == m_sender) return;
    // Stamped with the number of the message that displaces this sender: A sends message 1, B
    // sends message 2, and A is stored with 2. The stamps only grow, so the smallest marks the
    // sender silent for longest.
    m_senders[m_sender] = {m_type, m_function, m_controlled, m_clear, m_merge, m_update, m_messages};
    SenderState next;
    auto it = m_senders.find(sender);
    if (it != m_senders.end()) {
        next = it->second;
        // The current sender lives in the members alone; the map holds the others.
        m_senders.erase(it);
    }
    TakeSenderState(next);
    m_sender = sender;
    // A call adds at most one entry, so one removal is enough. A sender dropped here starts again
    // from the default state when it returns.
    while (m_senders.size() > kMaxSenders) {
        auto oldest = m_senders.begin();
        for (auto i = m_senders.begin(); i != m_senders.end(); ++i)
            if (i->second.used < oldest->second.used) oldest = i;
        m_senders.erase(oldest);
    }
}

// Does not put the former m_function back, so a caller that answers afterwards must set its own
// name again. Text that does not parse reaches the handler as a null Value.
bool CommandMap::RunWithText(Handler handler, const char* function, const char* text) {
    m_function = function;
    cJSON* value = cJSON_Parse(text);
    bool ok = (this->*handler)(value);
    cJSON_Delete(value);
    return ok;
}

void CommandMap::AutoSaveCommandCnt() {
    if (b_save_ && (m_type == "Video" || m_type == "Audio")) {
        // The count starts at -1, so the first change brings it to 0; unsaved says separately that
        // something waits to be written.
        ++m_mediaSave->changeCnt;
        m_mediaSave->unsaved = true;
    }
}

int CommandMap::AutoSaveChanges() const { return m_mediaSave->changeCnt.load(); }

void CommandMap::SaveCommand() { m_mediaSave->SaveJson(); }

namespace {

// Checks syntax only, not that the text is an array of commands; cJSON_Parse also accepts text
// that trails the first value.
bool IsJson(const std::string& text) {
    cJSON* root = cJSON_Parse(text.c_str());
    cJSON_Delete(root);
    return root != nullptr;
}

}  // namespace

bool CommandMap::LoadInitialMediaJson() {
    if (m_replaying) {
        elog_e(kCmdTag, "reload within the replay of %s: ignored", m_mediaJsonPath);
        return false;
    }
    // Lowers the flag on each way out, the early returns included; a flag left raised would block
    // later reloads.
    struct Replay {
        bool& on;
        explicit Replay(bool& flag) : on(flag) { on = true; }
        ~Replay() { on = false; }
    } replay(m_replaying);
    bool damaged = false;
    std::string text = ReadSavedFile(m_mediaJsonPath, IsJson, &damaged);
    if (damaged)
        elog_e(kCmdTag, "%s is damaged: %s", m_mediaJsonPath,
               text == "null" ? "no good copy of it is left" : "its previous copy is replayed");
    if (damaged && text == "null") text = ReadSthFile(m_mediaJsonPath, true);  // logged below as not JSON
    if (text == "null") return false;
    cJSON* root = cJSON_Parse(text.c_str());
    if (root == nullptr) {
        elog_d(kCmdTag, "Illegal format of JSON");
        return false;
    }
    JsonParse parse;
    parse.root_ = root;
    // The windows look up their signals by id, so the signal list has to be replayed before them.
    JsonParse::StickJson(root);
    parse.ParsingJson(root);
    m_mediaSave->SaveJson();
    // Freed only after the walk, since the handlers were given pointers into this tree.
    cJSON_Delete(root);
    return true;
}

bool CommandMap::LetMeTellYou(const char* text) {
    // With nobody to answer, as in a replay before the first message, the reply counts as
    // delivered and not as a failure.
    if (ControlPeer().gClientPort == 0 || ControlPeer().gClientIP[0] == '\0') return true;
    // Only the logged copy is masked; the datagram carries the text unchanged.
    elog_d(kCmdTag, "echo data: %s", MaskCommandText(text).c_str());
    int len = static_cast<int>(std::strlen(text));
    if (m_replySocket->SendTo(ControlPeer().gClientIP, ControlPeer().gClientPort, text, len) < 0) {
        elog_e(kCmdTag, "echoudp sendto error: %s", std::strerror(errno));
        return false;
    }
    return true;
}

bool CommandMap::ACK(const char* format, const char* function) {
    char reply[128] = {0};
    std::snprintf(reply, sizeof reply, format, function);
    return LetMeTellYou(reply);
}

bool CommandMap::ACK(const char* format, int code, const char* function) {
    char reply[128] = {0};
    // The format takes the name first and the code second, the reverse of the parameter order. A
    // reply over 127 characters is cut.
    std::snprintf(reply, sizeof reply, format, function, code);
    return LetMeTellYou(reply);
}

bool CommandMap::Ack() {
    // Handlers that skip a bad member can still end with Ack: a noted refusal turns the answer
    // into the error reply.
    if (cmdjson::TakeRefused()) return ACK(kErrFormat, cmdjson::kErrValueRefused, m_function.c_str());
    return ACK(kAckFormat, m_function.c_str());
}

// Goes down only into unnamed children. For an array of command objects, each object is entered
// and its members are taken in document order, so Type and Function must stand before the Value
// they apply to.
void JsonParse::ParsingJson(cJSON* item) {
    if (item == nullptr) return;
    std::shared_ptr<CommandMap> cmd = Singleton<CommandMap>::getInstance();
    for (cJSON* child = item->child; child != nullptr; child = child->next) {
        if (child->string != nullptr) {
            const bool value = std::strcmp(child->string, "Value") == 0;
            if (value) cmdjson::TakeRefused();  // a new command
            // A Value that its handler refused has the handler's line: one
            // refusal, one line.
            const bool handled = value && cmd->ValueHasHandler();
            // A member of no keyword, or a Value whose Function has no
            // handler: a line per cause and sender, not per text (a flood
            // of them must not flood the log).
            if (!cmd->ProcessCmd(child->string, child) && !handled)
                ELOG_OUTSIDE(ELOG_LVL_WARN, "MAIN", value ? "json function" : "json keyword", ControlSender(),
                             "First-level keyword - \"%s\" not found", child->string);
        } else {
            ParsingJson(child);
        }
    }
}

void JsonParse::StickJson(cJSON* array) {
    if (!cJSON_IsArray(array)) return;
    int index = 0;
    cJSON* element = nullptr;
    cJSON_ArrayForEach(element, array) {
        const cJSON* f = cJSON_GetObjectItemCaseSensitive(element, "Function");
        // The break leaves element at the match and index at its place. For setWindowList,
        // setSignalList, openAudio the index is 1, and the list becomes setSignalList,
        // setWindowList, openAudio.
        if (cJSON_IsObject(element) && cJSON_IsString(f) && std::strcmp(f->valuestring, "setSignalList") == 0) break;
        ++index;
    }
    // Null means no match or an empty array; index 0 means it already leads.
    if (element == nullptr || index == 0) return;
    elog_d(kCmdTag, "stick SignalList Module");
    cJSON_DetachItemViaPointer(array, element);
    cJSON_InsertItemInArray(array, 0, element);
}

void CommandMap::RegisterFunctions() {
    struct Entry {
        const char* name;
        Handler handler;
        bool media;  // registered only under the JSON protocol
    };
    static const Entry kTable[] = {
        {"setSignalList", &CommandMap::SetSignalsHandler, true},
        {"closeSignalList", &CommandMap::CloseSignalsHandler, true},
        {"setWindowList", &CommandMap::SetWindowsHandler, true},
        {"closeWindowList", &CommandMap::CloseWindowsHandler, true},
        {"openAudio", &CommandMap::OpenAudioHandler, true},
        {"setSignalPriority", &CommandMap::SetSignalPriorityHandler, true},
        {"setNet", &CommandMap::SetNetHandler, false},
        {"setVdec", &CommandMap::SetVdecHandler, false},
        {"setVenc", &CommandMap::SetVencHandler, false},
        {"setVencMuticast", &CommandMap::SetVencMuticastHandler, false},
        {"setVo", &CommandMap::SetVoHandler, false},
        {"setAudio", &CommandMap::SetAudioHandler, false},
        {"setSnap", &CommandMap::SetSnapHandler, false},
        {"setSubtitleOSD", &CommandMap::SetSubtitleOSDHandler, false},
        {"ctrlSubtitleOSD", &CommandMap::CtrlSubtitleOSDHandler, false},
        {"setPacer", &CommandMap::SetPacerHandler, false},
        {"setBaseMap", &CommandMap::SetBaseMapHandler, false},
        {"setBasicConfig", &CommandMap::SetBasicConfigHandler, false},
        {"setAdvancedConfig", &CommandMap::SetAdvancedConfigHandler, false},
        {"setHardwareName", &CommandMap::SetHardwareNameHandler, false},
        {"setWhiteBalance", &CommandMap::SetWhiteBalanceHandler, false},
        {"setLogConfig", &CommandMap::SetLogHandler, false},
        {"getLog", &CommandMap::GetLogHandler, false},
        {"getSystemMsg", &CommandMap::GetMsgHandler, false},
        {"getShellMsg", &CommandMap::GetShellHandler, false},
        {"getAudioInfo", &CommandMap::GetAudioInfoHandler, false},
        {"removeFile", &CommandMap::RemoveFileHandler, false},
        {"operateReg", &CommandMap::OperateSysRegHandler, false},
        {"setGpioReg", &CommandMap::SetSysGPIOHandler, false},
        {"setHdmiAoTest", &CommandMap::SetHdmiAoTestHandler, false},
        {"setUvcMcast", &CommandMap::SetUvcMuticastHandler, false},
    };
    for (const Entry& e : kTable) {
        // The protocol is read once, while the table is built, and Reset does not build it again.
        // A media Function left out here is unknown to ValueHasHandler.
        if (!e.media || Settings().gMCtrllProtocol == 0) m_functionMap[e.name] = e.handler;
    }
}
