// What the JSON command map shows, and the two ways it builds it again from
// what it saved: a "reload" replays media.json over the running state, a
// restart replays it into a program that starts afresh. For the stateful
// test and its fuzz target: after any command, both must show what the
// command left.
#pragma once

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cJSON.h"
#include "commandmap.h"
#include "global.h"
#include "hi35xx_comm_fun.h"
#include "signalsource.h"

namespace commandstate {

// What a source sends to the mixer as a listener hears it: the weight of
// its slot while its audio is on and the mixer runs and hears the slot (slot numbers alone may
// differ where a closed signal's slot was left empty).
inline std::string Mixed(CommandMap& cmd, bool audio, int slot) {
    if (!audio || slot < 0) return "";
    if (!cmd.MixerRunning()) return " slotted";
    const int inputs = AudioMixer().g_s32TotalAudioMixChn < 8 ? AudioMixer().g_s32TotalAudioMixChn.load() : 8;
    if (slot >= inputs) return " unheard";
    return " weight " + std::to_string(AudioMixer().g_vAudioMixWeight[static_cast<size_t>(slot)]);
}

// The window table, the signals, the audio-only sources, the decoder ranks
// and the mixer, as text: equal texts, equal walls and sound.
inline std::string Shown(CommandMap& cmd) {
    std::ostringstream o;
    o << "windows:";
    for (const auto& w : cmd.m_wndinfomap) {
        const WND_INFO_S& i = w.second;
        o << " [" << w.first << " chn " << i.s32VdChn << " dest " << i.stDest.s32X << "," << i.stDest.s32Y << ","
          << i.stDest.u32Width << "," << i.stDest.u32Height << " crop " << i.stCrop.s32X << "," << i.stCrop.s32Y << ","
          << i.stCrop.u32Width << "," << i.stCrop.u32Height << "]";
    }
    o << "\nsignals:";
    for (const auto& s : cmd.Signals()) {
        const SignalSource& src = *s.second;
        o << " [" << s.first << " url '" << src.m_url << "' " << src.m_protocol << (src.m_videoOn ? " video" : "")
          << (src.m_audioOn ? " audio" : "") << Mixed(cmd, src.m_audioOn, src.m_mixSlot);
        if (src.m_transmitOn) {
            o << " transmit " << src.m_transmit.protocol << "://" << src.m_transmit.ip << ":" << src.m_transmit.port
              << " len " << src.m_transmit.length << " pause " << src.m_transmit.sleep_us;
        }
        if (src.m_loopOn) o << " loop";
        o << " shows";
        for (const auto& v : const_cast<SignalSource&>(src).GetVoChnVector()) o << " " << v.first << "@" << v.second;
        o << "]";
    }
    o << "\naudio sources:";
    for (const SignalSource* a : cmd.AudioSources())
        o << " [" << a->m_url << " " << a->m_protocol << (a->m_audioOn ? " on" : "") << Mixed(cmd, a->m_audioOn, a->m_mixSlot)
          << "]";
    o << "\nranks:";
    for (int i = 0; i < 16; ++i) o << " " << Pipeline().gSignalPri[i];
    if (cmd.MixerRunning()) o << "\nmixer running";
    return o.str();
}

// One control text through the walk and the change count, as the control
// receive thread hands it over; false when the text is not JSON.
inline bool Send(CommandMap& cmd, const std::string& text) {
    JsonParse parse;
    parse.root_ = cJSON_Parse(text.c_str());
    if (parse.root_ == nullptr) return false;
    parse.ParsingJson(parse.root_);
    cmd.AutoSaveCommandCnt();
    cJSON_Delete(parse.root_);
    return true;
}

// The program ends and starts again: the saved state is written as the
// auto-save writes it, everything that ran is gone, the settings globals
// hold their start values and media.json is replayed. `sender` names the
// sender of what comes next (a new program has heard from nobody).
// What runs is gone: no signal, window or audio source, the decoder ranks
// and the mixer's globals at their start values (the saved state stays).
inline void ForgetWhatRuns(CommandMap& cmd) {
    cmd.ReleaseSignals();
    cmd.m_wndinfomap.clear();
    for (int i = 0; i < 16; ++i) Pipeline().gSignalPri[i] = i;
    AudioMixer().g_vAudioMixWeight.assign(8, 1.0f);
    AudioMixer().g_s32TotalAudioMixChn = -1;
}

inline void Restart(CommandMap& cmd, const std::string& sender) {
    cmd.SaveCommand();
    ForgetWhatRuns(cmd);
    cmd.MediaState()->ClearDocument();
    cmd.MediaState()->changeCnt = -1;
    cmd.BeginMessage((sender + " (start-up)").c_str(), 0);
    cmd.LoadInitialMediaJson();
    cmd.BeginMessage(sender.c_str(), 0);
}

// Control texts, good, bad and hostile, of the media Functions and of
// every other Function of the table, drawn at random. Signal ids, window
// channels and urls come from small sets so that commands meet each
// other's signals and windows.
class CommandDraw {
public:
    explicit CommandDraw(uint32_t seed) : rng_(seed) {}

