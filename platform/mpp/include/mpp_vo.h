/*
 * Video output: devices (0 and 1 HDMI/VGA, 2 composite), video layers
 * (0 on device 0, 1 on device 1, 2 the picture-in-picture layer bound on
 * request, 3 on device 2), graphic layers, channels and write-back.
 */
#ifndef MPP_VO_H
#define MPP_VO_H

#include "mpp_video.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the C calls and attribute types through which a program drives the video output. A
   device gets its interface and timing, a layer its geometry and colour conversion, and a channel
   on that layer its rectangle; pictures then enter by layer and channel. Write-back runs the other
   way: a source, size and rate are set, and composed pictures are taken out and handed back. Set
   calls read a const structure and Get calls fill one the caller provides. */
#define VO_MAX_DEV_NUM 3
#define VO_MAX_LAYER_NUM 4
#define VO_MAX_GRAPHIC_LAYER_NUM 5
#define VO_MAX_CHN_NUM 64
#define VO_MAX_WBC_NUM 1
/* These ids are all plain HI_S32, so the compiler cannot tell a layer from a device or a channel.
   Swapped arguments compile without a warning. */
typedef HI_S32 VO_DEV;
typedef HI_S32 VO_LAYER;
typedef HI_S32 VO_CHN;
typedef HI_S32 VO_WBC;
typedef HI_S32 GRAPHIC_LAYER;

/* The values are single bits, so several interfaces can be joined in one value: VGA with HDMI is
   0x04 | 0x20 = 0x24. In C++ the result of the OR is an integer and needs a cast back to this
   type. */
typedef enum hiVO_INTF_TYPE_E {
    VO_INTF_CVBS = 0x01,
    VO_INTF_YPBPR = 0x02,
    VO_INTF_VGA = 0x04,
    VO_INTF_BT656 = 0x08,
    VO_INTF_BT1120 = 0x10,
    VO_INTF_HDMI = 0x20,
} VO_INTF_TYPE_E;

/* The numbering has gaps at 2, 3, 29 and 31, and VO_OUTPUT_BUTT is 34. A loop from 0 up to it
   meets values that name no mode, and a table indexed by mode needs entries for them. */
typedef enum hiVO_INTF_SYNC_E {
    VO_OUTPUT_PAL = 0,
    VO_OUTPUT_NTSC = 1,
    VO_OUTPUT_1080P24 = 4,
    VO_OUTPUT_1080P25 = 5,
    VO_OUTPUT_1080P30 = 6,
    VO_OUTPUT_720P50 = 7,
    VO_OUTPUT_720P60 = 8,
    VO_OUTPUT_1080I50 = 9,
    VO_OUTPUT_1080I60 = 10,
    VO_OUTPUT_1080P50 = 11,
    VO_OUTPUT_1080P60 = 12,
    VO_OUTPUT_576P50 = 13,
    VO_OUTPUT_480P60 = 14,
    VO_OUTPUT_640x480_60 = 15,
    VO_OUTPUT_800x600_60 = 16,
    VO_OUTPUT_1024x768_60 = 17,
    VO_OUTPUT_1280x1024_60 = 18,
    VO_OUTPUT_1366x768_60 = 19,
    VO_OUTPUT_1440x900_60 = 20,
    VO_OUTPUT_1280x800_60 = 21,
    VO_OUTPUT_1680x1050_60 = 22,
    VO_OUTPUT_SYNC_23 = 23,
    VO_OUTPUT_1600x1200_60 = 24,
    VO_OUTPUT_1920x1200_60 = 25,
    VO_OUTPUT_SYNC_26 = 26,
    VO_OUTPUT_SYNC_27 = 27,
    VO_OUTPUT_2560x1600_60 = 28,
    VO_OUTPUT_3840x2160_30 = 30,
    VO_OUTPUT_3840x2160_60 = 32,
    VO_OUTPUT_USER = 33, /* the timing of stSyncInfo */
    VO_OUTPUT_BUTT
} VO_INTF_SYNC_E;

/* The active and blanking counts are 16 bits wide, so 3840 and 2160 fit but nothing above 65535
   does. */
typedef struct hiVO_SYNC_INFO_S {
    HI_BOOL bSynm;  /* sync mode */
    HI_BOOL bIop;   /* progressive */
    HI_U8 u8Intfb;  /* interlace bit width */
    HI_U16 u16Vact;
    HI_U16 u16Vbb;
    HI_U16 u16Vfb;
    HI_U16 u16Hact;
    HI_U16 u16Hbb;
    HI_U16 u16Hfb;
    HI_U16 u16Hmid;
    HI_U16 u16Bvact;
    HI_U16 u16Bvbb;
    HI_U16 u16Bvfb;
    HI_U16 u16Hpw;
    HI_U16 u16Vpw;
    HI_BOOL bIdv;
    HI_BOOL bIhs;
    HI_BOOL bIvs;
} VO_SYNC_INFO_S;

