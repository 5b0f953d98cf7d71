// One console desk and two source computers, each on a simulated board of
// its own, used as an operator uses them: the desk (board 3, 10.77.0.13)
// runs avnode as its console with the control front-end, hidsender and a
// simulated keyboard and mouse; each source (boards 1 and 2, 10.77.0.11 and
// 10.77.0.12) runs hidbridge with the CH9350 model on its UART and the PC
// behind it. The operator logs in, takes a source over with the pointer
// (moves onto its thumbnail on the source page, double-click), works on it,
// opens the menu again (Left Ctrl three times) and takes the other one over
// the same way, with a key held across the switch. The pointer is read off
// the desk's output picture, the keys off the PCs.
#include <gtest/gtest.h>
#include <linux/input.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "input_sim.h"
#include "kvm.h"
#include "slow_machine.h"
#include "tests/fake_chips.h"
#include "tests/kvm_test_util.h"  // the kvmio test kit: peers and programs on other boards

namespace {

constexpr int kDeskBoard = 3;
const char* const kDesk = "10.77.0.13";
const char* const kDeskDir = "/tmp/desk";       // the desk's programs' working folder
const char* const kDumpDir = "/tmp/desk/vo";    // the desk's output pictures on request
const char* const kIdleRelease = "no frame for 5 s while keys or buttons are held: released";

int Ms(int ms) { return nodetest::Scaled(ms); }

// The console's screen: the pointer starts at its centre when the menu
// opens; the thumbnails of the source page are 200 x 96 at (20 + 240 i, 24).
constexpr int kCentreX = 960, kCentreY = 540;
int ThumbX(int i) { return 20 + 240 * i + 100; }
constexpr int kThumbY = 24 + 48;

// kvm.txt of the desk: one screen, the two sources (hot keys F10 and F11)
// in one group, user 0 "op" (password "k") with that group.
std::string KvmTxt() {
    const std::vector<std::string> lines = {
        "Local{", "Scale=1x1", std::string("NodeIP=0,0,") + kDesk, "UserList=0", "}",
        "InNodes{", "10.77.0.11-0,rtsp://10.77.0.11/0,rtsp://10.77.0.11/1,239.1.9.1:5000,F10",
        "10.77.0.12-0,rtsp://10.77.0.12/0,rtsp://10.77.0.12/1,239.1.9.2:5000,F11", "}",
        "SignalGroup{", "SignalID=10.77.0.11-0,10.77.0.12-0", "}",
        "KVM{", "Scale=1x1", "Level=3", std::string("NodeIP=0,0,") + kDesk, "}",
        "User{", "Name=op", "Password=k", "Level=9", "Share=1", "GroupList=0", "KVMList=0", "}"};
    std::string s;
    for (const std::string& l : lines) s += l + "\r\n";
    return s;
}

size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A source computer: hidbridge on a CH9350 board, the chip model on COM3.
struct Source {
    int board;
    std::string ip;
    std::unique_ptr<kvmtest::FakeCh9350> chip;
    std::unique_ptr<kvmtest::Program> bridge;

    explicit Source(int n) : board(n), ip("10.77.0." + std::to_string(10 + n)) {
        kvmtest::BringUpBoard(n);
        const std::string root = "/run/node-sandbox/boards/" + std::to_string(n);
        kvmtest::WriteFile(root + "/data/net.ini", "kEth0Ip=" + ip + "\n");
        kvmtest::WriteFile(root + "/version/hardware_info", "{\"board\": \"BRD-01\", \"ver\": \"1\"}");
        const std::string dir = "/tmp/source" + std::to_string(n);
        mkdir(dir.c_str(), 0755);
        chip = std::make_unique<kvmtest::FakeCh9350>(3, kvmtest::BoardDirOf(n));
        bridge = std::make_unique<kvmtest::Program>(HIDBRIDGE_BIN, dir,
                                                    std::vector<std::string>{"sandbox-board", std::to_string(n), "--"});
    }
    kvmtest::FakePc Pc() { return chip->Pc(); }
    std::string State() {
        const kvmtest::FakePc pc = Pc();
        return "source " + ip + ": keys " + kvmtest::HexOf(pc.keys) + " modifiers " + std::to_string(pc.modifiers) +
               " buttons " + std::to_string(pc.buttons);
    }
    // Waits until the PC holds exactly these keys and modifiers.
    bool Holds(std::vector<uint8_t> keys, uint8_t mods, int timeout_ms) {
        std::sort(keys.begin(), keys.end());
        return nodetest::WaitFor(
            [&] {
                kvmtest::FakePc pc = Pc();
                std::sort(pc.keys.begin(), pc.keys.end());
                return pc.keys == keys && pc.modifiers == mods;
            },
            timeout_ms);
    }
    int Presses(uint8_t usage) {
        const kvmtest::FakePc pc = Pc();
        const auto it = pc.presses.find(usage);
        return it == pc.presses.end() ? 0 : it->second;
    }
};

// The desk's output picture, RGB.
struct Picture {
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    int Luma(int x, int y) const {
        const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3;
        return (299 * rgb[i] + 587 * rgb[i + 1] + 114 * rgb[i + 2]) / 1000;
    }
};

bool ReadPng(const std::string& path, Picture* p) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
    img.format = PNG_FORMAT_RGB;
    p->rgb.resize(PNG_IMAGE_SIZE(img));
    p->w = static_cast<int>(img.width);
    p->h = static_cast<int>(img.height);
    const bool ok = png_image_finish_read(&img, nullptr, p->rgb.data(), 0, nullptr) != 0;
    png_image_free(&img);
    return ok;
}

