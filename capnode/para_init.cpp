#include "para_init.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cap_log.h"
#include "common.h"
#include "g711.h"
#include "global.h"
#include "himpp_master.h"
#include "singleton.h"
#include "software_config.h"

namespace capnode {

namespace {

int RunSystem(const char* cmd) {
    return std::system(cmd);
}

bool Is(const char* board) {
    return std::strcmp(hw_info_, board) == 0;
}

void Run(const char* cmd) {
    g_run_board_command(cmd);
}

}  // namespace

int (*g_run_board_command)(const char* cmd) = RunSystem;

void LoadEncoderWords() {
    using C = SoftwareConfig;
    auto cfg = Singleton<SoftwareConfig>::getInstance();
    VI_PARAM_S& p = viParam;
    // Encoder fields, three words each (M, S0, S1); the base id of each
    // stream's block and the field's offset in it.
    const int base[3] = {C::kChn0_M_VENC_W, C::kChn0_S0_VENC_W, C::kChn0_S1_VENC_W};
    struct Field {
        int32_t* words;
        int offset;
    };
    const Field fields[] = {{p.s32Gop, 4},     {p.s32Profile, 6},   {p.s32BitRate, 7},  {p.s32DstFrmRate, 16},
                            {p.s32PayLoad, 3}, {p.s32RcMode, 5},    {p.s32MinQp, 8},    {p.s32MaxQp, 9},
                            {p.s32MinIProp, 10}, {p.s32MaxIProp, 11}, {p.s32MinIQp, 12}, {p.s32IQp, 13},
                            {p.s32PQp, 14},    {p.s32StatTime, 17}};
    for (const Field& f : fields)
        for (int i = 0; i < 3; ++i)
            f.words[i] = str2int(cfg->GetConfig(base[i] + f.offset));
}

void CaptureFromCrop() {
    VI_PARAM_S& p = viParam;
    // The main stream starts from its configured size (held to the input),
    // so that a crop switched off or widened gives back what it limited.
    auto cfg = Singleton<SoftwareConfig>::getInstance();
    const uint32_t mw = static_cast<uint32_t>(str2int(cfg->GetConfig(SoftwareConfig::kChn0_M_VENC_W)));
    const uint32_t mh = static_cast<uint32_t>(str2int(cfg->GetConfig(SoftwareConfig::kChn0_M_VENC_H)));
    p.s32StreamW0 = static_cast<int32_t>(std::min(mw, static_cast<uint32_t>(p.u32ViWidth)));
    p.s32StreamH0 = static_cast<int32_t>(std::min(mh, static_cast<uint32_t>(p.u32ViHeight)));
    p.s32CapX = 0;
    p.s32CapY = 0;
    p.s32CapW = p.u32ViWidth;
    p.s32CapH = p.u32ViHeight;
    for (int i = 0; i < p.s32StreamCnt; ++i)
        if (p.s32SameInput[i] == 1) {
            StreamW(i) = p.u32ViWidth;
            StreamH(i) = p.u32ViHeight;
        }
    if (p.s32CropEn == 1) {
        p.s32StreamW0 = static_cast<int32_t>(
            std::min(static_cast<uint32_t>(p.s32StreamW0), static_cast<uint32_t>(p.s32CropW)));
        p.s32StreamH0 = static_cast<int32_t>(
            std::min(static_cast<uint32_t>(p.s32StreamH0), static_cast<uint32_t>(p.s32CropH)));
        const bool fits =
            static_cast<uint32_t>(p.u32ViWidth) >= static_cast<uint32_t>(p.s32CropX + p.s32CropW) &&
            static_cast<uint32_t>(p.u32ViHeight) >= static_cast<uint32_t>(p.s32CropY + p.s32CropH);
        if (fits) {
            p.s32CapX = p.s32CropX;
            p.s32CapY = p.s32CropY;
            p.s32CapW = p.s32CropW;
            p.s32CapH = p.s32CropH;
            for (int i = 0; i < p.s32StreamCnt; ++i)
                if (p.s32SameInput[i] == 1) {
                    StreamW(i) = p.s32CropW;
                    StreamH(i) = p.s32CropH;
                }
        }
    }
}

void LoadViSyncTable() {
    using C = SoftwareConfig;
    auto cfg = Singleton<SoftwareConfig>::getInstance();
    vi_sync_time = str2int(cfg->GetConfig(C::kViSyncTime));
    CopyText(masterIP, cfg->GetConfig(C::kViSyncMasterIp).c_str());
    const std::string peers = cfg->GetConfig(C::kViSyncIpMap).substr(0, 1023);
    if (peers.find('#') != std::string::npos) {
        std::vector<std::string> parts;
        SplitString(peers, parts, "#");
        const int n = static_cast<int>(std::min<size_t>(parts.size(), 20));
        for (int i = 0; i < n; ++i) {
            CopyText(ip_map[i], parts[i].c_str());
            printf("%d, %s\n", i, ip_map[i]);
        }
        ip_num = n;
    } else {
        CopyText(ip_map[0], peers.c_str());
        ip_num = 1;
    }
}

bool IsMasterRole(const std::string& role) {
    return role == "master";
}

bool NamesThisNode(const std::string& address) {
    if (address == "127.0.0.1")
        return true;
    const std::string own = Singleton<SoftwareConfig>::getInstance()->GetConfig(SoftwareConfig::kEth0Ip);
    return own != "0.0.0.0" && !own.empty() && address == own;
}

namespace {

using C = SoftwareConfig;

int Num(int id) { return str2int(Singleton<SoftwareConfig>::getInstance()->GetConfig(id)); }
std::string Text(int id) { return Singleton<SoftwareConfig>::getInstance()->GetConfig(id); }

// Frame-sync and input-sync roles and peers.
void LoadSyncRoles() {
    gb_master = IsMasterRole(Text(C::kTickModule)) ? 1 : 0;
    const std::string vi_role = Text(C::kViSyncModule);
    if (vi_role == "slave")
        vi_master = 0;
    else if (vi_role == "master")
        vi_master = 1;
    LoadViSyncTable();
}

// Background mode, input module, multicast TTL and level, scan mode.
void LoadNodeWords() {
    viParam.s32BGMode = Num(C::kBGMode);
    vi_module = Num(C::kChn0_VI_Module);
    ttl = Num(C::kSysTTL);
    MultCastCtrl_num = Num(C::kMcastLevel);
    viParam.enScanMode = 0;
}

// Two or three encoder streams, and which of them follow the input.
void LoadStreamCount() {
    VI_PARAM_S& p = viParam;
    const int third = Num(C::kChn0_S1_VENC_En);
    if (third != 0 && third != 1)
        CAPNODE_PRT("kChn0_S1_VENC_En %d taken as %d\n", third, third > 1 ? 1 : 0);
    p.s32StreamCnt = third >= 1 ? 3 : 2;
    p.s32SameInput[0] = Num(C::kChn0_M_VENC_SAME_INPUT);
    p.s32SameInput[1] = Num(C::kChn0_S0_VENC_SAME_INPUT);
    p.s32SameInput[2] = Num(C::kChn0_S1_VENC_SAME_INPUT);
}

// The input until the input monitor measures it: 1920 x 1080 at 30, the
// main stream held to it.
void SetStartInput() {
    VI_PARAM_S& p = viParam;
    auto cfg = Singleton<SoftwareConfig>::getInstance();
    p.u32ViFrmRate = 30;
    p.u32ViWidth = 1920;
    p.u32ViHeight = 1080;
    cfg->SetConfig(C::kChn0_VI_W, 1920);
    cfg->SetConfig(C::kChn0_VI_H, 1080);
    p.s32StreamW0 = static_cast<int32_t>(
        std::min(static_cast<uint32_t>(Num(C::kChn0_M_VENC_W)), static_cast<uint32_t>(p.u32ViWidth)));
    p.s32StreamH0 = static_cast<int32_t>(
        std::min(static_cast<uint32_t>(Num(C::kChn0_M_VENC_H)), static_cast<uint32_t>(p.u32ViHeight)));
}

// Snapshot rectangle, sizes of the second and third stream, encoder words.
void LoadStreamWords() {
    VI_PARAM_S& p = viParam;
    p.s32SnapX = Num(C::kChn0_Snap_X);
    p.s32SnapY = Num(C::kChn0_Snap_Y);
    p.s32SnapW = Num(C::kChn0_Snap_W);
    p.s32SnapH = Num(C::kChn0_Snap_H);
    p.s32StreamW1 = Num(C::kChn0_S0_VENC_W);
    p.s32StreamH1 = Num(C::kChn0_S0_VENC_H);
    p.s32StreamW2 = Num(C::kChn0_S1_VENC_W);
    p.s32StreamH2 = Num(C::kChn0_S1_VENC_H);
    LoadEncoderWords();
}

// The crop, and each stream's multicast switch, group, port and repeat count.
void LoadCropAndMulticast() {
    VI_PARAM_S& p = viParam;
    p.s32CropEn = Num(C::kChn0_VI_Crop_Enable);
    p.s32CropX = Num(C::kChn0_VI_X);
    p.s32CropY = Num(C::kChn0_VI_Y);
    p.s32CropW = Num(C::kChn0_VI_Width);
    p.s32CropH = Num(C::kChn0_VI_Height);
    const int mcast[3] = {C::kChn0_M_McastEnable, C::kChn0_S0_McastEnable, C::kChn0_S1_McastEnable};
    for (int i = 0; i < 3; ++i) {
        p.s32McastEnable[i] = Num(mcast[i]);
        CopyText(p.szMcastIp[i], Text(mcast[i] + 1).c_str());
        p.s32McastPort[i] = std::atoi(Text(mcast[i] + 2).c_str());
        p.s32McastNum[i] = std::atoi(Text(mcast[i] + 5).c_str());
    }
}

// Snapshot and overlay words.
void LoadSnapshotAndOverlay() {
    VI_PARAM_S& p = viParam;
    p.s32SnapCropEn = Num(C::kChn0_Snap_CropEn);
    p.s32SnapEnable = Num(C::kChn0_SnapEnable);
    p.s32SnapQuality = Num(C::kChn0_Snap_Quality);
    p.s32SnapDelay = Num(C::kChn0_Snap_Delay);
    p.s32SnapLen = Num(C::kChn0_SnapLen);
    p.s32OsdEnable = Num(C::kChn0_Osd_Enable);
    p.s32OsdMode = Num(C::kChn0_Osd_Mode);
    p.s32OsdX = Num(C::kChn0_Osd_X);
    p.s32OsdY = Num(C::kChn0_Osd_Y);
    p.s32OsdHigh = Num(C::kChn0_Osd_High);
}

// The loop-out switch line of the board, and on BRD-06 the VGA input line.
void SetLoopOutAndVgaLines() {
    const bool loop = Num(C::kHW_Loop_Enable) != 0;
    viParam.s32OutSameIn = Num(C::kOut_SameIn);
    vi_clk_edge = 0;
    if (Is("BRD-27"))
        Run(loop ? "/home/public/gpio 5_6 out low\n" : "/home/public/gpio 5_6 out high\n");
    else if (Is("BRD-08") || Is("BRD-12") || Is("BRD-13") || Is("BRD-39") || Is("BRD-43"))
        Run(loop ? "/home/public/gpio 12_2 out low\n" : "/home/public/gpio 12_2 out high\n");
    else if (Is("BRD-18"))
        Run(loop ? "/home/public/gpio 2_6 out low\n" : "/home/public/gpio 2_6 out high\n");
    if (Is("BRD-06"))
        Run(Text(C::kViInputModel) == "VGA" ? "/home/public/gpio 10_3 out high\n" : "/home/public/gpio 10_3 out low\n");
}

// The audio multicast words from the block of one audio input.
void LoadAudioMulticast(int enable_id) {
    VI_PARAM_S& p = viParam;
    p.s32AuMcastEnable = Num(enable_id);
    CopyText(p.szAuMcastIp, Text(enable_id + 1).c_str());
    p.s32AuMcastPort = Num(enable_id + 2);
}

// An audio input: its device text, the settings block of its multicast
// words, its audio_set, and the board lines that switch to it (BRD-16: up
// to five GPIO files; BRD-05 and BRD-06: one line, with the audio_set it
// gives there, as both sources reach input 0 and the line selects one;
// BRD-53: one GPIO file).
struct AudioInput {
    const char* device;
    int enable_id;
    int set;
    const char* brd16[5];
    const char* brd05_line;
    int brd05_set;
    const char* brd53_line;
};

const AudioInput kAudioInputs[] = {
    {"HDMI", C::kHdmi0_Au_McastEnable, 0,
     {"echo 1 > /sys/class/gpio/gpio138/value\n", "echo 1 > /sys/class/gpio/gpio139/value\n",
      "echo 1 > /sys/class/gpio/gpio140/value\n", "echo 0 > /sys/class/gpio/gpio141/value\n",
      "echo 1 > /sys/class/gpio/gpio145/value\n"},
     "/home/public/gpio 13_6 out high\n", 0, "echo 0 > /sys/class/gpio/gpio34/value\n"},
    {"3.5mm", C::kAnalog_Au_McastEnable, 1,
     {"echo 1 > /sys/class/gpio/gpio138/value\n", "echo 0 > /sys/class/gpio/gpio139/value\n",
      "echo 0 > /sys/class/gpio/gpio140/value\n", "echo 1 > /sys/class/gpio/gpio141/value\n",
      "echo 1 > /sys/class/gpio/gpio145/value\n"},
     "/home/public/gpio 13_6 out low\n", 0, "echo 1 > /sys/class/gpio/gpio34/value\n"},
    {"I2S", C::kI2s_Au_McastEnable, 2, {}, nullptr, 2, nullptr},
};

// The audio input's words and audio_set, and its board lines.
void SelectAudioInput(const AudioInput& in) {
    LoadAudioMulticast(in.enable_id);
    audio_set = in.set;
    if (Is("BRD-16")) {
        for (const char* line : in.brd16)
            if (line != nullptr)
                Run(line);
    } else if ((Is("BRD-05") || Is("BRD-06")) && in.brd05_line != nullptr) {
        audio_set = in.brd05_set;
        Run(in.brd05_line);
    } else if (Is("BRD-53") && in.brd53_line != nullptr) {
        Run(in.brd53_line);
    }
}

// Audio input by its device text (another text leaves the words), then
// the audio output.
void SelectAudioInOut() {
    const std::string aidev = Text(C::kChn0_AiDev);
    for (const AudioInput& in : kAudioInputs)
        if (aidev == in.device)
            SelectAudioInput(in);
    const std::string aout = Text(C::kChn0_Ao_OutModel);
    if (aout == "HDMI")
        ao_set = 0;
    else if (aout == "3.5mm")
        ao_set = 1;
}

// Level report and snapshot multicast.
void LoadReportAndSnapMulticast() {
    VI_PARAM_S& p = viParam;
    p.s32RBackEnable = Num(C::kChn0_A_RBackEnable);
    CopyText(p.szRBackIp, Text(C::kChn0_A_RBackIp).c_str());
    p.s32RBackPort = Num(C::kChn0_A_RBackPort);
    p.s32RBackFreq = Num(C::kChn0_A_RBackFreq);
    p.s32SnapMcastEnable = Num(C::kChn0_Snap_McastEnable);
    CopyText(p.szSnapMcastIp, Text(C::kChn0_Snap_McastIp).c_str());
    p.s32SnapMcastPort = Num(C::kChn0_Snap_McastPort);
    p.s32SnapMcastFreq = Num(C::kChn0_Snap_McastFreq);
    p.s32SnapMcastLevel = Num(C::kChn0_Snap_McastLevel);
}

// Audio coding words, the AAC encoder state and the G.711 tables.
void SetUpAudioCoding() {
    VI_PARAM_S& p = viParam;
    p.s32AiSampleRate = Num(C::kAiSampleRate);
    p.s32AiCoderFormat = Num(C::kChn0_AiCoderFormat);
    a_type = p.s32AiCoderFormat == 0 ? 1 : (p.s32AiCoderFormat == 1 ? 2 : 0);
    p.s32AiBitRate = Num(C::kAiBitRate);
    delete g_audio_aac;
    g_audio_aac = new aacenc(48000, 128000);
    g711_init();
}

// The RTSP video type of each stream from its payload (H.264 96, H.265 265).
void SetVideoTypes() {
    const VI_PARAM_S& p = viParam;
    for (int i = 0; i < p.s32StreamCnt; ++i) {
        if (p.s32PayLoad[i] == 96)
            v_type[i] = 1;
        else if (p.s32PayLoad[i] == 265)
            v_type[i] = 2;
    }
}

}  // namespace

void para_init() {
    LoadSyncRoles();
    LoadNodeWords();
    LoadStreamCount();
    SetStartInput();
    LoadStreamWords();
    LoadCropAndMulticast();
    LoadSnapshotAndOverlay();
    SetLoopOutAndVgaLines();
    viParam.s32AiVolume = Num(C::kChn0_Ai_Volume);
    viParam.s32AoVolume = Num(C::kChn0_Ao_Volume);
    SelectAudioInOut();
    CaptureFromCrop();
    LoadReportAndSnapMulticast();
    SetUpAudioCoding();
    SetVideoTypes();
    Singleton<SoftwareConfig>::getInstance()->SaveConfig();
}

}  // namespace capnode
