// HiUVC's sender threads: GetVenc pushes every main and sub stream frame
// into the RTSP push server and multicasts it as stream packets; GetSnap
// multicasts every JPEG snapshot as snapshot packets.
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "crtsps.h"
#include "elog.h"
#include "server_rtsp.h"
#include "stream_packet.h"
#include "udpsocket.h"
#include "uvc_stream.h"

namespace {

constexpr const char* kTag = "UVC";
constexpr const char* kSendIf = "eth0";  // the interface the camera's streams leave by
constexpr int kWakeTextMax = 20;

// A socket for one multicast target: no peer of its own, bound to the
// interface, joined to the group.
void OpenSender(UDPSocket& sock, const char* group, int ttl) {
    sock.CreateUDPClient(nullptr, 0);
    sock.BindLocalAddr(kSendIf, 0, true);
    sock.SetRevBuf(32);
    sock.SetMulticastTTL(ttl);
    sock.AddMemberShip(group, kSendIf, true, 0);
}

void Rejoin(UDPSocket& sock, const char* group) {
    sock.DropMemberShip();
    sock.AddMemberShip(group, kSendIf, true, 0);
}

// True when the wake-up descriptor carried `text` (the destructor's call).
bool WokenFor(int fd, const char* text) {
    char buf[kWakeTextMax + 1];
    const ssize_t n = read(fd, buf, kWakeTextMax);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    return strncmp(buf, text, strlen(text)) == 0;
}

uint32_t NowMs() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000);
}

// The time of day (ms) at which a frame with the encoder's time `pts` (us
// on the platform's clock) was taken: frames that the encoder hands over
// together keep the times they were taken at.
uint32_t CaptureMs(uint64_t pts) {
    HI_U64 now = 0;
    if (pts == 0 || HI_MPI_SYS_GetCurPts(&now) != HI_SUCCESS || now < pts)
        return NowMs();
    return NowMs() - static_cast<uint32_t>((now - pts) / 1000);
}

// kFetchSentNotReleased: the frame is in buf, but the encoder did not take
// it back (the frame is sent, the pass ends).
enum Fetch { kFetchOk, kFetchQueryFailed, kFetchEmpty, kFetchNoMemory, kFetchFailed, kFetchTooBig, kFetchSentNotReleased };

// Takes the encoder's next frame into buf (its packs one after the other,
// each from its data offset on) and gives the frame back to the encoder.
// `nl` ends the log texts of the snapshot thread.
Fetch FetchFrame(VENC_CHN chn, uint8_t* buf, size_t cap, size_t* len, uint64_t* pts, const char* nl) {
    VENC_CHN_STAT_S stat;
    if (HI_MPI_VENC_Query(chn, &stat) != HI_SUCCESS)
        return kFetchQueryFailed;
    if (stat.u32CurPacks == 0) {
        elog_e(kTag, "NOTE: Current frame is NULL!%s", nl);
        return kFetchEmpty;
    }
    VENC_STREAM_S stream;
    memset(&stream, 0, sizeof stream);
    stream.pstPack = static_cast<VENC_PACK_S*>(malloc(sizeof(VENC_PACK_S) * stat.u32CurPacks));
    if (stream.pstPack == nullptr) {
        elog_e(kTag, "malloc stream pack failed!%s", nl);
        return kFetchNoMemory;
    }
    stream.u32PackCount = stat.u32CurPacks;
    HI_S32 r = HI_MPI_VENC_GetStream(chn, &stream, HI_TRUE);
    if (r != HI_SUCCESS) {
        elog_e(kTag, "HI_MPI_VENC_GetStream failed with %#x!", static_cast<unsigned>(r));
        free(stream.pstPack);
        return kFetchFailed;
    }
    size_t total = 0;
    bool fits = true;
    for (HI_U32 i = 0; i < stream.u32PackCount; ++i) {
        const VENC_PACK_S& p = stream.pstPack[i];
        if (p.u32Offset > p.u32Len)
            continue;
        const size_t n = p.u32Len - p.u32Offset;
        if (total + n > cap) {
            fits = false;
            break;
        }
        memcpy(buf + total, p.pu8Addr + p.u32Offset, n);
        total += n;
    }
    *len = total;
    *pts = stream.u32PackCount > 0 ? stream.pstPack[0].u64PTS : 0;
    r = HI_MPI_VENC_ReleaseStream(chn, &stream);
    free(stream.pstPack);
    if (!fits) {
        elog_e(kTag, "frame of encoder %d larger than %u bytes, dropped", chn, static_cast<unsigned>(cap));
        return kFetchTooBig;
    }
    return r == HI_SUCCESS ? kFetchOk : kFetchSentNotReleased;
}

}  // namespace

