// capnode's helper layer over the media platform: unit set-up wrappers for
// capture, scaling, encoding, output, HDMI and decoder attributes; buffer
// blocks, frame descriptions and register access; the TLV320AIC31 codec
// set-up; and the picture operations on semi-planar 4:2:0 frames (IVE copy,
// fill, AND, OR, narrow fills, VGS lines and rectangle outlines).
//
// Unit wrappers return 0 on success and -1 or the platform's code on
// failure; the picture operations return 1 on success and 0 on failure.
// Failures print "[function]-line: " and the text.
#pragma once

#include <sys/time.h>

#include "mpp.h"
#include "mpp_common.h"

namespace capnode {

// ---- Shared display buffer blocks ------------------------------------------------
// Blocks 0 and 1 the annotation overlay frames, 2 and 3 the text overlay
// frames, 4 the mark server's work frame, 5 the no-signal picture.
constexpr int kVbMemNum = 6;
struct VB_MEM_S {
    VB_BLK hBlock;
    VB_POOL hPool;
    HI_U32 u32PhyAddr;
    HI_U8* pVirAddr;
    HI_U32 u32Size;  // mapped bytes (the block size)
};
extern VB_MEM_S l_stVbMem[kVbMemNum];

// ---- HDMI output description for the event callback -------------------------------
enum OUTPUT_MODEL_E { OUTPUT_MODEL_DVI = 0, OUTPUT_MODEL_HDMI = 1, OUTPUT_MODEL_AUTO = 2 };
struct HDMI_ARGS_S {
    HI_HDMI_ID_E enHdmi;
    HI_HDMI_VIDEO_FMT_E eForceFmt;
    HI_U32 u32SampleRate;
    HI_U32 enOutputModel;
};
extern HDMI_ARGS_S l_stHdmiArgs;
extern HI_HDMI_CALLBACK_FUNC_S l_stCallbackFunc;

// ---- Capture --------------------------------------------------------------------
HI_S32 HI35xx_COMM_VI_StartDev(VI_DEV ViDev, const RECT_S* pstCapRect);
HI_S32 HI35xx_COMM_VI_StartChn(VI_CHN ViChn, const RECT_S* pstCapRect, HI_S32 s32PixSel, HI_S32 s32ScanMode);
HI_S32 HI35xx_COMM_VI_Start(VI_DEV ViDev, VI_CHN ViChn, RECT_S stCapRect, HI_S32 s32ScanMode, HI_S32 s32FrmRate);
using ::HI35xx_COMM_VI_Stop;  // the sample layer (mpp_common.h)
// The device attribute template of every capture start (clock edge from
// vi_clk_edge at each start).
VI_DEV_ATTR_S ViDevTemplate();

// ---- Scaler -----------------------------------------------------------------------
HI_S32 HI35xx_COMM_VPSS_Start(HI_S32 s32GrpCnt, const SIZE_S* pstSize, HI_S32 s32ChnCnt,
                              const VPSS_GRP_ATTR_S* pstVpssGrpAttr);
HI_S32 HI35xx_COMM_VPSS_SetChnAttr(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, HI_U32 u32Width, HI_U32 u32Height);
// The size a scaler channel is started with (group, channel).
SIZE_S VpssChnSize(VPSS_GRP grp, VPSS_CHN chn);

// ---- Encoder -------------------------------------------------------------------------
struct VENC_START_S {
    VENC_CHN chn;
    HI_S32 payload;  // 96 H.264, 265 H.265, 1002 MJPEG, 26 JPEG
    HI_U32 srcW, srcH;
    HI_U32 picW, picH;
    HI_S32 rcMode;  // 0 CBR, 1 VBR, 2 AVBR, 3 fixed QP
    HI_S32 profile;
    HI_S32 gop;
    HI_S32 bitRate;
    HI_S32 frmRate;
    HI_S32 targetRate;
    HI_S32 minQp, maxQp, minIQp, iQp, pQp;
    HI_S32 statTime;
};
// The channel attributes of a start (platform records); -1 for a mode or
// payload that is refused.
HI_S32 HI35xx_COMM_VENC_Attr(const VENC_START_S& s, VENC_CHN_ATTR_S* pstAttr);
HI_S32 HI35xx_COMM_VENC_Start(const VENC_START_S& s);
HI_S32 HI35xx_COMM_VENC_SetChnAttr(VENC_CHN VeChn, HI_S32 s32Payload, HI_U32 u32Width, HI_U32 u32Height);
HI_S32 HI35xx_COMM_VENC_SetRcAttr(VENC_CHN VeChn, HI_S32 s32Value);
HI_S32 HI35xx_COMM_VENC_GetRcAttr(VENC_CHN VeChn, HI_S32* ps32Value);
HI_S32 HI35xx_COMM_VENC_RequestIDR(VENC_CHN VeChn);
HI_S32 HI35xx_COMM_VENC_SetFrameRate(VENC_CHN VeChn, HI_S32 s32Src, HI_S32 s32Dst);

// ---- Output and HDMI ----------------------------------------------------------------
HI_S32 HI35xx_COMM_VO_BindVpss(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, VO_LAYER VoLayer, VO_CHN VoChn);
HI_S32 HI35xx_COMM_VO_StartChn(VO_LAYER VoLayer, VO_CHN VoChn);
HI_S32 HI35xx_COMM_VO_StopChn(VO_LAYER VoLayer, VO_CHN VoChn);
HI_S32 HI35xx_COMM_VO_GetWH(VO_INTF_SYNC_E* penIntfSync, HI_U32 u32W, HI_U32 u32H, HI_U32 u32Frm);
HI_HDMI_VIDEO_FMT_E HdmiFormatOf(VO_INTF_SYNC_E enIntfSync, bool* known);
HI_S32 HI35xx_COMM_HdmiInit(VO_INTF_SYNC_E enIntfSync, HI_U32 enOutputModel, HI_U32 u32SampleRate);
HI_VOID HDMI_EventCallBackProc(HI_HDMI_EVENT_TYPE_E event, HI_VOID* pPrivateData);
HI_S32 Hdmi_HotPlugProc(HI_VOID* pPrivateData);

// ---- Decoder attributes -----------------------------------------------------------------
VDEC_CHN_ATTR_S* HI35xx_COMM_VDEC_ChnAttr(VDEC_CHN_ATTR_S* pstAttr, PAYLOAD_TYPE_E enType, const SIZE_S* pstSize,
                                          VIDEO_MODE_E enMode);

// ---- Buffers, frames, registers, time ---------------------------------------------------------
HI_S32 HI35xx_COMM_SYS_CalcPicVbBlkSize(SIZE_S* pstSize, PIXEL_FORMAT_E enPixFmt, HI_U32 u32AlignWidth,
                                        HI_U32 u32Compress);
HI_S32 HI35xx_VB_PoolInit(SIZE_S stSize, HI_U32 u32BlkCnt);
HI_S32 HI35xx_VB_PoolDestroy(HI_VOID);
// A semi-planar 4:2:0 frame over a block: luma, then the chroma pairs.
void FrameInBlock(VIDEO_FRAME_INFO_S* pstFrame, const VB_MEM_S& m, HI_U32 u32Width, HI_U32 u32Height,
                  HI_U32 u32Stride);
HI_S32 HI35xx_StructureVFrmInfo(VIDEO_FRAME_INFO_S* pstFrame, HI_U32 u32Index, HI_U32 u32Width, HI_U32 u32Height);
// Register access: the sample layer's.
inline HI_S32 Hi_SetReg(HI_U32 u32Addr, HI_U32 u32Value) {
    return SAMPLE_SYS_SetReg(u32Addr, u32Value);
}
inline HI_S32 Hi_GetReg(HI_U32 u32Addr, HI_U32* pu32Value) {
    return SAMPLE_SYS_GetReg(u32Addr, pu32Value);
}
int tim_subtract(timeval* result, const timeval* start, const timeval* end);

// ---- TLV320AIC31 audio codec ---------------------------------------------------------------------
HI_S32 HI35xx_Tlv320_CfgAudio(HI_S32 s32WorkMode, HI_S32 s32SampleRate, HI_S32 s32ChipNum);
HI_S32 HI35xx_Tlv320_CfgAudio_b(HI_S32 s32WorkMode, HI_S32 s32SampleRate);

// ---- Picture operations -------------------------------------------------------------------------
struct YUV_COLOR_S {
    HI_U8 y, u, v;
};
HI_S32 Hi35xx_IVE_DmaCopy(const VIDEO_FRAME_INFO_S* pstDst, const VIDEO_FRAME_INFO_S* pstSrc, HI_S32 s32DstX,
                          HI_S32 s32DstY, HI_S32 s32SrcX, HI_S32 s32SrcY, HI_S32 s32Width, HI_S32 s32Height,
                          HI_BOOL bWait, HI_BOOL bBlock);
HI_S32 Hi35xx_IVE_DmaFill(const VIDEO_FRAME_INFO_S* pstFrame, HI_S32 s32X, HI_S32 s32Y, HI_S32 s32Width,
                          HI_S32 s32Height, YUV_COLOR_S stColor, HI_BOOL bWait, HI_BOOL bBlock);
HI_S32 HI35xx_PaddingYUV420FrameYUV(const VIDEO_FRAME_INFO_S* pstFrame, HI_S32 s32X, HI_S32 s32Y, HI_S32 s32Width,
                                    HI_S32 s32Height, YUV_COLOR_S stColor);
HI_S32 Hi35xx_IVE_And(const VIDEO_FRAME_INFO_S* pstDst, const VIDEO_FRAME_INFO_S* pstSrc1,
                      const VIDEO_FRAME_INFO_S* pstSrc2, HI_S32 s32DstX, HI_S32 s32DstY, HI_S32 s32Src1X,
                      HI_S32 s32Src1Y, HI_S32 s32Src2X, HI_S32 s32Src2Y, HI_S32 s32Width, HI_S32 s32Height,
                      HI_BOOL bWait, HI_BOOL bBlock);
HI_S32 Hi35xx_IVE_Or(const VIDEO_FRAME_INFO_S* pstDst, const VIDEO_FRAME_INFO_S* pstSrc1,
                     const VIDEO_FRAME_INFO_S* pstSrc2, HI_S32 s32DstX, HI_S32 s32DstY, HI_S32 s32Src1X,
                     HI_S32 s32Src1Y, HI_S32 s32Src2X, HI_S32 s32Src2Y, HI_S32 s32Width, HI_S32 s32Height,
                     HI_BOOL bWait, HI_BOOL bBlock);
void DrawFill(const VIDEO_FRAME_INFO_S* pstFrame, const VIDEO_FRAME_INFO_S* pstWork, YUV_COLOR_S stColor, HI_S32 s32X,
              HI_S32 s32Y, HI_S32 s32Width, HI_S32 s32Height, HI_BOOL bBlock);
HI_S32 Hi35xx_VGS_Line(const VIDEO_FRAME_INFO_S* pstFrame, HI_S32 s32StartX, HI_S32 s32StartY, HI_S32 s32EndX,
                       HI_S32 s32EndY, HI_U32 u32Thick, HI_U32 u32Color);
HI_S32 Hi35xx_VGS_Frame(const VIDEO_FRAME_INFO_S* pstFrame, HI_S32 s32X, HI_S32 s32Y, HI_S32 s32Width,
                        HI_S32 s32Height, HI_U32 u32Thick, HI_U32 u32Color);

// The bands and tiles in which the IVE operations walk a rectangle.
struct IVE_TILE_S {
    HI_S32 x, y, w, h;  // offsets within the rectangle
};
// Copy and fill: bands of at most 1080 rows.
void IveCopyTiles(HI_S32 width, HI_S32 height, IVE_TILE_S* out, int* count, int max);
// AND and OR: the first band a whole, half or third of the height.
void IveLogicTiles(HI_S32 width, HI_S32 height, IVE_TILE_S* out, int* count, int max);

}  // namespace capnode
