// HimppMaster bring-up and teardown through the platform's call recorder:
// the order of the system and module steps, every module destroyed in the
// teardown's order, a failing step at each module (logged with the
// platform's code, result -1, module left down and not destroyed), and the
// reboot with the saved state removed when the system fails early.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "media_fixture.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

std::vector<std::string> Firsts(const std::vector<std::string>& names, const std::vector<std::string>& wanted) {
    std::vector<std::pair<int, std::string>> seen;
    for (const std::string& w : wanted) {
        const auto it = std::find(names.begin(), names.end(), w);
        if (it != names.end())
            seen.emplace_back(static_cast<int>(it - names.begin()), w);
    }
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> out;
    for (const auto& s : seen)
        out.push_back(s.second);
    return out;
}

long Uptime() {
    std::ifstream in("/proc/uptime");
    double up = 0;
    in >> up;
    return static_cast<long>(up);
}

TEST_F(MediaTest, BringUpInOrderAndTeardownInItsOrder) {
    BringUp();
    // The sink's plug event has been handled on the HDMI event thread.
    ASSERT_TRUE(mpp::sim::HdmiWaitEvents(1, 3000));
    ASSERT_TRUE(avtest::WaitFor([] { return PlatformState().hdmi_state == 1; }));
    const std::vector<std::string> names = mpp::sim::CallNames();
    // System, decoder pools, memory placement, display pools, then the
    // modules: audio, decoder, scaler, HDMI and output, capture.
    EXPECT_EQ(Firsts(names, {"HI_MPI_SYS_Init", "HI_MPI_VB_InitModCommPool", "HI_MPI_SYS_SetMemConf",
                             "HI_MPI_VB_CreatePool", "HI_MPI_AI_Enable", "HI_MPI_AO_Enable", "HI_MPI_VDEC_CreateChn",
                             "HI_MPI_VPSS_CreateGrp", "HI_MPI_HDMI_Open", "HI_MPI_VO_Enable", "HI_MPI_VI_EnableDev"}),
              (std::vector<std::string>{"HI_MPI_SYS_Init", "HI_MPI_VB_InitModCommPool", "HI_MPI_SYS_SetMemConf",
                                        "HI_MPI_VB_CreatePool", "HI_MPI_AI_Enable", "HI_MPI_AO_Enable",
                                        "HI_MPI_VDEC_CreateChn", "HI_MPI_VPSS_CreateGrp", "HI_MPI_HDMI_Open",
                                        "HI_MPI_VO_Enable", "HI_MPI_VI_EnableDev"}));
    // Common pool of 10 blocks of 1920 x 1080 x 2 bytes without encoding;
    // memory placement of 4 decoders, 42 scaler groups, 1 encoder, 1 output.
    EXPECT_EQ(Args("HI_MPI_SYS_SetMemConf").size(), 4u + 42u + 1u + 1u);
    // Decoders: 4 stream channels, nine thumbnail JPEG channels, one
    // still-picture channel.
    EXPECT_EQ(Args("HI_MPI_VDEC_CreateChn").size(), 14u);
    EXPECT_EQ(Master().VdecTotal(), 14);
    EXPECT_EQ(Args("HI_MPI_VPSS_CreateGrp").size(), 42u);
    for (HimppMaster::Module m : {HimppMaster::kAi, HimppMaster::kAo, HimppMaster::kVdec, HimppMaster::kVpss,
                                  HimppMaster::kVo, HimppMaster::kVi})
        EXPECT_EQ(Master().ModuleState(m), 1) << m;
    EXPECT_EQ(Master().ModuleState(HimppMaster::kVenc), 0);
    EXPECT_EQ(Pipeline().gVoSize.u32Width, 1920u);
    EXPECT_EQ(Pipeline().gVoSize.u32Height, 1080u);
    EXPECT_EQ(Pipeline().gDispFrmRt, 60);
    const std::string log = Log();
    for (const char* line : {"Load HIMPP succeed", "himpp audio module init succeed!", "himpp vdec module init succeed!",
                             "himpp vpss module init succeed!", "himpp vo module init succeed!",
                             "himpp vi module init succeed!", "(HimppMaster)"})
        EXPECT_TRUE(avtest::Contains(log, line)) << line;

    mpp::sim::ClearCalls();
    Master().Destroy();
    const std::vector<std::string> down = mpp::sim::CallNames();
    EXPECT_EQ(Firsts(down, {"HI_MPI_AI_Disable", "HI_MPI_AO_Disable", "HI_MPI_VO_Disable", "HI_MPI_VI_DisableDev",
                            "HI_MPI_VPSS_DestroyGrp", "HI_MPI_VDEC_DestroyChn", "HI_MPI_VB_ReleaseBlock",
                            "HI_MPI_SYS_Exit"}),
              (std::vector<std::string>{"HI_MPI_AI_Disable", "HI_MPI_AO_Disable", "HI_MPI_VO_Disable",
                                        "HI_MPI_VI_DisableDev", "HI_MPI_VPSS_DestroyGrp", "HI_MPI_VDEC_DestroyChn",
                                        "HI_MPI_VB_ReleaseBlock", "HI_MPI_SYS_Exit"}));
    // Every channel and group that was made is taken down, and nothing fails.
    EXPECT_EQ(Args("HI_MPI_VDEC_DestroyChn").size(), 14u);
    EXPECT_EQ(Args("HI_MPI_VPSS_DestroyGrp").size(), 42u);
    EXPECT_EQ(Args("HI_MPI_HDMI_DeInit").size(), 1u);
    for (const auto& c : mpp::sim::Calls()) {
        if (c.name == "HI_MPI_VB_ReleaseBlock" || c.name == "HI_MPI_VB_DestroyPool" ||
            c.name == "HI_MPI_VB_ExitModCommPool" || c.name == "HI_MPI_SYS_Exit")
            continue;  // the clean sweeps of the system exit refuse what was never made
        EXPECT_EQ(c.result, 0) << c.name;
    }
    EXPECT_TRUE(avtest::Contains(Log(), "Unload_MPI succeed"));
    // Once: the destructor after it does nothing.
    mpp::sim::ClearCalls();
    master_.reset();
    EXPECT_TRUE(mpp::sim::CallNames().empty());
}