int HiUVC::time_subtract(timeval* result, const timeval* start, const timeval* end) {
    if (start->tv_sec > end->tv_sec)
        return -1;
    if (start->tv_sec == end->tv_sec && start->tv_usec > end->tv_usec)
        return -2;
    result->tv_sec = end->tv_sec - start->tv_sec;
    result->tv_usec = end->tv_usec - start->tv_usec;
    if (result->tv_usec < 0) {
        result->tv_usec += 1000000;
        result->tv_sec -= 1;
    }
    return 0;
}

int HiUVC::H26xDataSendto(const uint8_t* data, int len, PAYLOAD_TYPE_E payload, unsigned frame_rate,
                          unsigned width, unsigned height, unsigned& frame_cnt, UDPSocket* sock, const char* ip,
                          unsigned port, unsigned slot) {
    ++frame_cnt;
    if (len <= 0 || data == nullptr || sock == nullptr)
        return 0;
    const size_t total = static_cast<size_t>(len);
    const size_t count = (total + kStreamPayloadMax - 1) / kStreamPayloadMax;
    uint8_t pkt[kStreamPacketMax];
    STREAM_PACKET_HEAD_S head;
    memset(&head, 0, sizeof head);
    head.magic[0] = 'Q';
    head.magic[1] = 'Z';
    head.frame_cnt = static_cast<uint8_t>(frame_cnt);
    head.packet_count = static_cast<uint16_t>(count);
    head.frame_slot = static_cast<uint8_t>(slot);
    // A key frame begins with its parameter sets: an H.264 SPS or an H.265 VPS.
    if (total > 4 && (data[4] == 0x67 || data[4] == 0x40))
        head.flags |= kStreamFlagKey;
    if (payload == PT_H265)
        head.flags |= kStreamFlagH265;
    head.frame_rate = static_cast<uint8_t>(frame_rate);
    head.width = static_cast<uint16_t>(width);
    head.height = static_cast<uint16_t>(height);
    head.channel = 0;
    head.media = kStreamMediaVideo;
    for (size_t i = 0, off = 0; i < count; ++i, off += kStreamPayloadMax) {
        const size_t n = total - off < kStreamPayloadMax ? total - off : kStreamPayloadMax;
        head.packet_index = static_cast<uint16_t>(i);
        memcpy(pkt, &head, sizeof head);
        memcpy(pkt + sizeof head, data + off, n);
        sock->SendTo(ip, port, pkt, static_cast<long>(sizeof head + n));
    }
    return 0;
}

int HiUVC::SendSnap(const uint8_t* data, unsigned len, unsigned pack_len, int interval_us, UDPSocket* sock,
                    const char* ip, unsigned port) {
    if (len == 0 || data == nullptr || sock == nullptr)
        return 0;
    // Larger settings (and 0) are held at the packet size of the receivers.
    const unsigned chunk = pack_len >= 1 && pack_len <= kSnapPayloadMax ? pack_len : kSnapPayloadMax;
    const unsigned count = (len + chunk - 1) / chunk;
    uint8_t pkt[sizeof(SNAP_PACKET_HEAD_S) + kSnapPayloadMax];
    for (unsigned i = 0; i < count; ++i) {
        const unsigned off = i * chunk;
        const unsigned n = len - off < chunk ? len - off : chunk;
        const SNAP_PACKET_HEAD_S head{count, i};
        memcpy(pkt, &head, sizeof head);
        memcpy(pkt + sizeof head, data + off, n);
        sock->SendTo(ip, port, pkt, static_cast<long>(sizeof head + n));
        // Paced by the time of day: the thread sleeps for what is left of
        // the interval and looks again, so that a real-time sender blocks
        // between packets instead of spinning.
        timeval sent, now, spent;
        gettimeofday(&sent, nullptr);
        for (;;) {
            gettimeofday(&now, nullptr);
            // A clock set back ends the wait instead of stretching it.
            if (time_subtract(&spent, &sent, &now) != 0)
                break;
            const long left = static_cast<long>(interval_us) - (spent.tv_sec * 1000000L + spent.tv_usec);
            if (left <= 0)
                break;
            usleep(static_cast<useconds_t>(left));
        }
    }
    return 0;
}

