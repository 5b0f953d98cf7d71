// HiUVC: settings, the decoder -> scaler -> encoder pipeline, the RTSP
// streams and the capture thread. The sender threads are in uvc_output.cpp.
#include "uvc_stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "board_dev.h"
#include "common.h"
#include "elog.h"
#include "hi35xx_log.h"
#include "mpp_common.h"
#include "server_rtsp.h"

namespace {

constexpr const char* kTag = "UVC";
// The code is above the largest signed 32-bit value, so it is cast to HI_S32 to compare equal to
// the signed result that VencModuleDestory checks.
constexpr HI_S32 kErrVencUnexist = static_cast<HI_S32>(0xA0088005);  // encoder channel does not exist
constexpr int kRetryMs = 2000;                                         // pause before the camera is tried again
// Upper bound for decoder, scaler group and encoders. The size really encoded is set separately
// and held to what the camera granted.
constexpr HI_U32 kMaxW = 1920, kMaxH = 1080;

// Clearing the whole buffer first means the last byte stays zero, so the result is terminated even
// when src is cut: 30 characters become 23. A null src gives an empty string. src must not point
// into dst, which is wiped before src is read.
void CopyIp(char (&dst)[24], const char* src) {
    memset(dst, 0, sizeof dst);
    if (src != nullptr)
        memcpy(dst, src, strnlen(src, sizeof dst - 1));  // at most 23 characters
}

}  // namespace

// The channel numbers have to be in place before LoadConfig, which carries them over, and the
// settings before InitModule, which looks at the enable flags. A failed InitModule is only logged,
// so the object exists either way. No thread runs until StartUVCLoop.
HiUVC::HiUVC(const char* dev, int vdec_chn, int vpss_grp, int venc_main, int venc_sub, int venc_snap,
             const Settings& settings)
    : m_s32VdecChn(vdec_chn),
      m_s32VpssGrp(vpss_grp),
      m_s32StreamRun(0),
      m_s32WakeFd{-1, -1},
      m_VencTid(static_cast<pthread_t>(-1)),
      m_SnapTid(static_cast<pthread_t>(-1)),
      m_stSnap(),
      m_stStream() {
    // A handle of -1 means the thread was never started; 0 is what a failed CreateThread or a
    // finished join leaves behind.
    m_tid = static_cast<pthread_t>(-1);
    if (dev != nullptr)
        memcpy(m_stCap.dev, dev, strnlen(dev, sizeof m_stCap.dev - 1));  // at most 31 characters
    m_stCap.fd = -1;
    m_stStream[0].u32VencChn = static_cast<uint32_t>(venc_main);
    m_stStream[1].u32VencChn = static_cast<uint32_t>(venc_sub);
    m_stSnap.u32VencChn = static_cast<uint32_t>(venc_snap);
    // A starting value only: AdjustVenc replaces it with the rate the camera granted, and
    // LoadConfig leaves it alone.
    m_stStream[0].u32SrcFrmRate = m_stStream[1].u32SrcFrmRate = m_stSnap.u32SrcFrmRate = 30;

    LoadConfig(settings);
    if (InitModule() != 0)
        elog_e(kTag, "InitModule failed!");

    // With a table already registered, neither the push server nor the streams are set up here;
    // VencChnStartLocked later reopens entries in that same table.
    if (GetMediaRtspTable())
        return;  // the pipeline owner's streams are used
    auto table = std::make_shared<server_rtsp>();
    if (server_rtsp::StartPushServer(m_bRtspAuth, m_strRtspUser, m_strRtspPasswd) != 0)
        elog_e(kTag, "crtsps_start failed");
    SetMediaRtspTable(table);
    table->stream_num = kStreamNum;
    int previous = 2;
    for (int i = 0; i < kStreamNum; ++i) {
        previous = table->video_type[i] = server_rtsp::VideoTypeOf(m_stStream[i].u32Payload, previous);
        table->audio_type[i] = 1;
    }
    for (int i = 0; i < table->stream_num; ++i) {
        if (table->stream_handle[i] == -1)
            table->OpenStream(i);
    }
}

