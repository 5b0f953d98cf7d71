// Video path of a signal source (rate measurement, slot choice, parameter
// sets, load test, decoder set-up) against the platform's decoder channels,
// and the re-multicast of its frames as stream packets (received on the
// group, and played back by a multicast player).
#include "player_multicast.h"
#include "signal_fixture.h"

using avtest::Contains;
using sigtest::Pattern;

namespace {

std::string Nal(int h, size_t n, int seed = 0) {
    std::string s("\0\0\0\1", 4);
    s.push_back(static_cast<char>(h));
    return s + Pattern(n - 5, seed);
}

class VideoTest : public SignalTest {
protected:
    void SetUp() override {
        SignalTest::SetUp();
        BringUp();
        src_.reset(new SignalSource(1));
        src_->m_videoOn = true;
        src_->PlayNetStream("pte://", "pte");  // a new play: first estimate after 3 frames
    }
    void TearDown() override {
        src_.reset();
        SignalTest::TearDown();
    }
    void Frame(const std::string& f, unsigned long long pts, unsigned channel = 1, int codec = VIDEO_H264, int w = 1920,
               int h = 1080) {
        std::string copy = f;
        src_->on_video(codec, w, h, &copy[0], static_cast<unsigned>(copy.size()), pts, channel);
    }
    static std::vector<int> Marked(const SignalSource& s) {
        std::vector<int> m;
        for (int i = 0; i < 60; ++i)
            if (s.m_slotMap[i]) m.push_back(i);
        return m;
    }
    static std::vector<mpp::sim::StreamUnit> Units(int chn) { return mpp::sim::VdecStreams(chn); }

    std::unique_ptr<SignalSource> src_;
};

}  // namespace

TEST_F(VideoTest, RateEstimateAndSlotMapFromTimeStamps) {
    // The first estimate comes with the eighth frame of a new play.
    struct {
        int step_ms;
        int rate;
        std::vector<int> first_slots;
    } cases[] = {
        {40, 25, {0, 2, 5, 7, 10, 12, 14, 17}},
        {10, 60, {0, 1, 2, 3, 4, 5, 6, 7}},
        {200, 10, {0, 6, 12, 18, 24, 30, 36, 42}},
        {33, 30, {0, 2, 4, 6, 8, 10, 12, 14}},
    };
    for (const auto& c : cases) {
        src_->PlayNetStream("pte://", "pte");
        for (int i = 0; i < 7; ++i) Frame(Nal(0x41, 200), 100000 + static_cast<unsigned long long>(i * c.step_ms));
        EXPECT_EQ(src_->m_rateCount, 7) << c.step_ms;
        Frame(Nal(0x41, 200), 100000 + static_cast<unsigned long long>(7 * c.step_ms));
        EXPECT_EQ(src_->m_frameRate, c.rate) << c.step_ms;
        const std::vector<int> m = Marked(*src_);
        EXPECT_EQ(static_cast<int>(m.size()), c.rate) << c.step_ms;
        EXPECT_EQ(std::vector<int>(m.begin(), m.begin() + 8), c.first_slots) << c.step_ms;
        EXPECT_EQ(Pipeline().gStreamFrameRate[1], c.rate);
    }
}

