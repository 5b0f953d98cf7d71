/*
 * System (init, configuration, binds, memory zones, register and memory
 * mapping, chip id) and video buffer pools.
 */
#ifndef MPP_SYS_H
#define MPP_SYS_H

#include "mpp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hiMPP_SYS_CONF_S {
    HI_U32 u32AlignWidth; /* line alignment of pictures, 16 */
} MPP_SYS_CONF_S;

HI_S32 HI_MPI_SYS_SetConf(const MPP_SYS_CONF_S* pstSysConf);
HI_S32 HI_MPI_SYS_GetConf(MPP_SYS_CONF_S* pstSysConf);
HI_S32 HI_MPI_SYS_Init(HI_VOID);
HI_S32 HI_MPI_SYS_Exit(HI_VOID);
/* A destination has at most one source; a source may feed many. */
HI_S32 HI_MPI_SYS_Bind(const MPP_CHN_S* pstSrcChn, const MPP_CHN_S* pstDestChn);
HI_S32 HI_MPI_SYS_UnBind(const MPP_CHN_S* pstSrcChn, const MPP_CHN_S* pstDestChn);
HI_S32 HI_MPI_SYS_GetBindbyDest(const MPP_CHN_S* pstDestChn, MPP_CHN_S* pstSrcChn);
/* Memory zone of a module's device or channel (null name: the default). */
HI_S32 HI_MPI_SYS_SetMemConf(const MPP_CHN_S* pstMppChn, const HI_CHAR* pcMmzName);
HI_S32 HI_MPI_SYS_GetMemConf(const MPP_CHN_S* pstMppChn, HI_CHAR* pcMmzName);
/*
 * Maps physical memory into the process: a buffer block (the pixels
 * themselves) or board registers (the board's shared register file).
 * Null when nothing is known at the address.
 */
HI_VOID* HI_MPI_SYS_Mmap(HI_U32 u32PhyAddr, HI_U32 u32Size);
HI_S32 HI_MPI_SYS_Munmap(HI_VOID* pVirAddr, HI_U32 u32Size);
HI_S32 HI_MPI_SYS_GetChipId(HI_U32* pu32ChipId);
HI_S32 HI_MPI_SYS_GetCurPts(HI_U64* pu64CurPts);

/* ---- Video buffer pools ---- */
#define VB_MAX_POOLS 256
#define VB_MAX_COMM_POOLS 16
#define MAX_MMZ_NAME_LEN 16

typedef HI_U32 VB_POOL;
typedef HI_U32 VB_BLK;
#define VB_INVALID_POOLID (-1U)
#define VB_INVALID_HANDLE (-1U)

/*
 * u32MaxPoolCnt: 1 .. 256 (the stand-in does not limit the pools made
 * later by it); the common pools are the entries with a block size and a
 * block count.
 */
typedef struct hiVB_CONF_S {
    HI_U32 u32MaxPoolCnt;
    struct hiVB_CPOOL_S {
        HI_U32 u32BlkSize;
        HI_U32 u32BlkCnt;
        HI_CHAR acMmzName[MAX_MMZ_NAME_LEN];
    } astCommPool[VB_MAX_COMM_POOLS];
} VB_CONF_S;

/* Owners of module common pools (ids 0 .. 21). */
typedef enum hiVB_UID_E {
    VB_UID_VDEC = 4,
    VB_UID_BUTT = 22,
} VB_UID_E;

HI_S32 HI_MPI_VB_SetConf(const VB_CONF_S* pstConf);
HI_S32 HI_MPI_VB_GetConf(VB_CONF_S* pstConf);
HI_S32 HI_MPI_VB_Init(HI_VOID);
HI_S32 HI_MPI_VB_Exit(HI_VOID);
VB_POOL HI_MPI_VB_CreatePool(HI_U32 u32BlkSize, HI_U32 u32BlkCnt, const HI_CHAR* pcMmzName);
HI_S32 HI_MPI_VB_DestroyPool(VB_POOL Pool);
/* Pool VB_INVALID_POOLID takes a block from the common pools. */
VB_BLK HI_MPI_VB_GetBlock(VB_POOL Pool, HI_U32 u32BlkSize, const HI_CHAR* pcMmzName);
HI_S32 HI_MPI_VB_ReleaseBlock(VB_BLK Block);
HI_U32 HI_MPI_VB_Handle2PhysAddr(VB_BLK Block);
VB_POOL HI_MPI_VB_Handle2PoolId(VB_BLK Block);
HI_S32 HI_MPI_VB_SetModPoolConf(VB_UID_E enVbUid, const VB_CONF_S* pstConf);
HI_S32 HI_MPI_VB_InitModCommPool(VB_UID_E enVbUid);
HI_S32 HI_MPI_VB_ExitModCommPool(VB_UID_E enVbUid);

#ifdef __cplusplus
}
#endif

#endif /* MPP_SYS_H */
