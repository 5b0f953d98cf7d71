// Signal, window and audio source commands of CommandMap ("setSignalList",
// "closeSignalList", "setWindowList", "closeWindowList",
// "setSignalPriority", "openAudio", "getAudioInfo"). None of the media
// commands answers; each one merges its effect into the saved media state.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "commandmap.h"
#include "commandmap_util.h"
#include "common.h"
#include "elog.h"
#include "global.h"
#include "hi35xx_comm_fun.h"
#include "himpp_master.h"
#include "signalsource.h"
#include "singleton.h"

using namespace cmdjson;

namespace {

// Error codes of the media commands' error replies (kErrFormat).
constexpr int kErrSignalId = 10;    // a signal id that names no stream decoder
constexpr int kErrWindowSize = 11;  // a negative window or crop size, a number outside its range,
                                    // a new window when the table is full
// The window table holds this many windows (of any output channels).
constexpr size_t kMaxWindows = 33;

// {"x","y","w","h"} (and "pri" when `layer` is given) all numbers.
bool ReadRect(const cJSON* object, hiRECT_S& rect, int* layer) {
    const char* names[] = {"x", "y", "w", "h", "pri"};
    double v[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < (layer != nullptr ? 5 : 4); ++i) {
        cJSON* n = Number(object, names[i]);
        if (n == nullptr) return false;
        v[i] = n->valuedouble;
    }
    rect.s32X = static_cast<HI_S32>(v[0]);
    rect.s32Y = static_cast<HI_S32>(v[1]);
    rect.u32Width = static_cast<HI_U32>(static_cast<long long>(v[2]));
    rect.u32Height = static_cast<HI_U32>(static_cast<long long>(v[3]));
    if (layer != nullptr) *layer = static_cast<int>(v[4]);
    return true;
}

// A size object whose "w" or "h" is a negative number.
bool NegativeSize(const cJSON* object) {
    for (const char* name : {"w", "h"}) {
        const cJSON* n = Number(object, name);
        if (n != nullptr && n->valuedouble < 0) return true;
    }
    return false;
}

// A size or crop object with a number outside its range (logged): a
// coordinate beyond kMaxWallPixels either way, a size above it, a layer
// ("pri") outside 0..kMaxLayer. Such a number would not fit the window
// record or the display's arithmetic.
constexpr double kMaxLayer = 65535;
bool GeometryOutOfRange(const cJSON* object) {
    struct Range {
        const char* name;
        double lo, hi;
    };
    static const Range kRanges[] = {{"x", -kMaxWallPixels, kMaxWallPixels},
                                    {"y", -kMaxWallPixels, kMaxWallPixels},
                                    {"w", 0, kMaxWallPixels},
                                    {"h", 0, kMaxWallPixels},
                                    {"pri", 0, kMaxLayer}};
    bool out = false;
    for (const Range& r : kRanges) {
        if (Number(object, r.name) != nullptr && NumberIn(object, r.name, r.lo, r.hi) == nullptr) out = true;
    }
    TakeRefused();  // answered with the window error, not left for a later acknowledgement
    return out;
}

// {"x","y","w","h"} (and "pri" when `layer` is given) of a rectangle.
cJSON* RectObject(const hiRECT_S& rect, const int* layer) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "x", rect.s32X);
    cJSON_AddNumberToObject(o, "y", rect.s32Y);
    cJSON_AddNumberToObject(o, "w", rect.u32Width);
    cJSON_AddNumberToObject(o, "h", rect.u32Height);
    if (layer != nullptr) cJSON_AddNumberToObject(o, "pri", *layer);
    return o;
}

// Replaces (or removes, for null) the member `name` of `object`.
void PutMember(cJSON* object, const char* name, cJSON* item) {
    if (item == nullptr)
        cJSON_DeleteItemFromObjectCaseSensitive(object, name);
    else if (cJSON_GetObjectItemCaseSensitive(object, name) != nullptr)
        cJSON_ReplaceItemInObjectCaseSensitive(object, name, item);
    else
        cJSON_AddItemToObject(object, name, item);
}

// Adds an applied element to the list of those to save; an earlier one of
// the same key (the same signal or window) is dropped, as its effect is.
void AddApplied(cJSON* applied, cJSON* element, const char* key) {
    const double k = cJSON_GetObjectItemCaseSensitive(element, key)->valuedouble;
    for (cJSON* e = applied->child; e != nullptr; e = e->next) {
        if (cJSON_GetObjectItemCaseSensitive(e, key)->valuedouble == k) {
            cJSON_Delete(cJSON_DetachItemViaPointer(applied, e));
            break;
        }
    }
    cJSON_AddItemToArray(applied, element);
}

