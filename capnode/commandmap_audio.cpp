// Audio commands: setAudio (capture and output settings, input and output
// selection with the board's switch lines, restart of the audio modules and
// the RTSP streams), setAuMulticast (the audio multicast target) and
// AudioReadBack (the level report).
#include <unistd.h>

#include "commandmap.h"
#include "commandmap_util.h"
#include "himpp_master.h"
#include "pipeline.h"

namespace capnode {

namespace {

using cmd::Cfg;

const int kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

bool AcceptedRate(int rate) {
    for (int r : kRates)
        if (r == rate)
            return true;
    return false;
}

// The capture input by the stored kChn0_AiDev, with the switch lines of
// the boards that select the source by a line.
void SelectInput() {
    const std::string dev = cmd::StoredText(Cfg::kChn0_AiDev);
    const bool line_board = cmd::IsBoard("BRD-05") || cmd::IsBoard("BRD-06");
    audio_set = 5;
    if (dev == "HDMI") {
        audio_set = 0;
        if (line_board)
            cmd::Shell("/home/public/gpio 13_6 out high\n");
        else if (cmd::IsBoard("BRD-53"))
            cmd::Shell("echo 0 > /sys/class/gpio/gpio34/value\n");
    } else if (dev == "3.5mm") {
        audio_set = 1;
        if (line_board) {
            audio_set = 0;  // both sources reach input 0; the line selects one
            cmd::Shell("/home/public/gpio 13_6 out low\n");
        } else if (cmd::IsBoard("BRD-53")) {
            cmd::Shell("echo 1 > /sys/class/gpio/gpio34/value\n");
        }
    } else if (dev == "I2S") {
        audio_set = 2;
    }
}

// The settings of one input's audio multicast (enable, group, port).
struct AuTarget {
    const char* name;
    int enable;
};
const AuTarget kAuTargets[] = {
    {"hdmi0", Cfg::kHdmi0_Au_McastEnable}, {"3.5mm", Cfg::kAnalog_Au_McastEnable}, {"I2S", Cfg::kI2s_Au_McastEnable}};

}  // namespace

bool CommandMap::SetAudioHandler(cJSON* value) {
    cJSON* rate = cmd::Num(value, "ai_sprate");
    if (rate)
        cmd::Store(Cfg::kAiSampleRate, AcceptedRate(rate->valueint) ? rate->valueint : 48000);
    cmd::StoreStr(value, "ai_mode", Cfg::kChn0_AiDev);
    cmd::StoreNum(value, "ai_codformat", Cfg::kChn0_AiCoderFormat);
    cmd::StoreNum(value, "ai_bitrate", Cfg::kAiBitRate);
    cmd::StoreNum(value, "ai_volume", Cfg::kChn0_Ai_Volume);
    cmd::StoreNum(value, "ao_volume", Cfg::kChn0_Ao_Volume);
    cmd::StoreStr(value, "ao_mode", Cfg::kChn0_Ao_OutModel);
    // AAC is not coded at the lowest rates.
    const int stored_rate = cmd::Stored(Cfg::kAiSampleRate);
    if (cmd::Stored(Cfg::kChn0_AiCoderFormat) == 0 &&
        (stored_rate == 8000 || stored_rate == 11025 || stored_rate == 12000 || stored_rate == 22050))
        cmd::Store(Cfg::kAiSampleRate, 48000);
    cmd::Save();

    std::lock_guard<std::mutex> g(PipelineLock());
    audio_loop = false;
    usleep(g_rebuild_pause_ms * 1000);
    CloseRtspStreams();
    viParam.s32AiSampleRate = cmd::Stored(Cfg::kAiSampleRate);
    viParam.s32AiVolume = cmd::Stored(Cfg::kChn0_Ai_Volume);
    viParam.s32AiCoderFormat = cmd::Stored(Cfg::kChn0_AiCoderFormat);
    viParam.s32AoVolume = cmd::Stored(Cfg::kChn0_Ao_Volume);
    auto master = Singleton<HimppMaster>::getInstance();
    master->AudioModuleDestroy();
    SelectInput();
    const std::string out = cmd::StoredText(Cfg::kChn0_Ao_OutModel);
    if (out == "HDMI")
        ao_set = 0;
    else if (out == "3.5mm")
        ao_set = 1;
    master->AudioModuleInit(viParam.s32AudioMode, viParam.s32AiSampleRate);
    a_type = viParam.s32AiCoderFormat == 0 ? 1 : (viParam.s32AiCoderFormat == 1 ? 2 : 0);
    OpenRtspStreams(viParam.s32AiSampleRate);
    audio_loop = true;
    AckOk();
    return true;
}

bool CommandMap::SetAuMulticastHandler(cJSON* value) {
    cJSON* from = cmd::Str(value, "cmd_frome");
    const bool runtime_only = from && std::strcmp(from->valuestring, "nspc") == 0;
    cJSON* name = cmd::Str(value, "name");
    const AuTarget* target = nullptr;
    for (const AuTarget& t : kAuTargets)
        if (name && std::strcmp(name->valuestring, t.name) == 0)
            target = &t;
    if (target) {
        const int enable_id = target->enable, ip_id = target->enable + 1, port_id = target->enable + 2;
        if (cJSON* en = cmd::Num(value, "mcast_enable")) {
            if (!runtime_only) {
                cmd::Store(enable_id, en->valueint);
                viParam.s32AuMcastEnable = cmd::Stored(enable_id);
            } else {
                viParam.s32AuMcastEnable = en->valueint == 0 ? 0 : cmd::Stored(enable_id);
            }
        }
        cJSON* ip = cmd::Str(value, "mcast_ip");
        if (ip && cmd::FitsAddress(ip->valuestring, "mcast_ip") && cmd::Store(ip_id, ip->valuestring)) {
            if (std::strcmp(ip->valuestring, viParam.szAuMcastIp) != 0)
                Amcast_ship = true;
            CopyText(viParam.szAuMcastIp, cmd::StoredText(ip_id).c_str());
        }
        if (cmd::StoreNum(value, "mcast_port", port_id))
            viParam.s32AuMcastPort = cmd::Stored(port_id);
    }
    cmd::Save();
    AckOk();
    return true;
}

bool CommandMap::AuReadBackHandler(cJSON* value) {
    if (cmd::StoreNum(value, "rback_enable", Cfg::kChn0_A_RBackEnable))
        viParam.s32RBackEnable = cmd::Stored(Cfg::kChn0_A_RBackEnable);
    cJSON* ip = cmd::Str(value, "rback_ip");
    if (ip && cmd::FitsAddress(ip->valuestring, "rback_ip") && cmd::Store(Cfg::kChn0_A_RBackIp, ip->valuestring))
        CopyText(viParam.szRBackIp, ip->valuestring);
    if (cmd::StoreNum(value, "rback_port", Cfg::kChn0_A_RBackPort))
        viParam.s32RBackPort = cmd::Stored(Cfg::kChn0_A_RBackPort);
    if (cmd::StoreNum(value, "reply_time", Cfg::kChn0_A_RBackFreq))
        viParam.s32RBackFreq = cmd::Stored(Cfg::kChn0_A_RBackFreq);
    cmd::Save();
    AckOk();
    return true;
}

}  // namespace capnode
