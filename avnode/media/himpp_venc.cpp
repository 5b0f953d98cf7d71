// HimppMaster: the encoder channels of the local HDMI input, the RTSP stream
// slots, the encoder thread and the stream-packet writer.
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crtsps.h"
#include "h26x.h"
#include "himpp_internal.h"
#include "himpp_log.h"
#include "himpp_master.h"
#include "mpp_common.h"
#include "stream_packet.h"
#include "udpsocket.h"

namespace {

// Takes the local input's encoders from stored settings to the network. VencModuleInit starts a
// channel from each record in m_stVenc, binds it to its scaler group and publishes the RTSP table;
// VencStreamProc then waits on the channel descriptors, copies a ready frame into one buffer and
// pushes it to RTSP and, where enabled, out as numbered packets. Init, destroy and each sending
// pass hold m_vencLock, and a generation count plus a wake descriptor tell the thread that its
// descriptors are stale. The channels must exist before StartVenc, because the thread ends if it
// finds no descriptor at its start.
constexpr size_t kFrameBufSize = 1920 * 1080 * 3 / 2;  // one encoded frame at most

// Scaler group feeding encoder stream i.
int GroupOf(int i) {
    // Streams 0 and 1 get groups 0 and 1, and a higher index lands on group 2. Group 3 stays free
    // for the JPEG preview, which binds it itself.
    return i < 2 ? i : 2;
}

}  // namespace

// ---- RTSP stream table -------------------------------------------------------------------

void CloseRtspStreams(server_rtsp& t) {
    for (int i = 0; i < server_rtsp::kMaxStreams; ++i)
        t.CloseStream(i);
}

void OpenMissingRtspStreams(server_rtsp& t) {
    // Slots that already hold a handle are left alone, so the call can be repeated on a table in
    // use without disturbing its open streams.
    for (int i = 0; i < t.stream_num && i < server_rtsp::kMaxStreams; ++i) {
        if (t.stream_handle[i] == -1)
            t.OpenStream(i);
    }
}

// ---- encoder records -------------------------------------------------------------------------

void HimppMaster::SetVencStreamParam(const VENC_INFO_S* pstInfo, unsigned u32Count) {
    if (!pstInfo)
        return;
    std::lock_guard<std::mutex> g(m_vencLock);
    for (unsigned i = 0; i < u32Count && i < static_cast<unsigned>(kStreamCount); ++i) {
        const VENC_INFO_S& in = pstInfo[i];
        VENC_INFO_S& v = m_stVenc[i];
        v.u32Payload = in.u32Payload;
        // Only the codec, size, output rate, GOP, quality and SameInput come from the caller; the
        // other values set here are fixed for these streams.
        v.u32RcMode = 0;
        v.u32MaxWidth = 1920;
        v.u32MaxHeight = 1080;
        v.u32SrcFrmRate = 60;
        v.u32Width = in.u32Width;
        v.u32Height = in.u32Height;
        v.u32DstFrmRate = in.u32DstFrmRate;
        v.u32Profile = 2;
        v.u32Gop = in.u32Gop;
        // 20000, 11000 and 2000 kbit/s for the qualities 0, 1 and 2; a
        // quality without a positive rate keeps the lowest one.
        const int64_t rate = 20000 - 9000 * static_cast<int64_t>(in.u32Quality);
        // The signed 64-bit sum can go below zero instead of wrapping: quality 3 gives 20000 -
        // 27000 = -7000, which falls back to 2000.
        v.u32BitRate = rate > 0 ? static_cast<HI_U32>(rate) : 2000;
        v.u32SameInput = in.u32SameInput;
    }
}

// Index 0 to 3 is an input channel, 4 the write-back encoder; others are ignored. Only the record
// changes: a running input channel keeps its encoder settings until it is started again, while the
// packet headers of its next frames already report the new size and rate.
void HimppMaster::SetVencStreamParam(int s32Index, const VENC_INFO_S& stInfo) {
    std::lock_guard<std::mutex> g(m_vencLock);
    if (s32Index >= 0 && s32Index < 4)
        m_stVenc[s32Index] = stInfo;
    else if (s32Index == 4)
        m_stWbcVenc = stInfo;
}

