// player_multicast: receives stream packets of a multicast group (the
// protocols "multicast" and "audio" of a signal source), reassembles whole
// frames and hands them to the owner (on_loopvideo / on_loopaudio). It
// announces itself to the encoder with stream requests (UDP 19997) and can
// keep its membership alive with hand-built IGMPv2 reports.
//
// One receive thread per open kind; it is stopped through a local socket
// pair ("(exit)\n") and the stopper waits at most one second for it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "player_media.h"
#include "stream_url.h"
#include "udpsocket.h"

enum DATA_TYPE_E {
    DATA_TYPE_VIDEO = 0,  // a video group (may carry audio)
    DATA_TYPE_AUDIO = 1,  // an audio-only group
};

// State of one frame under reassembly, with its frame buffer.
struct StreamAssembly {
    int32_t total = 0;
    int32_t counter = -1;  // no frame yet: the first packet always starts one
    int32_t slot = 0;
    int32_t slotAtDelivery = 0;
    int32_t count = 0;
    int32_t lastIndex = 0;
    int32_t accepted = 0;
    bool pending = false;
    std::vector<uint8_t> seen;  // video only: one flag per packet index
    std::vector<uint8_t> buf;
};

// The reassembly of one receive thread: stream packets in, whole frames out
// to the owner (video frames of a stream decoder channel only, after the
// decoder load test). Its buffers are made once; no allocation per packet.
class StreamAssembler {
public:
    static constexpr unsigned kVideoPacketsMax = 1300;  // packets (and seen flags) of one video frame
    static constexpr size_t kVideoFrameBytes = kVideoPacketsMax * 1300;  // 1,690,000
    static constexpr size_t kAudioFrameBytes = 4 * 1300;                 // 5200

    StreamAssembler(bool video, player_media* owner, unsigned wnd);
    // One datagram of n bytes.
    void Packet(const uint8_t* data, int n);
    // Back to the state after construction (the buffers are kept).
    void Reset();
    // Whether an audio packet has arrived (an audio thread: always).
    bool AudioSeen() const { return m_audioSeen; }

private:
    bool m_video;
    player_media* m_owner;
    unsigned m_wnd;
    bool m_decodes;
    unsigned m_ch;
    bool m_audioSeen;
    StreamAssembly m_vrec[2];
    StreamAssembly m_arec[2];
};

class player_multicast {
public:
    player_multicast();
    ~player_multicast();
    player_multicast(const player_multicast&) = delete;
    player_multicast& operator=(const player_multicast&) = delete;

    // The "multicast" / "audio" protocols of a source: takes the group, port
    // and payload length of the URL ("<scheme>://<group>:<port>[@<length>]",
    // scheme and group of at most 19 and 23 characters), sends the first
    // stream requests and opens. Nothing happens while the player is open.
    void play(const StreamUrl& url, player_media* owner, unsigned wnd, DATA_TYPE_E kind);
    // The same for a URL text.
    void play(const std::string& url, player_media* owner, unsigned wnd, DATA_TYPE_E kind);
    // Joins the group and starts the receive thread of that kind ("udp"
    // scheme only). False when no thread was started.
    bool open(const char* group, int port, player_media* owner, unsigned wnd, DATA_TYPE_E kind,
              const char* scheme = "udp");
    // Stops both receive threads and leaves the groups.
    void close_();
    bool closed() const { return m_closed; }

    // Thread bodies: 1 after a normal stop, 0 after a failed start.
    static void* on_video_udp(void* arg);
    static void* on_audio_udp(void* arg);

    // Fields, in order.
    volatile bool m_closed = true;
    long m_payloadLen = 1300;
    unsigned m_wnd = 0;
    int m_videoFd = -1;
    int m_audioFd = -1;
    volatile int m_videoPair[2] = {-1, -1};
    volatile int m_audioPair[2] = {-1, -1};
    int m_videoEpoll = -1;
    int m_audioEpoll = -1;
    char m_videoGroup[24] = {};
    char m_audioGroup[24] = {};
    char m_videoRequest[100] = {};
    char m_audioRequest[100] = {};
    pthread_t m_videoThread = 0;
    pthread_t m_audioThread = 0;
    UDPSocket m_videoSock;
    UDPSocket m_audioSock;
    UDPSocket m_requestSock;
    player_media* m_owner = nullptr;

private:
    struct Kind;
    int recv_loop(DATA_TYPE_E kind);
    void stop_kind(DATA_TYPE_E kind);
    void send_requests(const char* ip, bool audio_seen, DATA_TYPE_E kind);
    // Set by a receive thread as its very last use of the player.
    std::atomic<bool> m_videoDone{true};
    std::atomic<bool> m_audioDone{true};
};

// Sends one IGMPv2 membership report for group from src to dst on a raw
// socket: 0 when sent, -1 when the raw socket cannot be made.
int igmpV2_send(const char* dst, const char* src, const char* group);
// Internet checksum (RFC 1071) over len bytes.
uint16_t in_cksum(const uint16_t* words, int len);
