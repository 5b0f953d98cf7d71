// Audio path of a signal source: every frame becomes 16-bit PCM pushed to
// the output device (or the source's mixer slot) in chunks; AAC frames get
// an ADTS header for the platform's decoder. With clock adjustment the
// output's audio clock follows the rate at which 48-kHz frames arrive.
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "g711.h"
#include "global.h"
#include "hi35xx_comm_fun.h"
#include "himpp_master.h"
#include "mpp_aac.h"
#include "mpp_common.h"
#include "outside_log.h"
#include "signalsource.h"
#include "signalsource_log.h"
#include "singleton.h"

namespace {

constexpr HI_U32 kAudioClockReg0 = 0x13140140;
constexpr HI_U32 kAudioClockReg1 = 0x13140148;
constexpr int64_t kAudioClock48k = 0x3254E7;  // register value for exactly 48,000 Hz
constexpr uint32_t kClockWindowBound = 4192302;
constexpr uint32_t kClockHalf = 2097151;
constexpr int64_t kStalledMs = 91000;
constexpr size_t kAacOutBytes = 8192;

int FrequencyIndex(int rate) {
    switch (rate) {
    case 96000: return 0;
    case 88200: return 1;
    case 64000: return 2;
    case 48000: return 3;
    case 44100: return 4;
    case 32000: return 5;
    case 24000: return 6;
    case 22050: return 7;
    case 16000: return 8;
    case 12000: return 9;
    default: return 3;
    }
}

int64_t Ms(const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_usec / 1000; }

}  // namespace

int SignalSource::on_audio(int codec, int sample_rate, int channels, void* data, unsigned length,
                           unsigned long long pts, unsigned /*channel*/) {
    if (m_audioOn) {
        DecodeAudio(data, length, static_cast<unsigned>(pts), codec, sample_rate, channels);
        if (m_unmuteOnce) {
            Singleton<HimppMaster>::getInstance()->SetAudioMute(HI_FALSE, HI_TRUE, AUDIO_FADE_RATE_128,
                                                                 AUDIO_FADE_RATE_128);
            m_unmuteOnce = false;
        }
    } else if (m_transmitOn) {
        {
            std::lock_guard<std::mutex> lock(m_transmitLock);
            TransmitAudio(codec, sample_rate, channels, data, length, static_cast<unsigned>(pts),
                          static_cast<unsigned>(pts >> 32), m_audioSeq);
        }
        m_audioSeq += 1;
    }
    return 1;
}

int SignalSource::on_loopaudio(int codec, int sample_rate, int channels, void* data, unsigned length,
                               unsigned long long pts, unsigned /*channel*/) {
    if (m_audioOn) {
        DecodeAudio(data, length, static_cast<unsigned>(pts), codec, sample_rate, channels);
        if (m_unmuteOnce) {
            Singleton<HimppMaster>::getInstance()->SetAudioMute(HI_FALSE, HI_TRUE, AUDIO_FADE_RATE_128,
                                                                 AUDIO_FADE_RATE_128);
            m_unmuteOnce = false;
        }
    }
    return 1;
}

int SignalSource::AddAdtsHead(const void* frame, uint8_t* out, unsigned& length, int sample_rate, int channels) {
    const unsigned L = length + 7;
    const unsigned fi = static_cast<unsigned>(FrequencyIndex(sample_rate));
    const unsigned ch = static_cast<unsigned>(channels);
    out[0] = 0xFF;
    out[1] = 0xF1;
    out[2] = static_cast<uint8_t>(0x40 + (fi << 2) + ((ch >> 2) & 1));
    // The 13-bit frame length must not spill into the channel bits.
    out[3] = static_cast<uint8_t>(((ch & 3) << 6) + ((L >> 11) & 3));
    out[4] = static_cast<uint8_t>((L >> 3) & 0xFF);
    out[5] = static_cast<uint8_t>(((L & 7) << 5) | 0x1F);
    out[6] = 0xFC;
    memcpy(out + 7, frame, length);
    length = L;
    return 1;
}

