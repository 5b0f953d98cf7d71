// boardctl's keyboard and mouse verbs, as a program on the board sees them:
// the device plugged in by one boardctl stays after that boardctl has
// ended (its holder serves it), every verb's events arrive in order on the
// device node, a wrong verb sends nothing, and an unplug (or the holder's
// stop) takes the device away from the listing and from every descriptor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "board_dev.h"
#include "input_sim.h"
#include "slow_machine.h"

namespace {

struct Result {
    int status = -1;
    std::string out;
};

// boardctl with the arguments (through the shell), its status and output.
Result Boardctl(const std::string& args) {
    Result r;
    FILE* p = popen((std::string(BOARDCTL_BIN) + " " + args + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

struct Ev {
    int type, code, value;
    bool operator==(const Ev& o) const { return type == o.type && code == o.code && value == o.value; }
};

std::ostream& operator<<(std::ostream& os, const Ev& e) {
    return os << "{" << e.type << "," << e.code << "," << e.value << "}";
}

// The events that arrive on fd: until n have come, or, with n 0, those
// readable now.
std::vector<Ev> Events(int fd, size_t n) {
    std::vector<Ev> got;
    while (n == 0 || got.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, n == 0 ? 0 : nodetest::Scaled(5000)) != 1) break;
        input_event e{};
        if (board_read(fd, &e, sizeof e) != static_cast<ssize_t>(sizeof e)) break;
        got.push_back({e.type, e.code, e.value});
    }
    return got;
}

// An event and its report end.
std::vector<Ev> R(int type, int code, int value) { return {{type, code, value}, {EV_SYN, SYN_REPORT, 0}}; }
std::vector<Ev> K(int code, int value) { return R(EV_KEY, code, value); }
std::vector<Ev> Tap(int code) {
    std::vector<Ev> v = K(code, 1);
    for (const Ev& e : K(code, 0)) v.push_back(e);
    return v;
}
std::vector<Ev> Shifted(int code) {
    std::vector<Ev> v = K(KEY_LEFTSHIFT, 1);
    for (const Ev& e : Tap(code)) v.push_back(e);
    for (const Ev& e : K(KEY_LEFTSHIFT, 0)) v.push_back(e);
    return v;
}
std::vector<Ev> Cat(std::initializer_list<std::vector<Ev>> parts) {
    std::vector<Ev> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The holder's process id from plug's line ("... held by process N ...").
pid_t HolderOf(const std::string& plug_out) {
    const size_t at = plug_out.find("process ");
    return at == std::string::npos ? -1 : static_cast<pid_t>(std::atoi(plug_out.c_str() + at + 8));
}

class BoardctlInput : public ::testing::Test {
protected:
    void TearDown() override {
        Boardctl("unplug keyboard");
        Boardctl("unplug mouse");
    }
};

struct Verb {
    const char* args;
    std::vector<Ev> events;
};

TEST_F(BoardctlInput, EachVerbsEventsArriveInOrder) {
    const Result kbd = Boardctl("plug keyboard");
    ASSERT_EQ(kbd.status, 0) << kbd.out;
    const Result mouse = Boardctl("plug mouse");
    ASSERT_EQ(mouse.status, 0) << mouse.out;
    EXPECT_NE(kbd.out.find("/dev/input/event0"), std::string::npos) << kbd.out;
    EXPECT_NE(mouse.out.find("/dev/input/event1"), std::string::npos) << mouse.out;
    // The plugging boardctl has ended: its holder keeps each device plugged in.
    const std::string listing = board::InputDevicesListing();
    EXPECT_NE(listing.find("H: Handlers=sysrq kbd leds event0 \n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("H: Handlers=mouse0 event1 \n"), std::string::npos) << listing;
    const int k = board_open("/dev/input/event0", O_RDONLY);
    const int m = board_open("/dev/input/event1", O_RDONLY);
    ASSERT_GE(k, 0);
    ASSERT_GE(m, 0);

    const std::vector<Verb> keyboard = {
        // a chord: pressed in order, released the other way round; then a tap
        {"key leftctrl+c ESC", Cat({K(KEY_LEFTCTRL, 1), K(KEY_C, 1), K(KEY_C, 0), K(KEY_LEFTCTRL, 0), Tap(KEY_ESC)})},
        {"key leftctrl leftctrl leftctrl", Cat({Tap(KEY_LEFTCTRL), Tap(KEY_LEFTCTRL), Tap(KEY_LEFTCTRL)})},
        {"key leftshift down", K(KEY_LEFTSHIFT, 1)},
        {"key leftshift up", K(KEY_LEFTSHIFT, 0)},
        {"key tab enter home f11 9", Cat({Tap(KEY_TAB), Tap(KEY_ENTER), Tap(KEY_HOME), Tap(KEY_F11), Tap(KEY_9)})},
        // text: Shift around the keys that need it
        {"type 'aB !'", Cat({Tap(KEY_A), Shifted(KEY_B), Tap(KEY_SPACE), Shifted(KEY_1)})},
        {"type 'x-_/?'", Cat({Tap(KEY_X), Tap(KEY_MINUS), Shifted(KEY_MINUS), Tap(KEY_SLASH), Shifted(KEY_SLASH)})},
    };
    for (const Verb& v : keyboard) {
        const Result r = Boardctl(v.args);
        EXPECT_EQ(r.status, 0) << v.args << ": " << r.out;
        EXPECT_EQ(Events(k, v.events.size()), v.events) << v.args;
    }
    const std::vector<Verb> pointer = {
        {"move 10 -5", {{EV_REL, REL_X, 10}, {EV_REL, REL_Y, -5}, {EV_SYN, SYN_REPORT, 0}}},
        // A longer move as a USB mouse reports it: at most 127 a report in
        // each direction, the wheel in the first.
        {"move -300 200 -1",
         {{EV_REL, REL_X, -127}, {EV_REL, REL_Y, 127}, {EV_REL, REL_WHEEL, -1}, {EV_SYN, SYN_REPORT, 0},
          {EV_REL, REL_X, -127}, {EV_REL, REL_Y, 73}, {EV_SYN, SYN_REPORT, 0},
          {EV_REL, REL_X, -46}, {EV_SYN, SYN_REPORT, 0}}},
        {"move 0 0 2", R(EV_REL, REL_WHEEL, 2)},
        {"click", Tap(BTN_LEFT)},
        {"click right double", Cat({Tap(BTN_RIGHT), Tap(BTN_RIGHT)})},
        {"click middle down", K(BTN_MIDDLE, 1)},
        {"click middle up", K(BTN_MIDDLE, 0)},
    };
    for (const Verb& v : pointer) {
        const Result r = Boardctl(v.args);
        EXPECT_EQ(r.status, 0) << v.args << ": " << r.out;
        EXPECT_EQ(Events(m, v.events.size()), v.events) << v.args;
    }
    // Wrong verbs are refused whole: nothing reaches either device.
    for (const char* wrong : {"key leftctrl+nosuch", "key", "type 'caf\xc3\xa9'", "move x 1", "move 1", "click sideways",
                              "click left twice", "plug joystick", "unplug"}) {
        const Result r = Boardctl(wrong);
        EXPECT_EQ(r.status, 2) << wrong << ": " << r.out;
    }
    ASSERT_EQ(Boardctl("key z").status, 0);
    EXPECT_EQ(Events(k, 4), Tap(KEY_Z)) << "a refused verb sent something";
    EXPECT_EQ(Events(m, 0), std::vector<Ev>{}) << "a refused verb sent something";
    board_close(k);
    board_close(m);
}

TEST_F(BoardctlInput, UnplugTakesTheDeviceAway) {
    EXPECT_EQ(Boardctl("key a").status, 1) << "no keyboard plugged in yet";
    const Result plug = Boardctl("plug keyboard 3");
    ASSERT_EQ(plug.status, 0) << plug.out;
    const Result again = Boardctl("plug keyboard");
    EXPECT_EQ(again.status, 1) << again.out;
    EXPECT_NE(again.out.find("plugged in already (/dev/input/event3)"), std::string::npos) << again.out;
    const int fd = board_open("/dev/input/event3", O_RDONLY);
    ASSERT_GE(fd, 0);
    const Result un = Boardctl("unplug keyboard");
    EXPECT_EQ(un.status, 0) << un.out;
    // Gone once unplug has answered: from the listing, the open descriptor
    // and a new open.
    EXPECT_EQ(board::InputDevicesListing().find("event3"), std::string::npos);
    input_event e{};
    EXPECT_EQ(board_read(fd, &e, sizeof e), -1);
    EXPECT_EQ(errno, ENODEV);
    board_close(fd);
    EXPECT_EQ(board_open("/dev/input/event3", O_RDONLY), -1);
    EXPECT_EQ(Boardctl("unplug keyboard").status, 1);
    EXPECT_EQ(Boardctl("key a").status, 1);

    // A holder stopped by a signal unplugs its device as well; a new plug
    // then takes the number again.
    const Result mouse = Boardctl("plug mouse");
    ASSERT_EQ(mouse.status, 0) << mouse.out;
    const pid_t holder = HolderOf(mouse.out);
    ASSERT_GT(holder, 1) << mouse.out;
    ASSERT_EQ(kill(holder, SIGTERM), 0);
    EXPECT_TRUE(nodetest::WaitFor([] { return board::InputDevicesListing().empty(); }, 5000));
    const Result replug = Boardctl("plug mouse");
    EXPECT_EQ(replug.status, 0) << replug.out;
    EXPECT_NE(replug.out.find("/dev/input/event0"), std::string::npos) << replug.out;
}

TEST_F(BoardctlInput, AnotherBoardsDevices) {
    ASSERT_EQ(std::system("sandbox-board 1 -- true"), 0);
    const std::string dir = "/run/node-sandbox/boards/1/tmp/.node-board";
    const Result plug = Boardctl("--board 1 plug keyboard");
    ASSERT_EQ(plug.status, 0) << plug.out;
    EXPECT_NE(board::InputDevicesListing(dir).find("kbd leds event0"), std::string::npos);
    EXPECT_EQ(board::InputDevicesListing(), "") << "plugged into this board instead";
    EXPECT_EQ(Boardctl("key a").status, 1) << "this board has no keyboard";
    EXPECT_EQ(Boardctl("--board 1 key a").status, 0);
    EXPECT_EQ(Boardctl("--board 1 unplug keyboard").status, 0);
    EXPECT_EQ(board::InputDevicesListing(dir), "");
    EXPECT_EQ(Boardctl("--board 7 plug mouse").status, 1) << "a board that is not up";
}

}  // namespace