// The console's arrow pointer, its tip at the top left: 'B' black, 'W' white.
const char* const kArrow[16] = {"BB",          "BWB",          "BWWB",      "BWWWB",     "BWWWWB",     "BWWWWWB",
                                "BWWWWWWB",    "BWWWWWWWB",    "BWWWWWWWWB", "BWWWWWWWWWB", "BWWWWWWWWWWB", "BWWWWBBBBBBB",
                                "BWWWB",       "BWWB",         "BWB",       "BB"};

// Whether the arrow is drawn with its tip at (x, y) (the rows that fit).
bool ArrowAt(const Picture& p, int x, int y) {
    int seen = 0;
    for (int r = 0; r < 16 && y + r < p.h; ++r)
        for (int c = 0; kArrow[r][c] && x + c < p.w; ++c) {
            const int l = p.Luma(x + c, y + r);
            if ((kArrow[r][c] == 'B' && l > 80) || (kArrow[r][c] == 'W' && l < 170)) return false;
            ++seen;
        }
    return seen >= 8;
}

std::vector<std::pair<int, int>> Arrows(const Picture& p) {
    std::vector<std::pair<int, int>> at;
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x)
            if (p.Luma(x, y) <= 80 && x + 1 < p.w && p.Luma(x + 1, y) <= 80 && ArrowAt(p, x, y)) at.emplace_back(x, y);
    return at;
}

class Desk : public ::testing::Test {
protected:
    void SetUp() override {
        one = std::make_unique<Source>(1);
        two = std::make_unique<Source>(2);
        for (Source* s : {one.get(), two.get()})
            ASSERT_TRUE(s->bridge->WaitOutput("add mut:224.168.1.1", 20000)) << s->bridge->Output();

        // The desk: its settings, console file and hidsender's output layout
        // (one output, this node, no input yet), keyboard and mouse plugged.
        kvmtest::BringUpBoard(kDeskBoard);
        const std::string data = "/run/node-sandbox/boards/" + std::to_string(kDeskBoard) + "/data";
        kvmtest::WriteFile(data + "/net.ini", std::string("kEth0Ip=") + kDesk + "\n");
        kvmtest::WriteFile(data + "/software.ini", "kEnKvmOSD=1\nkVideoWallID=100\n");
        kvmtest::WriteFile(data + "/hidsender.ini",
                           std::string("kUdpServerPort=80\nkActKeyEvent=\nkHotkeymap=\nkHotCmd0=\nkHotCmd1=\nkHotCmd2=\n"
                                       "kOutNum=1\nkOutIpmap0=0,0,") +
                               kDesk + "#0,0,0.0.0.0\n");
        mkdir((data + "/server_data").c_str(), 0755);
        mkdir((data + "/server_data/storage").c_str(), 0755);
        kvmtest::WriteFile(data + "/server_data/storage/kvm.txt", KvmTxt());
        mkdir(kDeskDir, 0755);
        mkdir(kDumpDir, 0755);
        kbd = board::PlugKeyboard(1, "USB Keyboard", kvmtest::BoardDirOf(kDeskBoard));
        mouse = board::PlugMouse(2, 0, "USB Mouse", kvmtest::BoardDirOf(kDeskBoard));
        const std::vector<std::string> on_board = {"sandbox-board", std::to_string(kDeskBoard), "--"};
        sender = std::make_unique<kvmtest::Program>(HIDSENDER_BIN, kDeskDir, on_board);
        ASSERT_TRUE(sender->WaitOutput("======>start listenInput<======", 20000)) << sender->Output();
        ASSERT_TRUE(kbd->WaitOpens(1, Ms(5000)));
        ASSERT_TRUE(mouse->WaitOpens(1, Ms(5000)));
        frontend = std::make_unique<kvmtest::Program>(FRONTEND_BIN, kDeskDir, on_board);
        std::vector<std::string> with_dump = on_board;
        with_dump.insert(with_dump.end(), {"env", std::string("NODE_MPP_VO_DUMP=") + kDumpDir});
        console = std::make_unique<kvmtest::Program>(AVNODE_BIN, kDeskDir, with_dump);

        // The console starts with the first window layout the node gets;
        // it finds the keyboard and opens the login box by itself.
        control = std::make_unique<kvmtest::UdpPeer>(0, kDesk, kDeskBoard);
        const int64_t end = kvmtest::NowMs() + Ms(60000);
        bool up = false;
        do {
            control->Send(kDesk, PELOX_PORT, "{SetWindows;100}");
            up = console->WaitOutput("41237 start rcv data", 500);
        } while (!up && kvmtest::NowMs() < end);
        ASSERT_TRUE(up) << console->Output();
        ASSERT_TRUE(MenuOpened(1)) << "no login box";

        // Logs in as the operator does: name, TAB, password, ENTER.
        for (int code : {KEY_O, KEY_P, KEY_TAB, KEY_K, KEY_ENTER}) kbd->Tap(code);
        ASSERT_TRUE(console->WaitOutput("sel  group:", 20000)) << "not logged in";
    }

