// Audio: the board audio table, the audio-input stream packets on a real
// multicast receiver, the local loop, output delay, volume, mute and
// restart, G.711 A-law against ffmpeg's decoder, the TLV320AIC31 request
// sequences through the codec device's request log, the PCM sender (a
// failing send logged once per run), the mixer on its output's clock, and
// the test tone.
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "g711.h"
#include "media_fixture.h"
#include "stream_util.h"

namespace {

using avtest::Bytes;

TEST_F(MediaTest, BoardAudioTable) {
    struct Row {
        const char* board;
        int ai[3], ao[3];
    };
    const Row rows[] = {
        {"BRD-40", {0, 2, -1}, {2, 0, -1}}, {"BRD-14", {2, 2, 0}, {2, 0, 1}}, {"BRD-15", {0, 2, 1}, {2, 0, 1}},
        {"BRD-19", {-1, 0, -1}, {1, 0, -1}}, {"BRD-52", {-1, -1, -1}, {-1, -1, -1}},
        {"BRD-33", {0, 1, -1}, {1, 0, -1}}, {"BRD-99", {-1, -1, -1}, {-1, -1, -1}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.board);
        HimppMaster m;
        m.SetHardwareInfo(r.board);
        for (int d = 0; d < 3; ++d) {
            AUDIO_DEV_ATTR_S a = {7, 7, 7, 7};
            EXPECT_EQ(m.GetAiDev(static_cast<AUDIO_DEV_E>(d), &a), r.ai[d]);
            EXPECT_EQ(a.s32Dev, r.ai[d]);
            EXPECT_EQ(m.GetAoDev(static_cast<AUDIO_DEV_E>(d), &a), r.ao[d]);
        }
    }
    HimppMaster m;
    m.SetHardwareInfo("BRD-18");
    AUDIO_DEV_ATTR_S a;
    m.GetAiDev(AUDIO_DEV_35MM, &a);
    EXPECT_EQ((std::vector<int>{a.s32Dev, a.s32WorkMode, static_cast<int>(a.u32Codec), static_cast<int>(a.u32ClkSel)}),
              (std::vector<int>{0, 0, 1, 1}));
}

// The input's first channel as stream packets ('A', 16-bit PCM, counter
// from 1), the first samples of both channels in audio_left/right, and no
// packets while the input is looped to the output.
TEST_F(MediaTest, AudioInputStreamAndLoop) {
    BringUp();
    Master().SetAiDevUser(AUDIO_DEV_HDMI);
    Master().SetAoDevUser(AUDIO_DEV_35MM);
    mpp::sim::SetRecording(false);
    Master().SetVencMcastStreamParam(VENC_MULTICAST_AUDIO, avtest::Target(true, "224.1.2.6", 47200));
    avtest::McastReceiver rx("224.1.2.6", 47200);
    ASSERT_TRUE(rx.joined());
    ASSERT_EQ(Master().StartAiStream(), 0);
    std::vector<Bytes> packets;
    ASSERT_TRUE(avtest::WaitFor([&] { return !(packets = rx.Collect(300)).empty(); }, 6000));
    // Ten frames in a row, however fast the input runs (under qemu-user
    // slower than real time: 6 or 7 frames in 800 ms).
    std::vector<avtest::StreamFrame> frames;
    ASSERT_TRUE(avtest::WaitFor(
        [&] {
            const std::vector<Bytes> more = rx.Collect(100);
            packets.insert(packets.end(), more.begin(), more.end());
            frames = avtest::Reassemble(packets);
            return frames.size() >= 10;
        },
        6000))
        << frames.size() << " frames";
    for (size_t i = 0; i < frames.size(); ++i) {
        const Bytes& h = frames[i].header;
        EXPECT_EQ(h[15], 'A');
        EXPECT_EQ(Bytes(h.begin() + 8, h.begin() + 15), Bytes(7, 0));
        EXPECT_EQ(avtest::Le16(h, 3), 2);  // 2048 bytes: 1300 + 748
        EXPECT_EQ(frames[i].data.size(), 2048u);
        if (i > 0) {
            EXPECT_EQ(static_cast<uint8_t>(frames[i - 1].header[2] + 1), h[2]);
        }
    }
    EXPECT_EQ(packets[1].size(), 764u);
    // The 1000 Hz tone of channel 0: about 42 zero crossings per frame.
    const Bytes& pcm = frames.back().data;
    int crossings = 0, peak = 0;
    for (size_t k = 1; k < pcm.size() / 2; ++k) {
        const int16_t a = static_cast<int16_t>(pcm[2 * k - 2] | pcm[2 * k - 1] << 8);
        const int16_t b = static_cast<int16_t>(pcm[2 * k] | pcm[2 * k + 1] << 8);
        crossings += (a < 0) != (b < 0);
        peak = std::max(peak, std::abs(static_cast<int>(b)));
    }
    EXPECT_NEAR(crossings, 42, 3);
    EXPECT_NEAR(peak, 8000, 100);
    EXPECT_TRUE(avtest::WaitFor([] { return Audio().audio_left != 0 || Audio().audio_right != 0; }));

    // The loop binds the input channels to the output device; the stream
    // stops meanwhile.
    ASSERT_EQ(Master().StartAudioLoopOut(), 0);
    EXPECT_EQ(Audio().gbAudioLoop, 1);
    for (int n = 0; n < 2; ++n) {
        MPP_CHN_S dst = {HI_ID_AO, Master().AoDevUser(), n}, src;
        ASSERT_EQ(HI_MPI_SYS_GetBindbyDest(&dst, &src), HI_SUCCESS);
        EXPECT_EQ(src.enModId, HI_ID_AI);
        EXPECT_EQ(src.s32DevId, Master().AiDevNum(AUDIO_DEV_HDMI));
        EXPECT_EQ(src.s32ChnId, n);
    }
    rx.Collect(200);
    EXPECT_TRUE(rx.Collect(500).empty());
    ASSERT_EQ(Master().StopAudioLoopOut(), 0);
    EXPECT_EQ(Audio().gbAudioLoop, 0);
    EXPECT_TRUE(avtest::WaitFor([&] { return !rx.Collect(200).empty(); }));
    EXPECT_EQ(Master().StopAudioLoopOut(), -1);  // nothing bound any more
}

TEST_F(MediaTest, G711ALawMatchesTheReference) {
    Bytes all(256);
    for (int k = 0; k < 256; ++k)
        all[static_cast<size_t>(k)] = static_cast<uint8_t>(k);
    avtest::WriteBytes("/tmp/alaw.raw", all);
    const std::string ref =
        avtest::Run("ffmpeg -v error -f alaw -ar 8000 -ac 1 -i /tmp/alaw.raw -f s16le -acodec pcm_s16le -");
    ASSERT_EQ(ref.size(), 512u);
    int16_t out[256];
    g711_init();
    g711_decode(all.data(), 256, out);
    for (int k = 0; k < 256; ++k) {
        const int16_t want = static_cast<int16_t>(static_cast<uint8_t>(ref[2 * k]) |
                                                 static_cast<uint8_t>(ref[2 * k + 1]) << 8);
        EXPECT_EQ(out[k], want) << k;
        EXPECT_EQ(alaw2linear_user(static_cast<uint8_t>(k)), want) << k;
    }
    int16_t untouched = 77;
    g711_decode(all.data(), 0, &untouched);
    EXPECT_EQ(untouched, 77);
}

TEST_F(MediaTest, OutputDelayVolumeMuteAndRestart) {
    BringUp();
    Master().SetAoDevUser(AUDIO_DEV_35MM);
    const int dev = Master().AoDevUser();
    ASSERT_EQ(dev, 0);
    struct Row {
        unsigned frames;
        size_t sends;  // frames sent to channel 0, at least
        size_t most;
    };
    for (const Row& r : {Row{0, 1, 1}, Row{300, 1, 1}, Row{6, 6, 12}}) {
        SCOPED_TRACE(r.frames);
        mpp::sim::ClearCalls();
        ASSERT_EQ(Master().SetAudioDelay(r.frames), 0);
        size_t ch0 = 0;
        for (const auto& a : Args("HI_MPI_AO_SendFrame"))
            ch0 += a[1] == 0 ? 1 : 0;
        EXPECT_GE(ch0, r.sends);
        EXPECT_LE(ch0, r.most);
        EXPECT_EQ(Args("HI_MPI_AO_ClearChnBuf").size(), 2u);
        EXPECT_EQ(board::ReadRegister(0x13140140), 0x3254E7u);
        EXPECT_EQ(board::ReadRegister(0x13140148), 0x3254E7u);
        EXPECT_EQ(Audio().gbAoDelayAdjust, 0);
    }

    ASSERT_EQ(Master().SetAudioVolume(-20), 0);
    HI_S32 db = 0;
    ASSERT_EQ(HI_MPI_AO_GetVolume(dev, &db), HI_SUCCESS);
    EXPECT_EQ(db, -20);
    EXPECT_EQ(Master().SetAudioVolume(50), -1);  // refused by the platform, nothing recorded
    ASSERT_EQ(Master().SetAudioMute(HI_TRUE, HI_TRUE, AUDIO_FADE_RATE_128, AUDIO_FADE_RATE_128), 0);
    HI_BOOL mute = HI_FALSE;
    AUDIO_FADE_S fade;
    ASSERT_EQ(HI_MPI_AO_GetMute(dev, &mute, &fade), HI_SUCCESS);
    EXPECT_TRUE(mute);
    EXPECT_TRUE(fade.bFade);
    ASSERT_EQ(Master().SetAudioMute(HI_FALSE, HI_FALSE, AUDIO_FADE_RATE_1, AUDIO_FADE_RATE_1), 0);

    // A restart at 44100 Hz: the devices come back at that rate with the
    // recorded volume; the delay is not applied at that rate.
    ASSERT_EQ(Master().AudioOutReset(44100), 0);
    AIO_ATTR_S attr;
    ASSERT_EQ(HI_MPI_AO_GetPubAttr(dev, &attr), HI_SUCCESS);
    EXPECT_EQ(attr.enSamplerate, AUDIO_SAMPLE_RATE_44100);
    EXPECT_EQ(attr.u32FrmNum, 300u);
    EXPECT_EQ(attr.u32PtNumPerFrm, 1024u);
    ASSERT_EQ(HI_MPI_AO_GetVolume(dev, &db), HI_SUCCESS);
    EXPECT_EQ(db, -20);
    mpp::sim::ClearCalls();
    ASSERT_EQ(Master().SetAudioDelay(5), 0);
    EXPECT_TRUE(Args("HI_MPI_AO_SendFrame").empty());
}

// The codec requests of one set-up, in order, with the control record.
struct TlvCase {
    int mode;
    unsigned rate;
    int dev;
    const char* path;
};

std::vector<board::TlvRequest> Configure(const TlvCase& c) {
    board::ClearTlvRequests();
    EXPECT_EQ(HI35xx_Tlv320_CfgAudio(c.mode, c.rate, c.dev, c.path), 0);
    return board::TlvRequests();
}

std::vector<unsigned long> Numbers(const std::vector<board::TlvRequest>& rq) {
    std::vector<unsigned long> n;
    for (const auto& r : rq)
        n.push_back(r.request);
    return n;
}

const board::TlvRequest* Find(const std::vector<board::TlvRequest>& rq, unsigned long n) {
    for (const auto& r : rq) {
        if (r.request == n)
            return &r;
    }
    return nullptr;
}

uint32_t Level(const board::TlvRequest* r) {
    return (r->word[0] >> 7) & 0x7F;
}

TEST_F(MediaTest, Tlv320RequestSequences) {
    const std::vector<unsigned long> plain = {51, 36, 52, 34, 33, 37, 38, 39, 40, 35, 22, 25,
                                              23, 32, 48, 49, 0,  1,  80, 3,  8,  17};
    std::vector<unsigned long> pcm = plain;
    pcm.insert(pcm.begin() + 9, 53);

    // 44100 Hz, I2S slave of the board (mode 0): code 0 with the 44.1 kHz
    // bit, not the master, no request 53.
    auto rq = Configure({0, 44100, 0, "/dev/tlv320aic31"});
    EXPECT_EQ(Numbers(rq), plain);
    const board::TlvRequest* r36 = Find(rq, 36);
    ASSERT_TRUE(r36);
    EXPECT_EQ((r36->word[0] >> 14) & 0xF, 0u);
    EXPECT_EQ((r36->word[0] >> 18) & 1, 1u);
    EXPECT_EQ((r36->word[0] >> 21) & 1, 0u);
    EXPECT_EQ(r36->word[2], 44100u);
    EXPECT_EQ(Level(Find(rq, 0)), 15u);   // HDMI connector
    EXPECT_EQ(Level(Find(rq, 80)), 0u);
    EXPECT_EQ(Level(Find(rq, 8)), 9u);
    EXPECT_EQ(rq.front().path, "/dev/tlv320aic31");

    // PCM modes send request 53 with their offset flag and clear switch B
    // before request 40; the transfer mode is PCM.
    for (const auto& [mode, offset] : {std::pair<int, uint32_t>{4, 1}, {5, 0}, {2, 1}}) {
        rq = Configure({mode, 48000, 1, "/dev/tlv320aic31"});
        EXPECT_EQ(Numbers(rq), pcm) << mode;
        EXPECT_EQ(Find(rq, 53)->word[1], offset) << mode;
        EXPECT_EQ((Find(rq, 52)->word[0] >> 24) & 3, 1u) << mode;
        EXPECT_EQ((Find(rq, 40)->word[0] >> 6) & 1, 0u) << mode;
        EXPECT_EQ((Find(rq, 36)->word[0] >> 21) & 1, mode == 2 ? 1u : 0u) << mode;
        EXPECT_EQ(Level(Find(rq, 80)), 15u) << mode;  // 3.5 mm connector
    }

    // The I2S connector: level 0 on both codecs for requests 0 and 1; the
    // second codec's request 80 carries 15.
    rq = Configure({1, 16000, 2, "/dev/tlv320aic31"});
    EXPECT_EQ(Level(Find(rq, 1)), 0u);
    EXPECT_EQ(Level(Find(rq, 80)), 0u);
    EXPECT_EQ((Find(rq, 36)->word[0] >> 14) & 0xF, 4u);
    rq = Configure({1, 16000, 2, "/dev/tlv320aic31b"});
    EXPECT_EQ(Level(Find(rq, 80)), 15u);
    EXPECT_EQ(rq.front().path, "/dev/tlv320aic31b");

    // An unsupported rate never opens the device; a failing reset goes on,
    // a failing request 52 ends the sequence.
    board::ClearTlvRequests();
    EXPECT_EQ(HI35xx_Tlv320_CfgAudio(1, 96000, 0, "/dev/tlv320aic31"), -1);
    EXPECT_TRUE(board::TlvRequests().empty());
    board::FailTlvRequest("/dev/tlv320aic31", 51, EIO);
    EXPECT_EQ(Numbers(Configure({1, 48000, 0, "/dev/tlv320aic31"})), plain);
    board::ClearTlvRequests();
    board::FailTlvRequest("/dev/tlv320aic31", 52, EIO);
    testing::internal::CaptureStdout();
    EXPECT_EQ(HI35xx_Tlv320_CfgAudio(1, 48000, 0, "/dev/tlv320aic31"), -1);
    EXPECT_TRUE(avtest::Contains(testing::internal::GetCapturedStdout(), "set tlv320aic31 trans_mode err"));
    EXPECT_EQ(Numbers(board::TlvRequests()), (std::vector<unsigned long>{51, 36, 52}));
    board::SetTlvPresent("/dev/tlv320aic31", false);
    EXPECT_EQ(HI35xx_Tlv320_CfgAudio(1, 48000, 0, "/dev/tlv320aic31"), -1);
    board::SetTlvPresent("/dev/tlv320aic31", true);
}

// Selecting a connector with a codec configures it once; the board's
// second codec and register rules.
TEST_F(MediaTest, ConnectorSelectionConfiguresTheCodec) {
    struct Row {
        const char* board;
        AUDIO_DEV_E dev;
        bool input;
        const char* path;  // null: no codec
    };
    const Row rows[] = {
        {"BRD-13", AUDIO_DEV_HDMI, true, "/dev/tlv320aic31"},   {"BRD-14", AUDIO_DEV_I2S, true, "/dev/tlv320aic31b"},
        {"BRD-14", AUDIO_DEV_35MM, true, "/dev/tlv320aic31"},   {"BRD-09", AUDIO_DEV_35MM, true, "/dev/tlv320aic31b"},
        {"BRD-40", AUDIO_DEV_HDMI, true, nullptr},              {"BRD-08", AUDIO_DEV_35MM, false, "/dev/tlv320aic31"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.board) + " " + std::to_string(r.dev));
        TearDown();
        SetUp();
        BringUp(r.board);
        board::ClearTlvRequests();
        if (r.input)
            Master().SetAiDevUser(r.dev);
        else
            Master().SetAoDevUser(r.dev);
        const auto rq = board::TlvRequests();
        if (!r.path) {
            EXPECT_TRUE(rq.empty());
            continue;
        }
        ASSERT_FALSE(rq.empty());
        EXPECT_EQ(rq.front().path, r.path);
        EXPECT_EQ(Find(rq, 36)->word[2], 48000u);
        // The same connector again: nothing.
        board::ClearTlvRequests();
        if (r.input)
            Master().SetAiDevUser(r.dev);
        else
            Master().SetAoDevUser(r.dev);
        EXPECT_TRUE(board::TlvRequests().empty());
        if (std::string(r.board) == "BRD-09") {
            EXPECT_EQ(board::ReadRegister(0x12160040), 0u);
            Master().SetAiDevUser(AUDIO_DEV_HDMI);
            EXPECT_EQ(board::ReadRegister(0x12160040), 16u);
        }
    }
    // The output codec follows a new sample rate.
    board::ClearTlvRequests();
    Master().SetAoDevUser(AUDIO_SAMPLE_RATE_32000);
    EXPECT_EQ(Find(board::TlvRequests(), 36)->word[2], 32000u);
}

