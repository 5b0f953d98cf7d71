// The whole way of a keystroke: simulated keyboard and mouse on a console
// board, hidsender there, the network, hidbridge on this board and the
// CH9329 model on its UART (every report decoded, the line as slow as on
// the board; the CH9350 model where a case says so). After an unplug, a
// link that drops datagrams around a release, roll-over of keys and
// buttons, and more keys held than a report has slots, the PC holds exactly
// what the console's devices hold: nothing once they are released or gone.
#include <gtest/gtest.h>

#include <linux/input.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "fake_chips.h"
#include "input_sim.h"
#include "kvm_test_util.h"
#include "slow_machine.h"

using kvmtest::SleepMs;

namespace {

// The network between console and source: datagrams to 10.77.0.2:85 go on
// to hidbridge (127.0.0.1:80) and its answers come back; while dropping,
// nothing passes either way.
class Link {
public:
    Link() : thread_([this] { Run(); }) {}
    ~Link() {
        stop_ = true;
        thread_.join();
    }
    void Drop(bool on) { drop_ = on; }

private:
    struct Upstream {
        std::unique_ptr<kvmtest::UdpPeer> peer;
        std::string ip;
        uint16_t port;
    };

    void Run() {
        while (!stop_) {
            std::vector<pollfd> p{{front_.fd(), POLLIN, 0}};
            for (auto& [key, u] : up_)
                p.push_back({u.peer->fd(), POLLIN, 0});
            if (poll(p.data(), p.size(), 20) <= 0)
                continue;
            kvmtest::Datagram d;
            if ((p[0].revents & POLLIN) && front_.Recv(&d, 0)) {
                const std::string key = d.from + ":" + std::to_string(d.port);
                auto it = up_.find(key);
                if (it == up_.end())
                    it = up_.emplace(key, Upstream{std::make_unique<kvmtest::UdpPeer>(0, "127.0.0.1"), d.from, d.port})
                             .first;
                if (!drop_)
                    it->second.peer->Send("127.0.0.1", 80, d.data);
            }
            size_t i = 1;
            for (auto& [key, u] : up_) {
                if (i < p.size() && (p[i].revents & POLLIN) && u.peer->Recv(&d, 0) && !drop_)
                    front_.Send(u.ip, u.port, d.data);
                ++i;
            }
        }
    }

    kvmtest::UdpPeer front_{85, "10.77.0.2"};
    std::map<std::string, Upstream> up_;
    std::atomic<bool> drop_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

enum class Chip { kCh9329, kCh9350 };

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override { SetUpWith(Chip::kCh9329); }

    void SetUpWith(Chip chip) {
        // The source: hidbridge on a CH9329 board (its chip on COM2), or on a
        // CH9350 board (COM3).
        const bool ch9329 = chip == Chip::kCh9329;
        kvmtest::WriteFile("/data/net.ini", "kEth0Ip=10.77.0.2\n");
        kvmtest::WriteFile("/version/hardware_info",
                           std::string("{\"board\": \"") + (ch9329 ? "BRD-26" : "BRD-01") + "\", \"ver\": \"1\"}");
        mkdir("/tmp/hb", 0755);
        if (ch9329)
            chip_ = std::make_unique<kvmtest::FakeCh9329>(2, 115200);
        else
            chip_ = std::make_unique<kvmtest::FakeCh9350>(3);
        bridge_ = std::make_unique<kvmtest::Program>(HIDBRIDGE_BIN, "/tmp/hb");
        ASSERT_TRUE(bridge_->WaitOutput("add mut:224.168.1.1", 20000)) << bridge_->Output();
        chip_->EmulateWireTime(true);
        // The console on board 1: its one output shows this board's source
        // behind the link (port 80 + 5).
        kvmtest::BringUpBoard(1);
        const std::string b1 = "/run/node-sandbox/boards/1";
        kvmtest::WriteFile(b1 + "/data/net.ini", "kEth0Ip=10.77.0.11\n");
        kvmtest::WriteFile(b1 + "/data/hidsender.ini",
                           "kUdpServerPort=80\nkActKeyEvent=\nkHotkeymap=\nkHotCmd0=\nkHotCmd1=\nkHotCmd2=\nkOutNum=1\n"
                           "kOutIpmap0=0,0,10.77.0.11#0,0,10.77.0.2-5\n");
        kbd_ = board::PlugKeyboard(1, "USB Keyboard", kvmtest::BoardDirOf(1));
        mouse_ = board::PlugMouse(2, 0, "USB Mouse", kvmtest::BoardDirOf(1));
        mkdir("/tmp/hs1", 0755);
        sender_ = std::make_unique<kvmtest::Program>(HIDSENDER_BIN, "/tmp/hs1",
                                                     std::vector<std::string>{"sandbox-board", "1", "--"});
        ASSERT_TRUE(sender_->WaitOutput("======>start listenInput<======", 20000)) << sender_->Output();
        ASSERT_TRUE(kbd_->WaitOpens(1, 5000));
        ASSERT_TRUE(mouse_->WaitOpens(1, 5000));
        SleepMs(300);
    }

