// Audio output: start and stop of an output device with its channels, the
// single-frame sender, the PCM sender that plays at once or deposits in a
// mixer slot, the mixer thread that keeps the output fed from the slots as
// the output plays (woken by the board's audio timer), and the test-tone
// thread.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "board_dev.h"
#include "elog.h"
#include "hi35xx_comm_fun.h"
#include "hi35xx_log.h"

namespace {

constexpr HI_U32 kMixSlotMax = HI35XX_AUDIO_MIX_BYTES / 2;  // bytes a slot keeps of one deposit
constexpr const char* kAudioTimer = "/dev/audiotimer";
// Audio the mixer keeps queued at the output: three periods of the timer
// that wakes it (1024 samples at 48 kHz), so that the output does not run
// dry between two wake-ups, whatever the output's rate.
constexpr int64_t kAheadUs = 64000;
// Sends in a row that find the direct path's output at its target or above
// before one frame is let go.
constexpr unsigned kDirectSteadySends = 8;

// Guards the slots: the players' threads deposit, the mixer takes.
std::mutex& MixLock() {
    static std::mutex m;
    return m;
}

// Whether the last send to a device's channel failed: a failing send is
// logged at the first failure of a run only (a board without an output
// device fails every frame).
std::atomic<bool> g_sendFailing[8][4];

std::atomic<bool>& SendFailing(AUDIO_DEV dev, AO_CHN chn) {
    const int d = dev >= -1 && dev < 6 ? dev + 1 : 7;
    const int c = chn >= 0 && chn < 3 ? chn : 3;
    return g_sendFailing[d][c];
}

AUDIO_FRAME_S MonoFrame(const HI_VOID* pData, HI_U32 u32Len, HI_U64 u64TimeStamp) {
    AUDIO_FRAME_S f;
    memset(&f, 0, sizeof f);
    f.enBitwidth = AUDIO_BIT_WIDTH_16;
    f.enSoundmode = AUDIO_SOUND_MODE_MONO;
    f.pVirAddr[0] = const_cast<HI_VOID*>(pData);
    f.pVirAddr[1] = nullptr;
    f.u64TimeStamp = u64TimeStamp;
    f.u32Seq = 0;
    f.u32Len = u32Len;
    return f;
}

// The weight of a slot; a slot without a weight counts fully.
float Weight(int slot) {
    return static_cast<size_t>(slot) < AudioMixer().g_vAudioMixWeight.size() ? AudioMixer().g_vAudioMixWeight[static_cast<size_t>(slot)] : 1.0f;
}

int16_t Saturate(int32_t v) {
    if (v > std::numeric_limits<int16_t>::max())
        return std::numeric_limits<int16_t>::max();
    if (v < std::numeric_limits<int16_t>::min())
        return std::numeric_limits<int16_t>::min();
    return static_cast<int16_t>(v);
}

// Deposits of a slot not yet mixed (under MixLock); counts that a clear
// without the lock left out of step are brought back into range.
HI_U64 Pending(AUDIO_MIX_S& slot) {
    if (slot.u64Taken > slot.u64Count)
        slot.u64Taken = slot.u64Count;
    if (slot.u64Count - slot.u64Taken > HI35XX_AUDIO_MIX_DEPTH)
        slot.u64Taken = slot.u64Count - HI35XX_AUDIO_MIX_DEPTH;
    return slot.u64Count - slot.u64Taken;
}

// The oldest deposit of a slot that has one, and its length.
const HI_U8* Head(const AUDIO_MIX_S& slot, HI_U32* len) {
    const HI_U64 i = slot.u64Taken % HI35XX_AUDIO_MIX_DEPTH;
    *len = slot.au32Len[i];
    return slot.au8Data[i];
}

// The output's queue: frames waiting in channel 0 of a device and how many
// it holds; false when it cannot be asked.
bool OutputQueue(AUDIO_DEV dev, HI_U32* busy, HI_U32* total) {
    AO_CHN_STATE_S st;
    memset(&st, 0, sizeof st);
    if (HI_MPI_AO_QueryChnStat(dev, 0, &st) != HI_SUCCESS)
        return false;
    *busy = st.u32ChnBusyNum;
    *total = st.u32ChnTotalNum;
    return true;
}

// Frames of u32Len bytes an output device is to hold: kAheadUs of them at
// its rate, at least two, and room for one more. A frame a sample short of
// making up kAheadUs with the others counts as making it up (at 44.1 kHz
// frames of 940 and 941 samples come in turn: they are held to one
// number).
HI_U32 Target(AUDIO_DEV dev, HI_U32 u32Len, HI_U32 total) {
    AIO_ATTR_S attr;
    memset(&attr, 0, sizeof attr);
    const int64_t rate = HI_MPI_AO_GetPubAttr(dev, &attr) == HI_SUCCESS && attr.enSamplerate > 0
                             ? static_cast<int64_t>(attr.enSamplerate)
                             : 48000;
    const int64_t ahead = kAheadUs * rate;                                        // in samples x 1000000
    const int64_t frame = std::max<int64_t>(1, static_cast<int64_t>(u32Len / 2)) * 1000000;  // likewise
    const int64_t slack = frame / 100;
    HI_U32 n = static_cast<HI_U32>((std::max<int64_t>(ahead - slack, 1) + frame - 1) / frame);
    n = std::max<HI_U32>(n, 2);
    return total > 1 ? std::min(n, total - 1) : n;
}

// Frames of u32Len bytes an output device is to hold on the direct path:
// the mixer's target, or, with a configured output delay (the silent
// frames that SetAudioDelay queues at 48 kHz), that delay and two frames
// more where that is more; within the device's queue.
HI_U32 DirectTarget(AUDIO_DEV dev, HI_U32 u32Len, HI_U32 total) {
    AIO_ATTR_S attr;
    memset(&attr, 0, sizeof attr);
    const bool delayed = HI_MPI_AO_GetPubAttr(dev, &attr) == HI_SUCCESS && attr.enSamplerate == AUDIO_SAMPLE_RATE_48000;
    const int delay = Audio().gAoDelayFrm;
    HI_U32 n = Target(dev, u32Len, total);
    if (delayed && delay > 0 && delay <= 250)
        n = std::max(n, static_cast<HI_U32>(delay) + 2);
    return total > 1 ? std::min(n, total - 1) : n;
}

// One output frame of the oldest deposit of every slot that has one
// (weights and divisor as set), those deposits taken (under MixLock);
// its length in bytes, 0 when no slot has a deposit.
HI_U32 MixHeads(int total, int16_t* mix) {
    HI_U32 maxLen = 0;
    const HI_U8* data[HI35XX_AUDIO_MIX_SLOTS] = {};
    HI_U32 len[HI35XX_AUDIO_MIX_SLOTS] = {};
    for (int s = 0; s < HI35XX_AUDIO_MIX_SLOTS; ++s) {
        if (Pending(AudioMixer().g_stAudioMix[s]) == 0)
            continue;
        data[s] = Head(AudioMixer().g_stAudioMix[s], &len[s]);
        maxLen = std::max(maxLen, len[s]);
        ++AudioMixer().g_stAudioMix[s].u64Taken;
    }
    for (HI_U32 i = 0; i < maxLen / 2; ++i) {
        int32_t acc = 0;
        int divisor = total;
        for (int s = 0; s < HI35XX_AUDIO_MIX_SLOTS; ++s) {
            if (i >= len[s] / 2)
                continue;
            const float w = Weight(s);
            if (w == 0.0f) {
                --divisor;
                continue;
            }
            int16_t sample;
            memcpy(&sample, data[s] + 2 * i, sizeof sample);
            acc = static_cast<int32_t>(static_cast<float>(acc) + w * static_cast<float>(sample));
        }
        mix[i] = divisor > 0 ? Saturate(acc / divisor) : 0;
    }
    return maxLen;
}

// Mixes and sends frames until the output holds what it is to hold (one
// frame when its queue cannot be asked). An output that has run dry (or
// starts) starts again with that much at once (at most half a slot), so
// that it holds it against late arrivals: once every source that deposits
// has that much. A slot whose source deposits but has nothing yet is
// waited for while the output still holds half of that, so that late
// arrivals stay in step with the other sources. A source without a deposit
// for two ticks is waited for in neither case. A failed send ends this
// round; the next tick tries again.
void FeedOutput(int total, const bool* active, const int* idle) {
    int16_t mix[HI35XX_AUDIO_MIX_BYTES / 2];
    for (;;) {
        HI_U32 busy = 0, frames = 0;
        const bool known = OutputQueue(Audio().gAoDev, &busy, &frames);
        HI_U32 len = 0;
        {
            std::lock_guard<std::mutex> g(MixLock());
            HI_U32 next = 0;
            HI_U64 fewest = UINT64_MAX;  // deposits of the sources still depositing
            bool late = false;
            for (int s = 0; s < HI35XX_AUDIO_MIX_SLOTS; ++s) {
                AUDIO_MIX_S& slot = AudioMixer().g_stAudioMix[s];
                const HI_U64 pending = Pending(slot);
                const bool depositing = active[s] && idle[s] < 2;
                if (depositing)
                    fewest = std::min(fewest, pending);
                if (pending == 0) {
                    late = late || depositing;
                    continue;
                }
                HI_U32 n = 0;
                Head(slot, &n);
                next = std::max(next, n);
            }
            if (next == 0)
                return;
            if (total <= 0) {
                // No mix is set: what came is not played.
                for (AUDIO_MIX_S& slot : AudioMixer().g_stAudioMix)
                    slot.u64Taken = slot.u64Count;
                return;
            }
            if (known) {
                const HI_U32 target = Target(Audio().gAoDev, next, frames);
                if (busy >= target || (late && 2 * busy >= target))
                    return;
                const HI_U64 start = std::min<HI_U64>(target, HI35XX_AUDIO_MIX_DEPTH / 2);
                if (busy == 0 && fewest != UINT64_MAX && fewest < start)
                    return;
            }
            len = MixHeads(total, mix);
        }
        Audio().gAoData = mix[0];
        AUDIO_FRAME_S f = MonoFrame(mix, len, 0);
        if (HI35xx_AUDIO_SendFrame(Audio().gAoDev, 0, &f, 0) != HI_SUCCESS ||
            HI35xx_AUDIO_SendFrame(Audio().gAoDev, 1, &f, 0) != HI_SUCCESS || !known)
            return;
    }
}

}  // namespace

