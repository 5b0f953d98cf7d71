// HI35xx helper layer of avnode: rectangle algebra on the platform's
// geometry records and thin wrappers over the media platform (system,
// decoder, scaler, capture, encoder, output, 2-D engines, display frame
// pools and write-back).
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "mpp.h"
#include "hi35xx_codec.h"
#include "mpp_common.h"

// The process-wide values these wrappers read (gVdecChnMax, gbEnKvmMode,
// gOsdMaxWidth, gOsdMaxHeight, gstUserRes) are the program's settings
// globals.
#include "global.h"

// ---- Display frame pool ---------------------------------------------------------
// One block of the display frame pools. The mapped address is a pointer
// (64 bits on the host).
typedef struct hiVB_MEM_S {
    VB_BLK hBlock;       // 0: the entry was never filled
    VB_POOL hPool;
    HI_U32 u32PhyAddr;
    HI_VOID* pVirAddr;
    HI_U32 u32BlkSize;
} VB_MEM_S;
#define HI35XX_VB_MEM_NUM 12
// The blocks themselves: PlatformState().l_stVbMem.

// ---- System, decoder, scaler, capture ----------------------------------------------
HI_S32 HI35xx_COMM_SysConf(VB_CONF_S* pstVbConf, HI_U32 u32Width, HI_U32 u32Height, HI_U32 u32BlkCnt);
HI_S32 HI35xx_COMM_SYS_MemConfig(HI_S32 s32VdecChnCnt, HI_S32 s32VpssGrpCnt, HI_S32 s32VencChnCnt, VO_DEV VoDev);
HI_S32 HI35xx_COMM_VDEC_ModCommPoolConf(VB_CONF_S* pstModVbConf, PAYLOAD_TYPE_E enType, const SIZE_S* pstSize);
// Shows one JPEG file through the JPEG decoder channel (gVdecChnMax); the
// second argument is not used.
HI_S32 HI35xx_READ_JPEG(const char* pszFile, HI_VOID* pReserved, HI_U32 u32Width, HI_U32 u32Height);
// The same on a given JPEG decoder channel.
HI_S32 HI35xx_READ_JPEG_ToChn(const char* pszFile, VDEC_CHN VdChn, HI_U32 u32Width, HI_U32 u32Height);
// Groups 0 .. grpcnt-1 with channels 0 .. chncnt-1; null attributes: made
// from the maximum size.
HI_S32 HI35xx_COMM_VPSS_Start(HI_S32 s32GrpCnt, const SIZE_S* pstMaxSize, const SIZE_S* pstChnSize, HI_S32 s32ChnCnt,
                              const VPSS_GRP_ATTR_S* pstGrpAttr);
HI_S32 HI35xx_COMM_VI_Start(VI_DEV ViDev, VI_CHN ViChn, const RECT_S* pstCapRect, VI_DEV_ATTR_S* pstDevAttr,
                            VI_SCAN_MODE_E enScanMode);
HI_S32 HI35xx_COMM_VI_StartDev(VI_DEV ViDev, VI_DEV_ATTR_S* pstDevAttr);
HI_S32 HI35xx_COMM_VI_SetMask(VI_DEV ViDev, VI_DEV_ATTR_S* pstDevAttr);
HI_S32 HI35xx_COMM_VI_StartChn(VI_CHN ViChn, const RECT_S* pstCapRect, VI_SCAN_MODE_E enScanMode);
// HI35xx_COMM_VI_Stop: the sample layer (mpp_common.h).
HI_S32 HI35xx_COMM_VI_BindVpss(VI_DEV ViDev, VI_CHN ViChn, VPSS_GRP VpssGrp, VPSS_CHN VpssChn);
HI_S32 HI35xx_COMM_VI_UnBindVpss(VI_DEV ViDev, VI_CHN ViChn, VPSS_GRP VpssGrp, VPSS_CHN VpssChn);

// ---- Encoder: the channel wrappers are in hi35xx_codec.h --------------------------

// ---- Picture operations -------------------------------------------------------------
// Destination frame first; coordinates in pixels. `query`: wait for the
// engine through its query call (blocking when `block`) and report it;
// otherwise true once every task is submitted.
bool HI35xx_IVE_DmaCopy(const VIDEO_FRAME_INFO_S& dst, const VIDEO_FRAME_INFO_S& src, HI_S32 s32DstX, HI_S32 s32DstY,
                        HI_S32 s32SrcX, HI_S32 s32SrcY, HI_U32 u32Width, HI_U32 u32Height, HI_BOOL bQuery,
                        HI_BOOL bBlock);
// u32Yuv: Y in bits 0..7, U in 8..15, V in 16..23.
bool HI35xx_IVE_DmaFill(const VIDEO_FRAME_INFO_S& frame, HI_S32 s32X, HI_S32 s32Y, HI_U32 u32Width, HI_U32 u32Height,
                        HI_U32 u32Yuv, HI_BOOL bQuery, HI_BOOL bBlock);
