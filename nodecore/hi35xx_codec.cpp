// Decoder and encoder channel wrappers: attributes, start, stop and resize
// of a decoder channel; attributes, start, JPEG size and quality of an
// encoder channel.
#include "hi35xx_codec.h"

#include <cstring>

#include "hi35xx_log.h"

void HI35xx_VdecAttrFill(VDEC_CHN_ATTR_S* pstAttr, PAYLOAD_TYPE_E enType, const SIZE_S* pstSize,
                         VIDEO_MODE_E enVideoMode, HI_U32 u32RefFrames, HI_S32 s32OtherVideoType) {
    pstAttr->enType = enType;
    // The size is in bytes: 1920 x 1080 gives 6220800.
    pstAttr->u32BufSize = pstSize->u32Width * pstSize->u32Height * 3;
    pstAttr->u32Priority = 1;
    pstAttr->u32PicWidth = pstSize->u32Width;
    pstAttr->u32PicHeight = pstSize->u32Height;
    // The extra type arrives as a plain number, so both sides are compared as integers. The test
    // against 0 keeps "no extra type" from matching a payload type whose value is 0.
    const HI_S32 type = static_cast<HI_S32>(enType);
    if (enType == PT_H264 || enType == PT_H265 || (s32OtherVideoType != 0 && type == s32OtherVideoType)) {
        pstAttr->stVdecVideoAttr.u32RefFrameNum = u32RefFrames;
        pstAttr->stVdecVideoAttr.enMode = enVideoMode;
    } else if (enType == PT_JPEG || enType == PT_MJPEG) {
        pstAttr->stVdecJpegAttr.enMode = VIDEO_MODE_FRAME;
        pstAttr->stVdecJpegAttr.enJpegFormat = JPG_COLOR_FMT_YCBCR420;
    }
}

HI_S32 HI35xx_COMM_VDEC_ChnAttr(VDEC_CHN_ATTR_S* pstAttr, PAYLOAD_TYPE_E enType, const SIZE_S* pstSize,
                                VIDEO_MODE_E enVideoMode) {
    // Passes 0 as the other type, so a payload outside H.264, H.265, JPEG and MJPEG gets the
    // common fields only.
    HI35xx_VdecAttrFill(pstAttr, enType, pstSize, enVideoMode, 5, 0);
    // HI35xx_VdecAttrFill does not touch the B frame switch, so it is written here for both video
    // types; for JPEG and MJPEG it keeps what the caller had.
    if (enType == PT_H264 || enType == PT_H265)
        pstAttr->stVdecVideoAttr.s32SupportBFrame = enType == PT_H265 ? 1 : 0;
    return HI_SUCCESS;
}

// Creates the channel, sets its rotation and only then lets it take stream data. The first failing
// step ends the call, and the steps before it are not undone.
HI_S32 HI35xx_COMM_VDEC_Start(VDEC_CHN VdChn, const VDEC_CHN_ATTR_S* pstAttr, ROTATE_E enRotate) {
    HI_S32 s32Ret = HI_MPI_VDEC_CreateChn(VdChn, pstAttr);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_RED_CHN("HI_MPI_VDEC_CreateChn", VdChn, s32Ret);
        return s32Ret;
    }
    // Without rotation the call is skipped, as a channel that was just created has none.
    if (enRotate != ROTATE_NONE) {
        s32Ret = HI_MPI_VDEC_SetRotate(VdChn, enRotate);
        if (s32Ret != HI_SUCCESS) {
            HI35XX_LOG(ELOG_LVL_ERROR, "HI_MPI_VDEC_SetRotate(chn:%d) failed with %#x!", VdChn, s32Ret);
            // The platform code goes to the log only; the caller sees the general failure, while
            // the other two steps return their own codes.
            return HI_FAILURE;
        }
    }
    s32Ret = HI_MPI_VDEC_StartRecvStream(VdChn);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_RED_CHN("HI_MPI_VDEC_StartRecvStream", VdChn, s32Ret);
        return s32Ret;
    }
    return HI_SUCCESS;
}

