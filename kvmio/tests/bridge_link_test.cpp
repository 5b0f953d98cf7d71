// hidbridge in one process with real UDP peers: the HID frame server
// (dispatch to the chip, software frames, rights, LED sync, text requests)
// and the command port (link rights, management commands, heartbeat).
#include <atomic>
#include <ostream>
#include <thread>

#include "board_sim.h"
#include "bridge_fixture.h"
#include "fake_chips.h"
#include "kvm_shared.h"
#include "kvm_test_util.h"
#include "link_rights.h"
#include "myserial.h"
#include "slow_machine.h"

using namespace hidbridge;
using kvmtest::Bytes;
using kvmtest::Datagram;
using kvmtest::FakeCh9329;
using kvmtest::FakeCh9350;
using kvmtest::HexOf;
using kvmtest::UdpPeer;

namespace {

// The 8 bytes after the type byte 01 are the key report, which the cases below expect unchanged
// behind either chip's header.
const std::string kKey = Bytes({0x57, 0xAB, 0x01, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0});
// Both chips get this position rescaled: the bytes C0 03 arrive as 00 08 on the CH9329 and as FF
// 01 on the CH9350.
const std::string kAbs = Bytes({0x57, 0xAB, 0x04, 0x01, 0x01, 0xC0, 0x03, 0x1C, 0x02, 0x00});
const std::string kRel = Bytes({0x57, 0xAB, 0x02, 0x01, 0x05, 0xFB, 0x00});

// Runs the frame server on the test's own thread against one fake chip. A case calls Chip() first,
// then feeds datagrams through Serve() and looks at the result with Written(). No server loop runs
// in the background, so nothing is served between two calls.
class HidServer : public BridgeTest {
protected:
    void SetUp() override {
        BridgeTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so no case waits on a socket
        // that was not made.
        ASSERT_GE(hid_.CreateUDPServer(8080, 0, false, true), 0);
    }

    // Sets the board's chip flag and makes the matching fake, the CH9329 on UART 1 or the CH9350
    // on UART 3. The fake has to exist before the port is opened, as it stands behind the device
    // that OpenUart opens.
    void Chip(bool ch9329) {
        Board().version = ch9329;
        if (ch9329)
            ch9329_ = std::make_unique<FakeCh9329>(1, 9600);
        else
            ch9350_ = std::make_unique<FakeCh9350>(3);
        // The bridge waits for the chip's answers as long as a real chip
        // takes (milliseconds): the fake must not be the one that waits for
        // a core of a busy machine.
        kvmtest::FakeChip& chip = ch9329 ? static_cast<kvmtest::FakeChip&>(*ch9329_) : *ch9350_;
        EXPECT_TRUE(chip.RealTime(50));
        OpenUart(ch9329 ? 1 : 3, "9600");
    }

    // One datagram from the peer through the server; its answer ("" for none).
    std::string Serve(UdpPeer& from, const std::string& data, const char* to = "127.0.0.1") {
        // Sending, receiving and serving follow each other on one thread, so an answer has already
        // been sent when the wait of 100 ms begins. The address in "to" matters for peers on
        // another board, which cannot reach this one through loopback.
        from.Send(to, 8080, data);
        // One byte more than is read, so a text request is still ended by a zero.
        uint8_t buf[257] = {};
        const int n = hid_.RecvFrom(buf, 256);
        EXPECT_GT(n, 0);
        const sockaddr_in a = hid_.GetClientSockaddr();
        ServeHidDatagram(hid_, buf, n, kvmio::AddressText(&a));
        Datagram d;
        return from.Recv(&d, 100) ? d.data : "";
    }

    // What the chip got (the CH9329 command frames, or the CH9350 frames).
    std::vector<std::string> Written(size_t at_least, int wait_ms = 1000) {
        // Gives all frames since the fake was made, not just the new ones, so the expected counts
        // grow within a case. The number asked for only ends the wait early: asking for one frame
        // more than expected waits out the whole time and so brings a surplus frame to light.
        std::vector<std::string> out;
        if (ch9329_) {
            ch9329_->WaitFrames(at_least, wait_ms);
            for (const auto& f : ch9329_->Frames())
                out.push_back(HexOf(f.raw));
        } else {
            ch9350_->WaitFrames(at_least, wait_ms);
            for (const auto& f : ch9350_->Frames())
                out.push_back(HexOf(f));
        }
        return out;
    }

