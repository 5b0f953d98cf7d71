// HimppMaster: JPEG previews of the local input (encoder channel 3), write-back
// snapshots of the output (encoder channel 4) and the JPEG packet writer.
#include <fcntl.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "board_dev.h"
#include "common.h"
#include "himpp_internal.h"
#include "himpp_log.h"
#include "himpp_master.h"
#include "mpp_common.h"
#include "recv_snap.h"
#include "stream_packet.h"
#include "udpsocket.h"

namespace {

constexpr size_t kPictureBufSize = 1920 * 1080 * 2;
constexpr unsigned kPreviewPort = 54321;
constexpr int kPreviewChn = 3;
constexpr int kPreviewGrp = 3;
constexpr int kWbcChn = 4;
// How long a snapshot request waits for its write-back picture and for its
// encoding (the output makes one every frame; the encoder takes a few).
constexpr int kRequestWaitMs = 1000;
// The continuous stream's ticks without a picture: one line a minute at most.
constexpr long long kMissLogMs = 60 * 1000;

uint64_t MonoUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Waits until `us` microseconds have passed since `from` on the monotonic
// clock: asleep for all but the last 100 microseconds, which are spun, so
// the sending thread keeps blocking however long the pause is.
void PauseSince(uint64_t from, unsigned us) {
    const uint64_t until = from + us;
    for (;;) {
        const uint64_t now = MonoUs();
        if (now >= until)
            return;
        const uint64_t left = until - now;
        if (left > 100) {
            timespec ts = {static_cast<time_t>((left - 100) / 1000000u),
                           static_cast<long>(((left - 100) % 1000000u) * 1000u)};
            nanosleep(&ts, nullptr);
        }
    }
}

// Sleeps up to `ms` milliseconds in short steps while `run` holds.
template <typename F>
void SleepWhile(int ms, F run) {
    for (int i = 0; i < ms / 50 && run(); ++i)
        usleep(50 * 1000);
}

// Waits up to `ms` for the encoder channel's descriptor to become readable.
void WaitReadableMs(int fd, int ms) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    timeval tv = {ms / 1000, (ms % 1000) * 1000};
    select(fd + 1, &rd, nullptr, nullptr, &tv);
}

}  // namespace

// ---- snapshot encoders -----------------------------------------------------------------------

int HimppMaster::SnapInit(int s32Chn, const VENC_INFO_S& v) {
    const HI_S32 s32Ret =
        HI35xx_COMM_VENC_Start(s32Chn, static_cast<PAYLOAD_TYPE_E>(v.u32Payload), v.u32MaxWidth, v.u32MaxHeight,
                               v.u32Width, v.u32Height, v.u32RcMode, v.u32Profile, v.u32Gop, v.u32BitRate,
                               v.u32SrcFrmRate, v.u32DstFrmRate, 10, 51, 10, 20, 23, 23);
    if (s32Ret != HI_SUCCESS) {
        HM_E("HI35xx_COMM_VENC_Start[%d] failed with %#x", s32Chn, s32Ret);
        return -1;
    }
    HM_I("himpp snap module init succeed!");
    if (s32Chn == kWbcChn)
        m_stWbcVenc = v;
    else if (s32Chn == kPreviewChn)
        m_stVenc[kPreviewChn] = v;
    return 0;
}

int HimppMaster::SnapDestroy(unsigned u32Chn) {
    const HI_S32 s32Ret = SAMPLE_COMM_VENC_Stop(static_cast<VENC_CHN>(u32Chn));
    if (s32Ret != HI_SUCCESS)
        HM_E("SAMPLE_COMM_VENC_Stop failed, err:0x%x!", s32Ret);
    HM_I("himpp snap module destroy succeed!");
    return 0;
}

int HimppMaster::SetVencJpegSize(int s32Chn, hiSIZE_S stSize) {
    return HI35xx_COMM_VENC_SetJpegSize(s32Chn, stSize.u32Width, stSize.u32Height);
}

int HimppMaster::SetVencJpegQuality(int s32Chn, unsigned u32Quality) {
    return HI35xx_COMM_VENC_SetJpegQuality(s32Chn, u32Quality);
}

void HimppMaster::SetSnapPackInterval(const unsigned& u32Us) {
    m_u32SnapPackUs = u32Us;
}

void HimppMaster::SetSnapCropSize(const hiSIZE_S& stSize) {
    m_stSnapCrop = stSize;
}

