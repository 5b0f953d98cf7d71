// Real RTSP clients against pushed live streams: ffprobe lists the streams,
// ffmpeg decodes them without a warning, GStreamer's rtspsrc plays them to
// the end. The pusher keeps its GOP, so the clients join between key frames.
#include <gtest/gtest.h>

#include <memory>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "crtsps.h"
#include "peer_helpers.h"

using namespace peertest;

namespace {

const int kPort = 8554;

struct stream_case {
    std::string path;
    int video_type, audio_type;
    std::string transport;  // "tcp" or "udp"
    std::string probe;      // what ffprobe lists, one line per stream
};

void PrintTo(const stream_case& c, std::ostream* os) { *os << c.path << " " << c.transport; }

std::string case_name(const testing::TestParamInfo<stream_case>& i) {
    return i.param.path.substr(1) + "_" + i.param.transport;
}

const std::string kH264 = "h264|640|360\n";
const std::string kHevc = "hevc|640|360\n";

std::vector<stream_case> cases() {
    std::vector<stream_case> out;
    for (std::string t : {"tcp", "udp"}) {
        out.push_back({"/h264aac", 1, 1, t, kH264 + "aac|48000|2\n"});
        out.push_back({"/h265pcma", 2, 2, t, kHevc + "pcm_alaw|8000|1\n"});
        out.push_back({"/h264pcmu", 1, 3, t, kH264 + "pcm_mulaw|8000|1\n"});
        out.push_back({"/h265g726", 2, 4, t, kHevc + "adpcm_g726le|8000|1\n"});
    }
    return out;
}

// A started server with one pushed stream, for the cases of a fixture.
template <typename Param>
class Pushed : public testing::TestWithParam<Param> {
protected:
    void start(const stream_spec& spec) {
        ASSERT_EQ(crtsps_start(kPort), 0);
        push_.reset(new pusher(spec));
        ASSERT_EQ(push_->id(), 1);
        url_ = "rtsp://127.0.0.1:" + std::to_string(kPort) + spec.path;
    }
    void TearDown() override {
        if (push_) push_->stop();
        EXPECT_EQ(crtsps_stop(), 0);
    }
    std::unique_ptr<pusher> push_;
    std::string url_;
};

class Peer : public Pushed<stream_case> {
protected:
    void SetUp() override {
        const stream_case& c = GetParam();
        start(stream_spec{c.path.c_str(), c.video_type, c.audio_type});
    }
    std::string url() const { return url_; }
};

}  // namespace

namespace {
// The lines of ffmpeg's warnings and errors that a sound stream does not give:
// lost packets ("RTP: missed N packets"), timestamps that go back ("non
// monotonically increasing dts"), parameter sets missing, any decode error.
// A client that joins between two key frames lacks the references of the
// first frames it gets: a few lines of the decoders saying so are what any
// server gives, and are counted apart. Lines of ffmpeg's log start with "[";
// with `log_only`, other lines (ffprobe's listing) are not looked at.
std::string unexpected_lines(const std::string& out, int& join_lines, bool log_only = false) {
    static const char* const join[] = {"Could not find ref with POC", "Missing reference picture",
                                       "decode_slice_header error"};
    std::istringstream in(out);
    std::string line, bad;
    join_lines = 0;
    while (std::getline(in, line)) {
        if (log_only && line.compare(0, 1, "[") != 0) continue;
        bool joining = false;
        for (const char* j : join) joining |= line.find(j) != std::string::npos;
        if (joining) {
            ++join_lines;
            continue;
        }
        bad += line + "\n";
    }
    return bad;
}

// What is not ffmpeg's log.
std::string listing(const std::string& out) {
    std::istringstream in(out);
    std::string line, kept;
    while (std::getline(in, line))
        if (line.compare(0, 1, "[") != 0) kept += line + "\n";
    return kept;
}

const int kMaxJoinLines = 6;
}  // namespace

TEST_P(Peer, FfprobeListsTheStreams) {
    std::string out;
    int rc = run("ffprobe -v error -rtsp_transport " + GetParam().transport +
                     " -show_entries stream=codec_name,width,height,sample_rate,channels"
                     " -of compact=p=0:nk=1 " + url(),
                 out, 30);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(listing(out), GetParam().probe);
    int join_lines = 0;
    EXPECT_EQ(unexpected_lines(out, join_lines, true), "");
    EXPECT_LE(join_lines, kMaxJoinLines) << out;
}


TEST_P(Peer, FfmpegDecodesWithoutWarnings) {
    std::string out;
    int rc = run("ffmpeg -nostdin -hide_banner -v warning -rtsp_transport " + GetParam().transport +
                     " -i " + url() + " -t 10 -f null -",
                 out, 40);
    EXPECT_EQ(rc, 0) << out;
    int join_lines = 0;
    EXPECT_EQ(unexpected_lines(out, join_lines), "");
    EXPECT_LE(join_lines, kMaxJoinLines) << out;
}

