// What the Pelox command map shows, and how a restart builds it again from
// what it saved. For the stateful test: after any line, a program that
// starts afresh from the saved files must show what the line left.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Pelox.h"
#include "commandmap_pelox.h"
#include "global.h"
#include "hi35xx_comm_fun.h"
#include "media_pelox_save.h"
#include "signalsource.h"

namespace peloxstate {

inline std::string Rect(const hiRECT_S& r) {
    return std::to_string(r.s32X) + "," + std::to_string(r.s32Y) + "," + std::to_string(r.u32Width) + "," +
           std::to_string(r.u32Height);
}

// The wall, the window table, the sources that play, the audio-only
// sources, the transmit routes, the scenes, the client texts and the
// polling pause, as text: equal texts, equal walls and sound. Decoder
// channel numbers are left out (a restart may hand out others for the same
// urls); a window shows whether its channel's source plays its url.
inline std::string Shown(const CommandMap_Pelox& map) {
    std::ostringstream o;
    const hiSIZE_S size = map.WallSize();
    o << "wall " << map.VideoWallId() << " " << size.u32Width << "x" << size.u32Height << " node "
      << Rect(map.NodeRect());
    o << "\nwindows:";
    for (const auto& w : map.m_wndinfomap) {
        const WND_INFO_S& i = w.second;
        auto src = map.Signals().find(i.s32VdChn);
        const bool plays = i.s32VdChn >= 0 && src != map.Signals().end() && src->second->m_url == i.strUrl;
        o << " [" << w.first << " '" << i.strName << "' " << i.strUrl << (plays ? " plays" : " dark") << " dest "
          << Rect(i.stDest) << " crop " << Rect(i.stCrop) << "]";
    }
    std::vector<std::string> lines;
    for (const auto& s : map.Signals()) {
        const SignalSource& src = *s.second;
        if (src.m_url.empty()) continue;  // plays nothing
        lines.push_back(src.m_url + " " + src.m_protocol + (src.m_videoOn ? " video" : "") +
                        (src.m_audioOn ? " audio@" + std::to_string(src.m_mixSlot) : ""));
    }
    std::sort(lines.begin(), lines.end());
    o << "\nsignals:";
    for (const std::string& l : lines) o << " [" << l << "]";
    lines.clear();
    for (const SignalSource* a : map.AudioSources())
        lines.push_back(a->m_url + " " + a->m_protocol + (a->m_audioOn ? " on@" + std::to_string(a->m_mixSlot) : ""));
    std::sort(lines.begin(), lines.end());
    o << "\naudio sources:";
    for (const std::string& l : lines) o << " [" << l << "]";
    o << "\nmixed inputs " << AudioMixer().g_s32TotalAudioMixChn;
    lines.clear();
    for (const SignalSource* t : map.Transmits())
        lines.push_back(t->m_url + " " + t->m_protocol + " -> " + t->m_transmitUrl + " (" + t->m_transmit.ip + ":" +
                        std::to_string(t->m_transmit.port) + ")");
    std::sort(lines.begin(), lines.end());
    o << "\ntransmits:";
    for (const std::string& l : lines) o << " [" << l << "]";
    o << "\nscenes:";
    for (const auto& s : map.Scenes())
        o << " [" << s.first << " '" << s.second.strName << "' " << s.second.strWndCmd << " " << s.second.strAudCmd
          << "]";
    std::vector<std::pair<std::string, std::string>> clients(map.ClientInfo().begin(), map.ClientInfo().end());
    std::sort(clients.begin(), clients.end());
    o << "\nclients:";
    for (const auto& c : clients) o << " [" << c.first << ": " << c.second << "]";
    o << "\npolling pause " << map.PollPause();
    return o.str();
}

// The volume and the mixer weights, which are saved only by SaveAoMixWeight.
inline std::string Mix(const CommandMap_Pelox& map) {
    std::ostringstream o;
    o << "volume " << map.Volume() << " weights";
    for (float w : AudioMixer().g_vAudioMixWeight) o << " " << w;
    return o.str();
}

// One line as the control receive thread hands it over: false when it does
// not pass the format test or does not split into items.
inline bool Send(CommandMap_Pelox& map, const std::string& line) {
    Pelox pelox;
    if (!pelox.CheckPeloxFormat(line, true)) return false;
    std::vector<std::string> items = pelox.GetPeloxItems(line);
    if (items.empty()) return false;
    map.ProcessCmd(items[0], items);
    return true;
}

// The program ends and starts again: media.pelox is written as the
// auto-save writes it, everything that ran is gone, the mixer globals hold
// their start values, the constructor replays its files and the start-up
// replays media.pelox, scenes.polling and audiomix.weight. Nobody has sent
// a message to the new program while it starts.
inline void Restart(std::unique_ptr<CommandMap_Pelox>& map) {
    map->Keeper()->SavePelox();
    const std::string ip = ControlPeer().gClientIP;
    const int port = ControlPeer().gClientPort;
    ControlPeer().gClientIP[0] = '\0';
    ControlPeer().gClientPort = 0;
    map.reset();
    AudioMixer().g_vAudioMixWeight.assign(8, 1.0f);
    AudioMixer().g_s32TotalAudioMixChn = -1;
    Pipeline().gCmdLock = 0;
    map = std::make_unique<CommandMap_Pelox>();
    map->LoadInitialMediaPelox();
    snprintf(ControlPeer().gClientIP, sizeof ControlPeer().gClientIP, "%s", ip.c_str());
    ControlPeer().gClientPort = port;
}

// The random sequences to run: NODE_STATE_SEED=n names one, NODE_STATE_SEEDS=n
// the first n; else 1 to `count`.
struct Seeds {
    uint32_t first;
    uint32_t last;
};
inline Seeds SeedsToRun(uint32_t count) {
    auto number = [](const char* name) -> long {
        const char* text = std::getenv(name);
        return text == nullptr ? -1 : std::strtol(text, nullptr, 10);
    };
    const long one = number("NODE_STATE_SEED"), first_n = number("NODE_STATE_SEEDS");
    if (one >= 0) return {static_cast<uint32_t>(one), static_cast<uint32_t>(one)};
    return {1, first_n >= 0 ? static_cast<uint32_t>(first_n) : count};
}

// Pelox lines, good, bad and hostile, of every header of the table, drawn
// at random. Urls, layers, scene keys and client ids come from small sets
// so that lines meet each other's sources, layers and scenes. The wall is
// "5"; SetVideoWall now and then moves the node to wall "6" (and back).
class LineDraw {
public:
    explicit LineDraw(uint32_t seed, int reply_port) : rng_(seed), port_(std::to_string(reply_port)) {}

