// Pelox file transfer and subtitle relay: UploadFile, DownloadFile,
// DeleteFiles (the storage directory) and SubtitleOsd.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "Pelox.h"
#include "cJSON.h"
#include "commandmap_pelox.h"
#include "commandmap_pelox_internal.h"
#include "common.h"
#include "elog.h"
#include "global.h"
#include "udpsocket.h"

using namespace pelox_detail;

namespace {

// Bytes in front of the data of every file piece: piece count, piece index.
constexpr int kPieceHead = 8;
// The largest datagram an upload takes (the largest UDP payload).
constexpr int kMaxPackLength = 65507;
// At most this many entries of a resend list are used.
constexpr size_t kMaxResend = 65536;

// Only a plain name in the storage directory may be read or written.
bool PlainFileName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

void PutLe32(unsigned char* at, int32_t value) {
    const uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

int32_t GetLe32(const unsigned char* at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(at[i]) << (8 * i);
    return static_cast<int32_t>(v);
}

int64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Busy-waits until `pause_us` microseconds have passed since `since_ns`.
void PauseSince(int64_t since_ns, int64_t pause_us) {
    const int64_t until = since_ns + pause_us * 1000;
    while (MonotonicNs() < until) {
    }
}

}  // namespace

bool CommandMap_Pelox::UploadFileHandler(std::vector<std::string> items) {
    int result = 1;
    std::vector<std::string> values;
    int pack_len = 0;
    if (!PlainFileName(items[2])) {
        elog_e(kTag, "Pelox CMD Format Error!");
    } else if (!m_pelox->isArray(items[3]) || (values = m_pelox->GetPeloxValues(items[3])).size() != 3 ||
               (pack_len = str2int(values[2])) < kPieceHead || pack_len > kMaxPackLength) {
        elog_e(kTag, "Pelox CMD Format Error!");
    } else {
        const std::string path = m_storageDir + "/" + items[2];
        const std::string& group = values[0];
        UDPSocket sock;
        sock.CreateUDPServer(static_cast<unsigned>(str2int(values[1])), false, true);
        if (group != "0" && group != "0.0.0.0") sock.AddMemberShip(group.c_str(), "eth0", true, 0);
        sock.SetTimeOut(1, 0);

        std::map<int32_t, std::string> pieces;
        std::vector<unsigned char> buf(static_cast<size_t>(pack_len));
        int32_t total = 0, index = 0;
        for (;;) {
            std::fill(buf.begin(), buf.end(), 0);
            int n = sock.RecvFrom(buf.data(), pack_len);
            if (n <= 0) break;  // a second without a piece, or a receive error
            if (n < kPieceHead) continue;
            total = GetLe32(&buf[0]);
            index = GetLe32(&buf[4]);
            pieces[index].assign(reinterpret_cast<const char*>(&buf[kPieceHead]), static_cast<size_t>(n - kPieceHead));
            if (static_cast<uint32_t>(pieces.size()) >= static_cast<uint32_t>(total)) {
                result = 0;
                break;
            }
        }
        sock.CloseUDPSocket();
        elog_d(kTag, "T:%02d | C:%02d | cnt:%02d", total, index, static_cast<int>(pieces.size()));
        if (result == 0) {
            elog_d(kTag, "%s", path.c_str());
            FILE* f = fopen(path.c_str(), "wb");
            if (f == nullptr) {
                elog_e(kTag, "Write Error!(%s)", path.c_str());
            } else {
                for (const auto& piece : pieces) fwrite(piece.second.data(), 1, piece.second.size(), f);
                fclose(f);
            }
        }
    }
    std::string reply;
    m_pelox->AddItem(reply, items[0]);
    m_pelox->AddItem(reply, m_videoWallId);
    m_pelox->AddItem(reply, static_cast<int32_t>(result));
    m_pelox->CreatePeloxStr(reply);
    ACK(reply, items, 4);
    return true;
}

bool CommandMap_Pelox::DownloadFileHandler(std::vector<std::string> items) {
    const std::string path = m_storageDir + "/" + items[2];
    elog_d(kTag, "filename: %s", path.c_str());
    if (!PlainFileName(items[2])) {
        elog_e(kTag, "Pelox CMD Format Error!");
        return false;
    }
    std::vector<std::string> values;
    if (!m_pelox->isArray(items[3]) || (values = m_pelox->GetPeloxValues(items[3])).size() < 3 || values.size() > 4) {
        elog_e(kTag, "Pelox CMD Format Error!");
        return false;
    }
    const int port = str2int(values[1]);
    const int piece_data = str2int(values[2]) - kPieceHead;
    if (piece_data <= 0) {
        elog_e(kTag, "The send_len must not be <= 8");
        return false;
    }
    const int64_t pause_us = values.size() == 4 ? str2num<int64_t>(values[3]) : 10;
    std::vector<uint16_t> resend;
    if (items.size() == 5) {
        for (const std::string& v : m_pelox->GetPeloxValues(items[4])) {
            if (resend.size() >= kMaxResend) break;
            resend.push_back(static_cast<uint16_t>(str2int(v)));
        }
    }

    UDPSocket sock;
    sock.CreateUDPClient(values[0].c_str(), static_cast<unsigned>(port), true, false);
    sock.SetRevBuf(32);
    const std::string data = ReadSthFile(path, false);
    elog_d(kTag, "file len: %d", static_cast<int>(data.size()));
    const int64_t length = static_cast<int64_t>(data.size());
    const int32_t count = static_cast<int32_t>((length + piece_data - 1) / piece_data);
    std::vector<unsigned char> piece(static_cast<size_t>(piece_data) + kPieceHead);
    // Sends piece `index`; true when the datagram went out.
    auto send_piece = [&](int32_t index) {
        const int64_t offset = static_cast<int64_t>(index) * piece_data;
        const size_t n = static_cast<size_t>(std::min<int64_t>(piece_data, length - offset));
        PutLe32(&piece[0], count);
        PutLe32(&piece[4], index);
        memcpy(&piece[kPieceHead], data.data() + offset, n);
        return sock.SendTo(piece.data(), static_cast<long>(n + kPieceHead)) >= 1;
    };

    int32_t index = 0;
    if (resend.empty()) {
        while (index < count) {
            if (!send_piece(index)) break;
            ++index;
            PauseSince(MonotonicNs(), pause_us);
        }
    } else {
        for (uint16_t wanted : resend) {
            while (index < count && index != wanted) ++index;
            if (index >= count) break;
            if (send_piece(index)) {
                ++index;
                PauseSince(MonotonicNs(), pause_us);
            }
        }
    }
    elog_d(kTag, "T:%02d | C:%02d | N:%02d", count, index, static_cast<int>(resend.size()));
    return true;
}

bool CommandMap_Pelox::DeleteFilesHandler(std::vector<std::string> /*items*/) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(m_storageDir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
    }
    return true;
}