// Returns a copy, all zeros for an index without a record.
VENC_INFO_S HimppMaster::GetVencStreamParam(int s32Index) const {
    if (s32Index >= 0 && s32Index < 4)
        return m_stVenc[s32Index];
    if (s32Index == 4)
        return m_stWbcVenc;
    VENC_INFO_S zero;
    memset(&zero, 0, sizeof zero);
    return zero;
}

void HimppMaster::SetVencMcastStreamParam(VENC_MULTICAST_MOD_E enMod, const MCAST_STREAM_PARAM_S& stParam) {
    if (enMod < 0 || enMod >= VENC_MULTICAST_BUTT)
        return;
    MCAST_STREAM_PARAM_S p = stParam;
    // Terminated on the stored copy, since the sending code hands this array on as a C string.
    p.szIpAddr[sizeof p.szIpAddr - 1] = '\0';
    m_stMcast[enMod] = p;
}

MCAST_STREAM_PARAM_S HimppMaster::GetVencMcastStreamParam(VENC_MULTICAST_MOD_E enMod) const {
    if (enMod < 0 || enMod >= VENC_MULTICAST_BUTT) {
        MCAST_STREAM_PARAM_S zero;
        memset(&zero, 0, sizeof zero);
        return zero;
    }
    return m_stMcast[enMod];
}

std::shared_ptr<server_rtsp> HimppMaster::RtspHolder() const {
    // Pairs with the atomic store in VencModuleInit. The returned reference keeps the table alive
    // for as long as the caller holds it; it is null before the first init.
    return std::atomic_load(&m_pRtsp);
}

// ---- encoder module --------------------------------------------------------------------------

int HimppMaster::VencModuleInit() {
    std::lock_guard<std::mutex> g(m_vencLock);
    for (int i = 0; i < kStreamCount; ++i) {
        const VENC_INFO_S& v = m_stVenc[i];
        // The encoder cannot put out more frames than it is given: 120 wanted from a 60 source
        // becomes 60, while 25 stays 25.
        const HI_U32 dst = v.u32DstFrmRate < v.u32SrcFrmRate ? v.u32DstFrmRate : v.u32SrcFrmRate;
        // A failed start is logged and the loop goes on, so one refused stream does not keep the
        // others from starting.
        if (HI35xx_COMM_VENC_Start(i, static_cast<PAYLOAD_TYPE_E>(v.u32Payload), v.u32MaxWidth, v.u32MaxHeight,
                                   v.u32Width, v.u32Height, v.u32RcMode, v.u32Profile, v.u32Gop, v.u32BitRate,
                                   v.u32SrcFrmRate, dst, 10, 51, 10, 20, 23, 23) != HI_SUCCESS)
            HM_E("HI35xx_COMM_VENC_Start[%d] failed!", i);
        const int grp = GroupOf(i);
        if (ViBindVpss(m_s32ViChn, grp) != 0)
            HM_E("ViBindVpss(ViChn:%d, VpssGrp:%d) failed", m_s32ViChn, grp);
        if (VencBindVpss(i, grp) != 0)
            HM_E("VencBindVpss[%d] failed!", i);
    }
    // Done on the first init only. A later destroy and init re-creates the encoders under the same
    // table, so its stream handles survive.
    if (!m_pRtsp) {
        // A table made before (by the USB-camera streaming) is taken over
        // with its running push server.
        std::shared_ptr<server_rtsp> holder = GetMediaRtspTable();
        if (!holder) {
            holder = std::make_shared<server_rtsp>();
            if (server_rtsp::StartPushServer(Settings().gbRtspPWEnable != 0, Settings().gRtspUser, Settings().gRtspPasswd) != 0)
                HM_E("crtsps_start failed");
            SetMediaRtspTable(holder);
        }
        server_rtsp& r = *holder;
        r.stream_num = kStreamCount < 10 ? kStreamCount : 10;
        int prev = VIDEO_TYPE_H265;
        for (int i = 0; i < r.stream_num; ++i) {
            prev = server_rtsp::VideoTypeOf(m_stVenc[i].u32Payload, prev);
            r.video_type[i] = prev;
            r.audio_type[i] = AUDIO_TYPE_AAC;
        }
        // Opened after the types are filled in and stored in m_pRtsp after that, so a thread
        // loading the pointer finds a finished table.
        OpenMissingRtspStreams(r);
        // The audio-input thread takes the holder without the encoder lock.
        std::atomic_store(&m_pRtsp, holder);
    }
    m_s32ModState[kVenc] = 1;
    // Counted up before the wake, so the woken thread sees a new number and takes its descriptors
    // again.
    ++m_u32VencGen;
    WakeVencThread();
    HM_I("himpp venc module init succeed!");
    return 0;
}