bool HI35xx_SetYUV420FrameYUV(const VIDEO_FRAME_INFO_S& frame, RECT_S stRect, HI_U32 u32Yuv);
// u32Rgb: R in bits 0..7, G in 8..15, B in 16..23.
bool HI35xx_SetYUV420FrameRGB(const VIDEO_FRAME_INFO_S& frame, RECT_S stRect, HI_U32 u32Rgb);
// A colour as users write it in the settings and commands, red first
// ("0xRRGGBB", "#RRGGBB" or "RRGGBB"), as the RGB word of the picture
// operations (red in bits 0 to 7, blue in bits 16 to 23): "#FF0000" is red.
HI_U32 HI35xx_RgbOfText(const char* text);
bool HI35xx_IVE_And(const VIDEO_FRAME_INFO_S& dst, const VIDEO_FRAME_INFO_S& src1, const VIDEO_FRAME_INFO_S& src2,
                    HI_S32 s32DstX, HI_S32 s32DstY, HI_S32 s32Src1X, HI_S32 s32Src1Y, HI_S32 s32Src2X,
                    HI_S32 s32Src2Y, HI_U32 u32Width, HI_U32 u32Height, HI_BOOL bQuery, HI_BOOL bBlock);
bool HI35xx_IVE_Or(const VIDEO_FRAME_INFO_S& dst, const VIDEO_FRAME_INFO_S& src1, const VIDEO_FRAME_INFO_S& src2,
                   HI_S32 s32DstX, HI_S32 s32DstY, HI_S32 s32Src1X, HI_S32 s32Src1Y, HI_S32 s32Src2X,
                   HI_S32 s32Src2Y, HI_U32 u32Width, HI_U32 u32Height, HI_BOOL bQuery, HI_BOOL bBlock);
// dst = weight % of src1 + the rest of src2.
bool HI35xx_IVE_Add(const VIDEO_FRAME_INFO_S& dst, const VIDEO_FRAME_INFO_S& src1, const VIDEO_FRAME_INFO_S& src2,
                    HI_S32 s32DstX, HI_S32 s32DstY, HI_S32 s32Src1X, HI_S32 s32Src1Y, HI_S32 s32Src2X,
                    HI_S32 s32Src2Y, HI_U32 u32Width, HI_U32 u32Height, HI_BOOL bQuery, HI_BOOL bBlock,
                    HI_U32 u32Weight);
bool HI35xx_VGS_Scale(const VIDEO_FRAME_INFO_S& dst, const VIDEO_FRAME_INFO_S& src, HI_S32 s32DstX, HI_S32 s32DstY,
                      HI_U32 u32DstWidth, HI_U32 u32DstHeight, HI_S32 s32SrcX, HI_S32 s32SrcY, HI_U32 u32SrcWidth,
                      HI_U32 u32SrcHeight);
// Outline of a rectangle, inside the rectangle and the frame; colour 0xRRGGBB.
bool HI35xx_VGS_Rect(const VIDEO_FRAME_INFO_S& frame, HI_S32 s32X, HI_S32 s32Y, HI_U32 u32Width, HI_U32 u32Height,
                     HI_U32 u32Thick, HI_U32 u32Color);

// ---- Output device, custom timing, layers ---------------------------------------------
// Smallest standard timing whose pixel clock is at least the given one.
VO_INTF_SYNC_E HI35xx_Get_CeilingIntfSync(HI_U32 u32PixelClock);
HI_S32 HI35xx_COMM_VO_StartDevLayer(VO_DEV VoDev, VO_INTF_SYNC_E enIntfSync, HI_U32 u32Width, HI_U32 u32Height,
                                    HI_U32 u32FrameRate, HI_U32 u32BgColor);
HI_S32 HI35xx_COMM_VO_StopDevLayer(VO_DEV VoDev);
HI_S32 HI35xx_COMM_VO_StopChn(VO_DEV VoDev, VO_CHN VoChn);
HI_S32 HI35xx_COMM_VO_PipStart(VO_DEV VoDev, HI_U32 u32Width, HI_U32 u32Height, HI_U32 u32FrameRate);
HI_S32 HI35xx_COMM_VO_PipStop(VO_DEV VoDev);
// Opens /dev/fb0 into *ps32Fd (-1 again when a later step fails).
HI_S32 HI35xx_COMM_VO_StartGraphicLayer(HI_S32* ps32Fd, HI_U32 u32Width, HI_U32 u32Height, HI_U32 u32VirWidth,
                                        HI_U32 u32VirHeight, HI_S32 s32XOffset, HI_S32 s32YOffset);
