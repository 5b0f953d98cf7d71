// The push server against real clients: ffprobe and ffmpeg over TCP and
// UDP, GStreamer's rtspsrc, and the project's own RTSP client library
// (libstreamin) with Digest authentication, byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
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
    void SetUp() override {
        threads_ = threadCount();
        ASSERT_EQ(0, crtsps_start(kPort, user_, password_));
    }
    void TearDown() override {
        pusher_.reset();
        crtsps_stop();
        // The server thread (and any sender thread) ends on its own.
        EXPECT_TRUE(waitThreads(threads_, 3000)) << threadCount() << " threads, " << threads_ << " before";
    }
    char* user_ = nullptr;
    char* password_ = nullptr;
    int threads_ = 0;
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

class DecodeTest : public PeerTest, public ::testing::WithParamInterface<std::tuple<StreamCase, const char*>> {};

TEST_P(DecodeTest, FfmpegDecodesFiveSecondsWithoutErrors) {
    const StreamCase& c = std::get<0>(GetParam());
    ASSERT_GE(open(c, "/1"), 0);
    std::string out;
    int rc = run(std::string("ffmpeg -nostdin -hide_banner -v error -rtsp_transport ") + std::get<1>(GetParam()) +
                     " -i " + kUrl + "1 -t 5 -f null -",
                 out, 40);
    EXPECT_EQ(0, rc) << out;
    EXPECT_EQ("", out);
}

INSTANTIATE_TEST_SUITE_P(Streams, DecodeTest,
                         ::testing::Combine(::testing::Values(kCases[0], kCases[1]), ::testing::Values("tcp", "udp")),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

class GstTest : public PeerTest, public ::testing::WithParamInterface<std::tuple<StreamCase, const char*>> {};

// rtspsrc decodes both tracks; each sink ends after 50 buffers, and the
// pipeline ends with EOS only when both have had theirs.
TEST_P(GstTest, RtspsrcGetsBuffersAndEos) {
    const StreamCase& c = std::get<0>(GetParam());
    ASSERT_GE(open(c, "/0"), 0);
    std::string out;
    std::string branch = " s. ! queue ! decodebin ! fakesink sync=false num-buffers=50";
    int rc = run(std::string("gst-launch-1.0 -q rtspsrc location=") + kUrl + "0 protocols=" +
                     std::get<1>(GetParam()) + " latency=100 name=s" + branch + branch,
                 out, 40);
    EXPECT_EQ(0, rc) << out;
}

INSTANTIATE_TEST_SUITE_P(Streams, GstTest,
                         ::testing::Combine(::testing::Values(kCases[0], kCases[1]), ::testing::Values("tcp", "udp")),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

// What libstreamin hands to its user: access units grouped by presentation
// time (H.265 comes one NAL unit per call), audio frames as they come.
class Collector : public libstreamin_callback_i {
public:
    int on_video(int type, int width, int height, void* data, unsigned len, uint64_t pts, unsigned) override {
        std::lock_guard<std::mutex> hold(lock);
        codec = type;
        w = width;
        h = height;
        const unsigned char* p = static_cast<const unsigned char*>(data);
        if (units.empty() || pts != lastPts) units.emplace_back();
        units.back().insert(units.back().end(), p, p + len);
        lastPts = pts;
        return 0;
    }
    int on_audio(int type, int rate, int channels, void* data, unsigned len, uint64_t, unsigned) override {
        std::lock_guard<std::mutex> hold(lock);
        audioCodec = type;
        audioRate = rate;
        audioChannels = channels;
        const unsigned char* p = static_cast<const unsigned char*>(data);
        audio.emplace_back(p, p + len);
        return 0;
    }
    size_t count() {
        std::lock_guard<std::mutex> hold(lock);
        return units.size();
    }
    std::mutex lock;
    std::vector<bytes> units, audio;
    uint64_t lastPts = ~0ull;
    int codec = 0, w = 0, h = 0, audioCodec = 0, audioRate = 0, audioChannels = 0;
};

// Received units must be a run of consecutive pushed ones.
void expectRun(const std::vector<bytes>& pushed, const std::vector<bytes>& got, size_t skipLast) {
    ASSERT_GT(got.size(), skipLast + 10);
    size_t start = 0;
    while (start < pushed.size() && pushed[start] != got[0]) ++start;
    ASSERT_LT(start, pushed.size()) << "first unit received was never pushed (" << got[0].size() << " bytes)";
    for (size_t i = 0; i + skipLast < got.size(); ++i) {
        const bytes& want = pushed[(start + i) % pushed.size()];
        ASSERT_EQ(want, got[i]) << "unit " << i << ": " << got[i].size() << " bytes, pushed " << want.size();
    }
}

class StreaminTest : public PeerTest, public ::testing::WithParamInterface<StreamCase> {
protected:
    void SetUp() override {
        user_ = const_cast<char*>("admin");
        password_ = const_cast<char*>("s3cret:pw");
        PeerTest::SetUp();
    }
};

TEST_P(StreaminTest, ReceivesPushedUnitsByteForByteWithDigest) {
    const StreamCase& c = GetParam();
    int slot = open(c, "/0");
    ASSERT_GE(slot, 0);
    LogCapture log;
    Collector got;
    libstreamin_i* client = new_libstreamin();
    client->open_rtsp("rtsp://admin:s3cret:pw@127.0.0.1:554/0", 3, &got);
    for (int i = 0; i < 100 && got.count() < 40; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client->close_rtsp();
    delete_libstreamin(client);
    EXPECT_EQ(c.video == 1 ? VIDEO_H264 : VIDEO_H265, got.codec);
    EXPECT_EQ(640, got.w);
    EXPECT_GE(got.h, 360);
    // The last unit may have been cut by the close.
    expectRun(pusher_->videoUnits(), got.units, 1);
    if (c.audio == 1) {
        EXPECT_EQ(AUDIO_AAC, got.audioCodec);
        EXPECT_EQ(48000, got.audioRate);
        std::vector<bytes> raw;
        for (auto& f : adtsFrames(readFile(mediaDir() + "/audio.aac"))) raw.emplace_back(f.begin() + 7, f.end());
        expectRun(raw, got.audio, 1);
    }
    if (c.audio == 2) {
        EXPECT_EQ(AUDIO_PCMA, got.audioCodec);
        expectRun(chunks(readFile(mediaDir() + "/audio.alaw"), 160), got.audio, 1);
    }
    std::string text = log.text();
    // The client was challenged and answered.
    EXPECT_NE(std::string::npos, text.find("401 Unauthorized")) << text;
    // Digest credentials never reach a log line of the server.
    EXPECT_EQ(std::string::npos, text.find("s3cret")) << text;
}

INSTANTIATE_TEST_SUITE_P(Streams, StreaminTest, ::testing::Values(kCases[0], kCases[1]),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
