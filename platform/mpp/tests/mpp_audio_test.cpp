// Audio devices on their clocks, the AAC library and the HDMI transmitter
// with its sink and event thread.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "mpp_media.h"
#include "slow_machine.h"
#include "tone_check.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

AIO_ATTR_S AudioAttr(uint32_t frames) {
    AIO_ATTR_S a{};
    a.enSamplerate = AUDIO_SAMPLE_RATE_48000;
    a.enBitwidth = AUDIO_BIT_WIDTH_16;
    a.enWorkmode = AIO_MODE_I2S_MASTER;
    a.enSoundmode = AUDIO_SOUND_MODE_MONO;
    a.u32EXFlag = 1;
    a.u32FrmNum = frames;
    a.u32PtNumPerFrm = 1024;
    a.u32ChnCnt = 2;
    a.u32ClkChnCnt = 2;
    return a;
}

int ZeroCrossings(const int16_t* s, size_t n) {
    int z = 0;
    for (size_t i = 1; i < n; ++i)
        z += (s[i - 1] < 0) != (s[i] < 0);
    return z;
}

double Rms(const int16_t* s, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += double(s[i]) * s[i];
    return std::sqrt(sum / n);
}

// Both channels of an input device give each sample its number (15 bits).
void NumberTheSamples(int dev) {
    for (int c = 0; c < 2; ++c)
        mpp::sim::AiSetSource(dev, c, [](int16_t* out, size_t n, uint64_t first, uint32_t) {
            for (size_t i = 0; i < n; ++i)
                out[i] = static_cast<int16_t>((first + i) & 0x7FFF);
        });
}

class MppAudioTest : public MppTest {
protected:
    static void StartAi(int dev, uint32_t depth) {
        AIO_ATTR_S a = AudioAttr(30);
        ASSERT_EQ(HI_MPI_AI_SetPubAttr(dev, &a), HI_SUCCESS);
        ASSERT_EQ(HI_MPI_AI_Enable(dev), HI_SUCCESS);
        for (int c = 0; c < 2; ++c) {
            ASSERT_EQ(HI_MPI_AI_EnableChn(dev, c), HI_SUCCESS);
            AI_CHN_PARAM_S p{depth};
            ASSERT_EQ(HI_MPI_AI_SetChnParam(dev, c, &p), HI_SUCCESS);
        }
    }
    static void StartAo(int dev, uint32_t frames) {
        AIO_ATTR_S a = AudioAttr(frames);
        ASSERT_EQ(HI_MPI_AO_SetPubAttr(dev, &a), HI_SUCCESS);
        ASSERT_EQ(HI_MPI_AO_Enable(dev), HI_SUCCESS);
        for (int c = 0; c < 2; ++c)
            ASSERT_EQ(HI_MPI_AO_EnableChn(dev, c), HI_SUCCESS);
    }
    static void Stop(bool ai, int dev) {
        for (int c = 0; c < 2; ++c)
            ASSERT_EQ(ai ? HI_MPI_AI_DisableChn(dev, c) : HI_MPI_AO_DisableChn(dev, c), HI_SUCCESS);
        ASSERT_EQ(ai ? HI_MPI_AI_Disable(dev) : HI_MPI_AO_Disable(dev), HI_SUCCESS);
    }
};

