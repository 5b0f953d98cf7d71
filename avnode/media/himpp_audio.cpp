// HimppMaster: the audio devices of the board, the connector and codec
// selection, output volume, mute, delay and restart, the local loop from
// input to output, and the audio-input thread (AAC to the RTSP streams, PCM
// as stream packets to the audio multicast target).
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "crtsps.h"
#include "g711.h"
#include "himpp_internal.h"
#include "himpp_log.h"
#include "himpp_master.h"
#include "mpp_common.h"
#include "stream_packet.h"
#include "udpsocket.h"

namespace {

// AudioOutReset also takes this value as a request to keep the current m_u32SampleRate; the device
// start calls pass it as the resample rate together with HI_FALSE.
constexpr HI_S32 kNoResample = 64001;
// 1024 samples of 2 bytes make 2048, which matches u32PtNumPerFrm and the 16-bit width in AioAttr.
// The buffers and the copy limit in AiStreamProc depend on it, so these values have to change
// together.
constexpr size_t kAiFrameBytes = 2048;  // 1024 samples of one channel

// AUDIO_DEV_BUTT is the number of connectors and no connector itself, so it is rejected. Callers
// check with this before they index a per-connector array by a connector from outside.
bool Valid(AUDIO_DEV_E d) {
    return d >= AUDIO_DEV_HDMI && d < AUDIO_DEV_BUTT;
}

// Inputs and outputs share this layout and differ only in the four arguments. A frame is 1024 mono
// samples of 16 bits, so at 48000 Hz it lasts about 21.3 ms.
AIO_ATTR_S AioAttr(AUDIO_SAMPLE_RATE_E rate, HI_S32 mode, HI_U32 chnCnt, HI_U32 clkSel) {
    AIO_ATTR_S a;
    // Fields that are not assigned below stay zero.
    memset(&a, 0, sizeof a);
    a.enSamplerate = rate;
    a.enBitwidth = AUDIO_BIT_WIDTH_16;
    a.enWorkmode = static_cast<AIO_MODE_E>(mode);
    a.enSoundmode = AUDIO_SOUND_MODE_MONO;
    a.u32EXFlag = 1;
    a.u32FrmNum = 300;
    a.u32PtNumPerFrm = 1024;
    a.u32ChnCnt = chnCnt;
    a.u32ClkChnCnt = 2;
    a.u32ClkSel = clkSel;
    return a;
}

// The distinct device numbers (0 or more) of three connectors.
std::vector<int> Devices(const int (&devs)[AUDIO_DEV_BUTT]) {
    // Connectors can share a device, and a shared one must not be stopped or unbound twice. Order
    // is kept and negative numbers are dropped: {0, 1, 0} gives {0, 1}, and {-1, 2, 2} gives {2}.
    std::vector<int> out;
    for (int d : devs) {
        bool seen = false;
        for (int o : out)
            seen = seen || o == d;
        if (d >= 0 && !seen)
            out.push_back(d);
    }
    return out;
}

}  // namespace

// ---- devices of the board ----------------------------------------------------------------------

namespace {

// The board's entry of one connector; -1 (only the device word set) for an
// unknown board or connector.
int Lookup(const std::map<std::string, AIO_DEV_ATTR_S>& table, const std::string& board, AUDIO_DEV_E enDev,
           bool input, AUDIO_DEV_ATTR_S* pstAttr) {
    // The table is const and an unknown board must not gain an entry, hence find instead of the
    // index operator.
    const auto it = table.find(board);
    if (it == table.end() || !Valid(enDev)) {
        if (pstAttr)
            pstAttr->s32Dev = -1;
        return -1;
    }
    // A known board can still hold a negative number for a connector, so callers test the result
    // for below zero and thereby cover both cases.
    const AUDIO_DEV_ATTR_S& e = input ? it->second.stAi[enDev] : it->second.stAo[enDev];
    if (pstAttr)
        *pstAttr = e;
    return e.s32Dev;
}

// Stops each distinct device once; the first failure ends it with -1.
int StopDevices(const int (&devs)[AUDIO_DEV_BUTT], const char* what, const std::function<HI_S32(int)>& stop) {
    for (int dev : Devices(devs)) {
        const HI_S32 s32Ret = stop(dev);
        if (s32Ret != HI_SUCCESS) {
            HM_E("%s failed with %#x", what, s32Ret);
            return -1;
        }
    }
    return 0;
}

}  // namespace

