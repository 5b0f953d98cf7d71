// The Pelox command map: construction, dispatch, replies and the saved
// media state (media.pelox and the single-line files).
#include "commandmap_pelox.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "Pelox.h"
#include "commandmap_pelox_internal.h"
#include "common.h"
#include "elog.h"
#include "global.h"
#include "media_pelox_save.h"
#include "outside_elog.h"
#include "reply_peer.h"
#include "udpsocket.h"

using namespace pelox_detail;

// Gates only the counting in AutoSaveCommandCnt; StoreMediaLine hands its line to the keeper
// whether this is on or off.
bool CommandMap_Pelox::b_save_ = true;

namespace {

// True when the path exists or could be made (parents are not made).
bool MakeDir(const std::string& path) {
    // From the second start on the directory is normally there, and nothing is made or printed.
    if (access(path.c_str(), F_OK) == 0) return true;
    if (mkdir(path.c_str(), 0777) == 0) {
        printf("make \"%s\" successfully\n", path.c_str());
        return true;
    }
    printf("make \"%s\" errorly\n", path.c_str());
    return false;
}

}  // namespace

// The order matters. The parser, the reply socket, the transfer queue, the paths and the header
// table must exist before the first LoadConfig, because a replayed line goes through ProcessCmd
// and may reach a handler that uses them.
CommandMap_Pelox::CommandMap_Pelox() {
    m_replySocket = new UDPSocket;
    // No peer is named here because LetMeTellYou passes an address with each send.
    m_replySocket->CreateUDPClient(nullptr, 0, true, false);
    m_replySocket->SetRevBuf(32);

    m_pelox = new Pelox;
    m_transfers = new TransferQueue;
    elog_i(kTag, "Pelox Version: %s", m_pelox->GetVersion());

    // Entry i describes channel i, and each starts free with an empty url.
    for (int ch = 0; ch < Settings().gVdecChnMax; ++ch) m_vdChn.push_back({true, ch, std::string()});

    // MakeDir makes one level only, so /data is tried before /data/server_data, and that before
    // its storage directory. Where a step fails, its files go below the working directory instead.
    m_mediaPath = MakeDir("/data") ? "/data/media.pelox" : "./media.pelox";
    m_serverDir = "/data/server_data";
    if (!MakeDir(m_serverDir)) m_serverDir = "./server_data";
    // The paths are built only now that the fallback has settled m_serverDir; built earlier they
    // could point into a directory that could not be made.
    m_videowallPath = m_serverDir + "/config_videowall.pelox";
    m_clientInfoPath = m_serverDir + "/client.info";
    m_sceneMapPath = m_serverDir + "/scenes.map";
    m_scenePollPath = m_serverDir + "/scenes.polling";
    m_pollPausePath = m_serverDir + "/spol.pause";
    m_mixWeightPath = m_serverDir + "/audiomix.weight";
    m_storageDir = m_serverDir + "/storage";
    if (!MakeDir(m_storageDir)) m_storageDir = "./storage";
    m_hostCfgPath = m_storageDir + "/config_host.cfg";
    m_picDataPath = m_storageDir + "/pic.dat";

    // The keeper gets the address of m_mediaPath, not a copy, so the path is set before this line,
    // and the destructor deletes the keeper while the member still exists.
    m_save = new MediaPeloxSave(&m_mediaPath);
    if (!m_save->Start()) elog_e(kTag, "media.pelox keeper thread not started");

    // The number is the least item count with the header included: SetVideoWall with 4 needs three
    // items behind its header. More items pass the dispatch, which leaves room for the extra
    // "ip,port" item that ReplyTarget reads. A header whose command is to be kept by SaveCommand
    // also needs a path in CommandFile.
    m_headerMap = {
        {"GetNodes", {1, &CommandMap_Pelox::GetNodesHandler}},
        {"GetNodes2", {1, &CommandMap_Pelox::GetNodes2Handler}},
        {"SetLockFrame", {2, &CommandMap_Pelox::SetLockFrameHandler}},
        {"GetTransmit", {2, &CommandMap_Pelox::GetTransmitHandler}},
        {"SetTransmit", {2, &CommandMap_Pelox::SetTransmitHandler}},
        {"GetWindows", {2, &CommandMap_Pelox::GetWindowsHandler}},
        {"SetWindows", {2, &CommandMap_Pelox::SetWindowsHandler}},
        {"ReurlWindows", {3, &CommandMap_Pelox::ReurlWindowsHandler}},
        {"ResizeWindows", {3, &CommandMap_Pelox::ResizeWindowsHandler}},
        {"RecropWindows", {3, &CommandMap_Pelox::RecropWindowsHandler}},
        {"GetAudios", {2, &CommandMap_Pelox::GetAudiosHandler}},
        {"SetAudios", {2, &CommandMap_Pelox::SetAudiosHandler}},
        {"GetAoData", {2, &CommandMap_Pelox::GetAoDataHandler}},
        {"GetAoMixWeight", {1, &CommandMap_Pelox::GetAoMixWeightHandler}},
        {"SetAoMixWeight", {2, &CommandMap_Pelox::SetAoMixWeightHandler}},
        {"SaveAoMixWeight", {1, &CommandMap_Pelox::SaveAoMixWeightHandler}},
        {"GetSceneState", {2, &CommandMap_Pelox::GetSceneStateHandler}},
        {"SetSceneState", {3, &CommandMap_Pelox::SetSceneStateHandler}},
        {"GetScenes", {2, &CommandMap_Pelox::GetScenesHandler}},
        {"GetScene", {3, &CommandMap_Pelox::GetSceneHandler, &CommandMap_Pelox::GetSceneShort}},
        {"GetSceneNames", {2, &CommandMap_Pelox::GetSceneNamesHandler}},
        {"SaveScene", {3, &CommandMap_Pelox::SaveSceneHandler}},
        {"DeleteScene", {3, &CommandMap_Pelox::DeleteSceneHandler}},
        {"ClearScenes", {2, &CommandMap_Pelox::ClearScenesHandler}},
        {"CallScene", {3, &CommandMap_Pelox::CallSceneHandler}},
        {"SetScenesPolling", {3, &CommandMap_Pelox::SetScenesPollingHandler}},
        {"PauseScenesPolling", {3, &CommandMap_Pelox::PauseScenesPollingHandler}},
        {"SetVideoWall", {4, &CommandMap_Pelox::SetVideoWallHandler}},
        {"UploadFile", {4, &CommandMap_Pelox::UploadFileHandler, &CommandMap_Pelox::UploadFileShort}},
        {"DownloadFile", {4, &CommandMap_Pelox::DownloadFileHandler}},
        {"DeleteFiles", {1, &CommandMap_Pelox::DeleteFilesHandler}},
        {"SaveClientInfo", {1, &CommandMap_Pelox::SaveClientInfoHandler}},
        {"GetClientInfo", {2, &CommandMap_Pelox::GetClientInfoHandler}},
        {"SaveMedia", {2, &CommandMap_Pelox::SaveMediaHandler}},
        {"Connect", {1, &CommandMap_Pelox::ConnectHandler}},
        {"ConnectRtsp", {1, &CommandMap_Pelox::ConnectRtspHandler}},
        {"GetSignalsState", {3, &CommandMap_Pelox::GetSignalsState, &CommandMap_Pelox::GetSignalsStateShort}},
        {"SubtitleOsd", {2, &CommandMap_Pelox::SubtitleOsdHandler}},
    };

    // The saved wall command is replayed first, since IsMyWall compares other commands with the
    // wall id, which is still "-1" at this point. The media lines, the polling and the mixer
    // weights wait for LoadInitialMediaPelox.
    LoadConfig(m_videowallPath);
    LoadConfig(m_pollPausePath);
    LoadSceneMap();
    LoadClientInfoMap();
}