// Teardown runs against the start order: first the sender threads, then the capture thread, and
// the pipeline last, because doLoop can still restart encoders and feed the decoder until it is
// joined.
HiUVC::~HiUVC() {
    m_s32StreamRun = 0;
    if (ValidThread(m_VencTid)) {
        // What is written to one end of the socket pair is read at the other, so end 1 wakes the
        // reader of end 0, and GetSnap's message goes the opposite way. The run flag is already 0
        // by then. The 9 bytes are the text without its terminator.
        if (m_s32WakeFd[1] >= 0 && write(m_s32WakeFd[1], "exit venc", 9) < 0)
            elog_w(kTag, "wake-up of GetVenc failed: %s", strerror(errno));
        pthread_join(m_VencTid, nullptr);
        m_VencTid = 0;
    }
    if (ValidThread(m_SnapTid)) {
        if (m_s32WakeFd[0] >= 0 && write(m_s32WakeFd[0], "exit snap", 9) < 0)
            elog_w(kTag, "wake-up of GetSnap failed: %s", strerror(errno));
        pthread_join(m_SnapTid, nullptr);
        m_SnapTid = 0;
    }
    // Closed only after both joins, since a sender thread could still be using its end.
    for (int& fd : m_s32WakeFd) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    m_bRun = false;
    if (ValidThread(m_tid)) {
        pthread_join(m_tid, nullptr);
        m_tid = 0;
    }
    // The links are cut before the parts they join are stopped. Results are not checked, so a
    // failure in one step does not keep the later ones from running.
    SysUnBind();
    HI35xx_COMM_VDEC_Stop(m_s32VdecChn);
    VpssGrpStop(m_s32VpssGrp, 3);
    VencModuleDestory();
    // ~V4l2Camera unmaps and closes the camera.
}

void HiUVC::LoadConfig(const Settings& settings) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // Every field is a setting but the pending-target flag, the encoder
    // channel and the camera's rate, which stay.
    for (int i = 0; i < kStreamNum; ++i) {
        // The assignment below overwrites the whole struct, so the runtime fields are saved first
        // and put back afterwards.
        const StreamParam keep = m_stStream[i];
        StreamParam& s = m_stStream[i];
        s = settings.stream[i];
        // The struct copy takes the address bytes as they are; copying again through CopyIp makes
        // sure the text ends within the array.
        CopyIp(s.szMcastIp, settings.stream[i].szMcastIp);
        s.u32Changed = keep.u32Changed;
        s.u32VencChn = keep.u32VencChn;
        s.u32SrcFrmRate = keep.u32SrcFrmRate;
    }
    const SnapParam keep = m_stSnap;
    m_stSnap = settings.snap;
    CopyIp(m_stSnap.szMcastIp, settings.snap.szMcastIp);
    m_stSnap.u32Changed = keep.u32Changed;
    m_stSnap.u32VencChn = keep.u32VencChn;
    m_stSnap.u32SrcFrmRate = keep.u32SrcFrmRate;
    m_bRtspAuth = settings.rtsp_auth;
    m_strRtspUser = settings.rtsp_user;
    m_strRtspPasswd = settings.rtsp_password;
    m_s32McastTtl = settings.mcast_ttl;
    // What the camera is asked for first; later sessions ask for what it granted.
    m_stCap.width = m_u32CamWidth = 1280;
    m_stCap.height = m_u32CamHeight = 720;
    m_stCap.rate = 25;
}

// Returns a copy taken under the lock, so the fields belong together and changing them does not
// touch the stream. An index out of range gives a default StreamParam.
HiUVC::StreamParam HiUVC::GetStreamParam(unsigned index) const {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return index < kStreamNum ? m_stStream[index] : StreamParam();
}

HiUVC::SnapParam HiUVC::GetSnapParam() const {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_stSnap;
}

// ---- Pipeline --------------------------------------------------------------------