int SignalSource::PushOneFramePCM(const void* pcm, unsigned length, unsigned word, int channels) {
    unsigned chunk = 2048;
    bool stereo = false;
    if (channels == 2) {
        chunk = 4096;
        stereo = true;
    } else if (channels == 0) {
        stereo = length >= 4096;
        chunk = stereo ? 4096 : 2048;
    }
    const uint8_t* p = static_cast<const uint8_t*>(pcm);
    unsigned left = length;
    while (left > 0) {
        const unsigned n = left < chunk ? left : chunk;
        HI35xx_AUDIO_SendData(Audio().gAoDev, p, n, static_cast<HI_U64>(word), stereo ? HI_TRUE : HI_FALSE, m_mixSlot, 0);
        p += n;
        left -= n;
    }
    return 1;
}

namespace {

// A frame of a new sample rate: the output device and the AAC decoder are
// set up for it.
void FollowSampleRate(SignalSource& src, HimppMaster* master, int R, int codec, int channels, unsigned length,
                      unsigned word) {
    SS_D("audio_type: %d, audio_sample: %d, audio_channel: %d, len: %d, pts:%lld", codec, R, channels,
         static_cast<int>(length), static_cast<long long>(word));
    src.m_audioInfo.sample = R;
    master->SetAoDevUser(static_cast<AUDIO_SAMPLE_RATE_E>(R));
    master->AudioOutReset(static_cast<unsigned>(R));
    if (src.m_aac.handle != nullptr) AACFreeDecoder(src.m_aac.handle);
    src.m_aac.handle = AACInitDecoder(AACDEC_ADTS);
    if (src.m_aac.handle == nullptr) printf("AACInitDecoder failed!\n");
}

// The output queue counted as empty or full, and cut when it has grown
// longer than the delay allows; st holds the channel state (zero when the
// query failed).
void CountOutputQueue(SignalSource& src, AO_CHN_STATE_S& st) {
    memset(&st, 0, sizeof(st));
    if (HI_MPI_AO_QueryChnStat(Audio().gAoDev, 0, &st) != HI_SUCCESS)
        return;
    const unsigned b = st.u32ChnBusyNum;
    if (b == 0) src.m_clockEmpty += 1000;
    if (b > 3) src.m_clockFull += 1000;
    const unsigned limit = static_cast<unsigned>(Audio().gAoDelayFrm + (Settings().gbEnKvmMode ? 5 : 11));
    if (b > 0 && b > limit) {
        SS_D("Clear AO Buf: %d", static_cast<int>(b));
        HI_MPI_AO_ClearChnBuf(Audio().gAoDev, 0);
        HI_MPI_AO_ClearChnBuf(Audio().gAoDev, 1);
    }
}

// The end of a measuring window: the output's audio clock is set to the
// rate at which the frames came (or back to 48 kHz after a stall), and the
// next frame opens a new window.
void EndClockWindow(SignalSource& src, const AO_CHN_STATE_S& st) {
    gettimeofday(&src.m_clockEnd, nullptr);
    if (src.m_clockFull > kClockHalf)
        src.m_clockOffset = 1;
    else if (src.m_clockEmpty > kClockHalf)
        src.m_clockOffset = 0;
    const int64_t T = Ms(src.m_clockEnd) - Ms(src.m_clockStart);
    if (T >= kStalledMs) {
        SAMPLE_SYS_SetReg(kAudioClockReg0, static_cast<HI_U32>(kAudioClock48k));
        SAMPLE_SYS_SetReg(kAudioClockReg1, static_cast<HI_U32>(kAudioClock48k));
        SS_E("difftime: %d", static_cast<int>(T));
    } else if (T > 0) {  // a clock step back gives no measurement
        const uint32_t F = static_cast<uint32_t>(src.m_clockFrames * 1024u) / static_cast<uint32_t>(T) +
                           static_cast<uint32_t>(src.m_clockOffset);
        const int64_t V = static_cast<int64_t>(F) * kAudioClock48k / 48000;
        SAMPLE_SYS_SetReg(kAudioClockReg0, static_cast<HI_U32>(V));
        SAMPLE_SYS_SetReg(kAudioClockReg1, static_cast<HI_U32>(V));
        SS_D("real audio freq: %ld, set 0x%llx, offset: %d, difftime: %d", static_cast<long>(F),
             static_cast<unsigned long long>(V), src.m_clockOffset, static_cast<int>(T));
    }
    SS_D("Total: %d, Busy: %d, Delay: %d", static_cast<int>(st.u32ChnTotalNum),
         static_cast<int>(st.u32ChnBusyNum), Audio().gAoDelayFrm.load());
    src.m_clockStart = timeval{};
}

// Clock adjustment of a 48-kHz stream: the queue counted and cut, the
// measuring window opened, advanced, or ended.
void AdjustAudioClock(SignalSource& src) {
    AO_CHN_STATE_S st;
    CountOutputQueue(src, st);
    if (src.m_clockStart.tv_sec == 0 && src.m_clockStart.tv_usec == 0) {
        gettimeofday(&src.m_clockStart, nullptr);
        src.m_clockFrames = 0;
        src.m_clockFull = 0;
        src.m_clockEmpty = 0;
        return;
    }
    const uint32_t before = src.m_clockFrames;
    src.m_clockFrames += 1000;
    if (before > kClockWindowBound)
        EndClockWindow(src, st);
}

// One AAC frame (with its ADTS header) decoded into out; the length of the
// PCM, 0 when it could not be decoded.
unsigned DecodeAacFrame(SignalSource& src, void* data, unsigned length, int R, int channels,
                        std::vector<uint8_t>& out) {
    std::vector<uint8_t> adts(length + 10);
    unsigned len = length;
    SignalSource::AddAdtsHead(data, adts.data(), len, R, channels);
    unsigned outLen = 0;
    if (src.m_aac.handle == nullptr)
        return outLen;
    // A stream of broken frames: a line a period per cause and stream,
    // not one a frame.
    auto stream = [&src] { return "the stream of vdchn " + std::to_string(src.GetVdChn()); };
    HI_U8* in = adts.data();
    HI_S32 left = static_cast<HI_S32>(len);
    HI_S32 r = AACDecodeFindSyncHeader(src.m_aac.handle, &in, &left);
    if (r < 0) {
        OutsidePrintf("aac sync", stream(), "AACDecodeFindSyncHeader failed!");
    } else if ((r = AACDecodeFrame(src.m_aac.handle, &in, &left, reinterpret_cast<HI_S16*>(out.data()))) != 0) {
        OutsidePrintf("aac frame", stream(), "AACDecodeFrame failed with 0x%x", static_cast<unsigned>(r));
    } else {
        AACFrameInfo info;
        memset(&info, 0, sizeof(info));
        if ((r = AACGetLastFrameInfo(src.m_aac.handle, &info)) != 0) {
            OutsidePrintf("aac frame info", stream(), "AACGetLastFrameInfo failed with 0x%x", static_cast<unsigned>(r));
        } else {
            const int n = info.nChans == 0 ? 1 : info.nChans;
            const int s = info.outputSamps;
            // outputSamps counts the samples of all channels: two bytes each.
            outLen = static_cast<unsigned>(s > 0 ? s * 2 : 0);
            if (outLen > kAacOutBytes) outLen = kAacOutBytes;
            const int per = s / n;
            if (per != 512 && per != 1024 && per != 2048)
                OutsidePrintf("aac frame size", stream(), "AAC decoder failed!");
        }
    }
    return outLen;
}

}  // namespace

