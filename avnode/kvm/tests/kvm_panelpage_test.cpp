// The panel page by pointer and the login/lock messages between consoles.
// What the page sends to the walls arrives at a real member of the control
// group 224.168.1.1 and at a real wall node.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "hi35xx_comm_fun.h"
#include "kvm_compose_internal.h"
#include "kvm_group_member.h"
#include "kvm_test_util.h"
#include "udpsocket.h"

using kvmtest::Peer;
using kvmtest::SetGrid;
using kvmtest::Text;
using Texts = std::vector<std::string>;

namespace {

// Wall and OSD rectangles share this type, so each use must make clear which of the two scales its
// numbers are in.
hiRECT_S R(int x, int y, unsigned w, unsigned h) { return hiRECT_S{x, y, w, h}; }

// Wall 7 of 3840 x 2160 drawn at (400, 300, 960, 540): a quarter of its pixels.
struct Page : ::testing::Test {
    UDPSocket sock;
    kvmtest::GroupMember member;
    Peer group{CONTROL_GROUP, PELOX_PORT};
    // P refers to the shared record itself, so what a test writes here is what the page code
    // reads, and the page's changes show up in P without copying back.
    Panel& P = Records().panels[0];

    void SetUp() override {
        ASSERT_GE(sock.CreateUDPServer(KVM_PORT, false, true), 0);
        // Multicast reaches only sockets that have already joined, so the join comes before the
        // first press. A fatal failure in SetUp also keeps the test body from running.
        ASSERT_TRUE(member.Join());
        SetGrid({"10.77.0.2"});
        ConsoleState().ui_mode = 1;
        Records().panel_num = 1;
        ConsoleState().sel_panel = 0;
        P.uuid = 7;
        P.ip = "127.0.0.30";
        P.width = 3840;
        P.height = 2160;
        // Both axes scale by 4 (3840 / 960 and 2160 / 540), so an OSD point maps to the wall as
        // ((x - 400) * 4, (y - 300) * 4). The expected numbers in the tests below rest on this.
        P.osd_rect = R(400, 300, 960, 540);
        P.node_pos[0][0] = R(0, 0, 3840, 2160);
        Records().local_kvm.panel_count = 1;
        Records().local_kvm.panel_list[0] = 0;
        Records().in_signal_num = 3;
        // Source i gets an id ending in 50 + i and different main and sub URLs, so a sent layout
        // shows both which source and which stream the page chose.
        for (int i = 0; i < Records().in_signal_num; ++i) {
            Records().in_signals[i].id = "127.0.0." + std::to_string(50 + i) + "-0";
            Records().in_signals[i].url = "rtsp://s" + std::to_string(i) + "/main";
            Records().in_signals[i].sub_url = "rtsp://s" + std::to_string(i) + "/sub";
        }
    }
    // Puts a window straight into the parallel arrays of the panel, with r in wall pixels. A later
    // window lies above an earlier one. window_url stays untouched, so a test that checks it sees
    // what the page code wrote.
    void Add(int source, hiRECT_S r) {
        int i = P.window_count++;
        P.window_source[i] = Records().in_signals[source].id;
        P.window_rect[i] = r;
        P.window_osd_rect[i] = GetWindowRect(0, r);
        // -1 means the window belongs to no multi window; windows dropped as part of one carry its
        // index instead.
        P.window_multi[i] = -1;
    }
    // Only places the pointer; nothing happens until the test calls a press or drop, which reads
    // this position.
    void At(int x, int y) {
        PointerState().mouse_x = x;
        PointerState().mouse_y = y;
    }
    std::string Sources() {
        std::string s;
        for (int w = 0; w < P.window_count; ++w) s += P.window_source[w].get().substr(8, 2);
        return s;
    }
};

TEST_F(Page, PressNearAnEdgeResizesAWideWindowAndMovesANarrowOne) {
    P.rights = 8;
    P.dock_sel = 100;
    Add(0, R(0, 0, 1600, 400));  // on the OSD (400, 300, 400, 100)
    // The window ends at x = 800 on the OSD, so the pointer is 10 pixels inside its right edge,
    // and resize_flg 2 stands for that edge.
    At(790, 350);
    kvm::PanelPress(&sock);
    EXPECT_EQ(ConsoleState().sel_window, 0);
    EXPECT_EQ(PointerState().resize_flg, 2);
    EXPECT_EQ(PointerState().move_flg, 0);
    EXPECT_EQ(PointerState().mouse_drag, 1);
    // The press point is kept in wall pixels: 790 - 400 = 390 on the OSD gives 1560 on the wall.
    EXPECT_EQ(PointerState().move_bk_x, 3840 * 390 / 960);
    EXPECT_EQ(ConsoleState().sel_item, 1);
    EXPECT_EQ(group.All(), Texts{"{SetAudios;7;0|rtsp://s0/main}"});

    P.window_rect[0] = R(0, 0, 160, 400);  // 40 pixels wide on the OSD
    // The OSD rectangle is stored, not computed on each press, so it has to be renewed together
    // with the wall rectangle.
    P.window_osd_rect[0] = GetWindowRect(0, P.window_rect[0]);
    // Again 10 pixels from the right edge (440 - 430), yet the press must move the window: on one
    // this narrow the edge zones would leave hardly any room to grab it.
    At(430, 310);
    kvm::PanelPress(&sock);
    EXPECT_EQ(PointerState().resize_flg, 0);
    EXPECT_EQ(PointerState().move_flg, 1);
}

// A drag on the wall page as the desk's screens share it: press, a pointer
// move that the display thread follows once a frame, release. The wall gets
// the layout with the moved or resized window.
TEST_F(Page, DragMovesOrResizesTheWindowAndTheReleaseSendsTheLayout) {
    // A move adds the pointer's travel: (100, 50) on the OSD gives (400, 200). It is held at 3840
    // - 1600 = 2240 and 2160 - 400 = 1760. A resized edge goes to the pointer itself: (900 - 400)
    // * 4 = 2000, not 1600 plus the travel of 440. For the top-left corner the opposite corner
    // stays fixed, so the smallest window starts at 1600 - 64 = 1536 and 400 - 64 = 336.
    const struct {
        const char* what;
        int press_x, press_y, to_x, to_y;
        const char* windows;
    } cases[] = {
        // window (0,0,1600,400) of the wall is (400,300,400,100) on the OSD; 4 wall pixels per OSD pixel
        {"move", 600, 350, 700, 400, "400,200,1600,400"},
        {"move held inside the wall", 600, 350, 2000, 2000, "2240,1760,1600,400"},
        {"right edge", 790, 350, 900, 340, "0,0,2000,400"},
        {"bottom edge", 600, 395, 610, 500, "0,0,1600,800"},
        {"top-left corner, no smaller than 64", 410, 305, 1300, 800, "1536,336,64,64"},
    };
    // Goes in as a text message, so the whole path from dispatch to the page is run. The bits are
    // 1 for a press, 0 for a motion and 2 for a release.
    auto mouse = [&](int x, int y, int bits) {
        kvm::ConsoleDispatch(&sock, Text("MOUSE:" + std::to_string(x) + "," + std::to_string(y) + "," +
                                         std::to_string(bits), "127.0.0.1"));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the window of the previous case, so that Add fills slot 0 again.
        P.window_count = 0;
        P.rights = 8;
        P.dock_sel = 100;
        Add(0, R(0, 0, 1600, 400));
        ConsoleState().kvm_osd_mode = 2;
        ConsoleState().mouse_here = 2;
        PointerState().mouse_delay = 0;
        mouse(c.press_x, c.press_y, 1);
        // The press itself sends the audio choice; draining it here lets the check after the drag
        // see only what the drag sent.
        group.All();
        for (int step = 1; step <= 20; ++step) {  // the pointer moves on in 20 reports
            // Multiplying before dividing makes step 20 land exactly on the target; the first step
            // of the "move" case goes to 600 + 100 * 1 / 20 = 605.
            mouse(c.press_x + (c.to_x - c.press_x) * step / 20, c.press_y + (c.to_y - c.press_y) * step / 20, 0);
            // Called by hand after each report, in place of the display thread.
            kvmc::FollowPointer();
        }
        EXPECT_TRUE(group.All().empty()) << "nothing sent before the release";
        mouse(c.to_x, c.to_y, 2);
        const Texts sent = group.All();
        // Guards sent[0] below. Being fatal, a failure here also ends the cases that follow.
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0], std::string("{SetWindows;7;127.0.0.50-0,rtsp://s0/main,") + c.windows + "}");
        EXPECT_EQ(PointerState().move_flg + PointerState().resize_flg, 0);
    }
}