    void TearDown() override {
        const std::string out = console ? console->Output() : std::string();
        EXPECT_EQ(out.find("runtime error:"), std::string::npos);
        EXPECT_EQ(out.find("ERROR: AddressSanitizer"), std::string::npos);
        if (HasFailure()) {
            if (console) std::cerr << "console:\n" << out;
            if (sender) std::cerr << "hidsender:\n" << sender->Output();
            for (Source* s : {one.get(), two.get()})
                if (s) std::cerr << "hidbridge of " << s->ip << ":\n" << s->bridge->Output();
        }
        // The programs go before the devices and chips they use.
        console.reset();
        frontend.reset();
        sender.reset();
        for (Source* s : {one.get(), two.get()})
            if (s) s->bridge.reset();
    }

    // Waits until the console has opened its menu n times since it started.
    bool MenuOpened(size_t n) {
        return nodetest::WaitFor([&] { return Count(console->Output(), "KVM start: ") >= n; }, 30000);
    }
    // Left Ctrl three times: the menu opens (the n-th time).
    bool OpenMenu(size_t n) {
        for (int i = 0; i < 3; ++i) kbd->Tap(KEY_LEFTCTRL);
        return MenuOpened(n);
    }
    void Click() {
        mouse->Inject({{EV_KEY, BTN_LEFT, 1}, {EV_SYN, 0, 0}});
        mouse->Inject({{EV_KEY, BTN_LEFT, 0}, {EV_SYN, 0, 0}});
    }
    // A double-click on a thumbnail: the menu closes (hidsender is told)
    // and the keys go to the source.
    bool DoubleClick() {
        const size_t quits = Count(sender->Output(), "OSD QUIT");
        Click();
        Click();
        return nodetest::WaitFor([&] { return Count(sender->Output(), "OSD QUIT") > quits; }, 20000);
    }
    // The desk's next output picture.
    bool Output(Picture* p) {
        const std::string request = std::string(kDumpDir) + "/vo0.request";
        kvmtest::WriteFile(request, "1");
        if (!nodetest::WaitFor([&] { return access(request.c_str(), F_OK) != 0; }, 10000)) return false;
        return ReadPng(std::string(kDumpDir) + "/vo0.png", p);
    }
    // Waits until the output shows the pointer with its tip at (x, y); where
    // it was seen last otherwise.
    ::testing::AssertionResult PointerAt(int x, int y) {
        std::vector<std::pair<int, int>> last;
        const int64_t end = kvmtest::NowMs() + Ms(10000);
        do {
            Picture p;
            if (Output(&p)) {
                if (ArrowAt(p, x, y)) return ::testing::AssertionSuccess();
                last = Arrows(p);
            }
        } while (kvmtest::NowMs() < end);
        std::ostringstream where;
        for (const auto& a : last) where << " (" << a.first << "," << a.second << ")";
        return ::testing::AssertionFailure() << "the pointer is not drawn at (" << x << "," << y
                                             << "); pointers seen:" << (last.empty() ? " none" : where.str());
    }
    // Holds the modifier key `code` (bit `mod`) down at the source driven
    // now, then takes the source of thumbnail `thumb` over through the menu
    // as the operator does: Left Ctrl three times, the pointer from the
    // centre onto the thumbnail in `moves` equal moves, a double-click. The
    // menu has opened n times then.
    void SwitchWithKeyHeld(Source& from, int code, uint8_t mod, size_t n, int thumb, int moves) {
        kbd->Key(code, 1);
        ASSERT_TRUE(from.Holds({}, mod, 10000)) << from.State();
        ASSERT_TRUE(OpenMenu(n));
        ASSERT_TRUE(PointerAt(kCentreX, kCentreY)) << "menu opened: the pointer starts at the centre";
        const int dx = (ThumbX(thumb) - kCentreX) / moves, dy = (kThumbY - kCentreY) / moves;
        for (int i = 0; i < moves; ++i) mouse->Move(dx, dy);
        const int x = kCentreX + dx * moves, y = kCentreY + dy * moves;
        ASSERT_TRUE(PointerAt(x, y)) << moves << " moves of (" << dx << "," << dy << ")";
        ASSERT_TRUE(DoubleClick()) << "the menu stays";
    }

