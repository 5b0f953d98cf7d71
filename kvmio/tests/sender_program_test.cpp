// hidsender as a process on the board stand-in: simulated keyboards, mice
// and touch panels, a fake hidbridge on UDP 80 that answers the link query,
// and the console's ports 41237 and 41238.
#include <gtest/gtest.h>

#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "input_sim.h"
#include "kvm_test_util.h"
#include "proc_view.h"
#include "slow_machine.h"

using kvmtest::Bytes;
using kvmtest::Datagram;
using kvmtest::Hex;
using kvmtest::SleepMs;
using kvmtest::UdpPeer;

namespace {

// The bound of a wait for what must come: it ends as soon as that is there,
// and on a busy machine the program may take seconds to get to it.
constexpr int kWaitMs = 20000;

const std::string kRelease = Bytes({0x57, 0xAB, 0x01, 0, 0, 0, 0, 0, 0, 0, 0});

std::string Key(int mods, int usage) {
    return Bytes({0x57, 0xAB, 0x01, mods, 0, usage, 0, 0, 0, 0, 0});
}

// A source's hidbridge: answers "link" and keeps everything else.
class FakeBridge {
public:
    FakeBridge(const std::string& ip, const std::string& answer = "vi_w=1920&vi_h=1080&kvm=abs")
        : peer_(80, ip), answer_(answer), thread_([this] { Run(); }) {}
    ~FakeBridge() {
        stop_ = true;
        thread_.join();
    }

    std::vector<std::string> Frames() {
        std::lock_guard<std::mutex> g(m_);
        return frames_;
    }
    int LinkQueries() {
        std::lock_guard<std::mutex> g(m_);
        return links_;
    }
    // Waits until n datagrams (other than link queries) have come.
    bool WaitFrames(size_t n, int timeout_ms) {
        return nodetest::WaitFor([&] { return Frames().size() >= n; }, timeout_ms);
    }
    // Waits until a datagram equal to `data` has come.
    bool WaitFrame(const std::string& data, int timeout_ms) {
        return nodetest::WaitFor(
            [&] {
                const std::vector<std::string> f = Frames();
                return std::find(f.begin(), f.end(), data) != f.end();
            },
            timeout_ms);
    }
    void Clear() {
        std::lock_guard<std::mutex> g(m_);
        frames_.clear();
    }

private:
    void Run() {
        while (!stop_) {
            Datagram d;
            if (!peer_.Recv(&d, 50))
                continue;
            if (d.data.compare(0, 4, "link") == 0) {
                peer_.Reply(d, answer_);
                std::lock_guard<std::mutex> g(m_);
                ++links_;
                continue;
            }
            std::lock_guard<std::mutex> g(m_);
            frames_.push_back(d.data);
        }
    }

    UdpPeer peer_;
    std::string answer_;
    std::mutex m_;
    std::vector<std::string> frames_;
    int links_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class SenderProgram : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir(dir_.c_str(), 0755);
        kvmtest::WriteFile("/data/net.ini", "kEth0Ip=10.77.0.2\n");
        // One output (this console) with two inputs side by side: this
        // board's address and 127.0.0.1, both served by fake bridges.
        kvmtest::WriteFile("/data/hidsender.ini",
                           "kUdpServerPort=80\nkActKeyEvent=\nkHotkeymap=LEFTCTRL+F1#\nkHotCmd0=\nkHotCmd1=\n"
                           "kHotCmd2=\nkOutNum=1\nkOutIpmap0=0,0,10.77.0.2#0,0,10.77.0.2#1,0,127.0.0.1\n");
        bridge_ = std::make_unique<FakeBridge>("10.77.0.2");
        bridge2_ = std::make_unique<FakeBridge>("127.0.0.1");
    }

    void TearDown() override {
        if (prog_)
            prog_->Stop();
        // What a case made in the working directory: the local menu's
        // library path, the direct users.
        rmdir((dir_ + "/lib").c_str());
        unlink((dir_ + "/ip.txt").c_str());
    }

    void Start() {
        if (!kbd_)
            kbd_ = board::PlugKeyboard(1);
        if (!mouse_)
            mouse_ = board::PlugMouse(2);
        prog_ = std::make_unique<kvmtest::Program>(HIDSENDER_BIN, dir_);
        ASSERT_TRUE(prog_->WaitOutput("======>start listenInput<======", kWaitMs)) << prog_->Output();
        ASSERT_TRUE(kbd_->WaitOpens(1, kWaitMs));
        SleepMs(150);  // the start-up link query and LED sync are done
        bridge_->Clear();
    }

