// The Pelox command map against hostile lines: the bounds of the line,
// the routes and the file transfers, control that goes on answering while
// a transfer runs, answers only to addresses that may get them, and saved
// files that survive a crash.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common.h"
#include "pelox_test_util.h"
#include "signalsource.h"

namespace {

using namespace avtest;
using Clock = std::chrono::steady_clock;

const char kStorage[] = "/data/server_data/storage";

TEST(PeloxLine, LongLinesFailTheTestAndLongQuotedItemsSplitWhole) {
    Pelox pelox;
    std::string body(Pelox::kMaxLine - 40, ';');
    const std::string line = "{SetWindows;1;\"" + body + "\";x}";
    ASSERT_TRUE(pelox.CheckPeloxFormat(line, true));
    EXPECT_EQ(pelox.GetPeloxItems(line), (std::vector<std::string>{"SetWindows", "1", body, "x"}));
    EXPECT_FALSE(pelox.CheckPeloxFormat("{SetWindows;1;" + std::string(Pelox::kMaxLine, 'a') + "}", true));
}

TEST_F(PeloxMapTest, TooManyRoutesAreRefusedWhole) {
    JoinWall("4");
    ASSERT_TRUE(Run("{SetTransmit;4;udp://239.1.1.1:5000,udp://239.2.2.2:5000}"));
    ASSERT_EQ(map_->Transmits().size(), 1u);
    const std::string kept = map_->CurrentTransmit();
    std::string line = "{SetTransmit;4";
    for (int i = 0; i < 17; ++i) line += ";udp://239.1.1." + std::to_string(i) + ":5000,udp://239.3.3.3:5000";
    Run(line + "}");
    EXPECT_TRUE(Contains(log_.Take(), "SetTransmit: 17 routes, at most 16: refused"));
    EXPECT_EQ(map_->Transmits().size(), 1u);
    EXPECT_EQ(map_->CurrentTransmit(), kept);
}

TEST_F(PeloxMapTest, DownloadBoundsItsPiecesItsPauseAndItsPeer) {
    WriteFile(std::string(kStorage) + "/pic.dat", std::string(3000, 'p'));
    UdpPeer peer;
    const std::string to = "127.0.0.1," + std::to_string(peer.port());
    struct Case {
        std::string args;
        const char* logged;
    } cases[] = {
        {to + ",2147483647", "send_len 2147483647 above 65507: refused"},
        {to + ",1008,1000000000000", "pause 1000000000000 us outside 0-1000000: refused"},
        {to + ",1008,-5", "pause -5 us outside 0-1000000: refused"},
        {"192.0.2.7,5000,1008", "192.0.2.7:5000 is neither the sender nor on the node's networks"},
        {"127.0.0.1,70000,1008", "127.0.0.1:70000 is neither the sender nor on the node's networks"},
    };
    for (const Case& c : cases) {
        const auto start = Clock::now();
        EXPECT_FALSE(Run("{DownloadFile;3;pic.dat;" + c.args + "}")) << c.args;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << c.args;
        EXPECT_TRUE(Contains(log_.Take(), c.logged)) << c.args;
    }
    std::string d;
    EXPECT_FALSE(peer.Receive(d, 300));
    // A long pause between pieces sleeps on the transfer thread: control goes on.
    EXPECT_TRUE(Run("{DownloadFile;3;pic.dat;" + to + ",1008,1000000}"));
    EXPECT_TRUE(Run("{GetNodes}"));
    EXPECT_TRUE(Contains(Reply(), "{GetNodes;"));
    ASSERT_TRUE(peer.Receive(d, 5000));
    EXPECT_EQ(d.size(), 1008u);
}

TEST_F(PeloxMapTest, ControlGoesOnWhileAnUploadTrickles) {
    CommandMap_Pelox::transfer_limit_s_ = 3;
    std::atomic<bool> done{false};
    // One piece of a 100-piece file every 0.5 s: it never completes.
    auto send = std::async(std::launch::async, [&done] {
        UdpPeer peer;
        for (int i = 0; !done; ++i) {
            peer.SendTo("127.0.0.1", 6010, Piece(100, i % 100, "x"));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    const auto start = Clock::now();
    EXPECT_TRUE(Run("{UploadFile;3;slow.txt;0,6010,1400}"));
    EXPECT_TRUE(Run("{GetNodes}"));
    EXPECT_TRUE(Contains(Reply(), "{GetNodes;"));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(Reply(10000), "{UploadFile;-1;1}");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2900));
    EXPECT_TRUE(Contains(log_.Take(), "not complete after 3 s: ended"));
    done = true;
    send.wait();
    CommandMap_Pelox::transfer_limit_s_ = 120;
}

TEST_F(PeloxMapTest, AnUploadAboveTheCapIsRefused) {
    CommandMap_Pelox::upload_limit_bytes_ = 2000;
    std::atomic<bool> done{false};
    auto send = std::async(std::launch::async, [&done] {
        UdpPeer peer;
        while (!done) {
            for (int i = 0; i < 3; ++i) peer.SendTo("127.0.0.1", 6011, Piece(3, i, std::string(1000, 'b')));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    EXPECT_TRUE(Run("{UploadFile;3;big.dat;0,6011,1400}"));
    EXPECT_EQ(Reply(5000), "{UploadFile;-1;1}");
    done = true;
    send.wait();
    EXPECT_TRUE(Contains(log_.Take(), "larger than 2000 bytes: refused"));
    EXPECT_EQ(ReadFile(std::string(kStorage) + "/big.dat"), "");
    CommandMap_Pelox::upload_limit_bytes_ = 16 * 1024 * 1024;
}

TEST_F(PeloxMapTest, AnswersGoOnlyToTheSenderOrTheNodesNetworks) {
    UdpPeer other;
    const struct {
        std::string address;
        bool answered;
    } cases[] = {
        {"127.0.0.1," + std::to_string(other.port()), true},
        {"127.0.0.1," + std::to_string(other.port() + 65536), false},  // no wrap to the port
        {"127.0.0.1,0", false},
        {"192.0.2.7," + std::to_string(other.port()), false},  // a host outside every network of the node
    };
    for (const auto& c : cases) {
        OutsideLog().Forget();  // each refusal the first of its kind from the sender
        Run("{GetNodes;" + c.address + "}");
        std::string got;
        EXPECT_EQ(other.Receive(got, c.answered ? 2000 : 300), c.answered) << c.address;
    }
    EXPECT_TRUE(Contains(log_.Take(), "reply to 192.0.2.7:"));
    EXPECT_FALSE(Run("{GetAoData;20;192.0.2.7,5000}"));
    EXPECT_TRUE(Contains(log_.Take(), "GetAoData: reports to 192.0.2.7:5000 refused"));
}

TEST_F(PeloxMapTest, ADamagedMediaFileGivesWayToItsPreviousCopy) {
    JoinWall("6");
    ASSERT_TRUE(Run("{SetWindows;6}"));
    ASSERT_TRUE(Run("{SaveMedia;6}"));
    ASSERT_TRUE(Run("{SetTransmit;6;udp://239.1.1.1:5000,udp://239.2.2.2:5000}"));
    ASSERT_TRUE(Run("{SaveMedia;6}"));
    EXPECT_EQ(ReadFile("/data/media.pelox.bak"), "{SetWindows;6}\n");
    // Restart with the saved file as it is, then with a file cut to nothing.
    map_ = std::make_unique<CommandMap_Pelox>();
    map_->LoadInitialMediaPelox();
    EXPECT_EQ(map_->CurrentTransmit(), "{SetTransmit;6;udp://239.1.1.1:5000,udp://239.2.2.2:5000}");
    map_.reset();
    WriteFile("/data/media.pelox", "");
    truncate("/data/media.pelox", 0);
    map_ = std::make_unique<CommandMap_Pelox>();
    log_.Take();
    map_->LoadInitialMediaPelox();
    EXPECT_TRUE(Contains(log_.Take(), "/data/media.pelox is damaged: its previous copy is used"));
    EXPECT_EQ(map_->CurrentWindows(), "{SetWindows;6}");
}

TEST_F(PeloxMapTest, AQuotedWallIdComesBackAfterARestart) {
    ASSERT_TRUE(Run("{SetVideoWall;\"hall;east\";1920,1080;0,0,1920,1080}"));
    ASSERT_EQ(map_->VideoWallId(), "hall;east");
    map_ = std::make_unique<CommandMap_Pelox>();
    EXPECT_EQ(map_->VideoWallId(), "hall;east");
    EXPECT_EQ(map_->WallSize().u32Width, 1920u);
}

// Scene and client texts come back the same after a restart, or are
// refused: before, a name or text with " | " or a line break was stored and
// then cut or dropped at the next start, and a scene whose audio line was
// empty was lost at the start after.
TEST_F(PeloxMapTest, SceneAndClientTextsComeBackAfterARestartOrAreRefused) {
    JoinWall("3");
    ASSERT_TRUE(Run("{SetWindows;3}"));
    const struct {
        std::string key, name;
        bool stored;
    } scenes[] = {
        {"k1", "plain", true},         {"k2", "a|b", true},         {"k3", "", true},
        {"k4", "x | y", false},        {"k5", "end |", false},      {"k6", "two\nlines", false},
        {"k7", "cr\rhere", false},     {"k | 8", "key cut", false},
    };
    // A line feed in any item is refused by the dispatch (no saved file could
    // hold the line), the rest by the record check.
    auto refusal = [](const std::string& text, const std::string& record_refusal) {
        return text.find('\n') != std::string::npos ? std::string("a line break inside an item: refused")
                                                     : record_refusal;
    };
    for (const auto& c : scenes) {
        log_.Take();
        OutsideLog().Forget();  // each refusal the first of its kind from the sender
        EXPECT_EQ(Run("{SaveScene;3;\"" + c.key + "\",\"" + c.name + "\"}"), c.name.find('\n') == std::string::npos)
            << c.name;
        EXPECT_EQ(map_->Scenes().count(c.key), c.stored ? 1u : 0u) << c.name;
        EXPECT_EQ(Contains(log_.Take(),
                           refusal(c.name, "SaveScene: scene " + c.key + " holds a line break or \" | \": refused")),
                  !c.stored)
            << c.name;
    }
    const struct {
        std::string id, text;
        bool stored;
    } clients[] = {
        {"c1", "a | b", true}, {"c2", "", true}, {"c3", "x;y", true},
        {"c4", "two\nlines", false}, {"c | 5", "id cut", false},
    };
    for (const auto& c : clients) {
        log_.Take();
        OutsideLog().Forget();
        EXPECT_EQ(Run("{SaveClientInfo;\"" + c.id + "," + c.text + "\"}"), c.text.find('\n') == std::string::npos)
            << c.text;
        EXPECT_EQ(map_->ClientInfo().count(c.id), c.stored ? 1u : 0u) << c.text;
        EXPECT_EQ(Contains(log_.Take(), refusal(c.text, "SaveClientInfo: the text of " + c.id)), !c.stored) << c.text;
    }
    // Nor does a layout with a line feed reach media.pelox.
    log_.Take();
    OutsideLog().Forget();
    EXPECT_FALSE(Run("{SetWindows;3;a,\"udp://239.1.1.1:5000\n\",0,0,960,540}"));
    EXPECT_EQ(map_->CurrentWindows(), "{SetWindows;3}");
    EXPECT_TRUE(Contains(log_.Take(), "SetWindows: a line break inside an item: refused"));
    const auto scenes_before = map_->Scenes();
    const auto clients_before = map_->ClientInfo();
    for (int restart = 0; restart < 2; ++restart) {  // the first start rewrites scenes.map
        map_ = std::make_unique<CommandMap_Pelox>();
        EXPECT_EQ(map_->Scenes().size(), scenes_before.size());
        for (const auto& c : scenes) {
            if (!c.stored) continue;
            ASSERT_EQ(map_->Scenes().count(c.key), 1u) << c.name << restart;
            EXPECT_EQ(map_->Scenes().at(c.key).strName, c.name) << restart;
            EXPECT_EQ(map_->Scenes().at(c.key).strWndCmd, "{SetWindows;3}") << restart;
        }
        EXPECT_EQ(map_->ClientInfo(), clients_before) << restart;
    }
    // A stored scene of this wall with another wall's audio line keeps its
    // windows over two starts.
    map_.reset();
    WriteFile("/data/server_data/scenes.map", "k9 | nine | {SetWindows;3} | {SetAudios;4}\n");
    for (int restart = 0; restart < 2; ++restart) {
        map_ = std::make_unique<CommandMap_Pelox>();
        ASSERT_EQ(map_->Scenes().count("k9"), 1u) << restart;
        EXPECT_EQ(map_->Scenes().at("k9").strWndCmd, "{SetWindows;3}") << restart;
    }
}

// A layer number beyond any line (its item index overflowed an int) is
// skipped like any other layer outside the line.
TEST_F(PeloxMapTest, EditsOfLayersFarOutsideTheLineChangeNothing) {
    JoinWall("3");
    ASSERT_TRUE(Run("{SetWindows;3;a,bad://x,0,0,100,100}"));
    const std::string line = map_->CurrentWindows();
    for (const char* layer : {"4294967296", "2147483647", "2147483646", "-2147483648", "-3"}) {
        EXPECT_TRUE(Run(std::string("{ResizeWindows;3;") + layer + ",0,0,10,10}")) << layer;
        EXPECT_TRUE(Run(std::string("{ReurlWindows;3;") + layer + ",b,bad://y}")) << layer;
        EXPECT_EQ(map_->CurrentWindows(), line) << layer;
    }
}

// Numbers beyond the wall geometry (a wall or node up to 2^20 pixels, layer
// sizes and used crops within it) or ports outside 1..65535 were taken and
// wrapped or overflowed the window arithmetic: such a line is refused whole,
// nothing changes and nothing is stored, so a restart comes back to the
// state before it.
TEST_F(PeloxMapTest, NumbersBeyondTheWallGeometryAreRefusedWhole) {
    JoinWall("3", "3840,2160", "1920,0,1920,1080");
    ASSERT_TRUE(Run("{SetWindows;3;a,bad://x,1920,0,100,100;b,bad://y,1920,0,50,50,0,-1,-1,-1,-1}"));
    ASSERT_TRUE(Run("{SetTransmit;3;udp://239.1.1.1:5000,udp://239.2.2.2:5000}"));
    const std::string windows = map_->CurrentWindows(), transmit = map_->CurrentTransmit();
    const std::string wall_file = map_->ServerDir() + "/config_videowall.pelox";
    const std::string wall_line = ReadFile(wall_file);
    ASSERT_EQ(map_->m_wndinfomap.size(), 2u);
    for (const char* line : {
             "{SetVideoWall;3;1048577,2160;1920,0,1920,1080}",
             "{SetVideoWall;3;3840,-1;1920,0,1920,1080}",
             "{SetVideoWall;3;3840,2160;-2147483648,0,1920,1080}",
             "{SetVideoWall;3;3840,2160;1920,99999999999,1920,1080}",
             "{SetVideoWall;3;3840,2160;1920,0,4294967295,1080}",
             "{SetVideoWall;4;3840,2160;1920,0,1920,x}",
             "{SetWindows;3;a,bad://x,1920,0,100,100;c,bad://z,2000000,0,10,10}",
             "{SetWindows;3;a,bad://x,1920,0,-1,100}",
             "{SetWindows;3;a,bad://x,1920,0,100,1048577}",
             "{SetWindows;3;a,bad://x,1920,0,100,100,0,0,0,4294967295,1080}",
             "{SetWindows;3;a,bad://x,1920,0,100,100,0,2097152,0,10,10}",
             "{ResizeWindows;3;0,1920,0,5000000,100}",
             "{RecropWindows;3;1,0,0,-8,540}",
             "{SetTransmit;3;udp://239.1.1.1:5000,udp://239.2.2.2:65536}",
             "{SetTransmit;3;udp://239.1.1.1:5000,udp://239.2.2.2:0}",
             "{SetTransmit;3;udp://239.1.1.1:5000,udp://239.2.2.2:99999999999}",
         }) {
        log_.Take();
        Run(line);
        EXPECT_TRUE(Contains(log_.Take(), "refused")) << line;
        EXPECT_EQ(map_->VideoWallId(), "3") << line;
        EXPECT_EQ(map_->WallSize().u32Height, 2160u) << line;
        EXPECT_EQ(map_->NodeRect().s32X, 1920) << line;
        EXPECT_EQ(map_->NodeRect().u32Width, 1920u) << line;
        EXPECT_EQ(map_->CurrentWindows(), windows) << line;
        EXPECT_EQ(map_->m_wndinfomap.size(), 2u) << line;
        EXPECT_EQ(map_->m_wndinfomap.at(1).stDest.u32Width, 50u) << line;
        EXPECT_EQ(map_->CurrentTransmit(), transmit) << line;
        EXPECT_EQ(map_->Transmits().at(0)->m_transmit.port, 5000u) << line;
        EXPECT_EQ(ReadFile(wall_file), wall_line) << line;
    }
    // The limits themselves are taken.
    EXPECT_TRUE(Run("{SetVideoWall;3;1048576,2160;-1048576,0,1048576,1080}"));
    EXPECT_EQ(map_->NodeRect().s32X, -1048576);
    map_ = std::make_unique<CommandMap_Pelox>();
    EXPECT_EQ(map_->WallSize().u32Width, 1048576u);
    EXPECT_EQ(map_->NodeRect().u32Width, 1048576u);
}

}  // namespace
