// Process-wide state of capnode: the run-time parameter block viParam, the
// settings globals that parameter loading fills, the run flags of the
// service threads, the unicast lease tables, the reply address of the
// control protocol and the values the pipeline threads share.
//
// The threads share these without a lock, as the pipeline is built: each is
// one word written whole. Flags and counters that several threads write are
// atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "node_startup.h"

namespace capnode {

// ---- Run-time parameter block: 139 32-bit words ------------------------------
// The word index is the field's place; address texts take five words.
struct VI_PARAM_S {
    int32_t u32ViWidth;             // 0  input width
    int32_t u32ViHeight;            // 1  input height
    int32_t u32ViFrmRate;           // 2  input frame rate
    int32_t s32CapX;                // 3  capture rectangle
    int32_t s32CapY;                // 4
    int32_t s32CapW;                // 5
    int32_t s32CapH;                // 6
    int32_t enScanMode;             // 7  0 progressive, 1 interlaced
    int32_t spare8;                 // 8
    int32_t s32CropEn;              // 9  crop switch
    int32_t s32CropX;               // 10 crop rectangle
    int32_t s32CropY;               // 11
    int32_t s32CropW;               // 12
    int32_t s32CropH;               // 13
    int32_t s32FieldDouble;         // 14
    int32_t s32SameInput[3];        // 15-17 same-as-input switch of streams 0-2
    int32_t s32StreamCnt;           // 18 2 + kChn0_S1_VENC_En
    int32_t s32StreamW0, s32StreamH0;  // 19, 20
    int32_t s32StreamW1, s32StreamH1;  // 21, 22
    int32_t s32StreamW2, s32StreamH2;  // 23, 24
    int32_t s32SnapX, s32SnapY, s32SnapW, s32SnapH;  // 25-28
    int32_t s32Gop[3];              // 29-31
    int32_t s32Profile[3];          // 32-34
    int32_t s32BitRate[3];          // 35-37
    int32_t s32DstFrmRate[3];       // 38-40
    int32_t s32PayLoad[3];          // 41-43 96 H.264, 265 H.265
    int32_t s32RcMode[3];           // 44-46
    int32_t s32MinQp[3];            // 47-49
    int32_t s32MaxQp[3];            // 50-52
    int32_t s32MinIProp[3];         // 53-55
    int32_t s32MaxIProp[3];         // 56-58
    int32_t s32MinIQp[3];           // 59-61
    int32_t s32IQp[3];              // 62-64
    int32_t s32PQp[3];              // 65-67
    int32_t s32StatTime[3];         // 68-70
    int32_t s32SnapCropEn;          // 71
    int32_t s32SnapEnable;          // 72
    int32_t s32SnapQuality;         // 73
    int32_t s32SnapDelay;           // 74 microseconds after each snapshot packet
    int32_t s32SnapLen;             // 75 snapshot packet payload
    int32_t s32OsdEnable;           // 76
    int32_t spare77;                // 77
    int32_t s32OsdMode;             // 78 0 text, other picture
    int32_t s32OsdX, s32OsdY;       // 79, 80
    int32_t spare81;                // 81
    int32_t s32OsdHigh;             // 82
    int32_t s32OutSameIn;           // 83 loop-out follows the input
    int32_t s32McastEnable[3];      // 84-86
    char szMcastIp[3][20];          // 87-101
    int32_t s32McastPort[3];        // 102-104
    int32_t s32McastNum[3];         // 105-107 repeat count
    int32_t s32AuMcastEnable;       // 108
    char szAuMcastIp[20];           // 109-113
    int32_t s32AuMcastPort;         // 114
    int32_t s32SnapMcastEnable;     // 115
    char szSnapMcastIp[20];         // 116-120
    int32_t s32SnapMcastPort;       // 121
    int32_t s32SnapMcastFreq;       // 122
    int32_t s32SnapMcastLevel;      // 123
    int32_t s32AudioMode;           // 124
    int32_t s32AiCoderFormat;       // 125 0 AAC, 1 G.711 A-law
    int32_t s32AiSampleRate;        // 126
    int32_t s32AiBitRate;           // 127
    int32_t s32AiVolume;            // 128
    int32_t s32AoVolume;            // 129
    int32_t s32RBackEnable;         // 130 audio level report
    char szRBackIp[20];             // 131-135
    int32_t s32RBackPort;           // 136
    int32_t s32RBackFreq;           // 137
    int32_t s32BGMode;              // 138 no-signal picture
};
static_assert(sizeof(VI_PARAM_S) == 139 * 4, "viParam is 139 words");
static_assert(offsetof(VI_PARAM_S, s32StreamCnt) == 18 * 4, "stream count at word 18");
static_assert(offsetof(VI_PARAM_S, szMcastIp) == 87 * 4, "group texts at word 87");
static_assert(offsetof(VI_PARAM_S, s32McastPort) == 102 * 4, "ports at word 102");
static_assert(offsetof(VI_PARAM_S, szAuMcastIp) == 109 * 4, "audio group at word 109");
static_assert(offsetof(VI_PARAM_S, szSnapMcastIp) == 116 * 4, "snapshot group at word 116");
static_assert(offsetof(VI_PARAM_S, szRBackIp) == 131 * 4, "read-back address at word 131");
static_assert(offsetof(VI_PARAM_S, s32BGMode) == 138 * 4, "background mode at word 138");

// Word i of the block.
inline int32_t& ViWord(VI_PARAM_S& p, int i) {
    return reinterpret_cast<int32_t*>(&p)[i];
}

extern VI_PARAM_S viParam;

// Width and height of stream i (0 to 2) in viParam.
int32_t& StreamW(int i);
int32_t& StreamH(int i);

// ---- Board identity and version ----------------------------------------------
extern char hw_info_[128];  // "board" of /version/hardware_info, empty when unknown

// SW_VERSION: node_startup.h.
extern const SW_VERSION sw_version;

// ---- Settings globals (parameter loading) ---------------------------------------
extern std::atomic<uint8_t> gb_master;  // frame-sync master
extern std::atomic<uint8_t> vi_master;  // sends the VI-sync messages
extern std::atomic<int> vi_sync_time;
extern char masterIP[20];
extern char ip_map[20][20];
extern std::atomic<int> ip_num;
extern int vi_module;                   // 1 allows interlaced capture
extern int ttl;
extern std::atomic<int> MultCastCtrl_num;  // unicast level, -1 multicast only
extern int vi_clk_edge;
extern std::atomic<int> audio_set;      // 0 HDMI, 1 3.5mm, 2 I2S, 5 none
extern std::atomic<int> ao_set;         // 0 HDMI, 1 3.5mm
extern int a_type;                      // RTSP audio: 1 AAC, 2 G.711 A-law, 0 other
extern int v_type[3];                   // RTSP video: 1 H.264, 2 H.265, 0 other
extern int g_stream[3];                 // RTSP stream slots, -1 none
extern std::atomic<int> gbForceOutput;
extern int tovar_rtsp;                  // kTovarRtsp as setViSync last set it

// The AAC encoder state of the audio pipeline.
class aacenc;
extern aacenc* g_audio_aac;

// ---- Run flags ------------------------------------------------------------------
extern std::atomic<bool> g_MulticastCtrl_running;
extern std::atomic<bool> g_vgsline_running;
extern std::atomic<bool> g_viMulticastsync_running;
extern std::atomic<bool> g_snaprunning;
extern std::atomic<bool> g_tickrunning;
extern std::atomic<bool> pthread_running_viget;
extern std::atomic<bool> l_startloop;          // stream delivery on/off
// The pause of a command's rebuild while the stream threads notice that
// delivery is off (1 second; an input-change rebuild pauses twice as long,
// the SDI monitor's as long; the fuzz target of the commands and the tests
// that rebuild many times shorten it).
extern unsigned g_rebuild_pause_ms;
extern std::atomic<bool> pthread_running_loop;
extern std::atomic<bool> audio_running;
extern std::atomic<bool> audio_loop;           // audio delivery on/off
extern std::atomic<bool> l_recvrunning;
extern std::atomic<int> snap_running;          // snapshot delivery on/off
extern std::atomic<bool> pthread_snap_running;

// Re-join the group before the next multicast frame (set by the commands).
extern std::atomic<bool> mcast_ship[3];
extern std::atomic<bool> Smcast_ship;
extern std::atomic<bool> Amcast_ship;

// ---- Shared pipeline values -----------------------------------------------------
extern std::atomic<int> vi_flag;          // 1 while a valid input is captured
extern std::atomic<int> glFrameID;        // frame slot of the frame-sync tick
extern std::atomic<int> pts;              // frame slot of the current capture frame
extern std::atomic<int> osd_chng;         // redraw the overlay before the next frame
extern std::atomic<int> start_mark_flag;  // annotation marks shown
extern std::atomic<int> maxfd;
extern std::atomic<int> ao_init_ok;
extern std::atomic<int16_t> audio_left;
extern std::atomic<int16_t> audio_right;

// ---- Unicast tables ---------------------------------------------------------------
constexpr int kUcastSlots = 256;
struct UCAST_LIST_S {
    char ip[kUcastSlots][20];
    std::atomic<int32_t> lease[kUcastSlots];  // frames left, 0 free
    std::atomic<int32_t> live;
};
constexpr int kUcastStream0 = 0;  // tables 0-2 the encoder streams
constexpr int kUcastSnap = 3;
constexpr int kUcastAudio = 4;
constexpr int kUcastTables = 5;
extern UCAST_LIST_S UcastList[kUcastTables];

// ---- Control protocol --------------------------------------------------------------
extern char gClientIP[24];
extern int gClientPort;

// Copies text into a fixed field, cut to its room and NUL-terminated.
template <size_t N>
void CopyText(char (&dst)[N], const char* src) {
    size_t i = 0;
    for (; src && src[i] != '\0' && i + 1 < N; ++i)
        dst[i] = src[i];
    for (size_t j = i; j < N; ++j)
        dst[j] = '\0';
}

}  // namespace capnode