    void TearDown() override {
        if (sender_)
            sender_->Stop();
        if (bridge_)
            bridge_->Stop();
    }

    // Waits until the PC is as `is` says (0: looks once).
    template <class Pred>
    bool WaitPc(Pred is, int timeout_ms) {
        return nodetest::WaitFor([&] { return is(chip_->Pc()); }, timeout_ms);
    }

    // Waits until the PC holds exactly these keys (usages, any order), these
    // modifier bits and buttons.
    bool PcHolds(std::vector<uint8_t> keys, uint8_t mods, uint8_t buttons, int timeout_ms) {
        std::sort(keys.begin(), keys.end());
        return WaitPc(
            [&](kvmtest::FakePc pc) {
                std::sort(pc.keys.begin(), pc.keys.end());
                return pc.keys == keys && pc.modifiers == mods && pc.buttons == buttons;
            },
            timeout_ms);
    }

    std::string Pc() {
        const kvmtest::FakePc pc = chip_->Pc();
        return "keys " + kvmtest::HexOf(pc.keys) + " modifiers " + std::to_string(pc.modifiers) + " buttons " +
               std::to_string(pc.buttons) + (pc.phantom ? " (phantom)" : "");
    }

    Link link_;
    std::unique_ptr<kvmtest::FakeChip> chip_;
    std::unique_ptr<kvmtest::Program> bridge_, sender_;
    std::unique_ptr<board::SimInput> kbd_, mouse_;
};

TEST_F(EndToEnd, RollOverOfKeysAndButtons) {
    kbd_->Key(KEY_A, 1);
    kbd_->Key(KEY_B, 1);
    ASSERT_TRUE(PcHolds({0x04, 0x05}, 0, 0, 3000)) << Pc();
    kbd_->Key(KEY_A, 0);
    EXPECT_TRUE(PcHolds({0x05}, 0, 0, 3000)) << Pc();  // B is still held
    kbd_->Key(KEY_B, 0);
    EXPECT_TRUE(PcHolds({}, 0, 0, 3000)) << Pc();

    mouse_->Inject({{EV_KEY, BTN_LEFT, 1}, {EV_SYN, 0, 0}});
    mouse_->Inject({{EV_KEY, BTN_RIGHT, 1}, {EV_SYN, 0, 0}});
    EXPECT_TRUE(PcHolds({}, 0, 0x03, 3000)) << Pc();
    mouse_->Inject({{EV_KEY, BTN_LEFT, 0}, {EV_SYN, 0, 0}});
    EXPECT_TRUE(PcHolds({}, 0, 0x02, 3000)) << Pc();
    mouse_->Inject({{EV_KEY, BTN_RIGHT, 0}, {EV_SYN, 0, 0}});
    EXPECT_TRUE(PcHolds({}, 0, 0, 3000)) << Pc();
}

class EndToEndChips : public EndToEnd, public ::testing::WithParamInterface<Chip> {
protected:
    void SetUp() override { SetUpWith(GetParam()); }
};

// Shift and A..H down, then H, G and C up: while more than six keys are
// held the PC gets the phantom state and keeps what it holds; no held key
// is let go on the PC and none goes down twice.
TEST_P(EndToEndChips, MoreKeysThanReportSlotsNeitherReleaseNorPressAgain) {
    const int codes[] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H};  // usages 0x04..0x0B
    const std::vector<uint8_t> six = {0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    kbd_->Key(KEY_LEFTSHIFT, 1);
    for (int i = 0; i < 6; ++i)
        kbd_->Key(codes[i], 1);
    ASSERT_TRUE(PcHolds(six, 0x02, 0, 3000)) << Pc();

    // One key, then its report on the PC: in the phantom state or not; the
    // PC still holds the six it held.
    auto step = [&](int code, int value, bool phantom) {
        const int before = chip_->Pc().keyboard_reports;
        kbd_->Key(code, value);
        return WaitPc([&](const kvmtest::FakePc& pc) { return pc.keyboard_reports > before && pc.phantom == phantom; },
                      3000) &&
               PcHolds(six, 0x02, 0, 0);
    };
    EXPECT_TRUE(step(KEY_G, 1, true)) << Pc();   // seven held
    EXPECT_TRUE(step(KEY_H, 1, true)) << Pc();   // eight
    EXPECT_TRUE(step(KEY_H, 0, true)) << Pc();   // seven
    EXPECT_TRUE(step(KEY_G, 0, false)) << Pc();  // six: the true set again
    kbd_->Key(KEY_C, 0);
    EXPECT_TRUE(PcHolds({0x04, 0x05, 0x07, 0x08, 0x09}, 0x02, 0, 3000)) << Pc();
    for (int code : {KEY_A, KEY_B, KEY_D, KEY_E, KEY_F, KEY_LEFTSHIFT})
        kbd_->Key(code, 0);
    EXPECT_TRUE(PcHolds({}, 0, 0, 3000)) << Pc();

    const kvmtest::FakePc pc = chip_->Pc();
    for (uint8_t u = 0x04; u <= 0x0B; ++u) {
        const auto it = pc.presses.find(u);
        EXPECT_EQ(it == pc.presses.end() ? 0 : it->second, u <= 0x09 ? 1 : 0) << "usage " << int(u);
    }
}

INSTANTIATE_TEST_SUITE_P(Chips, EndToEndChips, ::testing::Values(Chip::kCh9329, Chip::kCh9350),
                         [](const ::testing::TestParamInfo<Chip>& i) {
                             return i.param == Chip::kCh9329 ? std::string("CH9329") : std::string("CH9350");
                         });

TEST_F(EndToEnd, ALostReleaseDoesNotLeaveTheKeyHeld) {
    kbd_->Key(KEY_LEFTSHIFT, 1);
    kbd_->Key(KEY_A, 1);
    mouse_->Inject({{EV_KEY, BTN_LEFT, 1}, {EV_SYN, 0, 0}});
    ASSERT_TRUE(PcHolds({0x04}, 0x02, 0x01, 3000)) << Pc();
    link_.Drop(true);  // the link is cut for half a second around the releases
    SleepMs(200);
    kbd_->Key(KEY_A, 0);
    kbd_->Key(KEY_LEFTSHIFT, 0);
    mouse_->Inject({{EV_KEY, BTN_LEFT, 0}, {EV_SYN, 0, 0}});
    SleepMs(300);
    link_.Drop(false);
    EXPECT_TRUE(PcHolds({}, 0, 0, 10000)) << Pc();
}

TEST_F(EndToEnd, UnplugReleasesWhatTheDevicesHeld) {
    kbd_->Key(KEY_LEFTCTRL, 1);
    kbd_->Key(KEY_C, 1);
    mouse_->Inject({{EV_KEY, BTN_LEFT, 1}, {EV_SYN, 0, 0}});
    ASSERT_TRUE(PcHolds({0x06}, 0x01, 0x01, 3000)) << Pc();
    kbd_.reset();  // unplugged while Ctrl+C and the button are down
    EXPECT_TRUE(PcHolds({}, 0, 0, 5000)) << Pc();
    // The keyboard again: it types, and nothing stays held.
    kbd_ = board::PlugKeyboard(3, "USB Keyboard", kvmtest::BoardDirOf(1));
    ASSERT_TRUE(kbd_->WaitOpens(1, 5000)) << sender_->Output();
    SleepMs(300);
    kbd_->Key(KEY_Z, 1);
    EXPECT_TRUE(PcHolds({0x1D}, 0, 0, 3000)) << Pc();
    kbd_->Key(KEY_Z, 0);
    EXPECT_TRUE(PcHolds({}, 0, 0, 3000)) << Pc();
}

}  // namespace
