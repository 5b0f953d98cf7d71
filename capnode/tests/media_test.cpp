// capnode's media paths end to end inside the sandbox: capture -> encoders
// -> stream packets on multicast and unicast (received on eth0, reassembled
// and read by ffprobe and ffmpeg), the RTSP push on 554 (ffprobe), the
// stream-request server and its leases, audio, JPEG snapshots and the
// overlays on the loop-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "elog.h"
#include "hi35xx_comm_fun.h"
#include "mark_server.h"
#include "pipeline_fixture.h"
#include "slow_machine.h"
#include "snap_server.h"
#include "stream_request.h"

using namespace capnode;
using namespace captest;

namespace {

std::string Probe(const std::string& what, const std::string& args = "") {
    return Shell("ffprobe -v error " + args + " -show_entries stream=codec_name,width,height,sample_rate "
                 "-of default=noprint_wrappers=1 " + what + " 2>&1");
}

void WriteFrames(const std::string& path, const std::vector<StreamFrame>& frames) {
    std::string all;
    for (const StreamFrame& f : frames)
        all += f.data;
    WriteFile(path, all);
}

TEST_F(Pipeline, StreamsOnMulticastAreWhatFfprobeReads) {
    Configure();
    Start();
    UdpReceiver main_rx(6000, "224.1.2.1"), sub_rx(6002, "224.1.2.2");
    RunTicks();
    RunVideo();
    const std::vector<StreamFrame> main = ReceiveFrames(main_rx, 24);
    const uint32_t tick_at_end = board::LatestTick().frame_num;
    const std::vector<StreamFrame> sub = ReceiveFrames(sub_rx, 12);
    ASSERT_EQ(main.size(), 24u);
    ASSERT_EQ(sub.size(), 12u);
    // Sending starts on a key frame; the frame counter goes up by one.
    EXPECT_EQ(+main[0].head.flags, kStreamFlagKey);
    int ticks = 0;
    for (size_t i = 1; i < main.size(); ++i) {
        EXPECT_EQ(static_cast<uint8_t>(main[i].head.frame_cnt - main[i - 1].head.frame_cnt), 1) << i;
        // The slot moves on with the frame ticks between two captured
        // frames (two at an input of 30; a busy machine may capture late,
        // the next picture then in the same tick, or stall a while).
        ticks += (main[i].head.frame_slot - main[i - 1].head.frame_slot + 60) % 60;
        EXPECT_EQ(+main[i].head.flags & ~kStreamFlagKey, 0);
    }
    EXPECT_GE(ticks, 23);
    for (const StreamFrame& f : main) {
        EXPECT_EQ(+f.head.width, 320);
        EXPECT_EQ(+f.head.height, 180);
        EXPECT_EQ(+f.head.frame_rate, 30);
        EXPECT_EQ(+f.head.channel, 0);
        EXPECT_EQ(+f.head.media, 'V');
        EXPECT_EQ(+f.head.packet_count, (f.data.size() + 1299) / 1300);
    }
    EXPECT_EQ(+sub[0].head.flags, kStreamFlagH265 | kStreamFlagKey);
    EXPECT_EQ(+sub[0].head.channel, 1);
    EXPECT_EQ(+sub[0].head.width, 256);

    WriteFrames("/tmp/main.h264", main);
    WriteFrames("/tmp/sub.h265", sub);
    EXPECT_EQ(Probe("/tmp/main.h264"), "codec_name=h264\nwidth=320\nheight=180\n");
    EXPECT_EQ(Probe("/tmp/sub.h265"), "codec_name=hevc\nwidth=256\nheight=144\n");
    EXPECT_EQ(Shell("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 /tmp/main.h264"),
              "24\n");
    // Byte 7 is the frame slot of the tick the picture was captured in
    // (without a frame-sync master: the board's frame number mod 60), a few
    // frames before the last one arrived.
    const int behind = static_cast<int>((tick_at_end % 60 + 60 - main.back().head.frame_slot) % 60);
    EXPECT_LE(behind, std::min(nodetest::Scaled(20), 40)) << "tick " << tick_at_end;
}

// A stream whose encoder channel the platform refuses at start-up leaves
// the streams after it starting and flowing.
TEST_F(Pipeline, AStreamTheEncoderRefusesDoesNotStopTheOthers) {
    Configure();
    mpp::sim::FailCall("HI_MPI_VENC_CreateChn", static_cast<int32_t>(0xA0088008));  // the main stream's
    EasyloggerInit(ELOG_LVL_ERROR);  // error lines on the standard output
    std::string log;
    {
        StdoutCapture out;
        Start();
        log = out.Text();
    }
    EXPECT_TRUE(Contains(log, "encoder channel 0 refused its settings")) << log;
    UdpReceiver main_rx(6000, "224.1.2.1"), sub_rx(6002, "224.1.2.2");
    RunVideo();
    const std::vector<StreamFrame> sub = ReceiveFrames(sub_rx, 5);
    ASSERT_EQ(sub.size(), 5u);
    EXPECT_EQ(+sub[0].head.width, 256);
    std::string pkt;
    EXPECT_FALSE(main_rx.Receive(pkt, 500));
}

TEST_F(Pipeline, RepeatCountAndDisabledMulticast) {
    Configure("kChn0_M_McastNum=2\nkChn0_S0_McastNum=0\n");
    Start();
    UdpReceiver main_rx(6000, "224.1.2.1"), sub_rx(6002, "224.1.2.2");
    RunVideo();
    // Every frame twice, each time from index 0 with the same frame counter.
    std::string pkt;
    std::vector<STREAM_PACKET_HEAD_S> heads;
    // The first packet once the encoder has begun (a slow machine's host
    // encoder, or one under an emulator, takes seconds to its first frame).
    while (heads.size() < 200 && main_rx.Receive(pkt, heads.empty() ? 20000 : 3000)) {
        STREAM_PACKET_HEAD_S h;
        std::memcpy(&h, pkt.data(), sizeof h);
        heads.push_back(h);
    }
    ASSERT_GE(heads.size(), 20u);
    size_t starts = 0, repeats = 0;
    uint8_t last_cnt = 0;
    bool have = false;
    for (const auto& h : heads) {
        if (h.packet_index != 0)
            continue;
        ++starts;
        if (have && h.frame_cnt == last_cnt)
            ++repeats;
        last_cnt = h.frame_cnt;
        have = true;
    }
    EXPECT_GE(repeats * 2 + 2, starts);
    EXPECT_GE(repeats, 5u);
    EXPECT_EQ(sub_rx.CountFor(500), 0);  // repeat count 0: no packets
}

struct LevelCase {
    const char* name;
    int level;
    int leaseholders;
    bool group;        // the group gets the stream
    bool unicast;      // the leaseholders get unicast copies
};

void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << c.name;
}

