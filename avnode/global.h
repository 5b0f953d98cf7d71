// Process-wide state of avnode, grouped by owner: one struct a group, one
// instance each behind its accessor (made on first use, start values from
// the member initialisers). A group is put back to its start values with
// `Group() = {}` (the tests do it between cases).
//   Settings()     loaded from the settings at start (SoftwareConfig::
//                  LoadConfigToGlobal), read by all
//   ControlPeer()  the sender of the control message being handled
//   Pipeline()     shared by the media pipeline, the display and the
//                  command handlers
//   Extender()     the external extender service of the console
//   Snapshot()     the JPEG snapshot path
//   Audio()        the audio output and the audio-input levels
//   InputTiming()  the HDMI input timing the pipeline accepted
//   Handles()      what the program makes once and keeps (not reset)
// The numbers that threads share are SharedValue (atomic); the others are
// written before the threads that read them start, or by the one thread
// that reads them, as each member says.
#pragma once

#include <cstdint>
#include <string>

#include "mpp.h"
#include "shared_value.h"

class UDPSocket;
class HiUVC;
class ast_telnet;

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

// Loaded from the settings at start, before the threads that read them.
struct SettingsValues {
    int gVoIntfSync = 12;             // output timing (hiVO_INTF_SYNC_E), 12 = 1080P60
    int gbEnKvmMode = 0;              // KVM console mode
    int gMCtrllProtocol = 0;          // control protocol: 0 JSON, 1 Pelox
    std::string gSysEthUser = "eth0";  // interface for multicast and the node's own address
    int gbEnEncodeMode = 0;           // encode the local HDMI input
    int gbEnUVCMode = 0;              // USB camera mode
    int gbAoEnAdjust = 0;             // audio output clock adjustment
    int gbIgmpReply = 0;              // answer IGMP queries
    int gMltTTL = 1;                  // multicast TTL
    int gSysEthNum = 1;               // Ethernet interfaces to configure
    int gOsdMaxWidth = 20000;
    int gOsdMaxHeight = 300;
    int gSyncCompensation = 3;        // display delay in frames
    int gIgmpSendINVL = 5;            // seconds between IGMP reports
    int gEnCodeSnapFreq = 15;         // JPEG preview frame rate
    hiSIZE_S gVdecSize = {1920, 1080};  // decoder picture size
    int gVdecChnMax = 8;              // decoder channels of the sources
    int gVoChnMax = 16;               // output channels
    int gbRtspPWEnable = 0;           // RTSP server asks for a user and password
    std::string gRtspUser;
    std::string gRtspPasswd;          // plain text, never logged
    int gbForceOutput = 0;            // drive HDMI without a display
    USER_RESOLUTION_S gstUserRes = {0, 0, 0, 0, 0, 0, 0};
};
inline SettingsValues& Settings() {
    static SettingsValues values;
    return values;
}

// The sender of the control message being handled: written and read by the
// control receive thread (the handlers run on it).
struct ControlPeerValues {
    char gClientIP[24] = "";
    int gClientPort = 0;
};
inline ControlPeerValues& ControlPeer() {
    static ControlPeerValues values;
    return values;
}

// Shared by the media pipeline, the display and the command handlers.
struct PipelineValues {
    SharedValue<int> gSignalPri[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    SharedValue<int> gDebugLevel = 1;
    SharedValue<int> gFrameID = -1;
    hiSIZE_S gVoSize = {1920, 1080};  // output size, set by the start-up before the display runs
    SharedValue<int> gDispFrmRt = 60;
    SharedValue<int> gbSendStream = 1;
    SharedValue<bool> gIsShowVrMouse = false;
    SharedValue<bool> gb_master = false;
    SharedValue<bool> gbBk_on = false;
    SharedValue<double> gdVdecPicNum[16] = {};
    SharedValue<int32_t> gStreamFrameRate[16] = {};
    SharedValue<int> gCmdLock = 0;
    SharedValue<int> gRecvPackNum = 0;
};
inline PipelineValues& Pipeline() {
    static PipelineValues values;
    return values;
}

// The external extender service that the console talks to; set by the
// command handlers, read by the console's threads.
struct ExtenderValues {
    SharedValue<bool> gEnableSdvoe = false;
    SharedText ast_server_ip = "192.168.1.233";  // set before the console connects
    SharedValue<int> ast_server_port = 51235;
};
inline ExtenderValues& Extender() {
    static ExtenderValues values;
    return values;
}

// The JPEG snapshot path: the snapshot server's address (set by the command
// handlers before a run starts) and the switches the snapshot threads poll.
struct SnapshotValues {
    SharedValue<int> gSnapSvrPort = 0;
    char gSnapSvrIp[24] = "";
    SharedValue<int> gbSnapOneShot = 0;
    SharedValue<int> gbSnapSend = 0;
    SharedValue<int> gbSnapGet = 0;
    SharedValue<int> gbSnapRun = 0;
};
inline SnapshotValues& Snapshot() {
    static SnapshotValues values;
    return values;
}

// The audio output and the levels of the audio input.
struct AudioValues {
    SharedValue<int> gAoDev = 0;
    SharedValue<int> gAoDelayFrm = 0;
    SharedValue<int16_t> gAoData = 0;
    SharedValue<int> gbAoDelayAdjust = 0;
    SharedValue<int> gbAudioMixRun = 0;
    SharedValue<int> gbAudioLoop = 0;
    // First sample of the latest frames of audio-input channels 0 and 1.
    SharedValue<int16_t> audio_left = 0;
    SharedValue<int16_t> audio_right = 0;
};
inline AudioValues& Audio() {
    static AudioValues values;
    return values;
}

// Current HDMI input timing as the HDMI-receiver monitor accepted it (0
// before the first valid report; width and height 0 after an invalid one).
struct InputTimingValues {
    SharedValue<int> now_w = 0;
    SharedValue<int> now_h = 0;
    SharedValue<int> now_f = 0;
};
inline InputTimingValues& InputTiming() {
    static InputTimingValues values;
    return values;
}

// What the program makes once and keeps for its lifetime; a test that makes
// one deletes it itself, so this group is never reset.
struct HandleValues {
    HiUVC* guvc = nullptr;            // USB camera pipeline of USB-camera mode (made by main)
    UDPSocket* gSnapSocket = nullptr;  // snapshot socket, made on first use
    ast_telnet* ast = nullptr;        // the extender's telnet session of the console
};
inline HandleValues& Handles() {
    static HandleValues values;
    return values;
}
