// player_rtp: an MPEG program stream pushed to the node in RTP over UDP.
// The RTP thread depacketizes the video PES payload into pieces of the
// elementary stream (not frame-aligned). Decoders in frame mode take one
// access unit per send: the pieces are collected into whole units first,
// each handed to the owner's on_video with the count of units as time
// stamp; in stream mode the pieces go as they come, with a count of
// picture starts. The RTCP thread answers sender reports with receiver
// reports.
#include "player_rtp.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common.h"
#include "h26x.h"
#include "himpp_master.h"
#include "libstreamin.h"
#include "outside_log.h"
#include "player_media.h"
#include "signalsource_log.h"
#include "singleton.h"

namespace {

constexpr const char* kName = "player_rtp";
constexpr int kDatagramMax = 1500;
constexpr int kRtpHeader = 12;
constexpr int kThreadPriority = 80;

// The sender of the last datagram of a socket, for the lines a packet
// causes (once a period per cause and sender: a stream of broken packets
// must not flood the console).
std::string SenderOf(const UDPSocket& sock) {
    const sockaddr_in from = sock.GetClientSockaddr();
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    return ip;
}

// 00 00 01 at p, before end (also the prefix of the program stream's codes).
bool StartCode(const uint8_t* p, const uint8_t* end) { return h26x::StartCodeSize(p, end) == 3; }

void PrintMonotonic(unsigned wnd) {
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        printf("clock_gettime error: %s\n", strerror(errno));
        return;
    }
    printf("<%s> ->>>>>>>>>>>>[m_wnd: %d]: %ld.%ld\n", kName, static_cast<int>(wnd), static_cast<long>(ts.tv_sec),
           static_cast<long>(ts.tv_nsec / 1000));
}

double MonotonicNow() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void Put16(uint8_t* p, unsigned v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Registers fd and the stop pair's read end with ep; false on failure.
// The stop pair has done its work: out of the epoll set, both ends closed
// (marked -1 first, so a stop that comes late finds nothing to write to).
void DropStopPair(int ep, volatile int pair[2]) {
    epoll_ctl(ep, EPOLL_CTL_DEL, pair[1], nullptr);
    const int a = pair[0], b = pair[1];
    pair[0] = pair[1] = -1;
    close(a);
    close(b);
}

bool Register(int ep, int fd, int stop) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    ev.data.fd = stop;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, stop, &ev) != 0) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        return false;
    }
    return true;
}

// What a NAL unit is to access-unit assembly, from its header bytes (h[0]
// is the first byte behind the start code).
enum class NalRole { kOther, kPrefix, kSlice, kFirstSlice };

// The bytes behind a start code that tell a NAL unit's role.
size_t RoleBytes(int codec) { return codec == VIDEO_H265 ? 3 : 2; }

NalRole RoleOf(int codec, const uint8_t* h) {
    if (h[0] & 0x80) return NalRole::kOther;  // not a NAL header (a stream end code)
    const h26x::Codec c = codec == VIDEO_H265 ? h26x::Codec::kH265 : h26x::Codec::kH264;
    const int t = h26x::NalType(c, h[0]);
    if (h26x::IsSlice(c, t))
        return h26x::IsFirstSlice(c, h, RoleBytes(codec)) ? NalRole::kFirstSlice : NalRole::kSlice;
    if (codec == VIDEO_H265) {
        // VPS, SPS, PPS, delimiter, prefix SEI and the reserved types that open a unit.
        if ((t >= 32 && t <= 35) || t == 39 || (t >= 41 && t <= 44) || (t >= 48 && t <= 55)) return NalRole::kPrefix;
        return NalRole::kOther;
    }
    // SEI, SPS, PPS, delimiter and the types 14 to 18 open a unit.
    if ((t >= 6 && t <= 9) || (t >= 14 && t <= 18)) return NalRole::kPrefix;
    return NalRole::kOther;
}

}  // namespace

void AccessUnitAssembler::Reset() {
    m_buf.clear();
    m_scan = 0;
    m_slice = false;
}

