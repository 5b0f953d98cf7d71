// SignalSource: one network source ("signal") of an output node, bound for
// its whole life to one hardware decoder channel. The control handlers make
// one with new per signal, set its flags and texts, play and close streams
// on it, record the windows that show it and delete it when the signal goes.
//
// A source owns one player of each kind; one of them (and, for a
// re-multicast with loop-back, the multicast player as a second) is open at
// a time:
//   "multicast"  player_multicast, video group (may carry audio)
//   "audio"      player_multicast, audio-only group
//   "rtsp"       player_rtsp over the libstreamin client
//   "rtp"        player_rtp (MPEG program stream in RTP, with RTCP)
//   "pte"        nothing is received
// The players call back on_video / on_loopvideo / on_audio / on_loopaudio on
// their own threads; the source paces and decodes the video, decodes and
// plays the audio, and re-multicasts RTSP and RTP sources on request.
//
// All operations run on the control thread (the handlers serialise them);
// the callbacks read the flags without a lock (single bytes written by the
// control thread). m_transmitLock guards m_transmitSock: the control
// thread makes and deletes the socket under it, the player threads send a
// frame under it. Order: m_transmitLock is a leaf: only the socket's
// calls run under it (their failures go to stderr, not to the logger),
// and the log lines of InitTransmit and DeleteTransmit are written
// outside it. The players call back with no lock of theirs held
// (libstreamin), and the mixer's lock is never taken while it is held.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "decoder_channels.h"
#include "libstreamin.h"  // MEDIA_CODEC_E
#include "mpp.h"          // hiRECT_S
#include "player_media.h"

class UDPSocket;
class player_rtsp;
class player_multicast;
class player_rtp;

// The re-multicast target of a source (filled by the control handlers).
typedef struct hiTRANSMIT_INFO_S {
    char protocol[32];
    char ip[24];        // group address text
    uint32_t port;
    long length;        // packet payload length, 1300 after construction
    uint32_t sleep_us;  // stored by the handlers, not used here
} TRANSMIT_INFO_S;

// Audio state of a source as the audio commands report it.
typedef struct hiAUDIO_INFO_S {
    int32_t status;    // 1 once audio was decoded
    int32_t type;      // MEDIA_CODEC_E
    int32_t sample;    // Hz
    int32_t nchannel;
} AUDIO_INFO_S;

// Holder of the platform's AAC decoder handle. The destructor does not free
// the handle: the owner frees it with AACFreeDecoder.
class aacdec {
public:
    virtual ~aacdec() = default;
    void* handle = nullptr;
};

class SignalSource : public player_media {
public:
    // Bound to a decoder channel (the JSON handlers pass the signal id; -1
    // and -100 as unsigned values stand for no channel / a transmit route).
    explicit SignalSource(unsigned int vdchn);
    ~SignalSource() override;
    SignalSource(const SignalSource&) = delete;
    SignalSource& operator=(const SignalSource&) = delete;

