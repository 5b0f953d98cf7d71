// Diagnostics commands: getLog (media-platform status files, system logs,
// file listings, the unicast receiver lists), getSystemMsg (identity and
// settings files, a system summary) and getShellMsg (one command of a fixed
// list). Each answers with section reports: one datagram of a bracketed
// tag, a newline and the whole content of one file.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "commandmap.h"
#include "commandmap_util.h"
#include "udpsocket.h"

namespace capnode {

namespace {

// One scratch file shared by the scripts, the summary and the shell commands. Its content must be
// read or sent before the next command overwrites it. The command lines spell the same path out as
// text, so a change here has to be made there too.
const char kCmdTmp[] = "/tmp/cmd.tmp";

// The whole file; false (and nothing) when it cannot be opened.
bool ReadWhole(const std::string& path, std::string& out) {
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp)
        return false;
    char buf[4096];
    size_t n;
    // Reads until nothing more comes instead of asking for the size first, because files under
    // /proc report a size of 0. The text is appended, so the caller passes an empty string.
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0)
        out.append(buf, n);
    std::fclose(fp);
    return true;
}

bool WriteWhole(const char* path, const std::string& text) {
    FILE* fp = std::fopen(path, "w");
    if (!fp)
        return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), fp) == text.size();
    // Buffered data may fail to reach the file until the close, so its result counts too. The
    // close stands first in the test so that it also runs after a short write.
    return std::fclose(fp) == 0 && ok;
}

// A fixed command line whose output goes to /tmp/cmd.tmp, read back with
// one final newline removed.
std::string CommandOutput(const std::string& cmd) {
    // The caller's line must itself redirect into /tmp/cmd.tmp; otherwise the text of an earlier
    // command would be read back.
    cmd::Shell(cmd);
    std::string out = ReadSthFile(kCmdTmp, true);
    // The text "null" from ReadSthFile is turned into an empty string, so the summary shows a
    // blank value.
    return out == "null" ? "" : out;
}

// One item of getLog (its row, command_members.h, has its tag): its
// source, failure report, and what makes the source first (a script line,
// or a receiver table written as a list).
struct LogItem {
    // Must equal the key of a getLog row, since GetLogHandler finds the entry by that key.
    const char* item;
    const char* source;
    const char* fail;
    const char* script;  // run first, or null
    int table;           // UcastList table written to source first, or -1
};

