/*
 * HDMI transmitter: life cycle, attributes (video, audio, info frames), the
 * capabilities of the attached sink (from its EDID) and the event callbacks
 * (sink plugged, removed, EDID and HDCP reports), which the platform calls on
 * a thread of its own.
 */
#ifndef MPP_HDMI_H
#define MPP_HDMI_H

#include "mpp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum hiHI_HDMI_ID_E {
    HI_HDMI_ID_0 = 0,
    HI_HDMI_ID_BUTT
} HI_HDMI_ID_E;

/* Video formats: the platform's numbers 0 .. 48 (0 is 1080p60, 1 1080p50,
 * 2 1080p30, 7 720p60, 40 and 42 the 3840 x 2160 formats ...). */
typedef enum hiHI_HDMI_VIDEO_FMT_E {
    HI_HDMI_VIDEO_FMT_1080P_60 = 0,
    HI_HDMI_VIDEO_FMT_1080P_50 = 1,
    HI_HDMI_VIDEO_FMT_1080P_30 = 2,
    HI_HDMI_VIDEO_FMT_720P_60 = 7,
    HI_HDMI_VIDEO_FMT_BUTT = 49
} HI_HDMI_VIDEO_FMT_E;

typedef enum hiHI_HDMI_VIDEO_MODE_E {
    HI_HDMI_VIDEO_MODE_RGB444 = 0,
    HI_HDMI_VIDEO_MODE_YCBCR422 = 1,
    HI_HDMI_VIDEO_MODE_YCBCR444 = 2,
} HI_HDMI_VIDEO_MODE_E;

typedef enum hiHI_HDMI_DEEP_COLOR_E {
    HI_HDMI_DEEP_COLOR_24BIT = 0,
    HI_HDMI_DEEP_COLOR_30BIT = 1,
    HI_HDMI_DEEP_COLOR_36BIT = 2,
} HI_HDMI_DEEP_COLOR_E;

typedef enum hiHI_HDMI_SND_INTERFACE_E {
    HI_HDMI_SND_INTERFACE_I2S = 0,
    HI_HDMI_SND_INTERFACE_SPDIF = 1,
    HI_HDMI_SND_INTERFACE_HBR = 2,
} HI_HDMI_SND_INTERFACE_E;

/* Audio sample rates in Hz. */
typedef enum hiHI_HDMI_SAMPLE_RATE_E {
    HI_HDMI_SAMPLE_RATE_UNKNOWN = 0,
    HI_HDMI_SAMPLE_RATE_32K = 32000,
    HI_HDMI_SAMPLE_RATE_44K = 44100,
    HI_HDMI_SAMPLE_RATE_48K = 48000,
    HI_HDMI_SAMPLE_RATE_96K = 96000,
} HI_HDMI_SAMPLE_RATE_E;

/* Audio bits per sample. */
typedef enum hiHI_HDMI_BIT_DEPTH_E {
    HI_HDMI_BIT_DEPTH_UNKNOWN = 0,
    HI_HDMI_BIT_DEPTH_16 = 16,
    HI_HDMI_BIT_DEPTH_24 = 24,
} HI_HDMI_BIT_DEPTH_E;

/* The mode used when the sink gives no answer: 1 HDMI, 2 DVI. */
typedef enum hiHI_HDMI_FORCE_ACTION_E {
    HI_HDMI_FORCE_NULL = 0,
    HI_HDMI_FORCE_HDMI = 1,
    HI_HDMI_FORCE_DVI = 2,
} HI_HDMI_FORCE_ACTION_E;

typedef struct hiHI_HDMI_ATTR_S {
    HI_BOOL bEnableHdmi; /* HDMI mode; HI_FALSE: DVI */
    HI_BOOL bEnableVideo;
    HI_HDMI_VIDEO_FMT_E enVideoFmt;
    HI_HDMI_VIDEO_MODE_E enVidOutMode;
    HI_HDMI_DEEP_COLOR_E enDeepColorMode;
    HI_BOOL bxvYCCMode;
    HI_BOOL bEnableAudio;
    HI_HDMI_SND_INTERFACE_E enSoundIntf;
    HI_BOOL bIsMultiChannel;
    HI_HDMI_SAMPLE_RATE_E enSampleRate;
    HI_U8 u8DownSampleParm;
    HI_HDMI_BIT_DEPTH_E enBitDepth;
    HI_U8 u8I2SCtlVbit;
    HI_BOOL bEnableAviInfoFrame;
    HI_BOOL bEnableAudInfoFrame;
    HI_BOOL bEnableSpdInfoFrame;
    HI_BOOL bEnableMpegInfoFrame;
    HI_BOOL bDebugFlag;
    HI_BOOL bHDCPEnable;
    HI_BOOL b3DEnable;
    HI_U32 u83DParam;
    HI_HDMI_FORCE_ACTION_E enDefaultMode;
} HI_HDMI_ATTR_S;