TEST_F(Page, DropChoosesTheStreamByTheTargetSize) {
    ConsoleState().sel_input = 1;
    ConsoleState().sel_multi = -1;
    // 0 means a source is being dragged, while 1 means a window of the wall. It is set anew before
    // each drop so that all of them start alike.
    ConsoleState().sel_item = 0;
    P.dock_sel = 0;
    At(800, 500);
    kvm::PanelDrop(&sock);
    ASSERT_EQ(P.window_count, 1);
    EXPECT_TRUE(P.window_rect[0] == R(0, 0, 3840, 2160));
    EXPECT_EQ(P.window_url[0], "rtsp://s1/main");
    // The parentheses around Texts keep the preprocessor from splitting the macro arguments at the
    // comma inside the braces.
    EXPECT_EQ(group.All(), (Texts{"{SetWindows;7;127.0.0.51-0,rtsp://s1/main,0,0,3840,2160}",
                                  "{SetAudios;7;0|rtsp://s1/main}"}));

    // Dock 1 has a single cell, given in wall pixels. It covers (400, 300, 240, 135) on the OSD,
    // and a target of this size gets the sub stream where the full wall got the main one.
    P.dock_sel = 1;
    P.dock_pos_count = 1;
    P.dock_of_pos[0] = 1;
    P.dock_pos[0] = R(0, 0, 960, 540);
    ConsoleState().sel_item = 0;
    At(420, 320);  // wall point (80, 80)
    kvm::PanelDrop(&sock);
    ASSERT_EQ(P.window_count, 2);
    EXPECT_EQ(P.window_url[1], "rtsp://s1/sub");

    ConsoleState().sel_item = 0;
    // With a window still chosen from before, a source dropped on an empty place could be mistaken
    // for that window being dragged out.
    ConsoleState().sel_window = ConsoleState().del_window = 0;  // an earlier press chose window 0
    At(1300, 800);  // no dock cell there: nothing added, nothing deleted
    kvm::PanelDrop(&sock);
    EXPECT_EQ(P.window_count, 2);
}

