// Entry into KVM mode: the user's rights, the OSD selections put back in
// range, the console tiles and the wall layout.
#include <gtest/gtest.h>

#include "hi35xx_comm_fun.h"
#include "input_sim.h"
#include "kvm_test_util.h"
#include "udpsocket.h"

namespace {

struct Start : ::testing::Test {
    UDPSocket sock;
    void SetUp() override {
        kvmtest::SetGrid({"10.77.0.2"});
        Records().user_num = 1;
        ConsoleState().sel_user = 0;
        Records().users[0].level = 4;
    }
    void Walls(int n) {
        Records().panel_num = n;
        Records().users[0].panel_count = n;
        for (int i = 0; i < n; ++i) {
            Records().users[0].panel_list[i] = i;
            // 14 is 2 + 4 + 8, the three rights bits that ViewsNotAllowedByTheRightsAreDropped
            // tries one by one, so no view is lost for want of rights unless a case lowers this.
            Records().users[0].panel_mode[i] = 14;
        }
    }
};

TEST_F(Start, WideWallOnOneTileRow) {
    Walls(1);
    Records().panels[0].width = 3840;
    Records().panels[0].height = 1080;
    Records().panels[0].columns = 2;
    Records().panels[0].rows = 1;
    StartKVMMode(&sock);
    EXPECT_EQ(OsdLayout().kvm_rect[0], (hiRECT_S{850, 916, 216, 140}));
    // The tile keeps the wall's shape up to rounding: 1416 / 398 and 3840 / 1080 are both about
    // 3.56. It is centred on x = 960, as 252 + 1416 / 2 shows.
    EXPECT_EQ(Records().panels[0].osd_rect, (hiRECT_S{252, 322, 1416, 398}));
    EXPECT_EQ(Records().panels[0].scene_rows, 11);
    EXPECT_EQ(OsdLayout().kvm_h, 168);
    EXPECT_EQ(ConsoleState().kvm_osd_mode.load(), 1);
    EXPECT_EQ(ConsoleState().update_ui, 1);
    EXPECT_EQ(Records().local_kvm.level, 4);
}

TEST_F(Start, DefaultDockLayoutOfAGridWall) {
    Walls(1);
    Records().panels[0].width = 3840;
    Records().panels[0].height = 2160;
    Records().panels[0].columns = 2;
    Records().panels[0].rows = 2;
    StartKVMMode(&sock);
    ASSERT_EQ(Records().panels[0].dock_pos_count, 4);
    EXPECT_EQ(Records().panels[0].dock_count, 1);
    // Each position is one cell of the 2 x 2 wall, 3840 / 2 by 2160 / 2, and the positions run row
    // by row from the top left.
    hiRECT_S want[] = {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}, {0, 1080, 1920, 1080}, {1920, 1080, 1920, 1080}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Records().panels[0].dock_pos[i], want[i]) << i;
        EXPECT_EQ(Records().panels[0].dock_of_pos[i], 1);
    }
}

TEST_F(Start, ViewsNotAllowedByTheRightsAreDropped) {
    Walls(1);
    // Each selection needs its own bit of the rights: 0 needs 2, 1 needs 4 and 100 needs 8. For
    // example, rights 10 are 8 + 2 and lack the 4, so selection 1 falls back to -1.
    struct {
        int dock_sel, rights, after;
    } cases[] = {{100, 6, -1}, {100, 8, 100}, {0, 12, -1}, {0, 2, 0}, {1, 10, -1}, {1, 4, 1}};
    for (auto& c : cases) {
        // Set again on every round, because a dropped selection stays at -1 in the record.
        Records().panels[0].dock_sel = c.dock_sel;
        Records().users[0].panel_mode[0] = c.rights;
        StartKVMMode(&sock);
        EXPECT_EQ(Records().panels[0].rights, c.rights);
        EXPECT_EQ(Records().panels[0].dock_sel, c.after) << c.dock_sel << " " << c.rights;
    }
}

