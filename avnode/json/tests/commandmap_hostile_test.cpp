// The JSON command map against hostile messages: the bounds of the mixer
// selection and of the saved media state, replays that do not grow it, a
// saved file that survives damage, several senders whose messages in parts
// never mix, and answers only to addresses that may get them.
#include <unistd.h>

#include <chrono>
#include <string>

#include "commandmap_fixture.h"
#include "signalsource.h"

using avtest::Contains;
typedef SoftwareConfig SC;

namespace {

using Clock = std::chrono::steady_clock;

std::string Signal(int id) { return "{\"id\":" + std::to_string(id) + ",\"url\":\"pte://x\",\"protocol\":\"pte\"}"; }
std::string Numbers(int n) {
    std::string text = "[";
    for (int i = 0; i < n; ++i) text += (i ? ",0." : "0.") + std::to_string(i % 10);
    return text + "]";
}
std::string Saved(CommandMap& cmd) { return cmd.MediaState()->PrintCompact(); }

class HostileTest : public CommandTest {
protected:
    // The next message comes from this sender.
    void From(const std::string& ip, int port) {
        std::snprintf(ControlPeer().gClientIP, sizeof ControlPeer().gClientIP, "%s", ip.c_str());
        ControlPeer().gClientPort = port;
        Cmd().BeginMessage(ControlPeer().gClientIP, ControlPeer().gClientPort);
    }
    // A hostile message, then a known-good one that must be answered: both
    // within a second.
    void ExpectStillAnswering(const std::string& hostile) {
        const auto start = Clock::now();
        Send(hostile);
        Command("removeFile", "{}");
        ExpectAck("removeFile");
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << hostile.substr(0, 80);
    }
};

TEST_F(HostileTest, MixerSelectionsBeyondTheirBoundsChangeNothing) {
    BringUpMedia();
    Command("setSignalList", "[" + Signal(0) + "," + Signal(1) + "]", "Video");
    const std::string mix = "{\"enable\":true,\"mix\":[{\"signal_id\":[0,1],\"weight\":[0.5,0.5]}]}";
    Command("openAudio", mix, "Audio");
    ASSERT_EQ(AudioMixer().g_s32TotalAudioMixChn, 2);
    const std::string saved = Saved(Cmd());
    Log();
    std::string many_elements = "{\"enable\":true,\"mix\":[";
    for (int i = 0; i < 17; ++i) many_elements += std::string(i ? "," : "") + "{\"signal_id\":[0]}";
    many_elements += "]}";
    for (const std::string& value :
         {"{\"mix\":[{\"weight\":" + Numbers(20000) + "}]}", many_elements,
          "{\"enable\":true,\"mix\":[{\"signal_id\":" + Numbers(17) + "}]}"}) {
        ExpectStillAnswering("{\"Type\":\"Audio\",\"Function\":\"openAudio\",\"Value\":" + value + "}");
        EXPECT_TRUE(Contains(Log(), "openAudio: more than 16 sources or weights: refused"));
        EXPECT_EQ(Saved(Cmd()), saved);
        EXPECT_EQ(Cmd().Signals().at(1)->m_mixSlot, 1);
    }
    // Repeated weights-only commands replace the saved weights, they do not pile up.
    for (int i = 0; i < 5; ++i) Command("openAudio", "{\"mix\":[{\"weight\":" + Numbers(16) + "}]}", "Audio");
    EXPECT_LT(Saved(Cmd()).size(), saved.size() + 200);
}

TEST_F(HostileTest, TheSavedStateStaysWithinOneDatagram) {
    Command("setSignalList", "[" + Signal(2) + "]", "Video");
    std::string windows = "[";
    for (int i = 0; i < 600; ++i)
        windows += std::string(i ? "," : "") + "{\"signal_id\":2,\"vochn\":" + std::to_string(i) +
                   ",\"size\":{\"x\":0,\"y\":0,\"w\":960,\"h\":540,\"pri\":0},\"crop\":{\"x\":0,\"y\":0,\"w\":1920,"
                   "\"h\":1080}}";
    windows += "]";
    const std::string saved = Saved(Cmd());
    ExpectStillAnswering("{\"Type\":\"Video\",\"Function\":\"setWindowList\",\"Value\":" + windows + "}");
    EXPECT_TRUE(Contains(Log(), "setWindowList: the saved media state would pass 60000 bytes: refused"));
    EXPECT_TRUE(Saved(Cmd()) == saved);
    EXPECT_TRUE(Cmd().m_wndinfomap.empty());
}

TEST_F(HostileTest, ReplaysDoNotGrowTheSavedState) {
    // Elements without their key (no "id") are kept once, never merged again.
    Command("setSignalList", "[" + Signal(3) + ",{\"url\":\"pte://y\"},{\"note\":1}]", "Video");
    Cmd().SaveCommand();
    const std::string saved = Saved(Cmd());
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(Cmd().LoadInitialMediaJson());
    EXPECT_EQ(Saved(Cmd()), saved);
    EXPECT_EQ(avtest::ReadFile("/data/media.json").size(), avtest::ReadFile("/data/media.json.bak").size());
}

// A saved state that asks for a reload was replayed again from within its
// own replay until the stack ran out (found by the media_json fuzz target).
TEST_F(HostileTest, AReloadInsideTheSavedStateIsNotFollowed) {
    avtest::WriteFile("/data/media.json", "[{\"Type\":\"Video\",\"Function\":\"setSignalList\",\"Value\":[" +
                                              Signal(3) +
                                              "]},{\"Type\":\"System\",\"Function\":\"setAdvancedConfig\","
                                              "\"Value\":{\"reload\":true}}]");
    ASSERT_TRUE(Cmd().LoadInitialMediaJson());
    EXPECT_TRUE(Contains(Log(), "reload within the replay of /data/media.json: ignored"));
    EXPECT_EQ(Cmd().Signals().count(3), 1u);
    Replies();                                               // the replayed command's own answer
    Command("setAdvancedConfig", "{\"reload\":true}");  // a reload by command still replays
    ExpectAck("setAdvancedConfig");
    EXPECT_FALSE(Contains(Log(), "ignored"));
}

TEST_F(HostileTest, ADamagedMediaJsonGivesWayToItsPreviousCopy) {
    Command("setSignalList", "[" + Signal(4) + "]", "Video");
    Cmd().SaveCommand();
    Command("setSignalList", "[" + Signal(5) + "]", "Video");
    Cmd().SaveCommand();  // the first file stays as the previous copy
    for (const char* damage : {"", "[{\"Type\":\"Vid"}) {
        avtest::WriteFile("/data/media.json", damage);
        if (*damage == '\0') truncate("/data/media.json", 0);
        Log();
        ASSERT_TRUE(Cmd().LoadInitialMediaJson()) << damage;
        EXPECT_TRUE(Contains(Log(), "/data/media.json is damaged: its previous copy is replayed"));
        EXPECT_TRUE(Contains(avtest::ReadFile("/data/media.json"), "\"id\":\t4")) << damage;
    }
}

TEST_F(HostileTest, MessagesInPartsAreTakenPerSender) {
    avtest::UdpPeer other;
    avtest::WriteFile("/data/node_name", "hall");
    // A's command waits for its Value; B's bare Value does not run it.
    From("127.0.0.1", peer_.port());
    Send("{\"Type\":\"System\",\"Function\":\"removeFile\"}");
    From("127.0.0.1", other.port());
    Send("{\"Value\":{\"filename\":\"node_name\"}}");
    EXPECT_EQ(avtest::ReadFile("/data/node_name"), "hall");
    EXPECT_TRUE(Contains(Log(), "First-level keyword - \"Value\" not found"));
    From("127.0.0.1", peer_.port());
    Send("{\"Value\":{\"filename\":\"node_name\"}}");
    ExpectAck("removeFile");
    EXPECT_NE(access("/data/node_name", F_OK), 0);

    // A's "controlled" list without this node skips A's next Value only.
    Send("{\"Params\":{\"controlled\":[]}}");
    From("127.0.0.1", other.port());
    Send("{\"Type\":\"System\",\"Function\":\"removeFile\",\"Value\":{}}");
    std::string got;
    ASSERT_TRUE(other.Receive(got, 2000));
    EXPECT_EQ(got, avtest::AckOf("removeFile"));
    From("127.0.0.1", peer_.port());
    Send("{\"Type\":\"System\",\"Function\":\"removeFile\",\"Value\":{}}");
    EXPECT_TRUE(Replies().empty());
}

TEST_F(HostileTest, DiagnosticRepliesGoOnlyToTheSenderOrTheNodesNetworks) {
    avtest::UdpPeer other;
    const struct {
        std::string target;
        bool answered;
    } cases[] = {
        {"127.0.0.1@" + std::to_string(other.port()), true},
        {"127.0.0.1@" + std::to_string(other.port() + 65536), false},
        {"192.0.2.7@" + std::to_string(other.port()), false},
    };
    for (const auto& c : cases) {
        Command("getShellMsg", "{\"cmd\":\"uptime\",\"reply_way\":\"" + c.target + "\"}");
        std::string got;
        EXPECT_EQ(other.Receive(got, c.answered ? 3000 : 300), c.answered) << c.target;
    }
    EXPECT_TRUE(Contains(Log(), "reply to 192.0.2.7:"));
}

// A number outside its range is refused with the error reply, its old
// value kept; the other members of the command are still taken. Before,
// each of these was stored and acknowledged (and overflowed the bit rate or
// the display's scroll arithmetic, or the 13-bit register field).
TEST_F(HostileTest, NumbersOutsideTheirRangesAreRefusedWithTheErrorReply) {
    Settings().gbEnEncodeMode = 1;
    BringUpMedia(5);
    const struct {
        const char* function;
        const char* others;  // a member taken alongside, and its setting
        int other_id;
        const char* member;
        int id;
        const char* good;
        std::vector<const char*> bad;
    } cases[] = {
        {"setVenc", "\"name\":\"main\",\"gop\":25,", SC::kChn0_M_Gop, "venc_quality", SC::kChn0_M_StreamQuality, "2",
         {"3", "-1", "2147483647"}},
        {"ctrlSubtitleOSD", "\"move\":true,", SC::kOsdMoveEnable, "text_x_start", SC::kOsdTextXstart, "1920",
         {"-2147483648", "-2", "1048577"}},
        {"setSubtitleOSD", "\"pos_y\":20,", SC::kOsdPosY, "pos_x", SC::kOsdPosX, "3840", {"-1", "4294967296"}},
        {"setSubtitleOSD", "\"pos_y\":20,", SC::kOsdPosY, "total_length", SC::kOSDTotalLength, "7680",
         {"-7680", "1e12"}},
        {"setSubtitleOSD", "\"pos_y\":20,", SC::kOsdPosY, "osd_high", SC::kOsdHigh, "100", {"-100", "2147483647"}},
        {"setSubtitleOSD", "\"pos_y\":20,", SC::kOsdPosY, "cycle", SC::kOsdMoveCycle, "5", {"-1", "2147483647"}},
        {"setAdvancedConfig", "\"osd_debug\":2,", SC::kOsdDebug, "vo_tth", SC::kVoTth, "850", {"8192", "-1"}},
        {"setAdvancedConfig", "\"osd_debug\":2,", SC::kOsdDebug, "server_port", SC::kASPSvPort, "4000",
         {"0", "65536"}},
        {"setAdvancedConfig", "\"osd_debug\":2,", SC::kOsdDebug, "sync_compensation", SC::kSysSyncCompensation, "4",
         {"61", "2147483647"}},
        {"setAdvancedConfig", "\"osd_debug\":2,", SC::kOsdDebug, "base_lockedframe", SC::kBaseLockedFrame, "11",
         {"121", "1e12"}},
        {"setAdvancedConfig", "\"osd_debug\":2,", SC::kOsdDebug, "mlt_ttl", SC::kSysTTL, "16", {"256", "-1"}},
        {"setVenc", "\"name\":\"main\",\"venc_same_as_input\":0,", SC::kChn0_M_VENC_SAME_INPUT, "gop", SC::kChn0_M_Gop, "25",
         {"0", "-1", "65536"}},
        {"setVenc", "\"name\":\"sub0\",\"gop\":25,", SC::kChn0_S0_Gop, "venc_dstframerate", SC::kChn0_S0_DstFrmRate,
         "30", {"0", "256", "-30"}},
        {"setVencMuticast", "\"name\":\"main\",\"mcast_enable\":1,", SC::kChn0_M_McastEnable, "mcast_port",
         SC::kChn0_M_McastPort, "6000", {"0", "65536", "-1", "4294967296"}},
        {"setVencMuticast", "\"name\":\"snap\",\"mcast_port\":7000,", SC::kChn0_Snap_McastPort, "mcast_freq",
         SC::kChn0_Snap_McastFreq, "15", {"0", "256"}},
        {"setSnap", "\"enable\":false,\"snap_pic_quality\":80,", SC::kSnapQuality, "server_port", SC::kSnapPort, "5000",
         {"0", "70000"}},
        {"setSnap", "\"enable\":false,\"snap_pic_quality\":80,", SC::kSnapQuality, "gop", SC::kSnapGop, "10",
         {"0", "-5"}},
        {"setVo", "\"vact\":1080,", SC::kVoVact, "hact", SC::kVoHact, "1920", {"65536", "1e9"}},
        {"setVo", "\"hact\":1920,", SC::kVoHact, "refresh_rate", SC::kVoRefreshRate, "60", {"256", "2147483647"}},
    };
    for (const auto& c : cases) {
        const std::string prefix = std::string("{") + c.others + "\"" + c.member + "\":";
        Command(c.function, prefix + c.good + "}");
        ExpectAck(c.function);
        const std::string other = Setting(c.other_id);
        for (const char* bad : c.bad) {
            Cfg().SetConfig(c.other_id, 0);
            Log();
            Command(c.function, prefix + bad + "}");
            EXPECT_EQ(Replies(), std::vector<std::string>{avtest::ErrorOf(c.function, 12)}) << c.member << bad;
            EXPECT_TRUE(Contains(Log(), std::string(c.member) + " ")) << c.member << bad;
            EXPECT_EQ(Setting(c.id), c.good) << c.member << bad;
            EXPECT_EQ(Setting(c.other_id), other) << c.member << bad;
        }
        SoftwareConfig restarted;  // the next start reads the saved files: the refused values are not there
        restarted.ReadConfig();
        EXPECT_EQ(restarted.GetConfig(c.id), c.good) << c.member;
    }
    // One element of the base-map picture beyond the output: refused, the others taken.
    Command("setBaseMap", "{\"picture_crop\":[0,0,9000,720]}");
    EXPECT_EQ(Replies(), std::vector<std::string>{avtest::ErrorOf("setBaseMap", 12)});
    EXPECT_EQ(Setting(SC::kPictureCrop_w), "1920");
    EXPECT_EQ(Setting(SC::kPictureCrop_h), "720");
    // The refusal is the answer of that command only.
    Command("ctrlSubtitleOSD", "{\"move\":false}");
    ExpectAck("ctrlSubtitleOSD");
    EXPECT_EQ(Singleton<HimppMaster>::getInstance()->GetVencStreamParam(0).u32BitRate, 2000u);
}

// A re-multicast port outside 1..65535 fails the transmit read (no answer,
// as setSignalList never answers): the signal keeps its target.
TEST_F(HostileTest, TransmitPortsOutsideTheirRangeKeepTheTarget) {
    auto signal = [](const char* port) {
        return std::string("[{\"id\":1,\"url\":\"pte://x\",\"protocol\":\"pte\",\"transmit\":{\"protocol\":\"udp\","
                           "\"ip\":\"239.1.1.1\",\"port\":") + port + "}}]";
    };
    Command("setSignalList", signal("6000"), "Video");
    ASSERT_EQ(Cmd().Signals().count(1), 1u);
    ASSERT_EQ(Cmd().Signals().at(1)->m_transmit.port, 6000u);
    for (const char* bad : {"0", "65536", "-1", "1e10"}) {
        Log();
        Command("setSignalList", signal(bad), "Video");
        EXPECT_TRUE(Contains(Log(), "transmit->port")) << bad;
        EXPECT_EQ(Cmd().Signals().at(1)->m_transmit.port, 6000u) << bad;
        EXPECT_TRUE(Replies().empty()) << bad;
    }
}

// A text the settings files cannot hold (a line longer than the reader
// takes, a line break) was acknowledged and lost at the next start: it is
// refused with the error reply, and the files give back the old value.
TEST_F(HostileTest, TextsTheSettingsFilesCannotHoldAreRefused) {
    const std::string huge(5000, 't');
    const struct {
        const char* function;
        const char* member;
        int id;
        std::string bad;
    } cases[] = {
        {"setSubtitleOSD", "text", SC::kOsdText, huge},
        {"setSubtitleOSD", "text", SC::kOsdText, "two\\nlines"},
        {"setBaseMap", "picture_path", SC::kPicturePath, "/data/" + huge},
        {"setAdvancedConfig", "eth_user", SC::kSysEthUser, "eth0\\r\\nkLuma=1"},
    };
    for (const auto& c : cases) {
        Command(c.function, std::string("{\"") + c.member + "\":\"kept\"}");
        ExpectAck(c.function);
        Command(c.function, std::string("{\"") + c.member + "\":\"" + c.bad + "\"}");
        EXPECT_EQ(Replies(), std::vector<std::string>{avtest::ErrorOf(c.function, 12)}) << c.member;
        EXPECT_EQ(Setting(c.id), "kept") << c.member;
        SoftwareConfig restarted;  // the next start reads the saved files
        restarted.ReadConfig();
        EXPECT_EQ(restarted.GetConfig(c.id), "kept") << c.member;
    }
    // The longest text that fits comes back whole.
    const std::string longest(SC::kMaxLineLen - std::string(SC::KeyName(SC::kOsdText)).size() - 1, 'x');
    Command("setSubtitleOSD", "{\"text\":\"" + longest + "\"}");
    ExpectAck("setSubtitleOSD");
    SoftwareConfig restarted;
    restarted.ReadConfig();
    EXPECT_EQ(restarted.GetConfig(SC::kOsdText), longest);
}

// A window whose rectangle or layer does not fit the window record (a
// layer of 2^32 was undefined behaviour in the conversion) is refused with
// the window error; the window stays as it was.
TEST_F(HostileTest, WindowNumbersOutsideTheirRangesAreRefused) {
    Command("setSignalList", "[" + Signal(1) + "]", "Video");
    auto window = [](const std::string& size) {
        return "[{\"signal_id\":1,\"vochn\":2,\"size\":{" + size + "},\"crop\":{\"x\":0,\"y\":0,\"w\":1920,\"h\":1080}}]";
    };
    Command("setWindowList", window("\"x\":0,\"y\":0,\"w\":960,\"h\":540,\"pri\":1"), "Video");
    ASSERT_EQ(Cmd().m_wndinfomap.count(2), 1u);
    for (const char* size : {"\"x\":0,\"y\":0,\"w\":960,\"h\":540,\"pri\":4294967296",
                             "\"x\":0,\"y\":0,\"w\":960,\"h\":540,\"pri\":-1",
                             "\"x\":1e10,\"y\":0,\"w\":960,\"h\":540,\"pri\":0",
                             "\"x\":0,\"y\":-3e9,\"w\":960,\"h\":540,\"pri\":0",
                             "\"x\":0,\"y\":0,\"w\":5e9,\"h\":540,\"pri\":0"}) {
        Command("setWindowList", window(size), "Video");
        EXPECT_EQ(Replies(), std::vector<std::string>{avtest::ErrorOf("setWindowList", 11)}) << size;
        EXPECT_EQ(Cmd().m_wndinfomap.at(2).stDest.u32Width, 960u) << size;
        EXPECT_EQ(Cmd().Signals().at(1)->GetVoChnVector().at(2), 1u) << size;
    }
    Command("removeFile", "{}");  // the next command is acknowledged as before
    ExpectAck("removeFile");
}

}  // namespace