int HimppMaster::VencModuleDestroy() {
    std::lock_guard<std::mutex> g(m_vencLock);
    // A second destroy, or one before any init, has nothing to undo.
    if (m_s32ModState[kVenc] == 0)
        return 0;
    for (int i = 0; i < kStreamCount; ++i) {
        const int grp = GroupOf(i);
        // The encoder is cut off from its scaler group before it is stopped, so no new pictures
        // are fed to a channel that is going away.
        if (VencUnbindVpss(i, grp) != 0)
            HM_E("VencUnbindVpss[chn:%d] failed!", i);
        ViUnBindVpss(m_s32ViChn, grp);
        if (SAMPLE_COMM_VENC_Stop(i) != HI_SUCCESS)
            HM_E("SAMPLE_COMM_VENC_Stop[chn:%d] failed", i);
    }
    m_s32ModState[kVenc] = 0;
    // The old descriptors are void from here on. Until the next init the encoder thread keeps
    // retrying for as long as it cannot get new ones.
    ++m_u32VencGen;
    WakeVencThread();
    HM_I("himpp venc module destroy succeed!");
    return 0;
}

void HimppMaster::WakeVencThread() {
    // Without a wake descriptor the thread still notices a new generation, at the latest when its
    // two-second wait runs out.
    if (m_s32VencWake < 0)
        return;
    const uint64_t one = 1;
    if (write(m_s32VencWake, &one, sizeof one) < 0)
        HM_W("encoder thread wake failed");
}

int HimppMaster::VencBindVpss(int s32VencChn, int s32VpssGrp) {
    if (SAMPLE_COMM_VENC_BindVpss(s32VencChn, s32VpssGrp, 0) != HI_SUCCESS)
        HM_E("SAMPLE_COMM_VENC_BindVpss(VeChn:%d, VpssGrp:%d) failed", s32VencChn, s32VpssGrp);
    return 0;
}

int HimppMaster::VencUnbindVpss(int s32VencChn, int s32VpssGrp) {
    if (SAMPLE_COMM_VENC_UnBindVpss(s32VencChn, s32VpssGrp, 0) != HI_SUCCESS)
        HM_E("SAMPLE_COMM_VENC_UnBindVpss(VeChn:%d, VpssGrp:%d) failed", s32VencChn, s32VpssGrp);
    return 0;
}

int HimppMaster::SetVencFrmRate(int s32Chn, unsigned u32DstFrmRate, unsigned u32SrcFrmRate) {
    // A source rate of 0 means the current input rate. If that is 0 too, the encoder is left as it
    // is and the call counts as done.
    if (u32SrcFrmRate == 0)
        u32SrcFrmRate = static_cast<unsigned>(InputTiming().now_f);
    if (u32SrcFrmRate == 0)
        return 0;
    VENC_FRAME_RATE_S rate = {static_cast<HI_S32>(u32SrcFrmRate), static_cast<HI_S32>(u32DstFrmRate)};
    const HI_S32 s32Ret = HI_MPI_VENC_SetFrameRate(s32Chn, &rate);
    if (s32Ret != HI_SUCCESS) {
        HM_E("HI_MPI_VENC_SetFrameRate failed with %#x", s32Ret);
        return -1;
    }
    return 0;
}

int HimppMaster::StartVenc() {
    // Set before the threads start, because both loops run only while it holds.
    m_bVencRun = true;
    StartThread(m_tidVenc, VencStreamProc, 99, HM_SCHED_RR, "venc-stream");
    StartThread(m_tidJpeg, VencJpegPreviewProc, 99, HM_SCHED_RR, "venc-jpeg");
    return 0;
}