void AccessUnitAssembler::Push(int codec, const uint8_t* piece, size_t length, const Done& done) {
    if (codec != m_codec) {
        Reset();
        m_codec = codec;
    }
    if (m_buf.size() + length > kMaxUnit) {
        if (m_dropped++ == 0) SS_E("rtp stream: no access unit within %u bytes, dropped", static_cast<unsigned>(kMaxUnit));
        Reset();
        if (length > kMaxUnit) return;
    }
    m_buf.insert(m_buf.end(), piece, piece + length);
    // Start codes in front of i are done with; the search goes on from the
    // byte before, whose zero would make the next code a four-byte one.
    size_t i = m_scan;
    for (;;) {
        const uint8_t* b = m_buf.data();
        const uint8_t* end = b + m_buf.size();
        const uint8_t* code = h26x::FindStartCode(b + (i > 0 ? i - 1 : 0), end);
        if (code == end) {
            if (m_buf.size() > 2 && i < m_buf.size() - 2) i = m_buf.size() - 2;  // a code may be cut off
            break;
        }
        const size_t at = static_cast<size_t>(code - b);
        size_t unit = at + h26x::StartCodeSize(code, end);
        if (unit + RoleBytes(codec) > m_buf.size()) {
            i = unit - 3;  // its role is told by bytes still to come
            break;
        }
        const NalRole role = RoleOf(codec, b + unit);
        if (m_slice && (role == NalRole::kPrefix || role == NalRole::kFirstSlice)) {
            done(b, at);  // a 4-byte start code goes with its unit
            m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(at));
            unit -= at;
            m_slice = false;
        }
        if (role == NalRole::kSlice || role == NalRole::kFirstSlice) m_slice = true;
        i = unit;
    }
    m_scan = i;
}

player_rtp::player_rtp() {}

player_rtp::~player_rtp() {
    const bool wasOpen = !m_closed;
    stop();
    if (wasOpen) printf("<%s> close rtp[wnd:%d]\n", kName, static_cast<int>(m_wnd));
    // A thread that overran the stop wait must be gone before the memory is.
    for (int i = 0; i < 500 && !(m_rtpDone.load() && m_rtcpDone.load()); ++i) usleep(10000);
    m_rtpSock.CloseUDPSocket();
    m_rtcpSock.CloseUDPSocket();
}

void player_rtp::open(const std::string& url, player_media* owner, unsigned wnd) {
    open(StreamUrl::Parse(url), owner, wnd);
}

void player_rtp::open(const StreamUrl& url, player_media* owner, unsigned wnd) {
    if (!m_closed || m_rtpThread != 0) return;
    m_wnd = wnd;
    m_owner = owner;
    const StreamUrl u = url.Within(31, 63);
    m_port = u.port;
    printf("<%s> protocol: %s, ip: %s, prot: %d\n", kName, u.scheme.c_str(), u.host.c_str(), m_port);
    if (m_port <= 0 || m_port >= 65535 || u.host != "@") {
        SS_E("rtp url Invalid format.");
        return;
    }
    m_rtpFd = m_rtpSock.CreateUDPServer(static_cast<unsigned>(m_port), true, true);
    m_rtcpFd = m_rtcpSock.CreateUDPServer(static_cast<unsigned>(m_port + 1), true, true);
    m_epoll = epoll_create(16);
    m_epollRtcp = epoll_create(16);
    int a[2], b[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, a) != 0) {
        printf("<%s> socketpair error: %s\n", kName, strerror(errno));
        SS_E("rtp url Invalid format.");
        stop();
        return;
    }
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, b) != 0) {
        printf("<%s> socketpair error: %s\n", kName, strerror(errno));
        close(a[0]);
        close(a[1]);
        SS_E("rtp url Invalid format.");
        stop();
        return;
    }
    m_rtpPair[0] = a[0];
    m_rtpPair[1] = a[1];
    m_rtcpPair[0] = b[0];
    m_rtcpPair[1] = b[1];
    m_skip = false;
    m_lost = 0;
    m_seq = m_lastSeq = 0;
    m_lastSr = timeval{};
    m_units.Reset();
    m_unitCount = 0;
    m_haveSsrc = false;
    m_wholeUnits = Singleton<HimppMaster>::getInstance()->VdecMode() == VIDEO_MODE_FRAME;

    m_rtpDone = false;
    m_rtpThread = CreateThread(on_video_rtp, kThreadPriority, SCHED_RR, true, this, ("rtp-video" + std::to_string(m_wnd)).c_str());
    if (m_rtpThread == 0) {
        m_rtpDone = true;
        printf("<%s> rtp video pthread_create() failed", kName);
        SS_E("rtp url Invalid format.");
        stop();
        return;
    }
    m_rtcpDone = false;
    m_rtcpThread = CreateThread(on_video_rtcp, kThreadPriority, SCHED_RR, true, this, ("rtcp-video" + std::to_string(m_wnd)).c_str());
    if (m_rtcpThread == 0) {
        m_rtcpDone = true;
        printf("<%s> rtcp video pthread_create() failed", kName);
        SS_E("rtp url Invalid format.");
        return;  // the RTP thread runs: the next stop ends it
    }
    m_closed = false;
}

