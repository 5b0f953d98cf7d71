/* Video decoder (H.264, H.265, JPEG) channels. */
#ifndef MPP_VDEC_H
#define MPP_VDEC_H

#include "mpp_video.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VDEC_MAX_CHN_NUM 64
/* A plain signed integer like s32ChnId of MPP_CHN_S, so a decoder channel number goes into a bind
   endpoint without a cast. */
typedef HI_S32 VDEC_CHN;

/* The values are not dense: 3 is skipped and 4:4:4 is 4, so a table indexed by this enum needs
   five entries with a hole. */
typedef enum hiVDEC_JPG_FORMAT_E {
    JPG_COLOR_FMT_YCBCR400 = 0,
    JPG_COLOR_FMT_YCBCR420 = 1,
    JPG_COLOR_FMT_YCBCR422 = 2,
    JPG_COLOR_FMT_YCBCR444 = 4,
} VDEC_JPG_FORMAT_E;

typedef struct hiVDEC_ATTR_VIDEO_S {
    HI_U32 u32RefFrameNum;
    VIDEO_MODE_E enMode;
    HI_S32 s32SupportBFrame;
} VDEC_ATTR_VIDEO_S;

typedef struct hiVDEC_ATTR_JPEG_S {
    VIDEO_MODE_E enMode;
    VDEC_JPG_FORMAT_E enJpegFormat;
} VDEC_ATTR_JPEG_S;

/* enType tells which union member holds: PT_JPEG goes with stVdecJpegAttr, PT_H264 and PT_H265
   with stVdecVideoAttr. The two share storage but not layout: enMode is the first word of the JPEG
   record and the second of the video record, so writing it through the JPEG member of a video
   channel would overwrite u32RefFrameNum. */
typedef struct hiVDEC_CHN_ATTR_S {
    PAYLOAD_TYPE_E enType;
    HI_U32 u32BufSize; /* stream buffer in bytes: the largest unit accepted */
    HI_U32 u32Priority;
    HI_U32 u32PicWidth; /* largest picture */
    HI_U32 u32PicHeight;
    union {
        VDEC_ATTR_JPEG_S stVdecJpegAttr;
        VDEC_ATTR_VIDEO_S stVdecVideoAttr;
    };
} VDEC_CHN_ATTR_S;

typedef struct hiVDEC_STREAM_S {
    HI_U8* pu8Addr;
    HI_U32 u32Len;
    HI_U64 u64PTS;
    HI_BOOL bEndOfFrame;
    HI_BOOL bEndOfStream;
} VDEC_STREAM_S;

typedef struct hiVDEC_PRTCL_PARAM_H264_S {
    HI_S32 s32MaxSliceNum;
    HI_S32 s32MaxSpsNum;
    HI_S32 s32MaxPpsNum;
} VDEC_PRTCL_PARAM_H264_S;

typedef struct hiVDEC_PRTCL_PARAM_H265_S {
    HI_S32 s32MaxSliceSegmentNum;
    HI_S32 s32MaxVpsNum;
    HI_S32 s32MaxSpsNum;
    HI_S32 s32MaxPpsNum;
} VDEC_PRTCL_PARAM_H265_S;

/* Set enType together with the matching union member. The layouts differ from the second word on:
   that word is the SPS limit for H.264 but the VPS limit for H.265. */
typedef struct hiVDEC_PRTCL_PARAM_S {
    PAYLOAD_TYPE_E enType;
    union {
        VDEC_PRTCL_PARAM_H264_S stH264PrtclParam;
        VDEC_PRTCL_PARAM_H265_S stH265PrtclParam;
    };
} VDEC_PRTCL_PARAM_S;

typedef struct hiVDEC_CHN_STAT_S {
    PAYLOAD_TYPE_E enType;
    HI_U32 u32LeftStreamBytes;
    HI_U32 u32LeftStreamFrames;
    HI_U32 u32LeftPics;
    HI_BOOL bStartRecvStream;
    HI_U32 u32RecvStreamFrames;
    HI_U32 u32DecodeStreamFrames;
} VDEC_CHN_STAT_S;

/* Failures come back as codes of module 5 (HI_ID_VDEC); a channel that was not created, for
   instance, gives error number 5, which makes 0xA0058005. */
HI_S32 HI_MPI_VDEC_CreateChn(VDEC_CHN VdChn, const VDEC_CHN_ATTR_S* pstAttr);
HI_S32 HI_MPI_VDEC_DestroyChn(VDEC_CHN VdChn);
HI_S32 HI_MPI_VDEC_GetChnAttr(VDEC_CHN VdChn, VDEC_CHN_ATTR_S* pstAttr);
HI_S32 HI_MPI_VDEC_StartRecvStream(VDEC_CHN VdChn);
HI_S32 HI_MPI_VDEC_StopRecvStream(VDEC_CHN VdChn);
HI_S32 HI_MPI_VDEC_Query(VDEC_CHN VdChn, VDEC_CHN_STAT_S* pstStat);
HI_S32 HI_MPI_VDEC_ResetChn(VDEC_CHN VdChn);
HI_S32 HI_MPI_VDEC_SetRotate(VDEC_CHN VdChn, ROTATE_E enRotate);
HI_S32 HI_MPI_VDEC_GetRotate(VDEC_CHN VdChn, ROTATE_E* penRotate);
HI_S32 HI_MPI_VDEC_SetProtocolParam(VDEC_CHN VdChn, const VDEC_PRTCL_PARAM_S* pstParam);
HI_S32 HI_MPI_VDEC_GetProtocolParam(VDEC_CHN VdChn, VDEC_PRTCL_PARAM_S* pstParam);
/* s32MilliSec: -1 waits without limit, 0 does not wait. */
HI_S32 HI_MPI_VDEC_SendStream(VDEC_CHN VdChn, const VDEC_STREAM_S* pstStream, HI_S32 s32MilliSec);
/* A picture obtained here holds a buffer until ReleaseImage gets the same frame record, so pair
   the two calls on early exits too. */
HI_S32 HI_MPI_VDEC_GetImage(VDEC_CHN VdChn, VIDEO_FRAME_INFO_S* pstFrameInfo, HI_S32 s32MilliSec);
HI_S32 HI_MPI_VDEC_ReleaseImage(VDEC_CHN VdChn, const VIDEO_FRAME_INFO_S* pstFrameInfo);

#ifdef __cplusplus
}
#endif

#endif /* MPP_VDEC_H */
