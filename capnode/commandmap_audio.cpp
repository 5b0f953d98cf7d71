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

// The capture input by the stored kChn0_AiDev, with the switch lines of
// the boards that select the source by a line.
void SelectInput() {
    // Works from the stored setting, so SetAudioHandler has to store the message's members before
    // it calls this.
    const std::string dev = cmd::StoredText(Cfg::kChn0_AiDev);
    const bool line_board = cmd::IsBoard("BRD-05") || cmd::IsBoard("BRD-06");
    // Stays 5 for a stored text that is none of the three below.
    audio_set = 5;
    if (dev == "HDMI") {
        audio_set = 0;
        if (line_board)
            cmd::Shell("/home/public/gpio 13_6 out high\n");
        else if (cmd::IsBoard("BRD-53"))
            cmd::Shell("echo 0 > /sys/class/gpio/gpio34/value\n");
    } else if (dev == "3.5mm") {
        // "3.5mm" on BRD-53 keeps input 1 and sets its line to 1; on BRD-05 or BRD-06 the value
        // goes back to 0 and the line goes low.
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

}  // namespace

bool CommandMap::SetAudioHandler(cJSON* value) {
    const members::Command& rows = cmd::Rows("setAudio");
    // Store results are not looked at here: what follows works from the stored settings, and AckOk
    // reports the refusals.
    for (int i = 0; i < rows.nmembers; ++i)
        cmd::StoreMember(value, rows.members[i], 0);
    // AAC is not coded at the lowest rates.
    const int stored_rate = cmd::Stored(Cfg::kAiSampleRate);
    // The stored pair is tested, not the message, because a message may bring just one half. With
    // 8000 stored, a message that only changes the coder to 0 still ends with a rate of 48000.
    if (cmd::Stored(Cfg::kChn0_AiCoderFormat) == 0 &&
        (stored_rate == 8000 || stored_rate == 11025 || stored_rate == 12000 || stored_rate == 22050))
        cmd::Store(Cfg::kAiSampleRate, 48000);
    cmd::Save();

    // Held to the end of the handler, so the teardown and the rebuild are one step for other
    // holders of this lock.
    std::lock_guard<std::mutex> g(PipelineLock());
    // Goes false before the streams and audio modules are taken down, and true again only once
    // both have been reopened. The pause is in milliseconds, usleep takes microseconds.
    audio_loop = false;
    usleep(g_rebuild_pause_ms * 1000);
    CloseRtspStreams();
    // These copies must be refreshed before the rebuild, since AudioModuleInit and OpenRtspStreams
    // are given their rate from viParam.
    viParam.s32AiSampleRate = cmd::Stored(Cfg::kAiSampleRate);
    viParam.s32AiVolume = cmd::Stored(Cfg::kChn0_Ai_Volume);
    viParam.s32AiCoderFormat = cmd::Stored(Cfg::kChn0_AiCoderFormat);
    viParam.s32AoVolume = cmd::Stored(Cfg::kChn0_Ao_Volume);
    auto master = Singleton<HimppMaster>::getInstance();
    master->AudioModuleDestroy();
    // Input and output are chosen between the destroy and the init, while the old audio modules
    // are gone and the new ones not yet started.
    SelectInput();
    const std::string out = cmd::StoredText(Cfg::kChn0_Ao_OutModel);
    // Another stored text leaves ao_set at its previous value, unlike the input, which falls back
    // to 5.
    if (out == "HDMI")
        ao_set = 0;
    else if (out == "3.5mm")
        ao_set = 1;
    master->AudioModuleInit(viParam.s32AudioMode, viParam.s32AiSampleRate);
    // Coder format 0 becomes type 1, format 1 becomes type 2, and any other format becomes 0.
    a_type = viParam.s32AiCoderFormat == 0 ? 1 : (viParam.s32AiCoderFormat == 1 ? 2 : 0);
    OpenRtspStreams(viParam.s32AiSampleRate);
    audio_loop = true;
    AckOk();
    return true;
}

bool CommandMap::SetAuMulticastHandler(cJSON* value) {
    const members::Command& rows = cmd::Rows("setAuMulticast");
    cJSON* from = members::Take(value, members::Row(rows, "cmd_frome"));
    const bool runtime_only = from && members::TextIndex(members::Row(rows, "cmd_frome"), from->valuestring) == 0;
    const members::Member& name_row = members::Row(rows, "name");
    cJSON* name = members::Take(value, name_row);
    // The position of the name among the row's texts is also the settings column. A missing or
    // unknown name gives -1: no target is changed, yet the command is still acknowledged.
    const int col = name ? members::TextIndex(name_row, name->valuestring) : -1;
    if (col >= 0) {
        const members::Member& enable = members::Row(rows, "mcast_enable");
        const members::Member& ip_row = members::Row(rows, "mcast_ip");
        const members::Member& port = members::Row(rows, "mcast_port");
        if (cJSON* en = members::Take(value, enable)) {
            if (!runtime_only) {
                cmd::StoreMember(value, enable, col);
                viParam.s32AuMcastEnable = cmd::Stored(enable.Id(col));
            } else {
                // With the first cmd_frome text the enable setting itself is not written. 0
                // switches the running target off, and another number brings back the stored
                // state, so a 1 has no effect while the stored value is 0.
                viParam.s32AuMcastEnable = en->valueint == 0 ? 0 : cmd::Stored(enable.Id(col));
            }
        }
        cJSON* ip = members::Take(value, ip_row);
        if (ip && cmd::StoreMember(value, ip_row, col)) {
            // Compared before the copy below, which would make both texts equal and hide the
            // change.
            if (std::strcmp(ip->valuestring, viParam.szAuMcastIp) != 0)
                Amcast_ship = true;
            CopyText(viParam.szAuMcastIp, cmd::StoredText(ip_row.Id(col)).c_str());
        }
        if (cmd::StoreMember(value, port, col))
            viParam.s32AuMcastPort = cmd::Stored(port.Id(col));
    }
    cmd::Save();
    AckOk();
    return true;
}

bool CommandMap::AuReadBackHandler(cJSON* value) {
    const members::Command& rows = cmd::Rows("AudioReadBack");
    // The four members are independent: a running value is refreshed from the store only when its
    // own member was stored, so a message may carry any subset.
    if (cmd::StoreMember(value, members::Row(rows, "rback_enable"), 0))
        viParam.s32RBackEnable = cmd::Stored(Cfg::kChn0_A_RBackEnable);
    if (cmd::StoreMember(value, members::Row(rows, "rback_ip"), 0))
        CopyText(viParam.szRBackIp, cmd::StoredText(Cfg::kChn0_A_RBackIp).c_str());
    if (cmd::StoreMember(value, members::Row(rows, "rback_port"), 0))
        viParam.s32RBackPort = cmd::Stored(Cfg::kChn0_A_RBackPort);
    if (cmd::StoreMember(value, members::Row(rows, "reply_time"), 0))
        viParam.s32RBackFreq = cmd::Stored(Cfg::kChn0_A_RBackFreq);
    cmd::Save();
    AckOk();
    return true;
}

}  // namespace capnode
