// HimppMaster: the one owner of the media platform in avnode. It brings up
// the system and its buffer pools, the audio, decoder, scaler, output and
// capture modules, the encoders and the snapshot encoders, and it runs the
// media threads of the node's own inputs: encoder streams, JPEG previews,
// the write-back snapshot, the audio input and the HDMI-receiver monitor.
//
// One instance per process, reached through Singleton<HimppMaster>. Results
// follow the platform: 0 on success, -1 on failure, the platform's own code
// logged in hexadecimal (tag "HimppMaster").
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hi35xx_comm_fun.h"
#include "input_timing.h"  // msg_struct
#include "mcast_stream.h"  // MCAST_STREAM_PARAM_S
#include "mpp.h"
#include "server_rtsp.h"   // the RTSP stream table

class UDPSocket;

// ---- Records shared with the start-up and the command handlers ----------------

// What the output connector is driven as (kVoOutputModel).
typedef enum hiOUTPUT_MODEL_E {
    OUTPUT_MODEL_DVI = 0,
    OUTPUT_MODEL_HDMI = 1,
    OUTPUT_MODEL_AUTO = 2,
} OUTPUT_MODEL_E;

// Index of a multicast target of the node's own streams.
typedef enum hiVENC_MULTICAST_MOD_E {
    VENC_MULTICAST_MAIN = 0,   // main stream (encoder channel 0)
    VENC_MULTICAST_SUB = 1,    // sub stream (encoder channel 1)
    VENC_MULTICAST_NONE = 2,   // not used
    VENC_MULTICAST_AUDIO = 3,  // audio input
    VENC_MULTICAST_JPEG = 4,   // JPEG preview (encoder channel 3)
    VENC_MULTICAST_BUTT = 5,
} VENC_MULTICAST_MOD_E;

// The audio connectors; 3 means none selected.
typedef enum hiAUDIO_DEV_E {
    AUDIO_DEV_HDMI = 0,
    AUDIO_DEV_35MM = 1,
    AUDIO_DEV_I2S = 2,
    AUDIO_DEV_BUTT = 3,
} AUDIO_DEV_E;

// One connector of a board: its platform device (-1: the board has none),
// the device's work mode (6: none), whether a TLV320 codec sits on it, and
// the platform's clock select.
typedef struct hiAUDIO_DEV_ATTR_S {
    HI_S32 s32Dev;
    HI_S32 s32WorkMode;
    HI_U32 u32Codec;
    HI_U32 u32ClkSel;
} AUDIO_DEV_ATTR_S;

// The audio connectors of one board: inputs HDMI, 3.5 mm, I2S, then outputs.
typedef struct hiAIO_DEV_ATTR_S {
    AUDIO_DEV_ATTR_S stAi[AUDIO_DEV_BUTT];
    AUDIO_DEV_ATTR_S stAo[AUDIO_DEV_BUTT];
} AIO_DEV_ATTR_S;

// The HDMI receiver's input-timing report (msg_struct): input_timing.h.

// Netlink protocol and multicast group of the HDMI receiver's driver (the
// board whose driver reports on others keeps them with its monitor).
extern int NETLINK_IT66021FN;
extern int GROUP_IT66021FN;

// The picture that the decoded-picture distribution currently holds of each
// decoder channel 0 to 15 (written by the display's distribution threads;
// VdecProtocolSwitch gives it back before it re-creates a channel).
extern VIDEO_FRAME_INFO_S stVdecFrmInfo[16];

// ---- The platform owner ----------------------------------------------------------

class HimppMaster {
public:
    HimppMaster();
    ~HimppMaster();
    HimppMaster(const HimppMaster&) = delete;
    HimppMaster& operator=(const HimppMaster&) = delete;

    // ---- lifecycle and bring-up ----
    // The teardown (also run by the destructor), once: the media threads
    // are stopped and waited for, the modules that are up are destroyed in
    // the order audio, output, capture, scaler, decoder, encoder, then the
    // display frame pools and the system; the RTSP slots are closed and the
    // push server stopped. The program's quit path and signal handler call
    // it on the singleton; later calls do nothing.
    void Destroy();
    void SetHardwareInfo(const std::string& board);
    std::string GetHardwareInfo() const;
    // System, pools, memory placement, output size and rate, display frame
    // pools. A failure removes the saved media state within the first 40 s
    // of uptime and reboots the node.
    void InitHimpp(hiSIZE_S* pstVoSize, unsigned* pu32DispFrmRt, hiVO_INTF_SYNC_E enVoIntfSync, hiSIZE_S stVdecSize,
                   int s32VdecChnCnt, int s32VpssGrpCnt, int s32VencChnCnt);
    int AllModuleInit(AIO_MODE_E enAiMode, AIO_MODE_E enAoMode, AUDIO_SAMPLE_RATE_E enSampleRate,
                      VIDEO_MODE_E enVdecMode, ROTATE_E enRotate, OUTPUT_MODEL_E enOutputModel,
                      HI_HDMI_VIDEO_MODE_E enHdmiMode, unsigned u32BgColor, unsigned u32NoInputColor);

