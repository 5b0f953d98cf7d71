// HimppMaster: capture, decoder, scaler and output modules and the window
// primitives built on them (output channel placement, binds, crop, scaling,
// pictures from files, the local input shown in a window).
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "himpp_log.h"
#include "himpp_master.h"
#include "hi35xx_log.h"
#include "mpp_common.h"

// Pictures travel from a decoder channel or the capture input through a scaler group to an output
// window, and the code here starts the modules and makes or breaks the links between them. The
// init methods record what they started (decoder total, group count, window count, capture device
// and channel), and the destroy methods and window primitives rely on those values later. Windows
// live on layer 0 or the picture-in-picture layer, and several methods assume that a window and
// its scaler group share the same number. Most methods log a failure and return -1, and return 0
// on success. The array has a slot for a picture held from each of the first 16 decoder channels;
// a switch of protocol gives such a picture back before the channel is destroyed.
VIDEO_FRAME_INFO_S stVdecFrmInfo[16];

namespace {

// A layer selector of 1 means the picture-in-picture layer (2), any other
// value the video layer (0).
VO_LAYER LayerOf(int s32Selector) {
    return s32Selector == 1 ? 2 : 0;
}

// ShowJpeg uses this to tell whether a window is already fed by the expected group. Module, device
// and channel must all agree.
bool SameBind(const MPP_CHN_S& a, MOD_ID_E mod, HI_S32 dev, HI_S32 chn) {
    return a.enModId == mod && a.s32DevId == dev && a.s32ChnId == chn;
}

// Takes and gives back every picture waiting on a decoder channel.
void DrainVdec(VDEC_CHN chn) {
    // The timeout of 0 makes the call return at once when nothing is waiting, so the loop ends on
    // the first failure instead of blocking.
    VIDEO_FRAME_INFO_S f;
    while (HI_MPI_VDEC_GetImage(chn, &f, 0) == HI_SUCCESS)
        HI_MPI_VDEC_ReleaseImage(chn, &f);
}

// One capture wiring shared by several boards. Unused places in the name list are null, and
// ViModuleInit skips them when it compares.
struct BoardVi {
    const char* boards[8];
    bool regs;
    int dev, chn;
    VI_CLK_EDGE_E edge;
};

// Searched from the top, and the first row naming the board wins. A board in no row gets the
// defaults of ViModuleInit: device 4, channel 16, double edge. The BRD-44 row has the same device
// and channel but a single clock edge.
const BoardVi kBoardVi[] = {
    {{"BRD-45", "BRD-46"}, false, 2, 8, VI_CLK_EDGE_DOUBLE},
    {{"BRD-26", "BRD-27", "BRD-03", "BRD-37", "BRD-32", "BRD-33", "BRD-34", "BRD-38"}, true, 0, 0,
     VI_CLK_EDGE_DOUBLE},
    {{"BRD-18", "BRD-19", "BRD-52", "BRD-24"}, false, 0, 0, VI_CLK_EDGE_DOUBLE},
    {{"BRD-44"}, false, 4, 16, VI_CLK_EDGE_SINGLE_UP},
    {{"BRD-15"}, false, 1, 4, VI_CLK_EDGE_SINGLE_UP},
};

}  // namespace

// ---- decoders ----------------------------------------------------------------------------

int HimppMaster::VdecModuleInit(hiSIZE_S stSize, unsigned u32ChnCnt, VIDEO_MODE_E enMode, ROTATE_E enRotate) {
    // Channel numbers are handed out without gaps: H.264 from 0, then the thumbnail decoders, then
    // one still-picture decoder. With u32ChnCnt and gVdecChnMax both 16, H.264 takes 0 to 15,
    // thumbnails 16 to 24 and the still picture 25.
    VDEC_CHN_ATTR_S attr;
    const int n = static_cast<int>(u32ChnCnt);
    for (int ch = 0; ch < n; ++ch) {
        HI35xx_COMM_VDEC_ChnAttr(&attr, PT_H264, &stSize, enMode);
        if (HI35xx_COMM_VDEC_Start(ch, &attr, enRotate) != HI_SUCCESS) {
            HM_E("HI35xx_COMM_VDEC_Start(chn:%d) failed!", ch);
            return -1;
        }
    }
    // Nine thumbnail JPEG decoders, then the still-picture decoder.
    const SIZE_S thumb = {256, 144};
    // Declared outside the loop because its final value is the number of the still-picture
    // channel.
    int ch = n;
    for (; ch <= Settings().gVdecChnMax + 8; ++ch) {
        HI35xx_COMM_VDEC_ChnAttr(&attr, PT_JPEG, &thumb, VIDEO_MODE_FRAME);
        if (HI35xx_COMM_VDEC_Start(ch, &attr, ROTATE_NONE) != HI_SUCCESS) {
            HM_E("HI35xx_COMM_VDEC_Start(chn:%d\xEF\xBC\x8CJPEG) failed!", ch);
            return -1;
        }
    }
    const SIZE_S full = {1920, 1080};
    HI35xx_COMM_VDEC_ChnAttr(&attr, PT_JPEG, &full, VIDEO_MODE_FRAME);
    if (HI35xx_COMM_VDEC_Start(ch, &attr, ROTATE_NONE) != HI_SUCCESS) {
        HM_E("HI35xx_COMM_VDEC_Start(chn:%d\xEF\xBC\x8CJPEG) failed!", ch);
        return -1;
    }
    // A count, not a channel number: ShowJpeg finds the still-picture decoder at this value minus
    // one, and VdecModuleDestroy stops everything below it.
    m_s32VdecTotal = ch + 1;
    // Rotation and mode are kept because VdecProtocolSwitch needs them to create a channel again.
    m_enRotate = enRotate;
    m_enVdecMode = enMode;
    m_s32ModState[kVdec] = 1;
    HM_I("himpp vdec module init succeed!");
    return 0;
}