HI_S32 HI35xx_COMM_AUDIO_StartAo(AUDIO_DEV AoDev, HI_S32 s32ChnCnt, AIO_ATTR_S* pstAttr,
                                 AUDIO_SAMPLE_RATE_E enInRate, HI_BOOL bResample) {
    if (pstAttr->u32ClkChnCnt == 0)
        pstAttr->u32ClkChnCnt = pstAttr->u32ChnCnt;
    HI_S32 s32Ret = HI_MPI_AO_SetPubAttr(AoDev, pstAttr);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_AO_SetPubAttr(%d) failed with %#x!\n", AoDev, s32Ret);
        return HI_FAILURE;
    }
    s32Ret = HI_MPI_AO_Enable(AoDev);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_AO_Enable(%d) failed with %#x!\n", AoDev, s32Ret);
        return HI_FAILURE;
    }
    for (AO_CHN i = 0; i < s32ChnCnt; ++i) {
        s32Ret = HI_MPI_AO_EnableChn(AoDev, i);
        if (s32Ret != HI_SUCCESS) {
            HI35XX_PRT("HI_MPI_AO_EnableChn(%d) failed with %#x!\n", i, s32Ret);
            return HI_FAILURE;
        }
        if (bResample == HI_TRUE) {
            s32Ret = HI_MPI_AO_DisableReSmp(AoDev, i);
            if (s32Ret == HI_SUCCESS)
                s32Ret = HI_MPI_AO_EnableReSmp(AoDev, i, enInRate);
            if (s32Ret != HI_SUCCESS) {
                HI35XX_PRT("HI_MPI_AO_EnableReSmp(%d,%d) failed with %#x!\n", AoDev, i, s32Ret);
                return HI_FAILURE;
            }
        }
    }
    return HI_SUCCESS;
}