// Reads the board table each time, while AiDevNum returns the number that AiModuleInit stored.
int HimppMaster::GetAiDev(AUDIO_DEV_E enDev, AUDIO_DEV_ATTR_S* pstAttr) const {
    return Lookup(m_mapBoardAudio, m_strBoard, enDev, true, pstAttr);
}

int HimppMaster::GetAoDev(AUDIO_DEV_E enDev, AUDIO_DEV_ATTR_S* pstAttr) const {
    return Lookup(m_mapBoardAudio, m_strBoard, enDev, false, pstAttr);
}

int HimppMaster::AiDevNum(AUDIO_DEV_E enDev) const {
    return Valid(enDev) ? m_s32AiDev[enDev] : -1;
}

int HimppMaster::AoDevNum(AUDIO_DEV_E enDev) const {
    return Valid(enDev) ? m_s32AoDev[enDev] : -1;
}

// A device that does not start is logged and passed over, and the remaining connectors are still
// tried. The result is 0 and the module counts as started in that case too.
int HimppMaster::AiModuleInit(AUDIO_SAMPLE_RATE_E enSampleRate, AIO_MODE_E enMode) {
    for (int i = 0; i < AUDIO_DEV_BUTT; ++i) {
        const AUDIO_DEV_E d = static_cast<AUDIO_DEV_E>(i);
        // The attributes are kept along with the number, because SetAiDevUser later takes the work
        // mode and the codec flag from them.
        m_s32AiDev[i] = GetAiDev(d, &m_stAiAttr[i]);
        if (m_s32AiDev[i] < 0)
            continue;
        const AUDIO_DEV_ATTR_S& e = m_stAiAttr[i];
        // Mode 6 selects the work mode of the board's table entry for each device; another value
        // is applied to all devices alike.
        AIO_ATTR_S a = AioAttr(enSampleRate, enMode != 6 ? enMode : e.s32WorkMode,
                               static_cast<HI_U32>(m_s32AiChnCnt), e.u32ClkSel);
        const HI_S32 s32Ret = SAMPLE_COMM_AUDIO_StartAi(m_s32AiDev[i], m_s32AiChnCnt, &a,
                                                        static_cast<AUDIO_SAMPLE_RATE_E>(kNoResample), HI_FALSE,
                                                        nullptr, 0);
        if (s32Ret != HI_SUCCESS) {
            HM_E("SAMPLE_COMM_AUDIO_StartAi[DEV:%d] failed with %x", m_s32AiDev[i], s32Ret);
            continue;
        }
        for (AI_CHN c = 0; c < m_s32AiChnCnt; ++c) {
            AI_CHN_PARAM_S p;
            // The parameters are read first so that only the frame depth changes. AiStreamProc
            // fetches frames with HI_MPI_AI_GetFrame, which needs a user depth above zero.
            HI_S32 r = HI_MPI_AI_GetChnParam(m_s32AiDev[i], c, &p);
            if (r == HI_SUCCESS) {
                p.u32UsrFrmDepth = 1;
                r = HI_MPI_AI_SetChnParam(m_s32AiDev[i], c, &p);
            }
            if (r != HI_SUCCESS)
                HM_E("HI_MPI_AI_SetChnParam set max depth err:0x%x", r);
        }
    }
    m_s32AiMode = enMode;
    m_u32SampleRate = enSampleRate;
    m_s32ModState[kAi] = 1;
    HM_D("[AI] HDMI: %d | 3.5MM: %d | I2S: %d", m_s32AiDev[0], m_s32AiDev[1], m_s32AiDev[2]);
    HM_I("himpp audio input module init succeed!");
    return 0;
}

