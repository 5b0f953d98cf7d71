// Audio of capnode: the input and output devices of the board, the codec
// set-up, the AAC encoder and the audio thread (RTSP audio, PCM stream
// packets, loop-back to the local output, the level report).
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "cap_log.h"
#include "crtsps.h"
#include "g711.h"
#include "global.h"
#include "pipeline.h"
#include "hi35xx_comm_fun.h"
#include "himpp_master.h"
#include "mpp_common.h"
#include "singleton.h"
#include "software_config.h"
#include "stream_send.h"

namespace capnode {

namespace {

constexpr size_t kAacInterleave = 32768;
constexpr size_t kAacGather = 2048;

bool Is(const char* board) {
    return std::strcmp(hw_info_, board) == 0;
}

std::string AiDevText() {
    return Singleton<SoftwareConfig>::getInstance()->GetConfig(SoftwareConfig::kChn0_AiDev);
}

AIO_ATTR_S AioAttr(int rate, int workmode, HI_U32 frames, int clksel) {
    AIO_ATTR_S a;
    std::memset(&a, 0, sizeof a);
    a.enSamplerate = static_cast<AUDIO_SAMPLE_RATE_E>(rate);
    a.enBitwidth = AUDIO_BIT_WIDTH_16;
    a.enWorkmode = static_cast<AIO_MODE_E>(workmode);
    a.enSoundmode = AUDIO_SOUND_MODE_MONO;
    a.u32EXFlag = 1;
    a.u32FrmNum = frames;
    a.u32PtNumPerFrm = 1024;
    a.u32ChnCnt = 2;
    a.u32ClkChnCnt = 2;
    a.u32ClkSel = static_cast<HI_U32>(clksel);
    return a;
}

// Whether an input interface captures at 48000 Hz and resamples.
bool Resamples(int dev, int workmode, int rate, const std::string& aidev) {
    if (Is("BRD-54") || rate == 48000)
        return false;
    (void)dev;
    return aidev == "HDMI" || (aidev == "3.5mm" && workmode == 1);
}

// The capture time of a frame's first sample plus `samples` more at `rate`,
// in the 32-bit milliseconds that the RTSP pushes take: the platform's time
// stamp (microseconds, without the slot byte in its top byte), the time
// base of the video frames' stamps too. Frames pushed so keep the spacing
// of their samples however late the audio thread runs.
unsigned CaptureMs(const AUDIO_FRAME_S& frame, HI_U32 samples, int rate) {
    const uint64_t us = (frame.u64TimeStamp & 0x00FFFFFFFFFFFFFFull) +
                        static_cast<uint64_t>(samples) * 1000000 / static_cast<uint64_t>(rate > 0 ? rate : 48000);
    return static_cast<unsigned>(us / 1000);
}

// The capture time of a frame in microseconds (the platform's stamp
// without the slot byte that the audio thread keeps in its top byte).
int64_t StampUs(const AUDIO_FRAME_S& frame) {
    return static_cast<int64_t>(frame.u64TimeStamp & 0x00FFFFFFFFFFFFFFull);
}

// Makes the two channels' frames those of one capture time. The channels
// of a device are enabled one after the other while its clock runs, and a
// full queue loses its oldest frame, so the heads of the two queues can be
// frames apart: paired in queue order, every pair would join two capture
// times for good (and, where the resampler's frames differ by a sample,
// lose one when cut to the shorter). The older head, which has no partner,
// is let go and its channel's next frame taken, until the stamps lie
// within half a frame (a queue's depth of tries at most). False, with both
// released, when no pair was found.
bool PairFrames(AUDIO_DEV dev, AUDIO_FRAME_S* left, AUDIO_FRAME_S* right, int rate) {
    constexpr int kTries = 30;   // the deepest queue an input channel keeps
    constexpr HI_S32 kWaitMs = 1000;
    for (int i = 0;; ++i) {
        const int64_t samples = std::max<HI_U32>(left->u32Len, 2) / 2;
        const int64_t half_us = samples * 1000000 / (2 * static_cast<int64_t>(rate > 0 ? rate : 48000));
        const int64_t d = StampUs(*right) - StampUs(*left);
        if (d < half_us && -d < half_us)
            return true;
        const AI_CHN older = d > 0 ? 0 : 1;
        AUDIO_FRAME_S* f = older == 0 ? left : right;
        HI_MPI_AI_ReleaseFrame(dev, older, f, nullptr);
        const HI_S32 r = i < kTries ? HI_MPI_AI_GetFrame(dev, older, f, nullptr, kWaitMs) : HI_FAILURE;
        if (r != HI_SUCCESS) {
            printf("HI_MPI_AI%d_GetFrame err:0x%x\n", older, static_cast<unsigned>(r));
            HI_MPI_AI_ReleaseFrame(dev, older == 0 ? 1 : 0, older == 0 ? right : left, nullptr);
            return false;
        }
    }
}

// Every RTSP stream announces the audio track: every one is fed.
void PushAudio(const uint8_t* data, int len, unsigned t) {
    for (int i = 0; i < StreamCount(); ++i)
        crtsps_pushaudio(g_stream[i], const_cast<uint8_t*>(data), len, t);
}

}  // namespace

// ---- AAC encoder ------------------------------------------------------------------

bool aacenc::Open(int rate, int bitrate) {
    Close();
    samplerate_ = rate;
    bitrate_ = bitrate;
    AACENC_CONFIG cfg;
    AACInitGetDefaultConfig(&cfg);
    cfg.coderFormat = AACLC;
    cfg.sampleRate = rate;
    cfg.bitRate = bitrate;
    cfg.bitsPerSample = 16;
    cfg.nChannelsIn = 2;
    if (cfg.coderFormat > 2) {
        printf("aacenc coderFormat(%d) invalid\n", cfg.coderFormat);
        cfg.coderFormat = AACLC;
    }
    if (cfg.quality > 3)
        printf("aacenc quality(%d) invalid\n", cfg.quality);
    cfg.nChannelsOut = 2;
    static const int kRanges[][4] = {{16000, 16000, 96000, 64000},   {22050, 16000, 128000, 64000},
                                     {24000, 20000, 128000, 64000},  {32000, 24000, 256000, 128000},
                                     {44100, 32000, 320000, 128000}, {48000, 48000, 320000, 128000}};
    bool known = false;
    for (const auto& r : kRanges)
        if (r[0] == rate) {
            known = true;
            if (bitrate < r[1] || bitrate > r[2]) {
                printf("AACLC %d Hz allows %d to %d bit/s, %d given: %d is used\n", rate, r[1], r[2], bitrate, r[3]);
                cfg.bitRate = r[3];
            }
        }
    if (!known) {
        printf("AACLC invalid samplerate(%d) should be 16000~48000\n", rate);
        return false;
    }
    if (AACCheckConfig(&cfg) != AACENC_OK)
        return false;
    return AACEncoderOpen(&handle_, &cfg) == AACENC_OK && handle_ != nullptr;
}

void aacenc::Close() {
    if (handle_) {
        AACEncoderClose(handle_);
        handle_ = nullptr;
    }
}

int aacenc::enc(const int16_t* left, const int16_t* right, int len, uint8_t* out, int* outlen) {
    *outlen = 0;
    if (!handle_)
        return AACENC_ENCODE_FAILED;
    static thread_local std::vector<int16_t> pcm;
    pcm.assign(kAacInterleave / 2, 0);
    const int n = std::min<int>(len / 2, static_cast<int>(kAacInterleave / 4));
    for (int i = 0; i < n; ++i) {
        pcm[2 * i] = left[i];
        pcm[2 * i + 1] = right[i];
    }
    HI_S32 bytes = 0;
    const HI_S32 r = AACEncoderFrame(handle_, pcm.data(), out, &bytes);
    *outlen = bytes;
    return r;
}

// ---- Devices ---------------------------------------------------------------------

int HimppMaster::AiModuleInit(int /*mode*/, int rate) {
    const std::string aidev = AiDevText();
    for (int i = 0; i < AUDIO_DEV_BUTT; ++i) {
        ai_dev_[i] = GetAiDev(static_cast<AUDIO_DEV_E>(i), &ai_attr_[i]);
        if (ai_dev_[i] == -1)
            continue;
        int workmode = ai_attr_[i].workmode;
        if (Is("BRD-05") || Is("BRD-06") || Is("BRD-53"))
            workmode = aidev == "HDMI" ? 1 : 0;
        const bool resample = Resamples(i, workmode, rate, aidev);
        const int capture = Is("BRD-54") ? rate : (resample || rate == 48000 ? 48000 : rate);
        AIO_ATTR_S attr = AioAttr(capture, workmode, 30, ai_attr_[i].clksel);
        HI_S32 s32Ret = SAMPLE_COMM_AUDIO_StartAi(ai_dev_[i], 2, &attr, static_cast<AUDIO_SAMPLE_RATE_E>(rate),
                                                  resample ? HI_TRUE : HI_FALSE, nullptr, 0);
        if (s32Ret != HI_SUCCESS) {
            CAPNODE_PRT("SAMPLE_COMM_AUDIO_StartAi dev %d failed with %x\n", ai_dev_[i], s32Ret);
            continue;
        }
        for (AI_CHN c = 0; c < 2; ++c) {
            AI_CHN_PARAM_S param = {10};
            s32Ret = HI_MPI_AI_SetChnParam(ai_dev_[i], c, &param);
            if (s32Ret != HI_SUCCESS) {
                CAPNODE_PRT("HI_MPI_AI_SetChnParam %d error:0x%x\n", c, s32Ret);
                return 1;
            }
        }
    }
    return 1;
}

int HimppMaster::AoModuleInit(int rate) {
    const bool follow = Is("BRD-08") || Is("BRD-13") || Is("BRD-43") || Is("BRD-39");
    for (int i = 0; i < AUDIO_DEV_BUTT; ++i) {
        ao_dev_[i] = GetAoDev(static_cast<AUDIO_DEV_E>(i), &ao_attr_[i]);
        if (ao_dev_[i] == -1)
            continue;
        int workmode = ao_attr_[i].workmode;
        const int sel = audio_set;
        if (follow && i == AUDIO_DEV_35MM && sel >= 0 && sel < AUDIO_DEV_BUTT)
            workmode = ai_attr_[sel].workmode;
        AIO_ATTR_S attr = AioAttr(rate, workmode, 100, ao_attr_[i].clksel);
        HI_S32 s32Ret = SAMPLE_COMM_AUDIO_StartAo(ao_dev_[i], 2, &attr, static_cast<AUDIO_SAMPLE_RATE_E>(rate),
                                                  HI_FALSE, nullptr, 0);
        if (s32Ret != HI_SUCCESS) {
            CAPNODE_PRT("SAMPLE_COMM_AUDIO_StartAo failed with %x\n", s32Ret);
            continue;
        }
        s32Ret = HI_MPI_AO_SetVolume(ao_dev_[i], viParam.s32AoVolume);
        if (s32Ret != HI_SUCCESS)
            CAPNODE_PRT("HI_MPI_AO_SetVolume failed with %x\n", s32Ret);
        ao_init_ok = 1;
    }
    return 1;
}

int HimppMaster::AudioModuleInit(int mode, int rate) {
    AiModuleInit(mode, rate);
    AoModuleInit(rate);
    const int sel = audio_set;
    if (sel >= 0 && sel < AUDIO_DEV_BUTT && ai_dev_[sel] != -1 && ai_attr_[sel].codec) {
        if (Is("BRD-14") && sel == AUDIO_DEV_I2S)
            HI35xx_Tlv320_CfgAudio_b(ai_attr_[sel].workmode, rate);
        else
            HI35xx_Tlv320_CfgAudio(ai_attr_[sel].workmode, rate, 0);
    }
    if (viParam.s32AiCoderFormat == 0 && g_audio_aac) {
        g_audio_aac->Close();
        g_audio_aac->Open(rate, viParam.s32AiBitRate);
    }
    CAPNODE_PRT("himpp audio module init succeed!\n");
    return 0;
}

int HimppMaster::AiModuleDestroy() {
    const int rate = viParam.s32AiSampleRate;
    for (int i = 0; i < AUDIO_DEV_BUTT; ++i) {
        if (ai_dev_[i] < 0)
            continue;
        const bool resample =
            rate != 48000 && (i == AUDIO_DEV_HDMI || (i == AUDIO_DEV_35MM && ai_attr_[i].workmode == 1));
        const HI_S32 s32Ret = SAMPLE_COMM_AUDIO_StopAi(ai_dev_[i], 2, resample ? HI_TRUE : HI_FALSE, HI_FALSE);
        if (s32Ret != HI_SUCCESS) {
            CAPNODE_PRT("SAMPLE_COMM_AUDIO_StopAi(%d) failed with %x\n", ai_dev_[i], s32Ret);
            return -1;
        }
    }
    return 0;
}

int HimppMaster::AoModuleDestroy() {
    for (int i = 0; i < AUDIO_DEV_BUTT; ++i) {
        if (ao_dev_[i] < 0)
            continue;
        const HI_S32 s32Ret = SAMPLE_COMM_AUDIO_StopAo(ao_dev_[i], 2, HI_FALSE, HI_FALSE);
        if (s32Ret != HI_SUCCESS) {
            CAPNODE_PRT("SAMPLE_COMM_AUDIO_StopAo(%d) failed with %x\n", ao_dev_[i], s32Ret);
            return -1;
        }
    }
    return 0;
}

int HimppMaster::AudioModuleDestroy() {
    AiModuleDestroy();
    AoModuleDestroy();
    CAPNODE_LOG(ELOG_LVL_DEBUG, "himpp audio module destroy succeed!");
    return 1;
}

// ---- The audio thread ----------------------------------------------------------------

namespace {

// What the audio thread keeps from frame pair to frame pair.
struct AudioThread {
    std::vector<uint8_t> g711 = std::vector<uint8_t>(1034), aac = std::vector<uint8_t>(6144);
    std::vector<uint8_t> payload;
    std::vector<int16_t> mix;
    StreamSockets socks;
    bool discard = true;
    std::vector<uint8_t> gl, gr;  // AAC gathering buffers (left, right)
    unsigned gathered_ms = 0;     // the capture time of the gathering's first sample
    uint8_t counter = 0;
    int64_t rb_us = 0;       // captured audio since the last level report
    bool no_input = false;   // the selected input has no device (reported once)