TEST_F(MediaTest, SendDataPlaysOrDeposits) {
    BringUp();
    Master().SetAoDevUser(AUDIO_DEV_35MM);
    const int dev = Master().AoDevUser();
    std::vector<int16_t> pcm(2048);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>(i < 1024 ? 100 : -100);
    // Mixer off: the left half to channel 0, the right half to channel 1.
    mpp::sim::ClearCalls();
    ASSERT_EQ(HI35xx_AUDIO_SendData(dev, pcm.data(), 4096, 0, HI_TRUE, 0, 0), 0);
    EXPECT_EQ(Audio().gAoData, 100);
    EXPECT_EQ(Args("HI_MPI_AO_SendFrame"), (std::vector<std::vector<int64_t>>{{dev, 0, 2048, 0}, {dev, 1, 2048, 0}}));
    ASSERT_TRUE(avtest::WaitFor([dev] { return mpp::sim::AoPlayed(dev, 1).size() >= 1024; }));
    EXPECT_EQ(mpp::sim::AoPlayed(dev, 0).back(), 100);
    EXPECT_EQ(mpp::sim::AoPlayed(dev, 1).back(), -100);
    // A failing channel-0 send: channel 1 is not tried.
    mpp::sim::ClearCalls();
    mpp::sim::FailCall("HI_MPI_AO_SendFrame", static_cast<int32_t>(0xA016800F));
    testing::internal::CaptureStdout();
    EXPECT_EQ(HI35xx_AUDIO_SendData(dev, pcm.data(), 2048, 0, HI_FALSE, 0, 0), -1);
    EXPECT_TRUE(avtest::Contains(testing::internal::GetCapturedStdout(), "filed:a016800f"));
    EXPECT_EQ(Args("HI_MPI_AO_SendFrame").size(), 1u);

    // Mixer on: deposits of at most 4096 bytes; slots above 7 are dropped.
    Audio().gbAudioMixRun = 1;
    memset(AudioMixer().g_stAudioMix, 0, sizeof AudioMixer().g_stAudioMix);
    mpp::sim::ClearCalls();
    ASSERT_EQ(HI35xx_AUDIO_SendData(dev, pcm.data(), 4096, 0, HI_TRUE, 3, 0), 0);
    EXPECT_EQ(AudioMixer().g_stAudioMix[3].u32Len, 2048u);
    std::vector<int16_t> big(4096, 7);
    ASSERT_EQ(HI35xx_AUDIO_SendData(dev, big.data(), 8192, 0, HI_TRUE, 3, 0), 0);
    EXPECT_EQ(AudioMixer().g_stAudioMix[3].u32Len, 4096u);
    ASSERT_EQ(HI35xx_AUDIO_SendData(dev, big.data(), 6000, 0, HI_FALSE, 4, 0), 0);
    EXPECT_EQ(AudioMixer().g_stAudioMix[4].u32Len, 4096u);
    EXPECT_EQ(AudioMixer().g_stAudioMix[3].u64Count, 2u);
    EXPECT_EQ(HI35xx_AUDIO_SendData(dev, big.data(), 100, 0, HI_FALSE, 8, 0), 0);
    EXPECT_TRUE(Args("HI_MPI_AO_SendFrame").empty());
    Audio().gbAudioMixRun = 0;
}

