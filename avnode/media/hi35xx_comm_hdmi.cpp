// HDMI output: opening the transmitter with its event callback, the plug
// and unplug handling (the sink's capabilities decide mode and colour), and
// the release. The platform calls the callback on a thread of its own.
#include <cstdio>
#include <cstring>

#include "elog.h"
#include "hi35xx_comm_fun.h"
#include "hi35xx_log.h"

// The line number is taken where the macro is used, and callers pass __func__ themselves. The
// format and its arguments travel together in the variable part.
#define HDMI_LOG(level, func, ...) elog_output(level, "HDMI", "hi35xx_comm_fun.cpp", func, __LINE__, __VA_ARGS__)


namespace {

// One row of the lookup table: an output timing and the HDMI video format that goes with it.
struct SyncFormat {
    HI_U32 sync;
    HI_U32 fmt;
};

// Searched from the top, so the first row wins should a timing appear twice. A timing that can be
// output over HDMI needs a row here, or the lookup falls back to format 0.
const SyncFormat kSyncFormats[] = {
    {VO_OUTPUT_PAL, 11},          {VO_OUTPUT_NTSC, 14},         {VO_OUTPUT_1080P24, 4},
    {VO_OUTPUT_1080P25, 3},       {VO_OUTPUT_1080P30, 2},       {VO_OUTPUT_720P50, 8},
    {VO_OUTPUT_720P60, 7},        {VO_OUTPUT_1080I50, 6},       {VO_OUTPUT_1080I60, 5},
    {VO_OUTPUT_1080P50, 1},       {VO_OUTPUT_1080P60, 0},       {VO_OUTPUT_576P50, 9},
    {VO_OUTPUT_480P60, 10},       {VO_OUTPUT_800x600_60, 20},   {VO_OUTPUT_1024x768_60, 21},
    {VO_OUTPUT_1280x1024_60, 24}, {VO_OUTPUT_1366x768_60, 25},  {VO_OUTPUT_1440x900_60, 26},
    {VO_OUTPUT_1280x800_60, 23},  {VO_OUTPUT_1600x1200_60, 29}, {26, 34},
    {28, 36},                     {VO_OUTPUT_3840x2160_30, 40}, {VO_OUTPUT_3840x2160_60, 42},
};

// Tells a real rate from the marker value 64001. Every other value counts as given, 0 included.
bool RateGiven(HI_U32 rate) {
    return rate != HI35XX_NO_AUDIO_RATE;
}

// Points the callback at the shared argument record. That record is static, so the pointer held by
// the platform stays valid, and the plug handling sees whatever values the record holds at the
// time of the event.
void FillCallback() {
    PlatformState().l_stCallbackFunc.pfnHdmiEventCallback = HDMI_EventCallBackProc;
    PlatformState().l_stCallbackFunc.pPrivateData = &PlatformState().l_stHdmiArgs;
}

// Stops the transmitter when the sink goes away, but keeps the interface open so that a later plug
// event can start it again. With forced output the signal runs on without a sink, so nothing is
// stopped.
HI_S32 Hdmi_UnPlugProc(HI_VOID* pPrivateData) {
    if (Settings().gbForceOutput)
        return HI_SUCCESS;
    const HDMI_ARGS_S* args = static_cast<const HDMI_ARGS_S*>(pPrivateData);
    HDMI_LOG(ELOG_LVL_INFO, __func__, "--- UnPlug event handling. ---");
    const HI_S32 s32Ret = HI_MPI_HDMI_Stop(args ? args->enHdmi : HI_HDMI_ID_0);
    if (s32Ret != HI_SUCCESS)
        HDMI_LOG(ELOG_LVL_ERROR, __func__, "HI_MPI_HDMI_Stop failed with %x", s32Ret);
    return s32Ret;
}

}  // namespace

// A result of 0 is ambiguous by itself: it is the format of 1080P60 as well as the fallback for an
// unknown timing. Only the console line tells them apart.
HI_U32 SAMPLE_COMM_VO_HdmiConvertSync(HI_U32 u32IntfSync) {
    for (const SyncFormat& s : kSyncFormats) {
        if (s.sync == u32IntfSync)
            return s.fmt;
    }
    HI35XX_PRT("Unkonw VO_INTF_SYNC_E value!\n");
    return 0;
}