int HimppMaster::AoModuleInit(AUDIO_SAMPLE_RATE_E enSampleRate, AIO_MODE_E enMode) {
    for (int i = 0; i < AUDIO_DEV_BUTT; ++i) {
        const AUDIO_DEV_E d = static_cast<AUDIO_DEV_E>(i);
        m_s32AoDev[i] = GetAoDev(d, &m_stAoAttr[i]);
        if (m_s32AoDev[i] < 0)
            continue;
        const AUDIO_DEV_ATTR_S& e = m_stAoAttr[i];
        AIO_ATTR_S a = AioAttr(enSampleRate, enMode != 6 ? enMode : e.s32WorkMode,
                               static_cast<HI_U32>(m_s32AoChnCnt), e.u32ClkSel);
        const HI_S32 s32Ret = HI35xx_COMM_AUDIO_StartAo(m_s32AoDev[i], m_s32AoChnCnt, &a,
                                                        static_cast<AUDIO_SAMPLE_RATE_E>(kNoResample), HI_FALSE);
        if (s32Ret != HI_SUCCESS)
            HM_E("HI35xx_COMM_AUDIO_StartAo[DEV:%d] failed with %x", m_s32AoDev[i], s32Ret);
    }
    // The mode is stored as requested, not as resolved per device. AudioOutReset passes it back
    // in, so a 6 is looked up in the table again.
    m_s32AoMode = enMode;
    // The rate is one field for input and output, so the module initialised last sets it.
    // SetAudioDelay and the codec setup read it from here.
    m_u32SampleRate = enSampleRate;
    m_s32ModState[kAo] = 1;
    HM_D("[AO] HDMI: %d | 3.5MM: %d | I2S: %d", m_s32AoDev[0], m_s32AoDev[1], m_s32AoDev[2]);
    HM_I("himpp audio output module init succeed!");
    return 0;
}

int HimppMaster::AudioModuleInit(AIO_MODE_E enAiMode, AIO_MODE_E enAoMode, AUDIO_SAMPLE_RATE_E enSampleRate) {
    AiModuleInit(enSampleRate, enAiMode);
    AoModuleInit(enSampleRate, enAoMode);
    g711_init();
    // A module set up again (without its destroy) lets go of its encoder first.
    if (m_pAac && m_pAac->pEnc)
        AACEncoderClose(m_pAac->pEnc);
    // AiStreamProc tests both the holder and its pEnc before encoding, so an encoder that could
    // not be opened needs no further flag.
    m_pAac.reset(new AacEnc());
    AACENC_CONFIG cfg;
    AACInitGetDefaultConfig(&cfg);
    cfg.bitRate = 128000;
    cfg.bitsPerSample = 16;
    // Two channels, because AiStreamProc interleaves the two mono input channels into one stereo
    // buffer before encoding.
    cfg.nChannelsIn = 2;
    cfg.nChannelsOut = 2;
    cfg.sampleRate = static_cast<HI_S32>(enSampleRate);
    // The open call runs only on a configuration that passed the check.
    if (AACCheckConfig(&cfg) == AACENC_OK && AACEncoderOpen(&m_pAac->pEnc, &cfg) == AACENC_OK) {
        m_pAac->s32SampleRate = cfg.sampleRate;
        m_pAac->s32BitRate = cfg.bitRate;
    } else {
        // The null pointer makes AiStreamProc skip AAC. Initialisation still returns 0, and the
        // PCM multicast works without the encoder.
        m_pAac->pEnc = nullptr;
        HM_E("AAC encoder not opened for %d Hz", static_cast<int>(enSampleRate));
    }
    HM_I("himpp audio module init succeed!");
    return 0;
}

