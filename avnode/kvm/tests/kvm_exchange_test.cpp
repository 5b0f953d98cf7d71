// Exchanges between desks as received on the console port: push offers and
// answers, requests for a held source and audio calls, checked at the peers.
#include <gtest/gtest.h>

#include <algorithm>

#include "kvm_test_util.h"
#include "udpsocket.h"

using kvmtest::Peer;
using kvmtest::SetGrid;
using kvmtest::Text;
using Texts = std::vector<std::string>;

namespace {

// Feeds message texts straight into the console's dispatcher and checks two things: the records it
// changes and the datagrams that reach peers bound to the addresses of the other parties. The
// fixture lays out a desk of two screens, six desks, ten sources and four users, with levels equal
// to their indices so that a case can tell whose level decided. Peers queue what they receive, so
// a case drains them before it checks what one particular message causes.
constexpr const char* kSender = "127.0.0.9";

struct Exchanges : ::testing::Test {
    UDPSocket sock;
    Peer sender{kSender, KVM_PORT};         // the other desk's node that sent the message
    Peer other{"127.0.0.3", KVM_PORT};      // the second screen of the own desk
    Peer master{"10.77.0.2", PELOX_PORT};   // the own master node's control port
    Peer other_ctl{"127.0.0.3", PELOX_PORT};
    void SetUp() override {
        ASSERT_GE(sock.CreateUDPServer(KVM_PORT, false, true), 0);
        SetGrid({"10.77.0.2", "127.0.0.3"});
        ConsoleState().real_master = "10.77.0.2";
        Records().local_kvm.kvm_id = 3;
        ConsoleState().lock_state = 0;
        // With lock_state 0 and mouse_here 2 the desk takes offers; DroppedOffNodeOrOutOfRange
        // changes each in turn and the offer is no longer listed.
        ConsoleState().mouse_here = 2;
        Records().kvm_num = 6;
        for (int k = 0; k < Records().kvm_num; ++k) {
            Records().kvms[k].rows = 1;
            Records().kvms[k].columns = 1;
            Records().kvms[k].level = k;
        }
        Records().kvms[5].ip[0][0] = kSender;
        Records().kvms[1].ip[0][0] = "127.0.0.11";
        Records().kvms[2].ip[0][0] = "127.0.0.10";
        Records().kvms[4].ip[0][0] = "127.0.0.12";
        Records().in_signal_num = 10;
        // Source i has the id 127.0.1.i-0, so a case that expects link messages for it binds a
        // peer to 127.0.1.i.
        for (int i = 0; i < Records().in_signal_num; ++i) Records().in_signals[i].id = "127.0.1." + std::to_string(i) + "-0";
        Records().user_num = 4;
        for (int u = 0; u < Records().user_num; ++u) Records().users[u].level = u;
    }
    // The sender's address is passed along with the text because the dispatcher stores it and
    // answers to it; nothing is received on a socket here.
    void Dispatch(const std::string& t, const std::string& from = kSender) {
        kvm::ConsoleDispatch(&sock, Text(t, from));
    }
};

TEST_F(Exchanges, PushOfferIsAcknowledgedListedAndShown) {
    Dispatch("PUSH:1,5,2,3");
    EXPECT_EQ(sender.Recv(), "ACK:3");
    ASSERT_EQ(Records().push_num, 1);
    EXPECT_EQ(Records().push_list[0].from_ip, kSender);
    EXPECT_EQ(Records().push_list[0].from_user, 1);
    EXPECT_EQ(Records().push_list[0].from_kvm, 5);
    EXPECT_EQ(Records().push_list[0].source, 2);
    EXPECT_EQ(Records().push_list[0].flags, 3);
    // Desk 5 has level 5 and user 1 has level 1, so the entry carries the level of the offering
    // desk.
    EXPECT_EQ(Records().push_list[0].level, 5);
    EXPECT_EQ(Records().push_list[0].timer, 1800);
    EXPECT_EQ(other.Recv(), "ENTERMODE3");
}

TEST_F(Exchanges, FullPushListOnlyAcknowledges) {
    // The sources differ because a second offer of the same source updates its entry and would not
    // fill the list.
    for (int s = 0; s < 6; ++s) Dispatch("PUSH:1,5," + std::to_string(s) + ",1");
    sender.All(100);
    other.All(100);
    Dispatch("PUSH:1,5,7,1");
    EXPECT_EQ(sender.Recv(), "ACK:3");
    EXPECT_EQ(Records().push_num, 6);
    EXPECT_EQ(other.Recv(100), "");
}

TEST_F(Exchanges, RepeatedOfferRestartsAndHigherLevelTakesOver) {
    Dispatch("PUSH:1,2,4,1", "127.0.0.10");
    // Lowered so that a restart to 1800 can be seen.
    Records().push_list[0].timer = 100;
    // The timer restarts even though the offer itself loses: entries are matched by source, here
    // 4, and desk 1 ranks below desk 2.
    Dispatch("PUSH:2,1,4,1", "127.0.0.11");  // lower level: keeps the pusher
    EXPECT_EQ(Records().push_list[0].timer, 1800);
    EXPECT_EQ(Records().push_list[0].from_kvm, 2);
    Dispatch("PUSH:3,5,4,2");  // higher level: the answers go there now
    EXPECT_EQ(Records().push_num, 1);
    EXPECT_EQ(Records().push_list[0].from_kvm, 5);
    EXPECT_EQ(Records().push_list[0].from_ip, kSender);
    EXPECT_EQ(Records().push_list[0].flags, 2);
}

TEST_F(Exchanges, DroppedOffNodeOrOutOfRange) {
    // Valid desks are 0 to 5 and valid sources 0 to 9, so 6, 10 and -1 fall just outside; the rest
    // lack fields or hold no number.
    const char* bad[] = {"PUSH:1,6,2,1", "PUSH:1,5,10,1", "PUSH:1,-1,2,1", "PUSH:", "PUSH:ACCEPT", "PUSH:ABORD,x"};
    for (const char* t : bad) Dispatch(t);
    EXPECT_EQ(Records().push_num, 0);
    ConsoleState().mouse_here = 0;
    sender.All(100);
    Dispatch("PUSH:1,5,2,1");
    EXPECT_EQ(sender.Recv(100), "");
    EXPECT_EQ(Records().push_num, 0);
    ConsoleState().lock_state = 2;
    // Put back to 2 so that lock_state alone is what stops the next offer.
    ConsoleState().mouse_here = 2;
    Dispatch("PUSH:1,5,2,1");
    EXPECT_EQ(Records().push_num, 0);
}

TEST_F(Exchanges, WithdrawalRemovesTheMatchingEntry) {
    Dispatch("PUSH:1,5,2,1");
    Dispatch("PUSH:1,5,3,1");
    other.All(100);
    // The fields are desk and source, and both must match: source 2 is listed, but from desk 5.
    Dispatch("PUSH:ABORD,4,2");
    EXPECT_EQ(Records().push_num, 2);
    Dispatch("PUSH:ABORD,5,2");
    ASSERT_EQ(Records().push_num, 1);
    // The list closes up: the offer of source 3 moves from slot 1 to slot 0, and the freed slot
    // gets source -1.
    EXPECT_EQ(Records().push_list[0].source, 3);
    EXPECT_EQ(Records().push_list[1].source, -1);
    EXPECT_EQ(other.Recv(), "QUITMODE3:1");
}

TEST_F(Exchanges, PushAnswersOfTheTarget) {
    // The push fields of another desk's record hold the offers made to that desk, here sources 1
    // and 2.
    KVM& r = Records().kvms[4];
    r.push_count = 2;
    r.push_source[0] = 1;
    r.push_source[1] = 2;
    r.push_state[0] = r.push_state[1] = 3;
    r.push_timer[1] = 900;
    r.push_flags = 1;
    Records().local_kvm.target[0][1] = Records().in_signals[1].id;
    Peer hidbridge{"127.0.1.1", HIDBRIDGE_PORT};
    Dispatch("PUSH:CANCEL,4,2", "127.0.0.12");
    // A refusal keeps the entry with state 2 and stops its timer, whereas an acceptance removes
    // the entry and moves the later ones down.
    EXPECT_EQ(r.push_state[1], 2);
    EXPECT_EQ(r.push_timer[1], 0);
    Dispatch("PUSH:ACCEPT,4,7", "127.0.0.12");  // not pending: dropped
    EXPECT_EQ(r.push_count, 2);
    Dispatch("PUSH:ACCEPT,4,1", "127.0.0.12");
    ASSERT_EQ(r.push_count, 1);
    EXPECT_EQ(r.push_source[0], 2);
    // Control handed over: the cell showing the source releases its link.
    Texts got = hidbridge.All();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "disconnect|127.0.0.3--1|0");
}

