// HimppMaster: construction with the board tables, system bring-up,
// module bring-up, teardown and the bookkeeping of the media threads.
#include "himpp_master.h"

#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common.h"
#include "himpp_internal.h"
#include "himpp_log.h"
#include "mpp_common.h"
#include "udpsocket.h"

namespace {

// Holds the per-board audio records and the start values of the capture and encoder settings, and
// takes the media platform up and down. InitHimpp has to run before AllModuleInit, which works
// from the sizes, counts and output timing that InitHimpp stores. StartThread, ThreadEnded and
// WaitThreads share one count of running threads, and Destroy relies on it to release modules,
// pools and system only after waiting for the threads. After a teardown, SetHardwareInfo and
// InitHimpp prepare the same object for another start.
constexpr AUDIO_DEV_ATTR_S kNone = {-1, 6, 0, 0};

// Arguments follow the field order: D(2, 0, 1, 0) is device 2 in work mode 0, with a codec and
// clock select 0.
constexpr AUDIO_DEV_ATTR_S D(HI_S32 dev, HI_S32 mode, HI_U32 codec, HI_U32 clk) {
    return AUDIO_DEV_ATTR_S{dev, mode, codec, clk};
}

// Inputs come first, then outputs, each as HDMI, 3.5 mm, I2S. All six records are assigned, so
// nothing in the uninitialised local is left unset.
AIO_DEV_ATTR_S Aio(AUDIO_DEV_ATTR_S aiHdmi, AUDIO_DEV_ATTR_S ai35, AUDIO_DEV_ATTR_S aiI2s, AUDIO_DEV_ATTR_S aoHdmi,
                   AUDIO_DEV_ATTR_S ao35, AUDIO_DEV_ATTR_S aoI2s) {
    AIO_DEV_ATTR_S a;
    a.stAi[AUDIO_DEV_HDMI] = aiHdmi;
    a.stAi[AUDIO_DEV_35MM] = ai35;
    a.stAi[AUDIO_DEV_I2S] = aiI2s;
    a.stAo[AUDIO_DEV_HDMI] = aoHdmi;
    a.stAo[AUDIO_DEV_35MM] = ao35;
    a.stAo[AUDIO_DEV_I2S] = aoI2s;
    return a;
}

// The audio connectors of every known board (27 boards, 14 records).
std::map<std::string, AIO_DEV_ATTR_S> BoardAudioTable() {
    std::map<std::string, AIO_DEV_ATTR_S> t;
    // Stores one record under several board names; a name given twice would keep the later record.
    auto put = [&t](std::initializer_list<const char*> boards, const AIO_DEV_ATTR_S& a) {
        for (const char* b : boards)
            t[b] = a;
    };
    // Read as: HDMI in on device 0 in mode 1, 3.5 mm in on device 2, HDMI out on device 2, 3.5 mm
    // out on device 0, and no I2S either way.
    put({"BRD-40", "BRD-41", "BRD-42", "BRD-44"},
        Aio(D(0, 1, 0, 0), D(2, 0, 0, 0), kNone, D(2, 0, 0, 0), D(0, 0, 0, 0), kNone));
    put({"BRD-12"}, Aio(D(2, 0, 1, 0), D(2, 0, 1, 0), kNone, D(2, 0, 0, 0), D(0, 0, 0, 0), kNone));
    put({"BRD-13", "BRD-43"}, Aio(D(0, 1, 1, 0), D(2, 1, 1, 0), kNone, D(2, 0, 0, 0), D(0, 1, 0, 0), kNone));
    put({"BRD-45", "BRD-46"}, Aio(D(1, 1, 0, 0), D(0, 1, 0, 0), kNone, D(2, 0, 0, 0), D(1, 0, 0, 0), kNone));
    put({"BRD-10"}, Aio(kNone, kNone, kNone, D(2, 0, 0, 0), D(0, 0, 0, 0), kNone));
    put({"BRD-15"}, Aio(D(0, 1, 0, 0), D(2, 0, 0, 0), D(1, 1, 0, 0), D(2, 0, 0, 0), D(0, 0, 0, 0), D(1, 0, 0, 0)));
    put({"BRD-14"}, Aio(D(2, 0, 1, 0), D(2, 0, 1, 0), D(0, 1, 1, 0), D(2, 0, 0, 0), D(0, 0, 0, 0), D(1, 1, 0, 0)));
    put({"BRD-03", "BRD-24", "BRD-26", "BRD-27", "BRD-32", "BRD-33", "BRD-34", "BRD-37", "BRD-38"},
        Aio(D(0, 1, 0, 0), D(1, 1, 0, 0), kNone, D(1, 0, 0, 0), D(0, 0, 0, 0), kNone));
    put({"BRD-08"}, Aio(D(0, 1, 1, 0), D(2, 1, 1, 0), kNone, D(2, 0, 0, 0), D(0, 1, 1, 0), kNone));
    put({"BRD-39"}, Aio(D(0, 1, 0, 0), D(2, 1, 1, 0), kNone, D(2, 0, 0, 0), D(0, 1, 1, 0), kNone));
    put({"BRD-09"}, Aio(D(0, 1, 0, 0), D(0, 1, 1, 0), kNone, D(2, 0, 0, 0), D(0, 1, 1, 0), kNone));
    put({"BRD-18"}, Aio(D(0, 0, 1, 1), D(0, 0, 1, 1), kNone, D(1, 0, 0, 0), D(0, 0, 0, 0), kNone));
    put({"BRD-19"}, Aio(kNone, D(0, 0, 0, 0), kNone, D(1, 0, 0, 0), D(0, 0, 0, 0), kNone));
    // A known board without audio: it has a record, unlike a board name that is not in the table.
    put({"BRD-52"}, Aio(kNone, kNone, kNone, kNone, kNone, kNone));
    return t;
}

// The capture device attributes every board starts from: BT.1120 standard,
// one multiplex, both clock edges, a 1920 x 1080 active area.
VI_DEV_ATTR_S ViDevTemplate() {
    VI_DEV_ATTR_S a;
    // Fields not set below stay 0; s32AdChnId is the exception that has to start from -1.
    memset(&a, 0, sizeof a);
    a.enIntfMode = VI_MODE_BT1120_STANDARD;
    a.enWorkMode = VI_WORK_MODE_1Multiplex;
    a.au32CompMask[0] = 0xFF000000;
    a.au32CompMask[1] = 0x00FF0000;
    a.enClkEdge = VI_CLK_EDGE_DOUBLE;
    for (HI_S32& ad : a.s32AdChnId)
        ad = -1;
    a.enDataSeq = 1;
    a.stSynCfg.enVsync = 1;
    a.stSynCfg.stTimingBlank.u32HsyncAct = 1920;
    a.stSynCfg.stTimingBlank.u32VsyncVact = 1080;
    return a;
}

VENC_INFO_S DefaultVencInfo() {
    // The values are positional, so adding or moving a field in VENC_INFO_S shifts their meaning
    // here.
    return VENC_INFO_S{96, 0, 1920, 1080, 1920, 1080, 2, 10, 10000, 0, 30, 30, 1};
}

// Whole seconds since boot, the first number of /proc/uptime; -1 when it
// cannot be read.
long UptimeSeconds() {
    std::ifstream in("/proc/uptime");
    double up = -1;
    // The stream state decides, not the value: a failed number parse stores 0 in up, which would
    // look like a fresh boot. A good first number such as 35.72 gives 35.
    if (!(in >> up))
        return -1;
    return static_cast<long>(up);
}

}  // namespace