CommandMap_Pelox::~CommandMap_Pelox() {
    // The threads that read this object end first.
    m_pollRun = false;
    // Zero means that no polling thread was started. The run flag is lowered before the join,
    // which otherwise could wait for a thread that has no reason to end.
    if (m_pollThread != 0) pthread_join(m_pollThread, nullptr);
    StopReportThread();
    delete m_transfers;  // its jobs answer through the reply socket

    delete m_replySocket;
    delete m_pelox;
    if (Audio().gbAudioMixRun) Audio().gbAudioMixRun = 0;
    m_save->Stop();
    delete m_save;
    // The sources go last, after the polling thread has been joined and the level reports and
    // transfers have been ended.
    FreeSources();
}

// The one way to a handler, for lines replayed by LoadConfig and lines built for ApplyLine alike.
// It looks up the header, checks the item count, refuses line breaks and then calls through the
// member pointer. The items still hold the header at index 0, and the handlers count on that.
bool CommandMap_Pelox::ProcessCmd(std::string header, std::vector<std::string> items) {
    auto it = m_headerMap.find(header);
    // The refusals of a line's envelope are lines per cause and sender, not
    // per line (a flood of bad lines must not flood the log).
    if (it == m_headerMap.end()) {
        // One pass covers the whole block, so the message and the list of headers are printed or
        // held back together.
        const OutsideLines::Pass pass = OutsideLog().Take("pelox header", ControlSender());
        if (pass) {
            elog_e(kTag, "(%s)Invalid Pelox CMD Header!", Masked(header).c_str());
            elog_raw("The CMD Header supported by the Pelox protocol: \n");
            for (const auto& entry : m_headerMap) elog_raw("%s ", entry.first.c_str());
            elog_raw("\n");
            ELOG_OUTSIDE_DROPPED(ELOG_LVL_ERROR, kTag, pass);
        }
        return false;
    }
    // {GetScene;WALL;} has only two items, because a closing ';' adds no empty one. That is below
    // its minimum of 3, so GetSceneShort answers.
    if (static_cast<int>(items.size()) < it->second.min_items) {
        ELOG_OUTSIDE(ELOG_LVL_ERROR, kTag, "pelox item count", ControlSender(), "Pelox CMD Format Error!");
        // The result of the short answer is dropped: the line still counts as refused.
        if (it->second.short_answer != nullptr) (this->*(it->second.short_answer))(items);
        return false;
    }
    for (const std::string& item : items) {
        if (item.find('\n') != std::string::npos) {
            // The saved files hold one command a line: this one could not come back.
            ELOG_OUTSIDE(ELOG_LVL_ERROR, kTag, "pelox line break", ControlSender(),
                         "%s: a line break inside an item: refused", header.c_str());
            return false;
        }
    }
    return (this->*(it->second.handler))(items);
}

