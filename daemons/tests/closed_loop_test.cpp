// The closed loop on two simulated boards: a master and a slave pacer
// whose clocks start apart (other VCXO errors, other phases, other frame
// counters); the slave pulls its VCXO until it locks (the node's lock rule
// on the published swing sum), publishes its state in its shared memory
// 0x123, and the frame slot of the node's formula agrees between the two
// boards. Once declared, the lock holds to the end.
//
// Most rows pull the VCXOs +-2000 ppm, so that a lock from a far phase fits
// in well under a minute; one pulls them +-100 ppm, as the boards' own do,
// from mid-frame, its ticks made late on their way by a relay (a heavy tail
// one way, and stalls).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "loop_judge.h"
#include "slow_machine.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using dtest::Child;

const std::string kPacer = PACER_BIN;
const std::string kProbe = FRAME_PROBE_BIN;
const std::string kRelay = TICK_RELAY_BIN;

struct Loop {
    const char* name;
    int master, slave;  // frame rates
    unsigned m1, m2;
    int start_t1_us;    // the slave's first phase: tick arrival minus its frame
    double pull_ppm = 2000;                       // both VCXOs
    double master_ppm = 1, slave_ppm = -1;        // their own errors
    double late_us = 0, stalls = 0;               // a relay's lateness; none: the slave hears the master
    int frames_ahead = 0;                         // the slave's frame counter that far on
};
void PrintTo(const Loop& l, std::ostream* os) {
    *os << l.name;
}

int64_t LatestTickUs(int board) {
    long long frame, sec, usec;
    std::istringstream in(dtest::Boardctl(board, "tick"));
    in >> frame >> sec >> usec;
    return sec * 1000000 + usec;
}

int64_t Mod(int64_t a, int64_t m) {
    return ((a % m) + m) % m;
}

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class ClosedLoop : public testing::TestWithParam<Loop> {};

