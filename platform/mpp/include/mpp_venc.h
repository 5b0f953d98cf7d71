/* Video encoder (H.264, H.265, JPEG) channels. */
#ifndef MPP_VENC_H
#define MPP_VENC_H

#include "mpp_video.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VENC_MAX_CHN_NUM 16
typedef HI_S32 VENC_CHN;

typedef struct hiVENC_ATTR_H264_S {
    HI_U32 u32MaxPicWidth;
    HI_U32 u32MaxPicHeight;
    HI_U32 u32BufSize;
    HI_U32 u32Profile;
    HI_BOOL bByFrame;
    HI_U32 u32PicWidth;
    HI_U32 u32PicHeight;
} VENC_ATTR_H264_S;

typedef VENC_ATTR_H264_S VENC_ATTR_H265_S;

typedef struct hiVENC_ATTR_JPEG_S {
    HI_U32 u32MaxPicWidth;
    HI_U32 u32MaxPicHeight;
    HI_U32 u32BufSize;
    HI_BOOL bByFrame;
    HI_U32 u32PicWidth;
    HI_U32 u32PicHeight;
    HI_BOOL bSupportDCF;
} VENC_ATTR_JPEG_S;

/* Motion JPEG channels (payload PT_MJPEG) have the shape of JPEG channels. */
typedef VENC_ATTR_JPEG_S VENC_ATTR_MJPEG_S;

typedef struct hiVENC_ATTR_S {
    PAYLOAD_TYPE_E enType;
    union {
        VENC_ATTR_H264_S stAttrH264e;
        VENC_ATTR_H265_S stAttrH265e;
        VENC_ATTR_JPEG_S stAttrJpeg;
        VENC_ATTR_MJPEG_S stAttrMjpeg;
    };
} VENC_ATTR_S;

typedef enum hiVENC_RC_MODE_E {
    VENC_RC_MODE_H264CBR = 1,
    VENC_RC_MODE_H264VBR = 2,
    VENC_RC_MODE_H264AVBR = 3,
    VENC_RC_MODE_H264FIXQP = 5,
    VENC_RC_MODE_MJPEGCBR = 7,
    VENC_RC_MODE_MJPEGVBR = 8,
    VENC_RC_MODE_MJPEGFIXQP = 9,
    VENC_RC_MODE_H265CBR = 10,
    VENC_RC_MODE_H265VBR = 11,
    VENC_RC_MODE_H265AVBR = 12,
    VENC_RC_MODE_H265FIXQP = 14,
    VENC_RC_MODE_BUTT
} VENC_RC_MODE_E;

typedef struct hiVENC_ATTR_CBR_S {
    HI_U32 u32Gop;
    HI_U32 u32StatTime;
    HI_U32 u32SrcFrmRate;
    HI_U32 fr32DstFrmRate;
    HI_U32 u32BitRate;
    HI_U32 u32FluctuateLevel;
} VENC_ATTR_CBR_S;

typedef struct hiVENC_ATTR_VBR_S {
    HI_U32 u32Gop;
    HI_U32 u32StatTime;
    HI_U32 u32SrcFrmRate;
    HI_U32 fr32DstFrmRate;
    HI_U32 u32MaxBitRate;
    HI_U32 u32MaxQp;
    HI_U32 u32MinQp;
    HI_U32 u32MinIQp;
} VENC_ATTR_VBR_S;

typedef struct hiVENC_ATTR_AVBR_S {
    HI_U32 u32Gop;
    HI_U32 u32StatTime;
    HI_U32 u32SrcFrmRate;
    HI_U32 fr32DstFrmRate;
    HI_U32 u32MaxBitRate;
} VENC_ATTR_AVBR_S;

typedef struct hiVENC_ATTR_FIXQP_S {
    HI_U32 u32Gop;
    HI_U32 u32SrcFrmRate;
    HI_U32 fr32DstFrmRate;
    HI_U32 u32IQp;
    HI_U32 u32PQp;
    HI_U32 u32BQp;
} VENC_ATTR_FIXQP_S;

/* Motion JPEG rate control: a quality factor (1 .. 99) instead of QPs. */
typedef struct hiVENC_ATTR_MJPEG_CBR_S {
    HI_U32 u32StatTime;
    HI_U32 u32SrcFrmRate;
    HI_U32 fr32DstFrmRate;
    HI_U32 u32BitRate;
    HI_U32 u32FluctuateLevel;
} VENC_ATTR_MJPEG_CBR_S;

typedef struct hiVENC_ATTR_MJPEG_VBR_S {
    HI_U32 u32StatTime;
    HI_U32 u32SrcFrmRate;
    HI_U32 fr32DstFrmRate;
    HI_U32 u32MaxBitRate;
    HI_U32 u32MaxQfactor;
    HI_U32 u32MinQfactor;
} VENC_ATTR_MJPEG_VBR_S;

typedef struct hiVENC_ATTR_MJPEG_FIXQP_S {
    HI_U32 u32SrcFrmRate;
    HI_U32 fr32DstFrmRate;
    HI_U32 u32Qfactor;
} VENC_ATTR_MJPEG_FIXQP_S;

/* The same shapes serve H.264 and H.265 (the mode tells which codec). */
typedef struct hiVENC_RC_ATTR_S {
    VENC_RC_MODE_E enRcMode;
    union {
        VENC_ATTR_CBR_S stAttrCbr;
        VENC_ATTR_VBR_S stAttrVbr;
        VENC_ATTR_AVBR_S stAttrAvbr;
        VENC_ATTR_FIXQP_S stAttrFixQp;
        VENC_ATTR_MJPEG_CBR_S stAttrMjpegeCbr;
        VENC_ATTR_MJPEG_VBR_S stAttrMjpegeVbr;
        VENC_ATTR_MJPEG_FIXQP_S stAttrMjpegeFixQp;
    };
} VENC_RC_ATTR_S;

