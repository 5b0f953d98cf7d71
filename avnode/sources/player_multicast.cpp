// player_multicast: joins a stream's multicast group, announces itself to
// the encoder with stream requests, keeps the membership alive with IGMPv2
// reports, reassembles whole frames from the stream packets and hands each
// frame to its owner.
#include "player_multicast.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common.h"
#include "global.h"
#include "signalsource.h"
#include "signalsource_log.h"
#include "stream_packet.h"

namespace {

// Longest pause of the receive loop. After 1.5 s without a datagram the loop repeats its stream
// requests and checks its stop pair and report timer again.
constexpr int kWaitMs = 1500;
constexpr int kThreadPriority = 80;

// The clock's own failure goes through ok because 0 is also a possible time; errno is left as
// clock_gettime set it, so the caller can log it. The monotonic clock keeps intervals right when
// the wall clock is set.
long MonotonicSec(bool* ok) {
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        *ok = false;
        return 0;
    }
    *ok = true;
    return static_cast<long>(ts.tv_sec);
}

// Same contract as MonotonicSec, but with the fraction of the second, which the one-second stop
// wait in stop_kind needs.
double MonotonicNow(bool* ok) {
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        *ok = false;
        return 0.0;
    }
    *ok = true;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool MagicOk(const STREAM_PACKET_HEAD_S& h) { return h.magic[0] == 'Q' && h.magic[1] == 'Z'; }

// Only the two lowest flag bits count: flags 0x05 give 1 and so AAC. Both 0 and 3 fall to PCM.
int AudioCodec(uint8_t flags) {
    switch (flags & 3) {
    case 1: return AUDIO_AAC;
    case 2: return AUDIO_PCMA;
    default: return AUDIO_PCM;
    }
}

// One audio packet of n bytes into rec; delivers the frame when complete.
void AssembleAudio(StreamAssembly& rec, const uint8_t* pkt, int n, player_media* owner, unsigned wnd) {
    STREAM_PACKET_HEAD_S h;
    memcpy(&h, pkt, sizeof(h));
    // A new counter value starts a new frame and drops whatever the record had gathered. Packet
    // count and slot are taken from whichever packet of the frame arrives first, not necessarily
    // index 0.
    if (MagicOk(h) && h.frame_cnt != rec.counter) {
        rec.counter = h.frame_cnt;
        rec.count = h.packet_count;
        rec.slot = h.frame_slot;
        rec.total = 0;
        rec.accepted = 0;
        rec.pending = true;
    }
    // A record after Reset has a count of 0, so nothing is stored in it before a packet with the
    // right magic has opened a frame.
    if (h.packet_index >= rec.count) return;
    const int payload = n - static_cast<int>(sizeof(h));
    rec.total += payload;
    const int codec = AudioCodec(h.flags);
    rec.accepted += 1;
    // The place in the buffer follows from the index and not from the order of arrival: index 2
    // starts at twice kStreamPayloadMax, whether or not index 1 is there yet.
    const size_t off = static_cast<size_t>(h.packet_index) * kStreamPayloadMax;
    if (off + static_cast<size_t>(payload) <= rec.buf.size()) memcpy(rec.buf.data() + off, pkt + sizeof(h), payload);
    if (rec.accepted == rec.count && rec.pending) {
        // Payloads that did not fit were counted but not copied: hand on no
        // more than the buffer holds.
        const unsigned len = static_cast<unsigned>(std::min<size_t>(rec.total, rec.buf.size()));
        rec.slotAtDelivery = rec.slot;
        if (owner != nullptr)
            owner->on_loopaudio(codec, h.width, 2, rec.buf.data(), len, PresentationWord(rec.slot, 60), wnd);
        rec.pending = false;
    }
}

}  // namespace