    // ---- capture, decoding, scaling, output ----
    // The decoders' stream mode (frame or stream), as the bring-up set it.
    VIDEO_MODE_E VdecMode() const { return m_enVdecMode; }
    int VdecModuleInit(hiSIZE_S stSize, unsigned u32ChnCnt, VIDEO_MODE_E enMode, ROTATE_E enRotate);
    int VdecModuleDestroy();
    int VdecProtocolSwitch(int s32Chn, PAYLOAD_TYPE_E enType, hiSIZE_S stSize);
    int VdecBindVpss(int s32VdChn, int s32VpssGrp);
    int VdecUnbindVpss(int s32VdChn, int s32VpssGrp);
    int VpssModuleInit(hiSIZE_S stVoSize, hiSIZE_S stVdecSize, unsigned u32GrpCnt);
    int VpssModuleDestroy();
    int SetScaleSize(int s32Grp, int s32Chn, hiSIZE_S stSize);
    int SetCropSize(int s32Grp, hiRECT_S stRect);
    int SetVpssBorder(int s32Grp, bool bOn, unsigned u32Color, unsigned u32Width, int s32Chn);
    int VoModuleInit(hiVO_INTF_SYNC_E enIntfSync, hiSIZE_S stSize, unsigned u32FrmRate, OUTPUT_MODEL_E enModel,
                     HI_HDMI_VIDEO_MODE_E enHdmiMode, unsigned u32BgColor);
    int VoModuleDestroy();
    int SetVoSize(unsigned u32VoChn, hiRECT_S stRect, unsigned u32Priority);
    int DisableVo(int s32VoChn, int s32Layer);
    int VoBindVpss(int s32VoChn, int s32VpssGrp, int s32Layer);
    int VoUnBindVpss(int s32VoChn, int s32VpssGrp, int s32Layer);
    int SetVoLayerCSC(const unsigned* pu32Values, int s32Count);
    int ShowJpeg(int s32VoChn, const char* pszPath, hiRECT_S stRect, int s32Layer);
    int ViModuleInit(hiRECT_S stRect, VI_SCAN_MODE_E enScan, unsigned u32NoInputColor);
    int ViModuleDestroy();
    int EnableViUserPic();
    int DisableViUserPic();
    int ViBindVpss(int s32ViChn, int s32VpssGrp);
    int ViUnBindVpss(int s32ViChn, int s32VpssGrp);
    int StartViVoLoopOut(int s32VoChn, int s32VpssGrp, hiRECT_S stRect, int s32Layer);
    int StopViVoLoopOut(int s32VoChn, int s32VpssGrp, int s32Layer);

    // ---- encoders and stream sending ----
    void SetVencStreamParam(const VENC_INFO_S* pstInfo, unsigned u32Count);
    void SetVencStreamParam(int s32Index, const VENC_INFO_S& stInfo);
    VENC_INFO_S GetVencStreamParam(int s32Index) const;
    void SetVencMcastStreamParam(VENC_MULTICAST_MOD_E enMod, const MCAST_STREAM_PARAM_S& stParam);
    MCAST_STREAM_PARAM_S GetVencMcastStreamParam(VENC_MULTICAST_MOD_E enMod) const;
    int VencModuleInit();
    int VencModuleDestroy();
    int VencBindVpss(int s32VencChn, int s32VpssGrp);
    int VencUnbindVpss(int s32VencChn, int s32VpssGrp);
    int SetVencFrmRate(int s32Chn, unsigned u32DstFrmRate, unsigned u32SrcFrmRate);
    int StartVenc();
    static void* VencStreamProc(void* arg);
    // One frame as stream packets of at most 1300 payload bytes; 0.
    static int H26xDataSendto(const uint8_t* pData, int s32Len, const VENC_INFO_S* pstInfo, unsigned& u32FrmCnt,
                              UDPSocket* pSock, const char* pszIp, unsigned u32Port);
    std::shared_ptr<server_rtsp> RtspHolder() const;

