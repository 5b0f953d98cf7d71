// Fixture of the JSON command tests: control texts run through the walk and
// the envelope as the control receive thread hands them over, replies read
// on a real UDP socket standing for the sender, settings read back from the
// settings store and the files under the sandbox's /data, and (for the
// commands that drive the media pipeline) the process's HimppMaster brought
// up on the media platform stand-in with its recorder on.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "node_test_util.h"
#include "board_sim.h"
#include "commandmap.h"
#include "global.h"
#include "hi35xx_comm_fun.h"
#include "himpp_master.h"
#include "mpp_sim.h"
#include "singleton.h"
#include "software_config.h"
#include "../../tests/fresh_state.h"

namespace avtest {

inline std::string AckOf(const std::string& function) {
    return "{\"Type\":\"ACK\",\"Function\":\"" + function + "\",\"Value\":0}";
}

// The error reply of the Function with its code.
inline std::string ErrorOf(const std::string& function, int code) {
    char value[16];
    std::snprintf(value, sizeof value, "0x1%05d", code);
    return "{\"Type\":\"ACK\",\"Function\":\"" + function + "\",\"Value\":\"" + value + "\"}";
}

}  // namespace avtest

class CommandTest : public ::testing::Test {
protected:
    // The process's command map as the program starts with it (a case
    // before leaves its own); the settings and avnode's globals are fresh
    // when the case starts and when it ends.
    void SetUp() override {
        std::snprintf(ControlPeer().gClientIP, sizeof ControlPeer().gClientIP, "127.0.0.1");
        ControlPeer().gClientPort = peer_.port();
        AudioMixer().g_vAudioMixWeight.assign(8, 1.0f);  // as the start-up sets them
        Cmd().Reset();
        PlatformState().hdmi_state = 0;
        mpp::sim::Reset();  // the platform at power-on, as a program finds it
        board::ResetRegisters();
    }
    // Nothing saved, no change counted and an auto-save thread that has
    // seen none (a write of a case's changes 2 to 4 s later would land in
    // the next case).
    void FreshMediaState() { Cmd().MediaState()->Restart(); }

    CommandMap& Cmd() { return *Singleton<CommandMap>::getInstance(); }
    SoftwareConfig& Cfg() { return *Singleton<SoftwareConfig>::getInstance(); }
    std::string Setting(int id) { return Cfg().GetConfig(id); }

    // One control text through the dispatch, then the change count, as the
    // control receive thread does it.
    void Send(const std::string& text) {
        JsonParse parse;
        parse.root_ = cJSON_Parse(text.c_str());
        ASSERT_NE(parse.root_, nullptr) << text;
        parse.ParsingJson(parse.root_);
        Cmd().AutoSaveCommandCnt();
        cJSON_Delete(parse.root_);
    }
    // {"Type":type,"Function":function,"Value":value}
    void Command(const std::string& function, const std::string& value, const std::string& type = "System") {
        Send("{\"Type\":\"" + type + "\",\"Function\":\"" + function + "\",\"Value\":" + value + "}");
    }

    // The replies that have arrived (handlers send before they return).
    std::vector<std::string> Replies() { return peer_.Drain(); }
    // Exactly one reply equal to the acknowledgement of the Function.
    void ExpectAck(const std::string& function) {
        std::vector<std::string> got = Replies();
        ASSERT_EQ(got.size(), 1u) << function;
        EXPECT_EQ(got[0], avtest::AckOf(function));
    }
    // Exactly one reply equal to the error reply of the Function (by
    // default that of a refused value).
    void ExpectError(const std::string& function, int code = 12) {
        std::vector<std::string> got = Replies();
        ASSERT_EQ(got.size(), 1u) << function;
        EXPECT_EQ(got[0], avtest::ErrorOf(function, code));
    }
    std::string Log() { return log_.Take(); }

    // The process's HimppMaster on the media platform stand-in, up as the
    // start-up brings it up (board BRD-40, output 1080P60).
    HimppMaster& BringUpMedia(int encoders = 1) {
        mpp::sim::Reset();
        mpp::sim::SetRecording(true);
        board::ResetRegisters();
        Settings().gVdecChnMax = 4;
        Settings().gVoChnMax = 1;
        HimppMaster& hm = *Singleton<HimppMaster>::getInstance();
        hm.SetHardwareInfo("BRD-40");
        unsigned rate = 0;
        hm.InitHimpp(&Pipeline().gVoSize, &rate, VO_OUTPUT_1080P60, hiSIZE_S{1920, 1080}, Settings().gVdecChnMax, 42, encoders);
        Pipeline().gDispFrmRt = static_cast<int>(rate);
        EXPECT_EQ(hm.AllModuleInit(static_cast<AIO_MODE_E>(6), static_cast<AIO_MODE_E>(6), AUDIO_SAMPLE_RATE_48000,
                                   VIDEO_MODE_FRAME, ROTATE_NONE, OUTPUT_MODEL_HDMI, HI_HDMI_VIDEO_MODE_RGB444,
                                   0x000000, 0x006020),
                  0);
        media_up_ = true;
        return hm;
    }
    void TearDown() override {
        Cmd().ReleaseSignals();
        Cmd().MediaState()->StopThread();  // the next case starts a fresh one
        if (media_up_) Singleton<HimppMaster>::getInstance()->Destroy();
    }

    avtest::FreshGlobalsAround fresh_;
    avtest::LogCapture log_;
    avtest::UdpPeer peer_;
    bool media_up_ = false;
};