// The table is a std::map, so the names come out in sorted order.
std::vector<std::string> CommandMap_Pelox::SupportedHeaders() const {
    std::vector<std::string> headers;
    for (const auto& entry : m_headerMap) headers.push_back(entry.first);
    return headers;
}

bool CommandMap_Pelox::ReplyTarget(const std::vector<std::string>& items, uint32_t min_items, std::string& ip,
                                   int& port) const {
    // With min_items 2, {GetWindows;W} is answered to the sender and {GetWindows;W;ip,port} to the
    // named address. Two extra items, or an extra item with three values, end in the format error
    // below.
    const size_t n = items.size();
    if (n == min_items) {
        ip = ControlPeer().gClientIP;
        port = ControlPeer().gClientPort;
        return true;
    }
    if (n == static_cast<size_t>(min_items) + 1 && m_pelox->isArray(items.back())) {
        std::vector<std::string> address = m_pelox->GetPeloxValues(items.back());
        if (address.size() == 2) {
            ip = address[0];
            port = str2int(address[1]);
            // On a refusal ip and port already hold the refused address, so a caller must look at
            // the result before using them.
            if (ReplyTargetAllowed(ip, port)) return true;
            ELOG_OUTSIDE(ELOG_LVL_ERROR, kTag, "pelox reply target", ControlSender(),
                         "reply to %s:%s refused: neither the sender nor on the node's networks", Masked(ip).c_str(),
                         address[1].c_str());
            return false;
        }
    }
    ELOG_OUTSIDE(ELOG_LVL_ERROR, kTag, "pelox reply address", ControlSender(), "Pelox CMD Format Error!");
    return false;
}

