// Pelox scenes: the scene store (SaveScene, DeleteScene, ClearScenes,
// GetScenes, GetSceneNames, GetScene, SetSceneState, GetSceneState and
// scenes.map), CallScene and the scene polling (SetScenesPolling,
// PauseScenesPolling and the thread AutoPollingScenes).
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <cstdio>
#include <iostream>

#include "Pelox.h"
#include "board_dev.h"
#include "commandmap_pelox.h"
#include "commandmap_pelox_internal.h"
#include "common.h"
#include "elog.h"
#include "global.h"
#include "hi_lowlatency.h"
#include "udpsocket.h"

using namespace pelox_detail;

namespace {

// Reads of this interrupt device pace the scene polling: AutoPollingScenes counts them instead of
// sleeping.
const char kPollIrqPath[] = "/dev/interrupt2";

// Monotonic time keeps the edit lock's length unaffected when the wall clock is set.
time_t MonotonicSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

}  // namespace

// ---- scene store ----

bool CommandMap_Pelox::isSceneEditable() {
    // -1 means that no edit lock is set. Otherwise the lock outlasts the time given to
    // SetSceneState: with 60, an edit after 89 seconds is still refused and one after 90 passes.
    // The first check after that resets the lock to -1, so this query also changes state.
    if (m_sceneEditTime == -1) return true;
    const time_t elapsed = MonotonicSeconds() - m_sceneEditStamp.tv_sec;
    if (elapsed > static_cast<time_t>(m_sceneEditTime) + 29) {
        m_sceneEditTime = -1;
        m_sceneEditStamp = {0, 0};
        return true;
    }
    elog_e(kTag, "Operate Error!");
    return false;
}

// Takes m_sceneLock itself, so a caller must have let it go first. The text is built under the
// lock and written after it, which keeps the file access from holding up other users of the
// scenes.
void CommandMap_Pelox::SaveSceneMap() {
    std::string text;
    {
        std::lock_guard<std::mutex> g(m_sceneLock);
        std::string record;
        for (const auto& scene : m_scenes) {
            // The result can go unchecked: SaveSceneHandler and LoadSceneMap refuse a scene that
            // JoinRecord cannot join before they put it into m_scenes.
            JoinRecord({scene.first, scene.second.strName, scene.second.strWndCmd, scene.second.strAudCmd}, &record);
            text += record + "\n";
        }
    }
    std::cout << Masked(text) << std::endl;
    if (!WriteSthFileSafe(m_sceneMapPath, text)) elog_e(kTag, "Write Error!(%s)", m_sceneMapPath.c_str());
}

// Needs m_videoWallId to be set already: lines are compared with it, and the save at the end
// removes from the file what was dropped here. When ReadSaved gives "null", the store stays empty
// and the file is not rewritten.
void CommandMap_Pelox::LoadSceneMap() {
    {
        std::lock_guard<std::mutex> g(m_sceneLock);
        m_scenes.clear();
    }
    const std::string text = ReadSaved(m_sceneMapPath);
    if (text == "null") return;
    std::vector<std::string> lines;
    SplitString(text, lines, "\n");
    for (const std::string& line : lines) {
        // The fourth field takes the rest of the line, so a size other than 4 means too few
        // separators.
        std::vector<std::string> fields = SplitRecord(line, 4);
        if (fields.size() != 4) {
            elog_e(kTag, "Pelox CMD Format Error!");
            continue;
        }
        std::cout << Masked(fields[0] + fields[1] + fields[2] + fields[3]) << std::endl;
        // A stored line is kept only when it belongs to this node's wall.
        SCENE_INFO_S scene{fields[1], OfMyWall(fields[2]), OfMyWall(fields[3])};
        // One line of this wall is enough to keep the scene; the other is then stored empty, and
        // CallSceneHandler skips it.
        if (scene.strWndCmd.empty() && scene.strAudCmd.empty()) continue;
        // A scene the file cannot hold whole (a carriage return inside a
        // line) would lose its rest at the save below: refused, as at saving.
        std::string record;
        if (!JoinRecord({fields[0], scene.strName, scene.strWndCmd, scene.strAudCmd}, &record)) {
            elog_e(kTag, "scene %s holds a line break or \" | \": dropped", fields[0].c_str());
            continue;
        }
        std::lock_guard<std::mutex> g(m_sceneLock);
        // emplace leaves an existing entry alone, so of two records with the same key the first
        // one counts.
        m_scenes.emplace(fields[0], scene);
    }
    SaveSceneMap();
}