    // ---- JPEG snapshots ----
    int SnapInit(int s32Chn, const VENC_INFO_S& stInfo);
    int SnapDestroy(unsigned u32Chn);
    int SetVencJpegSize(int s32Chn, hiSIZE_S stSize);
    int SetVencJpegQuality(int s32Chn, unsigned u32Quality);
    void SetSnapPackInterval(const unsigned& u32Us);
    void SetSnapCropSize(const hiSIZE_S& stSize);
    int StartWbcSnap(hiSIZE_S stMaxSize, unsigned u32FrmRate);
    // The send switch (initially 1): the snapshot threads (write-back and
    // JPEG preview) send the pictures they fetch only while it is set.
    void SetSendSwitch(int s32On) { m_s32SendSwitch.store(s32On); }
    int SendSwitch() const { return m_s32SendSwitch.load(); }
    int StopWbcSnap();
    int VencDataGetAndSend(int s32Chn, PAYLOAD_TYPE_E enType, uint8_t* pBuf, UDPSocket* pSock, const char* pszIp,
                           unsigned u32Port);
    // One picture as JPEG packets of at most 1200 bytes; 0.
    int JPEGDataSendto(const uint8_t* pData, int s32Len, UDPSocket* pSock, const char* pszIp, unsigned u32Port);
    static void* VencJpegPreviewProc(void* arg);
    static void* SnapStreamProc(void* arg);

    // ---- audio ----
    int GetAiDev(AUDIO_DEV_E enDev, AUDIO_DEV_ATTR_S* pstAttr) const;
    int GetAoDev(AUDIO_DEV_E enDev, AUDIO_DEV_ATTR_S* pstAttr) const;
    int AudioModuleInit(AIO_MODE_E enAiMode, AIO_MODE_E enAoMode, AUDIO_SAMPLE_RATE_E enSampleRate);
    int AiModuleInit(AUDIO_SAMPLE_RATE_E enSampleRate, AIO_MODE_E enMode);
    int AoModuleInit(AUDIO_SAMPLE_RATE_E enSampleRate, AIO_MODE_E enMode);
    int AudioModuleDestroy();
    int AiModuleDestroy();
    int AoModuleDestroy();
    void SetAiDevUser(const AUDIO_DEV_E& enDev);
    void SetAoDevUser(const AUDIO_DEV_E& enDev);
    void SetAoDevUser(const AUDIO_SAMPLE_RATE_E& enRate);
    int AoDevUser() const;
    int SetAudioVolume(int s32Db);
    int SetAudioMute(HI_BOOL bMute, HI_BOOL bFade, AUDIO_FADE_RATE_E enInRate, AUDIO_FADE_RATE_E enOutRate);
    int SetAudioDelay(unsigned u32Frames);
    int AudioOutReset(unsigned u32Rate);
    int StartAudioLoopOut();
    int StopAudioLoopOut();
    int StartAiStream();
    static void* AiStreamProc(void* arg);

    // ---- HDMI-receiver monitor ----
    int StartIt66021fn();
    static void* it66021fn(void* arg);

    // ---- state for the start-up, the display and the tests ----
    // Module state flags (0 down, 1 up), in the order AI, AO, decoder,
    // encoder, output, scaler, capture.
    enum Module { kAi = 0, kAo, kVdec, kVenc, kVo, kVpss, kVi, kModuleCount };
    int ModuleState(Module m) const { return m_s32ModState[m]; }
    int ViDev() const { return m_s32ViDev; }
    int ViChn() const { return m_s32ViChn; }
    int VdecTotal() const { return m_s32VdecTotal; }
    AUDIO_DEV_E CurrentAiDev() const { return m_enAiDev; }
    AUDIO_DEV_E CurrentAoDev() const { return m_enAoDev; }
    // The platform device of an input or output connector (-1: none).
    int AiDevNum(AUDIO_DEV_E enDev) const;
    int AoDevNum(AUDIO_DEV_E enDev) const;
    unsigned NoInputColor() const { return m_u32NoInputColor; }
    // Media threads of this object still running.
    int RunningThreads() const { return m_s32Threads.load(); }