bool HasElements(const cJSON* value) {
    return (cJSON_IsArray(value) || cJSON_IsObject(value)) && value->child != nullptr;
}

// Mixer weights from a "weight" array for the first `count` slots: numbers
// clamped to 0.0 .. 1.0, anything else (and positions past the array) 0.0.
void ApplyWeights(const cJSON* weight, int count) {
    if (count > static_cast<int>(AudioMixer().g_vAudioMixWeight.size())) count = static_cast<int>(AudioMixer().g_vAudioMixWeight.size());
    elog_d(kCmdTag, "audio mix weight(total: %d):", count);
    for (int i = 0; i < count; ++i) {
        float w = 0.0f;
        const cJSON* e = i < cJSON_GetArraySize(weight) ? cJSON_GetArrayItem(weight, i) : nullptr;
        if (cJSON_IsNumber(e)) w = e->valuedouble < 0.0 ? 0.0f : e->valuedouble > 1.0 ? 1.0f : static_cast<float>(e->valuedouble);
        AudioMixer().g_vAudioMixWeight[i] = w;
        elog_raw("%f | ", w);
    }
    elog_raw("\n");
}

// An "openAudio" selects at most this many sources (the mixer hears the
// first eight) and gives at most this many weights per array.
constexpr int kMaxMixSources = 16;

// The sizes of an "openAudio" Value stay within the mixer's bounds: the
// sources it names and the length of every weight array.
bool MixWithinBounds(const cJSON* value) {
    const cJSON* mix = Member(value, "mix");
    if (!cJSON_IsArray(mix)) return true;
    if (cJSON_GetArraySize(mix) > kMaxMixSources) return false;
    int sources = 0;
    const cJSON* element = nullptr;
    cJSON_ArrayForEach(element, mix) {
        for (const char* list : {"signal_id", "uri", "weight"}) {
            const cJSON* items = Member(element, list);
            if (!cJSON_IsArray(items)) continue;
            const int n = cJSON_GetArraySize(items);
            if (n > kMaxMixSources) return false;
            if (std::strcmp(list, "weight") != 0) sources += n;
        }
    }
    return sources <= kMaxMixSources;
}

}  // namespace

void CommandMap::CloseAllSignalWindows() {
    for (auto& entry : m_signalMap) {
        for (const auto& w : entry.second->GetVoChnVector()) entry.second->CloseWindow(w.first);
    }
}

void CommandMap::ReleaseSignals() {
    StopMixer();
    for (auto& entry : m_signalMap) delete entry.second;
    m_signalMap.clear();
    for (SignalSource* s : m_audioSources) delete s;
    m_audioSources.clear();
}

void CommandMap::DeleteSignal(std::map<int, SignalSource*>::iterator it) {
    m_mediaSave->ClearElement("setSignalList", it->second->GetVdChn());
    m_mediaSave->DropAudioSignal(it->first);
    delete it->second;
    m_signalMap.erase(it);
}

void CommandMap::StopMixer() {
    if (!Audio().gbAudioMixRun && m_mixTid == 0) return;
    Audio().gbAudioMixRun = 0;
    if (m_mixTid != 0) {
        // The mixer raises its run flag once it has started, so a mixer that
        // had not yet got so far would raise it again: clear it until the
        // thread has ended.
        for (;;) {
            timespec until;
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_nsec += 50 * 1000 * 1000;
            if (until.tv_nsec >= 1000000000) {
                until.tv_sec += 1;
                until.tv_nsec -= 1000000000;
            }
            if (pthread_timedjoin_np(m_mixTid, nullptr, &until) == 0) break;
            Audio().gbAudioMixRun = 0;
        }
    }
    m_mixTid = 0;
}

