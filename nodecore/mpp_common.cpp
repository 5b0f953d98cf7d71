// The sample layer: system and buffer start and stop, decoder pools and
// channels, binds, encoder stop, output devices and layers and the timing
// table, scaler stop, audio devices, register access.
#include "mpp_common.h"

#include <cstdio>
#include <cstring>

#include "hi35xx_log.h"

namespace {

// Names one end of a bind. What the device field carries depends on the module: the group for
// VPSS, the layer for VO, the device for audio, and 0 for decoder and encoder.
MPP_CHN_S Chn(MOD_ID_E mod, HI_S32 dev, HI_S32 chn) {
    MPP_CHN_S c;
    c.enModId = mod;
    c.s32DevId = dev;
    c.s32ChnId = chn;
    return c;
}

// The unclean end of an earlier run is cleared by the same steps as an exit:
// system, every module pool, every pool, buffer manager.
HI_S32 TearDown() {
    // The results of these steps are dropped, since on a first start there may be nothing to end.
    // Only the buffer manager's exit, the last step, decides what is returned.
    HI_MPI_SYS_Exit();
    for (int i = 0; i < VB_UID_BUTT; ++i)
        HI_MPI_VB_ExitModCommPool(static_cast<VB_UID_E>(i));
    for (HI_U32 i = 0; i < VB_MAX_POOLS; ++i)
        HI_MPI_VB_DestroyPool(i);
    return HI_MPI_VB_Exit();
}

// Rounds up to a multiple of a, which must not be 0 but need not be a power of two: Align(1080,
// 16) is 1088, and 1920 is already a multiple of 64.
HI_U32 Align(HI_U32 v, HI_U32 a) {
    return (v + a - 1) / a * a;
}

// One output mode with the picture size and frame rate that SAMPLE_COMM_VO_GetWH hands out for it.
struct Timing {
    VO_INTF_SYNC_E sync;
    HI_U32 w, h, frm;
};

// Interlaced modes carry frames a second, not fields: 1080I50 has 25 and 1080I60 has 30.
// VO_OUTPUT_USER reports the same figures as PAL. A mode without a row here is refused by
// SAMPLE_COMM_VO_GetWH.
const Timing kTimings[] = {
    {VO_OUTPUT_PAL, 720, 576, 25},           {VO_OUTPUT_NTSC, 720, 480, 30},
    {VO_OUTPUT_1080P24, 1920, 1080, 24},     {VO_OUTPUT_1080P25, 1920, 1080, 25},
    {VO_OUTPUT_1080P30, 1920, 1080, 30},     {VO_OUTPUT_720P50, 1280, 720, 50},
    {VO_OUTPUT_720P60, 1280, 720, 60},       {VO_OUTPUT_1080I50, 1920, 1080, 25},
    {VO_OUTPUT_1080I60, 1920, 1080, 30},     {VO_OUTPUT_1080P50, 1920, 1080, 50},
    {VO_OUTPUT_1080P60, 1920, 1080, 60},     {VO_OUTPUT_576P50, 720, 576, 50},
    {VO_OUTPUT_480P60, 720, 480, 60},        {VO_OUTPUT_800x600_60, 800, 600, 60},
    {VO_OUTPUT_1024x768_60, 1024, 768, 60},  {VO_OUTPUT_1280x1024_60, 1280, 1024, 60},
    {VO_OUTPUT_1366x768_60, 1366, 768, 60},  {VO_OUTPUT_1440x900_60, 1440, 900, 60},
    {VO_OUTPUT_1280x800_60, 1280, 800, 60},  {VO_OUTPUT_1680x1050_60, 1680, 1050, 60},
    {VO_OUTPUT_1600x1200_60, 1600, 1200, 60}, {VO_OUTPUT_1920x1200_60, 1920, 1200, 60},
    {VO_OUTPUT_3840x2160_30, 3840, 2160, 30}, {VO_OUTPUT_3840x2160_60, 3840, 2160, 60},
    {VO_OUTPUT_USER, 720, 576, 25},
};

}  // namespace