    hidbridge::UDPSocket hid_;
    UdpPeer local_{0, "127.0.0.1"};
    UdpPeer eth_{0, "10.77.0.2"};
    // Chip() fills one of the two, and Written() reads from the one that is set.
    std::unique_ptr<FakeCh9329> ch9329_;
    std::unique_ptr<FakeCh9350> ch9350_;
};

// One row of the dispatch table: the chip, the relative mode flag, the datagram and the frame the
// chip should get. The name also becomes the name of the test.
struct DispatchCase {
    const char* name;
    bool ch9329;
    bool rel;
    std::string frame;
    const char* expect;  // nullptr: nothing reaches the chip
};

// GoogleTest finds this by the argument's type and prints the name in its messages instead of the
// raw bytes of the struct.
void PrintTo(const DispatchCase& c, std::ostream* os) {
    *os << c.name;
}

class Dispatch : public HidServer, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(Dispatch, FramesByChipModeAndLength) {
    const DispatchCase& c = GetParam();
    Chip(c.ch9329);
    Modes().rel_enable = c.rel;
    EXPECT_EQ(Serve(local_, c.frame), "");
    // Where nothing is expected the wait always runs to its end, so it is kept at 200 ms; a frame
    // that is expected ends the longer wait as soon as it comes.
    const std::vector<std::string> w = Written(1, c.expect ? 1000 : 200);
    if (c.expect) {
        // Fatal, because the next line would read past the end of an empty list.
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0], c.expect);
    } else {
        EXPECT_TRUE(w.empty());
    }
}

// The mode flag works differently on the two chips. On the CH9329, off refuses relative frames
// while on still takes absolute ones; on the CH9350, off still passes relative frames while on
// drops absolute ones. The last byte of a CH9329 frame is the low byte of the sum of the others:
// for the keyboard frame 57 + AB + 02 + 08 + 04 is 0x110, hence 10.
INSTANTIATE_TEST_SUITE_P(
    Frames, Dispatch,
    ::testing::Values(
        DispatchCase{"ch9329 keyboard", true, false, kKey, "57 AB 00 02 08 00 00 04 00 00 00 00 00 10"},
        DispatchCase{"ch9329 absolute", true, false, kAbs, "57 AB 00 04 07 02 01 00 08 00 08 00 20"},
        DispatchCase{"ch9329 absolute mode refuses relative", true, false, kRel, nullptr},
        DispatchCase{"ch9329 relative", true, true, kRel, "57 AB 00 05 05 01 01 05 FB 00 0E"},
        DispatchCase{"ch9329 relative mode takes absolute", true, true, kAbs, "57 AB 00 04 07 02 01 00 08 00 08 00 20"},
        DispatchCase{"ch9329 software absolute", true, false, "software=" + kAbs, "57 AB 00 04 07 02 01 00 08 00 08 00 20"},
        DispatchCase{"ch9329 software relative keeps its length", true, true, "software=" + kRel, nullptr},
        DispatchCase{"ch9350 absolute scaled", false, false, kAbs, "57 AB 04 01 01 FF 01 FF 01 00"},
        DispatchCase{"ch9350 relative as it is", false, false, kRel, "57 AB 02 01 05 FB 00"},
        DispatchCase{"ch9350 relative mode drops absolute", false, true, kAbs, nullptr},
        DispatchCase{"ch9350 keyboard", false, true, kKey, "57 AB 01 00 00 04 00 00 00 00 00"}),
    [](const ::testing::TestParamInfo<DispatchCase>& i) { return kvmtest::TestName(i.param.name); });

// The chip's frames add up over the whole case: none after the three refused datagrams, one after
// the local software frame, two once the second console is linked, and still two while the probe
// flag is set.
TEST_F(HidServer, RightsModeTakesFramesOnlyFromLinkedOutputs) {
    Chip(true);
    Modes().per = true;
    // The link is entered by hand, without the command port. Address, link flag and count belong
    // together and are set together here, as they are for the second output below.
    kvmio::CopyText(Links().curtInfo.curOutIp[0], 16, "10.77.0.1");
    Links().curtInfo.link[0] = 1;
    Links().curLink_num = 1;
    UdpPeer other(0, "", 1);  // a console on board 1, 10.77.0.11
    Serve(other, kKey, "10.77.0.2");
    Serve(other, "software=" + kAbs, "10.77.0.2");  // not linked, not a program of this board
    Serve(other, "out&capslock=on#numlock=on", "10.77.0.2");
    EXPECT_TRUE(Written(1, 300).empty());
    // A program on this board may send software frames.
    Serve(local_, "software=" + kAbs);
    EXPECT_EQ(Written(1).size(), 1u);
    kvmio::CopyText(Links().curtInfo.curOutIp[1], 16, "10.77.0.11");
    Links().curtInfo.link[1] = 1;
    Links().curLink_num = 2;
    Serve(other, kKey, "10.77.0.2");
    EXPECT_EQ(Written(2).size(), 2u);
    // While the USB link probe has the chip no frame is written.
    Modes().query_link = true;
    Serve(other, kKey, "10.77.0.2");
    // Asks for a third frame only to wait the 300 ms out; the count must stay at 2.
    EXPECT_EQ(Written(3, 300).size(), 2u);
}