int HiUVC::InitModule() {
    // Decoder and scaler must both exist before SysBind can link them. A failure returns at once
    // and leaves the earlier parts up; the destructor takes them down.
    if (VDECInit() != 0) {
        elog_e(kTag, "VDECInit failed!");
        return -1;
    }
    // The result is dropped because there may be no such group; VPSSInit creates it anew.
    VpssGrpStop(m_s32VpssGrp, 3);  // a group left from an earlier run
    // One group with three outputs: 0 and 1 feed the two streams, 2 feeds snapshots. All start
    // enabled, and those whose encoder is switched off are disabled further down.
    if (VPSSInit(m_s32VpssGrp, 1, 3, SIZE_S{kMaxW, kMaxH}, true) != 0) {
        elog_e(kTag, "VPSSInit failed!");
        return -1;
    }
    if (SysBind() != 0) {
        elog_e(kTag, "SysBind failed!");
        return -1;
    }
    std::lock_guard<std::recursive_mutex> g(m_lock);
    for (unsigned i = 0; i < kStreamNum; ++i) {
        if (m_stStream[i].u32Enable == 0) {
            VpssChnTrigger(m_s32VpssGrp, static_cast<int>(i), false);
            VencChnStopLocked(i);
        }
    }
    if (m_stSnap.u32Enable == 0) {
        VpssChnTrigger(m_s32VpssGrp, 2, false);
        VencChnStopLocked(2);
    }
    return 0;  // the encoders start once the camera's format is known (AdjustVenc)
}

// Frame mode fits FrameProcess, which hands over one complete JPEG picture per call. The channel
// is sized for the largest picture, so a camera granting another size within that bound needs no
// new decoder.
int HiUVC::VDECInit() {
    VDEC_CHN_ATTR_S attr;
    memset(&attr, 0, sizeof attr);
    const SIZE_S size{kMaxW, kMaxH};
    HI35xx_COMM_VDEC_ChnAttr(&attr, PT_JPEG, &size, VIDEO_MODE_FRAME);
    if (HI35xx_COMM_VDEC_Start(m_s32VdecChn, &attr, ROTATE_NONE) != HI_SUCCESS) {
        elog_e(kTag, "HI35xx_COMM_VDEC_Start(chn:%d\xEF\xBC\x8CJPEG) failed!", m_s32VdecChn);
        return -1;
    }
    return 0;
}

// Covers the groups from first_grp up to, but not including, first_grp + grp_count; a count of 1
// sets up first_grp alone. Each group is created, tuned, given its channels and only then started.
// The first error returns -1 without undoing the steps before it.
int HiUVC::VPSSInit(int first_grp, int grp_count, int chn_count, SIZE_S max_size, bool enable) {
    for (int grp = first_grp; grp < first_grp + grp_count; ++grp) {
        VPSS_GRP_ATTR_S attr;
        memset(&attr, 0, sizeof attr);
        attr.u32MaxW = max_size.u32Width;
        attr.u32MaxH = max_size.u32Height;
        attr.enPixFmt = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
        HI_S32 r = HI_MPI_VPSS_CreateGrp(grp, &attr);
        if (r != HI_SUCCESS) {
            HI35XX_PRT("HI_MPI_VPSS_CreateGrp failed with %#x!\n", static_cast<unsigned>(r));
            return -1;
        }
        // Read, change, write back: only s32IeStrength is altered and the other group parameters
        // keep their current values.
        VPSS_GRP_PARAM_S param;
        r = HI_MPI_VPSS_GetGrpParam(grp, &param);
        if (r != HI_SUCCESS) {
            HI35XX_PRT("failed with %#x!\n", static_cast<unsigned>(r));
            return -1;
        }
        param.s32IeStrength = 0;
        r = HI_MPI_VPSS_SetGrpParam(grp, &param);
        if (r != HI_SUCCESS) {
            HI35XX_PRT("failed with %#x!\n", static_cast<unsigned>(r));
            return -1;
        }
        for (int chn = 0; chn < chn_count; ++chn) {
            VPSS_CHN_ATTR_S ca;
            memset(&ca, 0, sizeof ca);
            ca.bSpEn = HI_FALSE;
            ca.bUVInvert = HI_FALSE;
            ca.bBorderEn = HI_FALSE;
            ca.stBorder = BORDER_S{2, 2, 2, 2, 0xFFFFFF};
            r = HI_MPI_VPSS_SetChnAttr(grp, chn, &ca);
            if (r != HI_SUCCESS) {
                HI35XX_PRT("HI_MPI_VPSS_SetChnAttr failed with %#x\n", static_cast<unsigned>(r));
                return -1;
            }
            if (enable) {
                r = HI_MPI_VPSS_EnableChn(grp, chn);
                if (r != HI_SUCCESS) {
                    HI35XX_PRT("HI_MPI_VPSS_EnableChn failed with %#x\n", static_cast<unsigned>(r));
                    return -1;
                }
            }
        }
        r = HI_MPI_VPSS_StartGrp(grp);
        if (r != HI_SUCCESS) {
            HI35XX_PRT("HI_MPI_VPSS_StartGrp failed with %#x\n", static_cast<unsigned>(r));
            return -1;
        }
    }
    return 0;
}