// ---- stream packets ---------------------------------------------------------------------------

void SendStreamPackets(UDPSocket* pSock, const char* pszIp, unsigned u32Port, const uint8_t* pData, size_t len,
                       uint8_t u8FrmCnt, const uint8_t au8Tail[8]) {
    // Rounded up: a frame of exactly kStreamPayloadMax bytes makes one packet, one byte more makes
    // two, and an empty one sends nothing.
    const size_t count = (len + kStreamPayloadMax - 1) / kStreamPayloadMax;
    uint8_t pkt[kStreamPacketMax];
    for (size_t index = 0; index < count; ++index) {
        const size_t off = index * kStreamPayloadMax;
        const size_t n = len - off < kStreamPayloadMax ? len - off : kStreamPayloadMax;
        pkt[0] = 'Q';
        pkt[1] = 'Z';
        pkt[2] = u8FrmCnt;
        // Count and index go out low byte first: 300 packets are written as 44, 1. Both repeat in
        // each packet, so its place in the frame can be told without the others.
        pkt[3] = static_cast<uint8_t>(count);
        pkt[4] = static_cast<uint8_t>(count >> 8);
        pkt[5] = static_cast<uint8_t>(index);
        pkt[6] = static_cast<uint8_t>(index >> 8);
        pkt[7] = static_cast<uint8_t>(Pipeline().gFrameID);
        memcpy(pkt + 8, au8Tail, 8);
        memcpy(pkt + sizeof(STREAM_PACKET_HEAD_S), pData + off, n);
        // Only the filled part is sent, so the last packet of a frame is usually shorter.
        pSock->SendTo(pszIp, u32Port, pkt, static_cast<long>(sizeof(STREAM_PACKET_HEAD_S) + n));
    }
}

int HimppMaster::H26xDataSendto(const uint8_t* pData, int s32Len, const VENC_INFO_S* pstInfo, unsigned& u32FrmCnt,
                                UDPSocket* pSock, const char* pszIp, unsigned u32Port) {
    // Counted before the checks, so a rejected frame uses up a number too. Only the low byte
    // reaches the packets, where 255 is followed by 0.
    ++u32FrmCnt;
    if (s32Len <= 0 || !pData || !pstInfo || !pSock)
        return 0;
    const size_t len = static_cast<size_t>(s32Len);
    uint8_t flags = 0;
    // The key flag is taken from the opening bytes of the frame itself, not from what the encoder
    // says about it.
    if (h26x::OpensWithKeyHeaders(pData, len))
        flags |= kStreamFlagKey;
    if (pstInfo->u32Payload == PT_H265)
        flags |= kStreamFlagH265;
    // These become bytes 8 to 15 of each packet head. Width and height are low byte first: 1920 is
    // 128, 7 and 1080 is 56, 4.
    const uint8_t tail[8] = {flags,
                             static_cast<uint8_t>(pstInfo->u32DstFrmRate),
                             static_cast<uint8_t>(pstInfo->u32Width),
                             static_cast<uint8_t>(pstInfo->u32Width >> 8),
                             static_cast<uint8_t>(pstInfo->u32Height),
                             static_cast<uint8_t>(pstInfo->u32Height >> 8),
                             0,
                             kStreamMediaVideo};
    SendStreamPackets(pSock, pszIp, u32Port, pData, len, static_cast<uint8_t>(u32FrmCnt), tail);
    return 0;
}

// Returns what select does: the number of ready descriptors, 0 on a timeout, negative with errno
// set on an error, when `rd` must not be used. Each descriptor has to be valid, so callers leave
// out a missing one.
int WaitReadable(const int* fds, int n, int seconds, fd_set& rd) {
    FD_ZERO(&rd);
    int maxfd = -1;
    for (int i = 0; i < n; ++i) {
        FD_SET(fds[i], &rd);
        if (fds[i] > maxfd)
            maxfd = fds[i];
    }
    timeval tv = {seconds, 0};
    return select(maxfd + 1, &rd, nullptr, nullptr, &tv);
}