TEST_F(Exchanges, RequestForAHeldSource) {
    Dispatch("APPLY:2,127.0.0.20,4");
    EXPECT_EQ(Records().local_kvm.apply_user, 2);
    EXPECT_EQ(Records().local_kvm.apply_ip, "127.0.0.20");
    EXPECT_EQ(Records().local_kvm.apply_source, 4);
    EXPECT_EQ(Records().local_kvm.apply_timer, 1800);
    EXPECT_EQ(ConsoleState().apply_type, 0);
    EXPECT_EQ(other.Recv(), "ENTERMODE3");
    // User 2 matches but the address does not; a withdrawal needs both.
    Dispatch("APPLY:ABORD,2,127.0.0.21");  // another requester: ignored
    EXPECT_EQ(Records().local_kvm.apply_user, 2);
    Dispatch("APPLY:ABORD,2,127.0.0.20");
    EXPECT_EQ(Records().local_kvm.apply_user, -1);
    EXPECT_TRUE(Records().local_kvm.apply_ip.empty());
    EXPECT_EQ(Records().local_kvm.apply_timer, 0);

    // A refusal reuses the request fields to show the answer: the type becomes 2 and the timer
    // starts again at 1800.
    Dispatch("APPLY:CANCEL,1,127.0.0.20");
    EXPECT_EQ(ConsoleState().apply_type, 2);
    EXPECT_EQ(Records().local_kvm.apply_source, 0);
    EXPECT_EQ(Records().local_kvm.apply_timer, 1800);

    Dispatch("APPLY:1,127.0.0.20,99");  // no such source: dropped
    EXPECT_EQ(ConsoleState().apply_type, 2);
    Dispatch("APPLY:1,,4");  // incomplete: stored, not shown
    EXPECT_TRUE(Records().local_kvm.apply_ip.empty());
    EXPECT_EQ(ConsoleState().apply_type, 2);
}