int HimppMaster::VdecModuleDestroy() {
    // Covers the H.264, thumbnail and still-picture channels alike, since their numbers run from 0
    // without a gap.
    for (int ch = 0; ch < m_s32VdecTotal; ++ch)
        HI35xx_COMM_VDEC_Stop(ch);
    m_s32ModState[kVdec] = 0;
    return 0;
}

// Changes the payload type by destroying the channel and creating it anew. The order matters:
// check the size, stop input, give back pictures, destroy, create, set protocol limits, start
// input. Failures return either -1 or the library's own code, so callers should test for nonzero.
int HimppMaster::VdecProtocolSwitch(int s32Chn, PAYLOAD_TYPE_E enType, hiSIZE_S stSize) {
    // One side under 128 is enough to replace the whole size: both 0 x 0 and 640 x 100 become 1920
    // x 1080.
    if (stSize.u32Width <= 127 || stSize.u32Height <= 127)
        stSize = hiSIZE_S{1920, 1080};
    // A size the decoder cannot take is refused before anything is torn
    // down: the channel keeps decoding what it decoded.
    if (!VdecSizeFits(stSize.u32Width, stSize.u32Height)) {
        HM_E("VdecProtocolSwitch(chn:%d): %u x %u is beyond the decoder", s32Chn, stSize.u32Width,
             stSize.u32Height);
        return -1;
    }
    // A channel lost earlier (its re-creation failed) is simply created.
    VDEC_CHN_ATTR_S old;
    // The attributes read here serve twice: success proves that the channel exists, and the copy
    // is what the channel is rebuilt from if the new set-up fails.
    const bool exists = HI_MPI_VDEC_GetChnAttr(s32Chn, &old) == HI_SUCCESS;
    HI_S32 s32Ret = HI_SUCCESS;
    if (exists) {
        // Input stops before the drain, otherwise arriving stream could keep producing pictures
        // while they are being given back.
        s32Ret = HI_MPI_VDEC_StopRecvStream(s32Chn);
        if (s32Ret != HI_SUCCESS) {
            HI35XX_RED_CHN("HI_MPI_VDEC_StopRecvStream", s32Chn, s32Ret);
            return s32Ret;
        }
        DrainVdec(s32Chn);
    }
    // The array has 16 slots, but decoder numbers can go higher, so the range is checked first. A
    // nonzero physical address marks a held picture; clearing the slot afterwards prevents a
    // second release.
    if (s32Chn >= 0 && s32Chn < 16) {
        if (stVdecFrmInfo[s32Chn].stVFrame.u32PhyAddr[0] != 0)
            HI_MPI_VDEC_ReleaseImage(s32Chn, &stVdecFrmInfo[s32Chn]);
        memset(&stVdecFrmInfo[s32Chn], 0, sizeof stVdecFrmInfo[s32Chn]);
    }
    if (exists) {
        s32Ret = HI_MPI_VDEC_DestroyChn(s32Chn);
        if (s32Ret != HI_SUCCESS) {
            HI35XX_RED_CHN("HI_MPI_VDEC_DestroyChn", s32Chn, s32Ret);
            // The channel still exists when destroying it fails, so input is switched on again and
            // it can go on decoding.
            HI_MPI_VDEC_StartRecvStream(s32Chn);
            return s32Ret;
        }
    }
    VDEC_CHN_ATTR_S attr;
    HI35xx_COMM_VDEC_ChnAttr(&attr, enType, &stSize, m_enVdecMode);
    if (HI35xx_COMM_VDEC_Start(s32Chn, &attr, m_enRotate) != HI_SUCCESS) {
        HM_E("HI35xx_COMM_VDEC_Start(chn:%d) failed!", s32Chn);
        // Never leave the channel missing: back to what it was.
        if (exists && HI35xx_COMM_VDEC_Start(s32Chn, &old, m_enRotate) != HI_SUCCESS)
            HM_E("VdecProtocolSwitch(chn:%d): the previous set-up could not be restored", s32Chn);
        return -1;
    }
    // Input is stopped again so that the protocol parameters below are set on a channel that is
    // not receiving. Input starts again at the end.
    s32Ret = HI_MPI_VDEC_StopRecvStream(s32Chn);
    if (s32Ret != HI_SUCCESS) {
        HM_E("HI_MPI_VDEC_StopRecvStream(chn:%d) failed with %#x!", s32Chn, s32Ret);
        return -1;
    }
    // JPEG has no such parameters and goes straight to the restart. H.264 gets back the values
    // just read, while H.265 has its own limits filled in first.
    if (enType == PT_H264 || enType == PT_H265) {
        VDEC_PRTCL_PARAM_S param;
        memset(&param, 0, sizeof param);
        s32Ret = HI_MPI_VDEC_GetProtocolParam(s32Chn, &param);
        if (s32Ret == HI_SUCCESS && enType == PT_H265) {
            param.enType = PT_H265;
            param.stH265PrtclParam.s32MaxSliceSegmentNum = 100;
            param.stH265PrtclParam.s32MaxVpsNum = 10;
            param.stH265PrtclParam.s32MaxSpsNum = 2;
            param.stH265PrtclParam.s32MaxPpsNum = 55;
        }
        // A failed read skips the write and ends in the same error branch, so the message names
        // the set call in both cases.
        if (s32Ret == HI_SUCCESS)
            s32Ret = HI_MPI_VDEC_SetProtocolParam(s32Chn, &param);
        if (s32Ret != HI_SUCCESS) {
            HM_E("HI_MPI_VDEC_SetProtocolParam(chn:%d) failed with %#x!", s32Chn, s32Ret);
            return -1;
        }
    }
    s32Ret = HI_MPI_VDEC_StartRecvStream(s32Chn);
    if (s32Ret != HI_SUCCESS) {
        HM_E("HI_MPI_VDEC_StartRecvStream(chn:%d) failed with %#x!", s32Chn, s32Ret);
        return -1;
    }
    return 0;
}