// Failures of the platform calls that are checked are logged and the sequence goes on, so the
// return value says nothing about them. Without forced output the transmitter is only opened here
// and waits for the first plug event.
HI_S32 HI35xx_COMM_HdmiInit(HI_U32 u32IntfSync, HI_U32 u32OutputModel, HI_U32 u32ColorMode, HI_U32 u32SampleRate) {
    const HI_U32 u32Fmt = SAMPLE_COMM_VO_HdmiConvertSync(u32IntfSync);
    HI_MPI_HDMI_Init();
    HI_S32 s32Ret = HI_MPI_HDMI_Open(HI_HDMI_ID_0);
    if (s32Ret != HI_SUCCESS)
        HDMI_LOG(ELOG_LVL_ERROR, __func__, "HI_MPI_HDMI_Open failed with %x", s32Ret);

    // The arguments are stored before the callback is registered, because the platform may call it
    // from its own thread as soon as it is known and the plug handling reads them.
    PlatformState().l_stHdmiArgs.enHdmi = HI_HDMI_ID_0;
    PlatformState().l_stHdmiArgs.u32OutputModel = u32OutputModel;
    PlatformState().l_stHdmiArgs.u32VideoFmt = u32Fmt;
    PlatformState().l_stHdmiArgs.u32SampleRate = u32SampleRate;
    PlatformState().l_stHdmiArgs.u32ColorMode = u32ColorMode;
    FillCallback();
    s32Ret = HI_MPI_HDMI_RegCallbackFunc(HI_HDMI_ID_0, &PlatformState().l_stCallbackFunc);
    if (s32Ret != HI_SUCCESS)
        HDMI_LOG(ELOG_LVL_ERROR, __func__, "HI_MPI_HDMI_RegCallbackFunc failed with %x", s32Ret);

    // Without forced output the plug handling configures and starts the
    // transmitter once a sink is reported.
    if (!Settings().gbForceOutput)
        return HI_SUCCESS;

    // No sink is asked on this path, so only model 1 gives HDMI; AUTO (2) is driven as DVI here,
    // unlike in the plug handling.
    const bool hdmi = u32OutputModel == 1;
    const bool rate = RateGiven(u32SampleRate);
    HI_HDMI_ATTR_S a;
    memset(&a, 0, sizeof a);
    // Starts from the platform's current attributes so that fields not set below keep their
    // values.
    HI_MPI_HDMI_GetAttr(HI_HDMI_ID_0, &a);
    a.bEnableHdmi = hdmi ? HI_TRUE : HI_FALSE;
    a.bEnableVideo = HI_TRUE;
    a.enVideoFmt = static_cast<HI_HDMI_VIDEO_FMT_E>(u32Fmt);
    // Only colour mode 2 selects YCbCr; the "follow the sink" values become RGB, since no
    // capabilities are read here.
    a.enVidOutMode = u32ColorMode == 2 ? HI_HDMI_VIDEO_MODE_YCBCR444 : HI_HDMI_VIDEO_MODE_RGB444;
    a.enDeepColorMode = HI_HDMI_DEEP_COLOR_24BIT;
    a.bxvYCCMode = HI_FALSE;
    // Audio is on for HDMI, or when a rate is given. HDMI with 64001 sends audio at the 48000
    // default below; DVI with 64001 turns audio and both info frames off.
    a.bEnableAudio = (hdmi || rate) ? HI_TRUE : HI_FALSE;
    a.enSoundIntf = HI_HDMI_SND_INTERFACE_I2S;
    a.bIsMultiChannel = HI_FALSE;
    a.enSampleRate = static_cast<HI_HDMI_SAMPLE_RATE_E>(rate ? u32SampleRate : 48000);
    if (rate) {
        a.u8DownSampleParm = 0;
        a.u8I2SCtlVbit = 0;
    }
    a.enBitDepth = HI_HDMI_BIT_DEPTH_16;
    a.bEnableAviInfoFrame = (hdmi || rate) ? HI_TRUE : HI_FALSE;
    a.bEnableAudInfoFrame = (hdmi || rate) ? HI_TRUE : HI_FALSE;
    a.bEnableSpdInfoFrame = HI_FALSE;
    a.bEnableMpegInfoFrame = HI_FALSE;
    a.bDebugFlag = HI_FALSE;
    a.bHDCPEnable = HI_FALSE;
    a.b3DEnable = HI_FALSE;
    a.enDefaultMode = hdmi ? HI_HDMI_FORCE_HDMI : HI_HDMI_FORCE_DVI;
    // The attributes are set before the start, so the transmitter begins with them.
    HI_MPI_HDMI_SetAttr(HI_HDMI_ID_0, &a);
    HI_MPI_HDMI_Start(HI_HDMI_ID_0);
    return HI_SUCCESS;
}