void CommandMap_Pelox::ACK(const std::string& reply, std::vector<std::string> items, uint32_t min_items) {
    std::string ip;
    int port = 0;
    // When the target is refused nothing is sent; ReplyTarget has logged the cause.
    if (ReplyTarget(items, min_items, ip, port)) LetMeTellYou(reply, ip, port);
}

bool CommandMap_Pelox::LetMeTellYou(const std::string& text, const std::string& ip, int port) {
    if (port == 0 || ip.empty()) return true;
    // The length is passed along, so the datagram carries the text without a terminating zero.
    int sent = m_replySocket->SendTo(ip.c_str(), static_cast<unsigned>(port), text.data(),
                                     static_cast<long>(text.size()));
    if (sent < 0) {
        elog_e(kTag, "echoudp sendto error: %s", strerror(errno));
        return false;
    }
    elog_d(kTag, "\"msg:%s\" Sendto (%s:%d)", Masked(text).c_str(), ip.c_str(), port);
    return true;
}

// ---- helpers of the handlers ----

std::string CommandMap_Pelox::VideoWallId() const {
    std::lock_guard<std::mutex> g(m_sceneLock);
    return m_videoWallId;
}

// Returns a copy taken under the lock, so the caller can walk through it while the table changes.
// VideoWallId does the same for the id.
std::map<std::string, CommandMap_Pelox::SCENE_INFO_S> CommandMap_Pelox::Scenes() const {
    std::lock_guard<std::mutex> g(m_sceneLock);
    return m_scenes;
}

// Reads the id without m_sceneLock; code on other threads has to use VideoWallId. A line without a
// wall item matches no wall.
bool CommandMap_Pelox::IsMyWall(const std::vector<std::string>& items) const {
    // Only the command thread changes the id, and this runs on it.
    return items.size() > 1 && items[1] == m_videoWallId;
}

std::string CommandMap_Pelox::JoinLine(const std::vector<std::string>& items) const {
    std::string line;
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string& item = items[i];
        // An item that came wrapped in quotes (it holds a separator or a
        // brace, or begins or ends with a blank that the split would trim)
        // gets them back, so that the saved line replays to the same items;
        // so does an empty last item (a line ending in ";" has none).
        const bool blank_edge = !item.empty() && (strchr(" \t\r\n", item.front()) != nullptr ||
                                                  strchr(" \t\r\n", item.back()) != nullptr);
        // The items A, W and x;y become {A;W;"x;y"}. For A and an empty last item the line is
        // {A;""}, which splits into two items again, while {A;} would give only A. An item that
        // already holds a quote is left alone, as a second pair would not restore it.
        const bool wrap = item.find('"') == std::string::npos && !m_pelox->isArray(item) &&
                          (item.find_first_of(";{}") != std::string::npos || blank_edge ||
                           (item.empty() && i + 1 == items.size()));
        m_pelox->AddItem(line, wrap ? "\"" + item + "\"" : item);
    }
    m_pelox->CreatePeloxStr(line);
    return line;
}

// Runs the command at once on the calling thread, so a handler that uses this is still active
// while the inner handler works. An empty list means a broken quote or a line without items, and
// there is no header to look up.
bool CommandMap_Pelox::ApplyLine(const std::string& line) {
    std::vector<std::string> items = m_pelox->GetPeloxItems(line);
    if (items.empty()) return false;
    return ProcessCmd(items[0], items);
}

// The peer is fixed when the socket is made, so SendTo needs only the text, unlike on
// m_replySocket. The result of the send is not reported.
void CommandMap_Pelox::SendDatagram(const std::string& ip, int port, const std::string& text) {
    UDPSocket sock;
    sock.CreateUDPClient(ip.c_str(), static_cast<unsigned>(port), false, false);
    sock.SetRevBuf(32);
    sock.SendTo(text.data(), static_cast<long>(text.size()));
}

