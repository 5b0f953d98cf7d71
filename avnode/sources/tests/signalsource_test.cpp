// Signal source: construction, opening and closing streams, windows, the
// decoder load test and the teardown on deletion.
#include "player_multicast.h"
#include "player_rtp.h"
#include "player_rtsp.h"
#include "signal_fixture.h"
#include "slow_machine.h"

using avtest::Contains;

TEST_F(SignalTest, ConstructedClosedWithItsDefaults) {
    SignalSource s(3);
    EXPECT_EQ(s.GetVdChn(), 3);
    EXPECT_EQ(s.m_mixSlot, -1);
    EXPECT_TRUE(s.m_closed);
    EXPECT_TRUE(s.m_unmuteOnce);
    EXPECT_FALSE(s.m_videoOn || s.m_audioOn || s.m_transmitOn || s.m_loopOn);
    EXPECT_EQ(s.m_transmit.length, 1300);
    EXPECT_EQ(s.m_frameRate, 60);
    EXPECT_EQ(s.m_codec, -1);
    EXPECT_EQ(s.m_lastPts, ~0ull);
    const AUDIO_INFO_S a = s.GetAudioInfo();
    EXPECT_EQ(a.status | a.type | a.sample | a.nchannel, 0);
    EXPECT_NE(s.m_aac.handle, nullptr);
    EXPECT_TRUE(s.m_rtsp->m_closed && s.m_multicast->closed() && s.m_rtp->closed());
}

// Every protocol of a play: which player opens, what the source reports.
struct PlayCase {
    const char* name;
    const char* stored;  // m_protocol
    const char* given;   // protocol argument
    const char* url;
    bool result;
    bool rtsp_open, multicast_open, rtp_open;
};
void PrintTo(const PlayCase& c, std::ostream* os) { *os << c.name; }

class PlayProtocols : public SignalTest, public ::testing::WithParamInterface<PlayCase> {};