TEST_F(Page, MultiWindowDropSplitsTheTargetInMultiplesOfFour) {
    Records().multi_signal_num = 1;
    MultiSignal& m = Records().multi_signals[0];
    // The cells hold source indices, and -1 marks an empty cell. One row of three columns makes
    // the width the only side that is split.
    m.columns = 3;
    m.rows = 1;
    m.cell[0][0] = 0;
    m.cell[0][1] = 2;
    m.cell[0][2] = -1;
    P.dock_sel = 1;
    P.dock_pos_count = 1;
    P.dock_of_pos[0] = 1;
    // 1000 / 3 = 333 is rounded down to 332, a multiple of four, and the last column takes the
    // rest: 1000 - 2 * 332 = 336. So the columns fill the target without a gap.
    P.dock_pos[0] = R(0, 0, 1000, 540);
    ConsoleState().sel_multi = 0;
    ConsoleState().sel_item = 0;
    At(420, 320);
    kvm::PanelDrop(&sock);
    ASSERT_EQ(P.window_count, 3);
    EXPECT_TRUE(P.window_rect[0] == R(0, 0, 332, 540));
    EXPECT_TRUE(P.window_rect[1] == R(332, 0, 332, 540));
    EXPECT_TRUE(P.window_rect[2] == R(664, 0, 336, 540));
    EXPECT_EQ(P.window_source[2], "10.10.10.10-0");
    EXPECT_EQ(P.window_url[2], "udp://224.168.10.10:30000");
    EXPECT_EQ(P.window_multi[1], 0);
}

