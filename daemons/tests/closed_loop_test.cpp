// The closed loop on two simulated boards: a master and a slave pacer
// whose clocks start apart (other VCXO errors, other phases); the slave
// pulls its VCXO until it locks (the node's lock rule on the published
// swing sum), publishes its state in its shared memory 0x123, and the frame
// slot of the node's formula agrees between the two boards.
//
// The VCXOs of both boards pull +-2000 ppm here (the default plant is
// +-100 ppm) so that a lock from a far phase fits in well under a minute.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <sstream>
#include <thread>

#include "slow_machine.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using dtest::Child;

const std::string kPacer = PACER_BIN;
const std::string kProbe = FRAME_PROBE_BIN;

struct Rates {
    int master, slave;
    unsigned m1, m2;
    int start_t1_us;  // the slave's first phase: tick arrival minus its frame
};
void PrintTo(const Rates& r, std::ostream* os) {
    *os << r.master << "/" << r.slave;
}

struct Frame {
    int64_t t;
    uint32_t frame, slot;
    int swing, delta;
    unsigned m1, m2;
    bool locked;
};

std::vector<Frame> Load(const std::string& path) {
    std::vector<Frame> out;
    for (const std::string& line : dtest::Lines(dtest::ReadFile(path))) {
        Frame f;
        long long sec, usec;
        int locked;
        if (sscanf(line.c_str(), "%u %lld %lld %u %d %d %u %u %d", &f.frame, &sec, &usec, &f.slot, &f.swing, &f.delta,
                   &f.m1, &f.m2, &locked) == 9) {
            f.t = sec * 1000000 + usec;
            f.locked = locked != 0;
            out.push_back(f);
        }
    }
    return out;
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

class ClosedLoop : public testing::TestWithParam<Rates> {};

TEST_P(ClosedLoop, SlaveLocksAndSlotsAgree) {
    const Rates rates = GetParam();
    const std::string tmp1 = dtest::BoardUp(1), tmp2 = dtest::BoardUp(2);
    dtest::Boardctl(1, "rate " + std::to_string(rates.master));
    dtest::Boardctl(2, "rate " + std::to_string(rates.slave));
    dtest::Boardctl(1, "vcxo 1 2000");
    dtest::Boardctl(2, "vcxo -1 2000");

    // Move the slave's frames to the chosen phase (the tick leaves ~8.2 ms
    // after the master's frame).
    const int64_t period = 1000000 / rates.slave;
    const int64_t phase = Mod(LatestTickUs(2) - LatestTickUs(1), period);
    const int64_t want = Mod(8200 - rates.start_t1_us, period);
    dtest::Boardctl(2, "shift " + std::to_string(static_cast<double>(Mod(phase - want, period)) / period));

    Child master, slave;
    ASSERT_TRUE(master.StartOnBoard(
        1, {"bash", "-c", kProbe + " master /tmp/probe.log & exec " + kPacer + " -m master"}, "/tmp/master.log"));
    ASSERT_TRUE(slave.StartOnBoard(2, {"bash", "-c", kProbe + " slave /tmp/probe.log & exec " + kPacer + " -m slave"},
                                   "/tmp/slave.log"));
    const auto start = std::chrono::steady_clock::now();
    const std::string slave_probe = tmp2 + "/probe.log";
    const auto slave_locked = [&] {
        const std::vector<Frame> f = Load(slave_probe);
        return !f.empty() && f.back().locked;
    };
    const bool locked = dtest::WaitFor(slave_locked, 65s);
    const double lock_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(locked) << dtest::ReadFile("/tmp/slave.log");
    std::this_thread::sleep_for(3s);
    // Locked at the end: a host timer late on a busy machine can throw the
    // pacer out of its hold, and the node's rule then unlocks until the
    // swing sum has settled again; the loop must come back to the lock.
    const bool relocked = dtest::WaitFor(slave_locked, 15s);
    master.Stop();
    slave.Stop();

    const std::vector<Frame> m = Load(tmp1 + "/probe.log");
    const std::vector<Frame> s = Load(slave_probe);
    ASSERT_FALSE(m.empty());
    ASSERT_FALSE(s.empty());
    const Frame& last = s.back();
    EXPECT_TRUE(relocked && last.locked) << "the lock was lost and did not come back";
    EXPECT_EQ(last.m1, rates.m1);
    EXPECT_EQ(last.m2, rates.m2);

    // From a second after the lock, every slave frame carries the slot of
    // the master frame it follows (a master at half the rate: that frame's
    // or the next one's, as the ratio maps two frames onto one).
    const auto lock_at = std::find_if(s.begin(), s.end(), [](const Frame& f) { return f.locked; });
    ASSERT_NE(lock_at, s.end()) << "no locked frame in the slave's log";
    const int64_t from = lock_at->t + 1000000;
    std::vector<int64_t> master_t;
    for (const Frame& f : m)
        master_t.push_back(f.t);
    const int64_t cycle = std::min<int64_t>(1000000 / rates.master, period);
    int compared = 0, agreed = 0;
    std::vector<int64_t> phases;
    for (const Frame& f : s) {
        if (f.t < from)
            continue;
        const auto it = std::upper_bound(master_t.begin(), master_t.end(), f.t);
        if (it == master_t.begin() || it == master_t.end())
            continue;
        const size_t i = static_cast<size_t>(it - master_t.begin()) - 1;
        ++compared;
        const bool next_ok = rates.master < rates.slave && m[i + 1].slot == f.slot;
        if (m[i].slot == f.slot || next_ok)
            ++agreed;
        phases.push_back(Mod(f.t - m[i].t, cycle));
    }
    ASSERT_GT(compared, 30);

    // The slave's frames hold one phase behind the master's: nearly all of
    // them inside the fine window (500 us wide) around it. The host's timers
    // are late now and then on a busy machine or in the sanitizer build: the
    // window grows with it, and a few late frames (a p99 of some hundred
    // frames is one or two of them) do not count against the loop.
    std::sort(phases.begin(), phases.end());
    const int64_t median = phases[phases.size() / 2];
    const int64_t half_window = nodetest::Scaled(250);
    const auto inside = std::count_if(phases.begin(), phases.end(),
                                      [&](int64_t p) { return std::llabs(p - median) < half_window; });
    EXPECT_GE(inside * 100, static_cast<int64_t>(phases.size()) * 95)
        << inside << " of " << phases.size() << " frames within " << half_window << " us of the median " << median;
    const int64_t p99 = std::max(median - phases[phases.size() / 100], phases[phases.size() * 99 / 100] - median);
    printf("lock after %.1f s; phase %lld us, p99 deviation %lld us, %lld of %zu frames in the window; slots %d of "
           "%d\n",
           lock_s, static_cast<long long>(median), static_cast<long long>(p99), static_cast<long long>(inside),
           phases.size(), agreed, compared);
    if (nodetest::UnderUserEmulator())
        GTEST_SKIP() << "under qemu-user the master's tick can come later than the slave's next frame: "
                        "the slots are checked on the host";
    EXPECT_GE(agreed, compared * 98 / 100) << agreed << " of " << compared;
}

INSTANTIATE_TEST_SUITE_P(Rates, ClosedLoop,
                         testing::Values(Rates{60, 60, 1, 1, 14000}, Rates{30, 60, 2, 1, 14000},
                                         Rates{60, 30, 1, 2, 30000}),
                         [](const testing::TestParamInfo<Rates>& i) {
                             return "M" + std::to_string(i.param.master) + "S" + std::to_string(i.param.slave);
                         });

}  // namespace
