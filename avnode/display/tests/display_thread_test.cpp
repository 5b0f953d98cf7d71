// The display thread on the media platform brought up as the start-up does:
// decoded pictures of two channels composed into the output frame, a
// channel without pictures in the no-signal colour, the stop; a program
// stream made by GStreamer pushed in RTP to a source and shown in a window;
// and the decoded-picture distribution's scaler set-up (pools, crops,
// offsets).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "display_fixture.h"
#include "hi35xx_comm_fun.h"
#include "hi_lowlatency.h"
#include "hi_lowlatency_internal.h"
#include "himpp_master.h"
#include "board_sim.h"
#include "node_test_util.h"
#include "signalsource.h"
#include "../../sources/tests/ps_over_rtp.h"
#include "mpp_sim.h"
#include "singleton.h"
#include "software_config.h"
#include "slow_machine.h"

namespace {

using mpp::sim::Yuv;

bool WaitFor(const std::function<bool()>& cond, int ms) {
    return nodetest::WaitFor(cond, ms);
}

WND_INFO_S Wnd(int ch, hiRECT_S dest, hiRECT_S crop = {0, 0, 1920, 1080}) {
    WND_INFO_S w;
    w.s32VdChn = ch;
    w.stDest = dest;
    w.stCrop = crop;
    return w;
}

// The distributor of channel ch has taken its windows and drained the
// decoder: its look that found the decoder empty (a picture put before
// that is drained with the old ones; under qemu-user on a busy machine one
// was put between the windows taken and the drain).
bool DecoderDrained(int ch) {
    for (const mpp::sim::Call& c : mpp::sim::CallsNamed("HI_MPI_VDEC_GetImage"))
        if (c.args == std::vector<int64_t>{ch, 0} && c.result != HI_SUCCESS)
            return true;
    return false;
}

void Solid(VIDEO_FRAME_INFO_S& f, Yuv colour) {
    mpp::sim::Paint(f, 0, 0, f.stVFrame.u32Width, f.stVFrame.u32Height, colour);
}

}  // namespace

class DisplayThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/display-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        ASSERT_EQ(chdir(tmpl), 0);
        mpp::sim::Reset();
        PlatformState() = {};
        Settings().gVdecChnMax = 4;
        Settings().gOsdMaxWidth = 2048;
        Settings().gOsdMaxHeight = 300;
        Display().is_finishthd = 0;
        // The colour the silent window shows (the default, set here: other
        // cases change the settings).
        Singleton<SoftwareConfig>::getInstance()->SetConfig(SoftwareConfig::kNoSignalColor, "0x969696");
        master_ = Singleton<HimppMaster>::getInstance();
        master_->SetHardwareInfo("BRD-40");
        unsigned rate = 0;
        master_->InitHimpp(&Pipeline().gVoSize, &rate, VO_OUTPUT_1080P60, hiSIZE_S{1920, 1080}, Settings().gVdecChnMax, 42, 1);
        ASSERT_EQ(master_->AllModuleInit(static_cast<AIO_MODE_E>(6), static_cast<AIO_MODE_E>(6),
                                         AUDIO_SAMPLE_RATE_48000, VIDEO_MODE_FRAME, ROTATE_NONE, OUTPUT_MODEL_HDMI,
                                         HI_HDMI_VIDEO_MODE_RGB444, 0x000000, 0x006020),
                  0);
        memset(Display().vpss_attach_pool, 0xFF, sizeof Display().vpss_attach_pool);
        mpp::sim::SetRecording(true);
    }
    void TearDown() override {
        Stop();
        master_->Destroy();
        mpp::sim::SetRecording(false);
        board::SetSpeed(1);
    }
    void Start() {
        thread_ = std::thread([this] { result_ = LowLatencyShowRun(); });
    }
    // Every engine task of every frame would be recorded: the recorder stays
    // off; the board clock runs at a quarter of real time (the output and the
    // display compose on the processor here, slowly in a sanitizer build).
    void StartAtQuarterSpeed() {
        mpp::sim::SetRecording(false);
        board::SetSpeed(0.25);
        Start();
    }
    // A new window table, handed to the display as the control thread does.
    static void NewTable(const WND_INFO_MAP& t) {
        CopyWindowTable(t);
        is_newcmd = 1;
        WindowsChanged(kWndJson) = true;
    }
    void Stop() {
        if (!thread_.joinable())
            return;
        Display().is_finishthd = 1;
        thread_.join();
        // The detached distribution threads notice the flag after their
        // picture wait (a second at most).
        EXPECT_TRUE(WaitDisplayThreads(nodetest::Scaled(10000)));
    }
    // What the output device shows: the frame last handed to it.
    static Yuv Out(int x, int y) {
        VIDEO_FRAME_INFO_S f;
        if (!mpp::sim::VoShownFrame(0, 0, &f))
            return Yuv{0, 0, 0};
        return mpp::sim::PixelAt(f, static_cast<uint32_t>(x), static_cast<uint32_t>(y));
    }

    avtest::FreshGlobalsAround fresh_;
    std::shared_ptr<HimppMaster> master_;
    std::thread thread_;
    int result_ = 0;
};