    // The one rule from a url to the protocol that plays it, by its scheme
    // (the text before its first ':'): "rtsp" by RTSP; for a source of
    // video "udp" by the multicast player ("multicast") and any other
    // scheme by none (""); an audio-only source plays every url but an RTSP
    // one as a multicast audio group ("audio").
    static std::string ProtocolOfUrl(const std::string& url, bool audio_only);
    // The source plays the url: every control handler opens a source's
    // stream through here. A source that plays another url closes it first
    // (CloseNetStream without a protocol; the audio flag goes down with the
    // old url, the video flag stays as the caller set it). The protocol is
    // the one given, else ProtocolOfUrl (audio-only when the video flag is
    // off); it is stored in m_protocol. before_open, when given, runs after
    // that and before the stream opens. The url the source plays already is
    // not opened again (a protocol given with it counts from the next url).
    // The url is kept in m_url. The result is PlayNetStream's (false for an
    // unknown protocol), true for the url that plays already.
    bool Play(const std::string& url, const std::string& protocol = std::string(),
              const std::function<void()>& before_open = nullptr);
    // Opens a stream; an empty protocol means m_protocol. False only for an
    // unknown protocol ("protocol is Invalid format."); a player that could
    // not start still counts as open. The URL is not stored here (Play
    // keeps it); the loop-back of a re-multicast is played here directly.
    bool PlayNetStream(const std::string& url, const std::string& protocol);
    // Closes the stream of that protocol; an empty protocol closes the one
    // in m_protocol (and the one the stream was played with, when that
    // differs) and also clears m_url, m_videoOn and m_audioOn. True.
    bool CloseNetStream(const std::string& protocol);
    // Stops the player of the protocol (nothing for "pte" or another text).
    void ClosePlayer(const std::string& proto);
    // Records the window (layers 0 and 1; larger layers such as the crop
    // rectangle's 100 record nothing). True.
    bool OpenWindow(unsigned int vochn, hiRECT_S rect, unsigned int layer);
    // Forgets the window; true also when it was not recorded.
    bool CloseWindow(unsigned int vochn);
    std::map<unsigned int, unsigned int> GetVoChnVector() const { return m_voChns; }
    int GetVdChn() const { return static_cast<int>(m_vdchn); }
    AUDIO_INFO_S GetAudioInfo() const { return m_audioInfo; }

    // Re-multicast of RTSP and RTP sources to m_transmit; both give true.
    bool InitTransmit();
    bool DeleteTransmit();

    // ---- player callbacks (player_media) ----
    int on_video(int codec, int width, int height, void* data, unsigned length, unsigned long long pts,
                 unsigned channel) override;
    int on_loopvideo(int codec, int width, int height, void* data, unsigned length, unsigned word,
                     unsigned channel, bool key) override;
    int on_audio(int codec, int sample_rate, int channels, void* data, unsigned length, unsigned long long pts,
                 unsigned channel) override;
    int on_loopaudio(int codec, int sample_rate, int channels, void* data, unsigned length,
                     unsigned long long pts, unsigned channel) override;

    // ---- video and audio path ----
    // Keeps the decoder channel set up for the codec and size and sends the
    // frame: 1 when sent or skipped by rule, 0 when the decoder refused it.
    int DecodeVideo(void* data, unsigned length, unsigned word, unsigned channel, int codec, int width,
                    int height);
    int DecodeAudio(void* data, unsigned length, unsigned word, int codec, int sample_rate, int channels);
    // Writes the 7-byte ADTS header and the frame into out (length + 7
    // bytes); length grows by 7. 1.
    static int AddAdtsHead(const void* frame, uint8_t* out, unsigned& length, int sample_rate, int channels);
    int PushOneFramePCM(const void* pcm, unsigned length, unsigned word, int channels);

    // The frame rate of a window of presentation times (ms, any order):
    // round(1000 / median of the positive steps of the sorted times),
    // clamped to 10 .. 60; `fallback` when no time differs from another.
    static int MedianFrameRate(const uint64_t* pts, int count, int fallback);
    // A frame whose first NAL unit is a parameter set, a delimiter or SEI
    // (H.264 and H.265); such frames travel with the next picture.
    static bool IsParameterSet(int codec, const uint8_t* frame, unsigned length);
    // A stream silent this long has stopped (the multicast player's wait):
    // the display shows the no-signal picture, and the frame that comes
    // after the silence starts the stream again.
    static constexpr int kSilenceMs = 1500;
    static constexpr int kRateWindow = 60;
    static constexpr int kFirstRateWindow = 8;

    // ---- a stream that starts again ----
    // Every video frame first: a frame after kSilenceMs of silence, or the
    // first of a new session, starts the stream again (Restart).
    void NoteVideoArrival(unsigned channel, bool new_session);
    // A picture's turn: parameter sets other than the stream's last ones
    // start it again too; after a start only a picture that opens the
    // stream on a reset decoder goes on: an IRAP slice (H.264 IDR) with a
    // sequence and a picture parameter set in front of it (collected before
    // it, or in its own frame). False: the picture is dropped.
    bool AdmitPicture(int codec, const uint8_t* frame, unsigned length, unsigned channel);
    // The decoder channel is reset before its next picture, the windows'
    // picture rings of the channel are emptied (vdec_restarts) and pictures
    // wait for one that opens the stream.
    void Restart(unsigned channel);