    // Presses and releases, `gap_ms` between the presses.
    void Taps(int code, int times, int gap_ms) {
        for (int i = 0; i < times; ++i) {
            kbd_->Key(code, 1);
            SleepMs(30);
            kbd_->Key(code, 0);
            SleepMs(gap_ms);
        }
    }

    std::string dir_ = "/tmp/hs";
    std::unique_ptr<board::SimInput> kbd_, mouse_;
    std::unique_ptr<FakeBridge> bridge_, bridge2_;
    std::unique_ptr<kvmtest::Program> prog_;
    UdpPeer console_{41237};
    UdpPeer osd_keys_{41238};
};

TEST_F(SenderProgram, KeysGoToTheSelectedSourceAsHidFrames) {
    Start();
    Taps(KEY_A, 1, 50);
    kbd_->Key(KEY_LEFTSHIFT, 1);
    kbd_->Key(KEY_B, 1);
    kbd_->Key(KEY_B, 0);
    kbd_->Key(KEY_LEFTSHIFT, 0);
    ASSERT_TRUE(bridge_->WaitFrames(6, kWaitMs)) << prog_->Output();
    const std::vector<std::string> f = bridge_->Frames();
    EXPECT_EQ(Hex(f[0]), Hex(Key(0, 0x04)));
    EXPECT_EQ(Hex(f[1]), Hex(kRelease));
    EXPECT_EQ(Hex(f[2]), Hex(Key(0x02, 0)));
    EXPECT_EQ(Hex(f[3]), Hex(Key(0x02, 0x05)));
    EXPECT_EQ(Hex(f[4]), Hex(Key(0x02, 0)));
    EXPECT_EQ(Hex(f[5]), Hex(kRelease));
    EXPECT_TRUE(bridge2_->Frames().empty());
}

TEST_F(SenderProgram, RollOverKeepsEveryHeldKeyAndButton) {
    Start();
    kbd_->Key(KEY_A, 1);
    kbd_->Key(KEY_B, 1);
    kbd_->Key(KEY_A, 0);  // B is still held
    kbd_->Key(KEY_B, 0);
    ASSERT_TRUE(bridge_->WaitFrames(4, kWaitMs)) << prog_->Output();
    std::vector<std::string> f = bridge_->Frames();
    EXPECT_EQ(Hex(f[0]), Hex(Key(0, 0x04)));
    EXPECT_EQ(Hex(f[1]), Hex(Bytes({0x57, 0xAB, 0x01, 0, 0, 0x05, 0x04, 0, 0, 0, 0})));
    EXPECT_EQ(Hex(f[2]), Hex(Key(0, 0x05)));
    EXPECT_EQ(Hex(f[3]), Hex(kRelease));

    // Two buttons together, then one of them released.
    bridge_->Clear();
    mouse_->Inject({{EV_KEY, BTN_LEFT, 1}, {EV_SYN, 0, 0}});
    mouse_->Inject({{EV_KEY, BTN_RIGHT, 1}, {EV_SYN, 0, 0}});
    mouse_->Inject({{EV_KEY, BTN_LEFT, 0}, {EV_SYN, 0, 0}});
    mouse_->Inject({{EV_KEY, BTN_RIGHT, 0}, {EV_SYN, 0, 0}});
    ASSERT_TRUE(bridge_->WaitFrames(8, kWaitMs)) << prog_->Output();
    f = bridge_->Frames();
    std::string buttons;
    for (size_t i = 0; i < f.size(); i += 2)  // the button frame, then the report end's
        buttons += std::to_string(static_cast<uint8_t>(f[i][4]));
    EXPECT_EQ(buttons, "1320");
}

TEST_F(SenderProgram, RelativeMotionIsCutToFramesOfAtMost127) {
    bridge_ = std::make_unique<FakeBridge>("10.77.0.2", "vi_w=1920&vi_h=1080&kvm=rel");
    Start();
    mouse_->Move(200, -300);
    mouse_->Move(-5, 0);
    int dx = 0, dy = 0;
    for (int i = 0; i < 100 && (dx != 195 || dy != -300); ++i) {
        SleepMs(20);
        dx = dy = 0;
        for (const std::string& f : bridge_->Frames()) {
            if (f.size() != 7)
                continue;  // the one absolute frame that follows the source's first "rel" answer
            dx += static_cast<int8_t>(f[4]);
            dy += static_cast<int8_t>(f[5]);
        }
    }
    EXPECT_EQ(dx, 195);
    EXPECT_EQ(dy, -300);
}

