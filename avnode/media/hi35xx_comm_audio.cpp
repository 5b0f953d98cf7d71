// Audio output: start and stop of an output device with its channels, the
// single-frame sender, the PCM sender that plays at once or deposits in a
// mixer slot, the mixer thread paced by the board's audio timer, and the
// test-tone thread.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "board_dev.h"
#include "elog.h"
#include "hi35xx_comm_fun.h"
#include "hi35xx_log.h"

AUDIO_MIX_S g_stAudioMix[HI35XX_AUDIO_MIX_SLOTS];
int g_s32TotalAudioMixChn = -1;
std::vector<float> g_vAudioMixWeight;

namespace {

constexpr HI_U32 kMixSlotMax = 4096;  // bytes a slot keeps of one deposit
constexpr const char* kAudioTimer = "/dev/audiotimer";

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
    return static_cast<size_t>(slot) < g_vAudioMixWeight.size() ? g_vAudioMixWeight[static_cast<size_t>(slot)] : 1.0f;
}

int16_t Saturate(int32_t v) {
    if (v > std::numeric_limits<int16_t>::max())
        return std::numeric_limits<int16_t>::max();
    if (v < std::numeric_limits<int16_t>::min())
        return std::numeric_limits<int16_t>::min();
    return static_cast<int16_t>(v);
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
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI35xx_AUDIO_SendFrame(AoDev:%d,AoChn:%d) filed:%08x\n", AoDev, AoChn,
                   static_cast<unsigned>(s32Ret));
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_S32 HI35xx_AUDIO_SendData(AUDIO_DEV AoDev, const HI_VOID* pData, HI_U32 u32Len, HI_U64 u64TimeStamp,
                             HI_BOOL bStereo, HI_S32 s32Slot, HI_S32 s32TimeoutMs) {
    if (!pData)
        return HI_FAILURE;
    const HI_U32 n = bStereo ? u32Len / 2 : u32Len;
    const HI_U8* data = static_cast<const HI_U8*>(pData);
    if (!gbAudioMixRun) {
        if (n >= 2)
            memcpy(&gAoData, data, sizeof gAoData);
        AUDIO_FRAME_S f = MonoFrame(data, n, u64TimeStamp);
        if (HI35xx_AUDIO_SendFrame(AoDev, 0, &f, s32TimeoutMs) != HI_SUCCESS)
            return HI_FAILURE;
        f.pVirAddr[0] = const_cast<HI_U8*>(bStereo ? data + n : data);
        return HI35xx_AUDIO_SendFrame(AoDev, 1, &f, s32TimeoutMs) == HI_SUCCESS ? HI_SUCCESS : HI_FAILURE;
    }
    if (s32Slot < 0 || s32Slot >= HI35XX_AUDIO_MIX_SLOTS)
        return HI_SUCCESS;
    AUDIO_MIX_S& slot = g_stAudioMix[s32Slot];
    const HI_U32 len = n < kMixSlotMax ? n : kMixSlotMax;
    slot.u32Len = len;
    slot.u64Count += 1;
    memcpy(slot.au8Data, data, len);
    return HI_SUCCESS;
}

HI_VOID* HI35xx_AUDIO_MixProc(HI_VOID* pArg) {
    (void)pArg;
    const int fd = board_open(kAudioTimer, O_RDWR);
    if (fd < 0) {
        HI35XX_PRT("failed to open: %s\n", kAudioTimer);
        return reinterpret_cast<HI_VOID*>(static_cast<intptr_t>(0));
    }
    gbAudioMixRun = 1;
    int stale[HI35XX_AUDIO_MIX_SLOTS];
    HI_U64 seen[HI35XX_AUDIO_MIX_SLOTS];
    bool active[HI35XX_AUDIO_MIX_SLOTS];
    for (int s = 0; s < HI35XX_AUDIO_MIX_SLOTS; ++s) {
        stale[s] = 0;
        seen[s] = 0;
        active[s] = true;
    }
    memset(g_stAudioMix, 0, sizeof g_stAudioMix);
    int16_t mix[HI35XX_AUDIO_MIX_BYTES / 2];
    memset(mix, 0, sizeof mix);

    intptr_t result = 0;
    while (gbAudioMixRun) {
        HI_U32 maxLen = 0;
        for (int s = 0; s < HI35XX_AUDIO_MIX_SLOTS; ++s) {
            AUDIO_MIX_S& slot = g_stAudioMix[s];
            const HI_U64 count = slot.u64Count;
            if (count == seen[s] && stale[s] <= 2) {
                ++stale[s];
                if (stale[s] == 3 && active[s]) {
                    elog_output(ELOG_LVL_DEBUG, HI35XX_TAG, __FILE__, __func__, __LINE__,
                                "AOMIX[%d]: clear! | len: %d", s, slot.u32Len);
                    memset(&slot, 0, sizeof slot);
                    seen[s] = 0;
                    stale[s] = 0;
                    active[s] = false;
                }
            } else {
                stale[s] = 0;
                seen[s] = count;
            }
            if (slot.u32Len != 0)
                active[s] = true;
            if (slot.u32Len > maxLen)
                maxLen = slot.u32Len;
        }
        memset(mix, 0, sizeof mix);
        const int total = g_s32TotalAudioMixChn;
        uint32_t tick;
        board_read(fd, &tick, sizeof tick);
        if (maxLen == 0 || total <= 0)
            continue;
        for (HI_U32 i = 0; i < HI35XX_AUDIO_MIX_BYTES / 2; ++i) {
            int32_t acc = 0;
            int divisor = total;
            for (int s = 0; s < HI35XX_AUDIO_MIX_SLOTS; ++s) {
                const AUDIO_MIX_S& slot = g_stAudioMix[s];
                if (i >= slot.u32Len / 2)
                    continue;
                const float w = Weight(s);
                if (w == 0.0f) {
                    --divisor;
                    continue;
                }
                int16_t sample;
                memcpy(&sample, slot.au8Data + 2 * i, sizeof sample);
                acc = static_cast<int32_t>(static_cast<float>(acc) + w * static_cast<float>(sample));
            }
            mix[i] = divisor > 0 ? Saturate(acc / divisor) : 0;
        }
        gAoData = mix[0];
        AUDIO_FRAME_S f = MonoFrame(mix, maxLen, 0);
        if (HI35xx_AUDIO_SendFrame(gAoDev, 0, &f, 0) != HI_SUCCESS ||
            HI35xx_AUDIO_SendFrame(gAoDev, 1, &f, 0) != HI_SUCCESS) {
            result = -1;
            break;
        }
    }
    board_close(fd);
    if (result == 0)
        elog_output(ELOG_LVL_INFO, HI35XX_TAG, __FILE__, __func__, __LINE__, "Mix Audio exit!");
    return reinterpret_cast<HI_VOID*>(result);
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