// Feeds a scaler group from a decoder. ShowJpeg makes this link only for the time one picture
// needs to pass.
int HimppMaster::VdecBindVpss(int s32VdChn, int s32VpssGrp) {
    if (SAMPLE_COMM_VDEC_BindVpss(s32VdChn, s32VpssGrp) != HI_SUCCESS) {
        HM_E("SAMPLE_COMM_VDEC_BindVpss(VdChn:%d, VpssGrp:%d) failed", s32VdChn, s32VpssGrp);
        return -1;
    }
    return 0;
}

int HimppMaster::VdecUnbindVpss(int s32VdChn, int s32VpssGrp) {
    if (SAMPLE_COMM_VDEC_UnBindVpss(s32VdChn, s32VpssGrp) != HI_SUCCESS) {
        HM_E("SAMPLE_COMM_VDEC_UnBindVpss(VdChn:%d, VpssGrp:%d) failed", s32VdChn, s32VpssGrp);
        return -1;
    }
    return 0;
}

// ---- scalers -----------------------------------------------------------------------------

int HimppMaster::VpssModuleInit(hiSIZE_S stVoSize, hiSIZE_S stVdecSize, unsigned u32GrpCnt) {
    // The group must hold the larger of output and decoder on each axis separately. An output of
    // 1920 x 1080 with a decoder of 1280 x 1440 gives 1920 x 1440, a size that neither has.
    const SIZE_S grp = {stVoSize.u32Width > stVdecSize.u32Width ? stVoSize.u32Width : stVdecSize.u32Width,
                        stVoSize.u32Height > stVdecSize.u32Height ? stVoSize.u32Height : stVdecSize.u32Height};
    HM_I("vpss size width: %d, height: %d", grp.u32Width, grp.u32Height);
    VPSS_MOD_PARAM_S mod = {2, 0};
    // Set before the groups are started. A failure is only logged and the groups are started
    // regardless.
    const HI_S32 s32Ret = HI_MPI_VPSS_SetModParam(&mod);
    if (s32Ret != HI_SUCCESS)
        HM_E("HI_MPI_VPSS_SetModParam failed with %#x", s32Ret);
    // Each group gets one channel, sized for the output rather than for the group maximum.
    if (HI35xx_COMM_VPSS_Start(static_cast<HI_S32>(u32GrpCnt), &grp, &stVoSize, 1, nullptr) != HI_SUCCESS) {
        HM_E("HI35xx_COMM_VPSS_Start failed");
        return -1;
    }
    // VpssModuleDestroy stops this many groups.
    m_s32VpssGrpCnt = static_cast<int>(u32GrpCnt);
    m_s32ModState[kVpss] = 1;
    HM_I("himpp vpss module init succeed!");
    return 0;
}

