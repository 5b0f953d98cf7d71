// USB camera streaming of an output node: the camera's MJPEG frames are
// decoded on a JPEG decoder channel, scaled in one scaler group (channel 0
// main, 1 sub, 2 snapshot) and encoded into a main and a sub stream (H.264
// or H.265) and a JPEG snapshot stream. The main and sub stream are pushed
// into the RTSP push server as "/0" and "/1" and, when enabled, multicast
// as stream packets; the snapshots are multicast as snapshot packets.
//
// Threads (all joinable, SCHED_RR 99 requested): doLoop (capture: opens
// and negotiates the camera, fits the encoders to it, captures; retries
// forever), GetVenc (main and sub stream out) and GetSnap (snapshots out).
// The destructor wakes and joins them and tears the pipeline down.
//
// The program hands over the settings at construction (Settings: avnode
// takes them from its settings kUVC_En .. kUVC_SnapPackInterval, the RTSP
// login and the multicast TTL). The control commands change them through the
// setters, VencChnStop and VencChnStart while the threads run; one lock
// keeps those changes, the capture thread's encoder restarts and the
// senders' reads of the settings and of the encoders apart.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "hi35xx_codec.h"
#include "mcast_stream.h"
#include "mpp.h"
#include "v4l2_camera.h"

class UDPSocket;

class HiUVC : public V4l2Camera {
public:
    // Snapshot settings (kUVC_Snap...).
    struct SnapParam {
        uint32_t u32Enable;
        uint32_t u32McastEnable;
        uint32_t u32Changed;      // a new multicast target waits to be joined
        char szMcastIp[24];
        uint32_t u32McastPort;
        uint32_t u32VencChn;
        uint32_t u32SrcFrmRate;   // the camera's rate
        uint32_t u32Width;
        uint32_t u32Height;
        uint32_t u32FrmRate;
        uint32_t u32Quality;
        uint32_t u32PackLen;      // bytes of picture per packet
        uint32_t u32PackInterval; // microseconds between packets
    };

    // Main (kUVC_M_...) or sub (kUVC_S0_...) stream settings.
    struct StreamParam {
        uint32_t u32Enable;
        uint32_t u32SameInput;    // encode at the camera's size and rate
        uint32_t u32McastEnable;
        uint32_t u32Changed;      // a new multicast target waits to be joined
        uint32_t u32Payload;      // 96 H.264, 265 H.265
        uint32_t u32RcMode;
        char szMcastIp[24];
        uint32_t u32McastPort;
        uint32_t u32VencChn;
        uint32_t u32Gop;
        uint32_t u32BitRate;      // kbit/s
        uint32_t u32SrcFrmRate;   // the camera's rate
        uint32_t u32DstFrmRate;
        uint32_t u32Profile;
        uint32_t u32MinQp;
        uint32_t u32MaxQp;
        uint32_t u32MinIQp;
        uint32_t u32IQp;
        uint32_t u32PQp;
        uint32_t u32BQp;
        uint32_t u32Width;
        uint32_t u32Height;
    };

    static constexpr int kStreamNum = 2;              // main and sub
    static constexpr size_t kFrameBufSize = 3110400;  // one 1920 x 1080 picture in 4:2:0

    // What the program gives the camera streaming. Of the stream and
    // snapshot records only the settings are taken: every field but
    // u32Changed, u32VencChn and u32SrcFrmRate.
    struct Settings {
        StreamParam stream[kStreamNum];  // main (kUVC_M_...), sub (kUVC_S0_...)
        SnapParam snap;                  // kUVC_Snap...
        bool rtsp_auth;                  // the push server asks for a login
        std::string rtsp_user;
        std::string rtsp_password;       // plain text, never logged
        int mcast_ttl;                   // of the multicast senders
    };

    // Device path, JPEG decoder channel, scaler group, main, sub and
    // snapshot encoder channels (avnode: "/dev/video0", 63, 0, 0, 1, 3),
    // and the settings.
    HiUVC(const char* dev, int vdec_chn, int vpss_grp, int venc_main, int venc_sub, int venc_snap,
          const Settings& settings);
    ~HiUVC() override;