/* The colour packs red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7: 0x0000FF is pure
   blue. This is RGB, unlike the YUV of the frames. */
typedef struct hiVO_PUB_ATTR_S {
    HI_U32 u32BgColor; /* 0xRRGGBB */
    VO_INTF_TYPE_E enIntfType;
    VO_INTF_SYNC_E enIntfSync;
    VO_SYNC_INFO_S stSyncInfo;
} VO_PUB_ATTR_S;

/* The display rectangle and the image size are separate members, so a change to one does not carry
   over to the other. */
typedef struct hiVO_VIDEO_LAYER_ATTR_S {
    RECT_S stDispRect;
    SIZE_S stImageSize;
    HI_U32 u32DispFrmRt;
    PIXEL_FORMAT_E enPixFormat;
    HI_BOOL bDoubleFrame;
    HI_BOOL bClusterMode;
} VO_VIDEO_LAYER_ATTR_S;

/* Holds neither layer nor channel number; both are passed beside it, so one filled structure can
   serve several calls. */
typedef struct hiVO_CHN_ATTR_S {
    HI_U32 u32Priority;
    RECT_S stRect;
    HI_BOOL bDeflicker;
} VO_CHN_ATTR_S;

typedef enum hiVO_CSC_MATRIX_E {
    VO_CSC_MATRIX_IDENTITY = 0,
    VO_CSC_MATRIX_BT601_TO_BT709 = 1,
    VO_CSC_MATRIX_BT709_TO_BT601 = 2,
    VO_CSC_MATRIX_BT601_TO_RGB_PC = 3,
    VO_CSC_MATRIX_BT709_TO_RGB_PC = 4,
} VO_CSC_MATRIX_E;

/* An all-zero structure selects the identity matrix but also puts luma, contrast, hue and
   saturation at the bottom of their ranges, so fill in the four levels explicitly or start from
   the matching Get call. */
typedef struct hiVO_CSC_S {
    VO_CSC_MATRIX_E enCscMatrix;
    HI_U32 u32Luma;     /* 0 .. 100 */
    HI_U32 u32Contrast; /* 0 .. 100 */
    HI_U32 u32Hue;      /* 0 .. 100 */
    HI_U32 u32Satuature; /* 0 .. 100 */
} VO_CSC_S;

typedef struct hiVO_HDMI_PARAM_S {
    VO_CSC_S stHdmiCsc;
} VO_HDMI_PARAM_S;

typedef enum hiVO_WBC_SOURCE_TYPE_E {
    VO_WBC_SOURCE_DEV = 0,
    VO_WBC_SOURCE_VIDEO = 1,
} VO_WBC_SOURCE_TYPE_E;

/* The id has no meaning without the type, so set both together. It is unsigned while VO_DEV and
   VO_LAYER are signed: a stray -1 arrives here as 4294967295. */
typedef struct hiVO_WBC_SOURCE_S {
    VO_WBC_SOURCE_TYPE_E enSourceType;
    HI_U32 u32SourceId;
} VO_WBC_SOURCE_S;

typedef struct hiVO_WBC_ATTR_S {
    SIZE_S stTargetSize;
    PIXEL_FORMAT_E enPixelFormat;
    HI_U32 u32FrameRate;
} VO_WBC_ATTR_S;

typedef enum hiVO_WBC_MODE_E {
    VO_WBC_MODE_NOMAL = 0,
    VO_WBC_MODE_DROP_REPEAT = 1,
    VO_WBC_MODE_PROG_TO_INTL = 2,
} VO_WBC_MODE_E;

HI_S32 HI_MPI_VO_SetPubAttr(VO_DEV VoDev, const VO_PUB_ATTR_S* pstPubAttr);
HI_S32 HI_MPI_VO_GetPubAttr(VO_DEV VoDev, VO_PUB_ATTR_S* pstPubAttr);
HI_S32 HI_MPI_VO_Enable(VO_DEV VoDev);
HI_S32 HI_MPI_VO_Disable(VO_DEV VoDev);
HI_S32 HI_MPI_VO_GetDevFrameRate(VO_DEV VoDev, HI_U32* pu32FrameRate);
/* The whole attribute structure is passed at once. To change one member, read the current values
   with the Get call, edit them and set them again. */
