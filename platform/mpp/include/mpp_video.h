/*
 * Video frames of the media platform. A frame is semi-planar YUV 4:2:0:
 * plane 0 holds one luma byte per pixel, plane 1 one chroma pair per 2 x 2
 * pixels, V first, then U; both planes have the same stride. Planes are
 * reached through simulated physical addresses (what the engines use) and
 * mapped addresses (what the processor uses).
 */
#ifndef MPP_VIDEO_H
#define MPP_VIDEO_H

#include "mpp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum hiPIXEL_FORMAT_E {
    PIXEL_FORMAT_YUV_SEMIPLANAR_422 = 22,
    PIXEL_FORMAT_YUV_SEMIPLANAR_420 = 23,
    PIXEL_FORMAT_BUTT
} PIXEL_FORMAT_E;

typedef enum hiVIDEO_FIELD_E {
    VIDEO_FIELD_TOP = 1,
    VIDEO_FIELD_BOTTOM = 2,
    VIDEO_FIELD_INTERLACED = 3,
    VIDEO_FIELD_FRAME = 4,
} VIDEO_FIELD_E;

typedef enum hiVIDEO_FORMAT_E {
    VIDEO_FORMAT_LINEAR = 0,
    VIDEO_FORMAT_LINEAR_DISCRETE = 1,
    VIDEO_FORMAT_TILE = 2,
} VIDEO_FORMAT_E;

typedef enum hiCOMPRESS_MODE_E {
    COMPRESS_MODE_NONE = 0,
    COMPRESS_MODE_SEG = 1,
} COMPRESS_MODE_E;

typedef enum hiROTATE_E {
    ROTATE_NONE = 0,
    ROTATE_90 = 1,
    ROTATE_180 = 2,
    ROTATE_270 = 3,
} ROTATE_E;

typedef enum hiVIDEO_MODE_E {
    VIDEO_MODE_STREAM = 0,
    VIDEO_MODE_FRAME = 1,
} VIDEO_MODE_E;

/* Mapped addresses are pointers: on the host they are 64 bits wide. */
typedef struct hiVIDEO_FRAME_S {
    HI_U32 u32Width;
    HI_U32 u32Height;
    VIDEO_FIELD_E u32Field;
    PIXEL_FORMAT_E enPixelFormat;
    VIDEO_FORMAT_E enVideoFormat;
    COMPRESS_MODE_E enCompressMode;
    HI_U32 u32PhyAddr[3];
    HI_VOID* pVirAddr[3];
    HI_U32 u32Stride[3];
    HI_U64 u64pts;
    HI_U32 u32TimeRef;
    HI_U32 u32PrivateData;
} VIDEO_FRAME_S;

typedef struct hiVIDEO_FRAME_INFO_S {
    VIDEO_FRAME_S stVFrame;
    HI_U32 u32PoolId;
} VIDEO_FRAME_INFO_S;

#ifdef __cplusplus
}
#endif

#endif /* MPP_VIDEO_H */
