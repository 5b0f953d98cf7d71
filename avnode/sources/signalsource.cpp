// SignalSource: construction and destruction, opening and closing streams,
// the window bookkeeping and the decoder load test. The video path, the
// audio path and the re-multicast are in signalsource_video.cpp,
// signalsource_audio.cpp and signalsource_transmit.cpp.
#include "signalsource.h"

#include <cstdio>
#include <cstring>

#include "global.h"
#include "hi35xx_comm_fun.h"
#include "himpp_master.h"
#include "mpp_aac.h"
#include "player_multicast.h"
#include "player_rtp.h"
#include "player_rtsp.h"
#include "signalsource_log.h"
#include "singleton.h"

// Shown windows per decoder channel: the display's window refresh fills it,
// the sources read it (all zero, no windows, in programs without a display).
std::atomic<int> vdec_win_num[16] = {};
std::atomic<unsigned> vdec_restarts[16] = {};

SignalSource::SignalSource(unsigned int vdchn) : m_vdchn(vdchn) {
    m_transmit.length = 1300;
    m_rtsp = std::make_shared<player_rtsp>();
    m_multicast = std::make_shared<player_multicast>();
    m_rtp = std::make_shared<player_rtp>();

    AACDEC_VERSION_S ver;
    memset(&ver, 0, sizeof(ver));
    HI_AACDEC_GetVersion(&ver);
    ver.aVersion[sizeof(ver.aVersion) - 1] = 0;
    printf("\n**************************\n");
    printf(">>> HI_AACDEC version: %s\n\n", reinterpret_cast<const char*>(ver.aVersion));
    printf("**************************\n");
    if (m_aac.handle == nullptr) {
        m_aac.handle = AACInitDecoder(AACDEC_ADTS);
        if (m_aac.handle == nullptr) printf("AACInitDecoder failed!\n");
    }
}

SignalSource::~SignalSource() {
    m_videoOn = false;
    m_audioOn = false;
    const std::map<unsigned int, unsigned int> windows = m_voChns;
    for (const auto& w : windows) CloseWindow(w.first);
    if (m_loopOn) {
        CloseNetStream("multicast");
        m_loopOn = false;
    }
    if (!m_closed) CloseNetStream("");
    if (m_transmitOn) DeleteTransmit();
    // Each player's disposal stops what still runs and waits for its
    // threads; done before the decoder goes, so that no callback still in
    // flight can reach a freed decoder.
    m_rtsp.reset();
    m_multicast.reset();
    m_rtp.reset();
    if (m_aac.handle != nullptr) {
        AACFreeDecoder(m_aac.handle);
        m_aac.handle = nullptr;
    }
    SS_D("~SignalSource: VdChn[%d], Url[%s]", static_cast<int>(m_vdchn), m_url.c_str());
}

std::string SignalSource::ProtocolOfUrl(const std::string& url, bool audio_only) {
    const std::string scheme = url.substr(0, url.find(':'));
    if (scheme == "rtsp") return "rtsp";
    if (audio_only) return "audio";
    if (scheme == "udp") return "multicast";
    return std::string();
}

bool SignalSource::Play(const std::string& url, const std::string& protocol,
                        const std::function<void()>& before_open) {
    if (!m_url.empty() && m_url != url) {
        // Another url: its stream ends here, and what the source took of it
        // (its audio) with it; the source stays a source of video or not.
        const bool video = m_videoOn;
        CloseNetStream("");
        m_videoOn = video;
    }
    m_protocol = protocol.empty() ? ProtocolOfUrl(url, !m_videoOn) : protocol;
    if (before_open) before_open();
    if (url == m_url) return true;  // plays already
    const bool played = PlayNetStream(url, "");
    m_url = url;
    return played;
}

