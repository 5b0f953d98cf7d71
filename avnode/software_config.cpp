/*
 * Holds the node's settings as texts in one table indexed by id, moves them between that table and
 * two ini files, and applies them to the network tools and the process-wide values. The
 * constructor picks the file paths and fills in the defaults, ReadConfig lays the stored values
 * over them, and SetNetwork and LoadConfigToGlobal then act on the result, so they come after it.
 * SetConfig changes memory alone; SaveConfig puts the table on disk. lock_ guards the values and
 * save_lock_ keeps two saves apart; where both are needed, save_lock_ is taken first.
 */
#include "software_config.h"

#include "settings_rules.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "AES.h"
#include "Base64.h"
#include "elog.h"
#include "common.h"
#include "setting_cipher.h"
#include "global.h"
#include "log_mask.h"
#include "udpsocket.h"

// Handed to posix_spawnp, so the board tools run with this process's environment.
extern char** environ;

// Where do_set_net writes the name server. The host build points it into the
// sandbox's /tmp so that the host's own /etc is never written.
#ifndef AVNODE_RESOLV_CONF
#define AVNODE_RESOLV_CONF "/etc/resolv.conf"
#endif
// Built-in key template of the settings cipher, used when the deployment
// gives none (see KeyTemplate below); a build may set its own.
#ifndef AVNODE_KEY_TEMPLATE_DEFAULT
#error "AVNODE_KEY_TEMPLATE_DEFAULT: the build gives the built-in key template"
#endif

