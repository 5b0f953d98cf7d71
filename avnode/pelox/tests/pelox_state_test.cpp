// What the node saves is what it shows, under the Pelox protocol:
// sequences of good, bad and hostile lines of every header, and after each
// one the wall, the windows, the sources, the audio, the routes, the
// scenes, the client texts and the answers of the headers that report
// state as a restart builds them again from the saved files.
#include <unistd.h>

#include <string>
#include <vector>

#include "case_files.h"
#include "pelox_state.h"
#include "pelox_test_util.h"

static const bool kFilesKept = nodetest::KeepFilesAroundEachCase();

namespace {

using namespace avtest;

const char kWeightFile[] = "/data/server_data/audiomix.weight";

class PeloxStateTest : public PeloxMapTest {
protected:
    void SetUp() override {
        Settings().gVdecChnMax = 4;
        PeloxMapTest::SetUp();
        Fresh();
    }
    // A node of wall 5 that has saved nothing else.
    void Fresh() {
        for (const char* name : {"/data/media.pelox", "/data/server_data/config_videowall.pelox",
                                 "/data/server_data/spol.pause", "/data/server_data/scenes.polling",
                                 "/data/server_data/scenes.map", "/data/server_data/client.info", kWeightFile}) {
            unlink(name);
            unlink((std::string(name) + ".bak").c_str());
        }
        map_.reset();
        AudioMixer().g_vAudioMixWeight.assign(8, 1.0f);
        AudioMixer().g_s32TotalAudioMixChn = -1;
        map_ = std::make_unique<CommandMap_Pelox>();
        JoinWall("5");
        saved_mix_ = peloxstate::Mix(*map_);
    }
    // The answers of the headers that report state, as the sender gets them.
    std::string Answers() {
        sender_.Drain();
        const std::string wall = map_->VideoWallId();
        for (const std::string& line :
             {"{GetWindows;" + wall + "}", "{GetAudios;" + wall + "}", "{GetTransmit;" + wall + "}",
              "{GetSignalsState;" + wall + ";0,1,2,3}", "{GetScenes;" + wall + "}", "{GetSceneNames;" + wall + "}",
              "{GetScene;" + wall + ";k1}", "{GetScene;" + wall + ";k2}", std::string("{GetClientInfo;c1}"),
              std::string("{GetClientInfo;c2}"), std::string("{GetClientInfo;c 3}"), std::string("{GetNodes}"),
              std::string("{GetNodes2}")})
            peloxstate::Send(*map_, line);
        std::string all;
        for (const std::string& r : sender_.Drain()) {
            // The level reports of GetAoData run while their requester
            // listens; a new program sends none until asked again.
            if (r.compare(0, 11, "{GetAoData;") != 0) all += r + "\n";
        }
        return all;
    }
    std::string Now() { return peloxstate::Shown(*map_) + "\n" + Answers(); }
    std::string MixNow() {
        sender_.Drain();
        peloxstate::Send(*map_, "{GetAoMixWeight}");
        std::string got;
        sender_.Receive(got, 1000);
        return peloxstate::Mix(*map_) + " " + got;
    }