TEST_F(SenderProgram, MoreThanSixKeysGiveTheSourceThePhantomState) {
    Start();
    kbd_->Key(KEY_LEFTSHIFT, 1);
    for (int code : {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G})
        kbd_->Key(code, 1);
    kbd_->Key(KEY_G, 0);
    ASSERT_TRUE(bridge_->WaitFrames(9, kWaitMs)) << prog_->Output();
    const std::vector<std::string> f = bridge_->Frames();
    const std::string six = Bytes({0x57, 0xAB, 0x01, 0x02, 0, 0x09, 0x08, 0x07, 0x06, 0x05, 0x04});
    EXPECT_EQ(Hex(f[6]), Hex(six));  // A..F: the newest first
    EXPECT_EQ(Hex(f[7]), Hex(Bytes({0x57, 0xAB, 0x01, 0x02, 0, 1, 1, 1, 1, 1, 1})));  // seven: ErrorRollOver, Shift kept
    EXPECT_EQ(Hex(f[8]), Hex(six));  // six again: the true set
}

// In the menu the pointer takes relative frames: a fast move arrives whole
// in frames of at most 127, and the motion of a wheel report counts once.
TEST_F(SenderProgram, MenuPointerMotionIsCutToFramesOfAtMost127) {
    Start();
    UdpPeer sender(0);
    sender.Send("10.77.0.2", 41236, "OSDSTART");
    ASSERT_TRUE(prog_->WaitOutput("osdSet OSDSTART", kWaitMs)) << prog_->Output();
    auto menu_frame = [](const Datagram& d) {
        return d.data.size() == 7 && d.data.compare(0, 3, Bytes({0x57, 0xAB, 0x02})) == 0;
    };
    // A small move until the menu has the pointer; its frame also takes what
    // the sums held before (the device probe's motion, say).
    Datagram d;
    bool menu = false;
    for (int i = 0; i < 20 && !menu; ++i) {
        mouse_->Move(1, 0);
        while (!menu && console_.Recv(&d, 200))
            menu = menu_frame(d);
    }
    ASSERT_TRUE(menu) << prog_->Output();
    console_.Drain(50);
    mouse_->Move(200, -300);
    mouse_->Move(30, 0, 1);
    mouse_->Inject({{EV_KEY, BTN_MIDDLE, 1}, {EV_SYN, 0, 0}});  // the end of the case
    int dx = 0, dy = 0, wheel = 0, frames = 0;
    while (console_.Recv(&d, 3000)) {
        if (!menu_frame(d))
            continue;
        ++frames;
        const int fx = static_cast<int8_t>(d.data[4]), fy = static_cast<int8_t>(d.data[5]);
        EXPECT_LE(std::abs(fx), 127);
        EXPECT_LE(std::abs(fy), 127);
        dx += fx;
        dy += fy;
        wheel += static_cast<int8_t>(d.data[6]);
        if (d.data[3] & 0x04)
            break;
    }
    EXPECT_EQ(dx, 230);
    EXPECT_EQ(dy, -300);
    EXPECT_EQ(wheel, 1);
    EXPECT_GE(frames, 4);
}

TEST_F(SenderProgram, CtrlThreeTimesOpensTheMenuAndEscThreeTimesClosesIt) {
    Start();
    Taps(KEY_LEFTCTRL, 3, 100);
    Datagram d;
    ASSERT_TRUE(console_.Recv(&d, kWaitMs));
    EXPECT_EQ(d.data, "OSDSTART");
    // The first two presses (and their releases) reached the source, the third did not.
    const std::vector<std::string> f = bridge_->Frames();
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(Hex(f[0]), Hex(Key(0x01, 0)));
    EXPECT_EQ(Hex(f[2]), Hex(Key(0x01, 0)));
    osd_keys_.Drain(100);

    // The menu has the keys: presses with the lock byte to the console,
    // releases to the local console port.
    Taps(KEY_A, 1, 50);
    std::vector<Datagram> keys = osd_keys_.Drain(200);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(Hex(keys[0].data), Hex(Key(0, 0x04) + Bytes({0})));
    EXPECT_EQ(keys[1].data.size(), 11u);
    EXPECT_EQ(bridge_->Frames().size(), 4u);

    bridge_->Clear();
    Taps(KEY_ESC, 3, 100);
    ASSERT_TRUE(console_.Recv(&d, kWaitMs));
    EXPECT_EQ(d.data, "OSDQUIT");
    // The third Esc also reaches the source.
    ASSERT_TRUE(bridge_->WaitFrames(1, kWaitMs));
    EXPECT_EQ(Hex(bridge_->Frames()[0]), Hex(Key(0, 0x29)));
}