int HimppMaster::VpssModuleDestroy() {
    // The 1 matches the single channel per group started by VpssModuleInit.
    if (SAMPLE_COMM_VPSS_Stop(m_s32VpssGrpCnt, 1) != HI_SUCCESS) {
        HM_E("SAMPLE_COMM_VPSS_Stop failed!");
        return -1;
    }
    m_s32ModState[kVpss] = 0;
    return 0;
}

// Reads the current mode first, so that only width and height change and the other settings are
// written back as they were.
int HimppMaster::SetScaleSize(int s32Grp, int s32Chn, hiSIZE_S stSize) {
    VPSS_CHN_MODE_S mode;
    HI_S32 s32Ret = HI_MPI_VPSS_GetChnMode(s32Grp, s32Chn, &mode);
    if (s32Ret != HI_SUCCESS) {
        HM_E("HI_MPI_VPSS_GetChnMode failed with %#x", s32Ret);
        return -1;
    }
    // An unchanged size returns early, which spares a running channel the disable and enable
    // below.
    if (mode.u32Width == stSize.u32Width && mode.u32Height == stSize.u32Height)
        return 0;
    // The channel is off while its size changes and is switched on again only after the new mode
    // has been accepted.
    s32Ret = HI_MPI_VPSS_DisableChn(s32Grp, s32Chn);
    if (s32Ret != HI_SUCCESS) {
        HM_E("HI_MPI_VPSS_DisableChn failed with %#x", s32Ret);
        return -1;
    }
    mode.u32Width = stSize.u32Width;
    mode.u32Height = stSize.u32Height;
    s32Ret = HI_MPI_VPSS_SetChnMode(s32Grp, s32Chn, &mode);
    if (s32Ret != HI_SUCCESS) {
        HM_E("HI_MPI_VPSS_SetChnMode failed with %#x", s32Ret);
        return -1;
    }
    s32Ret = HI_MPI_VPSS_EnableChn(s32Grp, s32Chn);
    if (s32Ret != HI_SUCCESS) {
        HM_E("HI_MPI_VPSS_EnableChn failed with %#x", s32Ret);
        return -1;
    }
    return 0;
}

int HimppMaster::SetCropSize(int s32Grp, hiRECT_S stRect) {
    // Only a rectangle with both sides zero is refused here; with one side zero it is passed on to
    // the library.
    if (stRect.u32Width == 0 && stRect.u32Height == 0) {
        HM_E("There is no set voChn[%d] of parameters!", s32Grp);
        return -1;
    }
    HM_I("Chn = %d, crop_X = %d, crop_Y = %d, crop_W = %d, crop_H = %d", s32Grp, stRect.s32X, stRect.s32Y,
         stRect.u32Width, stRect.u32Height);
    VPSS_CROP_INFO_S crop;
    crop.bEnable = HI_TRUE;
    // Absolute coordinates: the rectangle is in pixels of the source picture, not a ratio of its
    // size.
    crop.enCropCoordinate = VPSS_CROP_ABS_COOR;
    crop.stCropRect = stRect;
    HI_S32 s32Ret = HI_MPI_VPSS_SetGrpCrop(s32Grp, &crop);
    if (s32Ret != HI_SUCCESS) {
        HM_E("HI_MPI_VPSS_SetGrpCrop(%d) failed with %#x!", s32Grp, s32Ret);
        return -1;
    }
    // The group number is used as the window number on layer 0, so the new crop shows only in a
    // window numbered like its group.
    s32Ret = HI_MPI_VO_RefreshChn(0, s32Grp);
    if (s32Ret != HI_SUCCESS) {
        HM_E("HI_MPI_VO_RefreshChn(%d) err 0x%x", s32Grp, s32Ret);
        return -1;
    }
    // HI_FALSE asks for less than a full clear, unlike the HI_TRUE in SetVoSize and DisableVo,
    // which empties the window.
    if (HI_MPI_VO_ClearChnBuffer(0, s32Grp, HI_FALSE) != HI_SUCCESS) {
        HM_E("HI_MPI_VO_ClearChnBuffer(%d) failed!", s32Grp);
        return -1;
    }
    return 0;
}

