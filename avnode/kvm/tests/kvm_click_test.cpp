// OSD clicks on the source, console and companion pages, driven through the
// shared "MOUSE:" events as the desk's screens exchange them.
#include <gtest/gtest.h>

#include "kvm_test_util.h"
#include "udpsocket.h"

using kvmtest::Peer;
using kvmtest::SetGrid;
using kvmtest::Text;
using Texts = std::vector<std::string>;

namespace {

struct Clicks : ::testing::Test {
    UDPSocket sock;
    void SetUp() override {
        ASSERT_GE(sock.CreateUDPServer(KVM_PORT, false, true), 0);
        sock.SetTimeOut(0, 200000);
        SetGrid({"10.77.0.2"});
        ConsoleState().kvm_osd_mode = 2;
        ConsoleState().mouse_here = 2;
        // A group of n single sources, thumbnails 100 wide from x 0.
        for (int i = 0; i < 8; ++i) Records().jpeg_info[i].rect = {i * 200, 0, 100, 100};
        Records().in_group_num = 1;
        Records().local_kvm.group_count = 1;
        // The desk's list holds indexes into in_groups, so entry 0 leads to the record that Items
        // fills.
        Records().local_kvm.group_list[0] = 0;
        Records().local_kvm.group_pos = 0;
        ConsoleState().sel_group = 0;
    }
    // Fills group 0 with single sources first and multi-window sources after them, which fixes the
    // thumbnail order: position p below singles is source p, and position singles + m is multi m.
    // Items(2, 1) therefore shows sources 0 and 1, then multi 0 at position 2. List entries equal
    // their positions, so a test can compare a selected index directly with the thumbnail pressed.
    void Items(int singles, int multis = 0) {
        Records().in_groups[0].signal_count = singles;
        for (int i = 0; i < singles; ++i) Records().in_groups[0].signal_list[i] = i;
        Records().in_groups[0].multi_count = multis;
        for (int i = 0; i < multis; ++i) Records().in_groups[0].multi_list[i] = i;
        Records().in_signal_num = singles;
    }
    // The tests use bits 1 for a press, 2 for a release (which is also a drop) and 4 for a double
    // press.
    void Event(int x, int y, int bits) {
        kvm::ConsoleDispatch(&sock, Text("MOUSE:" + std::to_string(x) + "," + std::to_string(y) + "," +
                                         std::to_string(bits),
                                         "127.0.0.1"));  // a pointer event at this screen
    }
};

}  // namespace

TEST_F(Clicks, RightArrowStepsOnlyWithEightMoreItems) {
    ConsoleState().ui_mode = 0;
    struct {
        // The page moves by eight and only if an item exists at the new start: 4 + 8 = 12 is past
        // the last of 12 items (0 to 11), so it stays; with 20 items 4 goes to 12, but 12 + 8 = 20
        // is past the end again.
        int items, start, after;
    } cases[] = {{12, 4, 4}, {20, 4, 12}, {20, 12, 12}};
    for (auto& c : cases) {
        Items(c.items);
        ConsoleState().sel_signal_start = c.start;
        Event(1910, 64, 1);
        Event(1910, 64, 2);
        EXPECT_EQ(ConsoleState().sel_signal_start, c.after) << c.items << " " << c.start;
    }
    Items(20);
    ConsoleState().sel_signal_start = 4;
    Event(5, 64, 1);  // left arrow
    // A full step back from 4 would give -4, so the start stops at 0.
    EXPECT_EQ(ConsoleState().sel_signal_start, 0);
    EXPECT_EQ(ConsoleState().sel_start, 4);
    EXPECT_EQ(ConsoleState().sel_input, 0);
}

