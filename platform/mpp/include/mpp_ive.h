/*
 * Intelligent video engine: DMA copy and fill, AND, OR, weighted add on
 * 8-bit single-channel images given by physical address. Limits:
 *   DMA: width 32 .. 1920, height 1 .. 1080, stride >= width;
 *   AND, OR, ADD: width 64 .. 1920, height 64 .. 1080, all images the same
 *   size.
 * Every access must lie inside one buffer block (or mapped memory); tasks
 * are carried out at submission, the query reports them finished.
 */
#ifndef MPP_IVE_H
#define MPP_IVE_H

#include "mpp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef HI_S32 IVE_HANDLE;

typedef enum hiIVE_IMAGE_TYPE_E {
    IVE_IMAGE_TYPE_U8C1 = 0,
} IVE_IMAGE_TYPE_E;

typedef struct hiIVE_IMAGE_S {
    IVE_IMAGE_TYPE_E enType;
    HI_U32 u32PhyAddr[3];
    HI_U8* pu8VirAddr[3];
    HI_U16 u16Stride[3];
    HI_U16 u16Width;
    HI_U16 u16Height;
} IVE_IMAGE_S;
typedef IVE_IMAGE_S IVE_SRC_IMAGE_S;
typedef IVE_IMAGE_S IVE_DST_IMAGE_S;

typedef struct hiIVE_DATA_S {
    HI_U32 u32PhyAddr;
    HI_U8* pu8VirAddr;
    HI_U16 u16Stride;
    HI_U16 u16Width;
    HI_U16 u16Height;
} IVE_DATA_S;
typedef IVE_DATA_S IVE_SRC_DATA_S;
typedef IVE_DATA_S IVE_DST_DATA_S;

typedef enum hiIVE_DMA_MODE_E {
    IVE_DMA_MODE_DIRECT_COPY = 0, /* source -> destination, same size */
    IVE_DMA_MODE_INTERVAL_COPY = 1,
    IVE_DMA_MODE_SET_3BYTE = 2,
    IVE_DMA_MODE_SET_8BYTE = 3, /* destination filled with u64Val, little-endian */
} IVE_DMA_MODE_E;

typedef struct hiIVE_DMA_CTRL_S {
    IVE_DMA_MODE_E enMode;
    HI_U64 u64Val;
    HI_U8 u8HorSegSize;
    HI_U8 u8ElemSize;
    HI_U8 u8VerSegRows;
} IVE_DMA_CTRL_S;

/* dst = (X * src1 + Y * src2) / 65536, X and Y 16-bit fractions. */
typedef struct hiIVE_ADD_CTRL_S {
    HI_U16 u0q16X;
    HI_U16 u0q16Y;
} IVE_ADD_CTRL_S;

/* In the set modes the source is not used and may be null. */
HI_S32 HI_MPI_IVE_DMA(IVE_HANDLE* pIveHandle, const IVE_SRC_DATA_S* pstSrc, const IVE_DST_DATA_S* pstDst,
                      const IVE_DMA_CTRL_S* pstDmaCtrl, HI_BOOL bInstant);
HI_S32 HI_MPI_IVE_And(IVE_HANDLE* pIveHandle, const IVE_SRC_IMAGE_S* pstSrc1, const IVE_SRC_IMAGE_S* pstSrc2,
                      const IVE_DST_IMAGE_S* pstDst, HI_BOOL bInstant);
HI_S32 HI_MPI_IVE_Or(IVE_HANDLE* pIveHandle, const IVE_SRC_IMAGE_S* pstSrc1, const IVE_SRC_IMAGE_S* pstSrc2,
                     const IVE_DST_IMAGE_S* pstDst, HI_BOOL bInstant);
HI_S32 HI_MPI_IVE_Add(IVE_HANDLE* pIveHandle, const IVE_SRC_IMAGE_S* pstSrc1, const IVE_SRC_IMAGE_S* pstSrc2,
                      const IVE_DST_IMAGE_S* pstDst, const IVE_ADD_CTRL_S* pstAddCtrl, HI_BOOL bInstant);
HI_S32 HI_MPI_IVE_Query(IVE_HANDLE IveHandle, HI_BOOL* pbFinish, HI_BOOL bBlock);

#ifdef __cplusplus
}
#endif

#endif /* MPP_IVE_H */
