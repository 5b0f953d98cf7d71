// Mode 3 entry and exit on "ENTERMODE3" / "QUITMODE3", with the notices to
// the extender service and the hidsender commands as real peers receive them.
#include <gtest/gtest.h>

#include "global.h"
#include "kvm_test_util.h"
#include "udpsocket.h"

using kvmtest::Peer;
using kvmtest::SetGrid;
using kvmtest::Text;

namespace {

// Plays a desk of two screens with both receivers as bound peers: the own node's hidsender and the
// extender service. Each test sets kvm_osd_mode and ui_mode itself where the entry path depends on
// them, 0 and -1 standing for a slave without its OSD.
struct Mode3 : ::testing::Test {
    UDPSocket sock;
    Peer hid{"10.77.0.2", HIDSENDER_PORT};  // the own node's hidsender (real_master)
    Peer service{"127.0.0.5", 51235};       // the external extender service
    void SetUp() override {
        ASSERT_GE(sock.CreateUDPServer(KVM_PORT, false, true), 0);
        SetGrid({"10.77.0.2", "127.0.0.3"});
        Records().local_kvm.target[0][0] = "127.0.0.4-0";
        Records().local_kvm.target[0][1] = "0.0.0.0";
        ConsoleState().real_master = "10.77.0.2";
        Extender().gEnableSdvoe = true;
        Extender().ast_server_ip = "127.0.0.5";
        ConsoleState().lock_state = 0;
    }
    // Sends the text as if it came from the own node's address.
    void Dispatch(const std::string& t) { kvm::ConsoleDispatch(&sock, Text(t, ConsoleState().local_ip.get())); }
};

// Entering from kvm_osd_mode 0 raises the overlay, so hidsender gets OSDSTART and the service a
// list of the desk's nodes. direct_mode3 records that there was no page before, which the exit
// depends on.
TEST_F(Mode3, SlaveEntryTakesInputAndTellsTheExtenderService) {
    ConsoleState().kvm_osd_mode = 0;
    ConsoleState().ui_mode = -1;
    Dispatch("ENTERMODE3");
    EXPECT_EQ(ConsoleState().ui_mode, 3);
    EXPECT_EQ(ConsoleState().direct_mode3, 1);
    EXPECT_EQ(ConsoleState().last_ui_mode, -1);
    EXPECT_EQ(ConsoleState().kvm_osd_mode.load(), 1);
    EXPECT_EQ(hid.Recv(), "OSDSTART");
    EXPECT_EQ(service.Recv(), "EnterOSD,10.77.0.2,127.0.0.3");
}

// With the OSD already up nobody needs a notice; the old page is kept in last_ui_mode and restored
// by the quit, which also clears the saved value to -1.
TEST_F(Mode3, MasterEntryReturnsToItsPage) {
    ConsoleState().kvm_osd_mode = 2;
    ConsoleState().ui_mode = 2;
    Dispatch("ENTERMODE3");
    EXPECT_EQ(ConsoleState().ui_mode, 3);
    EXPECT_EQ(ConsoleState().last_ui_mode, 2);
    EXPECT_EQ(ConsoleState().direct_mode3, 0);
    EXPECT_EQ(hid.Recv(100), "");
    EXPECT_EQ(service.Recv(100), "");
    Dispatch("QUITMODE3");
    EXPECT_EQ(ConsoleState().ui_mode, 2);
    EXPECT_EQ(ConsoleState().last_ui_mode, -1);
    EXPECT_EQ(ConsoleState().kvm_osd_mode.load(), 1);
}

TEST_F(Mode3, SlaveStaysWhilePushesPendAndLeavesTheOsdAfter) {
    ConsoleState().kvm_osd_mode = 0;
    ConsoleState().ui_mode = -1;
    ConsoleState().mouse_here = 2;
    ConsoleState().sel_user = -1;
    Dispatch("ENTERMODE3");
    // Takes the entry notices off both queues so that the reads at the end see only those of the
    // exit.
    hid.All(100);
    service.All(100);
    // The number after the colon becomes push_num. While it is 2 the page stays; the later quit
    // with 0 lets the slave go.
    Dispatch("QUITMODE3:2");
    EXPECT_EQ(Records().push_num, 2);
    EXPECT_EQ(ConsoleState().ui_mode, 3);
    Dispatch("QUITMODE3:0");
    EXPECT_EQ(ConsoleState().ui_mode, -1);
    EXPECT_EQ(ConsoleState().kvm_osd_mode.load(), 0);
    EXPECT_EQ(ConsoleState().direct_mode3, 0);
    EXPECT_EQ(ConsoleState().mouse_here, 1);
    EXPECT_EQ(Records().jpeg_info[3].signal, -1);
    EXPECT_EQ(Records().jpeg_info[3].wait_frames, 1);
    EXPECT_EQ(hid.Recv(), "OSDQUIT");
    // Connect pairs each node with its current target, and an empty screen appears as 0.0.0.0.
    EXPECT_EQ(service.Recv(), "Connect,10.77.0.2|127.0.0.4-0,127.0.0.3|0.0.0.0");
}

// An open request (apply_user) or call (call_user) holds the page just as pending pushes do. The
// second quit finds the request gone and clears apply_type, while the call alone still keeps mode
// 3.
TEST_F(Mode3, PendingRequestOrCallKeepsThePage) {
    ConsoleState().kvm_osd_mode = 2;
    ConsoleState().ui_mode = 0;
    Dispatch("ENTERMODE3");
    Records().local_kvm.apply_user = 1;
    Records().local_kvm.apply_ip = "127.0.0.7";
    Records().local_kvm.apply_source = 0;
    ConsoleState().apply_type = 3;
    Dispatch("QUITMODE3");
    EXPECT_EQ(ConsoleState().ui_mode, 3);
    EXPECT_EQ(ConsoleState().apply_type, 3);
    Records().local_kvm.apply_user = -1;
    Records().local_kvm.call_user = 2;
    Records().local_kvm.call_ip = "127.0.0.8";
    ConsoleState().call_type = 1;
    Dispatch("QUITMODE3");
    EXPECT_EQ(ConsoleState().ui_mode, 3);
    EXPECT_EQ(ConsoleState().apply_type, 0);
    EXPECT_EQ(ConsoleState().call_type, 1);
}

TEST_F(Mode3, QuitOutsideMode3ChangesNothing) {
    ConsoleState().ui_mode = 2;
    Records().push_num = 1;
    // Outside mode 3 even the count is ignored, so push_num stays 1 instead of becoming 5.
    Dispatch("QUITMODE3:5");
    EXPECT_EQ(ConsoleState().ui_mode, 2);
    EXPECT_EQ(Records().push_num, 1);
}

// The first entry already set kvm_osd_mode to 1, so the second takes the master path and saves
// page 3 as the one to return to. The first quit undoes that and clears reset_mode3; the second
// leaves the OSD.
TEST_F(Mode3, SlaveEnteredTwiceNeedsTwoEnds) {
    ConsoleState().kvm_osd_mode = 0;
    ConsoleState().ui_mode = -1;
    Dispatch("ENTERMODE3");
    Dispatch("ENTERMODE3");  // overlay requested now: master again
    EXPECT_EQ(ConsoleState().reset_mode3, 1);
    EXPECT_EQ(ConsoleState().last_ui_mode, 3);
    Dispatch("QUITMODE3");
    EXPECT_EQ(ConsoleState().ui_mode, 3);
    EXPECT_EQ(ConsoleState().reset_mode3, 0);
    Dispatch("QUITMODE3");
    EXPECT_EQ(ConsoleState().ui_mode, -1);
    EXPECT_EQ(ConsoleState().kvm_osd_mode.load(), 0);
}

TEST_F(Mode3, PushCountOfAQuitStaysWithinThePushList) {
    ConsoleState().kvm_osd_mode = 2;
    ConsoleState().ui_mode = 3;
    Dispatch("QUITMODE3:-3");
    EXPECT_EQ(Records().push_num, 0);
    // Set again because the quit before, with its count cut to 0, may leave the page, and outside
    // mode 3 the next count would be ignored.
    ConsoleState().ui_mode = 3;
    Dispatch("QUITMODE3:99");
    EXPECT_EQ(Records().push_num, KVM_MAX_PUSH);
}

// Uncut, the notice would be 9 characters of "EnterOSD,", 9 of the first address and two more
// addresses of 120 with two commas: 260 in all.
TEST_F(Mode3, NoticeIsCutAt199Characters) {
    std::string longip(120, '1');
    SetGrid({"10.77.0.2", longip, longip});
    ConsoleState().kvm_osd_mode = 0;
    ConsoleState().ui_mode = -1;
    Dispatch("ENTERMODE3");
    std::string got = service.Recv();
    EXPECT_EQ(got.size(), 199u);
    EXPECT_EQ(got.rfind("EnterOSD,10.77.0.2,", 0), 0u);
}

}  // namespace