// Bit 0x01 is Num Lock and 0x02 is Caps Lock. From 0x01 with both wanted on, only Caps Lock
// differs, so one press and one release follow the query and the state becomes 0x03. Num Lock is
// not touched.
TEST_F(HidServer, LedSyncPressesTheLocksThatDiffer) {
    Chip(true);
    ch9329_->SetLeds(0x01);  // the PC: Num Lock on, Caps Lock off
    Serve(local_, "out&capslock=on#numlock=on");
    const std::vector<std::string> w = Written(4);
    ASSERT_EQ(w.size(), 3u);
    // Only the first four bytes, 11 characters of the hex text, are compared.
    EXPECT_EQ(w[0].substr(0, 11), "57 AB 00 01");  // the LED query
    EXPECT_EQ(w[1], "57 AB 00 02 08 00 00 39 00 00 00 00 00 45");
    EXPECT_EQ(w[2], "57 AB 00 02 08 00 00 00 00 00 00 00 00 0C");
    EXPECT_EQ(ch9329_->Leds(), 0x03);
    // A text without the second value leaves the Num Lock wish as it was.
    Serve(local_, "out&capslock=off#");
    // Caps Lock goes off again, 0x03 to 0x01. Had the missing value been taken as off, Num Lock
    // would have been cleared as well.
    EXPECT_EQ(ch9329_->Leds(), 0x01);
}

// A key report tells the PC the whole keyboard state, so the release after the Caps Lock press
// also lets go of Shift. The sync therefore has to send the held modifiers once more.
TEST_F(HidServer, LedSyncKeepsTheKeysThePcHolds) {
    Chip(true);
    ch9329_->SetLeds(0x00);
    Serve(local_, Bytes({0x57, 0xAB, 0x01, 0x02, 0x00, 0x00, 0, 0, 0, 0, 0}));  // Shift held
    Serve(local_, "out&capslock=on#numlock=off");
    // The Caps Lock press and its release, then the held Shift again.
    const std::vector<std::string> w = Written(5);
    // The five are the Shift report, the LED query, the press, the release and the Shift report
    // again, so the last one is at index 4.
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(w[4], "57 AB 00 02 08 02 00 00 00 00 00 00 00 0E");
    EXPECT_EQ(ch9329_->Leds(), 0x02);
    EXPECT_EQ(ch9329_->Pc().modifiers, 0x02);
}

TEST_F(HidServer, LedSyncOnACh9350) {
    Chip(false);
    ch9350_->SetLeds(0x02);
    // The bridge reads the answer to its query once, as long as a real chip
    // takes: here it is on the line already.
    ch9350_->AnswerStateAhead();
    // The wait only looks at the serial port and takes no bytes from it, so the answer is still
    // there for the bridge to read. Scaled() gives milliseconds and WaitReadable takes
    // microseconds, hence the factor of 1000.
    ASSERT_EQ(kvmio::WaitReadable(MySerial::fd_, nodetest::Scaled(5000) * 1000L), 1);
    Serve(local_, "out&capslock=off#numlock=off");
    const std::vector<std::string> w = Written(3);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], "57 AB 80 40");
    EXPECT_EQ(w[1], "57 AB 01 00 00 39 00 00 00 00 00");
    EXPECT_EQ(w[2], "57 AB 01 00 00 00 00 00 00 00 00");
    EXPECT_EQ(ch9350_->Leds(), 0x00);
}

