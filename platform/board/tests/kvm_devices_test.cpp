// Board stand-in: input event devices with their listing, serial ports as
// pseudo-terminals, and the HDMI receiver's netlink reports.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "board_dev.h"
#include "input_sim.h"
#include "serial_sim.h"

namespace {

// Drives simulated input devices and serial ports from both ends: a test plugs in a device or
// creates a port through the board objects, opens the matching device path with board_open, and
// checks what passes between the two sides. The object a plug call returns keeps the device
// present, so resetting it is the unplug that later reads, writes and opens must notice. The small
// helpers poll a descriptor, move one event at a time or collect the whole listing. Waits are in
// milliseconds, and a wait of 0 asks whether data is there already.
bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// Uses EXPECT because gtest's fatal assertions cannot be used in a function that returns a value.
// After a failed read the test goes on with a zeroed event, so the checks on its fields fail too.
input_event ReadEvent(int fd) {
    input_event e{};
    EXPECT_EQ(board_read(fd, &e, sizeof e), static_cast<ssize_t>(sizeof e));
    return e;
}

std::string ReadListing() {
    int fd = board_open("/proc/bus/input/devices", O_RDONLY);
    EXPECT_GE(fd, 0);
    std::string text;
    char buf[100];
    ssize_t r;
    // A listing longer than the 100-byte buffer is joined from several reads. An error ends the
    // loop just as the end of the text does.
    while ((r = board_read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(r));
    board_close(fd);
    return text;
}

// The ASSERT here ends only this helper, not the test that called it; the test is still marked as
// failed.
void WriteEvent(int fd, uint16_t type, uint16_t code, int32_t value) {
    input_event e{};
    e.type = type;
    e.code = code;
    e.value = value;
    ASSERT_EQ(board_write(fd, &e, sizeof e), static_cast<ssize_t>(sizeof e));
}

TEST(InputDevices, ListingFollowsPlugAndUnplug) {
    EXPECT_EQ(ReadListing(), "");
    auto mouse = board::PlugMouse(5, 1);
    auto kbd = board::PlugKeyboard(2, "Sim Keyboard");
    const std::string text = ReadListing();
    // Blocks in event order, the handler line ending in a blank.
    const size_t k = text.find("N: Name=\"Sim Keyboard\"");
    const size_t m = text.find("H: Handlers=mouse1 event5 \n");
    ASSERT_NE(k, std::string::npos) << text;
    ASSERT_NE(m, std::string::npos) << text;
    // The mouse was plugged in first, as event 5, and the keyboard second, as event 2. Finding the
    // keyboard first shows that the order comes from the event numbers, not from the order of
    // plugging.
    EXPECT_LT(k, m);
    EXPECT_NE(text.find("H: Handlers=sysrq kbd leds event2 \n"), std::string::npos);
    mouse.reset();
    EXPECT_EQ(ReadListing().find("event5"), std::string::npos);
    // A new open after the unplug finds no such path and gives ENOENT, while a descriptor that was
    // already open gives ENODEV, as the tests further down check.
    int fd = board_open("/dev/input/event5", O_RDWR);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(InputDevices, InjectedEventsReachEveryOpenAcrossProcesses) {
    auto kbd = board::PlugKeyboard(3);
    int fd = board_open("/dev/input/event3", O_RDWR);
    ASSERT_GE(fd, 0);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int cfd = board_open("/dev/input/event3", O_RDONLY);
        char ok = cfd >= 0 ? 'o' : 'x';
        // The child reports its open before it waits for events, so the parent cannot inject the
        // key while the child is still opening the device.
        if (write(pipefd[1], &ok, 1) != 1)
            _exit(3);
        input_event e{};
        // Failures recorded by gtest in the child would not reach the parent, so the verdict
        // travels as the exit status: 0 for the expected key, 1 for anything else.
        const bool got = Readable(cfd, 3000) && board_read(cfd, &e, sizeof e) == sizeof e && e.type == EV_KEY &&
                         e.code == KEY_A && e.value == 1;
        _exit(got ? 0 : 1);
    }
    char ok = 0;
    ASSERT_EQ(read(pipefd[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'o');
    // Both opens, the parent's and the child's, must have been counted by the device before the
    // key is sent; otherwise one of them could miss it.
    ASSERT_TRUE(kbd->WaitOpens(2, 2000));
    EXPECT_FALSE(Readable(fd, 50));
    kbd->Key(KEY_A, 1);
    ASSERT_TRUE(Readable(fd, 1000));
    input_event e = ReadEvent(fd);
    EXPECT_EQ(e.type, EV_KEY);
    EXPECT_EQ(e.code, KEY_A);
    EXPECT_EQ(e.value, 1);
    EXPECT_GT(e.time.tv_sec, 0);
    // One Key call delivers two events, the key and then the end of its report.
    e = ReadEvent(fd);
    EXPECT_EQ(e.type, EV_SYN);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    board_close(fd);
}

TEST(InputDevices, WritesAreHandledAsTheInputCoreDoes) {
    auto kbd = board::PlugKeyboard(1);
    auto mouse = board::PlugMouse(4);
    int k = board_open("/dev/input/event1", O_RDWR);
    int m = board_open("/dev/input/event4", O_RDWR);
    ASSERT_GE(k, 0);
    ASSERT_GE(m, 0);
    ASSERT_TRUE(kbd->WaitOpens(1, 2000));
    ASSERT_TRUE(mouse->WaitOpens(1, 2000));

    // A key a keyboard has comes back; motion a keyboard does not take,
    // a motion of 0 and a lone report end do not.
    WriteEvent(k, EV_REL, REL_X, 1);
    WriteEvent(k, EV_SYN, SYN_REPORT, 0);
    WriteEvent(m, EV_REL, REL_X, 0);
    WriteEvent(m, EV_SYN, SYN_REPORT, 0);
    EXPECT_FALSE(Readable(k, 100));
    EXPECT_FALSE(Readable(m, 100));
    // What comes back is there when write() returns, as with the kernel
    // (a program probes a device by writing and reading at once).
    WriteEvent(k, EV_KEY, KEY_APOSTROPHE, 1);
    WriteEvent(k, EV_SYN, SYN_REPORT, 0);
    ASSERT_TRUE(Readable(k, 0));
    input_event e = ReadEvent(k);
    EXPECT_EQ(e.code, KEY_APOSTROPHE);
    EXPECT_EQ(ReadEvent(k).type, EV_SYN);
    WriteEvent(m, EV_REL, REL_X, 1);
    WriteEvent(m, EV_SYN, SYN_REPORT, 0);
    ASSERT_TRUE(Readable(m, 0));
    EXPECT_EQ(ReadEvent(m).type, EV_REL);

    // LED writes set the state, are recorded and reported; EVIOCGLED reads it.
    WriteEvent(k, EV_LED, LED_CAPSL, 1);
    WriteEvent(k, EV_SYN, SYN_REPORT, 0);
    unsigned char bits[8] = {};
    EXPECT_GE(board_ioctl(k, EVIOCGLED(sizeof bits), bits), 1);
    // LED_CAPSL is bit 1, so the lit LED shows as 1 << 1 = 0x02 in the first byte.
    EXPECT_EQ(bits[0], 0x02);
    EXPECT_EQ(kbd->Leds(), 0x02u);
    e = ReadEvent(k);
    EXPECT_EQ(e.type, EV_LED);
    EXPECT_EQ(e.code, LED_CAPSL);
    // Sets the whole LED state from the device's side: 0x01 lights bit 0 and clears the Caps Lock
    // bit written above.
    kbd->SetLeds(0x01);
    EXPECT_GE(board_ioctl(k, EVIOCGLED(sizeof bits), bits), 1);
    EXPECT_EQ(bits[0], 0x01);
    const std::vector<input_event> w = kbd->Written();
    // Six events were written to the keyboard: motion, report end, key, report end, LED, report
    // end. The refused motion is recorded as well, which puts the LED event at index 4; SetLeds
    // adds nothing.
    ASSERT_EQ(w.size(), 6u);
    EXPECT_EQ(w[4].type, EV_LED);

    // Unplugged: the open descriptor reads ENODEV.
    kbd.reset();
    ASSERT_TRUE(Readable(k, 1000));
    input_event rest[8];
    ssize_t r;
    // Events queued before the unplug may still be read first, so the loop drains them until a
    // read fails. The result and errno checked below belong to that last read.
    while ((r = board_read(k, rest, sizeof rest)) > 0) {
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, ENODEV);
    board_close(k);
    board_close(m);
}

// A device unplugged at once after a program opened it, before the device
// took the connection, is gone for that descriptor as for any other: reads
// and writes fail with ENODEV (never a reset connection).
TEST(InputDevices, UnpluggedRightAfterAnOpenIsGone) {
    // There is no WaitOpens here, so the unplug can fall before or after the device takes the
    // connection. Many rounds give both orders a chance to occur.
    for (int round = 0; round < 200; ++round) {
        auto kbd = board::PlugKeyboard(7);
        const int fd = board_open("/dev/input/event7", O_RDWR);
        ASSERT_GE(fd, 0) << "round " << round;
        kbd.reset();
        input_event e{};
        EXPECT_EQ(board_read(fd, &e, sizeof e), -1) << "round " << round;
        EXPECT_EQ(errno, ENODEV) << "round " << round << ": " << strerror(errno);
        e.type = EV_LED;
        e.code = LED_CAPSL;
        e.value = 1;
        EXPECT_EQ(board_write(fd, &e, sizeof e), -1) << "round " << round;
        EXPECT_EQ(errno, ENODEV) << "round " << round << ": " << strerror(errno);
        board_close(fd);
        // Stops at the first bad round, since EXPECT alone would let the remaining rounds repeat
        // the failure.
        if (HasFailure())
            break;
    }
}

TEST(SerialPorts, ChipSeesTheBytesAndTheLineSettings) {
    board::SimSerialPort chip(2);
    int fd = board_open("/dev/ttyAMA2", O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // Clears O_NONBLOCK, which was wanted only for the open, so later reads and writes block.
    ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0);
    termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    // Must come before the parity and stop bits are added, because cfmakeraw clears PARENB. Raw
    // mode also turns off echo and the translation of line ends.
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cflag |= PARENB | CSTOPB;
    ASSERT_EQ(tcsetattr(fd, TCSADRAIN, &t), 0);
    EXPECT_EQ(chip.BaudRate(), 115200u);
    EXPECT_TRUE(chip.LineSettings().c_cflag & CSTOPB);

    // The frame ends in a carriage return and a line feed, bytes that a terminal not in raw mode
    // may translate on the way.
    const uint8_t frame[] = {0x57, 0xAB, 0x00, 0x01, 0x00, 0x03, 0x0D, 0x0A};
    ASSERT_EQ(board_write(fd, frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
    EXPECT_EQ(chip.ReadExactly(sizeof frame, 1000), std::vector<uint8_t>(frame, frame + sizeof frame));
    chip.Write(std::vector<uint8_t>{0x57, 0xAB, 0x00, 0x81, 0x0D});
    ASSERT_TRUE(Readable(fd, 1000));
    uint8_t in[16];
    EXPECT_EQ(board_read(fd, in, sizeof in), 5);
    // With input translation on, this last 0x0D would arrive as 0x0A.
    EXPECT_EQ(in[4], 0x0D);
    board_close(fd);

    // A new open finds the line as the program left it.
    fd = board_open("/dev/ttyAMA2", O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(chip.BaudRate(), 115200u);
    board_close(fd);
}

TEST(SerialPorts, UnwiredUartOpensAndSwallowsWrites) {
    EXPECT_EQ(board_open("/dev/ttyAMA4", O_RDWR), -1);
    int fd = board_open("/dev/ttyAMA0", O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // Meant to exceed what a pseudo-terminal holds unread: if nothing took the bytes away, the
    // blocking write would stall here.
    std::vector<uint8_t> lots(20000, 0x55);
    size_t done = 0;
    // A write may take only part of the data, so each pass goes on from the bytes already
    // accepted.
    while (done < lots.size()) {
        ssize_t r = board_write(fd, lots.data() + done, lots.size() - done);
        ASSERT_GT(r, 0);
        done += static_cast<size_t>(r);
    }
    EXPECT_FALSE(Readable(fd, 50));
    board_close(fd);
}

}  // namespace