// ---- JPEG packets ------------------------------------------------------------------------------

int HimppMaster::JPEGDataSendto(const uint8_t* pData, int s32Len, UDPSocket* pSock, const char* pszIp,
                                unsigned u32Port) {
    if (s32Len <= 0 || !pData || !pSock)
        return 0;
    const uint32_t len = static_cast<uint32_t>(s32Len);
    const uint32_t count = (len + kSnapPayloadMax - 1) / kSnapPayloadMax;
    const bool direct = pszIp && pszIp[0] && u32Port != 0;
    uint8_t pkt[sizeof(SNAP_PACKET_HEAD_S) + kSnapPayloadMax];
    const unsigned pause = m_u32SnapPackUs;
    for (uint32_t index = 0; index < count; ++index) {
        const uint32_t off = index * kSnapPayloadMax;
        const uint32_t n = len - off < kSnapPayloadMax ? len - off : static_cast<uint32_t>(kSnapPayloadMax);
        for (int b = 0; b < 4; ++b) {
            pkt[b] = static_cast<uint8_t>(count >> (8 * b));
            pkt[4 + b] = static_cast<uint8_t>(index >> (8 * b));
        }
        memcpy(pkt + sizeof(SNAP_PACKET_HEAD_S), pData + off, n);
        const long size = static_cast<long>(sizeof(SNAP_PACKET_HEAD_S) + n);
        if (direct)
            pSock->SendTo(pszIp, u32Port, pkt, size);
        else
            pSock->EchoTo(pkt, size);
        if (pause != 0)
            PauseSince(MonoUs(), pause);
    }
    return 0;
}

int HimppMaster::VencDataGetAndSend(int s32Chn, PAYLOAD_TYPE_E enType, uint8_t* pBuf, UDPSocket* pSock,
                                    const char* pszIp, unsigned u32Port) {
    const HI_S32 fd = HI_MPI_VENC_GetFd(s32Chn);
    if (fd < 0) {
        HM_E("HI_MPI_VENC_GetFd faild with%#x!", fd);
        return -1;
    }
    VENC_CHN_STAT_S stat;
    HI_S32 s32Ret = HI_MPI_VENC_Query(s32Chn, &stat);
    if (s32Ret != HI_SUCCESS) {
        HM_W("HI_MPI_VENC_Query chn[%d] failed with %#x!", s32Chn, s32Ret);
        return 0;
    }
    if (stat.u32CurPacks == 0) {
        // One more look. A JPEG picture asked for may still be in the
        // encoder: that look waits until it could have come out (a stream
        // of pictures gets the next one on the next call instead); a
        // write-back snapshot was asked for by a request, which waits for
        // it rather than go without (a slow machine encodes it late).
        if (enType == PT_JPEG)
            WaitReadableMs(fd, s32Chn == kWbcChn ? kRequestWaitMs : 100);
        if (HI_MPI_VENC_Query(s32Chn, &stat) != HI_SUCCESS || stat.u32CurPacks == 0)
            return 0;
    }
    std::vector<VENC_PACK_S> packs(stat.u32CurPacks);
    VENC_STREAM_S stream;
    memset(&stream, 0, sizeof stream);
    stream.pstPack = packs.data();
    stream.u32PackCount = stat.u32CurPacks;
    s32Ret = HI_MPI_VENC_GetStream(s32Chn, &stream, HI_FALSE);
    if (s32Ret != HI_SUCCESS) {
        HM_E("HI_MPI_VENC_GetStream failed with %#x!\n", s32Ret);
        return 0;
    }
    size_t len = 0;
    const bool fits = CopyPacks(stream, pBuf, kPictureBufSize - 4, len);
    if (!fits)
        HM_E("picture of encoder %d larger than %u bytes dropped", s32Chn, static_cast<unsigned>(kPictureBufSize));
    // Fetched pictures are released unsent while the send switch is off.
    if (fits && pszIp && m_s32SendSwitch.load() != 0) {
        if (enType == PT_JPEG || enType == PT_MJPEG) {
            // The picture tail: the audio levels of a preview, zeros otherwise.
            const int16_t left = s32Chn == kPreviewChn ? Audio().audio_left.load() : 0;
            const int16_t right = s32Chn == kPreviewChn ? Audio().audio_right.load() : 0;
            pBuf[len + 0] = static_cast<uint8_t>(left);
            pBuf[len + 1] = static_cast<uint8_t>(static_cast<uint16_t>(left) >> 8);
            pBuf[len + 2] = static_cast<uint8_t>(right);
            pBuf[len + 3] = static_cast<uint8_t>(static_cast<uint16_t>(right) >> 8);
            JPEGDataSendto(pBuf, static_cast<int>(len + 4), pSock, pszIp, u32Port);
        } else {
            H26xDataSendto(pBuf, static_cast<int>(len), &m_stWbcVenc, m_u32WbcFrmCnt, pSock, pszIp, u32Port);
        }
    }
    s32Ret = HI_MPI_VENC_ReleaseStream(s32Chn, &stream);
    if (s32Ret != HI_SUCCESS)
        HM_E("HI_MPI_VENC_ReleaseStream failed with %#x!\n", s32Ret);
    // Whatever else waits is stale: the next call gets a fresh picture.
    DrainVenc(s32Chn);
    return 0;
}