    // The still-picture decoder channel (1920 x 1080 JPEG): one past the
    // nine thumbnail JPEG decoders behind the stream decoders.
    static int StillPictureVdecChn();
    // The picture sizes a stream decoder channel takes: 128 to 4096 pixels
    // each way (smaller sizes are degenerate, larger ones beyond the decoder).
    static constexpr unsigned kVdecMinSide = 128;
    static constexpr unsigned kVdecMaxSide = 4096;
    static bool VdecSizeFits(unsigned w, unsigned h) {
        return w >= kVdecMinSide && h >= kVdecMinSide && w <= kVdecMaxSide && h <= kVdecMaxSide;
    }

private:
    friend class ThreadScope;
    void ThreadEnded();
    // Starts a detached media thread of this object when tid is 0 or -1;
    // records its id. False when no thread was started.
    bool StartThread(pthread_t& tid, void* (*entry)(void*), unsigned u32Priority, int s32Policy, const char* name);
    // Waits until every media thread of this object has ended, at most the
    // given time; false when some still runs.
    bool WaitThreads(int s32Ms);
    bool SnapCropped() const { return m_stSnapCrop.u32Width != 0 || m_stSnapCrop.u32Height != 0; }
    // Grab and encode. fresh: for a request, the picture must be composed
    // after it: queued write-back pictures and encoded ones not yet taken
    // are stale and dropped first.
    int GetWbcSendVenc(bool fresh = false);
    // Takes and releases every picture waiting on an encoder channel.
    static void DrainVenc(int s32Chn);
    void RebuildForInput(const msg_struct& msg, int s32Rate);
    AUDIO_DEV_ATTR_S& AiAttr(AUDIO_DEV_E enDev) { return m_stAiAttr[enDev]; }
    AUDIO_DEV_ATTR_S& AoAttr(AUDIO_DEV_E enDev) { return m_stAoAttr[enDev]; }

    // 1. RTSP stream table of the encoder streams (also the process-wide
    // table of GetMediaRtspTable while this object holds it).
    std::shared_ptr<server_rtsp> m_pRtsp;
    // 2. Run flags: receiver monitor, encoder, audio input.
    std::atomic<bool> m_bMonitorRun{true};
    std::atomic<bool> m_bVencRun{false};
    std::atomic<bool> m_bAiRun{false};
    // 3. AAC encoder of the audio input.
    struct AacEnc {
        AAC_ENCODER_S* pEnc = nullptr;
        HI_S32 s32Reserved = 0;
        HI_S32 s32SampleRate = 0;
        HI_S32 s32BitRate = 0;
    };
    std::unique_ptr<AacEnc> m_pAac;
    // 4. Thread ids (-1: not started).
    pthread_t m_tidMonitor = static_cast<pthread_t>(-1);
    pthread_t m_tidVenc = static_cast<pthread_t>(-1);
    pthread_t m_tidJpeg = static_cast<pthread_t>(-1);
    pthread_t m_tidAi = static_cast<pthread_t>(-1);
    // 5. Board id.
    std::string m_strBoard;
    // 6. Capture device and channel.
    int m_s32ViDev = 4;
    int m_s32ViChn = 16;
    // 7.-9. Audio devices of the board.
    int m_s32AoDev[AUDIO_DEV_BUTT] = {-1, -1, -1};
    int m_s32AiDev[AUDIO_DEV_BUTT] = {-1, -1, -1};
    AUDIO_DEV_E m_enAoDev = AUDIO_DEV_BUTT;
    AUDIO_DEV_E m_enAiDev = AUDIO_DEV_BUTT;
    AUDIO_DEV_ATTR_S m_stAiAttr[AUDIO_DEV_BUTT];
    AUDIO_DEV_ATTR_S m_stAoAttr[AUDIO_DEV_BUTT];
    // 10. Sizes.
    hiSIZE_S m_stVdecSize = {1920, 1080};
    hiSIZE_S m_stVoSize = {1920, 1080};
    hiSIZE_S m_stSnapCrop = {0, 0};
    // 11. Audio channels.
    int m_s32AiChnCnt = 2;
    int m_s32AoChnCnt = 2;
    // 12. Pause after each JPEG packet, microseconds.
    unsigned m_u32SnapPackUs = 0;
    // 13. Output and module parameters.
    unsigned m_u32VoFrmRate = 60;
    unsigned m_u32NoInputColor = 0x006020;
    int m_s32Volume = -10;
    int m_s32VoChnCnt = 0;
    int m_s32VencChnCnt = 0;
    int m_s32VdecChnCnt = 0;
    int m_s32VpssGrpCnt = 0;
    ROTATE_E m_enRotate = ROTATE_NONE;
    VIDEO_MODE_E m_enVdecMode = VIDEO_MODE_FRAME;
    hiVO_INTF_SYNC_E m_enVoSync = VO_OUTPUT_1080P60;
    unsigned m_u32SampleRate = 48000;
    int m_s32AiMode = 6;
    int m_s32AoMode = 6;
    int m_s32VdecTotal = 0;
    // 14. Write-back snapshot parameters.
    struct WbcParam {
        int s32VoDev = 0;
        unsigned u32MaxW = 0;
        unsigned u32MaxH = 0;
        unsigned u32FrmRate = 0;
        UDPSocket* pSock = nullptr;
        // Ticks of the continuous stream that found no picture ready, since
        // the last line that said so, and when that line was (ms, steady).
        unsigned u32Missed = 0;
        long long s64MissLogMs = -1;
    } m_stWbc;
    // 15. Write-back encoder record, then encoder channels 0 to 3.
    VENC_INFO_S m_stWbcVenc;
    VENC_INFO_S m_stVenc[4];
    // 16. Multicast targets.
    MCAST_STREAM_PARAM_S m_stMcast[VENC_MULTICAST_BUTT];
    // 17. Board audio table.
    std::map<std::string, AIO_DEV_ATTR_S> m_mapBoardAudio;
    // 18. Encoder streams (main and sub).
    static constexpr int kStreamCount = 2;
    // 19. Module state flags.
    int m_s32ModState[kModuleCount] = {0, 0, 0, 0, 0, 0, 0};
    // 20. Capture device attributes.
    VI_DEV_ATTR_S m_stViDevAttr;

