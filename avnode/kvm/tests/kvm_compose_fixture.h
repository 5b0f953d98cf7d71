// Fixture of the console compositor tests: the media platform up with the
// console's frame pool, twelve scaler groups for the windows, the console
// state at its idle start.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "display_console.h"
#include "hi35xx_comm_fun.h"
#include "kvm.h"
#include "kvm_console_state.h"
#include "kvm_compose.h"
#include "kvm_compose_internal.h"
#include "mpp_common.h"
#include "mpp_sim.h"
#include "node_test_util.h"
#include "udpsocket.h"


using mpp::sim::Yuv;

// Size of the output, the console pictures and the source picture alike, so one pixel position
// means the same place in each of them.
inline constexpr HI_U32 kW = 1920;
inline constexpr HI_U32 kH = 1080;

// Luma of the console pictures, so that a pixel tells where it came from.
constexpr uint8_t kBackY = 50;
constexpr uint8_t kBoxY = 210;
constexpr uint8_t kSheetY = 235;
constexpr uint8_t kOsdY = 16;

// The weights add up to 256, so the division keeps the 0 to 255 range: white gives (65280 + 128) /
// 256 = 255, pure green (38250 + 128) / 256 = 149. The 128 rounds to nearest.
inline uint8_t LumaOf(HI_U8 r, HI_U8 g, HI_U8 b) { return static_cast<uint8_t>((77 * r + 150 * g + 29 * b + 128) / 256); }

class ComposeTest : public ::testing::Test {
protected:
    void SetUp() override {
        mpp::sim::Reset();
        kvmtest::FreshConsole();  // the console and the globals as a program starts
        VB_CONF_S conf;
        std::memset(&conf, 0, sizeof conf);
        conf.u32MaxPoolCnt = 16;
        // One and a half bytes per pixel, 1920 * 1080 * 3 / 2 = 3110400 bytes per block.
        conf.astCommPool[0].u32BlkSize = kW * kH * 3 / 2;
        conf.astCommPool[0].u32BlkCnt = 48;
        ASSERT_EQ(SAMPLE_COMM_SYS_Init(&conf), HI_SUCCESS);
        Settings().gbEnKvmMode = 1;
        Settings().gVdecChnMax = 4;
        Pipeline().gVoSize = hiSIZE_S{kW, kH};
        OsdLayout().kvm_size = hiSIZE_S{kW, kH};
        Pipeline().gb_master = true;
        Pipeline().gbBk_on = false;
        // Has to come before the frames are made below, because it would wipe the slots they are
        // stored in.
        SharedDisplay() = {};
        // The index is the slot in stVoFrmInfo: 0 is the output that Out() reads, 1 the OSD canvas
        // that Osd() reads. Chroma 128 is neutral, so luma alone identifies a picture.
        const Yuv fills[6] = {{0, 128, 128}, {kOsdY, 128, 128}, {kBackY, 128, 128},
                              {kBoxY, 128, 128}, {30, 128, 128}, {kSheetY, 128, 128}};
        for (int s = 0; s < 6; ++s) {
            ASSERT_TRUE(mpp::sim::NewFrame(kW, kH, &SharedDisplay().stVoFrmInfo[s]));
            mpp::sim::Paint(SharedDisplay().stVoFrmInfo[s], 0, 0, kW, kH, fills[s]);
        }
        ASSERT_TRUE(mpp::sim::NewFrame(kW, kH, &SharedDisplay().stVoFrmInfo[10]));
        const SIZE_S max{kW, kH};
        // Same size as window 0 below; a different size would make the first frame resize the
        // scaler and skip drawing.
        const SIZE_S chn{640, 360};
        ASSERT_EQ(HI35xx_COMM_VPSS_Start(12, &max, &chn, 1, nullptr), HI_SUCCESS);
        ASSERT_TRUE(mpp::sim::NewFrame(kW, kH, &source_));

        // Covers x 100 to 739 and y 100 to 459: (200, 200) lies inside it, (50, 50) outside.
        SetWindow(0, 100, 100, 640, 360);
        SharedDisplay().layer_num = 1;
        kvmc::ResetRings();
        ConsoleState().kvm_osd_mode = 0;
        Records().local_kvm.columns = 1;
        Records().local_kvm.rows = 1;
        sock_.CreateUDPClient(nullptr, 0);
    }
    // The rings can hold scaler pictures, so they are emptied while the platform is still up.
    void TearDown() override {
        kvmc::ResetRings();
        mpp::sim::Reset();
    }

    static void SetWindow(int i, int x, int y, HI_U32 w, HI_U32 h) {
        SharedDisplay().in_layers[i].stDest = hiRECT_S{x, y, w, h};
    }
    // One picture of luma y into window i's scaler.
    void Send(int i, uint8_t y) {
        mpp::sim::Paint(source_, 0, 0, kW, kH, Yuv{y, 128, 128});
        // A failed assertion leaves only this helper; the test body goes on.
        ASSERT_EQ(HI_MPI_VPSS_SendFrame(kWndVpssGrpBase + i, &source_, -1), HI_SUCCESS);
    }
    void Frame() { LowLatencyKvmMode(&sock_, nullptr); }
    static uint8_t Out(int x, int y) { return mpp::sim::PixelAt(SharedDisplay().stVoFrmInfo[0], x, y).y; }
    static uint8_t Osd(int x, int y) { return mpp::sim::PixelAt(SharedDisplay().stVoFrmInfo[1], x, y).y; }

    VIDEO_FRAME_INFO_S source_{};
    UDPSocket sock_;
};

