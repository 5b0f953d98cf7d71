/* Audio input (AI) and output (AO) devices and channels. */
#ifndef MPP_AIO_H
#define MPP_AIO_H

#include "mpp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AIO_MAX_DEV_NUM 4
#define AIO_MAX_CHN_NUM 16
typedef HI_S32 AUDIO_DEV;
typedef HI_S32 AI_CHN;
typedef HI_S32 AO_CHN;

typedef enum hiAUDIO_SAMPLE_RATE_E {
    AUDIO_SAMPLE_RATE_8000 = 8000,
    AUDIO_SAMPLE_RATE_11025 = 11025,
    AUDIO_SAMPLE_RATE_12000 = 12000,
    AUDIO_SAMPLE_RATE_16000 = 16000,
    AUDIO_SAMPLE_RATE_22050 = 22050,
    AUDIO_SAMPLE_RATE_24000 = 24000,
    AUDIO_SAMPLE_RATE_32000 = 32000,
    AUDIO_SAMPLE_RATE_44100 = 44100,
    AUDIO_SAMPLE_RATE_48000 = 48000,
} AUDIO_SAMPLE_RATE_E;

typedef enum hiAUDIO_BIT_WIDTH_E {
    AUDIO_BIT_WIDTH_8 = 0,
    AUDIO_BIT_WIDTH_16 = 1,
    AUDIO_BIT_WIDTH_24 = 2,
} AUDIO_BIT_WIDTH_E;

/* Work modes 0 .. 5 (I2S master/slave, PCM master/slave and kin). */
typedef enum hiAIO_MODE_E {
    AIO_MODE_I2S_MASTER = 0,
    AIO_MODE_I2S_SLAVE = 1,
    AIO_MODE_PCM_SLAVE_STD = 2,
    AIO_MODE_PCM_SLAVE_NSTD = 3,
    AIO_MODE_PCM_MASTER_STD = 4,
    AIO_MODE_PCM_MASTER_NSTD = 5,
    AIO_MODE_BUTT
} AIO_MODE_E;

typedef enum hiAUDIO_SOUND_MODE_E {
    AUDIO_SOUND_MODE_MONO = 0,
    AUDIO_SOUND_MODE_STEREO = 1,
} AUDIO_SOUND_MODE_E;

/* Device attributes; the ninth word is the clock channel count. */
typedef struct hiAIO_ATTR_S {
    AUDIO_SAMPLE_RATE_E enSamplerate;
    AUDIO_BIT_WIDTH_E enBitwidth;
    AIO_MODE_E enWorkmode;
    AUDIO_SOUND_MODE_E enSoundmode;
    HI_U32 u32EXFlag;
    HI_U32 u32FrmNum;
    HI_U32 u32PtNumPerFrm;
    HI_U32 u32ChnCnt;
    HI_U32 u32ClkChnCnt;
    HI_U32 u32ClkSel;
} AIO_ATTR_S;

/* Voice-quality enhancement of an input channel (open switches and work
 * rates; the engine itself is not modelled). */
typedef struct hiAI_VQE_CONFIG_S {
    HI_S32 bHpfOpen;
    HI_S32 bAecOpen;
    HI_S32 bAnrOpen;
    HI_S32 bRnrOpen;
    HI_S32 bAgcOpen;
    HI_S32 bEqOpen;
    HI_S32 bHdrOpen;
    HI_S32 s32WorkSampleRate;
    HI_S32 s32FrameSample;
    HI_U32 enWorkstate;
} AI_VQE_CONFIG_S;

typedef struct hiAO_VQE_CONFIG_S {
    HI_S32 bHpfOpen;
    HI_S32 bAnrOpen;
    HI_S32 bAgcOpen;
    HI_S32 bEqOpen;
    HI_S32 s32WorkSampleRate;
    HI_S32 s32FrameSample;
    HI_U32 enWorkstate;
} AO_VQE_CONFIG_S;