    // Encoder channels are re-created by the receiver monitor while the
    // encoder thread runs: the thread works on them only under this lock
    // and takes their descriptors again whenever the generation changed.
    // It guards m_stVenc while it is written (the rate and size of a new
    // input) and the channels' start, stop, binds and stream reads.
    // Order: m_vencLock, then the stream server's locks (the push server is
    // started, streams opened and frames pushed under it: its tables, the
    // client's transport, the send queue; libstreamout.md), then the media
    // platform's and the logger's output lock. m_threadLock is never taken
    // under it, and nothing that holds a lock of avnode's own takes it.
    std::mutex m_vencLock;
    std::atomic<unsigned> m_u32VencGen{0};
    // An event descriptor that ends the encoder thread's wait after a
    // re-creation (-1 when none could be made: the wait times out).
    int m_s32VencWake = -1;
    void WakeVencThread();
    // The steps of the encoder thread (VencStreamProc). The descriptors of
    // the re-created channels taken again under m_vencLock, with their
    // generation; false while one is missing.
    bool RetakeVencFds(int (&fds)[kStreamCount], unsigned& u32Gen);
    // The frames of the streams whose descriptors are readable (bit i of
    // u32Ready) sent, under m_vencLock, unless the channels were re-created
    // since u32Gen; true when a query failed.
    bool SendReadyStreams(unsigned u32Ready, unsigned u32Gen, uint8_t* pBuf, size_t capacity,
                          unsigned (&cnt)[kStreamCount], UDPSocket& sock);
    // One frame of a stream taken, pushed to RTSP and sent to the stream's
    // multicast target, then released (m_vencLock held). kEndPass: the
    // other streams wait for the next pass.
    enum class VencFrame { kSent, kQueryFailed, kEndPass };
    VencFrame SendVencFrame(int s32Chn, uint8_t* pBuf, size_t capacity, unsigned& u32FrmCnt, UDPSocket& sock);
    // Media threads of this object that have not ended yet.
    std::atomic<int> m_s32Threads{0};
    // Guards the wait for m_s32Threads to reach 0 (a leaf: only the count
    // and the condition are touched under it; the teardown waits on it
    // holding no other lock).
    std::mutex m_threadLock;
    std::condition_variable m_threadCv;
    // Frame counter of the write-back stream packets.
    unsigned m_u32WbcFrmCnt = 0;
    // The write-back snapshot thread runs (set by its starter).
    std::atomic<bool> m_bSnapThread{false};
    std::atomic<bool> m_bDestroyed{false};
    // Snapshot send switch.
    std::atomic<int> m_s32SendSwitch{1};
};
