// avnode's TLV320AIC31 codec set-up: the codec of the audio device being
// configured gets the full left output level for HDMI, the right one for
// the 3.5 mm connector and on the second codec.
#include <cstring>

#include "hi35xx_comm_fun.h"
#include "hi35xx_log.h"
#include "tlv320.h"

HI_S32 HI35xx_Tlv320_CfgAudio(HI_S32 s32WorkMode, HI_U32 u32SampleRate, HI_S32 s32AudioDev, const char* pszPath) {
    const bool right = s32AudioDev == 1 || (pszPath && strcmp(pszPath, "/dev/tlv320aic31b") == 0);
    // Chip 0, loop and input level 0, the left output for HDMI.
    const TLV320_SETUP_S s = {pszPath, s32WorkMode, u32SampleRate, 0, 0, 0, s32AudioDev == 0 ? 15u : 0u,
                              right ? 15u : 0u, {80, 3}, TLV320_RESET_NOTE_PREFIXED};
    uint32_t master = 0;
    if (HI35xx_Tlv320_Setup(s, &master) != HI_SUCCESS)
        return HI_FAILURE;
    HI35XX_PRT("Set TLV320(%s) OK: bMaster = %d, enWorkmode = %d, enSamplerate = %d\n", pszPath, master, s32WorkMode,
               u32SampleRate);
    return HI_SUCCESS;
}
