/* Capture (VI) devices and channels. */
#ifndef MPP_VI_H
#define MPP_VI_H

#include "mpp_video.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VI_MAX_DEV_NUM 8
#define VI_MAX_CHN_NUM 32
/* Device and channel numbers are both HI_S32, so the compiler does not notice when one is passed
   for the other; their ranges differ (8 devices, 32 channels). */
typedef HI_S32 VI_DEV;
typedef HI_S32 VI_CHN;

typedef enum hiVI_INTF_MODE_E {
    VI_MODE_BT656 = 0,
    VI_MODE_BT601 = 1,
    VI_MODE_DIGITAL_CAMERA = 2,
    VI_MODE_BT1120_STANDARD = 3,
    VI_MODE_BT1120_INTERLEAVED = 4,
} VI_INTF_MODE_E;

/* The value is not the number of multiplexed inputs but its power of two: 4Multiplex is 2, since 1
   << 2 is 4. */
typedef enum hiVI_WORK_MODE_E {
    VI_WORK_MODE_1Multiplex = 0,
    VI_WORK_MODE_2Multiplex = 1,
    VI_WORK_MODE_4Multiplex = 2,
} VI_WORK_MODE_E;

typedef enum hiVI_CLK_EDGE_E {
    VI_CLK_EDGE_SINGLE_UP = 0,
    VI_CLK_EDGE_SINGLE_DOWN = 1,
    VI_CLK_EDGE_DOUBLE = 2,
} VI_CLK_EDGE_E;

typedef enum hiVI_SCAN_MODE_E {
    VI_SCAN_INTERLACED = 0,
    VI_SCAN_PROGRESSIVE = 1,
} VI_SCAN_MODE_E;

/* Picks the field or fields taken from interlaced input; a progressive picture is not split into
   fields. */
typedef enum hiVI_CAPSEL_E {
    VI_CAPSEL_TOP = 0,
    VI_CAPSEL_BOTTOM = 1,
    VI_CAPSEL_BOTH = 2,
} VI_CAPSEL_E;

typedef struct hiVI_TIMING_BLANK_S {
    HI_U32 u32HsyncHfb;
    HI_U32 u32HsyncAct;
    HI_U32 u32HsyncHbb;
    HI_U32 u32VsyncVfb;
    HI_U32 u32VsyncVact;
    HI_U32 u32VsyncVbb;
    HI_U32 u32VsyncVbfb;
    HI_U32 u32VsyncVbact;
    HI_U32 u32VsyncVbbb;
} VI_TIMING_BLANK_S;

/* The sync settings are plain HI_U32 in spite of their en prefix, so the compiler does not check
   the values given to them. */
typedef struct hiVI_SYNC_CFG_S {
    HI_U32 enVsync;
    HI_U32 enVsyncNeg;
    HI_U32 enHsync;
    HI_U32 enHsyncNeg;
    HI_U32 enVsyncValid;
    HI_U32 enVsyncValidNeg;
    VI_TIMING_BLANK_S stTimingBlank;
} VI_SYNC_CFG_S;

/* 28 words. */
typedef struct hiVI_DEV_ATTR_S {
    /* The 28 words add up as 1 + 1 + 2 + 1 + 4 + 1 before stSynCfg, 15 in it (6 settings and 9
       timings) and 3 after it, with four-byte enums. A new field here or in the nested records
       changes that total. */
    VI_INTF_MODE_E enIntfMode;
    VI_WORK_MODE_E enWorkMode;
    HI_U32 au32CompMask[2];
    VI_CLK_EDGE_E enClkEdge;
    HI_S32 s32AdChnId[4];
    HI_U32 enDataSeq;
    VI_SYNC_CFG_S stSynCfg;
    HI_U32 enDataPath;
    HI_U32 enInputDataType;
    HI_BOOL bDataRev;
} VI_DEV_ATTR_S;