// Only a video assembler gets the large video records, so Packet must turn video away when m_video
// is false. Both kinds get audio records, since audio packets can reach a video assembler too.
// m_ch falls back to 0 for a window that is no stream decoder, and m_decodes then keeps video from
// being booked on channel 0.
StreamAssembler::StreamAssembler(bool video, player_media* owner, unsigned wnd)
    : m_video(video), m_owner(owner), m_wnd(wnd), m_decodes(IsStreamDecoder(wnd)),
      m_ch(m_decodes ? wnd : 0), m_audioSeen(!video) {
    if (video) {
        for (auto& r : m_vrec) {
            r.seen.assign(kVideoPacketsMax, 0);
            r.buf.assign(kVideoFrameBytes, 0);
        }
    }
    for (auto& r : m_arec) r.buf.assign(kAudioFrameBytes, 0);
}

// Brings the records back to their first state without giving up the buffers, whose old bytes stay
// in place. Counter -1 stands for no frame yet, so that a first frame numbered 0 is still taken as
// new. Records without a seen table are simply passed over by the fill.
void StreamAssembler::Reset() {
    for (StreamAssembly* set : {m_vrec, m_arec}) {
        for (int i = 0; i < 2; ++i) {
            StreamAssembly& r = set[i];
            std::fill(r.seen.begin(), r.seen.end(), 0);
            r.total = r.slot = r.slotAtDelivery = r.count = r.lastIndex = r.accepted = 0;
            r.counter = -1;
            r.pending = false;
        }
    }
    m_audioSeen = !m_video;
}

// Sorts one datagram by its media field. Audio is handled before the decoder, load and frame-rate
// steps, so it is delivered even for a window that decodes no video. Delivery happens inside this
// call, on the caller's thread, and hands out the record's own buffer, which later packets
// overwrite; the owner must be finished with the bytes, or have copied them, when its callback
// returns.
void StreamAssembler::Packet(const uint8_t* data, int n) {
    // Also catches the negative result of a failed receive. From here on the header can be copied
    // whole and the payload has at least one byte.
    if (n <= static_cast<int>(sizeof(STREAM_PACKET_HEAD_S))) return;
    if (n > static_cast<int>(kStreamPacketMax)) n = static_cast<int>(kStreamPacketMax);
    STREAM_PACKET_HEAD_S h;
    memcpy(&h, data, sizeof(h));
    if (h.media == kStreamMediaAudio) {
        m_audioSeen = true;
        // A video assembler keeps two audio frames apart by the lowest counter bit; an audio
        // assembler puts every frame into its first record.
        AssembleAudio(m_video ? m_arec[h.frame_cnt & 1] : m_arec[0], data, n, m_owner, m_wnd);
        return;
    }
    if (!m_video) return;  // the audio thread takes audio only
    // Frames of a channel that is no stream decoder are not decoded.
    if (!m_decodes) return;

    int rate = h.frame_rate;
    // The rate is held within 10 to 60, so a header saying 5 counts as 10 and one saying 75 as 60.
    // The same limited value later goes into the upper half of the presentation word.
    if (rate < 10) rate = 10;
    if (rate > 60) rate = 60;
    // Stored ahead of the load test, so the channel's rate stays current even while its packets
    // are being dropped.
    Pipeline().gStreamFrameRate[m_ch] = rate;
    int codec = (h.flags & kStreamFlagH265) ? VIDEO_H265 : VIDEO_H264;
    // Checked last so that the JPEG flag wins over the H.265 flag; with neither flag set the
    // stream is H.264.
    if (h.flags & kStreamFlagJpeg) codec = VIDEO_JPEG;
    // When the load test refuses the channel, only key-frame packets of a channel shown in some
    // window get through. The test is made per packet, and a frame that loses one here never
    // reaches its full count and is not delivered.
    if (!VdecLoadPasses(m_ch) && !(vdec_win_num[m_ch] > 0 && (h.flags & kStreamFlagKey))) return;
    if (!MagicOk(h)) return;

    // Two records let neighbouring frames overlap on the network: frames 6 and 7 fill records 0
    // and 1 side by side. Frame 8 takes record 0 again, and if frame 6 is still unfinished it is
    // given up.
    StreamAssembly& rec = m_vrec[h.frame_cnt & 1];
    if (h.frame_cnt != rec.counter) {
        std::fill(rec.seen.begin(), rec.seen.end(), 0);
        rec.counter = h.frame_cnt;
        rec.slot = h.frame_slot;
        rec.total = 0;
        rec.accepted = 0;
        rec.pending = true;
    }
    rec.count = h.packet_count;
    rec.lastIndex = h.packet_index;
    // The limits must be tested before seen is indexed: an index below the count, and a count
    // below kVideoPacketsMax, keep it inside the table. A packet that came twice stops here, so
    // total and accepted count each index once.
    if (h.packet_index >= h.packet_count || h.packet_count >= kVideoPacketsMax || rec.seen[h.packet_index]) return;
    const int payload = n - static_cast<int>(sizeof(h));
    // The sum of the payloads becomes the frame's length, while each payload sits at a fixed
    // stride. The two agree only if every packet but the last is full.
    rec.total += payload;
    rec.accepted += 1;
    rec.seen[h.packet_index] = 1;
    memcpy(rec.buf.data() + static_cast<size_t>(h.packet_index) * kStreamPayloadMax, data + sizeof(h),
           static_cast<size_t>(payload));
    // Completion goes by the number of packets, so with arrivals 0, 2, 1 of a three-packet frame
    // the delivery happens at index 1. The frame counter wraps within its low half without a
    // carry: 0x0005FFFF becomes 0x00050000.
    if (rec.accepted == h.packet_count && rec.pending) {
        // Low 16 bits: frames reassembled; the high half belongs to the decoder side.
        Pipeline().gRecvPackNum = static_cast<int>((static_cast<unsigned>(Pipeline().gRecvPackNum) & 0xFFFF0000u) |
                                        ((static_cast<unsigned>(Pipeline().gRecvPackNum) + 1) & 0xFFFFu));
        rec.slotAtDelivery = rec.slot;
        if (m_owner != nullptr)
            m_owner->on_loopvideo(codec, h.width, h.height, rec.buf.data(), static_cast<unsigned>(rec.total),
                                  PresentationWord(rec.slot, rate), m_ch, false);
        rec.pending = false;
    }
}

