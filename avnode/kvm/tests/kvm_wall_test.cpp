// Wall layout and scene requests, checked as they arrive at real UDP peers
// (the control group 224.168.1.1, a wall node, the extender service), and
// the handlers of the walls' replies and notices.
#include <gtest/gtest.h>

#include "global.h"
#include "hi35xx_comm_fun.h"
#include "kvm_group_member.h"
#include "kvm_test_util.h"
#include "udpsocket.h"

using kvmtest::Peer;
using kvmtest::SetGrid;
using kvmtest::Text;
using Texts = std::vector<std::string>;

namespace {

// Shortens the rectangles below: position first, then size, not two corners.
hiRECT_S R(int x, int y, unsigned w, unsigned h) { return hiRECT_S{x, y, w, h}; }

// Fixture shared by the tests: it holds the sending socket, a peer that receives what goes to the
// control group, and one prepared wall. P refers to entry 0 of the global records, so a change a
// test makes to P is seen at once by the functions called with panel index 0.
struct Wall : ::testing::Test {
    UDPSocket sock;
    kvmtest::GroupMember member;
    Peer group{CONTROL_GROUP, PELOX_PORT};
    Panel& P = Records().panels[0];

    // An ASSERT that fails here ends the set-up and keeps the test body from running, so no test
    // compares lines without its sockets. The wall is 3840 x 2160, split into two nodes side by
    // side: x 0 to 1919 belongs to node 0, x 1920 to 3839 to node 1. The tests rely on this split
    // when they place windows.
    void SetUp() override {
        ASSERT_GE(sock.CreateUDPServer(KVM_PORT, false, true), 0);
        ASSERT_TRUE(group.ok());
        ASSERT_TRUE(member.Join());
        SetGrid({"10.77.0.2"});
        Records().panel_num = 1;
        P.uuid = 7;
        P.ip = "127.0.0.30";
        P.width = 3840;
        P.height = 2160;
        P.osd_rect = R(0, 0, 1920, 1080);
        P.rows = 1;
        P.columns = 2;
        P.node_pos[0][0] = R(0, 0, 1920, 2160);
        P.node_pos[0][1] = R(1920, 0, 1920, 2160);
        P.stream = 1;
        Records().local_kvm.panel_count = 1;
        Records().local_kvm.panel_list[0] = 0;
        Records().in_signal_num = 6;
        for (int i = 0; i < Records().in_signal_num; ++i) {
            Records().in_signals[i].id = "127.0.0." + std::to_string(50 + i) + "-0";
            Records().in_signals[i].url = "rtsp://s" + std::to_string(i) + "/main";
            Records().in_signals[i].sub_url = "rtsp://s" + std::to_string(i) + "/sub";
        }
    }
    // Appends a window to the wall; later windows lie above earlier ones. The OSD rectangle is
    // derived for panel 0, so the panel's size and osd_rect must be set first. A multi of -1 means
    // the window is no cell of a multi-window source.
    void Add(const std::string& id, hiRECT_S r, int multi = -1) {
        int i = P.window_count++;
        P.window_source[i] = id;
        P.window_rect[i] = r;
        P.window_osd_rect[i] = GetWindowRect(0, r);
        P.window_multi[i] = multi;
    }
    // The items of the layout line sent, without its header.
    Texts LayoutItems() {
        // One SetWindows call is expected to give two lines, the layout and then the sound.
        // Without the closing brace, "{SetWindows;7;a;b" splits into "{SetWindows", "7", "a", "b",
        // and dropping the first two leaves the items. With nothing received it returns early,
        // since got[0] would not exist.
        Texts got = group.All();
        EXPECT_EQ(got.size(), 2u);
        if (got.empty()) return {};
        std::string l = got[0];
        EXPECT_EQ(l.back(), '}');
        Texts items = kvm::Split(l.substr(0, l.size() - 1), ";");
        return Texts(items.begin() + 2, items.end());
    }
    std::string Url(const std::string& item) { return kvm::Split(item, ",")[1]; }
};

TEST_F(Wall, EmptyPanelSendsBareLayoutAndSound) {
    SetWindows(&sock, 0);
    EXPECT_EQ(group.All(), (Texts{"{SetWindows;7}", "{SetAudios;7}"}));
    EXPECT_EQ(ConsoleState().update_ui, 1);
}

TEST_F(Wall, ItemsNamesPlaceholderAndSoundOfTheTopWindow) {
    Records().in_signals[1].id = "192.168.1.64-IPC1";
    Records().in_signals[2].id = "192.168.1.65-IPC1";
    Records().in_signals[2].url = "udp://239.0.0.1:5000";
    Records().in_signals[2].sub_url = "udp://239.0.0.1:5002";
    Add("nosuch-3", R(0, 0, 400, 400));
    Add("10.10.10.10-0", R(400, 0, 400, 400));
    Add("192.168.1.64-IPC1", R(800, 0, 400, 400));
    Add("192.168.1.65-IPC1", R(1200, 0, 400, 400));
    SetWindows(&sock, 0);
    Texts got = group.All();
    ASSERT_EQ(got.size(), 2u);
    std::string ph = ";10.10.10.10-0,udp://224.168.10.10:30000,400,0,400,400,-1_10.77.0.2";
    // rfind with position 0 tests for a prefix. As the placeholder must follow the header
    // directly, this also shows that the unknown first window left no empty item behind.
    EXPECT_EQ(got[0].rfind("{SetWindows;7" + ph, 0), 0u) << got[0];
    EXPECT_NE(got[0].find(";192.168.1.64-IPC,rtsp://s1/main,800,0,400,400;"), std::string::npos) << got[0];
    EXPECT_NE(got[0].find(";192.168.1.65-IPC1,udp://239.0.0.1:5000,1200,0,400,400}"), std::string::npos) << got[0];
    EXPECT_EQ(got[0].find("nosuch"), std::string::npos);
    EXPECT_EQ(got[1], "{SetAudios;7;0|udp://239.0.0.1:5000}");
}

TEST_F(Wall, PlaceholderIsLeftOutWithoutAnySource) {
    Records().in_signal_num = 0;
    Add("10.10.10.10-0", R(0, 0, 400, 400));
    SetWindows(&sock, 0);
    EXPECT_EQ(group.All(), (Texts{"{SetWindows;7}", "{SetAudios;7}"}));
}

// Stream choice per node: "m" main, "s" sub, by window order.
struct StreamCase {
    const char* name;
    bool nine_split;
    int stream;
    // The number is an index into in_signals; using it twice opens the same source in two windows.
    std::vector<std::pair<int, hiRECT_S>> windows;  // source, rectangle
    std::string expect;
};

// GoogleTest finds this overload by argument lookup and prints the case's name in place of the raw
// bytes of the struct.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class Streams : public Wall, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(Streams, ChoosesMainOrSub) {
    const StreamCase& c = GetParam();
    P.nine_split = c.nine_split;
    P.stream = c.stream;
    for (auto& w : c.windows) Add(Records().in_signals[w.first].id, w.second);
    SetWindows(&sock, 0);
    std::string got;
    for (const std::string& item : LayoutItems()) got += Url(item).find("/main") != std::string::npos ? "m" : "s";
    EXPECT_EQ(got, c.expect);
}