HI_S32 HI35xx_COMM_AUDIO_StopAo(AUDIO_DEV AoDev, HI_S32 s32ChnCnt, HI_BOOL bResample) {
    HI_S32 s32Ret;
    for (AO_CHN i = 0; i < s32ChnCnt; ++i) {
        if (bResample == HI_TRUE) {
            s32Ret = HI_MPI_AO_DisableReSmp(AoDev, i);
            if (s32Ret != HI_SUCCESS) {
                HI35XX_PRT("HI_MPI_AO_DisableReSmp failed with %#x!\n", s32Ret);
                return s32Ret;
            }
        }
        s32Ret = HI_MPI_AO_DisableChn(AoDev, i);
        if (s32Ret != HI_SUCCESS) {
            HI35XX_PRT("HI_MPI_AO_DisableChn failed with %#x!\n", s32Ret);
            return s32Ret;
        }
    }
    s32Ret = HI_MPI_AO_Disable(AoDev);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_AO_Disable failed with %#x!\n", s32Ret);
        return s32Ret;
    }
    return HI_SUCCESS;
}

HI_S32 HI35xx_AUDIO_SendFrame(AUDIO_DEV AoDev, AO_CHN AoChn, const AUDIO_FRAME_S* pstFrame, HI_S32 s32TimeoutMs) {
    const HI_S32 s32Ret = HI_MPI_AO_SendFrame(AoDev, AoChn, pstFrame, s32TimeoutMs);
    std::atomic<bool>& failing = SendFailing(AoDev, AoChn);
    if (s32Ret != HI_SUCCESS) {
        if (!failing.exchange(true))
            HI35XX_PRT("HI35xx_AUDIO_SendFrame(AoDev:%d,AoChn:%d) filed:%08x\n", AoDev, AoChn,
                       static_cast<unsigned>(s32Ret));
        return HI_FAILURE;
    }
    failing.store(false);
    return HI_SUCCESS;
}

