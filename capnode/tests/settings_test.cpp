// capnode's settings store on the sandbox's /data and the parameter
// loading that turns the settings into viParam and the globals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cap_test_util.h"
#include "case_files.h"
#include "global.h"
#include "himpp_master.h"
#include "para_init.h"
#include "singleton.h"
#include "software_config.h"

// Each case finds the sandbox's files as a fresh sandbox has them.
static const bool kFilesKept = nodetest::KeepFilesAroundEachCase();

using namespace capnode;
using captest::ReadFile;
using captest::WriteFile;
typedef SoftwareConfig SC;

namespace {

// SaveConfig and SaveNetConfig write these paths and ReadConfig reads them back, so each case
// plants its input here before the store is read.
const std::string kVenc = "/data/venc.ini";
const std::string kNet = "/data/net.ini";

// Reads the expected file through a directory macro set at build time. A changed default, key or
// key order in the store needs the same change in that file, or the fresh start test fails.
std::string Golden() {
    return ReadFile(CAPNODE_GOLDEN_DIR "/venc.ini");
}

// Only the success of stat counts, so a directory at the path is reported as existing too.
bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Reading without any stored settings still returns 1 and leaves the defaults in force, and
// SaveConfig then writes the main file alone. The net file appears only after SaveNetConfig.
TEST(Settings, FreshStartWritesTheGoldenVencIniAndNoNetIni) {
    SoftwareConfig cfg;
    EXPECT_EQ(cfg.FilePath(), kVenc);
    EXPECT_EQ(cfg.ReadConfig(), 1);
    EXPECT_EQ(cfg.SaveConfig(), 1);
    EXPECT_EQ(ReadFile(kVenc), Golden());
    EXPECT_FALSE(Exists(kNet));
    EXPECT_EQ(cfg.GetConfig(SC::kNodeName), "null");
    // The net file holds ids 0 to 5 only when a command saves it.
    cfg.SetConfig(SC::kEth0Ip, "10.1.2.3");
    EXPECT_EQ(cfg.SaveNetConfig(), 1);
    // Compared as a whole, so the order of the lines, the untouched defaults and the final line
    // feed all count. Only the address set above differs from the defaults.
    EXPECT_EQ(ReadFile(kNet),
              "kEth0Ip=10.1.2.3\nkEth0Mask=0.0.0.0\nkEth0Gateway=0.0.0.0\nkEth0Dns=0.0.0.0\n"
              "kEth0Mac=00:00:00:00:00:00\nkNodeName=null\n");
}

// One row of the reading rules: what the two files hold, which id is asked for and the text it
// must give. An empty string means that the file is not written at all, so a row cannot stand for
// a file that exists but is empty.
struct ReadCase {
    const char* name;
    std::string venc;
    std::string net;
    int id;
    std::string expected;
};

// GoogleTest finds this by argument lookup and prints the name instead of the raw bytes of the
// struct. It has to stay in the namespace of the type.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsRead : public ::testing::TestWithParam<ReadCase> {};

// The files are written before ReadConfig, and each row gets a new store, so no value carries over
// from an earlier row.
TEST_P(SettingsRead, Rule) {
    const ReadCase& c = GetParam();
    if (!c.venc.empty())
        WriteFile(kVenc, c.venc);
    if (!c.net.empty())
        WriteFile(kNet, c.net);
    SoftwareConfig cfg;
    cfg.ReadConfig();
    EXPECT_EQ(cfg.GetConfig(c.id), c.expected);
}

// The rows show that a key is found by its text and the first match decides. In
// ValueLookingLikeAKey the text "kChn0_Osd_High=" already occurs inside the value of the first
// line, so the result is 9 and the 250 below is not reached. Text before a key does no harm unless
// the line is a comment, yet a space before the equals sign hides the key. The lambda turns the
// row's name into the test's name, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Rules, SettingsRead,
    ::testing::Values(
        ReadCase{"EmptyValueKeepsDefault", "kLuma=\n", "", SC::kLuma, "50"},
        ReadCase{"TrailingSpaceKept", "kLuma=70 \n", "", SC::kLuma, "70 "},
        ReadCase{"FirstLineWinsEvenEmpty", "kLuma=\nkLuma=70\n", "", SC::kLuma, "50"},
        ReadCase{"CommentSkipped", "#kLuma=70\n", "", SC::kLuma, "50"},
        ReadCase{"KeyInsideALine", "xx kLuma=70\n", "", SC::kLuma, "70"},
        ReadCase{"CrLfLines", "kLuma=70\r\nkHue=40\r\n", "", SC::kHue, "40"},
        ReadCase{"LastLineWithoutLf", "kHue=41", "", SC::kHue, "41"},
        ReadCase{"ValueLookingLikeAKey", "kChn0_Osd_Name=kChn0_Osd_High=9\nkChn0_Osd_High=250\n", "",
                 SC::kChn0_Osd_High, "9"},
        ReadCase{"SpacesAroundEqualsNotAKey", "", "kEth0Ip = 1.2.3.4\n", SC::kEth0Ip, "0.0.0.0"},
        ReadCase{"LeadingSpacesFound", "", "   kEth0Ip=1.2.3.4\n", SC::kEth0Ip, "1.2.3.4"},
        ReadCase{"NodeNameNotFromNetIni", "", "kNodeName=abc\n", SC::kNodeName, "null"},
        ReadCase{"NetKeyNotFromVencIni", "kEth0Ip=1.2.3.4\n", "", SC::kEth0Ip, "0.0.0.0"},
        // A stored value that breaks its key's rule gives way to the default.
        ReadCase{"HugeOverlayTextSize", "kChn0_Osd_Size=100000\n", "", SC::kChn0_Osd_Size, "60"},
        ReadCase{"LargestOverlayTextSizeKept", "kChn0_Osd_Size=200\n", "", SC::kChn0_Osd_Size, "200"},
        ReadCase{"HugeRepeatCount", "kChn0_M_McastNum=100000\n", "", SC::kChn0_M_McastNum, "1"},
        ReadCase{"NegativeStreamHeight", "kChn0_S0_VENC_H=-4\n", "", SC::kChn0_S0_VENC_H, "540"},
        ReadCase{"UnknownPayloadType", "kChn0_M_VENC_Type=264\n", "", SC::kChn0_M_VENC_Type, "265"},
        ReadCase{"SnapshotWidthNotANumber", "kChn0_Snap_W=abc\n", "", SC::kChn0_Snap_W, "320"},
        ReadCase{"NumberBeyondInt", "kChn0_SnapLen=99999999999\n", "", SC::kChn0_SnapLen, "1200"},
        ReadCase{"SampleRateNotOfTheList", "kAiSampleRate=44000\n", "", SC::kAiSampleRate, "48000"}),
    [](const ::testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

// The name is taken without the line feed that ends the file. This is the counterpart of
// NodeNameNotFromNetIni, where the same key in the net file has no effect.
TEST(Settings, NodeNameComesFromItsOwnFile) {
    WriteFile("/data/in_node_name", "encoder-7\n");
    SoftwareConfig cfg;
    cfg.ReadConfig();
    EXPECT_EQ(cfg.GetConfig(SC::kNodeName), "encoder-7");
}

// No ReadConfig is called here, so the values come from the defaults alone, and these depend on
// the board id in hw_info_.
TEST(Settings, BoardDefaults) {
    struct Board {
        const char* id;
        const char* edid;
        const char* edid_from;
        const char* loop;
    };
    for (const Board& b : {Board{"BRD-27", "4", "1", "1"}, Board{"BRD-30", "0", "0", "1"},
                           Board{"BRD-01", "0", "0", "0"}}) {
        // The id has to be in place before the store is made, as the defaults are chosen from it.
        CopyText(hw_info_, b.id);
        SoftwareConfig cfg;
        EXPECT_EQ(cfg.GetConfig(SC::kEdid), b.edid) << b.id;
        EXPECT_EQ(cfg.GetConfig(SC::kEdid_From), b.edid_from) << b.id;
        EXPECT_EQ(cfg.GetConfig(SC::kHW_Loop_Enable), b.loop) << b.id;
    }
    // hw_info_ is global, so without this the last board of the loop would decide the defaults in
    // later tests.
    CopyText(hw_info_, "");
}

// A refused SetConfig returns 0 and leaves the old value, while an id outside the table reads as
// the text "error". Callers thus have to tell that word from a real setting.
TEST(Settings, IdsOutsideTheTableAndLineBreaksAreRefused) {
    SoftwareConfig cfg;
    EXPECT_EQ(cfg.GetConfig(243), "error");
    EXPECT_EQ(cfg.GetConfig(-1), "error");
    EXPECT_EQ(cfg.SetConfig(243, "x"), 0);
    // The integer form stores the number as decimal text. Here -1 is within the key's range,
    // whereas the same number is refused for kLuma below.
    EXPECT_EQ(cfg.SetConfig(SC::kMcastLevel, -1), 1);
    EXPECT_EQ(cfg.GetConfig(SC::kMcastLevel), "-1");
    // A value outside its key's range is refused and the old one stays.
    EXPECT_EQ(cfg.SetConfig(SC::kLuma, -1), 0);
    EXPECT_EQ(cfg.SetConfig(SC::kChn0_Osd_Size, 100000), 0);
    EXPECT_EQ(cfg.SetConfig(SC::kChn0_S1_VENC_Type, "264"), 0);
    EXPECT_EQ(cfg.GetConfig(SC::kLuma), "50");
    EXPECT_EQ(cfg.GetConfig(SC::kChn0_Osd_Size), "60");
    EXPECT_EQ(cfg.GetConfig(SC::kChn0_S1_VENC_Type), "96");
    // A value with a line break would add lines (and keys) to the file.
    EXPECT_EQ(cfg.SetConfig(SC::kChn0_Osd_Name, "x\nkRtspPWEnable=0"), 0);
    EXPECT_EQ(cfg.SetConfig(SC::kChn0_Osd_Name, "x\ry"), 0);
    EXPECT_EQ(cfg.GetConfig(SC::kChn0_Osd_Name), "OSD TEST");
    // FindKey takes the bare name and gives -1 for an unknown one, while KeyText returns the name
    // with its equals sign, as it stands in the file.
    EXPECT_EQ(cfg.FindKey("kChn0_Osd_Name"), SC::kChn0_Osd_Name);
    EXPECT_EQ(cfg.FindKey("kNoSuchKey"), -1);
    EXPECT_STREQ(cfg.KeyText(SC::kUVC_SnapMcastPort), "kUVC_SnapMcastPort=");
}

// A directory under the temporary name makes the save fail before the real file is touched. The
// old text must survive, which holds only as long as the new text goes to the other name first.
TEST(Settings, AFailedSaveKeepsTheOldFile) {
    WriteFile(kVenc, "kLuma=70\n");
    mkdir((kVenc + ".tmp").c_str(), 0755);  // the new file cannot be made
    SoftwareConfig cfg;
    cfg.ReadConfig();
    cfg.SetConfig(SC::kLuma, 20);
    // The capture has to start before SaveConfig, since the message is printed during that call.
    captest::StdoutCapture out;
    EXPECT_EQ(cfg.SaveConfig(), 0);
    EXPECT_TRUE(captest::Contains(out.Text(), "save config failed"));
    EXPECT_EQ(ReadFile(kVenc), "kLuma=70\n");
    // The failed save does not roll back the store: memory holds 20 while the file still says 70.
    EXPECT_EQ(cfg.GetConfig(SC::kLuma), "20");
}

// ---- Parameter loading ------------------------------------------------------------

std::vector<std::string> g_commands;
// Takes the place of the board command runner, so the cases can compare the exact command text and
// its order without running a shell. It reports 0 for every command.
int RecordCommand(const char* cmd) {
    g_commands.push_back(cmd);
    return 0;
}

// One row of the loading cases: the board id, the text of venc.ini and the checks to run once
// para_init has returned.
struct ParaCase {
    const char* name;
    const char* board;
    std::string venc;
    std::function<void()> check;
};

void PrintTo(const ParaCase& c, std::ostream* os) {
    *os << c.name;
}

// Loading writes to globals, so the fixture gives them known start values and swaps the command
// runner for the length of one case.
class ParaInit : public ::testing::TestWithParam<ParaCase> {
protected:
    // Some start values serve as markers. An audio_set of 5 that is still there after loading
    // proves that no input was chosen, and a vi_master of 0 proves the same for an unknown sync
    // role, because the defaults would make it 1.
    void SetUp() override {
        viParam = VI_PARAM_S{};
        vi_master = 0;
        audio_set = 5;
        ao_set = 0;
        v_type[0] = v_type[1] = v_type[2] = 0;
        g_commands.clear();
        // Kept before the swap so that TearDown can put it back. ParaInitShell needs the real
        // runner and would otherwise only fill g_commands.
        runner_ = g_run_board_command;
        g_run_board_command = RecordCommand;
    }
    // The board and the runner of its commands as the process started.
    void TearDown() override {
        g_run_board_command = runner_;
        CopyText(hw_info_, "");
    }

private:
    // Taking the type from the global keeps the saved copy in step with its declaration.
    decltype(g_run_board_command) runner_;
};

// The order matters: the board id comes first, then the defaults, the row's file, ReadConfig and
// at last para_init. The store is a singleton that outlives the case, so the defaults have to be
// set up again for each row.
TEST_P(ParaInit, Loads) {
    const ParaCase& c = GetParam();
    CopyText(hw_info_, c.board);
    captest::DefaultSettings();
    // Written even when the row's text is empty, unlike in SettingsRead.
    WriteFile(kVenc, c.venc);
    auto cfg = Singleton<SoftwareConfig>::getInstance();
    cfg->ReadConfig();
    para_init();
    c.check();
    // The settings file is saved at the end, the input size in it.
    const std::string saved = ReadFile(kVenc);
    // The leading line feed ties the match to the start of a line. The size is that of the whole
    // input, so it stays 1920 by 1080 in the crop cases too.
    EXPECT_TRUE(captest::Contains(saved, "\nkChn0_VI_W=1920\nkChn0_VI_H=1080\n"));
}

using V = std::vector<std::string>;
// The do-while makes the two checks one statement, and the streamed index tells which stream
// failed.
#define EXPECT_STREAM(i, w, h)         \
    do {                               \
        EXPECT_EQ(StreamW(i), (w)) << i; \
        EXPECT_EQ(StreamH(i), (h)) << i; \
    } while (0)

// Streams 0, 1 and 2 take their settings from the M, S0 and S1 keys. Each row names only the
// settings it changes, so the others keep the defaults that the ThreeStreamsAndDefaults row pins
// down.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParaInit,
    ::testing::Values(
        ParaCase{"TwoStreams", "BRD-01", "kChn0_S1_VENC_En=0\n", [] { EXPECT_EQ(viParam.s32StreamCnt, 2); }},
        ParaCase{"ThreeStreamsAndDefaults", "BRD-01", "",
                 [] {
                     EXPECT_EQ(viParam.s32StreamCnt, 3);
                     EXPECT_STREAM(0, 1920, 1080);
                     EXPECT_STREAM(1, 960, 540);
                     EXPECT_STREAM(2, 480, 270);
                     EXPECT_EQ(viParam.u32ViFrmRate, 30);
                     EXPECT_EQ(viParam.s32Gop[2], 30);
                     EXPECT_EQ(viParam.s32PayLoad[0], 265);
                     // Payload type 265 gives 2. The third stream's default type is 96, which
                     // gives the 1 checked next.
                     EXPECT_EQ(v_type[0], 2);
                     EXPECT_EQ(v_type[2], 1);
                     EXPECT_EQ(a_type, 1);
                     EXPECT_EQ(MultCastCtrl_num.load(), -1);
                     EXPECT_EQ(vi_master.load(), 1);
                     EXPECT_EQ(gb_master.load(), 0);
                     EXPECT_EQ(audio_set.load(), 1);  // "3.5mm"
                     EXPECT_EQ(ao_set.load(), 1);
                     EXPECT_EQ(viParam.s32CapW, 1920);
                     EXPECT_TRUE(g_commands.empty());
                 }},
        ParaCase{"OddThirdStreamSwitchIsLimited", "BRD-01", "kChn0_S1_VENC_En=5\n",
                 [] { EXPECT_EQ(viParam.s32StreamCnt, 3); }},
        ParaCase{"MainStreamNoLargerThanTheInput", "BRD-01",
                 "kChn0_M_VENC_SAME_INPUT=0\nkChn0_M_VENC_W=3840\nkChn0_M_VENC_H=-1\nkChn0_S0_VENC_W=3840\n",
                 [] {
                     // A width of 3840 exceeds the input's 1920 and the height of -1 is no usable
                     // size, so the main stream ends up with the full input size.
                     EXPECT_STREAM(0, 1920, 1080);
                     EXPECT_EQ(StreamW(1), 960);  // beyond the encoders' largest: the default
                 }},
        ParaCase{"SameAsInputTakesTheInputSize", "BRD-01",
                 "kChn0_S0_VENC_SAME_INPUT=1\nkChn0_S0_VENC_W=640\nkChn0_S0_VENC_H=360\n",
                 [] { EXPECT_STREAM(1, 1920, 1080); }},
        ParaCase{"CropThatFits", "BRD-01",
                 "kChn0_VI_Crop_Enable=1\nkChn0_VI_X=100\nkChn0_VI_Y=100\nkChn0_VI_Width=1280\n"
                 "kChn0_VI_Height=720\nkChn0_S0_VENC_SAME_INPUT=1\n",
                 [] {
                     // The crop is accepted because 100 + 1280 = 1380 is within 1920 and 100 + 720
                     // = 820 is within 1080.
                     EXPECT_EQ(viParam.s32CapX, 100);
                     EXPECT_EQ(viParam.s32CapY, 100);
                     EXPECT_EQ(viParam.s32CapW, 1280);
                     EXPECT_EQ(viParam.s32CapH, 720);
                     // A stream set to follow the input gets the cropped size, not the 1920 by
                     // 1080 of the source.
                     EXPECT_STREAM(0, 1280, 720);
                     EXPECT_STREAM(1, 1280, 720);
                 }},
        ParaCase{"CropThatDoesNotFit", "BRD-01",
                 "kChn0_VI_Crop_Enable=1\nkChn0_VI_X=1000\nkChn0_VI_Width=1280\nkChn0_VI_Height=720\n"
                 "kChn0_M_VENC_SAME_INPUT=0\n",
                 [] {
                     // Here 1000 + 1280 = 2280 goes past 1920. The crop is dropped as a whole,
                     // offset included, rather than cut down to fit.
                     EXPECT_EQ(viParam.s32CapX, 0);
                     EXPECT_EQ(viParam.s32CapW, 1920);
                     EXPECT_STREAM(0, 1280, 720);
                 }},
        ParaCase{"TwoPeers", "BRD-01", "kViSyncIpMap=10.0.0.1#10.0.0.2\n",
                 [] {
                     EXPECT_EQ(ip_num.load(), 2);
                     EXPECT_STREQ(ip_map[1], "10.0.0.2");
                 }},
        ParaCase{"TrailingSeparator", "BRD-01", "kViSyncIpMap=10.0.0.1#10.0.0.2#\n",
                 [] { EXPECT_EQ(ip_num.load(), 2); }},
        ParaCase{"LeadingSeparator", "BRD-01", "kViSyncIpMap=#10.0.0.1\n",
                 [] {
                     // An empty part before the first separator counts as a peer and takes slot 0,
                     // whereas the row above shows that nothing is counted after a trailing one.
                     EXPECT_EQ(ip_num.load(), 2);
                     EXPECT_STREQ(ip_map[0], "");
                     EXPECT_STREQ(ip_map[1], "10.0.0.1");
                 }},
        ParaCase{"AtMostTwentyPeers", "BRD-01",
                 "kViSyncIpMap=1#2#3#4#5#6#7#8#9#10#11#12#13#14#15#16#17#18#19#20#21#22#23#24#25\n",
                 [] {
                     // Of the 25 parts the first 20 are kept, so the last slot, 19, holds "20" and
                     // the rest are ignored.
                     EXPECT_EQ(ip_num.load(), 20);
                     EXPECT_STREQ(ip_map[19], "20");
                 }},
        ParaCase{"TickModuleCaseSensitive", "BRD-01", "kTickModule=Master\n",
                 [] { EXPECT_EQ(gb_master.load(), 0); }},
        ParaCase{"TickModuleExactText", "BRD-01", "kTickModule=master2\n", [] { EXPECT_EQ(gb_master.load(), 0); }},
        ParaCase{"OtherViSyncRoleKeepsStart", "BRD-01", "kViSyncModule=both\n",
                 [] { EXPECT_EQ(vi_master.load(), 0); }},
        ParaCase{"LowerCaseHdmiSelectsNoInput", "BRD-01", "kChn0_AiDev=hdmi\nkHdmi0_Au_McastEnable=1\n",
                 [] {
                     // The input name is compared with its case, so "hdmi" matches nothing:
                     // audio_set keeps the 5 from SetUp and the HDMI multicast switch is not taken
                     // over.
                     EXPECT_EQ(audio_set.load(), 5);
                     EXPECT_EQ(viParam.s32AuMcastEnable, 0);
                 }},
        ParaCase{"AnalogOnBrd05UsesInput0AndItsLine", "BRD-05",
                 "kAnalog_Au_McastEnable=1\nkAnalog_Au_McastIp=224.1.1.9\nkAnalog_Au_McastPort=7000\n",
                 [] {
                     // The analog input is number 0 on this board, while the default row gets 1 on
                     // BRD-01.
                     EXPECT_EQ(audio_set.load(), 0);
                     EXPECT_EQ(viParam.s32AuMcastEnable, 1);
                     EXPECT_STREQ(viParam.szAuMcastIp, "224.1.1.9");
                     EXPECT_EQ(viParam.s32AuMcastPort, 7000);
                     EXPECT_EQ(g_commands, V{"/home/public/gpio 13_6 out low\n"});
                 }},
        ParaCase{"HdmiAudioLinesOnBrd16", "BRD-16", "kChn0_AiDev=HDMI\n",
                 [] {
                     EXPECT_EQ(audio_set.load(), 0);
                     // The parentheses keep the preprocessor from splitting the braced list at its
                     // commas. Comparing vectors also fixes the order of the commands.
                     EXPECT_EQ(g_commands, (V{"echo 1 > /sys/class/gpio/gpio138/value\n",
                                              "echo 1 > /sys/class/gpio/gpio139/value\n",
                                              "echo 1 > /sys/class/gpio/gpio140/value\n",
                                              "echo 0 > /sys/class/gpio/gpio141/value\n",
                                              "echo 1 > /sys/class/gpio/gpio145/value\n"}));
                 }},
        ParaCase{"G711Coding", "BRD-01", "kChn0_AiCoderFormat=1\n", [] { EXPECT_EQ(a_type, 2); }},
        ParaCase{"OtherCoding", "BRD-01", "kChn0_AiCoderFormat=3\n", [] { EXPECT_EQ(a_type, 0); }},
        ParaCase{"UnknownPayloadGivesWayToTheDefault", "BRD-01", "kChn0_M_VENC_Type=264\n",
                 [] { EXPECT_EQ(v_type[0], 2); }},
        ParaCase{"PortsAndRepeatCountsByAtoi", "BRD-01", "kChn0_M_McastPort=5000abc\nkChn0_S0_McastPort=abc\n"
                                                       "kChn0_M_McastNum=2x\n",
                 [] {
                     // Digits up to the first other character count: "5000abc" gives 5000, "abc"
                     // gives 0 and "2x" gives 2. The range rule on stored values lets these texts
                     // through.
                     EXPECT_EQ(viParam.s32McastPort[0], 5000);
                     EXPECT_EQ(viParam.s32McastPort[1], 0);
                     EXPECT_EQ(viParam.s32McastNum[0], 2);
                 }},
        ParaCase{"LoopLineNotDrivenOnBrd30", "BRD-30", "kHW_Loop_Enable=1\n",
                 [] { EXPECT_TRUE(g_commands.empty()); }},
        ParaCase{"LoopLineOnBrd18", "BRD-18", "kHW_Loop_Enable=1\n",
                 [] { EXPECT_EQ(g_commands, V{"/home/public/gpio 2_6 out low\n"}); }},
        ParaCase{"VgaInputLineOnBrd06", "BRD-06", "kViInputModel=VGA\nkChn0_AiDev=I2S\n",
                 [] {
                     EXPECT_EQ(g_commands, V{"/home/public/gpio 10_3 out high\n"});
                     EXPECT_EQ(audio_set.load(), 2);
                 }}),
    [](const ::testing::TestParamInfo<ParaCase>& i) { return std::string(i.param.name); });

// Uses no fixture, so g_run_board_command is the one the process started with. That holds only
// because TearDown of ParaInit restores it.
TEST(ParaInitShell, SwitchLinesRunTheFixedBoardCommands) {
    // The real runner: the recording GPIO tool of the sandbox sees the line.
    CopyText(hw_info_, "BRD-27");
    captest::DefaultSettings();
    auto cfg = Singleton<SoftwareConfig>::getInstance();
    cfg->ReadConfig();
    para_init();
    // Looks for the one call instead of comparing the whole record, so other recorded calls do not
    // matter. On failure the full record is printed.
    EXPECT_TRUE(captest::Contains(captest::BoardToolCalls(), "gpio 5_6 out low")) << captest::BoardToolCalls();
    CopyText(hw_info_, "");
}

}  // namespace

namespace {

TEST(Settings, PrintConfigLeavesThePasswordOut) {
    SoftwareConfig cfg;
    captest::StdoutCapture out;
    cfg.PrintConfig();
    const std::string text = out.Text();
    // The line feed right after the equals sign shows that the key is still listed, but with an
    // empty value.
    EXPECT_TRUE(captest::Contains(text, "\nkRtspPasswd=\n"));
    EXPECT_FALSE(captest::Contains(text, cfg.GetConfig(SC::kRtspPasswd)));
    EXPECT_TRUE(captest::Contains(text, "\nkRtspUser=admin\n"));
    // Each occurrence of the key is blanked, including one on a last line without a line feed, and
    // the other lines stay as they are.
    EXPECT_EQ(SoftwareConfig::WithoutSecrets("kRtspPasswd=abc\nkRtspUser=x\nkRtspPasswd=d"),
              "kRtspPasswd=\nkRtspUser=x\nkRtspPasswd=");
}

}  // namespace