void* HiUVC::GetVenc(void* arg) {
    HiUVC* self = static_cast<HiUVC*>(arg);
    UDPSocket socks[kStreamNum];
    VENC_CHN chn[kStreamNum];
    int fds[kStreamNum];
    {
        std::lock_guard<std::recursive_mutex> g(self->m_lock);
        for (int i = 0; i < kStreamNum; ++i) {
            chn[i] = static_cast<VENC_CHN>(self->m_stStream[i].u32VencChn);
            OpenSender(socks[i], self->m_stStream[i].szMcastIp, self->m_s32McastTtl);
        }
    }
    for (int i = 0; i < kStreamNum; ++i) {
        fds[i] = HI_MPI_VENC_GetFd(chn[i]);
        if (fds[i] < 0) {
            elog_e(kTag, "HI_MPI_VENC_GetFd[chn:%d] failed with %d!", chn[i], fds[i]);
            return nullptr;
        }
    }
    uint8_t* buf = static_cast<uint8_t*>(malloc(kFrameBufSize));
    if (buf == nullptr) {
        elog_e(kTag, "malloc pu8Data failed!\n");
        return nullptr;
    }
    const std::shared_ptr<server_rtsp> table = GetMediaRtspTable();
    unsigned frame_cnt[kStreamNum] = {0, 0};
    const int wake = self->m_s32WakeFd[0];
    while (self->m_s32StreamRun == 1) {
        bool enabled[kStreamNum];
        {
            std::lock_guard<std::recursive_mutex> g(self->m_lock);
            for (int i = 0; i < kStreamNum; ++i)
                enabled[i] = self->m_stStream[i].u32Enable != 0;
        }
        if (!enabled[0] && !enabled[1]) {
            usleep(100 * 1000);
            continue;
        }
        pollfd p[1 + kStreamNum];
        int n = 0, slot[kStreamNum] = {-1, -1};
        if (wake >= 0)
            p[n++] = pollfd{wake, POLLIN, 0};
        for (int i = 0; i < kStreamNum; ++i) {
            if (enabled[i]) {
                slot[i] = n;
                p[n++] = pollfd{fds[i], POLLIN, 0};
            }
        }
        const int r = poll(p, static_cast<nfds_t>(n), 2000);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            elog_e(kTag, "select failed!");
            break;
        }
        if (r == 0) {
            elog_d(kTag, "get venc stream time out");
            continue;
        }
        if (wake >= 0 && (p[0].revents & POLLIN) && WokenFor(wake, "exit venc"))
            continue;
        for (int i = 0; i < kStreamNum; ++i) {
            if (slot[i] < 0 || !(p[slot[i]].revents & POLLIN))
                continue;
            size_t len = 0;
            uint64_t pts = 0;
            StreamParam s;
            int handle = -1;
            Fetch f;
            {
                std::lock_guard<std::recursive_mutex> g(self->m_lock);
                f = FetchFrame(chn[i], buf, kFrameBufSize, &len, &pts, "");
                s = self->m_stStream[i];
                if ((f == kFetchOk || f == kFetchSentNotReleased) && s.u32McastEnable == 1)
                    self->m_stStream[i].u32Changed = 0;
                if (table && i < table->stream_num && i < server_rtsp::kMaxStreams)
                    handle = table->stream_handle[i];
            }
            if (f == kFetchQueryFailed) {
                sleep(1);
                continue;
            }
            if (f == kFetchEmpty || f == kFetchTooBig)
                continue;
            if (f != kFetchOk && f != kFetchSentNotReleased)
                break;  // the next pass
            if (handle >= 0)
                crtsps_pushvideo(handle, buf, static_cast<int>(len), true, CaptureMs(pts), false);
            if (s.u32McastEnable == 1) {
                if (s.u32Changed == 1)
                    Rejoin(socks[i], s.szMcastIp);
                H26xDataSendto(buf, static_cast<int>(len), static_cast<PAYLOAD_TYPE_E>(s.u32Payload),
                               s.u32DstFrmRate, s.u32Width, s.u32Height, frame_cnt[i], &socks[i], s.szMcastIp,
                               s.u32McastPort, static_cast<unsigned>(pts & 0xFF));
            }
            if (f == kFetchSentNotReleased)
                break;
        }
    }
    free(buf);
    for (UDPSocket& s : socks)
        s.DropMemberShip();
    elog_d(kTag, "[GetVenc] pthread exit");
    return nullptr;
}

