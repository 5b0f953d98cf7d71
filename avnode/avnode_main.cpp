/*
 * Runs the node's process from start to exit. AvnodeMain loads the settings first, because the
 * platform set-up takes its arguments from them; InitHimpp is then given the places for the output
 * size and rate, which loop-out and snapshots read later. Saved windows are replayed before the
 * receive threads start, and the window table is copied before the display thread starts. The main
 * thread then feeds the watchdog until the JSON command map's quit flag rises. That path and
 * HandleSig both stop the display before they destroy the platform object.
 */
#include "avnode_main.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_dev.h"
#include "commandmap.h"
#include "commandmap_pelox.h"
#include "common.h"
#include "elog.h"
#include "global.h"
#include "hi_lowlatency.h"
#include "himpp_master.h"
#include "kvm_compose.h"
#include "mpp_common.h"
#include "recv_message.h"
#include "recv_snap.h"
#include "singleton.h"
#include "software_config.h"
#include "uvc_settings.h"
#include "uvc_stream.h"

#define MAIN_LOG(level, ...) elog_output(level, "MAIN", "main.cpp", __func__, __LINE__, __VA_ARGS__)

const SW_VERSION sw_version = {"3.23.3", 1};
int l_file_dog = 0;

namespace {

constexpr int kSchedFifo = 1;
constexpr const char* kAbnormalOnceLog = "/data/log/abnormal_once.log";
constexpr const char* kAbnormalLongLog = "/data/log/abnormal_long.log";
constexpr uint32_t kRegVoTth = 0x1302C01C;

// The replay of the saved window state belongs to the command maps; it is
// called when the map offers it.
template <typename T>
auto ReplayJson(T& m, int) -> decltype(m.LoadInitialMediaJson(), void()) {
    m.LoadInitialMediaJson();
}
// Taken when T has no LoadInitialMediaJson: the overload above then drops out. When both fit, the
// argument 0 is an int and matches that overload exactly, while this one needs a conversion to
// long.
template <typename T>
void ReplayJson(T&, long) {}
template <typename T>
auto ReplayPelox(T& m, int) -> decltype(m.LoadInitialMediaPelox(), void()) {
    m.LoadInitialMediaPelox();
}
template <typename T>
void ReplayPelox(T&, long) {}

// The integers enable, ip and port are setting ids, not values. The address text is cut to 23
// characters.
MCAST_STREAM_PARAM_S Target(SoftwareConfig& cfg, int enable, int ip, int port) {
    MCAST_STREAM_PARAM_S t;
    memset(&t, 0, sizeof t);
    t.bEnable = cfg.GetInt(enable) != 0;
    snprintf(t.szIpAddr, sizeof t.szIpAddr, "%.23s", cfg.GetConfig(ip).c_str());
    t.u32Port = static_cast<uint32_t>(cfg.GetInt(port));
    return t;
}

VENC_INFO_S StreamRecord(SoftwareConfig& cfg, int type, int w, int h, int rate, int gop, int quality, int same) {
    // The initialiser is positional and depends on the member order of VENC_INFO_S; members not
    // assigned below keep the values given here.
    VENC_INFO_S v = {96, 0, 1920, 1080, 1920, 1080, 2, 10, 10000, 0, 30, 30, 1};
    v.u32Payload = static_cast<HI_U32>(cfg.translate_params(type, cfg.GetConfig(type)));
    v.u32Width = static_cast<HI_U32>(cfg.GetInt(w));
    v.u32Height = static_cast<HI_U32>(cfg.GetInt(h));
    v.u32DstFrmRate = static_cast<HI_U32>(cfg.GetInt(rate));
    v.u32Gop = static_cast<HI_U32>(cfg.GetInt(gop));
    v.u32Quality = static_cast<HI_U32>(cfg.GetInt(quality));
    v.u32SameInput = static_cast<HI_U32>(cfg.GetInt(same));
    return v;
}

// Hands the stream records and multicast targets to the platform object before either branch
// starts anything. Without gbEnUVCMode the platform object itself starts encoding; with it a HiUVC
// object takes the main, sub and JPEG targets, and VencModuleInit and StartVenc are not called.
void StartEncoding(SoftwareConfig& cfg, HimppMaster& hm) {
    typedef SoftwareConfig S;
    VENC_INFO_S rec[3];
    rec[0] = StreamRecord(cfg, S::kChn0_M_VENC_Type, S::kChn0_M_VENC_W, S::kChn0_M_VENC_H, S::kChn0_M_DstFrmRate,
                          S::kChn0_M_Gop, S::kChn0_M_StreamQuality, S::kChn0_M_VENC_SAME_INPUT);
    rec[1] = StreamRecord(cfg, S::kChn0_S0_VENC_Type, S::kChn0_S0_VENC_W, S::kChn0_S0_VENC_H, S::kChn0_S0_DstFrmRate,
                          S::kChn0_S0_Gop, S::kChn0_S0_StreamQuality, S::kChn0_S0_VENC_SAME_INPUT);
    rec[2] = VENC_INFO_S{96, 0, 1920, 1080, 320, 180, 2, 30, 10000, 2, 30, 15, 0};
    hm.SetVencStreamParam(rec, 3);
    const MCAST_STREAM_PARAM_S main = Target(cfg, S::kChn0_M_McastEnable, S::kChn0_M_McastIp, S::kChn0_M_McastPort);
    const MCAST_STREAM_PARAM_S sub = Target(cfg, S::kChn0_S0_McastEnable, S::kChn0_S0_McastIp, S::kChn0_S0_McastPort);
    const MCAST_STREAM_PARAM_S jpeg =
        Target(cfg, S::kChn0_Snap_McastEnable, S::kChn0_Snap_McastIp, S::kChn0_Snap_McastPort);
    hm.SetVencMcastStreamParam(VENC_MULTICAST_MAIN, main);
    hm.SetVencMcastStreamParam(VENC_MULTICAST_SUB, sub);
    hm.SetVencMcastStreamParam(VENC_MULTICAST_AUDIO,
                               Target(cfg, S::kAu_McastEnable, S::kAu_McastIp, S::kAu_McastPort));
    hm.SetVencMcastStreamParam(VENC_MULTICAST_JPEG, jpeg);
    if (!Settings().gbEnUVCMode) {
        if (hm.VencModuleInit() != 0)
            MAIN_LOG(ELOG_LVL_ERROR, "VencModuleInit failed!");
        VENC_INFO_S snap;
        memset(&snap, 0, sizeof snap);
        snap.u32Payload = 26;
        snap.u32MaxWidth = 1920;
        snap.u32MaxHeight = 1080;
        snap.u32Width = static_cast<HI_U32>(cfg.GetInt(S::kChn0_Snap_W));
        snap.u32Height = static_cast<HI_U32>(cfg.GetInt(S::kChn0_Snap_H));
        if (hm.SnapInit(3, snap) == 0) {
            hm.SetVencJpegQuality(3, static_cast<unsigned>(cfg.GetInt(S::kChn0_Snap_Quality)));
            hm.SetVencFrmRate(3, static_cast<unsigned>(Settings().gEnCodeSnapFreq), 0);
        }
        hm.StartVenc();
        return;
    }
    Handles().guvc = new HiUVC("/dev/video0", 63, 0, 0, 1, 3, UvcSettingsFromConfig());
    Handles().guvc->SetVencMcastStreamParam(0, main);
    Handles().guvc->SetVencMcastStreamParam(1, sub);
    Handles().guvc->SetVencMcastStreamParam(2, jpeg);
    if (Handles().guvc->StartUVCLoop() != 0)
        MAIN_LOG(ELOG_LVL_ERROR, "StartUVCLoop failed");
}

void StartWbcSnapshot(SoftwareConfig& cfg, HimppMaster& hm) {
    typedef SoftwareConfig S;
    snprintf(Snapshot().gSnapSvrIp, sizeof Snapshot().gSnapSvrIp, "%.22s", cfg.GetConfig(S::kSnapIpAddr).c_str());
    Snapshot().gSnapSvrPort = cfg.GetInt(S::kSnapPort);
    const int q = cfg.GetInt(S::kSnapQuality);
    const unsigned want = static_cast<unsigned>(cfg.GetInt(S::kSnapFrmRate));
    // Snapshots are not asked for faster than the display runs: 30 wanted at a display rate of 25
    // gives 25. A negative setting becomes a huge unsigned number and so also ends at the display
    // rate.
    const unsigned rate = std::min(want, static_cast<unsigned>(Pipeline().gDispFrmRt));
    const int type = cfg.translate_params(S::kSnapType, cfg.GetConfig(S::kSnapType));
    VENC_INFO_S rec;
    memset(&rec, 0, sizeof rec);
    // The division by 100.0 keeps the fraction: a quality of 80 gives 0.8 * 20000 = 16000, where
    // an integer division would give 0.
    HI35xx_COMM_VENC_Attr(&rec, static_cast<PAYLOAD_TYPE_E>(type), 1920, 1080,
                          static_cast<HI_U32>(cfg.GetInt(S::kSnapWidth)),
                          static_cast<HI_U32>(cfg.GetInt(S::kSnapHeight)),
                          static_cast<HI_U32>(Pipeline().gDispFrmRt), rate,
                          static_cast<HI_U32>(cfg.GetInt(S::kSnapGop)), 2, 0,
                          static_cast<HI_U32>(q / 100.0 * 20000), 0);
    hm.SetSnapCropSize(hiSIZE_S{static_cast<HI_U32>(cfg.GetInt(S::kSnapCropWidth)),
                                static_cast<HI_U32>(cfg.GetInt(S::kSnapCropHeight))});
    if (hm.SnapInit(4, rec) != 0) {
        MAIN_LOG(ELOG_LVL_ASSERT, "HiMpp <snap module> init failed!");
        return;
    }
    // Both types take a quality; only 1002 also has its frame rate set, from the limited rate and
    // the display rate.
    if (type == 26 || type == 1002)
        hm.SetVencJpegQuality(4, static_cast<unsigned>(q));
    if (type == 1002)
        hm.SetVencFrmRate(4, rate, static_cast<unsigned>(Pipeline().gDispFrmRt));
    hm.StartWbcSnap(hiSIZE_S{rec.u32MaxWidth, rec.u32MaxHeight}, 60);
}

// Display threads touch the platform's frames: they end before the
// platform is taken down.
void StopDisplay() {
    // The flag goes up before the wait, since the threads waited for end on it.
    Display().is_finishthd = 1;
    WaitDisplayThreads(2500);
}

}  // namespace