TEST_P(PlayProtocols, OpensThePlayerOfTheProtocol) {
    const PlayCase& c = GetParam();
    SignalSource s(2);
    s.m_protocol = c.stored;
    EXPECT_EQ(s.PlayNetStream(c.url, c.given), c.result);
    EXPECT_EQ(s.m_closed, !c.result);
    EXPECT_EQ(!s.m_rtsp->m_closed, c.rtsp_open);
    EXPECT_EQ(!s.m_multicast->closed(), c.multicast_open);
    EXPECT_EQ(!s.m_rtp->closed(), c.rtp_open);
    const std::string log = Log();
    EXPECT_EQ(Contains(log, "protocol is Invalid format."), !c.result) << log;
    if (c.result) {
        EXPECT_TRUE(Contains(log, "PLAY> protocol: ")) << log;
    }
    if (c.rtsp_open) {
        EXPECT_EQ(s.m_rtsp->m_channel, 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    SignalSource, PlayProtocols,
    ::testing::Values(PlayCase{"EmptyMeansStoredRtsp", "rtsp", "", "rtsp://127.0.0.1:8554/x", true, true, false, false},
                      PlayCase{"PteStartsNothing", "", "pte", "pte://x", true, false, false, false},
                      PlayCase{"Unknown", "rtsp", "hls", "http://x", false, false, false, false},
                      PlayCase{"Multicast", "", "multicast", "udp://239.1.1.1:5000", true, false, true, false},
                      PlayCase{"Audio", "", "audio", "udp://239.1.1.2:5002", true, false, true, false},
                      PlayCase{"Rtp", "", "rtp", "udp://@:6000", true, false, false, true},
                      PlayCase{"BadUrlStillCountsAsOpen", "", "multicast", "udp://:0", true, false, false, false}),
    [](const ::testing::TestParamInfo<PlayCase>& i) { return std::string(i.param.name); });

// The one rule from a url to its protocol, for a source of video and for an
// audio-only one.
struct UrlProtocolCase {
    const char* url;
    const char* video;       // protocol of a source of video
    const char* audio_only;  // of an audio-only source
};

TEST(SignalUrl, TheSchemeNamesTheProtocol) {
    const UrlProtocolCase cases[] = {
        {"rtsp://10.0.0.9/0", "rtsp", "rtsp"},
        {"rtsp://u:p@10.0.0.9:8554/live", "rtsp", "rtsp"},
        {"udp://239.0.0.1:5000", "multicast", "audio"},
        {"udp://239.0.0.1:5000@1200", "multicast", "audio"},
        {"udp://@:6000", "multicast", "audio"},
        {"http://x/y", "", "audio"},
        {"rtp://239.0.0.1:5000", "", "audio"},
        {"RTSP://10.0.0.9/0", "", "audio"},
        {"239.0.0.1:5000", "", "audio"},
        {"", "", "audio"},
    };
    for (const UrlProtocolCase& c : cases) {
        EXPECT_EQ(SignalSource::ProtocolOfUrl(c.url, false), c.video) << c.url;
        EXPECT_EQ(SignalSource::ProtocolOfUrl(c.url, true), c.audio_only) << c.url;
    }
}

// A url taken apart as the players read it, and as a reader with short
// text fields (the multicast player's 19 and 23 characters) takes it.
TEST(SignalUrl, PartsOfAStreamUrl) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        int port;
        long length;
    };
    const Case cases[] = {
        {"udp://239.1.1.7:5004@1200", "udp", "239.1.1.7", 5004, 1200},
        {"udp://239.1.1.1:5000", "udp", "239.1.1.1", 5000, 0},
        {"udp://@:6000", "udp", "@", 6000, 0},
        {"udp://239.1.1.1", "udp", "239.1.1.1", 0, 0},
        {"udp://239.1.1.1:x", "udp", "239.1.1.1", 0, 0},
        {"udp://239.1.1.1:-5@7", "udp", "239.1.1.1", -5, 7},
        {"udp://239.1.1.1:5000@", "udp", "239.1.1.1", 5000, 0},
        {"udp://:5000", "udp", "", 0, 0},
        {"udp:/239.1.1.1:5000", "udp", "", 0, 0},
        {"://239.1.1.1:5000", "", "", 0, 0},
        {"rtsp://10.0.0.9/0", "rtsp", "10.0.0.9/0", 0, 0},
    };
    for (const Case& c : cases) {
        const StreamUrl u = StreamUrl::Parse(c.url);
        EXPECT_EQ(u.text, c.url);
        EXPECT_EQ(u.scheme, c.scheme) << c.url;
        EXPECT_EQ(u.host, c.host) << c.url;
        EXPECT_EQ(u.port, c.port) << c.url;
        EXPECT_EQ(u.length, c.length) << c.url;
    }
    const StreamUrl long_host = StreamUrl::Parse("udp://239.100.100.100.100.100:5000@9").Within(19, 23);
    EXPECT_EQ(long_host.host, "239.100.100.100.100.100");
    EXPECT_EQ(long_host.port, 5000);
    const StreamUrl longer_host = StreamUrl::Parse("udp://239.100.100.100.100.1000:5000@9").Within(19, 23);
    EXPECT_EQ(longer_host.host, "239.100.100.100.100.100");
    EXPECT_EQ(longer_host.port, 0);
    EXPECT_EQ(longer_host.length, 0);
    const StreamUrl long_scheme = StreamUrl::Parse("abcdefghijklmnopqrst://239.1.1.1:5000").Within(19, 23);
    EXPECT_EQ(long_scheme.scheme, "abcdefghijklmnopqrs");
    EXPECT_EQ(long_scheme.host, "");
    EXPECT_EQ(long_scheme.port, 0);
}