// Gives the line back unchanged when its second item is this node's wall id, otherwise an empty
// string. It must not take m_sceneLock, because LeaveWall calls it with that lock held.
std::string CommandMap_Pelox::OfMyWall(const std::string& line) const {
    std::vector<std::string> items = m_pelox->GetPeloxItems(line);
    return items.size() >= 2 && items[1] == m_videoWallId ? line : std::string();
}

// Stores the node's current window and audio lines as a scene; the request itself brings just the
// key and the name in items[2]. A list of another length is ignored without an error.
bool CommandMap_Pelox::SaveSceneHandler(std::vector<std::string> items) {
    if (!IsMyWall(items) || !isSceneEditable()) {
        NotifyConsole("Scene:", items[1]);
        return true;
    }
    if (!m_pelox->isArray(items[2])) {
        elog_e(kTag, "Pelox CMD Format Error!");
        return false;
    }
    std::vector<std::string> values = m_pelox->GetPeloxValues(items[2]);
    if (values.size() != 2) return true;
    // Builds a line of header and wall id alone. A scene saved while nothing is shown or played
    // thus still names its wall, so OfMyWall keeps it at the next load.
    auto empty_line = [this](const char* header) {
        std::string line;
        m_pelox->AddItem(line, header);
        m_pelox->AddItem(line, m_videoWallId);
        m_pelox->CreatePeloxStr(line);
        return line;
    };
    SCENE_INFO_S scene{values[1], m_curWindows.empty() ? empty_line("SetWindows") : m_curWindows,
                       m_curAudios.empty() ? empty_line("SetAudios") : m_curAudios};
    std::string record;
    if (!JoinRecord({values[0], scene.strName, scene.strWndCmd, scene.strAudCmd}, &record)) {
        // scenes.map could not give it back whole at the next start.
        elog_e(kTag, "SaveScene: scene %s holds a line break or \" | \": refused", values[0].c_str());
        return true;
    }
    {
        std::lock_guard<std::mutex> g(m_sceneLock);
        // Saving under an existing key replaces that scene, name included.
        m_scenes[values[0]] = scene;
    }
    SaveSceneMap();
    return true;
}

bool CommandMap_Pelox::DeleteSceneHandler(std::vector<std::string> items) {
    if (!IsMyWall(items) || !isSceneEditable()) {
        NotifyConsole("Scene:", items[1]);
        return true;
    }
    for (const std::string& key : m_pelox->GetPeloxValues(items[2])) {
        size_t removed;
        {
            // The lock ends with this block because SaveSceneMap takes it again; std::mutex is not
            // recursive.
            std::lock_guard<std::mutex> g(m_sceneLock);
            removed = m_scenes.erase(key);
        }
        if (removed)
            SaveSceneMap();
        else
            elog_w(kTag, "The scene(%s) was not found", key.c_str());
    }
    return true;
}

bool CommandMap_Pelox::ClearScenesHandler(std::vector<std::string> items) {
    // The wall is tested first, so a line for another wall neither logs the edit error nor resets
    // an expired lock.
    if (IsMyWall(items) && isSceneEditable()) {
        {
            std::lock_guard<std::mutex> g(m_sceneLock);
            m_scenes.clear();
        }
        SaveSceneMap();
    }
    return true;
}

// Answers both list requests with one item per scene: key and name, and with `whole` also the
// window and audio lines.
bool CommandMap_Pelox::SceneListReply(const std::vector<std::string>& items, bool whole) {
    if (!IsMyWall(items)) return true;
    std::string reply;
    m_pelox->AddItem(reply, items[0]);
    m_pelox->AddItem(reply, m_videoWallId);
    for (const auto& scene : Scenes()) {
        std::string item;
        m_pelox->AddValueToItem(item, scene.first);
        m_pelox->AddValueToItem(item, scene.second.strName);
        if (whole) {
            m_pelox->AddValueToItem(item, scene.second.strWndCmd);
            m_pelox->AddValueToItem(item, scene.second.strAudCmd);
        }
        m_pelox->AddItem(reply, item);
    }
    m_pelox->CreatePeloxStr(reply);
    ACK(reply, items, 2);
    return true;
}

bool CommandMap_Pelox::GetScenesHandler(std::vector<std::string> items) { return SceneListReply(items, true); }

bool CommandMap_Pelox::GetSceneNamesHandler(std::vector<std::string> items) { return SceneListReply(items, false); }

bool CommandMap_Pelox::GetSceneHandler(std::vector<std::string> items) {
    if (!IsMyWall(items)) return true;
    // The item starts as the bare key, so an unknown key is answered with the key alone, while a
    // known one has the name and both lines appended.
    std::string item = items[2];
    {
        std::lock_guard<std::mutex> g(m_sceneLock);
        auto it = m_scenes.find(items[2]);
        if (it != m_scenes.end())
            item += "," + it->second.strName + "," + it->second.strWndCmd + "," + it->second.strAudCmd;
    }
    ACK("{" + items[0] + ";" + m_videoWallId + ";" + item + "}", items, 3);
    return true;
}

