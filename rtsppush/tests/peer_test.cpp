// The push server against real clients: ffprobe and ffmpeg over TCP and
// UDP, GStreamer's rtspsrc, and the project's own RTSP client library
// (libstreamin) with Digest authentication, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "crtsps.h"
#include "libstreamin.h"
#include "proc_view.h"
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
    int open(const StreamCase& c, const char* path, int aacRate = 48000, const char* aacFile = "audio.aac") {
        int params[2] = {1, c.audio == 1 ? aacRate : 8000};
        int slot = crtsps_openstream(static_cast<video_type>(c.video), static_cast<audio_type>(c.audio), path, params);
        pusher_ = std::make_unique<Pusher>(slot, c.video, c.audio, aacFile);
        return slot;
    }
    std::unique_ptr<Pusher> pusher_;
};

const StreamCase kCases[] = {
    {"H264_AAC", 1, 1, "h264", "aac"},
    {"H265_PCMA", 2, 2, "hevc", "pcm_alaw"},
    {"H264_only", 1, 0, "h264", nullptr},
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t p = 0; p < text.size();) {
        size_t e = text.find('\n', p);
        if (e == std::string::npos) e = text.size();
        lines.push_back(text.substr(p, e - p));
        p = e + 1;
    }
    return lines;
}

// What ffmpeg says while it receives, less what a client that joins in
// the middle of a GOP is told until the next key frame (an H.265 decoder
// misses the references of the frames before it). Lost packets ("RTP:
// missed N packets"), timestamps that go back ("non monotonically
// increasing dts", "Non-monotonous DTS") or anything else stay.
// Lines that begin with `listing` are the program's own output.
std::string ffmpegComplaints(const std::string& out, const std::string& listing = "") {
    std::string left;
    for (const std::string& line : linesOf(out)) {
        if (line.empty() || line.find("Could not find ref with POC") != std::string::npos) continue;
        if (!listing.empty() && line.compare(0, listing.size(), listing) == 0) continue;
        left += line + "\n";
    }
    return left;
}

class ProbeTest : public PeerTest, public ::testing::WithParamInterface<std::tuple<StreamCase, const char*>> {};