class Levels : public Pipeline, public ::testing::WithParamInterface<LevelCase> {
protected:
    void TearDown() override {
        Pipeline::TearDown();
        for (const std::string& ip : added_)
            Shell("ip addr del " + ip + "/24 dev eth0");
    }
    // A receiver's own address on eth0, removed again when the case ends.
    void AddAddress(const std::string& ip) {
        Shell("ip addr add " + ip + "/24 dev eth0");
        added_.push_back(ip);
    }

private:
    std::vector<std::string> added_;
};

// Receivers at their own addresses on eth0 ask for the main stream; the
// level decides between unicast to them, multicast and nothing.
TEST_P(Levels, UnicastToLeaseholdersMulticastBeyondNothingWithoutALease) {
    const LevelCase& c = GetParam();
    Configure("kMcastLevel=" + std::to_string(c.level) + "\n");
    Start();
    std::vector<std::string> ips;
    for (int i = 0; i < c.leaseholders; ++i) {
        ips.push_back("10.77.0." + std::to_string(50 + i));
        AddAddress(ips.back());
    }
    Run(MulticastCtrlProc, 19997);
    std::vector<std::unique_ptr<UdpPeer>> peers;
    UdpReceiver group(6000, "224.1.2.1", "224.1.2.1");
    for (const std::string& ip : ips)
        peers.push_back(std::make_unique<UdpPeer>(ip));
    // The requests go again until the server has them all: it may not be
    // listening yet (its port, its group).
    auto leases = [] {
        int live = 0;
        for (int i = 0; i < kUcastSlots; ++i)
            live += UcastList[0].lease[i].load() > 0;
        return live;
    };
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    auto ask = [&last](const std::vector<std::unique_ptr<UdpPeer>>& from) {
        if (std::chrono::steady_clock::now() - last < std::chrono::milliseconds(200))
            return;
        last = std::chrono::steady_clock::now();
        for (size_t i = 0; i < from.size(); ++i) {
            // The first asks the group every encoder joins, the others the node.
            std::string req = "udp://224.1.2.1:6000/v";
            req.resize(kStreamRequestLen, '\0');
            from[i]->SendTo(i == 0 ? kStreamRequestGroup : "10.77.0.2", 19997, req);
        }
    };
    ASSERT_TRUE(WaitUntil([&] {
        ask(peers);
        return leases() == c.leaseholders;
    }));
    // Receivers bound to the leaseholders' own addresses and the stream's port.
    std::vector<std::unique_ptr<UdpReceiver>> uni;
    for (const std::string& ip : ips)
        uni.push_back(std::make_unique<UdpReceiver>(6000, "", ip));
    RunVideo();
    // Until every receiver that gets the stream has some of it, and the
    // capture has gone on for a second and a half of pictures: the others
    // would have had theirs by then.
    const uint64_t captured = mpp::sim::ViFrameCount(0);
    int on_group = 0;
    std::vector<int> got(uni.size(), 0);
    EXPECT_TRUE(WaitUntil(
        [&] {
            bool all = true;
            on_group += group.CountFor(20);
            all = all && (on_group > 0 || !c.group);
            for (size_t i = 0; i < uni.size(); ++i) {
                got[i] += uni[i]->CountFor(20);
                all = all && (got[i] > 0 || !c.unicast);
            }
            return all && mpp::sim::ViFrameCount(0) >= captured + 45;
        },
        20000));
    EXPECT_EQ(on_group > 0, c.group) << on_group;
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i] > 0, c.unicast) << ips[i] << ": " << got[i];
    if (c.group || c.unicast)
        return;
    // Nothing by the rule, not a pipeline that sends nothing: once a
    // receiver holds a lease (one above level 0) the group gets the stream.
    AddAddress("10.77.0.60");
    std::vector<std::unique_ptr<UdpPeer>> late;
    late.push_back(std::make_unique<UdpPeer>("10.77.0.60"));
    on_group = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
            ask(late);
            on_group += group.CountFor(20);
            return on_group > 0;
        },
        20000))
        << "leases " << leases();
}

