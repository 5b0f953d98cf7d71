// The console compositor frame by frame on the media platform's stand-in:
// window pictures come from real scaler groups, the output frame and the
// console pictures are real frames whose pixels are read back.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "avnode_test_util.h"
#include "hi35xx_comm_fun.h"
#include "hi_lowlatency.h"
#include "kvm.h"
#include "kvm_compose.h"
#include "kvm_compose_internal.h"
#include "mpp_common.h"
#include "mpp_sim.h"
#include "udpsocket.h"

namespace {

using mpp::sim::Yuv;

constexpr HI_U32 kW = 1920;
constexpr HI_U32 kH = 1080;

// Luma of the console pictures, so that a pixel tells where it came from.
constexpr uint8_t kBackY = 50;
constexpr uint8_t kBoxY = 210;
constexpr uint8_t kSheetY = 235;
constexpr uint8_t kOsdY = 16;

uint8_t LumaOf(HI_U8 r, HI_U8 g, HI_U8 b) { return static_cast<uint8_t>((77 * r + 150 * g + 29 * b + 128) / 256); }

class ComposeTest : public ::testing::Test {
protected:
    void SetUp() override {
        mpp::sim::Reset();
        VB_CONF_S conf;
        std::memset(&conf, 0, sizeof conf);
        conf.u32MaxPoolCnt = 16;
        conf.astCommPool[0].u32BlkSize = kW * kH * 3 / 2;
        conf.astCommPool[0].u32BlkCnt = 48;
        ASSERT_EQ(SAMPLE_COMM_SYS_Init(&conf), HI_SUCCESS);
        gbEnKvmMode = 1;
        gVdecChnMax = 4;
        gVoSize = hiSIZE_S{kW, kH};
        kvm_size = hiSIZE_S{kW, kH};
        gb_master = true;
        gbBk_on = false;
        irqfd = -1;
        is_finishthd = 0;
        const Yuv fills[6] = {{0, 128, 128}, {kOsdY, 128, 128}, {kBackY, 128, 128},
                              {kBoxY, 128, 128}, {30, 128, 128}, {kSheetY, 128, 128}};
        for (int s = 0; s < 6; ++s) {
            ASSERT_TRUE(mpp::sim::NewFrame(kW, kH, &stVoFrmInfo[s]));
            mpp::sim::Paint(stVoFrmInfo[s], 0, 0, kW, kH, fills[s]);
        }
        ASSERT_TRUE(mpp::sim::NewFrame(kW, kH, &stVoFrmInfo[10]));
        const SIZE_S max{kW, kH};
        const SIZE_S chn{640, 360};
        ASSERT_EQ(HI35xx_COMM_VPSS_Start(12, &max, &chn, 1, nullptr), HI_SUCCESS);
        ASSERT_TRUE(mpp::sim::NewFrame(kW, kH, &source_));

        for (auto& w : in_layers) w = WND_INFO_S{};
        SetWindow(0, 100, 100, 640, 360);
        layer_num = 1;
        std::memset(vpss_index, 0, sizeof vpss_index);
        std::memset(get_vpss, 0, sizeof get_vpss);
        kvmc::ResetRings();
        lock_state = 0;
        kvm_osd_mode = 0;
        ui_mode = 0;
        update_ui = 0;
        mouse_here = 0;
        glTran = 0;
        mouse_delay = 0;
        delay_num = 0;
        is_delay = 0;
        is_new_mode = 0;
        local_kvm.columns = 1;
        local_kvm.rows = 1;
        local_kvm.pos_x = 0;
        local_kvm.pos_y = 0;
        local_kvm.ast_output = false;
        local_kvm.kvm_count = 0;
        local_kvm.group_count = 0;
        local_kvm.mark_state = 0;
        local_kvm.mark_level = 0;
        push_num = 0;
        sock_.CreateUDPClient(nullptr, 0);
    }
    void TearDown() override {
        kvmc::ResetRings();
        mpp::sim::Reset();
    }

    static void SetWindow(int i, int x, int y, HI_U32 w, HI_U32 h) {
        in_layers[i].stDest = hiRECT_S{x, y, w, h};
    }
    // One picture of luma y into window i's scaler.
    void Send(int i, uint8_t y) {
        mpp::sim::Paint(source_, 0, 0, kW, kH, Yuv{y, 128, 128});
        ASSERT_EQ(HI_MPI_VPSS_SendFrame(kWndVpssGrpBase + i, &source_, -1), HI_SUCCESS);
    }
    void Frame() { LowLatencyKvmMode(&sock_, nullptr); }
    static uint8_t Out(int x, int y) { return mpp::sim::PixelAt(stVoFrmInfo[0], x, y).y; }
    static uint8_t Osd(int x, int y) { return mpp::sim::PixelAt(stVoFrmInfo[1], x, y).y; }