// Undoes VPSSInit in reverse: stop, disable the outputs, destroy. It returns at the first error,
// so the group is destroyed only if every earlier step succeeded.
int HiUVC::VpssGrpStop(int grp, int chn_count) {
    HI_S32 r = HI_MPI_VPSS_StopGrp(grp);
    if (r != HI_SUCCESS) {
        elog_e(kTag, "HI_MPI_VPSS_StopGrp failed with %#x!\n", static_cast<unsigned>(r));
        return -1;
    }
    for (int chn = 0; chn < chn_count; ++chn) {
        r = HI_MPI_VPSS_DisableChn(grp, chn);
        if (r != HI_SUCCESS) {
            elog_e(kTag, "HI_MPI_VPSS_DisableChn failed with %#x!\n", static_cast<unsigned>(r));
            return -1;
        }
    }
    r = HI_MPI_VPSS_DestroyGrp(grp);
    if (r != HI_SUCCESS) {
        elog_e(kTag, "HI_MPI_VPSS_DestroyGrp failed with %#x!\n", static_cast<unsigned>(r));
        return -1;
    }
    return 0;
}

// Switches a single scaler output while the group and its other outputs carry on.
int HiUVC::VpssChnTrigger(int grp, int chn, bool on) {
    const HI_S32 r = on ? HI_MPI_VPSS_EnableChn(grp, chn) : HI_MPI_VPSS_DisableChn(grp, chn);
    if (r != HI_SUCCESS) {
        elog_e(kTag, on ? "HI_MPI_VPSS_EnableChn failed with %#x\n" : "HI_MPI_VPSS_DisableChn failed with %#x\n",
               static_cast<unsigned>(r));
        return -1;
    }
    return 0;
}

// Once bound, pictures pass from decoder to scaler to encoders without further calls here;
// FrameProcess only feeds the front. The bindings are made before the encoders are started, and
// AdjustVenc restarts encoders without binding again.
int HiUVC::SysBind() {
    if (SAMPLE_COMM_VDEC_BindVpss(m_s32VdecChn, m_s32VpssGrp) != HI_SUCCESS) {
        elog_e(kTag, "SAMPLE_COMM_VDEC_BindVpss Error!");
        return -1;
    }
    // The position in this array is the scaler output number, so the order must match the indexes
    // used elsewhere: 0 and 1 for streams, 2 for the snapshot. SysUnBind repeats the same order.
    const uint32_t chns[3] = {m_stStream[0].u32VencChn, m_stStream[1].u32VencChn, m_stSnap.u32VencChn};
    for (int vpchn = 0; vpchn < 3; ++vpchn) {
        if (SAMPLE_COMM_VENC_BindVpss(static_cast<VENC_CHN>(chns[vpchn]), m_s32VpssGrp, vpchn) != HI_SUCCESS) {
            elog_e(kTag, "SAMPLE_COMM_VENC_BindVpss failed!vpchn:%d", vpchn);
            return -1;
        }
    }
    return 0;
}