TEST_F(Clicks, ThumbnailSelectsAndAMultiStartsNoDrag) {
    ConsoleState().ui_mode = 0;
    Items(2, 1);
    ConsoleState().sel_signal_start = 0;
    // Thumbnails begin every 200 pixels and are 100 wide, so x 250 lies in position 1 and x 450,
    // further down, in position 2.
    Event(250, 50, 1);
    EXPECT_EQ(ConsoleState().sel_input, 1);
    EXPECT_EQ(PointerState().mouse_drag, 1);
    Event(250, 50, 2);
    PointerState().mouse_delay = 0;
    Event(450, 50, 1);  // the multi-window source at position 2
    EXPECT_EQ(ConsoleState().sel_multi, 0);
    // The two selections exclude each other: choosing a multi-window source clears the single one
    // chosen before.
    EXPECT_EQ(ConsoleState().sel_input, -1);
    EXPECT_EQ(PointerState().mouse_drag, 0);
}

TEST_F(Clicks, GroupHeaderNeedsTwoGroups) {
    ConsoleState().ui_mode = 0;
    Items(1);
    Event(10, OsdLayout().preview_h + 10, 1);
    EXPECT_EQ(ConsoleState().group_list_on, 0);
    Event(10, OsdLayout().preview_h + 10, 2);
    Records().local_kvm.group_count = 2;
    // Both entries name the same group record. The header looks at the number of entries, so a
    // second group need not be loaded.
    Records().local_kvm.group_list[1] = 0;
    PointerState().mouse_delay = 0;
    Event(10, OsdLayout().preview_h + 10, 1);
    EXPECT_EQ(ConsoleState().group_list_on, 1);
    Event(10, OsdLayout().preview_h + 10, 2);
    PointerState().mouse_delay = 0;
    // Below the previews come the 24-pixel header and the 24-pixel row 0, so 5 more pixels land
    // inside row 1.
    Event(10, OsdLayout().preview_h + 24 + 24 + 5, 1);  // row 1 of the open list
    EXPECT_EQ(Records().local_kvm.group_pos, 1);
    EXPECT_EQ(ConsoleState().group_list_on, 0);
}

TEST_F(Clicks, DoublePressOnAThumbnailConnectsAndClosesTheOsd) {
    ConsoleState().ui_mode = 0;
    Items(3);
    Event(50, 50, 4);
    EXPECT_EQ(ConsoleState().sel_input, 0);
    EXPECT_EQ(ConsoleState().ui_mode, -1);
    EXPECT_EQ(ConsoleState().kvm_osd_mode.load(), 0);
    // Closing the OSD this way leaves the desk unlocked.
    EXPECT_EQ(ConsoleState().lock_state, 0);
}

TEST_F(Clicks, DropOnTheConsoleListPushesAndRearms) {
    ConsoleState().ui_mode = 2;
    Records().kvm_num = 1;
    Records().local_kvm.kvm_count = 1;
    Records().local_kvm.kvm_list[0] = 0;
    Records().local_kvm.kvm_id = 2;
    Records().kvms[0].rows = Records().kvms[0].columns = 1;
    Records().kvms[0].ip[0][0] = "127.0.0.20";
    ConsoleState().sel_user = 1;
    ConsoleState().sel_multi = -1;
    Peer desk("127.0.0.20", KVM_PORT);
    int y = OsdLayout().preview_h + 60;
    // Source 5 is dropped twice on purpose: the repeat sends its text again but takes no new slot.
    // Sources 5, 6, 7 and 8 fill the four slots, and 9 finds none left, so six drops give a
    // push_count of 4 and five texts.
    for (int s : {5, 5, 6, 7, 8, 9}) {
        ConsoleState().sel_input = s;
        // The drag is set by hand as already under way, so the release alone makes the drop.
        PointerState().mouse_drag = 20;
        Event(OsdLayout().list_w + 100, y, 2);
    }
    EXPECT_EQ(Records().kvms[0].push_count, 4);
    EXPECT_EQ(desk.All(), (Texts{"PUSH:1,2,5,1", "PUSH:1,2,5,1", "PUSH:1,2,6,1", "PUSH:1,2,7,1", "PUSH:1,2,8,1"}));
    EXPECT_EQ(Records().kvms[0].push_state[0], 3);
    EXPECT_EQ(Records().kvms[0].push_timer[3], 1800);
}