HI_S32 HI35xx_COMM_VO_StopGraphicLayer(HI_S32 s32Fd);

// ---- Display frame pools and write-back ---------------------------------------------------
HI_S32 HI35xx_VB_PoolInit(HI_U32 u32Width, HI_U32 u32Height, HI_U32 u32BlkCnt);
HI_S32 HI35xx_VB_PoolDestroy(HI_VOID);
// 1, or 0 when the entry is not filled or its block is too small.
HI_S32 HI35xx_SetVFrmInfo(VIDEO_FRAME_INFO_S* pstFrame, HI_U32 u32Index, HI_U32 u32Width, HI_U32 u32Height);
HI_S32 HI35xx_WBC_Start(HI_S32 s32Dev, HI_U32 u32Width, HI_U32 u32Height, HI_U32 u32FrameRate);
HI_S32 HI35xx_WBC_Stop(HI_S32 s32Wbc);

// ---- HDMI output (hi35xx_comm_hdmi.cpp) ---------------------------------------------
// The arguments handed to the platform with the HDMI event callback and read
// back by the plug handling.
typedef struct hiHDMI_ARGS_S {
    HI_HDMI_ID_E enHdmi;     // always 0
    HI_U32 u32OutputModel;   // OUTPUT_MODEL_E: 0 DVI, 1 HDMI, 2 AUTO
    HI_U32 u32VideoFmt;      // the platform's HDMI video format
    HI_U32 u32SampleRate;    // Hz, or 64001: no audio rate
    HI_U32 u32ColorMode;     // 0 RGB, 2 YCbCr 4:4:4, other: follow the sink
} HDMI_ARGS_S;
#define HI35XX_NO_AUDIO_RATE 64001

// The platform layer's own process-wide values (`PlatformState() = {}`
// puts them back to their start values).
struct PlatformStateValues {
    // Written by HI35xx_COMM_VPSS_Start: the output queue depth of the
    // window scalers (3 or 6; 6 at start).
    SharedValue<int> vpss_depth = 6;
    // 1 after an HDMI plug event, 0 after an unplug event.
    SharedValue<uint8_t> hdmi_state = 0;
    // The display frame pools' blocks (HI35xx_VB_PoolInit fills them).
    VB_MEM_S l_stVbMem[HI35XX_VB_MEM_NUM] = {};
    // The transmitter's set-up, kept for the plug handling, and its event
    // callback.
    HDMI_ARGS_S l_stHdmiArgs = {HI_HDMI_ID_0, 0, 0, HI35XX_NO_AUDIO_RATE, 0};
    HI_HDMI_CALLBACK_FUNC_S l_stCallbackFunc = {nullptr, nullptr};
};
inline PlatformStateValues& PlatformState() {
    static PlatformStateValues values;
    return values;
}

// The HDMI video format of an output timing (format 0 and a console line
// for a timing without one).
HI_U32 SAMPLE_COMM_VO_HdmiConvertSync(HI_U32 u32IntfSync);
// Opens the transmitter and registers the event callback; with forced
// output (gbForceOutput) also configures and starts it. Always 0.
HI_S32 HI35xx_COMM_HdmiInit(HI_U32 u32IntfSync, HI_U32 u32OutputModel, HI_U32 u32ColorMode, HI_U32 u32SampleRate);
HI_VOID HDMI_EventCallBackProc(HI_HDMI_EVENT_TYPE_E enEvent, HI_VOID* pPrivateData);
// The plug handling (configures and starts the transmitter for the sink);
// the start's result, -1 without a connected sink.
HI_S32 Hdmi_HotPlugProc(HI_VOID* pPrivateData);
HI_S32 HI35xx_COMM_HDMIDeInit(HI_VOID);