// The direct path (no mixer) after a late delivery: a source on its own
// clock at the output's rate stops for a while, then hands over what it
// missed at once. The output played silence meanwhile; what it holds
// beyond the mixer's target (with a configured output delay, beyond that
// delay and two frames) is let go, so the delay (the frames queued after a
// send, the median of the last 50 sends) is back within 2 frames of its
// start within 5 s of stream: of what the stream began with, or of the
// delay configured, which stays. Before, each silent frame period left one
// more frame queued for good. The bounds count the stream's frames: a busy
// machine that holds the source or the output back only makes more of the
// same.
TEST_F(MediaTest, DirectPathDrainsBackAfterAStall) {
    struct Row {
        unsigned rate;
        unsigned delay;  // output delay in frames (SetAudioDelay: at 48 kHz only)
    };
    for (const Row& row : {Row{48000, 0}, Row{44100, 0}, Row{48000, 6}}) {
        SCOPED_TRACE(std::to_string(row.rate) + " Hz, delay " + std::to_string(row.delay));
        TearDown();
        SetUp();
        BringUp();
        Master().SetAoDevUser(AUDIO_DEV_35MM);
        const int dev = Master().AoDevUser();
        ASSERT_EQ(Master().AudioOutReset(row.rate), 0);
        Audio().gAoDelayFrm = static_cast<int>(row.delay);
        ASSERT_EQ(Master().SetAudioDelay(row.delay), 0);
        ASSERT_EQ(Audio().gbAudioMixRun, 0);
        const std::vector<int16_t> pcm(2048, 1000);  // 1024 samples of each channel
        const auto period = std::chrono::nanoseconds(1024ull * 1000000000 / row.rate);
        // The stream's first frame, then its sends half a frame period after
        // the output plays one: a send at the moment of a play finds the
        // output holding a frame more or less by which of the two comes
        // first, a count that says nothing of the delay. The play is watched
        // at a tenth of a millisecond (WaitFor's 10 ms steps would blur it).
        const uint64_t played = mpp::sim::AoCounters(dev, 0).played;
        ASSERT_EQ(HI35xx_AUDIO_SendData(dev, pcm.data(), 4096, 0, HI_TRUE, -1, 0), 0);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (mpp::sim::AoCounters(dev, 0).played == played && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        ASSERT_NE(mpp::sim::AoCounters(dev, 0).played, played);
        auto next = std::chrono::steady_clock::now() + period / 2;
        std::vector<size_t> queued;  // frames queued at each send
        std::string sends;           // frames queued before and after each send, for a failure's message
        auto send = [&](int frames, bool paced) {
            for (int i = 0; i < frames; ++i) {
                if (paced)
                    std::this_thread::sleep_until(next);
                next += period;
                const size_t ahead = mpp::sim::AoCounters(dev, 0).queued;
                ASSERT_EQ(HI35xx_AUDIO_SendData(dev, pcm.data(), 4096, 0, HI_TRUE, -1, 0), 0);
                queued.push_back(mpp::sim::AoCounters(dev, 0).queued);
                sends += std::to_string(ahead) + ">" + std::to_string(queued.back()) + " ";
            }
        };
        auto delay = [&] {
            std::vector<size_t> last(queued.end() - 50, queued.end());
            std::nth_element(last.begin(), last.begin() + 25, last.end());
            return last[25];
        };
        // The most queued of the last 50 sends: the queue held back to its
        // start is judged by it, since a sender that a busy machine holds up
        // for a while lets the queue run low for that while (a path that
        // drains too far stays low at every send).
        auto most = [&] { return *std::max_element(queued.end() - 50, queued.end()); };
        ASSERT_NO_FATAL_FAILURE(send(100, true));
        // The start: the delay configured, else what the stream began with.
        const size_t before = delay();
        const size_t start = row.delay ? row.delay : before;
        EXPECT_LE(before, start + 2);
        EXPECT_GE(most() + 2, start);
        // A stall of 12 frame periods, then those frames at once.
        next += 12 * period;
        std::this_thread::sleep_until(next);
        next -= 12 * period;
        ASSERT_NO_FATAL_FAILURE(send(12, false));
        ASSERT_NO_FATAL_FAILURE(send(static_cast<int>(5 * row.rate / 1024), true));
        EXPECT_LE(delay(), start + 2) << "before the stall " << before << "; the sends: " << sends;
        EXPECT_GE(most() + 2, start) << "before the stall " << before;
    }
    Audio().gAoDelayFrm = 0;
}

// The direct path holding its target (after a late delivery filled it):
// a frame that comes sooner than its turn, right behind the one before it
// (the network or the sender handed the two over together), finds the
// output a frame fuller for a moment. It is played: only a standing excess
// is let go. Before, each such frame was lost, a break in the sound. At
// 44.1 kHz, where capnode's 940.8 samples a frame come as 941, 941, 941,
// 941, 940, and at 48 kHz. Only the sends that came when they were meant
// to are judged: a sender that a busy machine holds back hands over a
// burst, which the path may cut.
TEST_F(MediaTest, DirectPathPlaysAFrameThatComesEarly) {
    using Clock = std::chrono::steady_clock;
    for (unsigned rate : {44100u, 48000u}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        TearDown();
        SetUp();
        BringUp();
        Master().SetAoDevUser(AUDIO_DEV_35MM);
        const int dev = Master().AoDevUser();
        ASSERT_EQ(Master().AudioOutReset(rate), 0);
        ASSERT_EQ(Audio().gbAudioMixRun, 0);
        const std::vector<int16_t> pcm(2 * 1024, 1000);
        // The frames' lengths in turn, and their mean period.
        const std::vector<HI_U32> lengths = rate == 44100 ? std::vector<HI_U32>{941, 941, 941, 941, 940}
                                                          : std::vector<HI_U32>{1024};
        HI_U32 sum = 0;
        for (HI_U32 l : lengths)
            sum += l;
        const auto period = std::chrono::nanoseconds(1000000000ll * sum / lengths.size() / rate);
        auto next = Clock::now();
        size_t k = 0;
        int judged = 0, lost = 0;
        // From where the judged sends start: the output's frames played and
        // the time, so that a send the output is behind its pace for (a busy
        // machine held its clock: it holds more than it would) is not judged
        // either.
        uint64_t played0 = 0;
        Clock::time_point t0{};
        // every: each every-th frame goes right behind the one before.
        auto send = [&](int frames, bool paced, bool judge, int every = 0) {
            bool late = false;
            if (judge) {
                played0 = mpp::sim::AoCounters(dev, 0).played;
                t0 = Clock::now();
            }
            for (int i = 0; i < frames; ++i) {
                const HI_U32 samples = lengths[k++ % lengths.size()];
                const bool early = every && i % every == every - 1;
                if (paced && !early) {
                    std::this_thread::sleep_until(next);
                    late = Clock::now() - next > std::chrono::milliseconds(2);
                }
                if (judge) {
                    const auto due = static_cast<uint64_t>((Clock::now() - t0) / period);
                    late = late || due >= mpp::sim::AoCounters(dev, 0).played - played0 + 2;
                }
                next += period;
                mpp::sim::ClearCalls();
                ASSERT_EQ(HI35xx_AUDIO_SendData(dev, pcm.data(), 4 * samples, 0, HI_TRUE, -1, 0), 0);
                if (judge && !late) {
                    ++judged;
                    if (Args("HI_MPI_AO_SendFrame").empty())
                        ++lost;
                }
            }
        };
        ASSERT_NO_FATAL_FAILURE(send(100, true, false));
        // A stall of 12 frame periods, then those frames at once: the queue
        // is at its target from here on.
        next += 12 * period;
        std::this_thread::sleep_until(next);
        next -= 12 * period;
        ASSERT_NO_FATAL_FAILURE(send(12, false, false));
        // The burst drains (a frame of a standing excess every 8 sends).
        ASSERT_NO_FATAL_FAILURE(send(150, true, false));
        ASSERT_NO_FATAL_FAILURE(send(200, true, true, 5));
        // Before, the early frames were lost (at 44.1 kHz all forty). A busy machine
        // that holds the output's clock back a little, often, can make the
        // queue stand at its target for a while, and a frame of that goes
        // as it should: one or two.
        EXPECT_GT(judged, 100);
        EXPECT_LE(lost, 2) << "of " << judged << " frames sent when they were meant to, one in five of them early";
    }
}

// The mixer: weighted average of the slots on channels 0 and 1 of gAoDev;
// a silent source's slot is cleared after three audio-timer ticks; clearing
// the run flag ends it.
TEST_F(MediaTest, MixerAveragesTheSlotsOnTheAudioTimer) {
    BringUp();
    Master().SetAoDevUser(AUDIO_DEV_35MM);
    Audio().gAoDev = Master().AoDevUser();
    struct Row {
        int total;
        std::vector<float> weights;
        int16_t want;
    };
    const Row rows[] = {
        {2, {1, 1}, 2000},     // (1000 + 3000) / 2
        {3, {1, 1}, 1333},     // (1000 + 3000) / 3
        {2, {0, 1}, 3000},     // a weight-0 slot lowers the divisor
        {2, {0.5f, 1}, 1750},  // (500 + 3000) / 2
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.want);
        AudioMixer().g_vAudioMixWeight = std::vector<float>(8, 1.0f);
        AudioMixer().g_vAudioMixWeight[0] = r.weights[0];
        AudioMixer().g_vAudioMixWeight[1] = r.weights[1];
        AudioMixer().g_s32TotalAudioMixChn = r.total;
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, nullptr, HI35xx_AUDIO_MixProc, nullptr), 0);
        ASSERT_TRUE(avtest::WaitFor([] { return Audio().gbAudioMixRun == 1; }));
        const std::vector<int16_t> a(320, 1000), b(320, 3000);
        bool seen = false;
        for (int i = 0; i < 100 && !seen; ++i) {
            HI35xx_AUDIO_SendData(Audio().gAoDev, a.data(), 640, 0, HI_FALSE, 0, 0);
            HI35xx_AUDIO_SendData(Audio().gAoDev, b.data(), 640, 0, HI_FALSE, 1, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const std::vector<int16_t> played = mpp::sim::AoPlayed(Audio().gAoDev, 1);
            seen = played.size() >= 320 && played.back() == r.want && Audio().gAoData == r.want;
        }
        EXPECT_TRUE(seen);
        // No more deposits: the slots are cleared after three ticks.
        EXPECT_TRUE(avtest::WaitFor([] { return AudioMixer().g_stAudioMix[0].u32Len == 0 && AudioMixer().g_stAudioMix[1].u32Len == 0; }));
        EXPECT_TRUE(avtest::Contains(Log(), "AOMIX[0]: clear! | len: 640"));
        Audio().gbAudioMixRun = 0;
        void* result = reinterpret_cast<void*>(-5);
        pthread_join(t, &result);
        EXPECT_EQ(result, nullptr);
        EXPECT_TRUE(avtest::Contains(Log(), "Mix Audio exit!"));
    }
}

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Sends that fail (a board without the output device, a full queue) give
// one console line per run of failures, not one a frame.
TEST_F(MediaTest, FailingSendsAreLoggedOncePerRun) {
    BringUp();
    Master().SetAoDevUser(AUDIO_DEV_35MM);
    const int dev = Master().AoDevUser();
    const std::vector<int16_t> pcm(1024, 5);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(HI35xx_AUDIO_SendData(-1, pcm.data(), 2048, 0, HI_FALSE, -1, 0), -1);
    ASSERT_EQ(HI35xx_AUDIO_SendData(dev, pcm.data(), 2048, 0, HI_FALSE, -1, 0), 0);
    for (int run = 0; run < 2; ++run) {
        mpp::sim::FailCall("HI_MPI_AO_SendFrame", static_cast<int32_t>(0xA016800F), 5);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(HI35xx_AUDIO_SendData(dev, pcm.data(), 2048, 0, HI_FALSE, -1, 0), -1);
        EXPECT_EQ(HI35xx_AUDIO_SendData(dev, pcm.data(), 2048, 0, HI_FALSE, -1, 0), 0);  // the run ends
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // A device that is not there never ends its run: once in the process.
    EXPECT_LE(Occurrences(out, "HI35xx_AUDIO_SendFrame(AoDev:-1,AoChn:0) filed:a0168001"), 1u) << out;
    EXPECT_EQ(Occurrences(out, "HI35xx_AUDIO_SendFrame(AoDev:" + std::to_string(dev) + ",AoChn:0) filed:a016800f"),
              2u)
        << out;
}

// The mixer as its thread runs in the node: one source in slot 0, weight 1.
class MixerTest : public MediaTest {
protected:
    void Start(unsigned rate) {
        BringUp();
        Master().SetAoDevUser(AUDIO_DEV_35MM);
        Audio().gAoDev = Master().AoDevUser();
        ASSERT_EQ(Master().SetAudioVolume(0), 0);
        ASSERT_EQ(Master().AudioOutReset(rate), 0);
        AudioMixer().g_vAudioMixWeight = std::vector<float>(8, 1.0f);
        AudioMixer().g_s32TotalAudioMixChn = 1;
        ASSERT_EQ(pthread_create(&thread_, nullptr, HI35xx_AUDIO_MixProc, nullptr), 0);
        running_ = true;
        ASSERT_TRUE(avtest::WaitFor([] { return Audio().gbAudioMixRun == 1; }));
    }
    void TearDown() override {
        if (running_) {
            Audio().gbAudioMixRun = 0;
            pthread_join(thread_, nullptr);
            running_ = false;
        }
        AudioMixer().g_s32TotalAudioMixChn = -1;
        MediaTest::TearDown();
    }
    // Deposits of slot 0 the mixer has not taken.
    static uint64_t Pending() { return AudioMixer().g_stAudioMix[0].u64Count - AudioMixer().g_stAudioMix[0].u64Taken; }
    static void Deposit(int16_t value) {
        const std::vector<int16_t> frame(1024, value);
        ASSERT_EQ(HI35xx_AUDIO_SendData(Audio().gAoDev, frame.data(), 2048, 0, HI_FALSE, 0, 0), 0);
    }
    pthread_t thread_{};
    bool running_ = false;
};

// A source on its own clock at the output's rate, whose frames arrive in
// pairs: the output plays every deposit once, whole and in order (none
// repeated while the next is not there yet, none lost when two came
// between two of the mixer's rounds), and its queue stays within what the
// mixer keeps ahead (64 ms) at 48 kHz as at 44.1 kHz, where the audio
// timer's ticks come faster than the output plays.
TEST_F(MixerTest, PlaysEveryDepositOnceOnTheOutputsClock) {
    for (const unsigned rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(Start(rate));
        constexpr int kFrames = 80;  // within the 2 s that AoPlayed keeps
        const auto period = std::chrono::nanoseconds(1024ull * 1000000000 / rate);
        auto next = std::chrono::steady_clock::now();
        for (int k = 0; k < kFrames; k += 2) {
            std::this_thread::sleep_until(next);
            next += 2 * period;
            // The source keeps its pace, but never gets further ahead than
            // the slot holds when a busy machine holds the mixer back.
            ASSERT_TRUE(avtest::WaitFor([] { return Pending() <= HI35XX_AUDIO_MIX_DEPTH - 2; }));
            Deposit(static_cast<int16_t>(100 * (k + 1)));
            Deposit(static_cast<int16_t>(100 * (k + 2)));
        }
        const int16_t last = 100 * kFrames;
        ASSERT_TRUE(avtest::WaitFor([&] {
            const auto played = mpp::sim::AoPlayed(Audio().gAoDev, 0);
            return !played.empty() && played.back() == last;
        }));
        const std::vector<int16_t> played = mpp::sim::AoPlayed(Audio().gAoDev, 0);
        std::vector<std::pair<int16_t, size_t>> runs;  // value, samples
        for (int16_t v : played) {
            if (v < 100)
                continue;
            if (runs.empty() || runs.back().first != v)
                runs.push_back({v, 0});
            ++runs.back().second;
        }
        ASSERT_EQ(runs.size(), static_cast<size_t>(kFrames));
        for (int k = 0; k < kFrames; ++k) {
            EXPECT_EQ(runs[k].first, 100 * (k + 1)) << k;
            EXPECT_EQ(runs[k].second, 1024u) << k;
        }
        const mpp::sim::AoStats c = mpp::sim::AoCounters(Audio().gAoDev, 0);
        EXPECT_LE(c.peak, 3u);
        EXPECT_EQ(c.dropped, 0u);
    }
}

// Sends that fail give one line, and the mixer goes on: once the output
// takes frames again it plays what comes.
TEST_F(MixerTest, GoesOnAfterAFailedSend) {
    ASSERT_NO_FATAL_FAILURE(Start(48000));
    testing::internal::CaptureStdout();
    mpp::sim::FailCall("HI_MPI_AO_SendFrame", static_cast<int32_t>(0xA016800F), 10);
    int16_t value = 0;
    const bool played = avtest::WaitFor([&] {
        while (Pending() < 2)
            Deposit(++value);
        return mpp::sim::AoCounters(Audio().gAoDev, 0).played > 0;
    });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(played);
    EXPECT_EQ(Audio().gbAudioMixRun, 1);
    EXPECT_EQ(pthread_tryjoin_np(thread_, nullptr), EBUSY);
    EXPECT_EQ(Occurrences(out, "filed:a016800f"), 1u) << out;
    EXPECT_GE(value, 10);  // the frames of the failed sends were taken
}

TEST_F(MediaTest, TestToneEndsWhenTheDeviceStops) {
    BringUp();
    Master().SetAoDevUser(AUDIO_DEV_35MM);
    const int dev = Master().AoDevUser();
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, HI35xx_AudioOutTestProc, reinterpret_cast<void*>(static_cast<intptr_t>(dev))),
              0);
    ASSERT_TRUE(avtest::WaitFor([dev] { return mpp::sim::AoPlayed(dev, 0).size() >= 1024; }));
    const std::vector<int16_t> played = mpp::sim::AoPlayed(dev, 0);
    EXPECT_EQ(played[played.size() - 1024], static_cast<int16_t>(0x0100));  // bytes 0, 1
    testing::internal::CaptureStdout();
    ASSERT_EQ(HI35xx_COMM_AUDIO_StopAo(dev, 2, HI_FALSE), 0);
    const auto t0 = std::chrono::steady_clock::now();
    pthread_join(t, nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
}

}  // namespace