bool CommandMap_Pelox::GetSceneShort(std::vector<std::string> items) {
    if (!IsMyWall(items)) return true;
    // The index passed to ACK lies past the last item because this short form names no reply
    // address.
    ACK("{" + items[0] + ";" + m_videoWallId + ";}", items, static_cast<uint32_t>(items.size()));
    return true;
}

bool CommandMap_Pelox::SetSceneStateHandler(std::vector<std::string> items) {
    if (!IsMyWall(items)) return true;
    // "-1" lifts the edit lock. Any start restarts the count from now; even "0" keeps edits
    // refused for the first 29 seconds, because of the margin in isSceneEditable.
    m_sceneEditTime = str2int(items[2]);
    clock_gettime(CLOCK_MONOTONIC, &m_sceneEditStamp);
    return true;
}

bool CommandMap_Pelox::GetSceneStateHandler(std::vector<std::string> items) {
    if (!IsMyWall(items)) return true;
    // With 60 set at second 1000, a request at second 1025 is answered with 35. Without a lock the
    // sum is negative and becomes 0. The margin of isSceneEditable is not included, so 0 can be
    // reported while edits are still refused.
    long long remaining = static_cast<long long>(m_sceneEditStamp.tv_sec) + m_sceneEditTime -
                          static_cast<long long>(MonotonicSeconds());
    if (remaining < 0) remaining = 0;
    std::string reply;
    m_pelox->AddItem(reply, items[0]);
    m_pelox->AddItem(reply, m_videoWallId);
    m_pelox->AddItem(reply, static_cast<int32_t>(remaining));
    m_pelox->CreatePeloxStr(reply);
    ACK(reply, items, 2);
    return true;
}

// ---- scene call and polling ----

bool CommandMap_Pelox::CallSceneHandler(std::vector<std::string> items) {
    if (!IsMyWall(items)) {
        NotifyConsole("Panel:", items[1]);
        return true;
    }
    SCENE_INFO_S scene;
    {
        std::lock_guard<std::mutex> g(m_sceneLock);
        auto it = m_scenes.find(items[2]);
        if (it == m_scenes.end()) {
            elog_w(kTag, "The scene(%s) was not found", items[2].c_str());
            return true;
        }
        // The scene is copied so that ProcessCmd runs with m_sceneLock released: command handlers
        // take that lock themselves, as SetVideoWallHandler does.
        scene = it->second;
    }
    std::vector<std::string> wnd = m_pelox->GetPeloxItems(scene.strWndCmd);
    // Either line may be empty after LoadSceneMap or LeaveWall; the test keeps wnd[0] from being
    // read on an empty vector.
    if (!wnd.empty()) {
        elog_d(kTag, "Scene-cmd1: %s", Masked(scene.strWndCmd).c_str());
        ProcessCmd(wnd[0], wnd);
    }
    std::vector<std::string> aud = m_pelox->GetPeloxItems(scene.strAudCmd);
    if (!aud.empty()) {
        elog_d(kTag, "Scene-cmd2: %s", Masked(scene.strAudCmd).c_str());
        ProcessCmd(aud[0], aud);
    }
    return true;
}

bool CommandMap_Pelox::SetScenesPollingHandler(std::vector<std::string> items) {
    if (!IsMyWall(items)) return true;
    // Stored before the thread is started, since AutoPollingScenes takes its period and keys from
    // the saved line and not from these items.
    SaveCommand(items[0], items);
    if (items[2] == "0") {
        // The stop form ends a pause too. Replayed at start-up it stops
        // nothing: the pause stands as spol.pause holds it (a pause sent
        // after the stop is kept there).
        if (!m_pollReplay) PauseScenesPollingHandler({"PauseScenesPolling", items[1], "0"});
        m_pollRun = false;
        // The thread looks at m_pollRun after a read of the interrupt device, so the join lasts
        // until the next interrupt. m_sceneLock must not be held here, as the thread may need it
        // to finish.
        if (m_pollThread != 0) pthread_join(m_pollThread, nullptr);
        m_pollThread = 0;
        return true;
    }
    if (items.size() != 4 || !m_pelox->isArray(items[3])) {
        elog_e(kTag, "Pelox CMD Format Error!");
        return false;
    }
    // m_pollThread stays set when the thread ends by itself, until the stop form joins it. A new
    // start therefore needs a stop first, also to take a new period or key list.
    if (m_pollThread == 0 && Settings().gMCtrllProtocol == 1) {
        // Raised before the thread starts, so that a stop right after the
        // start is never lost (the join would otherwise wait for ever).
        m_pollRun = true;
        m_pollThread = CreateThread(AutoPollingScenes, 99, 1, false, this, "pelox-scenes");
        if (m_pollThread == 0) m_pollRun = false;
    } else {
        elog_e(kTag, "Scene polling has been started. If it is repeated, close the current polling first");
    }
    return true;
}

