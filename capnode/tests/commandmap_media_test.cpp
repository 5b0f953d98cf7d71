// capnode's JSON commands that change the running pipeline: encoders,
// audio, stream targets, snapshots, loop-out, crop and overlay. The
// pipeline runs in the test's process on the media-platform stand-in; the
// commands come as UDP datagrams through the control front-end; what they
// change is read from the stand-in's channels, the stream packets on eth0,
// the RTSP server (ffprobe) and the settings files.
#include <gtest/gtest.h>

#include "slow_machine.h"
#include "command_fixture.h"
#include "elog.h"
#include "hi35xx_comm_fun.h"
#include "input_monitor.h"
#include "mpp.h"

using namespace captest;

namespace {

// Sends JSON commands to a live pipeline and compares the replies, the stored settings and the
// running state that follow. Each test sets its starting settings with Control and then calls
// Start; RunVideo or Run(audioproc) is added where a test needs pictures or sound to flow.
// RepliesTo carries the commands and returns the replies, so an empty list means the command went
// unanswered. Stored and running values are checked apart, because several commands change one and
// leave the other. The pipeline state is global: flags are cleared before the command they watch,
// and table rows start from what earlier rows left behind.
std::string Probe(const std::string& url) {
    // Error text is merged into the result, so a failed probe shows up as text in which the
    // expected lines are not found. The output is one key=value per line, and the callers match
    // several neighbouring lines in one string, so the order of the entries matters to them.
    return Shell("ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name,width,height,sample_rate "
                 "-of default=noprint_wrappers=1 " + url + " 2>&1");
}

// EXPECT is used rather than ASSERT because a fatal assertion cannot return from a function that
// yields a value. If the query fails, the caller gets the zeroed structure and its own comparisons
// run against zeros.
VENC_CHN_ATTR_S EncoderAttr(int chn) {
    VENC_CHN_ATTR_S a{};
    EXPECT_EQ(HI_MPI_VENC_GetChnAttr(chn, &a), HI_SUCCESS) << chn;
    return a;
}

// Matches the whole name, so a call whose name merely starts the same is not counted.
int Count(const std::vector<mpp::sim::Call>& calls, const std::string& name) {
    int n = 0;
    for (const auto& c : calls)
        n += c.name == name;
    return n;
}

// The restart of a stream: a run of key frames (GOP 1) soon after the
// command (the frames the encoder held before it come first).
bool HasKeyFrameRun(const std::vector<StreamFrame>& frames) {
    int run = 0;
    for (const StreamFrame& f : frames) {
        // Bit 0 of the flags marks a key frame, and an ordinary frame sets the run back to 0.
        // Flags of 1, 0, 1, 1, 1 give runs of 1, 0, 1, 2, 3 and so count as a restart, while the
        // regular key frame of a longer GOP stands alone and does not. Fewer than three frames can
        // never pass.
        run = (f.head.flags & 1) ? run + 1 : 0;
        if (run == 3)
            return true;
    }
    return false;
}

// ---- Encoder commands ----------------------------------------------------------------------

using EncoderCommands = CommandTest;

TEST_F(EncoderCommands, SetVencRebuildsTheStreamWithTheNewCodecAndSize) {
    Control();
    Start(true);
    RunVideo();
    // Fixes the starting point: H.264 at 320x180. Without it the probes after the command could
    // not show that the codec and size really changed.
    ASSERT_TRUE(Contains(Probe("rtsp://10.77.0.2:554/0"), "codec_name=h264\nwidth=320\nheight=180\n"));
    EXPECT_EQ(RepliesTo("{\"Function\":\"setVenc\",\"Value\":{\"channel\":\"chn0\",\"name\":\"main\","
                        "\"venc_type\":265,\"venc_w\":640,\"venc_h\":360,\"gop\":12,\"venc_dstframerate\":60,"
                        "\"bit_rate\":2000,\"venc_enable\":0}}"),
              std::vector<std::string>{Ack("setVenc")});
    // The store keeps what was asked for, including the 60 frames a second that the input cannot
    // deliver; the limit shows up in the encoder alone, further down.
    for (const auto& kv : std::vector<std::pair<const char*, const char*>>{{"kChn0_M_VENC_Type", "265"},
                                                                          {"kChn0_M_VENC_W", "640"},
                                                                          {"kChn0_M_Gop", "12"},
                                                                          {"kChn0_M_DstFrmRate", "60"},
                                                                          {"kChn0_S1_VENC_En", "0"}})
        EXPECT_EQ(FileValue("/data/venc.ini", kv.first), kv.second) << kv.first;
    const VENC_CHN_ATTR_S a = EncoderAttr(0);
    // The codec type is compared along with the size because the size fields sit in a union:
    // reading the H.265 member means something only when the type is H.265.
    EXPECT_EQ(a.stVeAttr.enType, PT_H265);
    EXPECT_EQ(a.stVeAttr.stAttrH265e.u32PicWidth, 640u);
    EXPECT_EQ(a.stRcAttr.stAttrCbr.u32Gop, 12u);
    EXPECT_EQ(a.stRcAttr.stAttrCbr.fr32DstFrmRate, 30u);  // limited to the input's 30
    EXPECT_EQ(capnode::v_type[0], 2);
    EXPECT_TRUE(capnode::l_startloop);
    EXPECT_TRUE(Contains(Probe("rtsp://10.77.0.2:554/0"), "codec_name=hevc\nwidth=640\nheight=360\n"));
    // The command named the main stream, yet the rebuild takes down the sub stream as well, so its
    // RTSP session has to come back with its own size unchanged.
    EXPECT_TRUE(Contains(Probe("rtsp://10.77.0.2:554/1"), "codec_name=hevc\nwidth=256\nheight=144\n"));
}

// Covers what setVenc does with sizes it cannot use as given, with stream names it does not know,
// and with a channel that is the camera's, is left out or is not text.
TEST_F(EncoderCommands, SetVencSizeRulesChannelsAndNames) {
    Control();
    Start(true);
    StdoutCapture out;
    // The main stream is held to the capture size; sub streams are not.
    RepliesTo("{\"Function\":\"setVenc\",\"Value\":{\"channel\":\"chn0\",\"name\":\"main\",\"venc_w\":3840,"
              "\"venc_h\":-5}}");
    // Stored and running widths part here: 3840 is stored as sent, while the encoder gets the
    // smaller of 3840 and the 1920 capture width. The height of -5 is refused by itself and leaves
    // 180 in place, so one bad value does not undo its neighbour.
    EXPECT_EQ(FileValue("/data/venc.ini", "kChn0_M_VENC_W"), "3840");
    EXPECT_EQ(FileValue("/data/venc.ini", "kChn0_M_VENC_H"), "180");
    EXPECT_EQ(EncoderAttr(0).stVeAttr.stAttrH264e.u32PicWidth, 1920u);
    RepliesTo("{\"Function\":\"setVenc\",\"Value\":{\"channel\":\"chn0\",\"name\":\"sub0\",\"venc_w\":0,"
              "\"venc_h\":-2,\"venc_same_as_input\":0}}");
    EXPECT_EQ(FileValue("/data/venc.ini", "kChn0_S0_VENC_W"), "256");
    EXPECT_EQ(FileValue("/data/venc.ini", "kChn0_S0_VENC_H"), "144");  // a size below 64 is refused
    // Another name: nothing stored, the streams are rebuilt all the same.
    const size_t destroyed = out.Text().find("himpp venc module destroy succeed!");
    // An unknown stream name is still acknowledged as a success; the error appears on the standard
    // output alone.
    EXPECT_EQ(RepliesTo("{\"Function\":\"setVenc\",\"Value\":{\"channel\":\"chn0\",\"name\":\"sub9\",\"gop\":3}}"),
              std::vector<std::string>{Ack("setVenc")});
    EXPECT_TRUE(Contains(out.Text(), "set venc failed:name error"));
    EXPECT_NE(out.Text().rfind("himpp venc module destroy succeed!"), destroyed);
    // The camera's channel: stored only. No channel: nothing at all.
    const std::string before = out.Text();
    // The reply carries the error value because of the height of 0, but the bit rate in the same
    // command is stored all the same. A refusal is therefore per value, not per command.
    EXPECT_EQ(RepliesTo("{\"Function\":\"setVenc\",\"Value\":{\"channel\":\"UVC\",\"name\":\"sub0\",\"venc_h\":0,"
                        "\"bit_rate\":900}}"),
              std::vector<std::string>{Ack("setVenc", capnode::kAckErrValue)});
    EXPECT_EQ(FileValue("/data/venc.ini", "kUVC_S0_BitRate"), "900");
    EXPECT_EQ(FileValue("/data/venc.ini", "kUVC_S0_VENC_H"), "540");
    EXPECT_TRUE(RepliesTo("{\"Function\":\"setVenc\",\"Value\":{\"name\":\"main\",\"gop\":3}}").empty());
    // A channel given as a number is treated like one that was left out: no reply and no rebuild.
    EXPECT_TRUE(RepliesTo("{\"Function\":\"setVenc\",\"Value\":{\"channel\":1,\"name\":\"main\"}}").empty());
    // Cuts off the output printed before the camera command, so the rebuilds of the earlier
    // commands cannot be mistaken for a new one.
    EXPECT_FALSE(Contains(out.Text().substr(before.size()), "himpp venc module destroy succeed!"));
    // A GOP of 3 was sent twice, once under an unknown name and once without a channel. The stored
    // 10 shows that neither reached the main stream.
    EXPECT_EQ(FileValue("/data/venc.ini", "kChn0_M_Gop"), "10");
}

// Three settings meet here: a main stream that follows the input, a crop smaller than that input,
// and a third stream that is running when the command switches it off.
TEST_F(EncoderCommands, StreamsFollowingTheInputAndTheStreamCount) {
    Control("kChn0_M_VENC_SAME_INPUT=1\nkChn0_S1_VENC_En=1\nkChn0_VI_Crop_Enable=1\nkChn0_VI_Width=1280\n"
            "kChn0_VI_Height=720\nkChn0_M_DstFrmRate=60\n");
    Start(true);
    // The third stream has to be running first, or the checks on encoder 2 below would have
    // nothing to look at.
    ASSERT_EQ(capnode::viParam.s32StreamCnt, 3);
    // The command addresses sub1, yet the main stream's settings are brought into line with the
    // input too, since the rebuild covers the streams together.
    EXPECT_EQ(RepliesTo("{\"Function\":\"setVenc\",\"Value\":{\"channel\":\"chn0\",\"name\":\"sub1\","
                        "\"venc_enable\":0,\"venc_w\":320,\"venc_h\":180}}"),
              std::vector<std::string>{Ack("setVenc")});
    // The main stream follows the input in its settings, the crop in its encoder.
    EXPECT_EQ(FileValue("/data/venc.ini", "kChn0_M_VENC_W"), "1920");
    EXPECT_EQ(FileValue("/data/venc.ini", "kChn0_M_VENC_H"), "1080");
    // A stream that follows the input has its stored rate lowered as well, from 60 to 30. A stream
    // with its own settings keeps the stored 60 and is limited in the encoder alone.
    EXPECT_EQ(FileValue("/data/venc.ini", "kChn0_M_DstFrmRate"), "30");
    EXPECT_EQ(EncoderAttr(0).stVeAttr.stAttrH264e.u32PicWidth, 1280u);
    EXPECT_EQ(EncoderAttr(0).stVeAttr.stAttrH264e.u32PicHeight, 720u);
    // Stream 2 is switched off for the next start only.
    EXPECT_EQ(FileValue("/data/venc.ini", "kChn0_S1_VENC_En"), "0");
    // The new width arrives although the same command switches the stream off, which shows that
    // encoder 2 was rebuilt and not dropped.
    EXPECT_EQ(EncoderAttr(2).stVeAttr.stAttrH264e.u32PicWidth, 320u);
    EXPECT_GE(capnode::g_stream[2], 0);
}

TEST_F(EncoderCommands, SetGopAndInsertIdrAnswerNothing) {
    Control();
    Start();
    // The value is a channel number, not a GOP length: 0 picks encoder 0, whose GOP becomes 1,
    // while encoder 1 stays at 10.
    EXPECT_TRUE(RepliesTo("{\"Function\":\"setGop\",\"Value\":0}").empty());
    EXPECT_EQ(EncoderAttr(0).stRcAttr.stAttrCbr.u32Gop, 1u);
    EXPECT_EQ(EncoderAttr(1).stRcAttr.stAttrCbr.u32Gop, 10u);
    mpp::sim::SetRecording(true);
    // Recording began just before this batch, so the count below covers these three datagrams
    // alone. Of the number and the text form of insertIDR, a single request may reach the encoder.
    EXPECT_TRUE(RepliesTo(std::vector<std::string>{"{\"Function\":\"insertIDR\",\"Value\":1}",
                                                   "{\"Function\":\"insertIDR\",\"Value\":\"1\"}",
                                                   "{\"Function\":\"setGop\",\"Value\":\"0\"}"})
                    .empty());
    EXPECT_EQ(Count(mpp::sim::Calls(), "HI_MPI_VENC_RequestIDR"), 1);
    EXPECT_EQ(EncoderAttr(0).stRcAttr.stAttrCbr.u32Gop, 1u);
    // A channel that does not exist: refused, still no reply.
    StdoutCapture out;
    // With no reply to look at, the printed error is the one sign that the command arrived and was
    // refused; the capture therefore starts before the command is sent.
    EXPECT_TRUE(RepliesTo("{\"Function\":\"setGop\",\"Value\":9}").empty());
    EXPECT_TRUE(Contains(out.Text(), "set chn 9 gop error:"));
}

// Values outside their key's range: refused with the error reply, the
// stored and running values kept, the streams still flowing.
TEST_F(EncoderCommands, OutOfRangeValuesAreRefusedAndTheStreamsFlowOn) {
    // The overlay and the snapshots are switched on so that a refused setOsd or setSnap has
    // something running that it could disturb.
    Control("kChn0_Osd_Enable=1\nkChn0_SnapEnable=1\n");
    Start();
    RunVideo();
    UdpReceiver main(6000, "224.1.2.1");
    UdpReceiver sub(6002, "224.1.2.2");
    // Each row sends a value its command must refuse and names a stored setting that has to
    // survive. The kept number is the one in force before the command: a type of 264 is refused
    // and 96 stays, although 265 is accepted elsewhere. Not each number out of range ends this
    // way: setSnap refuses a width of 100000 but cuts a snap_len of 100000 down to its limit.
    struct Case {
        const char* function;
        const char* value;
        const char* key;  // the setting that stays
        const char* kept;
    } cases[] = {
        {"setOsd", "{\"osd_size\":100000}", "kChn0_Osd_Size", "60"},
        {"setOsd", "{\"osd_size\":30000,\"osd_x\":-5}", "kChn0_Osd_X", "50"},
        {"setMulticast", "{\"channel\":\"chn0\",\"name\":\"main\",\"mcast_num\":100000}", "kChn0_M_McastNum", "1"},
        {"setVenc", "{\"channel\":\"chn0\",\"name\":\"sub0\",\"venc_h\":-4}", "kChn0_S0_VENC_H", "144"},
        {"setVenc", "{\"channel\":\"chn0\",\"name\":\"main\",\"venc_type\":264}", "kChn0_M_VENC_Type", "96"},
        {"setSnap", "{\"channel\":\"chn0\",\"snap_w\":100000}", "kChn0_Snap_W", "320"},
        {"setVo", "{\"luma\":1000}", "kLuma", "50"},
    };
    // The rows share one pipeline, so a stream stopped by one refusal would also fail the rows
    // after it. The message with each check names the value that was sent.
    for (const Case& c : cases) {
        EXPECT_EQ(RepliesTo(std::string("{\"Function\":\"") + c.function + "\",\"Value\":" + c.value + "}"),
                  std::vector<std::string>{Ack(c.function, capnode::kAckErrValue)})
            << c.value;
        EXPECT_EQ(FileValue("/data/venc.ini", c.key), c.kept) << c.value;
        EXPECT_TRUE(capnode::l_startloop) << c.value;
        EXPECT_EQ(capnode::snap_running.load(), 1) << c.value;
        // A set loop flag alone would not prove that pictures still leave the node, so frames of
        // both streams are read from the network after each refusal.
        EXPECT_EQ(ReceiveFrames(main, 3).size(), 3u) << c.value;
        EXPECT_EQ(ReceiveFrames(sub, 3).size(), 3u) << c.value;
    }
    // The loop compared the settings file; these lines compare the values the pipeline runs with,
    // which a refused command could have changed without saving them.
    const auto& p = capnode::viParam;
    EXPECT_EQ(p.s32McastNum[0], 1);
    EXPECT_EQ(p.s32OsdX, 50);
    EXPECT_EQ(p.s32SnapW, 320);
    EXPECT_EQ(p.s32PayLoad[0], 96);
    EXPECT_EQ(EncoderAttr(1).stVeAttr.stAttrH265e.u32PicHeight, 144u);
}

// setVenc rebuilds racing the input monitor's rebuilds for new timings,
// round after round, both set off at once: they take turns on one lock, so
// after every round each encoder runs at the rate its stream is configured
// to, held to the input's, and the streams flow.
TEST_F(EncoderCommands, CommandAndInputRebuildsRacingLeaveTheConfiguredRates) {
    capnode::g_rebuild_pause_ms = 5;
    Control();
    Start();
    RunVideo();
    // Reports are handed to the monitor directly by the test, which lets each round start a
    // rebuild at a chosen moment.
    capnode::InputMonitor monitor(*Singleton<capnode::HimppMaster>::getInstance(), false);
    const auto& p = capnode::viParam;
    for (int round = 0; round < 12; ++round) {
        // Periods of 2 and 3 bring up each pairing of input and sub rate within six rounds. Round
        // 0 has an input of 60 and a sub rate of 50, so the sub stream runs at 50; round 3 has an
        // input of 30 and a sub rate of 50, so it is held to 30.
        const int input = round % 2 ? 30 : 60, sub_rate = round % 3 ? 25 : 50;
        // The thread uses the round's variables by reference, so it has to be joined before the
        // round ends. Until then only non-fatal checks are allowed: an ASSERT would return with
        // the thread still joinable, and destroying it in that state terminates the program.
        std::thread report([&] { monitor.HandleReport(msg_struct{1920, 1080, input, 0, 0, 48000}); });
        EXPECT_EQ(RepliesTo("{\"Function\":\"setVenc\",\"Value\":{\"channel\":\"chn0\",\"name\":\"sub0\","
                            "\"venc_dstframerate\":" + std::to_string(sub_rate) + "}}"),
                  std::vector<std::string>{Ack("setVenc")})
            << round;
        report.join();
        ASSERT_EQ(p.u32ViFrmRate, input) << round;
        // The expected rates do not depend on which rebuild came first. Main stays at 30 with
        // either input, and sub follows this round's command, because the later rebuild has to
        // start from the configured rates.
        const int configured[2] = {30, sub_rate};  // main as stored at the start
        for (int chn = 0; chn < 2; ++chn) {
            VENC_FRAME_RATE_S rate{};
            ASSERT_EQ(HI_MPI_VENC_GetFrameRate(chn, &rate), HI_SUCCESS) << round << " " << chn;
            // The source rate must follow the input too. If a rebuild left the old one behind, the
            // encoder would thin out frames by the wrong ratio even with a correct target rate.
            EXPECT_EQ(rate.s32SrcFrmRate, input) << round << " " << chn;
            EXPECT_EQ(rate.s32DstFrmRate, std::min(configured[chn], input)) << round << " " << chn;
            EXPECT_EQ(p.s32DstFrmRate[chn], std::min(configured[chn], input)) << round << " " << chn;
        }
        EXPECT_TRUE(capnode::l_startloop) << round;
    }
    // The rounds changed rates only, so the sizes must be those of the start; a mix-up of two
    // interleaved rebuilds could show here.
    EXPECT_EQ(EncoderAttr(0).stVeAttr.stAttrH264e.u32PicWidth, 320u);
    EXPECT_EQ(EncoderAttr(1).stVeAttr.stAttrH265e.u32PicWidth, 256u);
    UdpReceiver main(6000, "224.1.2.1"), sub(6002, "224.1.2.2");
    EXPECT_EQ(ReceiveFrames(main, 3).size(), 3u);
    EXPECT_EQ(ReceiveFrames(sub, 3).size(), 3u);
}

// ---- Audio commands ------------------------------------------------------------------------

using AudioCommands = CommandTest;

// Changing the coding affects the RTSP session as well as the capture, since the session describes
// its audio to the client. The test therefore checks the running audio values and also what a
// client is told.
TEST_F(AudioCommands, SetAudioRestartsAudioAndRtspWithTheNewCoding) {
    Control();
    Start(true);
    RunVideo();
    Run(capnode::audioproc);
    EXPECT_EQ(RepliesTo("{\"Function\":\"setAudio\",\"Value\":{\"ai_codformat\":1,\"ai_sprate\":8000,"
                        "\"ao_mode\":\"HDMI\",\"ai_volume\":20}}"),
              std::vector<std::string>{Ack("setAudio")});
    EXPECT_EQ(FileValue("/data/venc.ini", "kAiSampleRate"), "8000");
    // The command's coding number and the internal type differ: an ai_codformat of 1 ends up as an
    // a_type of 2, which the probe below reports as A-law.
    EXPECT_EQ(capnode::a_type, 2);
    EXPECT_EQ(capnode::ao_set.load(), 0);
    EXPECT_EQ(capnode::viParam.s32AiVolume, 20);
    EXPECT_TRUE(capnode::audio_loop);
    const std::string probe = Probe("rtsp://10.77.0.2:554/0");
    EXPECT_TRUE(Contains(probe, "codec_name=pcm_alaw\nsample_rate=8000")) << probe;
    // The same probe must still list the video, because the restarted session has to offer both
    // tracks again.
    EXPECT_TRUE(Contains(probe, "codec_name=h264\nwidth=320")) << probe;
}

// Runs one pipeline through several boards. Which input number a name gives, and whether a switch
// line has to be set, depends on the board name at the time of the command.
TEST_F(AudioCommands, SampleRatesAndInputsByBoard) {
    // The order of the rows matters, since a key left out keeps its last value. The final row
    // sends a rate of 12000 alone: it is accepted because the row before it chose coding 1, and it
    // still expects input 2 because that row also chose I2S. With coding 0 in the second row, 8000
    // is not taken and 48000 stays.
    struct Case {
        const char* board;
        const char* value;
        const char* rate;
        // The number expected for the chosen input. The same name can differ by board: "3.5mm"
        // gives 0 on BRD-05 but 1 on BRD-53.
        int audio_set;
        const char* line;  // the switch-line command, or ""
    } cases[] = {
        {"BRD-40", "{\"ai_sprate\":96000}", "48000", 1, ""},
        {"BRD-40", "{\"ai_sprate\":8000,\"ai_codformat\":0}", "48000", 1, ""},
        {"BRD-40", "{\"ai_mode\":\"line\"}", "48000", 5, ""},
        {"BRD-05", "{\"ai_mode\":\"3.5mm\"}", "48000", 0, "/home/public/gpio 13_6 out low\n"},
        {"BRD-06", "{\"ai_mode\":\"HDMI\"}", "48000", 0, "/home/public/gpio 13_6 out high\n"},
        {"BRD-53", "{\"ai_mode\":\"3.5mm\"}", "48000", 1, "echo 1 > /sys/class/gpio/gpio34/value\n"},
        {"BRD-53", "{\"ai_mode\":\"HDMI\",\"ao_mode\":\"I2S\"}", "48000", 0, "echo 0 > /sys/class/gpio/gpio34/value\n"},
        {"BRD-40", "{\"ai_sprate\":22050,\"ai_codformat\":1,\"ai_mode\":\"I2S\"}", "22050", 2, ""},
        {"BRD-40", "{\"ai_sprate\":12000}", "12000", 2, ""},  // G.711 keeps the low rates
    };
    Control();
    Start(true);
    for (const Case& c : cases) {
        capnode::CopyText(capnode::hw_info_, c.board);
        // Starts each row from 1 because "HDMI" as an output would give 0, so a wrong change
        // becomes visible.
        capnode::ao_set = 1;
        EXPECT_EQ(RepliesTo(std::string("{\"Function\":\"setAudio\",\"Value\":") + c.value + "}"),
                  std::vector<std::string>{Ack("setAudio")})
            << c.value;
        EXPECT_EQ(FileValue("/data/venc.ini", "kAiSampleRate"), c.rate) << c.value;
        EXPECT_EQ(capnode::audio_set.load(), c.audio_set) << c.board << c.value;
        EXPECT_EQ(capnode::ao_set.load(), 1) << c.value;  // "I2S" is no output: unchanged
        const auto cmds = ShellLog::Get().Commands();
        if (*c.line) {
            EXPECT_EQ(cmds, std::vector<std::string>{c.line}) << c.board << c.value;
        } else {
            EXPECT_TRUE(cmds.empty()) << c.board << c.value;
        }
        // Empties the log so that the next row sees its own switch command alone. The first row
        // has no such clearing before it and expects an empty log, so start-up must not have
        // logged a command either.
        ShellLog::Get().Clear();
    }
}

// An input the board lacks pauses the audio; a valid one brings it back.
TEST_F(AudioCommands, AnInputTheBoardLacksDoesNotEndTheAudio) {
    Control("kAnalog_Au_McastEnable=1\nkAnalog_Au_McastIp=224.1.2.9\nkAnalog_Au_McastPort=6100\n");
    Start();
    Run(capnode::audioproc);
    UdpReceiver audio(6100, "224.1.2.9");
    std::string pkt;
    // Proves that audio is being sent before the input is changed; otherwise the silence checked
    // later would mean nothing.
    ASSERT_TRUE(audio.Receive(pkt, 5000));
    EXPECT_EQ(RepliesTo("{\"Function\":\"setAudio\",\"Value\":{\"ai_mode\":\"line\"}}"),
              std::vector<std::string>{Ack("setAudio")});
    // Packets already on their way are read off first. The loop stops at the first gap of 100 ms
    // and gives up after 50 packets, so audio that never stops fails the next check instead of
    // hanging the test.
    for (int i = 0; i < 50 && audio.Receive(pkt, 100); ++i) {
    }
    EXPECT_FALSE(audio.Receive(pkt, 1500));
    // The audio work has to stay alive while it is silent, because the next command can bring the
    // sound back only if something is still there to act on it.
    EXPECT_TRUE(capnode::audio_running);
    EXPECT_EQ(RepliesTo("{\"Function\":\"setAudio\",\"Value\":{\"ai_mode\":\"3.5mm\"}}"),
              std::vector<std::string>{Ack("setAudio")});
    EXPECT_TRUE(audio.Receive(pkt, 5000));
}

// Each input name has stored settings of its own, but there is one running audio target. A command
// for any of the known names used here changes that target, whichever input the audio comes from.
TEST_F(AudioCommands, MulticastTargetAndLevelReport) {
    Control("kAnalog_Au_McastEnable=1\nkAnalog_Au_McastIp=224.1.2.9\nkAnalog_Au_McastPort=6100\n");
    Start();
    Run(capnode::audioproc);
    auto& p = capnode::viParam;
    ASSERT_STREQ(p.szAuMcastIp, "224.1.2.9");
    ASSERT_EQ(p.s32AuMcastEnable, 1);
    const std::string au = "{\"Function\":\"setAuMulticast\",\"Value\":";
    // Stop now, not stored; a run-time on takes the stored switch.
    EXPECT_EQ(RepliesTo(au + "{\"name\":\"3.5mm\",\"cmd_frome\":\"nspc\",\"mcast_enable\":0}}"),
              std::vector<std::string>{Ack("setAuMulticast")});
    EXPECT_EQ(p.s32AuMcastEnable, 0);
    EXPECT_EQ(FileValue("/data/venc.ini", "kAnalog_Au_McastEnable"), "1");
    // Switching on at run time succeeds here because the stored switch is still 1; the stop before
    // it left the file alone.
    RepliesTo(au + "{\"name\":\"3.5mm\",\"cmd_frome\":\"nspc\",\"mcast_enable\":1}}");
    EXPECT_EQ(p.s32AuMcastEnable, 1);
    // The same group does not ask the sender to re-join; another does.
    capnode::Amcast_ship = false;
    // The address equals the running one, so only the port and the switch change and the flag
    // cleared above has to stay false.
    RepliesTo(au + "{\"name\":\"hdmi0\",\"mcast_ip\":\"224.1.2.9\",\"mcast_port\":6102,\"mcast_enable\":0}}");
    EXPECT_FALSE(capnode::Amcast_ship);
    EXPECT_EQ(p.s32AuMcastPort, 6102);
    EXPECT_EQ(p.s32AuMcastEnable, 0);
    // Only the address is sent, so the port stays 6102, as the check after the refused commands
    // confirms.
    RepliesTo(au + "{\"name\":\"I2S\",\"mcast_ip\":\"224.1.2.10\"}}");
    EXPECT_TRUE(capnode::Amcast_ship);
    EXPECT_STREQ(p.szAuMcastIp, "224.1.2.10");
    // A group text longer than its field, and an unknown input: nothing changes.
    RepliesTo(au + "{\"name\":\"I2S\",\"mcast_ip\":\"224.001.002.0010.junk\"}}");
    // An unknown input name is acknowledged like a valid one. That the command had no effect can
    // be seen only from the unchanged port.
    EXPECT_EQ(RepliesTo(au + "{\"name\":\"spdif\",\"mcast_port\":1}}"), std::vector<std::string>{Ack("setAuMulticast")});
    EXPECT_STREQ(p.szAuMcastIp, "224.1.2.10");
    EXPECT_EQ(FileValue("/data/venc.ini", "kI2s_Au_McastIp"), "224.1.2.10");
    EXPECT_EQ(p.s32AuMcastPort, 6102);

    // A period of 0: exactly one level report.
    UdpPeer report(kNode);
    // The report goes to whatever port the receiving socket was given, so the number is put into
    // the command at run time and later compared with the stored one.
    EXPECT_EQ(RepliesTo("{\"Function\":\"AudioReadBack\",\"Value\":{\"rback_ip\":\"10.77.0.2\",\"rback_port\":" +
                        std::to_string(report.port()) + ",\"reply_time\":0,\"rback_enable\":1}}"),
              std::vector<std::string>{Ack("AudioReadBack")});
    std::string d;
    ASSERT_TRUE(report.Receive(d, 3000));
    EXPECT_EQ(d.compare(0, 11, "{GetAoData;"), 0) << d;
    // A second of silence after the first report separates a period of 0, meaning a single report,
    // from one that repeats quickly.
    EXPECT_FALSE(report.Receive(d, 1000)) << d;
    EXPECT_EQ(FileValue("/data/venc.ini", "kChn0_A_RBackPort"), std::to_string(report.port()));
    // A period of 500 ms: reports that far apart in captured audio (the
    // audio clock of the stand-in runs in real time; the mean of several).
    if (nodetest::UnderUserEmulator())
        GTEST_SKIP() << "under qemu-user the audio work runs slower than real time: the period is checked on the host";
    // The period and the switch are sent apart, and neither command repeats the target: the
    // reports must still go to the address and port stored by the earlier command.
    RepliesTo("{\"Function\":\"AudioReadBack\",\"Value\":{\"reply_time\":500}}");
    RepliesTo("{\"Function\":\"AudioReadBack\",\"Value\":{\"rback_enable\":1}}");
    ASSERT_TRUE(report.Receive(d, 3000));
    // The clock starts at the first report, so the time needed to switch reporting on is left out.
    // Six more reports close six intervals: 3.0 s in total gives a mean of 0.5 s.
    const auto first = std::chrono::steady_clock::now();
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(report.Receive(d, 3000));
    const double mean = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count() / 6;
    // Audio frames that a busy machine hands over late come in a burst, so
    // the lower bound leaves room; above 0.6 s is the period computed wrongly.
    EXPECT_GT(mean, 0.35);
    EXPECT_LT(mean, 0.60);
}

// ---- Stream targets ------------------------------------------------------------------------

using StreamCommands = CommandTest;

TEST_F(StreamCommands, NewGroupTakesTheStreamFromAKeyFrame) {
    Control();
    Start();
    RunVideo();
    // The receiver listens before the command is sent, so it does not miss the first packets for
    // the new group.
    UdpReceiver moved(6020, "224.1.2.7");
    EXPECT_EQ(RepliesTo("{\"Function\":\"setMulticast\",\"Value\":{\"channel\":\"chn0\",\"name\":\"main\","
                        "\"mcast_ip\":\"224.1.2.7\",\"mcast_port\":6020,\"mcast_num\":1,\"mcast_len\":7}}"),
              std::vector<std::string>{Ack("setMulticast")});
    // Eight frames leave room for up to five that the encoder still held, followed by the three
    // key frames in a row that mark a restart.
    const auto frames = ReceiveFrames(moved, 8);
    // Fatal, because the first frame is read below and an empty list has none.
    ASSERT_EQ(frames.size(), 8u);
    EXPECT_TRUE(HasKeyFrameRun(frames)) << "the restart brings key frames at once";
    EXPECT_EQ(frames[0].head.width, 320);
    EXPECT_EQ(FileValue("/data/venc.ini", "kChn0_M_McastIp"), "224.1.2.7");
    EXPECT_EQ(FileValue("/data/venc.ini", "kChn0_M_McastLen"), "7");
    EXPECT_STREQ(capnode::viParam.szMcastIp[0], "224.1.2.7");
}

TEST_F(StreamCommands, SwitchesBySourceAndRunTimeOnly) {
    Control();
    Start();
    auto& p = capnode::viParam;
    const std::string mc = "{\"Function\":\"setMulticast\",\"Value\":{\"channel\":\"chn0\",\"name\":\"main\",";
    // The rows are one sequence, each starting from the switches the last one left. After the
    // second row both are 0, so a run-time "on" in the third changes nothing; the fourth has no
    // "nspc" mark and sets both; the fifth stops the stream but leaves the stored 1, which lets
    // the last row switch it on again. The value texts also close the braces opened by the common
    // prefix.
    struct Case {
        std::string value;
        int runtime;
        const char* stored;
    } cases[] = {
        {"\"mcast_enable\":0,\"source_ip\":\"224.9.9.9\"}}", 1, "1"},  // not our group: ignored
        {"\"mcast_enable\":0,\"source_ip\":\"224.1.2.1\"}}", 0, "0"},
        {"\"mcast_enable\":1,\"cmd_frome\":\"nspc\"}}", 0, "0"},  // the stored switch is off
        {"\"mcast_enable\":1}}", 1, "1"},
        {"\"mcast_enable\":0,\"cmd_frome\":\"nspc\"}}", 0, "1"},
        {"\"mcast_enable\":2,\"cmd_frome\":\"nspc\"}}", 1, "1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RepliesTo(mc + c.value), std::vector<std::string>{Ack("setMulticast")}) << c.value;
        EXPECT_EQ(p.s32McastEnable[0], c.runtime) << c.value;
        EXPECT_EQ(FileValue("/data/venc.ini", "kChn0_M_McastEnable"), c.stored) << c.value;
    }
    // Switching on restarts the stream with key frames.
    EXPECT_EQ(EncoderAttr(0).stRcAttr.stAttrCbr.u32Gop, 1u);
    StdoutCapture out;
    // Cleared by hand so that a true value afterwards can only come from the new group sent to
    // sub0.
    capnode::mcast_ship[1] = false;
    // Four datagrams and four acknowledgements, including those for an unknown name and for a
    // command with no channel. setVenc and setSnap differ here: they leave a command without a
    // channel unanswered.
    EXPECT_EQ(RepliesTo(std::vector<std::string>{
                  "{\"Function\":\"setMulticast\",\"Value\":{\"channel\":\"chn0\",\"name\":\"sub0\","
                  "\"mcast_ip\":\"224.1.2.12\",\"mcast_port\":\"6\"}}",
                  "{\"Function\":\"setMulticast\",\"Value\":{\"channel\":\"chn0\",\"name\":\"sub5\"}}",
                  "{\"Function\":\"setMulticast\",\"Value\":{\"name\":\"main\",\"mcast_enable\":0}}",
                  "{\"Function\":\"setMulticast\",\"Value\":{\"channel\":\"uvc\",\"name\":\"main\","
                  "\"mcast_enable\":1,\"mcast_ip\":\"224.1.3.1\"}}"}),
              std::vector<std::string>(4, Ack("setMulticast")));
    EXPECT_TRUE(capnode::mcast_ship[1]);
    EXPECT_EQ(EncoderAttr(1).stRcAttr.stAttrCbr.u32Gop, 1u);
    EXPECT_EQ(p.s32McastPort[1], 6002);  // a text port is not a number
    EXPECT_TRUE(Contains(out.Text(), "set mcast failed:name error"));
    EXPECT_EQ(FileValue("/data/venc.ini", "kUVC_M_McastIpAddr"), "224.1.3.1");
    EXPECT_EQ(FileValue("/data/venc.ini", "kUVC_M_McastEnable"), "1");
    // The command without a channel asked for the main stream to be switched off; it was
    // acknowledged, but the stream has to stay on.
    EXPECT_EQ(p.s32McastEnable[0], 1);
}

// A connect command names a source and a group. When the source is this node, its main stream
// moves to the group; when it is another node and the group is the one in use here, this node
// stops sending.
TEST_F(StreamCommands, ConnectHandsTheMainStreamOverAndBack) {
    Control();
    Start();
    RunVideo();
    // The push thread has taken its stored group.
    ASSERT_TRUE(WaitUntil([] { return !capnode::mcast_ship[0]; }));
    UdpReceiver target(6030, "224.1.2.30", "224.1.2.30");
    EXPECT_EQ(RepliesTo("{\"Function\":\"connect\",\"Value\":{\"src_ip\":\"10.77.0.2\",\"dst_ip\":\"224.1.2.30\","
                        "\"dst_port\":6030}}"),
              std::vector<std::string>{Ack("connect")});
    const auto frames = ReceiveFrames(target, 8);
    ASSERT_EQ(frames.size(), 8u);
    EXPECT_TRUE(HasKeyFrameRun(frames));
    EXPECT_EQ(FileValue("/data/venc.ini", "kChn0_M_McastIp"), "224.1.2.1");  // not auto-saved
    // Another source now sends to our group: we stop, and with auto-save it stays stopped.
    RepliesTo("{\"Function\":\"setBasicConfig\",\"Value\":{\"auto_save\":1}}");
    // The first command concerns a group this node does not send to and is acknowledged without
    // effect. The second names the current group and causes the stop.
    EXPECT_EQ(RepliesTo(std::vector<std::string>{
                  "{\"Function\":\"connect\",\"Value\":{\"src_ip\":\"10.77.0.50\",\"dst_ip\":\"224.1.2.99\"}}",
                  "{\"Function\":\"connect\",\"Value\":{\"src_ip\":\"10.77.0.50\",\"dst_ip\":\"224.1.2.30\"}}"}),
              std::vector<std::string>(2, Ack("connect")));
    EXPECT_EQ(capnode::viParam.s32McastEnable[0], 0);
    EXPECT_EQ(FileValue("/data/venc.ini", "kChn0_M_McastEnable"), "0");
    // With auto-save on, the group and port taken over by the first connect are stored together
    // with the stop, although this command carries no port. The file then describes the running
    // state as a whole.
    EXPECT_EQ(FileValue("/data/venc.ini", "kChn0_M_McastIp"), "224.1.2.30");
    EXPECT_EQ(FileValue("/data/venc.ini", "kChn0_M_McastPort"), "6030");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Reads off what was sent before the stop: up to 20 windows of 100 ms, ending at the first
    // empty one. The longer window after it must then stay empty.
    for (int i = 0; i < 20 && target.CountFor(100) > 0; ++i) {
    }
    EXPECT_EQ(target.CountFor(700), 0);
}

// ---- Snapshots --------------------------------------------------------------------------------

using SnapshotCommands = CommandTest;

// Shows the two ways of handling a picture: chn0 values are rounded and limited and then applied
// to the JPEG encoder, while the camera's values are only stored.
TEST_F(SnapshotCommands, SetSnapRoundsStoresAndReappliesThePicture) {
    Control("kChn0_SnapEnable=1\n");
    Start();
    EXPECT_EQ(RepliesTo("{\"Function\":\"setSnap\",\"Value\":{\"channel\":\"chn0\",\"snap_w\":643,\"snap_h\":361,"
                        "\"snap_x\":7,\"snap_quality\":0,\"snap_len\":100000,\"snap_delay\":20,\"snap_port\":5555}}"),
              std::vector<std::string>{Ack("setSnap")});
    // 643 becomes 640 and not 642, so the width is rounded down in steps larger than 2, while 7
    // becomes 6. A quality of 0 is raised to 1 and a length of 100000 is cut to 65536, instead of
    // being refused.
    for (const auto& kv : std::vector<std::pair<const char*, const char*>>{{"kChn0_Snap_W", "640"},
                                                                          {"kChn0_Snap_H", "360"},
                                                                          {"kChn0_Snap_X", "6"},
                                                                          {"kChn0_Snap_Quality", "1"},
                                                                          {"kChn0_SnapLen", "65536"},
                                                                          {"kChn0_SnapPort", "5555"}})
        EXPECT_EQ(FileValue("/data/venc.ini", kv.first), kv.second) << kv.first;
    const auto& p = capnode::viParam;
    EXPECT_EQ(p.s32SnapW, 640);
    EXPECT_EQ(p.s32SnapQuality, 1);
    EXPECT_EQ(p.s32SnapLen, 65536);
    EXPECT_EQ(p.s32SnapDelay, 20);
    // The snapshot encoder's number follows from the stream count: with two streams on 0 and 1 it
    // is 2, and a third stream would move it.
    const VENC_CHN_ATTR_S a = EncoderAttr(2);  // after the two streams
    EXPECT_EQ(a.stVeAttr.enType, PT_JPEG);
    EXPECT_EQ(a.stVeAttr.stAttrJpeg.u32PicWidth, 640u);
    EXPECT_EQ(a.stVeAttr.stAttrJpeg.u32PicHeight, 360u);
    EXPECT_EQ(capnode::snap_running.load(), 1);
    // The same picture again: the encoder is left alone. No channel: no reply.
    mpp::sim::SetRecording(true);
    // Recording starts after the first command, so that command's own change of the encoder is not
    // counted. A width of 640 equals the running one and must not cause another.
    EXPECT_EQ(RepliesTo("{\"Function\":\"setSnap\",\"Value\":{\"channel\":\"chn0\",\"snap_w\":640}}"),
              std::vector<std::string>{Ack("setSnap")});
    EXPECT_TRUE(RepliesTo("{\"Function\":\"setSnap\",\"Value\":{\"snap_w\":320}}").empty());
    EXPECT_EQ(RepliesTo("{\"Function\":\"setSnap\",\"Value\":{\"channel\":\"UVC\",\"snap_w\":643,"
                        "\"snap_quality\":150}}"),
              std::vector<std::string>{Ack("setSnap")});
    EXPECT_EQ(Count(mpp::sim::Calls(), "HI_MPI_VENC_SetChnAttr"), 0);
    // The camera's width is stored as sent, with no rounding to 640, but its quality is still
    // limited, from 150 to 99.
    EXPECT_EQ(FileValue("/data/venc.ini", "kUVC_SnapWidth"), "643");
    EXPECT_EQ(FileValue("/data/venc.ini", "kUVC_SnapQuality"), "99");
    // Neither the 320 sent without a channel nor the 643 for the camera may end up in the settings
    // of chn0.
    EXPECT_EQ(FileValue("/data/venc.ini", "kChn0_Snap_W"), "640");
}

// Snapshots are off here, so the new width goes to the file while the running value stays at 320
// and neither the scaler nor the encoder is called.
TEST_F(SnapshotCommands, SetSnapWithoutSnapshotsOnlyStores) {
    Control();
    Start();
    mpp::sim::SetRecording(true);
    EXPECT_EQ(RepliesTo("{\"Function\":\"setSnap\",\"Value\":{\"channel\":\"chn0\",\"snap_w\":400,"
                        "\"snap_crop\":1}}"),
              std::vector<std::string>{Ack("setSnap")});
    EXPECT_EQ(FileValue("/data/venc.ini", "kChn0_Snap_W"), "400");
    EXPECT_EQ(capnode::viParam.s32SnapW, 320);
    EXPECT_TRUE(mpp::sim::CallNames("HI_MPI_VPSS_SetChnMode").empty());
    EXPECT_TRUE(mpp::sim::CallNames("HI_MPI_VENC_SetChnAttr").empty());
}

TEST_F(SnapshotCommands, SnapMulticastTargetAndRate) {
    Control("kChn0_SnapEnable=1\n");
    Start();
    auto& p = capnode::viParam;
    capnode::Smcast_ship = false;
    EXPECT_EQ(RepliesTo("{\"Function\":\"setSnapMulticast\",\"Value\":{\"channel\":\"chn0\",\"mcast_enable\":1,"
                        "\"mcast_ip\":\"224.1.2.20\",\"mcast_port\":6040,\"mcast_freq\":5,\"mcast_level\":2}}"),
              std::vector<std::string>{Ack("setSnapMulticast")});
    EXPECT_TRUE(capnode::Smcast_ship);
    EXPECT_STREQ(p.szSnapMcastIp, "224.1.2.20");
    EXPECT_EQ(p.s32SnapMcastPort, 6040);
    EXPECT_EQ(p.s32SnapMcastEnable, 1);
    EXPECT_EQ(p.s32SnapMcastLevel, 2);
    EXPECT_EQ(p.s32SnapMcastFreq, 5);
    VENC_FRAME_RATE_S rate{};
    // The rate is read back from encoder 2, the snapshot encoder behind the two streams, to show
    // that mcast_freq reaches the platform and not just the settings.
    ASSERT_EQ(HI_MPI_VENC_GetFrameRate(2, &rate), HI_SUCCESS);
    EXPECT_EQ(rate.s32DstFrmRate, 5);
    EXPECT_EQ(FileValue("/data/venc.ini", "kChn0_Snap_McastFreq"), "5");
    // Run-time only: the stored switch stays.
    RepliesTo("{\"Function\":\"setSnapMulticast\",\"Value\":{\"channel\":\"chn0\",\"cmd_frome\":\"nspc\","
              "\"mcast_enable\":0}}");
    // The run-time and stored switches are now different on purpose, so the next accepted command
    // has to switch sending on again before the refused rate is tried.
    EXPECT_EQ(p.s32SnapMcastEnable, 0);
    EXPECT_EQ(FileValue("/data/venc.ini", "kChn0_Snap_McastEnable"), "1");
    EXPECT_TRUE(RepliesTo("{\"Function\":\"setSnapMulticast\",\"Value\":{\"mcast_enable\":1}}").empty());
    // A refused rate: no save, no reply.
    RepliesTo("{\"Function\":\"setSnapMulticast\",\"Value\":{\"channel\":\"chn0\",\"mcast_enable\":1}}");
    mpp::sim::FailCall("HI_MPI_VENC_SetFrameRate", static_cast<int32_t>(0xA0088008));
    // The order of steps shows in the result: the port is put into the running values before the
    // rate is tried, and the save comes after it. A refused rate therefore leaves 7000 running and
    // 6040 stored, and the absent reply is the caller's sign of failure.
    EXPECT_TRUE(RepliesTo("{\"Function\":\"setSnapMulticast\",\"Value\":{\"channel\":\"chn0\",\"mcast_freq\":9,"
                          "\"mcast_port\":7000}}")
                    .empty());
    EXPECT_EQ(FileValue("/data/venc.ini", "kChn0_Snap_McastPort"), "6040");
    EXPECT_EQ(p.s32SnapMcastPort, 7000);
}

// ---- Output, crop and overlay --------------------------------------------------------------

using OutputCommands = CommandTest;

// The loop-out line is inverted: switching loop-out off drives it high, switching it on drives it
// low. The video output is restarted only in the first case.
TEST_F(OutputCommands, SetVoSwitchesTheLoopOutAfterTheAcknowledgement) {
    Control("", "BRD-27");
    Start();
    mpp::sim::SetRecording(true);
    EXPECT_EQ(RepliesTo("{\"Function\":\"setVo\",\"Value\":{\"hw_loop_enable\":0,\"force_output\":1,\"luma\":60,"
                        "\"vo_output_model\":\"DVI\",\"out_same_in\":1}}"),
              std::vector<std::string>{Ack("setVo")});
    EXPECT_EQ(ShellLog::Get().Commands(), std::vector<std::string>{"/home/public/gpio 5_6 out high"});
    EXPECT_TRUE(Contains(BoardToolCalls(), "gpio 5_6 out high"));
    const auto calls = mpp::sim::CallNames("HI_MPI_VO_");
    const auto disable = std::find(calls.begin(), calls.end(), "HI_MPI_VO_Disable");
    ASSERT_NE(disable, calls.end());
    // The search begins at the disable call, so only an enable that comes after it counts; one
    // made earlier would not show a restart.
    EXPECT_NE(std::find(disable, calls.end(), "HI_MPI_VO_Enable"), calls.end());
    EXPECT_EQ(FileValue("/data/venc.ini", "kForceOutput"), "1");  // a number is not a switch
    EXPECT_EQ(FileValue("/data/venc.ini", "kLuma"), "60");
    EXPECT_EQ(FileValue("/data/venc.ini", "kVoOutputModel"), "DVI");
    EXPECT_EQ(capnode::viParam.s32OutSameIn, 1);
    // Loop-out on: the line low and the output left alone.
    mpp::sim::ClearCalls();
    // Both logs are emptied, so the checks below cannot pick up the line level or the output
    // restart of the first command.
    ShellLog::Get().Clear();
    RepliesTo("{\"Function\":\"setVo\",\"Value\":{\"hw_loop_enable\":1,\"force_output\":false}}");
    EXPECT_EQ(ShellLog::Get().Commands(), std::vector<std::string>{"/home/public/gpio 5_6 out low"});
    EXPECT_TRUE(mpp::sim::CallNames("HI_MPI_VO_Disable").empty());
    // A real JSON boolean does change the setting, unlike the number 1 in the first command.
    EXPECT_EQ(FileValue("/data/venc.ini", "kForceOutput"), "0");
}

TEST_F(OutputCommands, CropValuesAreRoundedAndKeptWhileTheCropIsOff) {
    Control();
    Start();
    mpp::sim::SetRecording(true);
    // The stored numbers show the steps. Values are taken as 16 bits: 70000 - 65536 = 4464, and -1
    // becomes 65535. Positions then go down to an even number, 65535 to 65534 and 101 to 100.
    // Sizes have a lower bound, so a width of 100 becomes 256 and a height of 3 becomes 128.
    struct Case {
        const char* key;
        int value;
        const char* stored;
    } cases[] = {
        {"crop_w", 100, "256"}, {"crop_x", 101, "100"}, {"crop_w", 70000, "4464"},
        {"crop_h", 3, "128"},   {"crop_y", -1, "65534"}, {"vi_crop_enable", 0, "0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RepliesTo(std::string("{\"Function\":\"setViCrop\",\"Value\":{\"") + c.key + "\":" +
                            std::to_string(c.value) + "}}"),
                  std::vector<std::string>{Ack("setViCrop")});
        // Turns the command's key into the name of its setting; a key not listed falls through to
        // the height, which suits crop_h, the one left over.
        EXPECT_EQ(Stored(Singleton<Cfg>::getInstance()->FindKey(
                      std::string(c.key) == "vi_crop_enable" ? "kChn0_VI_Crop_Enable"
                      : std::string(c.key) == "crop_x"       ? "kChn0_VI_X"
                      : std::string(c.key) == "crop_y"       ? "kChn0_VI_Y"
                      : std::string(c.key) == "crop_w"       ? "kChn0_VI_Width"
                                                             : "kChn0_VI_Height")),
                  c.stored)
            << c.key << " " << c.value;
    }
    // The crop was off throughout, so the capture channel must not have been stopped for any of
    // these values.
    EXPECT_TRUE(mpp::sim::CallNames("HI_MPI_VI_DisableChn").empty());
}

TEST_F(OutputCommands, CropRebuildsTheCaptureAndResizesTheMainStream) {
    Control("kChn0_M_VENC_SAME_INPUT=1\n");
    Start();
    auto& p = capnode::viParam;
    // The main stream follows the input and starts at the full 1920, so the 1280 seen later can
    // only come from the crop.
    ASSERT_EQ(p.s32StreamW0, 1920);
    EXPECT_EQ(RepliesTo("{\"Function\":\"setViCrop\",\"Value\":{\"vi_crop_enable\":1,\"crop_x\":0,\"crop_y\":0,"
                        "\"crop_w\":1280,\"crop_h\":720}}"),
              std::vector<std::string>{Ack("setViCrop")});
    VI_CHN_ATTR_S vi{};
    ASSERT_EQ(HI_MPI_VI_GetChnAttr(0, &vi), HI_SUCCESS);
    EXPECT_EQ(vi.stCapRect.u32Width, 1280u);
    EXPECT_EQ(vi.stCapRect.u32Height, 720u);
    EXPECT_EQ(EncoderAttr(0).stVeAttr.stAttrH264e.u32PicWidth, 1280u);
    EXPECT_EQ(EncoderAttr(0).stVeAttr.stAttrH264e.u32PicHeight, 720u);
    EXPECT_TRUE(capnode::l_startloop);
    // A new picture size makes the drawn overlay outdated, so the rebuild has to ask for it to be
    // drawn again.
    EXPECT_EQ(capnode::osd_chng.load(), 1);
    // A crop that does not fit the input: full capture, the main stream held to the crop width.
    RepliesTo("{\"Function\":\"setViCrop\",\"Value\":{\"crop_x\":1000}}");
    ASSERT_EQ(HI_MPI_VI_GetChnAttr(0, &vi), HI_SUCCESS);
    EXPECT_EQ(vi.stCapRect.u32Width, 1920u);
    EXPECT_EQ(vi.stCapRect.s32X, 0);
    EXPECT_EQ(EncoderAttr(0).stVeAttr.stAttrH264e.u32PicWidth, 1280u);
    EXPECT_EQ(p.s32CapW, 1920);
}

// A crop only ever limits the main stream: widened or switched off, it
// gives back the size the stream is configured to.
TEST_F(OutputCommands, TheCropLimitsTheMainSizeOnlyWhileItIsOn) {
    Control("kChn0_M_VENC_W=640\nkChn0_M_VENC_H=360\n");
    Start();
    // Each side of the main stream is the smaller of the configured and the crop size: 640x360
    // with a crop of 256x720 gives 256x360. The rows build on each other; the second sends only a
    // width of 1280 and keeps the height of 720, which gives back 640x360. If the limited size
    // replaced the configured one, that row would stay at 256.
    struct Case {
        const char* value;
        HI_U32 w, h;
    } cases[] = {
        {"{\"vi_crop_enable\":1,\"crop_x\":0,\"crop_y\":0,\"crop_w\":256,\"crop_h\":720}", 256, 360},
        {"{\"crop_w\":1280}", 640, 360},
        {"{\"crop_w\":256,\"crop_h\":128}", 256, 128},
        {"{\"vi_crop_enable\":0}", 640, 360},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RepliesTo(std::string("{\"Function\":\"setViCrop\",\"Value\":") + c.value + "}"),
                  std::vector<std::string>{Ack("setViCrop")});
        const VENC_ATTR_H264_S h264 = EncoderAttr(0).stVeAttr.stAttrH264e;
        EXPECT_EQ(h264.u32PicWidth, c.w) << c.value;
        EXPECT_EQ(h264.u32PicHeight, c.h) << c.value;
        // The width the pipeline works with has to match its encoder, or later rebuilds would
        // start from a different size.
        EXPECT_EQ(capnode::viParam.s32StreamW0, static_cast<int>(c.w)) << c.value;
    }
}

