// Network, basic, advanced and frame-sync commands of CommandMap ("setNet",
// "setBasicConfig", "setHardwareName", "setAdvancedConfig", "setPacer").
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <cstring>

#include "commandmap.h"
#include "commandmap_util.h"
#include "settings_rules.h"
#include "common.h"
#include "elog.h"
#include "global.h"
#include "himpp_master.h"
#include "mpp_common.h"
#include "signalsource.h"
#include "singleton.h"
#include "software_config.h"

using namespace cmdjson;
typedef SoftwareConfig SC;

namespace {

const unsigned kVoTthReg = 0x1302C01C;  // output threshold register, bits 0..12

// Any number: no bound of its own.
constexpr double kAny = std::numeric_limits<double>::infinity();

// Writes the text and a newline to the file; false when it cannot be opened.
bool WriteLine(const char* path, const char* text) {
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return false;
    std::fputs(text, f);
    std::fputs("\n", f);
    std::fflush(f);
    std::fclose(f);
    return true;
}

}  // namespace

bool CommandMap::SetNetHandler(cJSON* value) {
    if (!cJSON_IsArray(value)) {
        Refuse("set net->Value Invalid format");
        Ack();
        return false;
    }
    cJSON* child = nullptr;
    for (child = value->child; child != nullptr; child = child->next) {
        cJSON* name = Text(child, "name");
        int base = -1;
        if (name != nullptr && std::strcmp(name->valuestring, "eth0") == 0) base = SC::kEth0Ip;
        if (name != nullptr && std::strcmp(name->valuestring, "eth1") == 0) base = SC::kEth1Ip;
        if (base < 0) {
            Refuse("set net->name Invalid format");
            continue;
        }
        static const char* const kMembers[] = {"ip", "mask", "gateway", "dns", "mac"};
        for (int i = 0; i < 5; ++i) {
            if (cJSON* t = TextOf(child, kMembers[i])) Store(base + i, t->valuestring, nullptr);
        }
        if (cJSON* speed = NumberOf(child, "speed")) {
            // ethtool -s ethN autoneg off speed <n>, each value an argument of its own.
            RunProgram({"ethtool", "-s", name->valuestring, "autoneg", "off", "speed", num2str(Int(speed))});
        }
    }
    Save();
    Ack();
    return true;
}

bool CommandMap::SetBasicConfigHandler(cJSON* value) {
    if (!ObjectValue(value, m_function)) {
        Ack();
        return false;
    }
    if (cJSON* m = Member(value, "locked")) {
        if (cJSON_IsBool(m))
            Pipeline().gCmdLock = cJSON_IsTrue(m) ? 120 : 0;
        else
            Refuse("sys->locked Invalid format");
    }
    if (cJSON* m = Member(value, "media_save")) {
        if (cJSON_IsTrue(m))
            SaveCommand();
        else
            Refuse("sys->media_save Invalid format");
    }
    if (cJSON* m = Member(value, "lighten_screen")) {
        if (cJSON_IsBool(m))
            Pipeline().gbBk_on = cJSON_IsTrue(m);
        else
            Refuse("sys->lighten_screen Invalid format");
    }
    if (cJSON* m = Member(value, "meidaconfig_autosave")) {
        if (cJSON_IsBool(m))
            setAutoSave(cJSON_IsTrue(m));
        else
            Refuse("sys->meidaconfig_autosave Invalid format");
    }
    if (cJSON* m = TextOf(value, "node_name")) {
        WriteLine("/data/node_name", m->valuestring);
        Store(SC::kNodeName, m->valuestring, nullptr);
        Save(true);
    }
    if (cJSON* m = TextOf(value, "bottom_pic")) {
        if (access(m->valuestring, R_OK | W_OK) != 0) {
            // The members before it stay applied.
            Refuse(std::string(m->valuestring) + " is not found!");
            Ack();
            return false;
        }
        // Only a picture is shown: a device, a pipe or any other file is
        // refused with the same answer as a missing one, so that the answer
        // tells a sender nothing of the files the node holds.
        if (!LooksLikeJpegFile(m->valuestring)) {
            Refuse(std::string(m->valuestring) + " is not a JPEG picture: refused");
            Ack();
            return false;
        }
        hiRECT_S rect = {0, 0, Pipeline().gVoSize.u32Width, Pipeline().gVoSize.u32Height};
        Singleton<HimppMaster>::getInstance()->ShowJpeg(Settings().gVoChnMax, m->valuestring, rect, 1);
    }
    Ack();
    return true;
}