// Brings up the buffer manager and then the system, after clearing whatever an earlier run left.
// Platform codes are not passed on: each failure is a console line and HI_FAILURE.
HI_S32 SAMPLE_COMM_SYS_Init(VB_CONF_S* pstVbConf) {
    // Comes before the null check, so even a call with a null configuration shuts down a running
    // system.
    TearDown();
    if (!pstVbConf) {
        HI35XX_PRT("input parameter is null, it is invaild!\n");
        return HI_FAILURE;
    }
    // The pool layout has to be set before the buffer manager starts, and the buffer manager has
    // to be up before the system that draws on it.
    if (HI_MPI_VB_SetConf(pstVbConf) != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_VB_SetConf failed!\n");
        return HI_FAILURE;
    }
    if (HI_MPI_VB_Init() != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_VB_Init failed!\n");
        return HI_FAILURE;
    }
    MPP_SYS_CONF_S stSysConf;
    memset(&stSysConf, 0, sizeof stSysConf);
    stSysConf.u32AlignWidth = 16;
    if (HI_MPI_SYS_SetConf(&stSysConf) != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_SYS_SetConf failed\n");
        return HI_FAILURE;
    }
    if (HI_MPI_SYS_Init() != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_SYS_Init failed!\n");
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_S32 SAMPLE_COMM_SYS_Exit(HI_VOID) {
    return TearDown();
}

// Works out the decoder module's own buffer pools for a number of channels of one type and size.
// The result is meant for SAMPLE_COMM_VDEC_InitModCommVb; nothing is allocated here.
HI_VOID SAMPLE_COMM_VDEC_ModCommPoolConf(VB_CONF_S* pstModVbConf, PAYLOAD_TYPE_E enType, const SIZE_S* pstSize,
                                         HI_S32 s32ChnNum) {
    // Everything not set below stays 0, including the second pool when the type is not H.265.
    memset(pstModVbConf, 0, sizeof *pstModVbConf);
    pstModVbConf->u32MaxPoolCnt = 2;
    const HI_U32 w = pstSize->u32Width, h = pstSize->u32Height;
    // Five picture blocks for each channel, so 4 channels ask for 20.
    const HI_U32 count = 5 * static_cast<HI_U32>(s32ChnNum);
    HI_U32 size;
    // Two more types, given as plain numbers, share the H.264 block size.
    if (enType == PT_H264 || enType == 230 || enType == 36) {
        const HI_U32 W = Align(w, 64), H = Align(h, 16);
        // Picture data plus a header area, times 3/2 for 4:2:0. For 1920 x 1080, W is 1920 and H
        // is 1088; 2088960 plus 16 * 544 is 2097664, and the block becomes 3146496 bytes, already
        // a multiple of 256.
        size = Align(3 * (W * H + (Align(W, 2048) / 128) * (H / 2)) / 2, 256);
    } else if (enType == PT_H265) {
        // H.265 rounds the height to 64 lines instead of 16: 720 lines count as 768, so 1280 x 720
        // needs 1483776 bytes.
        const HI_U32 W = Align(w, 64), H = Align(h, 64);
        size = 3 * (W * H + (Align(W, 2048) / 128) * (H / 2)) / 2;
    } else {
        // The remaining types have no header area: 1920 x 1080 gives 1088 * 1920 * 3 / 2 = 3133440
        // bytes.
        size = Align(h, 16) * Align(w, 64) * 3 / 2;
    }
    pstModVbConf->astCommPool[0].u32BlkSize = size;
    pstModVbConf->astCommPool[0].u32BlkCnt = count;
    if (enType == PT_H265) {
        // H.265 needs a second, smaller block beside each picture, hence the equal count. For 1920
        // x 1080 this is 71 * 123 * 16 = 139728, rounded up to 139776 bytes.
        pstModVbConf->astCommPool[1].u32BlkSize = Align(((h + 63) / 16) * ((w + 63) / 16) * 16, 256);
        pstModVbConf->astCommPool[1].u32BlkCnt = count;
    }
}

HI_S32 SAMPLE_COMM_VDEC_InitModCommVb(const VB_CONF_S* pstModVbConf) {
    // Drops a decoder pool left from an earlier call so that the new layout can be set. The result
    // is ignored, as there may be no such pool.
    HI_MPI_VB_ExitModCommPool(VB_UID_VDEC);
    HI_S32 s32Ret = HI_MPI_VB_SetModPoolConf(VB_UID_VDEC, pstModVbConf);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_RED("HI_MPI_VB_SetModPoolConf", s32Ret);
        return s32Ret;
    }
    s32Ret = HI_MPI_VB_InitModCommPool(VB_UID_VDEC);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_RED("HI_MPI_VB_InitModCommPool", s32Ret);
        return s32Ret;
    }
    return HI_SUCCESS;
}

