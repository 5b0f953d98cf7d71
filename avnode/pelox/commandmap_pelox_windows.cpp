// Pelox window layout and source connection: SetWindows, ReurlWindows,
// ResizeWindows, RecropWindows, GetWindows, SetLockFrame, Connect and
// ConnectRtsp; the source bookkeeping shared with the other handlers
// (DebugPrint, FreeSources).
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "Pelox.h"
#include "cJSON.h"
#include "commandmap_pelox.h"
#include "commandmap_pelox_internal.h"
#include "common.h"
#include "elog.h"
#include "global.h"
#include "hi35xx_comm_fun.h"
#include "signalsource.h"
#include "singleton.h"
#include "software_config.h"
#include "udpsocket.h"

using namespace pelox_detail;

namespace {

// The source picture is taken as a 1920 x 1080 frame for the automatic crop.
constexpr double kRefWidth = 1920.0;
constexpr double kRefHeight = 1080.0;
// The window table holds at most this many windows (the display takes no more).
constexpr uint32_t kMaxWindows = 33;
constexpr int kMaxLockFrames = 120;
// Control port of the encoder nodes.
constexpr int kEncoderPort = 12345;

uint32_t EvenUp(uint32_t v) { return (v + 1) & ~1u; }
int32_t EvenUp(int32_t v) { return (v + 1) & ~1; }

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::string AudioValue(const SignalSource* src) { return num2str(src->m_mixSlot) + "|" + src->m_url; }

// A layer item with a number beyond the wall geometry: a position above
// kMaxWallPixels, a size outside 0..kMaxWallPixels (a negative one reads as
// a huge unsigned size), or a crop that is used (x and y of 0 or more) with
// a number outside that range. A negative position or a size of 0 is the
// parser's to drop, as is an item of another form.
bool LayerOutOfRange(const Pelox& pelox, const std::string& item) {
    if (!pelox.isArray(item)) return false;
    const std::vector<std::string> v = pelox.GetPeloxValues(item);
    if (v.size() < 6) return false;
    if (!ValuesWithin(v, 2, 3, INT32_MIN, kMaxWallPixels) || !ValuesWithin(v, 4, 5, 0, kMaxWallPixels)) return true;
    if (v.size() != 11 || str2int(v[7]) < 0 || str2int(v[8]) < 0) return false;
    return !ValuesWithin(v, 7, 10, 0, kMaxWallPixels);
}

}  // namespace

// ---- source bookkeeping ----

void CommandMap_Pelox::FreeSources() {
    for (auto& entry : m_signals) delete entry.second;
    m_signals.clear();
    for (SignalSource* src : m_audioSources) delete src;
    m_audioSources.clear();
    for (SignalSource* src : m_transmits) delete src;
    m_transmits.clear();
}

void CommandMap_Pelox::DebugPrint(const char* place, int line) {
    elog_d(kTag, "__DEBUG__BEGIN__[%s:%d]-------------------", place, line);
    for (const auto& entry : m_signals) {
        SignalSource* src = entry.second;
        if (src->m_audioOn)
            elog_d(kTag, "vs[%d] url: %s (with audio[%d])", src->GetVdChn(), Masked(src->m_url).c_str(), src->m_mixSlot);
        else
            elog_d(kTag, "vs[%d] url: %s", src->GetVdChn(), Masked(src->m_url).c_str());
    }
    for (SignalSource* src : m_audioSources) elog_d(kTag, "as[%d] url: %s", src->m_mixSlot, Masked(src->m_url).c_str());
    for (SignalSource* src : m_transmits)
        elog_d(kTag, "ts(%s -> %s)", Masked(src->m_url).c_str(), Masked(src->m_transmitUrl).c_str());
    elog_d(kTag, "__DEBUG__END__[%s:%d]-------------------", place, line);
}