    VIDEO_FRAME_INFO_S source_{};
    UDPSocket sock_;
};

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
    EXPECT_EQ(vpss_get_num[0], 0);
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
    EXPECT_EQ(get_vpss[0], 0);
    Frame();  // count-down at 0 and nothing waiting: the spinner's black box
    EXPECT_EQ(Out(200, 200), 0);
}

TEST_F(ComposeTest, AWrongPictureSizeResizesTheScalerAndSkipsTheFrame) {
    SetWindow(0, 100, 100, 800, 450);
    Send(0, 100);
    const int before = wait_p;
    mouse_delay = 5;
    Frame();
    EXPECT_EQ(wait_p, before);  // no end-of-frame step
    EXPECT_EQ(mouse_delay, 5);
    EXPECT_EQ(Out(200, 200), 0);
    VPSS_CHN_MODE_S mode;
    ASSERT_EQ(HI_MPI_VPSS_GetChnMode(kWndVpssGrpBase, 0, &mode), HI_SUCCESS);
    EXPECT_EQ(mode.u32Width, 800u);
    EXPECT_EQ(mode.u32Height, 450u);
    Send(0, 100);
    Frame();
    EXPECT_EQ(Out(800, 500), 100);
    EXPECT_EQ(wait_p, before + 1);
}

TEST_F(ComposeTest, WithTheOsdShownTheScalerDeliversTheConsoleSize) {
    kvm_osd_mode = 2;
    Send(0, 100);
    Frame();
    VPSS_CHN_MODE_S mode;
    ASSERT_EQ(HI_MPI_VPSS_GetChnMode(kWndVpssGrpBase, 0, &mode), HI_SUCCESS);
    EXPECT_EQ(mode.u32Width, kW);
    EXPECT_EQ(mode.u32Height, kH);
    is_new_mode = 1;  // windows keep their own size
    Send(0, 100);
    Frame();
    ASSERT_EQ(HI_MPI_VPSS_GetChnMode(kWndVpssGrpBase, 0, &mode), HI_SUCCESS);
    EXPECT_EQ(mode.u32Width, 640u);
}

// ---- modes ----

TEST_F(ComposeTest, LightenScreenFillsTheOutput) {
    gbBk_on = true;
    Send(0, 100);
    Frame();
    EXPECT_EQ(Out(200, 200), LumaOf(0, 255, 255));
    EXPECT_EQ(Out(5, 5), LumaOf(0, 255, 255));
}

TEST_F(ComposeTest, LockWithTheOsdHiddenShowsTheBackgroundOneFrameLater) {
    lock_state = 1;
    Frame();
    EXPECT_EQ(lock_state, 2);
    EXPECT_EQ(Out(10, 10), 0);  // not yet on the output
    EXPECT_EQ(Osd(960, 100), kBackY);  // no login box with the OSD hidden
    Frame();
    EXPECT_EQ(Out(10, 10), kBackY);
    EXPECT_EQ(Out(960, 100), kBackY);
}

TEST_F(ComposeTest, LoginBoxHighlightsTheActiveFieldAndShowsAtMost99Characters) {
    lock_state = 1;
    kvm_osd_mode = 1;
    login_rect = hiRECT_S{800, 400, 320, 188};
    user_name = std::string(120, 'a');
    user_password = "pw";
    type_name = 1;
    Frame();
    const int W = static_cast<int>(kW);
    // Name field (sel_clr) and password field (bk_clr) at the box's rows.
    EXPECT_EQ(Osd(W / 2 - 98, 400 + 74 + 30), LumaOf(sel_clr.r, sel_clr.g, sel_clr.b));
    EXPECT_EQ(Osd(W / 2 - 98, 400 + 126 + 30), LumaOf(bk_clr.r, bk_clr.g, bk_clr.b));
    // The box: 75 % box layer + 25 % background where nothing else is drawn.
    const uint8_t box = Osd(802, 402);
    const int mixed = (LumaOf(0, 0, 64) * 75 + kBackY * 25) / 100;
    EXPECT_NEAR(box, mixed, 2);
    // 99 glyphs of 12 pixels centred on W/2: the text ends inside
    // [W/2 - 594, W/2 + 594), so the column 600 pixels left is untouched.
    EXPECT_NE(Osd(W / 2 - 590, 400 + 80), kBackY);
    EXPECT_EQ(Osd(W / 2 - 600, 400 + 80), kBackY);
    Frame();
    EXPECT_EQ(Out(W / 2 - 98, 400 + 74 + 30), LumaOf(sel_clr.r, sel_clr.g, sel_clr.b));
    type_name = 0;
    Frame();
    EXPECT_EQ(Osd(W / 2 - 98, 400 + 74 + 30), LumaOf(bk_clr.r, bk_clr.g, bk_clr.b));
    EXPECT_EQ(Osd(W / 2 - 98, 400 + 126 + 30), LumaOf(sel_clr.r, sel_clr.g, sel_clr.b));
}

