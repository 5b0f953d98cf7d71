/*
 * Brings up the capture, scaling, encoder, snapshot and output units from viParam at start, and
 * re-creates them when the input timing changes. A rebuild stops the senders, closes the RTSP
 * streams, tears the units down, builds them from the new sizes and lets the senders run again.
 * viParam carries the values between these steps: the reported timing goes in first, the stream
 * sizes and the crop are derived from it, and the build reads the result. RebuildForInput and
 * NoSignalActions hold PipelineLock() from start to end, so their changes to viParam and the
 * settings don't mix.
 */
#include "pipeline.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "cap_log.h"
#include "common.h"
#include "crtsps.h"
#include "global.h"
#include "hi35xx_comm_fun.h"
#include "himpp_master.h"
#include "settings_rules.h"
#include "singleton.h"
#include "software_config.h"

namespace capnode {

const char* g_vi0_path = "/tmp/vi0";

namespace {

using Cfg = SoftwareConfig;

// Indexed 0 main, 1 S0, 2 S1, the same order as s32SameInput, so one loop index serves all of
// them.
const int kStreamW[3] = {Cfg::kChn0_M_VENC_W, Cfg::kChn0_S0_VENC_W, Cfg::kChn0_S1_VENC_W};
const int kStreamH[3] = {Cfg::kChn0_M_VENC_H, Cfg::kChn0_S0_VENC_H, Cfg::kChn0_S1_VENC_H};
const int kStreamRate[3] = {Cfg::kChn0_M_DstFrmRate, Cfg::kChn0_S0_DstFrmRate, Cfg::kChn0_S1_DstFrmRate};

RECT_S CapRect() {
    return RECT_S{viParam.s32CapX, viParam.s32CapY, static_cast<HI_U32>(viParam.s32CapW),
                  static_cast<HI_U32>(viParam.s32CapH)};
}

void WriteVi0(const char* text) {
    FILE* fp = std::fopen(g_vi0_path, "w");
    // A file that can't be opened is skipped silently, so the rebuild goes on without it.
    if (!fp)
        return;
    std::fputs(text, fp);
    std::fclose(fp);
}

// Steps of the rebuild that take the new timing into viParam, /tmp/vi0
// and the settings.
void TakeTiming(const msg_struct& m) {
    auto cfg = Singleton<SoftwareConfig>::getInstance();
    const int W = m.video_width, F = m.video_freq, I = m.video_interlaced;
    // An interlaced report gives the height of one field, so the frame is twice that: 1920 x 540
    // at 60 with I = 1 is stored as 1080 and written as "VI0:1920*1080@60I".
    const int H = I == 1 ? 2 * m.video_height : m.video_height;
    viParam.u32ViWidth = W;
    viParam.u32ViHeight = H;
    viParam.u32ViFrmRate = F;
    char line[64];
    std::snprintf(line, sizeof line, I == 1 ? "VI0:%d*%d@%dI\n" : "VI0:%d*%d@%dP\n", W, H, F);
    WriteVi0(line);
    cfg->SetConfig(Cfg::kChn0_VI_W, W);
    cfg->SetConfig(Cfg::kChn0_VI_H, H);
    cfg->SetConfig(Cfg::kChn0_SrcFrmRate, F);
    cfg->SetConfig(Cfg::kChn0_VI_InputScanMode, I);
    viParam.enScanMode = I == 1 ? 1 : 0;
    // Back to the whole input, so that a crop of the previous timing doesn't outlive it;
    // DeriveStreams narrows the rectangle again if the crop fits.
    viParam.s32CapX = 0;
    viParam.s32CapY = 0;
    viParam.s32CapW = W;
    viParam.s32CapH = H;
    // Streams that follow the input get the new timing through the settings, which DeriveStreams
    // reads back; it must therefore run after this.
    for (int i = 0; i < 3; ++i)
        if (viParam.s32SameInput[i] == 1) {
            cfg->SetConfig(kStreamW[i], W);
            cfg->SetConfig(kStreamH[i], H);
            cfg->SetConfig(kStreamRate[i], F);
        }
}

// Stream sizes, rates and the crop from the settings; the settings saved.
void DeriveStreams() {
    auto cfg = Singleton<SoftwareConfig>::getInstance();
    // Compared as unsigned, a negative setting becomes a huge number, and the minimum below then
    // picks the capture size.
    const HI_U32 mw = static_cast<HI_U32>(str2int(cfg->GetConfig(Cfg::kChn0_M_VENC_W)));
    const HI_U32 mh = static_cast<HI_U32>(str2int(cfg->GetConfig(Cfg::kChn0_M_VENC_H)));
    viParam.s32StreamW0 = static_cast<int32_t>(std::min(mw, static_cast<HI_U32>(viParam.s32CapW)));
    viParam.s32StreamH0 = static_cast<int32_t>(std::min(mh, static_cast<HI_U32>(viParam.s32CapH)));
    viParam.s32StreamW1 = str2int(cfg->GetConfig(Cfg::kChn0_S0_VENC_W));
    viParam.s32StreamH1 = str2int(cfg->GetConfig(Cfg::kChn0_S0_VENC_H));
    viParam.s32StreamW2 = str2int(cfg->GetConfig(Cfg::kChn0_S1_VENC_W));
    viParam.s32StreamH2 = str2int(cfg->GetConfig(Cfg::kChn0_S1_VENC_H));
    // A stream can't run faster than its input: a setting of 60 on a 30 input gives 30 here, while
    // the stored setting stays 60.
    for (int i = 0; i < 3; ++i)
        viParam.s32DstFrmRate[i] = std::min(str2int(cfg->GetConfig(kStreamRate[i])), viParam.u32ViFrmRate);
    if (str2int(cfg->GetConfig(Cfg::kChn0_VI_Crop_Enable)) == 1) {
        const HI_U32 cw = static_cast<HI_U32>(viParam.s32CropW), ch = static_cast<HI_U32>(viParam.s32CropH);
        // The main stream is held to the crop size even when the crop doesn't fit. A 1280 x 720
        // crop at X 800 ends at 2080, beyond a 1920 input: the whole input is captured, yet the
        // main stream is at most 1280 x 720.
        viParam.s32StreamW0 = static_cast<int32_t>(std::min(static_cast<HI_U32>(viParam.s32StreamW0), cw));
        viParam.s32StreamH0 = static_cast<int32_t>(std::min(static_cast<HI_U32>(viParam.s32StreamH0), ch));
        if (viParam.s32CropX + viParam.s32CropW <= viParam.u32ViWidth &&
            viParam.s32CropY + viParam.s32CropH <= viParam.u32ViHeight) {
            viParam.s32CapX = viParam.s32CropX;
            viParam.s32CapY = viParam.s32CropY;
            viParam.s32CapW = viParam.s32CropW;
            viParam.s32CapH = viParam.s32CropH;
            // Only viParam takes the crop size; the settings of these streams keep the full input
            // size.
            for (int i = 0; i < 3; ++i)
                if (viParam.s32SameInput[i] == 1) {
                    StreamW(i) = viParam.s32CropW;
                    StreamH(i) = viParam.s32CropH;
                }
        }
    }
    // Also saves what TakeTiming set, as that step doesn't save by itself.
    cfg->SaveConfig();
}

// Clears the flags of the senders and then only sleeps: nothing confirms that they stopped, so the
// sleep is all the time they get before the streams are closed.
void Pause(unsigned ms) {
    l_startloop = false;
    snap_running = 0;
    usleep(static_cast<useconds_t>(ms) * 1000);
}

// Takes the units down from the encoders back to the input. s32SnapEnable, the stream count and vo
// must still be those the units were built with, or a unit is left over or destroyed without
// having been created.
void TearDown(HimppMaster& master, bool vo) {
    master.VencModuleDestroy(0, StreamCount());
    if (viParam.s32SnapEnable == 1)
        master.SnapModuleDestroy();
    master.VpssModuleDestroy();
    master.DisableUserPic();
    if (vo)
        master.VoModuleDestroy();
    master.StopViModule();
    usleep(2000);
}

void BuildUp(HimppMaster& master, bool vo) {
    master.VpssModuleInit();
    // Reads the capture rectangle, so DeriveStreams must have run before.
    master.ViModuleInit(CapRect(), viParam.enScanMode, viParam.u32ViFrmRate);
    if (vo)
        master.VoModeuleInit();
    master.VencModuleInitFromParam();
    if (viParam.s32SnapEnable == 1)
        master.SnapModuleInit(SIZE_S{static_cast<HI_U32>(viParam.s32SnapW), static_cast<HI_U32>(viParam.s32SnapH)});
}

void Resume() {
    auto cfg = Singleton<SoftwareConfig>::getInstance();
    viParam.s32AiSampleRate = str2int(cfg->GetConfig(Cfg::kAiSampleRate));
    // Opened before l_startloop is set, so that the senders find the new handles in g_stream.
    OpenRtspStreams();
    l_startloop = true;
    vi_flag = 1;
    snap_running = 1;
}

}  // namespace

int StreamCount() {
    return std::max(0, std::min<int>(viParam.s32StreamCnt, 3));
}

int InitHisiSysterm() {
    auto master = Singleton<HimppMaster>::getInstance();
    master->InitHimpp();
    master->VpssModuleInit();
    master->ViModuleInit(CapRect(), viParam.enScanMode, viParam.u32ViFrmRate);
    master->VencModuleInitFromParam();
    if (viParam.s32SnapEnable == 1)
        master->SnapModuleInit(SIZE_S{static_cast<HI_U32>(viParam.s32SnapW), static_cast<HI_U32>(viParam.s32SnapH)});
    master->VdecModuleInit(0);
    master->SetUserPic();
    master->BindPreViewSys();
    // The picture stays on until the TearDown of the first rebuild disables it.
    master->EnableUserPic();
    master->AudioModuleInit(viParam.s32AudioMode, viParam.s32AiSampleRate);
    master->VoModeuleInit();
    return 1;
}

void OpenRtspStreams() {
    OpenRtspStreams(viParam.s32AiSampleRate);
}

void OpenRtspStreams(int sample_rate) {
    int param[2] = {1, sample_rate};
    for (int i = 0; i < StreamCount(); ++i) {
        char path[16];
        std::snprintf(path, sizeof path, "/%d", i);
        g_stream[i] = crtsps_openstream(static_cast<video_type>(v_type[i]), static_cast<audio_type>(a_type), path,
                                        param);
    }
}

void CloseRtspStreams() {
    for (int i = 0; i < StreamCount(); ++i)
        crtsps_closestream(g_stream[i]);
}

std::mutex& PipelineLock() {
    // Not recursive: code that holds this lock must not call RebuildForInput or NoSignalActions,
    // which take it themselves.
    static std::mutex lock;
    return lock;
}

void RebuildForInput(HimppMaster& master, const msg_struct& m, bool sdi) {
    std::lock_guard<std::mutex> g(PipelineLock());
    if (!sdi) {
        printf("#############IT66021FN message:width:%d height:%d frameRate:%d scanMode:%d audioSampleRate:%d\n",
               m.video_width, m.video_height, m.video_freq, m.video_interlaced, m.audio_freq);
        Pause(2 * g_rebuild_pause_ms);
        CloseRtspStreams();
        // The output is rebuilt only when it follows the input; BuildUp below gets the same
        // condition, so what is destroyed here comes back.
        TearDown(master, viParam.s32OutSameIn == 1);
        TakeTiming(m);
        DeriveStreams();
        BuildUp(master, viParam.s32OutSameIn == 1);
    } else {
        printf("#############gs2971a message:width:%d height:%d frameRate:%d scanMode:%d audioSampleRate:%d\n",
               m.video_width, m.video_height, m.video_freq, m.video_interlaced, m.audio_freq);
        // Unlike the branch above, the timing is taken before the pause, and the output is always
        // rebuilt.
        TakeTiming(m);
        Pause(g_rebuild_pause_ms);
        CloseRtspStreams();
        TearDown(master, true);
        DeriveStreams();
        BuildUp(master, true);
    }
    Resume();
}

void NoSignalActions(HimppMaster& master, const msg_struct& m, const std::string& sender) {
    std::lock_guard<std::mutex> g(PipelineLock());
    master.EnableUserPic();
    viParam.u32ViWidth = 1920;
    viParam.u32ViHeight = 1080;
    viParam.u32ViFrmRate = 30;
    vi_flag = 0;
    auto cfg = Singleton<SoftwareConfig>::getInstance();
    // Doubled as in TakeTiming, so that it compares with the stored frame height.
    const int H = m.video_interlaced == 1 ? 2 * m.video_height : m.video_height;
    const std::pair<int, int> wanted[] = {{Cfg::kChn0_VI_W, m.video_width},
                                          {Cfg::kChn0_VI_H, H},
                                          {Cfg::kChn0_SrcFrmRate, m.video_freq},
                                          {Cfg::kChn0_VI_InputScanMode, m.video_interlaced}};
    bool same = true, refused = false;
    for (const auto& w : wanted) {
        same = same && str2int(cfg->GetConfig(w.first)) == w.second;
        refused = refused || !SettingAllowed(w.first, std::to_string(w.second));
    }
    // A repeated report ends here. A refused value is never stored, so a 0 x 0 report keeps
    // differing and runs through to the end each time.
    if (same)
        return;
    // A report without a signal asks for a timing the store refuses (0 x 0
    // breaks its rules), every report again: the store's refusal lines are
    // written at most once a second per sender, and only a value the store
    // took is saved.
    OutsideLines::Pass pass;
    if (refused)
        pass = OutsideLog().Take("no-signal timing refused", sender);
    bool stored = false;
    for (const auto& w : wanted) {
        const std::string text = std::to_string(w.second);
        // With a pass, a refused value still goes to SetConfig so that the store writes its
        // refusal line; without one it is skipped. If nothing was refused, the empty pass has no
        // effect.
        if (str2int(cfg->GetConfig(w.first)) == w.second || (!pass && !SettingAllowed(w.first, text)))
            continue;
        // SetConfig stands left of the "||" so that it is called even after an earlier value was
        // stored.
        stored = cfg->SetConfig(w.first, text) == 1 || stored;
    }
    if (pass.dropped != 0)
        printf("%s\n", pass.DroppedText().c_str());
    if (stored)
        cfg->SaveConfig();
    HI35xx_COMM_VENC_SetRcAttr(0, 5);
    HI35xx_COMM_VENC_SetRcAttr(1, 5);
    WriteVi0("VI0:0@0");
}

}  // namespace capnode