/* Group of pictures: plain I and P frames with a QP step from I to P. */
typedef enum hiVENC_GOP_MODE_E {
    VENC_GOPMODE_NORMALP = 0,
    VENC_GOPMODE_DUALP = 1,
    VENC_GOPMODE_SMARTP = 2,
} VENC_GOP_MODE_E;

typedef struct hiVENC_GOP_NORMALP_S {
    HI_S32 s32IPQpDelta;
} VENC_GOP_NORMALP_S;

typedef struct hiVENC_GOP_ATTR_S {
    VENC_GOP_MODE_E enGopMode;
    union {
        VENC_GOP_NORMALP_S stNormalP;
    };
} VENC_GOP_ATTR_S;

typedef struct hiVENC_CHN_ATTR_S {
    VENC_ATTR_S stVeAttr;
    VENC_RC_ATTR_S stRcAttr;
    VENC_GOP_ATTR_S stGopAttr;
} VENC_CHN_ATTR_S;

typedef struct hiVENC_PARAM_JPEG_S {
    HI_U32 u32Qfactor; /* 1 .. 99 */
    HI_U8 u8YQt[64];
    HI_U8 u8CbQt[64];
    HI_U8 u8CrQt[64];
    HI_U32 u32MCUPerECS;
} VENC_PARAM_JPEG_S;

typedef struct hiVENC_FRAME_RATE_S {
    HI_S32 s32SrcFrmRate;
    HI_S32 s32DstFrmRate;
} VENC_FRAME_RATE_S;

/* One packet of an encoded frame: bytes u32Offset .. u32Len - 1 are data. */
typedef struct hiVENC_PACK_S {
    HI_U32 u32PhyAddr;
    HI_U8* pu8Addr;
    HI_U32 u32Len;
    HI_U64 u64PTS;
    HI_BOOL bFrameEnd;
    HI_U32 u32Offset;
} VENC_PACK_S;

typedef struct hiVENC_STREAM_S {
    VENC_PACK_S* pstPack; /* the caller's array of u32PackCount packs */
    HI_U32 u32PackCount;
    HI_U32 u32Seq;
} VENC_STREAM_S;

typedef struct hiVENC_CHN_STAT_S {
    HI_U32 u32LeftPics;
    HI_U32 u32LeftStreamBytes;
    HI_U32 u32LeftStreamFrames;
    HI_U32 u32CurPacks; /* packets of the next frame, 0 when none */
    HI_U32 u32LeftRecvPics;
    HI_U32 u32LeftEncPics;
} VENC_CHN_STAT_S;

HI_S32 HI_MPI_VENC_CreateChn(VENC_CHN VeChn, const VENC_CHN_ATTR_S* pstAttr);
HI_S32 HI_MPI_VENC_DestroyChn(VENC_CHN VeChn);
HI_S32 HI_MPI_VENC_ResetChn(VENC_CHN VeChn);
HI_S32 HI_MPI_VENC_GetChnAttr(VENC_CHN VeChn, VENC_CHN_ATTR_S* pstAttr);
HI_S32 HI_MPI_VENC_SetChnAttr(VENC_CHN VeChn, const VENC_CHN_ATTR_S* pstAttr);
HI_S32 HI_MPI_VENC_StartRecvPic(VENC_CHN VeChn);
HI_S32 HI_MPI_VENC_StopRecvPic(VENC_CHN VeChn);
HI_S32 HI_MPI_VENC_GetJpegParam(VENC_CHN VeChn, VENC_PARAM_JPEG_S* pstJpegParam);
HI_S32 HI_MPI_VENC_SetJpegParam(VENC_CHN VeChn, const VENC_PARAM_JPEG_S* pstJpegParam);
HI_S32 HI_MPI_VENC_SetFrameRate(VENC_CHN VeChn, const VENC_FRAME_RATE_S* pstFrameRate);
HI_S32 HI_MPI_VENC_GetFrameRate(VENC_CHN VeChn, VENC_FRAME_RATE_S* pstFrameRate);
HI_S32 HI_MPI_VENC_RequestIDR(VENC_CHN VeChn, HI_BOOL bInstant);
/* Encoding priority among channels (0 .. 1). */
HI_S32 HI_MPI_VENC_SetChnlPriority(VENC_CHN VeChn, HI_U32 u32Priority);
HI_S32 HI_MPI_VENC_GetChnlPriority(VENC_CHN VeChn, HI_U32* pu32Priority);
/*
 * A descriptor that is readable while an encoded frame is waiting. Frames
 * reach a channel by HI_MPI_VENC_SendFrame or along a bind from a scaler
 * channel; the channel encodes them with the real codec (H.264 or H.265
 * Annex-B with parameter sets before every key frame, JPEG files).
 */
HI_S32 HI_MPI_VENC_GetFd(VENC_CHN VeChn);
HI_S32 HI_MPI_VENC_Query(VENC_CHN VeChn, VENC_CHN_STAT_S* pstStat);
HI_S32 HI_MPI_VENC_GetStream(VENC_CHN VeChn, VENC_STREAM_S* pstStream, HI_BOOL bBlockFlag);
HI_S32 HI_MPI_VENC_ReleaseStream(VENC_CHN VeChn, VENC_STREAM_S* pstStream);
HI_S32 HI_MPI_VENC_SendFrame(VENC_CHN VeChn, const VIDEO_FRAME_INFO_S* pstFrame, HI_S32 s32MilliSec);

#ifdef __cplusplus
}
#endif

#endif /* MPP_VENC_H */