// Combines the stored arguments with what the sink reports, then sets the attributes and starts
// the transmitter. With forced output it returns success at once, because the initialisation has
// already configured and started it.
HI_S32 Hdmi_HotPlugProc(HI_VOID* pPrivateData) {
    if (Settings().gbForceOutput)
        return HI_SUCCESS;
    // A null pointer falls back to the shared record, so the function can also be called directly,
    // outside the callback.
    const HDMI_ARGS_S* args = static_cast<const HDMI_ARGS_S*>(pPrivateData);
    if (!args)
        args = &PlatformState().l_stHdmiArgs;
    HDMI_LOG(ELOG_LVL_INFO, __func__, "--- hotplug event handling. ---");

    HI_HDMI_ATTR_S a;
    memset(&a, 0, sizeof a);
    HI_S32 s32Ret = HI_MPI_HDMI_GetAttr(args->enHdmi, &a);
    if (s32Ret != HI_SUCCESS)
        HDMI_LOG(ELOG_LVL_ERROR, __func__, "HI_MPI_HDMI_GetAttr failed with %x", s32Ret);
    HI_HDMI_SINK_CAPABILITY_S cap;
    // Cleared first so that a capability query that fails without filling the record reads as not
    // connected and ends in the failure return below.
    memset(&cap, 0, sizeof cap);
    s32Ret = HI_MPI_HDMI_GetSinkCapability(args->enHdmi, &cap);
    if (s32Ret != HI_SUCCESS)
        HDMI_LOG(ELOG_LVL_ERROR, __func__, "HI_MPI_HDMI_GetSinkCapability get sink caps failed with %x", s32Ret);

    const HI_U32 fmt = args->u32VideoFmt;
    // Guards the index into the per-format array in the log call; an unknown format is logged as
    // 0.
    const bool fmtKnown = fmt < HI_HDMI_VIDEO_FMT_BUTT;
    // The name field has a fixed size and need not end in a zero byte, so it is copied into a
    // buffer one byte longer and terminated for %s.
    char name[sizeof cap.u8IDManufactureName + 1];
    memcpy(name, cap.u8IDManufactureName, sizeof cap.u8IDManufactureName);
    name[sizeof cap.u8IDManufactureName] = '\0';
    HDMI_LOG(ELOG_LVL_INFO, __func__,
             "\nbConnected: %d,\nbIsRealEDID: %d,\nbSupportHdmi: %d,\nbSupportHdmi_2_0: %d,\nbSupportYCbCr: %d,"
             "\nbSupportDeepColorYCBCR444: %d,\nbIsSinkPowerOn: %d,\nbOnlySupportY420Format: %d,"
             "\nenNativeVideoFormat: %d,\nu8IDManufactureName: %s,\nu32IDSerialNumber: %u,"
             "\nu8Video_Latency: %u,\nu8Audio_Latency: %u",
             cap.bConnected, cap.bIsRealEDID, cap.bSupportHdmi, cap.bSupportHdmi_2_0, cap.bSupportYCbCr,
             cap.bSupportDeepColorYCBCR444, cap.bIsSinkPowerOn, fmtKnown ? cap.bOnlySupportY420Format[fmt] : 0,
             cap.enNativeVideoFormat, name, cap.u32IDSerialNumber, static_cast<unsigned>(cap.u8Video_Latency),
             static_cast<unsigned>(cap.u8Audio_Latency));

    // Leaves before any attribute is set or the transmitter started.
    if (!cap.bConnected) {
        HDMI_LOG(ELOG_LVL_WARN, __func__, "stSinkCap.bConnected is HI_FALSE!");
        return HI_FAILURE;
    }

    // Models 0 and 1 fix the mode whatever the sink says; every other value follows the sink's
    // HDMI support.
    bool hdmi;
    if (args->u32OutputModel == 0)
        hdmi = false;
    else if (args->u32OutputModel == 1)
        hdmi = true;
    else
        hdmi = cap.bSupportHdmi != HI_FALSE;
    const bool rate = RateGiven(args->u32SampleRate);

    a.bEnableHdmi = hdmi ? HI_TRUE : HI_FALSE;
    a.bEnableVideo = HI_TRUE;
    a.enDeepColorMode = HI_HDMI_DEEP_COLOR_24BIT;
    // Audio and the AVI info frame are enabled in both modes here; the branches below differ in
    // bit depth, the audio info frame and the default mode.
    a.bEnableAudio = HI_TRUE;
    a.bEnableAviInfoFrame = HI_TRUE;
    if (hdmi) {
        a.bxvYCCMode = HI_FALSE;
        a.enSoundIntf = HI_HDMI_SND_INTERFACE_I2S;
        a.bIsMultiChannel = HI_FALSE;
        // Without a given rate HDMI audio runs at 48000; the down-sampling and V-bit fields are
        // then left as the platform returned them.
        a.enSampleRate = static_cast<HI_HDMI_SAMPLE_RATE_E>(rate ? args->u32SampleRate : 48000);
        if (rate) {
            a.u8DownSampleParm = 0;
            a.u8I2SCtlVbit = 0;
        }
        a.enBitDepth = HI_HDMI_BIT_DEPTH_16;
        a.bEnableAudInfoFrame = HI_TRUE;
        a.bDebugFlag = HI_FALSE;
        a.bHDCPEnable = HI_FALSE;
        a.b3DEnable = HI_FALSE;
        a.enDefaultMode = HI_HDMI_FORCE_HDMI;
    } else {
        a.enBitDepth = HI_HDMI_BIT_DEPTH_24;
        a.bEnableAudInfoFrame = HI_FALSE;
        a.enDefaultMode = HI_HDMI_FORCE_DVI;
    }

    // The sink's YCbCr support decides unless the arguments ask for 0 or 2. Those two equal the
    // platform's RGB and YCbCr 4:4:4 values, which is why the cast works. Mode 1 on a sink without
    // YCbCr gives RGB.
    HI_HDMI_VIDEO_MODE_E mode = cap.bSupportYCbCr ? HI_HDMI_VIDEO_MODE_YCBCR444 : HI_HDMI_VIDEO_MODE_RGB444;
    if (args->u32ColorMode == 0 || args->u32ColorMode == 2)
        mode = static_cast<HI_HDMI_VIDEO_MODE_E>(args->u32ColorMode);
    a.enVidOutMode = mode;

    // This test chooses only the log line. The configured format is set below even when the sink
    // does not list it.
    if (fmt <= 48 && cap.bVideoFmtSupported[fmt])
        HDMI_LOG(ELOG_LVL_INFO, __func__, "set force format=%d", fmt);
    else
        HDMI_LOG(ELOG_LVL_ERROR, __func__, "not support expected format = %d, we recommend set native format = %d",
                 fmt, cap.enNativeVideoFormat);
    a.enVideoFmt = static_cast<HI_HDMI_VIDEO_FMT_E>(fmt);

    s32Ret = HI_MPI_HDMI_SetAttr(args->enHdmi, &a);
    if (s32Ret != HI_SUCCESS)
        HDMI_LOG(ELOG_LVL_ERROR, __func__, "HI_MPI_HDMI_SetAttr failed with %x", s32Ret);
    // The start is tried even if setting the attributes failed, and its result alone is returned.
    s32Ret = HI_MPI_HDMI_Start(args->enHdmi);
    if (s32Ret != HI_SUCCESS)
        HDMI_LOG(ELOG_LVL_ERROR, __func__, "HI_MPI_HDMI_Start failed with %x", s32Ret);
    else
        HDMI_LOG(ELOG_LVL_INFO, __func__, "HDMI Start Succeed!");
    return s32Ret;
}

