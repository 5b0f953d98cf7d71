// Board stand-in: register file, /dev/mem, frame interrupts on the shared
// board clock, frame-buffer requests, and the device dispatch.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "board_dev.h"
#include "board_fb.h"
#include "board_sim.h"
#include "proc_view.h"
#include "slow_machine.h"

namespace {

// Each case finds the board's clock as a fresh board has it (60 Hz, speed 1,
// automatic, counting from 0): a case may stop the clock or change its rate.
class FreshClock : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { board::ResetClock(); }
    void OnTestEnd(const testing::TestInfo&) override { board::ResetClock(); }
};
const bool kFreshClock = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new FreshClock);
    return true;
}();

struct Rec {
    uint32_t frame_num;
    int32_t sec;
    int32_t usec;
};
static_assert(sizeof(Rec) == 12, "interrupt record is 12 bytes");

Rec ReadTick(int fd) {
    Rec r{};
    EXPECT_EQ(board_read(fd, &r, sizeof r), static_cast<ssize_t>(sizeof r));
    return r;
}

// For a non-blocking descriptor: waits until a tick is pending.
bool WaitReadable(int fd) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{1, 0};
    return select(fd + 1, &set, nullptr, nullptr, &tv) == 1;
}

int64_t BoardUsec(const Rec& r) {
    return static_cast<int64_t>(r.sec) * 1000000 + r.usec;
}

TEST(BoardRegisters, PresetsAreSharedWithOtherProcesses) {
    EXPECT_EQ(board::ReadRegister(0x12040010), 0x23200000u);
    EXPECT_EQ(board::ReadRegister(0x12040014), 0x00001025u);
    EXPECT_EQ(board::ReadRegister(0x120400F4), 0u);
    EXPECT_EQ(board::ReadRegister(0x130D0714), 0u);

    // A program in another process writes through /dev/mem; this one sees it.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = board_open("/dev/mem", O_RDWR | O_SYNC);
        void* page = board_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0x130D0000);
        if (page == MAP_FAILED)
            _exit(1);
        static_cast<volatile uint32_t*>(page)[0x714 / 4] = 0x2a;
        board_munmap(page, 4096);
        board_close(fd);
        _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(board::ReadRegister(0x130D0714), 0x2au);

    board::ResetRegisters();
    EXPECT_EQ(board::ReadRegister(0x130D0714), 0u);
    EXPECT_EQ(board::ReadRegister(0x12040010), 0x23200000u);
}

TEST(BoardRegisters, DevMemMappingRulesAndWatches) {
    int fd = board_open("/dev/mem", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(board_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0x12040004), MAP_FAILED);  // not page aligned
    EXPECT_EQ(board_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0x20000000), MAP_FAILED);  // no registers
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    int id = board::AddRegisterWatch(0x12040010, 8, [&](uint32_t p, uint32_t l) { seen.emplace_back(p, l); });
    void* far = board_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0x13000000);
    ASSERT_NE(far, MAP_FAILED);
    board_munmap(far, 4096);
    EXPECT_TRUE(seen.empty());
    void* crg = board_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0x12040000);
    ASSERT_NE(crg, MAP_FAILED);
    static_cast<volatile uint32_t*>(crg)[0x14 / 4] = 0x1234;
    EXPECT_EQ(board::ReadRegister(0x12040014), 0x1234u);
    board_munmap(crg, 4096);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, 0x12040000u);
    board::RemoveRegisterWatch(id);
    board_close(fd);
    board::ResetRegisters();  // the presets for the cases after this one
}

