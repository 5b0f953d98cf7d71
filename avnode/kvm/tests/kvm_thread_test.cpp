// The console thread's start-up and dispatch, and the peer messages, with
// real UDP: the own screen is the sandbox's eth0 (10.77.0.2), the other
// screens of the desk are loop-back addresses with peers bound on them.
#include <gtest/gtest.h>

#include <thread>

#include "display_console.h"
#include "global.h"
#include "kvm_test_util.h"
#include "proc_view.h"
#include "singleton.h"
#include "slow_machine.h"
#include "software_config.h"
#include "udpsocket.h"

using kvmtest::Peer;
using kvmtest::SetGrid;
using kvmtest::Text;

namespace {

const char* const kOwn = "10.77.0.2";

int osd_threads = 0;
// Runs in place of the OSD key thread: it counts the start and returns without doing any of that
// thread's set-up. OsdStartOpensThePageAndTellsTheOtherScreens relies on this when it sends its
// second request.
void* CountingKeyThread(void*) {
    ++osd_threads;
    return nullptr;
}

// Holds the console's port itself and runs no console thread. A case hands texts straight to
// ConsoleDispatch, or calls a message function with the same socket, then checks the records, the
// peers bound on the other screens' addresses, and whatever came back to this port.
struct Console : ::testing::Test {
    UDPSocket sock;
    void SetUp() override {
        kvm::osd_key_thread = CountingKeyThread;  // no OSD key thread in these cases
        osd_threads = 0;
        ASSERT_GE(sock.CreateUDPServer(KVM_PORT, false, true), 0);
        // Own() reads until nothing more comes, so the wait for a datagram has to be bounded.
        sock.SetTimeOut(0, 300000);
    }
    // What arrived at the console's own port.
    std::vector<std::string> Own() {
        std::vector<std::string> v;
        char buf[4096];
        // A result of 0 or below ends the loop, which covers the timeout and an empty datagram
        // alike. Reading also removes the texts, so a later call returns only what arrived since.
        for (int n; (n = sock.RecvFrom(buf, sizeof buf)) > 0;) v.emplace_back(buf, n);
        return v;
    }
    // The sender is only claimed in the Datagram and nothing crosses the network on the way in.
    // Text() keeps the bytes in one static string, so a datagram is valid only until the next
    // call.
    void Dispatch(const std::string& t, const std::string& from = "127.0.0.9", int port = 5000) {
        kvm::ConsoleDispatch(&sock, Text(t, from, port));
    }
};

using Texts = std::vector<std::string>;
// The order counts, because the cases compare whole lists against it.
const Texts kQuits = {"PREVIEWQUIT", "OSDQUIT", "KVMQUIT"};

}  // namespace

TEST(KvmThread, OtherOutputSizeEndsAtOnce) {
    Pipeline().gVoSize = {1280, 720};
    testing::internal::CaptureStdout();
    // Called on the test's own thread, which works only because the function returns before it
    // starts serving.
    recvHotKey(nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("---return recvHotKey---"), std::string::npos);
    UDPSocket probe;
    EXPECT_GE(probe.CreateUDPServer(KVM_PORT, false, false), 0);  // nothing was bound
}