// The expected string has one letter per window in the order added, not by size. In
// FiveSourcesTheThreeLargestMain the sides are 100, 400, 300, 200 and 500, so 500, 400 and 300 are
// main and the result reads "smmsm". In the spanning case window 0 covers x 1800 to 2199 and so
// crosses the node border at 1920. In the hidden case window 0 lies wholly under window 1, which
// was added later; it is sent as main while the two visible windows get sub.
INSTANTIATE_TEST_SUITE_P(
    Wall, Streams,
    ::testing::Values(
        StreamCase{"FourSourcesFitTheBudget", true, 1,
                   {{0, R(0, 0, 400, 400)}, {1, R(400, 0, 400, 400)}, {2, R(800, 0, 400, 400)}, {3, R(0, 400, 400, 400)}},
                   "mmmm"},
        StreamCase{"FiveSourcesTheThreeLargestMain", true, 1,
                   {{0, R(0, 0, 100, 100)}, {1, R(100, 0, 400, 400)}, {2, R(500, 0, 300, 300)},
                    {3, R(800, 0, 200, 200)}, {4, R(0, 400, 500, 500)}},
                   "smmsm"},
        StreamCase{"SpanningWindowCostsMainOnTheSecondNode", true, 1,
                   // window 0 spans both nodes and is main on node 0; node 1 then
                   // has 12 units for four open windows: 2 main + 2 sub.
                   {{0, R(1800, 0, 400, 400)}, {1, R(2200, 0, 300, 300)}, {2, R(2600, 0, 290, 290)},
                    {3, R(3000, 0, 280, 280)}, {4, R(3400, 0, 270, 270)}},
                   "mmmss"},
        StreamCase{"SameSourceOnceCounted", true, 1,
                   {{0, R(0, 0, 400, 400)}, {0, R(400, 0, 300, 300)}, {1, R(800, 0, 200, 200)}}, "mmm"},
        StreamCase{"HiddenWindowUnclassifiedTakesMain", false, 1,
                   {{0, R(8, 8, 100, 100)}, {1, R(0, 0, 400, 400)}, {2, R(400, 0, 400, 400)}}, "mss"},
        StreamCase{"FourSplitOneSourceMain", false, 1,
                   {{0, R(0, 0, 400, 400)}, {0, R(400, 0, 400, 400)}, {0, R(800, 0, 400, 400)}}, "mmm"},
        StreamCase{"FourSplitLargeSubWindowMainUnlessStream1", false, 4,
                   {{0, R(0, 0, 1920, 1080)}, {1, R(0, 1080, 400, 400)}}, "ms"},
        StreamCase{"FourSplitLargeSubWindowStaysSubOnStream1", false, 1,
                   {{0, R(0, 0, 1920, 1080)}, {1, R(0, 1080, 400, 400)}}, "ss"}),
    [](const ::testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

TEST_F(Wall, MultiWindowCellsShareGroupNumbersAndSilenceTheSound) {
    Records().multi_signal_num = 1;
    Records().multi_signals[0].rows = 2;
    Records().multi_signals[0].columns = 2;
    Records().in_signals[0].url = "rtsp://s0/main";
    // Two copies of a 2 x 2 multi-window source, one per node. For inst 1 and k 3 the cell is at x
    // 1920 + 960 = 2880, y 540.
    for (int inst = 0; inst < 2; ++inst)
        for (int k = 0; k < 4; ++k) Add(Records().in_signals[k].id, R(inst * 1920 + (k % 2) * 960, (k / 2) * 540, 960, 540), 0);
    SetWindows(&sock, 0);
    Texts items = LayoutItems();
    ASSERT_EQ(items.size(), 8u);
    std::string groups;
    for (const std::string& it : items) {
        Texts f = kvm::Split(it, ",");
        ASSERT_EQ(f.size(), 7u) << it;
        // Cutting at '-' changes nothing, so the name sent no longer holds the "-0" of the source
        // id.
        EXPECT_EQ(f[0], kvm::Before(f[0], '-'));  // rtsp: address only
        EXPECT_EQ(f[6].rfind("0_10.77.0.2", 0), 0u);
        groups += f[6].back();
    }
    // The last character of the tag numbers the copy a cell belongs to: the first four cells share
    // 0, the next four 1, although both copies show the same sources.
    EXPECT_EQ(groups, "00001111");
}

TEST_F(Wall, ExtenderServiceGetsThePlainLayoutOnlyWithAnAddress) {
    Peer service("127.0.0.7", 51235), node("127.0.0.30", PELOX_PORT);
    Extender().gEnableSdvoe = true;
    Extender().ast_server_ip = "127.0.0.7";
    Extender().ast_server_port = 51235;
    Add(Records().in_signals[0].id, R(8, 12, 400, 400));
    SetWindows(&sock, 0);
    // The service's form has no braces and no URL: just the address and the rectangle of each
    // window.
    EXPECT_EQ(service.All(), Texts{"SetWindows;7;127.0.0.50,8,12,400,400"});
    group.All();

    Extender().ast_server_ip = "0.0.0.0";
    SetWindows(&sock, 0);
    // For a wall index the request goes to the wall's own address; the address argument plays no
    // part.
    GetWindows(&sock, 0, "ignored");
    EXPECT_TRUE(service.All().empty());
    EXPECT_EQ(node.All(), Texts{"{GetWindows;7;10.77.0.2,41237}"});
}

TEST_F(Wall, QueriesAndSoundLines) {
    Peer node("127.0.0.30", PELOX_PORT), screen("127.0.0.40", PELOX_PORT);
    Records().panel_num = 0;
    // Index 100 stands for a console screen: the request goes to the address passed in and works
    // even with no walls. Index 0 is refused here because panel_num is 0.
    GetWindows(&sock, 100, "127.0.0.40");
    GetWindows(&sock, 0, "127.0.0.40");  // outside panel_num
    EXPECT_EQ(screen.All(), Texts{"{GetWindows;100;10.77.0.2,41237}"});
    EXPECT_TRUE(node.All().empty());
    Records().panel_num = 1;
    P.ip = "0.0.0.0";
    GetWindows(&sock, 0, "");
    GetSceneNames(&sock, 0);
    GetScene(&sock, 0, "KVM_x");
    EXPECT_TRUE(node.All().empty());
    P.ip = "127.0.0.30";
    GetSceneNames(&sock, 0);
    GetScene(&sock, 0, "KVM_x");
    EXPECT_EQ(node.All(), (Texts{"{GetSceneNames;7;10.77.0.2,41237}", "{GetScene;7;KVM_x;10.77.0.2,41237}"}));

    Add(Records().in_signals[1].id, R(0, 0, 100, 100));
    // Window 1 has no known source, so its SetPanelAudio call sends nothing; the expected list
    // therefore holds a single SetAudios line.
    Add("nosuch", R(0, 0, 100, 100));
    SetPanelAudio(&sock, 0, 0);
    SetPanelAudio(&sock, 0, 1);
    SaveScene(&sock, 0, "KVM_a", "Lobby");
    CallScene(&sock, 0, "KVM_a");
    EXPECT_EQ(group.All(), (Texts{"{SetAudios;7;0|rtsp://s1/main}", "{SaveScene;7;KVM_a,Lobby}", "{CallScene;7;KVM_a}"}));
}

TEST_F(Wall, DeleteAllAndNewSceneLimits) {
    P.scene_count = 3;
    P.scenes[0].name = "one";
    P.scenes[1].name = "two";
    P.scenes[2].name = "three";
    P.sel_scene = 1;
    kvm::DeleteAllScenes(&sock, 0);
    // The names go out joined by commas in one line. Afterwards no scene is selected, and
    // clear_flg is 2, whereas clearing the windows sets it to 1.
    EXPECT_EQ(group.All(), Texts{"{DeleteScene;7;one,two,three}"});
    EXPECT_EQ(P.sel_scene, -1);
    EXPECT_EQ(ConsoleState().clear_flg, 2);

    Records().user_num = 1;
    ConsoleState().sel_user = 0;
    Records().users[0].name = "op1";
    std::string n = kvm::NewSceneName();
    // Just the two ends of the name are compared: the console's address in front and the user's
    // name behind. That last part is what tells users' scenes apart when the names come back.
    EXPECT_EQ(n.rfind("KVM_10.77.0.2", 0), 0u);
    EXPECT_EQ(n.substr(n.size() - 4), "_op1");
}

TEST_F(Wall, ClearSendsBothLinesEvenWithoutWindows) {
    kvm::ClearPanel(&sock, 0);
    EXPECT_EQ(group.All(), (Texts{"{SetWindows;7}", "{SetAudios;7}"}));
    EXPECT_EQ(ConsoleState().clear_flg, 1);
}

// ---- replies and notices ----

TEST_F(Wall, SceneNamesAreFilteredByUser) {
    // The same reply is read for three selections. User op1 gets the one scene ending in _op1,
    // user 0 (admin) gets both KVM_ scenes, and with no user selected the list is emptied rather
    // than left as it was. "Night", which lacks the KVM_ form, is kept for none of them.
    Records().user_num = 2;
    Records().users[0].name = "admin";
    Records().users[1].name = "op1";
    const std::string reply =
        "{GetSceneNames;7;KVM_10.0.0.516000000001234_op1,Lobby;KVM_10.0.0.516000000005678_op2,Desk;Night,N}";
    ConsoleState().sel_user = 1;
    kvm::OnGetSceneNamesReply(&sock, Text(reply));
    ASSERT_EQ(P.scene_count, 1);
    EXPECT_EQ(P.scenes[0].title, "Lobby");
    ConsoleState().sel_user = 0;
    kvm::OnGetSceneNamesReply(&sock, Text(reply));
    ASSERT_EQ(P.scene_count, 2);
    EXPECT_EQ(P.scenes[1].name, "KVM_10.0.0.516000000005678_op2");
    ConsoleState().sel_user = -1;
    kvm::OnGetSceneNamesReply(&sock, Text(reply));
    EXPECT_EQ(P.scene_count, 0);
    // The reply still names wall 7, so it must not refill the list, which the step before left at
    // 0.
    P.uuid = 8;  // not in the user's list any more
    ConsoleState().sel_user = 0;
    kvm::OnGetSceneNamesReply(&sock, Text(reply));
    EXPECT_EQ(P.scene_count, 0);
}

TEST_F(Wall, SceneReplyLoadsOnlyKnownScenes) {
    ConsoleState().sel_panel = 0;
    P.scene_count = 1;
    P.scenes[0].name = "KVM_a";
    Add(Records().in_signals[0].id, R(0, 0, 400, 400));
    // KVM_b is not in the wall's scene list, so the window already open stays.
    kvm::OnGetSceneReply(&sock, Text("{GetScene;7;KVM_b,T,{SetWindows;7;x,u,0,0,8,8}"));
    EXPECT_EQ(P.window_count, 1);
    // "short,1" has too few fields and is skipped without leaving a gap: the item after it becomes
    // window 1. The last window loaded is then the selected one.
    kvm::OnGetSceneReply(&sock, Text("{GetScene;7;KVM_a,T,{SetWindows;7;127.0.0.51-0,u1,0,0,800,400;short,1;"
                                     "127.0.0.52-0,u2,800,0,400,400}"));
    ASSERT_EQ(P.window_count, 2);
    EXPECT_EQ(P.window_source[1], "127.0.0.52-0");
    EXPECT_EQ(P.window_url[0], "u1");
    EXPECT_TRUE(P.window_rect[0] == R(0, 0, 800, 400));
    EXPECT_EQ(ConsoleState().sel_window, 1);
    // A scene without windows is valid: it empties the wall and sets the selection to -1.
    kvm::OnGetSceneReply(&sock, Text("{GetScene;7;KVM_a,T,{SetWindows;7},{SetAudios;7}}"));
    EXPECT_EQ(P.window_count, 0);
    EXPECT_EQ(ConsoleState().sel_window, -1);
}

TEST_F(Wall, WindowsReplyOfAWallAndOfAConsoleScreen) {
    Records().multi_signal_num = 2;
    // The number before '_' is the multi-window index. With two such sources 3 is out of range and
    // is stored as -1, while 1 is kept.
    kvm::OnGetWindowsReply(&sock, Text("{GetWindows;7;a-0,u,0,0,400,400,3_10.77.0.2123;b-0,u,400,0,400,400,1_x0}"));
    ASSERT_EQ(P.window_count, 2);
    EXPECT_EQ(P.window_multi[0], -1);
    EXPECT_EQ(P.window_multi[1], 1);

    SetGrid({"10.77.0.2", "127.0.0.3"});
    Records().local_kvm.target[0][1] = "x-0";
    kvm::OnGetWindowsReply(&sock, Text("{GetWindows;100}", "127.0.0.3"));
    EXPECT_EQ(Records().local_kvm.target[0][1], "0.0.0.0");
    kvm::OnGetWindowsReply(&sock, Text("{GetWindows;100;s-1,u,0,0,1920,1080}", "127.0.0.3"));
    EXPECT_EQ(Records().local_kvm.target[0][1], "s-1");
    kvm::OnGetWindowsReply(&sock, Text("{GetWindows;100;t-1,u,0,0,1920,1080}", "127.0.0.99"));
    EXPECT_EQ(Records().local_kvm.target[0][1], "s-1");
}

TEST_F(Wall, RefreshFillsTheGridRowByRow) {
    // Four consoles in two columns make a 2 x 2 grid. Three names fill it row by row, and the
    // fourth cell, which gets no name, keeps its old target. cell_ast is taken from the source
    // whose id matches the name.
    SetGrid({"10.77.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 0, 2);
    Records().local_kvm.target[1][1] = "keep";
    Records().in_signals[2].id = "p";
    Records().in_signals[2].is_ast = true;
    kvm::OnRefresh(&sock, Text("Refresh,p,q,r"));
    EXPECT_EQ(Records().local_kvm.target[0][0], "p");
    EXPECT_EQ(Records().local_kvm.target[0][1], "q");
    EXPECT_EQ(Records().local_kvm.target[1][0], "r");
    EXPECT_EQ(Records().local_kvm.target[1][1], "keep");
    EXPECT_TRUE(Records().local_kvm.cell_ast[0][0]);
}

TEST_F(Wall, NoticesAskAgainOnlyOnThePanelPage) {
    Peer node("127.0.0.30", PELOX_PORT);
    ConsoleState().sel_panel = 0;
    ConsoleState().scene_on = 1;
    P.scene_count = 1;
    P.scenes[0].name = "KVM_a";
    P.sel_scene = 0;
    // With ui_mode 2 neither notice causes a request; with 1 they do, though not the one for wall
    // 8, which is not the selected wall.
    ConsoleState().ui_mode = 2;
    kvm::ConsoleDispatch(&sock, Text("Panel:7", "127.0.0.1"));
    kvm::ConsoleDispatch(&sock, Text("Scene:7", "127.0.0.1"));
    EXPECT_TRUE(node.All().empty());
    ConsoleState().ui_mode = 1;
    kvm::ConsoleDispatch(&sock, Text("Panel:8", "127.0.0.1"));
    kvm::ConsoleDispatch(&sock, Text("Panel:7", "127.0.0.1"));
    kvm::ConsoleDispatch(&sock, Text("Scene:7", "127.0.0.1"));
    // Together the two notices for wall 7 ask for its windows, its scene names and the selected
    // scene, in this order.
    EXPECT_EQ(node.All(), (Texts{"{GetWindows;7;10.77.0.2,41237}", "{GetSceneNames;7;10.77.0.2,41237}",
                                 "{GetScene;7;KVM_a;10.77.0.2,41237}"}));
}

}  // namespace