TEST_P(Peer, GstreamerPlaysToEos) {
    std::string out;
    int rc = run(std::string("/usr/bin/python3 ") + STREAMOUT_TEST_SCRIPTS + "/gst_client.py " +
                     url() + " " + GetParam().transport + " 50 30",
                 out, 40);
    EXPECT_EQ(rc, 0) << out;
    // Each stream's sink ends after 50 buffers. Over TCP rtspsrc ends all of
    // its streams with the first one that ends, so the other has fewer.
    size_t at = out.find("stream audio ");
    ASSERT_NE(at, std::string::npos) << out;
    int audio = 0, video = 0;
    ASSERT_EQ(std::sscanf(out.c_str() + at, "stream audio %d\nstream video %d\n", &audio, &video), 2)
        << out;
    EXPECT_NE(out.find("\nEOS\n", at), std::string::npos) << out;
    EXPECT_GE(audio, 10) << out;
    EXPECT_GE(video, 10) << out;
    EXPECT_EQ(std::max(audio, video), 50) << out;
    if (GetParam().transport == "udp") {
        EXPECT_EQ(audio, 50);
        EXPECT_EQ(video, 50);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, Peer, testing::ValuesIn(cases()), case_name);

// A client that describes an H.264+AAC stream before its first audio frame
// is offered the video alone, and plays it.
class EarlyJoin : public Pushed<std::string> {
protected:
    void SetUp() override {
        stream_spec spec{"/early", 1, 1};
        spec.audio_pushed = false;
        start(spec);
    }
};

TEST_P(EarlyJoin, VideoPlaysBeforeTheFirstAudioFrame) {
    const std::string& url = url_;
    std::string out;
    int rc = run("ffprobe -v error -rtsp_transport " + GetParam() +
                     " -show_entries stream=codec_name,width,height -of compact=p=0:nk=1 " + url,
                 out, 20);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(listing(out), kH264);
    int join_lines = 0;
    EXPECT_EQ(unexpected_lines(out, join_lines, true), "");
    rc = run("ffmpeg -nostdin -hide_banner -v warning -rtsp_transport " + GetParam() + " -i " +
                 url + " -t 3 -f null -",
             out, 20);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(unexpected_lines(out, join_lines), "");
    EXPECT_LE(join_lines, kMaxJoinLines) << out;
}

INSTANTIATE_TEST_SUITE_P(Transports, EarlyJoin, testing::Values("tcp", "udp"));

// Audio and video stay together in a real client's recording, at 48 and at
// 44.1 kHz: both tracks span the recorded time and end together.
struct av_case {
    int rate;
    std::string transport;
};

void PrintTo(const av_case& c, std::ostream* os) { *os << c.rate << " " << c.transport; }

class AvTiming : public Pushed<av_case> {
protected:
    void SetUp() override {
        stream_spec spec{"/av", 1, 1};
        spec.aac_rate = GetParam().rate;
        start(spec);
    }
};

TEST_P(AvTiming, RecordingHoldsBothTracksInStep) {
    const av_case& c = GetParam();
    const std::string& url = url_;
    std::string file = "/tmp/av_" + std::to_string(c.rate) + "_" + c.transport + ".mkv";
    std::string out;
    // ffmpeg's RTSP demuxer hands on the first video packet of a session
    // without a timestamp (every run, whatever the stream's RTP times: the
    // next ones are 40 ms apart from it), and its muxer complains of the
    // unset timestamps when that packet is a key frame and so is copied (a
    // join on a key frame, often on a busy machine). The recording starts
    // 0.1 s in (-ss), past that packet; every other line is still a fault.
    int rc = run("ffmpeg -nostdin -hide_banner -v warning -rtsp_transport " + c.transport + " -i " +
                     url + " -ss 0.1 -t 8 -c copy -y " + file,
                 out, 40);
    ASSERT_EQ(rc, 0) << out;
    int join_lines = 0;
    EXPECT_EQ(unexpected_lines(out, join_lines), "");
    rc = run("ffprobe -v error -show_entries stream=codec_name,sample_rate -of compact=p=0:nk=1 " + file,
             out, 20);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "h264\naac|" + std::to_string(c.rate) + "\n");
    rc = run("ffprobe -v error -show_entries packet=stream_index,pts_time,duration_time -of csv=p=0 " +
                 file,
             out, 20);
    ASSERT_EQ(rc, 0) << out;
    // First and last instant covered by each track.
    double first[2] = {1e9, 1e9}, last[2] = {-1, -1};
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        int index = 0;
        double pts = 0, duration = 0;
        if (std::sscanf(line.c_str(), "%d,%lf,%lf", &index, &pts, &duration) < 2 || index < 0 ||
            index > 1)
            continue;
        first[index] = std::min(first[index], pts);
        last[index] = std::max(last[index], pts + duration);
    }
    // The copy begins its video at the first key frame (at most a GOP, 1 s,
    // after joining) and its audio at once; both end together.
    EXPECT_GT(last[1] - first[1], 7.5) << "audio";
    EXPECT_GT(last[0] - first[0], 6.5) << "video";
    EXPECT_LT(first[0] - first[1], 1.1) << first[0] << " " << first[1];
    EXPECT_LT(std::fabs(last[0] - last[1]), 0.15) << last[0] << " " << last[1];
}

INSTANTIATE_TEST_SUITE_P(Rates, AvTiming,
                         testing::Values(av_case{48000, "tcp"}, av_case{48000, "udp"},
                                         av_case{44100, "tcp"}, av_case{44100, "udp"}),
                         [](const testing::TestParamInfo<av_case>& i) {
                             return std::to_string(i.param.rate) + "_" + i.param.transport;
                         });