// Joins the packs of a picture without the leading bytes each one marks to skip: length 1000 with
// offset 64 copies 936. On false, `len` covers only the packs that fitted, so the picture is
// incomplete.
bool CopyPacks(const VENC_STREAM_S& stream, uint8_t* buf, size_t cap, size_t& len) {
    len = 0;
    for (HI_U32 k = 0; k < stream.u32PackCount; ++k) {
        const VENC_PACK_S& p = stream.pstPack[k];
        // The lengths are unsigned, so the subtraction below would wrap to a huge size here.
        if (p.u32Len < p.u32Offset)
            continue;
        const size_t n = p.u32Len - p.u32Offset;
        if (len + n > cap)
            return false;
        memcpy(buf + len, p.pu8Addr + p.u32Offset, n);
        len += n;
    }
    return true;
}

// ---- encoder thread ----------------------------------------------------------------------------

bool HimppMaster::RetakeVencFds(int (&fds)[kStreamCount], unsigned& u32Gen) {
    bool ok = true;
    std::lock_guard<std::mutex> g(m_vencLock);
    // Read under the lock that init and destroy hold, so the number and the descriptors belong to
    // the same set of channels.
    u32Gen = m_u32VencGen.load();
    for (int i = 0; i < kStreamCount; ++i) {
        fds[i] = HI_MPI_VENC_GetFd(i);
        ok = ok && fds[i] >= 0;
    }
    return ok;
}

// Sends one waiting frame of stream `i`; the caller holds m_vencLock. kSent also covers an empty
// or oversized frame, kQueryFailed lets the pass go on to the next stream, and kEndPass stops it.
HimppMaster::VencFrame HimppMaster::SendVencFrame(int i, uint8_t* pBuf, size_t capacity, unsigned& u32FrmCnt,
                                                  UDPSocket& sock) {
    VENC_CHN_STAT_S stat;
    if (HI_MPI_VENC_Query(i, &stat) != HI_SUCCESS)
        return VencFrame::kQueryFailed;
    if (stat.u32CurPacks == 0) {
        HM_D("NOTE: Current frame is NULL!");
        return VencFrame::kSent;
    }
    std::vector<VENC_PACK_S> packs(stat.u32CurPacks);
    VENC_STREAM_S stream;
    memset(&stream, 0, sizeof stream);
    // The stream only points into `packs`, which therefore has to live until the release below.
    stream.pstPack = packs.data();
    stream.u32PackCount = stat.u32CurPacks;
    HI_S32 s32Ret = HI_MPI_VENC_GetStream(i, &stream, HI_TRUE);
    if (s32Ret != HI_SUCCESS) {
        HM_E("HI_MPI_VENC_GetStream failed with %#x!", s32Ret);
        return VencFrame::kEndPass;
    }
    size_t len = 0;
    const bool fits = CopyPacks(stream, pBuf, capacity, len);
    if (!fits) {
        HM_E("frame of stream %d larger than %u bytes dropped", i, static_cast<unsigned>(capacity));
        // An oversized frame skips the sending but still reaches the release, which gives its
        // buffer back to the encoder.
        len = 0;
    }
    if (len > 0) {
        const unsigned ts = WallClockMs();
        // A plain read will do: VencModuleInit stores this pointer under the lock held here.
        const server_rtsp* rtsp = m_pRtsp.get();
        if (rtsp && i < rtsp->stream_num && rtsp->stream_handle[i] >= 0)
            crtsps_pushvideo(rtsp->stream_handle[i], pBuf, static_cast<int>(len), true, ts, false);
        const MCAST_STREAM_PARAM_S& m = m_stMcast[i];
        // The packet counter moves only while multicast is on, so switching it off and on leaves
        // no gap in the frame numbers.
        if (m.bEnable)
            H26xDataSendto(pBuf, static_cast<int>(len), &m_stVenc[i], u32FrmCnt, &sock, m.szIpAddr, m.u32Port);
    }
    s32Ret = HI_MPI_VENC_ReleaseStream(i, &stream);
    if (s32Ret != HI_SUCCESS) {
        HM_E("HI_MPI_VENC_ReleaseStream failed with %#x!", s32Ret);
        return VencFrame::kEndPass;
    }
    return VencFrame::kSent;
}