// Starts channels 0 to s32ChnNum - 1, each with its own entry of pstAttr, so the array needs at
// least that many. A count of 0 does nothing and succeeds. A failure returns at once and leaves
// the channels started so far running.
HI_S32 SAMPLE_COMM_VDEC_Start(HI_S32 s32ChnNum, const VDEC_CHN_ATTR_S* pstAttr) {
    for (HI_S32 i = 0; i < s32ChnNum; ++i) {
        HI_S32 s32Ret = HI_MPI_VDEC_CreateChn(i, &pstAttr[i]);
        if (s32Ret != HI_SUCCESS) {
            HI35XX_RED_CHN("HI_MPI_VDEC_CreateChn", i, s32Ret);
            return s32Ret;
        }
        s32Ret = HI_MPI_VDEC_StartRecvStream(i);
        if (s32Ret != HI_SUCCESS) {
            HI35XX_RED_CHN("HI_MPI_VDEC_StartRecvStream", i, s32Ret);
            return s32Ret;
        }
    }
    return HI_SUCCESS;
}

// The counterpart of SAMPLE_COMM_VDEC_Start for the same count. It ends at the first failure, so
// the channels after the failing one are left as they were.
HI_S32 SAMPLE_COMM_VDEC_Stop(HI_S32 s32ChnNum) {
    for (HI_S32 i = 0; i < s32ChnNum; ++i) {
        HI_S32 s32Ret = HI_MPI_VDEC_StopRecvStream(i);
        if (s32Ret != HI_SUCCESS) {
            HI35XX_RED_CHN("HI_MPI_VDEC_StopRecvStream", i, s32Ret);
            return s32Ret;
        }
        s32Ret = HI_MPI_VDEC_DestroyChn(i);
        if (s32Ret != HI_SUCCESS) {
            HI35XX_RED_CHN("HI_MPI_VDEC_DestroyChn", i, s32Ret);
            return s32Ret;
        }
    }
    return HI_SUCCESS;
}

// The decoder is the source and the group's channel 0 the receiver. Unlike the encoder and output
// binds below, this returns the platform's own code.
HI_S32 SAMPLE_COMM_VDEC_BindVpss(VDEC_CHN VdChn, VPSS_GRP VpssGrp) {
    const MPP_CHN_S src = Chn(HI_ID_VDEC, 0, VdChn), dst = Chn(HI_ID_VPSS, VpssGrp, 0);
    const HI_S32 s32Ret = HI_MPI_SYS_Bind(&src, &dst);
    if (s32Ret != HI_SUCCESS)
        HI35XX_RED("HI_MPI_SYS_Bind", s32Ret);
    return s32Ret;
}

// Has to name the same pair as the bind, since an unbind is identified by both ends.
HI_S32 SAMPLE_COMM_VDEC_UnBindVpss(VDEC_CHN VdChn, VPSS_GRP VpssGrp) {
    const MPP_CHN_S src = Chn(HI_ID_VDEC, 0, VdChn), dst = Chn(HI_ID_VPSS, VpssGrp, 0);
    const HI_S32 s32Ret = HI_MPI_SYS_UnBind(&src, &dst);
    if (s32Ret != HI_SUCCESS)
        HI35XX_RED("HI_MPI_SYS_UnBind", s32Ret);
    return s32Ret;
}

