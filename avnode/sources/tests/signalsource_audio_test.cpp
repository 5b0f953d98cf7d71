// Audio path of a signal source: ADTS headers, PCM chunks into the mixer
// slot, G.711 and AAC (frames made by ffmpeg, decoded by the platform's AAC
// library), the sample-rate set-up, the one unmute, and the audio clock
// trimming written to the board's clock registers.
#include <sys/time.h>

#include "g711.h"
#include "sandbox_env.h"
#include "signal_fixture.h"

using avtest::Contains;
using sigtest::Pattern;

namespace {

class AudioTest : public SignalTest {
protected:
    void SetUp() override {
        SignalTest::SetUp();
        BringUp();
        src_.reset(new SignalSource(0));
        src_->m_audioOn = true;
        src_->m_mixSlot = 2;
        Audio().gbAudioMixRun = 1;  // PCM lands in the mixer slot, where the test reads it
    }
    void TearDown() override {
        src_.reset();
        Audio().gbAudioMixRun = 0;
        SignalTest::TearDown();
    }
    const AUDIO_MIX_S& Slot() const { return AudioMixer().g_stAudioMix[2]; }
    // The slot's latest deposit.
    const HI_U8* Latest() const {
        return Slot().au8Data[(Slot().u64Count + HI35XX_AUDIO_MIX_DEPTH - 1) % HI35XX_AUDIO_MIX_DEPTH];
    }
    std::string SlotData() const { return std::string(reinterpret_cast<const char*>(Latest()), Slot().u32Len); }

    // Raw AAC frames (ADTS headers removed) of a tone made by ffmpeg.
    static std::vector<std::string> AacFrames(int channels) {
        const std::string path = "/tmp/tone" + std::to_string(channels) + ".aac";
        EXPECT_EQ(nodetest::RunShell("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                                     "sine=frequency=440:sample_rate=48000 -ac " +
                                     std::to_string(channels) + " -t 0.3 -c:a aac -f adts " + path),
                  0);
        const std::string file = avtest::ReadFile(path);
        std::vector<std::string> out;
        size_t pos = 0;
        while (pos + 7 <= file.size()) {
            const auto* h = reinterpret_cast<const uint8_t*>(file.data() + pos);
            const size_t header = (h[1] & 1) ? 7 : 9;
            const size_t len = (static_cast<size_t>(h[3] & 3) << 11) | (static_cast<size_t>(h[4]) << 3) | (h[5] >> 5);
            if (h[0] != 0xFF || len <= header) break;
            out.push_back(file.substr(pos + header, len - header));
            pos += len;
        }
        return out;
    }

    std::unique_ptr<SignalSource> src_;
};

}  // namespace

TEST(AdtsHeader, SevenBytesForTheFrame) {
    struct {
        unsigned len;
        int rate, channels;
        std::vector<uint8_t> head;
    } cases[] = {
        {300, 48000, 2, {0xFF, 0xF1, 0x4C, 0x80, 0x26, 0x7F, 0xFC}},
        {300, 8000, 2, {0xFF, 0xF1, 0x4C, 0x80, 0x26, 0x7F, 0xFC}},  // unlisted rates are labelled 48000
        {100, 44100, 1, {0xFF, 0xF1, 0x50, 0x40, 0x0D, 0x7F, 0xFC}},
        {8185, 16000, 2, {0xFF, 0xF1, 0x60, 0x80, 0x00, 0x1F, 0xFC}},  // 8192: the length stays in 13 bits
    };
    for (const auto& c : cases) {
        const std::string frame = Pattern(c.len);
        std::vector<uint8_t> out(c.len + 10);
        unsigned len = c.len;
        EXPECT_EQ(SignalSource::AddAdtsHead(frame.data(), out.data(), len, c.rate, c.channels), 1);
        EXPECT_EQ(len, c.len + 7);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 7), c.head) << c.len << " " << c.rate;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()) + 7, c.len), frame);
    }
}

TEST_F(AudioTest, PcmGoesInChunksByChannelCount) {
    struct {
        unsigned len;
        int channels;
        uint64_t chunks;
        unsigned last;  // bytes of the last chunk in the slot (a stereo chunk keeps its left half)
    } cases[] = {{5000, 0, 2, 452}, {5000, 1, 3, 904}, {5000, 2, 2, 452}, {3000, 0, 2, 952}, {0, 2, 0, 0}};
    for (const auto& c : cases) {
        memset(AudioMixer().g_stAudioMix, 0, sizeof(AudioMixer().g_stAudioMix));
        const std::string pcm = Pattern(c.len, 3);
        EXPECT_EQ(src_->PushOneFramePCM(pcm.data(), c.len, 0, c.channels), 1);
        EXPECT_EQ(Slot().u64Count, c.chunks) << c.len << "/" << c.channels;
        EXPECT_EQ(Slot().u32Len, c.last) << c.len << "/" << c.channels;
    }
}