// Unlike SysBind, it carries on after an error so that as many links as possible are removed, and
// returns -1 if any of them failed.
int HiUVC::SysUnBind() {
    int ret = 0;
    if (SAMPLE_COMM_VDEC_UnBindVpss(m_s32VdecChn, m_s32VpssGrp) != HI_SUCCESS) {
        elog_e(kTag, "SAMPLE_COMM_VDEC_UnBindVpss Error!");
        ret = -1;
    }
    const uint32_t chns[3] = {m_stStream[0].u32VencChn, m_stStream[1].u32VencChn, m_stSnap.u32VencChn};
    for (int vpchn = 0; vpchn < 3; ++vpchn) {
        if (SAMPLE_COMM_VENC_UnBindVpss(static_cast<VENC_CHN>(chns[vpchn]), m_s32VpssGrp, vpchn) != HI_SUCCESS) {
            elog_e(kTag, "SAMPLE_COMM_VENC_UnBindVpss failed!vpchn:%d", vpchn);
            ret = -1;
        }
    }
    return ret;
}

void HiUVC::FrameProcess(unsigned char* data, unsigned len) {
    VDEC_STREAM_S s;
    memset(&s, 0, sizeof s);
    s.pu8Addr = data;
    s.u32Len = len;
    // When the camera took it, on the platform's clock: the time goes with
    // the picture through decoder, scaler and encoder to the sender.
    HI_U64 now = 0;
    HI_MPI_SYS_GetCurPts(&now);
    const HI_U64 age = static_cast<HI_U64>(FrameAgeMicros());
    // With the clock at 5,000,000 and an age of 40,000 the stamp is 4,960,000. The comparison
    // keeps the unsigned subtraction from wrapping: when the age is not below the clock value, the
    // clock value itself is used.
    s.u64PTS = now > age ? now - age : now;
    s.bEndOfFrame = HI_TRUE;  // one whole picture
    s.bEndOfStream = HI_FALSE;
    // The result is ignored: a picture the decoder does not accept is lost, and the next call
    // starts afresh with its own.
    HI_MPI_VDEC_SendStream(m_s32VdecChn, &s, 0);
}

// ---- Encoders --------------------------------------------------------------------

uint32_t* HiUVC::SrcRateOf(unsigned index) {
    return index < kStreamNum ? &m_stStream[index].u32SrcFrmRate : &m_stSnap.u32SrcFrmRate;
}

// Methods ending in Locked expect the caller to hold m_lock; the ones without the suffix take it
// and pass the call on.
void HiUVC::AdjustInvalidParam(unsigned index) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    AdjustInvalidParamLocked(index);
}

// Holds the settings to what the camera delivers. With a camera at 1280x720 and 25 fps, a stream
// set to 1920x1080 at 30 becomes 1280x720 at 25. Width and height are limited separately, so
// 1920x480 becomes 1280x480. The result is written back into the settings, so a larger camera
// later does not bring the old values back.
void HiUVC::AdjustInvalidParamLocked(unsigned index) {
    const uint32_t w = m_u32CamWidth, h = m_u32CamHeight;
    if (index < kStreamNum) {
        StreamParam& s = m_stStream[index];
        if (s.u32DstFrmRate > s.u32SrcFrmRate)
            s.u32DstFrmRate = s.u32SrcFrmRate;
        // Same-input streams take the camera's format in full, which can also raise a smaller size
        // or rate; the other branch only ever lowers the size.
        if (s.u32SameInput == 1) {
            s.u32Width = w;
            s.u32Height = h;
            s.u32DstFrmRate = s.u32SrcFrmRate;
        } else {
            if (s.u32Width > w)
                s.u32Width = w;
            if (s.u32Height > h)
                s.u32Height = h;
        }
    } else if (index == 2) {
        if (m_stSnap.u32FrmRate > m_stSnap.u32SrcFrmRate)
            m_stSnap.u32FrmRate = m_stSnap.u32SrcFrmRate;
        if (m_stSnap.u32Width > w)
            m_stSnap.u32Width = w;
        if (m_stSnap.u32Height > h)
            m_stSnap.u32Height = h;
    }
}

