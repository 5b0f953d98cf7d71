// capnode on a board that follows a frame-sync master: a pacer master (and
// a probe of its frame slots) on board 1 at 30 frames a second, a pacer
// slave with capnode on this board at 60, its frame counter 17 frames ahead.
// Once the slave has locked, byte 7 of every stream packet is the slot of
// the master frame that the picture was captured in, whether the picture is
// the no-signal one or a captured signal's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "cap_test_util.h"
#include "sandbox_env.h"
#include "slow_machine.h"
#include "test_util.h"

using namespace captest;

namespace {

using namespace std::chrono_literals;

const std::string kSettings =
    "kChn0_M_VENC_SAME_INPUT=0\nkChn0_M_VENC_W=320\nkChn0_M_VENC_H=180\nkChn0_M_VENC_Type=96\n"
    "kChn0_M_McastEnable=1\nkChn0_M_McastIp=224.1.2.1\nkChn0_M_McastPort=6000\n"
    "kChn0_S0_VENC_W=256\nkChn0_S0_VENC_H=144\nkChn0_S1_VENC_En=0\nkChn0_SnapEnable=0\n";

int64_t RealNowUs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

struct Arrival {
    int64_t t;  // wall clock, microseconds
    int slot;   // byte 7
};

// The frames of the main stream that complete within the time.
std::vector<Arrival> Frames(UdpReceiver& rx, std::chrono::milliseconds span) {
    std::vector<Arrival> out;
    StreamAssembler as;
    std::string pkt;
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
        if (!rx.Receive(pkt, 200))
            continue;
        StreamFrame f;
        if (as.Add(pkt, &f) && f.head.media == 'V' && f.head.channel == 0)
            out.push_back({RealNowUs(), f.head.frame_slot});
    }
    return out;
}

struct MasterFrame {
    int64_t t;
    int slot;
};

std::vector<MasterFrame> MasterFrames(const std::string& path) {
    std::vector<MasterFrame> out;
    for (const std::string& line : dtest::Lines(dtest::ReadFile(path))) {
        unsigned frame, slot;
        long long sec, usec;
        if (sscanf(line.c_str(), "%u %lld %lld %u", &frame, &sec, &usec, &slot) == 4)
            out.push_back({sec * 1000000 + usec, static_cast<int>(slot)});
    }
    return out;
}