TEST(KvmThread, StartUpReleasesTheDeskAndServesUntilStopped) {
    Singleton<SoftwareConfig>::getInstance()->SetConfig(SoftwareConfig::kEth0Ip, kOwn);
    // The desk is two screens side by side with users 0 and 1, and one source node at 127.0.0.5.
    // The expected disconnect texts below follow from these numbers.
    kvmtest::WriteKvmTxt({"Local{", "Scale=1x2", std::string("NodeIP=0,0,") + kOwn, "NodeIP=0,1,127.0.0.2",
                          "UserList=0,1", "}", "InNodes{", "127.0.0.5-1,rtsp://a,rtsp://b,239.1.1.1:5000", "}",
                          "KVM{", "Scale=1x2", std::string("NodeIP=0,0,") + kOwn, "NodeIP=0,1,127.0.0.2", "}",
                          "User{", "Name=a", "}", "User{", "Name=b", "}"});
    // The peers are bound before the thread starts, so that its start-up messages wait in their
    // queues until they are read.
    Peer own_hid(kOwn, HIDSENDER_PORT), other_osd("127.0.0.2", KVM_OSD_PORT),
        bridge("127.0.0.5", HIDBRIDGE_PORT), pelox_other("127.0.0.2", PELOX_PORT);
    Peer other_con("127.0.0.2", KVM_PORT);
    ASSERT_TRUE(own_hid.ok() && other_con.ok() && bridge.ok());
    SharedDisplay().kvm_hold = false;
    ConsoleState().enter_osd_finish = 0;  // keep the OSD key thread out of this test
    std::thread t(recvHotKey, nullptr);

    // The long gap covers the start-up itself, as the first text may take a while to come.
    Texts hid = own_hid.All(3000);
    ASSERT_GE(hid.size(), 3u);
    // Only the first three texts are compared, so further ones behind them do not fail the case.
    EXPECT_EQ(Texts(hid.begin(), hid.begin() + 3), kQuits);
    Texts con = other_con.All(300);
    ASSERT_GE(con.size(), 2u);
    EXPECT_EQ(con[0], "QUITMODE3");
    EXPECT_EQ(con[1], "LockState=1,-1");
    EXPECT_EQ(other_osd.Recv(), "ESC");
    // One disconnect for each pair of screen and user, 2 x 2 = 4, with the user number behind the
    // dash.
    EXPECT_EQ(bridge.All(), (Texts{"disconnect|10.77.0.2-0|0", "disconnect|10.77.0.2-1|0",
                                   "disconnect|127.0.0.2-0|0", "disconnect|127.0.0.2-1|0"}));
    Texts pel = pelox_other.All();
    ASSERT_FALSE(pel.empty());
    EXPECT_NE(pel[0].find("\"mcast_enable\":0"), std::string::npos);
    // The lock state and user here are the pair the other screen was sent as LockState=1,-1.
    EXPECT_EQ(ConsoleState().lock_state, 1);
    EXPECT_EQ(ConsoleState().sel_user, -1);
    EXPECT_EQ(ConsoleState().real_master, kOwn);
    EXPECT_EQ(OsdLayout().login_rect.s32X, 800);
    EXPECT_EQ(OsdLayout().login_rect.s32Y, 446);
    EXPECT_EQ(Records().push_list[5].rect.s32Y, 16 + 800);
    EXPECT_EQ(Records().push_list[5].rect.u32Width, 460u);
    EXPECT_EQ(Records().local_kvm.apply_rect.s32X, 1920 - 20 - 220);
    EXPECT_EQ(Records().local_kvm.call_rect.s32Y, 272);

    // Serving: a crossing towards the other screen.
    Peer me("127.0.0.2", 0);  // the hidsender of the other screen
    me.SendTo("127.0.0.1", KVM_PORT, "TO:127.0.0.2,5,5");
    // Served once the operator announcement is done (up to 5 s of device probing).
    EXPECT_EQ(other_con.Recv(10000), "MOUSEIN");
    // The destination is told twice, and Recv above has already taken the first copy.
    EXPECT_EQ(other_con.All(500), Texts{"MOUSEIN"});
    // Stopped: the next datagram ends the thread.
    SharedDisplay().is_finishthd = 1;
    me.SendTo("127.0.0.1", KVM_PORT, "x");
    t.join();
    // And its own link-answer reader (detached) at its next datagram: left
    // on its port, it would take the answers meant for a later case's one.
    EXPECT_TRUE(nodetest::WaitFor(
        [&] {
            // Sent anew on every try. A detached thread cannot be joined, so its end shows only
            // when its name is gone from the process.
            me.SendTo("127.0.0.1", KVM_RIGHT_PORT, "x");
            return !nodetest::ThreadNamed("recvRight");
        },
        3000));
}

TEST(KvmThread, EmptyGridEndsWithoutServing) {
    SharedDisplay().kvm_hold = false;
    kvmtest::WriteKvmTxt({"Local{", "Scale=1x1", "NodeIP=0,0,10.77.0.2", "}"});  // no desks
    // Like the size case, this runs on the test's own thread and would hang if the console began
    // to serve.
    recvHotKey(nullptr);
    UDPSocket probe;
    EXPECT_GE(probe.CreateUDPServer(KVM_PORT, false, false), 0);
}

