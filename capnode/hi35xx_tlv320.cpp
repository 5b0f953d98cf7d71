// capnode's TLV320AIC31 codec set-up: the first codec (a chip number chosen
// by the caller, the output levels after audio_set) and the second codec
// (chip number 0, the right output). The input level is the configured
// input volume.
#include <cstdio>

#include "global.h"
#include "hi35xx_comm_fun.h"
#include "tlv320.h"

namespace capnode {

namespace {

HI_S32 Configure(const char* path, bool second, HI_S32 mode, HI_S32 rate, HI_S32 chip) {
    // Loop level 8, the input at the configured volume; the first codec's
    // outputs after audio_set, the second codec's right output.
    TLV320_SETUP_S s = {path, mode, static_cast<HI_U32>(rate), static_cast<uint32_t>(chip), 8,
                        static_cast<uint32_t>(viParam.s32AiVolume), 0, 15, {80, 3}, TLV320_RESET_NOTE_FUNC_LINE};
    if (!second) {
        s.u32LeftOutLevel = audio_set == 0 ? 15 : 0;
        s.u32RightOutLevel = audio_set == 1 ? 15 : 0;
        s.aulRightOutRequests[0] = 3;
        s.aulRightOutRequests[1] = 2;
    }
    uint32_t master = 0;
    if (HI35xx_Tlv320_Setup(s, &master) != HI_SUCCESS)
        return HI_FAILURE;
    printf(second ? "Set aic31b ok: bMaster = %d, enWorkmode = %d, enSamplerate = %d\n"
                  : "Set aic31 ok: bMaster = %d, enWorkmode = %d, enSamplerate = %d\n",
           master, mode, rate);
    return HI_SUCCESS;
}

}  // namespace

HI_S32 HI35xx_Tlv320_CfgAudio(HI_S32 s32WorkMode, HI_S32 s32SampleRate, HI_S32 s32ChipNum) {
    return Configure("/dev/tlv320aic31", false, s32WorkMode, s32SampleRate, s32ChipNum);
}

HI_S32 HI35xx_Tlv320_CfgAudio_b(HI_S32 s32WorkMode, HI_S32 s32SampleRate) {
    return Configure("/dev/tlv320aic31b", true, s32WorkMode, s32SampleRate, 0);
}

}  // namespace capnode
