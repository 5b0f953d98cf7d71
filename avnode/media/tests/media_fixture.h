// Fixture of the media-pipeline tests: the media platform at power-on with
// the recorder on, the board registers at their presets, no timing report
// of the board's receiver, the pipeline's globals at the values the
// settings give them, the log lines captured, and helpers that bring a
// HimppMaster up the way the start-up does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "node_test_util.h"
#include "board_media.h"
#include "board_sim.h"
#include "hi35xx_comm_fun.h"
#include "himpp_master.h"
#include "mpp_sim.h"
#include "slow_machine.h"
#include "../../tests/fresh_state.h"

namespace avtest {

// Polls cond every 10 ms until it holds or the time is up.
inline bool WaitFor(const std::function<bool()>& cond, int timeout_ms = 5000) {
    return nodetest::WaitFor(cond, timeout_ms);
}

inline VENC_INFO_S Record(HI_U32 payload, HI_U32 w, HI_U32 h, HI_U32 rate, HI_U32 gop, HI_U32 quality,
                          HI_U32 same) {
    VENC_INFO_S v = {96, 0, 1920, 1080, 1920, 1080, 2, 10, 10000, 0, 30, 30, 1};
    v.u32Payload = payload;
    v.u32Width = w;
    v.u32Height = h;
    v.u32DstFrmRate = rate;
    v.u32Gop = gop;
    v.u32Quality = quality;
    v.u32SameInput = same;
    return v;
}

inline MCAST_STREAM_PARAM_S Target(bool on, const char* ip, unsigned port) {
    MCAST_STREAM_PARAM_S t;
    memset(&t, 0, sizeof t);
    t.bEnable = on;
    snprintf(t.szIpAddr, sizeof t.szIpAddr, "%s", ip);
    t.u32Port = port;
    return t;
}

}  // namespace avtest

class MediaTest : public ::testing::Test {
protected:
    void SetUp() override {
        mpp::sim::Reset();
        mpp::sim::SetRecording(true);
        board::ResetRegisters();
        board::ClearInputTiming();  // the capture follows no report of a case before
        PlatformState() = {};
        avtest::FreshGlobals();  // the start values, then this fixture's board
        Settings().gVdecChnMax = 4;
        Settings().gVoChnMax = 1;
        log_.reset(new avtest::LogCapture());
    }

    void TearDown() override {
        master_.reset();
        mpp::sim::Reset();
        board::ClearInputTiming();
        PlatformState() = {};
        log_.reset();
    }

    HimppMaster& Master() {
        if (!master_)
            master_.reset(new HimppMaster());
        return *master_;
    }

    // The system part of the bring-up (start-up step 8).
    void InitSystem(const std::string& board = "BRD-40", int encoders = 1) {
        Master().SetHardwareInfo(board);
        unsigned rate = 0;
        Master().InitHimpp(&Pipeline().gVoSize, &rate, VO_OUTPUT_1080P60, hiSIZE_S{1920, 1080}, Settings().gVdecChnMax, 42, encoders);
        Pipeline().gDispFrmRt = static_cast<int>(rate);
    }

    // The module part (start-up step 9) with the settings' defaults.
    int InitModules() {
        return Master().AllModuleInit(static_cast<AIO_MODE_E>(6), static_cast<AIO_MODE_E>(6),
                                      AUDIO_SAMPLE_RATE_48000, VIDEO_MODE_FRAME, ROTATE_NONE, OUTPUT_MODEL_HDMI,
                                      HI_HDMI_VIDEO_MODE_RGB444, 0x000000, 0x006020);
    }

    void BringUp(const std::string& board = "BRD-40") {
        InitSystem(board, Settings().gbEnEncodeMode ? 5 : 1);
        ASSERT_EQ(InitModules(), 0);
    }

    // Every log line since the last call.
    std::string Log() { return log_->Take(); }

    static std::vector<std::vector<int64_t>> Args(const std::string& name) {
        std::vector<std::vector<int64_t>> out;
        for (const auto& c : mpp::sim::CallsNamed(name))
            out.push_back(c.args);
        return out;
    }

    // Index of the first recorded call of a name at or after `from`; -1.
    static int IndexOf(const std::vector<std::string>& names, const std::string& name, size_t from = 0) {
        for (size_t i = from; i < names.size(); ++i) {
            if (names[i] == name)
                return static_cast<int>(i);
        }
        return -1;
    }

    std::unique_ptr<HimppMaster> master_;
    std::unique_ptr<avtest::LogCapture> log_;
};