TEST_F(Console, OsdStartRefusedSendsQuitsToTheAskingHidsender) {
    SetGrid({kOwn, "127.0.0.2", "127.0.0.7"});  // the asking hidsender's screen is one of the desk's
    Records().kvm_num = 0;
    Peer asker("127.0.0.7", HIDSENDER_PORT), own_hid(kOwn, HIDSENDER_PORT);
    // A refusal sends the three quit texts to the asker's hidsender port, yet the asker is still
    // recorded as real_master.
    Dispatch("OSDSTART", "127.0.0.7");
    EXPECT_EQ(asker.All(), kQuits);
    EXPECT_EQ(ConsoleState().real_master, "127.0.0.7");
    // From the node itself: the own address is recorded.
    Dispatch("KVMSTART", "127.0.0.1");
    EXPECT_EQ(ConsoleState().real_master, kOwn);
    EXPECT_EQ(own_hid.All(), kQuits);
    EXPECT_EQ(ConsoleState().ui_mode, 0);
    EXPECT_EQ(ConsoleState().enter_osd_finish, 1);
}

TEST_F(Console, OsdStartWhileKvmModeOnlyRecordsTheMaster) {
    SetGrid({kOwn, "127.0.0.2", "127.0.0.7", "127.0.0.8"});
    Records().kvm_num = 1;
    // With the mode at 2 a start request changes the master and nothing else: no quit texts go to
    // the asker and no ENTERMODE3 to the other screens.
    ConsoleState().kvm_osd_mode = 2;
    Peer asker("127.0.0.7", HIDSENDER_PORT), other("127.0.0.2", KVM_PORT);
    Dispatch("OSDSTART", "127.0.0.7");
    EXPECT_EQ(ConsoleState().real_master, "127.0.0.7");
    EXPECT_TRUE(asker.All().empty());
    EXPECT_TRUE(other.All().empty());
    // The leading blank is enough to make the text unknown, unlike ACK:, which is found behind
    // other characters too.
    Dispatch(" OSDSTART", "127.0.0.8");  // whole-text comparison
    EXPECT_EQ(ConsoleState().real_master, "127.0.0.7");
}

TEST_F(Console, OsdStartOpensThePageAndTellsTheOtherScreens) {
    // The own address sits in the second cell, so leaving it out cannot depend on its being first.
    SetGrid({"127.0.0.2", kOwn, "127.0.0.3", "127.0.0.7"}, 1);
    Records().kvm_num = 1;
    Records().in_group_num = 0;
    Records().panel_num = 1;
    // The asking hidsender's screen (127.0.0.7) is one of the desk's too.
    Peer a("127.0.0.2", KVM_PORT), b("127.0.0.3", KVM_PORT), asker("127.0.0.7", KVM_PORT);
    Dispatch("PREVIEWSTART", "127.0.0.7");
    EXPECT_EQ(ConsoleState().ui_mode, 1);
    EXPECT_EQ(ConsoleState().sel_item, 1);
    EXPECT_EQ(a.All(), Texts{"ENTERMODE3"});
    EXPECT_EQ(b.All(), Texts{"ENTERMODE3"});
    EXPECT_EQ(asker.All(), Texts{"ENTERMODE3"});
    // This console opens its page directly, so it gets no ENTERMODE3 of its own, whereas
    // EnterMode3 does send one to the own port.
    EXPECT_TRUE(Own().empty());
    EXPECT_EQ(osd_threads, 1);
    Dispatch("OSDSTART", "127.0.0.7");  // the key thread has not set up yet
    EXPECT_EQ(osd_threads, 1);
}