// The main encoder refuses the size of a new crop: the previous crop comes
// back (in the store too), the capture and the streams run on, and the
// refusal is logged as an error.
TEST_F(OutputCommands, ARefusedCropKeepsThePreviousOneAndTheStreamsRunning) {
    Control();
    Start();
    RunVideo();
    UdpReceiver main(6000, "224.1.2.1");
    // Frames must arrive before the refusal, otherwise a stream that never ran could not be told
    // from one the refused crop stopped.
    ASSERT_EQ(ReceiveFrames(main, 3).size(), 3u);
    const std::string width_before = Stored(Cfg::kChn0_VI_Width);
    // Makes the encoder's change of size fail with an error code, a refusal the command's own
    // value checks would not produce.
    mpp::sim::FailCall("HI_MPI_VENC_SetChnAttr", static_cast<int32_t>(0xA0088008));
    EasyloggerInit(ELOG_LVL_ERROR);  // error lines on the standard output
    std::vector<std::string> replies;
    std::string log;
    {
        // The capture object lives only inside this block, so the text is copied out before the
        // block ends and is compared afterwards.
        StdoutCapture out;
        replies = RepliesTo("{\"Function\":\"setViCrop\",\"Value\":{\"vi_crop_enable\":1,\"crop_x\":0,"
                            "\"crop_y\":0,\"crop_w\":1280,\"crop_h\":720}}");
        log = out.Text();
    }
    // The refusal is not reported to the sender: the reply is the normal acknowledgement, and the
    // log is where the failure can be seen.
    EXPECT_EQ(replies, std::vector<std::string>{Ack("setViCrop")});
    EXPECT_TRUE(Contains(log, "the previous crop is kept")) << log;
    VI_CHN_ATTR_S vi{};
    ASSERT_EQ(HI_MPI_VI_GetChnAttr(0, &vi), HI_SUCCESS);
    // By the time the encoder refuses, the capture may already have the new rectangle, so a full
    // 1920x1080 here shows that the previous one is in force.
    EXPECT_EQ(vi.stCapRect.u32Width, 1920u);
    EXPECT_EQ(vi.stCapRect.u32Height, 1080u);
    EXPECT_EQ(capnode::viParam.s32CropEn, 0);
    EXPECT_EQ(FileValue("/data/venc.ini", "kChn0_VI_Crop_Enable"), "0");
    EXPECT_EQ(FileValue("/data/venc.ini", "kChn0_VI_Width"), width_before);
    EXPECT_TRUE(capnode::l_startloop);
    // Frames captured after the refusal reach the stream. What came before
    // is drained first: only what waits now (the stream runs on at 30
    // frames a second, so a wait for a quiet spell would never end).
    std::string pkt;
    // A timeout of 0 takes only packets already waiting, and the upper bound ends the loop even if
    // new ones keep arriving as fast as they are read.
    for (int n = 0; n < 100000 && main.Receive(pkt, 0); ++n) {
    }
    const std::vector<StreamFrame> after = ReceiveFrames(main, 3);
    EXPECT_EQ(after.size(), 3u);
}