// Returns false also when the path already exists, because mkdir fails then too; the parent
// directory must exist. The umask reduces the mode 0777.
bool MakeDir(const char* path) {
    if (mkdir(path, 0777) == 0) {
        printf("make \"%s\" successfully\n", path);
        return true;
    }
    printf("make \"%s\" errorly\n", path);
    return false;
}

int GenerateVersion(SW_VERSION version, unsigned int chip_id) {
    return nodecore::WriteVersionFile(version, chip_id, "out", MakeDir) ? 1 : 0;
}

bool GenerateUuid() {
    return nodecore::GenerateUuid(MakeDir);
}

// 0 stands for no watchdog, which FeedDog and HandleSig test for, so an open that yields 0 counts
// as a failure.
int WatchDogInit() {
    const int fd = board_open("/dev/watchdog", O_WRONLY);
    if (fd <= 0) {
        printf("open watchdog failed.\n");
        return 0;
    }
    return fd;
}

void FeedDog(int fd) {
    if (fd == 0)
        return;
    // A write to a Linux watchdog device restarts its countdown whatever the byte is, but a 'V'
    // can ask the driver to disarm on close; a zero byte does not.
    const char zero = 0;
    board_write(fd, &zero, 1);
}

void HandleSig(int signo) {
    MAIN_LOG(ELOG_LVL_ERROR, "================================= signo: %d", signo);
    if (signo != SIGTERM && signo != SIGINT) {
        char cmd[128];
        std::string out;
        snprintf(cmd, sizeof cmd, "echo [%d]-signal was triggered > %s\n", signo, kAbnormalOnceLog);
        LinuxShell(cmd, out);
        snprintf(cmd, sizeof cmd, "echo [%d]-signal was triggered >> %s\n", signo, kAbnormalLongLog);
        LinuxShell(cmd, out);
    }
    if (l_file_dog != 0)
        board_close(l_file_dog);
    // With 0 here, later FeedDog calls from the main loop return at once instead of writing to the
    // closed descriptor.
    l_file_dog = 0;
    // The worker loops are told to stop before the objects below are torn down.
    Snapshot().gbSnapRun = 0;
    Pipeline().gbSendStream = 0;
    Audio().gbAudioMixRun = 0;
    l_recvrunning = false;
    StopDisplay();
    delete Handles().guvc;
    Handles().guvc = nullptr;
    Singleton<HimppMaster>::getInstance()->Destroy();
    MAIN_LOG(ELOG_LVL_ASSERT, "processor program exit abnormally!");
    // _exit runs no static destructors or atexit handlers, which could collide with threads still
    // running, and it does not flush stdio, hence the flush.
    fflush(stdout);
    _exit(1);
}

