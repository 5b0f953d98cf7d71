// Fixture of the media-platform stand-in tests: a platform reset to
// power-on and the board's registers at their presets (a case may program
// the output clock), brought up with one common pool.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "board_sim.h"
#include "mpp.h"
#include "mpp_sim.h"

class MppTest : public ::testing::Test {
protected:
    void SetUp() override {
        mpp::sim::Reset();
        board::ResetRegisters();
        mpp::sim::SetRecording(true);
    }
    void TearDown() override {
        mpp::sim::Reset();
        board::ResetRegisters();
    }

    // Buffer manager and system up with `count` common blocks of `size`.
    static void BringUp(uint32_t size = 1024 * 1024, uint32_t count = 8) {
        VB_CONF_S vb;
        memset(&vb, 0, sizeof vb);
        vb.u32MaxPoolCnt = 128;
        vb.astCommPool[0].u32BlkSize = size;
        vb.astCommPool[0].u32BlkCnt = count;
        ASSERT_EQ(HI_MPI_VB_SetConf(&vb), HI_SUCCESS);
        ASSERT_EQ(HI_MPI_VB_Init(), HI_SUCCESS);
        MPP_SYS_CONF_S sys = {16};
        ASSERT_EQ(HI_MPI_SYS_SetConf(&sys), HI_SUCCESS);
        ASSERT_EQ(HI_MPI_SYS_Init(), HI_SUCCESS);
    }

    static VIDEO_FRAME_INFO_S Frame(uint32_t w, uint32_t h, mpp::sim::Yuv fill = {0, 128, 128}) {
        VIDEO_FRAME_INFO_S f;
        EXPECT_TRUE(mpp::sim::NewFrame(w, h, &f));
        mpp::sim::Paint(f, 0, 0, w, h, fill);
        return f;
    }
};