void CommandMap_Pelox::ApplySetAudios(const std::string& value) {
    std::string line;
    m_pelox->AddItem(line, "SetAudios");
    m_pelox->AddItem(line, m_videoWallId);
    if (!value.empty()) m_pelox->AddItem(line, value);
    m_pelox->CreatePeloxStr(line);
    ApplyLine(line);
}

void CommandMap_Pelox::ResendAudios(const std::string& closed) {
    auto url_of = [](const std::string& value, std::string* url) {
        std::vector<std::string> parts;
        SplitString(value, parts, "|");
        if (parts.size() != 2) return false;
        *url = parts[1];
        return true;
    };
    // The values of the line that select a source (a refused one was
    // logged when the line came).
    std::string selection;
    std::vector<std::string> urls;
    const std::vector<std::string> items = m_pelox->GetPeloxItems(m_curAudios);
    if (items.size() >= 3) {
        for (const std::string& value : m_pelox->GetPeloxValues(items[2])) {
            std::string url;
            if (!url_of(value, &url)) continue;
            m_pelox->AddValueToItem(selection, value);
            urls.push_back(url);
        }
    }
    for (const std::string& value : m_pelox->GetPeloxValues(closed)) {
        std::string url;
        if (url_of(value, &url) && std::find(urls.begin(), urls.end(), url) == urls.end())
            m_pelox->AddValueToItem(selection, value);
    }
    ApplySetAudios(selection);
}

// ---- SetWindows ----