TEST_F(AudioTest, G711AndPcmFramesArePlayedAndSetTheAudioState) {
    const std::string alaw = Pattern(320, 1);
    std::string frame = alaw;
    src_->on_audio(AUDIO_PCMA, 8000, 2, &frame[0], 320, 99, 0);
    std::vector<int16_t> want(320);
    g711_decode(reinterpret_cast<const uint8_t*>(alaw.data()), 320, want.data());
    EXPECT_EQ(Slot().u64Count, 1u);  // 640 bytes in one stereo chunk
    EXPECT_EQ(SlotData(), std::string(reinterpret_cast<const char*>(want.data()), 320));
    AUDIO_INFO_S a = src_->GetAudioInfo();
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(a.type, AUDIO_PCMA);
    EXPECT_EQ(a.sample, 8000);
    EXPECT_EQ(a.nchannel, 2);

    // No rate in the stream: 48000 Hz, channel count 0.
    std::string pcm = Pattern(2048, 2);
    src_->on_loopaudio(AUDIO_PCM, 0, 2, &pcm[0], 2048, 0, 0);
    a = src_->GetAudioInfo();
    EXPECT_EQ(a.sample, 48000);
    EXPECT_EQ(a.nchannel, 0);
    EXPECT_EQ(SlotData(), pcm);  // 2048 bytes with 0 channels: one mono chunk

    // While the input is looped to the output nothing plays and the rate is
    // set up again afterwards; while the pipeline stops nothing plays.
    const uint64_t count = Slot().u64Count;
    Audio().gbAudioLoop = 1;
    src_->on_loopaudio(AUDIO_PCM, 48000, 2, &pcm[0], 2048, 0, 0);
    EXPECT_EQ(src_->GetAudioInfo().sample, 0);
    Audio().gbAudioLoop = 0;
    Pipeline().gbSendStream = 0;
    src_->on_loopaudio(AUDIO_PCM, 48000, 2, &pcm[0], 2048, 0, 0);
    EXPECT_EQ(Slot().u64Count, count);
    Pipeline().gbSendStream = 1;
    src_->m_audioOn = false;
    src_->on_loopaudio(AUDIO_PCM, 48000, 2, &pcm[0], 2048, 0, 0);
    EXPECT_EQ(Slot().u64Count, count);
}

TEST_F(AudioTest, AacFramesDecodeToWholeFramesOfPcm) {
    for (int channels : {2, 1}) {
        const auto frames = AacFrames(channels);
        ASSERT_GT(frames.size(), 5u);
        memset(AudioMixer().g_stAudioMix, 0, sizeof(AudioMixer().g_stAudioMix));
        for (const std::string& f : frames) {
            std::string copy = f;
            src_->on_audio(AUDIO_AAC, 48000, channels, &copy[0], static_cast<unsigned>(copy.size()), 0, 0);
        }
        EXPECT_EQ(Slot().u64Count, frames.size()) << channels;
        // 1024 samples of 16 bits per channel; a stereo chunk keeps its left half in the slot.
        EXPECT_EQ(Slot().u32Len, 2048u) << channels;
        // The tone is there: not silence.
        const auto* s = reinterpret_cast<const int16_t*>(Latest());
        int peak = 0;
        for (unsigned i = 0; i < Slot().u32Len / 2; ++i) peak = std::max(peak, std::abs(static_cast<int>(s[i])));
        EXPECT_GT(peak, 1000) << channels;
    }
    EXPECT_EQ(src_->GetAudioInfo().type, AUDIO_AAC);
}

TEST_F(AudioTest, FirstDecodedFrameUnmutesOnce) {
    // The output connector of the start-up (its device: the platform is
    // asked about a device, not about -1).
    Singleton<HimppMaster>::getInstance()->SetAoDevUser(AUDIO_DEV_HDMI);
    mpp::sim::SetRecording(true);
    std::string pcm = Pattern(1024);
    src_->on_audio(AUDIO_PCM, 48000, 2, &pcm[0], 1024, 0, 0);
    src_->on_loopaudio(AUDIO_PCM, 48000, 2, &pcm[0], 1024, 0, 0);
    const auto calls = mpp::sim::CallsNamed("HI_MPI_AO_SetMute");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[1], 0);  // off
    EXPECT_EQ(calls[0].args[2], 1);  // with a fade
    EXPECT_FALSE(src_->m_unmuteOnce);
}