bool CommandMap::SetHardwareNameHandler(cJSON* value) {
    cJSON* name = Text(value, "hardware_name");
    if (name == nullptr) {
        if (ObjectValue(value, m_function)) Refuse(m_function + "->hardware_name Invalid format");
        Ack();
        return false;
    }
    if (!IsOneLine(name->valuestring)) {
        // The file is one line.
        Refuse(m_function + "->hardware_name with a line break refused");
        Ack();
        return false;
    }
    if (!WriteLine("/version/hardware_name", name->valuestring)) {
        elog_e(kCmdTag, "/version/hardware_name cannot be written");
        return false;
    }
    Ack();
    return true;
}

void CommandMap::CloseSignalStreams() {
    for (auto& entry : m_signalMap) {
        entry.second->CloseNetStream("");
        entry.second->m_url.clear();
    }
}

namespace {

// A number of 0 or more (at most the rule of the setting, where it has one)
// stored under id; the value, or -1 when ignored (below 0) or refused
// (above the rule).
int StoreNonNegative(cJSON* value, const char* member, int id) {
    int lo = 0, hi = 0;
    cJSON* n = avnode::SettingRange(id, &lo, &hi) ? NumberFrom(value, member, 0, hi) : NumberFrom(value, member, 0, kAny);
    if (n == nullptr) return -1;
    Store(id, Int(n), nullptr);
    return Int(n);
}

// A bool stored as "1" / "0"; -1 when absent or of another type.
int StoreFlag(cJSON* value, const char* member, int id) {
    cJSON* b = BoolOf(value, member);
    if (b == nullptr) return -1;
    Store(id, cJSON_IsTrue(b) ? "1" : "0", nullptr);
    return cJSON_IsTrue(b) ? 1 : 0;
}

// A number of any value stored under id; true when given.
bool StoreNumber(cJSON* value, const char* member, int id, int& out) {
    cJSON* n = NumberIn(value, member, -kAny, kAny);
    if (n == nullptr) return false;
    out = Int(n);
    Store(id, out, nullptr);
    return true;
}

// The node's modes: frame-sync compensation, encoder, USB camera, EDID,
// boot logo, title text and the console mode (only on a 1080p or 2160p
// output).
void ApplyModeMembers(cJSON* value) {
    int v;
    // The display counts its delay within the 60 frames of a second.
    if ((v = StoreNonNegative(value, "sync_compensation", SC::kSysSyncCompensation)) >= 0)
        Settings().gSyncCompensation = v;
    if ((v = StoreFlag(value, "en_encode", SC::kEnEncode)) >= 0) Settings().gbEnEncodeMode = v;
    if ((v = StoreFlag(value, "en_uvc", SC::kUVC_En)) >= 0) Settings().gbEnUVCMode = v;
    StoreNonNegative(value, "edid", SC::kEdid);
    StoreFlag(value, "en_boot_logo", SC::kEnBootLogo);
    StoreFlag(value, "en_title_osd", SC::kEnTitleOSD);
    if (cJSON* m = BoolOf(value, "en_kvm_osd")) {
        const bool big = (Pipeline().gVoSize.u32Width == 1920 && Pipeline().gVoSize.u32Height == 1080) ||
                         (Pipeline().gVoSize.u32Width == 3840 && Pipeline().gVoSize.u32Height == 2160);
        const bool on = cJSON_IsTrue(m) && big;
        Settings().gbEnKvmMode = on ? 1 : 0;
        Store(SC::kEnKvmOSD, on ? "1" : "0", nullptr);
    }
}

// Loop-out of the local input: stored, then started over the whole output
// or stopped.
void ApplyLoopOut(cJSON* value) {
    const int v = StoreFlag(value, "loop_out", SC::kEnLoopOut);
    if (v < 0) return;
    std::shared_ptr<HimppMaster> hm = Singleton<HimppMaster>::getInstance();
    if (v == 1) {
        hiRECT_S rect = {0, 0, Pipeline().gVoSize.u32Width, Pipeline().gVoSize.u32Height};
        if (hm->StartViVoLoopOut(1, 4, rect, 1) != 0) elog_e(kCmdTag, "HimppMaster::StartViVoLoopOut() failed");
    } else if (hm->StopViVoLoopOut(1, 4, 1) != 0) {
        elog_e(kCmdTag, "HimppMaster::StopViVoLoopOut() failed");
    }
}

// The subtitle size limit: the height rounded down to a multiple of 4 and
// the width it allows, both within 1..20000, or refused.
void ApplySubtitleMaxHeight(cJSON* value) {
    cJSON* m = NumberOf(value, "subtitle_max_height");
    if (m == nullptr) return;
    const int h = Int(m) & ~3;
    int w = 0;
    if (h >= 1 && h <= 20000) w = (6000000 / h) & ~15;
    if (h >= 1 && h <= 20000 && w >= 1 && w <= 20000) {
        Store(SC::kOsdMaxWidth, w, nullptr);
        Store(SC::kOsdMaxHeight, h, nullptr);
    } else {
        Refuse("set sys->subtitle_max_height set failed");
    }
}

// The output threshold register: the field has 13 bits, start-up masks the
// stored value, so the write does too.
void WriteVoThreshold(cJSON* value) {
    cJSON* m = NumberFor(value, "vo_tth", SC::kVoTth);
    if (m == nullptr) return;
    HI_U32 old = 0;
    SAMPLE_SYS_GetReg(kVoTthReg, &old);
    elog_d(kCmdTag, "---------------------------votth old value: %x\n", old);
    HI_U32 next = (old & ~0x1FFFu) | (static_cast<HI_U32>(Int(m)) & 0x1FFFu);
    SAMPLE_SYS_SetReg(kVoTthReg, next);
    elog_d(kCmdTag, "---------------------------votth new value: %x\n", next);
    Store(SC::kVoTth, Int(m), nullptr);
}

// IGMP, subtitle limit, debug level (the windows are handed to the display
// again), background colour, rotation, lock counts, Ethernet options and the
// output threshold register.
void ApplyOutputMembers(cJSON* value, HandOffFlag& windows_changed) {
    int v;
    if (StoreNumber(value, "igmp_send_interval", SC::kIgmpSendInterval, v)) Settings().gIgmpSendINVL = v;
    if ((v = StoreFlag(value, "igmp_reply", SC::kIgmpReply)) >= 0) Settings().gbIgmpReply = v;
    ApplySubtitleMaxHeight(value);
    if (StoreNumber(value, "osd_debug", SC::kOsdDebug, v)) {
        Pipeline().gDebugLevel = v;
        windows_changed = true;
    }
    if (cJSON* m = TextOf(value, "background_color")) Store(SC::kVoBackGround, m->valuestring, nullptr);
    StoreNumber(value, "video_rotate", SC::kSysRotate, v);
    StoreNonNegative(value, "sync_cntdown", SC::kSyncCntDown);
    StoreNonNegative(value, "base_lockedframe", SC::kBaseLockedFrame);
    if (cJSON* m = TextOf(value, "eth_user")) Store(SC::kSysEthUser, m->valuestring, nullptr);
    StoreFlag(value, "fix_mac", SC::kSysFixMac);
    WriteVoThreshold(value);
}

// The media control protocol, "json" or "pelox" in any letter case.
void ApplyMediaCtrlProtocol(cJSON* value) {
    cJSON* m = TextOf(value, "media_ctrl_protocol");
    if (m == nullptr) return;
    if (strcasecmp(m->valuestring, "json") == 0)
        Store(SC::kMCtrlProtocol, "json", nullptr);
    else if (strcasecmp(m->valuestring, "pelox") == 0)
        Store(SC::kMCtrlProtocol, "pelox", nullptr);
    else
        Refuse("set sys->media_ctrl_protocol Invalid format");
}

// The no-signal and no-input colours, "#RRGGBB" texts.
void ApplySignalColours(cJSON* value) {
    struct Colour {
        const char* member;
        int id;
        const char* invalid;
    };
    static const Colour kColours[] = {
        {"nosignal_color", SC::kNoSignalColor, "set sys->nosignal_color Invalid format"},
        {"noinput_color", SC::kNoInputColor, "set sys->noinput_color Invalid format"},
    };
    for (const Colour& c : kColours) {
        if (cJSON* m = TextOf(value, c.member)) {
            std::string colour;
            if (HashColour(m->valuestring, colour))
                Store(c.id, colour, nullptr);
            else
                Refuse(c.invalid);
        }
    }
}

// RTSP credentials; the extender service's address and port and its switch,
// each stored only when it changes.
void ApplyRtspAndExtender(cJSON* value) {
    cJSON* m;
    if ((m = NumberOf(value, "rtsp_encrypt"))) {
        Settings().gbRtspPWEnable = Int(m) == 1 ? 1 : 0;
        Store(SC::kRtspPWEnable, Settings().gbRtspPWEnable ? "1" : "0", nullptr);
    }
    if ((m = TextOf(value, "rtsp_user"))) Store(SC::kRtspUser, m->valuestring, nullptr);
    if ((m = TextOf(value, "rtsp_passwd"))) Store(SC::kRtspPasswd, m->valuestring, nullptr);
    if ((m = TextOf(value, "server_ip")) && Extender().ast_server_ip != m->valuestring) {
        Extender().ast_server_ip = m->valuestring;
        Store(SC::kASPSvIp, m->valuestring, nullptr);
    }
    if ((m = NumberFor(value, "server_port", SC::kASPSvPort)) && Extender().ast_server_port != Int(m)) {
        Extender().ast_server_port = Int(m);
        Store(SC::kASPSvPort, Int(m), nullptr);
    }
    if ((m = NumberOf(value, "en_sdvoe")) && (Int(m) != 0) != Extender().gEnableSdvoe) {
        Extender().gEnableSdvoe = Int(m) != 0;
        Store(SC::kSdvoeEnable, Int(m), nullptr);
    }
}

// The TFTP server of the program's directory, started or stopped.
void SwitchTftpServer(cJSON* value) {
    cJSON* m = BoolOf(value, "tftpd");
    if (m == nullptr) return;
    if (cJSON_IsTrue(m))
        RunProgram({"udpsvd", "-vE", "0", "69", "tftpd", "-c", CurrentDir()}, true);
    else
        RunProgram({"killall", "-9", "udpsvd"});
}

}  // namespace