struct player_multicast::Kind {
    const char* name;  // "video" / "audio"
    UDPSocket* sock;
    int* fd;
    volatile int* pair;
    int epoll;
    char* group;
    char* request;
    pthread_t* thread;
    std::atomic<bool>* done;
};

// The two epoll sets and the request socket last for the player's whole life, across any number of
// play and close_ calls. The receive loop therefore has to take its descriptors out of its set
// again when it is stopped.
player_multicast::player_multicast() {
    m_videoEpoll = epoll_create(16);
    m_audioEpoll = epoll_create(16);
    m_requestSock.CreateUDPClient(kStreamRequestGroup, kStreamRequestPort, true, false);
    m_requestSock.AddMemberShip(kStreamRequestGroup, Settings().gSysEthUser.c_str(), true, 0);
    m_requestSock.SetRevBuf(32);
}

player_multicast::~player_multicast() {
    if (!m_closed) SS_I("close multicast[wnd:%d]", static_cast<int>(m_wnd));
    close_();
    // A thread that overran the stop wait (its owner callback took longer
    // than a second) must still be gone before the player's memory is.
    for (int i = 0; i < 500 && !(m_videoDone.load() && m_audioDone.load()); ++i) usleep(10000);
    // Closed only after the wait above, which lasts at most 500 times 10 ms, or 5 s, because a
    // late receive thread may still send requests or wait on its epoll set.
    m_requestSock.CloseUDPSocket();
    if (m_videoEpoll >= 0) close(m_videoEpoll);
    if (m_audioEpoll >= 0) close(m_audioEpoll);
    m_videoEpoll = m_audioEpoll = -1;
}

// A video receiver asks for audio as well once its assembler has seen an audio packet; an audio
// receiver asks for audio only. The address is either the common request group or that of a single
// sender.
void player_multicast::send_requests(const char* ip, bool audio_seen, DATA_TYPE_E kind) {
    if (kind == DATA_TYPE_VIDEO) {
        m_requestSock.SendTo(ip, kStreamRequestPort, m_videoRequest, kStreamRequestLen);
        if (audio_seen) m_requestSock.SendTo(ip, kStreamRequestPort, m_audioRequest, kStreamRequestLen);
    } else {
        m_requestSock.SendTo(ip, kStreamRequestPort, m_audioRequest, kStreamRequestLen);
    }
}

