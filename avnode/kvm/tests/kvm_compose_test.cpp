// The console compositor frame by frame on the media platform's stand-in:
// window pictures come from real scaler groups, the output frame and the
// console pictures are real frames whose pixels are read back.
#include <fcntl.h>

#include <future>

#include "board_dev.h"
#include "board_sim.h"
#include "kvm_compose_fixture.h"
#include "mpp_sim.h"

namespace {

// ---- window pictures ----

TEST_F(ComposeTest, OneOrTwoPicturesAreShownOnePerFrameInArrivalOrder) {
    Send(0, 90);
    Send(0, 120);
    Frame();
    EXPECT_EQ(Out(200, 200), 90);
    EXPECT_EQ(Out(50, 50), 0);  // outside the window nothing is drawn
    Frame();
    EXPECT_EQ(Out(200, 200), 120);
    Frame();  // nothing new: the frame keeps what it shows
    EXPECT_EQ(Out(200, 200), 120);
}

TEST_F(ComposeTest, ABacklogOfThreeShowsTheNewestAndGivesTheRestBack) {
    Send(0, 60);
    Send(0, 90);
    Send(0, 150);
    Frame();
    EXPECT_EQ(Out(200, 200), 150);
    EXPECT_EQ(Compositor().vpss_get_num[0], 0);
    int held = 0;
    for (int s = 0; s < kDispRingSlots; ++s) held += kvmc::HoldsPicture(0, s) ? 1 : 0;
    EXPECT_EQ(held, 1);
    // Only the shown picture is held while new ones pass through the ring.
    for (int k = 0; k < 20; ++k) {
        Send(0, static_cast<uint8_t>(40 + k));
        Frame();
        EXPECT_EQ(Out(200, 200), 40 + k);
    }
    held = 0;
    for (int s = 0; s < kDispRingSlots; ++s) held += kvmc::HoldsPicture(0, s) ? 1 : 0;
    EXPECT_EQ(held, 1);
}

TEST_F(ComposeTest, AStoppedSourceKeepsItsPictureFor120FramesThenSpins) {
    Send(0, 140);
    Frame();
    for (int f = 0; f < 119; ++f) Frame();
    EXPECT_EQ(Out(200, 200), 140);
    EXPECT_EQ(SharedDisplay().get_vpss[0], 0);
    Frame();  // count-down at 0 and nothing waiting: the spinner's black box
    EXPECT_EQ(Out(200, 200), 0);
}

TEST_F(ComposeTest, AWrongPictureSizeResizesTheScalerAndSkipsTheFrame) {
    SetWindow(0, 100, 100, 800, 450);
    Send(0, 100);
    const int before = Compositor().wait_p;
    PointerState().mouse_delay = 5;
    Frame();
    EXPECT_EQ(Compositor().wait_p, before);  // no end-of-frame step
    EXPECT_EQ(PointerState().mouse_delay, 5);
    EXPECT_EQ(Out(200, 200), 0);
    VPSS_CHN_MODE_S mode;
    ASSERT_EQ(HI_MPI_VPSS_GetChnMode(kWndVpssGrpBase, 0, &mode), HI_SUCCESS);
    EXPECT_EQ(mode.u32Width, 800u);
    EXPECT_EQ(mode.u32Height, 450u);
    Send(0, 100);
    Frame();
    EXPECT_EQ(Out(800, 500), 100);
    EXPECT_EQ(Compositor().wait_p, before + 1);
}

TEST_F(ComposeTest, AScalerThatRefusesTheSizeDoesNotStopTheCountDowns) {
    SetWindow(0, 100, 100, 800, 450);
    mpp::sim::FailCall("HI_MPI_VPSS_SetChnMode", -1, -1);  // every resize refused
    PointerState().glTran = 10;
    Board().delay_num = 140;
    Board().is_delay = 1;
    for (int f = 0; f < 10; ++f) {
        Send(0, 100);
        Frame();
    }
    mpp::sim::ClearFaults();
    EXPECT_EQ(PointerState().glTran, 0);
    EXPECT_EQ(Board().is_delay, 0);
    VIDEO_FRAME_INFO_S pic;
    EXPECT_NE(HI_MPI_VPSS_GetChnFrame(kWndVpssGrpBase, 0, &pic, 0), 0);  // given back, none left
}

TEST_F(ComposeTest, AWindowWithoutAreaDoesNotStallTheOthers) {
    SetWindow(0, 50, 50, 0, 0);
    SetWindow(1, 100, 100, 640, 360);
    SharedDisplay().layer_num = 2;
    Send(0, 90);
    Send(1, 120);
    const int before = Compositor().wait_p;
    Frame();
    EXPECT_EQ(Compositor().wait_p, before + 1);  // the frame was not skipped
    EXPECT_EQ(Out(200, 200), 120);
    VIDEO_FRAME_INFO_S pic;
    EXPECT_NE(HI_MPI_VPSS_GetChnFrame(kWndVpssGrpBase, 0, &pic, 0), 0);  // given back, none left
}

TEST_F(ComposeTest, WithTheOsdShownTheScalerDeliversTheConsoleSize) {
    ConsoleState().kvm_osd_mode = 2;
    Send(0, 100);
    Frame();
    VPSS_CHN_MODE_S mode;
    ASSERT_EQ(HI_MPI_VPSS_GetChnMode(kWndVpssGrpBase, 0, &mode), HI_SUCCESS);
    EXPECT_EQ(mode.u32Width, kW);
    EXPECT_EQ(mode.u32Height, kH);
    Compositor().is_new_mode = 1;  // windows keep their own size
    Send(0, 100);
    Frame();
    ASSERT_EQ(HI_MPI_VPSS_GetChnMode(kWndVpssGrpBase, 0, &mode), HI_SUCCESS);
    EXPECT_EQ(mode.u32Width, 640u);
}

// ---- modes ----

TEST_F(ComposeTest, LightenScreenFillsTheOutput) {
    Pipeline().gbBk_on = true;
    Send(0, 100);
    Frame();
    EXPECT_EQ(Out(200, 200), LumaOf(0, 255, 255));
    EXPECT_EQ(Out(5, 5), LumaOf(0, 255, 255));
}

TEST_F(ComposeTest, LockWithTheOsdHiddenShowsTheBackgroundOneFrameLater) {
    ConsoleState().lock_state = 1;
    Frame();
    EXPECT_EQ(ConsoleState().lock_state, 2);
    EXPECT_EQ(Out(10, 10), 0);  // not yet on the output
    EXPECT_EQ(Osd(960, 100), kBackY);  // no login box with the OSD hidden
    Frame();
    EXPECT_EQ(Out(10, 10), kBackY);
    EXPECT_EQ(Out(960, 100), kBackY);
}

TEST_F(ComposeTest, LoginBoxHighlightsTheActiveFieldAndShowsAtMost99Characters) {
    ConsoleState().lock_state = 1;
    ConsoleState().kvm_osd_mode = 1;
    OsdLayout().login_rect = hiRECT_S{800, 400, 320, 188};
    ConsoleState().user_name = std::string(120, 'a');
    ConsoleState().user_password = "pw";
    ConsoleState().type_name = 1;
    Frame();
    const int W = static_cast<int>(kW);
    // Name field (sel_clr) and password field (bk_clr) at the box's rows.
    EXPECT_EQ(Osd(W / 2 - 98, 400 + 74 + 30), LumaOf(OsdLayout().sel_clr.r, OsdLayout().sel_clr.g, OsdLayout().sel_clr.b));
    EXPECT_EQ(Osd(W / 2 - 98, 400 + 126 + 30), LumaOf(OsdLayout().bk_clr.r, OsdLayout().bk_clr.g, OsdLayout().bk_clr.b));
    // The box: 75 % box layer + 25 % background where nothing else is drawn.
    const uint8_t box = Osd(802, 402);
    const int mixed = (LumaOf(0, 0, 64) * 75 + kBackY * 25) / 100;
    EXPECT_NEAR(box, mixed, 2);
    // 99 glyphs of 12 pixels centred on W/2: the text ends inside
    // [W/2 - 594, W/2 + 594), so the column 600 pixels left is untouched.
    EXPECT_NE(Osd(W / 2 - 590, 400 + 80), kBackY);
    EXPECT_EQ(Osd(W / 2 - 600, 400 + 80), kBackY);
    Frame();
    EXPECT_EQ(Out(W / 2 - 98, 400 + 74 + 30), LumaOf(OsdLayout().sel_clr.r, OsdLayout().sel_clr.g, OsdLayout().sel_clr.b));
    ConsoleState().type_name = 0;
    Frame();
    EXPECT_EQ(Osd(W / 2 - 98, 400 + 74 + 30), LumaOf(OsdLayout().bk_clr.r, OsdLayout().bk_clr.g, OsdLayout().bk_clr.b));
    EXPECT_EQ(Osd(W / 2 - 98, 400 + 126 + 30), LumaOf(OsdLayout().sel_clr.r, OsdLayout().sel_clr.g, OsdLayout().sel_clr.b));
}

TEST_F(ComposeTest, AnOsdRequestIsComposedFirstAndShownInTheNextFrame) {
    SharedDisplay().layer_num = 0;
    ConsoleState().kvm_osd_mode = 1;
    ConsoleState().ui_mode = 2;
    Frame();
    EXPECT_EQ(ConsoleState().kvm_osd_mode.load(), 2);
    EXPECT_EQ(Out(10, 10), 0);
    Frame();
    EXPECT_EQ(Out(10, 10), Osd(10, 10));
    EXPECT_NE(Out(10, 10), 0);
}

TEST_F(ComposeTest, OneScreenCrossFadeHoldsFor15FramesThenFadesIn) {
    Send(0, 200);
    Frame();
    ASSERT_EQ(Out(200, 200), 200);
    PointerState().glTran = 100;
    std::vector<int> seen;
    for (int f = 0; f < 100; ++f) {
        Send(0, 20);
        Frame();
        seen.push_back(Out(200, 200));
    }
    // glTran 100 down to 85 holds the old picture; from 84 on the live
    // picture fades in.
    for (int f = 0; f < 16; ++f) EXPECT_EQ(seen[f], 200) << f;
    EXPECT_LT(seen[16], 200);
    EXPECT_GT(seen[16], 150);
    for (int f = 17; f < 99; ++f) EXPECT_LE(seen[f], seen[f - 1]) << f;
    EXPECT_EQ(PointerState().glTran, 0);
    Send(0, 20);
    Frame();
    EXPECT_EQ(Out(200, 200), 20);
}

TEST_F(ComposeTest, OneScreenConsoleNeverPreparesAPointerScreen) {
    ConsoleState().mouse_here = 1;
    Send(0, 100);
    Frame();
    EXPECT_EQ(ConsoleState().mouse_here, 1);
    EXPECT_EQ(Out(200, 200), 100);
    SharedDisplay().layer_num = 0;
    Frame();
    EXPECT_EQ(ConsoleState().mouse_here, 2);
    EXPECT_EQ(Out(200, 200), kBackY);
}

TEST_F(ComposeTest, PointerArrivingOnAMultiScreenConsoleGetsABorder) {
    Records().local_kvm.columns = 2;
    ConsoleState().mouse_here = 1;
    Send(0, 100);
    Frame();
    EXPECT_EQ(ConsoleState().mouse_here, 2);  // first window drawn into the OSD canvas
    EXPECT_EQ(Osd(0, 500), LumaOf(0, 255, 0));
    EXPECT_EQ(Osd(1, 1), LumaOf(0, 255, 0));
    EXPECT_EQ(Osd(2, 500), kBackY);
    EXPECT_EQ(Osd(200, 200), 100);
    Frame();
    EXPECT_EQ(ConsoleState().mouse_here, 3);
    EXPECT_EQ(Out(1, 500), LumaOf(0, 255, 0));
    // A window over the border leaves the border visible.
    SetWindow(0, 0, 0, 640, 360);
    Send(0, 100);
    Frame();
    EXPECT_EQ(Out(1, 100), LumaOf(0, 255, 0));
    EXPECT_EQ(Out(3, 100), 100);
}

// ---- end of frame ----

TEST_F(ComposeTest, EndOfFrameCountDowns) {
    SharedDisplay().layer_num = 0;
    PointerState().mouse_delay = 2;
    PointerState().glTran = 1;
    SharedDisplay().get_vpss[5] = 3;
    Board().delay_num = 148;
    Board().is_delay = 1;
    Frame();
    EXPECT_EQ(PointerState().mouse_delay, 1);
    EXPECT_EQ(PointerState().glTran, 0);
    EXPECT_EQ(SharedDisplay().get_vpss[5], 2);
    EXPECT_EQ(Board().is_delay, 1);
    Frame();
    EXPECT_EQ(Board().delay_num, 150);
    EXPECT_EQ(Board().is_delay, 0);
    EXPECT_EQ(PointerState().mouse_delay, 0);
    Frame();
    EXPECT_EQ(PointerState().mouse_delay, 0);
    Board().is_delay = 1;
    Frame();  // 152: only exactly 150 clears it
    EXPECT_EQ(Board().is_delay, 1);
}

TEST_F(ComposeTest, NeighbourCountDownsRedrawTheConsolePageOncePerSecond) {
    SharedDisplay().layer_num = 0;
    Records().local_kvm.kvm_count = 1;
    Records().local_kvm.kvm_list[0] = 3;
    Records().kvms[3].call_timer = 121;
    Records().kvms[3].push_count = 1;
    Records().kvms[3].push_timer[0] = 61;
    Records().kvms[3].push_state[0] = 0;
    ConsoleState().kvm_osd_mode = 2;
    ConsoleState().ui_mode = 2;
    int redraws = 0;
    for (int f = 0; f < 130; ++f) {
        ConsoleState().update_ui = 0;
        Frame();
        redraws += ConsoleState().update_ui ? 1 : 0;
    }
    EXPECT_EQ(Records().kvms[3].call_timer, 0);
    EXPECT_EQ(Records().kvms[3].push_timer[0], 0);
    // The call passes 120 and 60, the push 60 in the same frame as the call's 120.
    EXPECT_EQ(redraws, 2);
}

TEST_F(ComposeTest, EachFrameWaitsForTheVerticalSync) {
    board::ResetClock();
    board::SetManual(true);
    SharedDisplay().irqfd = board_open("/dev/interrupt0", O_RDONLY);
    ASSERT_GE(SharedDisplay().irqfd, 0);
    SharedDisplay().layer_num = 0;
    auto frame = std::async(std::launch::async, [this] { Frame(); });
    EXPECT_EQ(frame.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    board::Step(1);
    ASSERT_EQ(frame.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(SharedDisplay().kodata.frame_num, static_cast<uint32_t>(board::FrameCount()));
    board_close(SharedDisplay().irqfd);
    SharedDisplay().irqfd = -1;
    board::SetManual(false);
}

TEST_F(ComposeTest, FrameSlotFollowsTheFrameSyncRecord) {
    SharedDisplay().layer_num = 0;
    Pipeline().gb_master = false;
    TransMit t{50000, 7, 2, 3};
    SharedDisplay().kodata.frame_num = 1000;
    LowLatencyKvmMode(&sock_, &t);
    EXPECT_EQ(Pipeline().gFrameID, static_cast<int>(3u * (1000u / 2u + 7u + 60u) % 60u));
    TransMit zero{0, -3, 0, 0};  // m1 and m2 of 0 count as 1
    LowLatencyKvmMode(&sock_, &zero);
    EXPECT_EQ(Pipeline().gFrameID, static_cast<int>((1000u + static_cast<uint32_t>(-3) + 60u) % 60u));
    Pipeline().gb_master = true;
    LowLatencyKvmMode(&sock_, &t);
    EXPECT_EQ(Pipeline().gFrameID, static_cast<int>((1000u + 60u) % 60u));
}

}  // namespace