// "link" is recognised by its beginning, so further text does not matter, while "capslock" with a
// line feed after it gets no answer. The lock states come from the fake chip's LEDs, which is why
// this case needs a chip.
TEST_F(HidServer, TextRequestsAreAnswered) {
    Chip(true);
    ch9329_->SetLeds(0x01);
    // The picture size has not been set yet, so this shows the default of 1920 by 1080.
    EXPECT_EQ(Serve(local_, "link"), "vi_w=1920&vi_h=1080&kvm=abs");
    Modes().rel_enable = true;
    VideoInput().vi = ViSize{1280, 720};
    EXPECT_EQ(Serve(local_, "link and more"), "vi_w=1280&vi_h=720&kvm=rel");
    EXPECT_EQ(Serve(local_, "capslock"), "off");
    EXPECT_EQ(Serve(local_, "numlock"), "on");
    EXPECT_EQ(Serve(local_, "syncled"), "capslock=off&numlock=on");
    EXPECT_EQ(Serve(local_, "capslock\n"), "");
    EXPECT_EQ(Serve(local_, Bytes({0x57, 0x00, 0x01})), "");
}

// ---- The command port --------------------------------------------------------------

class LinkServer : public BridgeTest {
protected:
    // Makes the sockets that the running program would hold in Sockets() and turns the rights mode
    // on. The heartbeat socket is left to the cases that need it. The apply socket's time-out of
    // 10 is the ten seconds measured in ApplyWithoutAnswerInTenSeconds.
    void SetUp() override {
        BridgeTest::SetUp();
        Sockets().multiSocket = new hidbridge::UDPSocket;
        ASSERT_GE(Sockets().multiSocket->CreateUDPServer(kMultiPort, 0, false, true), 0);
        Sockets().applySocket = new hidbridge::UDPSocket;
        ASSERT_GE(Sockets().applySocket->CreateUDPServer(kApplyPort, 10, true, true), 0);
        Sockets().osdSocket = new hidbridge::UDPSocket;
        ASSERT_GE(Sockets().osdSocket->CreateUDPServer(kCommandPort, 0, false, true), 0);
        Modes().per = true;
        announce_.Join(kAnnounceGroup);
    }
    // The shared reset leaves sockets alone, so they are deleted here and their pointers cleared
    // for the next case. Deleting the heartbeat pointer is harmless where it was never set, as it
    // is then null.
    void TearDown() override {
        for (hidbridge::UDPSocket** s :
             {&Sockets().multiSocket, &Sockets().applySocket, &Sockets().osdSocket, &Sockets().htBeatSocket}) {
            delete *s;
            *s = nullptr;
        }
        BridgeTest::TearDown();
    }

    // A text from the peer through the command port.
    void Command(UdpPeer& from, const std::string& text) {
        // The command is carried out on the calling thread, so its effects can be checked as soon
        // as this returns. For the same reason an "apply" that asks the holder blocks here until
        // the answer or the time-out.
        from.Send("10.77.0.2", kCommandPort, text);
        char buf[257] = {};
        ASSERT_GT(Sockets().osdSocket->RecvFrom(buf, 256), 0);
        const sockaddr_in a = Sockets().osdSocket->GetClientSockaddr();
        ServeLinkCommand(buf, kvmio::AddressText(&a));
    }

    std::string Get(int id) { return Config()->GetConfig(id); }

    // Two consoles: A on this board's eth0 address, B on 127.0.0.1.
    UdpPeer a_{0, "10.77.0.2"};
    UdpPeer b_{0, "127.0.0.1"};
    // Link answers go to the fixed answer port of the console's address and not to the port it
    // sent from, so each console needs a second peer. Replies to "query" do come back to the
    // sending port and are read from a_ or b_.
    UdpPeer a_answers_{kAnswerPort, "10.77.0.2"};
    UdpPeer b_answers_{kAnswerPort, "127.0.0.1"};
    // Listens to the announcement group, where the end of a link is made known.
    UdpPeer announce_{kAnswerPort};
};