TEST_F(AudioTest, ClockWindowRetunesTheAudioClock) {
    Settings().gbAoEnAdjust = 1;
    std::string pcm = Pattern(1024);
    src_->on_audio(AUDIO_PCM, 48000, 2, &pcm[0], 1024, 0, 0);  // opens the window
    ASSERT_NE(src_->m_clockStart.tv_sec, 0);
    // The window's last frame after 88,911 ms: 4,194 frames of 1024 samples
    // came at 48,302 Hz (88,912 ms give the same; a millisecond more does
    // not). The window is measured on the wall clock: a try over which the
    // machine stalled for more than a millisecond is made again.
    const auto now_ms = [] {
        timeval now;
        gettimeofday(&now, nullptr);
        return static_cast<long long>(now.tv_sec) * 1000 + now.tv_usec / 1000;
    };
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 50) << "the machine never ran the measurement within a millisecond";
        const long long before = now_ms();
        const long long startMs = before - 88911;
        src_->m_clockStart.tv_sec = static_cast<time_t>(startMs / 1000);
        src_->m_clockStart.tv_usec = static_cast<suseconds_t>((startMs % 1000) * 1000);
        src_->m_clockFrames = 4193000;
        Log();
        src_->on_audio(AUDIO_PCM, 48000, 2, &pcm[0], 1024, 0, 0);
        if (now_ms() - before <= 1)
            break;
        src_->on_audio(AUDIO_PCM, 48000, 2, &pcm[0], 1024, 0, 0);  // opens the next window
    }
    EXPECT_EQ(board::ReadRegister(0x13140140), 0x32A5F8u);
    EXPECT_EQ(board::ReadRegister(0x13140148), 0x32A5F8u);
    EXPECT_TRUE(Contains(Log(), "real audio freq: 48302, set 0x32a5f8"));
    EXPECT_EQ(src_->m_clockStart.tv_sec, 0);

    // A stalled stream (window over 91 s) returns to exactly 48 kHz.
    src_->on_audio(AUDIO_PCM, 48000, 2, &pcm[0], 1024, 0, 0);
    src_->m_clockStart.tv_sec -= 95;
    src_->m_clockFrames = 4193000;
    src_->on_audio(AUDIO_PCM, 48000, 2, &pcm[0], 1024, 0, 0);
    EXPECT_EQ(board::ReadRegister(0x13140140), 0x3254E7u);
    EXPECT_TRUE(Contains(Log(), "difftime: 95"));
    // Other rates are not measured.
    src_->on_audio(AUDIO_PCM, 44100, 2, &pcm[0], 1024, 0, 0);
    EXPECT_EQ(src_->m_clockStart.tv_sec, 0);
}

TEST_F(AudioTest, LongOutputQueueIsCutAtTheDelayLimit) {
    Settings().gbAoEnAdjust = 1;
    Singleton<HimppMaster>::getInstance()->SetAoDevUser(AUDIO_DEV_35MM);
    Audio().gAoDev = Singleton<HimppMaster>::getInstance()->AoDevUser();
    ASSERT_GE(Audio().gAoDev, 0);
    AO_CHN_STATE_S st;
    ASSERT_EQ(HI_MPI_AO_QueryChnStat(Audio().gAoDev, 0, &st), HI_SUCCESS);
    // Busy counts above the limit (delay 5 + 11, or + 5 on a console) clear
    // both output channels; below it the queue stays.
    struct {
        int kvm;
        int queued;
        bool cleared;
    } cases[] = {{0, 24, true}, {0, 12, false}, {1, 16, true}};
    std::string frame = Pattern(2048, 1);
    AUDIO_FRAME_S f{};
    f.enBitwidth = AUDIO_BIT_WIDTH_16;
    f.enSoundmode = AUDIO_SOUND_MODE_MONO;
    f.pVirAddr[0] = &frame[0];
    f.u32Len = 2048;
    std::string pcm = Pattern(1024);
    src_->on_audio(AUDIO_PCM, 48000, 2, &pcm[0], 1024, 0, 0);  // the output set up for the rate
    for (const auto& c : cases) {
        Settings().gbEnKvmMode = c.kvm;
        HI_MPI_AO_ClearChnBuf(Audio().gAoDev, 0);
        HI_MPI_AO_ClearChnBuf(Audio().gAoDev, 1);
        // Queued past what the direct path keeps, straight to the output's
        // channels (as the audio loop's input, bound to them, can).
        for (int i = 0; i < c.queued; ++i)
            for (AO_CHN chn = 0; chn < 2; ++chn) HI_MPI_AO_SendFrame(Audio().gAoDev, chn, &f, 0);
        Audio().gbAudioMixRun = 1;
        Log();
        src_->on_audio(AUDIO_PCM, 48000, 2, &pcm[0], 1024, 0, 0);
        ASSERT_EQ(HI_MPI_AO_QueryChnStat(Audio().gAoDev, 0, &st), HI_SUCCESS);
        EXPECT_EQ(st.u32ChnBusyNum < 3, c.cleared) << c.kvm << " " << c.queued << " busy " << st.u32ChnBusyNum;
        EXPECT_EQ(Contains(Log(), "Clear AO Buf: "), c.cleared) << c.kvm << " " << c.queued;
    }
}