// Called by doLoop in each camera session, after InitDevice has settled the format and before
// streaming starts. It publishes the format and rebuilds the enabled encoders to suit.
void HiUVC::AdjustVenc() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // What the camera granted (the capture record changes only on this
    // thread; the control side reads the copy).
    m_u32CamWidth = m_stCap.width;
    m_u32CamHeight = m_stCap.height;
    for (unsigned i = 0; i <= kStreamNum; ++i)
        *SrcRateOf(i) = m_stCap.rate;
    for (unsigned i = 0; i < kStreamNum; ++i) {
        AdjustInvalidParamLocked(i);
        if (m_stStream[i].u32Enable == 1) {
            // An encoder from the last session has to go before one with the new size can be
            // created. The result is ignored because in the first session there is none.
            VencChnStopLocked(i);
            VencChnStartLocked(i);
        }
    }
    // The limits are applied even when snapshots are off, so GetSnapParam reports values the
    // camera can meet.
    AdjustInvalidParamLocked(2);
    if (m_stSnap.u32Enable == 1) {
        VencChnStopLocked(2);
        VencSnapStartLocked();
    }
}

int HiUVC::VencChnStop(unsigned index) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return VencChnStopLocked(index);
}

// Index 2 is the snapshot encoder; anything higher returns -1. Destroying is attempted even if
// stopping failed, and the first error is the one returned, which is how VencModuleDestory
// recognises a missing channel.
int HiUVC::VencChnStopLocked(unsigned index) {
    if (index > 2)
        return -1;
    const VENC_CHN chn = static_cast<VENC_CHN>(index < kStreamNum ? m_stStream[index].u32VencChn : m_stSnap.u32VencChn);
    const HI_S32 stop = HI_MPI_VENC_StopRecvPic(chn);
    const HI_S32 destroy = HI_MPI_VENC_DestroyChn(chn);
    return stop != HI_SUCCESS ? stop : destroy;
}

int HiUVC::VencChnStart(unsigned index) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return VencChnStartLocked(index);
}

// Handles the video streams only; the snapshot has VencSnapStartLocked. It does not remove a
// running encoder, so callers stop the channel first, as AdjustVenc does.
int HiUVC::VencChnStartLocked(unsigned index) {
    if (index >= kStreamNum)
        return -1;
    AdjustInvalidParamLocked(index);
    const StreamParam& s = m_stStream[index];
    if (HI35xx_COMM_VENC_Start(static_cast<VENC_CHN>(s.u32VencChn), static_cast<PAYLOAD_TYPE_E>(s.u32Payload), kMaxW,
                               kMaxH, s.u32Width, s.u32Height, s.u32RcMode, s.u32Profile, s.u32Gop, s.u32BitRate,
                               s.u32SrcFrmRate, s.u32DstFrmRate, s.u32MinQp, s.u32MaxQp, s.u32MinIQp, s.u32IQp,
                               s.u32PQp, s.u32BQp) != HI_SUCCESS) {
        elog_e(kTag, "Start Vencchn[%d] failed!\n", s.u32VencChn);
        return -1;
    }
    // Reached only when the encoder has started, so after a failure the RTSP stream stays as it
    // was. Both bounds are checked because the table may have been set up by another owner with a
    // different stream count.
    const auto table = GetMediaRtspTable();
    const int i = static_cast<int>(index);
    if (table && i < table->stream_num && i < server_rtsp::kMaxStreams) {
        table->CloseStream(i);
        if (table->stream_handle[i] == -1) {
            // The stream is described with the codec it now carries.
            table->video_type[i] = server_rtsp::VideoTypeOf(s.u32Payload, table->video_type[i]);
            table->OpenStream(i);
        }
    }
    return 0;
}

int HiUVC::VencSnapStart() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return VencSnapStartLocked();
}

int HiUVC::VencSnapStartLocked() {
    AdjustInvalidParamLocked(2);
    const VENC_CHN chn = static_cast<VENC_CHN>(m_stSnap.u32VencChn);
    if (HI35xx_COMM_VENC_Start(chn, PT_JPEG, kMaxW, kMaxH, m_stSnap.u32Width, m_stSnap.u32Height, 0, 0, 0, 0, 0, 0, 0,
                               0, 0, 0, 0, 0) != HI_SUCCESS) {
        elog_e(kTag, "Start VencSnapChn[%d] failed!\n", chn);
        return -1;
    }
    // These three setters take m_lock again while it is already held, which works only because the
    // mutex is recursive. They log their own errors, and a failure in them does not change the
    // result here.
    SetVencJpegQuality(m_stSnap.u32Quality);
    SetVencJpegSize(hiSIZE_S{m_stSnap.u32Width, m_stSnap.u32Height});
    SetVencFrmRate(static_cast<int>(m_stSnap.u32FrmRate));
    return 0;
}