TEST(BoardInterrupts, EveryOpenGetsEveryTickInManualMode) {
    board::SetManual(true);
    int a = board_open("/dev/interrupt0", O_RDONLY);
    int b = board_open("/dev/interrupt0", O_RDONLY);
    int c = board_open("/dev/interrupt5", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    Rec r;
    errno = 0;
    EXPECT_EQ(board_read(c, &r, sizeof r), -1);  // nothing pending yet
    EXPECT_EQ(errno, EAGAIN);
    const uint64_t start = board::FrameCount();

    board::Step(1);
    const Rec ra = ReadTick(a), rb = ReadTick(b);
    ASSERT_TRUE(WaitReadable(c));
    const Rec rc = ReadTick(c);
    EXPECT_EQ(ra.frame_num, start + 1);
    EXPECT_EQ(rb.frame_num, start + 1);
    EXPECT_EQ(rc.frame_num, start + 1);

    // Three ticks while nobody reads: one pending record, the newest.
    board::Step(3);
    EXPECT_EQ(board::FrameCount(), start + 4);
    ASSERT_TRUE(WaitReadable(c));
    const Rec later = ReadTick(c);
    EXPECT_EQ(later.frame_num, start + 4);
    EXPECT_EQ(BoardUsec(later) - BoardUsec(rc), 50000);  // three ticks at 60 Hz of board time
    EXPECT_EQ(board_read(c, &r, sizeof r), -1);
    EXPECT_EQ(ReadTick(a).frame_num, start + 4);

    EXPECT_EQ(board_read(a, &r, 8), -1);  // shorter than one record
    EXPECT_EQ(errno, EINVAL);
    board_close(a);
    board_close(b);
    board_close(c);
}

TEST(BoardInterrupts, ProcessesOfOneBoardShareTheClock) {
    board::SetFrameRate(60);
    board::SetSpeed(2);  // 120 ticks per real second
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // Hands on every tick it reads until the parent has seen enough
        // and closes its end.
        signal(SIGPIPE, SIG_IGN);
        close(p[0]);
        int fd = board_open("/dev/interrupt16", O_RDONLY);
        for (;;) {
            Rec r{};
            if (board_read(fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r))
                _exit(1);
            if (write(p[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r))
                _exit(errno == EPIPE ? 0 : 1);
        }
    }
    close(p[1]);
    ASSERT_EQ(fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
    int fd = board_open("/dev/viinterrupt", O_RDONLY);
    if (fd < 0)
        kill(pid, SIGKILL);
    ASSERT_GE(fd, 0);
    // Same frame numbers carry the same board times in both processes; a
    // busy machine may skip a tick in either (or start or schedule either
    // late), never repeat or reorder one: both read until they have 10
    // frames in common, and this one 10 consecutive ticks and 40 at least.
    std::map<uint32_t, int64_t> mine, theirs;
    int common = 0, consecutive = 0;
    Rec last{};
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(nodetest::Scaled(20000));
    while ((common < 10 || consecutive < 10 || mine.size() < 40) && std::chrono::steady_clock::now() < until) {
        const Rec m = ReadTick(fd);
        if (!mine.empty()) {
            if (m.frame_num <= last.frame_num) {
                ADD_FAILURE() << "frame " << m.frame_num << " after " << last.frame_num;
                break;
            }
            if (m.frame_num == last.frame_num + 1) {
                ++consecutive;
                EXPECT_NEAR(BoardUsec(m) - BoardUsec(last), 16667, 1);
            }
        }
        last = m;
        mine[m.frame_num] = BoardUsec(m);
        Rec t{};
        while (read(p[0], &t, sizeof t) == static_cast<ssize_t>(sizeof t))
            theirs[t.frame_num] = BoardUsec(t);
        common = 0;
        for (const auto& [frame, usec] : theirs) {
            const auto at = mine.find(frame);
            if (at != mine.end()) {
                EXPECT_EQ(at->second, usec) << "frame " << frame;
                ++common;
            }
        }
    }
    close(p[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    board_close(fd);
    EXPECT_GE(common, 10);
    EXPECT_GE(consecutive, 10);
}

TEST(BoardInterrupts, TicksFollowRateAndOffset) {
    board::SetFrameRate(30);
    board::SetRateOffsetPpm(100000);  // +10 %: 33 ticks per board second
    board::SetSpeed(4);
    int fd = board_open("/dev/interrupt0", O_RDONLY);
    ASSERT_GE(fd, 0);
    const Rec first = ReadTick(fd);
    const auto t0 = std::chrono::steady_clock::now();
    Rec last = first;
    while (last.frame_num < first.frame_num + 33)
        last = ReadTick(fd);
    const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    board_close(fd);
    const double board_secs = (BoardUsec(last) - BoardUsec(first)) / 1e6;
    // A busy machine may let the reader miss a tick (it then gets the newest).
    EXPECT_NEAR(board_secs, (last.frame_num - first.frame_num) / 33.0, 0.001);
    EXPECT_GT(real, 0.2);  // 1 board second at speed 4 is 0.25 s
    EXPECT_LT(real, nodetest::Scaled(2000) / 1000.0);
    EXPECT_DOUBLE_EQ(board::FrameRate(), 30);
    EXPECT_DOUBLE_EQ(board::RateOffsetPpm(), 100000);
}

TEST(BoardInterrupts, CloseWakesABlockedReader) {
    // Run many times over on a busy machine, qemu-arm 7.2 aborted in about
    // one run of a thousand, in its own code.
    if (nodetest::UnderUserEmulator())
        GTEST_SKIP() << "qemu-user aborts now and then as the woken reader ends "
                        "(cpu_exec: assertion failed: (cpu == current_cpu))";
    board::SetManual(true);
    int fd = board_open("/dev/interrupt1", O_RDONLY);
    ASSERT_GE(fd, 0);
    std::atomic<bool> back{false};
    std::atomic<pid_t> tid{0};
    std::thread reader([&] {
        tid = nodetest::ThreadId();
        Rec r;
        board_read(fd, &r, sizeof r);
        back = true;
    });
    // The reader is blocked in its read of the descriptor (not on a lock),
    // the clock standing still.
    EXPECT_TRUE(nodetest::WaitFor(
        [&] { return nodetest::SleepsIn(tid) && nodetest::WaitChannel(tid).find("futex") == std::string::npos; },
        3000));
    EXPECT_FALSE(back);
    board_close(fd);
    reader.join();
    EXPECT_TRUE(back);
}

TEST(BoardFrameBuffer, RequestsRoundTrip) {
    int fd = board_open("/dev/fb0", O_RDWR);
    ASSERT_GE(fd, 0);
    fb_var_screeninfo var;
    ASSERT_EQ(board_ioctl(fd, FBIOGET_VSCREENINFO, &var), 0);
    var.xres = 1920;
    var.yres = 1080;
    var.xres_virtual = 3840;
    var.yres_virtual = 2160;
    var.xoffset = 0;
    var.yoffset = 0;
    var.bits_per_pixel = 32;
    var.transp = {24, 8, 0};
    var.red = {16, 8, 0};
    var.green = {8, 8, 0};
    var.blue = {0, 8, 0};
    var.activate = FB_ACTIVATE_NOW;
    ASSERT_EQ(board_ioctl(fd, FBIOPUT_VSCREENINFO, &var), 0);
    fb_var_screeninfo bad = var;
    bad.xoffset = 2000;  // visible part outside the virtual screen
    EXPECT_EQ(board_ioctl(fd, FBIOPUT_VSCREENINFO, &bad), -1);
    HIFB_POINT_S origin = {960, 540};
    ASSERT_EQ(board_ioctl(fd, FBIOPUT_SCREEN_ORIGIN_HIFB, &origin), 0);
    HIFB_LAYER_INFO_S layer;
    ASSERT_EQ(board_ioctl(fd, FBIOGET_LAYER_INFO, &layer), 0);
    layer.BufMode = HIFB_LAYER_BUF_NONE;
    layer.u32Mask = HIFB_LAYERMASK_BUFMODE;
    layer.s32XPos = 77;  // not in the mask: ignored
    ASSERT_EQ(board_ioctl(fd, FBIOPUT_LAYER_INFO, &layer), 0);
    HIFB_DDRZONE_S zone = {0, 15};
    ASSERT_EQ(board_ioctl(fd, FBIOPUT_MDDRDETECT_HIFB, &zone), 0);
    int on = 1;
    ASSERT_EQ(board_ioctl(fd, FBIOPUT_COMPRESSION_HIFB, &on), 0);
    EXPECT_EQ(board_ioctl(fd, 0x4699, &on), -1);

    const board::FbState s = board::Fb(0);
    EXPECT_EQ(s.var.xres_virtual, 3840u);
    EXPECT_EQ(s.var.transp.offset, 24u);
    EXPECT_EQ(s.origin.s32XPos, 960);
    EXPECT_EQ(s.layer.BufMode, HIFB_LAYER_BUF_NONE);
    EXPECT_EQ(s.layer.s32XPos, 0);
    EXPECT_EQ(s.ddr_zone.u32ZoneNums, 15u);
    EXPECT_EQ(s.compression, 1);
    EXPECT_EQ(s.open_count, 1);

    auto* pixels = static_cast<uint32_t*>(board_mmap(nullptr, 3840 * 2160 * 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(pixels, MAP_FAILED);
    pixels[3840 * 2160 - 1] = 0xff00ff00;
    EXPECT_EQ(board_munmap(pixels, 3840 * 2160 * 4), 0);
    board_close(fd);
    EXPECT_EQ(board::Fb(0).open_count, 0);
}

TEST(BoardDevices, DispatchOfPaths) {
    errno = 0;
    EXPECT_EQ(board_open("/dev/watchdog", O_WRONLY), -1);  // never the host's device
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(board_open("/dev/interrupt99", O_RDONLY), -1);
    EXPECT_EQ(board_open("/dev/interruptx", O_RDONLY), -1);
    int null = board_open("/dev/null", O_WRONLY);
    ASSERT_GE(null, 0);
    EXPECT_EQ(board_write(null, "x", 1), 1);
    board_close(null);

    struct Echo : board::Device {
        ssize_t Write(const void*, size_t len) override { return static_cast<ssize_t>(len) * 2; }
    };
    board::RegisterDevice("/dev/echo*", [](const std::string&) { return std::make_unique<Echo>(); });
    int e = board_open("/dev/echo3", O_RDWR);
    ASSERT_GE(e, 0);
    EXPECT_EQ(board_write(e, "abc", 3), 6);
    board_close(e);
}

}  // namespace
