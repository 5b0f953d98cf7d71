// Diagnostic replies ("getLog", "getSystemMsg", "getShellMsg") and the
// maintenance commands ("setLogConfig", "operateReg", "setGpioReg",
// "removeFile") of CommandMap.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "commandmap.h"
#include "commandmap_util.h"
#include "common.h"
#include "elog.h"
#include "global.h"
#include "hi35xx_comm_fun.h"
#include "mpp_common.h"
#include "reply_peer.h"
#include "udpsocket.h"

using namespace cmdjson;

namespace {

// A reply target text: "echo" (the sender of the message) or "ip@port".
bool ParseTarget(const cJSON* target, std::string& ip, int& port) {
    // If no sender is recorded, the address is empty or the port 0, and the range check below
    // refuses the target.
    if (std::strcmp(target->valuestring, "echo") == 0) {
        ip = ControlPeer().gClientIP;
        port = ControlPeer().gClientPort;
    } else {
        std::vector<std::string> parts;
        SplitString(target->valuestring, parts, "@");
        // "ip@9000" gives two parts; a text without "@", or with a second one, is refused.
        if (parts.size() != 2) return false;
        ip = parts[0];
        port = str2int(parts[1]);
    }
    // SendDatagram casts the port to unsigned, so negative and oversized numbers have to stop
    // here.
    if (ip.empty() || port < 1 || port > 65535) return false;
    // Applies to "echo" as well as to a written address.
    if (ReplyTargetAllowed(ip, port)) return true;
    elog_e(kCmdTag, "reply to %s:%d refused: neither the sender nor on the node's networks", ip.c_str(), port);
    return false;
}

// Each reply has its own socket, deleted before the result is judged so that both ways out release
// it. The whole text goes out as one datagram, so the UDP size limit bounds what can be sent.
bool SendDatagram(const cJSON* target, const std::string& text) {
    if (!cJSON_IsString(target) || target->valuestring == nullptr) {
        elog_e(kCmdTag, "get json Invalid format");
        return false;
    }
    std::string ip;
    int port = 0;
    if (!ParseTarget(target, ip, port)) return false;
    UDPSocket* sock = new UDPSocket();
    sock->CreateUDPClient(ip.c_str(), static_cast<unsigned>(port), true, false);
    int sent = sock->SendTo(text.data(), static_cast<long>(text.size()));
    delete sock;
    // Both callers put a section line first, so the text is never empty and a result below 1 can
    // only mean failure.
    if (sent < 1) {
        elog_e(kCmdTag, "udp sendto failed!");
        return false;
    }
    return true;
}

std::string Shell(const std::string& cmd) {
    std::string out;
    LinuxShell(cmd, out);
    return out;
}

// The text between the end of `from` (its first occurrence) and the first
// `to` after it (the end of the text when `to` is empty or missing);
// "<null>" when `from` is missing.
std::string Between(const std::string& text, const std::string& from, const std::string& to, size_t skip = 0) {
    size_t a = text.find(from);
    if (a == std::string::npos) return "<null>";
    // A skip other than 0 replaces the length of `from`. "Hisilicon" has 9 characters, so a skip
    // of 10 also passes the character after it: "Hisilicon v600)" gives "v600".
    a += skip != 0 ? skip : from.size();
    // A skip can reach past the end, where substr would throw. Exactly at the end is allowed and
    // gives an empty text.
    if (a > text.size()) return "<null>";
    size_t b = to.empty() ? std::string::npos : text.find(to, a);
    return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// The summary of "get_sys_info", one line per entry.
std::string SystemSummary() {
    std::string s;
    // The first awk joins the first field of each line without breaks, the second takes what
    // follows the colon. In the usual iostat layout, "avg-cpu:" followed by a line starting with
    // 5.00 gives 5.00, the user share.
    s += "CPU: " + Shell("iostat -c | awk '{printf $1}' | awk -F: '{print $2}'") + "%\n";
    // Splits the seconds by division and remainder: 93784 gives "1d.2h:3m:4s".
    s += "Runing time: " +
         Shell("cat /proc/uptime | awk '{t=int($1); printf \"%dd.%dh:%dm:%ds\", t/86400, (t%86400)/3600, "
               "(t%3600)/60, t%60}'") +
         "\n";
    // The second number of /proc/uptime is idle time summed over the cores, so it is divided by
    // the core count too. With 1000 s up, 3000 s idle and 4 cores, the result is 75.
    int cpus = str2int(Shell("cat /proc/cpuinfo  | grep processor | wc -l"));
    // Keeps the awk division below from dividing by zero when the count cannot be read.
    if (cpus < 1) cpus = 1;
    s += "Iidleness: " + Shell("cat /proc/uptime | awk '{print $2/$1/" + num2str(cpus) + "*100}'") + "%\n";

    std::string cmdline = ReadSthFile("/proc/cmdline", true);
    s += "OS Mem: " + Between(cmdline, "mem=", " ") + "\n";
    s += "Memory Status: " + Shell("free -m | grep Mem | awk '{print \"total \"$2\"M | used \"$3\"M | free \"$4\"M\"}'") +
         "\n";
    std::string rootfs = "<null>";
    size_t r = cmdline.find("(rootfs)");
    if (r != std::string::npos) {
        // Walks back from "(rootfs)" to the separator before it: "4M(kernel),32M(rootfs)" gives
        // "32M". Without a comma the last colon is the start, and without either the text is taken
        // from its beginning.
        size_t comma = cmdline.rfind(',', r);
        size_t start = comma == std::string::npos ? cmdline.rfind(':', r) : comma;
        rootfs = cmdline.substr(start == std::string::npos ? 0 : start + 1,
                                r - (start == std::string::npos ? 0 : start + 1));
    }
    s += "Flash Size: rootfs " + rootfs + " | " + Shell("df -h | grep root | awk '{print \"total \"$2\" | used \"$5}'") +
         "\n";
    // With no end mark, everything after "ver=" to the end of the command line is shown.
    s += "U-Boot Version: " + Between(cmdline, "ver=", "") + "\n";
    std::string version = ReadSthFile("/proc/version", true);
    size_t hash = version.find('#');
    // Starts at the "#" of the kernel's build number and takes the rest of the text.
    s += "Kernel Version: " + (hash == std::string::npos ? std::string("<null>") : version.substr(hash)) + "\n";
    s += "Compiler Version: " + Between(version, "Hisilicon", ")", 10) + "\n";
    s += "Software Version: " + Between(ReadSthFile("/version/version", true), "\"software_version\": \"", "\",") +
         "\n";
    s += "UUID: " + ReadSthFile("/uuid/uuid", true) + "\n";
    return s;
}

// The fixed diagnostic commands of "getShellMsg" (name -> command line).
struct ShellEntry {
    // Compared with the request as a whole, while only the fixed line is run, so no text of a
    // request becomes part of a command line.
    const char* name;
    const char* line;
};
const ShellEntry kShellTable[] = {
    {"free", "free -m"},
    {"df", "df -h"},
    {"ps", "ps"},
    {"uptime", "cat /proc/uptime"},
    {"meminfo", "cat /proc/meminfo"},
    {"cpuinfo", "cat /proc/cpuinfo"},
    {"iostat", "iostat -c"},
    {"ifconfig", "ifconfig"},
    {"route", "route -n"},
    {"media-mem", "cat /proc/media-mem"},
};

// One pin-mux entry: offset of the pin's mux register in 0x120F0000 and
// the value that selects its GPIO function (offset 0: not written).
struct MuxEntry {
    unsigned offset;
    unsigned value;
};
// Indexed by group * 8 + pin, one row per group. gpio5_3 is entry 43, {0x0A8, 1}. Rows must keep
// their order and their 8 entries, or later pins would get another pin's register.
const MuxEntry g_muxctrl_reg[25 * 8] = {
    {0x1D4, 0}, {0x1D8, 0}, {0x1DC, 0}, {0x1E0, 0}, {0x1E4, 0}, {0x1E8, 0}, {0x1EC, 0}, {0x1F0, 0},  // 0
    {0x004, 1}, {0x008, 1}, {0x00C, 1}, {0x010, 1}, {0x014, 1}, {0x018, 1}, {0x01C, 1}, {0x020, 1},  // 1
    {0x028, 1}, {0x02C, 1}, {0x030, 1}, {0x034, 1}, {0x038, 1}, {0x03C, 1}, {0x040, 1}, {0x044, 1},  // 2
    {0x050, 1}, {0x054, 1}, {0x058, 1}, {0x05C, 1}, {0x060, 1}, {0x064, 1}, {0x068, 1}, {0x06C, 1},  // 3
    {0x074, 1}, {0x078, 1}, {0x07C, 1}, {0x080, 1}, {0x084, 1}, {0x088, 1}, {0x08C, 1}, {0x090, 1},  // 4
    {0x09C, 1}, {0x0A0, 1}, {0x0A4, 1}, {0x0A8, 1}, {0x0AC, 1}, {0x0B0, 1}, {0x0B4, 1}, {0x0B8, 1},  // 5
    {0x0C0, 1}, {0x0C4, 1}, {0x0C8, 1}, {0x0CC, 1}, {0x0D0, 1}, {0x0D4, 1}, {0x0D8, 1}, {0x0DC, 1},  // 6
    {0x0E8, 1}, {0x0EC, 1}, {0x0F0, 1}, {0x0F4, 1}, {0x0F8, 1}, {0x0FC, 1}, {0x100, 1}, {0x104, 1},  // 7
    {0x10C, 1}, {0x110, 1}, {0x114, 1}, {0x118, 1}, {0x11C, 1}, {0x120, 1}, {0x124, 1}, {0x128, 1},  // 8
    {0x158, 0}, {0x15C, 0}, {0x160, 0}, {0x164, 0}, {0x168, 0}, {0x16C, 0}, {0x170, 0}, {0x174, 0},  // 9
    {0x178, 0}, {0x17C, 0}, {0x180, 0}, {0x184, 0}, {0x188, 0}, {0x18C, 0}, {0x190, 0}, {0x194, 0},  // 10
    {0x130, 0}, {0x134, 0}, {0x138, 0}, {0x13C, 0}, {0x140, 0}, {0x144, 0}, {0x148, 0}, {0x14C, 3},  // 11
    {0x1B4, 0}, {0x0E0, 0}, {0x0E4, 1}, {0x1B8, 0}, {0x1BC, 0}, {0x198, 0}, {0x19C, 0}, {0x1A0, 0},  // 12
    {0x148, 0}, {0x14C, 3}, {0x150, 0}, {0x2C0, 0}, {0x2C4, 0}, {0x2C8, 0}, {0x2CC, 0}, {0x1F4, 0},  // 13
    {0x2D4, 0}, {0x2D8, 0}, {0x2DC, 0}, {0x2E0, 0}, {0x2E4, 0}, {0x2E8, 0}, {0x2EC, 0}, {0x2F0, 0},  // 14
    {0x2F4, 0}, {0x2F8, 0}, {0x2FC, 0}, {0x300, 0}, {0x1C0, 1}, {0x1C4, 1}, {0x1C8, 1}, {0x108, 1},  // 15
    {0x220, 0}, {0x224, 0}, {0x228, 0}, {0x22C, 0}, {0x230, 0}, {0x234, 0}, {0x238, 0}, {0x23C, 0},  // 16
    {0x240, 0}, {0x244, 0}, {0x248, 0}, {0x24C, 0}, {0x250, 0}, {0x254, 0}, {0x258, 0}, {0x25C, 0},  // 17
    {0x1F8, 2}, {0x1FC, 2}, {0x200, 0}, {0x204, 0}, {0x208, 0}, {0x20C, 0}, {0x210, 0}, {0x214, 0},  // 18
    {0x274, 1}, {0x278, 1}, {0x280, 1}, {0x284, 1}, {0x288, 1}, {0x28C, 1}, {0x1CC, 0}, {0x1D0, 0},  // 19
    {0x000, 0}, {0x000, 0}, {0x000, 0}, {0x000, 0}, {0x000, 0}, {0x270, 0}, {0x12C, 0}, {0x154, 0},  // 20
    {0x000, 1}, {0x024, 1}, {0x048, 0}, {0x04C, 1}, {0x070, 1}, {0x094, 0}, {0x098, 1}, {0x0BC, 1},  // 21
    {0x290, 0}, {0x294, 0}, {0x298, 0}, {0x29C, 0}, {0x2A0, 0}, {0x2A4, 0}, {0x2A8, 0}, {0x2AC, 0},  // 22
    {0x2D0, 0}, {0x2B0, 0}, {0x2B4, 0}, {0x2B8, 0}, {0x2BC, 0}, {0x26C, 0}, {0x218, 0}, {0x21C, 0},  // 23
    {0x1A4, 0}, {0x1A8, 0}, {0x260, 0}, {0x264, 0}, {0x268, 0}, {0x27C, 1}, {0x000, 0}, {0x000, 0},  // 24
};

// The low 16 bits are zero, so OR with an offset of up to 16 bits equals adding it.
const unsigned kMuxBase = 0x120F0000;

// The groups lie 0x10000 apart: group 5 gives 0x121A0000. There is no range check here; the caller
// has limited the group to 0 to 24.
unsigned GpioBase(int group) { return 0x12150000u + static_cast<unsigned>(group) * 0x10000u; }

// Bare names that RemoveFileHandler places under /data.
const char* const kRemovable[] = {"media.json", "software.ini", "net.ini", "node_name", "remserial.ini", "venc.ini"};

}  // namespace

// ---- diagnostic replies ----

bool CommandMap::SendFileMsg(cJSON* target, const char* path, const char* section) {
    std::string text = std::string(section) + "\n";
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened still yields a reply, with "null" as its body, so the result
    // tells only whether the datagram went out.
    if (!in) {
        text += "null\n";
    } else {
        // Read to the end rather than by size, since files under /proc commonly report a size of
        // 0.
        std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        text += body;
        // The [software] section also carries the input's current width, height and rate, which
        // come from memory and not from the file. They are left out when the file is empty.
        if (!body.empty() && std::strcmp(section, "[software]") == 0) {
            text += "kChn0_VI_W=" + num2str(InputTiming().now_w) + "\n";
            text += "kChn0_VI_H=" + num2str(InputTiming().now_h) + "\n";
            text += "kChn0_SrcFrmRate=" + num2str(InputTiming().now_f) + "\n";
        }
    }
    return SendDatagram(target, text);
}

bool CommandMap::SendStringMsg(cJSON* target, std::string text, const char* section) {
    // An empty text is sent as "null", whereas SendFileMsg sends an empty file as its section line
    // alone.
    return SendDatagram(target, std::string(section) + "\n" + (text.empty() ? std::string("null\n") : text));
}

bool CommandMap::GetLogHandler(cJSON* value) {
    // One command may ask for several items: the member's name picks the row and its value is the
    // reply target. Replies go out in table order, one datagram each, whatever the order in the
    // request.
    struct Item {
        const char* member;
        const char* source;  // file path, or the command line of a script
        // Set, the source is run as a command line and its output sent; clear, it is opened as a
        // file.
        bool script;
        const char* section;
        const char* failure;
    };
    static const Item kItems[] = {
        {"get_elog", "./log/*", false, "[elog]", "GetElogHandler() failed!"},
        {"get_sys_log", "/proc/umap/sys", false, "[sys_log]", "GetSysLogHandler() failed!"},
        {"get_vdec_log", "/proc/umap/vdec", false, "[vdec_log]", "GetVdecLogHandler() failed!"},
        {"get_vo_log", "/proc/umap/vo", false, "[vo_log]", "GetVoLogHandler() failed!"},
        {"get_venc_log", "/proc/umap/venc", false, "[venc_log]", "GetVencLogHandler() failed!"},
        {"get_vi_log", "/proc/umap/vi", false, "[vi_log]", "GetViLogHandler() failed!"},
        {"get_vpss_log", "/proc/umap/vpss", false, "[vpss_log]", "GetVpssLogHandler() failed!"},
        {"get_hdmi_log", "/proc/umap/hdmi0", false, "[hdmi_log]", "GetHdmiLogHandler() failed!"},
        {"get_ao_log", "/proc/umap/ao", false, "[ao_log]", "GetAoLogHandler() failed!"},
        {"get_ai_log", "/proc/umap/ai", false, "[ai_log]", "GetAiLogHandler() failed!"},
        {"get_bus_input", "/proc/bus/input/devices", false, "[bus_input]", "GetSysMsgHandler() failed!"},
        {"get_upgrade_log", "/tmp/upgrade.tmp", false, "[upgrade_log]", "GetSysMsgHandler() failed!"},
        {"get_bin_log", "/data/log/bin_up.log", false, "[bin_log]", "GetSysMsgHandler() failed!"},
        {"get_patch_log", "/data/log/patch_up.log", false, "[patch_log]", "GetSysMsgHandler() failed!"},
        {"get_debug_log", "/data/log/abnormal_long.log", false, "[debug_log]", "GetSysMsgHandler() failed!"},
        {"get_media-mem", "/proc/media-mem", false, "[media-mem]", "GetSysMsgHandler() failed!"},
        {"get_hardware_info", "/version/hardware_info", false, "[hardware_info]", "GetSysMsgHandler() failed!"},
        {"get_sys_msg", "sh /home/public/sysmonitor.sh", true, "[sys_msg]", "GetSysMsgHandler() failed!"},
        {"get_home_file", "sh /home/public/readFileInfo.sh /home", true, "[file_info]", "GetSysMsgHandler() failed!"},
        {"get_curr_file", "sh /home/public/readFileInfo.sh $PWD", true, "[file_info]", "GetSysMsgHandler() failed!"},
        {"get_public_file", "sh /home/public/readFileInfo.sh /home/public", true, "[file_info]",
         "GetSysMsgHandler() failed!"},
    };
    ObjectValue(value, m_function);  // no error answer: logged only
    for (const Item& item : kItems) {
        cJSON* target = Member(value, item.member);
        if (target == nullptr) continue;
        bool ok = item.script ? SendStringMsg(target, Shell(item.source), item.section)
                              : SendFileMsg(target, item.source, item.section);
        // A failed item is only logged, and the rest are still tried.
        if (!ok) elog_e(kCmdTag, "%s", item.failure);
    }
    return true;
}

bool CommandMap::GetMsgHandler(cJSON* value) {
    struct Item {
        const char* member;
        // Null for the texts that are built in memory instead of read.
        const char* path;
        const char* section;
        const char* failure;
    };
    // Read on each call, which is why the table below is not static: its media row depends on the
    // protocol.
    const bool pelox = Settings().gMCtrllProtocol == 1;
    const Item kItems[] = {
        {"get_version", "/version/version", "[version]", "get version failed!"},
        {"get_hardware_info", "/version/hardware_info", "[hardware_info]", "get hardware_info failed!"},
        {"get_uuid", "/uuid/uuid", "[uuid]", "get uuid failed!"},
        {"get_hdmi_state", nullptr, "[get_hdmi_state]", "get get_hdmi_state failed!"},
        {"get_software_config", "/data/software.ini", "[software]", "get software.ini failed!"},
        {"get_net_config", "/data/net.ini", "[net]", "get net.ini failed!"},
        {"get_media_message", pelox ? "/data/media.pelox" : "/data/media.json", pelox ? "[media.pelox]" : "[media]",
         pelox ? "get media.pelox failed!" : "get media.json failed!"},
        {"get_sys_info", nullptr, "[sys_info]", "get sys_info failed!"},
    };
    ObjectValue(value, m_function);  // no error answer: logged only
    for (const Item& item : kItems) {
        cJSON* target = Member(value, item.member);
        if (target == nullptr) continue;
        bool ok;
        // A null path is resolved by name only for get_hdmi_state; another null-path row gets the
        // system summary unless it has a branch of its own.
        if (item.path != nullptr)
            ok = SendFileMsg(target, item.path, item.section);
        else if (std::strcmp(item.member, "get_hdmi_state") == 0)
            ok = SendStringMsg(target, std::string("hdmi_state: ") + (PlatformState().hdmi_state ? "true" : "false"), item.section);
        else
            ok = SendStringMsg(target, SystemSummary(), item.section);
        if (!ok) elog_e(kCmdTag, "%s", item.failure);
    }
    return true;
}

bool CommandMap::GetShellHandler(cJSON* value) {
    if (!ObjectValue(value, m_function)) return true;  // no error answer: logged only
    cJSON* cmd = Text(value, "cmd");
    if (cmd == nullptr) {
        // A "cmd" of the wrong type is refused, while a missing one ends without a word.
        if (Member(value, "cmd") != nullptr) Refuse(m_function + "->cmd Invalid format");
        return true;
    }
    const std::string name = cmd->valuestring;
    std::string reply;
    static const char* const kRefused[] = {"rm", "reboot", "poweroff", "halt", "kill"};
    bool refused = false;
    // Compares only the beginning of the name, so "rmdir" and "killall" are refused along with
    // "rm" and "kill".
    for (const char* r : kRefused) refused = refused || name.compare(0, std::strlen(r), r) == 0;
    if (refused) {
        reply = "rm/reboot/poweroff/halt/kill are not supported in this API";
    } else if (name == "top") {
        char line[32];
        // Limits top to one pass; otherwise it would keep refreshing and the call would not
        // return.
        std::snprintf(line, sizeof line, "%s -n 1", "top");
        reply = Shell(line);
    } else {
        for (const ShellEntry& e : kShellTable) {
            // A name that matches no row leaves the reply empty, which SendStringMsg turns into
            // "null".
            if (name == e.name) reply = Shell(e.line);
        }
    }
    cJSON* way = Text(value, "reply_way");
    // The target has the same form as in the other diagnostic commands. Without a "reply_way" the
    // command has still run, but its output is dropped.
    if (way != nullptr && !SendStringMsg(way, reply, "[shell_cmd]")) elog_e(kCmdTag, "get /tmp/cmd.tmp failed!");
    return true;
}

// ---- maintenance ----

// "setLogConfig": steers the logger; a bad member is logged and skipped,
// the others are taken, and the answer is then the error reply.
bool CommandMap::SetLogHandler(cJSON* value) {
    const std::string& fn = m_function;
    if (!ObjectValue(value, fn)) {
        Ack();
        return false;
    }
    if (cJSON* enable = Member(value, "enable")) {
        // The type is checked first because cJSON_IsTrue is false for anything but true, so a
        // number 1 would otherwise switch the output off.
        if (cJSON_IsBool(enable))
            elog_set_output_enabled(cJSON_IsTrue(enable));
        else
            Refuse(fn + "->enable Invalid format");
    }

    // The request names no port: the port of the message's sender is used. The text "null" unsets
    // the server.
    if (cJSON* server = Member(value, "server_ip")) {
        if (!cJSON_IsString(server) || server->valuestring == nullptr) {
            Refuse(fn + "->server_ip Invalid format");
        } else if (std::strcmp(server->valuestring, "null") == 0) {
            elog_set_logserver_ip(nullptr, 0);
        } else if (elog_set_logserver_ip(server->valuestring, static_cast<unsigned>(ControlPeer().gClientPort)) != 1) {
            Refuse("set logserver ip error: ipaddr Illegal.");
        }
    }

    cJSON* lvl = Member(value, "set_lvl");
    if (lvl != nullptr) {
        static const char kLetters[] = "aewidv";  // index = filter level
        const char* text = cJSON_IsString(lvl) ? lvl->valuestring : nullptr;
        // The position is the level, so "i" gives 3. The length must be 1: strchr also finds the
        // terminating NUL, so an empty text would give 6, and "info" would pass as "i".
        const char* hit = (text != nullptr && std::strlen(text) == 1) ? std::strchr(kLetters, text[0]) : nullptr;
        if (hit != nullptr)
            elog_set_filter_lvl(static_cast<uint8_t>(hit - kLetters));
        else
            Refuse(fn + "->set_lvl Invalid format");
    }

    // A text member that goes to one of the logger's filter setters.
    auto filter = [&](const char* member, void (*setter)(const char*)) {
        cJSON* item = Member(value, member);
        // A missing member leaves that filter as it is.
        if (item == nullptr) return;
        if (cJSON_IsString(item))
            setter(item->valuestring);
        else
            Refuse(fn + "->" + member + " Invalid format");
    };
    filter("set_tag", elog_set_filter_tag);
    filter("set_keyword", elog_set_filter_kw);

    cJSON* color = Member(value, "set_color");
    if (color != nullptr) {
        // A value that is not a string becomes a text that is neither "on" nor "off", so the last
        // branch refuses it.
        const char* text = cJSON_IsString(color) ? color->valuestring : "";
        if (std::strcmp(text, "on") == 0)
            elog_set_text_color_enabled(true);
        else if (std::strcmp(text, "off") == 0)
            elog_set_text_color_enabled(false);
        else
            Refuse(fn + "->set_color Invalid format");
    }

    // One answer covers all members, after the good ones have taken effect.
    Ack();
    return true;
}

bool CommandMap::OperateSysRegHandler(cJSON* value) {
    // A request that is refused touches no register.
    auto refuse = [this](const char* member) {
        elog_e(kCmdTag, "%s->%s Invalid format", m_function.c_str(), member);
        ACK(kErrFormat, 0, m_function.c_str());
        return false;
    };
    cJSON* reg = Text(value, "io_reg");
    // Text gives null both for a missing member and for one of the wrong type; Member tells the
    // two apart. A missing register is no error: the address stays 0, nothing is touched and the
    // command is acknowledged.
    if (reg == nullptr && Member(value, "io_reg") != nullptr) return refuse("io_reg");
    unsigned addr = reg != nullptr ? static_cast<unsigned>(HexValue(reg->valuestring)) : 0;
    cJSON* val = Text(value, "io_value");
    if (val == nullptr) return refuse("io_value");
    if (Member(value, "io_mask") != nullptr && Text(value, "io_mask") == nullptr) return refuse("io_mask");
    unsigned v = static_cast<unsigned>(HexValue(val->valuestring));
    cJSON* mask_item = Text(value, "io_mask");
    unsigned mask = mask_item != nullptr ? static_cast<unsigned>(HexValue(mask_item->valuestring)) : 0;
    if (addr != 0) {
        HI_U32 old = 0;
        SAMPLE_SYS_GetReg(addr, &old);
        elog_d(kCmdTag, "reg(%x) old value: 0x%02x", addr, old);
        // The mask names the old bits to keep, and the value is then ORed in. Old 0xF5, mask 0xF0
        // and value 0x0A give 0xFA. Without a mask, or with mask 0, all old bits stay, giving
        // 0xFF, so bits can only be set.
        if (mask != 0) old &= mask;
        SAMPLE_SYS_SetReg(addr, old | v);
        // This is the value computed for the write; the register is not read again.
        elog_d(kCmdTag, "reg(%x) new value: 0x%02x", addr, old | v);
    }
    Ack();
    return true;
}

// Works in two stages: it first resolves the pin, its mux entry and its base address and checks
// the mode, then writes mux, direction and level. The refusals all come before the first register
// access, so a refused request changes nothing.
bool CommandMap::SetSysGPIOHandler(cJSON* value) {
    const char* fn = m_function.c_str();
    auto fail = [&](const char* format) {
        elog_e(kCmdTag, format, fn);
        ACK(kErrFormat, 1, fn);
        return false;
    };
    // The start values mean unresolved; a base of 0 or a pin of -1 that survives the lookup is
    // refused further down.
    int group = -1, pin = -1;
    unsigned mux_off = 0, mux_val = 0, base = 0;

    cJSON* name = Text(value, "io_name");
    cJSON* reg = Text(value, "io_reg");
    if (name != nullptr) {
        // io_name wins when both members are given. A name without the "gpio" prefix resolves
        // nothing here and is caught by the later check of base and pin.
        if (std::strncmp(name->valuestring, "gpio", 4) == 0) {
            std::vector<std::string> parts;
            SplitString(name->valuestring + 4, parts, "_");
            if (parts.size() != 2) return fail("%s->io_name Invalid format");
            group = str2int(parts[0]);
            pin = str2int(parts[1]);
            // Keeps the table index within its 200 entries: group 24, pin 7 is entry 199.
            if (group < 0 || group > 24 || pin < 0 || pin > 7) return fail("%s->gpio_group or gpio Invalid format");
            mux_off = g_muxctrl_reg[group * 8 + pin].offset;
            mux_val = g_muxctrl_reg[group * 8 + pin].value;
            base = GpioBase(group);
        }
    } else if (reg != nullptr) {
        std::vector<std::string> parts;
        SplitString(reg->valuestring, parts, "|");
        // Three hexadecimal fields parted by "|": mux offset, mux value and the address of the
        // pin's data register.
        if (parts.size() != 3) return fail("%s->io_reg Invalid format");
        mux_off = static_cast<unsigned>(HexValue(parts[0].c_str()));
        mux_val = static_cast<unsigned>(HexValue(parts[1].c_str()));
        unsigned data = static_cast<unsigned>(HexValue(parts[2].c_str()));
        // The data register's address tells the pin, at bit pin + 2. For 0x121A0020 the low half
        // is 0x20, shifted 0x08, whose top bit is 3: pin 3, base 0x121A0000.
        unsigned low = (data & 0xFFFFu) >> 2;
        int top = -1;
        for (int b = 0; b < 16; ++b)
            if (low & (1u << b)) top = b;
        // Low halves 0 to 3 leave no bit set, and those from 0x400 up give bit 8 or more; neither
        // names one of the eight pins.
        if (top < 0 || top > 7) return fail("%s->gpio_group or gpio Invalid format");
        pin = top;
        base = data & 0xFFFF0000u;
    }
    elog_d(kCmdTag, "gpio_group: %d, gpio: %d, muxctrl_reg: 0x%04x, muxctrl_val: 0x%02x, gpio_base_reg: 0x%04x", group,
           pin, mux_off, mux_val, base);

    cJSON* mode = Member(value, "io_mode");
    if (!cJSON_IsString(mode) || mode->valuestring == nullptr) return fail("%s->io_mode is missing");
    const bool in = std::strcmp(mode->valuestring, "in") == 0;
    if (!in && std::strcmp(mode->valuestring, "out") != 0) return fail("%s->io_mode Invalid format");
    int level_out = 0;
    if (!in) {
        cJSON* w = Number(value, "io_write");
        // Only the lowest bit counts, so 2 means low and 3 means high. A missing io_write also
        // means low.
        level_out = w != nullptr ? Int(w) & 1 : 0;
    }
    // Reached with base 0 when neither member resolved a pin, or when the given data address has a
    // zero upper half.
    if (base == 0 || pin < 0) return fail("%s->io_name or io_reg Invalid format");

    // The mux comes before direction and data, so those act on a pin already switched to its GPIO
    // function. Offset 0 skips the write and the pin keeps its present function.
    if (mux_off != 0) {
        SAMPLE_SYS_SetReg(kMuxBase | mux_off, mux_val);
        elog_d(kCmdTag, "muxctrl_reg: 0x%x, val: 0x%x", kMuxBase | mux_off, mux_val);
    } else {
        elog_d(kCmdTag, "muxctrl is JTAG_EN");
    }
    const unsigned bit = 1u << pin;
    const unsigned dir_reg = base + 0x400;
    // The address itself selects the pin: for pin 3 it is base + 0x20, the reverse of the decoding
    // of io_reg above.
    const unsigned data_reg = base + bit * 4;
    HI_U32 dir = 0;
    // The direction register is shared by the group's eight pins, so it is read first and only
    // this pin's bit is changed.
    SAMPLE_SYS_GetReg(dir_reg, &dir);
    if (in) {
        // A clear bit means input: with 0x0F and pin 3 the register becomes 0x07. Only the low
        // eight bits are written back.
        unsigned next = (dir & ~bit) & 0xFFu;
        SAMPLE_SYS_SetReg(dir_reg, next);
        elog_d(kCmdTag, "gpio_dir_reg: 0x%x, val: 0x%x -> 0x%x", dir_reg, dir, next);
        HI_U32 data = 0;
        // Read only after the pin has become an input; the shift then brings its bit down to 0 or
        // 1.
        SAMPLE_SYS_GetReg(data_reg, &data);
        int level = (data >> pin) & 1;
        elog_d(kCmdTag, "gpio_data_reg: 0x%x, value: %d", data_reg, level);

        char io_name[32];
        std::snprintf(io_name, sizeof io_name, "gpio%d_%d", group, pin);
        // An input request gets two datagrams: this one with the level, then the usual
        // acknowledgement.
        cJSON* reply = cJSON_CreateObject();
        cJSON_AddStringToObject(reply, "Type", m_type.c_str());
        cJSON_AddStringToObject(reply, "Function", fn);
        // Belongs to the reply object, so deleting the reply frees it as well.
        cJSON* v = cJSON_AddObjectToObject(reply, "Value");
        cJSON_AddStringToObject(v, "io_name", io_name);
        cJSON_AddNumberToObject(v, "io_value", level);
        char* text = cJSON_PrintUnformatted(reply);
        LetMeTellYou(text);
        // The printed text is a separate allocation by cJSON and has to be released through it,
        // apart from the tree.
        cJSON_free(text);
        cJSON_Delete(reply);
    } else {
        unsigned next = dir | bit;
        SAMPLE_SYS_SetReg(dir_reg, next);
        elog_d(kCmdTag, "gpio_reg: 0x%x, val: 0x%x -> 0x%x", dir_reg, dir, next);
        // The level has to stand at the pin's own bit: high on pin 3 is written as 0x08.
        unsigned out = static_cast<unsigned>(level_out) << pin;
        SAMPLE_SYS_SetReg(data_reg, out);
        elog_d(kCmdTag, "gpio_data_reg: 0x%x, val: 0x%x", data_reg, out);
    }
    Ack();
    return true;
}

// Returns true on each path, refusals included; the outcome is told only by the answer sent.
bool CommandMap::RemoveFileHandler(cJSON* value) {
    // A Value or a name of the wrong type removes nothing and is answered as refused.
    const char* wrong = nullptr;
    if (!cJSON_IsObject(value))
        wrong = "Value";
    else if (Member(value, "filename") != nullptr && Text(value, "filename") == nullptr)
        wrong = "filename";
    if (wrong != nullptr) {
        elog_e(kCmdTag, "%s->%s Invalid format", m_function.c_str(), wrong);
        ACK(kErrFormat, 2, m_function.c_str());
        return true;
    }
    cJSON* name = Text(value, "filename");
    // A Value without a filename is acknowledged and removes nothing.
    if (name == nullptr) {
        Ack();
        return true;
    }
    for (const char* allowed : kRemovable) {
        // The whole name must match, so a name with a directory part fits no entry.
        if (std::strcmp(name->valuestring, allowed) == 0) {
            // Removing media.json leaves the saved document in memory as it is, so a later save to
            // that path creates the file again.
            std::string path = std::string("/data/") + allowed;
            // The name comes from the fixed list; the file is removed directly.
            unlink(path.c_str());
            elog_d(kCmdTag, "Host want to remove [%s]", path.c_str());
            Ack();
            return true;
        }
    }
    // Reached when no entry of the list matched; the name is logged and the error reply sent.
    elog_w(kCmdTag, "Host want to remove [%s] was prevented.", name->valuestring);
    ACK(kErrFormat, 2, m_function.c_str());
    return true;
}