TEST_F(Exchanges, RequestAcceptedRelinksTheCell) {
    Records().local_kvm.target[0][0] = Records().in_signals[2].id;
    Peer hidbridge{"127.0.1.2", HIDBRIDGE_PORT};
    Dispatch("APPLY:ACCEPT,1,127.0.0.20");
    EXPECT_TRUE(hidbridge.All(100).empty());  // no cell: nothing
    // The link cell says which screen is relinked; cell 0,0 shows source 2 on 10.77.0.2.
    Records().local_kvm.link_col = 0;
    Records().local_kvm.link_row = 0;
    Dispatch("APPLY:ACCEPT,1,127.0.0.20");
    Texts got = hidbridge.All();
    // Searched for among all messages, so others sent with the connect do not matter.
    EXPECT_NE(std::find(got.begin(), got.end(), "connect|10.77.0.2--1|10.77.0.2|0"), got.end());
}

TEST_F(Exchanges, IncomingCallKeepsTheHigherCaller) {
    Dispatch("CALL:2,5,127.0.0.30");
    EXPECT_EQ(sender.Recv(), "ACK:3");
    EXPECT_EQ(Records().local_kvm.call_user, 2);
    // The caller's address comes from the message's sender, the multicast address from its last
    // field.
    EXPECT_EQ(Records().local_kvm.call_ip, kSender);
    EXPECT_EQ(Records().local_kvm.call_mcast_ip, "127.0.0.30");
    EXPECT_EQ(ConsoleState().call_type, 1);
    // An odd value shows that a losing call leaves the timer alone, unlike a losing push offer.
    Records().local_kvm.call_timer = 5;
    Dispatch("CALL:1,4,127.0.0.31", "127.0.0.12");  // lower level
    EXPECT_EQ(Records().local_kvm.call_user, 2);
    EXPECT_EQ(Records().local_kvm.call_timer, 5);
    // User 3 outranks user 2 although desk 4 is below desk 5, so calls are ranked by the user's
    // level and not by the desk's.
    Dispatch("CALL:3,4,127.0.0.31", "127.0.0.12");  // higher: replaces
    EXPECT_EQ(Records().local_kvm.call_user, 3);
    EXPECT_EQ(Records().local_kvm.call_timer, 1800);
    // Cleared so that a call wrongly taken would show as 1 again.
    ConsoleState().call_type = 0;
    Dispatch("CALL:9,4,127.0.0.31");  // no such user: acknowledged only
    EXPECT_EQ(ConsoleState().call_type, 0);
}