TEST_F(Page, WindowOrderByDoubleAndRightPress) {
    Add(0, R(0, 0, 400, 400));
    Add(1, R(800, 0, 400, 400));
    Add(2, R(1600, 0, 400, 400));
    ConsoleState().sel_window = 0;
    // Wall point (40, 40) lies in the window of source 50 only. The pointer stays there, so the
    // later presses hit the same window whatever its index has become.
    At(410, 310);
    kvm::PanelRightPress(&sock);  // window 0: nothing
    EXPECT_TRUE(group.All().empty());

    kvm::PanelDoublePress(&sock);  // to the top
    EXPECT_EQ(Sources(), "5152" "50");
    // The selection follows the window to its new index; the two others move down one place and
    // keep their order.
    EXPECT_EQ(ConsoleState().sel_window, 2);
    EXPECT_EQ(group.All().size(), 2u);

    kvm::PanelDoublePress(&sock);  // already on top: only the layout again
    EXPECT_EQ(Sources(), "515250");
    EXPECT_EQ(group.All().size(), 2u);

    kvm::PanelRightPress(&sock);  // to the bottom
    EXPECT_EQ(Sources(), "505152");
    EXPECT_EQ(ConsoleState().sel_window, 0);
}

TEST_F(Page, DraggingAFocusedWindowOutDeletesIt) {
    Add(0, R(0, 0, 400, 400));
    Add(1, R(800, 0, 400, 400));
    ConsoleState().sel_item = 1;
    // Both indices name the window to go. After the removal source 51 slides into slot 0, so both
    // must turn to -1 or they would point at the wrong window.
    ConsoleState().sel_window = ConsoleState().del_window = 0;
    At(100, 900);  // outside the wall and every console tile
    kvm::PanelDrop(&sock);
    EXPECT_EQ(Sources(), "51");
    EXPECT_EQ(ConsoleState().sel_window, -1);
    EXPECT_EQ(ConsoleState().del_window, -1);
    // The wall gets the whole remaining layout, not a delete command, and the audio passes to the
    // first window left.
    EXPECT_EQ(group.All(), (Texts{"{SetWindows;7;127.0.0.51-0,rtsp://s1/main,800,0,400,400}",
                                  "{SetAudios;7;0|rtsp://s1/main}"}));
}

TEST_F(Page, WallButtons) {
    P.rights = 1 | 2 | 4 | 8 | 16;
    P.dock_count = 2;
    // y = 850 is 10 pixels below the lower edge of the wall, inside the button row.
    int band = 300 + 540 + 10;
    // Buttons are 50 pixels wide from x = 400. The first opens the scene list; with dock_count 2
    // the next three choose docks 0 to 2, and the one after them sets 100.
    struct Case {
        int x;
        int dock;
    } cases[] = {{400 + 50 + 20, 0}, {400 + 100 + 20, 1}, {400 + 150 + 20, 2}, {400 + 200 + 20, 100}};
    for (const Case& c : cases) {
        At(c.x, band);
        kvm::PanelPress(&sock);
        EXPECT_EQ(P.dock_sel, c.dock) << c.x;
    }
    Peer node("127.0.0.30", PELOX_PORT);
    At(420, band);
    kvm::PanelPress(&sock);
    EXPECT_EQ(ConsoleState().scene_on, 1);
    // The request goes to the wall's own node rather than the group, and carries this console's
    // address.
    EXPECT_EQ(node.All(), Texts{"{GetSceneNames;7;10.77.0.2,41237}"});

    At(400 + 960 - 20, band);  // clear, with no windows
    kvm::PanelPress(&sock);
    // Without windows both commands hold only the wall's uuid. The group was not drained before,
    // so this also shows that the earlier button presses sent nothing to it.
    EXPECT_EQ(group.All(), (Texts{"{SetWindows;7}", "{SetAudios;7}"}));
    EXPECT_EQ(ConsoleState().clear_flg, 1);
}