void player_multicast::play(const std::string& url, player_media* owner, unsigned wnd, DATA_TYPE_E kind) {
    play(StreamUrl::Parse(url), owner, wnd, kind);
}

// Does nothing while the player is open, so a change of stream needs close_ first. After a failed
// start m_closed is still true and play can be called again.
void player_multicast::play(const StreamUrl& url, player_media* owner, unsigned wnd, DATA_TYPE_E kind) {
    if (!m_closed) return;
    m_wnd = wnd;
    m_owner = owner;
    m_payloadLen = 0;
    memset(m_videoGroup, 0, sizeof(m_videoGroup));
    memset(m_audioGroup, 0, sizeof(m_audioGroup));

    // The group field holds 23 characters: a longer group is no group.
    const StreamUrl u = url.Within(19, sizeof(m_videoGroup) - 1);
    const char* scheme = u.scheme.c_str();
    const int port = u.port;
    const long len = u.length;
    // No terminator is copied; the cleared field supplies it, as the host has been limited to one
    // character less than the field.
    memcpy(m_videoGroup, u.host.data(), u.host.size());
    memcpy(m_audioGroup, m_videoGroup, sizeof(m_audioGroup));
    m_payloadLen = len == 0 ? 1300 : len;

    // The encoder that owns the group learns about this receiver even before
    // the URL is checked.
    memset(m_videoRequest, 0, sizeof(m_videoRequest));
    // Requests are sent with a fixed length, so the bytes behind the text travel too. Clearing
    // them keeps the rest of a longer, earlier URL out of the datagram.
    memset(m_audioRequest, 0, sizeof(m_audioRequest));
    snprintf(m_videoRequest, sizeof(m_videoRequest), "udp://%s:%d/v", m_videoGroup, port);
    snprintf(m_audioRequest, sizeof(m_audioRequest), "udp://%s:%d/a", m_videoGroup, port);
    // UDP does not promise delivery, so each request goes out three times.
    for (int i = 0; i < 3; ++i) {
        m_requestSock.SendTo(kStreamRequestGroup, kStreamRequestPort, m_videoRequest, kStreamRequestLen);
        m_requestSock.SendTo(kStreamRequestGroup, kStreamRequestPort, m_audioRequest, kStreamRequestLen);
    }

    if (port <= 0 || port > 65535 || m_videoGroup[0] == '\0') {
        SS_E(kind == DATA_TYPE_VIDEO ? "add video multicast recv error" : "add audio multicast recv error");
        SS_E("multicast url Invalid format.");
        return;
    }
    open(kind == DATA_TYPE_VIDEO ? m_videoGroup : m_audioGroup, port, owner, wnd, kind, scheme);
}

// Prepares group socket, stop pair and thread for one kind. As m_closed is shared by both kinds, a
// player runs either its video or its audio thread, not both. A failure may leave the socket and
// the pair behind with m_closed still true; the next open of that kind or close_ clears them.
bool player_multicast::open(const char* group, int port, player_media* owner, unsigned wnd, DATA_TYPE_E kind,
                            const char* scheme) {
    if (!m_closed) return false;
    m_owner = owner;
    m_wnd = wnd;
    const bool video = kind == DATA_TYPE_VIDEO;
    char* g = video ? m_videoGroup : m_audioGroup;
    // play passes the player's own field as the group, and snprintf must not read from the buffer
    // it writes to.
    if (g != group) snprintf(g, sizeof(m_videoGroup), "%s", group);
    UDPSocket& sock = video ? m_videoSock : m_audioSock;
    volatile int* pair = video ? m_videoPair : m_audioPair;

    sock.CloseUDPSocket();  // a socket left by an open without a thread
    const int fd = sock.CreateUDPServer(static_cast<unsigned>(port), true, true);
    (video ? m_videoFd : m_audioFd) = fd;
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (sock.AddMemberShip(g, Settings().gSysEthUser.c_str(), true, 0)) break;
        if (video)
            SS_E("[video]%s AddMemberShip Err!Socket: %d", g, fd);
        else
            SS_E("[audio]%s AddMemberShip Err!Socket: %d", g, fd);
    }

    if (pair[0] >= 0) close(pair[0]);
    if (pair[1] >= 0) close(pair[1]);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        pair[0] = pair[1] = -1;
        SS_E("socketpair error: %s", strerror(errno));
        SS_E("multicast url Invalid format.");
        return false;
    }
    // stop_kind writes to end 0 and the receive thread watches end 1 in its epoll set, so a stop
    // request wakes the thread at once instead of after the 1.5 s wait.
    pair[0] = sv[0];
    pair[1] = sv[1];

    if (strcmp(scheme, "udp") != 0) {
        SS_E("multicast url Invalid format.");
        return false;
    }
    std::atomic<bool>& done = video ? m_videoDone : m_audioDone;
    // Must be cleared before the thread starts. Cleared afterwards, it could wipe out the true of
    // a thread that had already ended, and the destructor would wait its full 5 s.
    done = false;
    pthread_t tid = CreateThread(video ? on_video_udp : on_audio_udp, kThreadPriority, SCHED_RR, true, this, ((video ? "mcast-video" : "mcast-audio") + std::to_string(wnd)).c_str());
    (video ? m_videoThread : m_audioThread) = tid;
    if (tid == 0) {
        // No thread will ever set it, so it goes back to true here to spare the destructor its
        // wait.
        done = true;
        SS_E(video ? "video multicast recv pthread_create() failed" : "audio multicast recv pthread_create() failed");
        SS_E("multicast url Invalid format.");
        return false;
    }
    m_closed = false;
    return true;
}