void HimppMaster::DrainVenc(int s32Chn) {
    VENC_CHN_STAT_S stat;
    // Bounded: a picture that cannot be released would stay the first.
    for (int i = 0; i < 64 && HI_MPI_VENC_Query(s32Chn, &stat) == HI_SUCCESS && stat.u32CurPacks > 0; ++i) {
        std::vector<VENC_PACK_S> more(stat.u32CurPacks);
        VENC_STREAM_S s;
        memset(&s, 0, sizeof s);
        s.pstPack = more.data();
        s.u32PackCount = stat.u32CurPacks;
        if (HI_MPI_VENC_GetStream(s32Chn, &s, HI_FALSE) != HI_SUCCESS)
            break;
        HI_MPI_VENC_ReleaseStream(s32Chn, &s);
    }
}

// ---- JPEG preview thread ------------------------------------------------------------------------

void* HimppMaster::VencJpegPreviewProc(void* arg) {
    HimppMaster* self = static_cast<HimppMaster*>(arg);
    ThreadScope scope(self);
    SleepWhile(3000, [self] { return self->m_bVencRun.load(); });
    std::vector<uint8_t> buf(kPictureBufSize);
    UDPSocket sock;
    sock.CreateUDPServer(kPreviewPort, false, true);
    sock.SetMulticastTTL(Settings().gMltTTL);
    sock.SetTimeOut(1, 0);

    if (self->ViBindVpss(self->m_s32ViChn, kPreviewGrp) != 0)
        HM_E("ViBindVpss(ViChn:%d, VpssGrp:%d) failed", self->m_s32ViChn, kPreviewGrp);
    if (self->VencBindVpss(kPreviewChn, kPreviewGrp) != 0)
        HM_E("VencBindVpss[%d] failed!", kPreviewChn);

    const char* dev = "/dev/interrupt5";
    const int fd = board_open(dev, O_RDONLY);
    if (fd < 0) {
        HM_E("open %s error: %s.", dev, strerror(errno));
        return nullptr;
    }
    while (self->m_bVencRun) {
        const MCAST_STREAM_PARAM_S& target = self->m_stMcast[VENC_MULTICAST_JPEG];
        if (target.bEnable) {
            uint32_t kodata[3];
            board_read(fd, kodata, sizeof kodata);
            char ip[sizeof target.szIpAddr];
            memcpy(ip, target.szIpAddr, sizeof ip);
            ip[sizeof ip - 1] = '\0';
            self->VencDataGetAndSend(kPreviewChn, PT_JPEG, buf.data(), &sock, ip, target.u32Port);
            continue;
        }
        char req[101];
        memset(req, 0, sizeof req);
        const int n = sock.RecvFrom(req, 100);
        if (n < 5 || memcmp(req, "JPEG:", 5) != 0 || Snapshot().gbSnapOneShot)
            continue;
        std::vector<std::string> parts;
        SplitString(std::string(req + 5), parts, ",");
        char ip[24] = "";
        unsigned port = 0;
        if (parts.size() == 2) {
            snprintf(ip, 23, "%s", parts[0].c_str());
            port = static_cast<unsigned>(atoi(parts[1].c_str()));
        }
        self->VencDataGetAndSend(kPreviewChn, PT_JPEG, buf.data(), &sock, ip, port);
    }
    self->VencUnbindVpss(kPreviewChn, kPreviewGrp);
    self->ViUnBindVpss(self->m_s32ViChn, kPreviewGrp);
    board_close(fd);
    sock.CloseUDPSocket();
    return nullptr;
}