void CommandMap::ReplayMediaState(cJSON* value) {
    cJSON* m = Member(value, "reload");
    if (m == nullptr) return;
    if (!cJSON_IsTrue(m)) {
        Refuse("set sys->reload Invalid format");
        return;
    }
    // The replay runs the saved commands through the same envelope; this
    // message's Type and Function are in force again afterwards.
    const std::string type = m_type, function = m_function;
    // A change the auto-save has not written yet is written first: the
    // replay reads the file, and a stale one would undo it.
    if (m_mediaSave->unsaved.load()) m_mediaSave->SaveJson();
    LoadInitialMediaJson();
    m_type = type;
    m_function = function;
}

bool CommandMap::RestartRequested(cJSON* value) {
    cJSON* m;
    if ((m = Member(value, "safe_restart"))) {
        if (cJSON_IsTrue(m)) {
            CloseSignalStreams();
            b_quit_ = true;
            return true;
        }
        Refuse("set sys->safe_restart Invalid format");
    }
    if ((m = Member(value, "force_restart"))) {
        if (cJSON_IsTrue(m)) {
            RunProgram({"sync"});
            RunProgram({"sync"});
            RunProgram({"reboot", "-f"});
            return true;
        }
        Refuse("set sys->force_restart Invalid format");
    }
    return false;
}