// How many master frames each arrival's byte 7 lies behind the master's slot
// when it arrived (negative: ahead), sorted.
std::vector<int> Behind(const std::vector<Arrival>& arrivals, const std::vector<MasterFrame>& master) {
    std::vector<int> out;
    for (const Arrival& a : arrivals) {
        const auto it = std::upper_bound(master.begin(), master.end(), a.t,
                                         [](int64_t t, const MasterFrame& m) { return t < m.t; });
        if (it == master.begin() || it == master.end())
            continue;
        const int d = ((it - 1)->slot - a.slot + 60) % 60;
        out.push_back(d > 30 ? d - 60 : d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Whether byte 7 is the master's slot of the frame the picture was captured
// in: the frames that came through fastest (the tenth of them) arrive within
// three master frames of their slot (capture, encoding and sending take
// that; a busy machine delays many frames more, not all), and the rest stay
// near (a slot that does not follow the master spreads over the minute; one
// off by the boards' frame offset, a wrong tick delta, lies that many frames
// away).
bool Steady(const std::vector<int>& behind) {
    if (behind.size() < 10)  // a starved sanitizer build may send but a few frames a second
        return false;
    const int p10 = behind[behind.size() / 10], p90 = behind[behind.size() * 9 / 10];
    return p10 >= -1 && p10 <= 3 && p90 - p10 <= 10;
}

std::string Text(const std::vector<int>& v) {
    std::string s;
    for (int x : v)
        s += std::to_string(x) + " ";
    return s;
}

TEST(FrameSync, StreamSlotFollowsTheMasterWithAndWithoutASignal) {
    const std::string board1 = dtest::BoardUp(1);
    dtest::Boardctl(1, "rate 30");
    dtest::Boardctl(1, "vcxo 1 2000");
    dtest::Boardctl(0, "vcxo -1 2000");
    // This board's frame counter 17 frames (8 of the master's) ahead of the
    // master's, and a third of a frame out: the tick delta matters.
    dtest::Boardctl(0, "shift 17.3");
    dtest::WriteFile("/data/venc.ini", kSettings);
    UdpReceiver rx(6000, "224.1.2.1");

    // capnode first: it sets up the frame-sync record that the slave then
    // fills in.
    dtest::Child node, master, slave;
    ASSERT_TRUE(node.Start({"bash", "-c", "cd /tmp && exec " CAPNODE_BIN}, "/tmp/capnode.out"));
    ASSERT_TRUE(dtest::WaitFor([] { return Contains(ReadFile("/tmp/capnode.out"), "venc=1, maxfd="); }, 20s));
    ASSERT_TRUE(dtest::WaitFor([] { return Contains(Shell(FRAME_PROBE_BIN " shm"), "50000 0 1 1"); }, 10s));
    ASSERT_TRUE(master.StartOnBoard(
        1, {"bash", "-c", FRAME_PROBE_BIN " master /tmp/probe.log & exec " PACER_BIN " -m master"}, "/tmp/master.log"));
    ASSERT_TRUE(slave.Start({PACER_BIN, "-m", "slave"}, "/tmp/slave.log"));
    // capnode's own lock rule on the slave's record, once that holds the
    // rates' ratio (two slave frames to a master frame); then the no-signal
    // picture's slot (the tick thread's) follows the master within a while.
    ASSERT_TRUE(dtest::WaitFor(
        [] {
            int swing, delta;
            unsigned m1 = 0, m2 = 0;
            return sscanf(Shell(FRAME_PROBE_BIN " shm").c_str(), "%d %d %u %u", &swing, &delta, &m1, &m2) == 4 &&
                   m1 == 2 && m2 == 1 && ReadFile("/tmp/sync") == "1";
        },
        150s))
        << "record " << Shell(FRAME_PROBE_BIN " shm") << "sync " << ReadFile("/tmp/sync");
    const std::string probe = board1 + "/probe.log";
    std::vector<int> last;
    ASSERT_TRUE(dtest::WaitFor(
        [&] {
            const std::vector<Arrival> a = Frames(rx, 3000ms);
            last = Behind(a, MasterFrames(probe));
            return Steady(last);
        },
        60s))
        << Text(last);

    const std::vector<Arrival> no_signal = Frames(rx, 3000ms);
    if (nodetest::UnderUserEmulator()) {
        master.Stop();
        const std::vector<MasterFrame> m = MasterFrames(probe);
        EXPECT_TRUE(Steady(Behind(no_signal, m))) << Text(Behind(no_signal, m));
        GTEST_SKIP() << "the input timing goes on a netlink user socket, which qemu-user does not open: the slot "
                        "with a signal is checked on the host";
    }
    // A small signal: at 1080p60 a sanitizer build on a busy machine took
    // four master frames and more from capture to send for every frame.
    ASSERT_EQ(nodetest::RunShell(INPUT_TIMING_BIN " 640 480 60"), 0);
    ASSERT_TRUE(dtest::WaitFor([] { return ReadFile("/tmp/vi0") == "VI0:640*480@60P\n"; }, 15s));
    Frames(rx, 1000ms);  // the rebuild for the new input
    const std::vector<Arrival> signal = Frames(rx, 3000ms);
    master.Stop();

    const std::vector<MasterFrame> m = MasterFrames(probe);
    EXPECT_TRUE(Steady(Behind(no_signal, m))) << Text(Behind(no_signal, m));
    EXPECT_TRUE(Steady(Behind(signal, m))) << Text(Behind(signal, m));
}

}  // namespace