namespace {

const char kTag[] = "SoftwareConfig";
const char kDataDir[] = "/data";
const char kNodeNamePath[] = "/data/node_name";
// The zero MAC and the zero IP below stand for "not set": do_set_mac and do_set_net leave the
// interface alone on them, and SetNetwork may replace such a MAC by the one read from the
// interface.
const char kZeroMac[] = "00:00:00:00:00:00";
const char kZeroIp[] = "0.0.0.0";
const char kKeyTemplateEnv[] = "AVNODE_KEY_TEMPLATE";
// Purpose tag of the RTSP password in the cipher key.
const char kRtspKeyTag[] = "RTSP";

// The id is also the index into values_ and keys_, so it must stay below kCfgIdNum and be unique;
// the order of the rows does not matter to the lookups.
struct SettingRow {
    int id;
    const char* key;
    const char* def;
};

// id, key, default. The key texts, the defaults and the file of each number
// (0 to 10 net.ini, the rest software.ini) are the stored format: files
// written by earlier versions are read with them.
const SettingRow kSettings[] = {
    {0, "kEth0Ip", "0.0.0.0"},
    {1, "kEth0Mask", "0.0.0.0"},
    {2, "kEth0Gateway", "0.0.0.0"},
    {3, "kEth0Dns", "0.0.0.0"},
    {4, "kEth0Mac", "00:00:00:00:00:00"},
    {5, "kEth1Ip", "0.0.0.0"},
    {6, "kEth1Mask", "0.0.0.0"},
    {7, "kEth1Gateway", "0.0.0.0"},
    {8, "kEth1Dns", "0.0.0.0"},
    {9, "kEth1Mac", "00:00:00:00:00:00"},
    {10, "kNodeName", "null"},
    {11, "kLuma", "50"},
    {12, "kContrast", "50"},
    {13, "kHue", "50"},
    {14, "kSaturation", "50"},
    {15, "kVdecWidth", "1920"},
    {16, "kVdecHeight", "1080"},
    {17, "kVdecChnMax", "4"},
    {18, "kVdecMode", "frame"},
    {19, "kVoIntfSync", "1080P60"},
    {20, "kVoChnMax", "1"},
    {21, "kVoHact", "0"},
    {22, "kVoHbb", "0"},
    {23, "kVoHtotal", "0"},
    {24, "kVoVact", "0"},
    {25, "kVoVbb", "0"},
    {26, "kVoVtotal", "0"},
    {27, "kVoRefreshRate", "0"},
    {28, "kVoBackGround", "0x000000"},
    {29, "kVoOutputModel", "HDMI"},
    {30, "kForceOutput", "0"},
    {31, "kOutColorSpace", "AUTO"},
    {32, "kEdid", "0"},
    {33, "kEnEncode", "0"},
    {34, "kChn0_M_VENC_W", "1920"},
    {35, "kChn0_M_VENC_H", "1080"},
    {36, "kChn0_M_DstFrmRate", "30"},
    {37, "kChn0_M_VENC_SAME_INPUT", "1"},
    {38, "kChn0_M_VENC_Type", "H264"},
    {39, "kChn0_M_Gop", "10"},
    {40, "kChn0_M_StreamQuality", "0"},
    {41, "kChn0_S0_VENC_W", "960"},
    {42, "kChn0_S0_VENC_H", "540"},
    {43, "kChn0_S0_DstFrmRate", "30"},
    {44, "kChn0_S0_VENC_SAME_INPUT", "0"},
    {45, "kChn0_S0_VENC_Type", "H264"},
    {46, "kChn0_S0_Gop", "10"},
    {47, "kChn0_S0_StreamQuality", "1"},
    {48, "kChn0_M_McastEnable", "0"},
    {49, "kChn0_M_McastIp", "0.0.0.0"},
    {50, "kChn0_M_McastPort", "0"},
    {51, "kChn0_S0_McastEnable", "0"},
    {52, "kChn0_S0_McastIp", "0.0.0.0"},
    {53, "kChn0_S0_McastPort", "0"},
    {54, "kChn0_Snap_W", "320"},
    {55, "kChn0_Snap_H", "180"},
    {56, "kChn0_Snap_Quality", "50"},
    {57, "kChn0_Snap_McastEnable", "0"},
    {58, "kChn0_Snap_McastIp", "0.0.0.0"},
    {59, "kChn0_Snap_McastPort", "0"},
    {60, "kChn0_Snap_McastFreq", "15"},
    {61, "kAu_McastEnable", "0"},
    {62, "kAu_McastIp", "0.0.0.0"},
    {63, "kAu_McastPort", "0"},
    {64, "kSnapEnable", "0"},
    {65, "kSnapType", "MJPEG"},
    {66, "kSnapGop", "10"},
    {67, "kSnapIpAddr", "0.0.0.0"},
    {68, "kSnapPort", "54321"},
    {69, "kSnapFrmRate", "60"},
    {70, "kSnapWidth", "320"},
    {71, "kSnapHeight", "180"},
    {72, "kSnapCropWidth", "0"},
    {73, "kSnapCropHeight", "0"},
    {74, "kSnapQuality", "50"},
    {75, "kSnapPackInterval", "0"},
    {76, "kUVC_En", "0"},
    {77, "kUVC_M_VENC_En", "1"},
    {78, "kUVC_M_VENC_W", "1920"},
    {79, "kUVC_M_VENC_H", "1080"},
    {80, "kUVC_M_DstFrmRate", "60"},
    {81, "kUVC_M_VENC_SAME_INPUT", "1"},
    {82, "kUVC_M_VENC_Type", "96"},
    {83, "kUVC_M_Gop", "10"},
    {84, "kUVC_M_RcMode", "0"},
    {85, "kUVC_M_Profile", "2"},
    {86, "kUVC_M_BitRate", "15000"},
    {87, "kUVC_M_MIN_QP", "10"},
    {88, "kUVC_M_MAX_QP", "51"},
    {89, "kUVC_M_MINI_PROP", "1"},
    {90, "kUVC_M_MAXI_PROP", "20"},
    {91, "kUVC_M_MinI_Qp", "10"},
    {92, "kUVC_M_I_QP", "25"},
    {93, "kUVC_M_P_QP", "28"},
    {94, "kUVC_M_B_QP", "21"},
    {95, "kUVC_M_McastEnable", "0"},
    {96, "kUVC_M_McastIpAddr", "0.0.0.0"},
    {97, "kUVC_M_McastPort", "0"},
    {98, "kUVC_S0_VENC_En", "1"},
    {99, "kUVC_S0_VENC_W", "960"},
    {100, "kUVC_S0_VENC_H", "540"},
    {101, "kUVC_S0_DstFrmRate", "30"},
    {102, "kUVC_S0_VENC_SAME_INPUT", "0"},
    {103, "kUVC_S0_VENC_Type", "96"},
    {104, "kUVC_S0_Gop", "10"},
    {105, "kUVC_S0_RcMode", "0"},
    {106, "kUVC_S0_Profile", "2"},
    {107, "kUVC_S0_BitRate", "4000"},
    {108, "kUVC_S0_MIN_QP", "10"},
    {109, "kUVC_S0_MAX_QP", "51"},
    {110, "kUVC_S0_MINI_PROP", "1"},
    {111, "kUVC_S0_MAXI_PROP", "20"},
    {112, "kUVC_S0_MinI_Qp", "10"},
    {113, "kUVC_S0_I_QP", "20"},
    {114, "kUVC_S0_P_QP", "23"},
    {115, "kUVC_S0_B_QP", "23"},
    {116, "kUVC_S0_McastEnable", "0"},
    {117, "kUVC_S0_McastIpAddr", "0.0.0.0"},
    {118, "kUVC_S0_McastPort", "0"},
    {119, "kUVC_SnapEnable", "1"},
    {120, "kUVC_SnapMcastIpAddr", "0.0.0.0"},
    {121, "kUVC_SnapMcastPort", "0"},
    {122, "kUVC_SnapFrmRate", "20"},
    {123, "kUVC_SnapWidth", "320"},
    {124, "kUVC_SnapHeight", "180"},
    {125, "kUVC_SnapQuality", "50"},
    {126, "kUVC_SnapMcastEnable", "0"},
    {127, "kUVC_SnapPackLen", "1200"},
    {128, "kUVC_SnapPackInterval", "1000"},
    {129, "kAiDev", "HDMI"},
    {130, "kAoDev", "3.5MM"},
    {131, "kAoSampleRate", "48000"},
    {132, "kAoVolume", "-10"},
    {133, "kAoDelay", "0"},
    {134, "kAoAdjust", "0"},
    {135, "kAiWorkMode", "Auto"},
    {136, "kAoWorkMode", "Auto"},
    {137, "kAudioLoop", "0"},
    {138, "kAudioMute", "0"},
    {139, "kBaseMapModel", "pure"},
    {140, "kBackgroundColour", "0x000000"},
    {141, "kPicturePath", ""},
    {142, "kPictureSize_x", "0"},
    {143, "kPictureSize_y", "0"},
    {144, "kPictureSize_w", "1920"},
    {145, "kPictureSize_h", "1080"},
    {146, "kPictureCrop_x", "0"},
    {147, "kPictureCrop_y", "0"},
    {148, "kPictureCrop_w", "1920"},
    {149, "kPictureCrop_h", "1080"},
    {150, "kVideoWallID", "0"},
    {151, "kOsdMaxWidth", "20000"},
    {152, "kOsdMaxHeight", "300"},
    {153, "kOSDTotalLength", "0"},
    {154, "kOsdPosX", "0"},
    {155, "kOsdPosY", "0"},
    {156, "kOsdHigh", "0"},
    {157, "kOsdText", ""},
    {158, "kOSDBGTransparent", "0"},
    {159, "kOsdBGColor", "0x000000"},
    {160, "kOsdFontColor", "0x000000"},
    {161, "kOsdFontSize", "0"},
    {162, "kOsdMoveCycle", "0"},
    {163, "kOsdMoveDirection", "left"},
    {164, "kOsdEnable", "0"},
    {165, "kOsdMoveEnable", "0"},
    {166, "kOsdTextXstart", "0"},
    {167, "kSysSyncCompensation", "3"},
    {168, "kSysRotate", "0"},
    {169, "kSysEthUser", "eth0"},
    {170, "kSysEthNum", "1"},
    {171, "kSysFixMac", "0"},
    {172, "kSysTTL", "1"},
    {173, "kNoSignalColor", "0x969696"},
    {174, "kNoInputColor", "0x006020"},
    {175, "kSyncCntDown", "0"},
    {176, "kBaseLockedFrame", "11"},
    {177, "kTickAuto", "0"},
    {178, "kTickModule", "slave"},
    {179, "kTickRate", "512"},
    {180, "kTickFine", "1"},
    {181, "kTickOffset", "80"},
    {182, "kTickMDelay", "-1"},
    {183, "kTickServerIp", "-1"},
    {184, "kTickServerPort", "-1"},
    {185, "kVoTth", "850"},
    {186, "kOsdDebug", "0"},
    {188, "kIgmpReply", "1"},
    {189, "kIgmpSendInterval", "5"},
    {190, "kRtspPWEnable", "0"},
    {191, "kRtspUser", ""},
    {192, "kRtspPasswd", ""},
    {193, "kASPSvIp", "192.168.1.233"},
    {194, "kASPSvPort", "51235"},
    {195, "kSdvoeEnable", "0"},
    {196, "kEnBootLogo", "0"},
    {197, "kEnTitleOSD", "0"},
    {198, "kEnKvmOSD", "0"},
    {199, "kEnLoopOut", "0"},
    {200, "kMCtrlProtocol", "pelox"},
    {201, "kAstUser", "root"},
    {202, "kAstPasswd", ""},
};

// Searches by id instead of indexing, because the numbers have a gap: 187 has no row, so position
// 187 of the table holds id 188. An id out of range and one without a row both give nullptr.
const SettingRow* FindRow(int id) {
    if (id < 0 || id > SoftwareConfig::kCfgIdMax) return nullptr;
    for (const SettingRow& row : kSettings)
        if (row.id == id) return &row;
    return nullptr;
}

// Names in these tables must be in upper case: translate_params converts the setting's text to
// upper case before the exact comparison, so a lower-case name would never match.
struct NameValue {
    const char* name;
    int value;
};

// The first equal name wins; a text without a row, the empty one included, gives the caller's
// fallback instead of an error.
int Lookup(const std::string& text, const NameValue* table, size_t n, int other) {
    for (size_t i = 0; i < n; ++i)
        if (text == table[i].name) return table[i].value;
    return other;
}

// Both spellings of a codec lead to one number, so "h.265" and "H265" give 265.
const NameValue kCodecs[] = {{"H264", 96}, {"H.264", 96}, {"H265", 265}, {"H.265", 265},
                             {"JPEG", 26}, {"MJPEG", 1002}};
// Output timings (the platform's hiVO_INTF_SYNC_E numbers); 33 is the custom timing.
const NameValue kTimings[] = {
    {"PAL", 0},           {"NTSC", 1},          {"1080P24", 4},       {"1080P25", 5},
    {"1080P30", 6},       {"720P50", 7},        {"720P60", 8},        {"1080I50", 9},
    {"1080I60", 10},      {"1080P50", 11},      {"1080P60", 12},      {"576P50", 13},
    {"480P60", 14},       {"800X600_60", 16},   {"1024X768_60", 17},  {"1280X1024_60", 18},
    {"1366X768_60", 19},  {"1440X900_60", 20},  {"1280X800_60", 21},  {"1680X1050_60", 22},
    {"1600X1200_60", 24}, {"1920X1200_60", 25}, {"2560X1600_60", 28}, {"3840X2160_30", 30},
    {"3840X2160_60", 32}, {"USER", 33}};
const NameValue kOutputModels[] = {{"DVI", 0}, {"HDMI", 1}, {"AUTO", 2}};
// "AUTO", the default of kOutColorSpace, has no row on purpose of the lookup: it takes the
// fallback 4 that translate_params passes.
const NameValue kColorSpaces[] = {{"RGB", 0}, {"YUV", 2}};
const NameValue kVdecModes[] = {{"FRAME", 1}, {"STREAM", 0}};
const NameValue kAudioDevs[] = {{"HDMI", 0}, {"3.5MM", 1}, {"I2S", 2}};
// The default "Auto" of both work modes matches neither row and so becomes the fallback 6.
const NameValue kI2sModes[] = {{"MASTER", 0}, {"SLAVE", 1}};
const NameValue kRotations[] = {{"0", 0}, {"90", 1}, {"180", 2}, {"270", 3}};
// Only JSON needs a row: the default "pelox" and other texts give the fallback 1.
const NameValue kProtocols[] = {{"JSON", 0}};

// These three repeat the numbers of "USER", "1080P30" and "1080P60" in kTimings and must change
// together with them.
constexpr int kTimingCustom = 33;
constexpr int kTiming1080P30 = 6;
constexpr int kTiming1080P60 = 12;

// The row count is deduced from the array itself, so a table can grow without a separate size to
// keep in step.
template <size_t N>
int Translate(const std::string& text, const NameValue (&table)[N], int other) {
    return Lookup(text, table, N, other);
}

// Splits a settings file into lines: line feeds end lines, a CR just before
// a line feed (or at the end of the last line) is dropped, a last line
// without a line feed counts, empty lines stay.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        size_t end = lf == std::string::npos ? text.size() : lf;
        size_t len = end - pos;
        // The test of len keeps the look back inside the line: for a line feed at offset 0, end -
        // 1 would wrap around. As an example, "a\r\n\nb" gives the lines "a", "" and "b".
        if (len > 0 && text[end - 1] == '\r') --len;
        lines.emplace_back(text, pos, len);
        if (lf == std::string::npos) break;
        pos = lf + 1;
    }
    return lines;
}