// ---- write-back snapshots ---------------------------------------------------------------------

int HimppMaster::StartWbcSnap(hiSIZE_S stMaxSize, unsigned u32FrmRate) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (m_bSnapThread) {
        if (Snapshot().gbSnapRun)
            return 0;  // it runs already
        // A stopped snapshot thread finishes its turn first.
        for (int i = 0; i < 60 && m_bSnapThread; ++i)
            usleep(50 * 1000);
    }
    UDPSocket* sock = SnapSocketGetOrCreate();
    m_stWbc.s32VoDev = 0;
    m_stWbc.u32MaxW = stMaxSize.u32Width;
    m_stWbc.u32MaxH = stMaxSize.u32Height;
    m_stWbc.u32FrmRate = u32FrmRate;
    m_stWbc.pSock = sock;
    HM_D("wbcparam.VoDev:%d, wbcparam.MaxW:%d, wbcparam.MaxH:%d", m_stWbc.s32VoDev, m_stWbc.u32MaxW,
         m_stWbc.u32MaxH);
    Snapshot().gbSnapRun = 1;
    m_bSnapThread = true;
    pthread_t tid = static_cast<pthread_t>(-1);
    if (!StartThread(tid, SnapStreamProc, 30, HM_SCHED_RR, "snap-stream")) {
        m_bSnapThread = false;
        HM_E("pthread_create() failed: SnapStreamProc");
    }
    return 0;
}

int HimppMaster::StopWbcSnap() {
    Snapshot().gbSnapRun = 0;
    return 0;
}

int HimppMaster::GetWbcSendVenc(bool fresh) {
    VIDEO_FRAME_INFO_S frame;
    HI_S32 s32Ret;
    if (fresh) {
        // Stale encoded pictures (one a late encoder finished after its
        // request gave up) would go to this requester: dropped. The queued
        // write-back pictures, and the one the output may be making while
        // the request came, were composed before it: dropped too.
        DrainVenc(kWbcChn);
        for (int i = 0; i < 64 && HI_MPI_VO_GetWbcFrame(m_stWbc.s32VoDev, &frame, 0) == HI_SUCCESS; ++i)
            HI_MPI_VO_ReleaseWbcFrame(m_stWbc.s32VoDev, &frame);
        if (HI_MPI_VO_GetWbcFrame(m_stWbc.s32VoDev, &frame, kRequestWaitMs) == HI_SUCCESS)
            HI_MPI_VO_ReleaseWbcFrame(m_stWbc.s32VoDev, &frame);
    }
    // A tick of the continuous stream waits up to one frame period of the
    // write-back for its picture (the output may finish it late in the
    // period, a software output on a busy machine all the more).
    const int period = m_stWbc.u32FrmRate > 0 ? static_cast<int>(1000 / m_stWbc.u32FrmRate) : 10;
    s32Ret = HI_MPI_VO_GetWbcFrame(m_stWbc.s32VoDev, &frame, fresh ? kRequestWaitMs : std::max(10, period));
    if (s32Ret != HI_SUCCESS) {
        // No picture ready at a tick of the stream is the platform's answer
        // when the output made none in time (it skips a picture when it has
        // no free block or its pass runs late): that tick sends nothing and
        // the next one goes on. It is said at its first time and then at
        // most once a minute, with the count.
        const bool empty = !fresh && (s32Ret & 0x1FFF) == MPP_ERR_BUF_EMPTY;
        if (!empty) {
            HM_W("Get Wbc(%d) frame err: 0x%x", m_stWbc.s32VoDev, s32Ret);
            return -1;
        }
        const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
        ++m_stWbc.u32Missed;
        if (m_stWbc.s64MissLogMs < 0 || now - m_stWbc.s64MissLogMs >= kMissLogMs) {
            HM_W("Get Wbc(%d) frame err: 0x%x (%u ticks without a picture since the last such line)",
                 m_stWbc.s32VoDev, s32Ret, m_stWbc.u32Missed);
            m_stWbc.u32Missed = 0;
            m_stWbc.s64MissLogMs = now;
        }
        return -1;
    }
    const HI_U32 w = frame.stVFrame.u32Width, h = frame.stVFrame.u32Height;
    if (SnapCropped()) {
        frame.stVFrame.u32Width = w < m_stSnapCrop.u32Width ? w : m_stSnapCrop.u32Width;
        frame.stVFrame.u32Height = h < m_stSnapCrop.u32Height ? h : m_stSnapCrop.u32Height;
    }
    s32Ret = HI_MPI_VENC_SendFrame(kWbcChn, &frame, 10);
    frame.stVFrame.u32Width = w;
    frame.stVFrame.u32Height = h;
    if (s32Ret != HI_SUCCESS) {
        HI_MPI_VO_ReleaseWbcFrame(m_stWbc.s32VoDev, &frame);
        HM_E("HI_MPI_VENC_SendFrame[%d] failed with 0x%x", kWbcChn, s32Ret);
        return -1;
    }
    s32Ret = HI_MPI_VO_ReleaseWbcFrame(m_stWbc.s32VoDev, &frame);
    if (s32Ret != HI_SUCCESS) {
        HM_E("Release Wbc(%d) frame err: 0x%x", m_stWbc.s32VoDev, s32Ret);
        return -1;
    }
    return 0;
}