unsigned WallClockMs() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    // The seconds are widened to 64 bits before the multiplication, so only the final cast
    // truncates. The result wraps about every 49.7 days; 10 s and 250000 us give 10250.
    return static_cast<unsigned>(static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u);
}

// Both are read when the monitor thread starts; a later change does not reach a socket that is
// already bound.
int NETLINK_IT66021FN = 21;
int GROUP_IT66021FN = 5;

// Makes no media platform call: it fills tables and creates the wake descriptor, and InitHimpp
// does the bring-up.
HimppMaster::HimppMaster() : m_mapBoardAudio(BoardAudioTable()), m_stViDevAttr(ViDevTemplate()) {
    for (int i = 0; i < AUDIO_DEV_BUTT; ++i) {
        // Until other records are filled in, every connector reads as absent (device -1).
        m_stAiAttr[i] = kNone;
        m_stAoAttr[i] = kNone;
    }
    m_stWbcVenc = DefaultVencInfo();
    for (VENC_INFO_S& v : m_stVenc)
        v = DefaultVencInfo();
    memset(m_stMcast, 0, sizeof m_stMcast);
    // Close-on-exec keeps the descriptor out of the shell commands this process starts;
    // non-blocking means a read with nothing pending returns at once.
    m_s32VencWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

HimppMaster::~HimppMaster() {
    Destroy();
}

void HimppMaster::Destroy() {
    // Test and set are one atomic step, so two callers arriving together cannot both run the
    // teardown. InitHimpp clears the flag again.
    if (m_bDestroyed.exchange(true))
        return;
    // The flags fall before the wait below; with them still set, the thread loops would run on and
    // the wait would use up its full time.
    m_bMonitorRun = false;
    m_bAiRun = false;
    m_bVencRun = false;
    StopWbcSnap();
    // The media threads reach into this object and its channels: they end
    // (each within one wait of its own) before anything is taken down.
    if (!WaitThreads(6000))
        HM_E("%d media thread(s) still running at teardown", m_s32Threads.load());

    // One call covers both directions, so either flag is enough to need it.
    if (m_s32ModState[kAi] || m_s32ModState[kAo])
        AudioModuleDestroy();
    if (m_s32ModState[kVo])
        VoModuleDestroy();
    if (m_s32ModState[kVi])
        ViModuleDestroy();
    if (m_s32ModState[kVpss])
        VpssModuleDestroy();
    if (m_s32ModState[kVdec])
        VdecModuleDestroy();
    if (m_s32ModState[kVenc])
        VencModuleDestroy();

    // Pools and system go last, after the modules that work on them.
    HI35xx_VB_PoolDestroy();
    SAMPLE_COMM_SYS_Exit();
    HM_I("Unload_MPI succeed");

    m_mapBoardAudio.clear();
    m_strBoard.clear();
    // Closed only after the wait for the threads, since the encoder thread waits on it. The -1
    // keeps a later teardown from closing a number that has been reused.
    if (m_s32VencWake >= 0) {
        close(m_s32VencWake);
        m_s32VencWake = -1;
    }
    // Letting the table go closes its streams and stops the push server.
    if (m_pRtsp && GetMediaRtspTable() == m_pRtsp)
        SetMediaRtspTable(nullptr);
    // An atomic store, so that a thread using std::atomic_load gets either the old or the empty
    // pointer. Whoever still holds a copy keeps the table alive until dropping it.
    std::atomic_store(&m_pRtsp, std::shared_ptr<server_rtsp>());
}

void HimppMaster::SetHardwareInfo(const std::string& board) {
    // A pipeline brought up again in the same process (Destroy, then a new
    // start) finds the board audio table that Destroy released.
    if (m_mapBoardAudio.empty()) m_mapBoardAudio = BoardAudioTable();
    m_strBoard = board;
}

std::string HimppMaster::GetHardwareInfo() const {
    return m_strBoard;
}

// With gVdecChnMax at 16, streams use 0 to 15, thumbnails 16 to 24, and this returns 25.
int HimppMaster::StillPictureVdecChn() {
    return Settings().gVdecChnMax + 9;
}

// ---- media threads ----------------------------------------------------------------------

bool HimppMaster::StartThread(pthread_t& tid, void* (*entry)(void*), unsigned u32Priority, int s32Policy, const char* name) {
    // 0 and -1 both mean an empty slot; any other id refuses the start, so one slot does not get
    // two threads.
    if (tid != 0 && tid != static_cast<pthread_t>(-1))
        return false;
    // Counted before creation: a thread that ended at once would otherwise take the count below
    // zero, and WaitThreads could miss a running one.
    ++m_s32Threads;
    const pthread_t t = CreateThread(entry, u32Priority, s32Policy, true, this, name);
    if (t == 0) {
        // No thread exists to report its end, so the count is taken back here.
        ThreadEnded();
        return false;
    }
    // The new thread may already be running at this point, so an entry function must not depend on
    // its stored id.
    tid = t;
    return true;
}

void HimppMaster::ThreadEnded() {
    // The count is atomic, yet the lock is needed: without it the last decrement and notify could
    // fall between the check in WaitThreads and its sleep, and the wake-up would be lost.
    std::lock_guard<std::mutex> g(m_threadLock);
    --m_s32Threads;
    m_threadCv.notify_all();
}

bool HimppMaster::WaitThreads(int s32Ms) {
    std::unique_lock<std::mutex> g(m_threadLock);
    // Returns at once when the count is already 0; on timeout the result is the condition checked
    // one last time.
    return m_threadCv.wait_for(g, std::chrono::milliseconds(s32Ms), [this] { return m_s32Threads.load() <= 0; });
}

// ---- system bring-up ----------------------------------------------------------------------

void HimppMaster::InitHimpp(hiSIZE_S* pstVoSize, unsigned* pu32DispFrmRt, hiVO_INTF_SYNC_E enVoIntfSync,
                            hiSIZE_S stVdecSize, int s32VdecChnCnt, int s32VpssGrpCnt, int s32VencChnCnt) {
    // Failures are collected, not returned, so each step runs and logs its own error before the
    // single decision at the end.
    bool failed = false;
    m_bDestroyed = false;  // brought up again after a teardown: torn down again too

    VB_CONF_S stVbConf;
    HI35xx_COMM_SysConf(&stVbConf, stVdecSize.u32Width, stVdecSize.u32Height, Settings().gbEnEncodeMode ? 15 : 10);
    if (SAMPLE_COMM_SYS_Init(&stVbConf) != HI_SUCCESS) {
        HM_A("init sys failed!");
        failed = true;
    }

    VB_CONF_S stModVbConf;
    HI35xx_COMM_VDEC_ModCommPoolConf(&stModVbConf, PT_H264, &stVdecSize);
    if (SAMPLE_COMM_VDEC_InitModCommVb(&stModVbConf) != HI_SUCCESS) {
        HM_A("init mod common vb failed!");
        failed = true;
    }

    if (HI35xx_COMM_SYS_MemConfig(s32VdecChnCnt, s32VpssGrpCnt, s32VencChnCnt, 0) != HI_SUCCESS) {
        HM_A("sys mem config failed");
        failed = true;
    }

    HI_U32 w = 0, h = 0, rate = 0;
    // A user-defined timing has no fixed size to look up, so size and rate come from the settings.
    if (enVoIntfSync == VO_OUTPUT_USER) {
        w = static_cast<HI_U32>(Settings().gstUserRes.s32Hact);
        h = static_cast<HI_U32>(Settings().gstUserRes.s32Vact);
        rate = static_cast<HI_U32>(Settings().gstUserRes.s32Refresh);
    } else if (SAMPLE_COMM_VO_GetWH(enVoIntfSync, &w, &h, &rate) != HI_SUCCESS) {
        HM_A("SAMPLE_COMM_VO_GetWH failed!");
        failed = true;
    }
    // Both output pointers are optional and may be null.
    if (pstVoSize) {
        pstVoSize->u32Width = w;
        pstVoSize->u32Height = h;
    }
    if (pu32DispFrmRt)
        *pu32DispFrmRt = rate;

    if (HI35xx_VB_PoolInit(1984, 1144, 12) != HI_SUCCESS) {
        HM_A("HI35xx_VB_PoolInit failed!");
        failed = true;
    }

    // The stVdecSize argument sizes the pools above; AllModuleInit hands this 320 x 180 to the
    // decoder and scaler modules.
    m_stVdecSize = hiSIZE_S{320, 180};
    m_stVoSize = hiSIZE_S{w, h};
    m_s32VdecChnCnt = s32VdecChnCnt;
    m_s32VpssGrpCnt = s32VpssGrpCnt;
    m_s32VencChnCnt = s32VencChnCnt;
    m_enVoSync = enVoIntfSync;
    m_u32VoFrmRate = rate;

    if (!failed) {
        HM_I("Load HIMPP succeed");
        return;
    }
    // At 35 s of uptime the saved files are removed; from 40 s on, or when the uptime cannot be
    // read (-1), they stay.
    const long up = UptimeSeconds();
    if (up >= 0 && up < 40) {
        std::string out;
        LinuxShell("rm /data/media.* /data/software.ini", out);
    }
    // system() returns once the command has ended, so the caller may run on briefly until the node
    // goes down.
    if (system("reboot -f\n") != 0)
        HM_E("reboot failed");
}

int HimppMaster::AllModuleInit(AIO_MODE_E enAiMode, AIO_MODE_E enAoMode, AUDIO_SAMPLE_RATE_E enSampleRate,
                               VIDEO_MODE_E enVdecMode, ROTATE_E enRotate, OUTPUT_MODEL_E enOutputModel,
                               HI_HDMI_VIDEO_MODE_E enHdmiMode, unsigned u32BgColor, unsigned u32NoInputColor) {
    // A failed module does not stop the others; 0 comes back only when all five calls succeed. The
    // encoders are not brought up here.
    int ret = 0;
    if (AudioModuleInit(enAiMode, enAoMode, enSampleRate) != 0) {
        HM_A("HiMpp <audio module> init failed!");
        ret = -1;
    }
    if (VdecModuleInit(m_stVdecSize, static_cast<unsigned>(m_s32VdecChnCnt), enVdecMode, enRotate) != 0) {
        HM_A("HiMpp <vdec module> init failed!");
        ret = -1;
    }
    if (VpssModuleInit(m_stVoSize, m_stVdecSize, static_cast<unsigned>(m_s32VpssGrpCnt)) != 0) {
        HM_A("HiMpp <vpss module> init failed!");
        ret = -1;
    }
    if (VoModuleInit(m_enVoSync, m_stVoSize, m_u32VoFrmRate, enOutputModel, enHdmiMode, u32BgColor) != 0) {
        HM_A("HiMpp <vo module> init failed!");
        ret = -1;
    }
    // A starting size only: the receiver monitor rebuilds the capture when a valid input timing
    // arrives.
    if (ViModuleInit(hiRECT_S{0, 0, 1920, 1080}, VI_SCAN_PROGRESSIVE, u32NoInputColor) != 0) {
        HM_A("HiMpp <vi module> init failed!");
        ret = -1;
    }
    return ret;
}
