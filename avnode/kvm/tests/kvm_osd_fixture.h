// Fixture of the OSD drawing tests: the media platform up with the display
// frame pool (frames 1 to 10 at 1920 x 1080) and the console's records at
// their start values.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "display_console.h"
#include "hi35xx_comm_fun.h"
#include "kvm.h"
#include "mpp_common.h"
#include "mpp_sim.h"

// Builds the platform before each test in dependency order: simulation, system, frame pool, then
// the frames taken from it. If a step fails, gtest skips the test body but still runs TearDown.
class OsdFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        mpp::sim::Reset();
        PlatformState() = {};
        VB_CONF_S conf;
        memset(&conf, 0, sizeof conf);
        conf.u32MaxPoolCnt = 16;
        conf.astCommPool[0].u32BlkSize = 1 << 20;
        conf.astCommPool[0].u32BlkCnt = 8;
        ASSERT_EQ(SAMPLE_COMM_SYS_Init(&conf), HI_SUCCESS);
        ASSERT_EQ(HI35xx_VB_PoolInit(1984, 1144, 12), HI_SUCCESS);
        // Entry 0 is left unset; tests address frames by the numbers 1 to 10.
        for (int i = 1; i <= 10; ++i) ASSERT_EQ(HI35xx_SetVFrmInfo(&SharedDisplay().stVoFrmInfo[i], i, 1920, 1080), 1);
        ResetRecords();
    }
    void TearDown() override {
        HI35xx_VB_PoolDestroy();
        mpp::sim::Reset();
        PlatformState() = {};
        // The entries describe frames of the destroyed pool, so they are zeroed before another
        // test can draw through them.
        memset(SharedDisplay().stVoFrmInfo, 0, sizeof SharedDisplay().stVoFrmInfo);
        ResetRecords();
    }
    static void ResetRecords() { Records() = {}; }
    static VIDEO_FRAME_INFO_S& Frame(int i) { return SharedDisplay().stVoFrmInfo[i]; }
    static mpp::sim::Yuv At(int frame, int x, int y) {
        return mpp::sim::PixelAt(SharedDisplay().stVoFrmInfo[frame], static_cast<uint32_t>(x), static_cast<uint32_t>(y));
    }
    static uint8_t Luma(int frame, int x, int y) { return At(frame, x, y).y; }
    static void Paint(int frame, mpp::sim::Yuv c) { mpp::sim::Paint(SharedDisplay().stVoFrmInfo[frame], 0, 0, 1920, 1080, c); }
    // The colour a fill of (r, g, b) gives.
    static mpp::sim::Yuv Yuv(int r, int g, int b) {
        // The chroma sums can leave the byte range: pure blue gives u = 130 + 128 = 258, cut to
        // 255, and pure green gives v = -2 after rounding is applied to its sum with blue at full,
        // cut to 0. The lowest u is 6, so it needs no lower cut.
        int u = ((-44 * r - 78 * g + 131 * b + 128) >> 8) + 128;
        int v = ((131 * r - 110 * g - 21 * b + 128) >> 8) + 128;
        return {static_cast<uint8_t>((77 * r + 150 * g + 29 * b + 128) >> 8), static_cast<uint8_t>(u > 255 ? 255 : u),
                static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v)};
    }
    static mpp::sim::Yuv Yuv(const COLOR_RGB_S& c) { return Yuv(c.r, c.g, c.b); }
};
