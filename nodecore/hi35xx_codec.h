// The decoder and encoder channel wrappers of avnode's helper layer, which
// the USB camera streaming (rtsppush's HiUVC) uses too: decoder channel
// attributes, start, stop and resize; the encoder parameter record, encoder
// start, JPEG size and quality. (capnode's encoders take attributes of their
// own: capnode/hi35xx_comm_fun.h.)
#pragma once

#include "mpp.h"

// ---- Encoder parameters --------------------------------------------------------
// The parameters of one encoder channel (13 words).
typedef struct hiVENC_INFO_S {
    HI_U32 u32Payload;     // 96 H.264, 265 H.265, 26 JPEG, 1002 MJPEG
    HI_U32 u32RcMode;      // 0 CBR, 1 VBR, 2 AVBR, 3 fixed QP
    HI_U32 u32MaxWidth;    // source / maximum picture size
    HI_U32 u32MaxHeight;
    HI_U32 u32Width;       // encoded picture size
    HI_U32 u32Height;
    HI_U32 u32Profile;     // H.264 only
    HI_U32 u32Gop;
    HI_U32 u32BitRate;     // kbit/s (maximum for VBR and AVBR)
    HI_U32 u32Quality;     // the caller's own word
    HI_U32 u32SrcFrmRate;
    HI_U32 u32DstFrmRate;
    HI_U32 u32SameInput;   // the caller's last word
} VENC_INFO_S;

// ---- Decoder ---------------------------------------------------------------------
// The attributes both programs' decoder channels share: the type, a buffer
// of 3 bytes a pixel, priority 1 and the picture size; for H.264, H.265 (and
// the other video type when not 0) the reference frames and the video mode,
// for JPEG and MJPEG frame mode and 4:2:0. The rest is left as it is.
void HI35xx_VdecAttrFill(VDEC_CHN_ATTR_S* pstAttr, PAYLOAD_TYPE_E enType, const SIZE_S* pstSize,
                         VIDEO_MODE_E enVideoMode, HI_U32 u32RefFrames, HI_S32 s32OtherVideoType);
// avnode's: 5 reference frames, B frames for H.265.
HI_S32 HI35xx_COMM_VDEC_ChnAttr(VDEC_CHN_ATTR_S* pstAttr, PAYLOAD_TYPE_E enType, const SIZE_S* pstSize,
                                VIDEO_MODE_E enVideoMode);
HI_S32 HI35xx_COMM_VDEC_Start(VDEC_CHN VdChn, const VDEC_CHN_ATTR_S* pstAttr, ROTATE_E enRotate);
HI_S32 HI35xx_COMM_VDEC_Stop(VDEC_CHN VdChn);
HI_S32 HI35xx_COMM_VDEC_Resize(VDEC_CHN VdChn, HI_U32 u32Width, HI_U32 u32Height);

// ---- Encoder ---------------------------------------------------------------------
HI_S32 HI35xx_COMM_VENC_Attr(VENC_INFO_S* pstInfo, PAYLOAD_TYPE_E enType, HI_U32 u32MaxWidth, HI_U32 u32MaxHeight,
                             HI_U32 u32Width, HI_U32 u32Height, HI_U32 u32SrcFrmRate, HI_U32 u32DstFrmRate,
                             HI_U32 u32Gop, HI_U32 u32Profile, HI_U32 u32RcMode, HI_U32 u32BitRate, HI_U32 u32Last);
HI_S32 HI35xx_COMM_VENC_Start(VENC_CHN VeChn, PAYLOAD_TYPE_E enType, HI_U32 u32MaxWidth, HI_U32 u32MaxHeight,
                              HI_U32 u32Width, HI_U32 u32Height, HI_U32 u32RcMode, HI_U32 u32Profile, HI_U32 u32Gop,
                              HI_U32 u32BitRate, HI_U32 u32SrcFrmRate, HI_U32 u32DstFrmRate, HI_U32 u32MinQp,
                              HI_U32 u32MaxQp, HI_U32 u32MinIQp, HI_U32 u32IQp, HI_U32 u32PQp, HI_U32 u32BQp);
HI_S32 HI35xx_COMM_VENC_SetJpegSize(VENC_CHN VeChn, HI_U32 u32Width, HI_U32 u32Height);
HI_S32 HI35xx_COMM_VENC_SetJpegQuality(VENC_CHN VeChn, HI_U32 u32Quality);
