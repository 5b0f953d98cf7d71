// What the node saves is what it shows: sequences of good, bad and hostile
// JSON commands, and after each one the wall, the signals, the audio and
// the answers of getAudioInfo as a "reload" and a restart build them again
// from media.json.
#include <cstdlib>
#include <string>
#include <vector>

#include "case_files.h"
#include "command_state.h"
#include "commandmap_fixture.h"

static const bool kFilesKept = nodetest::KeepFilesAroundEachCase();

using avtest::Contains;

namespace {

class CommandStateTest : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        Settings().gVdecChnMax = 4;
        BringUpMedia();
    }
    // The answers of getAudioInfo for every signal id.
    std::string Answers() {
        Replies();
        for (int id = -1; id <= 4; ++id) Command("getAudioInfo", "{\"signal_id\":" + std::to_string(id) + "}", "Audio");
        std::string all;
        for (const std::string& r : Replies()) all += r + "\n";
        return all;
    }
    std::string Now() { return commandstate::Shown(Cmd()) + "\n" + Answers(); }

    // After `text` the wall as shown, as a "reload" builds it and as a
    // restart builds it are one; `trail` says how the case got there.
    void Check(const std::string& text, const std::string& trail) {
        commandstate::Send(Cmd(), text);
        const std::string shown = Now();
        const std::string saved = Cmd().MediaState()->PrintCompact();
        commandstate::Send(Cmd(), "{\"Type\":\"System\",\"Function\":\"setAdvancedConfig\",\"Value\":{\"reload\":true}}");
        ASSERT_EQ(Now(), shown) << "after a reload; saved: " << saved << "\n" << trail;
        commandstate::Restart(Cmd(), "control " + std::to_string(++restarts_));
        ASSERT_EQ(Now(), shown) << "after a restart; saved: " << saved << "\n" << trail;
    }
    // Each text of a fixed sequence, checked as above.
    template <typename Texts>
    void Run(const Texts& sequence) {
        std::string trail;
        for (const auto& text : sequence) {
            trail += std::string(text) + "\n";
            Check(text, trail);
            if (HasFatalFailure()) return;
        }
    }
    int restarts_ = 0;
};

// The refused windows of one command overwrote the saved layout, and a
// reload then took window 1 off the wall.
TEST_F(CommandStateTest, RefusedWindowsLeaveTheSavedLayout) {
    const std::string window1 =
        "{\"signal_id\":0,\"vochn\":1,\"size\":{\"x\":0,\"y\":0,\"w\":960,\"h\":540,\"pri\":0},"
        "\"crop\":{\"x\":0,\"y\":0,\"w\":1920,\"h\":1080}}";
    const std::vector<std::string> sequence = {
        "{\"Type\":\"Video\",\"Function\":\"setSignalList\",\"Value\":[{\"id\":0,\"url\":\"pte://a\",\"protocol\":\"pte\"}]}",
        "{\"Type\":\"Video\",\"Function\":\"setWindowList\",\"Value\":[" + window1 + "]}",
        "{\"Type\":\"Video\",\"Function\":\"setWindowList\",\"Value\":[{\"signal_id\":\"zero\",\"vochn\":\"two\","
        "\"size\":\"big\",\"crop\":7}]}",
        "{\"Type\":\"Video\",\"Function\":\"setWindowList\",\"Value\":[{\"signal_id\":0,\"vochn\":1,\"size\":{\"x\":0,"
        "\"y\":0,\"w\":1e300,\"h\":99999999999999999999,\"pri\":0},\"crop\":{\"x\":0,\"y\":0,\"w\":1920,\"h\":1080}}]}",
    };
    Run(sequence);
    const std::string saved = Cmd().MediaState()->PrintCompact();
    EXPECT_TRUE(Contains(saved, window1)) << saved;
    EXPECT_FALSE(Contains(saved, "zero")) << saved;
    EXPECT_FALSE(Contains(saved, "1e+300")) << saved;
    ASSERT_EQ(Cmd().m_wndinfomap.count(1), 1u);
    EXPECT_EQ(Cmd().m_wndinfomap.at(1).stDest.u32Width, 960u);
}

// Members refused within an applied element: the saved element is the
// signal or window as it stands.
TEST_F(CommandStateTest, PartlyRefusedElementsAreSavedAsApplied) {
    const char* sequence[] = {
        "{\"Type\":\"Video\",\"Function\":\"setSignalList\",\"Value\":[{\"id\":1,\"transmit\":{\"protocol\":\"udp\","
        "\"ip\":\"239.9.9.1\",\"port\":5000,\"length\":1300,\"sleep_ms\":0},\"url\":\"pte://a\",\"protocol\":\"pte\"}]}",
        // A bad transmit and a bad protocol leave the signal as it was.
        "{\"Type\":\"Video\",\"Function\":\"setSignalList\",\"Value\":[{\"id\":1,\"transmit\":{\"ip\":5},"
        "\"url\":\"pte://b\",\"protocol\":7}]}",
        "{\"Type\":\"Video\",\"Function\":\"setWindowList\",\"Value\":[{\"signal_id\":1,\"vochn\":2,\"size\":{\"x\":8,"
        "\"y\":0,\"w\":640,\"h\":360,\"pri\":1},\"crop\":{\"x\":0,\"y\":0,\"w\":1920,\"h\":1080}}]}",
        // A bad size keeps the window's rectangle, a bad border is dropped.
        "{\"Type\":\"Video\",\"Function\":\"setWindowList\",\"Value\":[{\"signal_id\":1,\"vochn\":2,\"size\":{\"x\":\"a\"},"
        "\"crop\":{\"x\":4,\"y\":4,\"w\":960,\"h\":540},\"border\":{\"enable\":3}}]}",
        "{\"Type\":\"Video\",\"Function\":\"setSignalPriority\",\"Value\":[{\"signal_id\":1,\"pri\":0}]}",
        "{\"Type\":\"Video\",\"Function\":\"setSignalPriority\",\"Value\":[{\"signal_id\":3,\"pri\":2},{\"pri\":\"x\"}]}",
        // Refused audio commands leave the audio as it was.
        "{\"Type\":\"Audio\",\"Function\":\"openAudio\",\"Value\":{\"enable\":true,\"signal_id\":1}}",
        "{\"Type\":\"Audio\",\"Function\":\"openAudio\",\"Value\":{\"enable\":true,\"signal_id\":3}}",
        "{\"Type\":\"Audio\",\"Function\":\"openAudio\",\"Value\":{\"signal_id\":1}}",
        "{\"Type\":\"Audio\",\"Function\":\"openAudio\",\"Value\":{\"enable\":\"yes\"}}",
    };
    Run(sequence);
    const SignalSource& s = *Cmd().Signals().at(1);
    EXPECT_EQ(s.m_url, "pte://a");
    EXPECT_TRUE(s.m_transmitOn);
    EXPECT_TRUE(s.m_audioOn);
    EXPECT_EQ(Cmd().m_wndinfomap.at(2).stDest.s32X, 8);
    EXPECT_EQ(Cmd().m_wndinfomap.at(2).stCrop.s32X, 4);
    EXPECT_EQ(Pipeline().gSignalPri[0], 1);
    EXPECT_EQ(Pipeline().gSignalPri[2], 3);
}