typedef struct hiHI_HDMI_SINK_CAPABILITY_S {
    HI_BOOL bConnected;
    HI_BOOL bSupportHdmi;
    HI_BOOL bIsSinkPowerOn;
    HI_BOOL bIsRealEDID;
    HI_HDMI_VIDEO_FMT_E enNativeVideoFormat;
    HI_BOOL bVideoFmtSupported[HI_HDMI_VIDEO_FMT_BUTT];
    HI_BOOL bOnlySupportY420Format[HI_HDMI_VIDEO_FMT_BUTT];
    HI_BOOL bSupportYCbCr;
    HI_BOOL bSupportxvYCC601;
    HI_BOOL bSupportxvYCC709;
    HI_BOOL bSupportDeepColorYCBCR444;
    HI_BOOL bSupportHdmi_2_0;
    HI_BOOL bSupportAudio;
    HI_U8 u8IDManufactureName[4];
    HI_U32 u32IDProductCode;
    HI_U32 u32IDSerialNumber;
    HI_U32 u32WeekOfManufacture;
    HI_U32 u32YearOfManufacture;
    HI_U8 u8Version;
    HI_U8 u8Revision;
    HI_U8 u8Video_Latency;
    HI_U8 u8Audio_Latency;
} HI_HDMI_SINK_CAPABILITY_S;

typedef enum hiHI_HDMI_EVENT_TYPE_E {
    HI_HDMI_EVENT_HOTPLUG = 0x10,
    HI_HDMI_EVENT_NO_PLUG = 0x11,
    HI_HDMI_EVENT_EDID_FAIL = 0x12,
    HI_HDMI_EVENT_HDCP_FAIL = 0x13,
    HI_HDMI_EVENT_HDCP_SUCCESS = 0x14,
    HI_HDMI_EVENT_RSEN_CONNECT = 0x15,
    HI_HDMI_EVENT_RSEN_DISCONNECT = 0x16,
    HI_HDMI_EVENT_HDCP_USERSETTING = 0x17,
} HI_HDMI_EVENT_TYPE_E;

typedef HI_VOID (*HI_HDMI_CallBack)(HI_HDMI_EVENT_TYPE_E event, HI_VOID* pPrivateData);

typedef struct hiHI_HDMI_CALLBACK_FUNC_S {
    HI_HDMI_CallBack pfnHdmiEventCallback;
    HI_VOID* pPrivateData;
} HI_HDMI_CALLBACK_FUNC_S;

HI_S32 HI_MPI_HDMI_Init(HI_VOID);
HI_S32 HI_MPI_HDMI_DeInit(HI_VOID);
HI_S32 HI_MPI_HDMI_Open(HI_HDMI_ID_E enHdmi);
HI_S32 HI_MPI_HDMI_Close(HI_HDMI_ID_E enHdmi);
HI_S32 HI_MPI_HDMI_Start(HI_HDMI_ID_E enHdmi);
HI_S32 HI_MPI_HDMI_Stop(HI_HDMI_ID_E enHdmi);
HI_S32 HI_MPI_HDMI_GetAttr(HI_HDMI_ID_E enHdmi, HI_HDMI_ATTR_S* pstAttr);
HI_S32 HI_MPI_HDMI_SetAttr(HI_HDMI_ID_E enHdmi, const HI_HDMI_ATTR_S* pstAttr);
HI_S32 HI_MPI_HDMI_GetSinkCapability(HI_HDMI_ID_E enHdmi, HI_HDMI_SINK_CAPABILITY_S* pstSinkCap);
/* A registered callback learns at once of a sink that is already plugged
 * in (a HOTPLUG event), then of every later event. */
HI_S32 HI_MPI_HDMI_RegCallbackFunc(HI_HDMI_ID_E enHdmi, const HI_HDMI_CALLBACK_FUNC_S* pstCallbackFunc);
HI_S32 HI_MPI_HDMI_UnRegCallbackFunc(HI_HDMI_ID_E enHdmi, const HI_HDMI_CALLBACK_FUNC_S* pstCallbackFunc);

#ifdef __cplusplus
}
#endif

#endif /* MPP_HDMI_H */
