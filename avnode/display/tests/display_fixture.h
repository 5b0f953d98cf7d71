// Fixture of the display tests: the media platform up with the display
// frame pools, the display's frame pool described as the display thread
// does, the display state at its start values, and a working directory of
// its own for the picture files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "board_sim.h"
#include "commandmap.h"
#include "commandmap_pelox.h"
#include "hi35xx_comm_fun.h"
#include "hi_lowlatency.h"
#include "hi_lowlatency_internal.h"
#include "mpp_common.h"
#include "mpp_sim.h"
#include "singleton.h"
#include "software_config.h"

class DisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/display-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        mpp::sim::Reset();
        board::ResetRegisters();
        memset(l_stVbMem, 0, sizeof l_stVbMem);
        gOsdMaxWidth = 2048;
        gOsdMaxHeight = 300;
        gbEnKvmMode = 0;
        gVdecChnMax = 4;
        gCmdLock = 0;
        gbBk_on = last_bk_on = false;
        gDebugLevel = 0;
        gSyncCompensation = 3;
        VB_CONF_S conf;
        memset(&conf, 0, sizeof conf);
        conf.u32MaxPoolCnt = 16;
        conf.astCommPool[0].u32BlkSize = 1 << 20;
        conf.astCommPool[0].u32BlkCnt = 8;
        ASSERT_EQ(SAMPLE_COMM_SYS_Init(&conf), HI_SUCCESS);
        ASSERT_EQ(HI35xx_VB_PoolInit(1984, 1144, 12), HI_SUCCESS);
        c.cmd = Singleton<CommandMap>::getInstance();
        c.pelox = Singleton<CommandMap_Pelox>::getInstance();
        c.cfg = Singleton<SoftwareConfig>::getInstance();
        c.vo = {1920, 1080};
        c.everLocked = true;
        InitFramePool(c);
        for (auto& ring : stVpssFrmInfo)
            for (auto& slot : ring)
                slot.stVFrame.u64pts = kEmptySlotPts;
    }
    void TearDown() override {
        HI35xx_VB_PoolDestroy();
        mpp::sim::Reset();
        memset(l_stVbMem, 0, sizeof l_stVbMem);
        memset(stVoFrmInfo, 0, sizeof stVoFrmInfo);
        std::string cmd = "rm -rf " + dir_;
        (void)system(cmd.c_str());
    }
    static VIDEO_FRAME_INFO_S& Frame(int i) { return stVoFrmInfo[i]; }
    static mpp::sim::Yuv At(int frame, int x, int y) {
        return mpp::sim::PixelAt(stVoFrmInfo[frame], static_cast<uint32_t>(x), static_cast<uint32_t>(y));
    }
    static void Fill(int frame, mpp::sim::Yuv colour) {
        const VIDEO_FRAME_S& v = stVoFrmInfo[frame].stVFrame;
        mpp::sim::Paint(stVoFrmInfo[frame], 0, 0, v.u32Width, v.u32Height, colour);
    }
    // A test frame whose luma is the column number (mod 256).
    static VIDEO_FRAME_INFO_S ColumnFrame(uint32_t w, uint32_t h) {
        VIDEO_FRAME_INFO_S f;
        EXPECT_TRUE(mpp::sim::NewFrame(w, h, &f));
        for (uint32_t x = 0; x < w; ++x)
            mpp::sim::Paint(f, x, 0, 1, h, {static_cast<uint8_t>(x), 128, 128});
        return f;
    }
    DisplayCtx c;
    std::string dir_;
};