bool CommandMap::TransmitHandler(cJSON* transmit, SignalSource* source) {
    cJSON* protocol = Text(transmit, "protocol");
    cJSON* ip = Text(transmit, "ip");
    cJSON* port = Number(transmit, "port");
    if (protocol == nullptr) {
        elog_e(kCmdTag, "transmit->protocol Invalid format");
        return false;
    }
    if (ip == nullptr) {
        elog_e(kCmdTag, "transmit->ip Invalid format");
        return false;
    }
    if (port == nullptr) {
        elog_e(kCmdTag, "transmit->port Invalid format");
        return false;
    }
    if (port->valuedouble < 1 || port->valuedouble > kMaxPort) {
        elog_e(kCmdTag, "transmit->port %s outside 1-%s: refused", NumberText(port->valuedouble).c_str(),
               NumberText(kMaxPort).c_str());
        return false;
    }
    TRANSMIT_INFO_S& t = source->m_transmit;
    std::snprintf(t.protocol, sizeof t.protocol, "%s", protocol->valuestring);
    std::snprintf(t.ip, sizeof t.ip, "%s", ip->valuestring);
    t.port = static_cast<uint32_t>(Int(port));
    if (cJSON* length = Number(transmit, "length"))
        t.length = Int(length);
    else
        elog_w(kCmdTag, "transmit->length Invalid format");
    if (cJSON* ms = Number(transmit, "sleep_ms"))
        t.sleep_us = static_cast<uint32_t>(Int(ms)) * 1000u;
    else if (cJSON* us = Number(transmit, "sleep_us"))
        t.sleep_us = static_cast<uint32_t>(Int(us));
    else
        elog_w(kCmdTag, "transmit->sleep Invalid format");
    if (cJSON* loop = Member(transmit, "loop")) {
        if (cJSON_IsTrue(loop)) {
            source->m_loopOn = true;
        } else if (cJSON_IsFalse(loop)) {
            if (source->m_loopOn) source->CloseNetStream("multicast");
            source->m_loopOn = false;
        } else {
            elog_e(kCmdTag, "transmit->loop Invalid format");
        }
    }
    return true;
}

// The saved form of a signal as it stands: its id, the url and protocol it
// plays (once a protocol was stored) and its re-multicast. What a replay of
// it builds is the signal as it is now.
cJSON* CommandMap::SavedSignal(int id, const SignalSource& src) {
    cJSON* e = cJSON_CreateObject();
    cJSON_AddNumberToObject(e, "id", id);
    if (src.m_videoOn) {
        cJSON_AddStringToObject(e, "url", src.m_url.c_str());
        cJSON_AddStringToObject(e, "protocol", src.m_protocol.c_str());
    }
    if (src.m_transmitOn || src.m_loopOn) {
        const TRANSMIT_INFO_S& t = src.m_transmit;
        cJSON* tr = cJSON_CreateObject();
        cJSON_AddStringToObject(tr, "protocol", t.protocol);
        cJSON_AddStringToObject(tr, "ip", t.ip);
        cJSON_AddNumberToObject(tr, "port", t.port);
        cJSON_AddNumberToObject(tr, "length", static_cast<double>(t.length));
        cJSON_AddNumberToObject(tr, "sleep_us", t.sleep_us);
        cJSON_AddBoolToObject(tr, "loop", src.m_loopOn);
        cJSON_AddItemToObject(e, "transmit", tr);
    }
    return e;
}