/*
 * One frame of one channel: 16-bit samples in pVirAddr[0] (pVirAddr[1] is
 * used only for stereo frames), u32Len bytes. Frames taken from an input
 * channel point into the platform's memory until they are released; frames
 * sent to an output channel are copied.
 */
typedef struct hiAUDIO_FRAME_S {
    AUDIO_BIT_WIDTH_E enBitwidth;
    AUDIO_SOUND_MODE_E enSoundmode;
    HI_VOID* pVirAddr[2];
    HI_U32 u32PhyAddr[2];
    HI_U64 u64TimeStamp;
    HI_U32 u32Seq;
    HI_U32 u32Len;
    HI_U32 u32PoolId[2];
} AUDIO_FRAME_S;

/* The echo-cancellation reference frame that comes with an input frame. */
typedef struct hiAEC_FRAME_S {
    AUDIO_FRAME_S stRefFrame;
    HI_BOOL bValid;
    HI_BOOL bSysBind;
} AEC_FRAME_S;

/* Frames a user can take from an input channel (the oldest goes first). */
typedef struct hiAI_CHN_PARAM_S {
    HI_U32 u32UsrFrmDepth;
} AI_CHN_PARAM_S;

typedef struct hiAO_CHN_STATE_S {
    HI_U32 u32ChnTotalNum;
    HI_U32 u32ChnFreeNum;
    HI_U32 u32ChnBusyNum;
} AO_CHN_STATE_S;

typedef enum hiAUDIO_FADE_RATE_E {
    AUDIO_FADE_RATE_1 = 0,
    AUDIO_FADE_RATE_2 = 1,
    AUDIO_FADE_RATE_4 = 2,
    AUDIO_FADE_RATE_8 = 3,
    AUDIO_FADE_RATE_16 = 4,
    AUDIO_FADE_RATE_32 = 5,
    AUDIO_FADE_RATE_64 = 6,
    AUDIO_FADE_RATE_128 = 7,
} AUDIO_FADE_RATE_E;

typedef struct hiAUDIO_FADE_S {
    HI_BOOL bFade;
    AUDIO_FADE_RATE_E enFadeInRate;
    AUDIO_FADE_RATE_E enFadeOutRate;
} AUDIO_FADE_S;

HI_S32 HI_MPI_AI_SetPubAttr(AUDIO_DEV AiDevId, const AIO_ATTR_S* pstAttr);
HI_S32 HI_MPI_AI_GetPubAttr(AUDIO_DEV AiDevId, AIO_ATTR_S* pstAttr);
HI_S32 HI_MPI_AI_Enable(AUDIO_DEV AiDevId);
HI_S32 HI_MPI_AI_Disable(AUDIO_DEV AiDevId);
HI_S32 HI_MPI_AI_EnableChn(AUDIO_DEV AiDevId, AI_CHN AiChn);
HI_S32 HI_MPI_AI_DisableChn(AUDIO_DEV AiDevId, AI_CHN AiChn);
HI_S32 HI_MPI_AI_EnableReSmp(AUDIO_DEV AiDevId, AI_CHN AiChn, AUDIO_SAMPLE_RATE_E enOutSampleRate);
HI_S32 HI_MPI_AI_DisableReSmp(AUDIO_DEV AiDevId, AI_CHN AiChn);
HI_S32 HI_MPI_AI_SetVqeAttr(AUDIO_DEV AiDevId, AI_CHN AiChn, AUDIO_DEV AoDevId, AO_CHN AoChn,
                            const AI_VQE_CONFIG_S* pstVqeConfig);