// Entry point for the platform's HDMI events; the private data is the argument record registered
// at initialisation. Only plug and unplug act on the transmitter and the shared state; the other
// events are just logged.
HI_VOID HDMI_EventCallBackProc(HI_HDMI_EVENT_TYPE_E enEvent, HI_VOID* pPrivateData) {
    switch (enEvent) {
    case HI_HDMI_EVENT_HOTPLUG:
        Hdmi_HotPlugProc(pPrivateData);
        // Set after the handling has finished and whatever its result, so 1 means that a plug
        // event arrived, not that the transmitter started.
        PlatformState().hdmi_state = 1;
        break;
    case HI_HDMI_EVENT_NO_PLUG:
        Hdmi_UnPlugProc(pPrivateData);
        PlatformState().hdmi_state = 0;
        break;
    case HI_HDMI_EVENT_EDID_FAIL:
        HDMI_LOG(ELOG_LVL_ERROR, __func__, "HDMI event:%d(HI_HDMI_EVENT_EDID_FAIL)\n", enEvent);
        break;
    case HI_HDMI_EVENT_HDCP_FAIL:
        HDMI_LOG(ELOG_LVL_ERROR, __func__, "HDMI event:%d(HI_HDMI_EVENT_HDCP_FAIL)\n", enEvent);
        break;
    case HI_HDMI_EVENT_HDCP_SUCCESS:
        HDMI_LOG(ELOG_LVL_ERROR, __func__, "HDMI event:%d(HI_HDMI_EVENT_HDCP_SUCCESS)\n", enEvent);
        break;
    case HI_HDMI_EVENT_HDCP_USERSETTING:
        HDMI_LOG(ELOG_LVL_ERROR, __func__, "HDMI event:%d(HI_HDMI_EVENT_HDCP_USERSETTING)\n", enEvent);
        break;
    default:
        HDMI_LOG(ELOG_LVL_ERROR, __func__, "un-known HDMI event:%d\n", enEvent);
        break;
    }
}