bool CommandMap::SetSignalsHandler(cJSON* value) {
    if (!HasElements(value)) return RunWithText(&CommandMap::CloseSignalsHandler, "closeSignalList", "\"all\"");
    if (!m_mediaSave->HasRoomFor("setSignalList", value)) return false;

    // What is saved is what was applied: an element whose id is refused is
    // left out, one of which a member was refused is saved as the signal
    // now stands (a replay of the element as sent would differ from it).
    cJSON* applied = cJSON_CreateArray();
    cJSON* element = nullptr;
    cJSON_ArrayForEach(element, value) {
        cJSON* id = Number(element, "id");
        if (id == nullptr) {
            elog_e(kCmdTag, "can't find  signals' keyword - 'id'.");
            continue;
        }
        // A signal id names its stream decoder (-1: a signal without one).
        if (Int(id) != -1 && !IsStreamDecoder(static_cast<unsigned>(Int(id)))) {
            elog_e(kCmdTag, "signals->id %d is outside 0..%d (the stream decoders)", Int(id),
                   StreamDecoderCount() - 1);
            ACK(kErrFormat, kErrSignalId, m_function.c_str());
            continue;
        }
        const int sid = Int(id);
        SignalSource*& src = m_signalMap[sid];
        if (src == nullptr) src = new SignalSource(static_cast<unsigned>(sid));
        bool whole = id->valuedouble == sid;  // an id of 0.5 is saved as the 0 it names

        cJSON* transmit = Member(element, "transmit");
        if (transmit == nullptr || cJSON_IsFalse(transmit) || cJSON_IsNull(transmit)) {
            if (src->m_transmitOn) src->DeleteTransmit();
            if (src->m_loopOn) {
                src->CloseNetStream("multicast");
                src->m_loopOn = false;
            }
        } else if (TransmitHandler(transmit, src)) {
            src->InitTransmit();
        } else {
            elog_e(kCmdTag, "signals->transmit Invalid format");
            whole = false;
        }

        // The url and the protocol are checked before the signal's players
        // are touched: a refused pair leaves the signal playing what it did.
        cJSON* url = Member(element, "url");
        cJSON* protocol = nullptr;
        if (url == nullptr) {
            elog_e(kCmdTag, "can't find  signals' keyword - 'url'.");
        } else if (!cJSON_IsString(url) || url->valuestring == nullptr) {
            elog_e(kCmdTag, "signals->url Invalid format");
        } else if ((protocol = Text(element, "protocol")) == nullptr) {
            elog_e(kCmdTag, "signals->protocol Invalid format");
        }
        if (protocol == nullptr) {
            AddApplied(applied, SavedSignal(sid, *src), "id");
            continue;
        }
        const std::string new_url = url->valuestring;
        // A new url ends the signal's part in the audio selection.
        if (!src->m_url.empty() && src->m_url != new_url && src->m_audioOn) m_mediaSave->DropAudioSignal(sid);
        // The protocol given is the signal's from now on; an unchanged url
        // goes on playing under the one it was opened with.
        src->Play(new_url, protocol->valuestring, [src, &new_url] {
            src->m_videoOn = true;
            if (src->m_loopOn) {
                char loop[64] = {0};
                std::snprintf(loop, sizeof loop, "%s://%s:%d@%ld", src->m_transmit.protocol, src->m_transmit.ip,
                              static_cast<int>(src->m_transmit.port), src->m_transmit.length);
                if (src->m_transmitUrl.empty()) {
                    src->PlayNetStream(loop, "multicast");
                } else if (src->m_transmitUrl != loop) {
                    src->CloseNetStream("multicast");
                    usleep(1);
                    src->PlayNetStream(loop, "multicast");
                }
                src->m_transmitUrl = loop;
            }
            if (new_url != src->m_url) elog_d(kCmdTag, "url is diff(%s -> %s)", src->m_url.c_str(), new_url.c_str());
        });
        AddApplied(applied, whole ? cJSON_Duplicate(element, 1) : SavedSignal(sid, *src), "id");
    }
    if (cJSON_GetArraySize(applied) > 0) m_mediaSave->SmartCopy("setSignalList", m_type.c_str(), applied);
    cJSON_Delete(applied);
    b_wnd_changed_ = true;
    return true;
}

bool CommandMap::CloseSignalsHandler(cJSON* value) {
    if (cJSON_IsString(value) && value->valuestring != nullptr) {
        const std::string what = value->valuestring;
        if (what == "all") {
            for (auto it = m_signalMap.begin(); it != m_signalMap.end();) {
                auto next = std::next(it);
                if (it->second->GetVdChn() != -1) DeleteSignal(it);
                it = next;
            }
            RunWithText(&CommandMap::CloseWindowsHandler, "closeWindowList", "\"all\"");
        } else if (what == "multicast" || what == "rtsp" || what == "transmit") {
            for (auto it = m_signalMap.begin(); it != m_signalMap.end();) {
                auto next = std::next(it);
                const bool hit = what == "transmit" ? it->second->m_transmitOn : it->second->m_protocol == what;
                if (hit) {
                    elog_d(kCmdTag, "(iter->second)->GetVdChn(): %d", it->second->GetVdChn());
                    DeleteSignal(it);
                }
                it = next;
            }
        } else {
            elog_e(kCmdTag, "closeSignalList->Value Invalid format.");
        }
    } else if (cJSON_IsArray(value)) {
        cJSON* element = nullptr;
        cJSON_ArrayForEach(element, value) {
            if (!cJSON_IsNumber(element)) continue;
            const int v = Int(element);
            auto it = m_signalMap.find(v);
            if (it != m_signalMap.end()) {
                m_mediaSave->ClearElement("setSignalList", v);
                m_mediaSave->DropAudioSignal(v);
                for (const auto& w : it->second->GetVoChnVector()) {
                    char text[24];
                    std::snprintf(text, sizeof text, "[%u]", w.first);
                    RunWithText(&CommandMap::CloseWindowsHandler, "closeWindowList", text);
                }
                delete it->second;
                m_signalMap.erase(it);
            }
            for (auto w = m_wndinfomap.begin(); w != m_wndinfomap.end();) {
                if (w->second.s32VdChn == v)
                    w = m_wndinfomap.erase(w);
                else
                    ++w;
            }
        }
    }
    b_wnd_changed_ = true;
    return true;
}