// Reception ends before the channel is destroyed. If the first step fails, the channel still
// exists when this returns.
HI_S32 HI35xx_COMM_VDEC_Stop(VDEC_CHN VdChn) {
    HI_S32 s32Ret = HI_MPI_VDEC_StopRecvStream(VdChn);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_RED_CHN("HI_MPI_VDEC_StopRecvStream", VdChn, s32Ret);
        return s32Ret;
    }
    s32Ret = HI_MPI_VDEC_DestroyChn(VdChn);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_RED_CHN("HI_MPI_VDEC_DestroyChn", VdChn, s32Ret);
        return s32Ret;
    }
    return HI_SUCCESS;
}

// Changes the picture size by destroying the channel and creating it again under the same number.
// Type, video mode, reference frames and rotation are carried over from the old channel; size,
// buffer and priority are set anew.
HI_S32 HI35xx_COMM_VDEC_Resize(VDEC_CHN VdChn, HI_U32 u32Width, HI_U32 u32Height) {
    VDEC_CHN_ATTR_S stAttr;
    ROTATE_E enRotate = ROTATE_NONE;
    // Attributes and rotation have to be read before the stop, because they go away with the
    // channel. A failed read returns while the old channel is still running.
    HI_S32 s32Ret = HI_MPI_VDEC_GetChnAttr(VdChn, &stAttr);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_RED_CHN("HI_MPI_VDEC_GetChnAttr", VdChn, s32Ret);
        return s32Ret;
    }
    s32Ret = HI_MPI_VDEC_GetRotate(VdChn, &enRotate);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_RED_CHN("HI_MPI_VDEC_GetRotate", VdChn, s32Ret);
        return s32Ret;
    }
    s32Ret = HI35xx_COMM_VDEC_Stop(VdChn);
    if (s32Ret != HI_SUCCESS)
        return s32Ret;
    stAttr.u32PicWidth = u32Width;
    stAttr.u32PicHeight = u32Height;
    // The same 3 bytes a pixel as in HI35xx_VdecAttrFill, so the two formulas have to change
    // together. 1280 x 720 gives 2764800.
    stAttr.u32BufSize = u32Width * u32Height * 3;
    stAttr.u32Priority = 1;
    return HI35xx_COMM_VDEC_Start(VdChn, &stAttr, enRotate);
}

// ---- Encoder ---------------------------------------------------------------------

HI_S32 HI35xx_COMM_VENC_Attr(VENC_INFO_S* pstInfo, PAYLOAD_TYPE_E enType, HI_U32 u32MaxWidth, HI_U32 u32MaxHeight,
                             HI_U32 u32Width, HI_U32 u32Height, HI_U32 u32SrcFrmRate, HI_U32 u32DstFrmRate,
                             HI_U32 u32Gop, HI_U32 u32Profile, HI_U32 u32RcMode, HI_U32 u32BitRate, HI_U32 u32Last) {
    // Copies the arguments into the record without checking them. u32Quality is the one field not
    // written, so it keeps the caller's value. The parameter order differs from the field order
    // and from HI35xx_COMM_VENC_Start, and as the numbers share one type, a swap compiles
    // silently.
    pstInfo->u32Payload = static_cast<HI_U32>(enType);
    pstInfo->u32RcMode = u32RcMode;
    pstInfo->u32MaxWidth = u32MaxWidth;
    pstInfo->u32MaxHeight = u32MaxHeight;
    pstInfo->u32Width = u32Width;
    pstInfo->u32Height = u32Height;
    pstInfo->u32Profile = u32Profile;
    pstInfo->u32Gop = u32Gop;
    pstInfo->u32BitRate = u32BitRate;
    pstInfo->u32SrcFrmRate = u32SrcFrmRate;
    pstInfo->u32DstFrmRate = u32DstFrmRate;
    pstInfo->u32SameInput = u32Last;
    return HI_SUCCESS;
}