HI_S32 HI_MPI_VO_SetVideoLayerAttr(VO_LAYER VoLayer, const VO_VIDEO_LAYER_ATTR_S* pstLayerAttr);
HI_S32 HI_MPI_VO_GetVideoLayerAttr(VO_LAYER VoLayer, VO_VIDEO_LAYER_ATTR_S* pstLayerAttr);
HI_S32 HI_MPI_VO_EnableVideoLayer(VO_LAYER VoLayer);
HI_S32 HI_MPI_VO_DisableVideoLayer(VO_LAYER VoLayer);
HI_S32 HI_MPI_VO_BindVideoLayer(VO_LAYER VoLayer, VO_DEV VoDev);
HI_S32 HI_MPI_VO_UnBindVideoLayer(VO_LAYER VoLayer, VO_DEV VoDev);
HI_S32 HI_MPI_VO_SetVideoLayerCSC(VO_LAYER VoLayer, const VO_CSC_S* pstVideoCSC);
HI_S32 HI_MPI_VO_GetVideoLayerCSC(VO_LAYER VoLayer, VO_CSC_S* pstVideoCSC);
HI_S32 HI_MPI_VO_BindGraphicLayer(GRAPHIC_LAYER GraphicLayer, VO_DEV VoDev);
HI_S32 HI_MPI_VO_UnBindGraphicLayer(GRAPHIC_LAYER GraphicLayer, VO_DEV VoDev);
/* Takes the same VO_CSC_S as the layer call above, but addressed by device instead of by layer. */
HI_S32 HI_MPI_VO_SetHdmiParam(VO_DEV VoDev, const VO_HDMI_PARAM_S* pstHdmiParam);
HI_S32 HI_MPI_VO_GetHdmiParam(VO_DEV VoDev, VO_HDMI_PARAM_S* pstHdmiParam);
/* A channel is named by layer and channel together, in that order, here and in the channel calls
   that follow. */
HI_S32 HI_MPI_VO_SetChnAttr(VO_LAYER VoLayer, VO_CHN VoChn, const VO_CHN_ATTR_S* pstChnAttr);
HI_S32 HI_MPI_VO_GetChnAttr(VO_LAYER VoLayer, VO_CHN VoChn, VO_CHN_ATTR_S* pstChnAttr);
HI_S32 HI_MPI_VO_EnableChn(VO_LAYER VoLayer, VO_CHN VoChn);
HI_S32 HI_MPI_VO_DisableChn(VO_LAYER VoLayer, VO_CHN VoChn);
HI_S32 HI_MPI_VO_ClearChnBuffer(VO_LAYER VoLayer, VO_CHN VoChn, HI_BOOL bClrAll);
HI_S32 HI_MPI_VO_RefreshChn(VO_LAYER VoLayer, VO_CHN VoChn);
/* The channel shows the frame (by address) until another one is sent. */
HI_S32 HI_MPI_VO_SendFrame(VO_LAYER VoLayer, VO_CHN VoChn, const VIDEO_FRAME_INFO_S* pstVFrame, HI_S32 s32MilliSec);
HI_S32 HI_MPI_VO_SetWbcSource(VO_WBC VoWbc, const VO_WBC_SOURCE_S* pstWbcSource);
HI_S32 HI_MPI_VO_GetWbcSource(VO_WBC VoWbc, VO_WBC_SOURCE_S* pstWbcSource);
HI_S32 HI_MPI_VO_SetWbcAttr(VO_WBC VoWbc, const VO_WBC_ATTR_S* pstWbcAttr);
HI_S32 HI_MPI_VO_GetWbcAttr(VO_WBC VoWbc, VO_WBC_ATTR_S* pstWbcAttr);
HI_S32 HI_MPI_VO_SetWbcMode(VO_WBC VoWbc, VO_WBC_MODE_E enWbcMode);
HI_S32 HI_MPI_VO_GetWbcMode(VO_WBC VoWbc, VO_WBC_MODE_E* penWbcMode);
HI_S32 HI_MPI_VO_SetWbcDepth(VO_WBC VoWbc, HI_U32 u32Depth);
HI_S32 HI_MPI_VO_GetWbcDepth(VO_WBC VoWbc, HI_U32* pu32Depth);
HI_S32 HI_MPI_VO_EnableWbc(VO_WBC VoWbc);
HI_S32 HI_MPI_VO_DisableWbc(VO_WBC VoWbc);
/* A write-back picture (the device's composed output at the write-back's
 * size and rate); s32MilliSec -1 waits without limit. */
HI_S32 HI_MPI_VO_GetWbcFrame(VO_WBC VoWbc, VIDEO_FRAME_INFO_S* pstVFrame, HI_S32 s32MilliSec);
/* Takes the frame description that HI_MPI_VO_GetWbcFrame filled in, so keep it until the picture
   is no longer needed. */
HI_S32 HI_MPI_VO_ReleaseWbcFrame(VO_WBC VoWbc, const VIDEO_FRAME_INFO_S* pstVFrame);

#ifdef __cplusplus
}
#endif

#endif /* MPP_VO_H */