// One failing platform call per module: the module's own line and the
// platform's code in hexadecimal are reported, the bring-up goes on with
// the later modules and gives -1, and the failed module is not destroyed.
TEST_F(MediaTest, AModuleThatFailsIsReportedAndNotDestroyed) {
    struct Row {
        const char* call;
        int skip;
        HimppMaster::Module module;
        int32_t code;
        const char* line;
        const char* destroy;  // a teardown call the failed module would make
    };
    const Row rows[] = {
        {"HI_MPI_VDEC_CreateChn", 0, HimppMaster::kVdec, static_cast<int32_t>(0xA0058003), "HI35xx_COMM_VDEC_Start(chn:0) failed!",
         "HI_MPI_VDEC_DestroyChn"},
        {"HI_MPI_VDEC_CreateChn", 4, HimppMaster::kVdec, static_cast<int32_t>(0xA005800C),
         "HI35xx_COMM_VDEC_Start(chn:4\xEF\xBC\x8CJPEG) failed!", "HI_MPI_VDEC_DestroyChn"},
        {"HI_MPI_VPSS_CreateGrp", 0, HimppMaster::kVpss, static_cast<int32_t>(0xA0078003), "HI35xx_COMM_VPSS_Start failed",
         "HI_MPI_VPSS_DestroyGrp"},
        {"HI_MPI_VO_Enable", 0, HimppMaster::kVo, static_cast<int32_t>(0xA00F8009), "HI35xx_COMM_VO_StartDevLayer failed",
         "HI_MPI_VO_Disable"},
        {"HI_MPI_VO_BindVideoLayer", 0, HimppMaster::kVo, static_cast<int32_t>(0xA00F8010), "HI35xx_COMM_VO_PipStart failed!",
         "HI_MPI_VO_Disable"},
        {"HI_MPI_VI_EnableDev", 0, HimppMaster::kVi, static_cast<int32_t>(0xA0108009), "HI35xx_COMM_VI_Start failed!",
         "HI_MPI_VI_DisableDev"},
    };
    const char* moduleLine[] = {"", "", "HiMpp <vdec module> init failed!", "", "HiMpp <vo module> init failed!",
                                "HiMpp <vpss module> init failed!", "HiMpp <vi module> init failed!"};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.call) + " skip " + std::to_string(r.skip));
        TearDown();
        SetUp();
        InitSystem();
        Log();
        mpp::sim::FailCall(r.call, r.code, 1, r.skip);
        CaptureStdout();
        EXPECT_EQ(InitModules(), -1);
        const std::string out = GetCapturedStdout() + Log();
        EXPECT_TRUE(avtest::Contains(out, r.line)) << out;
        EXPECT_TRUE(avtest::Contains(out, moduleLine[r.module]));
        EXPECT_TRUE(avtest::Contains(out, "(HimppMaster)himpp_master.cpp")) << out;
        char hex[16];
        snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(r.code));
        EXPECT_TRUE(avtest::Contains(out, hex)) << hex;
        EXPECT_EQ(Master().ModuleState(r.module), 0);
        // The modules after the failed one came up.
        EXPECT_EQ(Master().ModuleState(HimppMaster::kVi), r.module == HimppMaster::kVi ? 0 : 1);
        mpp::sim::ClearCalls();
        master_.reset();
        EXPECT_TRUE(Args(r.destroy).empty());
    }
}