// A macro, because only string literals join with their neighbours at compile time to form the
// script lines.
#define PUB "/home/public"
// Entries with a script have kCmdTmp as their source, since the script's output is redirected
// there. Entries with a table number get their source file written by WriteList just before it is
// sent.
const LogItem kLogItems[] = {
    {"get_elog", "./log/*", "GetElogHandler() failed!", nullptr, -1},
    {"get_sys_log", "/proc/umap/sys", "GetSysLogHandler() failed!", nullptr, -1},
    {"get_vdec_log", "/proc/umap/vdec", "GetVdecLogHandler() failed!", nullptr, -1},
    {"get_vo_log", "/proc/umap/vo", "GetVoLogHandler() failed!", nullptr, -1},
    {"get_venc_log", "/proc/umap/venc", "GetVencLogHandler() failed!", nullptr, -1},
    {"get_rc_log", "/proc/umap/rc", "GetRcLogHandler() failed!", nullptr, -1},
    {"get_vi_log", "/proc/umap/vi", "GetViLogHandler() failed!", nullptr, -1},
    {"get_vpss_log", "/proc/umap/vpss", "GetVpssLogHandler() failed!", nullptr, -1},
    {"get_hdmi_log", "/proc/umap/hdmi0", "GetHdmiLogHandler() failed!", nullptr, -1},
    {"get_ao_log", "/proc/umap/ao", "GetAoLogHandler() failed!", nullptr, -1},
    {"get_ai_log", "/proc/umap/ai", "GetAiLogHandler() failed!", nullptr, -1},
    {"get_bus_input", "/proc/bus/input/devices", "GetSysMsgHandler() failed!", nullptr, -1},
    {"get_upgrade_log", "/tmp/upgrade.tmp", "GetSysMsgHandler() failed!", nullptr, -1},
    {"get_bin_log", "/data/log/bin_up.log", "GetSysMsgHandler() failed!", nullptr, -1},
    {"get_patch_log", "/data/log/patch_up.log", "GetSysMsgHandler() failed!", nullptr, -1},
    {"get_debug_log", "/data/log/abnormal_long.log", "GetSysMsgHandler() failed!", nullptr, -1},
    {"get_media-mem", "/proc/media-mem", "GetSysMsgHandler() failed!", nullptr, -1},
    {"get_hardware_info", "/version/hardware_info", "GetSysMsgHandler() failed!", nullptr, -1},
    {"get_sys_msg", kCmdTmp, "GetSysMsgHandler() failed!", "sh " PUB "/sysmonitor.sh > /tmp/cmd.tmp",
     -1},
    {"get_home_file", kCmdTmp, "GetSysMsgHandler() failed!",
     "sh " PUB "/readFileInfo.sh /home > /tmp/cmd.tmp", -1},
    {"get_curr_file", kCmdTmp, "GetSysMsgHandler() failed!",
     "sh " PUB "/readFileInfo.sh $PWD > /tmp/cmd.tmp", -1},
    {"get_public_file", kCmdTmp, "GetSysMsgHandler() failed!",
     "sh " PUB "/readFileInfo.sh /home/public > /tmp/cmd.tmp", -1},
    {"get_mcast_list", "/tmp/mcast.ini", "GetSysMsgHandler() failed!", nullptr, 0},
    {"get_sub0_list", "/tmp/sub0.ini", "GetSysMsgHandler() failed!", nullptr, 1},
    {"get_sub1_list", "/tmp/sub1.ini", "GetSysMsgHandler() failed!", nullptr, 2},
    {"get_amcast_list", "/tmp/amcast.ini", "GetSysMsgHandler() failed!", nullptr, kUcastAudio},
    {"get_smcast_list", "/tmp/smcast.ini", "GetSysMsgHandler() failed!", nullptr, kUcastSnap},
};

struct MsgItem {
    const char* item;
    const char* source;
    const char* fail;
};
// Each item has to be a key of the getSystemMsg rows as well; its tag comes from there.
const MsgItem kMsgItems[] = {
    {"get_version", "/version/version", "get version failed!"},
    {"get_hardware_info", "/version/hardware_info", "get version failed!"},
    {"get_uuid", "/uuid/uuid", "get uuid failed!"},
    {"get_venc_config", "/data/venc.ini", "get software.ini failed!"},
    {"get_net_config", "/data/net.ini", "get net.ini failed!"},
};

// The diagnostic commands getShellMsg runs: the request names an entry,
// the entry's own command line runs; nothing of the request enters it.
struct ShellEntry {
    const char* name;
    const char* line;
};
// A name has to stand both here and among the texts of the getShellMsg "cmd" row. With either one
// missing, the request gets the refusal text. The name need not be the line that runs: "ls /data"
// runs "ls -l /data".
const ShellEntry kShellCommands[] = {
    {"top", "top -b -n 1"},
    {"ps", "ps"},
    {"free", "free"},
    {"df", "df -h"},
    {"uptime", "uptime"},
    {"date", "date"},
    {"dmesg", "dmesg"},
    {"ifconfig", "ifconfig"},
    {"route", "route -n"},
    {"cat /proc/meminfo", "cat /proc/meminfo"},
    {"cat /proc/cpuinfo", "cat /proc/cpuinfo"},
    {"cat /proc/interrupts", "cat /proc/interrupts"},
    {"cat /proc/uptime", "cat /proc/uptime"},
    {"cat /proc/version", "cat /proc/version"},
    {"cat /proc/cmdline", "cat /proc/cmdline"},
    {"ls /data", "ls -l /data"},
    {"ls /home/public", "ls -l /home/public"},
};