INSTANTIATE_TEST_SUITE_P(Rule, Levels,
                         ::testing::Values(LevelCase{"MulticastOnly", -1, 1, true, false},
                                           LevelCase{"NoLeaseNothing", 0, 0, false, false},
                                           LevelCase{"OneLeaseAboveLevel0", 0, 1, true, false},
                                           LevelCase{"TwoLeasesAtLevel2", 2, 2, false, true},
                                           LevelCase{"ThreeLeasesAboveLevel2", 2, 3, true, false}),
                         [](const ::testing::TestParamInfo<LevelCase>& i) { return std::string(i.param.name); });

struct RtspCase {
    const char* name;
    const char* coder;
    const char* audio;
};

void PrintTo(const RtspCase& c, std::ostream* os) {
    *os << c.name;
}

class Rtsp : public Pipeline, public ::testing::WithParamInterface<RtspCase> {};

TEST_P(Rtsp, PushServerOn554IsReadByFfprobe) {
    Configure(std::string("kChn0_AiCoderFormat=") + GetParam().coder + "\n");
    Start(true);
    RunVideo();
    Run(audioproc);
    const std::string main = Probe("rtsp://10.77.0.2:554/0", "-rtsp_transport tcp");
    EXPECT_TRUE(Contains(main, "codec_name=h264\nwidth=320\nheight=180\n")) << main;
    EXPECT_TRUE(Contains(main, std::string("codec_name=") + GetParam().audio + "\nsample_rate=48000")) << main;
    const std::string sub = Probe("rtsp://10.77.0.2:554/1", "-rtsp_transport udp");
    EXPECT_TRUE(Contains(sub, "codec_name=hevc\nwidth=256\nheight=144\n")) << sub;
    EXPECT_TRUE(Contains(Probe("rtsp://10.77.0.2:554/2", "-rtsp_transport tcp"), "404")) << "no third stream";
}

