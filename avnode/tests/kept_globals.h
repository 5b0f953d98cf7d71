// avnode's process-wide values (global.h and the media layer's shared
// values) as a case found them, put back when it ends: a fixture holds one
// as a member (the settings: kept_settings.h). The pointers to what the
// process makes on first use and keeps (guvc, gSnapSocket) are left as
// they are: put back, what they point to would be lost.
#pragma once

#include "global.h"
#include "hi35xx_comm_fun.h"
#include "kept_values.h"

class KeptGlobals : public nodetest::KeptValues {
public:
    KeptGlobals() {
        Keep(gVoIntfSync, gbEnKvmMode, gMCtrllProtocol, gSysEthUser, gbEnEncodeMode, gbEnUVCMode, gbAoEnAdjust,
             gbIgmpReply, gMltTTL, gSysEthNum, gOsdMaxWidth, gOsdMaxHeight, gSyncCompensation, gIgmpSendINVL,
             gEnCodeSnapFreq, gVdecSize, gVdecChnMax, gVoChnMax, gbRtspPWEnable, gRtspUser, gRtspPasswd,
             gbForceOutput, gstUserRes, gClientIP, gClientPort, gSignalPri, gDebugLevel, gFrameID, gVoSize,
             gDispFrmRt, gbSendStream, gIsShowVrMouse, gEnableSdvoe, ast_server_ip, ast_server_port, gdVdecPicNum,
             gStreamFrameRate, gCmdLock, gRecvPackNum, gb_master, gbBk_on, gAoDev, gSnapSvrPort,
             gAoDelayFrm, gAoData, gSnapSvrIp, gbAoDelayAdjust, gbAudioMixRun, gbSnapOneShot, gbAudioLoop,
             gbSnapSend, gbSnapGet, gbSnapRun, now_w, now_h, now_f, audio_left, audio_right);
        Keep(hdmi_state, vpss_depth, g_stAudioMix, g_s32TotalAudioMixChn, g_vAudioMixWeight);
    }
};
