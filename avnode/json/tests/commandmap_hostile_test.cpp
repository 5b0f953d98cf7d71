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
        std::snprintf(gClientIP, sizeof gClientIP, "%s", ip.c_str());
        gClientPort = port;
        Cmd().BeginMessage(gClientIP, gClientPort);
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
    ASSERT_EQ(g_s32TotalAudioMixChn, 2);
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

}  // namespace