HI_S32 HI35xx_AUDIO_SendData(AUDIO_DEV AoDev, const HI_VOID* pData, HI_U32 u32Len, HI_U64 u64TimeStamp,
                             HI_BOOL bStereo, HI_S32 s32Slot, HI_S32 s32TimeoutMs) {
    if (!pData)
        return HI_FAILURE;
    const HI_U32 n = bStereo ? u32Len / 2 : u32Len;
    const HI_U8* data = static_cast<const HI_U8*>(pData);
    if (!Audio().gbAudioMixRun) {
        if (n >= 2) {
            int16_t first;
            memcpy(&first, data, sizeof first);
            Audio().gAoData = first;
        }
        // The output's queue is kept as the mixer keeps it, on top of the
        // configured delay: the output plays silence while a frame is late,
        // and the late frame, with the ones behind it, would then stay
        // queued on top of what was there, one frame more of delay for
        // every silent period, for good. A frame that finds the output
        // holding two frames more than its target, or full, is let go (a
        // burst), and so is one that finds it at its target or above when
        // every send of the last kDirectSteadySends did (a standing
        // excess): a frame that only came a frame sooner than its turn, or
        // an output that took its frame a little late, is played, not
        // lost.
        HI_U32 busy = 0, frames = 0;
        if (n >= 2 && OutputQueue(AoDev, &busy, &frames)) {
            SharedValue<unsigned>& at_target = AudioMixer().direct_at_target;
            const HI_U32 target = DirectTarget(AoDev, n, frames);
            at_target = busy >= target ? at_target + 1 : 0u;
            if (busy >= target + 2 || (frames > 0 && busy >= frames) || at_target >= kDirectSteadySends) {
                at_target = 0u;
                return HI_SUCCESS;
            }
        }
        AUDIO_FRAME_S f = MonoFrame(data, n, u64TimeStamp);
        if (HI35xx_AUDIO_SendFrame(AoDev, 0, &f, s32TimeoutMs) != HI_SUCCESS)
            return HI_FAILURE;
        f.pVirAddr[0] = const_cast<HI_U8*>(bStereo ? data + n : data);
        return HI35xx_AUDIO_SendFrame(AoDev, 1, &f, s32TimeoutMs) == HI_SUCCESS ? HI_SUCCESS : HI_FAILURE;
    }
    if (s32Slot < 0 || s32Slot >= HI35XX_AUDIO_MIX_SLOTS)
        return HI_SUCCESS;
    // The mixer is mono: a deposit keeps the first channel (the left half of
    // a stereo buffer), and the mix goes to both output channels alike.
    std::lock_guard<std::mutex> g(MixLock());
    AUDIO_MIX_S& slot = AudioMixer().g_stAudioMix[s32Slot];
    // A source ahead of the output by more than the slot holds loses its
    // oldest deposit.
    if (Pending(slot) == HI35XX_AUDIO_MIX_DEPTH)
        ++slot.u64Taken;
    const HI_U32 len = n < kMixSlotMax ? n : kMixSlotMax;
    const HI_U64 i = slot.u64Count % HI35XX_AUDIO_MIX_DEPTH;
    memcpy(slot.au8Data[i], data, len);
    slot.au32Len[i] = len;
    slot.u32Len = len;
    slot.u64Count += 1;
    return HI_SUCCESS;
}