bool SignalSource::PlayNetStream(const std::string& url, const std::string& protocol) {
    const std::string proto = protocol.empty() ? m_protocol : protocol;
    // Taken apart once for the players that read its parts.
    const StreamUrl parsed = StreamUrl::Parse(url);
    if (proto == "rtsp") {
        m_rtsp->open(url.c_str(), m_vdchn, this);
    } else if (proto == "pte") {
        // accepted and remembered; nothing is received
    } else if (proto == "multicast") {
        m_multicast->play(parsed, this, m_vdchn, DATA_TYPE_VIDEO);
    } else if (proto == "audio") {
        m_multicast->play(parsed, this, m_vdchn, DATA_TYPE_AUDIO);
    } else if (proto == "rtp") {
        m_rtp->open(parsed, this, m_vdchn);
    } else {
        SS_E("protocol is Invalid format.");
        return false;
    }
    SS_D("PLAY> protocol: %s, url: %s", proto.c_str(), url.c_str());
    if (protocol.empty()) m_playedProtocol = proto;
    m_closed = false;
    m_clockStart = timeval{};
    m_firstRate = true;
    m_rateCount = 0;
    m_lastVideoMs = 0;
    m_lastPts = ~0ull;
    m_waitOpen = false;
    m_sets.clear();
    return true;
}

void SignalSource::ClosePlayer(const std::string& proto) {
    if (proto == "rtsp") {
        m_rtsp->close();
    } else if (proto == "rtp") {
        m_rtp->stop();
    } else if (proto == "multicast" || proto == "audio") {
        m_multicast->close_();
    }
}

bool SignalSource::CloseNetStream(const std::string& protocol) {
    std::string proto = protocol;
    if (proto.empty()) {
        proto = m_protocol;
        m_url.clear();
        m_videoOn = false;
        m_audioOn = false;
        m_closed = true;
        // The stream may have been opened under another protocol than the
        // one stored now (the protocol was changed while it played): its
        // player would go on feeding the decoder channel.
        if (!m_playedProtocol.empty() && m_playedProtocol != proto) ClosePlayer(m_playedProtocol);
        m_playedProtocol.clear();
    }
    ClosePlayer(proto);
    if (proto != "audio" && IsStreamDecoder(m_vdchn)) {
        Singleton<HimppMaster>::getInstance()->VdecProtocolSwitch(static_cast<int>(m_vdchn), PT_H264,
                                                                   hiSIZE_S{320, 180});
    }
    Audio().gAoData = 0;
    if (m_mixSlot >= 0 && m_mixSlot < HI35XX_AUDIO_MIX_SLOTS) HI35xx_AUDIO_ClearMix(m_mixSlot);
    return true;
}

bool SignalSource::OpenWindow(unsigned int vochn, hiRECT_S /*rect*/, unsigned int layer) {
    // Geometry reaches the display through the window table; only the
    // output channel and its layer are kept here.
    if (layer <= 1) m_voChns.emplace(vochn, layer);
    return true;
}

bool SignalSource::CloseWindow(unsigned int vochn) {
    m_voChns.erase(vochn);
    return true;
}

int StreamDecoderCount() { return Settings().gVdecChnMax < 16 ? (Settings().gVdecChnMax > 0 ? Settings().gVdecChnMax : 0) : 16; }

bool IsStreamDecoder(unsigned int ch) { return ch < static_cast<unsigned>(StreamDecoderCount()); }

double VdecLoad(unsigned int ch) {
    const int n = Settings().gVdecChnMax < 16 ? Settings().gVdecChnMax : 16;
    double load = 0.0;
    for (int i = 0; i < n; ++i) {
        const int k = Pipeline().gSignalPri[i];
        if (k >= 0 && k < 16) load += Pipeline().gdVdecPicNum[k] * Pipeline().gStreamFrameRate[k];
        if (static_cast<unsigned>(k) == ch) break;
    }
    return load;
}

bool VdecLoadPasses(unsigned int ch) {
    if (Settings().gVdecChnMax <= 0) return true;
    return VdecLoad(ch) < 70.0;
}