TEST_F(Console, PageChoiceByTextAndLogin) {
    // Logged out (user -1), the global counts decide; logged in, the user's own wall and desk
    // counts do. In the fourth case a wall exists but user 0 has none and has one desk, so
    // PREVIEWSTART ends on page 2. In the last case the user has a wall but no desk, and KVMSTART
    // is refused although a desk exists.
    struct Case {
        const char* text;
        int groups, walls, kvmsn, user, user_panels, user_kvms, page;
    } cases[] = {
        {"OSDSTART", 1, 0, 0, -1, 0, 0, 0},   {"OSDSTART", 0, 0, 1, -1, 0, 0, 2},
        {"PREVIEWSTART", 0, 1, 0, -1, 0, 0, 1}, {"PREVIEWSTART", 0, 1, 1, 0, 0, 1, 2},
        {"PREVIEWSTART", 0, 0, 0, 0, 1, 0, 1}, {"KVMSTART", 1, 1, 1, 0, 1, 0, -1},
    };
    SetGrid({kOwn, "127.0.0.7"});
    Peer asker("127.0.0.7", HIDSENDER_PORT);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " page " + std::to_string(c.page));
        Records().in_group_num = c.groups;
        Records().panel_num = c.walls;
        Records().kvm_num = c.kvmsn;
        ConsoleState().sel_user = c.user;
        Records().local_kvm.panel_count = c.user_panels;
        Records().local_kvm.kvm_count = c.user_kvms;
        // -1 is no page, so a refused start is seen by the value staying as it is.
        ConsoleState().ui_mode = -1;
        // Put back on each round, because CountingKeyThread never reports its set-up as finished
        // and the next start would find the earlier one still pending.
        ConsoleState().enter_osd_finish = 1;
        Dispatch(c.text, "127.0.0.7");
        EXPECT_EQ(ConsoleState().ui_mode, c.page);
        // A refusal shows as the three quit texts and an opened page as silence. The short gap
        // keeps the rounds without an answer quick.
        EXPECT_EQ(asker.All(50).size(), c.page < 0 ? 3u : 0u);
    }
}

TEST_F(Console, OsdQuitClosesEveryScreen) {
    SetGrid({kOwn, "127.0.0.2"});
    Peer osd_own(kOwn, KVM_OSD_PORT), osd_other("127.0.0.2", KVM_OSD_PORT), other("127.0.0.2", KVM_PORT);
    Dispatch("OSDQUIT", "127.0.0.2");
    // The quit goes to the console's own port as well, which EndKVMMode below avoids.
    EXPECT_EQ(Own(), Texts{"QUITMODE3"});
    EXPECT_EQ(other.All(), Texts{"QUITMODE3"});
    EXPECT_EQ(osd_own.All(), Texts{"ESC"});
    EXPECT_EQ(osd_other.All(), Texts{"ESC"});
}

TEST_F(Console, CrossingSendsMouseInToTheDestinationTwice) {
    SetGrid({kOwn, "127.0.0.2", "127.0.0.3", "127.0.0.4"}, 0, 2);
    Peer b("127.0.0.2", KVM_PORT), c("127.0.0.3", KVM_PORT), d("127.0.0.4", KVM_PORT);
    Dispatch("TO:127.0.0.4,1,2", "127.0.0.1");
    EXPECT_EQ(ConsoleState().real_master, kOwn);
    EXPECT_EQ(ConsoleState().kvm_dest_ip, "127.0.0.4");
    // The destination is in column 1 and row 1, so the global position is 1 x 1920 and 1 x 1080,
    // its top left corner. The 1,2 in the text is not added.
    EXPECT_EQ(PointerState().real_global_mouse_x, 1920);
    EXPECT_EQ(PointerState().real_global_mouse_y, 1080);
    EXPECT_EQ(d.All(), (Texts{"MOUSEIN", "MOUSEIN"}));
    EXPECT_EQ(b.All(), (Texts{"MOUSEOUT", "MOUSEOUT"}));
    EXPECT_EQ(c.All(), (Texts{"MOUSEOUT", "MOUSEOUT"}));
    // The screen that the pointer leaves is told like the others, through its own port.
    EXPECT_EQ(Own(), (Texts{"MOUSEOUT", "MOUSEOUT"}));

    // A console outside the grid, and a text with one extra character in front.
    for (const char* t : {"TO:10.9.9.9", "xTO:127.0.0.2,1,1"}) {
        SCOPED_TRACE(t);
        PointerState().real_global_mouse_x = 7;
        Dispatch(t, "127.0.0.1");
        EXPECT_EQ(b.All(), (Texts{"MOUSEOUT", "MOUSEOUT"}));
        EXPECT_EQ(c.All(), (Texts{"MOUSEOUT", "MOUSEOUT"}));
        EXPECT_EQ(PointerState().real_global_mouse_x, 7);
    }
}

