// player_rtp: receives a video source pushed to the node as an MPEG program
// stream in RTP over UDP on a local port ("udp://@:port"), with RTCP on the
// next port. The RTP thread hands the H.264/H.265 elementary stream to the
// owner's on_video (whole access units while the decoders take frames,
// pieces as they come in stream mode); the RTCP thread answers sender
// reports with receiver reports.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "player_media.h"
#include "stream_url.h"
#include "udpsocket.h"

// Collects an H.264/H.265 elementary stream that arrives in pieces into
// whole access units: a unit (delimiter, parameter sets, SEI and the slices
// of one picture) ends where the first NAL unit of the next one begins.
class AccessUnitAssembler {
public:
    using Done = std::function<void(const uint8_t* unit, size_t length)>;
    // A unit that grows beyond this without an end is dropped.
    static constexpr size_t kMaxUnit = 4u << 20;

    // Appends a piece of the stream of codec 101 or 102; done gets every
    // unit that the piece completes.
    void Push(int codec, const uint8_t* piece, size_t length, const Done& done);
    // Forgets what was collected (a new stream, another codec).
    void Reset();
    size_t Pending() const { return m_buf.size(); }
    unsigned long long Dropped() const { return m_dropped; }

private:
    std::vector<uint8_t> m_buf;
    size_t m_scan = 0;        // where the search for start codes goes on
    bool m_slice = false;     // the collected unit holds a slice
    int m_codec = 0;
    unsigned long long m_dropped = 0;
};

class player_rtp {
public:
    player_rtp();
    ~player_rtp();
    player_rtp(const player_rtp&) = delete;
    player_rtp& operator=(const player_rtp&) = delete;

    // Opens on the URL's port ("<scheme>://@:<port>", scheme and address of
    // at most 31 and 63 characters); nothing while open.
    void open(const StreamUrl& url, player_media* owner, unsigned wnd);
    // The same for a URL text.
    void open(const std::string& url, player_media* owner, unsigned wnd);
    // Stops both threads and closes the sockets.
    void stop();
    bool closed() const { return m_closed; }

    // Thread bodies: 1 after a normal end, 0 after a failed start.
    static void* on_video_rtp(void* arg);
    static void* on_video_rtcp(void* arg);

    // One RTP datagram of n bytes (the RTP thread's work; public for tests).
    void handle_rtp(const uint8_t* buf, int n, uint8_t* work);
    // The 32-byte receiver report answering a sender report.
    void build_rr(const uint8_t* sr, int n, uint8_t rr[32]) const;

    // Fields, in order.
    int m_rtpFd = -1;
    int m_rtcpFd = -1;
    volatile int m_rtpPair[2] = {-1, -1};
    volatile int m_rtcpPair[2] = {-1, -1};
    int m_epoll = -1;
    volatile bool m_closed = true;
    unsigned m_wnd = 0;
    int m_port = 0;
    pthread_t m_rtpThread = 0;
    pthread_t m_rtcpThread = 0;
    UDPSocket m_rtpSock;
    UDPSocket m_rtcpSock;
    player_media* m_owner = nullptr;
    bool m_skip = false;
    timeval m_lastSr{};
    int32_t m_lost = 0;
    uint16_t m_seq = 0;
    uint16_t m_lastSeq = 0;
    // Parsing state of the RTP thread.
    int m_codec = 101;
    unsigned long long m_pictures = 0;
    // Whole access units for decoders in frame mode (set at open from the
    // decoders' mode); their count is the time stamp handed on with them.
    std::atomic<bool> m_wholeUnits{true};
    AccessUnitAssembler m_units;
    unsigned long long m_unitCount = 0;
    // The source (SSRC) of the stream.
    bool m_haveSsrc = false;
    uint32_t m_ssrc = 0;
    // The RTCP thread waits on an epoll instance of its own, so that neither
    // thread spins on the other's ready descriptors.
    int m_epollRtcp = -1;

private:
    int rtp_loop();
    int rtcp_loop();
    // Set by each thread as its very last use of the player.
    std::atomic<bool> m_rtpDone{true};
    std::atomic<bool> m_rtcpDone{true};
};