namespace {

// The output channel shows src alone from now on: another signal that
// showed it lets it go (it would go on feeding the window). The window's
// layer as it is shown, for a size not given (0 when none shows it).
int TakeOutputChannel(const std::map<int, SignalSource*>& signals, SignalSource* src, unsigned vochn) {
    int kept_layer = 0;
    for (const auto& other : signals) {
        auto shown = other.second->GetVoChnVector();
        auto s = shown.find(vochn);
        if (s == shown.end()) continue;
        kept_layer = static_cast<int>(s->second);
        if (other.second != src) other.second->CloseWindow(vochn);
    }
    return kept_layer;
}

// The rectangle of the window's member name ("size", with its layer, or
// "crop"); false, logged, when it is missing or not a rectangle.
bool ReadWindowRect(cJSON* element, const char* name, hiRECT_S& rect, int* layer) {
    cJSON* member = Member(element, name);
    if (!cJSON_IsObject(member)) {
        elog_e(kCmdTag, "signals->windows->%s Invalid format", name);
        return false;
    }
    if (!ReadRect(member, rect, layer)) {
        elog_e(kCmdTag, "signals->windows->%s->* Invalid format", name);
        return false;
    }
    return true;
}

// The window's "size": src shows the window there, closed first when it
// showed it at another layer. True when taken.
bool ApplyWindowSize(cJSON* element, SignalSource* src, unsigned vochn, WND_INFO_S& wnd) {
    hiRECT_S rect;
    int layer = 0;
    if (!ReadWindowRect(element, "size", rect, &layer)) return false;
    auto shown = src->GetVoChnVector();
    auto s = shown.find(vochn);
    if (s != shown.end() && s->second != static_cast<unsigned>(layer)) src->CloseWindow(vochn);
    src->OpenWindow(vochn, rect, static_cast<unsigned>(layer));
    wnd.stDest = rect;
    return true;
}

// The window's "crop" of the source picture. True when taken.
bool ApplyWindowCrop(cJSON* element, SignalSource* src, unsigned vochn, WND_INFO_S& wnd) {
    hiRECT_S rect;
    if (!ReadWindowRect(element, "crop", rect, nullptr)) return false;
    src->OpenWindow(vochn, rect, 100);
    wnd.stCrop = rect;
    return true;
}

// The window's "border", when given: off, or on with its colour and width.
// False when it was refused.
bool ApplyWindowBorder(cJSON* element, unsigned vochn) {
    cJSON* border = Member(element, "border");
    if (!cJSON_IsObject(border)) return true;
    cJSON* enable = Bool(border, "enable");
    if (enable == nullptr) {
        elog_e(kCmdTag, "signals->windows->border->* Invalid format");
        return false;
    }
    if (cJSON_IsFalse(enable)) {
        Singleton<HimppMaster>::getInstance()->SetVpssBorder(static_cast<int>(vochn), false, 0, 2, 0);
        return true;
    }
    cJSON* color = Text(border, "color");
    cJSON* pixel = Number(border, "pixel");
    if (color == nullptr || pixel == nullptr) {
        elog_e(kCmdTag, "signals->windows->border->color or pixel Invalid format");
        return false;
    }
    unsigned rgb = static_cast<unsigned>(std::strtoul(color->valuestring, nullptr, 16));
    Singleton<HimppMaster>::getInstance()->SetVpssBorder(static_cast<int>(vochn), true, rgb,
                                                         static_cast<unsigned>(Int(pixel)), 0);
    return true;
}

}  // namespace

std::map<int, SignalSource*>::iterator CommandMap::WindowSignal(cJSON* element, unsigned* vochn_out) {
    const auto none = m_signalMap.end();
    cJSON* sid = Number(element, "signal_id");
    if (sid == nullptr) {
        elog_e(kCmdTag, "can't find  windows' keyword - 'signal_id'.");
        return none;
    }
    auto it = m_signalMap.find(Int(sid));
    if (it == none) {
        elog_e(kCmdTag, "can't find corresponding 'signal_id'");
        return none;
    }
    cJSON* vochn_item = Number(element, "vochn");
    if (vochn_item == nullptr || Int(vochn_item) < 0) {
        elog_e(kCmdTag, "signals->windows->vochn Invalid format");
        return none;
    }
    const unsigned vochn = static_cast<unsigned>(Int(vochn_item));
    if (NegativeSize(Member(element, "size")) || NegativeSize(Member(element, "crop"))) {
        elog_e(kCmdTag, "signals->windows[%u]: a negative size is refused", vochn);
        ACK(kErrFormat, kErrWindowSize, m_function.c_str());
        return none;
    }
    if (GeometryOutOfRange(Member(element, "size")) || GeometryOutOfRange(Member(element, "crop"))) {
        ACK(kErrFormat, kErrWindowSize, m_function.c_str());
        return none;
    }
    // A window the full table cannot take is refused before the wall shows
    // it: the wall, the table and media.json keep to one layout.
    if (m_wndinfomap.find(vochn) == m_wndinfomap.end() && m_wndinfomap.size() >= kMaxWindows) {
        elog_e(kCmdTag, "signals->windows[%u]: the window table holds %zu windows: refused", vochn, kMaxWindows);
        ACK(kErrFormat, kErrWindowSize, m_function.c_str());
        return none;
    }
    *vochn_out = vochn;
    return it;
}