void player_rtp::stop() {
    if (m_closed && m_rtpThread == 0 && m_rtcpThread == 0 && m_epoll < 0 && m_rtpFd < 0) return;
    PrintMonotonic(m_wnd);
    if (m_rtpThread != 0 || m_rtcpThread != 0) {
        if (m_rtpPair[0] >= 0) (void)!write(m_rtpPair[0], "(exit)\n", 7);
        if (m_rtcpPair[0] >= 0) (void)!write(m_rtcpPair[0], "(exit)\n", 7);
        // Both threads must have let go of the player before its descriptors
        // go (at most one second).
        const double start = MonotonicNow();
        while (!(m_rtpDone.load() && m_rtcpDone.load()) && MonotonicNow() - start < 1.0) usleep(10);
        PrintMonotonic(m_wnd);
        m_rtpThread = 0;
        m_rtcpThread = 0;
    }
    if (m_epoll >= 0 && m_rtpFd >= 0) epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_rtpFd, nullptr);
    if (m_epollRtcp >= 0 && m_rtcpFd >= 0) epoll_ctl(m_epollRtcp, EPOLL_CTL_DEL, m_rtcpFd, nullptr);
    m_rtpSock.CloseUDPSocket();
    m_rtcpSock.CloseUDPSocket();
    m_rtpFd = m_rtcpFd = -1;
    for (volatile int* p : {m_rtpPair, m_rtcpPair}) {
        for (int i = 0; i < 2; ++i) {
            const int d = p[i];
            p[i] = -1;
            if (d >= 0) close(d);
        }
    }
    if (m_epoll >= 0) close(m_epoll);
    if (m_epollRtcp >= 0) close(m_epollRtcp);
    m_epoll = m_epollRtcp = -1;
    m_closed = true;
}

void* player_rtp::on_video_rtp(void* arg) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(static_cast<player_rtp*>(arg)->rtp_loop()));
}

void* player_rtp::on_video_rtcp(void* arg) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(static_cast<player_rtp*>(arg)->rtcp_loop()));
}