    std::string Next() {
        typedef std::string (LineDraw::*Form)();
        static const Form kForms[] = {
            &LineDraw::SetWindows, &LineDraw::SetWindows, &LineDraw::SetWindows, &LineDraw::SetWindows,
            &LineDraw::EditWindows, &LineDraw::EditWindows, &LineDraw::SetAudios, &LineDraw::SetAudios,
            &LineDraw::SetAudios, &LineDraw::SetTransmit, &LineDraw::SetTransmit, &LineDraw::Scenes,
            &LineDraw::Scenes, &LineDraw::Scenes, &LineDraw::Polling, &LineDraw::VideoWall, &LineDraw::MixWeight,
            &LineDraw::MixWeight, &LineDraw::Clients, &LineDraw::Connect, &LineDraw::Answering,
            &LineDraw::Answering, &LineDraw::Others, &LineDraw::Others, &LineDraw::Short,
        };
        return (this->*kForms[Pick(sizeof kForms / sizeof kForms[0])])();
    }

private:
    int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
    std::string One(std::initializer_list<std::string> texts) {
        return *(texts.begin() + Pick(static_cast<int>(texts.size())));
    }
    std::string N(int lo, int hi) { return std::to_string(lo + Pick(hi - lo + 1)); }
    static std::string Line(const std::vector<std::string>& items) {
        std::string s = "{";
        for (size_t i = 0; i < items.size(); ++i) s += (i ? ";" : "") + items[i];
        return s + "}";
    }
    // Mostly this node's wall; now and then another or a bad one.
    std::string Wall() { return Pick(10) ? "5" : One({"7", "-1", "", "05", "5 x"}); }
    // An item of the wrong form, size or range.
    std::string Hostile() {
        switch (Pick(14)) {
            case 0: return "";
            case 1: return "x";
            case 2: return ",";
            case 3: return "a,";
            case 4: return ",b";
            case 5: return "1,2,3,4,5,6,7,8,9,10,11,12";
            case 6: return std::string(3000, 'w');
            case 7: return "\"q;u}o{t\"";
            case 8: return "-99999999999999999999";
            case 9: return "1e300";
            case 10: return "a|b|c";
            case 11: return "0|,|";
            case 12: return "4294967296,-2147483649";
            default: return "\" | \"";
        }
    }
    std::string Num(int lo, int hi) {
        if (Pick(12)) return N(lo, hi);
        return One({"-1", "0", "x", "1048577", "99999999999", "-5", "2147483648", ""});
    }
    std::string Url() {
        if (Pick(14) == 0) return One({"bad://x", "", "rtsp://127.0.0.1:9/0", "udp://239.0.0.9"});
        return "udp://239.0.0." + N(1, 5) + ":5000";
    }
    std::string AudioUrl() { return Pick(3) ? Url() : "udp://239.1.1." + N(1, 2) + ":6000"; }
    std::string Layer() {
        if (Pick(12) == 0) return Hostile();
        const std::string ip = Pick(6) ? "n" + N(1, 3) : One({"IPC1", "x_predec", "", "a;b"});
        std::string item = ip + "," + Url() + "," + Num(0, 3000) + "," + Num(0, 1800) + "," + Num(1, 2400) + "," +
                           Num(1, 1400);
        switch (Pick(6)) {
            case 0: item += ",0," + Num(0, 1000) + "," + Num(0, 600) + "," + Num(1, 1920) + "," + Num(1, 1080); break;
            case 1: item += ",0,-1,-1,0,0"; break;
            case 2: item += ",0"; break;
            default: break;
        }
        return item;
    }
    std::string Key() { return "k" + N(1, 3); }
    std::string Address() { return Pick(4) ? "127.0.0.1," + port_ : One({"127.0.0.1", "10.9.9.9,1,2", "x,99999"}); }