TEST_F(Console, AckMarksTheNamedDesk) {
    Records().kvm_num = 3;
    // The sender is a screen of every desk: whether a desk is marked is the text's.
    for (int i = 0; i < 4; ++i) Records().kvms[i].ip[0][0] = "127.0.0.9";
    struct {
        const char* text;
        int marked;
    } cases[] = {{"ACK:2", 2}, {"ACK:", 0}, {"ACK:3", -1}, {"ACK:-1", -1}, {"zzACK:1", 1}};
    for (auto& c : cases) {
        // Cleared for every text, so that a mark from the round before cannot pass for this one.
        for (KVM& k : Records().kvms) k.acked = false;
        Dispatch(c.text);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(Records().kvms[i].acked, i == c.marked) << c.text << " " << i;
    }
}

TEST_F(Console, HeartIsAnsweredPerMatchingTarget) {
    SetGrid({kOwn});
    Records().local_kvm.target[0][0] = "127.0.0.12-1";
    Records().local_kvm.target[1][3] = "127.0.0.1-2";  // outside the 1 x 1 grid, still looked at
    Peer src("127.0.0.1", 6000);
    Dispatch("heart", "127.0.0.1", 6000);
    EXPECT_EQ(src.All(), (Texts{"ackheart", "ackheart"}));
    Dispatch("heart", "127.0.0.2", 6000);
    EXPECT_TRUE(src.All().empty());
}

TEST_F(Console, MouseInAndOut) {
    SetGrid({kOwn});
    Records().in_signal_num = 1;
    Records().in_signals[0].id = "127.0.0.5-1";
    Records().local_kvm.target[0][0] = "127.0.0.5-1";
    // MOUSEIN is accepted under lock state 2 here and under 0 further down.
    ConsoleState().lock_state = 2;
    const char* screen = "127.0.0.1";  // the desk's own screen
    Dispatch("MOUSEIN", screen);
    EXPECT_EQ(ConsoleState().mouse_here, 1);
    // A state above 1 is left alone. As a crossing sends MOUSEIN twice, the second copy does not
    // undo a state reached after the first.
    ConsoleState().mouse_here = 3;
    Dispatch("MOUSEIN", screen);
    EXPECT_EQ(ConsoleState().mouse_here, 3);
    Dispatch("MOUSEOUT", screen);
    EXPECT_EQ(ConsoleState().mouse_here, 0);
    ConsoleState().lock_state = 0;
    Dispatch("xMOUSEIN", screen);
    EXPECT_EQ(ConsoleState().mouse_here, 1);
}

// ---- peer messages ----

TEST_F(Console, ShareMouseReachesEveryOtherSetScreen) {
    SetGrid({kOwn, "127.0.0.2", "0.0.0.0"});
    Peer b("127.0.0.2", KVM_PORT);
    ShareMouse(&sock, 100, 200, 3);
    EXPECT_EQ(b.All(), Texts{"MOUSE:100,200,3"});
    EXPECT_EQ(Own(), Texts{});  // the own screen has the pointer already
}

