/*
 * Basic types of the media platform as the node programs use them: integer
 * and boolean types, the geometry records, module identifiers, channel
 * endpoints, payload types and the error-code layout.
 *
 * Host stand-in: written from what the programs need of the platform.
 */
#ifndef MPP_TYPES_H
#define MPP_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t HI_U8;
typedef uint16_t HI_U16;
typedef uint32_t HI_U32;
typedef uint64_t HI_U64;
typedef int8_t HI_S8;
typedef int16_t HI_S16;
typedef int32_t HI_S32;
typedef int64_t HI_S64;
typedef char HI_CHAR;
typedef float HI_FLOAT;
typedef double HI_DOUBLE;
#define HI_VOID void

typedef enum {
    HI_FALSE = 0,
    HI_TRUE = 1,
} HI_BOOL;

#define HI_NULL 0L
#define HI_SUCCESS 0
#define HI_FAILURE (-1)

/* Geometry: x grows to the right, y downwards, units are pixels. */
typedef struct hiPOINT_S {
    HI_S32 s32X;
    HI_S32 s32Y;
} POINT_S;

typedef struct hiSIZE_S {
    HI_U32 u32Width;
    HI_U32 u32Height;
} SIZE_S;

typedef struct hiRECT_S {
    HI_S32 s32X;
    HI_S32 s32Y;
    HI_U32 u32Width;
    HI_U32 u32Height;
} RECT_S;

/* Module identifiers: bind endpoints, memory configuration, error codes. */
typedef enum hiMOD_ID_E {
    HI_ID_VB = 1,
    HI_ID_SYS = 2,
    HI_ID_RGN = 3,
    HI_ID_VDEC = 5,
    HI_ID_VPSS = 7,
    HI_ID_VENC = 8,
    HI_ID_VO = 15,
    HI_ID_VI = 16,
    HI_ID_AI = 21,
    HI_ID_AO = 22,
    HI_ID_AENC = 23,
    HI_ID_ADEC = 24,
    HI_ID_HDMI = 25,
    HI_ID_VGS = 26,
    HI_ID_IVE = 27,
    HI_ID_BUTT
} MOD_ID_E;

/* One end of a bind, or the owner of a memory-zone assignment. */
typedef struct hiMPP_CHN_S {
    MOD_ID_E enModId;
    HI_S32 s32DevId;
    HI_S32 s32ChnId;
} MPP_CHN_S;

/* Payload (codec) types. */
typedef enum hiPAYLOAD_TYPE_E {
    PT_G711A = 8,
    PT_G711U = 0,
    PT_JPEG = 26,
    PT_AAC = 37,
    PT_H264 = 96,
    PT_H265 = 265,
    PT_MJPEG = 1002,
} PAYLOAD_TYPE_E;

/*
 * Error codes: 0xA0000000 | module << 16 | level << 13 | error number.
 * Every failing call of the platform returns one of these (negative as
 * HI_S32); the level is always "error" (4).
 */
#define MPP_ERR_LEVEL_ERROR 4
#define MPP_DEF_ERR(mod, err) \
    ((HI_S32)(0xA0000000u | ((HI_U32)(mod) << 16) | ((HI_U32)MPP_ERR_LEVEL_ERROR << 13) | (HI_U32)(err)))

typedef enum hiMPP_ERR_NUM_E {
    MPP_ERR_INVALID_DEVID = 1,  /* device number out of range */
    MPP_ERR_INVALID_CHNID = 2,  /* channel or group number out of range */
    MPP_ERR_ILLEGAL_PARAM = 3,  /* an argument or attribute is out of range */
    MPP_ERR_EXIST = 4,          /* already created / bound */
    MPP_ERR_UNEXIST = 5,        /* not created / not bound */
    MPP_ERR_NULL_PTR = 6,       /* a needed pointer is null */
    MPP_ERR_NOT_CONFIG = 7,     /* attributes were never set */
    MPP_ERR_NOT_SUPPORT = 8,    /* request not supported */
    MPP_ERR_NOT_PERM = 9,       /* not allowed in the current state */
    MPP_ERR_NOMEM = 12,         /* out of memory */
    MPP_ERR_NOBUF = 13,         /* no free buffer */
    MPP_ERR_BUF_EMPTY = 14,     /* nothing queued (time-out) */
    MPP_ERR_BUF_FULL = 15,      /* queue full */
    MPP_ERR_SYS_NOTREADY = 16,  /* system not initialised */
    MPP_ERR_BADADDR = 17,       /* address outside any known memory */
    MPP_ERR_BUSY = 18,          /* resource in use */
    MPP_ERR_NOT_ENABLE = 19,    /* device or channel not enabled */
} MPP_ERR_NUM_E;

/* Named codes the programs test for. */
#define HI_ERR_SYS_NULL_PTR MPP_DEF_ERR(HI_ID_SYS, MPP_ERR_NULL_PTR)       /* 0xA0028006 */
#define HI_ERR_VENC_NOT_SUPPORT MPP_DEF_ERR(HI_ID_VENC, MPP_ERR_NOT_SUPPORT) /* 0xA0088008 */

#ifdef __cplusplus
}
#endif

#endif /* MPP_TYPES_H */