// Audio devices that fail are logged and skipped; the audio module still
// counts as up (the other devices serve).
TEST_F(MediaTest, AnAudioDeviceThatFailsIsSkipped) {
    InitSystem();
    mpp::sim::FailCall("HI_MPI_AI_Enable", static_cast<int32_t>(0xA0158009), 1);
    CaptureStdout();
    EXPECT_EQ(InitModules(), 0);
    const std::string out = GetCapturedStdout() + Log();
    EXPECT_TRUE(avtest::Contains(out, "SAMPLE_COMM_AUDIO_StartAi[DEV:0] failed with a0158009")) << out;
    EXPECT_EQ(Master().ModuleState(HimppMaster::kAi), 1);
    EXPECT_EQ(Args("HI_MPI_AI_Enable").size(), 2u);  // HDMI (device 0, refused) and 3.5 mm (device 2)
}

// A board without audio starts no audio device; the output operations and
// the audio-input thread call the platform on no device (-1): volume and
// mute are refused by the node itself, the thread waits for a device.
TEST_F(MediaTest, ABoardWithoutAudioStartsNoAudioDevice) {
    BringUp("BRD-99");
    EXPECT_TRUE(Args("HI_MPI_AI_Enable").empty());
    EXPECT_TRUE(Args("HI_MPI_AO_Enable").empty());
    for (AUDIO_DEV_E d : {AUDIO_DEV_HDMI, AUDIO_DEV_35MM, AUDIO_DEV_I2S}) {
        EXPECT_EQ(Master().AiDevNum(d), -1);
        EXPECT_EQ(Master().AoDevNum(d), -1);
    }
    Master().SetAoDevUser(AUDIO_DEV_35MM);
    EXPECT_EQ(Master().AoDevUser(), -1);
    EXPECT_EQ(Master().SetAudioVolume(-10), -1);
    EXPECT_EQ(Master().SetAudioMute(HI_TRUE, HI_FALSE, AUDIO_FADE_RATE_128, AUDIO_FADE_RATE_128), -1);
    EXPECT_TRUE(Args("HI_MPI_AO_SetVolume").empty());
    EXPECT_TRUE(Args("HI_MPI_AO_SetMute").empty());
    // The thread's first look is 3 s after its start.
    ASSERT_EQ(Master().StartAiStream(), 0);
    usleep(3600 * 1000);
    EXPECT_TRUE(Args("HI_MPI_AI_GetFd").empty());
}

TEST_F(MediaTest, EncodingTakesFifteenCommonBlocks) {
    for (int encode : {0, 1}) {
        TearDown();
        SetUp();
        Settings().gbEnEncodeMode = encode;
        InitSystem("BRD-40", encode ? 5 : 1);
        const mpp::sim::PoolInfo pool = mpp::sim::Pool(0);
        EXPECT_TRUE(pool.common);
        EXPECT_EQ(pool.blk_size, 1920u * 1080u * 2u);
        EXPECT_EQ(pool.blk_cnt, encode ? 15u : 10u);
        size_t venc = 0;
        for (const auto& m : mpp::sim::MemConfs())
            venc += m.chn.enModId == HI_ID_VENC ? 1 : 0;
        EXPECT_EQ(venc, encode ? 5u : 1u);
    }
}