TEST_F(Page, SceneListRowsAndBottomBar) {
    Peer node("127.0.0.30", PELOX_PORT);
    P.rights = 1;
    ConsoleState().scene_on = 1;
    P.scene_rows = 10;
    P.scene_count = 2;
    P.scenes[0].name = "KVM_a";
    P.scenes[1].name = "KVM_b";
    ConsoleState().saved_sel_scene = -1;
    // The list lies left of the wall, with rows 32 high from y = 300: (342 - 300) / 32 = 1.
    At(400 - 100, 300 + 32 + 10);  // row 1
    kvm::PanelPress(&sock);
    EXPECT_EQ(P.sel_scene, 1);
    EXPECT_EQ(node.All(), Texts{"{GetScene;7;KVM_b;10.77.0.2,41237}"});

    // The row counts as already selected, which makes a press near its right end delete the scene
    // instead of asking for it.
    ConsoleState().saved_sel_scene = 1;
    At(400 - 10, 300 + 32 + 10);  // close mark of the selected row
    kvm::PanelPress(&sock);
    EXPECT_EQ(P.sel_scene, -1);
    EXPECT_EQ(group.All(), Texts{"{DeleteScene;7;KVM_b}"});

    Records().user_num = 1;
    ConsoleState().sel_user = 0;
    Records().users[0].name = "op1";
    At(400 - 220 + 100, 300 + 540 - 10);  // new scene
    kvm::PanelPress(&sock);
    Texts got = group.All();
    ASSERT_EQ(got.size(), 1u);
    // rfind with position 0 is a starts-with test. Only both ends of the name are compared, as the
    // part between them is not fixed here.
    EXPECT_EQ(got[0].rfind("{SaveScene;7;KVM_10.77.0.2", 0), 0u);
    EXPECT_NE(got[0].find("_op1,New Scene}"), std::string::npos);

    // 128 scenes is the limit: the same press on the same spot now sends nothing.
    P.scene_count = 128;
    kvm::PanelPress(&sock);
    EXPECT_TRUE(group.All().empty());

    P.scene_count = 2;
    At(400 - 100, 300 + 10);
    kvm::PanelDoublePress(&sock);
    EXPECT_EQ(P.sel_scene, 0);
    EXPECT_EQ(group.All(), Texts{"{CallScene;7;KVM_a}"});
}

// ---- login and lock across consoles ----

struct Login : ::testing::Test {
    UDPSocket sock;
    void SetUp() override {
        ASSERT_GE(sock.CreateUDPServer(KVM_PORT, false, true), 0);
        SetGrid({"10.77.0.2", "127.0.0.3"});
        Records().user_num = 6;
        Records().local_kvm.user_count = 2;  // users 2 and 5 may log in at this desk
        Records().local_kvm.user_list[0] = 2;
        Records().local_kvm.user_list[1] = 5;
        Records().kvm_num = 4;  // desk 3 is the node 127.0.0.9
        Records().kvms[3].ip[0][0] = "127.0.0.9";
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 4; ++c) Records().local_kvm.target[r][c] = "0.0.0.0";
    }
    // From the other screen of the desk.
    static kvm::Datagram Screen(const std::string& t) { return Text(t, "127.0.0.3"); }
};

TEST_F(Login, UserLoginElsewhereLogsTheSameUserOutHere) {
    // The last case is the one that logs out. Each of the others differs from it in one field: the
    // message is from this very desk, the desk is already locked, or another user is logged in.
    struct Case {
        int kvm_id, lock, user;
        bool logs_out;
    } cases[] = {{3, 0, 5, false}, {2, 0, 4, false}, {2, 1, 5, false}, {2, 0, 5, true}};
    for (const Case& c : cases) {
        Records().local_kvm.kvm_id = c.kvm_id;
        ConsoleState().lock_state = c.lock;
        ConsoleState().sel_user = c.user;
        ConsoleState().user_name = "op";
        // Set again for each case, since a logout clears it.
        Records().local_kvm.target[0][1] = "127.0.0.50-0";
        kvm::ConsoleDispatch(&sock, Text("UserLogin=3,5"));
        EXPECT_EQ(ConsoleState().lock_state, c.logs_out ? 1 : c.lock) << c.kvm_id << c.user;
        EXPECT_EQ(Records().local_kvm.target[0][1] == "0.0.0.0", c.logs_out);
        EXPECT_EQ(ConsoleState().user_name.empty(), c.logs_out);
        EXPECT_EQ(ConsoleState().sel_user, c.user);
    }
}

