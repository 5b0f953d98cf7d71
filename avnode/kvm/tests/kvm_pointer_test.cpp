// The desk pointer: relative mouse frames, shared "MOUSE:" events, wheel,
// volume and mute, drag start, with real UDP between the desk's screens.
#include <gtest/gtest.h>

#include "kvm_test_util.h"
#include "udpsocket.h"

using kvmtest::Peer;
using kvmtest::SetGrid;
using kvmtest::Text;
using Texts = std::vector<std::string>;

namespace {

const char* const kOwn = "10.77.0.2";

// A desk of two screens side by side, 3840 x 1080 in all, with this console on the left. Frame
// feeds in raw mouse reports and Dispatch feeds in texts from the right-hand screen.
struct Pointer : ::testing::Test {
    UDPSocket sock;
    void SetUp() override {
        ASSERT_GE(sock.CreateUDPServer(KVM_PORT, false, true), 0);
        // The timeout ends the read loop in Own once the port is empty; without it the last
        // RecvFrom would block.
        sock.SetTimeOut(0, 200000);
        SetGrid({kOwn, "127.0.0.2"});
    }
    // Drains this screen's own port, where its shared messages arrive too. A second call returns
    // only what came since.
    std::vector<std::string> Own() {
        std::vector<std::string> v;
        char buf[4096];
        for (int n; (n = sock.RecvFrom(buf, sizeof buf)) > 0;) v.emplace_back(buf, n);
        return v;
    }
    void Frame(int buttons, int dx, int dy, int wheel) {
        // Static, because the datagram carries a pointer to these bytes; they stay valid after the
        // return, until the next Frame overwrites them.
        static unsigned char f[7];
        // Motion and wheel are signed values cut to one byte, so -128 becomes 0x80 and a wheel
        // value of 0xFF means -1.
        unsigned char v[7] = {0x57, 0xAB, 0x02, static_cast<unsigned char>(buttons), static_cast<unsigned char>(dx),
                              static_cast<unsigned char>(dy), static_cast<unsigned char>(wheel)};
        std::copy(v, v + 7, f);
        kvm::ConsoleDispatch(&sock, kvm::Datagram{f, 7, std::string(reinterpret_cast<char*>(f), 7), "127.0.0.1", 1});
    }
    void Dispatch(const std::string& t) { kvm::ConsoleDispatch(&sock, Text(t, "127.0.0.2")); }  // the other screen
};

}  // namespace

TEST_F(Pointer, RelativeFramesStayWithinTheDesk) {
    PointerState().real_global_mouse_x = 5;
    // 5 - 128 would be -123, so the pointer stops at 0. The next frame runs past the right and
    // lower edges in the same way.
    Frame(0, -128, 0, 0);
    EXPECT_EQ(PointerState().real_global_mouse_x, 0);
    PointerState().real_global_mouse_x = 3839 - 10;
    PointerState().real_global_mouse_y = 1070;
    Frame(0, 100, 100, 0);
    EXPECT_EQ(PointerState().real_global_mouse_x, 3839);
    EXPECT_EQ(PointerState().real_global_mouse_y, 1079);
    // Opened only now, so the motions above do not show up in its list.
    Peer b("127.0.0.2", KVM_PORT);
    Frame(0, 0, 0, 0xFF);  // unchanged buttons, wheel one step down
    // The wheel byte travels in the high byte of the event bits: 0xFF00 is the 65280 in the text
    // below.
    EXPECT_EQ(PointerState().real_global_mouse_flg, 0xFF00);
    EXPECT_EQ(b.All(), Texts{"MOUSE:3839,1079,65280"});
}

