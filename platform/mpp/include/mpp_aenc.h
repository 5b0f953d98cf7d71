/*
 * Audio encoder (AENC) and decoder (ADEC) channels: G.711 A-law and mu-law
 * (the platform's own coders) and AAC-LC (its AAC library, ADTS frames).
 * An encoder takes frames sent to it or along a bind from an audio input
 * channel {HI_ID_AI, dev, chn} -> {HI_ID_AENC, 0, chn}; a decoder hands its
 * frames along a bind {HI_ID_ADEC, 0, chn} -> {HI_ID_AO, dev, chn} or keeps
 * them for HI_MPI_ADEC_GetFrame. Queues hold 16 entries, the oldest goes.
 */
#ifndef MPP_AENC_H
#define MPP_AENC_H

#include "mpp_aio.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AENC_MAX_CHN_NUM 32
#define ADEC_MAX_CHN_NUM 32
typedef HI_S32 AENC_CHN;
typedef HI_S32 ADEC_CHN;

/* AAC encoder attributes (pValue of an AAC channel). */
typedef struct hiAENC_ATTR_AAC_S {
    AUDIO_SAMPLE_RATE_E enSmpRate;
    HI_U32 u32BitRate;               /* bit/s */
    AUDIO_SOUND_MODE_E enSoundMode;  /* stereo: pVirAddr[0] left, [1] right */
} AENC_ATTR_AAC_S;

typedef struct hiAENC_CHN_ATTR_S {
    PAYLOAD_TYPE_E enType;  /* PT_G711A, PT_G711U, PT_AAC */
    HI_U32 u32PtNumPerFrm;  /* samples per frame; AAC: 1024 */
    HI_U32 u32BufSize;      /* frames the channel holds */
    HI_VOID* pValue;        /* AENC_ATTR_AAC_S for AAC, else unused */
} AENC_CHN_ATTR_S;

/* One coded frame. */
typedef struct hiAUDIO_STREAM_S {
    HI_U8* pStream;
    HI_U32 u32PhyAddr;
    HI_U32 u32Len;
    HI_U64 u64TimeStamp;
    HI_U32 u32Seq;
} AUDIO_STREAM_S;

typedef enum hiADEC_MODE_E {
    ADEC_MODE_PACK = 0,   /* every send is whole frames */
    ADEC_MODE_STREAM = 1, /* any piece of a stream */
} ADEC_MODE_E;

typedef struct hiADEC_CHN_ATTR_S {
    PAYLOAD_TYPE_E enType;
    HI_U32 u32BufSize;
    ADEC_MODE_E enMode;
    HI_VOID* pValue;
} ADEC_CHN_ATTR_S;

HI_S32 HI_MPI_AENC_CreateChn(AENC_CHN AeChn, const AENC_CHN_ATTR_S* pstAttr);
HI_S32 HI_MPI_AENC_DestroyChn(AENC_CHN AeChn);
HI_S32 HI_MPI_AENC_SendFrame(AENC_CHN AeChn, const AUDIO_FRAME_S* pstFrm, const AEC_FRAME_S* pstAecFrm);
/* s32MilliSec: -1 waits without limit, 0 does not wait. */
HI_S32 HI_MPI_AENC_GetStream(AENC_CHN AeChn, AUDIO_STREAM_S* pstStream, HI_S32 s32MilliSec);
HI_S32 HI_MPI_AENC_ReleaseStream(AENC_CHN AeChn, const AUDIO_STREAM_S* pstStream);
/* Readable while a coded frame waits. */
HI_S32 HI_MPI_AENC_GetFd(AENC_CHN AeChn);

HI_S32 HI_MPI_ADEC_CreateChn(ADEC_CHN AdChn, const ADEC_CHN_ATTR_S* pstAttr);
HI_S32 HI_MPI_ADEC_DestroyChn(ADEC_CHN AdChn);
HI_S32 HI_MPI_ADEC_SendStream(ADEC_CHN AdChn, const AUDIO_STREAM_S* pstStream, HI_BOOL bBlock);
HI_S32 HI_MPI_ADEC_ClearChnBuf(ADEC_CHN AdChn);
/* A decoded frame (mono, or stereo with pVirAddr[1]); valid until released. */
HI_S32 HI_MPI_ADEC_GetFrame(ADEC_CHN AdChn, AUDIO_FRAME_S* pstFrm, HI_S32 s32MilliSec);
HI_S32 HI_MPI_ADEC_ReleaseFrame(ADEC_CHN AdChn, const AUDIO_FRAME_S* pstFrm);

#ifdef __cplusplus
}
#endif

#endif /* MPP_AENC_H */