bool HimppMaster::SendReadyStreams(unsigned u32Ready, unsigned u32Gen, uint8_t* pBuf, size_t capacity,
                                   unsigned (&cnt)[kStreamCount], UDPSocket& sock) {
    bool queryFailed = false;
    // Held for the whole pass, so the channels cannot be stopped between fetching a frame and
    // releasing it.
    std::lock_guard<std::mutex> g(m_vencLock);
    // The ready bits were gathered before the lock was taken. If the channels changed since, they
    // mean nothing, and the thread takes new descriptors on its next turn.
    if (u32Gen != m_u32VencGen.load())
        return queryFailed;
    for (int i = 0; i < kStreamCount && m_bVencRun; ++i) {
        // A value of 2, for instance, serves stream 1 only.
        if (!(u32Ready & (1u << i)))
            continue;
        const VencFrame r = SendVencFrame(i, pBuf, capacity, cnt[i], sock);
        if (r == VencFrame::kQueryFailed)
            queryFailed = true;
        else if (r == VencFrame::kEndPass)
            break;
    }
    return queryFailed;
}

void* HimppMaster::VencStreamProc(void* arg) {
    HimppMaster* self = static_cast<HimppMaster*>(arg);
    ThreadScope scope(self);
    int fds[kStreamCount];
    for (int i = 0; i < kStreamCount; ++i) {
        fds[i] = HI_MPI_VENC_GetFd(i);
        if (fds[i] < 0) {
            HM_E("HI_MPI_VENC_GetFd[chn:%d] failed with %d!", i, fds[i]);
            return nullptr;
        }
    }
    unsigned gen = self->m_u32VencGen.load();
    UDPSocket sock;
    sock.CreateUDPClient(nullptr, 0);
    sock.SetMulticastTTL(Settings().gMltTTL);
    std::vector<uint8_t> buf(kFrameBufSize);
    unsigned cnt[kStreamCount] = {0, 0};

    bool needFds = false;
    while (self->m_bVencRun) {
        if (needFds || gen != self->m_u32VencGen.load()) {
            // The channels were re-created: take their descriptors again
            // (while a rebuild failed, once in a while).
            const bool ok = self->RetakeVencFds(fds, gen);
            // RetakeVencFds has stored the new generation even when it failed, so the comparison
            // above would no longer ask for another try; this flag does.
            needFds = !ok;
            if (!ok) {
                usleep(100 * 1000);
                continue;
            }
        }
        // The wake descriptor ends the wait when the channels are re-created.
        int wait[kStreamCount + 1];
        for (int i = 0; i < kStreamCount; ++i)
            wait[i] = fds[i];
        // Kept last, so that passing a count one smaller leaves it out when there is none.
        wait[kStreamCount] = self->m_s32VencWake;
        fd_set rd;
        // The timeout also bounds how long a cleared m_bVencRun can go unnoticed while no frames
        // come.
        const int r = WaitReadable(wait, self->m_s32VencWake >= 0 ? kStreamCount + 1 : kStreamCount, 2, rd);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EBADF) {
                // The channels went between the look at the generation and
                // the wait: their new descriptors are taken on the next turn.
                needFds = true;
                // Keeps this high-priority thread from spinning while the channels are being
                // replaced.
                usleep(10 * 1000);
                continue;
            }
            HM_E("select failed!");
            break;
        }
        if (r == 0) {
            HM_W("get venc stream time out, continue");
            continue;
        }
        // Looked at before the frames: the other descriptors may already be stale, so the turn is
        // given up and the generation checked first.
        if (self->m_s32VencWake >= 0 && FD_ISSET(self->m_s32VencWake, &rd)) {
            uint64_t n;
            // Reading resets the wake count; otherwise the next wait would return at once.
            if (read(self->m_s32VencWake, &n, sizeof n) < 0)
                n = 0;
            continue;
        }
        unsigned ready = 0;
        for (int i = 0; i < kStreamCount; ++i) {
            if (FD_ISSET(fds[i], &rd))
                ready |= 1u << i;
        }
        // After a failed query the thread rests for a second. The lock is free again by then, so
        // an init or destroy can go ahead.
        if (self->SendReadyStreams(ready, gen, buf.data(), buf.size(), cnt, sock))
            sleep(1);
    }
    sock.CloseUDPSocket();
    return nullptr;
}