    std::string SetWindows() {
        std::vector<std::string> items = {"SetWindows", Wall()};
        const int n = Pick(8) == 0 ? 0 : 1 + Pick(6);
        for (int i = 0; i < n; ++i) items.push_back(Layer());
        return Line(items);
    }
    std::string EditWindows() {
        const std::string header = One({"ReurlWindows", "ResizeWindows", "RecropWindows"});
        std::vector<std::string> items = {header, Wall()};
        const int n = 1 + Pick(2);
        for (int i = 0; i < n; ++i) {
            const std::string layer = Pick(8) ? N(0, 3) : One({"-1", "x", "4294967298", "99999999999"});
            if (Pick(10) == 0)
                items.push_back(Hostile());
            else if (header == "ReurlWindows")
                items.push_back(layer + ",n" + N(1, 3) + "," + Url());
            else
                items.push_back(layer + "," + Num(0, 1900) + "," + Num(0, 1000) + "," + Num(1, 1920) + "," +
                                Num(1, 1080));
        }
        return Line(items);
    }
    std::string SetAudios() {
        std::vector<std::string> items = {"SetAudios", Wall()};
        if (Pick(6) == 0) return Line(items);
        std::string values;
        const int n = 1 + Pick(3);
        for (int i = 0; i < n; ++i) {
            values += i ? "," : "";
            values += Pick(10) ? Num(0, 9) + "|" + AudioUrl() : One({"x", "1|2|3", "|", "-1|udp://239.0.0.1:5000"});
        }
        items.push_back(Pick(10) ? values : Hostile());
        if (Pick(8) == 0) items.push_back(Hostile());
        return Line(items);
    }
    std::string SetTransmit() {
        std::vector<std::string> items = {"SetTransmit", Wall()};
        const int n = Pick(6) == 0 ? 0 : 1 + Pick(3);
        for (int i = 0; i < n; ++i) {
            if (Pick(8) == 0) {
                items.push_back(Hostile());
                continue;
            }
            const std::string port = Pick(8) ? N(6000, 6002) : One({"0", "65536", "x", "99999999999"});
            items.push_back(Url() + "," + One({"udp", "rtp"}) + "://239.2.2." + N(1, 3) + ":" + port);
        }
        return Line(items);
    }
    std::string Scenes() {
        switch (Pick(9)) {
            case 0:
            case 1: return Line({"SaveScene", Wall(), Pick(8) ? Key() + "," + One({"one", "two", "", "a b"}) : Hostile()});
            case 2: return Line({"DeleteScene", Wall(), Pick(6) ? Key() + (Pick(2) ? "," + Key() : "") : Hostile()});
            case 3: return Line({"ClearScenes", Wall()});
            case 4:
            case 5: return Line({"CallScene", Wall(), Pick(8) ? Key() : Hostile()});
            case 6: return Line({"SetSceneState", Wall(), One({"-1", "0", "10", "x", "99999999999"})});
            case 7: return Line({"GetSceneState", Wall()});
            default: return Line({One({"GetScenes", "GetSceneNames"}), Wall()});
        }
    }
    std::string Polling() {
        switch (Pick(5)) {
            case 0: return Line({"SetScenesPolling", Wall(), "0"});
            case 1: return Line({"SetScenesPolling", Wall(), N(1, 5), Key() + "," + Key()});
            case 2: return Line({"SetScenesPolling", Wall(), One({"3", "-1", "x"}), Pick(2) ? Key() : Hostile()});
            default: return Line({"PauseScenesPolling", Wall(), One({"0", "1", "1", "7", "x", ""})});
        }
    }
    std::string VideoWall() {
        const std::string size = Pick(6) ? One({"3840,2160", "1920,1080", "3840,1080"}) : Hostile();
        const std::string rect =
            Pick(6) ? One({"0,0,1920,1080", "1920,0,1920,1080", "960,540,1920,1080"}) : Hostile();
        const std::string wall = Pick(4) ? "5" : "6";
        switch (Pick(6)) {
            case 0: return Line({"SetVideoWall", wall, size});
            case 1: return Line({"SetVideoWall", wall, size, rect, "x"});
            default: return Line({"SetVideoWall", wall, size, rect});
        }
    }
    std::string MixWeight() {
        switch (Pick(4)) {
            case 0: return Line({"SaveAoMixWeight"});
            case 1: return Line({"GetAoMixWeight"});
            default: {
                std::string values = "-1:" + One({"0", "-10", "6", "7", "-122", "x"});
                const int n = Pick(4);
                for (int i = 0; i < n; ++i)
                    values += "," + One({"0", "3", "7", "8", "-2", "x"}) + ":" + One({"0.5", "1", "0", "1.7", "-3", "x"});
                return Line({"SetAoMixWeight", Pick(10) ? values : Hostile()});
            }
        }
    }
    std::string Clients() {
        const std::string id = One({"c1", "c2", "c 3"});
        switch (Pick(6)) {
            case 0: return Line({"SaveClientInfo"});
            case 1: return Line({"SaveClientInfo", id});
            case 2: return Line({"SaveClientInfo", id + "," + One({"x", "", "p | q"}), "y"});
            case 3: return Line({"SaveClientInfo", Hostile()});
            case 4: return Line({"GetClientInfo", id});
            default: return Line({"SaveClientInfo", id + "," + One({"data", "1,2", "z"})});
        }
    }
    std::string Connect() {
        const std::string header = One({"Connect", "ConnectRtsp"});
        switch (Pick(4)) {
            case 0: return Line({header});
            case 1: return Line({header, "a", "b"});
            default: return Line({header, One({"127.0.0.1", "10.0.0.9", "x"})});
        }
    }
    // The headers that only answer, with good and bad forms.
    std::string Answering() {
        const std::string header = One({"GetWindows", "GetAudios", "GetTransmit"});
        switch (Pick(5)) {
            case 0: return Line({header, Wall(), Address()});
            case 1: return Line({header, Wall(), Address(), "x"});
            case 2: return Line({"GetSignalsState", Wall(), Pick(2) ? "0,1,16,-2,x" : Hostile()});
            case 3: return Line({One({"GetScene", "GetNodes", "GetNodes2"}), Wall(), Key()});
            default: return Line({header, Wall()});
        }
    }
    // File transfers (refused forms only: a transfer waits for its peer),
    // the subtitle relay, the level reports, SaveMedia, the lock frame and
    // an unknown header.
    std::string Others() {
        switch (Pick(9)) {
            case 0: return Line({"UploadFile", Wall(), One({"../x", "a/b", "."}), "127.0.0.1," + port_ + ",1024"});
            case 1: return Line({"UploadFile", Wall(), "f", One({"127.0.0.1," + port_ + ",4", "x", "127.0.0.1,0,1024"})});
            case 2: return Line({"DownloadFile", Wall(), One({"..", "a/b", "f"}), One({"x", "127.0.0.1,1,4", "1,2"})});
            case 3: return Line({"DeleteFiles"});
            case 4: return Line({"SubtitleOsd", Wall(), Pick(2) ? "0,0,40" : Hostile(), "0,#ff0000,1,left"});
            case 5: return Line({"GetAoData", One({"0", "200", "x", "-5"})});
            case 6: return Line({"SaveMedia", Wall()});
            case 7: return Line({"SetLockFrame", Wall(), One({"500", "-3", "x"})});
            default: return Line({One({"NoSuchHeader", "getnodes", "SetWindow"}), Wall()});
        }
    }
    // Headers with too few items, or whole lines of another form.
    std::string Short() {
        static const char* kHeaders[] = {"SetWindows", "ReurlWindows", "SetAudios", "SetTransmit", "SaveScene",
                                         "CallScene", "SetScenesPolling", "PauseScenesPolling", "SetVideoWall",
                                         "UploadFile", "GetSignalsState", "SetSceneState", "GetClientInfo"};
        switch (Pick(4)) {
            case 0: return "{" + std::string(kHeaders[Pick(13)]) + "}";
            case 1: return "{" + std::string(kHeaders[Pick(13)]) + ";5}";
            case 2: return One({"{}", "{;}", "{SetWindows;5;a\"b}", "{SetAudios;5;\"0|x\nq\"}", "SetWindows;5"});
            default: return "{SetWindows;5;" + std::string(17000, 'a') + "}";
        }
    }

    std::mt19937 rng_;
    std::string port_;
};

}  // namespace peloxstate