TEST_F(Console, QuitMode3CarriesThePushCountOnThePointerScreen) {
    SetGrid({kOwn, "127.0.0.2"});
    Peer b("127.0.0.2", KVM_PORT);
    Records().push_num = 2;
    // Any pointer state other than 0 would do to show the rule: the push count is added while the
    // pointer is here, and the bare text goes out when it is not.
    ConsoleState().mouse_here = 2;
    QuitMode3(&sock);
    EXPECT_EQ(b.All(), Texts{"QUITMODE3:2"});
    EXPECT_EQ(Own(), Texts{"QUITMODE3:2"});
    ConsoleState().mouse_here = 0;
    QuitMode3(&sock);
    EXPECT_EQ(b.All(), Texts{"QUITMODE3"});
    EXPECT_EQ(Own(), Texts{"QUITMODE3"});
    LockScreen(&sock);
    EnterMode3(&sock);
    // LockScreen reaches only the other screen, while EnterMode3 reaches both, so the own port
    // holds one text and the peer two.
    EXPECT_EQ(b.All(), (Texts{"LockState=0,-1", "ENTERMODE3"}));
    EXPECT_EQ(Own(), Texts{"ENTERMODE3"});
    Records().kvm_num = 1;
    Records().local_kvm.kvm_id = 4;
    Peer peer("127.0.0.6", KVM_PORT);
    // The text carries this console's kvm_id, the number by which the receiver picks the desk to
    // mark, as in AckMarksTheNamedDesk.
    Ack(&sock, "127.0.0.6");
    EXPECT_EQ(peer.Recv(), "ACK:4");
}

TEST_F(Console, EndKvmModeLeavesTheIdleState) {
    SetGrid({kOwn, "127.0.0.2"});
    Peer b("127.0.0.2", KVM_PORT), hb("127.0.0.2", HIDSENDER_PORT), ho(kOwn, HIDSENDER_PORT);
    ConsoleState().kvm_osd_mode = 2;
    ConsoleState().ui_mode = 1;
    // The pointer is on this screen in a state above 1. Leaving the mode lowers that to 1, as the
    // pointer itself has not gone away.
    ConsoleState().mouse_here = 3;
    ConsoleState().direct_mode3 = 1;
    ConsoleState().show_size = 1;
    ConsoleState().kvm_dest_ip = "127.0.0.2";
    // A picture slot in use has to come back empty: state 0, no signal and one frame to wait.
    Records().jpeg_info[4].state = 1;
    Records().jpeg_info[4].signal = 3;
    EndKVMMode(&sock);
    EXPECT_EQ(ConsoleState().kvm_osd_mode.load(), 0);
    EXPECT_EQ(ConsoleState().ui_mode, -1);
    EXPECT_EQ(ConsoleState().mouse_here, 1);
    EXPECT_EQ(ConsoleState().direct_mode3, 0);
    EXPECT_EQ(ConsoleState().show_size, 0);
    EXPECT_EQ(ConsoleState().kvm_dest_ip, kOwn);
    EXPECT_EQ(Records().jpeg_info[4].state, 0);
    EXPECT_EQ(Records().jpeg_info[4].signal, -1);
    EXPECT_EQ(Records().jpeg_info[4].wait_frames, 1);
    EXPECT_EQ(SharedDisplay().get_vpss[31], 600);
    // The other consoles get the quit on their port and this one does not, but the hidsenders of
    // both screens get all three quit texts.
    EXPECT_EQ(b.All(), Texts{"QUITMODE3"});
    EXPECT_TRUE(Own().empty());
    EXPECT_EQ(hb.All(), kQuits);
    EXPECT_EQ(ho.All(), kQuits);
    // The second call shows the other side of the rule: a pointer that is elsewhere is not brought
    // back to 1.
    ConsoleState().mouse_here = 0;
    EndKVMMode(&sock);
    EXPECT_EQ(ConsoleState().mouse_here, 0);
}