bool CommandMap_Pelox::SubtitleOsdHandler(std::vector<std::string> items) {
    if (!IsMyWall(items)) return true;
    std::string colour = "#000000", direction = "left";
    bool enable = false, transparent = false;
    int x = 0, y = 0, height = 0, cycle = 0;
    if (items.size() != 2) {
        std::vector<std::string> place, look;
        if (items.size() != 4 || !m_pelox->isArray(items[2]) || (place = m_pelox->GetPeloxValues(items[2])).size() != 3) {
            elog_e(kTag, "Pelox CMD Format Error!");
            return false;
        }
        x = str2int(place[0]);
        y = str2int(place[1]);
        height = str2int(place[2]);
        if (x < 0 || static_cast<int64_t>(x) > static_cast<int64_t>(m_wallW)) {
            elog_w(kTag, "subtitle osd \"osd_start_x\" overflow.");
            x = 0;
        }
        if (height < 0 || height > gOsdMaxHeight) {
            elog_w(kTag, "subtitle osd \"osd_high\" overflow.");
            height = gOsdMaxHeight;
        }
        if (y < 0 || static_cast<int64_t>(y) > static_cast<int64_t>(m_nodeH) - height) {
            elog_w(kTag, "subtitle osd \"osd_start_y\" overflow.");
            y = 0;
        }
        if (!m_pelox->isArray(items[3]) || (look = m_pelox->GetPeloxValues(items[3])).size() != 4) {
            elog_e(kTag, "Pelox CMD Format Error!");
            return false;
        }
        transparent = str2int(look[0]) != 0;
        colour = look[1];
        cycle = str2int(look[2]);
        direction = look[3];
        if (colour.size() != 7 || colour[0] != '#') {
            elog_w(kTag, "subtitle osd \"background_color\" overflow.");
            colour = "#000000";
        }
        if (direction != "left" && direction != "right") {
            elog_w(kTag, "subtitle osd \"direction\" overflow.");
            direction = "left";
        }
        enable = true;
    }

    // The subtitle renderer reads its pictures from the working directory.
    for (const char* name : {"osd1.yuv", "osd2.yuv"}) {
        const std::string link = std::string("./") + name;
        unlink(link.c_str());
        if (symlink((std::string("/data/server_data/storage/") + name).c_str(), link.c_str()) != 0)
            elog_w(kTag, "link %s failed: %s", link.c_str(), strerror(errno));
    }

    cJSON* root = cJSON_CreateArray();
    auto command = [root](const char* type, const char* function) {
        cJSON* cmd = cJSON_CreateObject();
        cJSON_AddStringToObject(cmd, "Type", type);
        cJSON_AddStringToObject(cmd, "Function", function);
        cJSON* value = cJSON_AddObjectToObject(cmd, "Value");
        cJSON_AddItemToArray(root, cmd);
        return value;
    };
    cJSON_AddBoolToObject(command("System", "setAdvancedConfig"), "en_title_osd", true);
    cJSON* osd = command("OSD", "setSubtitleOSD");
    cJSON_AddBoolToObject(osd, "transparent", transparent);
    cJSON_AddStringToObject(osd, "videowall_id", m_videoWallId.c_str());
    cJSON_AddNumberToObject(osd, "total_length", m_wallW);
    cJSON_AddNumberToObject(osd, "pos_x", m_nodeX);
    cJSON_AddNumberToObject(osd, "pos_y", y);
    cJSON_AddNumberToObject(osd, "osd_high", height);
    cJSON_AddStringToObject(osd, "background_color", colour.c_str());
    cJSON_AddNumberToObject(osd, "cycle", cycle);
    cJSON_AddStringToObject(osd, "direction", direction.c_str());
    cJSON* ctrl = command("OSD", "ctrlSubtitleOSD");
    cJSON_AddBoolToObject(ctrl, "enable", enable);
    cJSON_AddNumberToObject(ctrl, "text_x_start", x);
    cJSON_AddBoolToObject(ctrl, "move", cycle >= 1);
    char* text = cJSON_PrintUnformatted(root);
    if (text != nullptr) {
        UDPSocket sock;
        sock.CreateUDPClient(kLocalHost, static_cast<unsigned>(kControlPort), true, false);
        sock.SetRevBuf(32);
        sock.SendTo(text, static_cast<long>(strlen(text)));
        cJSON_free(text);
    }
    cJSON_Delete(root);
    return true;
}