void* player_multicast::on_video_udp(void* arg) {
    auto* self = static_cast<player_multicast*>(arg);
    const intptr_t r = self->recv_loop(DATA_TYPE_VIDEO);
    return reinterpret_cast<void*>(r);
}

void* player_multicast::on_audio_udp(void* arg) {
    auto* self = static_cast<player_multicast*>(arg);
    const intptr_t r = self->recv_loop(DATA_TYPE_AUDIO);
    return reinterpret_cast<void*>(r);
}

// Body of both receive threads. Each pass first sends a membership report if one is due, then
// waits for datagrams or the stop signal; silence leads to new requests, datagrams go to the
// assembler and from there to the owner. Returns 0 if the epoll set could not be filled, otherwise
// 1.
int player_multicast::recv_loop(DATA_TYPE_E kind) {
    const bool video = kind == DATA_TYPE_VIDEO;
    UDPSocket& sock = video ? m_videoSock : m_audioSock;
    const int fd = video ? m_videoFd : m_audioFd;
    volatile int* pair = video ? m_videoPair : m_audioPair;
    const int ep = video ? m_videoEpoll : m_audioEpoll;
    const char* group = video ? m_videoGroup : m_audioGroup;
    std::atomic<bool>& done = video ? m_videoDone : m_audioDone;

    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    int rc = epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    if (rc == 0) {
        ev.data.fd = pair[1];
        rc = epoll_ctl(ep, EPOLL_CTL_ADD, pair[1], &ev);
        // The epoll set outlives this thread, so a half-made registration is taken back.
        if (rc != 0) epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    }
    if (rc != 0) {
        // Saved first, because the close calls may change errno before it is logged.
        const int err = errno;
        close(pair[0]);
        close(pair[1]);
        pair[0] = pair[1] = -1;
        if (video)
            SS_E("video epoll_ctl error: %s[%d | %d]", strerror(err), ep, fd);
        else
            SS_E("audio epoll_ctl error: %s[%d | %d]", strerror(err), ep, fd);
        done = true;
        return 0;
    }
    if (video)
        SS_I("open_multicast-video[%s]", group);
    else
        SS_I("open_multicast-audio[%s]", group);

    // The assembly records live as long as the thread: no allocation per packet.
    StreamAssembler assembler(video, m_owner, m_wnd);
    char eth0[32] = {};
    if (!sock.GetNetworkInfo("eth0", NetworkInfo::IF_ADDR, eth0)) eth0[0] = '\0';
    const unsigned wnd = m_wnd;

    std::vector<uint8_t> pkt(kStreamPacketMax);
    bool firstPass = true;
    long lastReport = 0;
    bool running = true;
    while (running && pair[1] >= 0) {
        if (Settings().gbIgmpReply) {
            bool ok = false;
            const long now = MonotonicSec(&ok);
            if (!ok) {
                igmpV2_send(group, eth0, group);
                if (video)
                    SS_E("video [m_wnd: %d]clock_gettime error: %s", static_cast<int>(wnd), strerror(errno));
                else
                    SS_E("audio [m_wnd: %d]clock_gettime error: %s", static_cast<int>(wnd), strerror(errno));
            } else if (firstPass) {
                // The first pass only starts the timer. With an interval of 10 and a start at
                // second 100, the first report goes out on the first pass at second 110 or later.
                lastReport = now;
            } else if (now - lastReport >= Settings().gIgmpSendINVL) {
                igmpV2_send(group, eth0, group);
                const sockaddr_in from = sock.GetClientSockaddr();
                // An address of 0 means that no sender is known, so there is nobody to ask
                // directly.
                if (from.sin_addr.s_addr != 0) {
                    char ip[INET_ADDRSTRLEN] = {};
                    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
                    send_requests(ip, assembler.AudioSeen(), kind);
                }
                lastReport = now;
            }
            firstPass = false;
        }

        epoll_event events[4];
        const int nready = epoll_wait(ep, events, 4, kWaitMs);
        if (nready < 0) {
            // A signal that interrupts the wait is no error; the pass starts over.
            if (errno == EINTR) continue;
            if (video)
                SS_E("video epoll_wait error: %s", strerror(errno));
            else
                SS_E("epoll_wait error: %s", strerror(errno));
            break;
        }
        // Nothing came for 1.5 s: ask the whole request group again, as the sender may have
        // started late or missed the earlier requests.
        if (nready == 0) {
            send_requests(kStreamRequestGroup, assembler.AudioSeen(), kind);
            continue;
        }
        for (int i = 0; i < nready; ++i) {
            const int rfd = events[i].data.fd;
            if (rfd == pair[1] && pair[1] >= 0) {
                // Both descriptors leave the epoll set before the pair is closed, and the pair
                // reads -1 before its numbers are given back, so that stop_kind and close_ do not
                // close them a second time.
                epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                epoll_ctl(ep, EPOLL_CTL_DEL, pair[1], nullptr);
                const int a = pair[0], b = pair[1];
                pair[0] = pair[1] = -1;
                close(a);
                close(b);
                running = false;
                continue;
            }
            // Once the stop signal has been seen, a datagram reported in the same batch is left
            // unread.
            if (rfd != fd || !running) continue;
            const int n = sock.RecvFrom(pkt.data(), static_cast<long>(pkt.size()));
            assembler.Packet(pkt.data(), n);
        }
    }
    if (video)
        SS_I("multicast[wnd:%d] \"%s\" video close succeed!", static_cast<int>(wnd), group);
    else
        SS_I("multicast[wnd:%d] audio close succeed!", static_cast<int>(wnd));
    done = true;  // last use of the player
    return 1;
}