TEST_F(Start, SelectionsBackInRange) {
    Walls(3);
    Records().local_kvm.panel_pos = 5;
    Records().in_group_num = 1;
    // A group exists, but this user may see none, so both group selections must end at -1 and not
    // at 0.
    Records().users[0].group_count = 0;
    ConsoleState().sel_signal = 7;
    Records().kvm_num = 6;
    Records().users[0].kvm_count = 6;
    for (int i = 0; i < 6; ++i) Records().users[0].kvm_list[i] = i;
    ConsoleState().sel_kvm_start = 8;
    // State 2 is cleared together with its timer on entry, while state 3, the one HangupAll ends
    // with HANGUP, has to survive it.
    Records().kvms[2].call_state = 2;
    Records().kvms[2].call_timer = 50;
    Records().kvms[3].call_state = 3;
    StartKVMMode(&sock);
    EXPECT_EQ(Records().local_kvm.group_pos, -1);
    EXPECT_EQ(ConsoleState().sel_group, -1);
    EXPECT_EQ(ConsoleState().sel_signal, 7);
    EXPECT_EQ(Records().local_kvm.panel_pos, 0);
    EXPECT_EQ(ConsoleState().sel_panel, 0);
    EXPECT_EQ(ConsoleState().sel_kvm_start, 0);
    EXPECT_EQ(ConsoleState().sel_kvm, 0);
    EXPECT_EQ(Records().kvms[2].call_state, 0);
    EXPECT_EQ(Records().kvms[2].call_timer, 0);
    EXPECT_EQ(Records().kvms[3].call_state, 3);
}

TEST_F(Start, ZeroSizeWallsRemovedAndWallsPageLeft) {
    Walls(3);
    Records().panels[1].width = 0;
    // The address marks the third wall, so finding it at index 1 shows that the list closed up
    // over the removed entry.
    Records().panels[2].ip = "127.0.0.8";
    StartKVMMode(&sock);
    EXPECT_EQ(Records().panel_num, 2);
    EXPECT_EQ(Records().panels[1].ip, "127.0.0.8");
    Records().panels[0].height = 0;
    Records().panels[1].height = 0;
    ConsoleState().ui_mode = 1;
    StartKVMMode(&sock);
    EXPECT_EQ(Records().panel_num, 0);
    EXPECT_EQ(ConsoleState().ui_mode, 1);  // the page is chosen before the walls are checked
    // This entry starts with no walls left, so page 1 gives way to page 2 and the wall selection
    // is cleared.
    StartKVMMode(&sock);
    EXPECT_EQ(ConsoleState().ui_mode, 2);
    EXPECT_EQ(ConsoleState().sel_item, 2);
    EXPECT_EQ(ConsoleState().sel_panel, -1);
}

TEST_F(Start, MarkLevelFollowsTheAcceptedPush) {
    // With the user's own mark off, the level can come only from the push. Setting push_user to -1
    // takes it back to 0 although push_flags is still 2.
    Records().users[0].mark = false;
    Records().local_kvm.push_user = 2;
    Records().local_kvm.push_flags = 2;
    StartKVMMode(&sock);
    EXPECT_EQ(Records().local_kvm.mark_level, 4);
    Records().local_kvm.push_user = -1;
    StartKVMMode(&sock);
    EXPECT_EQ(Records().local_kvm.mark_level, 0);
}

TEST_F(Start, NobodyLoggedInOnlyRequestsTheOsd) {
    ConsoleState().sel_user = -1;
    // 9 differs from the user's level 4, so a copied level would show.
    Records().local_kvm.level = 9;
    StartKVMMode(&sock);
    EXPECT_EQ(Records().local_kvm.level, 9);
    EXPECT_EQ(ConsoleState().kvm_osd_mode.load(), 1);
}

}  // namespace

// The console finds the keyboard plugged into its own board (the board's
// device list, not the machine's) and asks its hidsender and itself for the
// login box at once.
TEST_F(Start, LoginModeFindsTheBoardsOwnKeyboard) {
    board::SimInput keyboard(3, "sim keyboard", "sysrq kbd leds", board::kInputKey | board::kInputLed);
    // Bound before EnterLoginMode runs, since a datagram sent to a port nobody has bound is lost.
    kvmtest::Peer hidsender("10.77.0.2", HIDSENDER_PORT);
    ASSERT_TRUE(hidsender.ok());
    // Cleared first, so that a true value afterwards can only come from the keyboard search.
    Records().local_kvm.has_input = false;
    UDPSocket console;
    ASSERT_GE(console.CreateUDPServer(0, false, false), 0);
    EXPECT_EQ(EnterLoginMode(&console), 1);
    EXPECT_TRUE(Records().local_kvm.has_input);
    EXPECT_EQ(hidsender.Recv(2000), "MTO:0,0");
    EXPECT_EQ(hidsender.Recv(2000), "OSDSTART");
}