int HimppMaster::AiModuleDestroy() {
    // A module that is not started counts as destroyed, so a repeated call does no harm and
    // returns 0.
    if (m_s32ModState[kAi] == 0)
        return 0;
    if (StopDevices(m_s32AiDev, "SAMPLE_COMM_AUDIO_StopAi",
                    [this](int dev) { return SAMPLE_COMM_AUDIO_StopAi(dev, m_s32AiChnCnt, HI_FALSE, HI_FALSE); }) != 0)
        return -1;
    // Reached only when each distinct device has stopped. After a failure the state stays set, so
    // a later call tries again instead of returning early.
    m_s32ModState[kAi] = 0;
    HM_I("himpp audio input module destroy succeed!");
    return 0;
}

int HimppMaster::AoModuleDestroy() {
    if (m_s32ModState[kAo] == 0)
        return 0;
    if (StopDevices(m_s32AoDev, "HI35xx_COMM_AUDIO_StopAo",
                    [this](int dev) { return HI35xx_COMM_AUDIO_StopAo(dev, m_s32AoChnCnt, HI_FALSE); }) != 0)
        return -1;
    m_s32ModState[kAo] = 0;
    HM_I("himpp audio output module destroy succeed!");
    return 0;
}

// Output is stopped and the encoder closed even if stopping the input failed; the result is -1 if
// either side failed. AiStreamProc uses the same encoder, so its loop has to have ended before
// this runs.
int HimppMaster::AudioModuleDestroy() {
    const int ai = AiModuleDestroy();
    const int ao = AoModuleDestroy();
    if (m_pAac) {
        if (m_pAac->pEnc)
            AACEncoderClose(m_pAac->pEnc);
        m_pAac.reset();
    }
    HM_I("himpp audio module destroy succeed!");
    return ai == 0 && ao == 0 ? 0 : -1;
}

// ---- connector and codec selection -------------------------------------------------------------

void HimppMaster::SetAiDevUser(const AUDIO_DEV_E& enDev) {
    // Choosing the current connector again does nothing, so the codec is not configured a second
    // time.
    if (enDev == m_enAiDev || !Valid(enDev))
        return;
    // AiStreamProc reads this field on each turn, so a new connector takes effect without
    // restarting the thread.
    m_enAiDev = enDev;
    // Written ahead of the codec test, so that connectors without a codec switch this register
    // too.
    if (m_strBoard == "BRD-09")
        SAMPLE_SYS_SetReg(0x12160040, enDev == AUDIO_DEV_HDMI ? 16 : 0);
    // Filled by AiModuleInit, which therefore has to run before a connector with a codec is
    // chosen.
    const AUDIO_DEV_ATTR_S& e = m_stAiAttr[enDev];
    if (!e.u32Codec)
        return;
    // BRD-14 uses the second codec node only for I2S, while BRD-09 uses it for every input
    // connector that has a codec.
    const bool second = (m_strBoard == "BRD-14" && enDev == AUDIO_DEV_I2S) || m_strBoard == "BRD-09";
    HI35xx_Tlv320_CfgAudio(e.s32WorkMode, m_u32SampleRate, enDev, second ? "/dev/tlv320aic31b" : "/dev/tlv320aic31");
}

void HimppMaster::SetAoDevUser(const AUDIO_DEV_E& enDev) {
    if (enDev == m_enAoDev || !Valid(enDev))
        return;
    m_enAoDev = enDev;
    const AUDIO_DEV_ATTR_S& e = m_stAoAttr[enDev];
    if (e.u32Codec)
        HI35xx_Tlv320_CfgAudio(e.s32WorkMode, m_u32SampleRate, enDev, "/dev/tlv320aic31");
}