INSTANTIATE_TEST_SUITE_P(Audio, Rtsp,
                         ::testing::Values(RtspCase{"Aac", "0", "aac"}, RtspCase{"G711", "1", "pcm_alaw"}),
                         [](const ::testing::TestParamInfo<RtspCase>& i) { return std::string(i.param.name); });

// Zero crossings of 16-bit samples.
int Crossings(const int16_t* s, size_t n) {
    int c = 0;
    for (size_t i = 1; i < n; ++i)
        c += (s[i - 1] < 0) != (s[i] < 0);
    return c;
}

TEST_F(Pipeline, AudioPacketsLevelReportAndLoopBack) {
    UdpReceiver report(6200);
    Configure("kAnalog_Au_McastEnable=1\nkAnalog_Au_McastIp=224.1.2.9\nkAnalog_Au_McastPort=6100\n"
              "kChn0_A_RBackEnable=1\nkChn0_A_RBackIp=10.77.0.2\nkChn0_A_RBackPort=6200\nkChn0_A_RBackFreq=0\n"
              "kChn0_Ao_OutModel=HDMI\n");
    Start();
    UdpReceiver rx(6100, "224.1.2.9");
    Run(audioproc);
    std::string pkt;
    std::vector<size_t> sizes;
    StreamAssembler as;
    std::vector<StreamFrame> frames;
    while (frames.size() < 3 && rx.Receive(pkt, 3000)) {
        sizes.push_back(pkt.size());
        StreamFrame f;
        if (as.Add(pkt, &f))
            frames.push_back(f);
    }
    ASSERT_EQ(frames.size(), 3u);
    const StreamFrame& f = frames[1];
    EXPECT_EQ(+f.head.media, 'A');
    EXPECT_EQ(+f.head.channel, 2);
    EXPECT_EQ(+f.head.flags, kStreamAudioPcm);
    EXPECT_EQ(+f.head.width, 48000);
    EXPECT_EQ(+f.head.packet_count, 4);
    ASSERT_EQ(f.data.size(), 4096u);
    EXPECT_EQ(static_cast<uint8_t>(frames[2].head.frame_cnt - frames[1].head.frame_cnt), 1);
    // Left PCM (1000 Hz at the capture) then right PCM (2000 Hz).
    const int16_t* s = reinterpret_cast<const int16_t*>(f.data.data());
    EXPECT_NEAR(Crossings(s, 1024), 43, 3);
    EXPECT_NEAR(Crossings(s + 1024, 1024), 85, 4);
    // Frame sizes 1316, 1316, 1316, 212.
    ASSERT_GE(sizes.size(), 4u);
    // One level report, then the switch is off.
    std::string r;
    ASSERT_TRUE(report.Receive(r, 2000));
    EXPECT_EQ(r.rfind("{GetAoData;", 0), 0u) << r;
    EXPECT_FALSE(report.Receive(r, 500)) << r;
    EXPECT_EQ(viParam.s32RBackEnable, 0);
    // The captured frames are played on the local output (HDMI: device 2).
    EXPECT_TRUE(WaitUntil([] { return mpp::sim::AoCounters(2, 0).played > 0; }, 2000));
}