// Asks the thread to end, waits up to a second, then releases the group socket. It does not join
// the thread: a pair of -1 is enough to go on, although the thread may still be writing its last
// log line. That is why the destructor waits for the done flags as well. With no thread and no
// socket it does nothing, so it can be called repeatedly.
void player_multicast::stop_kind(DATA_TYPE_E kind) {
    const bool video = kind == DATA_TYPE_VIDEO;
    pthread_t& tid = video ? m_videoThread : m_audioThread;
    volatile int* pair = video ? m_videoPair : m_audioPair;
    std::atomic<bool>& done = video ? m_videoDone : m_audioDone;
    UDPSocket& sock = video ? m_videoSock : m_audioSock;
    if (tid != 0) {
        if (pair[0] >= 0) {
            const ssize_t w = write(pair[0], "(exit)\n", 7);
            (void)w;
        }
        bool ok = false;
        const double start = MonotonicNow(&ok);
        if (!ok) {
            if (video)
                SS_E("clock_gettime error: %s", strerror(errno));
            else
                SS_E("audio clock_gettime error: %s", strerror(errno));
        } else {
            for (;;) {
                if (pair[0] == -1 || pair[1] == -1 || done.load()) break;
                const double now = MonotonicNow(&ok);
                if (!ok) {
                    SS_E(video ? "video clock_gettime error: %s" : "audio clock_gettime error: %s", strerror(errno));
                    break;
                }
                if (now - start >= 1.0) {
                    SS_W(video ? "video player_multicast close time out" : "audio player_multicast close time out");
                    break;
                }
                usleep(10);
            }
        }
        tid = 0;
    }
    // Stands outside the thread branch so that the socket of an open that started no thread is
    // released too.
    if ((video ? m_videoFd : m_audioFd) >= 0) {
        sock.DropMemberShip();
        sock.CloseUDPSocket();
        (video ? m_videoFd : m_audioFd) = -1;
    }
}

