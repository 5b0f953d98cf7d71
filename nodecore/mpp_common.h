// The sample layer of avnode (and capnode): single steps of the media
// platform with one console line per failure.
#pragma once

#include "mpp.h"

HI_S32 SAMPLE_COMM_SYS_Init(VB_CONF_S* pstVbConf);
HI_S32 SAMPLE_COMM_SYS_Exit(HI_VOID);

HI_VOID SAMPLE_COMM_VDEC_ModCommPoolConf(VB_CONF_S* pstModVbConf, PAYLOAD_TYPE_E enType, const SIZE_S* pstSize,
                                         HI_S32 s32ChnNum);
HI_S32 SAMPLE_COMM_VDEC_InitModCommVb(const VB_CONF_S* pstModVbConf);
HI_S32 SAMPLE_COMM_VDEC_Start(HI_S32 s32ChnNum, const VDEC_CHN_ATTR_S* pstAttr);
HI_S32 SAMPLE_COMM_VDEC_Stop(HI_S32 s32ChnNum);
HI_S32 SAMPLE_COMM_VDEC_BindVpss(VDEC_CHN VdChn, VPSS_GRP VpssGrp);
HI_S32 SAMPLE_COMM_VDEC_UnBindVpss(VDEC_CHN VdChn, VPSS_GRP VpssGrp);

HI_S32 SAMPLE_COMM_VENC_BindVpss(VENC_CHN VeChn, VPSS_GRP VpssGrp, VPSS_CHN VpssChn);
HI_S32 SAMPLE_COMM_VENC_UnBindVpss(VENC_CHN VeChn, VPSS_GRP VpssGrp, VPSS_CHN VpssChn);
HI_S32 SAMPLE_COMM_VENC_Stop(VENC_CHN VeChn);

// Size and display rate of a standard timing (and of USER, 720 x 576 at 25).
HI_S32 SAMPLE_COMM_VO_GetWH(VO_INTF_SYNC_E enIntfSync, HI_U32* pu32W, HI_U32* pu32H, HI_U32* pu32Frm);
HI_S32 SAMPLE_COMM_VO_StartDev(VO_DEV VoDev, const VO_PUB_ATTR_S* pstPubAttr);
HI_S32 SAMPLE_COMM_VO_StopDev(VO_DEV VoDev);
HI_S32 SAMPLE_COMM_VO_StartLayer(VO_LAYER VoLayer, const VO_VIDEO_LAYER_ATTR_S* pstLayerAttr);
HI_S32 SAMPLE_COMM_VO_StopLayer(VO_LAYER VoLayer);
HI_S32 SAMPLE_COMM_VO_BindVpss(VO_LAYER VoLayer, VO_CHN VoChn, VPSS_GRP VpssGrp, VPSS_CHN VpssChn);
HI_S32 SAMPLE_COMM_VO_UnBindVpss(VO_LAYER VoLayer, VO_CHN VoChn, VPSS_GRP VpssGrp, VPSS_CHN VpssChn);
HI_S32 SAMPLE_COMM_WBC_BindVo(VO_WBC VoWbc, const VO_WBC_SOURCE_S* pstWbcSource);
HI_S32 SAMPLE_COMM_VO_HdmiStop(HI_VOID);

HI_S32 SAMPLE_COMM_VPSS_Stop(HI_S32 s32GrpCnt, HI_S32 s32ChnCnt);

// Voice quality: pstVqeAttr points at an AI_VQE_CONFIG_S (AO_VQE_CONFIG_S for
// output) when u32VqeType is 1; other types are refused.
HI_S32 SAMPLE_COMM_AUDIO_StartAi(AUDIO_DEV AiDevId, HI_S32 s32AiChnCnt, AIO_ATTR_S* pstAioAttr,
                                 AUDIO_SAMPLE_RATE_E enOutSampleRate, HI_BOOL bResampleEn, HI_VOID* pstVqeAttr,
                                 HI_U32 u32VqeType);
HI_S32 SAMPLE_COMM_AUDIO_StopAi(AUDIO_DEV AiDevId, HI_S32 s32AiChnCnt, HI_BOOL bResampleEn, HI_BOOL bVqeEn);
HI_S32 SAMPLE_COMM_AUDIO_StartAo(AUDIO_DEV AoDevId, HI_S32 s32AoChnCnt, AIO_ATTR_S* pstAioAttr,
                                 AUDIO_SAMPLE_RATE_E enInSampleRate, HI_BOOL bResampleEn, HI_VOID* pstVqeAttr,
                                 HI_U32 u32VqeType);
HI_S32 SAMPLE_COMM_AUDIO_StopAo(AUDIO_DEV AoDevId, HI_S32 s32AoChnCnt, HI_BOOL bResampleEn, HI_BOOL bVqeEn);
HI_S32 SAMPLE_COMM_AUDIO_AoBindAi(AUDIO_DEV AiDev, AI_CHN AiChn, AUDIO_DEV AoDev, AO_CHN AoChn);
HI_S32 SAMPLE_COMM_AUDIO_AoUnbindAi(AUDIO_DEV AiDev, AI_CHN AiChn, AUDIO_DEV AoDev, AO_CHN AoChn);

// Capture channel, then device, disabled (named as the helper layers of both
// programs name it).
HI_S32 HI35xx_COMM_VI_Stop(VI_DEV ViDev, VI_CHN ViChn);

// 32-bit register access at a physical address through the system mmap.
HI_S32 SAMPLE_SYS_SetReg(HI_U32 u32Addr, HI_U32 u32Value);
HI_S32 SAMPLE_SYS_GetReg(HI_U32 u32Addr, HI_U32* pu32Value);