// Undoes the initialisation in reverse: stop, unregister, close, release. Each step runs even if
// the one before it failed, and only the result of the last is returned. The shared plug state is
// left as it was.
HI_S32 HI35xx_COMM_HDMIDeInit(HI_VOID) {
    PlatformState().l_stHdmiArgs.enHdmi = HI_HDMI_ID_0;
    HI_S32 s32Ret = HI_MPI_HDMI_Stop(HI_HDMI_ID_0);
    if (s32Ret != HI_SUCCESS)
        HDMI_LOG(ELOG_LVL_ERROR, __func__, "HI_MPI_HDMI_Stop failed with %x", s32Ret);
    // Filled again so that unregistering passes the same function and argument pointer as
    // registering did, even if the shared state has been reset in between.
    FillCallback();
    s32Ret = HI_MPI_HDMI_UnRegCallbackFunc(HI_HDMI_ID_0, &PlatformState().l_stCallbackFunc);
    if (s32Ret != HI_SUCCESS)
        HDMI_LOG(ELOG_LVL_ERROR, __func__, "HI_MPI_HDMI_UnRegCallbackFunc failed with %x", s32Ret);
    s32Ret = HI_MPI_HDMI_Close(HI_HDMI_ID_0);
    if (s32Ret != HI_SUCCESS)
        HDMI_LOG(ELOG_LVL_ERROR, __func__, "HI_MPI_HDMI_Close failed with %x", s32Ret);
    s32Ret = HI_MPI_HDMI_DeInit();
    if (s32Ret != HI_SUCCESS)
        HDMI_LOG(ELOG_LVL_ERROR, __func__, "HI_MPI_HDMI_DeInit failed with %x", s32Ret);
    return s32Ret;
}