    std::unique_ptr<Source> one, two;
    std::unique_ptr<board::SimInput> kbd, mouse;
    std::unique_ptr<kvmtest::Program> sender, frontend, console;
    std::unique_ptr<kvmtest::UdpPeer> control;
};

}  // namespace

TEST_F(Desk, TakingOverTheOtherSourceByThePointerLeavesNoKeyHeld) {
    // Source 1 by the pointer: two moves onto its thumbnail, as a person
    // does (the menu is open since the login), and a double-click.
    ASSERT_TRUE(PointerAt(kCentreX, kCentreY));
    mouse->Move(-420, -234);
    mouse->Move(-420, -234);
    ASSERT_TRUE(PointerAt(ThumbX(0), kThumbY)) << "two moves of (-420,-234) from the centre";
    ASSERT_TRUE(DoubleClick()) << "the menu stays";
    kbd->Tap(KEY_A);
    ASSERT_TRUE(nodetest::WaitFor([&] { return one->Presses(0x04) == 1; }, 10000)) << one->State();
    // Working on source 1: the mouse up and to the left.
    mouse->Move(-300, -200);

    // Shift held, source 2 by the pointer (many small moves).
    SwitchWithKeyHeld(*one, KEY_LEFTSHIFT, 0x02, 2, 1, 12);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(one->Holds({}, 0, 10000)) << "left behind at the first source: " << one->State();
    kbd->Tap(KEY_B);  // Shift is still down
    EXPECT_TRUE(nodetest::WaitFor([&] { return two->Presses(0x05) == 1; }, 10000)) << two->State();
    kbd->Key(KEY_LEFTSHIFT, 0);
    EXPECT_TRUE(two->Holds({}, 0, 10000)) << two->State();
    EXPECT_EQ(one->Presses(0x05), 0) << "typed at the first source after the switch";

    // And back to source 1, with Alt held at source 2.
    SwitchWithKeyHeld(*two, KEY_LEFTALT, 0x04, 3, 0, 2);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(two->Holds({}, 0, 10000)) << "left behind at the second source: " << two->State();
    kbd->Key(KEY_LEFTALT, 0);
    kbd->Tap(KEY_D);
    EXPECT_TRUE(nodetest::WaitFor([&] { return one->Presses(0x07) == 1; }, 10000)) << one->State();
    EXPECT_EQ(two->Presses(0x07), 0);
    EXPECT_TRUE(one->Holds({}, 0, 10000)) << one->State();

    // The keys were let go by the desk, not by the sources' own time-out.
    for (Source* s : {one.get(), two.get()})
        EXPECT_EQ(s->bridge->Output().find(kIdleRelease), std::string::npos) << s->ip;

    // Pushed past the top left corner, the pointer stays in the corner,
    // and shows there.
    ASSERT_TRUE(OpenMenu(4));
    mouse->Move(-1500, -900);
    EXPECT_TRUE(PointerAt(0, 0));
    mouse->Move(ThumbX(1), kThumbY);
    EXPECT_TRUE(PointerAt(ThumbX(1), kThumbY));
}