// Each step of the system bring-up that fails is logged and reboots the
// node; the later steps are still attempted.
TEST_F(MediaTest, EachSystemStepThatFailsReboots) {
    struct Row {
        const char* call;
        int timing;
        const char* line;
    };
    const Row rows[] = {
        {"HI_MPI_SYS_Init", 12, "init sys failed!"},
        {"HI_MPI_VB_InitModCommPool", 12, "init mod common vb failed!"},
        {"HI_MPI_SYS_SetMemConf", 12, "sys mem config failed"},
        {"", 2, "SAMPLE_COMM_VO_GetWH failed!"},
        {"HI_MPI_VB_CreatePool", 12, "HI35xx_VB_PoolInit failed!"},
    };
    const char* fake = getenv("NODE_SANDBOX_FAKE_LOG") ? getenv("NODE_SANDBOX_FAKE_LOG") : "/tmp/board-tools.log";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        TearDown();
        SetUp();
        unlink(fake);
        if (*r.call)
            mpp::sim::FailCall(r.call, static_cast<int32_t>(0xA0028010), 1);
        CaptureStdout();
        hiSIZE_S size = {0, 0};
        unsigned rate = 0;
        Master().InitHimpp(&size, &rate, static_cast<hiVO_INTF_SYNC_E>(r.timing), hiSIZE_S{1920, 1080}, 4, 42, 1);
        GetCapturedStdout();
        const std::string log = Log();
        EXPECT_TRUE(avtest::Contains(log, r.line)) << log;
        EXPECT_FALSE(avtest::Contains(log, "Load HIMPP succeed"));
        EXPECT_TRUE(avtest::Contains(avtest::BoardToolCalls(), "reboot -f"));
        // The last step, the display frame pools, was still attempted.
        EXPECT_FALSE(Args("HI_MPI_VB_CreatePool").empty());
    }
    // The custom timing takes its size and rate from the settings.
    TearDown();
    SetUp();
    Settings().gstUserRes = USER_RESOLUTION_S{1280, 220, 1650, 720, 20, 750, 50};
    hiSIZE_S size = {0, 0};
    unsigned rate = 0;
    Master().InitHimpp(&size, &rate, VO_OUTPUT_USER, hiSIZE_S{1920, 1080}, 4, 42, 1);
    EXPECT_EQ(size.u32Width, 1280u);
    EXPECT_EQ(size.u32Height, 720u);
    EXPECT_EQ(rate, 50u);
    Settings().gstUserRes = USER_RESOLUTION_S{0, 0, 0, 0, 0, 0, 0};
}

// The system failing at start reboots the node; within the first 40
// seconds of uptime it first removes the saved media state and
// software.ini (net.ini stays). The uptime is set with a time namespace.
TEST_F(MediaTest, SystemFailureRebootsAndEarlyRemovesSavedState) {
    struct Row {
        long uptime;
        bool removed;
    };
    for (const Row& r : {Row{30, true}, Row{60, false}}) {
        SCOPED_TRACE(r.uptime);
        for (const char* f : {"/data/media.json", "/data/media.pelox", "/data/software.ini", "/data/net.ini"})
            avtest::WriteFile(f, "x\n");
        unlink(getenv("NODE_SANDBOX_FAKE_LOG") ? getenv("NODE_SANDBOX_FAKE_LOG") : "/tmp/board-tools.log");
        const long offset = r.uptime - Uptime();
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (unshare(CLONE_NEWTIME) != 0)
                _exit(2);
            const int fd = open("/proc/self/timens_offsets", O_WRONLY);
            const std::string offsets = "boottime " + std::to_string(offset) + " 0\n";
            if (fd < 0 || write(fd, offsets.data(), offsets.size()) != static_cast<ssize_t>(offsets.size()))
                _exit(3);
            close(fd);
            const pid_t inner = fork();
            if (inner == 0) {
                mpp::sim::FailCall("HI_MPI_SYS_Init", static_cast<int32_t>(0xA0028010), 1);
                HimppMaster* m = new HimppMaster();  // the node reboots: never torn down
                hiSIZE_S size;
                unsigned rate;
                m->InitHimpp(&size, &rate, VO_OUTPUT_1080P60, hiSIZE_S{1920, 1080}, 4, 42, 1);
                _exit(Uptime() < 40 ? 10 : 11);
            }
            int st = 0;
            waitpid(inner, &st, 0);
            _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 4);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), r.removed ? 10 : 11);
        EXPECT_TRUE(avtest::Contains(avtest::BoardToolCalls(), "reboot -f"));
        EXPECT_TRUE(avtest::Contains(Log(), "init sys failed!"));
        for (const char* f : {"/data/media.json", "/data/media.pelox", "/data/software.ini"})
            EXPECT_EQ(access(f, F_OK) == 0, !r.removed) << f;
        EXPECT_EQ(access("/data/net.ini", F_OK), 0);
    }
}

}  // namespace