TEST_F(VideoTest, RateOfStreamsOfKnownRateWithBFramesSlicesAndJumps) {
    // Presentation times (ms) in the order a stream delivers them.
    auto seq = [](int n, double period, std::vector<int> order, unsigned long long base = 5000) {
        std::vector<unsigned long long> v;
        for (int i = 0; i < n; ++i) {
            const int k = (i / static_cast<int>(order.size())) * static_cast<int>(order.size()) +
                          order[static_cast<size_t>(i) % order.size()];
            v.push_back(base + static_cast<unsigned long long>(k * period));
        }
        return v;
    };
    std::vector<unsigned long long> restarted = seq(30, 40, {0});
    for (unsigned long long t : seq(30, 40, {0}, 100)) restarted.push_back(t);
    std::vector<unsigned long long> sliced;
    for (unsigned long long t : seq(20, 1000.0 / 30, {0})) sliced.insert(sliced.end(), 3, t);
    struct {
        const char* name;
        std::vector<unsigned long long> pts;
        int rate;
    } cases[] = {
        // I P B B at 25 fps: times 0, 120, 40, 80, ... (out of order)
        {"25 fps with B-frames", seq(60, 40, {0, 3, 1, 2}), 25},
        {"30 fps with B-frames", seq(60, 1000.0 / 30, {0, 2, 1}), 30},
        {"three slices per picture", sliced, 30},
        {"a restarted source", restarted, 25},
        {"50 fps", seq(60, 20, {0}), 50},
    };
    for (const auto& c : cases) {
        src_->PlayNetStream("pte://", "pte");
        src_->m_frameRate = 60;
        for (unsigned long long t : c.pts) Frame(Nal(0x41, 200), t);
        EXPECT_EQ(src_->m_frameRate, c.rate) << c.name;
    }
    // Times that never differ keep the rate.
    const uint64_t same[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    EXPECT_EQ(SignalSource::MedianFrameRate(same, 8, 42), 42);
}

TEST_F(VideoTest, SlotFollowsTheStreamAndIsPulledBackToTheOutputSlot) {
    for (int i = 0; i < 8; ++i) Frame(Nal(0x41, 200), 1000 + static_cast<unsigned long long>(i) * 33);
    ASSERT_EQ(src_->m_frameRate, 30);
    struct {
        int frame_id;
        int slot;
    } steps[] = {{10, 10}, {10, 12}, {10, 14}, {13, 16}, {13, 18}, {30, 30}, {31, 32}, {59, 0}};
    unsigned long long pts = 2000;
    for (const auto& s : steps) {
        Pipeline().gFrameID = s.frame_id;
        Frame(Nal(0x41, 200), pts += 33);
        EXPECT_EQ(src_->m_slot, s.slot) << s.frame_id;
        EXPECT_EQ(Units(1).back().pts, static_cast<uint64_t>(s.slot) | 30u << 16);
    }
}

TEST_F(VideoTest, ParameterSetsTravelWithTheNextPicture) {
    const std::string sps = Nal(0x67, 20), pps = Nal(0x68, 8), idr = Nal(0x65, 3000), p = Nal(0x61, 60);
    const size_t before = Units(1).size();
    Frame(sps, 100);
    Frame(pps, 140);
    EXPECT_EQ(Units(1).size(), before);
    EXPECT_EQ(src_->m_prefixLen, 28);
    Frame(idr, 180);
    Frame(p, 220);  // a small slice is a picture, not a parameter set
    // The decoder takes frames: one send per picture, the parameter sets in
    // front of it.
    auto u = Units(1);
    ASSERT_EQ(u.size(), before + 2);
    EXPECT_EQ(std::string(u[before].data.begin(), u[before].data.end()), sps + pps + idr);
    EXPECT_EQ(std::string(u[before + 1].data.begin(), u[before + 1].data.end()), p);
    EXPECT_EQ(src_->m_prefixLen, 0);

    // Decided by the NAL type, not the size: small slices of a still desktop
    // are pictures; SEI, delimiters and H.265 parameter sets wait.
    struct {
        int codec;
        std::string frame;
        bool held;
    } rows[] = {
        {VIDEO_H264, Nal(0x41, 30), false}, {VIDEO_H264, Nal(0x21, 30), false}, {VIDEO_H264, Nal(0x01, 12), false},
        {VIDEO_H264, Nal(0x06, 30), true},  {VIDEO_H264, Nal(0x09, 6), true},   {VIDEO_H264, Nal(0x67, 300), true},
        {VIDEO_H265, Nal(0x40, 24), true},  {VIDEO_H265, Nal(0x42, 40), true},  {VIDEO_H265, Nal(0x44, 8), true},
        {VIDEO_H265, Nal(0x4E, 20), true},  {VIDEO_H265, Nal(0x02, 30), false}, {VIDEO_H265, Nal(0x26, 50), false},
        {VIDEO_H264, std::string("\0\0\1\x68", 4) + Pattern(4), true},
        {VIDEO_H264, std::string("\0\0\1\x41", 4) + Pattern(20), false},
        // Whole access units: a delimiter or parameter sets with a slice
        // behind them are a picture; without one they wait.
        {VIDEO_H264, Nal(0x09, 6) + Nal(0x41, 30), false},
        {VIDEO_H264, Nal(0x09, 6) + Nal(0x67, 20) + Nal(0x68, 8) + Nal(0x65, 200), false},
        {VIDEO_H264, Nal(0x09, 6) + Nal(0x06, 20), true},
        {VIDEO_H265, Nal(0x46, 7) + Nal(0x02, 30), false},
    };
    unsigned long long pts = 1000;
    for (const auto& r : rows) {
        src_->m_prefixLen = 0;
        Frame(r.frame, pts += 40, 1, r.codec);
        EXPECT_EQ(src_->m_prefixLen, r.held ? static_cast<int>(r.frame.size()) : 0) << std::hex << int(r.frame[4]);
        const auto u = Units(1);
        ASSERT_FALSE(u.empty());
        EXPECT_EQ(std::string(u.back().data.begin(), u.back().data.end()) == r.frame, !r.held)
            << std::hex << int(r.frame[4]);
    }
}

TEST_F(VideoTest, OverloadKeepsKeyFramesOfShownChannelsOnly) {
    Pipeline().gdVdecPicNum[1] = 2.0;  // 2 x 60 = 120 pictures per second with the start rate
    for (int windows : {1, 0}) {
        vdec_win_num[1] = windows;
        const size_t before = Units(1).size();
        Frame(Nal(0x65, 500), 1000);
        Frame(Nal(0x09, 6) + Nal(0x65, 500), 1020);  // a whole unit: the IDR behind its delimiter
        Frame(Nal(0x41, 500), 1040);
        // Whole units of an encoder that sends SEI with every picture: the
        // key picture by its parameter sets and IDR slice, not by the SEI.
        Frame(Nal(0x06, 20) + Nal(0x67, 20) + Nal(0x68, 8) + Nal(0x65, 500), 1060);
        Frame(Nal(0x06, 20) + Nal(0x41, 500), 1080);
        Frame(Nal(0x09, 6) + Nal(0x06, 20) + Nal(0x41, 500), 1100);
        EXPECT_EQ(Units(1).size() - before, windows ? 3u : 0u);
    }
}

TEST_F(VideoTest, DecoderChannelFollowsCodecAndSize) {
    Frame(Nal(0x65, 400), 100, 1, VIDEO_H264, 1280, 720);
    EXPECT_EQ(ChnAttr(1).enType, PT_H264);
    EXPECT_EQ(ChnAttr(1).u32PicWidth, 1280u);
    const uint32_t gen = Units(1).back().generation;
    Frame(Nal(0x26, 400), 140, 1, VIDEO_H265, 1280, 720);
    EXPECT_EQ(ChnAttr(1).enType, PT_H265);
    EXPECT_EQ(Units(1).back().generation, gen + 1);  // switched before the frame was sent
    EXPECT_EQ(src_->m_codec, VIDEO_H265);
    // A multicast frame without a size is taken as 1920 x 1080.
    std::string f = Nal(0x26, 300);
    src_->on_loopvideo(VIDEO_H265, 0, 0, &f[0], 300, 7 | 25 << 16, 1, true);
    EXPECT_EQ(ChnAttr(1).u32PicWidth, 1920u);
    EXPECT_EQ(ChnAttr(1).u32PicHeight, 1080u);
    EXPECT_EQ(Units(1).back().pts, 7u | 25u << 16);
    EXPECT_TRUE(src_->m_keyFrame);
    // After a close the channel is small again: the next frame switches back
    // although its codec is the one the source knows.
    src_->CloseNetStream("multicast");
    EXPECT_EQ(ChnAttr(1).u32PicWidth, 320u);
    src_->on_loopvideo(VIDEO_H265, 0, 0, &f[0], 300, 0, 1, false);
    EXPECT_EQ(ChnAttr(1).u32PicWidth, 1920u);
}

TEST_F(VideoTest, SizesTheDecoderCannotTakeLeaveTheChannelDecoding) {
    // Each frame carries its own word: the last unit a channel got tells
    // which frame reached it.
    unsigned word = 0;
    auto frame = [&](int w, int h) {
        std::string f = Nal(0x65, 400);
        src_->on_loopvideo(VIDEO_H264, w, h, &f[0], 400, ++word, 1, true);
    };
    auto last = [this]() { return Units(1).empty() ? 0u : static_cast<unsigned>(Units(1).back().pts); };
    frame(1280, 720);
    ASSERT_EQ(ChnAttr(1).u32PicWidth, 1280u);
    struct {
        int w, h;
    } refused[] = {{65535, 65535}, {4097, 720}, {100, 100}, {1280, 127}};
    for (const auto& r : refused) {
        const unsigned shown = last();
        mpp::sim::ClearCalls();
        Log();
        for (int i = 0; i < 5; ++i) frame(r.w, r.h);
        // Dropped, the channel untouched, one line for the size.
        EXPECT_EQ(last(), shown) << r.w;
        EXPECT_TRUE(mpp::sim::CallNames("HI_MPI_VDEC_DestroyChn").empty()) << r.w;
        EXPECT_EQ(ChnAttr(1).u32PicWidth, 1280u) << r.w;
        const std::string log = Log();
        EXPECT_TRUE(Contains(log, "not decodable")) << r.w << log;
        EXPECT_EQ(log.find("not decodable"), log.rfind("not decodable")) << r.w;
        frame(1280, 720);
        EXPECT_EQ(last(), word) << r.w;
    }
    // The switch itself refuses such a size before tearing anything down.
    EXPECT_EQ(Singleton<HimppMaster>::getInstance()->VdecProtocolSwitch(1, PT_H264, hiSIZE_S{65535, 65535}), -1);
    EXPECT_EQ(ChnAttr(1).u32PicWidth, 1280u);
    // A re-creation the platform refuses puts the previous set-up back; a
    // channel lost all the same is created again by the next frame.
    mpp::sim::FailCall("HI_MPI_VDEC_CreateChn", static_cast<int32_t>(0xA0058003));
    frame(1920, 1080);
    EXPECT_EQ(ChnAttr(1).u32PicWidth, 1280u);
    EXPECT_EQ(last(), word);
    mpp::sim::FailCall("HI_MPI_VDEC_CreateChn", static_cast<int32_t>(0xA0058003), 2);
    frame(1920, 1080);
    VDEC_CHN_ATTR_S a;
    ASSERT_NE(HI_MPI_VDEC_GetChnAttr(1, &a), HI_SUCCESS);
    frame(1920, 1080);
    EXPECT_EQ(ChnAttr(1).u32PicWidth, 1920u);
    EXPECT_EQ(last(), word);
}

TEST_F(VideoTest, ChannelsOutsideTheDecodersFeedNothing) {
    // Channel 6 with four stream decoders is a thumbnail decoder: never fed.
    const size_t thumbs = Units(6).size();
    Frame(Nal(0x65, 400), 100, 6);
    EXPECT_EQ(Units(6).size(), thumbs);
    // Ids above the stream decoders feed nothing: 17 is not channel 1, and
    // closing a source on a thumbnail decoder leaves that decoder a JPEG one.
    const size_t one = Units(1).size();
    Frame(Nal(0x65, 400), 140, 17);
    Frame(Nal(0x65, 400), 180, kNoChannel);
    EXPECT_EQ(Units(1).size(), one);
    for (unsigned id : {4u, 6u, 12u}) {
        SignalSource thumb(id);
        thumb.CloseNetStream("");
        EXPECT_EQ(ChnAttr(static_cast<int>(id)).enType, PT_JPEG) << id;
        EXPECT_EQ(ChnAttr(static_cast<int>(id)).u32PicWidth, 256u) << id;
    }
    // A picture that opens the stream (its parameter sets in front), so that
    // it goes on also where a busy machine made the gap since the last one
    // a silence after which the stream starts again.
    const size_t before = Units(1).size();
    Frame(Nal(0x67, 20) + Nal(0x68, 8) + Nal(0x65, 400), 140);
    EXPECT_EQ(Units(1).size(), before + 1);
    // Nothing is decoded while the pipeline is stopped or the video is off.
    Pipeline().gbSendStream = 0;
    Frame(Nal(0x65, 400), 220);
    Pipeline().gbSendStream = 1;
    src_->m_videoOn = false;
    Frame(Nal(0x65, 400), 260);
    EXPECT_EQ(Units(1).size(), one + 1);
}

// A stream that starts again (after the multicast player's silence, or
// with other parameter sets) gets a decoder channel set up anew, has the
// windows' rings of the channel emptied, and feeds nothing until a key
// picture with its parameter sets, whichever player brings it.
TEST_F(VideoTest, AStreamThatStartsAgainWaitsForAKeyPictureWithItsParameterSets) {
    const std::string sps = Nal(0x67, 20), pps = Nal(0x68, 8), idr = Nal(0x65, 3000), sps2 = Nal(0x67, 20, 7);
    int seed = 0;
    auto p = [&] { return Nal(0x61, 600, ++seed); };  // each picture its own bytes
    for (bool multicast : {false, true}) {
        SCOPED_TRACE(multicast ? "stream packets" : "RTSP");
        src_->PlayNetStream("pte://", "pte");
        unsigned long long pts = 0;
        auto send = [&](const std::string& f, unsigned long long at = ~0ull) {
            std::string copy = f;
            if (multicast)
                src_->on_loopvideo(VIDEO_H264, 1920, 1080, &copy[0], static_cast<unsigned>(copy.size()), 0, 1, false);
            else
                src_->on_video(VIDEO_H264, 1920, 1080, &copy[0], static_cast<unsigned>(copy.size()),
                               at == ~0ull ? (pts += 40) : (pts = at), 1);
            return f;
        };
        // The last unit the decoder got, and its channel's generation.
        auto last = [&] {
            const auto u = Units(1);
            return u.empty() ? std::string() : std::string(u.back().data.begin(), u.back().data.end());
        };
        auto gen = [&] { return Units(1).back().generation; };
        send(sps + pps + idr);
        std::string fed = send(p());
        EXPECT_TRUE(last() == fed);
        const uint32_t g = gen();
        const unsigned restarts = vdec_restarts[1].load();
        // A pause shorter than the silence is no new start.
        std::this_thread::sleep_for(std::chrono::milliseconds(SignalSource::kSilenceMs / 3));
        fed = send(p());
        EXPECT_TRUE(last() == fed);
        EXPECT_EQ(vdec_restarts[1].load(), restarts);

        // Silent for longer: the next frame starts the stream again.
        std::this_thread::sleep_for(std::chrono::milliseconds(SignalSource::kSilenceMs + 100));
        send(p());
        EXPECT_EQ(vdec_restarts[1].load(), restarts + 1);
        send(idr);        // a key picture without its parameter sets
        send(sps + idr);  // and without its picture parameter set
        EXPECT_TRUE(last() == fed);
        if (multicast) {
            send(sps + pps + idr);
        } else {
            send(sps);  // sets that come on their own travel with the picture
            send(pps);
            send(idr);
        }
        EXPECT_TRUE(last() == sps + pps + idr);
        EXPECT_EQ(gen(), g + 1);  // the channel set up anew
        fed = send(p());
        EXPECT_TRUE(last() == fed);

        // Other parameter sets: another stream, which opens itself.
        send(sps2 + pps + idr);
        EXPECT_EQ(vdec_restarts[1].load(), restarts + 2);
        EXPECT_TRUE(last() == sps2 + pps + idr);
        EXPECT_EQ(gen(), g + 2);
        send(sps2 + pps + idr);  // the same sets again: the same stream
        fed = send(p());
        EXPECT_TRUE(last() == fed);
        EXPECT_EQ(vdec_restarts[1].load(), restarts + 2);
        EXPECT_EQ(gen(), g + 2);
        if (multicast)
            continue;
        // A new session of the RTSP client: its times from 0 again.
        send(p(), 0);
        send(p(), 40);
        EXPECT_EQ(vdec_restarts[1].load(), restarts + 3);
        EXPECT_TRUE(last() == fed);
        send(sps2 + pps + idr, 80);
        EXPECT_TRUE(last() == sps2 + pps + idr);
        EXPECT_EQ(gen(), g + 3);
    }
}

// ---- re-multicast ----

namespace {

class TransmitTest : public SignalTest {
protected:
    void SetUp() override {
        SignalTest::SetUp();
        src_.reset(new SignalSource(2));
        snprintf(src_->m_transmit.ip, sizeof(src_->m_transmit.ip), "%s", kGroup);
        src_->m_transmit.port = kPort;
    }
    void TearDown() override {
        src_.reset();
        SignalTest::TearDown();
    }
    static constexpr const char* kGroup = "239.5.5.5";
    static constexpr int kPort = 7000;
    std::unique_ptr<SignalSource> src_;
};

}  // namespace

TEST_F(TransmitTest, VideoFramesGoAsStreamPacketsWithThePrefixInFront) {
    sigtest::GroupReceiver rx(kGroup, kPort);
    ASSERT_TRUE(src_->InitTransmit());
    const std::string prefix = Pattern(40, 1), frame = Pattern(3000, 2);
    struct {
        std::string prefix;
        size_t len;
        std::vector<size_t> payloads;
    } cases[] = {{prefix, 3000, {1300, 1300, 440}}, {prefix, 1000, {1040}}, {"", 2600, {1300, 1300}}, {"", 0, {}}};
    int counter = 254;
    for (const auto& c : cases) {
        memcpy(src_->m_prefix, c.prefix.data(), c.prefix.size());
        src_->m_prefixLen = static_cast<int>(c.prefix.size());
        src_->m_keyFrame = true;
        {
            std::lock_guard<std::mutex> l(src_->m_transmitLock);
            EXPECT_EQ(src_->TransmitVideo(VIDEO_H265, 0, 720, frame.data(), static_cast<unsigned>(c.len), 33, 25,
                                          counter),
                      1);
        }
        const auto pkts = rx.ReceiveAll(200);
        ASSERT_EQ(pkts.size(), c.payloads.size()) << c.len;
        std::string payload;
        for (size_t i = 0; i < pkts.size(); ++i) {
            const STREAM_PACKET_HEAD_S h = sigtest::Head(pkts[i]);
            EXPECT_EQ(pkts[i].size() - 16, c.payloads[i]);
            EXPECT_EQ(h.magic[0], 'Q');
            EXPECT_EQ(h.magic[1], 'Z');
            EXPECT_EQ(h.frame_cnt, counter & 0xFF);
            EXPECT_EQ(+h.packet_count, c.payloads.size());
            EXPECT_EQ(+h.packet_index, i);
            EXPECT_EQ(h.frame_slot, 33);
            EXPECT_EQ(h.flags, 0x03);
            EXPECT_EQ(h.frame_rate, 25);
            EXPECT_EQ(+h.width, 1920);  // not given: 1920
            EXPECT_EQ(+h.height, 720);
            EXPECT_EQ(h.channel, 0);
            EXPECT_EQ(h.media, 'V');
            payload += pkts[i].substr(16);
        }
        EXPECT_EQ(payload, c.prefix + frame.substr(0, c.len));
        ++counter;
    }
}

TEST_F(TransmitTest, AudioFramesAndTheSocketLifecycle) {
    sigtest::GroupReceiver rx(kGroup, kPort);
    {
        std::lock_guard<std::mutex> l(src_->m_transmitLock);
        EXPECT_EQ(src_->TransmitAudio(AUDIO_AAC, 48000, 2, "x", 1, 0, 0, 0), 0);  // no socket
    }
    EXPECT_TRUE(src_->DeleteTransmit());
    EXPECT_TRUE(Contains(Log(), "[vdchn:2] DeleteTransmit() has been run."));
    EXPECT_TRUE(src_->InitTransmit());
    UDPSocket* sock = src_->m_transmitSock;
    EXPECT_TRUE(src_->InitTransmit());
    EXPECT_EQ(src_->m_transmitSock, sock);
    EXPECT_TRUE(Contains(Log(), "[vdchn:2] InitTransmit() has been run."));

    const std::string aac = Pattern(200, 5);
    src_->m_transmitUrl = "udp://239.5.5.5:7000";
    src_->on_audio(AUDIO_AAC, 48000, 2, const_cast<char*>(aac.data()), 200, 0x100000002ull, 0);
    src_->on_audio(AUDIO_PCMA, 8000, 1, const_cast<char*>(aac.data()), 200, 0, 0);
    std::string multicast = aac;
    src_->on_loopaudio(AUDIO_PCM, 48000, 2, &multicast[0], 200, 0, 0);  // frames of stream packets: never sent
    const auto pkts = rx.ReceiveAll(200);
    ASSERT_EQ(pkts.size(), 2u);
    const STREAM_PACKET_HEAD_S a = sigtest::Head(pkts[0]), g = sigtest::Head(pkts[1]);
    EXPECT_EQ(a.flags, 1);
    EXPECT_EQ(+a.width, 48000);
    EXPECT_EQ(a.frame_slot | a.frame_rate | +a.height | a.channel, 0);
    EXPECT_EQ(a.media, 'A');
    EXPECT_EQ(pkts[0].substr(16), aac);
    EXPECT_EQ(g.flags, 2);
    EXPECT_EQ(+g.width, 8000);
    EXPECT_EQ(g.frame_cnt, a.frame_cnt + 1);
    EXPECT_EQ(src_->m_audioSeq, 2);

    EXPECT_TRUE(src_->DeleteTransmit());
    EXPECT_EQ(src_->m_transmitSock, nullptr);
    EXPECT_TRUE(src_->m_transmitUrl.empty());
    EXPECT_TRUE(Contains(Log(), "[vdchn:2] DeleteTransmit() SUCCEED"));
}

TEST_F(TransmitTest, RtspVideoIsSentAndPlayedBackFromTheGroupUnlessConsole) {
    BringUp();
    ASSERT_TRUE(src_->InitTransmit());
    src_->m_videoOn = true;
    src_->PlayNetStream("pte://", "pte");
    sigtest::RecordingOwner loop;
    player_multicast back;
    back.play("udp://239.5.5.5:7000", &loop, 3, DATA_TYPE_VIDEO);
    const size_t decoded = mpp::sim::VdecStreams(2).size();
    std::string sps = Nal(0x67, 20), idr = Nal(0x65, 2000), p = Nal(0x41, 1500);
    src_->on_video(VIDEO_H264, 1280, 720, &sps[0], 20, 1000, 2);
    src_->on_video(VIDEO_H264, 1280, 720, &idr[0], 2000, 1040, 2);
    src_->on_video(VIDEO_H264, 1280, 720, &p[0], 1500, 1080, 2);
    ASSERT_TRUE(loop.WaitCount(2));
    auto got = loop.Got();
    EXPECT_EQ(got[0].data, sps + idr);
    EXPECT_EQ(got[0].a, 1280);
    EXPECT_EQ(got[0].pts >> 16, 60u);
    EXPECT_EQ(got[1].data, p);
    EXPECT_EQ(got[1].channel, 3u);
    EXPECT_EQ(src_->m_videoSeq, 2);
    EXPECT_EQ(mpp::sim::VdecStreams(2).size(), decoded);  // sent instead of decoded

    // A console decodes its sources even while re-multicast is on.
    Settings().gbEnKvmMode = 1;
    src_->on_video(VIDEO_H264, 1280, 720, &idr[0], 2000, 1120, 2);
    EXPECT_EQ(mpp::sim::VdecStreams(2).size(), decoded + 1);
    EXPECT_FALSE(loop.WaitCount(3, 300));
    back.close_();
}