// Random sequences over the whole command surface. NODE_STATE_SEED=n runs
// sequence n alone, NODE_STATE_SEEDS=n the first n; the failure names the
// seed and the commands.
TEST_F(CommandStateTest, RandomSequencesSaveWhatTheyShow) {
    const char* only = std::getenv("NODE_STATE_SEED");
    const char* count = std::getenv("NODE_STATE_SEEDS");
    const uint32_t first = only != nullptr ? static_cast<uint32_t>(std::strtoul(only, nullptr, 10)) : 1;
    const uint32_t last = only != nullptr    ? first
                          : count != nullptr ? static_cast<uint32_t>(std::strtoul(count, nullptr, 10))
                                             : 24;
    for (uint32_t seed = first; seed <= last; ++seed) {
        commandstate::CommandDraw draw(seed);
        std::string trail = "seed " + std::to_string(seed) + ":\n";
        for (int i = 0; i < 25; ++i) {
            const std::string text = draw.Next();
            trail += text + "\n";
            Check(text, trail);
            if (HasFatalFailure()) return;
        }
        commandstate::ForgetWhatRuns(Cmd());
        FreshMediaState();
    }
}

}  // namespace

namespace {

// A mix, new weights, a closed signal of the mix, refused selections and a
// new url of a mixed signal: the sound a restart plays is the sound played.
TEST_F(CommandStateTest, TheMixIsSavedAsItSounds) {
    const char* sequence[] = {
        "{\"Type\":\"Video\",\"Function\":\"setSignalList\",\"Value\":[{\"id\":0,\"url\":\"pte://a\",\"protocol\":\"pte\"},"
        "{\"id\":3,\"url\":\"pte://c\",\"protocol\":\"pte\"}]}",
        "{\"Type\":\"Audio\",\"Function\":\"openAudio\",\"Value\":{\"enable\":true,\"mix\":[{\"signal_id\":[0,3,2,\"x\"],"
        "\"weight\":[0.5,0.25,1]}]}}",
        "{\"Type\":\"Audio\",\"Function\":\"openAudio\",\"Value\":{\"mix\":[{\"weight\":[0.1,0.9]}]}}",
        "{\"Type\":\"Video\",\"Function\":\"closeSignalList\",\"Value\":[0]}",
        "{\"Type\":\"Audio\",\"Function\":\"openAudio\",\"Value\":{\"enable\":true,\"signal_id\":9}}",
        "{\"Type\":\"Video\",\"Function\":\"setSignalList\",\"Value\":[{\"id\":3,\"url\":\"pte://b\",\"protocol\":\"pte\"}]}",
    };
    Run(sequence);
}

}  // namespace

namespace {

// A "reload" right after a change replays the change (it is written first),
// and a file put in place by hand with nothing unsaved is what it replays.
TEST_F(CommandStateTest, AReloadReplaysTheLatestState) {
    const std::string reload = "{\"Type\":\"System\",\"Function\":\"setAdvancedConfig\",\"Value\":{\"reload\":true}}";
    auto url = [](const char* u) {
        return std::string("{\"Type\":\"Video\",\"Function\":\"setSignalList\",\"Value\":[{\"id\":2,\"url\":\"") + u +
               "\",\"protocol\":\"pte\"}]}";
    };
    commandstate::Send(Cmd(), url("pte://a"));
    commandstate::Restart(Cmd(), "control");  // as a program starts: nothing counted yet
    commandstate::Send(Cmd(), url("pte://c"));  // the first change after the start
    commandstate::Send(Cmd(), reload);
    ASSERT_EQ(Cmd().Signals().count(2), 1u);
    EXPECT_EQ(Cmd().Signals().at(2)->m_url, "pte://c");

    Cmd().SaveCommand();
    avtest::WriteFile("/data/media.json",
                      "[{\"Type\":\"Video\",\"Function\":\"setSignalList\",\"Value\":[{\"id\":1,\"url\":\"pte://b\","
                      "\"protocol\":\"pte\"}]}]");
    commandstate::Send(Cmd(), reload);
    ASSERT_EQ(Cmd().Signals().count(1), 1u);
    EXPECT_EQ(Cmd().Signals().at(1)->m_url, "pte://b");
}

}  // namespace