// Sends the position once as a number and once as text: osd_x changes to 100, while osd_y given as
// "8" is passed over and stays 50, without turning the reply into an error.
TEST_F(OutputCommands, SetOsdStoresAndRedrawsTheOverlay) {
    Control("kChn0_Osd_Enable=1\n");
    Start();
    // Start-up may have left the redraw flag set, so it is cleared to tie the 1 checked below to
    // this command.
    capnode::osd_chng = 0;
    EXPECT_EQ(RepliesTo("{\"Function\":\"setOsd\",\"Value\":{\"osd_enable\":0,\"osd_x\":100,\"osd_y\":\"8\","
                        "\"osd_name\":\"Hall B\",\"osd_mode\":1,\"osd_high\":90}}"),
              std::vector<std::string>{Ack("setOsd")});
    const auto& p = capnode::viParam;
    EXPECT_EQ(p.s32OsdEnable, 0);
    EXPECT_EQ(p.s32OsdX, 100);
    EXPECT_EQ(p.s32OsdY, 50);
    EXPECT_EQ(p.s32OsdMode, 1);
    EXPECT_EQ(p.s32OsdHigh, 90);
    EXPECT_EQ(capnode::osd_chng.load(), 1);
    // An overlay change is only a redraw, so the streams have to keep running through it.
    EXPECT_TRUE(capnode::l_startloop);
    EXPECT_EQ(FileValue("/data/venc.ini", "kChn0_Osd_Name"), "Hall B");
    RepliesTo("{\"Function\":\"setOsd\",\"Value\":{\"osd_enable\":1}}");
    EXPECT_EQ(p.s32OsdEnable, 1);
}

}  // namespace