void player_multicast::close_() {
    // Also tidies up the group socket and stop pair of an open that started
    // no thread (the player then never counted as open).
    stop_kind(DATA_TYPE_VIDEO);
    stop_kind(DATA_TYPE_AUDIO);
    // A thread that overran its wait sees its pair gone at its next pass and ends.
    for (volatile int* p : {m_videoPair, m_audioPair}) {
        for (int i = 0; i < 2; ++i) {
            // The number is kept aside and the field set to -1 before the close, so the receive
            // thread's loop test does not see a number that is already closed.
            const int d = p[i];
            p[i] = -1;
            if (d >= 0) close(d);
        }
    }
    m_closed = true;
}

// Internet checksum over len bytes, read in memory order, so the result is stored without swapping
// bytes. The first fold can carry once more, hence the second: 0x1FFFF gives 0x10000, then
// 0x10001, whose low half 0x0001 is inverted to 0xFFFE.
uint16_t in_cksum(const uint16_t* words, int len) {
    uint32_t sum = 0;
    int left = len;
    const uint16_t* w = words;
    while (left > 1) {
        sum += *w++;
        left -= 2;
    }
    if (left == 1) sum += *reinterpret_cast<const uint8_t*>(w);
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Sends one IGMPv2 membership report as a hand-built 28-byte packet: 20 bytes of IP header and 8
// of IGMP. Raw sockets need root or CAP_NET_RAW; without a socket the result is -1. A failed send
// still returns 0.
int igmpV2_send(const char* dst, const char* src, const char* group) {
    const int s = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (s < 0) {
        perror("socket");
        return -1;
    }
    // Keeps the receive thread, which calls this between datagrams, from blocking in the send.
    fcntl(s, F_SETFL, fcntl(s, F_GETFL, 0) | O_NONBLOCK);
    alignas(4) uint8_t pkt[28] = {};
    const uint16_t total = 28;
    // IP version 4 with a header of 5 words, 5 * 4 = 20 bytes.
    pkt[0] = 0x45;
    memcpy(pkt + 2, &total, 2);  // host order; the kernel fills it in again
    const uint16_t id = static_cast<uint16_t>(rand());
    memcpy(pkt + 4, &id, 2);
    // A time to live of 1 keeps the report on the local network, as IGMP requires.
    pkt[8] = 1;
    pkt[9] = 2;  // IGMP
    const in_addr_t srcAddr = inet_addr(src);
    const in_addr_t dstAddr = inet_addr(dst);
    const in_addr_t grpAddr = inet_addr(group);
    memcpy(pkt + 12, &srcAddr, 4);
    memcpy(pkt + 16, &dstAddr, 4);
    // Type 0x16 is the version 2 membership report.
    pkt[20] = 0x16;
    pkt[21] = 0;
    memcpy(pkt + 24, &grpAddr, 4);
    // Each checksum is computed while its own field is still zero from the initialisation, and
    // only then stored. The IGMP sum covers the 8 bytes from offset 20, the header sum the first
    // 20.
    uint16_t ck = in_cksum(reinterpret_cast<const uint16_t*>(pkt + 20), 8);
    memcpy(pkt + 22, &ck, 2);
    ck = in_cksum(reinterpret_cast<const uint16_t*>(pkt), 20);
    memcpy(pkt + 10, &ck, 2);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = dstAddr;
    sendto(s, pkt, sizeof(pkt), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    close(s);
    return 0;
}