cJSON* CommandMap::ApplyWindow(cJSON* element, int signal_id, SignalSource* src, unsigned vochn) {
    WND_INFO_S wnd;
    auto old = m_wndinfomap.find(vochn);
    const bool had = old != m_wndinfomap.end();
    if (had) wnd = old->second;  // a rectangle not given stays as it was
    const int kept_layer = TakeOutputChannel(m_signalMap, src, vochn);
    const bool size_ok = ApplyWindowSize(element, src, vochn, wnd);
    const bool crop_ok = ApplyWindowCrop(element, src, vochn, wnd);
    const bool border_ok = ApplyWindowBorder(element, vochn);
    // A rectangle not given, or refused, is the one the window had: the
    // signal shows the window there (a window new to it included).
    auto set = [had](const hiRECT_S& r) { return had && r.u32Width != 0 && r.u32Height != 0; };
    if (!size_ok && set(wnd.stDest)) src->OpenWindow(vochn, wnd.stDest, static_cast<unsigned>(kept_layer));
    if (!crop_ok && set(wnd.stCrop)) src->OpenWindow(vochn, wnd.stCrop, 100);
    wnd.s32Format = 0;
    wnd.s32Layer = static_cast<int32_t>(vochn);
    wnd.s32VdChn = src->GetVdChn();
    wnd.strName.clear();
    wnd.strUrl.clear();
    m_wndinfomap[vochn] = wnd;
    cJSON* saved = cJSON_Duplicate(element, 1);
    PutMember(saved, "signal_id", cJSON_CreateNumber(signal_id));  // the numbers as taken
    PutMember(saved, "vochn", cJSON_CreateNumber(vochn));
    // A rectangle the window never had (none given yet) is left out.
    if (!size_ok) PutMember(saved, "size", set(wnd.stDest) ? RectObject(wnd.stDest, &kept_layer) : nullptr);
    if (!crop_ok) PutMember(saved, "crop", set(wnd.stCrop) ? RectObject(wnd.stCrop, nullptr) : nullptr);
    if (!border_ok) PutMember(saved, "border", nullptr);
    return saved;
}

bool CommandMap::SetWindowsHandler(cJSON* value) {
    // "clear": the command gives the whole layout. Windows it does not list
    // leave the table, so the wall shows the background where they were.
    if (m_clear) {
        CloseAllSignalWindows();
        m_wndinfomap.clear();
    }
    if (!HasElements(value)) {
        CloseAllSignalWindows();
        m_wndinfomap.clear();
        m_mediaSave->SmartClearJsonModule("setWindowList", -1);
        b_wnd_changed_ = true;
        return true;
    }
    if (!m_mediaSave->HasRoomFor("setWindowList", value)) return false;
    // What is saved is what the table took: a refused window is left out,
    // and a window of which a rectangle or the border was refused is saved
    // with the rectangles the table holds for it.
    cJSON* applied = cJSON_CreateArray();
    cJSON* element = nullptr;
    cJSON_ArrayForEach(element, value) {
        unsigned vochn = 0;
        auto it = WindowSignal(element, &vochn);
        if (it == m_signalMap.end()) continue;
        AddApplied(applied, ApplyWindow(element, it->first, it->second, vochn), "vochn");
    }
    // Under "clear" the saved list is the list on the wall: a window taken
    // off stays off after a restart.
    if (cJSON_GetArraySize(applied) > 0)
        m_mediaSave->SmartCopy("setWindowList", m_type.c_str(), applied, m_clear);
    else if (m_clear)
        m_mediaSave->SmartClearJsonModule("setWindowList", -1);
    cJSON_Delete(applied);
    b_wnd_changed_ = true;
    return true;
}