namespace {

using LayerInfo = CommandMap_Pelox::LAYER_INFO_S;

// A layer item of the line with a number beyond the wall geometry: logged,
// and the whole line is refused.
bool LineOutOfRange(const Pelox& pelox, const std::vector<std::string>& items) {
    for (size_t i = 2; i < items.size(); ++i) {
        if (!LayerOutOfRange(pelox, items[i])) continue;
        elog_e(kTag, "SetWindows: a number of layer %zu outside 0-%lld wall pixels: refused", i - 2, kMaxWallPixels);
        return true;
    }
    return false;
}

// The frames the wall holds its picture while a new layout settles. The
// settings file may hold any number (edited by hand): the count is bounded
// as setAdvancedConfig bounds it (0-120) before it is added.
int HoldFrames() {
    std::shared_ptr<SoftwareConfig> cfg = Singleton<SoftwareConfig>::getInstance();
    const int base = std::min(std::max(cfg->GetInt(SoftwareConfig::kBaseLockedFrame), 0), 120);
    return base + Settings().gSyncCompensation;
}

// Layer parsing: the items that are no layer are removed from the line (so
// bad items leave neither the applied layout nor the stored line); the
// layers that lie on this node are returned in line order.
std::vector<LayerInfo> ParseLayers(const Pelox& pelox, std::vector<std::string>& items, const hiRECT_S& node) {
    std::vector<LayerInfo> layers;
    for (size_t i = 2; i < items.size();) {
        if (!pelox.isArray(items[i])) {
            elog_e(kTag, "Pelox CMD Format(Item.Type) Error!(Usage(\"ip,url,x,y,w,h\"):%s)", Masked(items[i]).c_str());
            items.erase(items.begin() + static_cast<long>(i));
            continue;
        }
        std::vector<std::string> v = pelox.GetPeloxValues(items[i]);
        if (v.size() < 6) {
            elog_e(kTag, "Pelox CMD Format(Quantity) Error!(Usage(\"ip,url,x,y,w,h\"):%s)", Masked(items[i]).c_str());
            items.erase(items.begin() + static_cast<long>(i));
            continue;
        }
        LayerInfo layer;
        layer.strIp = v[0];
        layer.strUrl = v[1];
        layer.stRect = {str2int(v[2]), str2int(v[3]), static_cast<uint32_t>(str2int(v[4])),
                        static_cast<uint32_t>(str2int(v[5]))};
        layer.stCrop = {-1, -1, static_cast<uint32_t>(-1), static_cast<uint32_t>(-1)};
        if (v.size() == 11)
            layer.stCrop = {str2int(v[7]), str2int(v[8]), static_cast<uint32_t>(str2int(v[9])),
                            static_cast<uint32_t>(str2int(v[10]))};
        if (layer.strIp.empty() || layer.strUrl.empty() || layer.stRect.s32X < 0 || layer.stRect.s32Y < 0 ||
            layer.stRect.u32Width == 0 || layer.stRect.u32Height == 0) {
            items.erase(items.begin() + static_cast<long>(i));
            continue;
        }
        hiRECT_S on_node = RectAndRect(layer.stRect, node);
        if (on_node.u32Width != 0 && on_node.u32Height != 0) layers.push_back(layer);
        ++i;
    }
    return layers;
}

// Layer k (visible part V, no pre-decode layer) is hidden when a later layer
// overlaps it and the later ones together leave no piece of it uncovered.
bool LayerHidden(const std::vector<LayerInfo>& layers, size_t k, const hiRECT_S& V, const hiRECT_S& node) {
    const hiRECT_S none = {0, 0, 0, 0};
    bool overlapped = false;
    std::vector<hiRECT_S> pieces;
    for (size_t m = k + 1; m < layers.size(); ++m) {
        if (Contains(layers[m].strIp, "predec")) continue;
        hiRECT_S O = RectAndRect(V, RectAndRect(layers[m].stRect, node));
        if (!(O != none)) continue;
        pieces = overlapped ? pieces - O : V - O;
        overlapped = true;
        if (pieces.empty()) break;
    }
    return overlapped && pieces.empty();
}

// The crop of a layer without one of its own: the part of a 1920 x 1080
// source picture that the visible part V shows.
hiRECT_S AutoCrop(const LayerInfo& L, const hiRECT_S& V) {
    const double sx = L.stRect.u32Width / kRefWidth;
    const double sy = L.stRect.u32Height / kRefHeight;
    const int32_t cx = static_cast<int32_t>((V.s32X - L.stRect.s32X) / sx + 0.5);
    const int32_t cy = static_cast<int32_t>((V.s32Y - L.stRect.s32Y) / sy + 0.5);
    const uint32_t cw =
        static_cast<uint32_t>((static_cast<double>(V.s32X) + V.u32Width - L.stRect.s32X) / sx + 0.5 - cx);
    const uint32_t ch =
        static_cast<uint32_t>((static_cast<double>(V.s32Y) + V.u32Height - L.stRect.s32Y) / sy + 0.5 - cy);
    return RectAndRect({cx, cy, cw, ch}, {0, 0, 1920, 1080});
}

// The window of layer L (visible part V) on output channel n: its crop
// and its destination on the node, rounded up to even numbers.
WND_INFO_S WindowOfLayer(const LayerInfo& L, const hiRECT_S& V, const hiRECT_S& node, uint32_t n) {
    WND_INFO_S W;
    W.s32Format = 0;
    W.s32Layer = static_cast<int32_t>(n);
    W.s32VdChn = -1;
    W.strName = L.strIp;
    W.strUrl = L.strUrl;
    W.stCrop = L.stCrop.s32X >= 0 && L.stCrop.s32Y >= 0 ? L.stCrop : AutoCrop(L, V);
    W.stDest = {EvenUp(V.s32X - node.s32X), EvenUp(V.s32Y - node.s32Y), EvenUp(V.u32Width), EvenUp(V.u32Height)};
    return W;
}

// Window pass: later layers lie above earlier ones; each layer that is not
// hidden gets the next output channel (a pre-decode layer always does, and
// lifts the hold). The table takes at most kMaxWindows windows. Returns the
// number of windows of the layout.
uint32_t PlaceWindows(const std::vector<LayerInfo>& layers, const hiRECT_S& node, WND_INFO_MAP& table) {
    uint32_t n = 0;
    for (size_t k = 0; k < layers.size(); ++k) {
        const LayerInfo& L = layers[k];
        const hiRECT_S V = RectAndRect(L.stRect, node);
        if (Contains(L.strIp, "predec"))
            Pipeline().gCmdLock = 0;
        else if (LayerHidden(layers, k, V, node))
            continue;
        if (n < kMaxWindows) table[n] = WindowOfLayer(L, V, node, n);
        ++n;
    }
    return n;
}

// Table trim: only the windows of this layout (the first n) stay.
void TrimWindowTable(WND_INFO_MAP& table, uint32_t n) {
    for (auto it = table.begin(); it != table.end();) {
        if (it->first >= n)
            it = table.erase(it);
        else
            ++it;
    }
}

// The urls that get a decoder channel: the first ones in window order, as
// many as there are channels. Which windows play is thus the layout's, not
// a matter of what played before (a start from the saved line plays the
// same).
std::vector<std::string> UrlsWithChannel(const WND_INFO_MAP& table, size_t channels) {
    std::vector<std::string> chosen;
    for (const auto& entry : table) {
        if (chosen.size() >= channels) break;
        if (std::find(chosen.begin(), chosen.end(), entry.second.strUrl) == chosen.end())
            chosen.push_back(entry.second.strUrl);
    }
    return chosen;
}

bool IsChosen(const std::vector<std::string>& chosen, const std::string& url) {
    return std::find(chosen.begin(), chosen.end(), url) != chosen.end();
}

// The source shows window W on output channel wnd: its destination at layer
// 0 and its crop at layer 100.
void OpenWindowOf(SignalSource* src, uint32_t wnd, const WND_INFO_S& W) {
    src->OpenWindow(wnd, W.stDest, 0);
    src->OpenWindow(wnd, W.stCrop, 100);
    elog_d(kTag, "[Layer:%d] %s | %d | (%d, %d, %d, %d) | (%d, %d, %d, %d)", W.s32Layer, Masked(src->m_url).c_str(),
           W.s32VdChn, W.stDest.s32X, W.stDest.s32Y, W.stDest.u32Width, W.stDest.u32Height, W.stCrop.s32X,
           W.stCrop.s32Y, W.stCrop.u32Width, W.stCrop.u32Height);
}

// Lock-frame multicast: the whole wall, this node included, holds its
// picture while the camera stream starts.
void SendWallLockFrame(const std::string& wall) {
    UDPSocket sock;
    sock.CreateUDPClient(kControlGroup, kControlPort, false, false);
    sock.AddMemberShip(kControlGroup, Settings().gSysEthUser.c_str(), true, 0);
    sock.SetRevBuf(32);
    const std::string lock = "{SetLockFrame;" + wall + ";120}";
    sock.SendTo(lock.data(), static_cast<long>(lock.size()));
}

}  // namespace

