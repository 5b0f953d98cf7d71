// The client against GStreamer's RTSP server (a real peer, started by the
// test on the loopback interface): H.264, H.265, AAC and G.711 (A-law and
// mu-law) streams made with ffmpeg, Basic and Digest authentication, RTP
// over TCP. Every unit the client delivers must be byte-identical to what
// the server was fed (mu-law as ffmpeg codes the same sound in A-law), and
// the picture size read from the parameter sets must be the stream's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gst_server.h"
#include "h26x.h"
#include "libstreamin.h"
#include "rtp_kit.h"
#include "sandbox_env.h"

namespace {

using kit::Bytes;

Bytes sc() { return Bytes("\0\0\0\1", 4); }

struct Case {
    const char* name;
    bool h265;
    const char* video_args;  // ffmpeg encoder arguments
    int width, height;
    const char* audio;  // "aac", "alaw" or "mulaw"
    const char* auth;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Units as the client hands them on: one per access unit; H.264
// parameter sets are kept and travel in front of the next IDR picture.
std::vector<Bytes> expected_video(const Bytes& file, bool h265) {
    std::vector<Bytes> out;
    Bytes store;
    for (const auto& au : kit::access_units(kit::split_annexb(file), h265)) {
        Bytes unit;
        bool placed = false;
        for (const Bytes& nal : au) {
            int type = h26x::NalType(h26x::Codec::kH264, static_cast<uint8_t>(nal[0]));
            if (h265) {
                unit += sc() + nal;
            } else if (type == 7) {
                store = sc() + nal;
            } else if (type == 8) {
                store += sc() + nal;
            } else {
                if (type == 5 && !placed) unit += store;
                placed = placed || type == 5;
                unit += sc() + nal;
            }
        }
        if (!unit.empty()) out.push_back(unit);
    }
    return out;
}

// Raw access units of an ADTS file.
std::vector<Bytes> adts_frames(const Bytes& file) {
    std::vector<Bytes> out;
    size_t pos = 0;
    while (pos + 7 <= file.size()) {
        const auto* h = reinterpret_cast<const uint8_t*>(file.data() + pos);
        if (h[0] != 0xff || (h[1] & 0xf0) != 0xf0) break;
        size_t header = (h[1] & 1) ? 7 : 9;
        size_t len = (static_cast<size_t>(h[3] & 3) << 11) | (static_cast<size_t>(h[4]) << 3) | (h[5] >> 5);
        out.push_back(file.substr(pos + header, len - header));
        pos += len;
    }
    return out;
}

// The samples of a WAV file's data chunk.
Bytes wav_data(const Bytes& file) {
    size_t pos = 12;
    while (pos + 8 <= file.size()) {
        uint32_t len;
        std::memcpy(&len, file.data() + pos + 4, 4);
        if (file.compare(pos, 4, "data") == 0) return file.substr(pos + 8, len);
        pos += 8 + len + (len & 1);
    }
    return Bytes();
}

class GstPeer : public ::testing::TestWithParam<Case> {};

TEST_P(GstPeer, DeliversTheStreamByteForByte) {
    const Case& c = GetParam();
    const std::string dir = "/tmp/gst_" + std::string(c.name);
    ASSERT_EQ(nodetest::RunShell("mkdir -p " + dir), 0);
    const std::string video = dir + (c.h265 ? "/v.h265" : "/v.h264");
    const bool aac = std::string(c.audio) == "aac";
    const bool mulaw = std::string(c.audio) == "mulaw";
    const std::string audio = dir + (aac ? "/a.aac" : "/a.wav");
    std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    ASSERT_EQ(nodetest::RunShell("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" + size +
                                 ":rate=25 -t 2 " + c.video_args + " -f " + (c.h265 ? "hevc " : "h264 ") + video),
              0);
    ASSERT_EQ(nodetest::RunShell(std::string("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                                             "sine=frequency=440:sample_rate=") +
                                 (aac ? "48000 -ac 2 -t 2 -c:a aac -b:a 96k -f adts "
                                      : std::string("8000 -ac 1 -t 2 -c:a pcm_") + c.audio + " -f wav ") +
                                 audio),
              0);
    // What the client hands on for G.711: A-law (ffmpeg's coding of the mu-law file).
    const std::string alaw = dir + "/a_alaw.wav";
    if (!aac) {
        ASSERT_EQ(nodetest::RunShell("ffmpeg -nostdin -hide_banner -loglevel error -y -i " + audio +
                                     " -c:a pcm_alaw -f wav " + alaw),
                  0);
    }
    std::string vpipe = c.h265 ? "h265parse ! rtph265pay" : "h264parse ! rtph264pay";
    std::string apipe = aac     ? "aacparse ! rtpmp4gpay name=pay1 pt=97"
                        : mulaw ? "wavparse ! rtppcmupay name=pay1"
                                : "wavparse ! rtppcmapay name=pay1";
    std::string launch = "( filesrc location=" + video + " ! " + vpipe + " name=pay0 pt=96 filesrc location=" + audio +
                         " ! " + apipe + " )";
    kit::GstServer server;
    ASSERT_TRUE(server.start(GST_SERVER_SCRIPT, {"8554", c.auth, "admin", "s3cret", "/live=" + launch}));

    std::vector<Bytes> want_video = expected_video(kit::read_file(video), c.h265);
    std::vector<Bytes> want_aac = aac ? adts_frames(kit::read_file(audio)) : std::vector<Bytes>();
    Bytes want_pcma = aac ? Bytes() : wav_data(kit::read_file(alaw));
    ASSERT_EQ(want_video.size(), 50u);  // 2 s of 25 pictures
    ASSERT_TRUE(aac ? want_aac.size() > 80 : want_pcma.size() > 15000);
    if (mulaw) {
        ASSERT_FALSE(want_pcma == wav_data(kit::read_file(audio)));
    }

    kit::Collector cb;
    libstreamin_i* client = new_libstreamin();
    std::string url = std::string("rtsp://") + (std::string(c.auth) == "none" ? "" : "admin:s3cret@") +
                      "127.0.0.1:8554/live";
    client->open_rtsp(url.c_str(), 3, &cb);
    bool complete = cb.wait_for(
        [&](const std::vector<kit::Frame>& frames) {
            size_t v = 0;
            size_t a = 0;
            for (const auto& f : frames) {
                if (f.video)
                    ++v;
                else
                    a += aac ? 1 : f.data.size();
            }
            return v >= want_video.size() && a >= (aac ? want_aac.size() : want_pcma.size());
        },
        20000);
    client->close_rtsp();
    delete_libstreamin(client);
    ASSERT_TRUE(complete) << "video " << cb.video().size() << "/" << want_video.size() << ", audio "
                          << cb.audio().size();

    auto v = cb.video();
    for (size_t i = 0; i < want_video.size(); ++i) {
        ASSERT_EQ(v[i].data.size(), want_video[i].size()) << "video unit " << i;
        ASSERT_TRUE(v[i].data == want_video[i]) << "video unit " << i;
        EXPECT_EQ(v[i].type, c.h265 ? VIDEO_H265 : VIDEO_H264);
        EXPECT_EQ(v[i].a, c.width) << i;
        EXPECT_EQ(v[i].b, c.height) << i;
        EXPECT_EQ(v[i].id, 3u);
    }
    auto a = cb.audio();
    if (aac) {
        for (size_t i = 0; i < want_aac.size(); ++i) {
            ASSERT_TRUE(a[i].data == want_aac[i]) << "AAC unit " << i;
            EXPECT_EQ(a[i].type, AUDIO_AAC);
            EXPECT_EQ(a[i].a, 48000);
            EXPECT_EQ(a[i].b, 2);
        }
    } else {
        Bytes got;
        for (const auto& f : a) got += f.data;
        EXPECT_TRUE(got.substr(0, want_pcma.size()) == want_pcma);
        EXPECT_EQ(a[0].type, AUDIO_PCMA);
        EXPECT_EQ(a[0].a, 8000);
        EXPECT_EQ(a[0].b, 1);
    }
    // The picture size is the one ffprobe reads from the file.
    std::string probe = nodetest::ShellOutput("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + video);
    EXPECT_EQ(probe, std::to_string(c.width) + "," + std::to_string(c.height) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Streams, GstPeer,
    ::testing::Values(
        Case{"H264High_G711_Basic", false, "-c:v libx264 -preset veryfast -profile:v high -g 25", 640, 352, "alaw",
             "basic"},
        Case{"H265_AAC_Digest", true, "-c:v libx265 -preset ultrafast -x265-params log-level=error:keyint=25", 480,
             272, "aac", "digest"},
        Case{"H264High444_AAC_Basic", false,
             "-c:v libx264 -preset veryfast -profile:v high444 -pix_fmt yuv444p -g 25", 352, 288, "aac", "basic"},
        Case{"H265_G711_Digest", true,
             "-c:v libx265 -preset fast -x265-params log-level=error:keyint=30:bframes=3", 1280, 720, "alaw",
             "digest"},
        Case{"H264_G711MuLaw_Basic", false, "-c:v libx264 -preset veryfast -g 25", 320, 240, "mulaw", "basic"},
        // Several slices a picture, as hardware encoders send them: one unit
        // per picture with all its slices.
        Case{"H264FourSlices_AAC_Basic", false, "-c:v libx264 -preset veryfast -g 25 -x264-params slices=4", 640, 352,
             "aac", "basic"},
        Case{"H265FourSlices_G711_Digest", true,
             "-c:v libx265 -preset ultrafast -x265-params log-level=error:keyint=25:slices=4", 480, 272, "alaw",
             "digest"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