// Both channels of one capture time go together although the right
// channel starts a frame late (the channels are enabled one after the
// other while the input's clock runs): both carry the sample numbers of
// the input, so each packet frame's right half equals its left half, and
// each frame goes on with the sample after the frame before, at 48 kHz as
// at 44.1 kHz, where the resampler's frames of 940 and 941 samples cut to
// the shorter of a mismatched pair lost a sample every five frames. A
// frame that an input let go because capnode read it late (a busy
// machine) is a whole frame missing, not a cut one.
class StereoPairs : public Pipeline, public ::testing::WithParamInterface<int> {};

TEST_P(StereoPairs, BothChannelsOfOneCaptureTimeGoTogether) {
    const int rate = GetParam();
    for (int dev = 0; dev < AIO_MAX_DEV_NUM; ++dev) {
        for (int chn = 0; chn < 2; ++chn)
            mpp::sim::AiSetSource(dev, chn, [](int16_t* out, size_t n, uint64_t first, uint32_t) {
                for (size_t i = 0; i < n; ++i)
                    out[i] = static_cast<int16_t>((first + i) & 0x7FFF);  // the sample's number
            });
        mpp::sim::AiSetStartLate(dev, 1, 1);
    }
    Configure("kAnalog_Au_McastEnable=1\nkAnalog_Au_McastIp=224.1.2.9\nkAnalog_Au_McastPort=6100\n"
              "kAiSampleRate=" + std::to_string(rate) + "\n");
    Start();
    UdpReceiver rx(6100, "224.1.2.9");
    // Frames the inputs let go because capnode read them late (a busy
    // machine, a sanitizer build): each one a whole frame missing.
    auto input_drops = [] {
        uint64_t n = 0;
        for (int dev = 0; dev < AIO_MAX_DEV_NUM; ++dev)
            n += mpp::sim::AiDropped(dev, 0);
        return n;
    };
    const uint64_t drops_before = input_drops();
    Run(audioproc);
    std::string pkt;
    StreamAssembler as;
    std::vector<StreamFrame> frames;
    while (frames.size() < 40 && rx.Receive(pkt, 3000)) {
        StreamFrame f;
        if (as.Add(pkt, &f))
            frames.push_back(f);
    }
    ASSERT_EQ(frames.size(), 40u);
    const uint64_t drops = input_drops() - drops_before;
    uint64_t gaps = 0;  // whole frames missing, each one a frame an input let go
    size_t samples = 0;
    bool whole = true;  // no frame number missing
    int next = -1;      // the sample the next frame begins with
    for (size_t k = 0; k < frames.size(); ++k) {
        const StreamFrame& f = frames[k];
        ASSERT_EQ(f.data.size() % 4, 0u) << k;
        const size_t n = f.data.size() / 4;
        if (rate == 48000) {
            EXPECT_EQ(n, 1024u) << k;
        } else {
            EXPECT_TRUE(n == 940 || n == 941) << k << ": " << n;
        }
        const int16_t* s = reinterpret_cast<const int16_t*>(f.data.data());
        EXPECT_TRUE(std::equal(s, s + n, s + n)) << k << ": left " << s[0] << ", right " << s[n];
        if (k > 0)
            whole = whole && static_cast<uint8_t>(f.head.frame_cnt - frames[k - 1].head.frame_cnt) == 1;
        // No sample lost between frames: where the capture runs in real
        // time (under a user-mode emulator the audio work runs slower, and
        // the input's queue lets its oldest frame go).
        if (k > 0 && whole && !nodetest::UnderUserEmulator() && s[0] != next) {
            const int gap = (s[0] - next) & 0x7FFF;
            if (gaps < drops && gap >= 940)
                ++gaps;
            else
                EXPECT_EQ(s[0], next) << k << " (the inputs let " << drops << " frames go)";
        }
        next = (s[n - 1] + 1) & 0x7FFF;
        samples += n;
    }
    if (rate == 44100 && whole && gaps == 0 && !nodetest::UnderUserEmulator()) {
        EXPECT_NEAR(double(samples), 40 * 940.8, 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, StereoPairs, ::testing::Values(48000, 44100),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param); });

