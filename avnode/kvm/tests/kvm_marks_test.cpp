// The mark bar on the source page: hit regions, state changes and the mark
// commands as the source node's mark port receives them.
#include <gtest/gtest.h>

#include "kvm_test_util.h"
#include "udpsocket.h"

using kvmtest::Peer;
using kvmtest::SetGrid;
using Texts = std::vector<std::string>;

namespace {

// Screen height; the bar hangs at the bottom left, so the tests give its lines as distances from
// H.
constexpr int H = 1080;

struct Marks : ::testing::Test {
    UDPSocket sock;
    Peer source{"127.0.0.4", 12346};
    void SetUp() override {
        ASSERT_GE(sock.CreateUDPServer(KVM_PORT, false, true), 0);
        SetGrid({"10.77.0.2"});
        Records().local_kvm.target[0][0] = "127.0.0.4-0";
        Records().local_kvm.mark_level = 5;
        ConsoleState().ui_mode = 0;
    }
    // Puts the pointer at (x, y) and returns whether MarkPress took the press as its own.
    bool Press(int x, int y) {
        PointerState().mouse_x = x;
        PointerState().mouse_y = y;
        return kvm::MarkPress(&sock);
    }
    // Opens the bar and drains the StartMark it causes, so that later reads see only the commands
    // of the test. A failed ASSERT here leaves Open, not the calling test.
    void Open() {
        ASSERT_TRUE(Press(0, H - 1));
        source.All(100);
    }
};

TEST_F(Marks, NoMarkingWithoutLevelOrSource) {
    Records().local_kvm.mark_level = 0;
    EXPECT_FALSE(Press(0, H - 1));
    Records().local_kvm.mark_level = 5;
    Records().local_kvm.target[0][0] = "0.0.0.0";
    EXPECT_FALSE(Press(0, H - 1));
    EXPECT_EQ(Records().local_kvm.mark_state, 0);
    EXPECT_EQ(source.Recv(100), "");
}

// The button covers x up to 31 and y from H - 31 (1049) down; one pixel further right or up
// misses. The second number of StartMark is 5 with mark_on false and 0 with it true.
TEST_F(Marks, OpenButtonBoundsAndStartForms) {
    EXPECT_FALSE(Press(32, H - 31));
    EXPECT_FALSE(Press(31, H - 32));
    EXPECT_TRUE(Press(31, H - 31));
    EXPECT_EQ(Records().local_kvm.mark_state, 1);
    EXPECT_EQ(source.Recv(), "{StartMark;5,5}");
    Records().local_kvm.mark_state = 0;
    Records().local_kvm.mark_on = true;
    EXPECT_TRUE(Press(31, H - 31));
    EXPECT_EQ(source.Recv(), "{StartMark;5,0}");
}

// Rows are 32 lines high: the bottom lines of rows 0 and 4 are H - 225 and H - 97, 128 lines
// apart. The left column sets the width and the right one the colour, each leaving the other value
// alone, so the third case still has width 14 from the second.
TEST_F(Marks, BarItems) {
    Open();
    struct {
        int x, y, width, colour;
    } cases[] = {
        {1, H - 255, 2, 0xFF0000},     // row 0 left
        {31, H - 97, 14, 0xFF0000},    // row 4 left, bottom line of the row
        {33, H - 225, 14, 0x000000},   // row 0 right, bottom line
        {63, H - 1, 14, 0xFF00FF},     // row 7 right
    };
    for (auto& c : cases) {
        EXPECT_TRUE(Press(c.x, c.y));
        EXPECT_EQ(Records().local_kvm.mark_width, c.width) << c.x << "," << c.y;
        EXPECT_EQ(Records().local_kvm.mark_color, c.colour) << c.x << "," << c.y;
        EXPECT_EQ(Records().local_kvm.mark_state, 1);
    }
    // Picking an item is local; width and colour reach the source later, inside StartPt.
    EXPECT_EQ(source.Recv(100), "");
    EXPECT_EQ(Records().local_kvm.mark_width_index, 4);
    EXPECT_EQ(Records().local_kvm.mark_color_index, 7);
}

TEST_F(Marks, ClearSwitchAndEnd) {
    Open();
    Press(10, H - 80);  // row 5
    EXPECT_EQ(source.Recv(), "{ClearMark;5}");
    Press(10, H - 50);  // row 6 twice
    Press(10, H - 50);
    // Each press on row 6 flips mark_on and reports the new value, so two presses end where they
    // began.
    EXPECT_EQ(source.All(), (Texts{"{StartMark;5,0}", "{StartMark;5,5}"}));
    EXPECT_FALSE(Records().local_kvm.mark_on);
    Records().local_kvm.mark_on = true;
    Records().local_kvm.frame_tool = true;
    Press(10, H - 10);  // row 7
    EXPECT_EQ(source.All(), (Texts{"{ClearMark;5}", "{EndMark;5}"}));
    EXPECT_EQ(Records().local_kvm.mark_state, 0);
    EXPECT_FALSE(Records().local_kvm.mark_on);
    EXPECT_FALSE(Records().local_kvm.frame_tool);
}

TEST_F(Marks, CloseStripSendsNothing) {
    Open();
    Records().local_kvm.frame_tool = true;
    // H - 262 lies above row 0, whose bottom line is H - 225. The press is taken and closes the
    // bar, but unlike row 7 it sends neither ClearMark nor EndMark.
    EXPECT_TRUE(Press(10, H - 262));
    EXPECT_EQ(Records().local_kvm.mark_state, 0);
    EXPECT_FALSE(Records().local_kvm.frame_tool);
    EXPECT_EQ(source.Recv(100), "");
}

TEST_F(Marks, StrokesAndRectangles) {
    Open();
    EXPECT_TRUE(Press(101, 51));
    // The command carries 100,50 for a press at 101,51, then width 6 and 16711680, which is
    // 0xFF0000 in decimal. The stored frame point is the pointer plus 8 each way: 109,59.
    EXPECT_EQ(source.Recv(), "{StartPt;5;100,50,6,16711680}");
    EXPECT_EQ(Records().local_kvm.mark_state, 2);
    EXPECT_EQ(Records().local_kvm.frame_x, 109);
    EXPECT_EQ(Records().local_kvm.frame_y, 59);
    EXPECT_FALSE(Press(300, 300));  // stroke in progress: not a bar press
    kvm::MarkStrokeEnd(&sock);      // free-hand: nothing at the end
    EXPECT_EQ(Records().local_kvm.mark_state, 1);
    EXPECT_EQ(source.Recv(100), "");

    // Columns 0 and 32 inside a row start a stroke instead of an item.
    EXPECT_TRUE(Press(0, H - 200));
    EXPECT_EQ(Records().local_kvm.mark_state, 2);
    kvm::MarkStrokeEnd(&sock);
    EXPECT_TRUE(Press(32, H - 200));
    EXPECT_EQ(Records().local_kvm.mark_state, 2);
    kvm::MarkStrokeEnd(&sock);
    source.All(100);

    Records().local_kvm.frame_tool = true;
    Press(100, 100);
    source.All(100);
    PointerState().mouse_x = 50;
    PointerState().mouse_y = 300;
    kvm::MarkStrokeEnd(&sock);
    // The press stored 108,108 and the release at 50,300 gives 58,308. The rectangle is sent as
    // its smaller corner and its size, 58,108 and 50 x 200, so dragging to the left works too.
    EXPECT_EQ(source.Recv(), "{ToFrame;5;58,108,50,200}");
    EXPECT_EQ(Records().local_kvm.mark_state, 1);
}

TEST_F(Marks, TargetWithoutChannelIsUsedWhole) {
    Peer plain{"127.0.0.6", 12346};
    Records().local_kvm.target[0][0] = "127.0.0.6";
    Open();
    EXPECT_EQ(plain.Recv(), "{StartMark;5,5}");
}

TEST_F(Marks, LevelFromTheUsersRight) {
    Records().user_num = 2;
    Records().users[1].level = 7;
    Records().users[1].mark = true;
    ConsoleState().sel_user = 1;
    kvm::MarkLevelFromUser();
    EXPECT_EQ(Records().local_kvm.mark_level, 7);
    Records().users[1].mark = false;
    kvm::MarkLevelFromUser();
    EXPECT_EQ(Records().local_kvm.mark_level, 0);
    ConsoleState().sel_user = -1;
    // The right is given back so that the 0 below can only come from having no selected user.
    Records().users[1].mark = true;
    kvm::MarkLevelFromUser();
    EXPECT_EQ(Records().local_kvm.mark_level, 0);
}

}  // namespace