int HiUVC::VencModuleDestory() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    for (unsigned i = 0; i <= kStreamNum; ++i) {
        const uint32_t chn = i < kStreamNum ? m_stStream[i].u32VencChn : m_stSnap.u32VencChn;
        const int r = VencChnStopLocked(i);
        // A missing encoder is normal here, for instance for a stream that was never enabled, so
        // it is logged at debug level and not as an error.
        if (r == kErrVencUnexist)
            elog_d(kTag, "Stop Chn[%d] failed, Chn is not enable", chn);
        else if (r != 0)
            elog_e(kTag, "Stop Chn[%d] failed, err:0x%x!\n", chn, static_cast<unsigned>(r));
    }
    return 0;
}

// Sets the ratio of incoming to encoded pictures: a source rate of 25 and dst_rate 5 keeps one in
// five. Like the JPEG size and quality setters, it changes only the encoder; the stored setting
// stays and is applied again at the next VencSnapStart.
int HiUVC::SetVencFrmRate(int dst_rate) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const VENC_FRAME_RATE_S rate{static_cast<HI_S32>(m_stSnap.u32SrcFrmRate), dst_rate};
    const HI_S32 r = HI_MPI_VENC_SetFrameRate(static_cast<VENC_CHN>(m_stSnap.u32VencChn), &rate);
    if (r != HI_SUCCESS) {
        elog_e(kTag, "HI_MPI_VENC_SetFrameRate[%d] err 0x%x\n", m_stSnap.u32VencChn, static_cast<unsigned>(r));
        return -1;
    }
    return 0;
}

int HiUVC::SetVencJpegSize(const hiSIZE_S& size) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const VENC_CHN chn = static_cast<VENC_CHN>(m_stSnap.u32VencChn);
    const HI_S32 r = HI35xx_COMM_VENC_SetJpegSize(chn, size.u32Width, size.u32Height);
    if (r != HI_SUCCESS) {
        elog_e(kTag, "HI35xx_COMM_VENC_SetJpegSize failed! err: 0x%x", static_cast<unsigned>(r));
        // A refused size leaves the encoder stopped: it goes on at its old size.
        HI_MPI_VENC_StartRecvPic(chn);
    }
    return r;
}

int HiUVC::SetVencJpegQuality(unsigned quality) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const HI_S32 r = HI35xx_COMM_VENC_SetJpegQuality(static_cast<VENC_CHN>(m_stSnap.u32VencChn), quality);
    if (r != HI_SUCCESS)
        elog_e(kTag, "HI35xx_COMM_VENC_SetJpegQuality failed! err: 0x%x", static_cast<unsigned>(r));
    return r;
}

// Only stores the values. The encoder takes them when it is next started, and that start first
// limits them to the camera's format. For the snapshot just size and rate are used; other indexes
// are ignored.
void HiUVC::SetVencStreamParam(unsigned index, const VENC_INFO_S& info) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (index < kStreamNum) {
        StreamParam& s = m_stStream[index];
        s.u32Width = info.u32Width;
        s.u32Height = info.u32Height;
        s.u32DstFrmRate = info.u32DstFrmRate;
        s.u32SameInput = info.u32SameInput;
        s.u32Payload = info.u32Payload;
        s.u32Gop = info.u32Gop;
        s.u32BitRate = info.u32BitRate;
    } else if (index == 2) {
        m_stSnap.u32Width = info.u32Width;
        m_stSnap.u32Height = info.u32Height;
        m_stSnap.u32FrmRate = info.u32DstFrmRate;
    }
}