// Follows one link through its whole life; each step builds on the table the step before left
// behind. With the rights mode off, the first connect must neither be answered nor entered.
TEST_F(LinkServer, ConnectTakeoverAndDisconnect) {
    Modes().per = false;
    Command(a_, "connect|10.77.0.2-1|10.77.0.2|1");
    Datagram d;
    EXPECT_FALSE(a_answers_.Recv(&d, 200));
    EXPECT_EQ(Links().curLink_num.load(), 0u);

    Modes().per = true;
    Command(a_, "connect|10.77.0.2-1|10.77.0.2|1");
    ASSERT_TRUE(a_answers_.Recv(&d, 1000));
    EXPECT_EQ(d.data, "connect|10.77.0.2|1|10.77.0.2-1|1");
    EXPECT_EQ(d.port, kMultiPort);
    EXPECT_TRUE(IsLinked("10.77.0.2"));
    EXPECT_EQ(Get(SoftwareConfig::kConnectName), "10.77.0.2-1");
    EXPECT_EQ(Get(SoftwareConfig::kConnectIp0), "10.77.0.2");

    // The holder adds an output (once).
    Command(a_, "connect|10.77.0.2-1|10.77.0.99|1");
    // Repeating the request must not add the address twice: the count stays at 2. Nothing is
    // drained afterwards, so the next message read by the first console has to be the takeover
    // notice.
    Command(a_, "connect|10.77.0.2-1|10.77.0.99|1");
    EXPECT_EQ(Links().curLink_num.load(), 2u);
    EXPECT_EQ(Get(SoftwareConfig::kConnectIp0 + 1), "10.77.0.99");

    // A lower level is told who holds the link, in a 64-byte datagram.
    Command(b_, "connect|127.0.0.1-2|127.0.0.1|0");
    ASSERT_TRUE(b_answers_.Recv(&d, 1000));
    EXPECT_EQ(d.data.size(), 64u);
    // The datagram is filled up to 64 bytes; going through c_str() cuts the text at the first
    // zero.
    EXPECT_EQ(std::string(d.data.c_str()), "connect|10.77.0.2|1|10.77.0.2-1|1");
    EXPECT_FALSE(IsLinked("127.0.0.1"));

    // The same level takes it over: its output replaces the last one, the
    // other outputs stay linked (their consoles keep the keyboard).
    Command(b_, "connect|127.0.0.1-2|127.0.0.1|1");
    ASSERT_TRUE(a_answers_.Recv(&d, 1000));
    EXPECT_EQ(d.data, "connect|10.77.0.2|1|127.0.0.1-2|1");
    ASSERT_TRUE(b_answers_.Recv(&d, 1000));
    EXPECT_EQ(d.data, "connect|10.77.0.2|1|127.0.0.1-2|1");
    EXPECT_EQ(Links().curLink_num.load(), 2u);
    EXPECT_TRUE(IsLinked("127.0.0.1"));
    EXPECT_TRUE(IsLinked("10.77.0.2"));
    EXPECT_FALSE(IsLinked("10.77.0.99"));
    EXPECT_EQ(Get(SoftwareConfig::kConnectName), "127.0.0.1-2");
    EXPECT_EQ(Get(SoftwareConfig::kConnectIp0), "10.77.0.2");
    EXPECT_EQ(Get(SoftwareConfig::kConnectIp0 + 1), "127.0.0.1");

    Command(b_, "query");
    Datagram q;
    ASSERT_TRUE(b_.Recv(&q, 1000));
    EXPECT_EQ(q.data, "query|10.77.0.2|1|127.0.0.1-2|1");

    // Only the holder can end its link.
    Command(a_, "disconnect|10.77.0.2-1|0");
    EXPECT_TRUE(IsLinked("127.0.0.1"));
    // Earlier announcements may still be queued, and the next read must give the one for the
    // disconnect.
    announce_.Drain(100);
    Command(b_, "disconnect|127.0.0.1-2|0");
    ASSERT_TRUE(announce_.Recv(&d, 1000));
    EXPECT_EQ(d.data, "disconnect|10.77.0.2|0|127.0.0.1-2|1");
    EXPECT_EQ(Links().curLink_num.load(), 0u);
    EXPECT_EQ(Get(SoftwareConfig::kConnectName), "0");
    EXPECT_EQ(Get(SoftwareConfig::kConnectIp0 + 7), "0.0.0.0");
    Command(b_, "query");
    ASSERT_TRUE(b_.Recv(&q, 1000));
    EXPECT_EQ(q.data, "query|10.77.0.2|0||0");
}

// Each text breaks one rule and must leave the table empty, so no case can help the next one. The
// long address has 19 characters and would not fit the 16 bytes of a table entry. That nothing was
// answered is checked once, after all of them.
TEST_F(LinkServer, LinkMessagesThatDoNotHoldAreRefused) {
    for (const char* text : {"connect|10.77.0.5-1|10.77.0.2|1",  // a name of another console
                             "connect|10.77.0.2-1|10.77.0.2",    // no level
                             "connect|10.77.0.2-1|10.77.0.2|x",  // a level that is no number
                             "connect|10.77.0.2-1234567890123456789012345678|10.77.0.2|1",
                             "connect|10.77.0.2-1|10.77.0.200.200.200|1", "apply|10.77.0.2-1", "disconnect"}) {
        Command(a_, text);
        EXPECT_EQ(Links().curLink_num.load(), 0u) << text;
    }
    Datagram d;
    EXPECT_FALSE(a_answers_.Recv(&d, 100));
}