HI_S32 HI_MPI_AI_EnableVqe(AUDIO_DEV AiDevId, AI_CHN AiChn);
HI_S32 HI_MPI_AI_DisableVqe(AUDIO_DEV AiDevId, AI_CHN AiChn);
HI_S32 HI_MPI_AI_SetChnParam(AUDIO_DEV AiDevId, AI_CHN AiChn, const AI_CHN_PARAM_S* pstChnParam);
HI_S32 HI_MPI_AI_GetChnParam(AUDIO_DEV AiDevId, AI_CHN AiChn, AI_CHN_PARAM_S* pstChnParam);
/* A descriptor that is readable while a frame waits in the channel. */
HI_S32 HI_MPI_AI_GetFd(AUDIO_DEV AiDevId, AI_CHN AiChn);
/* s32MilliSec: -1 waits without limit, 0 does not wait. pstAecFrm may be null. */
HI_S32 HI_MPI_AI_GetFrame(AUDIO_DEV AiDevId, AI_CHN AiChn, AUDIO_FRAME_S* pstFrm, AEC_FRAME_S* pstAecFrm,
                          HI_S32 s32MilliSec);
HI_S32 HI_MPI_AI_ReleaseFrame(AUDIO_DEV AiDevId, AI_CHN AiChn, const AUDIO_FRAME_S* pstFrm,
                              const AEC_FRAME_S* pstAecFrm);

HI_S32 HI_MPI_AO_SetPubAttr(AUDIO_DEV AoDevId, const AIO_ATTR_S* pstAttr);
HI_S32 HI_MPI_AO_GetPubAttr(AUDIO_DEV AoDevId, AIO_ATTR_S* pstAttr);
HI_S32 HI_MPI_AO_Enable(AUDIO_DEV AoDevId);
HI_S32 HI_MPI_AO_Disable(AUDIO_DEV AoDevId);
HI_S32 HI_MPI_AO_EnableChn(AUDIO_DEV AoDevId, AO_CHN AoChn);
HI_S32 HI_MPI_AO_DisableChn(AUDIO_DEV AoDevId, AO_CHN AoChn);
HI_S32 HI_MPI_AO_EnableReSmp(AUDIO_DEV AoDevId, AO_CHN AoChn, AUDIO_SAMPLE_RATE_E enInSampleRate);
HI_S32 HI_MPI_AO_DisableReSmp(AUDIO_DEV AoDevId, AO_CHN AoChn);
HI_S32 HI_MPI_AO_SetVqeAttr(AUDIO_DEV AoDevId, AO_CHN AoChn, const AO_VQE_CONFIG_S* pstVqeConfig);
HI_S32 HI_MPI_AO_EnableVqe(AUDIO_DEV AoDevId, AO_CHN AoChn);
HI_S32 HI_MPI_AO_DisableVqe(AUDIO_DEV AoDevId, AO_CHN AoChn);
/*
 * Frames wait in an output channel (at most the device's u32FrmNum) and are
 * played at the device's sample rate; s32MilliSec is how long a send waits
 * for room (-1 without limit).
 */
HI_S32 HI_MPI_AO_SendFrame(AUDIO_DEV AoDevId, AO_CHN AoChn, const AUDIO_FRAME_S* pstData, HI_S32 s32MilliSec);
HI_S32 HI_MPI_AO_QueryChnStat(AUDIO_DEV AoDevId, AO_CHN AoChn, AO_CHN_STATE_S* pstStatus);
HI_S32 HI_MPI_AO_ClearChnBuf(AUDIO_DEV AoDevId, AO_CHN AoChn);
/* Volume in dB, -121 .. 6. */
HI_S32 HI_MPI_AO_SetVolume(AUDIO_DEV AoDevId, HI_S32 s32VolumeDb);
HI_S32 HI_MPI_AO_GetVolume(AUDIO_DEV AoDevId, HI_S32* ps32VolumeDb);
HI_S32 HI_MPI_AO_SetMute(AUDIO_DEV AoDevId, HI_BOOL bEnable, const AUDIO_FADE_S* pstFade);
HI_S32 HI_MPI_AO_GetMute(AUDIO_DEV AoDevId, HI_BOOL* pbEnable, AUDIO_FADE_S* pstFade);

#ifdef __cplusplus
}
#endif

#endif /* MPP_AIO_H */