// Play: the url a source plays is opened once; another url closes it
// first, and what the source took of it (its audio) goes with it.
TEST_F(SignalTest, PlayOpensAUrlOnceAndClosesItForAnother) {
    BringUp();
    SignalSource s(1);
    s.m_videoOn = true;
    Log();
    EXPECT_TRUE(s.Play("udp://239.1.1.1:5000"));
    EXPECT_EQ(s.m_protocol, "multicast");
    EXPECT_EQ(s.m_url, "udp://239.1.1.1:5000");
    EXPECT_FALSE(s.m_multicast->closed());
    EXPECT_STREQ(s.m_multicast->m_videoGroup, "239.1.1.1");
    const std::string first = Log();
    EXPECT_TRUE(Contains(first, "PLAY> protocol: multicast, url: udp://239.1.1.1:5000")) << first;

    // The same url again: it goes on playing, nothing is opened.
    s.m_audioOn = true;
    EXPECT_TRUE(s.Play("udp://239.1.1.1:5000"));
    EXPECT_FALSE(Contains(Log(), "PLAY>"));
    EXPECT_FALSE(s.m_multicast->closed());
    EXPECT_TRUE(s.m_audioOn);

    // Another url: the multicast stream is closed, the RTSP one opened.
    EXPECT_TRUE(s.Play("rtsp://127.0.0.1:8554/x"));
    EXPECT_TRUE(s.m_multicast->closed());
    EXPECT_FALSE(s.m_rtsp->m_closed);
    EXPECT_EQ(s.m_protocol, "rtsp");
    EXPECT_EQ(s.m_url, "rtsp://127.0.0.1:8554/x");
    EXPECT_TRUE(s.m_videoOn);
    EXPECT_FALSE(s.m_audioOn);
    EXPECT_TRUE(Contains(Log(), "PLAY> protocol: rtsp, url: rtsp://127.0.0.1:8554/x"));

    // A protocol given with the url that plays is kept for the next url.
    EXPECT_TRUE(s.Play("rtsp://127.0.0.1:8554/x", "pte"));
    EXPECT_EQ(s.m_protocol, "pte");
    EXPECT_FALSE(s.m_rtsp->m_closed);
    EXPECT_FALSE(Contains(Log(), "PLAY>"));

    // A url of no protocol: the source plays nothing.
    SignalSource none(2);
    none.m_videoOn = true;
    EXPECT_FALSE(none.Play("http://x/y"));
    EXPECT_TRUE(none.m_closed);
    EXPECT_TRUE(Contains(Log(), "protocol is Invalid format."));

    // An audio-only source plays a udp url as an audio group.
    SignalSource audio(3);
    audio.m_audioOn = true;
    EXPECT_TRUE(audio.Play("udp://239.1.1.2:5002"));
    EXPECT_EQ(audio.m_protocol, "audio");
    EXPECT_STREQ(audio.m_multicast->m_audioGroup, "239.1.1.2");
}

TEST_F(SignalTest, CloseResetsTheDecoderUnlessAudioAndClearsTheMixerSlot) {
    BringUp();
    SignalSource s(1);
    s.m_protocol = "multicast";
    s.m_url = "udp://239.1.1.1:5000";
    s.m_videoOn = s.m_audioOn = true;
    ASSERT_TRUE(s.PlayNetStream(s.m_url, "audio"));
    ASSERT_EQ(Singleton<HimppMaster>::getInstance()->VdecProtocolSwitch(1, PT_H265, hiSIZE_S{1280, 720}), 0);

    // Audio leaves the decoder channel alone; the mixer slot -1 clears none.
    AudioMixer().g_stAudioMix[0].u32Len = 77;
    Audio().gAoData = 123;
    EXPECT_TRUE(s.CloseNetStream("audio"));
    EXPECT_EQ(ChnAttr(1).enType, PT_H265);
    EXPECT_EQ(ChnAttr(1).u32PicWidth, 1280u);
    EXPECT_EQ(AudioMixer().g_stAudioMix[0].u32Len, 77u);
    EXPECT_EQ(Audio().gAoData, 0);
    EXPECT_TRUE(s.m_multicast->closed());

    // An empty protocol closes the stored one, resets the channel to a small
    // H.264 set-up and forgets the URL and the flags.
    s.m_mixSlot = 0;
    EXPECT_TRUE(s.CloseNetStream(""));
    EXPECT_EQ(ChnAttr(1).enType, PT_H264);
    EXPECT_EQ(ChnAttr(1).u32PicWidth, 320u);
    EXPECT_EQ(ChnAttr(1).u32PicHeight, 180u);
    EXPECT_EQ(AudioMixer().g_stAudioMix[0].u32Len, 0u);
    EXPECT_TRUE(s.m_closed);
    EXPECT_TRUE(s.m_url.empty());
    EXPECT_FALSE(s.m_videoOn || s.m_audioOn);
}