TEST_F(DisplayThreadTest, ComposesWindowsOfDecodedPicturesIntoTheOutput) {
    WND_INFO_MAP t;
    t[0] = Wnd(0, {0, 0, 960, 540});
    t[1] = Wnd(1, {960, 0, 960, 540});
    t[2] = Wnd(2, {0, 540, 960, 540});  // no pictures: the no-signal colour after a second
    NewTable(t);
    StartAtQuarterSpeed();
    // The output is handed the display's output frames; it shows one of them.
    VIDEO_FRAME_INFO_S shownFrame;
    ASSERT_TRUE(WaitFor([&] { return mpp::sim::VoShownFrame(0, 0, &shownFrame); }, 15000));
    const uint32_t shownAt = shownFrame.stVFrame.u32PhyAddr[0];
    EXPECT_TRUE(shownAt == Display().stVoFrmInfo[VFRM_OUTPUT].stVFrame.u32PhyAddr[0] ||
                shownAt == Display().stVoFrmInfo[VFRM_MERGE].stVFrame.u32PhyAddr[0])
        << std::hex << shownAt;
    // The device gets the visible width; the stride is the pool's.
    EXPECT_EQ(shownFrame.stVFrame.u32Width, 1920u);
    EXPECT_EQ(shownFrame.stVFrame.u32Stride[0], Display().stVoFrmInfo[VFRM_OUTPUT].stVFrame.u32Stride[0]);
    const Yuv red{81, 90, 240}, blue{41, 240, 110};
    bool shown = false;
    // Small pictures and a generous time: the platform's engines run on the
    // processor here (slowly in a sanitizer build).
    for (int i = 0; i < 400 && !shown; ++i) {
        mpp::sim::VdecPutPicture(0, 640, 360, static_cast<uint64_t>(i % 60), [&](VIDEO_FRAME_INFO_S& f) { Solid(f, red); });
        mpp::sim::VdecPutPicture(1, 320, 180, static_cast<uint64_t>(i % 60), [&](VIDEO_FRAME_INFO_S& f) { Solid(f, blue); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        shown = Out(100, 100) == red && Out(1500, 300) == blue;
    }
    ASSERT_TRUE(shown) << Out(100, 100) << " " << Out(1500, 300);
    EXPECT_EQ(Display().l_vdecFrame[0], 0);
    EXPECT_EQ(Display().vdec_show_wait[0], 0);
    EXPECT_EQ(Out(1500, 800).y, 0);  // no window there: the black background
    // Channel 2 never delivers: after the first one-second wait its window
    // shows the no-signal colour.
    ASSERT_TRUE(WaitFor([] { return Out(400, 800).y != 0; }, 15000));
    EXPECT_EQ(Out(400, 800), (Yuv{150, 133, 128}));  // grey 0x969696
    VIDEO_FRAME_INFO_S out;
    ASSERT_TRUE(mpp::sim::VoShownFrame(0, 0, &out));
    mpp::sim::WritePng(out, "/tmp/display-output.png");

    // The window table replaced: the second window moves to the whole output.
    WND_INFO_MAP t2;
    t2[0] = Wnd(1, {0, 0, 1920, 1080});
    NewTable(t2);
    shown = false;
    for (int i = 0; i < 400 && !shown; ++i) {
        mpp::sim::VdecPutPicture(1, 320, 180, static_cast<uint64_t>(i % 60), [&](VIDEO_FRAME_INFO_S& f) { Solid(f, blue); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        shown = Out(100, 100) == blue && Out(1800, 1000) == blue;
    }
    EXPECT_TRUE(shown);
    // What the output device shows: the output frame column for column, up
    // to the right edge (not squeezed, no dark strip at the right).
    mpp::sim::VoWaitFrames(0, mpp::sim::VoFrameCount(0) + 2, 15000);
    VIDEO_FRAME_INFO_S dev;
    ASSERT_TRUE(mpp::sim::VoDevFrame(0, &dev));
    EXPECT_EQ(dev.stVFrame.u32Width, 1920u);
    for (int x : {0, 100, 1000, 1800, 1870, 1918})
        EXPECT_EQ(mpp::sim::PixelAt(dev, x, 500), blue) << x;
    EXPECT_FALSE(WindowsChanged(kWndJson));
    EXPECT_FALSE(Display().kvm_hold);
    EXPECT_EQ(Display().get_vpss[31], 15);
    Stop();
    board::SetSpeed(1);
    EXPECT_EQ(result_, 1);
    EXPECT_EQ(Display().irqfd, -1);
}

// A program stream made by GStreamer (colour bars, H.264) pushed in RTP to
// a source's RTP player, decoded in frame mode (the default) and shown in
// the bottom right window: every bar shows in its place in the colour that
// ffmpeg decodes from the same stream.
// A window whose source went silent shows the no-signal colour, not the
// source's last picture frozen, and so does one whose source starts again
// (the rings of its channel are emptied): until the next picture comes.
TEST_F(DisplayThreadTest, ASilentOrRestartedSourceShowsNoSignalNotItsLastPicture) {
    WND_INFO_MAP t;
    t[0] = Wnd(0, {0, 0, 960, 540});
    NewTable(t);
    StartAtQuarterSpeed();
    const Yuv red{81, 90, 240}, blue{41, 240, 110}, grey{150, 133, 128};
    std::chrono::steady_clock::time_point put;  // the last picture put
    auto show = [&](Yuv colour) {
        bool shown = false;
        for (int i = 0; i < 400 && !shown; ++i) {
            mpp::sim::VdecPutPicture(0, 640, 360, static_cast<uint64_t>(i % 60),
                                     [&](VIDEO_FRAME_INFO_S& f) { Solid(f, colour); });
            put = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            shown = Out(100, 100) == colour;
        }
        return shown;
    };
    ASSERT_TRUE(show(red)) << Out(100, 100);
    // Silence from the last picture put: not the no-signal colour before
    // the silence has lasted, and then soon.
    ASSERT_TRUE(WaitFor([&] { return Out(100, 100) == grey; }, 6000)) << Out(100, 100);
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - put).count();
    EXPECT_GE(after, SignalSource::kSilenceMs / 1000.0);
    EXPECT_EQ(Display().vdec_show_wait[0], 11);
    ASSERT_TRUE(show(blue)) << Out(100, 100);
    EXPECT_EQ(Display().vdec_show_wait[0], 0);

    // The source starts again: its last picture goes at once.
    vdec_restarts[0].fetch_add(1);
    EXPECT_TRUE(WaitFor([&] { return Out(100, 100) == grey; }, 5000)) << Out(100, 100);
    EXPECT_TRUE(show(red)) << Out(100, 100);
}

TEST_F(DisplayThreadTest, ProgramStreamOverRtpShowsItsColourBarsInTheWindow) {
    const std::string ps = pstest::MakeProgramStream("/tmp/wall-bars.mpg", 25, 640, 360, 5);
    ASSERT_FALSE(ps.empty());
    const std::vector<std::string> datagrams = pstest::RtpDatagrams(ps);
    // The pattern as ffmpeg decodes the stream, at the middle of each of the
    // seven bars and of the seven pieces of the strip below them (in the
    // reverse order: an error concealment that carries the bars down does
    // not pass).
    const std::string raw = nodetest::ShellOutput(
        "ffmpeg -v error -i /tmp/wall-bars.mpg -frames:v 1 -f rawvideo -pix_fmt yuv420p -");
    ASSERT_EQ(raw.size(), 640u * 360 * 3 / 2);
    struct Point {
        int x, y;  // in the stream's picture
        Yuv colour;
    };
    std::vector<Point> points;
    for (int y : {120, 255}) {
        for (int i = 0; i < 7; ++i) {
            const int x = (2 * i + 1) * 640 / 14;
            const size_t c = static_cast<size_t>((y / 2) * 320 + x / 2);
            points.push_back({x, y, Yuv{static_cast<uint8_t>(raw[static_cast<size_t>(y * 640 + x)]),
                                        static_cast<uint8_t>(raw[640 * 360 + c]),
                                        static_cast<uint8_t>(raw[640 * 360 * 5 / 4 + c])}});
        }
    }
    for (int i = 1; i < 7; ++i)
        ASSERT_GT(points[static_cast<size_t>(i - 1)].colour.y, points[static_cast<size_t>(i)].colour.y);  // darker
    ASSERT_FALSE(points[7].colour == points[0].colour);  // the strip starts blue, the bars grey

    const hiRECT_S wnd{960, 540, 960, 540};
    WND_INFO_MAP t;
    t[0] = Wnd(0, wnd);
    NewTable(t);
    StartAtQuarterSpeed();
    SignalSource source(0);
    source.m_videoOn = true;
    ASSERT_TRUE(source.PlayNetStream("udp://@:6100", "rtp"));
    auto near = [](Yuv a, Yuv b) {
        return std::abs(a.y - b.y) <= 12 && std::abs(a.u - b.u) <= 12 && std::abs(a.v - b.v) <= 12;
    };
    auto at = [&](const Point& p) { return Out(wnd.s32X + p.x * 960 / 640, wnd.s32Y + p.y * 540 / 360); };
    auto shown = [&] {
        for (const Point& p : points)
            if (!near(at(p), p.colour)) return false;
        return true;
    };
    // The sender pushes the stream picture by picture, over and over, until
    // the window shows it.
    avtest::UdpPeer sender;
    const auto end = std::chrono::steady_clock::now() + nodetest::Scaled(std::chrono::milliseconds(30000));
    bool ok = false;
    while (!ok && std::chrono::steady_clock::now() < end) {
        for (const std::string& d : datagrams) {
            ASSERT_TRUE(sender.SendTo("127.0.0.1", 6100, d));
            if (d.compare(12, 3, std::string("\0\0\1", 3)) == 0)  // a picture's first datagram
                std::this_thread::sleep_for(std::chrono::milliseconds(40));  // 25 pictures a second
        }
        ok = shown();
    }
    std::string seen;
    for (const Point& p : points)
        seen += " " + std::to_string(at(p).y) + "/" + std::to_string(at(p).u) + "/" + std::to_string(at(p).v) + "~" +
                std::to_string(p.colour.y) + "/" + std::to_string(p.colour.u) + "/" + std::to_string(p.colour.v);
    EXPECT_TRUE(ok) << seen;
    EXPECT_EQ(Out(100, 100).y, 0);  // outside the window: the background
    EXPECT_GT(mpp::sim::VdecCounters(0).decoded, 0u);
    VIDEO_FRAME_INFO_S out;
    ASSERT_TRUE(mpp::sim::VoShownFrame(0, 0, &out));
    mpp::sim::WritePng(out, "/tmp/display-rtp-bars.png");
    EXPECT_TRUE(source.CloseNetStream("rtp"));
    Stop();
    board::SetSpeed(1);
}

// Small windows and crops show the picture (a picture red on its left
// half, blue on its right): windows 20 pixels wide or high away from the
// edges, and crops of one or two reference pixels, clamped to what the
// scaler takes.
TEST_F(DisplayThreadTest, SmallWindowsAndCropsShowThePicture) {
    const Yuv red{81, 90, 240}, blue{41, 240, 110};
    struct Case {
        hiRECT_S dest, crop;
        Yuv colour;
    } cases[] = {
        {{500, 300, 20, 200}, {0, 0, 1920, 1080}, red},      // 20 wide: its left part
        {{700, 300, 200, 20}, {960, 0, 960, 1080}, blue},    // 20 high, right half
        {{1000, 300, 200, 200}, {100, 100, 1, 1}, red},      // one reference pixel
        {{1300, 300, 200, 200}, {1500, 900, 2, 2}, blue},
        {{500, 700, 120, 120}, {1700, 0, 1, 1080}, blue},    // a one-pixel column
        {{800, 700, 20, 20}, {200, 500, 1, 1}, red},         // both small
    };
    WND_INFO_MAP t;
    int n = 0;
    for (const Case& c : cases) t[n++] = Wnd(0, c.dest, c.crop);
    NewTable(t);
    StartAtQuarterSpeed();
    auto centre = [](const hiRECT_S& r) {
        return Out(r.s32X + static_cast<int>(r.u32Width) / 2, r.s32Y + static_cast<int>(r.u32Height) / 2);
    };
    auto shown = [&] {
        for (const Case& c : cases)
            if (!(centre(c.dest) == c.colour)) return false;
        return true;
    };
    bool ok = false;
    const auto end = std::chrono::steady_clock::now() + nodetest::Scaled(std::chrono::milliseconds(20000));
    for (int i = 0; !ok && std::chrono::steady_clock::now() < end; ++i) {
        mpp::sim::VdecPutPicture(0, 640, 360, static_cast<uint64_t>(i % 60), [&](VIDEO_FRAME_INFO_S& f) {
            mpp::sim::Paint(f, 0, 0, 320, 360, red);
            mpp::sim::Paint(f, 320, 0, 320, 360, blue);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ok = shown();
    }
    for (const Case& c : cases)
        EXPECT_EQ(centre(c.dest), c.colour) << c.dest << " crop " << c.crop;
    EXPECT_EQ(Out(490, 400).y, 0);  // beside the narrow window: the background
    EXPECT_EQ(Out(530, 400).y, 0);
}

TEST_F(DisplayThreadTest, ScalerWindowPoolReusedForTheSameSizeAndReplacedForAnother) {
    PlatformState().vpss_depth = 6;
    ASSERT_EQ(SetVPSSWindow(10, hiRECT_S{0, 0, 1920, 1080}, hiRECT_S{0, 0, 960, 540}, 16, 16), 0);
    auto creates = mpp::sim::CallsNamed("HI_MPI_VB_CreatePool");
    ASSERT_EQ(creates.size(), 1u);
    // (960 + 16) x (540 + 16) against 2 x 960 x 540: the larger, 16-aligned.
    EXPECT_EQ(creates[0].args[0], 2 * 960 * 540);
    EXPECT_EQ(creates[0].args[1], 6);
    ASSERT_EQ(SetVPSSWindow(10, hiRECT_S{0, 0, 1920, 1080}, hiRECT_S{0, 0, 960, 540}, 16, 16), 0);
    EXPECT_EQ(mpp::sim::CallsNamed("HI_MPI_VB_CreatePool").size(), 1u);
    EXPECT_TRUE(mpp::sim::CallsNamed("HI_MPI_VB_DestroyPool").empty());
    EXPECT_EQ(mpp::sim::CallsNamed("HI_MPI_VPSS_AttachVbPool").size(), 2u);
    ASSERT_EQ(SetVPSSWindow(10, hiRECT_S{0, 0, 1920, 1080}, hiRECT_S{0, 0, 640, 360}, 16, 16), 0);
    EXPECT_EQ(mpp::sim::CallsNamed("HI_MPI_VPSS_DetachVbPool").size(), 1u);
    EXPECT_EQ(mpp::sim::CallsNamed("HI_MPI_VPSS_ResetGrp").size(), 1u);
    EXPECT_EQ(mpp::sim::CallsNamed("HI_MPI_VB_DestroyPool").size(), 1u);
    EXPECT_EQ(mpp::sim::CallsNamed("HI_MPI_VB_CreatePool").size(), 2u);
    int used = 0;
    for (const auto& r : Display().vpss_attach_pool)
        used += r.s32Pool != -1 && r.s32Grp == 10;
    EXPECT_EQ(used, 1);
    VPSS_CHN_MODE_S mode;
    ASSERT_EQ(HI_MPI_VPSS_GetChnMode(10, 0, &mode), HI_SUCCESS);
    EXPECT_EQ(mode.u32Width, 640u);
    EXPECT_EQ(mode.u32Height, 360u);
}

TEST_F(DisplayThreadTest, CroppedWindowGrowsToAMultipleOfFourAndStaysInThePicture) {
    // A quarter of a 1280 x 720 stream shown at 960 x 540: crop 640 x 360 at
    // (640, 360), scale 1.5; the edge search gives 8 more columns and rows,
    // which run past the picture, so the crop moves back by 8 and the
    // composer starts 12 pixels into the scaled picture.
    vdec_win_num[0] = 1;
    Display().vdec_vpss_map[0][0] = 0;
    Display().vpss_crop[0][0] = hiRECT_S{960, 540, 960, 540};
    Display().vpss_size[0][0] = hiRECT_S{0, 0, 960, 540};
    Display().cuts_num = 1;
    Display().out_cuts[0] = WND_INFO_S();
    Display().out_cuts[0].s32Layer = 1;
    Display().out_cuts[0].stDest = hiRECT_S{0, 0, 960, 540};
    Display().vpss_update[0] = 1;
    Display().is_finishthd = 0;
    DisplayThreadStarted();  // it counts itself out when it ends
    std::thread dist([] { GetVdecSendVpss(reinterpret_cast<void*>(0)); });
    ASSERT_TRUE(WaitFor([] { return Display().vpss_update[0] == 0 && DecoderDrained(0); }, 3000));
    mpp::sim::VdecPutPicture(0, 1280, 720, 7);
    ASSERT_TRUE(WaitFor([] { return !mpp::sim::CallsNamed("HI_MPI_VPSS_SetChnMode").empty(); }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Display().is_finishthd = 1;
    dist.join();
    VPSS_CROP_INFO_S crop;
    ASSERT_EQ(HI_MPI_VPSS_GetGrpCrop(10, &crop), HI_SUCCESS);
    EXPECT_EQ(crop.stCropRect.s32X, 632);
    EXPECT_EQ(crop.stCropRect.s32Y, 352);
    EXPECT_EQ(crop.stCropRect.u32Width, 648u);
    EXPECT_EQ(crop.stCropRect.u32Height, 368u);
    VPSS_CHN_MODE_S mode;
    ASSERT_EQ(HI_MPI_VPSS_GetChnMode(10, 0, &mode), HI_SUCCESS);
    EXPECT_EQ(mode.u32Width, 972u);
    EXPECT_EQ(mode.u32Height, 552u);
    EXPECT_EQ(Display().dma_offset[0].s32X, 12);
    EXPECT_EQ(Display().dma_offset[0].s32Y, 12);
    // The crop reaches the picture's right and bottom edges: its piece is
    // not widened.
    EXPECT_EQ(Display().out_cuts[0].stDest, (hiRECT_S{0, 0, 960, 540}));
    EXPECT_EQ(Pipeline().gdVdecPicNum[0], 1280.0 * 720 / 1920 / 1080);
    EXPECT_EQ(mpp::sim::CallsNamed("HI_MPI_VPSS_SendFrame").size(), 1u);
}

TEST_F(DisplayThreadTest, NewPictureSizeIsAcceptedAtItsThirdPicture) {
    vdec_win_num[1] = 1;
    Display().vdec_vpss_map[1][0] = 3;
    Display().vpss_crop[1][0] = hiRECT_S{0, 0, 1920, 1080};
    Display().vpss_size[1][0] = hiRECT_S{0, 0, 640, 360};
    Display().vpss_update[1] = 1;
    Display().is_finishthd = 0;
    DisplayThreadStarted();  // it counts itself out when it ends
    std::thread dist([] { GetVdecSendVpss(reinterpret_cast<void*>(1)); });
    ASSERT_TRUE(WaitFor([] { return Display().vpss_update[1] == 0 && DecoderDrained(1); }, 3000));
    auto crops = [] { return mpp::sim::CallsNamed("HI_MPI_VPSS_SetGrpCrop").size(); };
    auto sends = [] { return mpp::sim::CallsNamed("HI_MPI_VPSS_SendFrame").size(); };
    mpp::sim::VdecPutPicture(1, 1920, 1080, 1);
    ASSERT_TRUE(WaitFor([&] { return sends() == 1; }, 3000));
    EXPECT_EQ(crops(), 1u);
    for (uint64_t i = 2; i <= 3; ++i) {
        mpp::sim::VdecPutPicture(1, 1280, 720, i);
        ASSERT_TRUE(WaitFor([&] { return sends() == i; }, 3000));
        EXPECT_EQ(crops(), 1u) << "picture " << i;
    }
    mpp::sim::VdecPutPicture(1, 1280, 720, 4);
    ASSERT_TRUE(WaitFor([&] { return sends() == 4; }, 3000));
    EXPECT_EQ(crops(), 2u);
    VPSS_CROP_INFO_S crop;
    ASSERT_EQ(HI_MPI_VPSS_GetGrpCrop(13, &crop), HI_SUCCESS);
    EXPECT_EQ(crop.stCropRect.u32Width, 1280u);
    Display().is_finishthd = 1;
    dist.join();
}