void CommandMap_Pelox::CloseAllWindows() {
    // The audio of the closed sources goes on from audio-only sources.
    std::string collected;
    for (auto& entry : m_signals) {
        if (entry.second->m_audioOn) m_pelox->AddValueToItem(collected, AudioValue(entry.second));
        delete entry.second;
    }
    m_signals.clear();
    if (!collected.empty()) ResendAudios(collected);
    for (VDCHN_STATUS_S& st : m_vdChn) {
        st.bFree = true;
        st.strUrl.clear();
    }
    m_wndinfomap.clear();
}

void CommandMap_Pelox::ReleaseChannels(const std::vector<std::string>& chosen) {
    for (VDCHN_STATUS_S& st : m_vdChn) {
        if (st.bFree) continue;
        if (IsChosen(chosen, st.strUrl)) continue;
        st.bFree = true;
        st.strUrl.clear();
        auto it = m_signals.find(st.s32Chn);
        if (it == m_signals.end()) continue;
        SignalSource* src = it->second;
        elog_d(kTag, "DELETE | VdChn[%d]: %s", src->GetVdChn(), Masked(src->m_url).c_str());
        std::string value = src->m_audioOn ? AudioValue(src) : std::string();
        delete src;
        m_signals.erase(it);
        if (!value.empty()) ResendAudios(value);
    }
}