TEST_F(Console, HangupAllEndsCallsAndTheCallAudio) {
    SetGrid({kOwn, "127.0.0.2"});
    ConsoleState().sel_user = 3;
    Records().local_kvm.kvm_id = 1;
    Records().local_kvm.kvm_count = 3;
    // The list holds desk indexes, so the calls to end are those of desks 4, 5 and 6 and not of
    // the first three.
    Records().local_kvm.kvm_list[0] = 4;
    Records().local_kvm.kvm_list[1] = 5;
    Records().local_kvm.kvm_list[2] = 6;
    Records().kvms[4].rows = Records().kvms[5].rows = 1;
    Records().kvms[4].columns = Records().kvms[5].columns = 1;
    Records().kvms[4].ip[0][0] = "127.0.0.20";
    Records().kvms[5].ip[0][0] = "127.0.0.21";
    Records().kvms[4].call_state = 3;
    Records().kvms[5].call_state = 1;
    Records().kvms[6].call_state = 2;
    Records().kvms[6].call_timer = 99;
    Peer k4("127.0.0.20", KVM_PORT), k5("127.0.0.21", KVM_PORT), p("127.0.0.2", PELOX_PORT);
    HangupAll(&sock);
    // The text depends on the call state: 3 is ended with HANGUP and 1 with ABORD. The numbers
    // behind it are sel_user 3 and this desk's kvm_id 1.
    EXPECT_EQ(k4.All(), Texts{"CALL:HANGUP,3,1"});
    EXPECT_EQ(k5.All(), Texts{"CALL:ABORD,3,1"});
    // Desk 6 was in state 2 with a running timer, and it is reset just like the two that were sent
    // a text.
    for (int i : {4, 5, 6}) {
        EXPECT_EQ(Records().kvms[i].call_state, 0);
        EXPECT_EQ(Records().kvms[i].call_timer, 0);
    }
    Texts pel = p.All();
    ASSERT_GE(pel.size(), 1u);
    EXPECT_EQ(pel[0],
              "{\"Type\":\"System\",\"Function\":\"setVencMuticast\",\"Value\":{\"name\":\"audio\",\"mcast_enable\":0}}");
    EXPECT_EQ(pel[0].size(), 88u);
}

TEST(KvmPeer, SetUiTrueWaitsForTheRedraw) {
    SharedDisplay().is_finishthd = 0;
    ConsoleState().update_ui = 0;
    // Nothing is pending, so the call returns at once and leaves the flag at 1 for the display
    // thread.
    EXPECT_TRUE(set_ui_true());
    EXPECT_EQ(ConsoleState().update_ui, 1);
    // The display thread redraws once the caller waits for it.
    const pid_t caller = nodetest::ThreadId();
    std::thread drawer([caller] {
        // The flag is cleared only once the caller is asleep. Done earlier, the call could find it
        // at 0 and succeed without ever having waited.
        nodetest::WaitFor([caller] { return nodetest::SleepsIn(caller); }, 3000);
        ConsoleState().update_ui = 0;
    });
    EXPECT_TRUE(set_ui_true());
    drawer.join();
    testing::internal::CaptureStdout();
    auto t0 = std::chrono::steady_clock::now();
    // The successful call before left the flag at 1, so this one starts with a redraw pending,
    // waits for at least a second and gives up.
    EXPECT_FALSE(set_ui_true());  // nobody draws
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GE(s, 1.0);
    size_t lines = 0;
    for (size_t p = 0; (p = out.find("wait update_ui false", p)) != std::string::npos; ++p) ++lines;
    EXPECT_EQ(lines, 11u);
    EXPECT_NE(out.find("wait update_ui error"), std::string::npos);
    // Once the threads are told to finish, the call fails as well.
    SharedDisplay().is_finishthd = 1;
    EXPECT_FALSE(set_ui_true());
}

// ---- link answers on port 2333 ----

struct LinkAnswers : ::testing::Test {
    std::thread t;
    // The address is the one in the signal ids set up below, and port 0 takes a free port.
    Peer bridge{"127.0.0.5", 0};
    void SetUp() override {
        Records().local_kvm = LocalKVM{};  // no link, no request of an earlier case
        ConsoleState().apply_type = 0;
        // Has to follow the reset of local_kvm, which would wipe the grid again.
        SetGrid({kOwn, "127.0.0.2"});
        ConsoleState().sel_user = 1;
        Records().in_signal_num = 2;
        Records().in_signals[0].id = "127.0.0.5-0";
        Records().in_signals[1].id = "127.0.0.5-1";
        SharedDisplay().is_finishthd = 0;  // the case before stopped its thread with it
        t = std::thread(recvRight, nullptr);
        // An answer sent before the thread has bound its port would be lost, so the case waits
        // until the port shows up.
        ASSERT_TRUE(nodetest::WaitFor([] { return nodetest::UdpQueuedBytes(KVM_RIGHT_PORT) >= 0; }, 3000));
    }
    void TearDown() override {
        // The flag comes first and the datagram then wakes the thread to see it; the other way
        // round, join could wait forever.
        SharedDisplay().is_finishthd = 1;
        bridge.SendTo("127.0.0.1", KVM_RIGHT_PORT, "x");
        t.join();
    }
    // Sends an answer and a text that no answer matches behind it, and waits
    // until the thread has read that one too: the answer has been handled.
    void Answer(const std::string& s) {
        bridge.SendTo("127.0.0.1", KVM_RIGHT_PORT, s);
        bridge.SendTo("127.0.0.1", KVM_RIGHT_PORT, "x");
        EXPECT_TRUE(nodetest::WaitFor([] { return nodetest::UdpQueuedBytes(KVM_RIGHT_PORT) == 0; }, 3000)) << s;
    }
};