int HimppMaster::SetVpssBorder(int s32Grp, bool bOn, unsigned u32Color, unsigned u32Width, int s32Chn) {
    VPSS_CHN_ATTR_S attr;
    // Zeroing is what turns the border off: with bOn false, bBorderEn stays 0 and the call below
    // writes that. The whole attribute set is replaced, not merged with the current one.
    memset(&attr, 0, sizeof attr);
    attr.bSpEn = HI_FALSE;
    attr.bUVInvert = HI_FALSE;
    if (bOn) {
        attr.bBorderEn = HI_TRUE;
        attr.stBorder.u32TopWidth = u32Width;
        attr.stBorder.u32BottomWidth = u32Width;
        attr.stBorder.u32LeftWidth = u32Width;
        attr.stBorder.u32RightWidth = u32Width;
        attr.stBorder.u32Color = u32Color;
    }
    const HI_S32 s32Ret = HI_MPI_VPSS_SetChnAttr(s32Grp, s32Chn, &attr);
    if (s32Ret != HI_SUCCESS) {
        HM_E("HI_MPI_VPSS_SetChnAttr failed with %#x", s32Ret);
        return -1;
    }
    return 0;
}

// ---- output ------------------------------------------------------------------------------

int HimppMaster::VoModuleInit(hiVO_INTF_SYNC_E enIntfSync, hiSIZE_S stSize, unsigned u32FrmRate,
                              OUTPUT_MODEL_E enModel, HI_HDMI_VIDEO_MODE_E enHdmiMode, unsigned u32BgColor) {
    // HDMI carries the audio only when the audio output is the HDMI connector.
    if (m_enAoDev == AUDIO_DEV_HDMI)
        HI35xx_COMM_HdmiInit(enIntfSync, OUTPUT_MODEL_HDMI, enHdmiMode, m_u32SampleRate ? m_u32SampleRate : 48000);
    else
        HI35xx_COMM_HdmiInit(enIntfSync, enModel, enHdmiMode, HI35XX_NO_AUDIO_RATE);
    // The main layer comes up before the picture-in-picture layer; VoModuleDestroy takes them down
    // the other way round.
    if (HI35xx_COMM_VO_StartDevLayer(0, enIntfSync, stSize.u32Width, stSize.u32Height, u32FrmRate, u32BgColor) !=
        HI_SUCCESS) {
        HM_E("HI35xx_COMM_VO_StartDevLayer failed");
        return -1;
    }
    if (HI35xx_COMM_VO_PipStart(0, stSize.u32Width, stSize.u32Height, u32FrmRate) != HI_SUCCESS) {
        HM_E("HI35xx_COMM_VO_PipStart failed!");
        return -1;
    }
    VO_HDMI_PARAM_S hdmi;
    // Read first so that only the luma changes. If the read fails, this adjustment is skipped and
    // the init goes on.
    if (HI_MPI_VO_GetHdmiParam(0, &hdmi) == HI_SUCCESS) {
        hdmi.stHdmiCsc.u32Luma = 49;
        HI_MPI_VO_SetHdmiParam(0, &hdmi);
    }
    SAMPLE_SYS_SetReg(0x1302D02C, 0x410);
    SAMPLE_SYS_SetReg(0x1302D034, 0x400);
    SAMPLE_SYS_SetReg(0x1302D03C, 0x400);
    HM_I("himpp vo module init succeed!");
    m_s32ModState[kVo] = 1;
    // Bounds the window loops in VoModuleDestroy.
    m_s32VoChnCnt = Settings().gVoChnMax;
    return 0;
}

int HimppMaster::VoModuleDestroy() {
    // Windows on the picture-in-picture layer (loop-out, pictures) keep it
    // from being disabled: they go first.
    for (int ch = 0; ch <= m_s32VoChnCnt; ++ch)
        HI_MPI_VO_DisableChn(LayerOf(1), ch);
    if (HI35xx_COMM_VO_PipStop(0) != HI_SUCCESS) {
        HM_E("HI35xx_COMM_VO_PipStop failed!");
        return -1;
    }
    // Windows of the main layer are stopped before the layer that carries them, and HDMI goes
    // last.
    for (int ch = 0; ch < m_s32VoChnCnt; ++ch)
        HI35xx_COMM_VO_StopChn(0, ch);
    HI35xx_COMM_VO_StopDevLayer(0);
    if (HI35xx_COMM_HDMIDeInit() != HI_SUCCESS) {
        HM_E("HI35xx_COMM_HDMIDeInit failed!");
        return -1;
    }
    m_s32ModState[kVo] = 0;
    return 0;
}

