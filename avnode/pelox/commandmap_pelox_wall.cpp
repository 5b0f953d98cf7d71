// Pelox video wall, node discovery and client texts: SetVideoWall,
// GetNodes, GetNodes2, SaveClientInfo, GetClientInfo.
#include <cstdio>
#include <iostream>

#include "Pelox.h"
#include "commandmap_pelox.h"
#include "commandmap_pelox_internal.h"
#include "common.h"
#include "elog.h"
#include "our_md5.h"

using namespace pelox_detail;

namespace {

const char kNodeNamePath[] = "/data/node_name";
const char kCustomerIdPath[] = "/version/customerID";
const char kSoftwareIniPath[] = "/data/software.ini";

// MD5 of the file as 32 hex digits, "0" when it cannot be opened.
std::string Fingerprint(const std::string& path) {
    char digest[33] = {0};
    if (our_MD5File(path.c_str(), digest) == nullptr) return "0";
    return digest;
}

// "S" or "D" (encoder on), then "K" when the KVM console is on; only the
// first occurrence of each key in software.ini counts.
std::string ModeLetters() {
    const std::string ini = ReadSthFile(kSoftwareIniPath, false);
    auto on = [&ini](const std::string& key) {
        size_t at = ini.find(key);
        return at != std::string::npos && at + key.size() < ini.size() && ini[at + key.size()] == '1';
    };
    std::string mode = on("kEnEncode=") ? "D" : "S";
    if (on("kEnKvmOSD=")) mode += "K";
    return mode;
}

// The reply head of GetNodes and GetNodes2: header and wall id.
std::string NodesHead(const Pelox& pelox, const std::string& header, const std::string& wall) {
    std::string reply;
    pelox.AddItem(reply, header);
    pelox.AddItem(reply, wall);
    return reply;
}

// The item "board,mode letters,node name".
std::string Identity(const Pelox& pelox) {
    std::string board, item;
    ReadHardwareInfo(board, 0);
    pelox.AddValueToItem(item, board);
    pelox.AddValueToItem(item, ModeLetters());
    pelox.AddValueToItem(item, ReadSthFile(kNodeNamePath, true));
    return item;
}

}  // namespace

bool CommandMap_Pelox::SetVideoWallHandler(std::vector<std::string> items) {
    if (items.size() != 4) {
        elog_e(kTag, "Pelox CMD Format Error!");
        return true;
    }
    std::vector<std::string> size = m_pelox->isArray(items[2]) ? m_pelox->GetPeloxValues(items[2])
                                                               : std::vector<std::string>();
    std::vector<std::string> rect = m_pelox->isArray(items[3]) ? m_pelox->GetPeloxValues(items[3])
                                                               : std::vector<std::string>();
    // A size or a node rectangle beyond the wall geometry the layouts can
    // work with: nothing is taken, nothing stored.
    if ((size.size() == 2 && !ValuesWithin(size, 0, 1, 0, kMaxWallPixels)) ||
        (rect.size() == 4 && (!ValuesWithin(rect, 0, 1, -kMaxWallPixels, kMaxWallPixels) ||
                              !ValuesWithin(rect, 2, 3, 0, kMaxWallPixels)))) {
        elog_e(kTag, "SetVideoWall: a number outside +-%lld wall pixels: refused", kMaxWallPixels);
        return true;
    }
    const bool same_wall = items[1] == m_videoWallId;
    const hiRECT_S node_before = NodeRect();
    {
        std::lock_guard<std::mutex> g(m_sceneLock);
        m_videoWallId = items[1];
        if (size.size() == 2) {
            m_wallW = static_cast<uint32_t>(str2int(size[0]));
            m_wallH = static_cast<uint32_t>(str2int(size[1]));
        }
        if (rect.size() == 4) {
            m_nodeX = str2int(rect[0]);
            m_nodeY = str2int(rect[1]);
            m_nodeW = static_cast<uint32_t>(str2int(rect[2]));
            m_nodeH = static_cast<uint32_t>(str2int(rect[3]));
        }
    }
    // The line is stored with the size and the rectangle the node now
    // has: an item that was not taken gives the kept values, so that the
    // next start sets up the wall as it stands.
    if (size.size() != 2) {
        elog_e(kTag, "Pelox CMD Format Error!");
        items[2].clear();
        m_pelox->AddValueToItem(items[2], m_wallW);
        m_pelox->AddValueToItem(items[2], m_wallH);
    }
    if (rect.size() != 4) {
        elog_e(kTag, "Pelox CMD Format Error!");
        items[3].clear();
        m_pelox->AddValueToItem(items[3], m_nodeX);
        m_pelox->AddValueToItem(items[3], m_nodeY);
        m_pelox->AddValueToItem(items[3], m_nodeW);
        m_pelox->AddValueToItem(items[3], m_nodeH);
    }
    SaveCommand(items[0], items);
    if (!same_wall) {
        LeaveWall();
        return true;
    }
    // The node shows its part of the wall's layout: a new rectangle in the
    // same wall takes another part of it.
    const hiRECT_S node = NodeRect();
    if (!m_curWindows.empty() &&
        (node.s32X != node_before.s32X || node.s32Y != node_before.s32Y || node.u32Width != node_before.u32Width ||
         node.u32Height != node_before.u32Height))
        ApplyLine(m_curWindows);
    return true;
}

