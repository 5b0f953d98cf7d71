// capnode's unit set-up wrappers, buffer blocks, frame descriptions,
// registers and the time difference.
#include "hi35xx_comm_fun.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "cap_log.h"
#include "global.h"
#include "hi35xx_codec.h"  // HI35xx_VdecAttrFill

namespace capnode {

// Blocks taken by HI35xx_VB_PoolInit and given back by HI35xx_VB_PoolDestroy. A zero hBlock marks
// an entry that holds no block, and both the release and HI35xx_StructureVFrmInfo go by that.
VB_MEM_S l_stVbMem[kVbMemNum];
// Kept in static storage because the HDMI driver holds a pointer to it, through the callback
// record, long after HI35xx_COMM_HdmiInit has returned.
HDMI_ARGS_S l_stHdmiArgs;
HI_HDMI_CALLBACK_FUNC_S l_stCallbackFunc;

namespace {

// Works for any non-zero step, not just powers of two: 1080 with step 16 gives 1095 / 16 = 68,
// times 16 is 1088.
HI_U32 AlignUp(HI_U32 v, HI_U32 a) {
    return (v + a - 1) / a * a;
}

// BT.1120 standard interface, two component masks, no AD channels, the
// timing of a 1920 x 1080 picture; word 4 (the clock edge) is set per start.
const HI_S32 kViDevTemplate[28] = {3, 0, static_cast<HI_S32>(0xFF000000), 0x00FF0000, 0, -1, -1, -1, -1, 1,
                                   1, 0, 0, 0, 0, 0, 0, 1920, 0, 0, 1080, 0, 0, 0, 0, 0, 0, 1};
// ViDevTemplate copies the words over the structure byte for byte, so a change in the structure's
// size must stop the build here.
static_assert(sizeof(VI_DEV_ATTR_S) == sizeof kViDevTemplate, "the device template is 28 words");

bool IsJpegType(HI_S32 payload) {
    return payload == PT_JPEG || payload == PT_MJPEG;
}

// The rate-control modes whose first member is the GOP.
bool GopMode(VENC_RC_MODE_E m) {
    // HI35xx_COMM_VENC_SetRcAttr and HI35xx_COMM_VENC_GetRcAttr reach the GOP through the CBR
    // member whatever the mode is. A mode may be listed here just if its attributes begin with the
    // GOP; the MJPEG ones begin with the statistics time, and writing a GOP there would change
    // that instead.
    switch (m) {
    case VENC_RC_MODE_H264CBR:
    case VENC_RC_MODE_H264VBR:
    case VENC_RC_MODE_H264AVBR:
    case VENC_RC_MODE_H264FIXQP:
    case VENC_RC_MODE_H265CBR:
    case VENC_RC_MODE_H265VBR:
    case VENC_RC_MODE_H265AVBR:
    case VENC_RC_MODE_H265FIXQP:
        return true;
    default:
        return false;
    }
}

HI_S32 JpegQuality(VENC_CHN chn) {
    VENC_PARAM_JPEG_S jpeg;
    // The parameters are read first so that the fields other than the quality factor keep their
    // values. The channel must exist already, which is why both callers come here after creating
    // or reading it.
    HI_S32 s32Ret = HI_MPI_VENC_GetJpegParam(chn, &jpeg);
    if (s32Ret != HI_SUCCESS) {
        printf("HI_MPI_VENC_GetJpegParam err 0x%x\n", s32Ret);
        return HI_FAILURE;
    }
    jpeg.u32Qfactor = static_cast<HI_U32>(viParam.s32SnapQuality);
    s32Ret = HI_MPI_VENC_SetJpegParam(chn, &jpeg);
    if (s32Ret != HI_SUCCESS) {
        printf("HI_MPI_VENC_SetJpegParam err 0x%x\n", s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

}  // namespace

// ---- Capture --------------------------------------------------------------------

VI_DEV_ATTR_S ViDevTemplate() {
    VI_DEV_ATTR_S attr;
    HI_S32 words[28];
    // The words are patched in a local copy, so the constant table stays as it is and each start
    // picks up the current vi_clk_edge.
    std::memcpy(words, kViDevTemplate, sizeof words);
    words[4] = vi_clk_edge;
    std::memcpy(&attr, words, sizeof attr);
    return attr;
}

HI_S32 HI35xx_COMM_VI_StartDev(VI_DEV ViDev, const RECT_S* /*pstCapRect*/) {
    // The capture rectangle is not used here; it takes effect in the channel attributes. The
    // device attributes are set before the device is enabled, as the platform expects.
    VI_DEV_ATTR_S attr = ViDevTemplate();
    HI_S32 s32Ret = HI_MPI_VI_SetDevAttr(ViDev, &attr);
    if (s32Ret != HI_SUCCESS) {
        CAPNODE_PRT("HI_MPI_VI_SetDevAttr failed with %#x!\n", s32Ret);
        return HI_FAILURE;
    }
    s32Ret = HI_MPI_VI_EnableDev(ViDev);
    if (s32Ret != HI_SUCCESS) {
        CAPNODE_PRT("HI_MPI_VI_EnableDev failed with %#x!\n", s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_S32 HI35xx_COMM_VI_StartChn(VI_CHN ViChn, const RECT_S* pstCapRect, HI_S32 s32PixSel, HI_S32 s32ScanMode) {
    VI_CHN_ATTR_S attr;
    std::memset(&attr, 0, sizeof attr);
    attr.stCapRect = *pstCapRect;
    // The target size equals the captured rectangle, so the input stage does not scale; sizes are
    // changed later in the scaler groups.
    attr.stDestSize.u32Width = pstCapRect->u32Width;
    attr.stDestSize.u32Height = pstCapRect->u32Height;
    attr.enCapSel = VI_CAPSEL_BOTH;
    attr.enScanMode = s32ScanMode == 1 ? VI_SCAN_INTERLACED : VI_SCAN_PROGRESSIVE;
    // A selector of 1 gives 4:2:2 and any other value 4:2:0; HI35xx_COMM_VI_Start passes 0.
    attr.enPixFormat = s32PixSel == 1 ? PIXEL_FORMAT_YUV_SEMIPLANAR_422 : PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    attr.bMirror = HI_FALSE;
    attr.bFlip = HI_FALSE;
    // The value -1 for both rates switches frame dropping off, so each captured frame goes on.
    attr.s32SrcFrameRate = -1;
    attr.s32DstFrameRate = -1;
    printf("w=%d, h=%d, CapSel=%d\n", attr.stDestSize.u32Width, attr.stDestSize.u32Height, attr.enCapSel);
    printf("enScanMode=%d\n", attr.enScanMode);
    HI_S32 s32Ret = HI_MPI_VI_SetChnAttr(ViChn, &attr);
    if (s32Ret != HI_SUCCESS) {
        CAPNODE_PRT("chn %d failed with %#x!\n", ViChn, s32Ret);
        return HI_FAILURE;
    }
    s32Ret = HI_MPI_VI_EnableChn(ViChn);
    if (s32Ret != HI_SUCCESS) {
        CAPNODE_PRT("chn %d failed with %#x!\n", ViChn, s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_S32 HI35xx_COMM_VI_Start(VI_DEV ViDev, VI_CHN ViChn, RECT_S stCapRect, HI_S32 s32ScanMode,
                            HI_S32 /*s32FrmRate*/) {
    printf("kelm stCapRect x=%d,y=%d,width=%d,height=%d\n", stCapRect.s32X, stCapRect.s32Y, stCapRect.u32Width,
           stCapRect.u32Height);
    // The device has to run before its channel is started. If the channel then fails, the device
    // stays enabled, and stopping it is left to the caller.
    HI_S32 s32Ret = HI35xx_COMM_VI_StartDev(ViDev, &stCapRect);
    if (s32Ret != HI_SUCCESS) {
        CAPNODE_PRT("SAMPLE_COMM_VI_StartDev failed with %#x\n", s32Ret);
        return HI_FAILURE;
    }
    s32Ret = HI35xx_COMM_VI_StartChn(ViChn, &stCapRect, 0, s32ScanMode);
    if (s32Ret != HI_SUCCESS) {
        CAPNODE_PRT("call SAMPLE_COMM_VI_StarChn failed with %#x\n", s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

// ---- Scaler -----------------------------------------------------------------------

SIZE_S VpssChnSize(VPSS_GRP grp, VPSS_CHN chn) {
    // The input size is the answer for any channel that no case below names. With a 3840 x 2160
    // input and a stream count of 2, channel 2 of group 0 therefore gets 3840 x 2160, because its
    // own size counts from three streams on.
    SIZE_S in = {static_cast<HI_U32>(viParam.u32ViWidth), static_cast<HI_U32>(viParam.u32ViHeight)};
    SIZE_S s = in;
    if (grp == 0) {
        if (chn == 0 && viParam.s32StreamCnt > 1)
            s = {static_cast<HI_U32>(viParam.s32StreamW1), static_cast<HI_U32>(viParam.s32StreamH1)};
        else if (chn == 1 && viParam.s32OutSameIn == 0)
            s = {1920, 1080};
        else if (chn == 2 && viParam.s32StreamCnt > 2)
            s = {static_cast<HI_U32>(viParam.s32StreamW2), static_cast<HI_U32>(viParam.s32StreamH2)};
    } else if (grp == 1 && chn == 0 && viParam.s32SnapEnable == 1) {
        s = {static_cast<HI_U32>(viParam.s32SnapW), static_cast<HI_U32>(viParam.s32SnapH)};
    }
    // If either side is zero, for instance before an input was detected, both are replaced, so the
    // scaler is not given an empty picture.
    if (s.u32Width == 0 || s.u32Height == 0)
        s = {1920, 1080};
    return s;
}

namespace {

HI_S32 SnapCrop(VPSS_GRP grp, HI_U32 w, HI_U32 h) {
    // Sets the crop rectangle in input pixels, with its corner from viParam and its size from the
    // caller. The rectangle is written even when cropping is switched off, in which case bEnable
    // keeps it without effect.
    VPSS_CROP_INFO_S crop;
    std::memset(&crop, 0, sizeof crop);
    crop.bEnable = viParam.s32SnapCropEn ? HI_TRUE : HI_FALSE;
    crop.enCropCoordinate = VPSS_CROP_ABS_COOR;
    crop.stCropRect.s32X = viParam.s32SnapX;
    crop.stCropRect.s32Y = viParam.s32SnapY;
    crop.stCropRect.u32Width = w;
    crop.stCropRect.u32Height = h;
    HI_S32 s32Ret = HI_MPI_VPSS_SetGrpCrop(grp, &crop);
    if (s32Ret != HI_SUCCESS) {
        CAPNODE_PRT("HI_MPI_VPSS_SetGrpCrop failed with %#x!\n", s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

}  // namespace

HI_S32 HI35xx_COMM_VPSS_Start(HI_S32 s32GrpCnt, const SIZE_S* /*pstSize*/, HI_S32 s32ChnCnt,
                              const VPSS_GRP_ATTR_S* pstVpssGrpAttr) {
    // Each group is created, given its parameters and channels, and started last, so it does not
    // run half configured. A failure returns at once and leaves the groups made so far in place
    // for the caller to take down.
    for (VPSS_GRP g = 0; g < s32GrpCnt; ++g) {
        HI_S32 s32Ret = HI_MPI_VPSS_CreateGrp(g, pstVpssGrpAttr);
        if (s32Ret != HI_SUCCESS) {
            CAPNODE_PRT("HI_MPI_VPSS_CreateGrp %d failed with %#x!\n", g, s32Ret);
            return HI_FAILURE;
        }
        // Group 1 feeds the snapshot, so it alone is cropped, and to exactly the snapshot's width
        // and height.
        if (g == 1 && SnapCrop(g, static_cast<HI_U32>(viParam.s32SnapW), static_cast<HI_U32>(viParam.s32SnapH)) !=
                          HI_SUCCESS)
            return HI_FAILURE;
        VPSS_GRP_PARAM_S param;
        s32Ret = HI_MPI_VPSS_GetGrpParam(g, &param);
        if (s32Ret == HI_SUCCESS) {
            // Read, changed and written back, so that the remaining group parameters keep the
            // driver's values.
            param.s32IeStrength = 0;
            s32Ret = HI_MPI_VPSS_SetGrpParam(g, &param);
        }
        if (s32Ret != HI_SUCCESS) {
            CAPNODE_PRT("failed with %#x!\n", s32Ret);
            return HI_FAILURE;
        }
        // The channel count applies to group 0; any further group gets channel 0 alone.
        const HI_S32 chns = g == 0 ? s32ChnCnt : 1;
        for (VPSS_CHN c = 0; c < chns; ++c) {
            VPSS_CHN_MODE_S mode;
            s32Ret = HI_MPI_VPSS_GetChnMode(g, c, &mode);
            if (s32Ret != HI_SUCCESS) {
                CAPNODE_PRT("HI_MPI_VPSS_GetChnMode failed with %#x\n", s32Ret);
                return s32Ret;
            }
            const SIZE_S size = VpssChnSize(g, c);
            mode.enChnMode = VPSS_CHN_MODE_USER;
            mode.u32Width = size.u32Width;
            mode.u32Height = size.u32Height;
            mode.enPixelFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
            // Equal source and target rates mean that the scaler drops no frames; a lower stream
            // rate is made in the encoder by HI35xx_COMM_VENC_Start.
            mode.stFrameRate.s32SrcFrmRate = viParam.u32ViFrmRate;
            mode.stFrameRate.s32DstFrmRate = viParam.u32ViFrmRate;
            s32Ret = HI_MPI_VPSS_SetChnMode(g, c, &mode);
            if (s32Ret != HI_SUCCESS) {
                CAPNODE_PRT("HI_MPI_VPSS_SetChnMode %d--%d failed with %#x\n", g, c, s32Ret);
                return s32Ret;
            }
            VPSS_CHN_ATTR_S attr;
            std::memset(&attr, 0, sizeof attr);
            attr.bSpEn = HI_FALSE;
            attr.bUVInvert = HI_FALSE;
            attr.bBorderEn = HI_FALSE;
            // The border values have no effect while bBorderEn is false.
            attr.stBorder = {2, 2, 2, 2, 0xFFFFFF};
            s32Ret = HI_MPI_VPSS_SetChnAttr(g, c, &attr);
            if (s32Ret != HI_SUCCESS) {
                CAPNODE_PRT("HI_MPI_VPSS_SetChnAttr(%d,%d) failed with %#x\n", g, c, s32Ret);
                return HI_FAILURE;
            }
            s32Ret = HI_MPI_VPSS_EnableChn(g, c);
            if (s32Ret != HI_SUCCESS) {
                CAPNODE_PRT("HI_MPI_VPSS_EnableChn failed with %#x\n", s32Ret);
                return HI_FAILURE;
            }
        }
        s32Ret = HI_MPI_VPSS_StartGrp(g);
        if (s32Ret != HI_SUCCESS) {
            CAPNODE_PRT("HI_MPI_VPSS_StartGrp failed with %#x\n", s32Ret);
            return HI_FAILURE;
        }
    }
    return HI_SUCCESS;
}

HI_S32 HI35xx_COMM_VPSS_SetChnAttr(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, HI_U32 u32Width, HI_U32 u32Height) {
    // The crop of group 1 has to follow the new size, since HI35xx_COMM_VPSS_Start set it to the
    // old one. It goes first, so a refused crop leaves the channel's size as it was.
    if (VpssGrp == 1 && SnapCrop(VpssGrp, u32Width, u32Height) != HI_SUCCESS)
        return HI_FAILURE;
    // The mode is read back so that the pixel format and frame rates chosen at the start survive;
    // width and height are the two fields replaced.
    VPSS_CHN_MODE_S mode;
    HI_S32 s32Ret = HI_MPI_VPSS_GetChnMode(VpssGrp, VpssChn, &mode);
    if (s32Ret != HI_SUCCESS) {
        CAPNODE_PRT("HI_MPI_VPSS_GetChnMode failed with %#x\n", s32Ret);
        return s32Ret;
    }
    mode.u32Width = u32Width;
    mode.u32Height = u32Height;
    s32Ret = HI_MPI_VPSS_SetChnMode(VpssGrp, VpssChn, &mode);
    if (s32Ret != HI_SUCCESS) {
        CAPNODE_PRT("HI_MPI_VPSS_SetChnMode [%d]-[%d] error %#x! ===\n", VpssGrp, VpssChn, s32Ret);
        return s32Ret;
    }
    return HI_SUCCESS;
}

// ---- Encoder -------------------------------------------------------------------------

HI_S32 HI35xx_COMM_VENC_Attr(const VENC_START_S& in, VENC_CHN_ATTR_S* pstAttr) {
    // A copy is adjusted, so the caller's structure does not change. A missing picture size
    // becomes 1920 x 1080 and a missing rate 30.
    VENC_START_S s = in;
    if (s.picW == 0 || s.picH == 0) {
        s.picW = 1920;
        s.picH = 1080;
    }
    if (s.frmRate <= 0)
        s.frmRate = 30;
    // Pictures above 1920 x 1080 get 5 added to both fixed quantisers, which limits their bit
    // rate: a configured 25 becomes 30 at 3840 x 2160. The other rate-control modes ignore it.
    const HI_U32 boost = (s.picH > 1080 || s.picW > 1920) ? 5 : 0;
    const HI_U32 fr = static_cast<HI_U32>(s.frmRate);

    VENC_CHN_ATTR_S& a = *pstAttr;
    std::memset(&a, 0, sizeof a);
    a.stVeAttr.enType = static_cast<PAYLOAD_TYPE_E>(s.payload);
    switch (s.payload) {
    case PT_H264:
    case PT_H265: {
        // H.265 is filled in through the H.264 member as well, which needs both structures to have
        // the same layout; HI35xx_COMM_VENC_SetChnAttr depends on that too.
        VENC_ATTR_H264_S& v = a.stVeAttr.stAttrH264e;
        // The maximum comes from the source size, not the encoded one, which leaves room to raise
        // the picture size later without creating the channel anew.
        v.u32MaxPicWidth = s.srcW;
        v.u32MaxPicHeight = s.srcH;
        // For a 1920 x 1080 source the stream buffer is 1555200 bytes with H.264 and 3110400 bytes
        // with H.265.
        v.u32BufSize = s.payload == PT_H264 ? s.srcW * s.srcH * 3 / 4 : s.srcW * s.srcH * 3 / 2;
        v.u32Profile = s.payload == PT_H264 ? static_cast<HI_U32>(s.profile) : 0;
        v.bByFrame = HI_TRUE;
        v.u32PicWidth = s.picW;
        v.u32PicHeight = s.picH;
        // Each H.265 mode is expected 9 enum values after its H.264 counterpart, so adding the
        // base switches codec. If the enum is reordered, this sum picks a wrong mode without an
        // error.
        const int base = s.payload == PT_H265 ? 9 : 0;
        VENC_RC_ATTR_S& rc = a.stRcAttr;
        switch (s.rcMode) {
        case 0:
            rc.enRcMode = static_cast<VENC_RC_MODE_E>(VENC_RC_MODE_H264CBR + base);
            // The GOP stands first here and in the three cases below; the later GOP change depends
            // on that order. Source and target rate are equal because thinning is set separately
            // with the channel's frame rate.
            rc.stAttrCbr = {static_cast<HI_U32>(s.gop), static_cast<HI_U32>(s.statTime), fr, fr,
                            static_cast<HI_U32>(s.bitRate), 1};
            break;
        case 1:
            rc.enRcMode = static_cast<VENC_RC_MODE_E>(VENC_RC_MODE_H264VBR + base);
            rc.stAttrVbr = {static_cast<HI_U32>(s.gop), static_cast<HI_U32>(s.statTime), fr, fr,
                            static_cast<HI_U32>(s.bitRate), static_cast<HI_U32>(s.maxQp),
                            static_cast<HI_U32>(s.minQp), static_cast<HI_U32>(s.minIQp)};
            break;
        case 2:
            rc.enRcMode = static_cast<VENC_RC_MODE_E>(VENC_RC_MODE_H264AVBR + base);
            rc.stAttrAvbr = {static_cast<HI_U32>(s.gop), static_cast<HI_U32>(s.statTime), fr, fr,
                             static_cast<HI_U32>(s.bitRate)};
            break;
        case 3:
            rc.enRcMode = static_cast<VENC_RC_MODE_E>(VENC_RC_MODE_H264FIXQP + base);
            rc.stAttrFixQp = {static_cast<HI_U32>(s.gop), fr, fr, static_cast<HI_U32>(s.iQp) + boost,
                              static_cast<HI_U32>(s.pQp) + boost, 0};
            break;
        default:
            return HI_FAILURE;
        }
        break;
    }
    case PT_MJPEG:
    case PT_JPEG: {
        VENC_ATTR_JPEG_S& v = a.stVeAttr.stAttrJpeg;
        v.u32MaxPicWidth = s.srcW;
        v.u32MaxPicHeight = s.srcH;
        v.u32BufSize = s.srcW * s.srcH * 3 / 2;
        v.bByFrame = HI_TRUE;
        v.u32PicWidth = s.picW;
        v.u32PicHeight = s.picH;
        v.bSupportDCF = HI_FALSE;
        // Leaves the outer switch, so the GOP attributes after it are still set and the call
        // succeeds.
        if (s.payload == PT_JPEG)
            break;  // no rate control
        VENC_RC_ATTR_S& rc = a.stRcAttr;
        // Mode 2, which the video codecs accept, has no MJPEG counterpart here and is refused
        // along with unknown values.
        switch (s.rcMode) {
        case 0:
            rc.enRcMode = VENC_RC_MODE_MJPEGCBR;
            rc.stAttrMjpegeCbr = {static_cast<HI_U32>(s.statTime), fr, fr, static_cast<HI_U32>(s.bitRate), 1};
            break;
        case 1:
            rc.enRcMode = VENC_RC_MODE_MJPEGVBR;
            rc.stAttrMjpegeVbr = {static_cast<HI_U32>(s.statTime), fr, 5, static_cast<HI_U32>(s.bitRate), 95, 50};
            break;
        case 3:
            rc.enRcMode = VENC_RC_MODE_MJPEGFIXQP;
            rc.stAttrMjpegeFixQp = {fr, fr, 90};
            break;
        default:
            CAPNODE_PRT("cann't support other mode in this version!\n");
            return HI_FAILURE;
        }
        break;
    }
    default:
        return HI_FAILURE;
    }
    a.stGopAttr.enGopMode = VENC_GOPMODE_NORMALP;
    a.stGopAttr.stNormalP.s32IPQpDelta = 3;
    return HI_SUCCESS;
}

HI_S32 HI35xx_COMM_VENC_Start(const VENC_START_S& s) {
    VENC_CHN_ATTR_S attr;
    // The attributes are built before anything is created, so an unsupported payload or mode fails
    // without leaving a channel behind. Errors after the creation return with the channel still
    // there, and the caller has to destroy it.
    if (HI35xx_COMM_VENC_Attr(s, &attr) != HI_SUCCESS)
        return HI_FAILURE;
    HI_S32 s32Ret = HI_MPI_VENC_CreateChn(s.chn, &attr);
    if (s32Ret != HI_SUCCESS) {
        CAPNODE_PRT("HI_MPI_VENC_CreateChn [%d] faild with %#x! ===\n", s.chn, s32Ret);
        return s32Ret;
    }
    // Channel 0 is given priority 1 over the others; the result is not checked, so a refusal does
    // not stop the start.
    if (s.chn == 0)
        HI_MPI_VENC_SetChnlPriority(0, 1);
    s32Ret = HI_MPI_VENC_StartRecvPic(s.chn);
    if (s32Ret != HI_SUCCESS) {
        CAPNODE_PRT("HI_MPI_VENC_StartRecvPic faild with%#x! \n", s32Ret);
        return HI_FAILURE;
    }
    // A plain JPEG channel has no rate control, so its quality is set here; MJPEG takes its
    // quality from the rate-control attributes.
    if (s.payload == PT_JPEG && JpegQuality(s.chn) != HI_SUCCESS)
        return HI_FAILURE;
    // Repeats the default of HI35xx_COMM_VENC_Attr, which changed just its own copy, so that both
    // calls work with the same rate.
    const HI_S32 fr = s.frmRate > 0 ? s.frmRate : 30;
    VENC_FRAME_RATE_S rate;
    // Without a target rate, -1 for both turns the conversion off. Otherwise the target is capped
    // at the source: 60 with a target of 30 gives 60 to 30, while a target of 90 gives 60 to 60.
    if (s.targetRate <= 0) {
        rate.s32SrcFrmRate = -1;
        rate.s32DstFrmRate = -1;
    } else {
        rate.s32SrcFrmRate = fr;
        rate.s32DstFrmRate = std::min(fr, s.targetRate);
    }
    s32Ret = HI_MPI_VENC_SetFrameRate(s.chn, &rate);
    if (s32Ret != HI_SUCCESS) {
        printf("HI_MPI_VENC_SetFrameRate error 0x%x\n", s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_S32 HI35xx_COMM_VENC_SetChnAttr(VENC_CHN VeChn, HI_S32 s32Payload, HI_U32 u32Width, HI_U32 u32Height) {
    // A payload without a picture size member is refused before the channel
    // stops, so the channel keeps running.
    if (s32Payload != PT_JPEG && s32Payload != PT_MJPEG && s32Payload != PT_H264 && s32Payload != PT_H265)
        return HI_ERR_VENC_NOT_SUPPORT;
    // The channel stops receiving while its size changes and is started again at the end.
    HI_S32 s32Ret = HI_MPI_VENC_StopRecvPic(VeChn);
    if (s32Ret != HI_SUCCESS) {
        printf("HI_MPI_VENC_StopRecvPic error %#x! \n", s32Ret);
        return HI_FAILURE;
    }
    VENC_CHN_ATTR_S attr;
    s32Ret = HI_MPI_VENC_GetChnAttr(VeChn, &attr);
    if (s32Ret != HI_SUCCESS) {
        CAPNODE_PRT("HI_MPI_VENC_GetChnAttr [%d] error %#x! ===\n", VeChn, s32Ret);
        return s32Ret;
    }
    // The picture size lies in a different union member for each family, so s32Payload must match
    // the type the channel was created with; otherwise the size lands in the wrong fields.
    if (IsJpegType(s32Payload)) {
        attr.stVeAttr.stAttrJpeg.u32PicWidth = u32Width;
        attr.stVeAttr.stAttrJpeg.u32PicHeight = u32Height;
    } else {
        attr.stVeAttr.stAttrH264e.u32PicWidth = u32Width;
        attr.stVeAttr.stAttrH264e.u32PicHeight = u32Height;
    }
    s32Ret = HI_MPI_VENC_SetChnAttr(VeChn, &attr);
    if (s32Ret != HI_SUCCESS) {
        CAPNODE_PRT("HI_MPI_VENC_SetChnAttr [%d] error %#x! ===\n", VeChn, s32Ret);
        return s32Ret;
    }
    if (s32Payload == PT_JPEG && JpegQuality(VeChn) != HI_SUCCESS)
        return HI_FAILURE;
    s32Ret = HI_MPI_VENC_StartRecvPic(VeChn);
    if (s32Ret != HI_SUCCESS) {
        printf("HI_MPI_VENC_StartRecvPic error %#x! \n", s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_S32 HI35xx_COMM_VENC_SetRcAttr(VENC_CHN VeChn, HI_S32 s32Value) {
    VENC_CHN_ATTR_S attr;
    HI_S32 s32Ret = HI_MPI_VENC_GetChnAttr(VeChn, &attr);
    if (s32Ret != HI_SUCCESS) {
        CAPNODE_PRT("HI_MPI_VENC_GetChnAttr [%d] error %#x! ===\n", VeChn, s32Ret);
        return s32Ret;
    }
    // A JPEG channel has no GOP; reporting success lets a caller go over its channels without
    // treating this one specially.
    if (attr.stVeAttr.enType == PT_JPEG)
        return HI_SUCCESS;
    // A mode without a GOP is refused before the channel stops.
    if (!GopMode(attr.stRcAttr.enRcMode))
        return HI_FAILURE;
    s32Ret = HI_MPI_VENC_StopRecvPic(VeChn);
    if (s32Ret != HI_SUCCESS) {
        printf("HI_MPI_VENC_StopRecvPic error %#x! \n", s32Ret);
        return HI_FAILURE;
    }
    attr.stRcAttr.stAttrCbr.u32Gop = static_cast<HI_U32>(s32Value);  // the first member in every GOP mode
    s32Ret = HI_MPI_VENC_SetChnAttr(VeChn, &attr);
    if (s32Ret != HI_SUCCESS)
        CAPNODE_PRT("HI_MPI_VENC_SetChnAttr [%d] error %#x! ===\n", VeChn, s32Ret);
    // Runs even when the new attributes were refused, so the channel goes on with its old GOP; the
    // refusal is still what the caller gets back at the end.
    HI_S32 s32Start = HI_MPI_VENC_StartRecvPic(VeChn);
    if (s32Start != HI_SUCCESS) {
        printf("HI_MPI_VENC_StartRecvPic error %#x! \n", s32Start);
        return HI_FAILURE;
    }
    return s32Ret;
}

HI_S32 HI35xx_COMM_VENC_GetRcAttr(VENC_CHN VeChn, HI_S32* ps32Value) {
    VENC_CHN_ATTR_S attr;
    HI_S32 s32Ret = HI_MPI_VENC_GetChnAttr(VeChn, &attr);
    if (s32Ret != HI_SUCCESS) {
        CAPNODE_PRT("HI_MPI_VENC_GetChnAttr [%d] error %#x! ===\n", VeChn, s32Ret);
        return s32Ret;
    }
    // On this path and on a failed read *ps32Value is not written, so the caller must look at the
    // result before using it.
    if (!GopMode(attr.stRcAttr.enRcMode))
        return HI_FAILURE;
    *ps32Value = static_cast<HI_S32>(attr.stRcAttr.stAttrCbr.u32Gop);
    return HI_SUCCESS;
}

HI_S32 HI35xx_COMM_VENC_RequestIDR(VENC_CHN VeChn) {
    VENC_CHN_ATTR_S attr;
    HI_S32 s32Ret = HI_MPI_VENC_GetChnAttr(VeChn, &attr);
    if (s32Ret != HI_SUCCESS) {
        CAPNODE_PRT("HI_MPI_VENC_GetChnAttr [%d] error %#x! ===\n", VeChn, s32Ret);
        return s32Ret;
    }
    // Each JPEG picture decodes by itself, so there is no key frame to ask for and the request
    // counts as done.
    if (attr.stVeAttr.enType == PT_JPEG)
        return HI_SUCCESS;
    s32Ret = HI_MPI_VENC_RequestIDR(VeChn, HI_TRUE);
    if (s32Ret != HI_SUCCESS)
        printf("Insert IDR frame err:0x%x\n", s32Ret);
    return s32Ret;
}

HI_S32 HI35xx_COMM_VENC_SetFrameRate(VENC_CHN VeChn, HI_S32 s32Src, HI_S32 s32Dst) {
    VENC_FRAME_RATE_S rate;
    HI_S32 s32Ret = HI_MPI_VENC_GetFrameRate(VeChn, &rate);
    if (s32Ret != HI_SUCCESS) {
        printf("HI_MPI_VENC_GetFrameRate error 0x%x\n", s32Ret);
        return HI_FAILURE;
    }
    // Follows the rule of HI35xx_COMM_VENC_Start: one missing rate turns the conversion off, and
    // the target cannot exceed the source. 60 and 25 are set as given, while 25 and 60 become 25
    // and 25.
    if (s32Src <= 0 || s32Dst <= 0) {
        rate.s32SrcFrmRate = -1;
        rate.s32DstFrmRate = -1;
    } else {
        rate.s32SrcFrmRate = s32Src;
        rate.s32DstFrmRate = std::min(s32Src, s32Dst);
    }
    s32Ret = HI_MPI_VENC_SetFrameRate(VeChn, &rate);
    if (s32Ret != HI_SUCCESS) {
        printf("HI_MPI_VENC_SetFrameRate error 0x%x\n", s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

// ---- Output ------------------------------------------------------------------------------

HI_S32 HI35xx_COMM_VO_BindVpss(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, VO_LAYER VoLayer, VO_CHN VoChn) {
    // Once bound, frames pass from the scaler channel to the output inside the driver, with no
    // thread copying them. For the output side the layer takes the place of the device number.
    MPP_CHN_S src = {HI_ID_VPSS, VpssGrp, VpssChn};
    MPP_CHN_S dst = {HI_ID_VO, VoLayer, VoChn};
    return HI_MPI_SYS_Bind(&src, &dst);
}

HI_S32 HI35xx_COMM_VO_StartChn(VO_LAYER VoLayer, VO_CHN VoChn) {
    VO_VIDEO_LAYER_ATTR_S layer;
    // The channel is made to fill the layer, whose size is read here, so the layer must be
    // configured before this call.
    HI_S32 s32Ret = HI_MPI_VO_GetVideoLayerAttr(VoLayer, &layer);
    if (s32Ret != HI_SUCCESS) {
        CAPNODE_PRT("failed with %#x!\n", s32Ret);
        return HI_FAILURE;
    }
    VO_CHN_ATTR_S attr;
    std::memset(&attr, 0, sizeof attr);
    attr.u32Priority = 0;
    attr.stRect.s32X = 0;
    attr.stRect.s32Y = 0;
    attr.stRect.u32Width = layer.stImageSize.u32Width;
    attr.stRect.u32Height = layer.stImageSize.u32Height;
    attr.bDeflicker = HI_FALSE;
    s32Ret = HI_MPI_VO_SetChnAttr(VoLayer, VoChn, &attr);
    if (s32Ret != HI_SUCCESS) {
        printf("%s(%d):failed with %#x!\n", __FUNCTION__, __LINE__, s32Ret);
        return HI_FAILURE;
    }
    s32Ret = HI_MPI_VO_EnableChn(VoLayer, VoChn);
    if (s32Ret != HI_SUCCESS) {
        printf("%s(%d):failed with %#x!\n", __FUNCTION__, __LINE__, s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_S32 HI35xx_COMM_VO_StopChn(VO_LAYER VoLayer, VO_CHN VoChn) {
    HI_S32 s32Ret = HI_MPI_VO_DisableChn(VoLayer, VoChn);
    if (s32Ret != HI_SUCCESS) {
        CAPNODE_PRT("failed with %#x!\n", s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_S32 HI35xx_COMM_VO_GetWH(VO_INTF_SYNC_E* penIntfSync, HI_U32 w, HI_U32 h, HI_U32 frm) {
    struct Row {
        HI_U32 w, h;
        int rate;  // 1 high (above 50), -1 low (39 or less)
        int sync;
    };
    static const Row kRows[] = {
        {3840, 2160, 1, 32}, {3840, 2160, -1, 30}, {2560, 1600, 1, 28}, {2560, 1440, 1, 27}, {1920, 1200, 1, 25},
        {1920, 1080, -1, 6}, {1680, 1050, 1, 22},  {1600, 1200, 1, 24}, {1440, 900, 1, 20},  {1366, 768, 1, 19},
        {1280, 800, 1, 21},  {1280, 1024, 1, 18},  {1280, 720, 1, 8},   {1024, 768, 1, 17},  {800, 600, 1, 16},
        {720, 480, 1, 14},   {720, 480, -1, 1},    {640, 480, 1, 15},
    };
    // Rates from 40 to 50 form class 0, which no row carries, so they fall back to the default.
    const int cls = frm > 50 ? 1 : (frm <= 39 ? -1 : 0);
    // The default also serves 1920 x 1080 at 60, which has no row: that size at 30 finds sync 6,
    // at 60 it stays VO_OUTPUT_1080P60. The function reports success in either case, so a caller
    // cannot tell a match from the fallback.
    int sync = VO_OUTPUT_1080P60;
    for (const Row& r : kRows)
        if (r.w == w && r.h == h && r.rate == cls) {
            sync = r.sync;
            break;
        }
    *penIntfSync = static_cast<VO_INTF_SYNC_E>(sync);
    return HI_SUCCESS;
}

HI_HDMI_VIDEO_FMT_E HdmiFormatOf(VO_INTF_SYNC_E enIntfSync, bool* known) {
    // Pairs of output timing and HDMI format, searched from the front: timing 6 gives format 2 and
    // timing 32 gives format 42. A timing without a pair gives 1080P_60 with known set to false.
    static const int kMap[][2] = {{0, 11},  {1, 14},  {4, 4},   {5, 3},   {6, 2},   {7, 8},   {8, 7},
                                  {9, 6},   {10, 5},  {11, 1},  {12, 0},  {13, 9},  {14, 10}, {16, 20},
                                  {17, 21}, {18, 24}, {19, 25}, {20, 26}, {21, 23}, {22, 30}, {24, 29},
                                  {26, 34}, {28, 36}, {30, 40}, {32, 42}};
    for (const auto& m : kMap)
        if (m[0] == enIntfSync) {
            *known = true;
            return static_cast<HI_HDMI_VIDEO_FMT_E>(m[1]);
        }
    *known = false;
    return HI_HDMI_VIDEO_FMT_1080P_60;
}

namespace {

// Audio of the HDMI attributes: 48000 Hz at 24 bits, or the given rate at
// 16 bits.
void HdmiAudio(HI_HDMI_ATTR_S& a, HI_U32 rate, bool keep_48k) {
    if (keep_48k) {
        a.enSampleRate = HI_HDMI_SAMPLE_RATE_48K;
        a.enBitDepth = HI_HDMI_BIT_DEPTH_24;
    } else {
        // The rate is cast without conversion, so it must be a number that the enum itself
        // defines. The 48 kHz branch leaves the two fields below as the driver had them.
        a.enSampleRate = static_cast<HI_HDMI_SAMPLE_RATE_E>(rate);
        a.enBitDepth = HI_HDMI_BIT_DEPTH_16;
        a.u8DownSampleParm = 0;
        a.u8I2SCtlVbit = 0;
    }
}

}  // namespace

HI_S32 HI35xx_COMM_HdmiInit(VO_INTF_SYNC_E enIntfSync, HI_U32 enOutputModel, HI_U32 u32SampleRate) {
    bool known = false;
    HI_HDMI_VIDEO_FMT_E fmt = HdmiFormatOf(enIntfSync, &known);
    // An unknown timing is logged, and the set-up goes on with the 1080P_60 format.
    if (!known)
        CAPNODE_PRT_AS("SAMPLE_COMM_VO_HdmiConvertSync", "Unkonw VO_INTF_SYNC_E value!\n");
    HI_MPI_HDMI_Init();
    HI_S32 s32Ret = HI_MPI_HDMI_Open(HI_HDMI_ID_0);
    if (s32Ret != HI_SUCCESS)
        CAPNODE_PRT("HI_MPI_HDMI_Open failed with %x\n", s32Ret);
    // The record is filled before the callback is registered, because an event may arrive as soon
    // as that is done and its handler reads these fields.
    l_stHdmiArgs.enHdmi = HI_HDMI_ID_0;
    l_stHdmiArgs.eForceFmt = fmt;
    l_stHdmiArgs.u32SampleRate = u32SampleRate;
    l_stHdmiArgs.enOutputModel = enOutputModel;
    l_stCallbackFunc.pfnHdmiEventCallback = HDMI_EventCallBackProc;
    l_stCallbackFunc.pPrivateData = &l_stHdmiArgs;
    s32Ret = HI_MPI_HDMI_RegCallbackFunc(HI_HDMI_ID_0, &l_stCallbackFunc);
    if (s32Ret != HI_SUCCESS)
        CAPNODE_PRT("HI_MPI_HDMI_RegCallbackFunc failed with %x\n", s32Ret);
    if (gbForceOutput == 0)
        return HI_SUCCESS;  // the output starts with the first hot plug

    HI_HDMI_ATTR_S a;
    // Starts from the driver's current attributes, so fields not assigned below keep their values.
    HI_MPI_HDMI_GetAttr(HI_HDMI_ID_0, &a);
    if (enOutputModel == OUTPUT_MODEL_HDMI) {
        a.bEnableHdmi = HI_TRUE;
        a.enDefaultMode = HI_HDMI_FORCE_HDMI;
    } else {
        a.bEnableHdmi = HI_FALSE;
        a.enDefaultMode = HI_HDMI_FORCE_DVI;
    }
    a.bEnableVideo = HI_TRUE;
    a.enVideoFmt = fmt;
    // On this forced path the display's capabilities are not asked for, so RGB is set outright;
    // the hot-plug handler chooses by what the display reports.
    a.enVidOutMode = HI_HDMI_VIDEO_MODE_RGB444;
    a.enDeepColorMode = HI_HDMI_DEEP_COLOR_24BIT;
    a.bxvYCCMode = HI_FALSE;
    a.bEnableAudio = HI_TRUE;
    a.enSoundIntf = HI_HDMI_SND_INTERFACE_I2S;
    a.bIsMultiChannel = HI_TRUE;
    // A sample rate of 64001 is a marker that selects 48 kHz at 24 bits; any other value is used
    // as the rate itself, at 16 bits.
    HdmiAudio(a, u32SampleRate, u32SampleRate == 64001);
    a.bEnableAviInfoFrame = HI_TRUE;
    a.bEnableAudInfoFrame = HI_TRUE;
    a.bEnableSpdInfoFrame = HI_FALSE;
    a.bEnableMpegInfoFrame = HI_FALSE;
    a.bDebugFlag = HI_FALSE;
    a.bHDCPEnable = HI_FALSE;
    a.b3DEnable = HI_FALSE;
    HI_MPI_HDMI_SetAttr(HI_HDMI_ID_0, &a);
    HI_MPI_HDMI_Start(HI_HDMI_ID_0);
    return HI_SUCCESS;
}

HI_S32 Hdmi_HotPlugProc(HI_VOID* pPrivateData) {
    // With forced output HI35xx_COMM_HdmiInit has already started the interface, so a plug event
    // must not set it up a second time.
    if (gbForceOutput != 0 || !pPrivateData)
        return HI_SUCCESS;
    const HDMI_ARGS_S* args = static_cast<const HDMI_ARGS_S*>(pPrivateData);
    CAPNODE_PRT("--- hotplug event handling. ---\n");
    HI_HDMI_ATTR_S a;
    std::memset(&a, 0, sizeof a);
    HI_S32 s32Ret = HI_MPI_HDMI_GetAttr(args->enHdmi, &a);
    if (s32Ret != HI_SUCCESS)
        CAPNODE_PRT("HI_MPI_HDMI_GetAttr failed with %x\n", s32Ret);
    HI_HDMI_SINK_CAPABILITY_S cap;
    std::memset(&cap, 0, sizeof cap);
    s32Ret = HI_MPI_HDMI_GetSinkCapability(args->enHdmi, &cap);
    if (s32Ret != HI_SUCCESS)
        CAPNODE_PRT("HI_MPI_HDMI_GetSinkCapability get sink caps failed with %x\n", s32Ret);
    // The capabilities were zeroed beforehand, so a query that fails without filling them normally
    // ends here as not connected.
    if (!cap.bConnected) {
        CAPNODE_PRT("stSinkCap.bConnected is HI_FALSE!\n");
        return HI_FAILURE;
    }
    // A fixed HDMI model is used whatever the display says, the automatic one follows the
    // display's HDMI support, and everything else is driven as DVI without audio.
    const bool hdmi = args->enOutputModel == OUTPUT_MODEL_HDMI ||
                      (args->enOutputModel == OUTPUT_MODEL_AUTO && cap.bSupportHdmi);
    if (hdmi) {
        a.bEnableHdmi = HI_TRUE;
        a.bEnableVideo = HI_TRUE;
        a.bEnableAudio = HI_TRUE;
        a.enSoundIntf = HI_HDMI_SND_INTERFACE_I2S;
        a.bIsMultiChannel = HI_FALSE;
        a.enVidOutMode = cap.bSupportYCbCr ? HI_HDMI_VIDEO_MODE_YCBCR444 : HI_HDMI_VIDEO_MODE_RGB444;
        a.enDeepColorMode = HI_HDMI_DEEP_COLOR_24BIT;
        a.bxvYCCMode = HI_FALSE;
        a.bEnableAviInfoFrame = HI_TRUE;
        a.bEnableAudInfoFrame = HI_TRUE;
        a.bDebugFlag = HI_FALSE;
        a.bHDCPEnable = HI_FALSE;
        a.b3DEnable = HI_FALSE;
        a.enDefaultMode = HI_HDMI_FORCE_HDMI;
        a.enBitDepth = HI_HDMI_BIT_DEPTH_24;
        // A given rate replaces the 24 bits set just above by 16. A rate of zero keeps the 24 bits
        // and the rate that the driver had.
        if (args->u32SampleRate != 0)
            HdmiAudio(a, args->u32SampleRate, false);
    } else {
        a.bEnableHdmi = HI_FALSE;
        a.bEnableVideo = HI_TRUE;
        a.bEnableAudio = HI_FALSE;
        a.enVidOutMode = HI_HDMI_VIDEO_MODE_RGB444;
        a.enDeepColorMode = HI_HDMI_DEEP_COLOR_24BIT;
        a.bEnableAviInfoFrame = HI_TRUE;
        a.bEnableAudInfoFrame = HI_FALSE;
        a.enDefaultMode = HI_HDMI_FORCE_DVI;
        a.enBitDepth = HI_HDMI_BIT_DEPTH_24;
    }
    a.enVideoFmt = args->eForceFmt;
    // The range tests must stand before the array access, as the format serves as its index. The
    // outcome decides just the log line; the format is set even if the display does not list it.
    if (args->eForceFmt >= 0 && args->eForceFmt < HI_HDMI_VIDEO_FMT_BUTT && cap.bVideoFmtSupported[args->eForceFmt])
        CAPNODE_PRT("set force format=%d\n", args->eForceFmt);
    else
        CAPNODE_PRT("not support expected format = %d, we recommend set native format = %d\n", args->eForceFmt,
                    cap.enNativeVideoFormat);
    s32Ret = HI_MPI_HDMI_SetAttr(args->enHdmi, &a);
    if (s32Ret != HI_SUCCESS)
        CAPNODE_PRT("HI_MPI_HDMI_SetAttr failed with %x\n", s32Ret);
    s32Ret = HI_MPI_HDMI_Start(args->enHdmi);
    if (s32Ret != HI_SUCCESS)
        CAPNODE_PRT("HI_MPI_HDMI_Start failed with %x\n", s32Ret);
    else
        CAPNODE_PRT("HDMI Start Succeed!\n");
    return s32Ret;
}

HI_VOID HDMI_EventCallBackProc(HI_HDMI_EVENT_TYPE_E event, HI_VOID* pPrivateData) {
    // The cast lets values outside the enum reach the default branch, where they are logged.
    switch (static_cast<int>(event)) {
    case HI_HDMI_EVENT_HOTPLUG:
        Hdmi_HotPlugProc(pPrivateData);
        break;
    case HI_HDMI_EVENT_NO_PLUG:
        // Forced output keeps running without a display. Otherwise the interface is stopped here,
        // and the next plug event configures and starts it again.
        if (gbForceOutput == 0) {
            CAPNODE_PRT_AS("Hdmi_UnPlugProc", "--- UnPlug event handling. ---\n");
            HI_S32 s32Ret = HI_MPI_HDMI_Stop(HI_HDMI_ID_0);
            if (s32Ret != HI_SUCCESS)
                CAPNODE_PRT_AS("Hdmi_UnPlugProc", "HI_MPI_HDMI_Stop failed with %x\n", s32Ret);
        }
        break;
    case HI_HDMI_EVENT_EDID_FAIL:
        printf("HDMI event:%d(HI_HDMI_EVENT_EDID_FAIL)\n", event);
        break;
    case HI_HDMI_EVENT_HDCP_FAIL:
        printf("HDMI event:%d(HI_HDMI_EVENT_HDCP_FAIL)\n", event);
        break;
    case HI_HDMI_EVENT_HDCP_SUCCESS:
        printf("HDMI event:%d(HI_HDMI_EVENT_HDCP_SUCCESS)\n", event);
        break;
    case HI_HDMI_EVENT_HDCP_USERSETTING:
        printf("HDMI event:%d(HI_HDMI_EVENT_HDCP_USERSETTING)\n", event);
        break;
    default:
        printf("un-known HDMI event:%d\n", event);
        break;
    }
}

// ---- Decoder attributes -------------------------------------------------------------------------

VDEC_CHN_ATTR_S* HI35xx_COMM_VDEC_ChnAttr(VDEC_CHN_ATTR_S* pstAttr, PAYLOAD_TYPE_E enType, const SIZE_S* pstSize,
                                          VIDEO_MODE_E enMode) {
    // 16 reference frames; payload type 230 decodes as video too.
    std::memset(pstAttr, 0, sizeof *pstAttr);
    HI35xx_VdecAttrFill(pstAttr, enType, pstSize, enMode, 16, 230);
    return pstAttr;
}

// ---- Buffers, frames, registers, time ---------------------------------------------------------------

HI_S32 HI35xx_COMM_SYS_CalcPicVbBlkSize(SIZE_S* pstSize, PIXEL_FORMAT_E enPixFmt, HI_U32 u32AlignWidth,
                                        HI_U32 u32Compress) {
    // Wrong formats and alignments return HI_FAILURE through the same value that otherwise carries
    // the size, so callers must test for it before using the result.
    if (enPixFmt != PIXEL_FORMAT_YUV_SEMIPLANAR_422 && enPixFmt != PIXEL_FORMAT_YUV_SEMIPLANAR_420) {
        CAPNODE_PRT("pixel format[%d] input failed!\n", enPixFmt);
        return HI_FAILURE;
    }
    if (u32AlignWidth != 16 && u32AlignWidth != 32 && u32AlignWidth != 64) {
        CAPNODE_PRT("system align width[%d] input failed!\n", u32AlignWidth);
        return HI_FAILURE;
    }
    // This changes the caller's structure too: a width of 704 comes back as 720.
    if (pstSize->u32Width == 704)
        pstSize->u32Width = 720;
    const HI_U32 w = AlignUp(pstSize->u32Width, u32AlignWidth);
    // The height is rounded with the width's alignment as well, so 1080 lines count as 1088 at 16.
    const HI_U32 h = AlignUp(pstSize->u32Height, u32AlignWidth);
    const bool p422 = enPixFmt == PIXEL_FORMAT_YUV_SEMIPLANAR_422;
    // 1920 x 1080 in 4:2:0 at alignment 16 gives 1920 * 1088 * 3 / 2 = 3133440 bytes; compression
    // adds 24 bytes a line, 26112 more, for 3159552 in total.
    HI_U32 size = p422 ? w * h * 2 : w * h * 3 / 2;
    if (u32Compress == 1)
        size += h * (p422 ? 32 : 24);
    return static_cast<HI_S32>(size);
}

HI_S32 HI35xx_VB_PoolInit(SIZE_S stSize, HI_U32 u32BlkCnt) {
    // Room for one 4:2:0 picture, rounded up to 16 bytes: 100 x 50 needs 7500 and gets 7504.
    const HI_U32 blk = (stSize.u32Width * stSize.u32Height * 3 / 2 + 15) & ~15u;
    VB_POOL pool = HI_MPI_VB_CreatePool(blk, u32BlkCnt, nullptr);
    if (pool == VB_INVALID_POOLID) {
        CAPNODE_PRT("HI_MPI_VB_CreatePool failed!\n");
        return HI_FAILURE;
    }
    for (int i = 0; i < kVbMemNum; ++i) {
        VB_MEM_S& m = l_stVbMem[i];
        m.hPool = pool;
        // The pool holds more blocks than are taken here; a bounded number of
        // tries keeps a pool that has none left from stalling the start.
        VB_BLK b = VB_INVALID_HANDLE;
        // With a pause of a millisecond after each miss, the tries last for about a second before
        // the start gives up.
        for (int tries = 0; tries < 1000 && b == VB_INVALID_HANDLE; ++tries) {
            b = HI_MPI_VB_GetBlock(pool, blk, nullptr);
            if (b == VB_INVALID_HANDLE)
                usleep(1000);
        }
        if (b == VB_INVALID_HANDLE) {
            CAPNODE_PRT("HI_MPI_VB_GetBlock(%d) failed\n", i);
            return HI_FAILURE;
        }
        m.hBlock = b;
        m.u32PhyAddr = HI_MPI_VB_Handle2PhysAddr(b);
        m.pVirAddr = static_cast<HI_U8*>(HI_MPI_SYS_Mmap(m.u32PhyAddr, blk));
        if (!m.pVirAddr) {
            CAPNODE_PRT("Mem dev may not open\n");
            // The block goes back at once and its handle is cleared, so HI35xx_VB_PoolDestroy does
            // not release it twice. Entries filled earlier keep their blocks until that call.
            HI_MPI_VB_ReleaseBlock(b);
            m.hBlock = 0;
            return HI_FAILURE;
        }
        // HI35xx_StructureVFrmInfo checks frame sizes against this value, so it must be the size
        // that was really mapped.
        m.u32Size = blk;
    }
    return HI_SUCCESS;
}

HI_S32 HI35xx_VB_PoolDestroy(HI_VOID) {
    // Blocks are released before the pools, since a pool with blocks still in use cannot be
    // destroyed. Clearing each handle makes a second call pass over the entry.
    for (int i = 0; i < kVbMemNum; ++i) {
        VB_MEM_S& m = l_stVbMem[i];
        if (m.hBlock == 0)
            continue;
        HI_S32 s32Ret = HI_MPI_VB_ReleaseBlock(m.hBlock);
        if (s32Ret != HI_SUCCESS)
            CAPNODE_PRT("HI_MPI_VB_ReleaseBlock(%d) failed errno 0x%x\n", i, s32Ret);
        m.hBlock = 0;
    }
    // Goes through every possible pool number, not just the pool made above, so this belongs in a
    // full shutdown when no other pool is needed any more. Results are ignored because most
    // numbers may have no pool.
    for (HI_U32 i = 0; i < VB_MAX_POOLS; ++i)
        HI_MPI_VB_DestroyPool(i);
    return HI_SUCCESS;
}

void FrameInBlock(VIDEO_FRAME_INFO_S* pstFrame, const VB_MEM_S& m, HI_U32 u32Width, HI_U32 u32Height,
                  HI_U32 u32Stride) {
    std::memset(pstFrame, 0, sizeof *pstFrame);
    VIDEO_FRAME_S& v = pstFrame->stVFrame;
    // The planes follow each other in one block: with stride 1920 and height 1080 the luma takes
    // 2073600 bytes, the second plane starts there and the third address is 2592000. The caller
    // has to make sure that one and a half times the luma fits.
    const HI_U32 luma = u32Stride * u32Height;
    v.u32Width = u32Width;
    v.u32Height = u32Height;
    v.u32Field = VIDEO_FIELD_FRAME;
    v.enPixelFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    v.u32PhyAddr[0] = m.u32PhyAddr;
    v.u32PhyAddr[1] = m.u32PhyAddr + luma;
    v.u32PhyAddr[2] = m.u32PhyAddr + luma * 5 / 4;
    v.pVirAddr[0] = m.pVirAddr;
    // Without a mapping the addresses stay null instead of becoming small offsets that look valid.
    v.pVirAddr[1] = m.pVirAddr ? m.pVirAddr + luma : nullptr;
    v.pVirAddr[2] = m.pVirAddr ? m.pVirAddr + luma * 5 / 4 : nullptr;
    v.u32Stride[0] = v.u32Stride[1] = v.u32Stride[2] = u32Stride;
    pstFrame->u32PoolId = m.hPool;
}

HI_S32 HI35xx_StructureVFrmInfo(VIDEO_FRAME_INFO_S* pstFrame, HI_U32 u32Index, HI_U32 u32Width, HI_U32 u32Height) {
    // Cleared before the checks, so a refused call leaves an empty description, not an old one.
    // The result is 1 for a filled frame and 0 for a refusal, unlike the HI_SUCCESS convention of
    // the other calls.
    std::memset(pstFrame, 0, sizeof *pstFrame);
    // The size test uses this rounded stride: 1366 x 768 gets a stride of 1376 and needs 1585152
    // bytes. The product is formed in 64 bits so that a huge size cannot wrap round and pass.
    const HI_U32 stride = AlignUp(u32Width, 16);
    // A description larger than its block would let the engines write into
    // the next block.
    if (u32Index >= kVbMemNum || l_stVbMem[u32Index].hBlock == 0 ||
        static_cast<HI_U64>(stride) * u32Height * 3 / 2 > l_stVbMem[u32Index].u32Size)
        return 0;
    FrameInBlock(pstFrame, l_stVbMem[u32Index], u32Width, u32Height, stride);
    return 1;
}

int tim_subtract(timeval* result, const timeval* start, const timeval* end) {
    // An end before the start is refused with -1 or -2, depending on whether the seconds or the
    // microseconds show it, and the result is left untouched.
    if (end->tv_sec < start->tv_sec)
        return -1;
    if (end->tv_sec == start->tv_sec && end->tv_usec < start->tv_usec)
        return -2;
    result->tv_sec = end->tv_sec - start->tv_sec;
    result->tv_usec = end->tv_usec - start->tv_usec;
    // Borrows a second when the microseconds go negative: from 10 s 900000 to 12 s 100000 the raw
    // difference is 2 s and -800000, which becomes 1 s 200000.
    if (result->tv_usec < 0) {
        result->tv_sec -= 1;
        result->tv_usec += 1000000;
    }
    return 0;
}

}  // namespace capnode