bool CommandMap::CloseWindowsHandler(cJSON* value) {
    if (cJSON_IsString(value) && value->valuestring != nullptr) {
        if (std::strcmp(value->valuestring, "all") == 0) {
            CloseAllSignalWindows();
            m_wndinfomap.clear();
            m_mediaSave->SmartClearJsonModule("setWindowList", -1);
        } else {
            elog_e(kCmdTag, "closeWindoewsList->Value Invalid format.");
        }
    } else if (cJSON_IsArray(value)) {
        cJSON* element = nullptr;
        cJSON_ArrayForEach(element, value) {
            if (!cJSON_IsNumber(element)) continue;
            const int v = Int(element);
            for (auto& entry : m_signalMap) {
                auto shown = entry.second->GetVoChnVector();
                if (v >= 0 && shown.count(static_cast<unsigned>(v)) != 0) {
                    entry.second->CloseWindow(static_cast<unsigned>(v));
                    m_mediaSave->SmartClearJsonModule("setWindowList", v);
                }
            }
            // The window leaves the saved layout with the table, shown by a
            // signal or not (a replay would bring it back).
            if (v >= 0 && m_wndinfomap.erase(static_cast<unsigned>(v)) != 0) m_mediaSave->ClearElement("setWindowList", v);
        }
    }
    if (m_update) b_wnd_changed_ = true;
    m_update = true;
    return true;
}

bool CommandMap::SetSignalPriorityHandler(cJSON* value) {
    if (!m_mediaSave->HasRoomFor("setSignalPriority", value)) return false;
    cJSON* element = nullptr;
    if (cJSON_IsArray(value)) {
        cJSON_ArrayForEach(element, value) {
            cJSON* sid = Number(element, "signal_id");
            cJSON* pri = Number(element, "pri");
            if (sid != nullptr && pri != nullptr && Int(pri) >= 0 && Int(pri) <= 15) Pipeline().gSignalPri[Int(pri)] = Int(sid);
        }
    }
    // The ranks as they now stand (those that differ from the start-up
    // order): the command sets ranks one by one, so a replay of the last
    // Value alone would lose the ranks set before it.
    cJSON* ranks = cJSON_CreateArray();
    for (int pri = 0; pri < 16; ++pri) {
        if (Pipeline().gSignalPri[pri] == pri) continue;
        cJSON* e = cJSON_CreateObject();
        cJSON_AddNumberToObject(e, "signal_id", Pipeline().gSignalPri[pri]);
        cJSON_AddNumberToObject(e, "pri", pri);
        cJSON_AddItemToArray(ranks, e);
    }
    if (cJSON_GetArraySize(ranks) > 0)
        m_mediaSave->SmartCopy("setSignalPriority", m_type.c_str(), ranks);
    else
        m_mediaSave->SmartClearJsonModule("setSignalPriority", -1);
    cJSON_Delete(ranks);
    return true;
}

