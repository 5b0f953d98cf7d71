// The display state shared by the display thread, the distribution threads,
// the console and the command handlers, and the display thread itself: its
// set-up, the order of the work in one pass and its stop.
#include "hi_lowlatency.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "board_dev.h"
#include "common.h"
#include "freetype.h"
#include "hi_lowlatency_internal.h"
#include "himpp_master.h"
#include "kvm_hooks.h"
#include "singleton.h"
#include "software_config.h"
#include "udpsocket.h"

DisplayShared& SharedDisplay() {
    return Display();
}

namespace {

constexpr int kSchedFifo = 1;

std::atomic<int> g_displayThreads{0};

ConsoleHooks g_console;

// Sleeps whole seconds in short steps, ending early when the display stops.
void SleepSeconds(int seconds) {
    for (int i = 0; i < seconds * 10 && !Display().is_finishthd; ++i)
        usleep(100 * 1000);
}

void ReleaseThreadResources(DisplayCtx& c) {
    ReleaseFrameSync(c);
    delete c.titleSock;
    c.titleSock = nullptr;
    delete c.kvmSock;
    c.kvmSock = nullptr;
    if (Display().irqfd >= 0)
        board_close(Display().irqfd);
    Display().irqfd = -1;
}

// Set-up steps 1 to 3: the interrupt device, the settings the thread keeps,
// the channel tables cleared.
void OpenDisplayState(DisplayCtx& c) {
    Display().irqfd = OpenVSInterruptFile(0);
    c.cfg = Singleton<SoftwareConfig>::getInstance();
    c.syncCntDown = c.cfg->GetInt(SoftwareConfig::kSyncCntDown);
    c.ownIp = c.cfg->GetConfig(SoftwareConfig::kEth0Ip);

    memset(Display().vpss_attach_pool, 0xFF, sizeof Display().vpss_attach_pool);
    ClearChannelTables();
}

// Set-up steps 4 and 5: the loop-out delay, then the old frame-sync file
// removed.
void WaitBeforeFirstOutput(const DisplayCtx& c) {
    if (c.cfg->GetConfig(SoftwareConfig::kEnLoopOut) == "1")
        SleepSeconds(10);
    std::string out;
    LinuxShell("rm /tmp/sync -rf", out);
    SleepSeconds(1);
}

// Set-up steps 7 and 8: the per-channel start values and the picture rings
// emptied.
void ResetChannels(DisplayCtx& c, int channels) {
    for (int ch = 0; ch < channels; ++ch) {
        c.vdecDelay[ch] = 57;
        Display().vdec_show_wait[ch] = 10;
        Pipeline().gdVdecPicNum[ch] = 0;
        Pipeline().gStreamFrameRate[ch] = 60;
    }
    for (auto& ring : Display().stVpssFrmInfo)
        for (auto& slot : ring)
            slot.stVFrame.u64pts = kEmptySlotPts;
}

// Set-up step 10: one distribution thread per decoder channel.
void StartDistribution(int channels) {
    for (int ch = 0; ch < channels; ++ch) {
        DisplayThreadStarted();
        if (CreateThread(GetVdecSendVpss, 80, kSchedFifo, true, reinterpret_cast<void*>(static_cast<intptr_t>(ch)), ("vdec-vpss" + std::to_string(ch)).c_str()) ==
            0) {
            DisplayThreadEnded();
            LOW_A("pthread_create() failed: GetVdecSendVpss[%d]", ch);
        }
    }
}

// Set-up steps 11 and 12: the subtitle record and its sync socket.
void SetUpSubtitle(DisplayCtx& c) {
    InitSubtitleParams(&c.title);
    if (c.title.s32TitleAllowed != 0 && (c.title.bEnable || c.title.bMove))
        SubtitleStart() = true;

    c.titleSock = new UDPSocket();
    if (c.titleSock->CreateUDPServer(19998, true, true) < 0 ||
        c.titleSock->AddMemberShip("224.168.2.1", Settings().gSysEthUser.c_str(), true, 0) < 0)
        LOW_E("subtitle sync socket on 224.168.2.1:19998 (%s) not ready", Settings().gSysEthUser.c_str());
}

// Set-up steps 14 to 18, once the output is sized: frame 0 to the output,
// the boot logo, the output frame rate, the console socket and the
// console's pointer or hot-key thread.
void StartOutput(DisplayCtx& c) {
    // The output shows frame 0 until the first composition (made in frame 1)
    // is handed over; from then on the two take turns.
    c.front = VFRM_OUTPUT;
    c.back = VFRM_MERGE;
    const HI_S32 ret = SendOutputFrame(c, VFRM_OUTPUT);
    if (ret != HI_SUCCESS)
        LOW_E("HI_MPI_VO_SendFrame failed with %#x\n", ret);

    if (c.cfg->GetConfig(SoftwareConfig::kEnBootLogo) == "1")
        ShowBootLogo("logo.yuv", hiSIZE_S{1920, 1080});

    Display().u32VoDevFrameRate = ReadVoFrameRate();

    c.kvmSock = new UDPSocket();
    c.kvmSock->CreateUDPServer(0);

    const ConsoleHooks& console = GetConsoleHooks();
    if (Settings().gbEnKvmMode) {
        void* (*thread)(void*) = Pipeline().gIsShowVrMouse ? console.pointerThread : console.hotKeyThread;
        if (thread != nullptr && CreateThread(thread, 80, kSchedFifo, true, nullptr, Pipeline().gIsShowVrMouse ? "vr-mouse" : "kvm-hotkey") == 0)
            LOW_A("pthread_create() failed: recvHotKey");
    }
}

// Set-up step 19: the working values of the passes.
void InitWorkingValues(DisplayCtx& c) {
    c.m1 = c.m2 = 1;
    c.tickDelta = 0;
    c.prevSwing = 0;
    c.unchanged = 0;
    c.lastStats = 0;
    c.prevFrameId = 0;
    c.prevDebugLevel = -1;
    c.prevCount = -1;
    c.everLocked = Pipeline().gb_master;
    // Frame 0 holds the boot logo or black; the first pass composes the
    // wall anew in frame 1.
    c.stale[VFRM_OUTPUT].assign(1, hiRECT_S{0, 0, c.vo.u32Width, c.vo.u32Height});
    c.rebuild = true;
    c.writesChecked = c.writesPresented = ComposeWrites();
}

// Pass step 2: in console mode the console composes the frame (and waits
// for the vertical sync itself).
void ConsolePass(DisplayCtx& c) {
    // The console composes into frame 0: the output shows it.
    if (c.front != VFRM_OUTPUT) {
        const HI_S32 sent = SendOutputFrame(c, VFRM_OUTPUT);
        if (sent != HI_SUCCESS)
            LOW_E("HI_MPI_VO_SendFrame failed with %#x\n", sent);
        c.front = VFRM_OUTPUT;
        c.back = VFRM_MERGE;
    }
    const ConsoleHooks& console = GetConsoleHooks();
    if (console.compose != nullptr)
        console.compose(c.kvmSock, c.shm);
    else if (Display().irqfd >= 0)
        board_read(Display().irqfd, &Display().kodata, sizeof Display().kodata);
    else
        usleep(16667);
    NoteComposeWrite();  // the console writes the display's frames
}

// Pass steps 3 to 13: the vertical sync, the output refresh, the
// statistics, the frame sync, the windows, the subtitle, the texts and the
// flat colour; the finished composition goes to the output.
void DisplayPass(DisplayCtx& c) {
    if (Display().irqfd >= 0)
        board_read(Display().irqfd, &Display().kodata, sizeof Display().kodata);
    RefreshOutput(c);
    // Once a second: at slot 0 of the frame counter, and at 30 too on a
    // 30 Hz output.
    const uint32_t slot = Display().kodata.frame_num % 60;
    if (slot == 0 || (Display().u32VoDevFrameRate == 30 && slot == 30)) {
        c.lastStats = Pipeline().gRecvPackNum;
        Pipeline().gRecvPackNum = 0;
    }
    UpdateFrameSync(c);
    // The band under a transparent subtitle and the windows (pass steps 7
    // and 8), into the frame the output does not show.
    ComposeWindows(c);
    c.prevFrameId = (Pipeline().gFrameID + 60) % 60;
    SubtitleScroll(c);
    StatisticsText(c);
    FlatColour(c);
    // The finished composition to the output, shown from the next
    // vertical sync on.
    PresentOutput(c);
    c.prevSwing = c.swing;
}

}  // namespace