int SignalSource::DecodeAudio(void* data, unsigned length, unsigned word, int codec, int sample_rate, int channels) {
    if (Audio().gbAudioLoop) {
        m_audioInfo.sample = 0;  // set the output up again afterwards
        return 1;
    }
    if (Audio().gbAoDelayAdjust || Pipeline().gbSendStream == 0) return 1;
    int R = sample_rate;
    if (R <= 0) {
        R = 48000;
        channels = 0;
    }
    m_audioInfo.type = codec;
    m_audioInfo.nchannel = channels;
    m_audioInfo.status = 1;
    auto master = Singleton<HimppMaster>::getInstance();
    if (m_audioInfo.sample != R)
        FollowSampleRate(*this, master.get(), R, codec, channels, length, word);

    if (Settings().gbAoEnAdjust && R == 48000)
        AdjustAudioClock(*this);

    if (!m_audioOn) return 1;
    switch (codec) {
    case AUDIO_PCMA: {
        std::vector<int16_t> pcm(length);
        g711_decode(static_cast<const uint8_t*>(data), static_cast<int>(length), pcm.data());
        PushOneFramePCM(pcm.data(), 2 * length, word, channels);
        break;
    }
    case AUDIO_AAC: {
        std::vector<uint8_t> out(kAacOutBytes);
        const unsigned outLen = DecodeAacFrame(*this, data, length, R, channels, out);
        PushOneFramePCM(out.data(), outLen, word, channels);
        break;
    }
    case AUDIO_PCM:
        PushOneFramePCM(data, length, word, channels);
        break;
    default:
        break;
    }
    return 1;
}