int AvnodeMain(int argc, char** argv) {
    typedef SoftwareConfig S;
    // Console lines go out line by line also when the output is a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int level = avnode::LogLevelFromArgs(argc, argv);
    if (level >= 0)
        EasyloggerInit(static_cast<unsigned>(level));

    HI_U32 chip = 0;
    if (HI_MPI_SYS_GetChipId(&chip) != HI_SUCCESS)
        chip = 0;
    if (!GenerateVersion(sw_version, chip))
        MAIN_LOG(ELOG_LVL_ERROR, "generate version failed!");
    if (!GenerateUuid())
        MAIN_LOG(ELOG_LVL_ERROR, "generate uuid failed!");

    // The stop signals are taken by a thread of their own (blocked
    // everywhere else), so the teardown never runs inside a thread
    // interrupted while it holds a lock; the fault signals are handled where
    // they happen.
    nodecore::HandleSignals(HandleSig, {});
    // Signal set-up comes before the CreateThread calls below, because a new thread inherits the
    // signal mask of its creator.
    nodecore::HandleFaultSignals({SIGFPE, SIGABRT, SIGBUS, SIGSEGV}, kAbnormalOnceLog, kAbnormalLongLog);

    auto cfg = Singleton<SoftwareConfig>::getInstance();
    cfg->ReadConfig();
    cfg->PrintConfig();
    cfg->LoadConfigToGlobal();
    cfg->SetNetwork();
    cfg->SaveConfig(false);

    AudioMixer().g_vAudioMixWeight.assign(8, 1.0f);

    std::string board;
    ReadHardwareInfo(board, 0);
    MAIN_LOG(ELOG_LVL_DEBUG, "hw_info: %s", board.c_str());
    if (board == "BRD-42" && Settings().gbForceOutput != 1) {
        Settings().gbForceOutput = 1;
        cfg->SetConfig(S::kForceOutput, "1");
        cfg->SaveConfig(false);
    }

    auto hm = Singleton<HimppMaster>::getInstance();
    hm->SetHardwareInfo(board);
    unsigned rate = 0;
    // rate is an output argument and unsigned, so it goes through a local before gDispFrmRt, an
    // int, takes it. This must precede StartWbcSnapshot, which limits its rate by gDispFrmRt, and
    // the loop-out, which uses gVoSize.
    hm->InitHimpp(&Pipeline().gVoSize, &rate, static_cast<hiVO_INTF_SYNC_E>(Settings().gVoIntfSync), hiSIZE_S{1920, 1080}, Settings().gVdecChnMax,
                  42, Settings().gbEnEncodeMode ? 5 : 1);
    Pipeline().gDispFrmRt = static_cast<int>(rate);
    auto tr = [&](int id) { return cfg->translate_params(id, cfg->GetConfig(id)); };
    auto hex = [&](int id) { return static_cast<unsigned>(strtol_(cfg->GetConfig(id), 16)); };
    hm->AllModuleInit(static_cast<AIO_MODE_E>(tr(S::kAiWorkMode)), static_cast<AIO_MODE_E>(tr(S::kAoWorkMode)),
                      static_cast<AUDIO_SAMPLE_RATE_E>(cfg->GetInt(S::kAoSampleRate)),
                      static_cast<VIDEO_MODE_E>(tr(S::kVdecMode)), static_cast<ROTATE_E>(tr(S::kSysRotate)),
                      static_cast<OUTPUT_MODEL_E>(tr(S::kVoOutputModel)),
                      static_cast<HI_HDMI_VIDEO_MODE_E>(tr(S::kOutColorSpace)), hex(S::kVoBackGround),
                      hex(S::kNoInputColor));

    hm->SetAiDevUser(static_cast<AUDIO_DEV_E>(tr(S::kAiDev)));
    hm->SetAoDevUser(static_cast<AUDIO_DEV_E>(tr(S::kAoDev)));
    // Read back from the platform object, so that Audio() holds the device it reports and not the
    // one in the setting.
    Audio().gAoDev = hm->AoDevUser();
    hm->SetAudioVolume(cfg->GetInt(S::kAoVolume));
    hm->SetAudioMute(static_cast<HI_BOOL>(cfg->GetInt(S::kAudioMute) != 0), HI_FALSE,
                     static_cast<AUDIO_FADE_RATE_E>(7), static_cast<AUDIO_FADE_RATE_E>(7));
    const unsigned csc[4] = {static_cast<unsigned>(cfg->GetInt(S::kLuma)),
                             static_cast<unsigned>(cfg->GetInt(S::kContrast)),
                             static_cast<unsigned>(cfg->GetInt(S::kHue)),
                             static_cast<unsigned>(cfg->GetInt(S::kSaturation))};
    hm->SetVoLayerCSC(csc, 4);

    if (Settings().gbEnEncodeMode)
        StartEncoding(*cfg, *hm);
    hm->StartAiStream();
    hm->StartIt66021fn();
    if (cfg->GetConfig(S::kEnLoopOut) == "1")
        hm->StartViVoLoopOut(1, 4, hiRECT_S{0, 0, Pipeline().gVoSize.u32Width, Pipeline().gVoSize.u32Height}, 1);
    if (cfg->GetConfig(S::kAudioLoop) == "1")
        hm->StartAudioLoopOut();
    // Integer division drops the rest: a delay of 119 gives 5, and one of 19 gives 0.
    Audio().gAoDelayFrm = cfg->GetInt(S::kAoDelay) / 20;
    hm->SetAudioDelay(static_cast<unsigned>(Audio().gAoDelayFrm));
    if (cfg->GetConfig(S::kSnapEnable) == "1")
        StartWbcSnapshot(*cfg, *hm);

    auto cmd = Singleton<CommandMap>::getInstance();
    auto pelox = Singleton<CommandMap_Pelox>::getInstance();
    // A protocol value other than 0 and 1 replays nothing, and the window table copied further
    // down is then the Pelox one. The replay runs before the receive threads exist, so no newly
    // received command can mix with it.
    if (Settings().gMCtrllProtocol == 0)
        ReplayJson(*cmd, 0);
    else if (Settings().gMCtrllProtocol == 1)
        ReplayPelox(*pelox, 0);

    // CreateThread returns 0 on failure; that is logged and the start-up goes on. The FIFO
    // priorities rank control (99) over snapshots (88) over display (80).
    if (CreateThread(recvMessageProc, 99, kSchedFifo, true, nullptr, "ctl-msg") == 0)
        MAIN_LOG(ELOG_LVL_ASSERT, "pthread_create() failed: recvMessageProc");
    if (CreateThread(recvMessageProc_Snap, 88, kSchedFifo, true, nullptr, "ctl-snap") == 0)
        MAIN_LOG(ELOG_LVL_ASSERT, "pthread_create() failed: recvMessageProc_Snap");

    if (cfg->GetConfig(S::kTickModule) == "master") {
        HI_U32 reg = 0;
        SAMPLE_SYS_GetReg(kRegVoTth, &reg);
        MAIN_LOG(ELOG_LVL_DEBUG, "---------------------------votth old value: %x\n", reg);
        // Only the low 13 bits change: an old value of 0x5064 and a setting of 200 (0xC8) give
        // 0x4000 | 0xC8 = 0x40C8. The mask on the setting keeps a larger number from spilling into
        // the upper bits.
        reg = (reg & ~0x1FFFu) | (static_cast<HI_U32>(cfg->GetInt(S::kVoTth)) & 0x1FFFu);
        SAMPLE_SYS_SetReg(kRegVoTth, reg);
        MAIN_LOG(ELOG_LVL_DEBUG, "---------------------------votth new value: %x\n", reg);
    }

    CopyWindowTable(Settings().gMCtrllProtocol == 0 ? cmd->m_wndinfomap : pelox->m_wndinfomap);
    RegisterConsoleHooks();
    if (CreateThread(LowLatencyShow, 80, kSchedFifo, true, nullptr, "vo-display") == 0)
        MAIN_LOG(ELOG_LVL_ASSERT, "pthread_create() failed: LowLatencyShow");

    // Opened last: the countdown of a watchdog device normally starts on open, and nothing feeds
    // it during the start-up above.
    l_file_dog = WatchDogInit();
    // The quit flag is seen within about a second. It belongs to the JSON map and ends the program
    // under either protocol.
    while (!cmd->b_quit_) {
        FeedDog(l_file_dog);
        sleep(1);
    }
    StopDisplay();
    hm->Destroy();
    MAIN_LOG(ELOG_LVL_INFO, "processor program exit!");
    return 0;
}