// Builds the channel attributes for the chosen codec, then creates the channel and starts it
// receiving pictures. Bad selectors and unsupported types are turned away before a channel exists.
HI_S32 HI35xx_COMM_VENC_Start(VENC_CHN VeChn, PAYLOAD_TYPE_E enType, HI_U32 u32MaxWidth, HI_U32 u32MaxHeight,
                              HI_U32 u32Width, HI_U32 u32Height, HI_U32 u32RcMode, HI_U32 u32Profile, HI_U32 u32Gop,
                              HI_U32 u32BitRate, HI_U32 u32SrcFrmRate, HI_U32 u32DstFrmRate, HI_U32 u32MinQp,
                              HI_U32 u32MaxQp, HI_U32 u32MinIQp, HI_U32 u32IQp, HI_U32 u32PQp, HI_U32 u32BQp) {
    VENC_CHN_ATTR_S stAttr;
    // The branches below fill only the members their codec and rate control use; the rest goes to
    // the platform as zero.
    memset(&stAttr, 0, sizeof stAttr);
    if (enType == PT_H264 || enType == PT_H265) {
        // The rate-control mode values of H.264, and of H.265, by selector.
        static const VENC_RC_MODE_E kH264[] = {VENC_RC_MODE_H264CBR, VENC_RC_MODE_H264VBR, VENC_RC_MODE_H264AVBR,
                                               VENC_RC_MODE_H264FIXQP};
        // Both tables and the switch below follow one order: 0 CBR, 1 VBR, 2 AVBR, 3 fixed QP. A
        // new mode has to be added to all three and to the range check.
        static const VENC_RC_MODE_E kH265[] = {VENC_RC_MODE_H265CBR, VENC_RC_MODE_H265VBR, VENC_RC_MODE_H265AVBR,
                                               VENC_RC_MODE_H265FIXQP};
        // Keeps the selector inside the four table entries; being unsigned, it needs no lower
        // bound.
        if (u32RcMode > 3)
            return HI_FAILURE;
        // One reference serves both codecs, which compiles only while the H.264 and H.265 members
        // share a type.
        VENC_ATTR_H264_S& v = enType == PT_H264 ? stAttr.stVeAttr.stAttrH264e : stAttr.stVeAttr.stAttrH265e;
        stAttr.stVeAttr.enType = enType;
        v.u32MaxPicWidth = u32MaxWidth;
        v.u32MaxPicHeight = u32MaxHeight;
        // Sized by the maximum picture, not the encoded one, at 2 bytes a pixel: 1920 x 1080 gives
        // 4147200.
        v.u32BufSize = u32MaxWidth * u32MaxHeight * 2;
        // H.265 gets profile 0 whatever the caller passed.
        v.u32Profile = enType == PT_H264 ? u32Profile : 0;
        v.bByFrame = HI_TRUE;
        v.u32PicWidth = u32Width;
        v.u32PicHeight = u32Height;
        VENC_RC_ATTR_S& rc = stAttr.stRcAttr;
        rc.enRcMode = (enType == PT_H264 ? kH264 : kH265)[u32RcMode];
        switch (u32RcMode) {
        case 0:
            rc.stAttrCbr = VENC_ATTR_CBR_S{u32Gop, 1, u32SrcFrmRate, u32DstFrmRate, u32BitRate, 1};
            break;
        case 1:
            // The values go in by position, with the maximum QP ahead of the minimum, the reverse
            // of the parameter list. The QP limits are used in this mode only.
            rc.stAttrVbr = VENC_ATTR_VBR_S{u32Gop, 1, u32SrcFrmRate, u32DstFrmRate, u32BitRate, u32MaxQp, u32MinQp,
                                           u32MinIQp};
            break;
        case 2:
            rc.stAttrAvbr = VENC_ATTR_AVBR_S{u32Gop, 1, u32SrcFrmRate, u32DstFrmRate, u32BitRate};
            break;
        // Reached by selector 3 alone, because larger ones have returned above. The three fixed
        // QPs are used here and ignored elsewhere.
        default:
            rc.stAttrFixQp = VENC_ATTR_FIXQP_S{u32Gop, u32SrcFrmRate, u32DstFrmRate, u32IQp, u32PQp, u32BQp};
            break;
        }
    } else if (enType == PT_JPEG || enType == PT_MJPEG) {
        // An MJPEG request creates a JPEG channel too. Rate control, GOP, bit rate, frame rates
        // and QPs have no effect in this branch.
        stAttr.stVeAttr.enType = PT_JPEG;
        VENC_ATTR_JPEG_S& j = stAttr.stVeAttr.stAttrJpeg;
        j.u32MaxPicWidth = u32MaxWidth;
        j.u32MaxPicHeight = u32MaxHeight;
        j.u32BufSize = u32MaxWidth * u32MaxHeight * 3;
        j.bByFrame = HI_TRUE;
        j.u32PicWidth = u32Width;
        j.u32PicHeight = u32Height;
        j.bSupportDCF = HI_FALSE;
    } else {
        return HI_ERR_VENC_NOT_SUPPORT;
    }
    HI_S32 s32Ret = HI_MPI_VENC_CreateChn(VeChn, &stAttr);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_VENC_CreateChn [%d] faild with %#x! ===\n", VeChn, s32Ret);
        return s32Ret;
    }
    s32Ret = HI_MPI_VENC_StartRecvPic(VeChn);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_VENC_StartRecvPic faild with%#x! \n", s32Ret);
        // A failed start is reported as the general failure, unlike a failed creation, which
        // returns the platform's code.
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

