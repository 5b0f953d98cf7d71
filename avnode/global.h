// Process-wide state of avnode: the settings globals that
// SoftwareConfig::LoadConfigToGlobal fills, the sender of the control
// message being handled, and the shared flags and values of the media
// pipeline, the display and the snapshot path. Plain words polled by the
// threads that use them, as each user describes.
#pragma once

#include <cstdint>
#include <string>

#include "mpp.h"

class UDPSocket;
class HiUVC;

// The custom output timing (timing USER, kVoHact .. kVoRefreshRate); a
// refresh rate of 0 in the settings becomes 60.
typedef struct hiUSER_RESOLUTION_S {
    int s32Hact;     // horizontal active pixels
    int s32Hbb;      // horizontal back blanking
    int s32Htotal;   // horizontal total
    int s32Vact;     // vertical active lines
    int s32Vbb;      // vertical back blanking
    int s32Vtotal;   // vertical total
    int s32Refresh;  // refresh rate, Hz
} USER_RESOLUTION_S;

// ---- Loaded from the settings at start ----
extern int gVoIntfSync;        // output timing (hiVO_INTF_SYNC_E), 12 = 1080P60
extern int gbEnKvmMode;        // KVM console mode
extern int gMCtrllProtocol;    // control protocol: 0 JSON, 1 Pelox
extern std::string gSysEthUser;  // interface for multicast and the node's own address
extern int gbEnEncodeMode;     // encode the local HDMI input
extern int gbEnUVCMode;        // USB camera mode
extern int gbAoEnAdjust;       // audio output clock adjustment
extern int gbIgmpReply;        // answer IGMP queries
extern int gMltTTL;            // multicast TTL
extern int gSysEthNum;         // Ethernet interfaces to configure
extern int gOsdMaxWidth;
extern int gOsdMaxHeight;
extern int gSyncCompensation;  // display delay in frames
extern int gIgmpSendINVL;      // seconds between IGMP reports
extern int gEnCodeSnapFreq;    // JPEG preview frame rate
extern hiSIZE_S gVdecSize;     // decoder picture size
extern int gVdecChnMax;        // decoder channels of the sources
extern int gVoChnMax;          // output channels
extern int gbRtspPWEnable;     // RTSP server asks for a user and password
extern std::string gRtspUser;
extern std::string gRtspPasswd;  // plain text, never logged
extern int gbForceOutput;      // drive HDMI without a display
extern USER_RESOLUTION_S gstUserRes;

// The USB camera pipeline of USB-camera mode (made by main), null otherwise.
extern HiUVC* guvc;

// ---- Control path ----
extern char gClientIP[24];  // sender of the control message being handled
extern int gClientPort;

// ---- Shared by the pipeline, the display and the command handlers ----
extern int gSignalPri[16];
extern int gDebugLevel;
extern int gFrameID;
extern hiSIZE_S gVoSize;
extern int gDispFrmRt;
extern int gbSendStream;
extern bool gIsShowVrMouse;
extern bool gEnableSdvoe;
extern std::string ast_server_ip;
extern int ast_server_port;
extern double gdVdecPicNum[16];
extern int32_t gStreamFrameRate[16];
extern int gCmdLock;
extern int gRecvPackNum;
extern bool gb_master;
extern bool gbBk_on;
extern UDPSocket* gSnapSocket;
extern int gAoDev;
extern int gSnapSvrPort;
extern int gAoDelayFrm;
extern int16_t gAoData;
extern char gSnapSvrIp[24];
extern int gbAoDelayAdjust;
extern int gbAudioMixRun;
extern int gbSnapOneShot;
extern int gbAudioLoop;
extern int gbSnapSend;
extern int gbSnapGet;
extern int gbSnapRun;

// ---- Written by the media pipeline ----
// Current HDMI input timing as the HDMI-receiver monitor accepted it (0
// before the first valid report; width and height 0 after an invalid one).
extern int now_w;
extern int now_h;
extern int now_f;
// First sample of the latest frames of audio-input channels 0 and 1.
extern int16_t audio_left;
extern int16_t audio_right;