void* HimppMaster::SnapStreamProc(void* arg) {
    HimppMaster* self = static_cast<HimppMaster*>(arg);
    ThreadScope scope(self);
    struct Ended {
        HimppMaster* m;
        ~Ended() { m->m_bSnapThread = false; }
    } ended{self};
    const WbcParam& p = self->m_stWbc;
    HM_D("wbcparam.VoDev:%d, wbcparam.MaxW:%d, wbcparam.MaxH:%d, wbcparam.FrmRate: %d\n", p.s32VoDev, p.u32MaxW,
         p.u32MaxH, p.u32FrmRate);
    if (HI35xx_WBC_Start(p.s32VoDev, p.u32MaxW, p.u32MaxH, p.u32FrmRate) != HI_SUCCESS)
        HM_E("HI35xx_WBC_Start Failed!");
    std::vector<uint8_t> buf(kPictureBufSize);
    const char* dev = "/dev/interrupt4";
    const int fd = board_open(dev, O_RDONLY);
    if (fd < 0) {
        HM_E("open %s error: %s.", dev, strerror(errno));
        HI35xx_WBC_Stop(p.s32VoDev);
        return nullptr;
    }
    // The destination is read once per picture.
    auto send = [self, &buf](PAYLOAD_TYPE_E type) {
        char ip[sizeof Snapshot().gSnapSvrIp];
        memcpy(ip, Snapshot().gSnapSvrIp, sizeof ip);
        ip[sizeof ip - 1] = '\0';
        self->VencDataGetAndSend(kWbcChn, type, buf.data(), Handles().gSnapSocket, ip, static_cast<unsigned>(Snapshot().gSnapSvrPort));
    };
    int last = -1;
    while (Snapshot().gbSnapRun) {
        const PAYLOAD_TYPE_E type = static_cast<PAYLOAD_TYPE_E>(self->m_stWbcVenc.u32Payload);
        if (type == PT_H264 || type == PT_H265 || type == PT_MJPEG) {
            uint32_t kodata[3];
            board_read(fd, kodata, sizeof kodata);
            // The next output frame slot; the display writes it once per
            // frame (a display that does not run yet makes no slot: the
            // wait gives up after one frame period of 50 Hz).
            for (int i = 0; i < 200 && Pipeline().gFrameID == last; ++i) {
                timespec ts = {0, 100 * 1000};
                nanosleep(&ts, nullptr);
            }
            last = Pipeline().gFrameID;
            if (self->GetWbcSendVenc() == 0)
                send(type);
        } else if (type == PT_JPEG) {
            if (Snapshot().gbSnapOneShot) {
                if (self->GetWbcSendVenc(true) == 0)
                    send(type);
                Snapshot().gbSnapOneShot = 0;
            } else if (Snapshot().gbSnapGet) {
                Snapshot().gbSnapGet = 0;
                self->GetWbcSendVenc(true);
            } else if (Snapshot().gbSnapSend) {
                send(type);
                Snapshot().gbSnapSend = 0;
            } else {
                // A request ends the pause early.
                SleepWhile(1000, [] { return Snapshot().gbSnapRun && !Snapshot().gbSnapOneShot && !Snapshot().gbSnapGet && !Snapshot().gbSnapSend; });
            }
        } else {
            SleepWhile(1000, [] { return Snapshot().gbSnapRun != 0; });
        }
    }
    board_close(fd);
    HI35xx_WBC_Stop(p.s32VoDev);
    HM_I("Snap Stream close succeed!");
    return nullptr;
}