// Sets the codec of the current connector to another rate without changing the connector or
// m_u32SampleRate. StartAudioLoopOut calls it before restarting the output at that rate.
void HimppMaster::SetAoDevUser(const AUDIO_SAMPLE_RATE_E& enRate) {
    if (!Valid(m_enAoDev))
        return;
    const AUDIO_DEV_ATTR_S& e = m_stAoAttr[m_enAoDev];
    if (e.u32Codec)
        HI35xx_Tlv320_CfgAudio(e.s32WorkMode, enRate, m_enAoDev, "/dev/tlv320aic31");
}

// Gives -1 both when no valid connector is chosen and when the chosen one has no device.
int HimppMaster::AoDevUser() const {
    return Valid(m_enAoDev) ? m_s32AoDev[m_enAoDev] : -1;
}

// ---- output control ---------------------------------------------------------------------------

// A board without an output device on the current connector (none in its
// audio table) has no volume or mute to set: the platform is not called on
// device -1, which it would refuse as no device.
int HimppMaster::SetAudioVolume(int s32Db) {
    if (AoDevUser() < 0) {
        HM_I("no audio output device on this board: volume %d dB not set", s32Db);
        return -1;
    }
    const HI_S32 s32Ret = HI_MPI_AO_SetVolume(AoDevUser(), s32Db);
    if (s32Ret != HI_SUCCESS) {
        HM_W("HI_MPI_AO_SetVolume failed with %#x", s32Ret);
        return -1;
    }
    // Remembered only after the platform accepted it, since AudioOutReset applies this value again
    // after a restart.
    m_s32Volume = s32Db;
    return 0;
}

int HimppMaster::SetAudioMute(HI_BOOL bMute, HI_BOOL bFade, AUDIO_FADE_RATE_E enInRate,
                              AUDIO_FADE_RATE_E enOutRate) {
    if (AoDevUser() < 0) {
        HM_I("no audio output device on this board: mute %d not set", static_cast<int>(bMute));
        return -1;
    }
    AUDIO_FADE_S fade = {HI_TRUE, enInRate, enOutRate};
    // Without bFade a null pointer is passed, and both fade rates are ignored.
    const HI_S32 s32Ret = HI_MPI_AO_SetMute(AoDevUser(), bMute, bFade ? &fade : nullptr);
    if (s32Ret != HI_SUCCESS) {
        HM_E("HI_MPI_AO_SetMute failed with %#x", s32Ret);
        return -1;
    }
    return 0;
}

// Delays the output by queueing silence until channel 0 holds u32Frames frames. At 48000 Hz, 10
// frames of 1024 samples are about 213 ms. At other rates nothing is done and the result is 0.
int HimppMaster::SetAudioDelay(unsigned u32Frames) {
    if (m_u32SampleRate != 48000)
        return 0;
    // A value above the limit is not clamped but becomes 0: 250 stays 250, 251 turns into 0.
    if (u32Frames > 250)
        u32Frames = 0;
    Audio().gbAoDelayAdjust = 1;
    const AUDIO_DEV dev = AoDevUser();
    // Both queues are emptied first, so that the busy count below measures only the silence queued
    // here.
    HI_MPI_AO_ClearChnBuf(dev, 0);
    HI_MPI_AO_ClearChnBuf(dev, 1);
    // The output clock runs slow while the silence is queued.
    SAMPLE_SYS_SetReg(0x13140140, 0x254E7);
    SAMPLE_SYS_SetReg(0x13140148, 0x254E7);
    // 2048 zero bytes are 1024 samples of 16 bits, one full frame, and both channels are fed from
    // the same buffer.
    std::vector<uint8_t> silence(2048, 0);
    AUDIO_FRAME_S f;
    memset(&f, 0, sizeof f);
    f.enBitwidth = AUDIO_BIT_WIDTH_16;
    f.enSoundmode = AUDIO_SOUND_MODE_MONO;
    f.pVirAddr[0] = silence.data();
    f.u32Len = static_cast<HI_U32>(silence.size());
    // Bounded: a device that plays as fast as it is fed ends the fill too.
    for (unsigned turn = 0; turn < 4 * 250 + 4; ++turn) {
        // Both channels get the same number of frames to stay level. Failures leave the loop by
        // break, not return, so that the registers and the adjust flag are always set back below.
        if (HI35xx_AUDIO_SendFrame(dev, 0, &f, 0) != HI_SUCCESS || HI35xx_AUDIO_SendFrame(dev, 1, &f, 0) != HI_SUCCESS)
            break;
        AO_CHN_STATE_S st;
        if (HI_MPI_AO_QueryChnStat(dev, 0, &st) != HI_SUCCESS)
            break;
        HM_D("Busy: %d | Delay: %d", st.u32ChnBusyNum, u32Frames);
        // The test comes after the send, so a delay of 0 still queues one frame per channel and
        // ends on the first turn.
        if (st.u32ChnBusyNum >= u32Frames)
            break;
    }
    SAMPLE_SYS_SetReg(0x13140140, 0x3254E7);
    SAMPLE_SYS_SetReg(0x13140148, 0x3254E7);
    Audio().gbAoDelayAdjust = 0;
    return 0;
}