// The mark counts only in the first column. A line with blanks before it gets past this test, but
// then fails in MatchKey, as no key starts with such a character.
bool IsCommentLine(const std::string& line) {
    return !line.empty() && (line[0] == ';' || line[0] == '!' || line[0] == '#');
}

// The value of the line when it starts with the key text (after optional
// blanks); false when the line holds another key.
bool MatchKey(const std::string& line, const char* key, std::string& value) {
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // The key text passed in ends with "=", which keeps a key from matching a longer one:
    // "kOsdText=" does not fit the line "kOsdTextXstart=5". A blank between the name and the "="
    // makes the line fail too, while blanks after it belong to the value.
    size_t klen = std::strlen(key);
    // For a line of blanks i equals the line's size, a position that compare accepts, so such a
    // line just fails to match.
    if (line.compare(i, klen, key) != 0) return false;
    value = line.substr(i + klen);
    return true;
}

// False means that the file could not be opened, and out then keeps what it held; an empty file
// gives true and an empty text.
bool ReadWholeFile(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// inet_pton takes the full dotted form with four decimal parts, so "10.1", a host name or an
// option text fails.
bool IsIpv4(const std::string& text) {
    in_addr addr;
    return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

// Accepts six pairs of hex digits in either case with colons between them: 6 * 2 + 5 = 17
// characters, the colons at 2, 5, 8, 11 and 14, which are the positions where i % 3 is 2.
bool IsMac(const std::string& text) {
    if (text.size() != 17) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i % 3 == 2) {
            if (text[i] != ':') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

// Runs a board tool with each value as one argument of its own (no shell,
// so blanks or shell characters in a value cannot add commands); its output
// is discarded. Logs the command line; returns the exit status or -1.
int RunTool(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
    elog_i(kTag, "%s", line.c_str());

    std::vector<char*> argv;
    // The pointers lead into the strings of args, which live until the function returns. The spawn
    // interface asks for char* but does not change the texts, hence the cast; the null pointer
    // after them ends the list.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number instead of setting errno, so the message is built from
    // rc.
    if (rc != 0) {
        elog_e(kTag, "cannot run %s: %s", argv[0], std::strerror(rc));
        return -1;
    }
    int status = 0;
    // Blocks until the tool ends, which keeps the steps of do_set_mac and do_set_net in order and
    // leaves no zombie process. A signal that interrupts the wait just starts it again.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A tool ended by a signal has no exit status and is reported as -1, like one that could not
    // be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The key template of the settings cipher: the deployment gives it in the
// environment (AVNODE_KEY_TEMPLATE) or in the file /data/key_template (its
// first line); without either the built-in default is used. It is never
// logged.
std::string KeyTemplate() { return nodecore::KeyTemplate(kKeyTemplateEnv, AVNODE_KEY_TEMPLATE_DEFAULT); }

}  // namespace

// An id without a row gives an empty text, never a null pointer, so the result can go straight
// into a %s; DefaultValue does the same.
const char* SoftwareConfig::KeyName(int id) {
    const SettingRow* row = FindRow(id);
    return row ? row->key : "";
}

const char* SoftwareConfig::DefaultValue(int id) {
    const SettingRow* row = FindRow(id);
    return row ? row->def : "";
}

bool SoftwareConfig::IsAssigned(int id) { return FindRow(id) != nullptr; }

// The table has a slot for each number below kCfgIdNum, so an id without a row can still be
// indexed and just holds an empty text.
SoftwareConfig::SoftwareConfig() : values_(kCfgIdNum) {
    bool have_data = access(kDataDir, F_OK) == 0;
    // Without /data, and when it cannot be created either, both files are looked for in the
    // working directory.
    if (!have_data) {
        have_data = mkdir(kDataDir, 0777) == 0;
        std::printf(have_data ? "make \"%s\" successfully\n" : "make \"%s\" errorly\n", kDataDir);
    }
    if (have_data) {
        std::snprintf(software_path_, sizeof software_path_, "%s/%s", kDataDir, "software.ini");
        std::snprintf(net_path_, sizeof net_path_, "%s/%s", kDataDir, "net.ini");
    } else {
        std::snprintf(software_path_, sizeof software_path_, "./%s", "software.ini");
        std::snprintf(net_path_, sizeof net_path_, "./%s", "net.ini");
    }
    // Each key is stored with its "=", ready for MatchKey to compare and for WriteFile to print.
    // Ids without a row keep an empty key, and that is the mark by which ReadFile, WriteFile and
    // PrintConfig skip them.
    std::memset(keys_, 0, sizeof keys_);
    for (const SettingRow& row : kSettings)
        std::snprintf(keys_[row.id], sizeof keys_[row.id], "%s=", row.key);
    ResetToDefaults();
}

// Changes memory alone; the files keep their values until the next SaveConfig. The assign clears
// the slots without a row as well, which the loop would not reach.
void SoftwareConfig::ResetToDefaults() {
    std::lock_guard<std::mutex> guard(lock_);
    values_.assign(kCfgIdNum, std::string());
    for (const SettingRow& row : kSettings) values_[row.id] = row.def;
}

// Nothing is saved here: changes made since the last SaveConfig end with the object.
SoftwareConfig::~SoftwareConfig() { elog_i(kTag, "SoftwareConfig Normal Exit!"); }

// Lays the values found in a file over those in memory for the ids first to last. The file is read
// and split before lock_ is taken, so other threads do not wait for the disk.
void SoftwareConfig::ReadFile(const char* path, int first, int last) {
    std::string text;
    // The result is not needed: a missing file leaves the text empty, no line matches and the
    // values stay as they are.
    ReadWholeFile(path, text);
    std::vector<std::string> lines = SplitLines(text);
    for (size_t n = 0; n < lines.size(); ++n) {
        if (lines[n].size() > kMaxLineLen) {
            elog_w(kTag, "%s line %zu is longer than %zu bytes: ignored", path, n + 1, kMaxLineLen);
            // Emptied instead of removed, so that n + 1 stays the line number of the file in later
            // warnings.
            lines[n].clear();
        }
    }
    std::lock_guard<std::mutex> guard(lock_);
    for (int id = first; id <= last; ++id) {
        if (keys_[id][0] == '\0') continue;
        for (const std::string& line : lines) {
            if (IsCommentLine(line)) continue;
            std::string value;
            if (!MatchKey(line, keys_[id], value)) continue;
            // A value holds no CR or NUL (as SetConfig takes them): it ends at
            // the first, as the text its users see and the save writes.
            value.resize(std::min(value.size(), value.find_first_of(std::string("\r\0", 2))));
            // An empty value does not overwrite: a line "kTickRate=" after a reset leaves the
            // default 512 in place.
            if (!value.empty()) values_[id] = value;
            // The first line with the key decides, even when its value is empty; later duplicates
            // are ignored.
            break;
        }
    }
}

// Reads net.ini, the node name and software.ini in turn, then checks the ranges once all values
// are in. Returns 1 in every case, since missing files just leave the values held so far.
int SoftwareConfig::ReadConfig() {
    elog_i(kTag, "read_config:%s and %s", software_path_, net_path_);
    // The range stops one short of kNetCfgLast, because the last entry of net.ini is the node
    // name, which comes from its own file below.
    ReadFile(net_path_, 0, kNetCfgLast - 1);
    // The node name is not read back from net.ini: it is the whole text of
    // /data/node_name ("null" when the file is missing).
    std::string name = ReadSthFile(kNodeNamePath, true);
    if (name.find_first_of("\r\n") != std::string::npos) {
        elog_w(kTag, "%s holds a line break: only its first line is the node name", kNodeNamePath);
        // A name with a line break would become two lines in net.ini at the next save, and
        // SetConfig would refuse it as well.
        name = name.substr(0, name.find_first_of("\r\n"));
    }
    {
        // The guard ends with this block, since ReadFile takes lock_ itself and a std::mutex
        // cannot be locked twice by one thread.
        std::lock_guard<std::mutex> guard(lock_);
        values_[kNodeName] = name;
    }
    ReadFile(software_path_, kNetCfgLast + 1, kCfgIdMax);
    // A stored value that breaks its key's rule gives way to the default.
    std::lock_guard<std::mutex> guard(lock_);
    for (int id = 0; id <= kCfgIdMax; ++id) {
        int lo = 0, hi = 0;
        // Passes over ids without a row, values that fit and keys without a range. With kSysTTL,
        // whose range is 0-255, a stored "300" gives way to the default "1". The code works on
        // values_ directly because GetConfig would lock again.
        if (!IsAssigned(id) || avnode::SettingAllowed(id, values_[id]) || !avnode::SettingRange(id, &lo, &hi)) continue;
        elog_w(kTag, "%s %d is outside %d-%d: %s used", KeyName(id), str2int(values_[id]), lo, hi, DefaultValue(id));
        values_[id] = DefaultValue(id);
    }
    return 1;
}

// Writes the ids first to last from the caller's copy of the table, so lock_ is not needed while
// the disk is busy. False means that the old file is still in place.
bool SoftwareConfig::WriteFile(const char* path, int first, int last,
                               const std::vector<std::string>& values) {
    // Written beside the file and renamed over it, so a failed write never
    // leaves a half file in place of the settings.
    std::string tmp = std::string(path) + ".tmp";
    FILE* fp = std::fopen(tmp.c_str(), "wb");
    if (fp == nullptr) return false;
    bool ok = true;
    for (int id = first; id <= last && ok; ++id) {
        if (keys_[id][0] == '\0') continue;
        const char* value = values[id].c_str();
        switch (id) {
            // These four are stored with fixed values whatever the table holds, the same numbers
            // that LoadConfigToGlobal puts into the process-wide values.
            case kVdecWidth: value = "1920"; break;
            case kVdecHeight: value = "1080"; break;
            case kVdecChnMax: value = "4"; break;
            case kVoChnMax: value = "1"; break;
            case kVoIntfSync:
                // The leading number of a timing name is its width when the name starts with one:
                // "3840X2160_60" reads as 3840 and is stored as 1080P60, while "1920X1200_60"
                // reads as 1920 and is kept.
                if (str2int(values[id]) > 1920) value = "1080P60";
                break;
            default: break;
        }
        ok = std::fprintf(fp, "%s%s\n", keys_[id], value) >= 0;
    }
    // The call stands before "&& ok" here and in the next two lines, so that flush, sync and above
    // all close run even after an earlier step has failed; the other way round, a failed write
    // would leave the file open.
    ok = std::fflush(fp) == 0 && ok;
    // The data must reach the disk before the rename: otherwise a power cut could leave the new
    // name on an incomplete file.
    ok = fsync(fileno(fp)) == 0 && ok;
    ok = std::fclose(fp) == 0 && ok;
    // Both names are in one directory, so the rename replaces the old file in a single step and a
    // reader sees either the old or the new one.
    if (ok) ok = std::rename(tmp.c_str(), path) == 0;
    if (!ok) std::remove(tmp.c_str());
    return ok;
}

// Returns 1 on success and 0 on failure. Must not be called with lock_ held, as the copy below
// takes it; the callers in this file let go of it first.
int SoftwareConfig::SaveConfig(bool net_only) {
    // Two saves at once would write the same .tmp file. Taking this lock before the copy also
    // means that the later save writes the newer values.
    std::lock_guard<std::mutex> file_guard(save_lock_);
    std::vector<std::string> values;
    {
        std::lock_guard<std::mutex> guard(lock_);
        values = values_;
    }
    // net.ini is written in both modes and first: if it fails, software.ini is not touched, but if
    // software.ini fails, net.ini already holds the new values.
    if (!WriteFile(net_path_, 0, kNetCfgLast, values)) {
        elog_e(kTag, "save config failed");
        return 0;
    }
    if (net_only) return 1;
    if (!WriteFile(software_path_, kNetCfgLast + 1, kCfgIdMax, values)) {
        elog_e(kTag, "save config failed");
        return 0;
    }
    elog_i(kTag, "save config succeed");
    return 1;
}

// Prints from a copy, so the logger does not run under lock_, and sends each value through
// MaskSettingValue before it reaches the log.
void SoftwareConfig::PrintConfig() {
    std::vector<std::string> values;
    {
        std::lock_guard<std::mutex> guard(lock_);
        values = values_;
    }
    for (int id = 0; id <= kCfgIdMax; ++id) {
        if (keys_[id][0] == '\0') continue;
        elog_raw("%s%s\n", keys_[id], MaskSettingValue(id, values[id]).c_str());
    }
}

// Returns a copy made under the lock, which stays valid when another thread changes the setting.
// An id out of range gives the text "error"; one in range without a row, such as 187, gives an
// empty text.
std::string SoftwareConfig::GetConfig(int id) const {
    if (id < 0 || id > kCfgIdMax) return "error";
    std::lock_guard<std::mutex> guard(lock_);
    return values_[id];
}

// The checks run before the lock is taken and a refused value leaves the old one in place. True
// means stored in memory; the caller decides when to call SaveConfig.
bool SoftwareConfig::SetConfig(int id, const std::string& value) {
    if (!IsAssigned(id)) return false;
    if (!IsOneLine(value)) {
        // A line break would add lines (and keys) to the settings file.
        elog_w(kTag, "%s refused: the value holds a line break or a NUL byte", KeyName(id));
        return false;
    }
    // The limit is that of ReadFile and counts the key with its "=": for the node name,
    // "kNodeName=" takes 10 bytes of the line.
    if (std::strlen(keys_[id]) + value.size() > kMaxLineLen) {
        // Its line would be skipped at the next start: the value would be lost.
        elog_w(kTag, "%s refused: a value of %zu bytes does not fit a settings line of %zu", KeyName(id),
               value.size(), kMaxLineLen);
        return false;
    }
    if (!avnode::SettingAllowed(id, value)) {
        const avnode::SettingRule& r = avnode::RuleOf(id);
        elog_w(kTag, "%s refused: %s is outside %d-%d", KeyName(id), MaskSettingValue(id, value).c_str(), r.lo, r.hi);
        return false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    values_[id] = value;
    return true;
}

int SoftwareConfig::GetInt(int id) const { return str2int(GetConfig(id)); }

// Goes through the text form, so a number meets the same checks: 300 for kSysTTL is refused.
bool SoftwareConfig::SetConfig(int id, int value) { return SetConfig(id, std::to_string(value)); }

// Turns the text of a setting into the number its users work with. The text is a copy, so the
// change to upper case does not reach the caller. An unknown name gives the fallback of its
// setting; -1 is returned for an id that has no table here.
int SoftwareConfig::translate_params(int id, std::string text) {
    // The lambda takes an unsigned char because toupper is undefined for negative values, which
    // bytes above 127 can be as plain char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    switch (id) {
        case kChn0_M_VENC_Type:
        case kChn0_S0_VENC_Type:
        case kSnapType: return Translate(text, kCodecs, 96);
        case kVoIntfSync: return Translate(text, kTimings, kTiming1080P60);
        case kVoOutputModel: return Translate(text, kOutputModels, 0);
        case kOutColorSpace: return Translate(text, kColorSpaces, 4);
        case kVdecMode: return Translate(text, kVdecModes, 1);
        case kAiDev:
        case kAoDev: return Translate(text, kAudioDevs, 0);
        case kAiWorkMode:
        case kAoWorkMode: return Translate(text, kI2sModes, 6);
        case kSysRotate: return Translate(text, kRotations, 0);
        case kMCtrlProtocol: return Translate(text, kProtocols, 1);
        default:
            elog_e(kTag, "set init param failed!(%d,%s)", id, MaskSettingValue(id, text).c_str());
            return -1;
    }
}

void SoftwareConfig::do_set_mac(const std::string& mac, const std::string& iface) {
    if (mac == kZeroMac) {
        elog_w(kTag, "[%s] mac not set, use default mac.", iface.c_str());
        return;
    }
    if (!IsMac(mac)) {
        elog_w(kTag, "[%s] mac \"%s\" is not a MAC address: not set.", iface.c_str(), mac.c_str());
        return;
    }
    // The interface goes down first, as many drivers refuse a new hardware address while it is up.
    // Going down also drops its routes, which is why SetNetwork calls do_set_mac before
    // do_set_net.
    RunTool({"ifconfig", iface, "down"});
    RunTool({"ifconfig", iface, "hw", "ether", mac});
    RunTool({"ifconfig", iface, "up"});
}

void SoftwareConfig::do_set_net(const std::string& ip, const std::string& mask,
                                const std::string& gateway, const std::string& dns,
                                const std::string& iface) {
    // Without an address nothing else is applied either: the mask, the name server and the gateway
    // are left alone.
    if (ip == kZeroIp) {
        elog_w(kTag, "[%s] ip not set, use default ip.", iface.c_str());
        return;
    }
    // Addresses go to the tools as arguments: anything but dotted IPv4
    // texts (an option such as "-a", a word) is refused.
    if (!IsIpv4(ip) || !IsIpv4(mask)) {
        elog_w(kTag, "[%s] ip \"%s\" or mask \"%s\" is not an IPv4 address: not set.", iface.c_str(),
                ip.c_str(), mask.c_str());
        return;
    }
    RunTool({"ifconfig", iface, ip, "netmask", mask});

    // The name server and the gateway are judged separately: a bad name server is logged and the
    // gateway is still set.
    if (IsIpv4(dns)) {
        FILE* fp = std::fopen(AVNODE_RESOLV_CONF, "wb");
        if (fp != nullptr) {
            std::fprintf(fp, "nameserver %s", dns.c_str());
            std::fclose(fp);
        } else {
            elog_w(kTag, "cannot write %s: %s", AVNODE_RESOLV_CONF, std::strerror(errno));
        }
    } else {
        elog_w(kTag, "[%s] dns \"%s\" is not an IPv4 address: not set.", iface.c_str(), dns.c_str());
    }

    if (gateway == kZeroIp) {
        elog_w(kTag, "[%s] gateway not set, use default gateway.", iface.c_str());
        return;
    }
    if (!IsIpv4(gateway)) {
        elog_w(kTag, "[%s] gateway \"%s\" is not an IPv4 address: not set.", iface.c_str(),
                gateway.c_str());
        return;
    }
    // The old default route of this interface goes first, so that the new one does not have to
    // compete with it. When there is none the tool fails, which does no harm since its status is
    // not looked at.
    RunTool({"route", "del", "default", "gw", kZeroIp, "dev", iface});
    RunTool({"route", "add", "default", "gw", gateway, "dev", iface});
}

// Applies the stored addresses to eth0 and, when two ports are configured, to eth1. Each RunTool
// call waits for its tool, so this blocks the calling thread.
void SoftwareConfig::SetNetwork() {
    if (GetInt(kSysFixMac) != 0) {
        char mac[2][32];
        const char* ifaces[2] = {"eth0", "eth1"};
        for (int i = 0; i < 2; ++i) {
            NetworkInfo info;
            if (info.GetNetworkInfo(ifaces[i], NetworkInfo::IF_HWADDR, mac[i]) != 1) {
                elog_w(kTag, "Get mac failed!");
                // The zero MAC makes the steps below treat the address as not set, so a failed
                // read leaves the interface as it is.
                std::snprintf(mac[i], sizeof mac[i], "%s", kZeroMac);
            }
        }
        elog_d(kTag, "mac[0]: %s mac[1]: %s", mac[0], mac[1]);
        std::lock_guard<std::mutex> guard(lock_);
        // Fills in only a MAC that is not set; a configured one stays. The change is in memory and
        // reaches net.ini with the next SaveConfig. The guard ends with the if block, before
        // GetConfig needs the lock.
        if (values_[kEth0Mac] == kZeroMac) values_[kEth0Mac] = mac[0];
        if (values_[kEth1Mac] == kZeroMac) values_[kEth1Mac] = mac[1];
    }
    do_set_mac(GetConfig(kEth0Mac), "eth0");
    do_set_net(GetConfig(kEth0Ip), GetConfig(kEth0Mask), GetConfig(kEth0Gateway), GetConfig(kEth0Dns),
               "eth0");
    // Compared as text, so nothing but exactly "2" brings in eth1.
    if (GetConfig(kSysEthNum) == "2") {
        do_set_mac(GetConfig(kEth1Mac), "eth1");
        do_set_net(GetConfig(kEth1Ip), GetConfig(kEth1Mask), GetConfig(kEth1Gateway),
                   GetConfig(kEth1Dns), "eth1");
    }
}

// Logs the reason when decryption fails and gives one; a failure without a reason passes silently.
// The log gets the reason, not the stored text.
void SoftwareConfig::AesDecrypt(const std::string& stored, const std::string& tag, std::string& out) {
    std::string why;
    if (!nodecore::DecryptSetting(stored, tag, KeyTemplate(), &out, &why) && !why.empty())
        elog_w(kTag, "%s", why.c_str());
}

// Translates the stored texts into the process-wide values. These are copies: a later SetConfig
// does not show in them by itself. Where a combination is not allowed, the setting is corrected
// and saved as well, so that the files agree with what runs.
int SoftwareConfig::LoadConfigToGlobal() {
    // Output timing and KVM console: the console runs only at 1080P30 or
    // 1080P60; timings 26 to 32 run as 1080P60 and keep the console setting.
    int t = translate_params(kVoIntfSync, GetConfig(kVoIntfSync));
    bool kvm_allowed = true;
    // "3840X2160_30" translates to 30 and so runs as 12, that is 1080P60; the stored name is not
    // changed here.
    if (t >= 26 && t <= 32) {
        Settings().gVoIntfSync = kTiming1080P60;
    } else {
        Settings().gVoIntfSync = t;
        kvm_allowed = (t == kTiming1080P30 || t == kTiming1080P60);
    }
    Settings().gbEnKvmMode = GetInt(kEnKvmOSD);
    if (!kvm_allowed) {
        Settings().gbEnKvmMode = 0;
        // Stored and saved as well, so the console stays off after a restart, even if the timing
        // is later set back to one that allows it.
        SetConfig(kEnKvmOSD, "0");
        SaveConfig(false);
    }

    Settings().gMCtrllProtocol = translate_params(kMCtrlProtocol, GetConfig(kMCtrlProtocol));

    Settings().gSysEthUser = GetConfig(kSysEthUser);
    Settings().gbEnEncodeMode = GetInt(kEnEncode);
    Settings().gbEnUVCMode = GetInt(kUVC_En);
    Settings().gbAoEnAdjust = GetInt(kAoAdjust);
    Settings().gbIgmpReply = GetInt(kIgmpReply);
    Settings().gMltTTL = GetInt(kSysTTL);
    Settings().gSysEthNum = GetInt(kSysEthNum);
    Settings().gOsdMaxWidth = GetInt(kOsdMaxWidth);
    Settings().gOsdMaxHeight = GetInt(kOsdMaxHeight);
    Settings().gSyncCompensation = GetInt(kSysSyncCompensation);  // within its rule since the read
    Settings().gIgmpSendINVL = GetInt(kIgmpSendInterval);
    Settings().gEnCodeSnapFreq = GetInt(kChn0_Snap_McastFreq);
    // Fixed numbers, not the stored ones; WriteFile puts the same four into software.ini.
    Settings().gVdecSize.u32Width = 1920;
    Settings().gVdecSize.u32Height = 1080;
    Settings().gVdecChnMax = 4;
    Settings().gVoChnMax = 1;

    Settings().gbRtspPWEnable = GetInt(kRtspPWEnable);
    if (Settings().gbRtspPWEnable != 0) {
        Settings().gRtspUser = GetConfig(kRtspUser);
        AesDecrypt(GetConfig(kRtspPasswd), kRtspKeyTag, Settings().gRtspPasswd);
    } else {
        // With the password switched off, the user name and the clear password of an earlier load
        // must not stay in memory.
        Settings().gRtspUser.clear();
        Settings().gRtspPasswd.clear();
    }

    Settings().gbForceOutput = GetInt(kForceOutput);

    Settings().gstUserRes.s32Hact = GetInt(kVoHact);
    Settings().gstUserRes.s32Hbb = GetInt(kVoHbb);
    Settings().gstUserRes.s32Htotal = GetInt(kVoHtotal);
    Settings().gstUserRes.s32Vact = GetInt(kVoVact);
    Settings().gstUserRes.s32Vbb = GetInt(kVoVbb);
    Settings().gstUserRes.s32Vtotal = GetInt(kVoVtotal);
    Settings().gstUserRes.s32Refresh = GetInt(kVoRefreshRate);
    // The default "0" stands for no rate given and becomes 60; the stored setting keeps its 0.
    if (Settings().gstUserRes.s32Refresh == 0) Settings().gstUserRes.s32Refresh = 60;

    // The custom numbers are checked only when the custom timing is chosen, so the zeros of the
    // defaults do not matter with a standard timing.
    if (Settings().gVoIntfSync == kTimingCustom) {
        const USER_RESOLUTION_S& r = Settings().gstUserRes;
        std::printf("\n%d %d %d | %d %d %d | %d\n\n", r.s32Vact, r.s32Vbb, r.s32Vtotal, r.s32Hact, r.s32Hbb, r.s32Htotal,
                    r.s32Refresh);
        // Compared as the unsigned 32-bit numbers the output timing takes. A
        // total may equal active plus blanking (as in every standard timing:
        // 1920 + 280 = 2200), never fall short of it.
        auto u = [](int v) { return static_cast<uint32_t>(v); };
        // All six numbers must be non-zero and both totals large enough: 1080 active lines with 45
        // of blanking need a total of at least 1125, so 1100 is refused.
        bool valid = r.s32Hact != 0 && r.s32Hbb != 0 && r.s32Htotal != 0 && r.s32Vact != 0 && r.s32Vbb != 0 &&
                     r.s32Vtotal != 0 && u(r.s32Htotal) >= u(r.s32Hact) + u(r.s32Hbb) &&
                     u(r.s32Vtotal) >= u(r.s32Vact) + u(r.s32Vbb);
        if (!valid) {
            elog_e(kTag, "Illegal custom resolution!");
            // Falls back in memory and in the file, so the next start does not meet the same bad
            // timing. The console stays off for this run, as that was decided above from timing
            // 33.
            Settings().gVoIntfSync = kTiming1080P60;
            SetConfig(kVoIntfSync, "1080P60");
            SaveConfig(false);
        }
    }
    return 1;
}