// Sent for any text that is not a listed name, whatever it contains.
const char kShellRefusal[] = "rm/reboot/poweroff/halt/kill are not supported in this API\n";

// A receiver table as list lines: the address of every leased entry.
bool WriteList(const char* path, int table) {
    FILE* fp = std::fopen(path, "w");
    if (!fp)
        return false;
    const UCAST_LIST_S& t = UcastList[table];
    // Slots with a lease of 0 or less are passed over. With no leased slot the file is still
    // created, but empty, so an old list is not sent again.
    for (int i = 0; i < kUcastSlots; ++i)
        if (t.lease[i] > 0) {
            // One byte longer than the field and zeroed, so an address that fills the whole field
            // still ends in a NUL for the print.
            char ip[sizeof t.ip[i] + 1] = {};
            std::memcpy(ip, t.ip[i], sizeof t.ip[i]);
            std::fprintf(fp, "%s\n", ip);
        }
    std::fflush(fp);
    std::fclose(fp);
    return true;
}

// The text between the marker and the end (to `until`, or the end of the
// text); "" when the marker is missing.
std::string After(const std::string& text, const std::string& marker, const std::string& until) {
    const size_t at = text.find(marker);
    if (at == std::string::npos)
        return "";
    const size_t from = at + marker.size();
    // In "mem=128M console=x" with marker "mem=" and end " ", the marker is at 0, the value starts
    // at 4 and the blank is at 8, which gives "128M". When the end text is not found, the rest of
    // the text is returned.
    const size_t end = until.empty() ? std::string::npos : text.find(until, from);
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

std::string FileText(const char* path) {
    std::string s;
    // A file that cannot be opened gives "", so the summary carries an empty field instead of
    // failing.
    ReadWhole(path, s);
    return Trimmed(s);
}

}  // namespace

bool CommandMap::SendFileMsg(cJSON* way, const std::string& path, const std::string& tag) {
    // Rows of type kReplyWay accept an item of any JSON type, so the string test has to be made
    // here.
    if (!cJSON_IsString(way) || way->valuestring == nullptr) {
        CAPNODE_PRT("get json Invalid format\n");
        return false;
    }
    std::string ip;
    int port = 0;
    if (std::strcmp(way->valuestring, "echo") == 0) {
        // Without a reply address gClientPort is 0, and the port test below makes this a failure,
        // whereas LetMeTellYou reports success in that case.
        ip = gClientIP;
        port = gClientPort;
    } else {
        std::vector<std::string> parts;
        SplitString(way->valuestring, parts, "@");
        if (parts.size() != 2) {
            // Neither "echo" nor an address and a port: there is nowhere to send.
            CAPNODE_PRT("reply way \"%s\" is not address@port\n", EscapeOutside(way->valuestring).c_str());
            return false;
        }
        ip = parts[0];
        // Text without leading digits becomes 0, which the range test before the socket is opened
        // turns away.
        port = std::atoi(parts[1].c_str());
    }
    std::string file;
    // The result is not tested: for a file that cannot be opened the report still goes out under
    // its tag. The handlers' failure lines therefore speak of the sending, not of a missing file.
    ReadWhole(path, file);
    // The settings files leave the node without the RTSP password.
    const std::string report = tag + "\n" + SoftwareConfig::WithoutSecrets(file);
    // A socket of its own for this report, as the destination can differ from one item to the
    // next.
    UDPSocket sock;
    int sent = -1;
    // The range is tested before the cast, which would turn a negative port into a huge one. A
    // skipped or failed step leaves sent at -1, so the single test below covers these cases as
    // well.
    if (port > 0 && port < 65536 && sock.CreateUDPClient(ip.c_str(), static_cast<unsigned>(port), true, false) >= 0)
        sent = sock.SendTo(report.data(), static_cast<long>(report.size()));
    if (sent < 1) {
        CAPNODE_PRT("udp sendto failed!\n");
        return false;
    }
    return true;
}