const std::string kSnapSettings = "kChn0_SnapEnable=1\n";

// A picture from snapshot datagrams of 8-byte headers and 1200-byte chunks.
template <typename Receiver>
std::string ReceivePicture(Receiver& rx, int timeout_ms, std::vector<size_t>* sizes = nullptr) {
    std::string pic, d;
    uint32_t expect = 0;
    while (rx.Receive(d, timeout_ms)) {
        SNAP_PACKET_HEAD_S h;
        if (d.size() < sizeof h)
            continue;
        std::memcpy(&h, d.data(), sizeof h);
        if (h.packet_index == 0) {
            pic.clear();
            expect = 0;
        }
        if (h.packet_index != expect)
            continue;
        if (sizes)
            sizes->push_back(d.size());
        pic.append(d, sizeof h, std::string::npos);
        if (++expect == h.packet_count)
            return pic;
    }
    return "";
}

TEST_F(Pipeline, SnapshotRequestsOnTheSnapshotPort) {
    Configure(kSnapSettings);
    Start();
    RunVideo();
    Run(snap0ServerProc, 54321);
    Run(autoSnapServerProc);
    UdpPeer me, other;
    // The request server may not listen yet: the client asks again.
    std::vector<size_t> sizes;
    std::string pic;
    for (int attempt = 0; attempt < 5 && pic.empty(); ++attempt) {
        sizes.clear();
        me.SendTo("127.0.0.1", 54321, "JPEG:");
        pic = ReceivePicture(me, 1000, &sizes);
    }
    ASSERT_GT(pic.size(), 100u);
    EXPECT_EQ(static_cast<uint8_t>(pic[0]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(pic[1]), 0xD8);
    EXPECT_EQ(static_cast<uint8_t>(pic[pic.size() - 2]), 0xFF);  // no audio tail
    EXPECT_EQ(static_cast<uint8_t>(pic[pic.size() - 1]), 0xD9);
    for (size_t i = 0; i + 1 < sizes.size(); ++i)
        EXPECT_EQ(sizes[i], 1208u);
    WriteFile("/tmp/snap.jpg", pic);
    EXPECT_EQ(Probe("/tmp/snap.jpg"), "codec_name=mjpeg\nwidth=320\nheight=180\n");
    // One picture per request.
    std::string d;
    EXPECT_FALSE(me.Receive(d, 400));
    // To a named address and port; a request without them asks nothing.
    me.SendTo("127.0.0.1", 54321, "JPEG:127.0.0.1," + std::to_string(other.port()));
    EXPECT_FALSE(ReceivePicture(other, 3000).empty());
    me.SendTo("127.0.0.1", 54321, "JPEG:127.0.0.1");
    EXPECT_FALSE(other.Receive(d, 500));
    EXPECT_FALSE(me.Receive(d, 10));
}

TEST_F(Pipeline, SnapshotMulticastCarriesTheAudioLevels) {
    Configure(kSnapSettings + "kChn0_Snap_McastEnable=1\nkChn0_Snap_McastIp=224.1.2.5\nkChn0_Snap_McastPort=6300\n");
    Start();
    RunVideo();
    Run(snap0ServerProc, 54321);
    Run(autoSnapServerProc);
    UdpReceiver rx(6300, "224.1.2.5");
    const std::string pic = ReceivePicture(rx, 3000);
    ASSERT_GT(pic.size(), 100u);
    EXPECT_EQ(static_cast<uint8_t>(pic[pic.size() - 6]), 0xFF);  // JPEG end, then the 4-byte tail
    EXPECT_EQ(static_cast<uint8_t>(pic[pic.size() - 5]), 0xD9);
    // While multicast is on, requests are not answered.
    UdpPeer me;
    me.SendTo("127.0.0.1", 54321, "JPEG:");
    std::string d;
    EXPECT_FALSE(me.Receive(d, 500));
}

// The loop-out (VPSS group 0 channel 1 to the output) shows what the
// encoders get: the text overlay and the marks.
int CountColour(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, mpp::sim::Yuv c) {
    VIDEO_FRAME_INFO_S out;
    if (!mpp::sim::VoDevFrame(0, &out))
        return -1;
    int n = 0;
    for (uint32_t y = y0; y < y0 + h; y += 2)
        for (uint32_t x = x0; x < x0 + w; x += 2) {
            const mpp::sim::Yuv p = mpp::sim::PixelAt(out, x, y);
            n += std::abs(p.y - c.y) < 6 && std::abs(p.u - c.u) < 6 && std::abs(p.v - c.v) < 6;
        }
    return n;
}

TEST_F(Pipeline, TextOverlayAndMarksReachTheLoopOut) {
    Configure("kChn0_Osd_Enable=1\nkChn0_Osd_X=100\nkChn0_Osd_Y=300\n");
    Start();
    RunVideo();
    // "#DC1437" in BT.601: Y 88, U 114, V 213.
    const mpp::sim::Yuv text = {88, 114, 213};
    ASSERT_TRUE(WaitUntil([&] { return CountColour(100, 300, 500, 80, text) > 200; }, 5000))
        << CountColour(100, 300, 500, 80, text);
    EXPECT_EQ(CountColour(100, 500, 500, 80, text), 0);
    EXPECT_EQ(CountColour(0, 300, 90, 80, text), 0);

    // A red mark line drawn by the mark commands.
    VIDEO_FRAME_INFO_S st0, st1, work;
    auto master = Singleton<HimppMaster>::getInstance();
    HI35xx_StructureVFrmInfo(&st0, 0, master->MaxWidth(), master->MaxHeight());
    HI35xx_StructureVFrmInfo(&st1, 1, master->MaxWidth(), master->MaxHeight());
    HI35xx_StructureVFrmInfo(&work, 4, master->MaxWidth(), master->MaxHeight());
    MarkServer marks(nullptr, st0, st1, work, nullptr);
    for (const char* c : {"{StartMark;1,1}", "{StartPt;1;800,700,6,16711680}", "{ToPt;1;1400,700}"})
        marks.Handle(c, std::strlen(c), "10.77.0.3");
    const mpp::sim::Yuv red = mpp::sim::PixelAt(st0, 1000, 702);
    EXPECT_GT(red.v, 200);
    ASSERT_TRUE(WaitUntil([&] { return CountColour(800, 700, 600, 6, red) > 100; }, 5000));
    const char* end = "{EndMark;1}";
    marks.Handle(end, std::strlen(end), "10.77.0.3");
    EXPECT_TRUE(WaitUntil([&] { return CountColour(800, 700, 600, 6, red) == 0; }, 5000));
}

TEST_F(Pipeline, PictureOverlayFromOsd1Yuv) {
    ASSERT_EQ(chdir("/tmp"), 0);
    // A 64 x 64 picture: a bright square in the middle, zero bytes around it.
    std::string yuv(64 * 64 * 3 / 2, '\0');
    for (int r = 16; r < 48; ++r)
        for (int c = 16; c < 48; ++c)
            yuv[r * 64 + c] = static_cast<char>(235);
    for (int r = 8; r < 24; ++r)
        for (int c = 16; c < 48; ++c)
            yuv[64 * 64 + r * 64 + c] = static_cast<char>(128);
    WriteFile("/tmp/osd1.yuv", yuv);
    Configure("kChn0_Osd_Enable=1\nkChn0_Osd_Mode=1\nkChn0_Osd_X=400\nkChn0_Osd_Y=400\n"
                              "kChn0_Osd_High=64\n");
    Start();
    RunVideo();
    const mpp::sim::Yuv white = {235, 128, 128};
    ASSERT_TRUE(WaitUntil([&] { return CountColour(416, 416, 32, 32, white) == 256; }, 5000))
        << CountColour(416, 416, 32, 32, white);
    EXPECT_LT(CountColour(400, 400, 14, 14, white), 10);  // the zero border shows the video
}

}  // namespace