DisplayCtx::DisplayCtx() {
    for (auto& row : chosen)
        std::fill(std::begin(row), std::end(row), -1);
    for (auto& row : shown)
        std::fill(std::begin(row), std::end(row), -1);
    std::fill(std::begin(vdecDelay), std::end(vdecDelay), 57);
}

void SetConsoleHooks(const ConsoleHooks& hooks) {
    g_console = hooks;
}

const ConsoleHooks& GetConsoleHooks() {
    return g_console;
}

void DisplayThreadStarted() {
    ++g_displayThreads;
}

void DisplayThreadEnded() {
    --g_displayThreads;
}

int DisplayThreadsRunning() {
    return g_displayThreads.load();
}

bool WaitDisplayThreads(int ms) {
    for (int waited = 0; g_displayThreads.load() > 0 && waited < ms; waited += 10)
        usleep(10 * 1000);
    return g_displayThreads.load() <= 0;
}

void* LowLatencyShow(void*) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(LowLatencyShowRun()));
}

int LowLatencyShowRun() {
    DisplayThreadStarted();
    struct Ended {
        ~Ended() { DisplayThreadEnded(); }
    } ended;
    DisplayCtx c;
    std::unique_ptr<FreeType> freetype(new FreeType());
    c.vo = Pipeline().gVoSize;
    const uint32_t W = c.vo.u32Width, H = c.vo.u32Height;

    OpenDisplayState(c);
    WaitBeforeFirstOutput(c);
    ProgramVoThreshold(c);
    InitFrameSync(c, c.cfg->GetConfig(SoftwareConfig::kTickModule) == "master");
    const int channels = std::min(Settings().gVdecChnMax, kDispVdecMax);
    ResetChannels(c, channels);
    InitFramePool(c);
    StartDistribution(channels);
    SetUpSubtitle(c);
    if (Singleton<HimppMaster>::getInstance()->SetVoSize(0, hiRECT_S{0, 0, W, H}, 0) != 0) {
        LOW_E("himppmaster SetVoSize failed");
        ReleaseThreadResources(c);
        return -1;
    }
    StartOutput(c);
    InitWorkingValues(c);

    while (!Display().is_finishthd) {
        WindowRefresh(c);
        if (Settings().gbEnKvmMode) {
            ConsolePass(c);
            continue;
        }
        DisplayPass(c);
    }
    ReleaseThreadResources(c);
    return 1;
}