    // After `line` what the node shows and what a restart builds are one;
    // the volume and the weights come back as SaveAoMixWeight last saved
    // them. `trail` says how the case got there.
    void Check(const std::string& line, const std::string& trail) {
        const std::string weights_before = ReadFile(kWeightFile);
        peloxstate::Send(*map_, line);
        const std::string shown = Now();
        const std::string mix = MixNow();
        if (ReadFile(kWeightFile) != weights_before) saved_mix_ = mix;
        const std::string saved = map_->Keeper()->Content();
        peloxstate::Restart(map_);
        ASSERT_EQ(Now(), shown) << "after a restart; media.pelox: " << saved << "\n" << trail;
        ASSERT_EQ(MixNow(), saved_mix_) << "after a restart\n" << trail;
    }
    template <typename Lines>
    void Run(const Lines& sequence) {
        saved_mix_ = MixNow();
        std::string trail;
        for (const auto& line : sequence) {
            trail += std::string(line) + "\n";
            Check(line, trail);
            if (HasFatalFailure()) return;
        }
    }
    std::string saved_mix_;
};

// Items the split trims or drops (blanks around an item, an empty last
// item) were saved bare, and the replayed line held other items.
TEST_F(PeloxStateTest, SavedLinesReplayToTheSameItems) {
    const char* sequence[] = {
        "{SetTransmit;5;udp://239.0.0.1:5000,udp://239.2.2.1:6000}",
        "{SetTransmit;5;\" | \"}",
        "{SetTransmit;5;udp://239.0.0.1:5000,udp://239.2.2.1:6000; }",
        "{SetAudios;5;0|udp://239.0.0.1:5000;\" x\"}",
    };
    Run(sequence);
    EXPECT_EQ(map_->CurrentAudios(), "{SetAudios;5;0|udp://239.0.0.1:5000;\" x\"}");
}

// A new node rectangle left the windows of the old one (a restart cut the
// layout for the new one), and an item of SetVideoWall that was not taken
// was saved as sent (a restart lost the size kept).
TEST_F(PeloxStateTest, TheWallIsSavedAsItStands) {
    const char* sequence[] = {
        "{SetVideoWall;5;3840,2160;0,0,1920,1080}",
        "{SetWindows;5;a,udp://239.0.0.1:5000,0,0,3840,2160;b,udp://239.0.0.2:5000,2000,0,800,600}",
        "{SetVideoWall;5;3840,2160;1920,0,1920,1080}",
        "{SetVideoWall;5;1,2,3;0,0,1920,1080}",
        "{SetVideoWall;5;3840,1080;x}",
        "{SetVideoWall;5;x;1920,0,1920,1080}",
    };
    Run(sequence);
    EXPECT_EQ(map_->WallSize().u32Height, 1080u);
    ASSERT_EQ(map_->m_wndinfomap.size(), 2u);
    EXPECT_EQ(map_->m_wndinfomap.at(0).stCrop.s32X, 960);
}

// A stop of the polling replayed at start-up ended the pause sent after
// it, and a pause value that was not taken was saved as sent.
TEST_F(PeloxStateTest, ThePollingPauseIsSavedAsItStands) {
    const char* sequence[] = {
        "{SetScenesPolling;5;0}",
        "{PauseScenesPolling;5;1}",
        "{PauseScenesPolling;5;7}",
        "{SetScenesPolling;5;0}",
        "{PauseScenesPolling;5;x}",
    };
    Run(sequence);
    EXPECT_EQ(map_->PollPause(), 0);
}

// A route target whose port could not be read kept the port of the
// route's earlier target, which the saved line does not hold.
TEST_F(PeloxStateTest, ATransmitTargetIsWhatTheRouteNames) {
    const char* sequence[] = {
        "{SetTransmit;5;udp://239.0.0.5:5000,udp://239.2.2.2:6001}",
        "{SetTransmit;5;udp://239.0.0.5:5000,udp://239.2.2.2:x}",
        "{SetTransmit;5;udp://239.0.0.5:5000,udp://239.2.2.3:6001}",
        "{SetTransmit;5;udp://239.0.0.5:5000,x}",
    };
    Run(sequence);
    ASSERT_EQ(map_->Transmits().size(), 1u);
    EXPECT_EQ(map_->Transmits()[0]->m_transmit.port, 0u);
}

// A node moved to another wall went on showing the old wall's layout,
// audio and routes and kept its scenes, which a restart in the new wall
// does not replay.
TEST_F(PeloxStateTest, ANodeMovedToAnotherWallLeavesTheOldOne) {
    const char* sequence[] = {
        "{SetWindows;5;a,udp://239.0.0.1:5000,0,0,1920,1080}",
        "{SetAudios;5;0|udp://239.1.1.1:6000,1|udp://239.0.0.1:5000}",
        "{SetTransmit;5;udp://239.0.0.2:5000,udp://239.2.2.1:6000}",
        "{SaveScene;5;k1,one}",
        "{PauseScenesPolling;5;1}",
        "{SetVideoWall;6;1920,1080;0,0,1920,1080}",
        "{SetVideoWall;5;1920,1080;0,0,1920,1080}",
    };
    Run(sequence);
    EXPECT_TRUE(map_->m_wndinfomap.empty());
    EXPECT_TRUE(map_->Scenes().empty());
}

// More urls than decoder channels: which windows play was a matter of
// what the node had played before, and a restart played others.
TEST_F(PeloxStateTest, WithMoreUrlsThanChannelsTheLineSaysWhichPlay) {
    const char* sequence[] = {
        "{SetWindows;5;a,udp://239.0.0.1:5000,0,0,400,400;b,udp://239.0.0.2:5000,400,0,400,400;"
        "c,udp://239.0.0.3:5000,800,0,400,400;d,udp://239.0.0.4:5000,1200,0,400,400}",
        "{SetWindows;5;e,udp://239.0.0.5:5000,0,500,400,400;f,udp://239.0.0.6:5000,400,500,400,400;"
        "a,udp://239.0.0.1:5000,0,0,400,400;b,udp://239.0.0.2:5000,400,0,400,400;"
        "c,udp://239.0.0.3:5000,800,0,400,400;d,udp://239.0.0.4:5000,1200,0,400,400}",
    };
    Run(sequence);
}

// Random sequences over every header. NODE_STATE_SEED=n runs sequence n
// alone, NODE_STATE_SEEDS=n the first n; the failure names the seed and
// the lines.
TEST_F(PeloxStateTest, RandomSequencesSaveWhatTheyShow) {
    const peloxstate::Seeds seeds = peloxstate::SeedsToRun(24);
    for (uint32_t seed = seeds.first; seed <= seeds.last; ++seed) {
        peloxstate::LineDraw draw(seed, sender_.port());
        std::string trail = "seed " + std::to_string(seed) + ":\n";
        saved_mix_ = MixNow();
        for (int i = 0; i < 25; ++i) {
            const std::string line = draw.Next();
            trail += line.substr(0, 300) + "\n";
            Check(line, trail);
            if (HasFatalFailure()) return;
        }
        Fresh();
    }
}

}  // namespace