TEST_F(SenderProgram, SlowCtrlPressesAreOrdinaryKeys) {
    Start();
    Taps(KEY_LEFTCTRL, 3, 700);
    Datagram d;
    EXPECT_FALSE(console_.Recv(&d, 300));
    ASSERT_TRUE(bridge_->WaitFrames(6, kWaitMs));
    EXPECT_EQ(bridge_->Frames().size(), 6u);
}

TEST_F(SenderProgram, ShiftThreeTimesStartsKvmModeWithCtrlAndReleases) {
    Start();
    Taps(KEY_LEFTSHIFT, 3, 100);
    Datagram d;
    ASSERT_TRUE(console_.Recv(&d, kWaitMs));
    EXPECT_EQ(d.data, "KVMSTART");
    ASSERT_TRUE(bridge_->WaitFrames(7, kWaitMs));
    const std::vector<std::string> f = bridge_->Frames();
    // press 1 and release 1, release 2 (press 2 is held back), then the
    // Ctrl frame and two all-released frames, then release 3.
    EXPECT_EQ(Hex(f[0]), Hex(Key(0x02, 0)));
    EXPECT_EQ(Hex(f[1]), Hex(kRelease));
    EXPECT_EQ(Hex(f[2]), Hex(kRelease));
    EXPECT_EQ(Hex(f[3]), Hex(Key(0x01, 0)));
    EXPECT_EQ(Hex(f[4]), Hex(kRelease));
    EXPECT_EQ(Hex(f[5]), Hex(kRelease));
    // KVM mode: presses go to the console, releases still to the source.
    osd_keys_.Drain(100);
    Taps(KEY_A, 1, 100);
    ASSERT_TRUE(osd_keys_.Recv(&d, kWaitMs));
    EXPECT_EQ(d.data.size(), 12u);
}

TEST_F(SenderProgram, LockKeyReleaseSendsTheKeyboardLedsToTheSource) {
    Start();
    Taps(KEY_A, 1, 50);  // this keyboard becomes the one whose LEDs count
    kbd_->SetLeds(0x02);
    bridge_->Clear();
    Taps(KEY_CAPSLOCK, 1, 200);
    EXPECT_TRUE(bridge_->WaitFrame("out&capslock=on#numlock=off", kWaitMs)) << prog_->Output();
}

TEST_F(SenderProgram, HotKeyGoesToTheConsoleAndCtrlArrowCrossesToTheNextInput) {
    Start();
    kbd_->Key(KEY_LEFTCTRL, 1);
    SleepMs(50);
    kbd_->Key(KEY_F1, 1);
    Datagram d;
    ASSERT_TRUE(console_.Recv(&d, kWaitMs));
    EXPECT_EQ(Hex(d.data), Hex(Key(0x01, 0x3A)));
    kbd_->Key(KEY_F1, 0);
    kbd_->Key(KEY_RIGHT, 1);
    ASSERT_TRUE(console_.Recv(&d, kWaitMs));
    EXPECT_EQ(d.data, "TO:10.77.0.2,1,0");
    kbd_->Key(KEY_RIGHT, 0);
    kbd_->Key(KEY_LEFTCTRL, 0);
    // The next input is asked for its size and gets the keys from now on.
    EXPECT_TRUE(nodetest::WaitFor([&] { return bridge2_->LinkQueries() >= 1; }, 2000));
    Taps(KEY_A, 1, 50);
    ASSERT_TRUE(bridge2_->WaitFrames(1, kWaitMs));
    EXPECT_EQ(Hex(bridge2_->Frames().back()), Hex(kRelease));
}