int HimppMaster::AudioOutReset(unsigned u32Rate) {
    if (m_s32ModState[kAo] == 0) {
        HM_E("AudioModule is not started.");
        return 0;
    }
    if (u32Rate == static_cast<unsigned>(kNoResample))
        u32Rate = m_u32SampleRate;
    // The devices are stopped before they are set up with the new rate, and the remembered volume
    // is applied afterwards.
    AoModuleDestroy();
    AoModuleInit(static_cast<AUDIO_SAMPLE_RATE_E>(u32Rate), static_cast<AIO_MODE_E>(m_s32AoMode));
    SetAudioVolume(m_s32Volume);
    return 0;
}

// The order matters: the codec is set to 48000 Hz, the output restarts at that rate, old bindings
// are removed, and only then is each input channel bound to the output channel of the same number.
int HimppMaster::StartAudioLoopOut() {
    SetAoDevUser(AUDIO_SAMPLE_RATE_48000);
    AudioOutReset(48000);
    const AUDIO_DEV ai = Valid(m_enAiDev) ? m_s32AiDev[m_enAiDev] : -1;
    const AUDIO_DEV ao = AoDevUser();
    for (AI_CHN n = 0; n < m_s32AiChnCnt; ++n) {
        for (int dev : Devices(m_s32AoDev)) {
            MPP_CHN_S dst = {HI_ID_AO, dev, n}, src;
            // An error here is taken to mean that the channel has no source, so there is nothing
            // to unbind.
            if (HI_MPI_SYS_GetBindbyDest(&dst, &src) != HI_SUCCESS)
                continue;
            // An output channel takes one source at a time, so an existing binding has to go
            // before the new one is made.
            const HI_S32 s32Ret = HI_MPI_SYS_UnBind(&src, &dst);
            if (s32Ret != HI_SUCCESS)
                HM_E("SAMPLE_COMM_AUDIO_AoUnbindAi err:0x%x", s32Ret);
        }
        HM_D("SRC(%d,%d) Bind DST(%d,%d)", ai, n, ao, n);
        const HI_S32 s32Ret = SAMPLE_COMM_AUDIO_AoBindAi(ai, n, ao, n);
        if (s32Ret != HI_SUCCESS) {
            HM_E("SAMPLE_COMM_AUDIO_AoBindAi err:0x%x", s32Ret);
            return -1;
        }
    }
    // Set only once all channels are bound; from then on AiStreamProc leaves the frames alone.
    Audio().gbAudioLoop = 1;
    return 0;
}