TEST_F(Clicks, ClosingAPushOfAHigherLevelDoesNothing) {
    ConsoleState().ui_mode = 3;
    Records().push_num = 1;
    Records().push_list[0].source = 3;
    Records().push_list[0].from_ip = "127.0.0.21";
    Records().push_list[0].rect = {0, 16, 460, 144};
    Peer pusher("127.0.0.21", KVM_PORT);
    Records().local_kvm.level = 2;
    // The push outranks the desk, 5 against 2, so the press on its top right corner must leave it
    // in place. Further down its level becomes 2, and an equal level is enough to close it.
    Records().push_list[0].level = 5;
    Event(450, 20, 1);
    EXPECT_EQ(Records().push_num, 1);
    Event(450, 20, 2);
    Records().push_list[0].level = 2;
    PointerState().mouse_delay = 0;
    Records().local_kvm.kvm_id = 1;
    Event(450, 20, 1);
    EXPECT_EQ(Records().push_num, 0);
    EXPECT_EQ(Records().push_list[0].source, -1);
    // The pusher is told which desk cancelled (kvm_id 1) and which source (3).
    EXPECT_EQ(pusher.Recv(), "PUSH:CANCEL,1,3");
}

// kvm.txt indexes past the loaded records (a multi-window source 50000000
// once crashed the double press on its thumbnail) are dropped at load, so
// every press on the page reads loaded records only.
TEST_F(Clicks, IndexesOfKvmTxtBeyondTheLoadedRecordsAreDroppedAtLoad) {
    kvmtest::WriteKvmTxt({"Local{", "Scale=1x1", "NodeIP=0,0,10.77.0.2", "UserList=50000000,0,-1,1", "}",
                          "InNodes{", "10.77.0.50-0,rtsp://a/0,rtsp://a/1,239.1.1.1:5000", "}",
                          "MultiInNodes{", "m0,10.77.0.50-0", "}",
                          "SignalGroup{", "SignalID=10.77.0.50-0", "MultiList=50000000,0,-7,2147483647", "}",
                          "KVM{", "Scale=1x1", "NodeIP=0,0,10.77.0.2", "}",
                          "KVM{", "Scale=1x1", "NodeIP=0,0,10.77.0.3", "}",
                          "User{", "Name=a", "GroupList=3,0,-1", "KVMList=0,1,9", "}"});
    // Set before the load, this address makes the first KVM record the own desk, which is why
    // KVMList keeps only entry 1 of 0, 1 and 9.
    ConsoleState().local_ip = "10.77.0.2";
    GetAllFromConfig();
    ASSERT_EQ(Records().in_group_num, 1);
    ASSERT_EQ(Records().multi_signal_num, 1);
    // Each list mixes one usable index with ones that are negative, too large or, for KVMList, the
    // own desk. Exactly one entry must remain, moved to the front. In UserList even 1 is too
    // large, as a single user is loaded.
    const struct {
        const char* list;
        int count;
        const int* entries;
        int want;
    } lists[] = {{"MultiList", Records().in_groups[0].multi_count, Records().in_groups[0].multi_list, 0},
                 {"UserList", Records().local_kvm.user_count, Records().local_kvm.user_list, 0},
                 {"GroupList", Records().users[0].group_count, Records().users[0].group_list, 0},
                 {"KVMList", Records().users[0].kvm_count, Records().users[0].kvm_list, 1}};  // the own desk is never listed
    for (const auto& l : lists) {
        SCOPED_TRACE(l.list);
        ASSERT_EQ(l.count, 1);
        EXPECT_EQ(l.entries[0], l.want);
    }

    // The page as the login makes it: a double press on each thumbnail.
    Records().local_kvm.group_count = 1;
    Records().local_kvm.group_list[0] = 0;
    Records().local_kvm.group_pos = 0;
    ConsoleState().sel_group = 0;
    ConsoleState().sel_signal_start = 0;
    // The group has two items, so the presses on thumbnails 2 to 7 hit positions with nothing
    // behind them.
    for (int i = 0; i < 8; ++i) {
        // A double press that connects closes the OSD, so the page is opened again for each
        // thumbnail.
        ConsoleState().ui_mode = 0;
        ConsoleState().kvm_osd_mode = 2;
        Event(Records().jpeg_info[i].rect.s32X + 50, 50, 4);
    }
    EXPECT_EQ(ConsoleState().sel_multi, 0);  // the second thumbnail: the one loaded multi-window source
    EXPECT_EQ(Records().local_kvm.target[0][0], "10.77.0.50-0");
}