void* HiUVC::GetSnap(void* arg) {
    HiUVC* self = static_cast<HiUVC*>(arg);
    UDPSocket sock;
    VENC_CHN chn;
    {
        std::lock_guard<std::recursive_mutex> g(self->m_lock);
        chn = static_cast<VENC_CHN>(self->m_stSnap.u32VencChn);
        OpenSender(sock, self->m_stSnap.szMcastIp, self->m_s32McastTtl);
    }
    const int fd = HI_MPI_VENC_GetFd(chn);
    if (fd < 0) {
        elog_e(kTag, "HI_MPI_VENC_GetFd failed with %#x!\n", static_cast<unsigned>(fd));
        return nullptr;
    }
    uint8_t* buf = static_cast<uint8_t*>(malloc(kFrameBufSize));
    if (buf == nullptr) {
        elog_e(kTag, "malloc pu8Data failed!\n");
        return nullptr;
    }
    const int wake = self->m_s32WakeFd[1];
    int failures = 0;  // failed queries in a row
    while (self->m_s32StreamRun == 1) {
        bool enabled;
        {
            std::lock_guard<std::recursive_mutex> g(self->m_lock);
            enabled = self->m_stSnap.u32Enable != 0;
        }
        if (!enabled) {
            usleep(100 * 1000);
            continue;
        }
        pollfd p[2];
        int n = 0;
        if (wake >= 0)
            p[n++] = pollfd{wake, POLLIN, 0};
        const int enc = n;
        p[n++] = pollfd{fd, POLLIN, 0};
        const int r = poll(p, static_cast<nfds_t>(n), 1000);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            elog_e(kTag, "select failed!\n");
            break;
        }
        if (r == 0) {
            elog_d(kTag, "get snap stream time out");
            continue;
        }
        if (wake >= 0 && (p[0].revents & POLLIN) && WokenFor(wake, "exit snap"))
            continue;
        if (!(p[enc].revents & POLLIN))
            continue;
        size_t len = 0;
        uint64_t pts = 0;
        SnapParam s;
        Fetch f;
        {
            std::lock_guard<std::recursive_mutex> g(self->m_lock);
            f = FetchFrame(chn, buf, kFrameBufSize, &len, &pts, "\n");
            s = self->m_stSnap;
            if ((f == kFetchOk || f == kFetchSentNotReleased) && s.u32McastEnable != 0)
                self->m_stSnap.u32Changed = 0;
        }
        if (f == kFetchQueryFailed) {
            sleep(1);
            if (failures == 20) {
                // An encoder that keeps failing is reset.
                std::lock_guard<std::recursive_mutex> g(self->m_lock);
                HI_MPI_VENC_StopRecvPic(chn);
                HI_MPI_VENC_ResetChn(chn);
                HI_MPI_VENC_StartRecvPic(chn);
                failures = 1;
            } else {
                ++failures;
            }
            continue;
        }
        if (f == kFetchNoMemory)
            break;
        failures = 0;
        if (f != kFetchOk && f != kFetchSentNotReleased)
            continue;
        if (s.u32McastEnable != 0) {
            if (s.u32Changed == 1)
                Rejoin(sock, s.szMcastIp);
            SendSnap(buf, static_cast<unsigned>(len), s.u32PackLen, static_cast<int>(s.u32PackInterval), &sock,
                     s.szMcastIp, s.u32McastPort);
        }
    }
    free(buf);
    sock.DropMemberShip();
    elog_d(kTag, "[GetSnap] pthread exit");
    return nullptr;
}