TEST_F(Login, LockStateFollowsTheOtherScreen) {
    Records().users[2].level = 7;
    Records().users[2].group_count = 1;
    Records().users[2].group_list[0] = 0;
    Records().users[2].panel_count = 1;
    Records().users[2].panel_list[0] = 0;
    Records().users[2].panel_mode[0] = 14;
    Records().panel_num = 1;
    Records().in_group_num = 1;
    ConsoleState().ui_mode = 0;
    ConsoleState().kvm_osd_mode = 2;

    // A login in progress, with a drag, a typed password and an error showing; the unlock from the
    // other screen must clear all of it.
    ConsoleState().sel_user = 5;
    ConsoleState().lock_state = 2;
    PointerState().mouse_drag = 20;
    ConsoleState().user_password = "x";
    ConsoleState().error_flg = 1;
    ConsoleState().type_name = 0;
    kvm::ConsoleDispatch(&sock, Screen("LockState=0,5"));
    EXPECT_EQ(ConsoleState().lock_state, 0);
    EXPECT_EQ(PointerState().mouse_drag, 0);
    EXPECT_TRUE(ConsoleState().user_password.empty());
    EXPECT_EQ(ConsoleState().type_name, 1);
    EXPECT_EQ(ConsoleState().error_flg, 0);
    EXPECT_EQ(Records().local_kvm.level, 0);  // nothing adopted

    kvm::ConsoleDispatch(&sock, Screen("LockState=1,-1"));
    EXPECT_EQ(ConsoleState().lock_state, 1);
    EXPECT_EQ(ConsoleState().sel_user, -1);

    // The user changes from -1 to 2, so the rights in that user's record are copied to the desk.
    kvm::ConsoleDispatch(&sock, Screen("LockState=0,2"));
    EXPECT_EQ(ConsoleState().sel_user, 2);
    EXPECT_EQ(Records().local_kvm.level, 7);
    EXPECT_EQ(Records().local_kvm.panel_mode[0], 14);
    EXPECT_EQ(ConsoleState().sel_group, 0);
    EXPECT_EQ(ConsoleState().sel_panel, 0);
    // The sums describe a row of two tiles, 256 apart, centred on x = 960: the first starts at 704
    // and the second at 960. A width of 252 leaves a gap of 4.
    EXPECT_TRUE(OsdLayout().kvm_rect[1] == R(960 - 256 + 256, 1080 - 168 - 20, 252, 164));
    EXPECT_EQ(ConsoleState().kvm_osd_mode.load(), 2);
    EXPECT_EQ(ConsoleState().ui_mode, 0);

    // Only 6 users exist, so 300 must be refused before it is used as an index; user 2 stays.
    kvm::ConsoleDispatch(&sock, Screen("LockState=0,300"));  // outside the user table
    EXPECT_EQ(ConsoleState().sel_user, 2);
}

struct UploadCase {
    const char* name;
    std::vector<std::string> kvm_txt;
    int lock;
};

// gtest finds this through the namespace of UploadCase, so it has to stay beside the type. Without
// it a failure would print raw bytes.
void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.name; }

// Login already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Upload : public Login, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(Upload, ReloadsLocksAndForgetsTheScenes) {
    kvmtest::WriteFile("/data/server_data/scenes.map", "x | y | {SetWindows;100}\n");
    kvmtest::WriteKvmTxt(GetParam().kvm_txt);
    ConsoleState().local_ip = "10.77.0.2";
    ConsoleState().sel_user = 3;
    // Every case starts unlocked, so a final 1 comes from the reload.
    ConsoleState().lock_state = 0;
    Records().local_kvm.list_pic[0] = 99;
    kvm::ConsoleDispatch(&sock, Text("UploadFile ", "10.77.0.2"));  // the whole text must match
    EXPECT_EQ(ConsoleState().sel_user, 3);
    kvm::ConsoleDispatch(&sock, Text("UploadFile", "10.77.0.2"));
    EXPECT_EQ(ConsoleState().sel_user, -1);
    EXPECT_EQ(ConsoleState().lock_state, GetParam().lock);
    EXPECT_EQ(ConsoleState().mouse_here, 0);
    struct stat st;
    // stat fails once the file is gone; it was written above so that there is something to remove.
    EXPECT_NE(stat("/data/server_data/scenes.map", &st), 0);
}

// The lock depends on the new configuration: a grid without a UserList unlocks, while a listed
// user or a missing grid locks. The names become part of the test names, so they must be unique
// and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Login, Upload,
    ::testing::Values(UploadCase{"NoUserAllowedUnlocks", {"Local{", "Scale=1x1", "NodeIP=0,0,10.77.0.2", "}"}, 0},
                      UploadCase{"UsersAllowedLocks",
                                 {"Local{", "Scale=1x1", "NodeIP=0,0,10.77.0.2", "UserList=0", "}", "User{",
                                  "Name=a", "Password=b", "}"},
                                 1},
                      UploadCase{"EmptyGridStaysLocked", {"# nothing"}, 1}),
    [](const ::testing::TestParamInfo<UploadCase>& i) { return std::string(i.param.name); });

}  // namespace