void CommandMap::DeleteMediaState(cJSON* value) {
    cJSON* m = Member(value, "delete_media_config");
    if (m == nullptr) return;
    if (cJSON_IsTrue(m)) {
        unlink(m_mediaJsonPath);  // the path held by the command map, no text of the message
        m_mediaSave->ClearDocument();
    } else {
        Refuse("delete media config Invalid format");
    }
}

bool CommandMap::SetAdvancedConfigHandler(cJSON* value) {
    if (!ObjectValue(value, m_function)) {
        Ack();
        return false;
    }
    ApplyModeMembers(value);
    ApplyLoopOut(value);
    ApplyOutputMembers(value, b_wnd_changed_);
    ReplayMediaState(value);
    // A restart ends the message: nothing after it is handled, saved or
    // answered.
    if (RestartRequested(value)) return true;
    DeleteMediaState(value);
    ApplyMediaCtrlProtocol(value);
    if (cJSON* m = NumberFor(value, "mlt_ttl", SC::kSysTTL)) Store(SC::kSysTTL, Int(m), nullptr);
    ApplySignalColours(value);
    ApplyRtspAndExtender(value);
    SwitchTftpServer(value);
    Save();
    Ack();
    return true;
}

bool CommandMap::SetPacerHandler(cJSON* value) {
    if (!ObjectValue(value, m_function)) {
        Ack();
        return false;
    }
    bool changed = false;
    auto put = [&changed](int id, const std::string& text) {
        if (Stored(id) != text) changed = true;
        Store(id, text, nullptr);
    };
    cJSON* m;
    if ((m = BoolOf(value, "auto"))) put(SC::kTickAuto, cJSON_IsTrue(m) ? "1" : "0");
    if ((m = TextOf(value, "module"))) {
        if (std::strcmp(m->valuestring, "master") == 0 || std::strcmp(m->valuestring, "slave") == 0)
            put(SC::kTickModule, m->valuestring);
        else
            Refuse("pacer->module Invalid format");
    }
    struct Ranged {
        const char* member;
        int id, lo, hi;
        const char* invalid;
    };
    static const Ranged kRate = {"rate", SC::kTickRate, 1, 1023, "pacer->rate Invalid format"};
    static const Ranged kOffset = {"offset", SC::kTickOffset, -899, 899, "pacer->offset Invalid format"};
    static const Ranged kDelay = {"master_delay", SC::kTickMDelay, -1, 16699, "pacer->master_delay Invalid format"};
    auto ranged = [&](const Ranged& r) {
        cJSON* n = NumberOf(value, r.member);
        if (n == nullptr) return;
        if (Int(n) < r.lo || Int(n) > r.hi) {
            Refuse(r.invalid);
            return;
        }
        put(r.id, num2str(Int(n)));
    };
    ranged(kRate);
    if ((m = BoolOf(value, "fine"))) put(SC::kTickFine, cJSON_IsTrue(m) ? "1" : "0");
    ranged(kOffset);
    ranged(kDelay);
    if ((m = TextOf(value, "master_ip"))) put(SC::kTickServerIp, m->valuestring);
    // A port, or -1: no fixed master.
    if ((m = NumberOf(value, "master_port"))) {
        if (m->valuedouble == -1 || (m->valuedouble >= 1 && m->valuedouble <= kMaxPort))
            put(SC::kTickServerPort, num2str(Int(m)));
        else
            Refuse("pacer->master_port Invalid format");
    }
    Save();
    // The outside launcher starts pacer again with the new settings.
    if (changed) RunProgram({"killall", "pacer"});
    Pipeline().gb_master = Stored(SC::kTickModule) == "master";
    Ack();
    return true;
}