// A node moved to another wall shows, plays and keeps what a start in the
// new wall would: the saved lines of the old wall are not replayed there,
// and scenes.map keeps the lines of the node's wall only. So the old
// wall's layout, audio and routes end (saved as the new wall's empty
// lines), its scenes go, and the polling pause of the old wall is lifted.
void CommandMap_Pelox::LeaveWall() {
    if (!m_curWindows.empty() || !m_signals.empty()) ApplyWindowsOf(std::string());
    if (!m_curAudios.empty() || !m_audioSources.empty()) ApplySetAudios(std::string());
    if (!m_curTransmit.empty() || !m_transmits.empty()) {
        std::string line;
        m_pelox->AddItem(line, "SetTransmit");
        m_pelox->AddItem(line, m_videoWallId);
        m_pelox->CreatePeloxStr(line);
        ApplyLine(line);
    }
    bool dropped = false;
    {
        std::lock_guard<std::mutex> g(m_sceneLock);
        for (auto it = m_scenes.begin(); it != m_scenes.end();) {
            it->second.strWndCmd = OfMyWall(it->second.strWndCmd);
            it->second.strAudCmd = OfMyWall(it->second.strAudCmd);
            if (!it->second.strWndCmd.empty() || !it->second.strAudCmd.empty()) {
                ++it;
                continue;
            }
            it = m_scenes.erase(it);
            dropped = true;
        }
    }
    if (dropped) SaveSceneMap();
    if (m_pollPause != 0) PauseScenesPollingHandler({"PauseScenesPolling", m_videoWallId, "0"});
}

bool CommandMap_Pelox::GetNodesHandler(std::vector<std::string> items) {
    std::string reply = NodesHead(*m_pelox, items[0], m_videoWallId), prints;
    m_pelox->AddValueToItem(prints, Fingerprint(m_hostCfgPath));
    m_pelox->AddValueToItem(prints, Fingerprint(m_picDataPath));
    m_pelox->AddItem(reply, prints);
    m_pelox->AddItem(reply, Identity(*m_pelox));
    m_pelox->AddItem(reply, ReadSthFile(kCustomerIdPath, true));
    m_pelox->CreatePeloxStr(reply);
    ACK(reply, items, 1);
    return true;
}

