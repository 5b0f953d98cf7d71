// The settings store on the sandbox's /data: reading, writing, the value
// rules, the conversions into the globals, the cipher of the RTSP password
// and the network set-up through the recording board tools.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "AES.h"
#include "Base64.h"
#include "case_files.h"
#include "global.h"
#include "node_test_util.h"
#include "reply_peer.h"
#include "singleton.h"
#include "software_config.h"

// Each case finds the sandbox's files as a fresh sandbox has them.
static const bool kFilesKept = nodetest::KeepFilesAroundEachCase();

using avtest::Contains;
using avtest::ReadFile;
using avtest::WriteFile;
typedef SoftwareConfig SC;

namespace {

const std::string kNetIni = "/data/net.ini";
const std::string kSwIni = "/data/software.ini";

std::string Golden(const char* name) { return ReadFile(std::string(AVNODE_GOLDEN_DIR "/") + name); }

// The key line of a setting as the file holds it ("kLuma=50\n").
std::string Line(int id, const std::string& value) { return std::string(SC::KeyName(id)) + "=" + value + "\n"; }

// The golden software.ini with one line changed.
std::string GoldenSoftwareWith(int id, const std::string& value) {
    std::string text = Golden("software.ini");
    std::string old = Line(id, SC::DefaultValue(id));
    size_t at = text.find(old);
    return at == std::string::npos ? text : text.replace(at, old.size(), Line(id, value));
}

// What the management side stores: Base64 of the AES-256/ECB cipher text of
// the password, padded with n bytes of value n to whole blocks.
std::string Encipher(const std::string& plain, const std::string& key_text) {
    unsigned char key[32] = {0};
    std::copy(key_text.begin(), key_text.begin() + std::min<size_t>(key_text.size(), 31), key);
    size_t pad = 16 - plain.size() % 16;
    std::string data = plain + std::string(pad, static_cast<char>(pad));
    AES aes;
    aes.MakeKey(reinterpret_cast<const char*>(key), nullptr, 32, 16);
    std::string out(data.size(), '\0');
    for (size_t i = 0; i < data.size(); i += 16) aes.EncryptBlock(&data[i], &out[i]);
    return base64_encode(reinterpret_cast<const unsigned char*>(out.data()), out.size());
}

class SettingsTest : public ::testing::Test {
protected:
    avtest::LogCapture log_;
};

TEST_F(SettingsTest, StartWithoutFilesWritesBothFilesWithEveryDefault) {
    SC cfg;
    EXPECT_STREQ(cfg.NetIniPath(), "/data/net.ini");
    EXPECT_STREQ(cfg.SoftwareIniPath(), "/data/software.ini");
    EXPECT_EQ(cfg.ReadConfig(), 1);
    EXPECT_EQ(cfg.GetConfig(SC::kNodeName), "null");
    EXPECT_EQ(cfg.SaveConfig(false), 1);
    EXPECT_EQ(ReadFile(kNetIni), Golden("net.ini"));
    EXPECT_EQ(ReadFile(kSwIni), Golden("software.ini"));
    EXPECT_TRUE(Contains(log_.Take(), "save config succeed"));
}

TEST_F(SettingsTest, NetOnlySaveLeavesSoftwareIniAlone) {
    WriteFile(kSwIni, "kLuma=7\n");
    SC cfg;
    EXPECT_EQ(cfg.SaveConfig(true), 1);
    EXPECT_EQ(ReadFile(kNetIni), Golden("net.ini"));
    EXPECT_EQ(ReadFile(kSwIni), "kLuma=7\n");
}

struct ReadCase {
    const char* name;
    const char* net;       // net.ini content, nullptr: no file
    const char* software;  // software.ini content, nullptr: no file
    int id;
    const char* expected;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class SettingsReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SettingsReadTest, ValueAfterRead) {
    const ReadCase& c = GetParam();
    if (c.net) WriteFile(kNetIni, c.net);
    if (c.software) WriteFile(kSwIni, c.software);
    SC cfg;
    cfg.ReadConfig();
    EXPECT_EQ(cfg.GetConfig(c.id), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SettingsReadTest,
    ::testing::Values(
        ReadCase{"Plain", nullptr, "kLuma=20\n", SC::kLuma, "20"},
        ReadCase{"CrLf", nullptr, "kHue=1\r\nkLuma=20\r\n", SC::kLuma, "20"},
        ReadCase{"CrLfLastLineWithoutLf", nullptr, "kHue=1\r\nkLuma=21\r", SC::kLuma, "21"},
        ReadCase{"CommentThenValue", nullptr, "#kLuma=10\nkLuma=20\n", SC::kLuma, "20"},
        ReadCase{"OtherComments", nullptr, ";kLuma=10\n!kLuma=11\n", SC::kLuma, "50"},
        ReadCase{"FirstLineWins", nullptr, "kLuma=20\nkLuma=30\n", SC::kLuma, "20"},
        ReadCase{"LeadingBlanks", nullptr, "  kLuma=20\n", SC::kLuma, "20"},
        ReadCase{"LeadingTab", nullptr, "\tkLuma=22\n", SC::kLuma, "22"},
        ReadCase{"KeyInsideALineIsNoKey", nullptr, "kOsdText=a kLuma=99\n", SC::kLuma, "50"},
        ReadCase{"LineWithTheKeyInside", nullptr, "kOsdText=a kLuma=99\n", SC::kOsdText, "a kLuma=99"},
        ReadCase{"LongerKeyIsNoMatch", nullptr, "xkLuma=5\nkLumax=6\n", SC::kLuma, "50"},
        ReadCase{"EmptyValueKeepsDefault", "kEth0Ip=\nkEth0Mask=255.0.0.0\n", nullptr, SC::kEth0Ip, "0.0.0.0"},
        ReadCase{"EmptyValueEndsTheSearch", "kEth0Ip=\nkEth0Ip=1.2.3.4\n", nullptr, SC::kEth0Ip, "0.0.0.0"},
        ReadCase{"UnknownLinesIgnored", nullptr, "garbage\n\nkFoo=1\nkLuma=7", SC::kLuma, "7"},
        ReadCase{"ValueNotTrimmed", nullptr, "kOsdText= two words \n", SC::kOsdText, " two words "},
        ReadCase{"NodeNameNotFromNetIni", "kNodeName=abc\n", nullptr, SC::kNodeName, "null"},
        ReadCase{"NetKeyNotFromSoftwareIni", nullptr, "kEth0Ip=1.2.3.4\n", SC::kEth0Ip, "0.0.0.0"},
        ReadCase{"SoftwareKeyNotFromNetIni", "kLuma=9\n", nullptr, SC::kLuma, "50"},
        ReadCase{"ConsoleUser", nullptr, "kAstUser=admin\n", SC::kAstUser, "admin"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST_F(SettingsTest, NodeNameComesFromItsOwnFile) {
    WriteFile("/data/node_name", "wall-7\n");
    SC cfg;
    cfg.ReadConfig();
    EXPECT_EQ(cfg.GetConfig(SC::kNodeName), "wall-7");
}

TEST_F(SettingsTest, WriteBackAddsMissingKeysDropsUnknownLinesAndUsesLineFeeds) {
    // Every default line but kUVC_En, in CR LF, with foreign lines between.
    std::string text = Golden("software.ini");
    std::string uvc = Line(SC::kUVC_En, "0");
    text.erase(text.find(uvc), uvc.size());
    std::string crlf = "# written by hand\r\nnot a setting\r\n";
    for (size_t pos = 0, lf; (lf = text.find('\n', pos)) != std::string::npos; pos = lf + 1)
        crlf += text.substr(pos, lf - pos) + "\r\n";
    WriteFile(kSwIni, crlf);
    SC cfg;
    cfg.ReadConfig();
    EXPECT_EQ(cfg.GetConfig(SC::kUVC_En), "0");
    cfg.SaveConfig(false);
    EXPECT_EQ(ReadFile(kSwIni), Golden("software.ini"));
}

TEST_F(SettingsTest, SaveWritesTheFixedValuesWithoutChangingMemory) {
    SC cfg;
    struct {
        int id;
        const char* set;
        const char* written;
    } cases[] = {{SC::kVdecWidth, "1280", "1920"},
                 {SC::kVdecHeight, "720", "1080"},
                 {SC::kVdecChnMax, "8", "4"},
                 {SC::kVoChnMax, "4", "1"},
                 {SC::kVoIntfSync, "3840X2160_60", "1080P60"}};
    for (const auto& c : cases) ASSERT_TRUE(cfg.SetConfig(c.id, c.set));
    cfg.SaveConfig(false);
    std::string file = ReadFile(kSwIni);
    for (const auto& c : cases) {
        EXPECT_TRUE(Contains(file, Line(c.id, c.written))) << SC::KeyName(c.id);
        EXPECT_EQ(cfg.GetConfig(c.id), c.set);
    }
}

TEST_F(SettingsTest, OutputTimingIsWrittenAsSetUnlessItsNumberIsAbove1920) {
    for (const char* timing : {"1920X1200_60", "1080I60", "USER", "2560X1600_60"}) {
        SC cfg;
        cfg.SetConfig(SC::kVoIntfSync, timing);
        cfg.SaveConfig(false);
        std::string expect = std::string(timing) == "2560X1600_60" ? "1080P60" : timing;
        EXPECT_TRUE(Contains(ReadFile(kSwIni), Line(SC::kVoIntfSync, expect))) << timing;
    }
}

TEST_F(SettingsTest, NumbersOutsideTheTable) {
    SC cfg;
    EXPECT_EQ(cfg.GetConfig(SC::kAstUser), "root");
    EXPECT_EQ(cfg.GetConfig(SC::kAstPasswd), "");
    EXPECT_EQ(cfg.GetConfig(203), "error");
    EXPECT_EQ(cfg.GetConfig(-1), "error");
    EXPECT_FALSE(cfg.SetConfig(-1, "x"));
    EXPECT_FALSE(cfg.SetConfig(203, "x"));
    EXPECT_FALSE(cfg.SetConfig(187, "x"));  // not assigned: it has no key to be stored under
    EXPECT_TRUE(cfg.SetConfig(SC::kAstPasswd, std::string("pw")));
    EXPECT_TRUE(cfg.SetConfig(SC::kLuma, -3));
    EXPECT_EQ(cfg.GetConfig(SC::kLuma), "-3");
}

TEST_F(SettingsTest, ValueWithALineBreakIsRefusedAndCannotInjectALine) {
    SC cfg;
    cfg.ReadConfig();
    ASSERT_TRUE(cfg.SetConfig(SC::kOsdText, "hello"));
    EXPECT_FALSE(cfg.SetConfig(SC::kOsdText, "x\nkLuma=99"));
    EXPECT_FALSE(cfg.SetConfig(SC::kOsdText, "x\rkLuma=99"));
    EXPECT_EQ(cfg.GetConfig(SC::kOsdText), "hello");
    EXPECT_TRUE(Contains(log_.Take(), "kOsdText refused: the value holds a line break"));
    cfg.SaveConfig(false);

    SC again;
    again.ReadConfig();
    EXPECT_EQ(again.GetConfig(SC::kLuma), "50");
    EXPECT_EQ(ReadFile(kSwIni), GoldenSoftwareWith(SC::kOsdText, "hello"));
}

// A value is taken only when its line can be read back: the longest one
// comes back whole at the next start, one byte more is refused and the old
// value stays (in memory and in the file).
TEST_F(SettingsTest, ValueTooLongForItsLineIsRefusedTheLongestComesBack) {
    for (int id : {SC::kOsdText, SC::kPicturePath, SC::kEth1Dns}) {
        const std::string key = SC::KeyName(id);
        const std::string longest(SC::kMaxLineLen - key.size() - 1, 'v');
        SC cfg;
        cfg.ReadConfig();
        ASSERT_TRUE(cfg.SetConfig(id, longest)) << key;
        EXPECT_FALSE(cfg.SetConfig(id, longest + "w")) << key;
        EXPECT_TRUE(Contains(log_.Take(), key + " refused: a value of " + std::to_string(longest.size() + 1) +
                                              " bytes does not fit a settings line of 4095"))
            << key;
        EXPECT_EQ(cfg.GetConfig(id), longest) << key;
        ASSERT_EQ(cfg.SaveConfig(false), 1);
        SC again;
        again.ReadConfig();
        EXPECT_EQ(again.GetConfig(id), longest) << key;
        EXPECT_FALSE(Contains(log_.Take(), "longer than")) << key;
    }
}

// A NUL byte or a CR in a file ends the value there (its users and the
// save see the text before it; before, the value read held the bytes after
// it too and a save wrote it back otherwise: found by the settings fuzz
// target).
TEST_F(SettingsTest, ANulByteOrACarriageReturnEndsAValue) {
    WriteFile(kSwIni, std::string("kOsdText=ab\0cd\nkHue=\0x\nkLuma=20\n", 32));
    WriteFile(kNetIni, std::string("kEth0Ip=10.0.0.5\r\0\x18kEth0Mask=1\nkEth1Ip=10.0.0.6\r7\r\n", 51));
    SC cfg;
    cfg.ReadConfig();
    EXPECT_EQ(cfg.GetConfig(SC::kEth0Ip), "10.0.0.5");
    EXPECT_EQ(cfg.GetConfig(SC::kEth1Ip), "10.0.0.6");
    EXPECT_EQ(cfg.GetConfig(SC::kOsdText), "ab");
    EXPECT_EQ(cfg.GetConfig(SC::kHue), SC::DefaultValue(SC::kHue));
    EXPECT_EQ(cfg.GetConfig(SC::kLuma), "20");
    EXPECT_FALSE(cfg.SetConfig(SC::kOsdText, std::string("x\0y", 3)));
    EXPECT_EQ(cfg.GetConfig(SC::kOsdText), "ab");
}

// Who may get what a control message asks for: the sender, this board, a
// group, the node's own networks (eth0 is 10.77.0.2/24 in the sandbox) and
// the control server of the settings; nobody else, and no port outside
// 1-65535.
TEST_F(SettingsTest, ReplyTargetsAreTheSenderTheNodesNetworksAndTheControlServer) {
    std::snprintf(ControlPeer().gClientIP, sizeof ControlPeer().gClientIP, "198.51.100.4");
    Singleton<SoftwareConfig>::getInstance()->SetConfig(SC::kASPSvIp, "203.0.113.9");
    const struct {
        const char* ip;
        int port;
        bool allowed;
    } cases[] = {
        {"198.51.100.4", 5000, true},  {"203.0.113.9", 5000, true},  {"127.0.0.7", 5000, true},
        {"224.168.1.1", 41234, true},  {"10.77.0.200", 1, true},     {"10.77.0.200", 65535, true},
        {"192.0.2.7", 5000, false},    {"203.0.113.10", 5000, false}, {"10.77.0.200", 0, false},
        {"10.77.0.200", 65536, false}, {"203.0.113.9", -1, false},   {"not an address", 5000, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ReplyTargetAllowed(c.ip, c.port), c.allowed) << c.ip << ":" << c.port;
    Singleton<SoftwareConfig>::getInstance()->SetConfig(SC::kASPSvIp, SC::DefaultValue(SC::kASPSvIp));
    EXPECT_FALSE(ReplyTargetAllowed("203.0.113.9", 5000));
}

TEST_F(SettingsTest, OverlongLineIsSkippedAndTheOthersAreKept) {
    std::string big = "kOsdText=" + std::string(SC::kMaxLineLen + 10, 'x');
    WriteFile(kSwIni, "kLuma=33\n" + big + "\nkHue=44\n");
    SC cfg;
    cfg.ReadConfig();
    EXPECT_EQ(cfg.GetConfig(SC::kLuma), "33");
    EXPECT_EQ(cfg.GetConfig(SC::kHue), "44");
    EXPECT_EQ(cfg.GetConfig(SC::kOsdText), "");
    EXPECT_TRUE(Contains(log_.Take(), "/data/software.ini line 2 is longer than 4095 bytes: ignored"));
}

TEST_F(SettingsTest, ConcurrentReadersAndWritersSeeWholeValues) {
    SC cfg;
    const std::string a(200, 'a'), b(300, 'b');
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) cfg.SetConfig(SC::kOsdText, i % 2 ? a : b);
    });
    bool whole = true;
    for (int i = 0; i < 20000; ++i) {
        std::string v = cfg.GetConfig(SC::kOsdText);
        whole = whole && (v.empty() || v == a || v == b);
    }
    writer.join();
    EXPECT_TRUE(whole);
}

// A /data that does not exist on a read-only root: a child of its own mount
// namespace changes its root to an empty read-only one with a writable
// working directory (the sandbox's own root and /data stay as they are for
// the cases after this one).
TEST(SettingsFallback, FilesStayInTheWorkingDirectoryWhenDataCannotBeMade) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string net = Golden("net.ini");
            const std::string software = Golden("software.ini");
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mkdir("/tmp/ro-root", 0755) != 0 || mkdir("/tmp/wd", 0777) != 0 ||
                mount("tmpfs", "/tmp/ro-root", "tmpfs", 0, nullptr) != 0 || mkdir("/tmp/ro-root/wd", 0777) != 0 ||
                mount("/tmp/wd", "/tmp/ro-root/wd", nullptr, MS_BIND, nullptr) != 0 ||
                mount(nullptr, "/tmp/ro-root", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0 ||
                chroot("/tmp/ro-root") != 0 || chdir("/wd") != 0)
                std::_Exit(2);
            SC cfg;
            const bool paths = std::string(cfg.NetIniPath()) == "./net.ini" &&
                               std::string(cfg.SoftwareIniPath()) == "./software.ini";
            cfg.ReadConfig();
            const bool saved = cfg.SaveConfig(false) == 1;
            const bool files = ReadFile("/wd/net.ini") == net && ReadFile("/wd/software.ini") == software;
            std::_Exit(paths && saved && files ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(SettingsTest, SaveFailsWhenTheFileCannotBeWritten) {
    ASSERT_EQ(mkdir("/data/net.ini", 0777), 0);  // a directory in the file's place
    SC cfg;
    EXPECT_EQ(cfg.SaveConfig(false), 0);
    EXPECT_TRUE(Contains(log_.Take(), "save config failed"));
    EXPECT_NE(access(kSwIni.c_str(), F_OK), 0);
}

struct TranslateCase {
    int id;
    const char* text;
    int value;
};
void PrintTo(const TranslateCase& c, std::ostream* os) { *os << c.id << " " << c.text; }

class TranslateTest : public ::testing::TestWithParam<TranslateCase> {};

TEST_P(TranslateTest, NameToPlatformValue) {
    SC cfg;
    EXPECT_EQ(cfg.translate_params(GetParam().id, GetParam().text), GetParam().value)
        << SC::KeyName(GetParam().id) << " " << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Names, TranslateTest,
    ::testing::Values(
        TranslateCase{SC::kChn0_M_VENC_Type, "h.264", 96}, TranslateCase{SC::kChn0_S0_VENC_Type, "H265", 265},
        TranslateCase{SC::kSnapType, "H.265", 265}, TranslateCase{SC::kSnapType, "jpeg", 26},
        TranslateCase{SC::kSnapType, "MJPEG", 1002}, TranslateCase{SC::kSnapType, "vp8", 96},
        TranslateCase{SC::kVoIntfSync, "pal", 0}, TranslateCase{SC::kVoIntfSync, "1080p60", 12},
        TranslateCase{SC::kVoIntfSync, "1080I60", 10}, TranslateCase{SC::kVoIntfSync, "800x600_60", 16},
        TranslateCase{SC::kVoIntfSync, "3840X2160_60", 32}, TranslateCase{SC::kVoIntfSync, "USER", 33},
        TranslateCase{SC::kVoIntfSync, "1080P61", 12}, TranslateCase{SC::kVoOutputModel, "dvi", 0},
        TranslateCase{SC::kVoOutputModel, "AUTO", 2}, TranslateCase{SC::kVoOutputModel, "VGA", 0},
        TranslateCase{SC::kOutColorSpace, "yuv", 2}, TranslateCase{SC::kOutColorSpace, "AUTO", 4},
        TranslateCase{SC::kVdecMode, "stream", 0}, TranslateCase{SC::kVdecMode, "frame", 1},
        TranslateCase{SC::kVdecMode, "x", 1}, TranslateCase{SC::kAiDev, "i2s", 2},
        TranslateCase{SC::kAoDev, "3.5mm", 1}, TranslateCase{SC::kAoDev, "usb", 0},
        TranslateCase{SC::kAiWorkMode, "slave", 1}, TranslateCase{SC::kAoWorkMode, "Auto", 6},
        TranslateCase{SC::kSysRotate, "270", 3}, TranslateCase{SC::kSysRotate, "45", 0},
        TranslateCase{SC::kMCtrlProtocol, "json", 0}, TranslateCase{SC::kMCtrlProtocol, "xml", 1},
        TranslateCase{SC::kMCtrlProtocol, "pelox", 1}, TranslateCase{SC::kLuma, "50", -1}));

TEST_F(SettingsTest, TranslateOfASettingWithoutTableIsLogged) {
    SC cfg;
    cfg.translate_params(SC::kLuma, "abc");
    EXPECT_TRUE(Contains(log_.Take(), "set init param failed!(11,ABC)"));
}

struct TimingCase {
    const char* name;
    const char* timing;
    const char* kvm;
    std::vector<const char*> custom;  // kVoHact .. kVoVtotal
    int sync;
    int kvm_mode;
    const char* saved_timing;  // nullptr: the file is not written
    const char* saved_kvm;
};
void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class TimingTest : public ::testing::TestWithParam<TimingCase> {};

TEST_P(TimingTest, OutputTimingAndConsole) {
    const TimingCase& c = GetParam();
    std::string text = Line(SC::kVoIntfSync, c.timing) + Line(SC::kEnKvmOSD, c.kvm);
    for (size_t i = 0; i < c.custom.size(); ++i) text += Line(SC::kVoHact + static_cast<int>(i), c.custom[i]);
    WriteFile(kSwIni, text);
    SC cfg;
    cfg.ReadConfig();
    EXPECT_EQ(cfg.LoadConfigToGlobal(), 1);
    EXPECT_EQ(Settings().gVoIntfSync, c.sync);
    EXPECT_EQ(Settings().gbEnKvmMode, c.kvm_mode);
    std::string file = ReadFile(kSwIni);
    if (c.saved_timing == nullptr) {
        EXPECT_EQ(file, text);
    } else {
        EXPECT_TRUE(Contains(file, Line(SC::kVoIntfSync, c.saved_timing))) << file;
        EXPECT_TRUE(Contains(file, Line(SC::kEnKvmOSD, c.saved_kvm)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Timings, TimingTest,
    ::testing::Values(
        TimingCase{"P60", "1080P60", "1", {}, 12, 1, nullptr, nullptr},
        TimingCase{"P30", "1080P30", "1", {}, 6, 1, nullptr, nullptr},
        TimingCase{"UhdRunsAsP60", "3840X2160_60", "1", {}, 12, 1, nullptr, nullptr},
        TimingCase{"InterlacedForcesConsoleOff", "1080I60", "1", {}, 10, 0, "1080I60", "0"},
        TimingCase{"ValidCustom", "USER", "1", {"1920", "280", "2200", "1080", "45", "1125"}, 33, 0, "USER", "0"},
        TimingCase{"CustomTotalTooSmall", "USER", "0", {"1920", "300", "2200", "1080", "45", "1125"}, 12, 0,
                   "1080P60", "0"},
        TimingCase{"CustomWithAZero", "USER", "0", {"1920", "0", "2200", "1080", "45", "1126"}, 12, 0, "1080P60",
                   "0"}),
    [](const ::testing::TestParamInfo<TimingCase>& info) { return info.param.name; });

TEST_F(SettingsTest, GlobalsFromTheSettings) {
    WriteFile(kSwIni, "kMCtrlProtocol=json\nkSysTTL=abc\nkSysEthUser=eth1\nkEnEncode=1\nkVoRefreshRate=0\n"
                      "kChn0_Snap_McastFreq=25\nkRtspPWEnable=0\nkRtspUser=admin\nkSysSyncCompensation=2147483647\n");
    SC cfg;
    cfg.ReadConfig();
    cfg.LoadConfigToGlobal();
    EXPECT_EQ(Settings().gMCtrllProtocol, 0);
    EXPECT_EQ(Settings().gMltTTL, 1);  // "abc" breaks the key's rule: the default
    EXPECT_EQ(Settings().gSysEthUser, "eth1");
    EXPECT_EQ(Settings().gbEnEncodeMode, 1);
    EXPECT_EQ(Settings().gstUserRes.s32Refresh, 60);
    EXPECT_EQ(Settings().gEnCodeSnapFreq, 25);
    EXPECT_EQ(Settings().gVdecChnMax, 4);
    EXPECT_EQ(Settings().gVoChnMax, 1);
    EXPECT_EQ(Settings().gVdecSize.u32Width, 1920u);
    EXPECT_EQ(Settings().gRtspUser, "");  // RTSP password off: no user either
    EXPECT_EQ(Settings().gSyncCompensation, 3);  // outside what a command may set: the default
}

// One rule per key: the store refuses a value against it, the read gives a
// stored value that breaks it the default, with one line.
TEST_F(SettingsTest, ValuesKeepTheirKeysRules) {
    struct Case {
        int id;
        const char* good;
        const char* bad;
    };
    const Case cases[] = {{SC::kSysSyncCompensation, "60", "61"}, {SC::kVoTth, "8191", "8192"},
                          {SC::kSysTTL, "0", "-1"},              {SC::kSnapPort, "65535", "0"},
                          {SC::kChn0_S0_VENC_W, "320", "319"},   {SC::kOsdMoveCycle, "86400", "x"}};
    SC cfg;
    for (const Case& c : cases) {
        EXPECT_TRUE(cfg.SetConfig(c.id, c.good)) << SC::KeyName(c.id);
        EXPECT_FALSE(cfg.SetConfig(c.id, c.bad)) << SC::KeyName(c.id);
        EXPECT_EQ(cfg.GetConfig(c.id), c.good) << SC::KeyName(c.id);
    }
    EXPECT_TRUE(cfg.SetConfig(SC::kNodeName, "any text"));  // a key without a rule
    log_.Take();
    WriteFile(kSwIni, "kSysSyncCompensation=61\nkVoTth=8191\n");
    SC loaded;
    loaded.ReadConfig();
    EXPECT_EQ(loaded.GetInt(SC::kSysSyncCompensation), 3);
    EXPECT_EQ(loaded.GetInt(SC::kVoTth), 8191);
    EXPECT_TRUE(Contains(log_.Take(), "kSysSyncCompensation 61 is outside 0-60: 3 used"));
}

TEST_F(SettingsTest, RtspPasswordIsDecryptedWithTheDefaultKeyAndNeverLogged) {
    unsetenv("AVNODE_KEY_TEMPLATE");
    SC cfg;
    cfg.SetConfig(SC::kRtspPWEnable, "1");
    cfg.SetConfig(SC::kRtspUser, "admin");
    cfg.SetConfig(SC::kRtspPasswd, Encipher("s3cret-pw", "RTSP" AVNODE_KEY_TEMPLATE_DEFAULT));
    cfg.LoadConfigToGlobal();
    EXPECT_EQ(Settings().gRtspUser, "admin");
    EXPECT_EQ(Settings().gRtspPasswd, "s3cret-pw");
    cfg.PrintConfig();
    std::string logged = log_.Take();
    EXPECT_TRUE(Contains(logged, "kRtspPasswd=***\n"));
    EXPECT_FALSE(Contains(logged, "s3cret"));
    EXPECT_FALSE(Contains(logged, AVNODE_KEY_TEMPLATE_DEFAULT));
}

TEST_F(SettingsTest, KeyTemplateFromTheDeployment) {
    const std::string stored_env = Encipher("pw-env", "RTSPfrom-the-environment");
    const std::string stored_file = Encipher("pw-file", "RTSPfrom-a-file");
    SC cfg;
    std::string out;
    WriteFile("/data/key_template", "from-a-file\n");
    cfg.AesDecrypt(stored_file, "RTSP", out);
    EXPECT_EQ(out, "pw-file");
    setenv("AVNODE_KEY_TEMPLATE", "from-the-environment", 1);
    cfg.AesDecrypt(stored_env, "RTSP", out);
    EXPECT_EQ(out, "pw-env");
    cfg.AesDecrypt(stored_file, "RTSP", out);  // the environment comes first
    EXPECT_NE(out, "pw-file");
    unsetenv("AVNODE_KEY_TEMPLATE");
    cfg.AesDecrypt("not//base64!", "RTSP", out);
    EXPECT_EQ(out, "");
    EXPECT_FALSE(Contains(log_.Take(), "from-"));
}

TEST_F(SettingsTest, PrintConfigMasksPasswordsAndUrlCredentials) {
    SC cfg;
    cfg.SetConfig(SC::kAstPasswd, "hunter2");
    cfg.SetConfig(SC::kPicturePath, "rtsp://admin:pw123@10.0.0.9:554/live");
    cfg.SetConfig(SC::kOsdText, "plain text");
    cfg.PrintConfig();
    std::string logged = log_.Take();
    EXPECT_TRUE(Contains(logged, "kAstPasswd=***\n"));
    EXPECT_TRUE(Contains(logged, "kRtspPasswd=\n"));
    EXPECT_TRUE(Contains(logged, "kPicturePath=rtsp://admin:***@10.0.0.9:554/live\n"));
    EXPECT_TRUE(Contains(logged, "kOsdText=plain text\n"));
    EXPECT_TRUE(Contains(logged, "kLuma=50\n"));
    EXPECT_FALSE(Contains(logged, "hunter2"));
    EXPECT_FALSE(Contains(logged, "pw123"));
}

// ---- Network set-up through the recording board tools ----

struct NetCase {
    const char* name;
    const char* net;       // net.ini
    const char* software;  // software.ini
    std::vector<std::string> calls;
    const char* resolv;  // nullptr: not written
};
void PrintTo(const NetCase& c, std::ostream* os) { *os << c.name; }

class NetworkTest : public ::testing::TestWithParam<NetCase> {};

TEST_P(NetworkTest, ToolsCalled) {
    const NetCase& c = GetParam();
    WriteFile(kNetIni, c.net);
    WriteFile(kSwIni, c.software);
    SC cfg;
    cfg.ReadConfig();
    cfg.SetNetwork();
    std::string expect;
    for (const std::string& call : c.calls) expect += call + "\n";
    EXPECT_EQ(avtest::BoardToolCalls(), expect);
    if (c.resolv == nullptr) {
        EXPECT_NE(access(AVNODE_RESOLV_CONF, F_OK), 0);
    } else {
        EXPECT_EQ(ReadFile(AVNODE_RESOLV_CONF), c.resolv);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, NetworkTest,
    ::testing::Values(
        NetCase{"DefaultsConfigureNothing", "", "", {}, nullptr},
        NetCase{"Eth0",
                "kEth0Ip=10.77.0.50\nkEth0Mask=255.255.255.0\nkEth0Gateway=10.77.0.1\nkEth0Dns=10.77.0.53\n"
                "kEth0Mac=00:1a:2b:3c:4d:5e\n",
                "",
                {"ifconfig eth0 down", "ifconfig eth0 hw ether 00:1a:2b:3c:4d:5e", "ifconfig eth0 up",
                 "ifconfig eth0 10.77.0.50 netmask 255.255.255.0", "route del default gw 0.0.0.0 dev eth0",
                 "route add default gw 10.77.0.1 dev eth0"},
                "nameserver 10.77.0.53"},
        NetCase{"NoGatewayNoRoute",
                "kEth0Ip=10.77.0.50\nkEth0Mask=255.255.255.0\n",
                "",
                {"ifconfig eth0 10.77.0.50 netmask 255.255.255.0"},
                "nameserver 0.0.0.0"},
        NetCase{"Eth1OnlyWithTwoInterfaces",
                "kEth1Ip=10.78.0.5\nkEth1Mask=255.255.0.0\n",
                "kSysEthNum=2\n",
                {"ifconfig eth1 10.78.0.5 netmask 255.255.0.0"},
                "nameserver 0.0.0.0"},
        NetCase{"Eth1IgnoredWithOneInterface", "kEth1Ip=10.78.0.5\nkEth1Mask=255.255.0.0\n", "", {}, nullptr},
        NetCase{"ShellTextIsNoAddress",
                "kEth0Ip=10.0.0.1;reboot\nkEth0Mask=255.0.0.0\nkEth0Mac=00:11:22:33:44:55 promisc\n",
                "",
                {},
                nullptr},
        NetCase{"OptionIsNoGateway",
                "kEth0Ip=10.77.0.50\nkEth0Mask=255.255.255.0\nkEth0Gateway=-net\nkEth0Dns=x y\n",
                "",
                {"ifconfig eth0 10.77.0.50 netmask 255.255.255.0"},
                nullptr}),
    [](const ::testing::TestParamInfo<NetCase>& info) { return info.param.name; });

TEST_F(SettingsTest, FixedMacIsLearntFromTheInterfaceOnce) {
    std::string mac = ReadFile("/sys/class/net/eth0/address");
    mac = mac.substr(0, mac.find('\n'));
    WriteFile(kSwIni, "kSysFixMac=1\n");
    SC cfg;
    cfg.ReadConfig();
    cfg.SetNetwork();
    EXPECT_EQ(cfg.GetConfig(SC::kEth0Mac), mac);
    EXPECT_EQ(cfg.GetConfig(SC::kEth1Mac), "00:00:00:00:00:00");  // the sandbox has no eth1
    EXPECT_TRUE(Contains(log_.Take(), "Get mac failed!"));
    EXPECT_EQ(avtest::BoardToolCalls(),
              "ifconfig eth0 down\nifconfig eth0 hw ether " + mac + "\nifconfig eth0 up\n");
}

}  // namespace
