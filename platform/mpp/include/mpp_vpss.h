/* Scaler (VPSS) groups and their channels. */
#ifndef MPP_VPSS_H
#define MPP_VPSS_H

#include "mpp_sys.h"
#include "mpp_video.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the C interface of the scaler, in which a group takes pictures in and its channels put
   out scaled copies. A group is created with its largest picture size and started, its channels
   are given a mode and enabled, and pictures are then sent to the group. Results are fetched per
   channel and released after use, with the queue depth bounding how many can be taken. */
#define VPSS_MAX_GRP_NUM 64
#define VPSS_MAX_CHN_NUM 4
#define VPSS_MAX_DEPTH 8
typedef HI_S32 VPSS_GRP;
typedef HI_S32 VPSS_CHN;

/* Fixed when the group is created: the calls below offer a Get for these attributes but no Set,
   unlike the parameters in VPSS_GRP_PARAM_S. */
typedef struct hiVPSS_GRP_ATTR_S {
    HI_U32 u32MaxW;
    HI_U32 u32MaxH;
    PIXEL_FORMAT_E enPixFmt;
    HI_BOOL bIeEn;
    HI_BOOL bDciEn;
    HI_BOOL bNrEn;
    HI_BOOL bHistEn;
    HI_BOOL bEsEn;
    HI_U32 enDieMode;
} VPSS_GRP_ATTR_S;

/* Picture-quality parameters of a group. */
typedef struct hiVPSS_GRP_PARAM_S {
    HI_U32 u32Contrast;
    HI_S32 s32DieStrength;
    HI_S32 s32IeStrength;
    HI_S32 s32IeSharp;
    HI_S32 s32SfStrength;
    HI_S32 s32TfStrength;
    HI_S32 s32CfStrength;
    HI_S32 s32CTfStrength;
} VPSS_GRP_PARAM_S;

typedef struct hiBORDER_S {
    HI_U32 u32TopWidth;
    HI_U32 u32BottomWidth;
    HI_U32 u32LeftWidth;
    HI_U32 u32RightWidth;
    HI_U32 u32Color; /* 0xRRGGBB */
} BORDER_S;

/* The border has its own switch, so widths and colour can stay filled in while bBorderEn is off. */
typedef struct hiVPSS_CHN_ATTR_S {
    HI_BOOL bSpEn;
    HI_BOOL bUVInvert;
    HI_BOOL bBorderEn;
    BORDER_S stBorder;
} VPSS_CHN_ATTR_S;

typedef enum hiVPSS_CHN_MODE_E {
    VPSS_CHN_MODE_AUTO = 0, /* output at the input size */
    VPSS_CHN_MODE_USER = 1, /* output at the size of the mode */
} VPSS_CHN_MODE_E;

/* Frame-rate control of a scaler channel: of every s32SrcFrmRate pictures
 * s32DstFrmRate come out, evenly spread; 0 or -1 in either: all come out. */
typedef struct hiVPSS_FRAME_RATE_S {
    HI_S32 s32SrcFrmRate;
    HI_S32 s32DstFrmRate;
} VPSS_FRAME_RATE_S;

/* Zeroing this is not enough: the mode becomes automatic, compression is off and all pictures come
   out, but pixel format 0 is no enumerator, as those start at 22. For the rate, 25 in and 5 out
   passes one picture of every five. */
typedef struct hiVPSS_CHN_MODE_S {
    VPSS_CHN_MODE_E enChnMode;
    HI_U32 u32Width;
    HI_U32 u32Height;
    HI_BOOL bDouble;
    PIXEL_FORMAT_E enPixelFormat;
    COMPRESS_MODE_E enCompressMode;
    VPSS_FRAME_RATE_S stFrameRate;
} VPSS_CHN_MODE_S;

/* Zero means ratio, so a cleared VPSS_CROP_INFO_S has its rectangle taken as ratios; set
   VPSS_CROP_ABS_COOR explicitly when giving pixels. */
typedef enum hiVPSS_CROP_COORDINATE_E {
    VPSS_CROP_RATIO_COOR = 0,
    VPSS_CROP_ABS_COOR = 1,
} VPSS_CROP_COORDINATE_E;