// The pairs to unbind are worked out from the current connectors, so these must still be the ones
// used at the start. The output keeps its 48000 Hz rate.
int HimppMaster::StopAudioLoopOut() {
    const AUDIO_DEV ai = Valid(m_enAiDev) ? m_s32AiDev[m_enAiDev] : -1;
    const AUDIO_DEV ao = AoDevUser();
    for (AI_CHN n = 0; n < m_s32AiChnCnt; ++n) {
        const HI_S32 s32Ret = SAMPLE_COMM_AUDIO_AoUnbindAi(ai, n, ao, n);
        if (s32Ret != HI_SUCCESS) {
            HM_E("SAMPLE_COMM_AUDIO_AoUnbindAi err:0x%x", s32Ret);
            return -1;
        }
    }
    // Cleared after the last unbind, so AiStreamProc resumes reading only when the platform no
    // longer plays the input itself.
    Audio().gbAudioLoop = 0;
    return 0;
}

// ---- audio-input thread -----------------------------------------------------------------------

int HimppMaster::StartAiStream() {
    // Set before the thread starts, because its loops test the flag at once and would end on
    // false.
    m_bAiRun = true;
    StartThread(m_tidAi, AiStreamProc, 99, HM_SCHED_RR, "ai-stream");
    return 0;
}