bool CommandMap_Pelox::TakeChannel(WND_INFO_S& W, const std::vector<std::string>& chosen) {
    auto st = std::find_if(m_vdChn.begin(), m_vdChn.end(),
                           [&W](const VDCHN_STATUS_S& s) { return !s.bFree && s.strUrl == W.strUrl; });
    if (st != m_vdChn.end()) {
        W.s32VdChn = st->s32Chn;
        elog_d(kTag, "KEEP |  VdChn[%d]: %s", st->s32Chn, Masked(W.strUrl).c_str());
        return false;
    }
    if (!IsChosen(chosen, W.strUrl)) return false;
    st = std::find_if(m_vdChn.begin(), m_vdChn.end(), [](const VDCHN_STATUS_S& s) { return s.bFree; });
    if (st == m_vdChn.end()) return false;
    st->bFree = false;
    st->strUrl = W.strUrl;
    W.s32VdChn = st->s32Chn;
    elog_d(kTag, "NEW | VdChn[%d]: %s", st->s32Chn, Masked(W.strUrl).c_str());
    return true;
}

void CommandMap_Pelox::CloseOldUrl(SignalSource* src, const std::string& url) {
    if (src->m_url.empty() || src->m_url == url) return;
    // Closed here rather than by Play: the old url's audio is handed to an
    // audio-only source before the new url takes the audio-only source of
    // its own url.
    std::string value = src->m_audioOn ? AudioValue(src) : std::string();
    src->CloseNetStream("");
    if (!value.empty()) ResendAudios(value);
}

void CommandMap_Pelox::TakeAudioOnlySource(SignalSource* src, const std::string& url) {
    auto as = std::find_if(m_audioSources.begin(), m_audioSources.end(),
                           [&url](const SignalSource* a) { return a->m_url == url; });
    if (as == m_audioSources.end()) return;
    src->m_audioOn = true;
    src->m_mixSlot = (*as)->m_mixSlot;
    elog_d(kTag, "Close AS URL: %s\n", Masked(url).c_str());
    delete *as;
    m_audioSources.erase(as);
}

bool CommandMap_Pelox::PlayNewWindow(const WND_INFO_S& W, SignalSource* src, bool* camera_changed) {
    CloseOldUrl(src, W.strUrl);
    TakeAudioOnlySource(src, W.strUrl);
    const std::string protocol = SignalSource::ProtocolOfUrl(W.strUrl, false);
    if (protocol.empty()) {
        const std::string scheme = W.strUrl.substr(0, W.strUrl.find(':'));
        elog_e(kTag, "signals->protocol(%s)(url:%s) Invalid format", scheme.c_str(), Masked(W.strUrl).c_str());
        return false;
    }
    if (W.strUrl != src->m_url) {
        elog_d(kTag, "url is diff(\"%s\" -> \"%s\")", Masked(src->m_url).c_str(), Masked(W.strUrl).c_str());
        src->m_videoOn = true;
        src->Play(W.strUrl, protocol);
        if (Contains(W.strName, "IPC")) *camera_changed = true;
    }
    return true;
}

bool CommandMap_Pelox::ConnectWindows(const std::vector<std::string>& chosen) {
    bool camera_changed = false;
    for (auto& entry : m_wndinfomap) {
        WND_INFO_S& W = entry.second;
        const bool is_new = TakeChannel(W, chosen);
        SignalSource*& src = m_signals[W.s32VdChn];
        if (src == nullptr) src = new SignalSource(static_cast<uint32_t>(W.s32VdChn));
        if (is_new && !PlayNewWindow(W, src, &camera_changed)) continue;
        OpenWindowOf(src, entry.first, W);
    }
    return camera_changed;
}