// ---- Audio output and the audio mixer (hi35xx_comm_audio.cpp) -------------------------
#define HI35XX_AUDIO_MIX_SLOTS 8
#define HI35XX_AUDIO_MIX_BYTES 8192
// Deposits a slot keeps until the mixer takes them (about 170 ms of
// 1024-sample frames at 48 kHz): arrivals may bunch by that much before
// the oldest is lost.
#define HI35XX_AUDIO_MIX_DEPTH 8
// One mixer slot: the 16-bit PCM deposits of one source not yet mixed,
// each at most 4096 bytes, oldest first from deposit number u64Taken; the
// length of the latest deposit; the number of deposits made and of those
// the mixer has taken (or lost to a full slot). Shared under a lock of
// hi35xx_comm_audio.cpp: clear a slot with HI35xx_AUDIO_ClearMix.
typedef struct hiAUDIO_MIX_S {
    HI_U8 au8Data[HI35XX_AUDIO_MIX_DEPTH][HI35XX_AUDIO_MIX_BYTES / 2];
    HI_U32 au32Len[HI35XX_AUDIO_MIX_DEPTH];
    HI_U32 u32Len;
    HI_U64 u64Count;
    HI_U64 u64Taken;
} AUDIO_MIX_S;
// The audio mixer's slots, sources and weights (`AudioMixer() = {}` puts
// them back to their start values).
struct AudioMixerValues {
    AUDIO_MIX_S g_stAudioMix[HI35XX_AUDIO_MIX_SLOTS] = {};
    // Sources taking part in the mix (-1 at start).
    SharedValue<int> g_s32TotalAudioMixChn = -1;
    // Weight of each mixer slot (0 .. 1); set by the start-up and the audio
    // commands.
    std::vector<float> g_vAudioMixWeight;
    // Sends in a row that found the direct path's output at its target.
    SharedValue<unsigned> direct_at_target = 0;
};
inline AudioMixerValues& AudioMixer() {
    static AudioMixerValues values;
    return values;
}
HI_S32 HI35xx_COMM_AUDIO_StartAo(AUDIO_DEV AoDev, HI_S32 s32ChnCnt, AIO_ATTR_S* pstAttr,
                                 AUDIO_SAMPLE_RATE_E enInRate, HI_BOOL bResample);
HI_S32 HI35xx_COMM_AUDIO_StopAo(AUDIO_DEV AoDev, HI_S32 s32ChnCnt, HI_BOOL bResample);
// One frame to an output channel; 0, or -1 with a console line at the first
// failure of a run of failures on that channel (a send that works ends it).
HI_S32 HI35xx_AUDIO_SendFrame(AUDIO_DEV AoDev, AO_CHN AoChn, const AUDIO_FRAME_S* pstFrame, HI_S32 s32TimeoutMs);
// Plays 16-bit PCM at once (mixer off) or deposits it in a mixer slot
// (mixer on). Stereo buffers hold the left half, then the right half.
HI_S32 HI35xx_AUDIO_SendData(AUDIO_DEV AoDev, const HI_VOID* pData, HI_U32 u32Len, HI_U64 u64TimeStamp,
                             HI_BOOL bStereo, HI_S32 s32Slot, HI_S32 s32TimeoutMs);
// Empties mixer slot s32Slot (data, lengths, counts), every slot for -1.
HI_VOID HI35xx_AUDIO_ClearMix(HI_S32 s32Slot);
// Thread entries: the mixer (woken by /dev/audiotimer, it keeps the output
// fed from the slots as the output plays) and the test tone (argument: the
// AO device as an integer).
HI_VOID* HI35xx_AUDIO_MixProc(HI_VOID* pArg);
HI_VOID* HI35xx_AudioOutTestProc(HI_VOID* pArg);

// ---- TLV320AIC31 audio codec (hi35xx_comm_tlv320.cpp) ---------------------------------
// Configures the codec behind pszPath for a work mode, a sample rate and
// the audio connector (0 HDMI, 1 3.5 mm, 2 I2S); 0 or -1.
HI_S32 HI35xx_Tlv320_CfgAudio(HI_S32 s32WorkMode, HI_U32 u32SampleRate, HI_S32 s32AudioDev, const char* pszPath);

// ---- Rectangle and point algebra -------------------------------------------
// A rectangle covers columns x .. x + width - 1 and rows y .. y + height - 1;
// its right and bottom edges (x + width, y + height) are exclusive. Edges are
// formed in 32-bit arithmetic and compared as signed numbers.

bool operator==(const hiSIZE_S& a, const hiSIZE_S& b);
bool operator!=(const hiSIZE_S& a, const hiSIZE_S& b);
bool operator==(const hiRECT_S& a, const hiRECT_S& b);
bool operator!=(const hiRECT_S& a, const hiRECT_S& b);

// True when the two rectangles share at least one pixel (touching edges do
// not count).
bool operator&&(const hiRECT_S& a, const hiRECT_S& b);

// Intersection, or {0, 0, 0, 0} when the rectangles do not overlap.
hiRECT_S RectAndRect(hiRECT_S a, hiRECT_S b);
// Smallest rectangle that holds both (empty rectangles count with their
// position).
hiRECT_S RectOrRect(hiRECT_S a, hiRECT_S b);

// a - b: disjoint rectangles covering exactly the pixels of a outside b, in
// the order top band, left strip, right strip, bottom band.
std::vector<hiRECT_S> operator-(const hiRECT_S& a, const hiRECT_S& b);
// The pieces of (each element of l) - b, concatenated in the order of l.
std::vector<hiRECT_S> operator-(const std::vector<hiRECT_S>& l, const hiRECT_S& b);

// "{x, y}" and "{x, y, width, height}".
std::ostream& operator<<(std::ostream& os, const hiPOINT_S& p);
std::ostream& operator<<(std::ostream& os, const hiRECT_S& r);