TEST_F(SenderProgram, MouseMovesThePointerAndCrossesTheScreenEdge) {
    Start();
    mouse_->Move(100, 50);
    ASSERT_TRUE(bridge_->WaitFrames(1, kWaitMs));
    EXPECT_EQ(Hex(bridge_->Frames()[0]), Hex(Bytes({0x57, 0xAB, 0x04, 0x01, 0x00, 100, 0, 50, 0, 0})));
    mouse_->Inject({{EV_KEY, BTN_LEFT, 1}, {EV_SYN, 0, 0}});
    mouse_->Move(0, 0, 1);
    ASSERT_TRUE(bridge_->WaitFrames(5, kWaitMs));
    const std::vector<std::string> f = bridge_->Frames();
    EXPECT_EQ(static_cast<uint8_t>(f[1][4]), 0x01);  // the button at once
    EXPECT_EQ(static_cast<uint8_t>(f[3][9]), 0x01);  // the wheel step, then a frame without it
    EXPECT_EQ(static_cast<uint8_t>(f[4][9]), 0x00);
    mouse_->Inject({{EV_KEY, BTN_LEFT, 0}, {EV_SYN, 0, 0}});
    ASSERT_TRUE(bridge_->WaitFrames(7, kWaitMs));

    bridge_->Clear();
    mouse_->Move(1900, 0);  // past the right edge of input 0
    Datagram d;
    ASSERT_TRUE(console_.Recv(&d, kWaitMs));
    EXPECT_EQ(d.data, "TO:10.77.0.2,1,0");
    ASSERT_TRUE(bridge2_->WaitFrames(1, kWaitMs));
    EXPECT_EQ(Hex(bridge2_->Frames()[0]), Hex(Bytes({0x57, 0xAB, 0x04, 0x01, 0x00, 0, 0, 50, 0, 0})));
    // The old input got its all-released frames (pointer at its right edge).
    ASSERT_TRUE(bridge_->WaitFrames(2, kWaitMs));
    const std::vector<std::string> old = bridge_->Frames();
    EXPECT_EQ(Hex(old[0]), Hex(Bytes({0x57, 0xAB, 0x04, 0x01, 0x00, 0x80, 0x07, 0, 0, 0})));
    EXPECT_EQ(Hex(old[1]), Hex(kRelease));
}

