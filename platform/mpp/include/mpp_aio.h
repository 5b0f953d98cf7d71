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

#ifdef __cplusplus
}
#endif

#endif /* MPP_AIO_H */