typedef struct hiVI_CHN_ATTR_S {
    RECT_S stCapRect;
    SIZE_S stDestSize;
    VI_CAPSEL_E enCapSel;
    VI_SCAN_MODE_E enScanMode;
    PIXEL_FORMAT_E enPixFormat;
    HI_BOOL bMirror;
    HI_BOOL bFlip;
    /* The two rates work as a pair: source 30 with destination 15 asks for half of the pictures. */
    HI_S32 s32SrcFrameRate; /* -1: no rate control */
    HI_S32 s32DstFrameRate;
} VI_CHN_ATTR_S;

typedef enum hiVI_USERPIC_MODE_E {
    VI_USERPIC_MODE_PIC = 0,
    VI_USERPIC_MODE_BGC = 1, /* a flat background colour */
} VI_USERPIC_MODE_E;

/* enUsrPicMode tells which member of unUsrPic holds. Both start at the same address, so setting
   u32BgColor after filling stUsrPicFrm destroys the start of the frame record. */
typedef struct hiVI_USERPIC_ATTR_S {
    HI_BOOL bPub;
    VI_USERPIC_MODE_E enUsrPicMode;
    union {
        VIDEO_FRAME_INFO_S stUsrPicFrm;
        HI_U32 u32BgColor; /* 0xRRGGBB */
    } unUsrPic;
} VI_USERPIC_ATTR_S;

/* Bring-up goes from device to channel: set the device attributes, enable the device, set the
   channel attributes, enable the channel. Shut down in the opposite order. */
HI_S32 HI_MPI_VI_SetDevAttr(VI_DEV ViDev, const VI_DEV_ATTR_S* pstDevAttr);
HI_S32 HI_MPI_VI_GetDevAttr(VI_DEV ViDev, VI_DEV_ATTR_S* pstDevAttr);
HI_S32 HI_MPI_VI_EnableDev(VI_DEV ViDev);
HI_S32 HI_MPI_VI_DisableDev(VI_DEV ViDev);
HI_S32 HI_MPI_VI_SetChnAttr(VI_CHN ViChn, const VI_CHN_ATTR_S* pstAttr);
HI_S32 HI_MPI_VI_GetChnAttr(VI_CHN ViChn, VI_CHN_ATTR_S* pstAttr);
HI_S32 HI_MPI_VI_EnableChn(VI_CHN ViChn);
HI_S32 HI_MPI_VI_DisableChn(VI_CHN ViChn);
/*
 * Pictures a user can take from a channel: at most u32Depth wait (the
 * oldest goes when the queue is full); depth 0 keeps none. s32MilliSec -1
 * waits without limit.
 */
HI_S32 HI_MPI_VI_SetFrameDepth(VI_CHN ViChn, HI_U32 u32Depth);
HI_S32 HI_MPI_VI_GetFrameDepth(VI_CHN ViChn, HI_U32* pu32Depth);
/* Set a depth above 0 first, as no pictures are kept for the user otherwise. Hand the same frame
   record to ReleaseFrame afterwards to give the buffer back. */
HI_S32 HI_MPI_VI_GetFrame(VI_CHN ViChn, VIDEO_FRAME_INFO_S* pstFrameInfo, HI_S32 s32MilliSec);
HI_S32 HI_MPI_VI_ReleaseFrame(VI_CHN ViChn, const VIDEO_FRAME_INFO_S* pstFrameInfo);
/* The user picture replaces the input while it is enabled (a colour, or a
 * frame of the caller's that must stay valid meanwhile). */
HI_S32 HI_MPI_VI_SetUserPic(VI_CHN ViChn, const VI_USERPIC_ATTR_S* pstUsrPic);
/* Call SetUserPic first, since this call carries no picture of its own. */
HI_S32 HI_MPI_VI_EnableUserPic(VI_CHN ViChn);
HI_S32 HI_MPI_VI_DisableUserPic(VI_CHN ViChn);

#ifdef __cplusplus
}
#endif

#endif /* MPP_VI_H */
