// HimppMaster of capnode: the owner of the capture pipeline on the media
// platform (system and buffer pools, capture, two scaler groups, up to three
// H.264/H.265 encoders and the JPEG snapshot encoder, the decoder of the
// no-signal picture, the HDMI loop-out, audio input and output), and the
// thread bodies that move its frames: capture and overlay, stream push,
// audio, snapshots. One instance per process (Singleton<HimppMaster>).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mpp.h"

class UDPSocket;

namespace capnode {

enum AUDIO_DEV_E { AUDIO_DEV_HDMI = 0, AUDIO_DEV_35MM = 1, AUDIO_DEV_I2S = 2, AUDIO_DEV_BUTT = 3 };

// The AAC encoder of the audio pipeline: handle of the platform's AAC
// library (none until opened), a word 0, sample rate, bit rate.
class aacenc {
public:
    aacenc(int rate, int bitrate) : samplerate_(rate), bitrate_(bitrate) {}
    ~aacenc() { Close(); }
    aacenc(const aacenc&) = delete;
    aacenc& operator=(const aacenc&) = delete;

    // Opens the encoder with the rate and bit rate (the library's defaults
    // and range checks otherwise); false when it cannot be opened.
    bool Open(int rate, int bitrate);
    void Close();
    bool IsOpen() const { return handle_ != nullptr; }
    // Interleaves len / 2 samples of each channel and encodes them into one
    // ADTS frame; the library's result (0 success), *outlen the bytes.
    int enc(const int16_t* left, const int16_t* right, int len, uint8_t* out, int* outlen);

    int SampleRate() const { return samplerate_; }
    int BitRate() const { return bitrate_; }

private:
    AAC_ENCODER_S* handle_ = nullptr;
    int samplerate_;
    int bitrate_;
};

class HimppMaster {
public:
    // One audio interface of the board: platform device (-1 none), work mode
    // (0 I2S master, 1 I2S slave, 6 none), external TLV320AIC31 codec flag,
    // clock select.
    struct AUDIO_DEV_ATTR_S {
        HI_S32 dev;
        HI_S32 workmode;
        HI_S32 codec;
        HI_S32 clksel;
    };
    // The three inputs (HDMI, 3.5MM, I2S), then the three outputs.
    struct AIO_DEV_ATTR_S {
        AUDIO_DEV_ATTR_S ai[AUDIO_DEV_BUTT];
        AUDIO_DEV_ATTR_S ao[AUDIO_DEV_BUTT];
    };

    HimppMaster();
    ~HimppMaster();
    HimppMaster(const HimppMaster&) = delete;
    HimppMaster& operator=(const HimppMaster&) = delete;

    // ---- Pipeline set-up and teardown ----
    int InitHimpp();
    int VpssModuleInit();
    int ViModuleInit(RECT_S stCapRect, HI_S32 s32ScanMode, HI_S32 s32FrmRate);
    int VencModuleInit(const SIZE_S stSize[3], const HI_S32* payload, const HI_S32* rcmode, const HI_S32* profile,
                       const HI_S32* gop, const HI_S32* bitrate, HI_S32 inrate, const HI_S32* dstrate,
                       const HI_S32* minqp, const HI_S32* maxqp, const HI_S32* miniqp, const HI_S32* iqp,
                       const HI_S32* pqp, const HI_S32* stattime, const HI_S32* miniprop, const HI_S32* maxiprop);
    // VencModuleInit with the stream sizes and encoder words of viParam.
    int VencModuleInitFromParam();
    int VdecModuleInit(HI_S32 chn);
    int SetUserPic();
    int ReSetUserPic();
    int EnableUserPic();
    int DisableUserPic();
    int BindPreViewSys();
    bool VoModeuleInit();
    int StopViModule();
    int VencModuleDestroy(int first, int end);
    int VpssModuleDestroy();
    int VoModuleDestroy();
    bool SnapModuleInit(SIZE_S stSize);
    int SnapModuleDestroy();