bool CommandMap_Pelox::SetWindowsHandler(std::vector<std::string> items) {
    if (!IsMyWall(items)) {
        NotifyConsole("Panel:", items[1]);
        return true;
    }
    if (LineOutOfRange(*m_pelox, items)) return true;
    Pipeline().gCmdLock = HoldFrames();
    const hiRECT_S node = NodeRect();
    bool camera_changed = false;

    if (items.size() == 2) {
        CloseAllWindows();
    } else {
        const std::vector<LayerInfo> layers = ParseLayers(*m_pelox, items, node);
        TrimWindowTable(m_wndinfomap, PlaceWindows(layers, node, m_wndinfomap));
        const std::vector<std::string> chosen = UrlsWithChannel(m_wndinfomap, m_vdChn.size());
        // Channels whose url no window shows any more, or that goes without
        // a channel now, are released before the windows take theirs.
        ReleaseChannels(chosen);
        camera_changed = ConnectWindows(chosen);
    }

    // Store the line as applied.
    StoreMediaLine(0, m_curWindows, JoinLine(items));
    b_wnd_changed_ = true;

    if (camera_changed && Pipeline().gCmdLock > 0) SendWallLockFrame(m_videoWallId);
    DebugPrint("SetWindowsHandler", __LINE__);
    return true;
}

// ---- edits of the current layout ----

namespace {

enum class Edit { kUrl = 0, kSize = 1, kCrop = 2 };

}  // namespace

static bool EditWindows(const Pelox& pelox, const std::string& current,
                        const std::vector<std::string>& items, Edit edit, std::string* work) {
    std::vector<std::string> cur = pelox.GetPeloxItems(current);
    if (cur.size() < 2) return false;
    *work = current;
    const size_t want = edit == Edit::kUrl ? 3 : 5;
    for (size_t i = 2; i < items.size(); ++i) {
        std::vector<std::string> req = pelox.GetPeloxValues(items[i]);
        if (req.size() != want) continue;
        // The layer's item in the line; a layer number outside it (negative, or
        // too large for any line) is skipped.
        const long long k = static_cast<long long>(str2int(req[0])) + 2;
        if (k < 2 || static_cast<unsigned long long>(k) >= cur.size()) continue;
        std::vector<std::string> old = pelox.GetPeloxValues(cur[k]);
        if (old.size() < 6) continue;
        std::string item;
        auto add = [&](const std::string& v) { pelox.AddValueToItem(item, v); };
        auto add_old = [&](size_t from, size_t to) {
            for (size_t j = from; j <= to; ++j) add(old[j]);
        };
        switch (edit) {
            case Edit::kUrl:
                add(req[1]);
                add(req[2]);
                add_old(2, 5);
                if (old.size() >= 7) add(old[6]);
                if (old.size() == 11) add_old(7, 10);
                break;
            case Edit::kSize:
                add_old(0, 1);
                for (size_t j = 1; j <= 4; ++j) add(req[j]);
                if (old.size() >= 7) add(old[6]);
                if (old.size() == 11) add_old(7, 10);
                break;
            case Edit::kCrop:
                add_old(0, 5);
                add(old.size() >= 7 ? old[6] : std::string("-1"));
                for (size_t j = 1; j <= 4; ++j) add(req[j]);
                break;
        }
        pelox.ReplaceItem(*work, k, item);
    }
    return true;
}

bool CommandMap_Pelox::EditAndApply(const std::vector<std::string>& items, int edit) {
    std::string work;
    if (!IsMyWall(items) || !EditWindows(*m_pelox, m_curWindows, items, static_cast<Edit>(edit), &work)) return true;
    elog_d(kTag, "\n%s -> \n%s", Masked(m_curWindows).c_str(), Masked(work).c_str());
    ApplyLine(work);
    return true;
}

bool CommandMap_Pelox::ReurlWindowsHandler(std::vector<std::string> items) {
    return EditAndApply(items, static_cast<int>(Edit::kUrl));
}

bool CommandMap_Pelox::ResizeWindowsHandler(std::vector<std::string> items) {
    return EditAndApply(items, static_cast<int>(Edit::kSize));
}

bool CommandMap_Pelox::RecropWindowsHandler(std::vector<std::string> items) {
    return EditAndApply(items, static_cast<int>(Edit::kCrop));
}