void CommandMap_Pelox::NotifyConsole(const char* prefix, const std::string& wall) const {
    // The node's own wall id decides whether anything is sent, while the text names the wall
    // passed in: prefix "Scene:" and wall "7" give "Scene:7".
    if (m_videoWallId == "100" && Settings().gbEnKvmMode) SendDatagram(kLocalHost, kConsolePort, prefix + wall);
}

// ---- saved media state ----

void CommandMap_Pelox::AutoSaveCommandCnt() {
    if (b_save_) m_save->Count();
}

// The slot and the string behind current must belong together, as SaveMediaHandler pairs them: 0
// with m_curWindows and 1 with m_curAudios.
void CommandMap_Pelox::StoreMediaLine(int slot, std::string& current, const std::string& line) {
    current = line;
    AutoSaveCommandCnt();
    m_save->SetLine(slot, current);
}

bool CommandMap_Pelox::SaveMediaHandler(std::vector<std::string> items) {
    // A command for another wall is passed over and still returns true, so it does not count as
    // refused.
    if (!IsMyWall(items)) return true;
    // The lines are handed over again before SavePelox, so that the save works from the current
    // windows and audio.
    m_save->SetLine(0, m_curWindows);
    m_save->SetLine(1, m_curAudios);
    m_save->SavePelox();
    return true;
}

// The replay side must match these paths: the constructor loads the wall and pause files,
// LoadInitialMediaPelox the polling file. An empty result tells SaveCommand that the header has no
// file.
std::string CommandMap_Pelox::CommandFile(const std::string& header) const {
    if (header == "SetVideoWall") return m_videowallPath;
    if (header == "SetScenesPolling") return m_scenePollPath;
    if (header == "PauseScenesPolling") return m_pollPausePath;
    return std::string();
}

// The header only picks the file; the saved text comes from the items, so these must still start
// with the header for the line to be replayed.
void CommandMap_Pelox::SaveCommand(std::string header, std::vector<std::string> items) {
    const std::string path = CommandFile(header);
    const std::string line = JoinLine(items);
    // An empty path stops the test before a write is tried and is logged like a failed write. The
    // caller learns of neither.
    if (path.empty() || !WriteSthFileSafe(path, line)) elog_e(kTag, "Write Error!(%s)", path.c_str());
}

std::string CommandMap_Pelox::ReadSaved(const std::string& path) {
    bool damaged = false;
    // The text and the flag are read together: damaged with "null" means that the previous copy is
    // gone too, damaged with other text means that this text is the previous copy.
    std::string text = ReadSavedFile(path, nullptr, &damaged);
    if (damaged)
        elog_e(kTag, "%s is damaged: %s", path.c_str(),
               text == "null" ? "no good copy of it is left" : "its previous copy is used");
    return text;
}

// Returns true in each case, even without a file, so the result does not tell whether a command
// ran.
bool CommandMap_Pelox::LoadConfig(const std::string& path) {
    std::string content = ReadSaved(path);
    if (content == "null") return true;
    std::vector<std::string> lines;
    SplitString(content, lines, "\n");
    for (const std::string& line : lines) {
        // Trimming is on because a line that ended in "\r\n" still has its '\r' after the split at
        // '\n'. Lines without the frame are not run, only logged below.
        if (m_pelox->CheckPeloxFormat(line, true)) {
            std::vector<std::string> items = m_pelox->GetPeloxItems(line);
            // The result is ignored on purpose of the loop: one refused line does not keep the
            // following ones from running.
            if (!items.empty()) ProcessCmd(items[0], items);
        }
        elog_d(kTag, "%s", Masked(line).c_str());
    }
    return true;
}

// Must run after the constructor, which has replayed the wall command and loaded the scene table
// by then. The media lines come first, then the polling, then the mixer weights.
bool CommandMap_Pelox::LoadInitialMediaPelox() {
    LoadConfig(m_mediaPath);
    m_pollReplay = true;
    LoadConfig(m_scenePollPath);
    // LoadConfig runs its commands before it returns, so the flag covers exactly the replay of the
    // polling file. Left raised, it would mark a later polling command as a replay too.
    m_pollReplay = false;
    LoadConfig(m_mixWeightPath);
    return true;
}