TEST_P(ClosedLoop, SlaveLocksAndSlotsAgree) {
    const Loop l = GetParam();
    const std::string tmp1 = dtest::BoardUp(1), tmp2 = dtest::BoardUp(2);
    // The boards as a case before may have left them (in one sandbox): the
    // DACs at mid-scale, no probe logs.
    dtest::Boardctl(1, "dac-reset");
    dtest::Boardctl(2, "dac-reset");
    struct Logs {
        std::string paths[2];
        ~Logs() {
            for (const std::string& p : paths)
                unlink(p.c_str());
        }
    } logs{{tmp1 + "/probe.log", tmp2 + "/probe.log"}};
    for (const std::string& p : logs.paths)
        unlink(p.c_str());
    dtest::Boardctl(1, "rate " + std::to_string(l.master));
    dtest::Boardctl(2, "rate " + std::to_string(l.slave));
    dtest::Boardctl(1, "vcxo " + std::to_string(l.master_ppm) + " " + std::to_string(l.pull_ppm));
    dtest::Boardctl(2, "vcxo " + std::to_string(l.slave_ppm) + " " + std::to_string(l.pull_ppm));

    // Move the slave's frames to the chosen phase (the tick leaves ~8.2 ms
    // after the master's frame), its counter the frames ahead on.
    const int64_t period = 1000000 / l.slave;
    const int64_t phase = Mod(LatestTickUs(2) - LatestTickUs(1), period);
    const int64_t want = Mod(8200 - l.start_t1_us, period);
    dtest::Boardctl(2, "shift " + std::to_string(l.frames_ahead + static_cast<double>(Mod(phase - want, period)) / period));

    Child relay, master, slave;
    std::string port = "10101";
    if (l.late_us > 0) {
        // The relay on this board takes the master's ticks off the group and
        // sends them on to the port the slave listens to.
        port = "10103";
        char late[32], stalls[32];
        snprintf(late, sizeof late, "%g", l.late_us);
        snprintf(stalls, sizeof stalls, "%g", l.stalls);
        ASSERT_TRUE(relay.Start({kRelay, "10101", port, "--late", late, "--stalls", stalls}, "/tmp/relay.log"));
    }
    ASSERT_TRUE(master.StartOnBoard(
        1, {"bash", "-c", kProbe + " master /tmp/probe.log & exec " + kPacer + " -m master"}, "/tmp/master.log"));
    ASSERT_TRUE(slave.StartOnBoard(
        2, {"bash", "-c", kProbe + " slave /tmp/probe.log & exec " + kPacer + " -m slave -p " + port},
        "/tmp/slave.log"));
    const int64_t start_us = NowUs();
    ProbeLog master_log(tmp1 + "/probe.log"), slave_log(tmp2 + "/probe.log");

    const double far_travel_s = (period / 2.0) / (l.pull_ppm - std::fabs(l.slave_ppm - l.master_ppm));
    ASSERT_TRUE(dtest::WaitFor([&] { return slave_log.FirstLocked() != nullptr; },
                               std::chrono::milliseconds(static_cast<int>((far_travel_s + 40) * 1000))))
        << dtest::ReadFile("/tmp/slave.log");
    const int64_t lock_t = slave_log.FirstLocked()->t;
    // Ten seconds of frames after the lock.
    ASSERT_TRUE(dtest::WaitFor(
        [&] {
            const std::vector<ProbeFrame>& s = slave_log.Read();
            return !s.empty() && s.back().t >= lock_t + 10000000;
        },
        15s));
    master.Stop();
    slave.Stop();
    if (l.late_us > 0) {
        relay.Stop(SIGTERM);
        printf("%s", dtest::ReadFile("/tmp/relay.log").c_str());
    }

    // From the lock on: every slave frame locked, carrying the slot of the
    // master frame it follows, its phase inside the fine window around
    // where it holds; the lock within the phase's travel + 30 s.
    const std::vector<ProbeFrame>& m = master_log.Read();
    const std::vector<ProbeFrame>& s = slave_log.Read();
    ASSERT_GT(m.size(), 60u);
    ASSERT_GT(s.size(), 60u);
    const LoopVerdict v = JudgeLoop(m, s, l.master, l.slave, l.pull_ppm, l.slave_ppm - l.master_ppm);
    ASSERT_GT(v.compared, 200);
    EXPECT_EQ(v.unlocked, 0) << "the lock was lost after it was declared";
    EXPECT_EQ(s.back().m1, l.m1);
    EXPECT_EQ(s.back().m2, l.m2);
    EXPECT_LT(v.worst_us, 250) << "the phase left the fine window about " << v.phase_us << " us";
    const double lock_s = static_cast<double>(v.lock_t - start_us) / 1e6;
    printf("lock after %.1f s (travel %.1f s); phase %lld us, worst deviation %lld us; slots %d of %d\n", lock_s,
           v.travel_s, static_cast<long long>(v.phase_us), static_cast<long long>(v.worst_us), v.agreed, v.compared);
    ASSERT_GE(v.travel_s, 0);
    EXPECT_LT(lock_s, v.travel_s + nodetest::Scaled(30000) / 1000.0);
    if (nodetest::UnderUserEmulator())
        GTEST_SKIP() << "under qemu-user the master's tick can come later than the slave's next frame: "
                        "the slots are checked on the host";
    EXPECT_EQ(v.agreed, v.compared) << v.differ;
}

INSTANTIATE_TEST_SUITE_P(Rates, ClosedLoop,
                         testing::Values(Loop{"M60S60", 60, 60, 1, 1, 14000}, Loop{"M30S60", 30, 60, 2, 1, 14000},
                                         Loop{"M60S30", 60, 30, 1, 2, 30000},
                                         Loop{"Vcxo100LateTicks", 60, 60, 1, 1, 4500, 100, 2, -2, 150, 0.5, 17}),
                         [](const testing::TestParamInfo<Loop>& i) { return std::string(i.param.name); });

}  // namespace
