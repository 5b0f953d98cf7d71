// player_rtp: receives a video source pushed to the node as an MPEG program
// stream in RTP over UDP on a local port ("udp://@:port"), with RTCP on the
// next port. The RTP thread hands the H.264/H.265 elementary stream pieces
// to the owner's on_video; the RTCP thread answers sender reports with
// receiver reports.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "player_media.h"
#include "udpsocket.h"

class player_rtp {
public:
    player_rtp();
    ~player_rtp();
    player_rtp(const player_rtp&) = delete;
    player_rtp& operator=(const player_rtp&) = delete;

    // Opens on the URL's port (address must be "@"); nothing while open.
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