// Places a window, switches it on and empties its buffer. The priority also selects the layer: 1
// means the picture-in-picture layer and any other value layer 0, the same rule as LayerOf. That
// is why ShowJpeg and StartViVoLoopOut can pass their layer selector as the priority.
int HimppMaster::SetVoSize(unsigned u32VoChn, hiRECT_S stRect, unsigned u32Priority) {
    if (stRect.u32Width == 0 && stRect.u32Height == 0) {
        HM_E("There is no set voChn[%d] of parameters!", u32VoChn);
        return -1;
    }
    HM_I("Chn = %d, vo_X = %d, vo_Y = %d, vo_W = %d, vo_H = %d, Pri = %d", u32VoChn, stRect.s32X, stRect.s32Y,
         stRect.u32Width, stRect.u32Height, u32Priority);
    VO_CHN_ATTR_S attr;
    memset(&attr, 0, sizeof attr);
    attr.u32Priority = u32Priority;
    attr.stRect = stRect;
    attr.bDeflicker = HI_FALSE;
    const VO_LAYER layer = u32Priority == 1 ? 2 : 0;
    const VO_CHN chn = static_cast<VO_CHN>(u32VoChn);
    // Position and priority are set before the window is enabled, so it never appears without
    // them.
    HI_S32 s32Ret = HI_MPI_VO_SetChnAttr(layer, chn, &attr);
    if (s32Ret != HI_SUCCESS) {
        HM_E("HI_MPI_VO_SetChnAttr(%d) Error = %x!", u32VoChn, s32Ret);
        return -1;
    }
    s32Ret = HI_MPI_VO_EnableChn(layer, chn);
    if (s32Ret != HI_SUCCESS) {
        HM_E("HI_MPI_VO_EnableChn(%d) Error = %x!", u32VoChn, s32Ret);
        return -1;
    }
    // HI_TRUE drops everything buffered, so that a reused window does not start with an old
    // picture.
    s32Ret = HI_MPI_VO_ClearChnBuffer(layer, chn, HI_TRUE);
    if (s32Ret != HI_SUCCESS) {
        HM_E("HI_MPI_VO_ClearChnBuffer failed with %#x!", s32Ret);
        return -1;
    }
    return 0;
}

int HimppMaster::DisableVo(int s32VoChn, int s32Layer) {
    const VO_LAYER layer = LayerOf(s32Layer);
    HI_S32 s32Ret = HI_MPI_VO_ClearChnBuffer(layer, s32VoChn, HI_TRUE);
    if (s32Ret != HI_SUCCESS) {
        HM_E("HI_MPI_VO_ClearChnBuffer failed with %#x!", s32Ret);
        return -1;
    }
    s32Ret = HI_MPI_VO_DisableChn(layer, s32VoChn);
    if (s32Ret != HI_SUCCESS) {
        HM_E("HI_MPI_VO_DisableChn failed with %#x!", s32Ret);
        return -1;
    }
    // Assumes the group numbered like the window. The result is not checked, so a window fed by
    // another group, or by none, can still be disabled successfully.
    SAMPLE_COMM_VO_UnBindVpss(layer, s32VoChn, s32VoChn, 0);
    return 0;
}

int HimppMaster::VoBindVpss(int s32VoChn, int s32VpssGrp, int s32Layer) {
    if (SAMPLE_COMM_VO_BindVpss(LayerOf(s32Layer), s32VoChn, s32VpssGrp, 0) != HI_SUCCESS) {
        HM_E("SAMPLE_COMM_VO_BindVpss(VoChn:%d, VpssGrp:%d) failed", s32VoChn, s32VpssGrp);
        return -1;
    }
    return 0;
}

int HimppMaster::VoUnBindVpss(int s32VoChn, int s32VpssGrp, int s32Layer) {
    if (SAMPLE_COMM_VO_UnBindVpss(LayerOf(s32Layer), s32VoChn, s32VpssGrp, 0) != HI_SUCCESS) {
        HM_E("SAMPLE_COMM_VO_UnBindVpss(VoChn:%d, VpssGrp:%d) failed", s32VoChn, s32VpssGrp);
        return -1;
    }
    return 0;
}

// Values come in the order luma, contrast, hue, saturation. One above 100 leaves its field as it
// is, as does a short list or a null pointer. For example, {50, 255, 60} sets luma to 50 and hue
// to 60 and keeps contrast and saturation.
int HimppMaster::SetVoLayerCSC(const unsigned* pu32Values, int s32Count) {
    VO_CSC_S csc;
    HI_S32 s32Ret = HI_MPI_VO_GetVideoLayerCSC(0, &csc);
    if (s32Ret != HI_SUCCESS) {
        HM_W("HI_MPI_VO_GetVideoLayerCSC failed with %#x", s32Ret);
        return -1;
    }
    HI_U32* fields[4] = {&csc.u32Luma, &csc.u32Contrast, &csc.u32Hue, &csc.u32Satuature};
    for (int i = 0; pu32Values && i < s32Count && i < 4; ++i) {
        if (pu32Values[i] <= 100)
            *fields[i] = pu32Values[i];
    }
    s32Ret = HI_MPI_VO_SetVideoLayerCSC(0, &csc);
    if (s32Ret != HI_SUCCESS) {
        HM_E("HI_MPI_VO_SetVideoLayerCSC failed with %#x", s32Ret);
        return -1;
    }
    return 0;
}