TEST_F(ComposeTest, AnOsdRequestIsComposedFirstAndShownInTheNextFrame) {
    layer_num = 0;
    kvm_osd_mode = 1;
    ui_mode = 2;
    Frame();
    EXPECT_EQ(kvm_osd_mode, 2);
    EXPECT_EQ(Out(10, 10), 0);
    Frame();
    EXPECT_EQ(Out(10, 10), Osd(10, 10));
    EXPECT_NE(Out(10, 10), 0);
}

TEST_F(ComposeTest, OneScreenCrossFadeHoldsFor15FramesThenFadesIn) {
    Send(0, 200);
    Frame();
    ASSERT_EQ(Out(200, 200), 200);
    glTran = 100;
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
    EXPECT_EQ(glTran, 0);
    Send(0, 20);
    Frame();
    EXPECT_EQ(Out(200, 200), 20);
}

TEST_F(ComposeTest, OneScreenConsoleNeverPreparesAPointerScreen) {
    mouse_here = 1;
    Send(0, 100);
    Frame();
    EXPECT_EQ(mouse_here, 1);
    EXPECT_EQ(Out(200, 200), 100);
    layer_num = 0;
    Frame();
    EXPECT_EQ(mouse_here, 2);
    EXPECT_EQ(Out(200, 200), kBackY);
}

TEST_F(ComposeTest, PointerArrivingOnAMultiScreenConsoleGetsABorder) {
    local_kvm.columns = 2;
    mouse_here = 1;
    Send(0, 100);
    Frame();
    EXPECT_EQ(mouse_here, 2);  // first window drawn into the OSD canvas
    EXPECT_EQ(Osd(0, 500), LumaOf(0, 255, 0));
    EXPECT_EQ(Osd(1, 1), LumaOf(0, 255, 0));
    EXPECT_EQ(Osd(2, 500), kBackY);
    EXPECT_EQ(Osd(200, 200), 100);
    Frame();
    EXPECT_EQ(mouse_here, 3);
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
    layer_num = 0;
    mouse_delay = 2;
    glTran = 1;
    get_vpss[5] = 3;
    delay_num = 148;
    is_delay = 1;
    Frame();
    EXPECT_EQ(mouse_delay, 1);
    EXPECT_EQ(glTran, 0);
    EXPECT_EQ(get_vpss[5], 2);
    EXPECT_EQ(is_delay, 1);
    Frame();
    EXPECT_EQ(delay_num, 150);
    EXPECT_EQ(is_delay, 0);
    EXPECT_EQ(mouse_delay, 0);
    Frame();
    EXPECT_EQ(mouse_delay, 0);
    is_delay = 1;
    Frame();  // 152: only exactly 150 clears it
    EXPECT_EQ(is_delay, 1);
}

TEST_F(ComposeTest, NeighbourCountDownsRedrawTheConsolePageOncePerSecond) {
    layer_num = 0;
    local_kvm.kvm_count = 1;
    local_kvm.kvm_list[0] = 3;
    kvms[3].call_timer = 121;
    kvms[3].push_count = 1;
    kvms[3].push_timer[0] = 61;
    kvms[3].push_state[0] = 0;
    kvm_osd_mode = 2;
    ui_mode = 2;
    int redraws = 0;
    for (int f = 0; f < 130; ++f) {
        update_ui = 0;
        Frame();
        redraws += update_ui ? 1 : 0;
    }
    EXPECT_EQ(kvms[3].call_timer, 0);
    EXPECT_EQ(kvms[3].push_timer[0], 0);
    // The call passes 120 and 60, the push 60 in the same frame as the call's 120.
    EXPECT_EQ(redraws, 2);
}

TEST_F(ComposeTest, FrameSlotFollowsTheFrameSyncRecord) {
    layer_num = 0;
    gb_master = false;
    TransMit t{50000, 7, 2, 3};
    kodata.frame_num = 1000;
    LowLatencyKvmMode(&sock_, &t);
    EXPECT_EQ(gFrameID, static_cast<int>(3u * (1000u / 2u + 7u + 60u) % 60u));
    TransMit zero{0, -3, 0, 0};  // m1 and m2 of 0 count as 1
    LowLatencyKvmMode(&sock_, &zero);
    EXPECT_EQ(gFrameID, static_cast<int>((1000u + static_cast<uint32_t>(-3) + 60u) % 60u));
    gb_master = true;
    LowLatencyKvmMode(&sock_, &t);
    EXPECT_EQ(gFrameID, static_cast<int>((1000u + 60u) % 60u));
}

}  // namespace