    // ---- re-multicast senders (called with m_transmitLock held) ----
    int TransmitVideo(int codec, int width, int height, const void* data, unsigned length, int slot, int rate,
                      int counter);
    int TransmitAudio(int codec, int sample_rate, int channels, const void* data, unsigned length,
                      unsigned pts_low, unsigned pts_high, int counter);

    // ---- fields (public: the control handlers read and write them) ----
    int32_t m_mixSlot = -1;
    bool m_videoOn = false;
    bool m_audioOn = false;
    bool m_unmuteOnce = true;
    bool m_transmitOn = false;
    bool m_loopOn = false;
    std::string m_protocol;
    std::string m_url;
    std::string m_transmitUrl;
    TRANSMIT_INFO_S m_transmit{};
    int32_t m_frameRate = 60;
    int32_t m_videoSeq = 0;
    int32_t m_audioSeq = 0;
    int32_t m_slot = 0;
    int32_t m_codec = -1;
    int32_t m_prefixLen = 0;
    int32_t m_lastFrameId = 0;
    int32_t m_rateCount = 0;
    unsigned int m_vdchn;
    bool m_closed = true;
    bool m_firstRate = false;
    bool m_keyFrame = false;
    bool m_slotMap[60] = {};
    uint8_t m_prefix[1300] = {};
    uint64_t m_ptsWindow[kRateWindow] = {};
    uint64_t m_lastPts = ~0ull;
    // The last picture size the decoder could not take (logged once).
    uint64_t m_refusedSize = 0;
    std::mutex m_transmitLock;
    std::map<unsigned int, unsigned int> m_voChns;
    UDPSocket* m_transmitSock = nullptr;
    uint32_t m_clockFrames = 0;
    uint32_t m_clockFull = 0;
    uint32_t m_clockEmpty = 0;
    int32_t m_clockOffset = 0;
    timeval m_clockStart{};
    timeval m_clockEnd{};
    AUDIO_INFO_S m_audioInfo{};
    aacdec m_aac;
    std::shared_ptr<player_rtsp> m_rtsp;
    std::shared_ptr<player_multicast> m_multicast;
    std::shared_ptr<player_rtp> m_rtp;
    // Protocol of the stream played last without a protocol of its own (the
    // source's stream): a close without a protocol closes that player too,
    // also when m_protocol was changed since.
    std::string m_playedProtocol;
    // A decoder that takes frames gets the collected parameter sets and the
    // picture behind them in one send: they are put together here (kept for
    // the next time; only a stream that sends its parameter sets apart from
    // its pictures needs it).
    std::vector<uint8_t> m_joined;
    // When the last video frame came (steady clock, ms; 0 before the first
    // of a play), whether pictures wait for one that opens the stream, and
    // the parameter sets the stream sent last.
    int64_t m_lastVideoMs = 0;
    bool m_waitOpen = false;
    std::vector<uint8_t> m_sets;
};

// The one rule for decoder channel ids: the stream decoders are channels 0
// to min(gVdecChnMax, 16) - 1; the channels above them are the JPEG
// thumbnail and still-picture decoders, which no stream feeds or resets. A
// signal id names its stream decoder, so signal ids follow the same rule.
bool IsStreamDecoder(unsigned int ch);
int StreamDecoderCount();

// Decoder load test: the load (1920 x 1080 pictures per second) of ch and
// of every channel of higher priority in gSignalPri must stay below 70.
bool VdecLoadPasses(unsigned int ch);
// The load itself (sum over gSignalPri up to and including ch).
double VdecLoad(unsigned int ch);