// Frames come in bursts (hidsender cuts a fast move into frames of at most
// 127): the pointer keeps every frame's motion whatever the console hears
// between them, and the screen the frames reach handles each event at once.
TEST_F(Pointer, EveryFrameOfABurstMovesThePointer) {
    ConsoleState().kvm_osd_mode = 2;
    ConsoleState().ui_mode = 0;
    Peer b("127.0.0.2", KVM_PORT);
    PointerState().real_global_mouse_x = 960;
    PointerState().real_global_mouse_y = 540;
    // Up to `max` datagrams that came to this screen's own port, handled.
    auto own_port = [&](int max) {
        char buf[4096];
        // max is checked before the read, so own_port(1) takes one datagram without waiting for
        // another, while own_port(100) runs until the timeout.
        for (int n; max-- > 0 && (n = sock.RecvFrom(buf, sizeof buf)) > 0;)
            kvm::ConsoleDispatch(&sock, Text(std::string(buf, static_cast<size_t>(n)), kOwn, KVM_PORT));
    };
    Frame(0, -127, -127, 0);
    Frame(0, -127, -107, 0);
    // This hears the first event, 833,413, when the pointer is already at 706,306. Taking the old
    // position back would make the next frame end at 833 - 39 = 794 instead of 667.
    own_port(1);  // heard between the burst's frames
    Frame(0, -39, 0, 0);
    own_port(100);
    EXPECT_EQ(PointerState().real_global_mouse_x, 960 - 293);
    EXPECT_EQ(PointerState().real_global_mouse_y, 540 - 234);
    EXPECT_EQ(PointerState().mouse_x, 960 - 293);
    EXPECT_EQ(PointerState().mouse_y, 540 - 234);
    EXPECT_EQ(b.All(), (Texts{"MOUSE:833,413,0", "MOUSE:706,306,0", "MOUSE:667,306,0"}));

    // A press on a thumbnail of the source page selects it with the frame.
    Records().in_group_num = 1;
    Records().in_signal_num = 2;
    Records().in_groups[0].signal_count = 2;
    Records().in_groups[0].signal_list[0] = 0;
    Records().in_groups[0].signal_list[1] = 1;
    Records().local_kvm.group_count = 1;
    Records().local_kvm.group_list[0] = 0;
    Records().local_kvm.group_pos = 0;
    ConsoleState().sel_group = 0;
    // The thumbnail spans 260 to 460 by 24 to 120, so the press at (300, 60) falls on source 1.
    // own_port is not called after the frame, so the selection must come from the frame itself.
    Records().jpeg_info[1].rect = {260, 24, 200, 96};
    PointerState().real_global_mouse_x = 300;
    PointerState().real_global_mouse_y = 60;
    Frame(1, 0, 0, 0);
    EXPECT_EQ(ConsoleState().sel_input, 1);
}

TEST_F(Pointer, PressesAndDoublePresses) {
    // Two presses 20 pixels apart still make a double press (0x04); at 21 the second is a new
    // single press (0x01).
    struct Case {
        int apart;
        int second_bits;
    } cases[] = {{20, 0x04}, {21, 0x01}};
    for (const Case& c : cases) {
        PointerState().mouse_delay = 0;
        PointerState().mouse_last_key = 0;
        PointerState().real_global_mouse_x = 100;
        PointerState().real_global_mouse_y = 100;
        Frame(1, 0, 0, 0);
        EXPECT_EQ(PointerState().real_global_mouse_flg, 0x01);
        EXPECT_EQ(PointerState().mouse_delay, 20);
        Frame(0, 0, 0, 0);
        EXPECT_EQ(PointerState().real_global_mouse_flg, 0x02);
        // Set by hand in place of the frames that count it down; any value above 0 keeps the
        // double press possible.
        PointerState().mouse_delay = 5;  // 15 frames later
        Frame(1, c.apart, 0, 0);
        EXPECT_EQ(PointerState().real_global_mouse_flg, c.second_bits) << c.apart;
        Frame(0, 0, 0, 0);
    }
    Frame(4, 0, 0, 0);
    EXPECT_EQ(PointerState().real_global_mouse_flg, 0x08);
    // Buttons 6 is the middle one still held plus the right one: 0x08 | 0x10 = 0x18.
    Frame(6, 0, 0, 0);
    EXPECT_EQ(PointerState().real_global_mouse_flg, 0x18);
}

TEST_F(Pointer, SharedEventMovesThePointerWithoutOsd) {
    ConsoleState().kvm_osd_mode = 0;
    Dispatch("MOUSE:100,200,0");
    EXPECT_EQ(PointerState().cell.load().real_x, 0);
    EXPECT_EQ(PointerState().mouse_x, 100);
    EXPECT_EQ(PointerState().mouse_y, 200);
    // 2000 / 1920 gives cell 1. The shared position and buttons are updated, but this screen's own
    // mouse_x keeps its last value.
    Dispatch("MOUSE:2000,300,1");  // the other screen's cell
    EXPECT_EQ(PointerState().cell.load().real_x, 1);
    EXPECT_EQ(PointerState().real_global_mouse_flg, 1);
    EXPECT_EQ(PointerState().mouse_x, 100);
    Dispatch("MOUSE:7");  // no commas: every number repeats
    EXPECT_EQ(PointerState().real_global_mouse_y, 7);
    EXPECT_EQ(PointerState().real_global_mouse_flg, 7);
}