// Changes the encoded size of an existing JPEG channel, with reception stopped around the change.
// It writes the JPEG member, so the channel must have been created as JPEG. A failure after the
// stop returns with reception still stopped.
HI_S32 HI35xx_COMM_VENC_SetJpegSize(VENC_CHN VeChn, HI_U32 u32Width, HI_U32 u32Height) {
    HI_S32 s32Ret = HI_MPI_VENC_StopRecvPic(VeChn);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_VENC_StopRecvPic vechn[%d] failed with %#x!\n", VeChn, s32Ret);
        return s32Ret;
    }
    VENC_CHN_ATTR_S stAttr;
    // The current attributes are read first because the whole set is written back; only the
    // picture size differs, and the maximum size stays as created.
    s32Ret = HI_MPI_VENC_GetChnAttr(VeChn, &stAttr);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_VENC_GetChnAttr vechn[%d] failed with %#x!\n", VeChn, s32Ret);
        return s32Ret;
    }
    stAttr.stVeAttr.stAttrJpeg.u32PicWidth = u32Width;
    stAttr.stVeAttr.stAttrJpeg.u32PicHeight = u32Height;
    s32Ret = HI_MPI_VENC_SetChnAttr(VeChn, &stAttr);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_VENC_SetChnAttr vechn[%d] failed with %#x!\n", VeChn, s32Ret);
        return s32Ret;
    }
    s32Ret = HI_MPI_VENC_StartRecvPic(VeChn);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_VENC_StartRecvPic[%d] faild with%#x!\n", VeChn, s32Ret);
        return s32Ret;
    }
    return HI_SUCCESS;
}

HI_S32 HI35xx_COMM_VENC_SetJpegQuality(VENC_CHN VeChn, HI_U32 u32Quality) {
    VENC_PARAM_JPEG_S stParam;
    HI_S32 s32Ret = HI_MPI_VENC_GetJpegParam(VeChn, &stParam);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_VENC_GetJpegParam err 0x%x\n", s32Ret);
        return HI_FAILURE;
    }
    // A quality outside 1 to 99, such as 0 or 100, keeps the current factor; the parameters are
    // still written back and the call succeeds.
    if (u32Quality >= 1 && u32Quality <= 99)
        stParam.u32Qfactor = u32Quality;
    s32Ret = HI_MPI_VENC_SetJpegParam(VeChn, &stParam);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_VENC_SetJpegParam err 0x%x\n", s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}
