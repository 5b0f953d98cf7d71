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
#include <fstream>
#include <sstream>
#include <thread>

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

struct Frame {
    int64_t t;
    uint32_t frame, slot;
    int swing, delta;
    unsigned m1, m2;
    bool locked;
};

// A probe's log, read on as it grows.
class ProbeLog {
public:
    explicit ProbeLog(std::string path) : path_(std::move(path)) {}
    const std::vector<Frame>& Read() {
        std::ifstream in(path_);
        in.seekg(offset_);
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof())  // a line still being written
                break;
            offset_ += static_cast<std::streamoff>(line.size() + 1);
            Frame f;
            long long sec, usec;
            int locked;
            if (sscanf(line.c_str(), "%u %lld %lld %u %d %d %u %u %d", &f.frame, &sec, &usec, &f.slot, &f.swing,
                       &f.delta, &f.m1, &f.m2, &locked) == 9) {
                f.t = sec * 1000000 + usec;
                f.locked = locked != 0;
                frames_.push_back(f);
            }
        }
        return frames_;
    }

private:
    std::string path_;
    std::streamoff offset_ = 0;
    std::vector<Frame> frames_;
};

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

    // The least time the phase needs: from its first value to where the
    // slave holds it, the shorter way round the frame, at the pull and the
    // slave's own lead over the master. Known from the frames once locked.
    const auto locked_at = [&]() -> const Frame* {
        const std::vector<Frame>& s = slave_log.Read();
        const auto it = std::find_if(s.begin(), s.end(), [](const Frame& f) { return f.locked; });
        return it == s.end() ? nullptr : &*it;
    };
    const double far_travel_s = (period / 2.0) / (l.pull_ppm - std::fabs(l.slave_ppm - l.master_ppm));
    ASSERT_TRUE(dtest::WaitFor([&] { return locked_at() != nullptr; },
                               std::chrono::milliseconds(static_cast<int>((far_travel_s + 40) * 1000))))
        << dtest::ReadFile("/tmp/slave.log");
    const int64_t lock_t = locked_at()->t;
    // Ten seconds of frames after the lock.
    ASSERT_TRUE(dtest::WaitFor(
        [&] {
            const std::vector<Frame>& s = slave_log.Read();
            return !s.empty() && s.back().t >= lock_t + 10000000;
        },
        15s));
    master.Stop();
    slave.Stop();
    if (l.late_us > 0) {
        relay.Stop(SIGTERM);
        printf("%s", dtest::ReadFile("/tmp/relay.log").c_str());
    }

    const std::vector<Frame>& m = master_log.Read();
    const std::vector<Frame>& s = slave_log.Read();
    ASSERT_GT(m.size(), 60u);
    ASSERT_GT(s.size(), 60u);
    std::vector<int64_t> master_t;
    for (const Frame& f : m)
        master_t.push_back(f.t);
    // The slave's frame against the master frame it follows (a master at
    // half the rate: a slave frame every half of its frame). The probe may
    // miss a frame on a busy host: the master's frames go on from the last
    // one logged, at its period; its slot is its frame number's.
    const int64_t cycle = std::min<int64_t>(1000000 / l.master, period);
    const double master_period = 1e6 / l.master;
    struct Follows {
        int64_t phase = -1;
        uint32_t frame = 0;
    };
    auto follows = [&](const Frame& f) {
        Follows r;
        const auto it = std::upper_bound(master_t.begin(), master_t.end(), f.t);
        if (it == master_t.begin() || it == master_t.end())
            return r;
        const Frame& last = m[static_cast<size_t>(it - master_t.begin()) - 1];
        const int64_t k = static_cast<int64_t>(std::floor(static_cast<double>(f.t - last.t) / master_period));
        r.frame = last.frame + static_cast<uint32_t>(k);
        r.phase = Mod(f.t - last.t, cycle);
        return r;
    };
    // From the lock on: every slave frame locked, carrying the slot of the
    // master frame it follows (a master at half the rate: that frame's or
    // the next one's, as the ratio maps two frames onto one), its phase
    // inside the fine window around where it holds.
    int compared = 0, agreed = 0, unlocked = 0;
    std::string differ;
    std::vector<int64_t> phases;
    for (const Frame& f : s) {
        if (f.t < lock_t)
            continue;
        unlocked += f.locked ? 0 : 1;
        const Follows r = follows(f);
        if (r.phase < 0)
            continue;
        ++compared;
        const bool next_ok = l.master < l.slave && (r.frame + 1) % 60 == f.slot;
        if (r.frame % 60 == f.slot || next_ok) {
            ++agreed;
        } else if (differ.size() < 600) {
            char line[160];
            snprintf(line, sizeof line, "\n  %.3f s after the lock: slave frame %u slot %u (delta %d), master frame %u",
                     static_cast<double>(f.t - lock_t) / 1e6, f.frame, f.slot, f.delta, r.frame);
            differ += line;
        }
        phases.push_back(r.phase);
    }
    ASSERT_GT(compared, 200);
    EXPECT_EQ(unlocked, 0) << "the lock was lost after it was declared";
    EXPECT_EQ(s.back().m1, l.m1);
    EXPECT_EQ(s.back().m2, l.m2);
    std::vector<int64_t> sorted = phases;
    std::sort(sorted.begin(), sorted.end());
    const int64_t median = sorted[sorted.size() / 2];
    int64_t worst = 0;
    for (int64_t p : phases) {
        const int64_t d = std::llabs(Mod(p - median + cycle / 2, cycle) - cycle / 2);
        worst = std::max(worst, d);
    }
    EXPECT_LT(worst, 250) << "the phase left the fine window about " << median << " us";

    // The lock within the phase's travel + 30 s.
    int64_t first = -1;
    for (size_t k = 0; k < s.size() && first < 0 && s[k].t < lock_t; ++k)
        first = follows(s[k]).phase;
    double travel_s = 0;
    if (first >= 0) {
        const int64_t to_go = Mod(median - first + cycle / 2, cycle) - cycle / 2;  // slave frame later: slow down
        const double lead = l.slave_ppm - l.master_ppm;
        travel_s = std::llabs(to_go) / (to_go > 0 ? l.pull_ppm - lead : l.pull_ppm + lead);
    }
    const double lock_s = static_cast<double>(lock_t - start_us) / 1e6;
    printf("lock after %.1f s (travel %.1f s); phase %lld us, worst deviation %lld us; slots %d of %d\n", lock_s,
           travel_s, static_cast<long long>(median), static_cast<long long>(worst), agreed, compared);
    EXPECT_LT(lock_s, travel_s + nodetest::Scaled(30000) / 1000.0);
    if (nodetest::UnderUserEmulator())
        GTEST_SKIP() << "under qemu-user the master's tick can come later than the slave's next frame: "
                        "the slots are checked on the host";
    EXPECT_EQ(agreed, compared) << differ;
}

INSTANTIATE_TEST_SUITE_P(Rates, ClosedLoop,
                         testing::Values(Loop{"M60S60", 60, 60, 1, 1, 14000}, Loop{"M30S60", 30, 60, 2, 1, 14000},
                                         Loop{"M60S30", 60, 30, 1, 2, 30000},
                                         Loop{"Vcxo100LateTicks", 60, 60, 1, 1, 4500, 100, 2, -2, 150, 0.5, 17}),
                         [](const testing::TestParamInfo<Loop>& i) { return std::string(i.param.name); });

}  // namespace