TEST_F(LinkServer, ApplyAsksTheHolderAndOnlyItsOutputsAnswer) {
    Command(a_, "connect|10.77.0.2-1|10.77.0.2|2");
    Datagram d;
    ASSERT_TRUE(a_answers_.Recv(&d, 1000));
    // The holder has to answer from a second thread, because the main thread is blocked inside
    // Command() until the reply is in.
    std::thread holder([&] {
        Datagram ask;
        ASSERT_TRUE(a_answers_.Recv(&ask, 3000));
        EXPECT_EQ(ask.data, "apply|10.77.0.2|127.0.0.1-2");
        EXPECT_EQ(ask.port, kApplyPort);
        // This reply says yes but comes from the applicant itself. The pause after it gives the
        // bridge time to act on it wrongly before the real holder answers.
        b_.Send("10.77.0.2", kApplyPort, "reply|127.0.0.1|127.0.0.1-2|1");  // not an output of the holder
        kvmtest::SleepMs(200);
        a_.Send("10.77.0.2", kApplyPort, "reply|10.77.0.2|10.77.0.2-1|1");
    });
    announce_.Drain(50);
    Command(b_, "apply|127.0.0.1-2|127.0.0.1|2");
    holder.join();
    ASSERT_TRUE(b_answers_.Recv(&d, 1000));
    // The last field is the outcome: 1 granted, 0 refused, and 2 when the holder did not answer in
    // time.
    EXPECT_EQ(d.data, "reply|10.77.0.2|1");
    EXPECT_EQ(d.port, kCommandPort);
    EXPECT_TRUE(IsLinked("127.0.0.1"));
    EXPECT_FALSE(IsLinked("10.77.0.2"));
    EXPECT_EQ(Get(SoftwareConfig::kConnectName), "127.0.0.1-2");

    // Refused by the holder: the applicant is told, nothing changes.
    std::thread refuse([&] {
        Datagram ask;
        ASSERT_TRUE(b_answers_.Recv(&ask, 3000));
        EXPECT_EQ(ask.data, "apply|10.77.0.2|10.77.0.2-1");
        b_.Send("10.77.0.2", kApplyPort, "reply|127.0.0.1|127.0.0.1-2|0");
    });
    Command(a_, "apply|10.77.0.2-1|10.77.0.2|1");
    refuse.join();
    ASSERT_TRUE(a_answers_.Recv(&d, 1000));
    EXPECT_EQ(d.data, "reply|10.77.0.2|0");
    EXPECT_TRUE(IsLinked("127.0.0.1"));

    // A higher level takes the link without asking.
    Command(a_, "apply|10.77.0.2-1|10.77.0.2|5");
    // Level 5 stands above the holder's 2. No thread answers for the holder this time, so a bridge
    // that asked would time out and leave the link where it was.
    EXPECT_TRUE(IsLinked("10.77.0.2"));
    EXPECT_FALSE(IsLinked("127.0.0.1"));
}

// The apply runs into the socket's time-out inside Command(). The lower bound is 9500 ms and not
// 10000, which leaves some slack for the timers. Silence does not count as consent: the holder
// keeps the link.
TEST_F(LinkServer, ApplyWithoutAnswerInTenSeconds) {
    Command(a_, "connect|10.77.0.2-1|10.77.0.2|2");
    Datagram d;
    ASSERT_TRUE(a_answers_.Recv(&d, 1000));
    const int64_t t0 = kvmtest::NowMs();
    Command(b_, "apply|127.0.0.1-2|127.0.0.1|2");
    EXPECT_GE(kvmtest::NowMs() - t0, 9500);
    ASSERT_TRUE(b_answers_.Recv(&d, 1000));
    EXPECT_EQ(d.data, "reply|10.77.0.2|2");
    EXPECT_TRUE(IsLinked("10.77.0.2"));
}