void player_rtp::handle_rtp(const uint8_t* buf, int n, uint8_t* work) {
    if (n < kRtpHeader) return;
    // Another source (SSRC) is another stream: what was being put together
    // of the one before goes, no loss is counted, and its count of units
    // starts again at 0, which tells the owner that the stream starts again
    // (it then waits for a key picture with its parameter sets).
    const uint32_t ssrc = static_cast<uint32_t>(buf[8]) << 24 | static_cast<uint32_t>(buf[9]) << 16 |
                          static_cast<uint32_t>(buf[10]) << 8 | buf[11];
    if (m_haveSsrc && ssrc != m_ssrc) {
        OutsidePrintf("rtp new source", SenderOf(m_rtpSock), "<%s> new source %08x", kName, ssrc);
        m_units.Reset();
        m_unitCount = ~0ull;  // the next unit is 0
        m_pictures = 0;
        m_lastSeq = 0;
        m_skip = false;
    }
    m_haveSsrc = true;
    m_ssrc = ssrc;
    const uint16_t s = static_cast<uint16_t>(buf[2] << 8 | buf[3]);
    if (m_lastSeq != 0 && s > m_lastSeq) m_lost += s - m_lastSeq - 1;
    m_lastSeq = s;
    m_seq = s;

    const uint8_t* p = buf + kRtpHeader;
    const int len = n - kRtpHeader;
    const uint8_t* end = p + len;
    auto deliver = [this](const uint8_t* d, int l) {
        if (l <= 0 || m_owner == nullptr) return;
        if (!m_wholeUnits) {
            m_owner->on_video(m_codec, 0, 0, const_cast<uint8_t*>(d), static_cast<unsigned>(l), m_pictures, m_wnd);
            return;
        }
        m_units.Push(m_codec, d, static_cast<size_t>(l), [this](const uint8_t* u, size_t ul) {
            m_owner->on_video(m_codec, 0, 0, const_cast<uint8_t*>(u), static_cast<unsigned>(ul), ++m_unitCount, m_wnd);
        });
    };

    if (len >= 4 && StartCode(p, end) && p[3] == 0xBA) {
        if (len < 14) return;
        const int stuffing = p[13] & 7;
        int pos = 14 + stuffing;
        if (pos + 6 <= len && StartCode(p + pos, end) && p[pos + 3] == 0xBB) pos += 6 + p[pos + 5];
        while (len - pos >= 4) {
            const uint8_t* q = p + pos;
            const int remain = len - pos;
            if (!StartCode(q, end)) {
                m_skip = true;
                return;
            }
            if (q[3] == 0xBC) {
                m_skip = false;
                if (remain <= 5) return;
                pos += 6 + (q[4] << 8 | q[5]);
                continue;
            }
            if (q[3] == 0xE0) {
                m_skip = false;
                if (remain <= 9) {
                    OutsidePrintf("rtp payload length", SenderOf(m_rtpSock), ">>>>>>>>>>>>>PayloadDataLen: %d", remain);
                    return;
                }
                const int off = 9 + q[8];
                if (off >= remain) return;
                int dlen = remain - off;
                if (dlen > kDatagramMax) dlen = kDatagramMax;
                memcpy(work, q + off, static_cast<size_t>(dlen));
                if (dlen >= 5 && StartCode(work + 1, work + dlen)) {
                    const uint8_t h = work[4];
                    if (h == 0x02 || h == 0x40 || h == 0x61 || h == 0x67 || h == 0x68) m_pictures += 1;
                    if (h == 0x02 || h == 0x26 || h == 0x40 || h == 0x42 || h == 0x44 || h == 0x4E)
                        m_codec = 102;
                    else if (h == 0x61 || h == 0x65 || h == 0x67 || h == 0x68)
                        m_codec = 101;
                    deliver(work, dlen);
                }
                return;
            }
            m_skip = true;  // another stream (audio PES): its continuation is not video
            return;
        }
        return;
    }
    if (len >= 4 && StartCode(p, end) && p[3] == 0xE0) {
        if (len < 9) return;
        const int off = 9 + p[8];
        if (off >= len) return;
        const uint8_t* d = p + off;
        const int dlen = len - off;
        if (dlen >= 5 && StartCode(d + 1, d + dlen) &&
            (d[4] == 0x02 || d[4] == 0x40 || d[4] == 0x61 || d[4] == 0x67))
            m_pictures += 1;
        deliver(d, dlen);
        return;
    }
    // Another structure or stream; a start code followed by a NAL header
    // (below the system stream ids) is the elementary stream going on.
    if (len >= 4 && StartCode(p, end) && p[3] >= 0xB9) return;
    if (m_skip) return;
    if (n > 28) {
        for (int k = 0; k + 18 <= len; ++k) {
            if (StartCode(p + k, end) && p[k + 3] == 0xE0) {
                deliver(p, k);
                const int off = k + 9 + p[k + 8];
                if (off < len) deliver(p + off, len - off);
                return;
            }
        }
    }
    deliver(p, len);
}

int player_rtp::rtp_loop() {
    if (!Register(m_epoll, m_rtpFd, m_rtpPair[1])) {
        printf("<%s> epoll_ctl error: %s\n", kName, strerror(errno));
        m_rtpDone = true;
        return 0;
    }
    printf("<%s> epollserver startup,socket %d, max connection is %d\n", kName, m_rtpFd, 16);
    std::vector<uint8_t> work(kDatagramMax);
    std::vector<uint8_t> buf(kDatagramMax);
    m_codec = 101;
    m_pictures = 0;
    bool running = true;
    while (running) {
        memset(buf.data(), 0, buf.size());
        epoll_event events[4];
        const int nready = epoll_wait(m_epoll, events, 4, -1);
        if (nready < 0) {
            if (errno == EINTR) continue;
            printf("<%s> epoll_wait error: %s\n", kName, strerror(errno));
            break;
        }
        for (int i = 0; i < nready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == m_rtpPair[1]) {
                DropStopPair(m_epoll, m_rtpPair);
                running = false;
            } else if (fd == m_rtpFd && running) {
                const int n = m_rtpSock.RecvFrom(buf.data(), kDatagramMax);
                if (n > 0) handle_rtp(buf.data(), n, work.data());
            }
        }
    }
    printf("<%s> video close succeed!\n", kName);
    m_rtpDone = true;
    return 1;
}