    // One camera frame into the JPEG decoder (not waiting).
    void FrameProcess(unsigned char* data, unsigned len) override;

    // The capture thread, then the sender threads; 0, or -1 when the
    // capture thread cannot start. A second call does nothing.
    int StartUVCLoop();
    int StartStreamGet();

    // Stream 0 or 1: size, destination rate, same-as-input, payload type,
    // GOP and bit rate from the record; 2: snapshot size and frame rate.
    void SetVencStreamParam(unsigned index, const VENC_INFO_S& info);
    // Multicast target of stream 0, 1 or 2 (snapshot), joined at that
    // stream's next frame.
    void SetVencMcastStreamParam(unsigned index, const MCAST_STREAM_PARAM_S& param);
    int SetVencFrmRate(int dst_rate);
    int SetVencJpegSize(const hiSIZE_S& size);
    int SetVencJpegQuality(unsigned quality);
    // Stops and destroys the encoder of stream 0, 1 or 2: the first failing
    // platform code, else 0; -1 for another index.
    int VencChnStop(unsigned index);
    // (Re)starts the encoder of stream 0 or 1 and reopens its RTSP stream.
    int VencChnStart(unsigned index);
    int VencSnapStart();
    void AdjustVenc();
    void AdjustInvalidParam(unsigned index);
    int VencModuleDestory();
    int InitModule();
    int VDECInit();
    int VPSSInit(int first_grp, int grp_count, int chn_count, SIZE_S max_size, bool enable);
    int VpssGrpStop(int grp, int chn_count);
    int VpssChnTrigger(int grp, int chn, bool on);
    int SysBind();
    int SysUnBind();
    // Takes the settings (the camera's first requested size and rate are
    // set again).
    void LoadConfig(const Settings& settings);

    // Thread entries (argument: the HiUVC); they return null.
    static void* doLoop(void* arg);
    static void* GetVenc(void* arg);
    static void* GetSnap(void* arg);

    // One frame as stream packets (16-byte header, at most 1300 bytes of
    // the frame each) to the address and port; the frame counter goes up
    // by one first. 0.
    static int H26xDataSendto(const uint8_t* data, int len, PAYLOAD_TYPE_E payload, unsigned frame_rate,
                              unsigned width, unsigned height, unsigned& frame_cnt, UDPSocket* sock,
                              const char* ip, unsigned port, unsigned slot);
    // One JPEG picture as snapshot packets of at most `pack_len` (capped at
    // 1200) bytes each, at least `interval_us` apart. 0.
    static int SendSnap(const uint8_t* data, unsigned len, unsigned pack_len, int interval_us, UDPSocket* sock,
                        const char* ip, unsigned port);
    // result = end - start; -1 when start's seconds are later, -2 when the
    // seconds are equal and start's microseconds later (result unchanged).
    static int time_subtract(timeval* result, const timeval* start, const timeval* end);

    // Copies of the settings (for the control side and tests).
    StreamParam GetStreamParam(unsigned index) const;
    SnapParam GetSnapParam() const;

private:
    struct McastTarget {
        uint32_t enable;
        bool changed;
        char ip[24];
        unsigned port;
    };

    uint32_t* SrcRateOf(unsigned index);
    int VencChnStopLocked(unsigned index);
    int VencChnStartLocked(unsigned index);
    int VencSnapStartLocked();
    void AdjustInvalidParamLocked(unsigned index);
    bool TakeMcastTarget(unsigned index, McastTarget* target);
    bool SleepWhileRunning(int ms);

    int m_s32VdecChn;
    int m_s32VpssGrp;
    std::atomic<int> m_s32StreamRun;
    int m_s32WakeFd[2];
    pthread_t m_VencTid;
    pthread_t m_SnapTid;
    SnapParam m_stSnap;
    StreamParam m_stStream[kStreamNum];
    uint32_t m_u32CamWidth = 0;   // the camera's size as the encoders were last fitted to it
    uint32_t m_u32CamHeight = 0;
    bool m_bRtspAuth = false;     // the push server's login (Settings)
    std::string m_strRtspUser;
    std::string m_strRtspPasswd;
    int m_s32McastTtl = 1;

    mutable std::recursive_mutex m_lock;  // settings, encoders, RTSP handles
};