// The settings are changed by plain texts, and each one is checked twice where possible: in the
// running state or the chip, and in the stored setting.
TEST_F(LinkServer, ManagementCommands) {
    FakeCh9350 chip(3);
    OpenUart(3, "115200");
    Board().version = false;
    Command(a_, "chip=rel");
    EXPECT_TRUE(Modes().rel_enable);
    EXPECT_EQ(Get(SoftwareConfig::kChipModel), "rel");
    ASSERT_TRUE(chip.WaitFrames(1, 1000));
    EXPECT_EQ(HexOf(chip.Frames()[0]), "57 AB 40 02");
    Command(a_, "chip=abs");
    Command(a_, "chip=absolutely");
    EXPECT_FALSE(Modes().rel_enable);
    // Going back to absolute mode writes nothing to the chip; the only frame is still the one from
    // "chip=rel".
    EXPECT_EQ(chip.Frames().size(), 1u);

    Command(a_, "per_enable=0");
    EXPECT_FALSE(Modes().per);
    Command(a_, "per_enable=1x");
    // The value is taken as on although more text follows the 1, and it is stored just as it was
    // sent.
    EXPECT_TRUE(Modes().per);
    EXPECT_EQ(Get(SoftwareConfig::kPerEnable), "1x");

    Board().hd_info = KHD_700;
    Command(a_, "kUsbPower=1");
    EXPECT_EQ(board::ReadRegister(0x120F02D8), 1u);
    EXPECT_EQ(Get(SoftwareConfig::kUsbPower), "1");

    // Saved first, because the answer is compared with the file: it carries the first 512 bytes of
    // it.
    Config()->SaveConfig();
    Command(a_, "getKvmInfo");
    Datagram d;
    ASSERT_TRUE(a_.Recv(&d, 1000));
    EXPECT_EQ(d.data, kvmtest::ReadFile("/tmp/hidbridge.ini").substr(0, 512));
    UdpPeer tool(4001);
    tool.Join("224.168.1.1");
    // With an address only the board that owns it answers, and the answer goes to the group on
    // port 4001 instead of to the sender. The first address is another board's, so the tool must
    // hear nothing.
    Command(a_, "getKvmInfo:10.77.0.9");
    EXPECT_FALSE(tool.Recv(&d, 200));
    Command(a_, "getKvmInfo:10.77.0.2");
    ASSERT_TRUE(tool.Recv(&d, 1000));
    EXPECT_EQ(d.data.compare(0, 9, "[serial]\n"), 0);

    // The USB link probe: Num Lock pressed, watched and restored.
    chip.SetLeds(0x00);
    Command(a_, "[seq]\n[controlled]=10.77.0.2\n[reply]\nusb_is_link_pc");
    ASSERT_TRUE(a_.Recv(&d, 2000));
    ASSERT_EQ(d.data.size(), 64u);
    EXPECT_EQ(std::string(d.data.c_str()), "[ack]\n[controlled]=10.77.0.2\nusb_is_link_pc=1");
    // The probe changes a lock to see whether a PC reacts, so it has to leave the LEDs as it found
    // them. Without a PC the LED never follows the key press and the result below is 0.
    EXPECT_EQ(chip.Leds(), 0x00);
    chip.SetPcAttached(false);
    Command(a_, "[seq]\n[controlled]=10.77.0.2\n[reply]\nusb_is_link_pc");
    ASSERT_TRUE(a_.Recv(&d, 2000));
    EXPECT_EQ(std::string(d.data.c_str()), "[ack]\n[controlled]=10.77.0.2\nusb_is_link_pc=0");
}

using ManagementHosts = BridgeTest;

TEST_F(ManagementHosts, ThisBoardAndTheHostsOfTheSetting) {
    struct Case {
        const char* setting;
        const char* sender;
        bool taken;
    };
    const Case cases[] = {
        {"", "127.0.0.1", true},           {"", "127.3.2.1", true},  // loopback
        {"", "10.77.0.2", true},                                     // this board's eth0 address
        {"", "10.77.0.11", false},          {"", "", false},
        {"10.77.0.12", "10.77.0.12", true}, {"10.77.0.12", "10.77.0.11", false},
        {"10.77.0.1", "10.77.0.12", false},  // whole addresses, no prefix
        {"10.77.0.11 , 10.77.0.12", "10.77.0.11", true}, {"10.77.0.11 , 10.77.0.12", "10.77.0.12", true},
        {"10.77.0.12", "10.77.0.12:5000", false},        {"10.77.0.12", "host", false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Config()->SetConfig(SoftwareConfig::kManageHosts, c.setting));
        EXPECT_EQ(FromManagement(c.sender), c.taken) << "manage_hosts=" << c.setting << ", sender " << c.sender;
    }
}