typedef struct hiVPSS_CROP_INFO_S {
    HI_BOOL bEnable;
    VPSS_CROP_COORDINATE_E enCropCoordinate;
    RECT_S stCropRect;
} VPSS_CROP_INFO_S;

typedef struct hiVPSS_MOD_PARAM_S {
    HI_U32 u32VbSource;
    HI_U32 u32LowDelay;
} VPSS_MOD_PARAM_S;

HI_S32 HI_MPI_VPSS_CreateGrp(VPSS_GRP VpssGrp, const VPSS_GRP_ATTR_S* pstGrpAttr);
HI_S32 HI_MPI_VPSS_DestroyGrp(VPSS_GRP VpssGrp);
HI_S32 HI_MPI_VPSS_StartGrp(VPSS_GRP VpssGrp);
HI_S32 HI_MPI_VPSS_StopGrp(VPSS_GRP VpssGrp);
HI_S32 HI_MPI_VPSS_ResetGrp(VPSS_GRP VpssGrp);
HI_S32 HI_MPI_VPSS_GetGrpAttr(VPSS_GRP VpssGrp, VPSS_GRP_ATTR_S* pstGrpAttr);
HI_S32 HI_MPI_VPSS_GetGrpParam(VPSS_GRP VpssGrp, VPSS_GRP_PARAM_S* pstParam);
HI_S32 HI_MPI_VPSS_SetGrpParam(VPSS_GRP VpssGrp, const VPSS_GRP_PARAM_S* pstParam);
/* Cropping belongs to the group, ahead of the channels, so there is no separate crop for one
   channel here. */
HI_S32 HI_MPI_VPSS_SetGrpCrop(VPSS_GRP VpssGrp, const VPSS_CROP_INFO_S* pstCropInfo);
HI_S32 HI_MPI_VPSS_GetGrpCrop(VPSS_GRP VpssGrp, VPSS_CROP_INFO_S* pstCropInfo);
HI_S32 HI_MPI_VPSS_SetModParam(const VPSS_MOD_PARAM_S* pstModParam);
HI_S32 HI_MPI_VPSS_GetModParam(VPSS_MOD_PARAM_S* pstModParam);
HI_S32 HI_MPI_VPSS_EnableChn(VPSS_GRP VpssGrp, VPSS_CHN VpssChn);
HI_S32 HI_MPI_VPSS_DisableChn(VPSS_GRP VpssGrp, VPSS_CHN VpssChn);
HI_S32 HI_MPI_VPSS_SetChnAttr(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, const VPSS_CHN_ATTR_S* pstChnAttr);
HI_S32 HI_MPI_VPSS_GetChnAttr(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, VPSS_CHN_ATTR_S* pstChnAttr);
HI_S32 HI_MPI_VPSS_SetChnMode(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, const VPSS_CHN_MODE_S* pstVpssMode);
HI_S32 HI_MPI_VPSS_GetChnMode(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, VPSS_CHN_MODE_S* pstVpssMode);
/* Output queue depth: how many pictures a user can take (0 .. 8). */
HI_S32 HI_MPI_VPSS_SetDepth(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, HI_U32 u32Depth);
HI_S32 HI_MPI_VPSS_GetDepth(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, HI_U32* pu32Depth);
HI_S32 HI_MPI_VPSS_AttachVbPool(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, VB_POOL hVbPool);
HI_S32 HI_MPI_VPSS_DetachVbPool(VPSS_GRP VpssGrp, VPSS_CHN VpssChn);
/* Scales one picture into every enabled channel of a started group. */
HI_S32 HI_MPI_VPSS_SendFrame(VPSS_GRP VpssGrp, const VIDEO_FRAME_INFO_S* pstVideoFrame, HI_S32 s32MilliSec);
HI_S32 HI_MPI_VPSS_GetChnFrame(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, VIDEO_FRAME_INFO_S* pstVideoFrame,
                               HI_S32 s32MilliSec);
/* Needs the same group and channel the picture was fetched from, along with its description. */
HI_S32 HI_MPI_VPSS_ReleaseChnFrame(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, const VIDEO_FRAME_INFO_S* pstVideoFrame);

#ifdef __cplusplus
}
#endif

#endif /* MPP_VPSS_H */
