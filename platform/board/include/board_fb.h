/*
 * Requests of the graphics-layer frame-buffer device (/dev/fb<n>) beside the
 * standard Linux ones (FBIOGET_VSCREENINFO, FBIOPUT_VSCREENINFO,
 * FBIOGET_FSCREENINFO of <linux/fb.h>). The compression switch is an int
 * (0 off, 1 on).
 */
#ifndef BOARD_FB_H
#define BOARD_FB_H

#include <linux/fb.h>
#include <sys/ioctl.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hiHIFB_POINT_S {
    int32_t s32XPos;
    int32_t s32YPos;
} HIFB_POINT_S;

typedef enum hiHIFB_LAYER_BUF_E {
    HIFB_LAYER_BUF_DOUBLE = 0,
    HIFB_LAYER_BUF_ONE = 1,
    HIFB_LAYER_BUF_NONE = 2,
    HIFB_LAYER_BUF_DOUBLE_IMMEDIATE = 3,
} HIFB_LAYER_BUF_E;

/* Which fields of HIFB_LAYER_INFO_S a put request applies. */
#define HIFB_LAYERMASK_BUFMODE 0x1
#define HIFB_LAYERMASK_POS 0x2
#define HIFB_LAYERMASK_CANVASSIZE 0x4
#define HIFB_LAYERMASK_DISPSIZE 0x8
#define HIFB_LAYERMASK_SCREENSIZE 0x10

typedef struct hiHIFB_LAYER_INFO_S {
    HIFB_LAYER_BUF_E BufMode;
    int32_t s32XPos;
    int32_t s32YPos;
    uint32_t u32CanvasWidth;
    uint32_t u32CanvasHeight;
    uint32_t u32DisplayWidth;
    uint32_t u32DisplayHeight;
    uint32_t u32ScreenWidth;
    uint32_t u32ScreenHeight;
    uint32_t u32Mask;
} HIFB_LAYER_INFO_S;

/* Memory-detect zone: first section and number of zones. */
typedef struct hiHIFB_DDRZONE_S {
    uint32_t u32StartSection;
    uint32_t u32ZoneNums;
} HIFB_DDRZONE_S;

#define HIFB_IOC_TYPE 'F'
#define FBIOGET_SCREEN_ORIGIN_HIFB _IOR(HIFB_IOC_TYPE, 0x90, HIFB_POINT_S)
#define FBIOPUT_SCREEN_ORIGIN_HIFB _IOW(HIFB_IOC_TYPE, 0x91, HIFB_POINT_S)
#define FBIOGET_LAYER_INFO _IOR(HIFB_IOC_TYPE, 0x92, HIFB_LAYER_INFO_S)
#define FBIOPUT_LAYER_INFO _IOW(HIFB_IOC_TYPE, 0x93, HIFB_LAYER_INFO_S)
#define FBIOGET_MDDRDETECT_HIFB _IOR(HIFB_IOC_TYPE, 0x94, HIFB_DDRZONE_S)
#define FBIOPUT_MDDRDETECT_HIFB _IOW(HIFB_IOC_TYPE, 0x95, HIFB_DDRZONE_S)
#define FBIOGET_COMPRESSION_HIFB _IOR(HIFB_IOC_TYPE, 0x96, int)
#define FBIOPUT_COMPRESSION_HIFB _IOW(HIFB_IOC_TYPE, 0x97, int)

#ifdef __cplusplus
}
#endif

#endif /* BOARD_FB_H */