// Answers a Get* request with the stored Set* line under the request's header.
std::string CommandMap_Pelox::StoredLineReply(const std::string& stored, const char* set_header,
                                               const std::string& header) const {
    if (stored.empty()) {
        std::string reply;
        m_pelox->AddItem(reply, header);
        m_pelox->AddItem(reply, m_videoWallId);
        m_pelox->CreatePeloxStr(reply);
        return reply;
    }
    std::string reply = stored;
    size_t at = reply.find(set_header);
    if (at != std::string::npos) reply.replace(at, strlen(set_header), header);
    return reply;
}

bool CommandMap_Pelox::GetWindowsHandler(std::vector<std::string> items) {
    if (!IsMyWall(items)) return true;
    ACK(StoredLineReply(m_curWindows, "SetWindows", items[0]), items, 2);
    return true;
}

bool CommandMap_Pelox::SetLockFrameHandler(std::vector<std::string> items) {
    if (!IsMyWall(items) || items.size() < 3) return true;
    int v = str2int(items[2]);
    Pipeline().gCmdLock = v > kMaxLockFrames ? kMaxLockFrames : v;
    return true;
}

// ---- source connection ----

namespace {

// The port this node asks an encoder to send to, from its own a.b.c.d.
int StreamPort(const std::string& own) {
    const uint32_t addr = ntohl(inet_addr(own.c_str()));
    const uint32_t c = (addr >> 8) & 0xFF, d = addr & 0xFF;
    return static_cast<int>(4 * (7500 + 256 * (c % 10) + d));
}

std::string JsonCommand(const char* function, cJSON* value) {
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "Type", "System");
    cJSON_AddStringToObject(root, "Function", function);
    cJSON_AddItemToObject(root, "Value", value);
    char* text = cJSON_PrintUnformatted(root);
    std::string out = text ? text : "";
    cJSON_free(text);
    cJSON_Delete(root);
    return out;
}

// {"source_ip":own,"channel":"chn0","name":"main","mcast_enable":0} and the
// audio forms; with a port the send form to own:port.
std::string VideoCommand(const std::string& own, int port) {
    cJSON* v = cJSON_CreateObject();
    if (port == 0) cJSON_AddStringToObject(v, "source_ip", own.c_str());
    cJSON_AddStringToObject(v, "channel", "chn0");
    cJSON_AddStringToObject(v, "name", "main");
    cJSON_AddNumberToObject(v, "mcast_enable", port == 0 ? 0 : 1);
    if (port != 0) {
        cJSON_AddStringToObject(v, "mcast_ip", own.c_str());
        cJSON_AddNumberToObject(v, "mcast_port", port);
    }
    return JsonCommand("setMulticast", v);
}

std::string AudioCommand(const char* name, const std::string& own, int port) {
    cJSON* v = cJSON_CreateObject();
    cJSON_AddStringToObject(v, "name", name);
    cJSON_AddNumberToObject(v, "mcast_enable", port == 0 ? 0 : 1);
    if (port != 0) {
        cJSON_AddStringToObject(v, "mcast_ip", own.c_str());
        cJSON_AddNumberToObject(v, "mcast_port", port);
    }
    return JsonCommand("setAuMulticast", v);
}

void Send(UDPSocket& sock, const std::string& text) { sock.SendTo(text.data(), static_cast<long>(text.size())); }

void SendStops(const std::string& own) {
    UDPSocket group;
    group.CreateUDPClient(kControlGroup, static_cast<unsigned>(kEncoderPort), false, false);
    group.SetRevBuf(32);
    for (int round = 0; round < 3; ++round) {
        Send(group, VideoCommand(own, 0));
        Send(group, AudioCommand("hdmi0", own, 0));
        Send(group, AudioCommand("3.5mm", own, 0));
    }
}

}  // namespace