    std::string Next() {
        switch (Pick(10)) {
            case 0:
            case 1: return Envelope("Video", "setSignalList", SignalList());
            case 2:
            case 3: return Envelope("Video", "setWindowList", WindowList(), WindowParams());
            case 4: return Envelope("Video", "closeSignalList", CloseSignals());
            case 5: return Envelope("Video", "closeWindowList", CloseWindows(), CloseParams());
            case 6: return Envelope("Video", "setSignalPriority", Ranks());
            case 7: return Envelope("Audio", "openAudio", Audio());
            case 8: return Envelope("System", OtherFunction(), Hostile());
            default: return Envelope(Pick(2) ? "Video" : "Audio", MediaFunction(), Hostile());
        }
    }

private:
    int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
    std::string N(int lo, int hi) { return std::to_string(lo + Pick(hi - lo + 1)); }
    std::string Id() { return Pick(8) == 0 ? Hostile() : N(-1, 4); }  // 4: no stream decoder of the fixture
    std::string Url() { return "\"pte://" + std::string(1, static_cast<char>('a' + Pick(3))) + "\""; }
    static std::string Envelope(const std::string& type, const std::string& function, const std::string& value,
                                const std::string& params = "") {
        return "{\"Type\":\"" + type + "\",\"Function\":\"" + function + "\"" +
               (params.empty() ? "" : ",\"Params\":" + params) + ",\"Value\":" + value + "}";
    }
    // A value of the wrong shape, size or range.
    std::string Hostile() {
        static const char* kValues[] = {"5", "\"x\"", "null", "true", "[]", "{}", "[1,\"a\",{},[]]", "1e300",
                                        "-99999999999999999999", "{\"signal_id\":\"zero\",\"vochn\":\"two\"}",
                                        "[{\"id\":\"1\"}]", "[[[[[[]]]]]]", "\"all\"", "[-1]", "-0.5"};
        return kValues[Pick(sizeof kValues / sizeof kValues[0])];
    }
    template <typename F>
    std::string ListOf(F element) {
        std::string s = "[";
        const int n = 1 + Pick(3);
        for (int i = 0; i < n; ++i) s += (i ? "," : "") + element();
        return s + "]";
    }
    std::string SignalList() {
        if (Pick(12) == 0) return "[]";
        return ListOf([this] {
            switch (Pick(8)) {
                case 0: return "{\"id\":" + Id() + "}";
                case 1: return "{\"id\":" + Id() + ",\"url\":" + Url() + ",\"protocol\":" + Hostile() + "}";
                case 2: return "{\"id\":" + Id() + ",\"url\":" + Hostile() + ",\"protocol\":\"pte\"}";
                case 3:
                    return "{\"id\":" + Id() + ",\"transmit\":{\"protocol\":\"udp\",\"ip\":\"239.9.9." + N(1, 3) +
                           "\",\"port\":" + (Pick(4) ? N(5000, 5002) : Hostile()) +
                           ",\"length\":1300,\"sleep_ms\":0},\"url\":" + Url() + ",\"protocol\":\"pte\"}";
                case 4:
                    return "{\"id\":" + Id() + ",\"transmit\":" + (Pick(2) ? "false" : Hostile()) +
                           ",\"url\":" + Url() + ",\"protocol\":\"pte\"}";
                case 5: return Hostile();
                default: return "{\"id\":" + Id() + ",\"url\":" + Url() + ",\"protocol\":\"pte\"}";
            }
        });
    }
    std::string Rect(bool layer) {
        if (Pick(8) == 0) return Hostile();
        auto num = [this](int lo, int hi) { return Pick(10) == 0 ? Hostile() : N(lo, hi); };
        return "{\"x\":" + num(0, 1900) + ",\"y\":" + num(0, 1000) + ",\"w\":" + num(1, 1920) + ",\"h\":" +
               num(1, 1080) + (layer ? ",\"pri\":" + num(0, 3) : "") + "}";
    }
    std::string WindowList() {
        if (Pick(12) == 0) return "[]";
        return ListOf([this] {
            if (Pick(10) == 0) return Hostile();
            std::string e = "{\"signal_id\":" + Id() + ",\"vochn\":" + (Pick(10) ? N(0, 5) : Hostile());
            if (Pick(6)) e += ",\"size\":" + Rect(true);
            if (Pick(6)) e += ",\"crop\":" + Rect(false);
            if (Pick(6) == 0)
                e += Pick(2) ? ",\"border\":{\"enable\":false}"
                             : ",\"border\":{\"enable\":true,\"color\":\"0xff00\",\"pixel\":" + N(1, 4) + "}";
            return e + "}";
        });
    }
    std::string WindowParams() {
        switch (Pick(6)) {
            case 0: return "{\"clear\":true}";
            case 1: return "{\"clear\":false}";
            case 2: return Hostile();
            default: return "";
        }
    }
    std::string CloseSignals() {
        static const char* kTexts[] = {"\"all\"", "\"multicast\"", "\"rtsp\"", "\"transmit\"", "\"bogus\""};
        if (Pick(3) == 0) return kTexts[Pick(5)];
        return ListOf([this] { return Id(); });
    }
    std::string CloseWindows() {
        if (Pick(5) == 0) return Pick(2) ? "\"all\"" : "\"bogus\"";
        return ListOf([this] { return Pick(8) ? N(0, 5) : Hostile(); });
    }
    std::string CloseParams() { return Pick(5) == 0 ? (Pick(2) ? "{\"update\":false}" : "{\"update\":true}") : ""; }
    std::string Ranks() {
        return ListOf([this] { return "{\"signal_id\":" + Id() + ",\"pri\":" + (Pick(6) ? N(0, 16) : Hostile()) + "}"; });
    }
    std::string Audio() {
        switch (Pick(8)) {
            case 0: return "{\"enable\":false}";
            case 1: return "{\"enable\":true,\"signal_id\":" + Id() + "}";
            case 2: return "{\"enable\":" + Hostile() + ",\"signal_id\":" + Id() + "}";
            case 3: return "{\"mix\":[{\"weight\":[0." + N(0, 9) + ",1," + Hostile() + "]}]}";
            case 4: return "{\"signal_id\":" + Id() + "}";
            case 5: return "{\"enable\":true}";
            default:
                return "{\"enable\":true,\"mix\":[{\"signal_id\":" + ListOf([this] { return Id(); }) +
                       ",\"weight\":[0." + N(0, 9) + ",0.5]}]}";
        }
    }
    std::string MediaFunction() {
        static const char* kMedia[] = {"setSignalList", "closeSignalList", "setWindowList", "closeWindowList",
                                       "setSignalPriority", "openAudio", "getAudioInfo"};
        return kMedia[Pick(7)];
    }
    // The Functions that do not make windows or signals: bad values only,
    // which must change nothing of the wall.
    std::string OtherFunction() {
        static const char* kOthers[] = {"setVdec", "setVenc", "setVencMuticast", "setVo", "setAudio", "setSnap",
                                        "setSubtitleOSD", "ctrlSubtitleOSD", "setBaseMap", "setBasicConfig",
                                        "setWhiteBalance", "setLogConfig", "getLog", "getAudioInfo", "removeFile",
                                        "operateReg", "setGpioReg", "setHdmiAoTest", "setUvcMcast", "noSuchFunction"};
        return kOthers[Pick(sizeof kOthers / sizeof kOthers[0])];
    }

    std::mt19937 rng_;
};

}  // namespace commandstate