void player_rtp::build_rr(const uint8_t* sr, int /*n*/, uint8_t rr[32]) const {
    memset(rr, 0, 32);
    rr[0] = 0x81;
    rr[1] = 201;
    Put16(rr + 2, 7);
    memcpy(rr + 4, sr + 4, 4);
    memcpy(rr + 8, sr + 4, 4);
    Put16(rr + 14, static_cast<unsigned>(m_lost) & 0xFFFF);
    Put16(rr + 16, 1);
    Put16(rr + 18, m_seq);
    memcpy(rr + 24, sr + 10, 4);
    timeval now;
    gettimeofday(&now, nullptr);
    const double delay = static_cast<double>(now.tv_sec - m_lastSr.tv_sec) +
                         static_cast<double>(now.tv_usec - m_lastSr.tv_usec) / 1e6;
    Put32(rr + 28, static_cast<uint32_t>(delay > 0 ? delay * 65536.0 : 0));
}

int player_rtp::rtcp_loop() {
    if (!Register(m_epollRtcp, m_rtcpFd, m_rtcpPair[1])) {
        printf("<%s> epoll_ctl error: %s\n", kName, strerror(errno));
        m_rtcpDone = true;
        return 0;
    }
    printf("<%s> epollserver startup,socket %d, max connection is %d\n", kName, m_rtcpFd, 16);
    std::vector<uint8_t> buf(kDatagramMax);
    bool running = true;
    while (running) {
        epoll_event events[4];
        const int nready = epoll_wait(m_epollRtcp, events, 4, -1);
        if (nready < 0) {
            if (errno == EINTR) continue;
            printf("<%s> epoll_wait error: %s\n", kName, strerror(errno));
            break;
        }
        for (int i = 0; i < nready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == m_rtcpPair[1]) {
                DropStopPair(m_epollRtcp, m_rtcpPair);
                running = false;
            } else if (fd == m_rtcpFd && running) {
                const int n = m_rtcpSock.RecvFrom(buf.data(), kDatagramMax);
                if (n <= 0) continue;
                gettimeofday(&m_lastSr, nullptr);
                // Any datagram to the port is shown: once a period per sender.
                const OutsideLines::Pass shown = OutsideLog().Take("rtcp report", SenderOf(m_rtcpSock));
                const uint32_t ssrc = n >= 8 ? (static_cast<uint32_t>(buf[4]) << 24 | buf[5] << 16 | buf[6] << 8 | buf[7]) : 0;
                if (shown) {
                    printf("RTCP[port:%d, vdchn:%d] - \n", m_port + 1, static_cast<int>(m_wnd));
                    printf("SR recvlen: %ld, payloadtype: %d, ssrc: %d(%04x)\n", static_cast<long>(n),
                           n >= 2 ? buf[1] : 0, static_cast<int>(ssrc), ssrc);
                }
                // A sender report needs its SSRC and NTP time (28 bytes with the RTP time and counts).
                if (n >= 28 && buf[1] == 200) {
                    uint8_t rr[32];
                    build_rr(buf.data(), n, rr);
                    const uint32_t lsr = static_cast<uint32_t>(rr[24]) << 24 | rr[25] << 16 | rr[26] << 8 | rr[27];
                    const uint32_t dlsr = static_cast<uint32_t>(rr[28]) << 24 | rr[29] << 16 | rr[30] << 8 | rr[31];
                    if (shown)
                        printf("RR rtp seq: %d, lastSRTimestamp: %d, dalaySinceLastSRTimestamp: %d\n", m_seq,
                               static_cast<int>(lsr), static_cast<int>(dlsr));
                    m_rtcpSock.EchoTo(rr, sizeof(rr));
                }
                if (shown && shown.dropped != 0) printf("%s\n", shown.DroppedText().c_str());
            }
        }
    }
    printf("<%s> video close succeed!\n", kName);
    m_rtcpDone = true;
    return 1;
}