    // ---- Audio ----
    HI_S32 GetAiDev(AUDIO_DEV_E dev, AUDIO_DEV_ATTR_S* attr);
    HI_S32 GetAoDev(AUDIO_DEV_E dev, AUDIO_DEV_ATTR_S* attr);
    int AudioModuleInit(int mode, int rate);
    int AiModuleInit(int mode, int rate);
    int AoModuleInit(int rate);
    int AudioModuleDestroy();
    int AiModuleDestroy();
    int AoModuleDestroy();

    // ---- Thread bodies ----
    int StartVideoGet();
    bool StartPushVenc(int stream);
    int StartAudioEnc();
    int GetVencRateSnap(int index);
    int SendSnap(uint8_t* data, int len, int chunk, UDPSocket* sock, const char* ip, int port, bool tail);

    // Everything the destructor releases, once for each bring-up (the
    // signal handler calls it before the program ends; the destructor then
    // finds nothing to do; InitHimpp brings it up again).
    void Release();

    // ---- Unit numbers and sizes ----
    HI_U32 MaxWidth() const { return max_w_; }
    HI_U32 MaxHeight() const { return max_h_; }
    HI_U32 CapWidth() const { return cap_w_; }
    HI_U32 CapHeight() const { return cap_h_; }
    VENC_CHN VencChn(int stream) const { return venc_chn_[stream]; }
    VENC_CHN SnapChn() const { return snap_chn_; }
    VI_CHN ViChn() const { return vi_chn_; }
    HI_S32 AiDevice(int i) const { return ai_dev_[i]; }
    HI_S32 AoDevice(int i) const { return ao_dev_[i]; }
    HI_U32 BlkCnt() const { return blk_cnt_; }
    // The no-signal picture frame (block 5).
    const VIDEO_FRAME_INFO_S& UserPicFrame() const { return user_frame_; }

private:
    void ReleaseOnce();
    int LoadUserPic(bool again);
    void BuildUserFrame();

    HI_U32 max_w_ = 1920, max_h_ = 1200;
    VO_LAYER vo_layer_ = 0;
    VO_DEV vo_dev_ = 0;
    VI_DEV vi_dev_ = 0;
    VI_CHN vi_chn_ = 0;
    HI_U32 blk_cnt_ = 32;
    HI_S32 vpss_grp_cnt_ = 2;
    HI_S32 vpss_chn_cnt_ = 3;
    VENC_CHN venc_chn_[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    VENC_CHN snap_chn_ = -1;
    VO_CHN vo_chn_ = 0;
    HI_U32 cap_w_ = 0, cap_h_ = 0;
    SIZE_S stream_size_[3] = {};
    HI_U32 in_w_ = 0, in_h_ = 0;
    HI_S32 in_rate_ = 0;
    AI_CHN ai_chn_ = 0;
    std::map<std::string, AIO_DEV_ATTR_S> board_audio_;
    HI_S32 ao_dev_[AUDIO_DEV_BUTT] = {-1, -1, -1};
    HI_S32 ai_dev_[AUDIO_DEV_BUTT] = {-1, -1, -1};
    AUDIO_DEV_ATTR_S ai_attr_[AUDIO_DEV_BUTT] = {{0, 1, 0, 0}, {2, 0, 0, 0}, {-1, 6, 0, 0}};
    AUDIO_DEV_ATTR_S ao_attr_[AUDIO_DEV_BUTT] = {{2, 0, 0, 0}, {0, 0, 0, 0}, {-1, 6, 0, 0}};

    VIDEO_FRAME_INFO_S user_frame_ = {};
    VIDEO_FRAME_INFO_S info_ = {};  // the last picture decoded by VDEC channel 0
    std::atomic<bool> released_{false};
    bool himpp_up_ = false;
};

// The file that the no-signal picture is read from for a board and mode
// ("picture.yuv" for 1, "bg.jpg" for 2; empty for any other mode).
std::string UserPicPath(const char* board, int mode);

// Raises maxfd (the largest encoder descriptor seen) to fd.
void RaiseMaxFd(int fd);

// Thread entries of the HimppMaster bodies (argument as in the thread table).
void* autoSnapServerProc(void* arg);
void* audioproc(void* arg);
void* mvideoproc(void* arg);
void* VencPushStream(void* arg);

}  // namespace capnode