bool CommandMap::GetLogHandler(cJSON* value) {
    const members::Command& rows = cmd::Rows("getLog");
    // Walks the rows and not the request, so reports leave in the order of the table, however the
    // sender ordered the members.
    for (int i = 0; i < rows.nmembers; ++i) {
        const members::Member& row = rows.members[i];
        cJSON* way = members::Take(value, row);
        if (!way)
            continue;
        const LogItem* it = nullptr;
        for (const LogItem& l : kLogItems)
            if (std::strcmp(l.item, row.key) == 0)
                it = &l;
        if (!it) {
            CAPNODE_PRT("getLog %s has no source\n", row.key);
            continue;
        }
        if (it->script)
            cmd::Shell(it->script);
        // A list that cannot be written ends the command, and items further down get no report. A
        // failed send is only logged and the loop goes on.
        if (it->table >= 0 && !WriteList(it->source, it->table))
            return false;
        if (!SendFileMsg(way, it->source, row.tag))
            CMD_LOG(ELOG_LVL_ERROR, "%s", it->fail);
    }
    return true;
}

std::string CommandMap::SystemSummary() {
    // The kernel command line and version text are read once and cut up in memory below; the other
    // figures come from commands run one after another through the shared scratch file.
    const std::string cmdline = FileText("/proc/cmdline");
    const std::string version = FileText("/proc/version");
    std::string s;
    // The first awk runs the first word of each line together, for example "Linuxavg-cpu:3.10",
    // and the second takes what follows the colon: the user share, 3.10.
    s += "CPU: " + CommandOutput("iostat -c | awk '{printf $1}' | awk -F: '{print $2}' > /tmp/cmd.tmp") + "%\n";
    // awk's %d drops the fraction, so 93784 seconds become "1d.2h:3m:4s".
    s += "Runing time: " +
         CommandOutput("cat /proc/uptime | awk '{t=int($1); printf(\"%dd.%dh:%dm:%ds\", t/86400, (t%86400)/3600, "
                       "(t%3600)/60, t%60)}' > /tmp/cmd.tmp") +
         "\n";
    std::string cpus = CommandOutput("cat /proc/cpuinfo  | grep processor | wc -l > /tmp/cmd.tmp");
    // Only a count enters the next command line.
    if (cpus.empty() || cpus.find_first_not_of(" 0123456789") != std::string::npos || str2int(cpus) <= 0)
        cpus = "1";
    // The second figure of /proc/uptime is idle time summed over the processors, hence the
    // division by their count. Up 1000 s with 3200 s idle on 4 processors gives 3200/1000/4*100 =
    // 80.
    s += "Iidleness: " +
         CommandOutput("cat /proc/uptime | awk '{print $2/$1/" + std::to_string(str2int(cpus)) +
                       "*100}' > /tmp/cmd.tmp") +
         "%\n";
    const std::string mem = After(cmdline, "mem=", " ");
    // After returns "" both for a missing marker and for an empty value; the separate find shows
    // "<null>" just for the missing one.
    s += "OS Mem: " + (cmdline.find("mem=") == std::string::npos ? std::string("<null>") : mem) + "\n";
    s += "Memory Status: " +
         CommandOutput("free -m | awk 'NR==2{printf(\"total %sM | used %sM | free %sM\", $2, $3, $4)}' > "
                       "/tmp/cmd.tmp") +
         "\n";
    std::string rootfs = "<null>";
    const size_t mark = cmdline.find("(rootfs)");
    if (mark != std::string::npos) {
        // Takes the text between the last comma before the mark and the mark itself:
        // "4M(kernel),16M(rootfs)" gives "16M". With no comma it starts at the beginning of the
        // command line.
        const size_t comma = cmdline.rfind(',', mark);
        rootfs = cmdline.substr(comma == std::string::npos ? 0 : comma + 1,
                                mark - (comma == std::string::npos ? 0 : comma + 1));
    }
    // The row whose mount point is "/" is used. Its fifth column is a percentage, so "used" is a
    // share while "total" is a size.
    s += "Flash Size: rootfs " + rootfs + " | " +
         CommandOutput("df -h | awk '$6==\"/\"{printf(\"total %s | used %s\", $2, $5)}' > /tmp/cmd.tmp") + "\n";
    s += "U-Boot Version: " +
         (cmdline.find("ver=") == std::string::npos ? std::string("<null>") : After(cmdline, "ver=", "")) + "\n";
    // The build number in /proc/version starts with '#', and everything from there to the end is
    // shown.
    const size_t hash = version.find('#');
    s += "Kernel Version: " + (hash == std::string::npos ? std::string("<null>") : version.substr(hash)) + "\n";
    std::string compiler = "<null>";
    const size_t his = version.find("Hisilicon");
    // The marker has nine letters and one separator follows it, hence 10. The size test keeps
    // substr from throwing when the text ends right after the marker.
    if (his != std::string::npos && his + 10 <= version.size()) {
        const size_t close = version.find(')', his + 10);
        compiler = version.substr(his + 10, close == std::string::npos ? std::string::npos : close - his - 10);
    }
    s += "Compiler Version: " + compiler + "\n";
    // The file is searched as plain text, so the marker must match down to the blank after the
    // colon. A value "1.2.3" in quotes loses them in the next step, while an unquoted one stays as
    // it is.
    std::string sw = After(FileText("/version/version"), "\"software_version\": ", ",");
    if (sw.size() >= 2 && sw.front() == '"' && sw.back() == '"')
        sw = sw.substr(1, sw.size() - 2);
    s += "Software Version: " + sw + "\n";
    s += "UUID: " + FileText("/uuid/uuid") + "\n";
    return s + "\n";
}