// The picture goes from the still-picture decoder through the group numbered like the window to
// the window itself. The decoder is shared, so it is linked only for this one picture, while the
// link from group to window stays in place afterwards.
int HimppMaster::ShowJpeg(int s32VoChn, const char* pszPath, hiRECT_S stRect, int s32Layer) {
    // A whole-output picture needs the 1920 x 1080 still-picture decoder; the
    // display may have sized it for a picture of its own.
    const VDEC_CHN still = m_s32VdecTotal > 0 ? m_s32VdecTotal - 1 : StillPictureVdecChn();
    if (SetVoSize(static_cast<unsigned>(s32VoChn), stRect, static_cast<unsigned>(s32Layer)) != 0) {
        HM_E("ShowJpeg: SetVoSize(%d) failed", s32VoChn);
        return -1;
    }
    VDEC_CHN_ATTR_S attr;
    if (HI_MPI_VDEC_GetChnAttr(still, &attr) == HI_SUCCESS &&
        (attr.u32PicWidth != 1920 || attr.u32PicHeight != 1080) &&
        HI35xx_COMM_VDEC_Resize(still, 1920, 1080) != HI_SUCCESS) {
        HM_E("ShowJpeg: HI35xx_COMM_VDEC_Resize(%d) failed", still);
        return -1;
    }
    // Pictures left in the decoder would otherwise pass to this window as soon as the link is
    // made.
    DrainVdec(still);
    if (VdecBindVpss(still, s32VoChn) != 0) {
        HM_E("ShowJpeg: VdecBindVpss(%d, %d) failed", still, s32VoChn);
        return -1;
    }
    // The window may already show a picture of this group.
    MPP_CHN_S dst = {HI_ID_VO, LayerOf(s32Layer), s32VoChn}, src;
    // Only channel 0 of the group numbered like the window counts. With that link in place, as
    // after an earlier call, binding is skipped; otherwise it is made now.
    const bool bound =
        HI_MPI_SYS_GetBindbyDest(&dst, &src) == HI_SUCCESS && SameBind(src, HI_ID_VPSS, s32VoChn, 0);
    if (!bound && VoBindVpss(s32VoChn, s32VoChn, s32Layer) != 0) {
        HM_E("ShowJpeg: VoBindVpss(%d) failed", s32VoChn);
        // Undoes the link just made, so that the shared decoder is not left feeding this group.
        VdecUnbindVpss(still, s32VoChn);
        return -1;
    }
    // A failed read does not return here: the decoder must still be unlinked below, and the result
    // is handed back at the end.
    const int ret = HI35xx_READ_JPEG_ToChn(pszPath, still, 1920, 1080) == HI_SUCCESS ? 0 : -1;
    if (ret != 0)
        HM_E("ShowJpeg: HI35xx_READ_JPEG(%s) failed", pszPath ? pszPath : "(null)");
    // Once the picture has passed to the window (which keeps showing it),
    // the still-picture decoder is freed for the display's own pictures.
    for (int i = 0; i < 50; ++i) {
        // Finished when neither undecoded stream nor decoded pictures remain. The wait is at most
        // 50 rounds of 10 ms, about half a second, and a failed query ends it early.
        VDEC_CHN_STAT_S st;
        if (HI_MPI_VDEC_Query(still, &st) != HI_SUCCESS || (st.u32LeftStreamFrames == 0 && st.u32LeftPics == 0))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    VdecUnbindVpss(still, s32VoChn);
    return ret;
}

// ---- capture -----------------------------------------------------------------------------

int HimppMaster::ViModuleInit(hiRECT_S stRect, VI_SCAN_MODE_E enScan, unsigned u32NoInputColor) {
    // Used when the board name matches no row of the table.
    int dev = 4, chn = 16;
    VI_CLK_EDGE_E edge = VI_CLK_EDGE_DOUBLE;
    for (const BoardVi& b : kBoardVi) {
        bool match = false;
        for (const char* id : b.boards)
            match = match || (id && m_strBoard == id);
        if (!match)
            continue;
        // These registers are written before capture starts, and only for boards whose row asks
        // for it.
        if (b.regs) {
            SAMPLE_SYS_SetReg(0x130D0310, 0xFF000008);
            SAMPLE_SYS_SetReg(0x130D0314, 0xFF000000);
            SAMPLE_SYS_SetReg(0x130D1310, 0xFF000008);
            SAMPLE_SYS_SetReg(0x130D1314, 0xFF000000);
        }
        dev = b.dev;
        chn = b.chn;
        edge = b.edge;
        break;
    }
    // Later binds, the user picture and ViModuleDestroy all work on this device and channel, so
    // ViModuleInit has to run before them.
    m_s32ViDev = dev;
    m_s32ViChn = chn;
    m_stViDevAttr.enClkEdge = edge;
    // The start call gets a pointer to this local copy, which keeps the member out of its reach.
    VI_DEV_ATTR_S attr = m_stViDevAttr;
    if (HI35xx_COMM_VI_Start(dev, chn, &stRect, &attr, enScan) != HI_SUCCESS) {
        HM_E("HI35xx_COMM_VI_Start failed!");
        return -1;
    }
    // Only prepares the plain colour used in place of the input; EnableViUserPic and
    // DisableViUserPic switch it on and off. A failure is logged without failing the init.
    VI_USERPIC_ATTR_S pic;
    memset(&pic, 0, sizeof pic);
    pic.bPub = HI_TRUE;
    pic.enUsrPicMode = VI_USERPIC_MODE_BGC;
    pic.unUsrPic.u32BgColor = u32NoInputColor;
    const HI_S32 s32Ret = HI_MPI_VI_SetUserPic(chn, &pic);
    if (s32Ret != HI_SUCCESS)
        HM_E("HI_MPI_VI_SetUserPic failed with %#x", s32Ret);
    m_u32NoInputColor = u32NoInputColor;
    m_s32ModState[kVi] = 1;
    HM_I("himpp vi module init succeed!");
    return 0;
}

int HimppMaster::ViModuleDestroy() {
    // The user picture is switched off while the channel still exists.
    DisableViUserPic();
    if (HI35xx_COMM_VI_Stop(m_s32ViDev, m_s32ViChn) != HI_SUCCESS) {
        HM_E("HI35xx_COMM_VI_Stop(ViDev:%d, ViChn:%d) failed!", m_s32ViDev, m_s32ViChn);
        return -1;
    }
    m_s32ModState[kVi] = 0;
    HM_I("himpp vi module destroy succeed!");
    return 0;
}

int HimppMaster::EnableViUserPic() {
    // Returns 1 whatever the library answers, as does DisableViUserPic. The usual test for nonzero
    // as an error does not apply to these two.
    HI_MPI_VI_EnableUserPic(m_s32ViChn);
    return 1;
}

int HimppMaster::DisableViUserPic() {
    HI_MPI_VI_DisableUserPic(m_s32ViChn);
    return 1;
}

int HimppMaster::ViBindVpss(int s32ViChn, int s32VpssGrp) {
    // The device is the one stored by ViModuleInit; only the channel comes from the caller.
    if (HI35xx_COMM_VI_BindVpss(m_s32ViDev, s32ViChn, s32VpssGrp, 0) != HI_SUCCESS) {
        HM_E("HI35xx_COMM_VI_BindVpss(ViChn:%d, VpssGrp:%d) failed", s32ViChn, s32VpssGrp);
        return -1;
    }
    return 0;
}

int HimppMaster::ViUnBindVpss(int s32ViChn, int s32VpssGrp) {
    if (HI35xx_COMM_VI_UnBindVpss(m_s32ViDev, s32ViChn, s32VpssGrp, 0) != HI_SUCCESS) {
        HM_E("HI35xx_COMM_VI_UnBindVpss(ViChn:%d, VpssGrp:%d) failed", s32ViChn, s32VpssGrp);
        return -1;
    }
    return 0;
}

// Shows the local input in a window by linking capture to group and group to window. The window is
// placed and enabled first, so it is ready when pictures arrive.
int HimppMaster::StartViVoLoopOut(int s32VoChn, int s32VpssGrp, hiRECT_S stRect, int s32Layer) {
    if (SetVoSize(static_cast<unsigned>(s32VoChn), stRect, static_cast<unsigned>(s32Layer)) != 0) {
        HM_E("SetVoSize() failed");
        return -1;
    }
    if (ViBindVpss(m_s32ViChn, s32VpssGrp) != 0) {
        HM_E("ViBindVpss() failed");
        return -1;
    }
    if (VoBindVpss(s32VoChn, s32VpssGrp, s32Layer) != 0) {
        HM_E("VoBindVpss() failed");
        return -1;
    }
    return 0;
}

// Takes the path down from the window back to the capture side, and stops at the first step that
// fails.
int HimppMaster::StopViVoLoopOut(int s32VoChn, int s32VpssGrp, int s32Layer) {
    if (DisableVo(s32VoChn, s32Layer) != 0) {
        HM_E("DisableVo() failed");
        return -1;
    }
    // DisableVo only unlinks the group that has the window's own number; this covers the group the
    // caller names, which may be a different one.
    if (VoUnBindVpss(s32VoChn, s32VpssGrp, s32Layer) != 0) {
        HM_E("VoUnBindVpss() failed");
        return -1;
    }
    if (ViUnBindVpss(m_s32ViChn, s32VpssGrp) != 0) {
        HM_E("ViUnBindVpss() failed");
        return -1;
    }
    return 0;
}