TEST_F(Pointer, WheelAndMiddleButtonSetTheVolume) {
    ConsoleState().kvm_osd_mode = 2;
    ConsoleState().ui_mode = 0;
    ConsoleState().mouse_here = 2;
    PointerState().mouse_y = 500;
    Peer b("127.0.0.2", KVM_PORT);
    PointerState().ao_volume = 0;
    Dispatch("MOUSE:10,500,256");  // wheel up: 1 is stored, not sent
    EXPECT_EQ(PointerState().ao_volume, 1);
    EXPECT_TRUE(b.All().empty());
    Dispatch("MOUSE:10,500,65280");  // wheel down
    EXPECT_EQ(PointerState().ao_volume, 0);
    EXPECT_EQ(b.All(), Texts{"Volume=0"});
    PointerState().ao_volume = -20;
    // 264 is 0x0108, the middle press and a wheel step together. Muting adds 1000 to the volume,
    // so -20 becomes 980 and the old level can be recovered.
    Dispatch("MOUSE:10,500,264");  // middle press with a wheel step: mute only
    EXPECT_EQ(PointerState().ao_volume, 980);
    EXPECT_EQ(b.All(), Texts{"Volume=980"});
    EXPECT_EQ(Own(), (Texts{"Volume=0", "Volume=980"}));
    // 980 - 1000 = -20, then the wheel step makes it -19.
    Dispatch("MOUSE:10,500,256");  // muted: unmuted first, then the step
    EXPECT_EQ(PointerState().ao_volume, -19);
}

TEST_F(Pointer, VolumeMessageSetsTheMixer) {
    Peer pel(kOwn, PELOX_PORT);
    ConsoleState().kvm_osd_mode = 0;
    Dispatch("Volume=-5");
    EXPECT_TRUE(pel.All().empty());
    ConsoleState().kvm_osd_mode = 2;
    Dispatch("Volume=-5");
    // The key is found even behind other text. A muted value goes to the mixer as -100, while 980
    // itself stays stored for the unmute.
    Dispatch("xVolume=980");
    EXPECT_EQ(pel.All(), (Texts{"{SetAoMixWeight;-1:-5}", "{SetAoMixWeight;-1:-100}"}));
    EXPECT_EQ(PointerState().ao_volume, 980);
}

TEST_F(Pointer, DragStartsAfterNineteenMotions) {
    SetGrid({kOwn, "127.0.0.2", "127.0.0.3"});
    ConsoleState().kvm_osd_mode = 2;
    ConsoleState().ui_mode = 0;
    ConsoleState().sel_input = 4;
    ConsoleState().sel_multi = -1;
    PointerState().mouse_drag = 1;
    Peer b("127.0.0.2", KVM_PORT), c("127.0.0.3", KVM_PORT);
    // The press left mouse_drag at 1, so 19 motions bring it to 20, where the signal is sent once.
    // The second screen, which holds the pointer and sent the events, gets none.
    for (int i = 0; i < 19; ++i) Dispatch("MOUSE:2000,10,0");  // pointer on the second screen
    EXPECT_EQ(PointerState().mouse_drag, 20);
    EXPECT_TRUE(b.All().empty());
    EXPECT_EQ(c.All(), Texts{"DragSignal=4"});
    EXPECT_EQ(Own(), Texts{"DragSignal=4"});
    Dispatch("MOUSE:2000,10,2");  // release ends the drag
    EXPECT_EQ(PointerState().mouse_drag, 0);
    EXPECT_EQ(ConsoleState().update_ui, 1);
}

TEST_F(Pointer, DragSignalOnlyOnTheCompanionPage) {
    ConsoleState().kvm_osd_mode = 2;
    ConsoleState().ui_mode = 2;
    Dispatch("DragSignal=7");
    EXPECT_EQ(PointerState().mouse_drag, 0);
    // In this mode the message sets mouse_drag straight to 20, without counting motions, and the
    // dragged source also goes into jpeg_info[9].
    ConsoleState().ui_mode = 3;
    Dispatch("DragSignal=7");
    EXPECT_EQ(PointerState().mouse_drag, 20);
    EXPECT_EQ(ConsoleState().sel_input, 7);
    EXPECT_EQ(Records().jpeg_info[9].signal, 7);
}

TEST_F(Pointer, SharedEventCoordinatesStayWithinTheDesk) {
    // The extreme int values check that the limits hold without overflow; each axis is held on its
    // own, to 0 to 3839 and 0 to 1079.
    const struct {
        const char* text;
        int x, y;
    } cases[] = {{"MOUSE:-2147483648,-5,0", 0, 0}, {"MOUSE:2147483647,2147483647,0", 2 * 1920 - 1, 1079}};
    for (const auto& c : cases) {
        kvm::OnMouseText(&sock, Text(c.text));
        EXPECT_EQ(PointerState().real_global_mouse_x, c.x) << c.text;
        EXPECT_EQ(PointerState().real_global_mouse_y, c.y) << c.text;
    }
}
