/*
 * Video graphics subsystem: jobs of scale and line-drawing tasks on whole
 * frames. A job runs its tasks in order when it ends. Frames must be
 * semi-planar YUV 4:2:0 with even width and height (2 .. 4096) and a stride
 * that is a multiple of 16; their planes must lie inside buffer memory.
 * A line is drawn with a square brush of its thickness whose top-left
 * corner moves from the start to the end point; every pixel it covers must
 * lie inside the output frame. Line colours are 0xRRGGBB.
 */
#ifndef MPP_VGS_H
#define MPP_VGS_H

#include "mpp_video.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef HI_S32 VGS_HANDLE;
#define VGS_MAX_LINE_NUM 100

typedef struct hiVGS_TASK_ATTR_S {
    VIDEO_FRAME_INFO_S stImgIn;
    VIDEO_FRAME_INFO_S stImgOut;
    HI_U32 au32privateData[4];
} VGS_TASK_ATTR_S;

typedef struct hiVGS_LINE_S {
    POINT_S stStartPoint;
    POINT_S stEndPoint;
    HI_U32 u32Thick;
    HI_U32 u32Color;
} VGS_LINE_S;

HI_S32 HI_MPI_VGS_BeginJob(VGS_HANDLE* phHandle);
HI_S32 HI_MPI_VGS_EndJob(VGS_HANDLE hHandle);
HI_S32 HI_MPI_VGS_CancelJob(VGS_HANDLE hHandle);
HI_S32 HI_MPI_VGS_AddScaleTask(VGS_HANDLE hHandle, const VGS_TASK_ATTR_S* pstTask);
/* Draws the lines into stImgOut (stImgIn is not used). */
HI_S32 HI_MPI_VGS_AddDrawLineTask(VGS_HANDLE hHandle, const VGS_TASK_ATTR_S* pstTask, const VGS_LINE_S astVgsDrawLine[],
                                  HI_U32 u32ArraySize);

#ifdef __cplusplus
}
#endif

#endif /* MPP_VGS_H */
