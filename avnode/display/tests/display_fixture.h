// Fixture of the display tests: the media platform up with the display
// frame pools and the output device (its clock standing still), the
// display's frame pool described as the display thread does, the display
// state at its start values, the settings put back as they were, and a
// working directory of its own for the picture files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "board_sim.h"
#include "hi35xx_comm_fun.h"
#include "hi_lowlatency.h"
#include "hi_lowlatency_internal.h"
#include "mpp_common.h"
#include "mpp_sim.h"
#include "singleton.h"
#include "software_config.h"
#include "../../tests/fresh_state.h"

// Output device 0 at 1080p60 with layer 0 and channel 0 over the whole
// screen, where the display hands its frames.
inline void StartDisplayOutput() {
    VO_PUB_ATTR_S pub;
    memset(&pub, 0, sizeof pub);
    pub.enIntfType = VO_INTF_HDMI;
    pub.enIntfSync = VO_OUTPUT_1080P60;
    ASSERT_EQ(SAMPLE_COMM_VO_StartDev(0, &pub), HI_SUCCESS);
    VO_VIDEO_LAYER_ATTR_S layer{{0, 0, 1920, 1080}, {1920, 1080}, 60, PIXEL_FORMAT_YUV_SEMIPLANAR_420, HI_FALSE,
                                HI_FALSE};
    ASSERT_EQ(SAMPLE_COMM_VO_StartLayer(0, &layer), HI_SUCCESS);
    VO_CHN_ATTR_S chn{0, {0, 0, 1920, 1080}, HI_FALSE};
    ASSERT_EQ(HI_MPI_VO_SetChnAttr(0, 0, &chn), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VO_EnableChn(0, 0), HI_SUCCESS);
}

class DisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/display-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        mpp::sim::Reset();
        board::ResetRegisters();
        PlatformState() = {};
        Settings().gOsdMaxWidth = 2048;
        Settings().gOsdMaxHeight = 300;
        Settings().gbEnKvmMode = 0;
        Settings().gVdecChnMax = 4;
        Pipeline().gCmdLock = 0;
        Pipeline().gbBk_on = false;
        Pipeline().gDebugLevel = 0;
        Settings().gSyncCompensation = 3;
        Display() = {};
        VB_CONF_S conf;
        memset(&conf, 0, sizeof conf);
        conf.u32MaxPoolCnt = 16;
        conf.astCommPool[0].u32BlkSize = 1 << 20;
        conf.astCommPool[0].u32BlkCnt = 8;
        ASSERT_EQ(SAMPLE_COMM_SYS_Init(&conf), HI_SUCCESS);
        ASSERT_EQ(HI35xx_VB_PoolInit(1984, 1144, 12), HI_SUCCESS);
        board::SetManual(true);  // the output device composes only when a test steps it
        StartDisplayOutput();
        c.cfg = Singleton<SoftwareConfig>::getInstance();
        c.vo = {1920, 1080};
        c.everLocked = true;
        InitFramePool(c);
        for (auto& ring : Display().stVpssFrmInfo)
            for (auto& slot : ring)
                slot.stVFrame.u64pts = kEmptySlotPts;
    }
    void TearDown() override {
        Pipeline().gbBk_on = false;
        Pipeline().gCmdLock = 0;
        HI35xx_VB_PoolDestroy();
        mpp::sim::Reset();
        board::SetManual(false);
        PlatformState() = {};
        Display() = {};
        std::string cmd = "rm -rf " + dir_;
        (void)system(cmd.c_str());
    }
    // What the output device was last handed.
    static mpp::sim::Yuv Shown(int x, int y) {
        VIDEO_FRAME_INFO_S f;
        EXPECT_TRUE(mpp::sim::VoShownFrame(0, 0, &f));
        return mpp::sim::PixelAt(f, static_cast<uint32_t>(x), static_cast<uint32_t>(y));
    }
    static VIDEO_FRAME_INFO_S& Frame(int i) { return Display().stVoFrmInfo[i]; }
    static mpp::sim::Yuv At(int frame, int x, int y) {
        return mpp::sim::PixelAt(Display().stVoFrmInfo[frame], static_cast<uint32_t>(x), static_cast<uint32_t>(y));
    }
    // Paints a frame of the pool, noted as a write by others than the display.
    static void Fill(int frame, mpp::sim::Yuv colour) {
        const VIDEO_FRAME_S& v = Display().stVoFrmInfo[frame].stVFrame;
        mpp::sim::Paint(Display().stVoFrmInfo[frame], 0, 0, v.u32Width, v.u32Height, colour);
        NoteComposeWrite();
    }
    // A test frame whose luma is the column number (mod 256).
    static VIDEO_FRAME_INFO_S ColumnFrame(uint32_t w, uint32_t h) {
        VIDEO_FRAME_INFO_S f;
        EXPECT_TRUE(mpp::sim::NewFrame(w, h, &f));
        for (uint32_t x = 0; x < w; ++x)
            mpp::sim::Paint(f, x, 0, 1, h, {static_cast<uint8_t>(x), 128, 128});
        return f;
    }
    avtest::FreshGlobalsAround fresh_;
    DisplayCtx c;
    std::string dir_;
};