TEST_F(MppAudioTest, InputFramesComeOnTheAudioClockBehindTheirDescriptor) {
    BringUp();
    StartAi(0, 2);
    pollfd p{HI_MPI_AI_GetFd(0, 1), POLLIN, 0};
    ASSERT_GE(p.fd, 0);
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    AUDIO_FRAME_S f;
    ASSERT_EQ(HI_MPI_AI_GetFrame(0, 1, &f, nullptr, 0), HI_SUCCESS);
    EXPECT_EQ(f.u32Len, 2048u);
    const int16_t* s = static_cast<const int16_t*>(f.pVirAddr[0]);
    EXPECT_NEAR(ZeroCrossings(s, 1024), 2 * 2000 * 1024 / 48000, 2);  // channel 1: a 2000 Hz tone
    EXPECT_NEAR(Rms(s, 1024), 8000 / std::sqrt(2.0), 300);
    ASSERT_EQ(HI_MPI_AI_ReleaseFrame(0, 1, &f, nullptr), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_AI_ReleaseFrame(0, 1, &f, nullptr), MPP_DEF_ERR(HI_ID_AI, MPP_ERR_ILLEGAL_PARAM));
    // 48000 / 1024 frames a second: the frames' capture times lie whole
    // frame periods apart (one, or more where a frame was lost to the
    // queue of two), and the frames come at that pace. A clock that a busy
    // machine held back more than 100 ms skips what it lost: that step is
    // left out.
    constexpr double kPeriodUs = 1024 * 1e6 / 48000;
    std::vector<uint64_t> stamps;
    std::vector<std::chrono::steady_clock::time_point> came;
    while (stamps.size() < 20) {
        ASSERT_EQ(HI_MPI_AI_GetFrame(0, 1, &f, nullptr, nodetest::Scaled(1000)), HI_SUCCESS);
        came.push_back(std::chrono::steady_clock::now());
        stamps.push_back(f.u64TimeStamp);
        ASSERT_EQ(HI_MPI_AI_ReleaseFrame(0, 1, &f, nullptr), HI_SUCCESS);
    }
    for (size_t i = 1; i < stamps.size(); ++i) {
        const double step = double(stamps[i] - stamps[i - 1]);
        if (step > 100000)
            continue;
        const double periods = std::round(step / kPeriodUs);
        EXPECT_GE(periods, 1) << i;
        EXPECT_NEAR(step, periods * kPeriodUs, 1.5) << i;
    }
    // The capture times follow the time the frames come in, a skip of the
    // clock included (it skips to the time it woke): the two spans differ
    // only by how long the first and the last frame waited in the queue.
    const double span = double(stamps.back() - stamps.front());
    const double taken = double(std::chrono::duration_cast<std::chrono::microseconds>(came.back() - came.front()).count());
    EXPECT_NEAR(taken, span, nodetest::Scaled(50) * 1000.0);
    EXPECT_EQ(HI_MPI_AI_Disable(0), MPP_DEF_ERR(HI_ID_AI, MPP_ERR_NOT_PERM));  // channels still on
    Stop(true, 0);
    const uint64_t n = mpp::sim::AiFrameCount(0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(mpp::sim::AiFrameCount(0, 0), n);  // the clock is gone with the device
}

TEST_F(MppAudioTest, InputBoundToOutputPlaysWithVolumeAndMute) {
    BringUp();
    mpp::sim::AiSetSource(0, 0, [](int16_t* out, size_t n, uint64_t first, uint32_t rate) {
        for (size_t i = 0; i < n; ++i)
            out[i] = static_cast<int16_t>(16000 * std::sin(2 * kPi * 500 * double(first + i) / rate));
    });
    StartAo(2, 8);
    StartAi(0, 0);
    const MPP_CHN_S ai{HI_ID_AI, 0, 0}, ao{HI_ID_AO, 2, 0};
    ASSERT_EQ(HI_MPI_SYS_Bind(&ai, &ao), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_AO_SetVolume(2, -6), HI_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto played = mpp::sim::AoPlayed(2, 0);
    ASSERT_GE(played.size(), 4096u);
    const int16_t* tail = played.data() + played.size() - 4096;
    EXPECT_NEAR(Rms(tail, 4096), 16000 / std::sqrt(2.0) * 0.501, 400);  // -6 dB
    EXPECT_NEAR(ZeroCrossings(tail, 4096), 2 * 500 * 4096 / 48000, 2);
    EXPECT_TRUE(mpp::sim::AoPlayed(2, 1).empty());  // nothing bound to channel 1
    ASSERT_EQ(HI_MPI_AO_SetMute(2, HI_TRUE, nullptr), HI_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    played = mpp::sim::AoPlayed(2, 0);
    EXPECT_EQ(Rms(played.data() + played.size() - 1024, 1024), 0.0);
    ASSERT_EQ(HI_MPI_SYS_UnBind(&ai, &ao), HI_SUCCESS);
    Stop(true, 0);
    Stop(false, 2);
}

TEST_F(MppAudioTest, OutputQueueIsBoundedByItsFrameCount) {
    BringUp();
    StartAo(1, 4);
    std::vector<int16_t> pcm(1024, 1000);
    AUDIO_FRAME_S f{};
    f.enBitwidth = AUDIO_BIT_WIDTH_16;
    f.enSoundmode = AUDIO_SOUND_MODE_MONO;
    f.pVirAddr[0] = pcm.data();
    f.u32Len = 2048;
    // The clock plays on meanwhile (and catches up after a busy machine held
    // it): whatever was sent is either played or still queued, never more
    // than four of it.
    int sent = 0;
    HI_S32 r;
    while ((r = HI_MPI_AO_SendFrame(1, 0, &f, 0)) == HI_SUCCESS && sent < 100)
        ++sent;
    EXPECT_EQ(r, MPP_DEF_ERR(HI_ID_AO, MPP_ERR_BUF_FULL));
    const mpp::sim::AoStats c = mpp::sim::AoCounters(1, 0);
    EXPECT_GE(sent, 4);
    EXPECT_EQ(c.peak, 4u);  // what the queue held when it refused, whatever was played since
    EXPECT_EQ(uint64_t(sent), c.played + c.queued);
    AO_CHN_STATE_S st;
    ASSERT_EQ(HI_MPI_AO_QueryChnStat(1, 0, &st), HI_SUCCESS);
    EXPECT_EQ(st.u32ChnTotalNum, 4u);
    EXPECT_EQ(st.u32ChnBusyNum + st.u32ChnFreeNum, 4u);
    EXPECT_EQ(HI_MPI_AO_SendFrame(1, 0, &f, 500), HI_SUCCESS);  // waits for room
    ASSERT_EQ(HI_MPI_AO_ClearChnBuf(1, 0), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_AO_QueryChnStat(1, 0, &st), HI_SUCCESS);
    EXPECT_EQ(st.u32ChnBusyNum, 0u);
    Stop(false, 1);
}

// A channel resampling 48 kHz to 44.1 kHz gives the samples of the
// frames' time: over 10 s (469 frames of 1024 samples at 48 kHz) 441235,
// 940.8 a frame, the fraction carried from frame to frame, both channels
// alike, each frame going on from the sample where the one before ended.
TEST_F(MppAudioTest, ResampledInputGivesEverySampleOfItsTime) {
    BringUp();
    NumberTheSamples(0);
    StartAi(0, 30);
    for (int c = 0; c < 2; ++c)
        ASSERT_EQ(HI_MPI_AI_EnableReSmp(0, c, AUDIO_SAMPLE_RATE_44100), HI_SUCCESS);
    // Frames captured before the resampler was on are left out, on each
    // channel (the two are switched one after the other while the clock
    // runs, so one may have a resampled frame more); then the two are
    // paired by capture time.
    AUDIO_FRAME_S first[2];
    for (int c = 0; c < 2; ++c) {
        for (;;) {
            ASSERT_EQ(HI_MPI_AI_GetFrame(0, c, &first[c], nullptr, nodetest::Scaled(1000)), HI_SUCCESS);
            if (first[c].u32Len != 2048)
                break;
            ASSERT_EQ(HI_MPI_AI_ReleaseFrame(0, c, &first[c], nullptr), HI_SUCCESS);
        }
    }
    while (first[0].u64TimeStamp != first[1].u64TimeStamp) {
        const int older = first[0].u64TimeStamp < first[1].u64TimeStamp ? 0 : 1;
        ASSERT_EQ(HI_MPI_AI_ReleaseFrame(0, older, &first[older], nullptr), HI_SUCCESS);
        ASSERT_EQ(HI_MPI_AI_GetFrame(0, older, &first[older], nullptr, nodetest::Scaled(1000)), HI_SUCCESS);
    }
    constexpr int kFrames = 469;
    uint64_t samples = 0;
    int next = -1;  // the number of the sample the next frame begins with
    // A frame the queue let go because this reader was held up (a busy
    // machine) is a whole frame missing; only such gaps are taken.
    const uint64_t dropped_before = mpp::sim::AiDropped(0, 0);
    uint64_t gaps = 0;
    for (int k = 0; k < kFrames; ++k) {
        AUDIO_FRAME_S l = first[0], r = first[1];
        if (k > 0) {
            ASSERT_EQ(HI_MPI_AI_GetFrame(0, 0, &l, nullptr, nodetest::Scaled(1000)), HI_SUCCESS);
            ASSERT_EQ(HI_MPI_AI_GetFrame(0, 1, &r, nullptr, nodetest::Scaled(1000)), HI_SUCCESS);
        }
        const int16_t* s = static_cast<const int16_t*>(l.pVirAddr[0]);
        const size_t n = l.u32Len / 2;
        EXPECT_EQ(l.u32Len, r.u32Len) << k;
        EXPECT_TRUE(n == 940 || n == 941) << n;
        if (next >= 0 && s[0] != next) {
            if (gaps < mpp::sim::AiDropped(0, 0) - dropped_before && ((s[0] - next) & 0x7FFF) >= 940)
                ++gaps;
            else
                EXPECT_EQ(s[0], next) << k;
        }
        next = (s[n - 1] + 1) & 0x7FFF;
        samples += n;
        ASSERT_EQ(HI_MPI_AI_ReleaseFrame(0, 0, &l, nullptr), HI_SUCCESS);
        ASSERT_EQ(HI_MPI_AI_ReleaseFrame(0, 1, &r, nullptr), HI_SUCCESS);
    }
    if (gaps == 0) {
        EXPECT_NEAR(double(samples), kFrames * 940.8, 1.0);
        EXPECT_NEAR(double(samples), 441000, 941);
    }
    Stop(true, 0);
}

// A channel started late (the back door) misses the clock's frames that
// the channel enabled before it captures: its first frame is a later one
// of the device, stamped and numbered as the device's. Channel 1 is
// enabled after channel 0, and each tick of the clock between the two
// enables puts it a frame further back (a busy machine may hold the test
// between them): of a few starts the nearest is `late` frames apart, and
// never nearer. Without the back door the channels start together.
TEST_F(MppAudioTest, AChannelStartedLateMissesTheDevicesFirstFrames) {
    BringUp();
    NumberTheSamples(0);
    constexpr double kPeriodUs = 1024 * 1e6 / 48000;
    for (const int late : {1, 3, 0}) {
        SCOPED_TRACE(late);
        mpp::sim::AiSetStartLate(0, 1, static_cast<uint32_t>(late));
        int nearest = 1000;
        for (int start = 0; start < 5 && nearest != late; ++start) {
            StartAi(0, 30);
            AUDIO_FRAME_S l, r;
            ASSERT_EQ(HI_MPI_AI_GetFrame(0, 0, &l, nullptr, nodetest::Scaled(1000)), HI_SUCCESS);
            ASSERT_EQ(HI_MPI_AI_GetFrame(0, 1, &r, nullptr, nodetest::Scaled(1000)), HI_SUCCESS);
            const int apart =
                static_cast<const int16_t*>(r.pVirAddr[0])[0] - static_cast<const int16_t*>(l.pVirAddr[0])[0];
            EXPECT_EQ(apart % 1024, 0);
            const int frames = apart / 1024;
            // A tick between a channel's enable and its depth captures a
            // frame that is not kept (its number is used): the first kept
            // one may be a channel's second. The channels' first captures
            // lie at least `late` frames apart.
            const int started_apart = frames - static_cast<int>(r.u32Seq) + static_cast<int>(l.u32Seq);
            EXPECT_GE(started_apart, late);
            // The stamps lie as far apart (further where the clock, held
            // back more than 100 ms, skipped what it lost).
            const double stamps_apart = double(static_cast<int64_t>(r.u64TimeStamp - l.u64TimeStamp));
            EXPECT_GE(stamps_apart, frames * kPeriodUs - 1.5);
            if (stamps_apart < 100000) {
                EXPECT_NEAR(stamps_apart, frames * kPeriodUs, 1.5);
            }
            nearest = std::min(nearest, started_apart);
            ASSERT_EQ(HI_MPI_AI_ReleaseFrame(0, 0, &l, nullptr), HI_SUCCESS);
            ASSERT_EQ(HI_MPI_AI_ReleaseFrame(0, 1, &r, nullptr), HI_SUCCESS);
            Stop(true, 0);
        }
        EXPECT_EQ(nearest, late);
    }
}

TEST_F(MppAudioTest, AacEncodesAStreamThatFfprobeReadsAndDecodesBack) {
    AACENC_CONFIG cfg;
    ASSERT_EQ(AACInitGetDefaultConfig(&cfg), AACENC_OK);
    EXPECT_EQ(cfg.coderFormat, AACLC);
    EXPECT_EQ(cfg.bandWidth, 18000);
    ASSERT_EQ(AACCheckConfig(&cfg), AACENC_OK);
    AAC_ENCODER_S* enc = nullptr;
    ASSERT_EQ(AACEncoderOpen(&enc, &cfg), AACENC_OK);
    std::vector<uint8_t> stream;
    std::vector<int16_t> pcm(2048);
    for (int f = 0; f < 30; ++f) {
        for (int i = 0; i < 1024; ++i) {
            const double t = double(f * 1024 + i) / 48000;
            pcm[2 * i] = static_cast<int16_t>(10000 * std::sin(2 * kPi * 440 * t));
            pcm[2 * i + 1] = static_cast<int16_t>(10000 * std::sin(2 * kPi * 1760 * t));
        }
        uint8_t out[6144];
        HI_S32 len = -1;
        ASSERT_EQ(AACEncoderFrame(enc, pcm.data(), out, &len), AACENC_OK);
        if (len > 0) {
            EXPECT_EQ(out[0], 0xFF);
            EXPECT_EQ(out[1], 0xF1);
            EXPECT_EQ(((out[3] & 3) << 11) | (out[4] << 3) | (out[5] >> 5), len);  // ADTS frame length
        }
        stream.insert(stream.end(), out, out + std::max<HI_S32>(len, 0));
    }
    AACEncoderClose(enc);
    std::string probe;
    const std::string cmd = "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels "
                            "-of csv=p=0 '" + media::WriteFile("/tmp/tone.aac", stream) + "'";
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[128];
        while (fgets(buf, sizeof buf, p))
            probe += buf;
        pclose(p);
    }
    EXPECT_EQ(probe, "aac,48000,2\n");

    AACDEC_VERSION_S v;
    ASSERT_EQ(HI_AACDEC_GetVersion(&v), ERR_AAC_NONE);
    EXPECT_NE(v.aVersion[0], 0);
    HAACDecoder dec = AACInitDecoder(AACDEC_ADTS);
    ASSERT_NE(dec, nullptr);
    std::vector<uint8_t> in = {1, 2, 3};  // garbage before the first frame
    in.insert(in.end(), stream.begin(), stream.end());
    HI_U8* ptr = in.data();
    HI_S32 left = static_cast<HI_S32>(in.size());
    ASSERT_EQ(AACDecodeFindSyncHeader(dec, &ptr, &left), 3);
    int frames = 0;
    std::vector<int16_t> out(4096);
    while (left > 0) {
        ASSERT_EQ(AACDecodeFrame(dec, &ptr, &left, out.data()), ERR_AAC_NONE);
        AACFrameInfo info;
        ASSERT_EQ(AACGetLastFrameInfo(dec, &info), ERR_AAC_NONE);
        EXPECT_EQ(info.nChans, 2);
        EXPECT_EQ(info.outputSamps, 2048);
        EXPECT_EQ(info.sampRateOut, 48000);
        if (++frames == 20) {  // left block, then right block
            EXPECT_NEAR(ZeroCrossings(out.data(), 1024), 2 * 440 * 1024 / 48000, 2);
            EXPECT_NEAR(ZeroCrossings(out.data() + 1024, 1024), 2 * 1760 * 1024 / 48000, 3);
            EXPECT_NEAR(Rms(out.data(), 1024), 10000 / std::sqrt(2.0), 1000);
        }
    }
    EXPECT_GE(frames, 28);
    AACFreeDecoder(dec);
}

// A steady tone comes back whole from the encoder's first frames on. An
// encoder still settling its quantisers put steps into the tone in its
// first three seconds at about one start in seven (the start's phase
// against the tone decides): a click at the start of a stream that a
// client took at once. The starts are ones that did so.
TEST_F(MppAudioTest, AacKeepsAToneWholeFromItsFirstFrames) {
    struct Case {
        HI_S32 rate;
        int start;  // the tone's sample at the encoder's first
    } cases[] = {{44100, 0}, {44100, 11}, {44100, 15}, {44100, 119}, {48000, 13}, {48000, 29}};
    for (const Case& c : cases) {
        AACENC_CONFIG cfg;
        AACInitGetDefaultConfig(&cfg);
        cfg.sampleRate = c.rate;
        AAC_ENCODER_S* enc = nullptr;
        ASSERT_EQ(AACEncoderOpen(&enc, &cfg), AACENC_OK);
        HAACDecoder dec = AACInitDecoder(AACDEC_ADTS);
        ASSERT_NE(dec, nullptr);
        std::vector<int16_t> pcm(2048), out(4096), left;
        const int frames = 3 * c.rate / 1024;
        for (int f = 0; f < frames; ++f) {
            for (int i = 0; i < 1024; ++i) {
                const double t = double(c.start + f * 1024 + i) / c.rate;
                pcm[2 * i] = static_cast<int16_t>(8000 * std::sin(2 * kPi * 1000 * t));
                pcm[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(2 * kPi * 2000 * t));
            }
            uint8_t aac[6144];
            HI_S32 len = 0;
            ASSERT_EQ(AACEncoderFrame(enc, pcm.data(), aac, &len), AACENC_OK);
            HI_U8* ptr = aac;
            HI_S32 rest = len;
            while (rest > 0) {
                ASSERT_EQ(AACDecodeFrame(dec, &ptr, &rest, out.data()), ERR_AAC_NONE);
                left.insert(left.end(), out.begin(), out.begin() + 1024);  // the left block
            }
        }
        AACEncoderClose(enc);
        AACFreeDecoder(dec);
        // The decoder's first two frames are its start (its overlap).
        ASSERT_GT(left.size(), 2u * c.rate);
        const avtest::ToneJudgement tone = avtest::JudgeTone(left.data() + 2048, left.size() - 2048, 1000, c.rate);
        std::string at;
        for (size_t b : tone.breaks)
            at += " " + std::to_string(double(b + 2048) / c.rate) + " s";
        EXPECT_TRUE(tone.breaks.empty()) << c.rate << " Hz from sample " << c.start << ": breaks at" << at;
        EXPECT_NEAR(tone.amplitude, 8000, 800) << c.rate << " Hz from sample " << c.start;
    }
}

TEST_F(MppAudioTest, AacConfigurationChecks) {
    struct Case {
        HI_S32 rate, bitrate;
        HI_S32 result, bitrate_after;
    } cases[] = {
        {48000, 128000, AACENC_OK, 128000}, {48000, 20000, AACENC_OK, 128000}, {16000, 128000, AACENC_OK, 64000},
        {44100, 32000, AACENC_OK, 32000},   {8000, 64000, AACENC_INVALID_CONFIG, 64000},
    };
    for (const Case& c : cases) {
        AACENC_CONFIG cfg;
        AACInitGetDefaultConfig(&cfg);
        cfg.sampleRate = c.rate;
        cfg.bitRate = c.bitrate;
        EXPECT_EQ(AACCheckConfig(&cfg), c.result) << c.rate;
        EXPECT_EQ(cfg.bitRate, c.bitrate_after) << c.rate;
    }
    AACENC_CONFIG cfg;
    AACInitGetDefaultConfig(&cfg);
    cfg.sampleRate = 8000;
    AAC_ENCODER_S* enc = nullptr;
    EXPECT_EQ(AACEncoderOpen(&enc, &cfg), AACENC_INVALID_CONFIG);
    EXPECT_EQ(enc, nullptr);
    EXPECT_EQ(AACInitDecoder(AACDEC_LOAS), nullptr);
}

struct CoderCase {
    PAYLOAD_TYPE_E type;
    double min_snr_db;
};

void PrintTo(const CoderCase& c, std::ostream* os) {
    *os << "payload " << c.type;
}

class MppAudioCoderTest : public MppAudioTest, public ::testing::WithParamInterface<CoderCase> {};

// Encodes 40 frames of a 700 Hz tone and decodes them back through the
// audio encoder and decoder channels; the decoded tone must match.
TEST_P(MppAudioCoderTest, EncodeDecodeRoundTrip) {
    const CoderCase c = GetParam();
    BringUp();
    AENC_ATTR_AAC_S aac{AUDIO_SAMPLE_RATE_48000, 128000, AUDIO_SOUND_MODE_MONO};
    AENC_CHN_ATTR_S ea{c.type, c.type == PT_AAC ? 1024u : 320u, 30, &aac};
    ASSERT_EQ(HI_MPI_AENC_CreateChn(0, &ea), HI_SUCCESS);
    ADEC_CHN_ATTR_S da{c.type, 30, ADEC_MODE_PACK, nullptr};
    ASSERT_EQ(HI_MPI_ADEC_CreateChn(0, &da), HI_SUCCESS);
    const uint32_t n = ea.u32PtNumPerFrm, rate = c.type == PT_AAC ? 48000 : 8000;
    std::vector<int16_t> src, got;
    std::vector<int16_t> pcm(n);
    for (int f = 0; f < 40; ++f) {
        for (uint32_t i = 0; i < n; ++i) {
            pcm[i] = static_cast<int16_t>(12000 * std::sin(2 * kPi * 700 * double(f * n + i) / rate));
            src.push_back(pcm[i]);
        }
        AUDIO_FRAME_S fr{};
        fr.enBitwidth = AUDIO_BIT_WIDTH_16;
        fr.pVirAddr[0] = pcm.data();
        fr.u32Len = n * 2;
        fr.u64TimeStamp = f;
        ASSERT_EQ(HI_MPI_AENC_SendFrame(0, &fr, nullptr), HI_SUCCESS);
        AUDIO_STREAM_S st;
        while (HI_MPI_AENC_GetStream(0, &st, 0) == HI_SUCCESS) {
            if (c.type != PT_AAC) {
                EXPECT_EQ(st.u32Len, n);  // one byte a sample
            }
            ASSERT_EQ(HI_MPI_ADEC_SendStream(0, &st, HI_TRUE), HI_SUCCESS);
            ASSERT_EQ(HI_MPI_AENC_ReleaseStream(0, &st), HI_SUCCESS);
            AUDIO_FRAME_S out;
            while (HI_MPI_ADEC_GetFrame(0, &out, 0) == HI_SUCCESS) {
                const int16_t* s = static_cast<const int16_t*>(out.pVirAddr[0]);
                got.insert(got.end(), s, s + out.u32Len / 2);
                ASSERT_EQ(HI_MPI_ADEC_ReleaseFrame(0, &out), HI_SUCCESS);
            }
        }
    }
    ASSERT_GE(got.size(), src.size() * 3 / 4);
    // The coders' delay: the lag that matches best within one frame.
    double best = -1;
    for (size_t lag = 0; lag <= 2 * n && lag < got.size(); ++lag) {
        double sig = 0, err = 0;
        for (size_t i = 4 * n; i + lag < got.size() && i < src.size(); ++i) {
            sig += double(src[i]) * src[i];
            const double e = double(got[i + lag]) - src[i];
            err += e * e;
        }
        best = std::max(best, 10 * std::log10(sig / std::max(err, 1.0)));
    }
    EXPECT_GT(best, c.min_snr_db);
    EXPECT_EQ(HI_MPI_ADEC_DestroyChn(0), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_AENC_DestroyChn(0), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_AENC_DestroyChn(0), MPP_DEF_ERR(HI_ID_AENC, MPP_ERR_UNEXIST));
}

INSTANTIATE_TEST_SUITE_P(Coders, MppAudioCoderTest,
                         ::testing::Values(CoderCase{PT_G711A, 30}, CoderCase{PT_G711U, 30}, CoderCase{PT_AAC, 20}),
                         [](const auto& i) {
                             return std::string(i.param.type == PT_G711A ? "G711A" : i.param.type == PT_G711U ? "G711U" : "Aac");
                         });

TEST_F(MppAudioTest, CaptureThroughEncoderAndDecoderToTheOutput) {
    BringUp();
    StartAi(0, 0);
    StartAo(1, 8);
    AENC_CHN_ATTR_S ea{PT_G711A, 1024, 30, nullptr};
    ASSERT_EQ(HI_MPI_AENC_CreateChn(2, &ea), HI_SUCCESS);
    ADEC_CHN_ATTR_S da{PT_G711A, 30, ADEC_MODE_PACK, nullptr};
    ASSERT_EQ(HI_MPI_ADEC_CreateChn(3, &da), HI_SUCCESS);
    const MPP_CHN_S ai{HI_ID_AI, 0, 0}, aenc{HI_ID_AENC, 0, 2}, adec{HI_ID_ADEC, 0, 3}, ao{HI_ID_AO, 1, 1};
    ASSERT_EQ(HI_MPI_SYS_Bind(&ai, &aenc), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_SYS_Bind(&adec, &ao), HI_SUCCESS);
    pollfd p{HI_MPI_AENC_GetFd(2), POLLIN, 0};
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(poll(&p, 1, 1000), 1);
        AUDIO_STREAM_S st;
        ASSERT_EQ(HI_MPI_AENC_GetStream(2, &st, 0), HI_SUCCESS);
        EXPECT_EQ(st.u32Len, 1024u);
        ASSERT_EQ(HI_MPI_ADEC_SendStream(3, &st, HI_TRUE), HI_SUCCESS);
        ASSERT_EQ(HI_MPI_AENC_ReleaseStream(2, &st), HI_SUCCESS);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto played = mpp::sim::AoPlayed(1, 1);
    ASSERT_GE(played.size(), 2048u);
    EXPECT_NEAR(Rms(played.data(), 2048), 8000 / std::sqrt(2.0), 300);  // channel 0's tone, through G.711
    ASSERT_EQ(HI_MPI_SYS_UnBind(&ai, &aenc), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_SYS_UnBind(&adec, &ao), HI_SUCCESS);
    Stop(true, 0);
    Stop(false, 1);
}

// The HDMI callback of a program: records events and, on a plug, configures
// and starts the transmitter from the event thread.
struct HdmiProbe {
    std::atomic<int> plugs{0}, unplugs{0}, others{0};
    std::atomic<bool> other_thread{false};
    std::thread::id main = std::this_thread::get_id();
    static void Callback(HI_HDMI_EVENT_TYPE_E e, HI_VOID* data) {
        auto* p = static_cast<HdmiProbe*>(data);
        p->other_thread = std::this_thread::get_id() != p->main;
        if (e == HI_HDMI_EVENT_HOTPLUG) {
            HI_HDMI_SINK_CAPABILITY_S cap;
            HI_HDMI_ATTR_S attr;
            if (HI_MPI_HDMI_GetSinkCapability(HI_HDMI_ID_0, &cap) == HI_SUCCESS && cap.bConnected &&
                HI_MPI_HDMI_GetAttr(HI_HDMI_ID_0, &attr) == HI_SUCCESS) {
                attr.bEnableHdmi = cap.bSupportHdmi;
                attr.enVidOutMode = cap.bSupportYCbCr ? HI_HDMI_VIDEO_MODE_YCBCR444 : HI_HDMI_VIDEO_MODE_RGB444;
                HI_MPI_HDMI_SetAttr(HI_HDMI_ID_0, &attr);
                HI_MPI_HDMI_Start(HI_HDMI_ID_0);
            }
            ++p->plugs;
        } else if (e == HI_HDMI_EVENT_NO_PLUG) {
            HI_MPI_HDMI_Stop(HI_HDMI_ID_0);
            ++p->unplugs;
        } else {
            ++p->others;
        }
    }
};

TEST_F(MppAudioTest, HdmiCallbacksRunOnTheEventThreadWithTheSinksCapabilities) {
    BringUp();
    EXPECT_EQ(HI_MPI_HDMI_Open(HI_HDMI_ID_0), MPP_DEF_ERR(HI_ID_HDMI, MPP_ERR_NOT_PERM));  // not initialised
    ASSERT_EQ(HI_MPI_HDMI_Init(), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_HDMI_Open(HI_HDMI_ID_0), HI_SUCCESS);
    HdmiProbe probe;
    HI_HDMI_CALLBACK_FUNC_S cb{HdmiProbe::Callback, &probe};
    ASSERT_EQ(HI_MPI_HDMI_RegCallbackFunc(HI_HDMI_ID_0, &cb), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_HDMI_RegCallbackFunc(HI_HDMI_ID_0, &cb), MPP_DEF_ERR(HI_ID_HDMI, MPP_ERR_EXIST));
    ASSERT_TRUE(mpp::sim::HdmiWaitEvents(1, 2000));  // the sink was already there
    EXPECT_EQ(probe.plugs, 1);
    EXPECT_TRUE(probe.other_thread);
    auto st = mpp::sim::Hdmi();
    EXPECT_TRUE(st.started);
    EXPECT_EQ(st.attr.enVidOutMode, HI_HDMI_VIDEO_MODE_YCBCR444);

    mpp::sim::HdmiSinkInfo dvi;
    dvi.connected = false;
    mpp::sim::HdmiSetSink(dvi);
    ASSERT_TRUE(mpp::sim::HdmiWaitEvents(2, 2000));
    EXPECT_EQ(probe.unplugs, 1);
    EXPECT_FALSE(mpp::sim::Hdmi().started);
    dvi.connected = true;
    dvi.hdmi = false;
    dvi.ycbcr = false;
    mpp::sim::HdmiSetSink(dvi);
    mpp::sim::HdmiRaiseEvent(HI_HDMI_EVENT_EDID_FAIL);
    ASSERT_TRUE(mpp::sim::HdmiWaitEvents(4, 2000));
    EXPECT_EQ(probe.plugs, 2);
    EXPECT_EQ(probe.others, 1);
    st = mpp::sim::Hdmi();
    EXPECT_EQ(st.attr.bEnableHdmi, HI_FALSE);  // a DVI sink
    EXPECT_EQ(st.attr.enVidOutMode, HI_HDMI_VIDEO_MODE_RGB444);

    EXPECT_EQ(HI_MPI_HDMI_Close(HI_HDMI_ID_0), MPP_DEF_ERR(HI_ID_HDMI, MPP_ERR_NOT_PERM));  // still started
    ASSERT_EQ(HI_MPI_HDMI_Stop(HI_HDMI_ID_0), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_HDMI_UnRegCallbackFunc(HI_HDMI_ID_0, &cb), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_HDMI_Close(HI_HDMI_ID_0), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_HDMI_DeInit(), HI_SUCCESS);
    mpp::sim::HdmiRaiseEvent(HI_HDMI_EVENT_HDCP_FAIL);  // nobody listens any more
    EXPECT_FALSE(mpp::sim::HdmiWaitEvents(5, 100));
}

}  // namespace