TEST_P(ProbeTest, FfprobeListsStreamsWithCodecAndSize) {
    const StreamCase& c = std::get<0>(GetParam());
    const char* transport = std::get<1>(GetParam());
    ASSERT_GE(open(c, "/0"), 0);
    std::string out;
    int rc = run(std::string("ffprobe -v warning -rtsp_transport ") + transport +
                     " -show_entries stream=codec_type,codec_name,width,height,sample_rate,channels -of compact " +
                     kUrl + "0",
                 out);
    ASSERT_EQ(0, rc) << out;
    EXPECT_EQ("", ffmpegComplaints(out, "stream|")) << out;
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

// The audio track is described from the frames' ADTS header: a mono
// stream, and a 44.1 kHz one opened with 48000 Hz, are what ffprobe finds.
TEST_F(PeerTest, FfprobeFindsTheChannelsAndRateOfThePushedAac) {
    const std::pair<const char*, const char*> cases[] = {{"audio_mono.aac", "sample_rate=48000|channels=1"},
                                                         {"audio44.aac", "sample_rate=44100|channels=2"}};
    for (const auto& c : cases) {
        pusher_.reset();
        ASSERT_GE(open(kCases[0], "/0", 48000, c.first), 0);
        std::string out;
        ASSERT_EQ(0, run("ffprobe -v warning -rtsp_transport tcp -select_streams a "
                         "-show_entries stream=codec_name,sample_rate,channels -of compact " + kUrl + "0",
                         out))
            << out;
        EXPECT_NE(std::string::npos, out.find(std::string("codec_name=aac|") + c.second)) << c.first << out;
        EXPECT_EQ("", ffmpegComplaints(out, "stream|")) << out;
    }
}

class DecodeTest : public PeerTest, public ::testing::WithParamInterface<std::tuple<StreamCase, const char*>> {};

// Decoded, and copied into a muxer that checks the timestamps (the
// packets' own, as the server sent them), with every warning on. The
// decoded pictures keep their times where they can (-fps_mode vfr): a
// picture the decoder made up from missing references after a join in the
// middle of a GOP may carry the time of the one before it, which is the
// decoder's doing, not the stream's. Over UDP a datagram that the busy
// machine's receiver dropped (its receive buffer full) makes ffmpeg complain
// too: then the stream cannot be judged here, and the case says so.
TEST_P(DecodeTest, FfmpegDecodesFiveSecondsWithoutWarnings) {
    const StreamCase& c = std::get<0>(GetParam());
    const std::string transport = std::get<1>(GetParam());
    ASSERT_GE(open(c, "/1"), 0);
    std::string out;
    const long dropped = nodetest::UdpReceiveDrops();
    int rc = run("ffmpeg -nostdin -hide_banner -v warning -rtsp_transport " + transport + " -i " + kUrl +
                     "1 -t 5 -map 0 -fps_mode vfr -f null - -map 0 -c copy -t 5 -f matroska -y /dev/null",
                 out, 40);
    EXPECT_EQ(0, rc) << out;
    const std::string complaints = ffmpegComplaints(out);
    const long lost = nodetest::UdpReceiveDrops() - dropped;
    if (transport == "udp" && !complaints.empty() && lost > 0)
        GTEST_SKIP() << lost << " datagrams dropped by the receivers: not the stream's fault\n" << out;
    EXPECT_EQ("", complaints) << out << (transport == "udp" ? "no datagram dropped by the receivers\n" : "");
}

// Packet times per stream of a recording (ffprobe), in seconds.
struct Span {
    double first = 1e9, last = -1e9;
    int packets = 0;
};
std::map<std::string, Span> packetSpans(const std::string& file) {
    std::string out;
    run("ffprobe -v error -show_entries packet=codec_type,pts_time,duration_time -of csv=p=0 " + file, out, 30);
    std::map<std::string, Span> spans;
    for (const std::string& line : linesOf(out)) {
        char type[16] = {0};
        double pts = 0, duration = 0;
        if (std::sscanf(line.c_str(), "%15[a-z],%lf,%lf", type, &pts, &duration) < 2) continue;
        Span& sp = spans[type];
        sp.first = std::min(sp.first, pts);
        sp.last = std::max(sp.last, pts + duration);
        ++sp.packets;
    }
    return spans;
}

class RecordingTest : public PeerTest, public ::testing::WithParamInterface<const char*> {};

// A user's recording of a 44.1 kHz source: every second of the audio is
// kept over either transport (ffmpeg places the tracks with the sender
// reports; the video begins at the first key frame).
TEST_P(RecordingTest, RecordingAt44100HzHoldsAllItsAudioInStepWithTheVideo) {
    ASSERT_GE(open(kCases[0], "/0", 44100, "audio44.aac"), 0);
    const double kSeconds = 10;
    std::string file = "/tmp/recording.mkv", out;
    int rc = run(std::string("ffmpeg -nostdin -hide_banner -v warning -rtsp_transport ") + GetParam() + " -i " +
                     kUrl + "0 -map 0 -c copy -t " + std::to_string(kSeconds) + " -f matroska -y " + file,
                 out, 60);
    ASSERT_EQ(0, rc) << out;
    EXPECT_EQ("", ffmpegComplaints(out)) << out;
    auto spans = packetSpans(file);
    ASSERT_EQ(1u, spans.count("video"));
    ASSERT_EQ(1u, spans.count("audio"));
    const Span& v = spans["video"];
    const Span& a = spans["audio"];
    EXPECT_NEAR(kSeconds, a.last - a.first, 0.3) << a.packets << " audio frames";
    EXPECT_NEAR(kSeconds * 44100 / 1024, a.packets, 15);
    EXPECT_NEAR(a.last, v.last, 0.1);
    EXPECT_GE(v.first, a.first - 0.05);
    EXPECT_LE(v.first, a.first + 1.1);  // within one GOP
}

INSTANTIATE_TEST_SUITE_P(Transports, RecordingTest, ::testing::Values("tcp", "udp"));

// One packet as ffprobe lists it.
struct Listed {
    bool video;
    bool hasPts;
    double pts;
    size_t size;
};
std::vector<Listed> listPackets(const std::string& out) {
    std::vector<Listed> list;
    for (const std::string& line : linesOf(out)) {
        char type[16] = {0}, pts[32] = {0};
        unsigned long size = 0;
        if (std::sscanf(line.c_str(), "%15[a-z],%31[^,],%lu", type, pts, &size) != 3) continue;
        bool hasPts = std::string(pts) != "N/A";
        list.push_back({std::string(type) == "video", hasPts, hasPts ? std::atof(pts) : 0.0, size});
    }
    return list;
}

// The place of each received frame in the pushed sequence (cyclic sizes),
// found by its size (ffmpeg hands back the pushed access unit, the AAC
// frame without its ADTS header): the first by a run of sizes that fits at
// one place only, later ones by the next size that fits (lost frames are
// passed over). -1: not placed.
std::vector<long> placeBySize(const std::vector<size_t>& got, const std::vector<size_t>& pushed) {
    std::vector<long> place(got.size(), -1);
    const size_t n = pushed.size(), run = std::min<size_t>(got.size(), 8);
    long start = -1;
    int fits = 0;
    for (size_t o = 0; o < n; ++o) {
        bool ok = true;
        for (size_t i = 0; i < run && ok; ++i) ok = pushed[(o + i) % n] == got[i];
        if (ok) {
            start = static_cast<long>(o);
            ++fits;
        }
    }
    if (fits != 1) return place;
    long at = place[0] = start;
    for (size_t k = 1; k < got.size(); ++k) {
        for (long step = 1; step <= 5; ++step) {
            if (pushed[(at + step) % n] == got[k]) {
                place[k] = at += step;
                break;
            }
        }
    }
    return place;
}

class AvTimingTest : public PeerTest, public ::testing::WithParamInterface<std::tuple<const char*, int, const char*>> {};

// Audio and video pushed for the same instants stand at the same instants
// in ffmpeg's timeline: each received frame is found among the pushed ones
// (by its size), and the distance of every video frame to the audio frame
// listed next to it is the distance of their pushed times.
TEST_P(AvTimingTest, FfmpegPlacesBothTracksOnOneClock) {
    const int slot = open(kCases[0], "/0", std::get<1>(GetParam()), std::get<2>(GetParam()));
    ASSERT_GE(slot, 0);
    const auto t0 = std::chrono::steady_clock::now();
    std::string out;
    int rc = -1;
    std::thread probe([&] {
        rc = run(std::string("ffprobe -v warning -rtsp_transport ") + std::get<0>(GetParam()) +
                     " -read_intervals %+6 -show_entries packet=codec_type,pts_time,size -of csv=p=0 " + kUrl + "0",
                 out, 40);
    });
    // When the client joined: where the pusher stood in its cycles.
    double joinedMs = -1;
    while (joinedMs < 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30)) {
        if (playingClients(slot) > 0)
            joinedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    probe.join();
    ASSERT_EQ(0, rc) << out;
    ASSERT_GE(joinedMs, 0);
    std::vector<Listed> list = listPackets(out);
    std::vector<size_t> got[2], pushed[2];
    for (const auto& l : list) got[l.video ? 0 : 1].push_back(l.size);
    for (const auto& u : pusher_->videoUnits()) pushed[0].push_back(u.size());
    for (const auto& f : pusher_->audioFrames()) pushed[1].push_back(f.size() - 7);
    std::vector<long> place[2] = {placeBySize(got[0], pushed[0]), placeBySize(got[1], pushed[1])};
    ASSERT_FALSE(place[0].empty() || place[0][0] < 0) << out;
    ASSERT_FALSE(place[1].empty() || place[1][0] < 0) << out;
    // Whole cycles of the pushed media that had gone by at the join.
    const double frameMs[2] = {40.0, 1024000.0 / std::get<1>(GetParam())};
    for (int t = 0; t < 2; ++t) {
        const double cycleMs = frameMs[t] * pushed[t].size();
        long cycles = std::lround((joinedMs - place[t][0] * frameMs[t]) / cycleMs);
        for (long& p : place[t])
            if (p >= 0) p += cycles * static_cast<long>(pushed[t].size());
    }
    // Video frame by video frame, against the audio frame listed before it.
    size_t k[2] = {0, 0};
    long audioAt = -1;
    double audioPts = 0, firstPts = -1, worst = 0;
    int compared = 0;
    for (const auto& l : list) {
        int t = l.video ? 0 : 1;
        long at = place[t][k[t]++];
        if (!l.hasPts || at < 0) continue;
        if (firstPts < 0) firstPts = l.pts;
        if (!l.video) {
            audioAt = at;
            audioPts = l.pts;
            continue;
        }
        if (audioAt < 0 || l.pts < firstPts + 0.5) continue;  // the reports are in by then
        double want = (static_cast<double>(pusher_->videoPts(static_cast<uint64_t>(at))) -
                       static_cast<double>(pusher_->audioPts(static_cast<uint64_t>(audioAt)))) / 1000.0;
        double err = (l.pts - audioPts) - want;
        if (std::fabs(err) > std::fabs(worst)) worst = err;
        ++compared;
    }
    EXPECT_GT(compared, 80) << out;
    EXPECT_LT(std::fabs(worst), 0.003) << "video off the audio by " << worst * 1000 << " ms";
}

INSTANTIATE_TEST_SUITE_P(Tracks, AvTimingTest,
                         ::testing::Values(std::make_tuple("tcp", 44100, "audio44.aac"),
                                           std::make_tuple("udp", 48000, "audio.aac")),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)) + "_" + std::to_string(std::get<1>(info.param));
                         });

