// Connecting the desk's cells to sources, with every party as a real UDP
// peer: output nodes (Pelox 41234, console 41237, hidsender 41236) and the
// source nodes (hidbridge 41302, user listener 41310).
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "kvm_test_util.h"
#include "udpsocket.h"

using kvmtest::Peer;
using kvmtest::SetGrid;
using Texts = std::vector<std::string>;

namespace {

// A desk of two cells in row 0 and two sources, with this node as master but not itself one of the
// cells. What the code sends is read back from peers bound to loopback addresses, so each cell and
// each source node can be told apart by address.
struct Connect : ::testing::Test {
    UDPSocket sock;
    void SetUp() override {
        ASSERT_GE(sock.CreateUDPServer(KVM_PORT, false, true), 0);
        sock.SetTimeOut(0, 200000);
        SetGrid({"127.0.0.3", "127.0.0.2"});
        ConsoleState().local_ip = "10.77.0.2";
        ConsoleState().real_master = "10.77.0.2";
        Records().in_signal_num = 2;
        Records().in_signals[0].id = "127.0.0.5-0";
        Records().in_signals[0].url = "rtsp://a/0";
        Records().in_signals[1].id = "127.0.0.6-1";
        Records().in_signals[1].url = "rtsp://b/1";
        // Clears the whole target table, not just the two cells in use, so no test starts with a
        // source already shown.
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 4; ++c) Records().local_kvm.target[r][c] = "0.0.0.0";
    }
};

}  // namespace

TEST_F(Connect, SourceMovesFromAnotherCell) {
    // Source 1 is already on the left cell. Connecting it to the right one must therefore also
    // release the left.
    Records().local_kvm.target[0][0] = "127.0.0.6-1";
    // The peers have to be bound before the call: a datagram to a port nobody has open is lost,
    // while one to a bound port waits in its socket until All() reads it.
    Peer p3("127.0.0.3", PELOX_PORT), p2("127.0.0.2", PELOX_PORT), c2("127.0.0.2", KVM_PORT),
        h2("127.0.0.2", HIDSENDER_PORT), bridge("127.0.0.6", HIDBRIDGE_PORT), user_peer("127.0.0.6", 41310);
    // Source index 1 goes to row 0, column 1.
    ConnectInToKVM(&sock, 1, 0, 1, false);
    EXPECT_EQ(Records().local_kvm.target[0][0], "0.0.0.0");
    EXPECT_EQ(Records().local_kvm.target[0][1], "127.0.0.6-1");
    // The left cell gets an empty window list but still the audio, since both cells are sent the
    // same sound source.
    EXPECT_EQ(p3.All(), (Texts{"{SetWindows;100}", "{SetAudios;100;0|rtsp://b/1}"}));
    EXPECT_EQ(p2.All(), (Texts{"{SetWindows;100;127.0.0.6-1,rtsp://b/1,0,0,1920,1080}", "{SetAudios;100;0|rtsp://b/1}"}));
    // The release of the left cell comes first, then the new cell. The source is given as its node
    // address, without the "-1" of the id.
    EXPECT_EQ(h2.All(), (Texts{"details&127.0.0.3#0,0,0.0.0.0", "details&127.0.0.2#0,0,127.0.0.6"}));
    EXPECT_EQ(bridge.All(), Texts{"connect|127.0.0.2--1|10.77.0.2|0"});  // nobody logged in: user -1
    // Order matters here as well: the listener first hears the unset address, then the new cell,
    // so the last message names the screen now connected.
    EXPECT_EQ(user_peer.All(), (Texts{"RU:host_ip,0.0.0.0", "RU:host_ip,127.0.0.2"}));
    EXPECT_EQ(c2.All(), Texts{"Refresh,0.0.0.0,127.0.0.6-1"});
    EXPECT_EQ(Records().local_kvm.link_col, 1);
    EXPECT_EQ(Records().local_kvm.link_row, 0);
}

// Negative source numbers are release commands. This test compares two of them by the parties that
// hear about each one.
TEST_F(Connect, ReleasesAndTheirMessages) {
    Records().local_kvm.target[0][1] = "127.0.0.5-0";
    Records().local_kvm.ast_output = false;
    Peer p2("127.0.0.2", PELOX_PORT), c2("127.0.0.2", KVM_PORT), h2("127.0.0.2", HIDSENDER_PORT),
        bridge("127.0.0.5", HIDBRIDGE_PORT);
    // -4 tells the source node and the sender to let go but leaves the panel's window and sound
    // alone.
    ConnectInToKVM(&sock, -4, 0, 1, false);
    EXPECT_TRUE(p2.All().empty());  // neither audio nor window
    EXPECT_EQ(bridge.All(), Texts{"disconnect|127.0.0.2--1|0"});
    EXPECT_EQ(h2.All(), Texts{"details&127.0.0.2#0,0,0.0.0.0"});
    EXPECT_EQ(c2.All(), Texts{"Refresh,0.0.0.0,127.0.0.5-0"});

    ConnectInToKVM(&sock, -1, 0, 0, false);
    // All() has already taken the earlier messages, so this holds only what -1 caused. The call
    // names cell 0,0, yet the panel of cell 0,1 is cleared too.
    EXPECT_EQ(p2.All(), (Texts{"{SetWindows;100}", "{SetAudios;100}"}));
    EXPECT_EQ(c2.All(), Texts{"AST:0"});  // no Refresh
    EXPECT_EQ(Records().local_kvm.target[0][1], "127.0.0.5-0");  // kept for a later re-show
}