// An output that stops answering drops to level 0 while heartPre keeps its 3, and the next
// answered pass puts the 3 back. In the silent phase another host sends the right text, so only
// the sender's address can tell the two apart.
TEST_F(LinkServer, HeartbeatLowersAndRestoresTheLevel) {
    Sockets().htBeatSocket = new hidbridge::UDPSocket;
    ASSERT_GE(Sockets().htBeatSocket->CreateUDPServer(kHeartbeatPort, 3, true, true), 0);
    Command(a_, "connect|10.77.0.2-1|10.77.0.2|3");
    UdpPeer console(kConsolePort, "10.77.0.2");
    // Changed only between two passes, so each pass sees one behaviour from start to end.
    std::atomic<int> mode{1};  // 1 answer, 0 silent (a stranger answers instead)
    std::atomic<bool> stop{false};
    std::thread t([&] {
        while (!stop) {
            // The short wait lets the thread notice the stop flag soon, so the join at the end
            // does not hang.
            Datagram d;
            if (!console.Recv(&d, 50) || d.data != "heart")
                continue;
            if (mode)
                console.Reply(d, "ackheart");
            else
                b_.Send("10.77.0.2", kHeartbeatPort, "ackheart");
        }
    });
    HeartbeatPass();
    EXPECT_EQ(Links().curtInfo.curOutPre, 3);
    mode = 0;
    HeartbeatPass();
    EXPECT_EQ(Links().curtInfo.curOutPre, 0);
    EXPECT_EQ(Links().curtInfo.heartPre, 3);
    // Level 0: any connect takes the link now.
    mode = 1;
    HeartbeatPass();
    EXPECT_EQ(Links().curtInfo.curOutPre, 3);
    stop = true;
    t.join();
}

// At one datagram every 5 ms, about 60 foreign ones arrive before the output's answer after 300
// ms. The pass has to read on past them until its own time is up; judging by the first datagram,
// or by a fixed number of them, would lower the level wrongly.
TEST_F(LinkServer, HeartbeatPassesOverOtherHosts) {
    Sockets().htBeatSocket = new hidbridge::UDPSocket;
    ASSERT_GE(Sockets().htBeatSocket->CreateUDPServer(kHeartbeatPort, 3, true, true), 0);
    Command(a_, "connect|10.77.0.2-1|10.77.0.2|3");
    // A third host floods the heartbeat port.
    UdpPeer stranger(0, "", 1);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        while (!stop) {
            stranger.Send("10.77.0.2", kHeartbeatPort, "x");
            kvmtest::SleepMs(5);
        }
    });
    UdpPeer console(kConsolePort, "10.77.0.2");
    std::thread answer([&] {
        while (!stop) {
            Datagram d;
            if (console.Recv(&d, 50) && d.data == "heart") {
                kvmtest::SleepMs(300);  // the output answers late, after many foreign datagrams
                console.Reply(d, "ackheart");
            }
        }
    });
    HeartbeatPass();
    EXPECT_EQ(Links().curtInfo.curOutPre, 3);
    stop = true;
    flood.join();
    answer.join();
}

// Stands in for a restart by filling the settings and running the start-up step on them. The third
// address is well formed but must not be restored, since the list ends at the bad second one: the
// count is 1.
TEST_F(LinkServer, LinkTableSurvivesARestart) {
    auto cfg = Config();
    cfg->SetConfig(SoftwareConfig::kConnectName, "10.77.0.2-1");
    cfg->SetConfig(SoftwareConfig::kConnectPer, "4");
    cfg->SetConfig(SoftwareConfig::kConnectIp0, "10.77.0.2");
    cfg->SetConfig(SoftwareConfig::kConnectIp0 + 1, "1.2.3");  // 6 characters: the restore ends here
    cfg->SetConfig(SoftwareConfig::kConnectIp0 + 2, "10.77.0.9");
    cfg->SetConfig(SoftwareConfig::kChipModel, "rel");
    iniCurrentInfo();
    EXPECT_EQ(Links().curLink_num.load(), 1u);
    EXPECT_EQ(Links().curtInfo.curOutPre, 4);
    EXPECT_TRUE(Modes().rel_enable);
    // The name "0" means no link, so the second run has to empty the table even though the first
    // address is still in the settings.
    cfg->SetConfig(SoftwareConfig::kConnectName, "0");
    iniCurrentInfo();
    EXPECT_EQ(Links().curLink_num.load(), 0u);
}

}  // namespace