TEST_F(Exchanges, AcceptedCallSetsUpBothAudioDirections) {
    Records().kvms[5].call_state = 1;
    Records().kvms[5].call_timer = 900;
    Dispatch("CALL:ACCEPT,1,5,127.0.0.40");
    EXPECT_EQ(Records().kvms[5].call_state, 3);
    EXPECT_EQ(Records().kvms[5].call_timer, 0);
    // Reading everything also empties the queue, so the count after the hang-up covers only what
    // the hang-up sends.
    Texts got = master.All();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "{SetAudios;100;0|udp://10.77.0.2:20003}");
    EXPECT_EQ(got[1],
              "{\"Type\":\"System\",\"Function\":\"setVencMuticast\",\"Value\":{\"name\":\"audio\","
              "\"mcast_enable\":1,\"mcast_ip\":\"127.0.0.40\",\"mcast_port\":20005}}");
    EXPECT_EQ(other_ctl.Recv(), "{SetAudios;100;0|udp://10.77.0.2:20003}");

    // Hanging up undoes both directions in the same order: playback first, then the multicast of
    // the own audio.
    Dispatch("CALL:HANGUP,1,5");
    EXPECT_EQ(Records().kvms[5].call_state, 0);
    got = master.All();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "{SetAudios;100}");
    EXPECT_EQ(got[1], "{\"Type\":\"System\",\"Function\":\"setVencMuticast\",\"Value\":{\"name\":\"audio\",\"mcast_enable\":0}}");
    Dispatch("CALL:HANGUP,1,5");  // not in a call any more: dropped
    EXPECT_TRUE(master.All(100).empty());
}

TEST_F(Exchanges, CallRefusedAndAborted) {
    Records().kvms[5].call_state = 1;
    // This answers the desk's own outgoing call, kept in the other desk's record; the incoming
    // call below lives in local_kvm.
    Dispatch("CALL:CANCEL,1,5");
    EXPECT_EQ(Records().kvms[5].call_state, 2);
    Dispatch("CALL:2,5,127.0.0.30");
    other.All(100);
    Dispatch("CALL:ABORD,1,5");  // another user: ignored
    EXPECT_EQ(Records().local_kvm.call_user, 2);
    Dispatch("CALL:ABORD,2,5");
    EXPECT_EQ(Records().local_kvm.call_user, -1);
    EXPECT_EQ(ConsoleState().call_type, 0);
    EXPECT_EQ(other.Recv(), "QUITMODE3:0");
}

TEST_F(Exchanges, CallsDroppedOnBoardsWithoutThem) {
    Board().is_31a = 1;
    // The same text is acknowledged in IncomingCallKeepsTheHigherCaller, so the board flag alone
    // makes the difference.
    Dispatch("CALL:2,5,127.0.0.30");
    EXPECT_EQ(sender.Recv(100), "");
    EXPECT_EQ(Records().local_kvm.call_user, -1);
}

}  // namespace
