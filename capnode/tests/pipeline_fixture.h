// Fixture of the tests that run capnode's pipeline in the test's own
// process: the run flags, leases and thread-shared switches at the
// program's start values, the settings written to the sandbox's /data and
// loaded, the pipeline built on the media-platform stand-in, thread bodies
// started and stopped again (every run flag cleared, the blocking servers
// woken), the pipeline released, the working directory put back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "board_sim.h"
#include "capnode_main.h"
#include "cap_test_util.h"
#include "crtsps.h"
#include "frame_sync.h"
#include "global.h"
#include "himpp_master.h"
#include "mpp_sim.h"
#include "para_init.h"
#include "pipeline.h"
#include "singleton.h"
#include "software_config.h"

namespace captest {

// Small streams: main H.264 320 x 180 on 224.1.2.1:6000, sub 0 H.265
// 256 x 144 on 224.1.2.2:6002, no third stream, no snapshots.
const std::string kBaseSettings =
    "kChn0_M_VENC_SAME_INPUT=0\nkChn0_M_VENC_W=320\nkChn0_M_VENC_H=180\nkChn0_M_VENC_Type=96\n"
    "kChn0_M_DstFrmRate=30\nkChn0_M_McastEnable=1\nkChn0_M_McastIp=224.1.2.1\nkChn0_M_McastPort=6000\n"
    "kChn0_S0_VENC_W=256\nkChn0_S0_VENC_H=144\nkChn0_S0_VENC_Type=265\nkChn0_S0_McastEnable=1\n"
    "kChn0_S0_McastIp=224.1.2.2\nkChn0_S0_McastPort=6002\nkChn0_S1_VENC_En=0\nkChn0_SnapEnable=0\n"
    "kChn0_AiDev=3.5mm\n";

class Pipeline : public ::testing::Test {
protected:
    void SetUp() override {
        capnode::SetRunFlags();  // a case before cleared them when it stopped
        for (capnode::UCAST_LIST_S& t : capnode::UcastList) {  // no lease of a case before
            std::memset(t.ip, 0, sizeof t.ip);
            for (auto& lease : t.lease)
                lease = 0;
            t.live = 0;
        }
        // What the threads of a case before changed, at the program's start
        // values: the overlay to be drawn anew, no marks, every multicast
        // target to be joined anew, audio delivery on.
        capnode::osd_chng = 1;
        capnode::start_mark_flag = 0;
        for (auto& ship : capnode::mcast_ship)
            ship = true;
        capnode::Smcast_ship = true;
        capnode::Amcast_ship = true;
        capnode::audio_loop = true;
        char* dir = getcwd(nullptr, 0);  // a case may change it
        cwd_ = dir ? dir : "";
        free(dir);
        mpp::sim::Reset();
        mpp::sim::SetRecording(false);  // off, as in a fresh process; a case turns it on
        board::ResetRegisters();
        runner_ = capnode::g_run_board_command;
        rebuild_pause_ms_ = capnode::g_rebuild_pause_ms;  // a case may shorten it
        capnode::g_run_board_command = [](const char*) { return 0; };
        mpp::sim::ViSetInput(0, mpp::sim::ViInputInfo{1920, 1080, 30, false, true});
    }
    void TearDown() override {
        Stop();
        if (started_)
            Singleton<capnode::HimppMaster>::getInstance()->Release();
        if (rtsp_)
            crtsps_stop();
        mpp::sim::Reset();
        capnode::g_run_board_command = runner_;
        capnode::g_rebuild_pause_ms = rebuild_pause_ms_;
        if (!cwd_.empty() && chdir(cwd_.c_str()) != 0)
            ADD_FAILURE() << "back to " << cwd_;
    }

    // The settings (the extra lines before the base ones: the first line of
    // a key decides) and their loading into viParam and the globals; the
    // board id first, it selects board defaults.
    void Configure(const std::string& extra = "", const char* board = "BRD-40") {
        capnode::CopyText(capnode::hw_info_, board);
        DefaultSettings();
        WriteFile("/data/venc.ini", extra + kBaseSettings);
        Singleton<capnode::SoftwareConfig>::getInstance()->ReadConfig();
        capnode::para_init();
    }

    // The pipeline as start-up builds it, then as a captured signal leaves
    // it: the no-signal picture off, the input valid.
    void Start(bool rtsp = false) {
        auto master = Singleton<capnode::HimppMaster>::getInstance();
        if (rtsp) {
            ASSERT_EQ(crtsps_start(554, nullptr, nullptr), 0);
            rtsp_ = true;
        }
        capnode::InitHisiSysterm();
        started_ = true;
        master->DisableUserPic();
        capnode::vi_flag = 1;
        if (rtsp)
            capnode::OpenRtspStreams();
    }

    // A thread body with its argument (kept alive by the fixture).
    void Run(void* (*fn)(void*), int arg = 0) {
        args_.push_back(std::make_unique<int>(arg));
        int* a = args_.back().get();
        threads_.emplace_back([fn, a] { fn(a); });
    }
    // The frame-tick thread, up to its first tick: from then on the board's
    // driver stamps every captured picture with the tick's frame slot.
    void RunTicks() {
        capnode::glFrameID = -1;
        Run(capnode::GetTimeTick);
        ASSERT_TRUE(WaitUntil([] { return capnode::glFrameID >= 0; }, 10000));
    }
    // The capture thread and one push thread per stream.
    void RunVideo() {
        Run(capnode::mvideoproc);
        for (int i = 0; i < capnode::viParam.s32StreamCnt; ++i)
            Run(capnode::VencPushStream, i);
    }

    // Every run flag cleared (as the signal handler does), the servers that
    // block in a receive woken, every thread joined.
    void Stop() {
        capnode::ClearRunFlags();
        UdpPeer poke;
        for (int port : {12346, 19997, 54321, 49067})
            poke.SendTo("127.0.0.1", port, "stop!");
        for (std::thread& t : threads_)
            t.join();
        threads_.clear();
    }

    std::string cwd_;
    decltype(capnode::g_run_board_command) runner_ = nullptr;
    unsigned rebuild_pause_ms_ = 0;
    bool started_ = false;
    bool rtsp_ = false;
    std::vector<std::thread> threads_;
    std::vector<std::unique_ptr<int>> args_;
};

// Frames of a stream from its group (or a unicast receiver) until `count`
// frames were complete or the (scaled) time is up.
inline std::vector<StreamFrame> ReceiveFrames(UdpReceiver& rx, size_t count, int timeout_ms = 20000) {
    std::vector<StreamFrame> frames;
    StreamAssembler as;
    std::string pkt;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(nodetest::Scaled(timeout_ms));
    while (frames.size() < count && std::chrono::steady_clock::now() < until) {
        if (!rx.Receive(pkt, 200))
            continue;
        StreamFrame f;
        if (as.Add(pkt, &f))
            frames.push_back(f);
    }
    return frames;
}

}  // namespace captest