bool CommandMap_Pelox::GetNodes2Handler(std::vector<std::string> items) {
    std::string reply = NodesHead(*m_pelox, items[0], m_videoWallId), files;
    m_pelox->AddItem(reply, Identity(*m_pelox));
    m_pelox->AddItem(reply, ReadSthFile(kCustomerIdPath, true));
    bool any_ds = false;
    for (const std::string& name : getFiles(m_storageDir)) {
        char path[512];
        snprintf(path, sizeof path, "%s/%s", m_storageDir.c_str(), name.c_str());
        m_pelox->AddValueToItem(files, name + " " + Fingerprint(path));
        size_t dot = name.rfind('.');
        if (dot != std::string::npos && dot != 0 && name.compare(dot, std::string::npos, ".ds") == 0) {
            m_pelox->AddItem(reply, name);
            any_ds = true;
        }
    }
    if (!any_ds) m_pelox->AddItem(reply, std::string("null"));
    m_pelox->AddItem(reply, files.empty() ? std::string("null") : files);
    m_pelox->CreatePeloxStr(reply);
    ACK(reply, items, 1);
    return true;
}

namespace pelox_detail {

std::vector<std::string> SplitRecord(const std::string& line, size_t fields) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t at = out.size() + 1 == fields ? std::string::npos : line.find(kRecordSeparator, from);
        if (at == std::string::npos) break;
        out.push_back(line.substr(from, at - from));
        from = at + sizeof kRecordSeparator - 1;
    }
    out.push_back(line.substr(from));
    return out;
}

bool JoinRecord(const std::vector<std::string>& fields, std::string* line) {
    line->clear();
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].find_first_of("\r\n") != std::string::npos) return false;
        *line += (i ? kRecordSeparator : "") + fields[i];
    }
    return SplitRecord(*line, fields.size()) == fields;
}

bool ValuesWithin(const std::vector<std::string>& values, size_t first, size_t last, long long lo, long long hi) {
    for (size_t i = first; i <= last && i < values.size(); ++i) {
        const long long v = str2int(values[i]);
        if (v < lo || v > hi) return false;
    }
    return true;
}

}  // namespace pelox_detail

bool CommandMap_Pelox::SaveClientInfoHandler(std::vector<std::string> items) {
    if (items.size() == 1) {
        m_clientInfo.clear();
        if (!WriteSthFileSafe(m_clientInfoPath, std::string())) elog_e(kTag, "Write Error!(%s)", m_clientInfoPath.c_str());
        return true;
    }
    size_t comma = items[1].find(',');
    if (comma == std::string::npos) {
        elog_e(kTag, "Pelox CMD Format Error!");
        return true;
    }
    const std::string id = items[1].substr(0, comma);
    std::string data = items[1].substr(comma + 1);
    for (size_t i = 2; i < items.size(); ++i) data += ";" + items[i];
    std::cout << "ID: " << id << " | DATA: " << data << std::endl;
    elog_d(kTag, "%s | data: %s", id.c_str(), data.c_str());
    std::string record;
    if (!JoinRecord({id, data}, &record)) {
        elog_e(kTag, "SaveClientInfo: the text of %s holds a line break or its id holds \" | \": refused",
               id.c_str());
        return true;
    }
    m_clientInfo[id] = data;
    std::string text;
    for (const auto& entry : m_clientInfo) {
        JoinRecord({entry.first, entry.second}, &record);
        text += record + "\n";
    }
    if (!WriteSthFileSafe(m_clientInfoPath, text)) elog_e(kTag, "Write Error!(%s)", m_clientInfoPath.c_str());
    return true;
}

bool CommandMap_Pelox::GetClientInfoHandler(std::vector<std::string> items) {
    std::string reply;
    m_pelox->AddItem(reply, items[0]);
    auto it = m_clientInfo.find(items[1]);
    if (it != m_clientInfo.end()) m_pelox->AddItem(reply, it->second);
    m_pelox->CreatePeloxStr(reply);
    ACK(reply, items, 2);
    return true;
}

void CommandMap_Pelox::LoadClientInfoMap() {
    m_clientInfo.clear();
    std::string text = ReadSaved(m_clientInfoPath);
    if (text == "null") return;
    std::vector<std::string> lines;
    SplitString(text, lines, "\n");
    for (const std::string& line : lines) {
        std::vector<std::string> fields = SplitRecord(line, 2);
        if (fields.size() != 2) {
            elog_e(kTag, "Pelox CMD Format Error!");
            continue;
        }
        m_clientInfo.emplace(fields[0], fields[1]);
    }
}
