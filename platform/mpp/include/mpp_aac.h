/*
 * The platform's AAC codec library (host stand-in: libavcodec's AAC encoder
 * and decoder behind these calls).
 *
 * Encoder: 16-bit PCM, interleaved when there are two input channels, 1024
 * samples per channel and call; the output is one AAC-LC frame with its
 * 7-byte ADTS header (the encoder starts one frame late: the first call
 * gives 0 bytes).
 *
 * Decoder: ADTS frames in; 16-bit PCM out, the channels one after the other
 * (all samples of the left channel, then all of the right), outputSamps
 * samples in all.
 */
#ifndef MPP_AAC_H
#define MPP_AAC_H

#include "mpp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Encoder ---- */
typedef enum {
    AACLC = 0,
    EAAC = 1,
    EAACPLUS = 2,
    AACLD = 3,
    AACELD = 4,
} AuEncoderFormat;

typedef struct {
    AuEncoderFormat coderFormat;
    HI_S16 bitsPerSample; /* 16 */
    HI_S32 sampleRate;    /* Hz */
    HI_S32 bitRate;       /* bit/s */
    HI_S16 quality;       /* 0 .. 3 */
    HI_S16 nChannelsIn;   /* 1 or 2 */
    HI_S16 nChannelsOut;  /* 1 or 2; AAC-LC: 2 */
    HI_S16 bandWidth;     /* Hz */
} AACENC_CONFIG;

typedef struct AAC_ENCODER_S AAC_ENCODER_S;

#define AACENC_OK 0
#define AACENC_INVALID_CONFIG (-1)
#define AACENC_ENCODE_FAILED (-2)

/* Defaults: AAC-LC, quality 1, 16 bits, 48000 Hz, 128000 bit/s, 2 channels
 * in and out, band width 18000 Hz. */
HI_S32 AACInitGetDefaultConfig(AACENC_CONFIG* pstConfig);
/* Checks a configuration and repairs what it can: a coder format above 2
 * becomes 0, AAC-LC gets 2 output channels, a bit rate outside the range of
 * the sample rate (16000 Hz: 16000 .. 96000, 22050: 16000 .. 128000,
 * 24000: 20000 .. 128000, 32000: 24000 .. 256000, 44100: 32000 .. 320000,
 * 48000: 48000 .. 320000) becomes its default (64000 up to 24000 Hz, else
 * 128000), a quality above 3 becomes 1; any other sample rate is refused. */
HI_S32 AACCheckConfig(AACENC_CONFIG* pstConfig);
HI_S32 AACEncoderOpen(AAC_ENCODER_S** phAacPlusEnc, const AACENC_CONFIG* pstConfig);
HI_S32 AACEncoderFrame(AAC_ENCODER_S* hAacPlusEnc, HI_S16* ps16PcmBuf, HI_U8* pu8Outbuf, HI_S32* ps32NumOutBytes);
HI_VOID AACEncoderClose(AAC_ENCODER_S* hAacPlusEnc);

/* ---- Decoder ---- */
typedef HI_VOID* HAACDecoder;

typedef enum {
    AACDEC_ADTS = 0,
    AACDEC_LOAS = 1,
    AACDEC_LATM_MCP1 = 2,
} AACDECTransportType;

typedef struct {
    HI_S32 bitRate;
    HI_S32 nChans;
    HI_S32 sampRateCore;
    HI_S32 sampRateOut;
    HI_S32 bitsPerSample;
    HI_S32 outputSamps; /* all channels together */
    HI_S32 profile;
    HI_S32 tnsUsed;
    HI_S32 pnsUsed;
} AACFrameInfo;

typedef struct {
    HI_U8 aVersion[64];
} AACDEC_VERSION_S;

#define ERR_AAC_NONE 0
#define ERR_AAC_INDATA_UNDERFLOW (-1)
#define ERR_AAC_NULL_POINTER (-2)
#define ERR_AAC_INVALID_ADTS_HEADER (-3)
#define ERR_AAC_DECODE_FAILED (-4)

HI_S32 HI_AACDEC_GetVersion(AACDEC_VERSION_S* pVersion);
/* Null when no decoder can be made (only ADTS is supported). */
HAACDecoder AACInitDecoder(AACDECTransportType enTranType);
HI_VOID AACFreeDecoder(HAACDecoder hAACDecoder);
/* Moves *ppInbufPtr to the next ADTS sync word; the bytes skipped, or
 * ERR_AAC_INDATA_UNDERFLOW when there is none. */
HI_S32 AACDecodeFindSyncHeader(HAACDecoder hAACDecoder, HI_U8** ppInbufPtr, HI_S32* pBytesLeft);
/* Decodes the ADTS frame at *ppInbufPtr into pOutPcm (room for 2048 samples
 * a channel) and moves past it. */
HI_S32 AACDecodeFrame(HAACDecoder hAACDecoder, HI_U8** ppInbufPtr, HI_S32* pBytesLeft, HI_S16* pOutPcm);
HI_S32 AACGetLastFrameInfo(HAACDecoder hAACDecoder, AACFrameInfo* aacFrameInfo);

#ifdef __cplusplus
}
#endif

#endif /* MPP_AAC_H */