    // The frames that follow are not those before: the next pair is
    // dropped and the gathering starts again.
    void Restart() {
        discard = true;
        gl.clear();
        gr.clear();
    }
};

// The left frame (without waiting), the frame slot of its time, the right
// frame, paired by capture time; the slot goes into the top byte of the left
// frame's stamp. False when no pair was taken (none is held then).
bool TakeFramePair(AUDIO_DEV dev, AUDIO_FRAME_S* left, AUDIO_FRAME_S* right, uint8_t* slot) {
    HI_S32 s32Ret = HI_MPI_AI_GetFrame(dev, 0, left, nullptr, 0);
    if (s32Ret != HI_SUCCESS) {
        printf("HI_MPI_AI0_GetFrame err:0x%x\n", s32Ret);
        return false;
    }
    *slot = static_cast<uint8_t>(pts.load());
    s32Ret = HI_MPI_AI_GetFrame(dev, 1, right, nullptr, -1);
    if (s32Ret != HI_SUCCESS) {
        printf("HI_MPI_AI1_GetFrame err:0x%x\n", s32Ret);
        HI_MPI_AI_ReleaseFrame(dev, 0, left, nullptr);
        return false;
    }
    if (!PairFrames(dev, left, right, viParam.s32AiSampleRate))
        return false;
    left->u64TimeStamp = (left->u64TimeStamp & 0x00FFFFFFFFFFFFFFull) | (static_cast<HI_U64>(*slot) << 56);
    return true;
}

// Loop-back: the pair to the selected local output.
void LoopBack(const HimppMaster& master, AUDIO_FRAME_S* left, AUDIO_FRAME_S* right) {
    if (ao_init_ok != 1)
        return;
    const int out = ao_set;
    const AUDIO_DEV aodev = out >= 0 && out < AUDIO_DEV_BUTT ? master.AoDevice(out) : -1;
    if (aodev < 0)
        return;
    HI_S32 s32Ret;
    if ((s32Ret = HI_MPI_AO_SendFrame(aodev, 0, left, 1)) != HI_SUCCESS)
        printf("HI_MPI_AO0_SendFrame error:0x%x\n", s32Ret);
    if ((s32Ret = HI_MPI_AO_SendFrame(aodev, 1, right, 1)) != HI_SUCCESS)
        printf("HI_MPI_AO0_SendFrame error:0x%x\n", s32Ret);
}

// The level report, every freq milliseconds of captured audio (the frames'
// own duration, 16-bit samples), or once for 0.
void ReportLevel(AudioThread& st, const int16_t* L, const int16_t* R, HI_U32 n) {
    const int freq = viParam.s32RBackFreq;
    const int64_t rate = viParam.s32AiSampleRate > 0 ? viParam.s32AiSampleRate : 48000;
    st.rb_us += static_cast<int64_t>(n / 2) * 1000000 / rate;
    if ((freq == 0 || st.rb_us >= static_cast<int64_t>(freq) * 1000) && viParam.s32RBackEnable != 0) {
        const int level = n >= 2 ? std::abs(static_cast<int>(L[0]) + static_cast<int>(R[0])) >> 7 : 0;
        char report[32];
        const int len = std::snprintf(report, sizeof report, "{GetAoData;%d}", level);
        st.socks.group.SendTo(viParam.szRBackIp, static_cast<unsigned>(viParam.s32RBackPort), report, len);
        if (freq == 0)
            viParam.s32RBackEnable = 0;
        // What lies beyond the period counts toward the next one.
        st.rb_us = freq > 0 ? std::min<int64_t>(st.rb_us - static_cast<int64_t>(freq) * 1000,
                                                static_cast<int64_t>(freq) * 1000)
                            : 0;
    }
}

// AAC of frames that are not 1024 samples: the bytes are gathered until 1024
// samples of each channel are there, which are encoded as one frame stamped
// with the capture time of its first sample.
void GatherAac(AudioThread& st, const AUDIO_FRAME_S& left, const AUDIO_FRAME_S& right, HI_U32 n, int ai_rate) {
    const uint8_t* lb = static_cast<const uint8_t*>(left.pVirAddr[0]);
    const uint8_t* rb = static_cast<const uint8_t*>(right.pVirAddr[0]);
    int outlen = 0;
    HI_U32 used = 0;
    while (used < n) {
        if (st.gl.empty())
            st.gathered_ms = CaptureMs(left, used / 2, ai_rate);
        const HI_U32 take = std::min<HI_U32>(n - used, static_cast<HI_U32>(kAacGather - st.gl.size()));
        st.gl.insert(st.gl.end(), lb + used, lb + used + take);
        st.gr.insert(st.gr.end(), rb + used, rb + used + take);
        used += take;
        if (st.gl.size() == kAacGather) {
            std::fill(st.aac.begin(), st.aac.end(), 0);
            g_audio_aac->enc(reinterpret_cast<const int16_t*>(st.gl.data()),
                             reinterpret_cast<const int16_t*>(st.gr.data()), static_cast<int>(kAacGather),
                             st.aac.data(), &outlen);
            if (outlen > 0)
                PushAudio(st.aac.data(), outlen, st.gathered_ms);
            st.gl.clear();
            st.gr.clear();
        }
    }
}

// The pair encoded for the RTSP streams (G.711 of the mix, or AAC), stamped
// with its capture time.
void EncodeForRtsp(AudioThread& st, const AUDIO_FRAME_S& left, const AUDIO_FRAME_S& right, HI_U32 n) {
    const int16_t* L = static_cast<const int16_t*>(left.pVirAddr[0]);
    const int16_t* R = static_cast<const int16_t*>(right.pVirAddr[0]);
    const int ai_rate = viParam.s32AiSampleRate;
    const unsigned t = CaptureMs(left, 0, ai_rate);
    if (viParam.s32AiCoderFormat == 1) {
        // The mix goes to RTSP; the stream packets keep both channels.
        st.mix.resize(n / 2);
        for (HI_U32 i = 0; i < n / 2; ++i)
            st.mix[i] = static_cast<int16_t>((static_cast<int>(L[i]) + static_cast<int>(R[i])) / 2);
        st.g711.resize(std::max<size_t>(n / 2, 1034));
        g711_encode(st.mix.data(), n, st.g711.data());
        PushAudio(st.g711.data(), static_cast<int>(n / 2), t);
    } else if (viParam.s32AiCoderFormat == 0 && g_audio_aac) {
        if (n == kAacGather) {
            int outlen = 0;
            std::fill(st.aac.begin(), st.aac.end(), 0);
            g_audio_aac->enc(L, R, static_cast<int>(kAacGather), st.aac.data(), &outlen);
            if (outlen > 0)
                PushAudio(st.aac.data(), outlen, t);
        } else {
            GatherAac(st, left, right, n, ai_rate);
        }
    }
}

// The stream packets of the pair, left PCM then right PCM, to the audio
// group or to the leased receivers.
void SendAudioPackets(AudioThread& st, const AUDIO_FRAME_S& left, const AUDIO_FRAME_S& right, HI_U32 n,
                      uint8_t slot) {
    int end = 0;
    const int live = LeasePass(UcastList[kUcastAudio], &end);
    const bool unicast = UnicastMode(MultCastCtrl_num, live);
    if (viParam.s32AuMcastEnable == 0)
        return;
    if (Amcast_ship.exchange(false))  // taken first, as the video streams do
        st.socks.Rejoin(viParam.szAuMcastIp);
    st.payload.resize(2 * static_cast<size_t>(n));
    std::memcpy(st.payload.data(), left.pVirAddr[0], n);
    std::memcpy(st.payload.data() + n, right.pVirAddr[0], n);
    STREAM_PACKET_HEAD_S head = StreamHead(st.counter, slot, kStreamMediaAudio);
    head.flags = kStreamAudioPcm;
    head.width = static_cast<uint16_t>(viParam.s32AiSampleRate);
    head.channel = 2;
    SendStreamFrame(st.socks, head, st.payload.data(), st.payload.size(), unicast, UcastList[kUcastAudio], end,
                    viParam.szAuMcastIp, viParam.s32AuMcastPort);
    ++st.counter;
}

// A pair that is delivered: loop-back, first samples, level report, RTSP
// and stream packets.
void DeliverFramePair(const HimppMaster& master, AudioThread& st, AUDIO_FRAME_S* left, AUDIO_FRAME_S* right,
                      uint8_t slot) {
    const int16_t* L = static_cast<const int16_t*>(left->pVirAddr[0]);
    const int16_t* R = static_cast<const int16_t*>(right->pVirAddr[0]);
    const HI_U32 n = std::min(left->u32Len, right->u32Len);
    LoopBack(master, left, right);
    if (n >= 2) {
        audio_left = L[0];
        audio_right = R[0];
    }
    ReportLevel(st, L, R, n);
    EncodeForRtsp(st, *left, *right, n);
    SendAudioPackets(st, *left, *right, n, slot);
}

// Both frames back to the input.
void ReleaseFramePair(AUDIO_DEV dev, AUDIO_FRAME_S* left, AUDIO_FRAME_S* right) {
    HI_S32 s32Ret;
    if ((s32Ret = HI_MPI_AI_ReleaseFrame(dev, 0, left, nullptr)) != HI_SUCCESS)
        printf("%s: HI_MPI_AI_ReleaseFrame(%d), failed with %#x!\n", "StartAudioEnc", dev, s32Ret);
    if ((s32Ret = HI_MPI_AI_ReleaseFrame(dev, 1, right, nullptr)) != HI_SUCCESS)
        printf("%s: HI_MPI_AI_ReleaseFrame(%d), failed with %#x!\n", "StartAudioEnc", dev, s32Ret);
}

}  // namespace

int HimppMaster::StartAudioEnc() {
    AudioThread st;
    st.socks.Open(ttl);
    st.gl.reserve(kAacGather);
    st.gr.reserve(kAacGather);

    while (audio_running) {
        if (!audio_loop) {
            // The audio pipeline is being rebuilt: its devices may be gone.
            st.Restart();
            usleep(10000);
            continue;
        }
        const int sel = audio_set;
        const AUDIO_DEV dev = sel >= 0 && sel < AUDIO_DEV_BUTT ? ai_dev_[sel] : -1;
        const HI_S32 fd = dev < 0 ? -1 : HI_MPI_AI_GetFd(dev, 0);
        if (fd < 0) {
            // An input the board lacks: wait for a command that selects
            // another (or rebuilds the audio) instead of ending for good.
            if (!st.no_input) {
                CAPNODE_PRT("HI_MPI_AI_GetFd[%d-%d] failed with %d!\n", dev, 0, fd);
                CAPNODE_LOG(ELOG_LVL_ERROR, "audio input %d has no capture device: waiting", sel);
            }
            st.no_input = true;
            st.discard = true;
            usleep(100000);
            continue;
        }
        st.no_input = false;
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        timeval tv = {1, 0};
        const int r = select(fd + 1, &rd, nullptr, nullptr, &tv);
        if (r < 0) {
            CAPNODE_LOG(ELOG_LVL_ERROR, "select failed!");
            break;
        }
        if (r == 0)
            continue;
        if (!FD_ISSET(fd, &rd) || !audio_loop) {
            st.Restart();
            continue;
        }
        AUDIO_FRAME_S left, right;
        uint8_t slot = 0;
        if (!TakeFramePair(dev, &left, &right, &slot))
            continue;
        const bool skip = (sel == AUDIO_DEV_HDMI && vi_flag == 0) || st.discard;
        if (!skip)
            DeliverFramePair(*this, st, &left, &right, slot);
        ReleaseFramePair(dev, &left, &right);
        st.discard = false;
    }
    CAPNODE_PRT("---> audio pthread end <---\n");
    return 0;
}

void* audioproc(void*) {
    auto master = Singleton<HimppMaster>::getInstance();
    master->StartAudioEnc();
    return nullptr;
}

}  // namespace capnode