std::string CommandMap_Pelox::FullNodeLayer(const std::string& source, const std::string& url) const {
    std::string item;
    m_pelox->AddValueToItem(item, source);
    m_pelox->AddValueToItem(item, url);
    m_pelox->AddValueToItem(item, m_nodeX);
    m_pelox->AddValueToItem(item, m_nodeY);
    m_pelox->AddValueToItem(item, m_nodeW);
    m_pelox->AddValueToItem(item, m_nodeH);
    return item;
}

void CommandMap_Pelox::ApplyWindowsOf(const std::string& layer) {
    std::string line;
    m_pelox->AddItem(line, "SetWindows");
    m_pelox->AddItem(line, m_videoWallId);
    if (!layer.empty()) m_pelox->AddItem(line, layer);
    m_pelox->CreatePeloxStr(line);
    ApplyLine(line);
}

bool CommandMap_Pelox::ConnectHandler(std::vector<std::string> items) {
    if (items.size() > 2) {
        elog_e(kTag, "Pelox CMD Format Error!");
        return true;
    }
    const std::string own = Singleton<SoftwareConfig>::getInstance()->GetConfig(SoftwareConfig::kEth0Ip);
    UDPSocket local;
    local.CreateUDPClient(kLocalHost, static_cast<unsigned>(kHidSenderPort), false, false);
    local.SetRevBuf(32);
    if (items.size() == 1) {
        ApplyWindowsOf(std::string());
        if (!own.empty()) SendStops(own);
        Send(local, "details&" + own + "#0,0,0.0.0.0");
        return true;
    }
    const std::string& source = items[1];
    int port = StreamPort(own);
    std::vector<std::string> cur = m_pelox->GetPeloxItems(m_curWindows);
    if (cur.size() < 3) {
        ApplyWindowsOf(FullNodeLayer(source, "udp://" + source + ":" + num2str(port)));
    } else {
        // A layout is shown: the encoder sends to the port of its first layer.
        std::vector<std::string> v = m_pelox->GetPeloxValues(cur[2]);
        size_t colon = v.size() >= 2 ? v[1].rfind(':') : std::string::npos;
        if (colon != std::string::npos) {
            int q = str2int(v[1].substr(colon + 1));
            if (q > 0 && q <= 65535) port = q;  // else the node's own port: no encoder sends to another
        }
    }
    if (!own.empty()) SendStops(own);
    for (const std::string& text : {VideoCommand(own, port), AudioCommand("hdmi0", own, port),
                                    AudioCommand("3.5mm", own, port),
                                    std::string("{\"Type\":\"System\",\"Function\":\"insertIDR\",\"Value\":0}")})
        local.SendTo(source.c_str(), static_cast<unsigned>(kEncoderPort), text.data(), static_cast<long>(text.size()));
    Send(local, "relation&0,0," + own);
    Send(local, "details&" + own + "#0,0," + source);
    return true;
}

bool CommandMap_Pelox::ConnectRtspHandler(std::vector<std::string> items) {
    if (items.size() > 2) {
        elog_e(kTag, "Pelox CMD Format Error!");
        return true;
    }
    UDPSocket local;
    if (items.size() == 1) {
        ApplyWindowsOf(std::string());
        const std::string own = Singleton<SoftwareConfig>::getInstance()->GetConfig(SoftwareConfig::kEth0Ip);
        local.CreateUDPClient(kLocalHost, static_cast<unsigned>(kHidSenderPort), false, false);
        local.SetRevBuf(32);
        Send(local, "details&" + own + "#0,0,0.0.0.0");
        return true;
    }
    const std::string& source = items[1];
    ApplyWindowsOf(FullNodeLayer(source, "rtsp://" + source + "/0"));
    const std::string own = Singleton<SoftwareConfig>::getInstance()->GetConfig(SoftwareConfig::kEth0Ip);
    local.CreateUDPClient(kLocalHost, static_cast<unsigned>(kHidSenderPort), false, false);
    local.SetRevBuf(32);
    Send(local, "relation&0,0," + own);
    Send(local, "details&" + own + "#0,0," + source);
    return true;
}
