// Fixture of the platform-layer tests: the media platform reset to
// power-on with the recorder on, the settings globals at their start
// values, the board registers at their presets.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "board_sim.h"
#include "hi35xx_comm_fun.h"
#include "mpp_common.h"
#include "mpp_sim.h"
#include "../../tests/fresh_state.h"

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        mpp::sim::Reset();
        mpp::sim::SetRecording(true);
        board::ResetRegisters();
        PlatformState() = {};
        avtest::FreshGlobals();
    }
    void TearDown() override {
        mpp::sim::Reset();
        PlatformState() = {};
    }

    // The system up through the sample layer with `count` common blocks.
    static void BringUp(HI_U32 size = 8 << 20, HI_U32 count = 4) {
        VB_CONF_S conf;
        memset(&conf, 0, sizeof conf);
        conf.u32MaxPoolCnt = 16;
        conf.astCommPool[0].u32BlkSize = size;
        conf.astCommPool[0].u32BlkCnt = count;
        ASSERT_EQ(SAMPLE_COMM_SYS_Init(&conf), HI_SUCCESS);
        mpp::sim::ClearCalls();
    }

    static VIDEO_FRAME_INFO_S Frame(HI_U32 w, HI_U32 h, mpp::sim::Yuv fill = {0, 128, 128}) {
        VIDEO_FRAME_INFO_S f;
        EXPECT_TRUE(mpp::sim::NewFrame(w, h, &f));
        mpp::sim::Paint(f, 0, 0, w, h, fill);
        return f;
    }

    // Arguments of every recorded call of one name.
    static std::vector<std::vector<int64_t>> Args(const std::string& name) {
        std::vector<std::vector<int64_t>> out;
        for (const auto& c : mpp::sim::CallsNamed(name))
            out.push_back(c.args);
        return out;
    }

    static bool Contains(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }
};