// Address, port and the pending flag change under one lock, so a reader holding m_lock never sees
// a new address with the old port. The running encoder is not touched.
void HiUVC::SetVencMcastStreamParam(unsigned index, const MCAST_STREAM_PARAM_S& param) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (index < kStreamNum) {
        StreamParam& s = m_stStream[index];
        s.u32McastEnable = param.bEnable ? 1 : 0;
        CopyIp(s.szMcastIp, param.szIpAddr);
        s.u32McastPort = param.u32Port;
        s.u32Changed = 1;
    } else if (index == 2) {
        m_stSnap.u32McastEnable = param.bEnable ? 1 : 0;
        CopyIp(m_stSnap.szMcastIp, param.szIpAddr);
        m_stSnap.u32McastPort = param.u32Port;
        m_stSnap.u32Changed = 1;
    }
}

// ---- Threads ---------------------------------------------------------------------

int HiUVC::StartUVCLoop() {
    // A second call does nothing. If the capture thread cannot be created, the sender threads are
    // not started either.
    if (ValidThread(m_tid))
        return 0;
    m_tid = CreateThread(doLoop, 99, 2, false, this);
    if (m_tid == 0) {
        elog_e(kTag, "pthread_create() failed: doLoop");
        return -1;
    }
    StartStreamGet();
    return 0;
}

// Can be called again: an existing socket pair and running threads are kept, and only what is
// missing is created. Failures are logged and the result is still 0.
int HiUVC::StartStreamGet() {
    if (m_s32WakeFd[0] < 0 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_s32WakeFd) < 0) {
        elog_e(kTag, "socketpair create failed, errno(%d): %s\n", errno, strerror(errno));
        m_s32WakeFd[0] = m_s32WakeFd[1] = -1;
    }
    // Set before the threads are created, as they may look at it as soon as they run.
    m_s32StreamRun = 1;
    if (!ValidThread(m_VencTid)) {
        m_VencTid = CreateThread(GetVenc, 99, 2, false, this);
        if (m_VencTid == 0)
            elog_e(kTag, "pthread_create() failed: GetVenc");
    }
    if (!ValidThread(m_SnapTid)) {
        m_SnapTid = CreateThread(GetSnap, 99, 2, false, this);
        if (m_SnapTid == 0)
            elog_e(kTag, "pthread_create() failed: GetSnap");
    }
    return 0;
}

// Sleeps in steps of 100 ms so that shutdown is noticed soon: 2000 ms takes 20 steps, and 250 ms
// is rounded up to 3. Returns false if the capture thread is to end.
bool HiUVC::SleepWhileRunning(int ms) {
    for (int slept = 0; slept < ms && m_bRun; slept += 100)
        usleep(100 * 1000);
    return m_bRun;
}

void* HiUVC::doLoop(void* arg) {
    HiUVC* self = static_cast<HiUVC*>(arg);
    while (self->m_bRun) {
        // Each pass begins by releasing what the last one left, so the paths that continue after
        // an error need no cleanup of their own.
        self->UninitDevice();
        const int fd = board_open(self->m_stCap.dev, O_RDWR);
        if (fd < 0) {
            self->uvc_debug('d', "open device failed, retry after 2 sec");
            self->SleepWhileRunning(kRetryMs);
            continue;
        }
        self->m_stCap.fd = fd;
        // The size and rate the camera granted last time are asked for again.
        if (self->InitDevice(&self->m_stCap, PIX_FMT_MJPG, self->m_stCap.rate, self->m_stCap.width,
                             self->m_stCap.height) != 0) {
            self->uvc_debug('e', "InitDevice failed");
            // A camera that keeps refusing is tried again after the same
            // pause as a missing one, not in a tight loop.
            self->SleepWhileRunning(kRetryMs);
            continue;
        }
        self->ShowUVCInfo();
        // The encoders must match the granted format before the first picture arrives, so this
        // comes after InitDevice and before StartDevice.
        self->AdjustVenc();
        self->StartDevice();  // when streaming did not start, GetFrame's wait paces the retry
        // When this returns, with or without an error, the session is over; while m_bRun holds,
        // the next pass opens the camera again.
        if (self->GetFrame() != 0)
            self->uvc_debug('e', "GetFrame error");
        self->StopDevice();
    }
    self->uvc_debug('d', "[doLoop] pthread exit");
    return nullptr;
}