namespace {

// A bind or unbind whose failure is one prefixed console line and -1.
HI_S32 BindStep(bool bind, const MPP_CHN_S& src, const MPP_CHN_S& dst, const char* func, int line) {
    // func and line are handed in by the wrapper, so the console line names the wrapper and not
    // this helper.
    const HI_S32 s32Ret = bind ? HI_MPI_SYS_Bind(&src, &dst) : HI_MPI_SYS_UnBind(&src, &dst);
    if (s32Ret != HI_SUCCESS) {
        printf("[%s]-%d: failed with %#x!\n", func, line, static_cast<unsigned>(s32Ret));
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

// A step whose failure is one prefixed "failed with" line and -1.
HI_S32 Step(HI_S32 s32Ret, const char* func, int line) {
    if (s32Ret != HI_SUCCESS) {
        printf("[%s]-%d: failed with %#x!\n", func, line, static_cast<unsigned>(s32Ret));
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

}  // namespace

// Returns from the function that uses it, and the platform's code survives only in the console
// line. The do-while makes it a single statement, which lets it stand as a loop body without
// braces.
#define SAMPLE_STEP(call)                                     \
    do {                                                      \
        if (Step((call), __FUNCTION__, __LINE__) != HI_SUCCESS) \
            return HI_FAILURE;                                \
    } while (0)

// The scaler channel is the source and the encoder the receiver; SAMPLE_COMM_VENC_UnBindVpss takes
// the same arguments to part them.
HI_S32 SAMPLE_COMM_VENC_BindVpss(VENC_CHN VeChn, VPSS_GRP VpssGrp, VPSS_CHN VpssChn) {
    return BindStep(true, Chn(HI_ID_VPSS, VpssGrp, VpssChn), Chn(HI_ID_VENC, 0, VeChn), __FUNCTION__, __LINE__);
}

HI_S32 SAMPLE_COMM_VENC_UnBindVpss(VENC_CHN VeChn, VPSS_GRP VpssGrp, VPSS_CHN VpssChn) {
    return BindStep(false, Chn(HI_ID_VPSS, VpssGrp, VpssChn), Chn(HI_ID_VENC, 0, VeChn), __FUNCTION__, __LINE__);
}

// Reception is stopped before the channel is destroyed. When the stop fails, the destroy is not
// tried.
HI_S32 SAMPLE_COMM_VENC_Stop(VENC_CHN VeChn) {
    HI_S32 s32Ret = HI_MPI_VENC_StopRecvPic(VeChn);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_VENC_StopRecvPic vechn[%d] failed with %#x!\n", VeChn, s32Ret);
        return HI_FAILURE;
    }
    s32Ret = HI_MPI_VENC_DestroyChn(VeChn);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_VENC_DestroyChn vechn[%d] failed with %#x!\n", VeChn, s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

// Searches the table from the top. For an unknown mode the three outputs are left unchanged, so
// the caller has to check the result before using them. The pointers are not checked for null.
HI_S32 SAMPLE_COMM_VO_GetWH(VO_INTF_SYNC_E enIntfSync, HI_U32* pu32W, HI_U32* pu32H, HI_U32* pu32Frm) {
    for (const Timing& t : kTimings) {
        if (t.sync == enIntfSync) {
            *pu32W = t.w;
            *pu32H = t.h;
            *pu32Frm = t.frm;
            return HI_SUCCESS;
        }
    }
    HI35XX_PRT("vo enIntfSync not support!\n");
    return HI_FAILURE;
}

// The interface and timing have to be set while the device is still off, so the attributes come
// before the enable.
HI_S32 SAMPLE_COMM_VO_StartDev(VO_DEV VoDev, const VO_PUB_ATTR_S* pstPubAttr) {
    SAMPLE_STEP(HI_MPI_VO_SetPubAttr(VoDev, pstPubAttr));
    SAMPLE_STEP(HI_MPI_VO_Enable(VoDev));
    return HI_SUCCESS;
}

HI_S32 SAMPLE_COMM_VO_StopDev(VO_DEV VoDev) {
    SAMPLE_STEP(HI_MPI_VO_Disable(VoDev));
    return HI_SUCCESS;
}

// As with the device, the layer's attributes come first and the enable second.
HI_S32 SAMPLE_COMM_VO_StartLayer(VO_LAYER VoLayer, const VO_VIDEO_LAYER_ATTR_S* pstLayerAttr) {
    SAMPLE_STEP(HI_MPI_VO_SetVideoLayerAttr(VoLayer, pstLayerAttr));
    SAMPLE_STEP(HI_MPI_VO_EnableVideoLayer(VoLayer));
    return HI_SUCCESS;
}

HI_S32 SAMPLE_COMM_VO_StopLayer(VO_LAYER VoLayer) {
    SAMPLE_STEP(HI_MPI_VO_DisableVideoLayer(VoLayer));
    return HI_SUCCESS;
}

// The layer number goes into the device field of the receiving end, and the unbind below has to
// use the same layer and channel.
HI_S32 SAMPLE_COMM_VO_BindVpss(VO_LAYER VoLayer, VO_CHN VoChn, VPSS_GRP VpssGrp, VPSS_CHN VpssChn) {
    return BindStep(true, Chn(HI_ID_VPSS, VpssGrp, VpssChn), Chn(HI_ID_VO, VoLayer, VoChn), __FUNCTION__, __LINE__);
}

HI_S32 SAMPLE_COMM_VO_UnBindVpss(VO_LAYER VoLayer, VO_CHN VoChn, VPSS_GRP VpssGrp, VPSS_CHN VpssChn) {
    return BindStep(false, Chn(HI_ID_VPSS, VpssGrp, VpssChn), Chn(HI_ID_VO, VoLayer, VoChn), __FUNCTION__,
                    __LINE__);
}

// The write-back source is set by a call of its own, not by a system bind, so there is no matching
// unbind here.
HI_S32 SAMPLE_COMM_WBC_BindVo(VO_WBC VoWbc, const VO_WBC_SOURCE_S* pstWbcSource) {
    SAMPLE_STEP(HI_MPI_VO_SetWbcSource(VoWbc, pstWbcSource));
    return HI_SUCCESS;
}

// Takes HDMI down from the inside out: output, handle, then the module. The results are not looked
// at, so this returns success even when HDMI was never started.
HI_S32 SAMPLE_COMM_VO_HdmiStop(HI_VOID) {
    HI_MPI_HDMI_Stop(HI_HDMI_ID_0);
    HI_MPI_HDMI_Close(HI_HDMI_ID_0);
    HI_MPI_HDMI_DeInit();
    return HI_SUCCESS;
}

// Stops groups 0 to s32GrpCnt - 1: each is stopped, loses its channels and is then destroyed. With
// 2 groups and 3 channels, group 0 disables channels 0 to 2 and group 1 only channel 0. The first
// failure leaves the remaining groups untouched.
HI_S32 SAMPLE_COMM_VPSS_Stop(HI_S32 s32GrpCnt, HI_S32 s32ChnCnt) {
    if (s32GrpCnt < 1)
        return HI_SUCCESS;
    for (VPSS_GRP g = 0; g < s32GrpCnt; ++g) {
        SAMPLE_STEP(HI_MPI_VPSS_StopGrp(g));
        const HI_S32 chns = g == 1 ? 1 : s32ChnCnt;  // group 1 has channel 0 only
        for (VPSS_CHN c = 0; c < chns; ++c)
            SAMPLE_STEP(HI_MPI_VPSS_DisableChn(g, c));
        SAMPLE_STEP(HI_MPI_VPSS_DestroyGrp(g));
    }
    return HI_SUCCESS;
}

// Sets up and enables the input device, then for each channel from 0 up the channel itself,
// resampling if wanted and voice processing if wanted. A failure returns the platform's code
// without undoing the earlier steps.
HI_S32 SAMPLE_COMM_AUDIO_StartAi(AUDIO_DEV AiDevId, HI_S32 s32AiChnCnt, AIO_ATTR_S* pstAioAttr,
                                 AUDIO_SAMPLE_RATE_E enOutSampleRate, HI_BOOL bResampleEn, HI_VOID* pstVqeAttr,
                                 HI_U32 u32VqeType) {
    // A clock channel count of 0 is replaced by 16 in the caller's own structure, so the caller
    // sees the change afterwards.
    if (pstAioAttr->u32ClkChnCnt == 0)
        pstAioAttr->u32ClkChnCnt = 16;
    HI_S32 s32Ret = HI_MPI_AI_SetPubAttr(AiDevId, pstAioAttr);
    if (s32Ret != HI_SUCCESS) {
        printf("%s: HI_MPI_AI_SetPubAttr(%d) failed with %#x\n", __FUNCTION__, AiDevId, s32Ret);
        return s32Ret;
    }
    s32Ret = HI_MPI_AI_Enable(AiDevId);
    if (s32Ret != HI_SUCCESS) {
        printf("%s: HI_MPI_AI_Enable(%d) failed with %#x\n", __FUNCTION__, AiDevId, s32Ret);
        return s32Ret;
    }
    for (AI_CHN i = 0; i < s32AiChnCnt; ++i) {
        s32Ret = HI_MPI_AI_EnableChn(AiDevId, i);
        if (s32Ret != HI_SUCCESS) {
            printf("%s: HI_MPI_AI_EnableChn(%d,%d) failed with %#x\n", __FUNCTION__, AiDevId, i, s32Ret);
            return s32Ret;
        }
        // Resampling is a setting of an enabled channel, so it follows HI_MPI_AI_EnableChn.
        if (bResampleEn == HI_TRUE) {
            s32Ret = HI_MPI_AI_EnableReSmp(AiDevId, i, enOutSampleRate);
            if (s32Ret != HI_SUCCESS) {
                printf("%s: HI_MPI_AI_EnableReSmp(%d,%d) failed with %#x\n", __FUNCTION__, AiDevId, i, s32Ret);
                return s32Ret;
            }
        }
        // Voice processing needs both a configuration and a type other than 0. Type 1 is the only
        // one handled; others become HI_FAILURE without a platform call and go through the same
        // error line.
        if (pstVqeAttr && u32VqeType) {
            // The third and fourth arguments name the output that serves as echo reference: device
            // 0, with the same channel number as the input.
            s32Ret = u32VqeType == 1
                         ? HI_MPI_AI_SetVqeAttr(AiDevId, i, 0, i, static_cast<const AI_VQE_CONFIG_S*>(pstVqeAttr))
                         : HI_FAILURE;
            if (s32Ret != HI_SUCCESS) {
                printf("%s: HI_MPI_AI_SetVqeAttr(%d,%d) failed with %#x\n", __FUNCTION__, AiDevId, i, s32Ret);
                return s32Ret;
            }
            // The configuration has to be in place before processing is switched on.
            s32Ret = HI_MPI_AI_EnableVqe(AiDevId, i);
            if (s32Ret != HI_SUCCESS) {
                printf("%s: HI_MPI_AI_EnableVqe(%d,%d) failed with %#x\n", __FUNCTION__, AiDevId, i, s32Ret);
                return s32Ret;
            }
        }
    }
    return HI_SUCCESS;
}

namespace {

// Prints where a stop failed and hands the code back, so that the callers can log and return in
// one statement. The code itself is not printed.
HI_S32 Failed(HI_S32 s32Ret, const char* func, int line) {
    printf("[Func]:%s [Line]:%d [Info]:%s\n", func, line, "failed");
    return s32Ret;
}

}  // namespace

// Undoes SAMPLE_COMM_AUDIO_StartAi in reverse, the device going last once its channels are off.
// The count and both flags have to match those of the start.
HI_S32 SAMPLE_COMM_AUDIO_StopAi(AUDIO_DEV AiDevId, HI_S32 s32AiChnCnt, HI_BOOL bResampleEn, HI_BOOL bVqeEn) {
    HI_S32 s32Ret;
    for (AI_CHN i = 0; i < s32AiChnCnt; ++i) {
        // The flag is tested first, so the platform is called, and s32Ret assigned, only when
        // resampling was in use.
        if (bResampleEn == HI_TRUE && (s32Ret = HI_MPI_AI_DisableReSmp(AiDevId, i)) != HI_SUCCESS)
            return Failed(s32Ret, __FUNCTION__, __LINE__);
        if (bVqeEn == HI_TRUE && (s32Ret = HI_MPI_AI_DisableVqe(AiDevId, i)) != HI_SUCCESS)
            return Failed(s32Ret, __FUNCTION__, __LINE__);
        if ((s32Ret = HI_MPI_AI_DisableChn(AiDevId, i)) != HI_SUCCESS)
            return Failed(s32Ret, __FUNCTION__, __LINE__);
    }
    if ((s32Ret = HI_MPI_AI_Disable(AiDevId)) != HI_SUCCESS)
        return Failed(s32Ret, __FUNCTION__, __LINE__);
    return HI_SUCCESS;
}

// Same sequence as SAMPLE_COMM_AUDIO_StartAi, for the output side. Device, channel and resampling
// failures return HI_FAILURE, while voice processing failures return the platform's code.
HI_S32 SAMPLE_COMM_AUDIO_StartAo(AUDIO_DEV AoDevId, HI_S32 s32AoChnCnt, AIO_ATTR_S* pstAioAttr,
                                 AUDIO_SAMPLE_RATE_E enInSampleRate, HI_BOOL bResampleEn, HI_VOID* pstVqeAttr,
                                 HI_U32 u32VqeType) {
    // Here too the default of 16 is written into the caller's structure.
    if (pstAioAttr->u32ClkChnCnt == 0)
        pstAioAttr->u32ClkChnCnt = 16;
    HI_S32 s32Ret = HI_MPI_AO_SetPubAttr(AoDevId, pstAioAttr);
    if (s32Ret != HI_SUCCESS) {
        printf("%s: HI_MPI_AO_SetPubAttr(%d) failed with %#x!\n", __FUNCTION__, AoDevId, s32Ret);
        return HI_FAILURE;
    }
    s32Ret = HI_MPI_AO_Enable(AoDevId);
    if (s32Ret != HI_SUCCESS) {
        printf("%s: HI_MPI_AO_Enable(%d) failed with %#x!\n", __FUNCTION__, AoDevId, s32Ret);
        return HI_FAILURE;
    }
    for (AO_CHN i = 0; i < s32AoChnCnt; ++i) {
        s32Ret = HI_MPI_AO_EnableChn(AoDevId, i);
        if (s32Ret != HI_SUCCESS) {
            printf("%s: HI_MPI_AO_EnableChn(%d) failed with %#x!\n", __FUNCTION__, i, s32Ret);
            return HI_FAILURE;
        }
        if (bResampleEn == HI_TRUE) {
            // Resampling left on by an earlier run is switched off before the new rate is set. If
            // that fails, the enable is skipped and the failure is reported by the same line.
            s32Ret = HI_MPI_AO_DisableReSmp(AoDevId, i);
            if (s32Ret == HI_SUCCESS)
                s32Ret = HI_MPI_AO_EnableReSmp(AoDevId, i, enInSampleRate);
            if (s32Ret != HI_SUCCESS) {
                printf("%s: HI_MPI_AO_EnableReSmp(%d,%d) failed with %#x!\n", __FUNCTION__, AoDevId, i, s32Ret);
                return HI_FAILURE;
            }
        }
        // The same rule as for the input; the output call takes no echo reference.
        if (pstVqeAttr && u32VqeType) {
            s32Ret = u32VqeType == 1 ? HI_MPI_AO_SetVqeAttr(AoDevId, i, static_cast<const AO_VQE_CONFIG_S*>(pstVqeAttr))
                                     : HI_FAILURE;
            if (s32Ret != HI_SUCCESS) {
                printf("%s: SetAoVqe%d(%d,%d) failed with %#x\n", __FUNCTION__, u32VqeType, AoDevId, i, s32Ret);
                return s32Ret;
            }
            s32Ret = HI_MPI_AO_EnableVqe(AoDevId, i);
            if (s32Ret != HI_SUCCESS) {
                printf("%s: HI_MPI_AI_EnableVqe(%d,%d) failed with %#x\n", __FUNCTION__, AoDevId, i, s32Ret);
                return s32Ret;
            }
        }
    }
    return HI_SUCCESS;
}

// Takes each channel's extras off before the channel, and the device last. The flags have to match
// those given to SAMPLE_COMM_AUDIO_StartAo, and the first failure ends the call with the
// platform's code.
HI_S32 SAMPLE_COMM_AUDIO_StopAo(AUDIO_DEV AoDevId, HI_S32 s32AoChnCnt, HI_BOOL bResampleEn, HI_BOOL bVqeEn) {
    HI_S32 s32Ret;
    for (AO_CHN i = 0; i < s32AoChnCnt; ++i) {
        if (bResampleEn == HI_TRUE && (s32Ret = HI_MPI_AO_DisableReSmp(AoDevId, i)) != HI_SUCCESS) {
            printf("%s: HI_MPI_AO_DisableReSmp failed with %#x!\n", __FUNCTION__, s32Ret);
            return s32Ret;
        }
        if (bVqeEn == HI_TRUE && (s32Ret = HI_MPI_AO_DisableVqe(AoDevId, i)) != HI_SUCCESS)
            return Failed(s32Ret, __FUNCTION__, __LINE__);
        if ((s32Ret = HI_MPI_AO_DisableChn(AoDevId, i)) != HI_SUCCESS) {
            printf("%s: HI_MPI_AO_DisableChn failed with %#x!\n", __FUNCTION__, s32Ret);
            return s32Ret;
        }
    }
    if ((s32Ret = HI_MPI_AO_Disable(AoDevId)) != HI_SUCCESS) {
        printf("%s: HI_MPI_AO_Disable failed with %#x!\n", __FUNCTION__, s32Ret);
        return s32Ret;
    }
    return HI_SUCCESS;
}

// Routes captured sound straight to an output channel inside the platform, without a copy by the
// program. Nothing is printed on failure; the caller gets the code.
HI_S32 SAMPLE_COMM_AUDIO_AoBindAi(AUDIO_DEV AiDev, AI_CHN AiChn, AUDIO_DEV AoDev, AO_CHN AoChn) {
    const MPP_CHN_S src = Chn(HI_ID_AI, AiDev, AiChn), dst = Chn(HI_ID_AO, AoDev, AoChn);
    return HI_MPI_SYS_Bind(&src, &dst);
}

HI_S32 SAMPLE_COMM_AUDIO_AoUnbindAi(AUDIO_DEV AiDev, AI_CHN AiChn, AUDIO_DEV AoDev, AO_CHN AoChn) {
    const MPP_CHN_S src = Chn(HI_ID_AI, AiDev, AiChn), dst = Chn(HI_ID_AO, AoDev, AoChn);
    return HI_MPI_SYS_UnBind(&src, &dst);
}

// The capture stop of both programs' helper layers.
HI_S32 HI35xx_COMM_VI_Stop(VI_DEV ViDev, VI_CHN ViChn) {
    // The channel goes before the device that feeds it. If it cannot be disabled, the device stays
    // enabled.
    HI_S32 s32Ret = HI_MPI_VI_DisableChn(ViChn);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_VI_DisableChn failed with %#x\n", s32Ret);
        return HI_FAILURE;
    }
    s32Ret = HI_MPI_VI_DisableDev(ViDev);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_VI_DisableDev failed with %#x\n", s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

// Writes one 32-bit register at a physical address by mapping its four bytes for the length of the
// call.
HI_S32 SAMPLE_SYS_SetReg(HI_U32 u32Addr, HI_U32 u32Value) {
    // volatile keeps the compiler from dropping or moving the register access.
    auto* p = static_cast<volatile HI_U32*>(HI_MPI_SYS_Mmap(u32Addr, 4));
    if (!p)
        return HI_FAILURE;
    *p = u32Value;
    // The unmap takes a plain pointer, hence the cast. Its result is returned, so a failure here
    // comes after the value has been written.
    return HI_MPI_SYS_Munmap(const_cast<HI_U32*>(p), 4);
}

HI_S32 SAMPLE_SYS_GetReg(HI_U32 u32Addr, HI_U32* pu32Value) {
    // Checked before the mapping, so there is nothing to unmap on this way out.
    if (!pu32Value)
        return HI_ERR_SYS_NULL_PTR;
    auto* p = static_cast<volatile HI_U32*>(HI_MPI_SYS_Mmap(u32Addr, 4));
    if (!p)
        return HI_FAILURE;
    *pu32Value = *p;
    // The value has been stored by now, even when the unmap fails and its code is returned.
    return HI_MPI_SYS_Munmap(const_cast<HI_U32*>(p), 4);
}
