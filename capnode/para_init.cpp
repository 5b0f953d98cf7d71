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

void para_init() {
    using C = SoftwareConfig;
    auto cfg = Singleton<SoftwareConfig>::getInstance();
    auto num = [&](int id) { return str2int(cfg->GetConfig(id)); };
    auto text = [&](int id) { return cfg->GetConfig(id); };
    VI_PARAM_S& p = viParam;

    // Frame-sync and input-sync roles and peers.
    gb_master = IsMasterRole(text(C::kTickModule)) ? 1 : 0;
    const std::string vi_role = text(C::kViSyncModule);
    if (vi_role == "slave")
        vi_master = 0;
    else if (vi_role == "master")
        vi_master = 1;
    LoadViSyncTable();

    p.s32BGMode = num(C::kBGMode);
    vi_module = num(C::kChn0_VI_Module);
    ttl = num(C::kSysTTL);
    MultCastCtrl_num = num(C::kMcastLevel);
    p.enScanMode = 0;

    // Two or three encoder streams.
    const int third = num(C::kChn0_S1_VENC_En);
    if (third != 0 && third != 1)
        CAPNODE_PRT("kChn0_S1_VENC_En %d taken as %d\n", third, third > 1 ? 1 : 0);
    p.s32StreamCnt = third >= 1 ? 3 : 2;
    p.s32SameInput[0] = num(C::kChn0_M_VENC_SAME_INPUT);
    p.s32SameInput[1] = num(C::kChn0_S0_VENC_SAME_INPUT);
    p.s32SameInput[2] = num(C::kChn0_S1_VENC_SAME_INPUT);

    // Input (the input monitor replaces it with the measured one).
    p.u32ViFrmRate = 30;
    p.u32ViWidth = 1920;
    p.u32ViHeight = 1080;
    cfg->SetConfig(C::kChn0_VI_W, 1920);
    cfg->SetConfig(C::kChn0_VI_H, 1080);
    p.s32StreamW0 = static_cast<int32_t>(
        std::min(static_cast<uint32_t>(num(C::kChn0_M_VENC_W)), static_cast<uint32_t>(p.u32ViWidth)));
    p.s32StreamH0 = static_cast<int32_t>(
        std::min(static_cast<uint32_t>(num(C::kChn0_M_VENC_H)), static_cast<uint32_t>(p.u32ViHeight)));

    p.s32SnapX = num(C::kChn0_Snap_X);
    p.s32SnapY = num(C::kChn0_Snap_Y);
    p.s32SnapW = num(C::kChn0_Snap_W);
    p.s32SnapH = num(C::kChn0_Snap_H);
    p.s32StreamW1 = num(C::kChn0_S0_VENC_W);
    p.s32StreamH1 = num(C::kChn0_S0_VENC_H);
    p.s32StreamW2 = num(C::kChn0_S1_VENC_W);
    p.s32StreamH2 = num(C::kChn0_S1_VENC_H);
    LoadEncoderWords();

    p.s32CropEn = num(C::kChn0_VI_Crop_Enable);
    p.s32CropX = num(C::kChn0_VI_X);
    p.s32CropY = num(C::kChn0_VI_Y);
    p.s32CropW = num(C::kChn0_VI_Width);
    p.s32CropH = num(C::kChn0_VI_Height);
    const int mcast[3] = {C::kChn0_M_McastEnable, C::kChn0_S0_McastEnable, C::kChn0_S1_McastEnable};
    for (int i = 0; i < 3; ++i) {
        p.s32McastEnable[i] = num(mcast[i]);
        CopyText(p.szMcastIp[i], text(mcast[i] + 1).c_str());
        p.s32McastPort[i] = std::atoi(text(mcast[i] + 2).c_str());
        p.s32McastNum[i] = std::atoi(text(mcast[i] + 5).c_str());
    }

    p.s32SnapCropEn = num(C::kChn0_Snap_CropEn);
    p.s32SnapEnable = num(C::kChn0_SnapEnable);
    p.s32SnapQuality = num(C::kChn0_Snap_Quality);
    p.s32SnapDelay = num(C::kChn0_Snap_Delay);
    p.s32SnapLen = num(C::kChn0_SnapLen);
    p.s32OsdEnable = num(C::kChn0_Osd_Enable);
    p.s32OsdMode = num(C::kChn0_Osd_Mode);
    p.s32OsdX = num(C::kChn0_Osd_X);
    p.s32OsdY = num(C::kChn0_Osd_Y);
    p.s32OsdHigh = num(C::kChn0_Osd_High);

    // Loop-out switch line.
    const bool loop = num(C::kHW_Loop_Enable) != 0;
    p.s32OutSameIn = num(C::kOut_SameIn);
    vi_clk_edge = 0;
    if (Is("BRD-27"))
        Run(loop ? "/home/public/gpio 5_6 out low\n" : "/home/public/gpio 5_6 out high\n");
    else if (Is("BRD-08") || Is("BRD-12") || Is("BRD-13") || Is("BRD-39") || Is("BRD-43"))
        Run(loop ? "/home/public/gpio 12_2 out low\n" : "/home/public/gpio 12_2 out high\n");
    else if (Is("BRD-18"))
        Run(loop ? "/home/public/gpio 2_6 out low\n" : "/home/public/gpio 2_6 out high\n");
    if (Is("BRD-06"))
        Run(text(C::kViInputModel) == "VGA" ? "/home/public/gpio 10_3 out high\n" : "/home/public/gpio 10_3 out low\n");

    p.s32AiVolume = num(C::kChn0_Ai_Volume);
    p.s32AoVolume = num(C::kChn0_Ao_Volume);

    // Audio input.
    const std::string aidev = text(C::kChn0_AiDev);
    auto audio_words = [&](int enable_id) {
        p.s32AuMcastEnable = num(enable_id);
        CopyText(p.szAuMcastIp, text(enable_id + 1).c_str());
        p.s32AuMcastPort = num(enable_id + 2);
    };
    if (aidev == "HDMI") {
        audio_words(C::kHdmi0_Au_McastEnable);
        audio_set = 0;
        if (Is("BRD-16")) {
            Run("echo 1 > /sys/class/gpio/gpio138/value\n");
            Run("echo 1 > /sys/class/gpio/gpio139/value\n");
            Run("echo 1 > /sys/class/gpio/gpio140/value\n");
            Run("echo 0 > /sys/class/gpio/gpio141/value\n");
            Run("echo 1 > /sys/class/gpio/gpio145/value\n");
        } else if (Is("BRD-05") || Is("BRD-06")) {
            Run("/home/public/gpio 13_6 out high\n");
        } else if (Is("BRD-53")) {
            Run("echo 0 > /sys/class/gpio/gpio34/value\n");
        }
    } else if (aidev == "3.5mm") {
        audio_words(C::kAnalog_Au_McastEnable);
        audio_set = 1;
        if (Is("BRD-16")) {
            Run("echo 1 > /sys/class/gpio/gpio138/value\n");
            Run("echo 0 > /sys/class/gpio/gpio139/value\n");
            Run("echo 0 > /sys/class/gpio/gpio140/value\n");
            Run("echo 1 > /sys/class/gpio/gpio141/value\n");
            Run("echo 1 > /sys/class/gpio/gpio145/value\n");
        } else if (Is("BRD-05") || Is("BRD-06")) {
            audio_set = 0;  // both sources reach input 0; the line selects one
            Run("/home/public/gpio 13_6 out low\n");
        } else if (Is("BRD-53")) {
            Run("echo 1 > /sys/class/gpio/gpio34/value\n");
        }
    } else if (aidev == "I2S") {
        audio_words(C::kI2s_Au_McastEnable);
        audio_set = 2;
    }
    const std::string aout = text(C::kChn0_Ao_OutModel);
    if (aout == "HDMI")
        ao_set = 0;
    else if (aout == "3.5mm")
        ao_set = 1;

    CaptureFromCrop();

    // Level report and snapshot multicast.
    p.s32RBackEnable = num(C::kChn0_A_RBackEnable);
    CopyText(p.szRBackIp, text(C::kChn0_A_RBackIp).c_str());
    p.s32RBackPort = num(C::kChn0_A_RBackPort);
    p.s32RBackFreq = num(C::kChn0_A_RBackFreq);
    p.s32SnapMcastEnable = num(C::kChn0_Snap_McastEnable);
    CopyText(p.szSnapMcastIp, text(C::kChn0_Snap_McastIp).c_str());
    p.s32SnapMcastPort = num(C::kChn0_Snap_McastPort);
    p.s32SnapMcastFreq = num(C::kChn0_Snap_McastFreq);
    p.s32SnapMcastLevel = num(C::kChn0_Snap_McastLevel);

    // Audio coding.
    p.s32AiSampleRate = num(C::kAiSampleRate);
    p.s32AiCoderFormat = num(C::kChn0_AiCoderFormat);
    a_type = p.s32AiCoderFormat == 0 ? 1 : (p.s32AiCoderFormat == 1 ? 2 : 0);
    p.s32AiBitRate = num(C::kAiBitRate);
    delete g_audio_aac;
    g_audio_aac = new aacenc(48000, 128000);
    g711_init();

    for (int i = 0; i < p.s32StreamCnt; ++i) {
        if (p.s32PayLoad[i] == 96)
            v_type[i] = 1;
        else if (p.s32PayLoad[i] == 265)
            v_type[i] = 2;
    }
    cfg->SaveConfig();
}

}  // namespace capnode