TEST_F(SenderProgram, CommandsQueryPauseAndLayout) {
    Start();
    UdpPeer tool(5000);
    UdpPeer sender(0);
    sender.Send("10.77.0.2", 41236, "[seq]\n[controlled]=10.77.0.2\n[reply]=10.77.0.2:5000\nusb_link_device");
    Datagram d;
    ASSERT_TRUE(tool.Recv(&d, kWaitMs));
    ASSERT_EQ(d.data.size(), 64u);
    EXPECT_EQ(std::string(d.data.c_str()), "[ack]\n[controlled]=10.77.0.2\nusb_link_device=110");
    sender.Send("10.77.0.2", 41236, "[seq]\n[controlled]=10.77.0.9\n[reply]=10.77.0.2:5000\nusb_link_device");
    EXPECT_FALSE(tool.Recv(&d, 300));

    // PAUSE releases everything held on the source; the mouse then goes
    // to the console's menu port.
    sender.Send("10.77.0.2", 41236, "PAUSE now");
    ASSERT_TRUE(bridge_->WaitFrames(2, kWaitMs));
    EXPECT_EQ(bridge_->Frames()[0].size(), 10u);
    EXPECT_EQ(Hex(bridge_->Frames()[1]), Hex(kRelease));
    console_.Drain(100);
    mouse_->Move(5, 0);
    ASSERT_TRUE(console_.Recv(&d, kWaitMs));
    EXPECT_EQ(Hex(d.data), Hex(Bytes({0x57, 0xAB, 0x02, 0, 5, 0, 0})));
    sender.Send("10.77.0.2", 41236, "CONTINUE");
    SleepMs(100);
    bridge_->Clear();
    mouse_->Move(5, 0);
    EXPECT_TRUE(bridge_->WaitFrames(1, kWaitMs));

    // A new output list names a second output; it is stored.
    sender.Send("10.77.0.2", 41236, "relation&0,0,10.77.0.2#1,0,10.77.0.50");
    SleepMs(300);
    const std::string ini = kvmtest::ReadFile("/data/hidsender.ini");
    EXPECT_NE(ini.find("kOutNum=2\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("kOutIpmap1=1,0,10.77.0.50#0,0,0.0.0.0\n"), std::string::npos) << ini;
    sender.Send("10.77.0.2", 41236, "OSDSTARTX");
    sender.Send("10.77.0.2", 41236, std::string(3000, 'x'));
    SleepMs(200);
    EXPECT_TRUE(prog_->Running());
    EXPECT_NE(prog_->Output().find("recv error osd command:OSDSTARTX"), std::string::npos);
}

TEST_F(SenderProgram, HotKeysOnlyFromControlPeersAndWithoutEmptyEntries) {
    Start();
    UdpPeer stranger(0, "", 1);  // a host on the control group that is no control peer
    stranger.Send("10.77.0.2", 41236, "hotkey&ctrl+f2");
    ASSERT_TRUE(prog_->WaitOutput("hotkey command from 10.77.0.11 refused", kWaitMs)) << prog_->Output();
    EXPECT_NE(kvmtest::ReadFile("/data/hidsender.ini").find("kHotkeymap=LEFTCTRL+F1#\n"), std::string::npos);

    UdpPeer local(0);
    local.Send("10.77.0.2", 41236, "hotkey&ctrl+f1##alt+f2");
    std::string ini;
    for (int i = 0; i < 100 && ini.find("kHotkeymap=LEFTCTRL+F1#LEFTALT+F2#\n") == std::string::npos; ++i) {
        SleepMs(20);
        ini = kvmtest::ReadFile("/data/hidsender.ini");
    }
    EXPECT_NE(ini.find("kHotkeymap=LEFTCTRL+F1#LEFTALT+F2#\n"), std::string::npos) << ini;
    // Capitals still reach the source.
    kbd_->Key(KEY_LEFTSHIFT, 1);
    kbd_->Key(KEY_A, 1);
    kbd_->Key(KEY_A, 0);
    kbd_->Key(KEY_LEFTSHIFT, 0);
    ASSERT_TRUE(bridge_->WaitFrames(4, kWaitMs)) << prog_->Output();
    EXPECT_EQ(Hex(bridge_->Frames()[1]), Hex(Key(0x02, 0x04)));
}

// A flood of bad commands from one host of the control group that is no
// control peer: every line it causes is written about once a second per
// cause, with its bytes escaped, and a good command after it is served.
TEST_F(SenderProgram, FloodOfBadCommandsLogsAFewLinesPerCause) {
    Start();
    const std::string forged = "garbage\n10.77.0.2 get data-->OSDSTART\x1b[2J";
    const std::vector<std::string> commands = {forged,     "hotkey&ctrl+f2", "details", "relation",
                                               "MTO:99,99", std::string("\x01\x02\xff\x00x", 5)};
    std::vector<std::string> flood;
    for (int i = 0; i < 3000; ++i)
        flood.push_back(commands[i % commands.size()]);
    UdpPeer stranger(0, "", 1);
    const size_t at = prog_->Output().size();
    const long drops = nodetest::UdpReceiveDrops();
    const int64_t t0 = kvmtest::NowMs();
    ASSERT_TRUE(kvmtest::SendDrained(stranger, "10.77.0.2", 41236, flood));
    ASSERT_TRUE(nodetest::WaitFor(
        [&] {
            stranger.Send("10.77.0.2", 41236, "garbage");
            return prog_->Output().find("more from 10.77.0.11 dropped)", at) != std::string::npos;
        },
        kWaitMs));
    UdpPeer tool(5000);
    UdpPeer local(0);
    local.Send("10.77.0.2", 41236, "[seq]\n[controlled]=10.77.0.2\n[reply]=10.77.0.2:5000\nusb_link_device");
    Datagram d;
    ASSERT_TRUE(tool.Recv(&d, kWaitMs)) << prog_->Output();
    EXPECT_EQ(std::string(d.data.c_str()), "[ack]\n[controlled]=10.77.0.2\nusb_link_device=110");
    const int seconds = static_cast<int>((kvmtest::NowMs() - t0) / 1000) + 1;
    if (drops >= 0) {
        EXPECT_EQ(nodetest::UdpReceiveDrops(), drops) << "datagrams lost before hidsender read them";
    }

    const std::string out = prog_->Output().substr(at);
    for (const char* cause : {"10.77.0.11 get data-->", "recv error osd command:",
                              "hotkey command from 10.77.0.11 refused", "input list without '&'",
                              "mouset to location error"}) {
        EXPECT_GE(kvmtest::LinesWith(out, cause), 1) << cause;
        EXPECT_LE(kvmtest::LinesWith(out, cause), seconds + 1) << cause << " in " << seconds << " s";
    }
    EXPECT_LE(kvmtest::LinesWith(out, ""), 20 * (seconds + 1)) << out.substr(0, 4000);
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_NE(out.find("10.77.0.11 get data-->garbage\\n10.77.0.2 get data-->OSDSTART\\x1b[2J"), std::string::npos)
        << out.substr(0, 2000);
    EXPECT_EQ(out.find("\n10.77.0.2 get data-->OSDSTART"), std::string::npos);
    EXPECT_NE(kvmtest::ReadFile("/data/hidsender.ini").find("kHotkeymap=LEFTCTRL+F1#\n"), std::string::npos);
}

TEST_F(SenderProgram, UnplugReleasesWhatTheSourceHolds) {
    Start();
    kbd_->Key(KEY_LEFTSHIFT, 1);
    kbd_->Key(KEY_A, 1);
    mouse_->Inject({{EV_KEY, BTN_LEFT, 1}, {EV_SYN, 0, 0}});
    ASSERT_TRUE(bridge_->WaitFrames(4, kWaitMs)) << prog_->Output();
    bridge_->Clear();
    kbd_.reset();  // unplugged with Shift, A and the left button held
    ASSERT_TRUE(bridge_->WaitFrames(2, kWaitMs)) << prog_->Output();
    const std::vector<std::string> f = bridge_->Frames();
    EXPECT_EQ(Hex(f[0]), Hex(kRelease));
    ASSERT_EQ(f[1].size(), 10u);
    EXPECT_EQ(static_cast<uint8_t>(f[1][4]), 0);  // no button
}

TEST_F(SenderProgram, WhatIsHeldIsSentAgainUntilReleased) {
    Start();
    kbd_->Key(KEY_A, 1);
    ASSERT_TRUE(bridge_->WaitFrames(1, kWaitMs));
    // Nothing else happens: the held key goes out again (a lost release
    // would otherwise leave it pressed on the source for good).
    ASSERT_TRUE(bridge_->WaitFrames(2, kWaitMs)) << prog_->Output();
    EXPECT_EQ(Hex(bridge_->Frames()[1]), Hex(Key(0, 0x04)));
    kbd_->Key(KEY_A, 0);
    ASSERT_TRUE(bridge_->WaitFrames(3, kWaitMs));
    const size_t n = bridge_->Frames().size();
    EXPECT_EQ(Hex(bridge_->Frames().back()), Hex(kRelease));
    SleepMs(2600);
    EXPECT_EQ(bridge_->Frames().size(), n);  // nothing held: nothing repeated
}

// The console chooses another input (as it does when the operator takes
// another source over in its menu) while Shift and the left button are
// down: the input left lets them go; the one chosen gets what follows.
TEST_F(SenderProgram, KeysAndButtonsHeldAcrossAChangeOfInputAreReleasedAtTheFormer) {
    Start();
    kbd_->Key(KEY_LEFTSHIFT, 1);
    mouse_->Inject({{EV_KEY, BTN_LEFT, 1}, {EV_SYN, 0, 0}});
    ASSERT_TRUE(bridge_->WaitFrames(3, kWaitMs)) << prog_->Output();
    bridge_->Clear();
    UdpPeer console(0);
    console.Send("10.77.0.2", 41236, "details&10.77.0.2#0,0,127.0.0.1");
    ASSERT_TRUE(bridge_->WaitFrame(kRelease, kWaitMs)) << prog_->Output();
    ASSERT_TRUE(nodetest::WaitFor(
        [&] {
            for (const std::string& f : bridge_->Frames())
                if (f.size() == 10 && f[2] == 0x04 && f[4] == 0)
                    return true;  // the pointer without its button
            return false;
        },
        kWaitMs));
    kbd_->Key(KEY_A, 1);
    EXPECT_TRUE(bridge2_->WaitFrame(Key(0x02, 0x04), kWaitMs));
    kbd_->Key(KEY_A, 0);
    kbd_->Key(KEY_LEFTSHIFT, 0);
    EXPECT_TRUE(bridge2_->WaitFrame(kRelease, kWaitMs));
}

// Motion that works the source does not go to the menu when it opens: the
// menu's pointer moves by what the mouse does in the menu.
TEST_F(SenderProgram, MotionOnTheSourceIsNotTheMenus) {
    Start();
    mouse_->Move(300, -200);
    ASSERT_TRUE(bridge_->WaitFrames(1, kWaitMs)) << prog_->Output();
    UdpPeer console(0);
    console.Send("10.77.0.2", 41236, "OSDSTART");
    ASSERT_TRUE(prog_->WaitOutput("osdSet OSDSTART", kWaitMs)) << prog_->Output();
    console_.Drain(50);
    mouse_->Move(5, 0);
    Datagram first;
    ASSERT_TRUE(console_.Recv(&first, kWaitMs));
    std::vector<Datagram> got = console_.Drain(300);
    got.insert(got.begin(), first);
    int dx = 0, dy = 0, frames = 0;
    for (const Datagram& d : got) {
        if (d.data.size() != 7 || d.data.compare(0, 3, Bytes({0x57, 0xAB, 0x02})) != 0)
            continue;
        ++frames;
        dx += static_cast<int8_t>(d.data[4]);
        dy += static_cast<int8_t>(d.data[5]);
    }
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(dx, 5);
    EXPECT_EQ(dy, 0);
}

TEST_F(SenderProgram, HotPlugRestartsTheInputLoopWithTheNewDevices) {
    Start();
    kbd_.reset();
    SleepMs(300);
    auto other = board::PlugKeyboard(7, "Second Keyboard");
    ASSERT_TRUE(other->WaitOpens(1, kWaitMs)) << prog_->Output();
    SleepMs(300);
    bridge_->Clear();
    other->Key(KEY_Z, 1);
    ASSERT_TRUE(bridge_->WaitFrames(1, kWaitMs));
    EXPECT_EQ(Hex(bridge_->Frames()[0]), Hex(Key(0, 0x1D)));
    EXPECT_NE(prog_->Output().find("------------hot event"), std::string::npos);
}

TEST_F(SenderProgram, LocalMenuModeArmsOnlyCtrlAndTalksToThisBoard) {
    mkdir((dir_ + "/lib").c_str(), 0755);
    Start();
    Taps(KEY_LEFTALT, 3, 100);
    Datagram d;
    EXPECT_FALSE(console_.Recv(&d, 200));
    ASSERT_TRUE(bridge_->WaitFrames(6, kWaitMs));
    EXPECT_EQ(bridge_->Frames().size(), 6u);
    Taps(KEY_LEFTCTRL, 3, 100);
    ASSERT_TRUE(console_.Recv(&d, kWaitMs));
    EXPECT_EQ(d.data, "OSDSTART");
    EXPECT_EQ(d.port, 41236);
    Taps(KEY_ESC, 1, 100);
    ASSERT_TRUE(console_.Recv(&d, kWaitMs));
    EXPECT_EQ(d.data, "OSDQUIT");
    bridge_->Clear();
    Taps(KEY_A, 1, 100);
    EXPECT_TRUE(bridge_->WaitFrames(2, kWaitMs));
}

TEST_F(SenderProgram, UsersOfIpTxtGetKFrames) {
    kvmtest::WriteFile(dir_ + "/ip.txt", "IP{\r\n10.77.0.2\r\n}\r\n");
    UdpPeer user(2000);
    Start();
    Taps(KEY_A, 1, 50);
    Datagram d;
    ASSERT_TRUE(user.Recv(&d, kWaitMs));
    EXPECT_EQ(Hex(d.data), Hex(Bytes({'K', 0, 1, 8, 0, 0, 0x04, 0, 0, 0, 0, 0})));
    mouse_->Move(10, 10);
    std::vector<Datagram> more = user.Drain(300);
    ASSERT_FALSE(more.empty());
    const std::string& m = more.back().data;
    ASSERT_EQ(m.size(), 11u);
    EXPECT_EQ(Hex(m.substr(0, 9)), Hex(Bytes({'K', 0, 2, 7, 0, 100, 0, 180, 0})));
    EXPECT_TRUE(bridge_->Frames().empty());
}

TEST_F(SenderProgram, TouchPanelSetsTheAbsolutePosition) {
    auto touch = board::PlugTouch(3, "ILITEK ILITEK-TP", "mouse1");
    Start();
    ASSERT_TRUE(touch->WaitOpens(1, kWaitMs));
    touch->Inject({{EV_ABS, ABS_X, 8192}, {EV_ABS, ABS_Y, 4096}, {EV_KEY, BTN_TOUCH, 1}, {EV_SYN, 0, 0}});
    ASSERT_TRUE(bridge_->WaitFrames(1, kWaitMs)) << prog_->Output();
    EXPECT_EQ(Hex(bridge_->Frames()[0]), Hex(Bytes({0x57, 0xAB, 0x04, 0x01, 0x01, 0xC0, 0x03, 0x0E, 0x01, 0})));
    touch->Inject({{EV_KEY, BTN_TOUCH, 0}, {EV_SYN, 0, 0}});
    ASSERT_TRUE(bridge_->WaitFrames(2, kWaitMs));
    EXPECT_EQ(static_cast<uint8_t>(bridge_->Frames()[1][4]), 0);
}

}  // namespace