TEST_F(LinkAnswers, OwnLinkSetsOrClearsTheConnection) {
    testing::internal::CaptureStdout();
    Answer("connect|127.0.0.5|x|10.77.0.2-1|0");
    EXPECT_EQ(Records().local_kvm.connected_ip, "127.0.0.5");
    // The text starts with disconnect, and the connection stays although connect| occurs in it
    // twice.
    Answer("disconnect|127.0.0.5|x|10.77.0.2-1|0|connect|");
    EXPECT_EQ(Records().local_kvm.connected_ip, "127.0.0.5");
    // The same user on the desk's other screen now holds the source. The connection is dropped
    // here, but no request is raised, so apply_type stays 0.
    Answer("connect|127.0.0.5|x|127.0.0.2-1|0");  // another screen of the desk holds it
    EXPECT_EQ(Records().local_kvm.connected_ip, "");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Connect OK."), std::string::npos);
    EXPECT_EQ(Records().local_kvm.link_row, -1);
    EXPECT_EQ(ConsoleState().apply_type, 0);
}

TEST_F(LinkAnswers, OccupiedBySomeoneElse) {
    Peer own_con(kOwn, 0);
    UDPSocket con;
    con.CreateUDPServer(KVM_PORT, false, true);
    // Bounds the RecvFrom at the end, which would otherwise wait without limit if no ENTERMODE3
    // came.
    con.SetTimeOut(0, 300000);
    Records().local_kvm.connected_ip = "127.0.0.5";
    Records().local_kvm.level = 3;
    Answer("connect|127.0.0.5|x|127.0.0.30-7|2");  // lower level number: ignored
    EXPECT_EQ(ConsoleState().apply_type, 0);
    Answer("connect|127.0.0.5|x|127.0.0.30-7|3");
    EXPECT_EQ(ConsoleState().apply_type, 1);
    EXPECT_EQ(Records().local_kvm.connected_ip, "");
    EXPECT_EQ(Records().local_kvm.apply_user, 7);
    EXPECT_EQ(Records().local_kvm.apply_ip, "127.0.0.30");
    EXPECT_EQ(Records().local_kvm.apply_timer, 1800);
    char buf[100];
    int n = con.RecvFrom(buf, sizeof buf);
    // A failed receive can return a negative count, which would turn into a huge length if it went
    // to the string unchecked.
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "ENTERMODE3");
}

TEST_F(LinkAnswers, HeldSourceIsRequestedFromItsHolder) {
    Peer holder("127.0.0.30", KVM_PORT);
    // This cell is waiting for the source, with link_row and link_col pointing at it, and no
    // connection is set. The same kind of answer therefore makes this console ask the holder,
    // where the case above recorded a takeover.
    Records().local_kvm.target[0][0] = "127.0.0.5-1";
    Records().local_kvm.link_row = 0;
    Records().local_kvm.link_col = 0;
    Answer("connect|127.0.0.5|x|127.0.0.30-7|0");
    EXPECT_EQ(holder.Recv(), "APPLY:1,10.77.0.2,1");
    EXPECT_EQ(ConsoleState().apply_type, 3);
    EXPECT_EQ(Records().local_kvm.apply_source, 1);
    // Without a holder field the answer is ignored, and the request already under way stays as it
    // is.
    Answer("connect|127.0.0.5|x");  // too short
    EXPECT_EQ(ConsoleState().apply_type, 3);
}