void* HimppMaster::AiStreamProc(void* arg) {
    HimppMaster* self = static_cast<HimppMaster*>(arg);
    ThreadScope scope(self);
    // Waits up to 3 seconds (60 times 50 ms) before the first read, in short steps so that a stop
    // request is noticed within about 50 ms.
    for (int i = 0; i < 60 && self->m_bAiRun; ++i)
        usleep(50 * 1000);
    UDPSocket sock;
    sock.CreateUDPClient(nullptr, 0);
    unsigned counter = 0;
    int16_t pcm[2][kAiFrameBytes / 2];
    size_t len[2] = {0, 0};
    // Marks which channel has a fresh frame in pcm. The marks outlive a turn, so a left frame
    // waits here until the right one arrives.
    bool have[2] = {false, false};
    // The size counts elements, not bytes: 2048 values hold 1024 samples for each of two channels.
    std::vector<int16_t> stereo(kAiFrameBytes);
    std::vector<uint8_t> aac(6144);

    bool told = false;
    while (self->m_bAiRun) {
        // Looked up anew each turn, as are the descriptors below, because SetAiDevUser can change
        // the connector while the thread runs.
        const AUDIO_DEV dev = Valid(self->m_enAiDev) ? self->m_s32AiDev[self->m_enAiDev] : -1;
        if (dev < 0) {
            // No input device on the current connector of this board (none
            // in its audio table): nothing to read until a connector with
            // one is chosen; the platform is not asked about device -1.
            if (!told)
                HM_I("no audio input device on this board's current connector: no audio sent");
            told = true;
            // Pauses for about a second in steps of 50 ms, so a stop does not have to wait for the
            // whole pause.
            for (int i = 0; i < 20 && self->m_bAiRun; ++i)
                usleep(50 * 1000);
            continue;
        }
        int fds[2];
        bool bad = false;
        for (AI_CHN c = 0; c < 2 && !bad; ++c) {
            fds[c] = HI_MPI_AI_GetFd(dev, c);
            if (fds[c] < 0) {
                HM_E("HI_MPI_AI_GetFd(%d,%d) failed with %d", dev, c, fds[c]);
                bad = true;
            }
        }
        if (bad)
            break;
        fd_set rd;
        const int r = WaitReadable(fds, 2, 1, rd);
        if (r < 0) {
            // A signal that interrupts the wait is no failure, so the turn is repeated; other
            // errors end the thread.
            if (errno == EINTR)
                continue;
            HM_E("select failed!");
            break;
        }
        // With nothing ready the loop goes round again, which also tests m_bAiRun.
        if (r == 0)
            continue;
        if (Audio().gbAudioLoop) {
            // The platform plays the input itself; the frames stay unread.
            usleep(20 * 1000);
            continue;
        }
        for (AI_CHN c = 0; c < 2; ++c) {
            if (!FD_ISSET(fds[c], &rd))
                continue;
            AUDIO_FRAME_S frm;
            HI_S32 s32Ret = HI_MPI_AI_GetFrame(dev, c, &frm, nullptr, 0);
            if (s32Ret != HI_SUCCESS) {
                HM_E("HI_MPI_AI_GetFrame(%d,%d) failed with %#x!", dev, c, s32Ret);
                continue;
            }
            // The copy is capped at the size of pcm[c]; a shorter frame is copied at its own
            // length.
            const size_t n = frm.u32Len < kAiFrameBytes ? frm.u32Len : kAiFrameBytes;
            memcpy(pcm[c], frm.pVirAddr[0], n);
            len[c] = n;
            have[c] = true;
            // Released as soon as the data is copied, so the device's frame is not held during
            // encoding and sending.
            s32Ret = HI_MPI_AI_ReleaseFrame(dev, c, &frm, nullptr);
            if (s32Ret != HI_SUCCESS)
                HM_E("HI_MPI_AI_ReleaseFrame(%d,%d) failed with %#x!", dev, c, s32Ret);
        }
        // Encoding and sending need a frame of both channels. If one channel delivers twice before
        // the other, its newer frame replaces the older.
        if (!(have[0] && have[1]))
            continue;
        Audio().audio_left = pcm[0][0];
        Audio().audio_right = pcm[1][0];
        // The shorter channel sets the count: lengths of 2048 and 2000 bytes give 1000 sample
        // pairs.
        const size_t samples = (len[0] < len[1] ? len[0] : len[1]) / 2;
        for (size_t k = 0; k < samples; ++k) {
            // Left goes to even and right to odd positions: sample 3 lands at 6 and 7.
            stereo[2 * k] = pcm[0][k];
            stereo[2 * k + 1] = pcm[1][k];
        }
        HI_S32 aacLen = 0;
        // A length of 0, from a missing encoder or a failed call, skips only the RTSP push; the
        // multicast below still goes out.
        if (self->m_pAac && self->m_pAac->pEnc &&
            AACEncoderFrame(self->m_pAac->pEnc, stereo.data(), aac.data(), &aacLen) != AACENC_OK)
            aacLen = 0;
        // The local shared pointer keeps the server object alive until the pushes are done, even
        // if its owner drops it meanwhile.
        const std::shared_ptr<server_rtsp> rtsp = self->RtspHolder();
        if (rtsp && aacLen > 0) {
            // Taken once, so that all streams carry this frame with the same time.
            const unsigned ts = WallClockMs();
            for (int i = 0; i < kStreamCount; ++i) {
                if (i < rtsp->stream_num && rtsp->stream_handle[i] >= 0)
                    crtsps_pushaudio(rtsp->stream_handle[i], aac.data(), aacLen, ts);
            }
        }
        const MCAST_STREAM_PARAM_S& m = self->m_stMcast[VENC_MULTICAST_AUDIO];
        if (m.bEnable) {
            ++counter;
            const uint8_t tail[8] = {kStreamAudioPcm, 0, 0, 0, 0, 0, 0, kStreamMediaAudio};
            // The multicast carries the raw samples of channel 0 only, unlike the stereo AAC. The
            // counter is cut to 8 bits, so 255 is followed by 0.
            SendStreamPackets(&sock, m.szIpAddr, m.u32Port, reinterpret_cast<const uint8_t*>(pcm[0]), len[0],
                              static_cast<uint8_t>(counter), tail);
        }
        // Both marks are cleared together, so no frame is sent twice and the next turn needs a new
        // pair.
        have[0] = have[1] = false;
    }
    // A stop request and the breaks on errors both end up here, so the socket is closed on each
    // way out of the loop.
    sock.CloseUDPSocket();
    return nullptr;
}
