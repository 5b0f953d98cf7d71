/*
 * Describes the JSON commands as constant tables: for each command its members, the setting that
 * each member fills per column, and what happens to a value that is absent or not taken. A caller
 * gets a command from Find and a member from Row, lets Take check the JSON type, and then applies
 * TextTaken or Fitted by the same row. Table turns those rows into a Markdown table, together with
 * the ranges and defaults of the settings, so the page follows the data that the checks use. The
 * tables are constexpr and hold pointers to each other, so nothing here changes at run time.
 */
#include "command_members.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cap_log.h"
#include "common.h"
#include "settings_rules.h"
#include "software_config.h"

namespace capnode {
namespace members {

namespace {

using C = SoftwareConfig;

// The other builders start from this one, so a default changed here reaches the Text, Bool, True,
// List and Way rows too. A row built without ids has no setting to fill.
constexpr Member Num(const char* key, Ids ids = {}) {
    Member m{};
    m.key = key;
    m.type = Type::kNumber;
    m.ids = ids;
    return m;
}
constexpr Member Text(const char* key, Ids ids = {}) {
    Member m = Num(key, ids);
    m.type = Type::kText;
    return m;
}
constexpr Member Bool(const char* key, Ids ids = {}) {
    Member m = Num(key, ids);
    m.type = Type::kBool;
    return m;
}
// A switch that acts on true alone: another value is ignored and an absent one changes nothing.
// Take passes any JSON value for this type, so the caller itself has to test for true.
constexpr Member True(const char* key) {
    Member m = Num(key);
    m.type = Type::kTrue;
    m.other = Other::kIgnored;
    m.absent = Absent::kLeft;
    return m;
}
constexpr Member List(const char* key) {
    Member m = Num(key);
    m.type = Type::kTextList;
    return m;
}
// A section item: its reply way, its tag.
constexpr Member Way(const char* key, const char* tag) {
    // The tag names the section this member asks for in the answer. A value that is no usable
    // reply way costs only its own section, not the whole command.
    Member m = Num(key);
    m.type = Type::kReplyWay;
    m.tag = tag;
    m.other = Other::kNoSection;
    return m;
}
// The address texts of the run-time fields hold 19 characters.
constexpr int kAddressMax = 19;
// The longest dotted IPv4 address has 15 characters, so the limit of 19 leaves room for it.
// TextTaken applies the limit by refusing the text, not by cutting it.
constexpr Member Address(const char* key, Ids ids) { return Text(key, ids).MaxLen(kAddressMax); }

// The single column of commands that have no channel or name to choose by. Its empty label makes
// Settings print the setting without a prefix.
constexpr Column kOne[] = {{"", ""}};

// The counts are deduced from the arrays, so they cannot drift from the tables when a row is
// added. The Command keeps pointers to the columns and rows, which is why those arrays must have
// static storage. Within this template C is the number of columns and hides the alias of
// SoftwareConfig.
template <size_t C, size_t M>
constexpr Command Cmd(const char* f, Answer a, bool venc, bool net, const Column (&cols)[C], const Member (&rows)[M],
                      bool list = false) {
    static_assert(C <= kColumns, "columns");
    return Command{f, a, venc, net, list, cols, static_cast<int>(C), rows, static_cast<int>(M)};
}

// Shared by the cmd_frome rows of the multicast commands. Those rows ignore another text, so the
// command then runs as if the member were absent.
constexpr const char* kNspc[] = {"nspc"};

// ---- setNet ---------------------------------------------------------------------------
constexpr Column kNetColumns[] = {{"eth0", "\"name\":\"eth0\""}, {"eth1", "\"name\":\"eth1\""}};
// The order is that of kNetColumns, so the index TextIndex gives for a name is also its column:
// eth1 gives 1.
constexpr const char* kEthNames[] = {"eth0", "eth1"};
// The ids of a row stand in column order, eth0 first. The name row picks the column and stores
// nothing itself; speed has no id either, so it never reaches the settings through this table.
constexpr Member kSetNet[] = {
    Text("name").Only(kEthNames).On(Other::kNothing).Without(Absent::kNothing).Log("set net->name Invalid format")
        .Does("the interface of this element; another name skips the element"),
    Text("ip", {C::kEth0Ip, C::kEth1Ip}).Does("stored and reported only"),
    Text("mask", {C::kEth0Mask, C::kEth1Mask}).Does("stored and reported only"),
    Text("gateway", {C::kEth0Gateway, C::kEth1Gateway}).Does("stored and reported only"),
    Text("dns", {C::kEth0Dns, C::kEth1Dns}).Does("stored and reported only"),
    Text("mac", {C::kEth0Mac, C::kEth1Mac}).Does("stored and reported only"),
    Num("speed").Does("eth0: `ethtool -s eth0 autoneg off speed N` at once (not stored); eth1: not read"),
};

// ---- setVenc --------------------------------------------------------------------------
constexpr Column kVencColumns[] = {{"chn0 main", "\"channel\":\"chn0\",\"name\":\"main\""},
                                   {"chn0 sub0", "\"channel\":\"chn0\",\"name\":\"sub0\""},
                                   {"chn0 sub1", "\"channel\":\"chn0\",\"name\":\"sub1\""},
                                   {"UVC main", "\"channel\":\"UVC\",\"name\":\"main\""},
                                   {"UVC sub0", "\"channel\":\"UVC\",\"name\":\"sub0\""}};
// The columns run through the three chn0 streams and then the two UVC streams, so the column is
// not the index of either text alone: UVC with sub0 is 3 + 1 = 4.
constexpr const char* kVencChannels[] = {"chn0", "UVC"};
// The list serves both channels, yet sub1 has a column only under chn0. For UVC the sum would be 3
// + 2 = 5, past the last column 4, so the pair has to be ruled out before it is used as a column.
constexpr const char* kStreams[] = {"main", "sub0", "sub1"};
// The field name is pasted behind the five stream prefixes in column order: Gop gives kChn0_M_Gop,
// kChn0_S0_Gop, kChn0_S1_Gop, kUVC_M_Gop and kUVC_S0_Gop. A field that one stream lacks does not
// compile this way and needs its ids written out.
#define CAPNODE_VENC_IDS(field) \
    { C::kChn0_M_##field, C::kChn0_S0_##field, C::kChn0_S1_##field, C::kUVC_M_##field, C::kUVC_S0_##field }
// The two selecting rows differ when absent: without channel there is no answer, without name only
// nothing is stored. In venc_enable the two leading -1 entries mark chn0 main and sub0 as having
// no such setting, and code that walks the columns skips negative ids.
constexpr Member kSetVenc[] = {
    Text("channel").Only(kVencChannels).On(Other::kNothing).Without(Absent::kNoAnswer)
        .Does("chn0: the capture channel, its scaler and encoders rebuilt at once and the RTSP streams reopened; "
              "UVC: stored only"),
    Text("name").Only(kStreams).On(Other::kNothing).Without(Absent::kNothing).Log("set venc failed:name error")
        .Does("the stream (UVC: main, sub0); chn0 is rebuilt also without one"),
    Num("venc_enable", {-1, -1, C::kChn0_S1_VENC_En, C::kUVC_M_VENC_En, C::kUVC_S0_VENC_En})
        .Does("sub1: 1 runs the third stream, 0 not, from the next start"),
    Num("venc_w", CAPNODE_VENC_IDS(VENC_W)).Does("chn0 main: encoded at most as wide as the capture"),
    Num("venc_h", CAPNODE_VENC_IDS(VENC_H)).Does("chn0 main: encoded at most as high as the capture"),
    Num("venc_same_as_input", CAPNODE_VENC_IDS(VENC_SAME_INPUT))
        .Does("1: the stream takes the input's size and rate (written into its settings at every chn0 setVenc)"),
    Num("venc_type", CAPNODE_VENC_IDS(VENC_Type)).Does("96 H.264, 265 H.265"),
    Num("venc_dstframerate", CAPNODE_VENC_IDS(DstFrmRate)).Does("encoded at most at the input's rate"),
    Num("gop", CAPNODE_VENC_IDS(Gop)),
    Num("bit_rate", CAPNODE_VENC_IDS(BitRate)).Does("kbit/s"),
    Num("rcmode", CAPNODE_VENC_IDS(RcMode)),
    Num("profile", CAPNODE_VENC_IDS(Profile)),
    Num("min_qp", CAPNODE_VENC_IDS(MIN_QP)),
    Num("max_qp", CAPNODE_VENC_IDS(MAX_QP)),
    Num("min_i_prop", CAPNODE_VENC_IDS(MINI_PROP)),
    Num("max_i_prop", CAPNODE_VENC_IDS(MAXI_PROP)),
    Num("min_i_qp", CAPNODE_VENC_IDS(MinI_Qp)),
    Num("i_qp", CAPNODE_VENC_IDS(I_QP)),
    Num("p_qp", CAPNODE_VENC_IDS(P_QP)),
    Num("stat_time", CAPNODE_VENC_IDS(StatTime)),
};
#undef CAPNODE_VENC_IDS

// ---- setAudio, setAuMulticast, AudioReadBack --------------------------------------------
constexpr const char* kAiModes[] = {"HDMI", "3.5mm", "I2S"};
// Shorter than the input list, as I2S is an input only. Both mode rows use kStored, so a text
// outside the list is kept as well and the list just names the texts with a meaning.
constexpr const char* kAoModes[] = {"HDMI", "3.5mm"};
// The 48000 of the sample rate row is a replacement that depends on another member, the codec
// format. The row can only carry the number; whoever applies it has to look at both members.
constexpr Member kSetAudio[] = {
    Num("ai_sprate", {C::kAiSampleRate}).Replaced(48000)
        .Does("AAC (`ai_codformat` 0) at 8000, 11025, 12000 or 22050 becomes 48000"),
    Text("ai_mode", {C::kChn0_AiDev}).Only(kAiModes).On(Other::kStored)
        .Does("the capture input; another text selects none"),
    Num("ai_codformat", {C::kChn0_AiCoderFormat}).Does("0 AAC, 1 G.711 A-law; another: RTSP without audio"),
    Num("ai_bitrate", {C::kAiBitRate}),
    Num("ai_volume", {C::kChn0_Ai_Volume}),
    Num("ao_volume", {C::kChn0_Ao_Volume}),
    Text("ao_mode", {C::kChn0_Ao_OutModel}).Only(kAoModes).On(Other::kStored)
        .Does("the output; another text leaves the output in use"),
};

constexpr Column kAuColumns[] = {
    {"hdmi0", "\"name\":\"hdmi0\""}, {"3.5mm", "\"name\":\"3.5mm\""}, {"I2S", "\"name\":\"I2S\""}};
// The order is that of kAuColumns, so a name's index is also its column: 3.5mm gives 1 and with it
// the kAnalog settings.
constexpr const char* kAuNames[] = {"hdmi0", "3.5mm", "I2S"};
// Each input has its own three settings, so a command for one name leaves the stored targets of
// the others alone.
constexpr Member kSetAuMulticast[] = {
    Text("name").Only(kAuNames).On(Other::kNothing).Without(Absent::kNothing)
        .Does("the input; its target becomes the one audio multicast target"),
    Text("cmd_frome").Only(kNspc).On(Other::kIgnored)
        .Does("\"nspc\": `mcast_enable` acts on the running stream only (0 stops it, another takes the stored "
              "switch), nothing stored for it"),
    Num("mcast_enable", {C::kHdmi0_Au_McastEnable, C::kAnalog_Au_McastEnable, C::kI2s_Au_McastEnable})
        .Does("0 off, another on"),
    Address("mcast_ip", {C::kHdmi0_Au_McastIp, C::kAnalog_Au_McastIp, C::kI2s_Au_McastIp})
        .Does("the group; a new one is joined before the next packet"),
    Num("mcast_port", {C::kHdmi0_Au_McastPort, C::kAnalog_Au_McastPort, C::kI2s_Au_McastPort}),
};

// All of these settings are kept under the command's one column; only the address carries a length
// limit.
constexpr Member kAudioReadBack[] = {
    Num("rback_enable", {C::kChn0_A_RBackEnable}).Does("1: the level report \"{GetAoData;LEVEL}\" is sent"),
    Address("rback_ip", {C::kChn0_A_RBackIp}),
    Num("rback_port", {C::kChn0_A_RBackPort}),
    Num("reply_time", {C::kChn0_A_RBackFreq}).Does("the period in ms; 0: one report"),
};

// ---- setMulticast, connect, setSnapMulticast, setSnap ------------------------------------
constexpr Column kMcastColumns[] = {{"chn0 main", "\"channel\":\"chn0\",\"name\":\"main\""},
                                    {"chn0 sub0", "\"channel\":\"chn0\",\"name\":\"sub0\""},
                                    {"chn0 sub1", "\"channel\":\"chn0\",\"name\":\"sub1\""},
                                    {"uvc main", "\"channel\":\"uvc\",\"name\":\"main\""},
                                    {"uvc sub0", "\"channel\":\"uvc\",\"name\":\"sub0\""}};
// This list spells uvc in small letters where setVenc and setSnap have capitals. Texts are
// compared with strcmp, so the lists cannot be exchanged without changing what callers must send.
constexpr const char* kMcastChannels[] = {"chn0", "uvc"};
// mcast_len, mcast_delay and mcast_num name ids for the three chn0 streams only, so a uvc command
// has no setting to put them in. The source_ip row has no id: it is there to be compared, not
// stored.
constexpr Member kSetMulticast[] = {
    Text("channel").Only(kMcastChannels).On(Other::kNothing).Without(Absent::kNothing),
    Text("name").Only(kStreams).On(Other::kNothing).Without(Absent::kNothing).Log("set mcast failed:name error")
        .Does("the stream (uvc: main, sub0)"),
    Text("cmd_frome").Only(kNspc).On(Other::kIgnored)
        .Does("\"nspc\": `mcast_enable` acts on the running stream only, nothing stored for it"),
    Text("source_ip").Does("chn0: with `mcast_enable` 0, a stop that names another group than the stream's is "
                           "not taken"),
    Num("mcast_enable", {C::kChn0_M_McastEnable, C::kChn0_S0_McastEnable, C::kChn0_S1_McastEnable,
                         C::kUVC_M_McastEnable, C::kUVC_S0_McastEnable})
        .Does("chn0: 0 off, another on (the stream restarts at a key frame)"),
    Address("mcast_ip", {C::kChn0_M_McastIp, C::kChn0_S0_McastIp, C::kChn0_S1_McastIp, C::kUVC_M_McastIpAddr,
                         C::kUVC_S0_McastIpAddr})
        .Does("chn0: a new group is joined before the next frame"),
    Num("mcast_port", {C::kChn0_M_McastPort, C::kChn0_S0_McastPort, C::kChn0_S1_McastPort, C::kUVC_M_McastPort,
                       C::kUVC_S0_McastPort}),
    Num("mcast_len", {C::kChn0_M_McastLen, C::kChn0_S0_McastLen, C::kChn0_S1_McastLen}).Does("stored only"),
    Num("mcast_delay", {C::kChn0_M_McastDelay, C::kChn0_S0_McastDelay, C::kChn0_S1_McastDelay})
        .Does("stored only"),
    Num("mcast_num", {C::kChn0_M_McastNum, C::kChn0_S0_McastNum, C::kChn0_S1_McastNum})
        .Does("how many times each frame is sent"),
};

// None of these rows has an id, so storing a member by its row never changes a setting here; the
// settings named in the text of src_ip are written under the auto_save condition by the command
// itself. A dst_ip over the length limit is passed over, not refused.
constexpr Member kConnect[] = {
    Text("src_ip").Does("this node's eth0 address: its main stream goes to `dst_ip`:`dst_port` from now (stored "
                        "in kChn0_M_McastEnable, kChn0_M_McastIp, kChn0_M_McastPort with `auto_save` 1)"),
    Address("dst_ip", {}).On(Other::kIgnored).Log("connect->dst_ip longer than 19 characters: not taken").Does("the destination; from another source, this node's main group stops its main stream"),
    Num("dst_port").Does("0 when absent"),
};

constexpr Column kSnapMcastColumns[] = {{"chn0", "\"channel\":\"chn0\""}, {"uvc", "\"channel\":\"uvc\""}};
// mcast_freq fills settings of different names in its two columns, the snapshot frequency for chn0
// and the frame rate for uvc. mcast_level exists for chn0 alone.
constexpr Member kSetSnapMulticast[] = {
    Text("channel").Only(kMcastChannels).On(Other::kNothing).Without(Absent::kNoAnswer),
    Text("cmd_frome").Only(kNspc).On(Other::kIgnored)
        .Does("\"nspc\": `mcast_enable` acts on the running snapshots only, nothing stored for it"),
    Num("mcast_enable", {C::kChn0_Snap_McastEnable, C::kUVC_SnapMcastEnable}).Does("0 off, another on"),
    Address("mcast_ip", {C::kChn0_Snap_McastIp, C::kUVC_SnapMcastIpAddr}),
    Num("mcast_port", {C::kChn0_Snap_McastPort, C::kUVC_SnapMcastPort}),
    Num("mcast_freq", {C::kChn0_Snap_McastFreq, C::kUVC_SnapFrmRate}).Does("snapshots per second"),
    Num("mcast_level", {C::kChn0_Snap_McastLevel}).Does("the snapshots' unicast level"),
};

constexpr Column kSnapColumns[] = {{"chn0", "\"channel\":\"chn0\""}, {"UVC", "\"channel\":\"UVC\""}};
constexpr const char* kSnapChannels[] = {"chn0", "UVC"};
// snap_w and snap_h have two rows each, because the chn0 size is rounded to a multiple of 4 while
// the UVC size is taken as given. Row returns the first match, the chn0 one, so code that needs
// the UVC row has to walk the members. With kFour a snap_w of 1283 becomes 1280.
constexpr Member kSetSnap[] = {
    Text("channel").Only(kSnapChannels).On(Other::kNothing).Without(Absent::kNoAnswer),
    Num("snap_enable", {C::kChn0_SnapEnable, C::kUVC_SnapEnable}).Log("set snap_enable set failed").Does("from the next start"),
    Num("snap_crop", {C::kChn0_Snap_CropEn}).Log("set snap_crop set failed").Does("1: the picture is the crop at `snap_x`, `snap_y`"),
    Num("snap_x", {C::kChn0_Snap_X}).Fitted(Fit::kEven).Log("set snap_x set failed"),
    Num("snap_y", {C::kChn0_Snap_Y}).Fitted(Fit::kEven).Log("set snap_y len set failed"),
    Num("snap_w", {C::kChn0_Snap_W}).Fitted(Fit::kFour).Log("set snap_w set failed"),
    Num("snap_w", {-1, C::kUVC_SnapWidth}),
    Num("snap_h", {C::kChn0_Snap_H}).Fitted(Fit::kFour).Log("set snap_h len set failed"),
    Num("snap_h", {-1, C::kUVC_SnapHeight}),
    Num("snap_port", {C::kChn0_SnapPort}).Log("set snap_port set failed").Does("the request port, from the next start"),
    Num("snap_len", {C::kChn0_SnapLen, C::kUVC_SnapPackLen}).Fitted(Fit::kCapHigh).Log("set snap_len set failed").Does("bytes of a packet"),
    Num("snap_delay", {C::kChn0_Snap_Delay, C::kUVC_SnapPackInterval}).Log("set snap_delay set failed").Does("µs after each packet"),
    Num("snap_quality", {C::kChn0_Snap_Quality, C::kUVC_SnapQuality}).Fitted(Fit::kClamp).Log("set snap_quality set failed"),
};

// ---- setBasicConfig, setHardwareName, removeFile, deleteConfig, SEQ --------------------------
constexpr Member kSetBasicConfig[] = {
    Text("node_name", {C::kNodeName}).Log("set sys->node_name with a line break refused").Does("also written to /data/in_node_name; net.ini is written at once"),
    Num("edid", {C::kEdid}).Does("2: the custom EDID file is moved to /home/public"),
    Num("edid_from", {C::kEdid_From}),
    Num("gain", {C::kHdmiGain}),
    Num("mcast_level", {C::kMcastLevel}).Does("the unicast level, at once"),
    Num("mlt_ttl", {C::kSysTTL}).Does("the multicast TTL, at once"),
    True("force_restart").Answers(Answer::kNone).Log("set sys->force_restart Invalid format")
        .Does("true: `sync`, `sync`, reboot; the members after it are not read, nothing more saved, no answer"),
    Num("fix_mac", {C::kSysFixMac}).Does("non-zero: kEth0Mac takes eth0's MAC when it is 00:00:00:00:00:00"),
    Text("eth_user", {C::kSysEthUser}),
    Bool("tftpd").Does("true starts the TFTP server on port 69 (the program's directory), false stops it"),
    Num("mcast_diff").Does("read by nothing"),
    Num("vi_module", {C::kChn0_VI_Module}).Does("from the next start"),
    Num("i_capsel", {C::kChn0_VI_ICapSel}),
    Num("rtsp_encrypt", {C::kRtspPWEnable}).Does("from the next start"),
    Num("rtsp_port", {C::kRtspPort}).Does("from the next start"),
    Text("rtsp_user", {C::kRtspUser}).Does("from the next start"),
    Text("rtsp_passwd", {C::kRtspPasswd}).Does("in its encrypted form (the one start-up decrypts)"),
    Num("bg_mode", {C::kBGMode}).Does("the no-signal picture, from the next start"),
    Num("oled_en", {C::kOled}),
    Text("vi_input_model", {C::kViInputModel}).Board("BRD-06"),
    Num("auto_save", {C::kAutoSave}).Does("1: `connect` stores its target"),
};

// The name goes to a file and not into a setting, so the one-line demand is stated here; TextTaken
// makes it by itself only for rows that store.
constexpr Member kSetHardwareName[] = {
    Text("hardware_name").OneLine().Log("set hardware_name with a line break refused").Without(Absent::kNoAnswer).Does("written to /version/hardware_name"),
};

// The whole text has to equal one of these bare names, so a name with a directory in front of it
// does not match.
constexpr const char* kRemovable[] = {"media.json", "software.ini", "net.ini", "node_name", "remserial.ini",
                                      "venc.ini"};
// The row sets a refusal code of its own, kCodeFile, which Table prints for a name outside the
// list.
constexpr Member kRemoveFile[] = {
    Text("filename").Only(kRemovable).Code(kCodeFile).Does("removed from /data"),
};

// The null key means that the Value itself is the array, and Take then returns it without looking
// for a member. An unknown name drops out of the answer alone; the others are still answered.
constexpr Member kSeq[] = {
    List(nullptr).On(Other::kLeftOut).Does("key names of the settings (a trailing \"=\" allowed); "
                                          "their values in the answer")
        .Example("[\"kSysTTL\"]"),
};

// ---- setVo, setViCrop, setOsd -----------------------------------------------------------
constexpr const char* kVoModels[] = {"DVI", "HDMI", "AUTO"};
// A vo_output_model outside the list is still stored because of kStored. The numbers have no fit,
// so each one has to meet its setting's rule as it was sent.
constexpr Member kSetVo[] = {
    Text("vo_output_model", {C::kVoOutputModel}).Only(kVoModels).On(Other::kStored)
        .Does("read when the output is next built; another text counts as DVI"),
    Bool("force_output", {C::kForceOutput}).Does("stored as 1 or 0"),
    Num("hw_loop_enable", {C::kHW_Loop_Enable}).Log("set hw_loop_enable set failed").Does("0: the loop-out off and the output rebuilt; another: on"),
    Num("out_same_in", {C::kOut_SameIn}).Log("set out_same_in set failed").Does("1: the output timing follows the input"),
    Num("luma", {C::kLuma}).Log("set vo->luma set failed"),
    Num("contrast", {C::kContrast}).Log("set vo->contrast set failed"),
    Num("hue", {C::kHue}).Log("set vo->hue set failed"),
    Num("saturation", {C::kSaturation}).Log("set vo->saturation set failed"),
};

// The mask is applied before the minimum: a crop_w of 1921 becomes 1920, while 100 stays even at
// 100 and is then raised to 256. For crop_h the floor is 128.
constexpr Member kSetViCrop[] = {
    Num("vi_crop_enable", {C::kChn0_VI_Crop_Enable}).Log("set vi_crop_enable set failed")
        .Does("1: the capture takes the crop; one the main encoder refuses brings the old crop back"),
    Num("crop_x", {C::kChn0_VI_X}).Fitted(Fit::kMaskEven).Log("set crop_x set failed"),
    Num("crop_y", {C::kChn0_VI_Y}).Fitted(Fit::kMaskEven).Log("set crop_y set failed"),
    Num("crop_w", {C::kChn0_VI_Width}).Fitted(Fit::kMaskEvenMin, 256).Log("set crop_w set failed"),
    Num("crop_h", {C::kChn0_VI_Height}).Fitted(Fit::kMaskEvenMin, 128).Log("set crop_h set failed"),
};

constexpr Member kSetOsd[] = {
    Num("osd_mode", {C::kChn0_Osd_Mode}).Log("set osd_mode set failed").Does("0 text, another a picture"),
    Num("osd_enable", {C::kChn0_Osd_Enable}).Log("set osd_enable set failed"),
    Text("osd_name", {C::kChn0_Osd_Name}).Log("set osd_name set failed").Does("the text of the overlay"),
    Text("osd_color", {C::kChn0_Osd_Color}).Log("set osd_color set failed"),
    Num("osd_x", {C::kChn0_Osd_X}).Log("set osd_x set failed"),
    Num("osd_y", {C::kChn0_Osd_Y}).Log("set osd_y set failed"),
    Num("osd_high", {C::kChn0_Osd_High}).Log("set osd_high set failed").Does("the height of the picture overlay"),
    Num("osd_size", {C::kChn0_Osd_Size}).Log("set osd_size set failed").Does("the text size"),
    Num("osd_transparent", {C::kChn0_Osd_Transparent}).Log("set osd_transparent set failed"),
    Text("osd_bgcolor", {C::kChn0_Osd_BGColor}).Log("set osd_bgcolor set failed"),
};

// ---- setPacer, setViSync ---------------------------------------------------------------
constexpr Column kPacerColumns[] = {{"vo", "\"name\":\"vo\""}, {"vi", "\"name\":\"vi\""}};
// The order is that of kPacerColumns, so vo is column 0 with the kTick settings and vi is column 1
// with the kViTick settings.
constexpr const char* kPacers[] = {"vo", "vi"};
constexpr const char* kRoles[] = {"master", "slave"};
// For module, rate, offset and master_delay a value that is not taken is passed over, so the rest
// of the command still counts. The other storing rows keep their builder's default treatment.
constexpr Member kSetPacer[] = {
    Text("name").Only(kPacers).On(Other::kNothing).Without(Absent::kNothing)
        .Does("vo: pacer; vi: vi_pacer, stopped so that its launcher starts it again. pacer is stopped when the "
              "stored vo `module` changed this node's role"),
    Bool("auto", {C::kTickAuto, C::kViTickAuto}).Log("set pacer->auto set failed").Does("stored as 1 or 0"),
    Text("module", {C::kTickModule, C::kViTickModule}).Only(kRoles).On(Other::kIgnored)
        .Log("pacer->module Invalid format"),
    Num("rate", {C::kTickRate, C::kViTickRate}).On(Other::kIgnored).Log("pacer->rate Invalid format"),
    Num("offset", {C::kTickOffset, C::kViTickOffset}).On(Other::kIgnored).Log("pacer->offset Invalid format"),
    Num("master_delay", {C::kTickMDelay, C::kViTickMDelay}).On(Other::kIgnored),
    Text("master_ip", {C::kTickServerIp, C::kViTickServerIp}).Log("set pacer->master ip set failed"),
    Num("master_port", {C::kTickServerPort, C::kViTickServerPort}).Log("set pacer->master port set failed"),
};

// The role of master or slave has no member of its own: it follows from master_ip and ends in
// kViSyncModule, so a change to the handling of that text also changes the role.
constexpr Member kSetViSync[] = {
    Num("tovar_rtsp", {C::kTovarRtsp}).Log("set vi enable port set failed"),
    Num("vi_sync", {C::kViSyncEnable}).Log("set vi enable port set failed").Does("stored only"),
    Text("master_ip", {C::kViSyncMasterIp}).Log("set vi master ip set failed")
        .Does("a text holding this node's kEth0Ip or 127.0.0.1 makes it the master (kViSyncModule)"),
    Num("times", {C::kViSyncTime}).On(Other::kIgnored).Log("vimaster->times Invalid format")
        .Does("sends of each VI-sync message"),
    Text("ip_table", {C::kViSyncIpMap}).Log("set vi master map set failed").Does("the peers, separated by \"#\" (at most 20)"),
};

// ---- insertIDR, setGop --------------------------------------------------------------------
constexpr Member kStreamNumber[] = {
    Num(nullptr).Does("an encoder channel"),
};

// ---- getSystemMsg, getShellMsg, getLog --------------------------------------------------------
constexpr Member kGetSystemMsg[] = {
    Way("get_version", "[version]").Does("/version/version"),
    Way("get_hardware_info", "[hardware_info]").Does("/version/hardware_info"),
    Way("get_uuid", "[uuid]").Does("/uuid/uuid"),
    Way("get_venc_config", "[venc]").Does("venc.ini without the RTSP password"),
    Way("get_net_config", "[net]").Does("net.ini"),
    Way("get_sys_info", "[sys_info]").Does("a summary of the system in eleven lines"),
};

// The command is compared as a whole string, arguments included: ps is taken, but ps with an
// option or a trailing blank is not. A new variant needs its own entry.
constexpr const char* kShellCommands[] = {"top",
                                          "ps",
                                          "free",
                                          "df",
                                          "uptime",
                                          "date",
                                          "dmesg",
                                          "ifconfig",
                                          "route",
                                          "cat /proc/meminfo",
                                          "cat /proc/cpuinfo",
                                          "cat /proc/interrupts",
                                          "cat /proc/uptime",
                                          "cat /proc/version",
                                          "cat /proc/cmdline",
                                          "ls /data",
                                          "ls /home/public"};
// A command outside the list still gives a section, which then holds the fixed refusal text.
// Without cmd or without reply_way there is nothing to send or nowhere to send it, so there is no
// answer.
constexpr Member kGetShellMsg[] = {
    Text("cmd").Only(kShellCommands).On(Other::kRefusalText).Without(Absent::kNoAnswer)
        .Does("its output is the section"),
    Way("reply_way", "[shell_cmd]").Without(Absent::kNoAnswer),
};

// A tag need not be unique: three rows answer as [file_info] and five as [mcast_info], so the tag
// alone does not tell which member asked for a section.
constexpr Member kGetLog[] = {
    Way("get_elog", "[elog]").Does("the file ./log/* (that name)"),
    Way("get_sys_log", "[sys_log]").Does("/proc/umap/sys"),
    Way("get_vdec_log", "[vdec_log]").Does("/proc/umap/vdec"),
    Way("get_vo_log", "[vo_log]").Does("/proc/umap/vo"),
    Way("get_venc_log", "[venc_log]").Does("/proc/umap/venc"),
    Way("get_rc_log", "[rc_log]").Does("/proc/umap/rc"),
    Way("get_vi_log", "[vi_log]").Does("/proc/umap/vi"),
    Way("get_vpss_log", "[vpss_log]").Does("/proc/umap/vpss"),
    Way("get_hdmi_log", "[hdmi_log]").Does("/proc/umap/hdmi0"),
    Way("get_ao_log", "[ao_log]").Does("/proc/umap/ao"),
    Way("get_ai_log", "[ai_log]").Does("/proc/umap/ai"),
    Way("get_bus_input", "[bus_input]").Does("/proc/bus/input/devices"),
    Way("get_upgrade_log", "[upgrade_log]").Does("/tmp/upgrade.tmp"),
    Way("get_bin_log", "[bin_log]").Does("/data/log/bin_up.log"),
    Way("get_patch_log", "[patch_log]").Does("/data/log/patch_up.log"),
    Way("get_debug_log", "[debug_log]").Does("/data/log/abnormal_long.log"),
    Way("get_media-mem", "[media-mem]").Does("/proc/media-mem"),
    Way("get_hardware_info", "[hardware_info]").Does("/version/hardware_info"),
    Way("get_sys_msg", "[sys_msg]").Does("what /home/public/sysmonitor.sh prints"),
    Way("get_home_file", "[file_info]").Does("the files of /home (/home/public/readFileInfo.sh)"),
    Way("get_curr_file", "[file_info]").Does("the files of the working directory"),
    Way("get_public_file", "[file_info]").Does("the files of /home/public"),
    Way("get_mcast_list", "[mcast_info]").Does("the leased receivers of the main stream, one address a line"),
    Way("get_sub0_list", "[mcast_info]").Does("of sub0"),
    Way("get_sub1_list", "[mcast_info]").Does("of sub1"),
    Way("get_amcast_list", "[mcast_info]").Does("of the audio"),
    Way("get_smcast_list", "[mcast_info]").Does("of the snapshots"),
};

// ---- setGpioReg -----------------------------------------------------------------------
constexpr const char* kIoModes[] = {"in", "out"};
// Either io_name or io_reg is enough, although both rows say refused when absent: the row
// describes a member by itself and the command judges the pair. The bars in the io_reg example are
// the reason why Escaped is needed when the table is printed.
constexpr Member kSetGpioReg[] = {
    Text("io_name").Example("\"gpio13_6\"").Without(Absent::kRefused)
        .Does("\"gpioG_P\": group 0 to 24, pin 0 to 7 of the pin table, a pin with a GPIO function; "
              "without it `io_reg` names the pin"),
    Text("io_reg").Example("\"14C|3|12220020\"").Without(Absent::kRefused)
        .Does("\"OFFSET|VALUE|ADDRESS\" in hex: a multiplexer write of the pin table and a data register of a "
              "GPIO group; read without `io_name` (without both: refused)"),
    Text("io_mode").Only(kIoModes).Without(Absent::kRefused).Does("in: the level is answered first; out: "
                                                                  "`io_write` is driven"),
    Num("io_write").Does("out: the pin takes bit 0 (0 when absent)"),
};

// deleteConfig is written out because Cmd takes its rows as an array and C++ has no empty arrays;
// its null member pointer goes with a count of 0, so no loop touches it. Only setNet passes true
// for list, as its Value is an array of elements. insertIDR and setGop share one row.
constexpr Command kCommands[] = {
    Cmd("setNet", Answer::kAck, false, true, kNetColumns, kSetNet, true),
    Cmd("setVenc", Answer::kAck, true, false, kVencColumns, kSetVenc),
    Cmd("setAudio", Answer::kAck, true, false, kOne, kSetAudio),
    Cmd("setAuMulticast", Answer::kAck, true, false, kAuColumns, kSetAuMulticast),
    Cmd("setMulticast", Answer::kAck, true, false, kMcastColumns, kSetMulticast),
    Cmd("setSnapMulticast", Answer::kAck, true, false, kSnapMcastColumns, kSetSnapMulticast),
    Cmd("setSnap", Answer::kAck, true, false, kSnapColumns, kSetSnap),
    Cmd("setBasicConfig", Answer::kAck, true, true, kOne, kSetBasicConfig),
    Cmd("setVo", Answer::kAck, true, false, kOne, kSetVo),
    Cmd("setViCrop", Answer::kAck, true, false, kOne, kSetViCrop),
    Cmd("setOsd", Answer::kAck, true, false, kOne, kSetOsd),
    Cmd("setHardwareName", Answer::kAck, false, false, kOne, kSetHardwareName),
    Cmd("getSystemMsg", Answer::kSections, false, false, kOne, kGetSystemMsg),
    Cmd("getShellMsg", Answer::kSections, false, false, kOne, kGetShellMsg),
    Cmd("removeFile", Answer::kAck, false, false, kOne, kRemoveFile),
    Cmd("getLog", Answer::kSections, false, false, kOne, kGetLog),
    Command{"deleteConfig", Answer::kNone, false, false, false, kOne, 1, nullptr, 0},
    Cmd("setGpioReg", Answer::kGpio, false, false, kOne, kSetGpioReg),
    Cmd("setPacer", Answer::kAck, true, false, kPacerColumns, kSetPacer),
    Cmd("setViSync", Answer::kAck, true, false, kOne, kSetViSync),
    Cmd("SEQ", Answer::kSeq, false, false, kOne, kSeq),
    Cmd("insertIDR", Answer::kNone, false, false, kOne, kStreamNumber),
    Cmd("AudioReadBack", Answer::kAck, true, false, kOne, kAudioReadBack),
    Cmd("connect", Answer::kAck, false, false, kOne, kConnect),
    Cmd("setGop", Answer::kNone, false, false, kOne, kStreamNumber),
};

}  // namespace

// The array is static and is not to be freed; n is written without a check, so it must not be
// null.
const Command* All(int* n) {
    *n = static_cast<int>(sizeof kCommands / sizeof kCommands[0]);
    return kCommands;
}

// The name is compared exactly, with upper and lower case kept apart. An unknown name gives null,
// which the caller must test before it passes the result on as a reference.
const Command* Find(const std::string& function) {
    for (const Command& c : kCommands)
        if (function == c.function)
            return &c;
    return nullptr;
}

// A null key asks for the row of the Value itself and matches only a row whose key is null too.
// With doubled keys the first row wins.
const Member& Row(const Command& c, const char* key) {
    for (int i = 0; i < c.nmembers; ++i) {
        const Member& m = c.members[i];
        if ((m.key == nullptr && key == nullptr) || (m.key && key && std::strcmp(m.key, key) == 0))
            return m;
    }
    // The fallback is static, so the returned reference stays valid after the return. It is a
    // number row without setting ids that ignores its value, so a key missing from the table shows
    // up in the console line and has no setting to write to.
    static const Member kNone = Num("").On(Other::kIgnored);
    CAPNODE_PRT("%s has no member row %s\n", c.function, key ? key : "(Value)");
    return kNone;
}

// The result is the position in the row's own list, so the order of the text lists above matters
// to whoever uses it as an index. No match gives -1, and so does a row whose ntexts is 0.
int TextIndex(const Member& m, const char* text) {
    for (int i = 0; i < m.ntexts; ++i)
        if (std::strcmp(m.texts[i], text) == 0)
            return i;
    return -1;
}

// Checks presence and JSON type only; ranges, text lists and lengths are left to TextTaken, Fitted
// and the settings' rules. Null stands for both an absent member and a wrong type, so a caller
// that must tell them apart has to look at the object itself. The returned item still belongs to
// the parsed tree.
cJSON* Take(cJSON* value, const Member& m) {
    cJSON* it = m.key ? cJSON_GetObjectItemCaseSensitive(value, m.key) : value;
    if (!it)
        return nullptr;
    switch (m.type) {
    case Type::kNumber:
        return cJSON_IsNumber(it) ? it : nullptr;
    case Type::kText:
        return cJSON_IsString(it) && it->valuestring != nullptr ? it : nullptr;
    case Type::kBool:
        return cJSON_IsBool(it) ? it : nullptr;
    case Type::kTextList:
        return cJSON_IsArray(it) ? it : nullptr;
    // These two types pass whatever was sent, even a number or an object, so the caller has to
    // check the kind of value before reading it.
    case Type::kTrue:
    case Type::kReplyWay:
        return it;
    }
    return nullptr;
}

// Moves a number towards what the setting takes but refuses nothing, so the result can still break
// the setting's rule and has to be checked after this call. The column matters because each one
// may have a setting with its own range.
int Fitted(const Member& m, int column, int v) {
    int lo = 0, hi = 0;
    const bool ranged = SettingRange(m.Id(column), &lo, &hi);
    switch (m.fit) {
    case Fit::kNone:
        break;
    case Fit::kEven:
        // Clearing the low bit rounds down for negative numbers as well: 7 gives 6 and -3 gives
        // -4.
        return v & ~1;
    case Fit::kFour:
        return v & ~3;
    case Fit::kCapHigh:
        // Only the top is corrected. With a range of 500 to 1400, 2000 becomes 1400, while 100
        // stays 100 and is left for the rule to judge. Without a range the number passes
        // unchanged.
        return ranged ? std::min(v, hi) : v;
    case Fit::kClamp:
        return ranged ? std::max(lo, std::min(v, hi)) : v;
    case Fit::kMaskEven:
        // The mask also drops everything above 16 bits, so this is no rounding for large or
        // negative input: 70000 becomes 4464 and -2 becomes 65534.
        return v & 0xFFFE;
    case Fit::kMaskEvenMin: {
        // The floor is compared with the masked number, so 65537 turns into 0 first and then into
        // fit_min.
        const int r = v & 0xFFFE;
        return r < m.fit_min ? m.fit_min : r;
    }
    }
    return v;
}

// Expects a text that is not null, as Take ensures for text rows. The list, the length and the
// line break are tested in turn, and the caller learns only that the text is not taken, not which
// test failed.
bool TextTaken(const Member& m, const char* text) {
    // For kStored rows the list only describes the texts with a meaning, so a text outside it goes
    // on to the next two tests.
    if (m.texts && TextIndex(m, text) < 0 && m.other != Other::kStored)
        return false;
    // strlen counts bytes, so a character outside ASCII uses up more than one of the allowed
    // places. With a limit of 19, a text of 19 bytes passes and one of 20 does not.
    if (m.max_len > 0 && std::strlen(text) > static_cast<size_t>(m.max_len))
        return false;
    // Every row that stores has this demand without asking for it: a line break inside a value
    // would begin a new line in a settings file that is read line by line.
    if ((m.one_line || m.Stores()) && !IsOneLine(text))
        return false;
    return true;
}

// ---- The page's table ------------------------------------------------------------------------

namespace {

std::string Quoted(const char* t) { return std::string("\"") + t + "\""; }

const char* TypeName(Type t) {
    switch (t) {
    case Type::kNumber:
        return "number";
    case Type::kText:
        return "text";
    case Type::kBool:
        return "true or false";
    case Type::kTrue:
        return "true";
    case Type::kReplyWay:
        return "\"echo\" or \"ADDRESS@PORT\"";
    case Type::kTextList:
        return "array of texts";
    }
    return "";
}

// A range of 0 to 51 gives "0 to 51" and a set of 96 and 265 gives "96, 265". The empty result for
// an unrestricted text tells Values to add nothing for this rule.
std::string RuleText(const SettingRule& r, Type t) {
    if (r.kind == SettingRule::kRange)
        return std::to_string(r.lo) + " to " + std::to_string(r.hi);
    if (r.kind == SettingRule::kOneOf) {
        std::string s;
        for (int i = 0; i < r.n; ++i)
            s += (i ? ", " : "") + std::to_string(r.set[i]);
        return s;
    }
    return t == Type::kNumber ? "any number" : "";
}

// The counts are compared first, so the loop stays inside both sets. The order counts as well: the
// sets 0, 1 and 1, 0 are different rules here.
bool SameRule(const SettingRule& a, const SettingRule& b) {
    if (a.kind != b.kind || a.lo != b.lo || a.hi != b.hi || a.n != b.n)
        return false;
    for (int i = 0; i < a.n; ++i)
        if (a.set[i] != b.set[i])
            return false;
    return true;
}

// The texts end in a separator or an open phrase because Values appends the setting's rule right
// behind them, as in "clamped into 0 to 99". A text changed here has to read on into that rule.
std::string FitText(const Member& m) {
    switch (m.fit) {
    case Fit::kNone:
        return "";
    case Fit::kEven:
        return "rounded down to even, then ";
    case Fit::kFour:
        return "rounded down to a multiple of 4, then ";
    case Fit::kCapHigh:
        return "above the top: the top; ";
    case Fit::kClamp:
        return "clamped into ";
    case Fit::kMaskEven:
        return "AND 0xFFFE (even, below 65536): ";
    case Fit::kMaskEvenMin:
        return "AND 0xFFFE, below " + std::to_string(m.fit_min) + ": " + std::to_string(m.fit_min) + "; ";
    }
    return "";
}

// The values of the row: its fit, its setting's rule (by column, where they
// differ), its texts and length.
std::string Values(const Command& c, const Member& m) {
    std::string s = FitText(m);
    if (m.Stores()) {
        // Columns with equal rules are gathered into one entry with their labels, so a rule shared
        // by all streams is printed once. A vector with a linear search keeps the order in which
        // the columns first bring up a rule.
        std::vector<std::pair<SettingRule, std::string>> groups;
        for (int col = 0; col < c.ncolumns; ++col) {
            // A column without this setting joins no group, so its label does not appear beside a
            // rule that does not apply to it.
            if (m.Id(col) < 0)
                continue;
            const SettingRule& r = RuleOf(m.Id(col));
            auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& p) { return SameRule(p.first, r); });
            if (g == groups.end())
                groups.push_back({r, c.columns[col].label});
            else
                g->second += std::string(", ") + c.columns[col].label;
        }
        for (size_t i = 0; i < groups.size(); ++i) {
            const std::string rule = RuleText(groups[i].first, m.type);
            if (rule.empty())
                continue;
            // The labels are needed only when the rules differ. Two groups give, for example, "0
            // to 51 (chn0 main, chn0 sub0); 1 to 51 (UVC main)", a single group just "0 to 51".
            s += (i ? "; " : "") + rule + (groups.size() > 1 ? " (" + groups[i].second + ")" : "");
        }
    } else if (m.type == Type::kNumber && m.fit == Fit::kNone) {
        s += "any number";
    }
    if (m.texts) {
        std::string t;
        for (int i = 0; i < m.ntexts; ++i)
            t += (i ? ", " : "") + Quoted(m.texts[i]);
        s += t;
    }
    if (m.type == Type::kText && !m.texts) {
        if (m.max_len > 0)
            s += "at most " + std::to_string(m.max_len) + " characters, ";
        // The same condition as in TextTaken, which keeps the page in step with the check; a
        // change to one belongs in the other.
        if (m.Stores() || m.one_line)
            s += "one line";
        else if (m.example)
            s += std::string("for example ") + m.example;
        else
            s += "any text";
    }
    // The pieces above may end in a separator meant for a part that did not follow, so trailing
    // blanks, commas and semicolons are cut. A row that then has nothing left shows a dash.
    while (!s.empty() && (s.back() == ' ' || s.back() == ',' || s.back() == ';'))
        s.pop_back();
    return s.empty() ? "—" : s;
}

std::string Code(int code) {
    // The literal 1 stands before the code padded to five digits, so code 12 prints as 100012.
    // Even the longest int takes 11 characters, which with the 1 and the NUL makes 13 of the 16
    // bytes.
    char v[16];
    std::snprintf(v, sizeof v, "1%05d", code);
    return v;
}

// Whether the row takes every value of its type.
bool TakesAll(const Command& c, const Member& m) {
    // A list, a length, a one-line demand or an example each mean that some text of the right type
    // can fall outside, whatever the setting's rule says.
    if (m.texts || m.max_len > 0 || m.one_line || m.example)
        return false;
    if (m.fit == Fit::kClamp)
        return true;
    if (m.fit == Fit::kMaskEven || m.fit == Fit::kMaskEvenMin) {
        // Every masked number lies within a rule of 0 to 65534.
        bool all = true;
        for (int col = 0; col < c.ncolumns; ++col) {
            int lo = 0, hi = 0;
            // A masked number is at most 65534, so a rule of 0 to 65535 can refuse none, while one
            // of 0 to 4096 can. The floor has to lie below the top too, or the raised value itself
            // would break the rule. One narrower column is enough to make the answer false.
            if (m.Id(col) >= 0 && SettingRange(m.Id(col), &lo, &hi))
                all = all && lo <= 0 && hi >= 65534 && m.fit_min <= hi;
        }
        return all;
    }
    if (m.type == Type::kText && m.Stores())
        return false;  // a line break
    if (m.type == Type::kReplyWay || m.type == Type::kTrue || m.type == Type::kTextList)
        return false;
    // Rows with kEven, kFour or kCapHigh end up here as well, since their result can still miss
    // the rule. A row without ids passes the loop untouched and counts as taking all values.
    for (int col = 0; col < c.ncolumns; ++col)
        if (m.Id(col) >= 0 && RuleOf(m.Id(col)).kind != SettingRule::kAnyText)
            return false;
    return true;
}

std::string OtherText(const Command& c, const Member& m) {
    // The dash says that no value of the right type is turned away; a value of the wrong JSON type
    // is not considered in this column.
    if (TakesAll(c, m) && m.other != Other::kLeftOut)
        return "—";
    std::string s;
    switch (m.other) {
    case Other::kRefused:
        s = "refused: " + Code(m.code);
        break;
    case Other::kIgnored:
        s = "not taken";
        break;
    case Other::kStored:
        s = "stored unchanged";
        break;
    case Other::kReplaced:
        s = "stored as " + std::to_string(m.replacement);
        break;
    case Other::kNothing:
        // In a list command each element stands alone, so one with an unknown name is skipped
        // while the others still count.
        s = c.list ? "the element is skipped" : "nothing stored";
        break;
    case Other::kNoSection:
        s = "no section";
        break;
    case Other::kRefusalText:
        s = "the section holds \"rm/reboot/poweroff/halt/kill are not supported in this API\"";
        break;
    case Other::kLeftOut:
        s = "left out of the answer";
        break;
    }
    if (m.log)
        s += std::string(", logged \"") + m.log + "\"";
    // For a storing text row without a list, the only ways to fail are a line break and, where a
    // limit is set, the length. The cause is therefore put in front, as in "a line break: not
    // taken".
    if (m.type == Type::kText && m.Stores() && !m.texts)
        s = (m.max_len ? "a line break or a longer text: " : "a line break: ") + s;
    return s;
}

std::string AbsentText(const Member& m) {
    switch (m.absent) {
    case Absent::kLeft:
        // A member that stores nothing has no earlier value to keep, so its cell shows a dash.
        return m.Stores() ? "left as it is" : "—";
    case Absent::kNoAnswer:
        return "nothing done, no answer";
    case Absent::kNothing:
        return "nothing stored";
    case Absent::kRefused:
        return "refused: " + Code(m.code);
    case Absent::kIgnored:
        return "not taken";
    }
    return "";
}

// Gives one entry for each column that has an id, joined by semicolons and led by the column's
// label, so that a reader can find the key a given channel and stream ends up in.
std::string Settings(const Command& c, const Member& m) {
    if (!m.Stores())
        return "—";
    std::string s;
    for (int col = 0; col < c.ncolumns; ++col) {
        const int id = m.Id(col);
        if (id < 0)
            continue;
        if (!s.empty())
            s += "; ";
        if (c.columns[col].label[0])
            s += std::string(c.columns[col].label) + ": ";
        // The first character is read below without a test, so SettingDefault must give a string,
        // not null, for each id used in the tables.
        const char* def = SettingDefault(id);
        // For the RTSP password a fixed phrase is printed in place of the default, which keeps the
        // value itself off the page. An empty default appears as a pair of quotes so that the cell
        // does not look unfinished.
        s += std::string("`") + SettingKey(id) + "` = " +
             (id == C::kRtspPasswd ? "(the default password, encrypted)" : def[0] ? def : "\"\"");
    }
    return s;
}

std::string Escaped(std::string s) {
    // The search goes on two characters later because the bar just escaped now stands at at + 1;
    // starting there would find it again and never end.
    for (size_t at = s.find('|'); at != std::string::npos; at = s.find('|', at + 2))
        s.replace(at, 1, "\\|");
    return s;
}

}  // namespace

// The header, the separator line and the cells array below must keep the same seven columns in the
// same order. Rows appear in table order, so a key with two rows, such as snap_w, gives two lines.
std::string Table(const Command& c) {
    // This is the case of deleteConfig, whose member pointer is null.
    if (c.nmembers == 0)
        return "The Value is not read.\n";
    std::string out = "| member | type | values | another value | absent | setting = default | what it does |\n"
                      "|---|---|---|---|---|---|---|\n";
    for (int i = 0; i < c.nmembers; ++i) {
        const Member& m = c.members[i];
        std::string what = m.what;
        // A reply-way row shows its section tag before the description, for example [version]
        // followed by the path of the file sent.
        if (m.type == Type::kReplyWay)
            what = std::string("`") + m.tag + "`" + (what.empty() ? "" : ": ") + what;
        // A member tied to a board gets the remark at the end, with a semicolon only if some text
        // stands before it.
        if (m.board)
            what += std::string(what.empty() ? "" : "; ") + "read on " + m.board + " only";
        const std::string cells[] = {m.key ? std::string("`") + m.key + "`" : std::string("(the Value)"),
                                     TypeName(m.type),
                                     Values(c, m),
                                     OtherText(c, m),
                                     AbsentText(m),
                                     Settings(c, m),
                                     what.empty() ? "—" : what};
        out += "|";
        // Each cell is escaped here, in one place, so the functions that build the texts may use
        // bars freely; an unescaped one would split the cell and shift the columns after it.
        for (const std::string& cell : cells)
            out += " " + Escaped(cell) + " |";
        out += "\n";
    }
    return out;
}

}  // namespace members
}  // namespace capnode
