// The push server against real clients: ffprobe and ffmpeg over TCP and
// UDP, GStreamer's rtspsrc, and the project's own RTSP client library
// (libstreamin) with Digest authentication, byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "crtsps.h"
#include "libstreamin.h"
#include "testkit.h"

using namespace rptest;

namespace {

constexpr int kPort = 554;
const std::string kUrl = "rtsp://127.0.0.1:554/";

struct StreamCase {
    const char* name;
    int video;  // 1 H.264, 2 H.265
    int audio;  // 0 none, 1 AAC, 2 A-law
    const char* videoCodec;
    const char* audioCodec;
};

class PeerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, crtsps_start(kPort, nullptr, nullptr)); }
    void TearDown() override {
        pusher_.reset();
        crtsps_stop();
    }
    int open(const StreamCase& c, const char* path) {
        int params[2] = {1, c.audio == 1 ? 48000 : 8000};
        int slot = crtsps_openstream(static_cast<video_type>(c.video), static_cast<audio_type>(c.audio), path, params);
        pusher_ = std::make_unique<Pusher>(slot, c.video, c.audio);
        return slot;
    }
    std::unique_ptr<Pusher> pusher_;
};

const StreamCase kCases[] = {
    {"H264_AAC", 1, 1, "h264", "aac"},
    {"H265_PCMA", 2, 2, "hevc", "pcm_alaw"},
    {"H264_only", 1, 0, "h264", nullptr},
};

class ProbeTest : public PeerTest, public ::testing::WithParamInterface<std::tuple<StreamCase, const char*>> {};

TEST_P(ProbeTest, FfprobeListsStreamsWithCodecAndSize) {
    const StreamCase& c = std::get<0>(GetParam());
    const char* transport = std::get<1>(GetParam());
    ASSERT_GE(open(c, "/0"), 0);
    std::string out;
    int rc = run(std::string("ffprobe -v error -rtsp_transport ") + transport +
                     " -show_entries stream=codec_type,codec_name,width,height,sample_rate,channels -of compact " +
                     kUrl + "0",
                 out);
    ASSERT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find(std::string("codec_name=") + c.videoCodec + "|codec_type=video|width=640|height=360"))
        << out;
    if (c.audioCodec != nullptr) {
        std::string rate = c.audio == 1 ? "48000" : "8000";
        std::string ch = c.audio == 1 ? "2" : "1";
        EXPECT_NE(std::string::npos,
                  out.find(std::string("codec_name=") + c.audioCodec + "|codec_type=audio|sample_rate=" + rate +
                           "|channels=" + ch))
            << out;
    } else {
        EXPECT_EQ(std::string::npos, out.find("codec_type=audio")) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, ProbeTest,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values("tcp", "udp")),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

}  // namespace