// A protocol changed while the stream plays: the close without a protocol
// still stops the player the stream was opened with.
TEST_F(SignalTest, CloseStopsThePlayerOfTheStreamAfterAProtocolChange) {
    BringUp();
    SignalSource s(1);
    s.m_protocol = "multicast";
    ASSERT_TRUE(s.PlayNetStream("udp://239.1.1.1:5000", ""));
    ASSERT_FALSE(s.m_multicast->closed());
    s.m_protocol = "rtsp";
    EXPECT_TRUE(s.CloseNetStream(""));
    EXPECT_TRUE(s.m_multicast->closed());
    EXPECT_TRUE(s.m_rtsp->m_closed);
}

TEST_F(SignalTest, WindowsRecordOutputChannelsOfLayersZeroAndOne) {
    SignalSource s(0);
    const hiRECT_S r{0, 0, 960, 540};
    EXPECT_TRUE(s.OpenWindow(5, r, 0));
    EXPECT_TRUE(s.OpenWindow(5, r, 1));  // already there: stays layer 0
    EXPECT_TRUE(s.OpenWindow(6, r, 100));
    EXPECT_TRUE(s.OpenWindow(7, r, 1));
    const std::map<unsigned, unsigned> want{{5, 0}, {7, 1}};
    EXPECT_EQ(s.GetVoChnVector(), want);
    EXPECT_TRUE(s.CloseWindow(5));
    EXPECT_TRUE(s.CloseWindow(9));
    EXPECT_EQ(s.GetVoChnVector(), (std::map<unsigned, unsigned>{{7, 1}}));
}

struct LoadCase {
    int chn_max;
    int rate;
    unsigned ch;
    double load;
    bool passes;
};

TEST_F(SignalTest, LoadTestSumsChannelsOfHigherPriority) {
    Pipeline().gSignalPri[0] = 3;
    Pipeline().gSignalPri[1] = 1;
    Pipeline().gSignalPri[2] = 0;
    Pipeline().gSignalPri[3] = 2;
    const LoadCase cases[] = {
        {4, 30, 3, 30.0, true},  {4, 30, 1, 60.0, true},  {4, 40, 3, 40.0, true},
        {4, 40, 1, 80.0, false}, {1, 40, 1, 40.0, true},  // only the first entry takes part
        {0, 90, 3, 90.0, true},                           // no channels: the test passes
    };
    for (const LoadCase& c : cases) {
        Settings().gVdecChnMax = c.chn_max;
        for (int k : {3, 1}) {
            Pipeline().gdVdecPicNum[k] = 1.0;
            Pipeline().gStreamFrameRate[k] = c.rate;
        }
        if (c.chn_max > 0) {
            EXPECT_DOUBLE_EQ(VdecLoad(c.ch), c.load) << c.chn_max << " " << c.rate << " " << c.ch;
        }
        EXPECT_EQ(VdecLoadPasses(c.ch), c.passes) << c.chn_max << " " << c.rate << " " << c.ch;
    }
}

TEST_F(SignalTest, DeletionClosesWindowsStreamsAndTransmit) {
    BringUp();
    auto* s = new SignalSource(2);
    snprintf(s->m_transmit.ip, sizeof(s->m_transmit.ip), "239.9.9.9");
    s->m_transmit.port = 7000;
    ASSERT_TRUE(s->InitTransmit());
    s->m_protocol = "rtp";
    s->m_url = "udp://@:6100";
    ASSERT_TRUE(s->PlayNetStream(s->m_url, ""));
    ASSERT_TRUE(s->PlayNetStream("udp://239.9.9.9:7000", "multicast"));
    s->m_loopOn = true;
    s->OpenWindow(1, hiRECT_S{0, 0, 64, 64}, 0);
    ASSERT_FALSE(s->m_rtp->closed());
    ASSERT_FALSE(s->m_multicast->closed());
    Log();
    const auto start = std::chrono::steady_clock::now();
    delete s;
    EXPECT_LT(std::chrono::steady_clock::now() - start, nodetest::Scaled(std::chrono::milliseconds(1500)));
    const std::string log = Log();
    EXPECT_TRUE(Contains(log, "DeleteTransmit() SUCCEED")) << log;
    EXPECT_TRUE(Contains(log, "~SignalSource: VdChn[2], Url[]")) << log;
    EXPECT_TRUE(Contains(log, "video close succeed!")) << log;
    EXPECT_EQ(ChnAttr(2).u32PicWidth, 320u);
}