INSTANTIATE_TEST_SUITE_P(Streams, DecodeTest,
                         ::testing::Combine(::testing::Values(kCases[0], kCases[1]), ::testing::Values("tcp", "udp")),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

class GstTest : public PeerTest, public ::testing::WithParamInterface<std::tuple<StreamCase, const char*>> {};

// rtspsrc decodes both tracks; each sink ends after 50 buffers, and the
// pipeline ends with EOS only when both have had theirs, with no error
// before it. What rtspsrc reports while gst-launch takes the pipeline down
// after the EOS does not count: its PAUSE is cut short by its own
// TEARDOWN's flush now and then ("Could not send message. (Received
// end-of-file)"), and the TEARDOWN is still answered on that connection.
TEST_P(GstTest, RtspsrcGetsBuffersAndEos) {
    const StreamCase& c = std::get<0>(GetParam());
    ASSERT_GE(open(c, "/0"), 0);
    std::string out;
    std::string branch = " s. ! queue ! decodebin ! fakesink sync=false num-buffers=50";
    int rc = run(std::string("gst-launch-1.0 rtspsrc location=") + kUrl + "0 protocols=" +
                     std::get<1>(GetParam()) + " latency=100 name=s" + branch + branch,
                 out, 40);
    const size_t eos = out.find("Got EOS from element \"pipeline0\"");
    ASSERT_NE(eos, std::string::npos) << "exit status " << rc << "\n" << out;
    EXPECT_EQ(out.rfind("ERROR", eos), std::string::npos) << out;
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