// A push accepted by a double press on its thumbnail shows in the own cell
// (here the second of two): a drop on the other cell keeps it, a drop on the
// own cell ends it.
TEST_F(Clicks, AnAcceptedPushEndsOnlyWithASwitchOfItsOwnCell) {
    SetGrid({"127.0.0.3", "10.77.0.2"}, 1);
    Records().local_kvm.kvm_id = 1;
    Records().in_signal_num = 4;
    // Distinct ids let the target checks below tell the pushed source 3 from the dropped source 2.
    for (int i = 0; i < Records().in_signal_num; ++i) Records().in_signals[i].id = "127.0.0.5" + std::to_string(i) + "-0";
    // The two cells do not overlap (x 100 to 352 and 400 to 652), so a point 10 pixels inside one
    // belongs to that cell alone.
    OsdLayout().kvm_rect[0] = {100, 800, 252, 164};
    OsdLayout().kvm_rect[1] = {400, 800, 252, 164};
    Peer pusher("127.0.0.21", KVM_PORT);
    const struct {
        const char* what;
        int cell;
        int push_user_after;
    } cases[] = {{"drop on the other cell", 0, 4}, {"drop on the own cell", 1, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConsoleState().ui_mode = 3;
        Records().push_num = 1;
        Records().push_list[0].source = 3;
        Records().push_list[0].from_ip = "127.0.0.21";
        Records().push_list[0].from_user = 4;
        Records().push_list[0].from_kvm = 0;
        Records().push_list[0].flags = 1;
        // The first case ends with push_user still 4. Without this reset the second would pass its
        // check even if the push were not accepted.
        Records().local_kvm.push_user = -1;
        // Pointer x runs on across the desk's screens, so the second cell starts at 1920.
        Event(1920 + Records().jpeg_info[0].rect.s32X + 50, 50, 4);  // on the own (second) screen
        EXPECT_EQ(pusher.Recv(), "PUSH:ACCEPT,1,3");
        ASSERT_EQ(Records().local_kvm.push_user, 4);
        EXPECT_EQ(Records().local_kvm.push_col, 1);
        EXPECT_EQ(Records().local_kvm.push_row, 0);
        // Targets are indexed by row, then column: the push fills the own cell, column 1 of row 0.
        EXPECT_EQ(Records().local_kvm.target[0][1], Records().in_signals[3].id);

        ConsoleState().ui_mode = 0;
        ConsoleState().sel_input = 2;
        PointerState().mouse_x = OsdLayout().kvm_rect[c.cell].s32X + 10;
        PointerState().mouse_y = OsdLayout().kvm_rect[c.cell].s32Y + 10;
        // The drop is called directly, so it takes its place from the pointer position and its
        // source from sel_input, both set just above.
        ASSERT_TRUE(kvm::DropOnCell(&sock));
        EXPECT_EQ(Records().local_kvm.target[0][c.cell], Records().in_signals[2].id);
        EXPECT_EQ(Records().local_kvm.push_user, c.push_user_after);
    }
}

// Right and bottom edges count as inside: x 10 with width 100 reaches 110, y 10 with height 50
// reaches 60. Rectangles that share an edge therefore both contain its points.
TEST(KvmGeometry, PointInRectIncludesEdges) {
    hiRECT_S r = {10, 10, 100, 50};
    EXPECT_TRUE(PtInRect(r, 110, 60));
    EXPECT_TRUE(PtInRect(r, 10, 10));
    EXPECT_FALSE(PtInRect(r, 111, 60));
    EXPECT_FALSE(PtInRect(r, 9, 10));
}