bool CommandMap::GetMsgHandler(cJSON* value) {
    const members::Command& rows = cmd::Rows("getSystemMsg");
    for (const MsgItem& it : kMsgItems) {
        const members::Member& row = members::Row(rows, it.item);
        cJSON* way = members::Take(value, row);
        if (way && !SendFileMsg(way, it.source, row.tag))
            CMD_LOG(ELOG_LVL_ERROR, "%s", it.fail);
    }
    const members::Member& info = members::Row(rows, "get_sys_info");
    if (cJSON* way = members::Take(value, info)) {
        // The summary is complete in memory before the scratch file is written. Its own commands
        // use that same file, so it could not be built up there piece by piece.
        WriteWhole(kCmdTmp, SystemSummary());
        if (!SendFileMsg(way, kCmdTmp, info.tag))
            CMD_LOG(ELOG_LVL_ERROR, "get media.json failed!");
    }
    return true;
}

bool CommandMap::GetShellHandler(cJSON* value) {
    const members::Command& rows = cmd::Rows("getShellMsg");
    const members::Member& cmd_row = members::Row(rows, "cmd");
    cJSON* command = members::Take(value, cmd_row);
    if (!command)
        return true;
    // The request names an entry of the row's list; only that entry's own
    // command line runs.
    const ShellEntry* entry = nullptr;
    if (members::TextIndex(cmd_row, command->valuestring) >= 0)
        for (const ShellEntry& e : kShellCommands)
            if (std::strcmp(command->valuestring, e.name) == 0)
                entry = &e;
    // Error output is sent to the same file, so a command that fails still reports its message to
    // the requester.
    if (entry)
        cmd::Shell(std::string(entry->line) + " > /tmp/cmd.tmp 2>&1");
    else
        WriteWhole(kCmdTmp, kShellRefusal);
    const members::Member& way_row = members::Row(rows, "reply_way");
    // Looked at after the command has run: without a text here the output stays in the scratch
    // file and nothing is sent.
    if (cJSON* way = cmd::Take(value, way_row))
        if (cJSON_IsString(way) && !SendFileMsg(way, kCmdTmp, way_row.tag))
            CMD_LOG(ELOG_LVL_ERROR, "get /tmp/cmd.tmp failed!");
    return true;
}

}  // namespace capnode