// An unset cell or target (0.0.0.0) gets nothing: Linux would hand such a
// datagram to this node itself (on 127.0.0.1), whose screen would then show
// the other cell's source.
TEST_F(Connect, NothingGoesToAnUnsetCellOrTarget) {
    // This node is the left cell and the right one has no address, so whatever goes out to the
    // right cell would arrive at one of the loopback peers below.
    SetGrid({"127.0.0.3", "0.0.0.0"});
    ConsoleState().local_ip = "127.0.0.3";
    ConsoleState().real_master = "127.0.0.3";
    ConsoleState().kvm_dest_ip = "0.0.0.0";
    Records().local_kvm.ast_output = true;
    Records().in_signals[1].is_ast = true;
    Records().in_signals[1].ast_id = "7";
    Records().multi_signal_num = 1;  // the two sources side by side
    Records().multi_signals[0].rows = 1;
    Records().multi_signals[0].columns = 2;
    Records().multi_signals[0].cell[0][0] = 0;
    Records().multi_signals[0].cell[0][1] = 1;
    std::vector<std::unique_ptr<Peer>> self;
    for (int port : {PELOX_PORT, KVM_PORT, KVM_OSD_PORT, HIDSENDER_PORT, HIDBRIDGE_PORT, 41310}) {
        self.push_back(std::make_unique<Peer>("127.0.0.1", port));
        // Without this check a failed bind would go unnoticed: a peer that cannot receive looks
        // just like one that was sent nothing.
        ASSERT_TRUE(self.back()->ok()) << port;
    }
    // The actions run in table order on the same fixture and share its state. The number 10000
    // stands for the first multi-window source.
    const struct {
        const char* what;
        std::function<void()> act;
    } cases[] = {
        {"source into the unset cell", [&] { ConnectInToKVM(&sock, 1, 0, 1, false); }},
        {"source into the set cell", [&] { ConnectInToKVM(&sock, 0, 0, 0, false); }},
        {"multi-window source over both cells", [&] { ConnectInToKVM(&sock, 10000, 0, 0, false); }},
        {"release of an unset target", [&] { ConnectInToKVM(&sock, -4, 0, 1, false); }},
        {"every cell cleared", [&] { ConnectInToKVM(&sock, -3, 0, 0, false); }},
        {"pointer shared", [&] { ShareMouse(&sock, 10, 10, 0); }},
        {"mode 3", [&] { EnterMode3(&sock); QuitMode3(&sock); }},
        {"lock", [&] { LockScreen(&sock); }},
        {"OSD quit", [&] { kvm::ConsoleDispatch(&sock, kvmtest::Text("OSDQUIT", "127.0.0.3")); }},
        {"crossing", [&] { kvm::ConsoleDispatch(&sock, kvmtest::Text("TO:0.0.0.0,1,1", "127.0.0.3")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Earlier actions may have put a source into this cell; each one has to start with it
        // unset.
        Records().local_kvm.target[0][1] = "0.0.0.0";
        c.act();
        for (auto& p : self) EXPECT_TRUE(p->All(50).empty());
    }
}

// A 2 x 2 source placed at the last of four columns. Only its top left cell fits, as the next one
// would fall on column 4.
TEST_F(Connect, MultiSourceIsClippedAtTheGridEdge) {
    SetGrid({"127.0.0.3", "127.0.0.2", "127.0.0.4", "127.0.0.7"});
    for (int c = 0; c < 4; ++c) Records().local_kvm.target[0][c] = "0.0.0.0";
    Records().multi_signal_num = 1;
    Records().multi_signals[0].rows = 2;
    Records().multi_signals[0].columns = 2;
    // The corner gets source 1 and the other cells source 0, so a wrong cell landing in the grid
    // would show up as the wrong id.
    Records().multi_signals[0].cell[0][0] = 1;
    Records().multi_signals[0].cell[0][1] = 0;
    Records().multi_signals[0].cell[1][0] = 0;
    Records().multi_signals[0].cell[1][1] = 0;
    ConnectInToKVM(&sock, 10000, 0, 3, false);
    EXPECT_EQ(Records().local_kvm.target[0][3], "127.0.0.6-1");
    for (int c = 0; c < 3; ++c) EXPECT_EQ(Records().local_kvm.target[0][c], "0.0.0.0");
}

TEST_F(Connect, EveryCallTakesTwentyMilliseconds) {
    auto t0 = std::chrono::steady_clock::now();
    ConnectInToKVM(&sock, -6, 0, 0, false);
    // Only a lower bound, so a slow machine cannot make the test fail.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
}

TEST_F(Connect, UserSceneRestoresTheOwnScreen) {
    SetGrid({"127.0.0.3"});
    Records().local_kvm.target[0][0] = "0.0.0.0";
    Records().user_num = 2;
    Records().users[0].name = "ann";
    Records().users[1].name = "b]x";
    // The first line belongs to nobody in the user table. Then come two lines for the same user
    // with different sources, and one for the name that contains a bracket.
    kvmtest::WriteFile("/data/server_data/scenes.map",
                       "other | t | {SetWindows;100;127.0.0.5-0,u,0,0,1,1}\n"
                       "kSingleMode_[ann] | kSingleMode_ann | {SetWindows;100;127.0.0.6-1,rtsp://b/1,0,0,1920,1080}\n"
                       "kSingleMode_[ann] | kSingleMode_ann | {SetWindows;100;127.0.0.5-0,rtsp://a/0,0,0,1920,1080}\n"
                       "kSingleMode_[b]x] | kSingleMode_b]x | {SetWindows;100;127.0.0.5-0,rtsp://a/0,0,0,1,1}\n");
    ConsoleState().sel_user = 0;
    EXPECT_EQ(ReadSelfScenes(&sock), 1);
    EXPECT_EQ(Records().local_kvm.target[0][0], "127.0.0.6-1");  // the first line of the user decides
    ConsoleState().sel_user = 1;  // a name with "]" is cut there and never found
    ReadSelfScenes(&sock);
    // Source 1 is still there; had the last line been found, the cell would show source 0.
    EXPECT_EQ(Records().local_kvm.target[0][0], "127.0.0.6-1");

    Peer own("127.0.0.3", PELOX_PORT);
    ConsoleState().local_ip = "127.0.0.3";
    SaveSelfSences(&sock, "ann");
    // The scene is saved by a message to the panel at the own address, under the key that
    // ReadSelfScenes looks for.
    EXPECT_EQ(own.Recv(), "{SaveScene;100;kSingleMode_[ann],kSingleMode_ann}");
}

TEST_F(Connect, InputSizeQueryAndAnswer) {
    SetGrid({"127.0.0.3"});
    Records().local_kvm.target[0][0] = "127.0.0.5-0";
    Peer enc("127.0.0.5", 12345);
    EXPECT_EQ(seq_vi_wh(&sock, "127.0.0.5-0"), 1);
    std::string q = enc.Recv();
    EXPECT_EQ(q, "{\"Type\":\"Fast\",\"Function\":\"SEQ\",\"Value\":[\"kChn0_VI_W\",\"kChn0_VI_H\"]}");
    // Exactly the length of the JSON text, so no terminating zero byte is sent along.
    EXPECT_EQ(q.size(), 68u);

    const std::string answer = "{\"Value\":{\"kChn0_VI_W\":\"1920\",\"kChn0_VI_H\":\"1080\"}}";
    // The answer is well formed, but it comes from a node whose source is not on the own screen,
    // so it is refused with 0 and nothing is stored.
    EXPECT_EQ(fun_kChn0_VI_WH(answer, "127.0.0.9"), 0);  // not the own source's node
    EXPECT_FALSE(Records().local_kvm.input_known[0][0]);
    // Both names occur in the text and the sender is right, so the result is 1, yet without valid
    // JSON the size stays unknown.
    EXPECT_EQ(fun_kChn0_VI_WH("kChn0_VI_W kChn0_VI_H not json", "127.0.0.5"), 1);
    EXPECT_FALSE(Records().local_kvm.input_known[0][0]);
    // Through the dispatch, while locked.
    ConsoleState().lock_state = 2;
    kvm::ConsoleDispatch(&sock, kvmtest::Text(answer, "127.0.0.5"));
    EXPECT_TRUE(Records().local_kvm.input_known[0][0]);
    EXPECT_EQ(Records().local_kvm.input_size[0][0].width, 1920);
    EXPECT_EQ(Records().local_kvm.input_size[0][0].height, 1080);
    // Width found in any letter case, height only exactly.
    fun_kChn0_VI_WH("{\"Value\":{\"KCHN0_vi_w\":\"1280\",\"kchn0_vi_h\":\"720\",\"x\":\"kChn0_VI_H\"}}", "127.0.0.5");
    EXPECT_EQ(Records().local_kvm.input_size[0][0].width, 1280);
    // The height falls to 0 instead of keeping the earlier 1080. The exact name does occur in the
    // message, but as the value of "x" and not as a key.
    EXPECT_EQ(Records().local_kvm.input_size[0][0].height, 0);
}