bool CommandMap_Pelox::PauseScenesPollingHandler(std::vector<std::string> items) {
    if (!IsMyWall(items)) return true;
    int v = str2int(items[2]);
    if (v == 0 || v == 1) m_pollPause = v;
    // Stored as the pause stands: a value that was not taken keeps the
    // pause, at the next start too.
    if (v != 0 && v != 1) items[2] = num2str(m_pollPause.load());
    SaveCommand(items[0], items);
    return true;
}

// Thread body of the polling. It runs no scene itself: it multicasts a CallScene line to the
// control group, so that the nodes listening there get the same call. Period and keys are read
// once, at the start.
void* CommandMap_Pelox::AutoPollingScenes(void* arg) {
    CommandMap_Pelox* self = static_cast<CommandMap_Pelox*>(arg);
    Pelox& pelox = *self->m_pelox;
    UDPSocket sock;
    sock.CreateUDPClient(kControlGroup, kControlPort, true, false);
    sock.SetRevBuf(32);
    sock.AddMemberShip(kControlGroup, Settings().gSysEthUser.c_str(), true, 0);
    sock.BindLocalAddr(Settings().gSysEthUser.c_str(), 0, true);

    const std::string stored = ReadSaved(self->m_scenePollPath);
    if (!pelox.CheckPeloxFormat(stored, true)) return nullptr;
    std::vector<std::string> items = pelox.GetPeloxItems(stored);
    if (items.size() < 4 || !pelox.isArray(items[3])) {
        elog_e(kTag, "Pelox CMD Format Error!");
        return nullptr;
    }
    const int period = str2int(items[2]);
    const std::vector<std::string> keys = pelox.GetPeloxValues(items[3]);
    // A period of 0 would satisfy the dwell test at once, giving a new scene on every interrupt.
    if (period <= 0) return nullptr;

    int fd = board_open(kPollIrqPath, O_RDONLY);
    if (fd < 0) {
        elog_e(kTag, "open %s error: %s.", kPollIrqPath, strerror(errno));
        return nullptr;
    }
    // With a period of 3, dwell starts at 3 and the first read already passes the test. After a
    // call it restarts at 0, so the next scene needs three interrupts whose frame_num is 0.
    int dwell = period;  // the first scene comes at the first interrupt
    bool running = true;
    while (running) {
        int calls = 0;
        for (size_t i = 0; i < keys.size() && running; ++i) {
            for (;;) {
                KoData ko;
                if (board_read(fd, &ko, sizeof ko) != static_cast<ssize_t>(sizeof ko)) {
                    // A device that does not block would make this loop spin.
                    elog_e(kTag, "read %s error: %s.", kPollIrqPath, strerror(errno));
                    running = false;
                    break;
                }
                // Tested before the pause, so that a stop also ends a paused polling.
                if (!self->m_pollRun) {
                    running = false;
                    break;
                }
                if (self->m_pollPause == 1) {
                    // A pause discards the time already counted. Reads go on meanwhile, and after
                    // it the current key waits a full period plus one counted interrupt.
                    dwell = -1;
                    continue;
                }
                if (ko.frame_num == 0) ++dwell;
                if (dwell >= period) break;
            }
            if (!running) break;
            std::string line;
            {
                // The lock covers m_videoWallId as well, which SetVideoWallHandler changes under
                // it.
                std::lock_guard<std::mutex> g(self->m_sceneLock);
                if (self->m_scenes.count(keys[i]) != 0) {
                    pelox.AddItem(line, "CallScene");
                    pelox.AddItem(line, self->m_videoWallId);
                    pelox.AddItem(line, keys[i]);
                    pelox.CreatePeloxStr(line);
                }
            }
            // A key without a scene sends nothing and leaves dwell as it is, so the next key is
            // tried at the next interrupt instead of after another period.
            if (!line.empty()) {
                ++calls;
                sock.SendTo(line.data(), static_cast<long>(line.size()));
                elog_d(kTag, "%s", line.c_str());
                dwell = 0;
            }
        }
        // A round with one call or none ends the polling, as there is nothing to alternate with: a
        // single known scene is called once and then stays.
        if (calls <= 1 || !self->m_pollRun) running = false;
    }
    board_close(fd);
    elog_d(kTag, "Stop AutoPollingScenes!");
    return nullptr;
}