bool CommandMap::OpenAudioHandler(cJSON* value) {
    cJSON* mix = Member(value, "mix");
    if (!MixWithinBounds(value)) {
        elog_e(kCmdTag, "openAudio: more than %d sources or weights: refused", kMaxMixSources);
        return false;
    }
    // Weights only: a "mix" whose first element carries "weight" alone.
    cJSON* first = cJSON_IsArray(mix) ? mix->child : nullptr;
    if (Member(value, "signal_id") == nullptr && Member(value, "uri") == nullptr && first != nullptr &&
        Member(first, "weight") != nullptr && Member(first, "signal_id") == nullptr && Member(first, "uri") == nullptr) {
        if (AudioMixer().g_s32TotalAudioMixChn < 1) {
            elog_w(kCmdTag, "There are no audio channels that can be mixed!");
            return false;
        }
        cJSON* weight = Member(first, "weight");
        if (cJSON_IsArray(weight)) {
            // The array goes into each saved mix element (at most kMaxMixSources).
            if (!m_mediaSave->HasRoomFor("openAudio", weight, kMaxMixSources)) return false;
            ApplyWeights(weight, AudioMixer().g_s32TotalAudioMixChn);
            m_mediaSave->ReplaceAudioWeight(weight, "openAudio");
            return true;
        }
    }

    if (!m_mediaSave->HasRoomFor("openAudio", value)) return false;
    // A command that cannot be carried out is refused before the audio is
    // touched: what plays, and what a restart plays, stay as they were.
    cJSON* enable = Member(value, "enable");
    if (!cJSON_IsBool(enable)) {
        elog_e(kCmdTag, "signals->audio Invalid format");
        return true;
    }
    cJSON* sid = Number(value, "signal_id");
    if (cJSON_IsTrue(enable) && sid != nullptr && m_signalMap.count(Int(sid)) == 0) {
        elog_e(kCmdTag, "can't find corresponding 'signal_id'");
        return false;
    }
    for (auto& entry : m_signalMap) {
        entry.second->m_audioOn = false;
        entry.second->m_unmuteOnce = true;
        entry.second->m_mixSlot = -1;
    }
    for (SignalSource* s : m_audioSources) delete s;
    m_audioSources.clear();
    StopMixer();
    std::shared_ptr<HimppMaster> hm = Singleton<HimppMaster>::getInstance();
    hm->AudioOutReset(64001);  // the current sample rate

    if (!cJSON_IsTrue(enable)) {
        if (cJSON_IsFalse(enable)) m_mediaSave->SmartClearJsonModule("openAudio", -1);
        return true;
    }

    // An audio-only source for a URL, in decoder channel `chn`.
    auto audio_source = [this](const char* uri, unsigned chn, int slot) {
        SignalSource* s = new SignalSource(chn);
        m_audioSources.push_back(s);
        s->m_audioOn = true;
        s->m_mixSlot = slot;
        s->Play(uri);
    };
    cJSON* uri = Text(value, "uri");
    // The Value as saved: a mix lists only the signals that took a slot (an
    // id that names no signal now would take one in a replay once the
    // signal exists).
    cJSON* saved = cJSON_Duplicate(value, 1);
    if (sid != nullptr) {
        m_signalMap.at(Int(sid))->m_audioOn = true;
    } else if (uri != nullptr) {
        audio_source(uri->valuestring, 0, -1);
    } else if (cJSON_IsArray(mix)) {
        hm->SetAudioMute(HI_TRUE, HI_FALSE, AUDIO_FADE_RATE_128, AUDIO_FADE_RATE_128);
        int n = 0;
        int index = 0;  // of the element in "mix"
        cJSON* element = nullptr;
        cJSON_ArrayForEach(element, mix) {
            cJSON* ids = Member(element, "signal_id");
            cJSON* e = nullptr;
            if (cJSON_IsArray(ids)) {
                cJSON* taken = cJSON_CreateArray();
                cJSON_ArrayForEach(e, ids) {
                    if (!cJSON_IsNumber(e)) continue;
                    auto it = m_signalMap.find(Int(e));
                    if (it == m_signalMap.end()) continue;
                    it->second->m_mixSlot = n++;
                    it->second->m_audioOn = true;
                    cJSON_AddItemToArray(taken, cJSON_CreateNumber(it->first));
                }
                cJSON* saved_mix = cJSON_GetObjectItemCaseSensitive(saved, "mix");
                PutMember(cJSON_GetArrayItem(saved_mix, index), "signal_id", taken);
            }
            ++index;
            cJSON* uris = Member(element, "uri");
            if (cJSON_IsArray(uris)) {
                unsigned k = 0;
                cJSON_ArrayForEach(e, uris) {
                    if (!cJSON_IsString(e) || e->valuestring == nullptr) continue;
                    audio_source(e->valuestring, k++, n++);
                }
            }
            cJSON* weight = Member(element, "weight");
            if (cJSON_IsArray(weight)) ApplyWeights(weight, n < 8 ? n : 8);
        }
        if (!Audio().gbAudioMixRun && m_mixTid == 0) {
            AudioMixer().g_s32TotalAudioMixChn = n < 8 ? n : 8;
            m_mixTid = CreateThread(HI35xx_AUDIO_MixProc, 50, SCHED_FIFO, false, nullptr, "audio-mix");
        }
        hm->SetAudioMute(HI_FALSE, HI_FALSE, AUDIO_FADE_RATE_128, AUDIO_FADE_RATE_128);
    } else {
        elog_e(kCmdTag, "openAudio->Value Invalid format.");
    }
    m_mediaSave->SmartCopy("openAudio", m_type.c_str(), saved);
    cJSON_Delete(saved);
    return true;
}

bool CommandMap::GetAudioInfoHandler(cJSON* value) {
    cJSON* sid = Number(value, "signal_id");
    if (sid == nullptr) return true;
    auto it = m_signalMap.find(Int(sid));
    if (it == m_signalMap.end()) return true;
    AUDIO_INFO_S info = it->second->GetAudioInfo();
    cJSON* reply = cJSON_CreateObject();
    cJSON_AddStringToObject(reply, "Type", m_type.c_str());
    cJSON_AddStringToObject(reply, "Function", m_function.c_str());
    cJSON* v = cJSON_AddObjectToObject(reply, "Value");
    cJSON_AddBoolToObject(v, "status", info.status != 0);
    cJSON_AddStringToObject(v, "type", info.type == 202 ? "aac" : "g711a");
    cJSON_AddNumberToObject(v, "sample", info.sample);
    cJSON_AddNumberToObject(v, "nchannel", info.nchannel);
    char* text = cJSON_PrintUnformatted(reply);
    LetMeTellYou(text);
    cJSON_free(text);
    cJSON_Delete(reply);
    return true;
}