HI_VOID HI35xx_AUDIO_ClearMix(HI_S32 s32Slot) {
    std::lock_guard<std::mutex> g(MixLock());
    if (s32Slot < 0)
        memset(AudioMixer().g_stAudioMix, 0, sizeof AudioMixer().g_stAudioMix);
    else if (s32Slot < HI35XX_AUDIO_MIX_SLOTS)
        memset(&AudioMixer().g_stAudioMix[s32Slot], 0, sizeof AudioMixer().g_stAudioMix[s32Slot]);
}

HI_VOID* HI35xx_AUDIO_MixProc(HI_VOID* pArg) {
    (void)pArg;
    const int fd = board_open(kAudioTimer, O_RDWR);
    if (fd < 0) {
        HI35XX_PRT("failed to open: %s\n", kAudioTimer);
        return reinterpret_cast<HI_VOID*>(static_cast<intptr_t>(0));
    }
    Audio().gbAudioMixRun = 1;
    int stale[HI35XX_AUDIO_MIX_SLOTS];
    HI_U64 seen[HI35XX_AUDIO_MIX_SLOTS];
    bool active[HI35XX_AUDIO_MIX_SLOTS];
    HI_U64 last[HI35XX_AUDIO_MIX_SLOTS];  // the deposit count at the last tick
    int idle[HI35XX_AUDIO_MIX_SLOTS];     // ticks since the count last moved
    for (int s = 0; s < HI35XX_AUDIO_MIX_SLOTS; ++s) {
        stale[s] = 0;
        seen[s] = 0;
        active[s] = true;
        last[s] = 0;
        idle[s] = 0;
    }
    HI35xx_AUDIO_ClearMix(-1);

    while (Audio().gbAudioMixRun) {
        {
            // A source that has stopped: three ticks without a deposit and
            // nothing left to play clear its slot.
            std::lock_guard<std::mutex> g(MixLock());
            for (int s = 0; s < HI35XX_AUDIO_MIX_SLOTS; ++s) {
                AUDIO_MIX_S& slot = AudioMixer().g_stAudioMix[s];
                const HI_U64 count = slot.u64Count;
                idle[s] = count == last[s] ? std::min(idle[s] + 1, 1000) : 0;
                last[s] = count;
                if (count == seen[s] && Pending(slot) == 0 && stale[s] <= 2) {
                    ++stale[s];
                    if (stale[s] == 3 && active[s]) {
                        elog_output(ELOG_LVL_DEBUG, HI35XX_TAG, __FILE__, __func__, __LINE__,
                                    "AOMIX[%d]: clear! | len: %d", s, slot.u32Len);
                        memset(&slot, 0, sizeof slot);
                        seen[s] = 0;
                        last[s] = 0;
                        stale[s] = 0;
                        active[s] = false;
                    }
                } else {
                    stale[s] = 0;
                    seen[s] = count;
                }
                if (slot.u32Len != 0)
                    active[s] = true;
            }
        }
        const int total = AudioMixer().g_s32TotalAudioMixChn;
        uint32_t tick;
        board_read(fd, &tick, sizeof tick);
        FeedOutput(total, active, idle);
    }
    board_close(fd);
    elog_output(ELOG_LVL_INFO, HI35XX_TAG, __FILE__, __func__, __LINE__, "Mix Audio exit!");
    return reinterpret_cast<HI_VOID*>(static_cast<intptr_t>(0));
}

HI_VOID* HI35xx_AudioOutTestProc(HI_VOID* pArg) {
    const AUDIO_DEV dev = static_cast<AUDIO_DEV>(reinterpret_cast<intptr_t>(pArg));
    constexpr HI_U32 kLen = 2048;
    HI_U8* buf = static_cast<HI_U8*>(malloc(kLen));
    if (!buf)
        return nullptr;
    for (HI_U32 k = 0; k < kLen; ++k)
        buf[k] = static_cast<HI_U8>(k % 256);
    AUDIO_FRAME_S f = MonoFrame(buf, kLen, 0);
    while (HI35xx_AUDIO_SendFrame(dev, 0, &f, 0) == HI_SUCCESS && HI35xx_AUDIO_SendFrame(dev, 1, &f, 0) == HI_SUCCESS)
        usleep(100 * 1000);
    free(buf);
    return nullptr;
}
