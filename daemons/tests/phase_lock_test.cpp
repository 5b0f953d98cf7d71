// The slave's phase lock: its stages, the skipped ticks of a 60-to-30 pair,
// the rate ratio and frame offset, when and how the frame-lock state is
// published, and the loop in a simulated plant.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "pacer.h"
#include "phase_lock.h"
#include "plant.h"

namespace {

constexpr int64_t kNow0 = 1700000000LL * 1000000;

// Feeds ticks: the master's interrupts every master period, each tick
// arriving 8 ms after its interrupt; the local interrupts on their own grid.
class Feeder {
public:
    Feeder(int master_period_us = 16667, int local_period_us = 16667)
        : mp_(master_period_us), lp_(local_period_us) {}

    // Equal rates: the next tick with phase t1 (arrival minus the latest
    // local interrupt).
    PhaseLock::Result Tick(int64_t t1, int timer_sec = 0, int rate = 512) {
        ++n_;
        const int64_t now = kNow0 + n_ * mp_ + 8000;
        return Step(now, now - t1, static_cast<uint32_t>(n_) + local_frame0_, timer_sec, rate);
    }

    // Any rates: the local interrupts at phase_us + k x local period; the
    // tick late_us after its time.
    PhaseLock::Result TickGrid(int64_t phase_us, int timer_sec = 0, int64_t late_us = 0) {
        ++n_;
        const int64_t now = kNow0 + n_ * mp_ + 8000 + late_us;
        const int64_t k = (now - kNow0 - phase_us) / lp_;
        return Step(now, kNow0 + phase_us + k * lp_, static_cast<uint32_t>(k) + local_frame0_, timer_sec, 512,
                    late_us);
    }

    PhaseLock lock;
    uint32_t master_frame0_ = 1000;
    uint32_t local_frame0_ = 500;

private:
    PhaseLock::Result Step(int64_t now, int64_t local_us, uint32_t local_frame, int timer_sec, int rate,
                           int64_t late_us = 0) {
        const int64_t master_us = now - 8000 - late_us;
        MASTER_DATA tick{};
        tick.master_rate = rate;
        tick.ko_date = {master_frame0_ + static_cast<uint32_t>(n_), static_cast<int32_t>(master_us / 1000000),
                        static_cast<int32_t>(master_us % 1000000)};
        const KoData local{local_frame, static_cast<int32_t>(local_us / 1000000),
                           static_cast<int32_t>(local_us % 1000000)};
        return lock.Step(tick, local, now, timer_sec);
    }

    int64_t n_ = 0;
    int mp_, lp_;
};

class PhaseLockTest : public testing::Test {
protected:
    void SetUp() override { ResetPacerSettings(); }
};

// Master at 60, this node at 30 frames per second: odd master frames only
// update the rate detection and the previous values.
TEST_F(PhaseLockTest, SixtyToThirtySkipsOddTicks) {
    Feeder f(16667, 33333);
    for (int i = 0; i < 4; ++i)
        f.TickGrid(3000);
    ASSERT_TRUE(f.lock.master_is60fps);
    ASSERT_FALSE(f.lock.local_is60fps);
    const PhaseLock before = f.lock;
    PhaseLock::Result r = f.TickGrid(3000);  // master frame 1005: odd
    ASSERT_FALSE(r.used);
    EXPECT_EQ(r.dac_code, -1);
    EXPECT_EQ(f.lock.phase, before.phase);
    EXPECT_EQ(f.lock.locked, before.locked);
    EXPECT_EQ(f.lock.delta_count, before.delta_count);
    EXPECT_NE(f.lock.last_t3, before.last_t3);
    r = f.TickGrid(3000);
    EXPECT_TRUE(r.used);
    EXPECT_EQ(f.lock.m1, 1u);
    EXPECT_EQ(f.lock.m2, 2u);
    EXPECT_EQ(f.lock.loop_cnt, 30);
    EXPECT_EQ(f.lock.delta, static_cast<int>(1006 / 2 - f.lock.last_frame_num));
}

TEST_F(PhaseLockTest, ThirtyToSixtyRatio) {
    Feeder f(33333, 16667);
    for (int i = 0; i < 3; ++i)
        f.TickGrid(3000);
    EXPECT_FALSE(f.lock.master_is60fps);
    EXPECT_TRUE(f.lock.local_is60fps);
    EXPECT_EQ(f.lock.m1, 2u);
    EXPECT_EQ(f.lock.m2, 1u);
    EXPECT_EQ(f.lock.delta, static_cast<int>(1003 - f.lock.last_frame_num / 2));
}

// Every 20 equal frame offsets in a row publish the state; the swing sum
// is 50000 while the loop does not hold the phase, the interval is a second.
TEST_F(PhaseLockTest, PublishesAfterTwentyEqualOffsets) {
    Feeder f;
    f.Tick(80 + 450);  // the first tick settles delta
    int published = 0;
    TransMit last{};
    for (int i = 0; i < 40; ++i) {
        const PhaseLock::Result r = f.Tick(80 + 450, 0);
        if (r.publish) {
            ++published;
            last = r.record;
        }
    }
    EXPECT_EQ(published, 2);
    EXPECT_EQ(last.clock_swing_sum, 50000);
    EXPECT_EQ(last.tick_delta, f.lock.delta);
    EXPECT_EQ(last.m1, 1u);
    EXPECT_EQ(last.m2, 1u);
    EXPECT_TRUE(f.Tick(80 + 450, 1).restart_timer);
    EXPECT_FALSE(f.Tick(80 + 450, 0).restart_timer);
    EXPECT_EQ(f.lock.w_locked, 50000);  // measuring, not holding

    // A changed offset starts the count again.
    const unsigned count = f.lock.delta_count;
    ASSERT_GT(count, 0u);
    f.local_frame0_ += 1;
    EXPECT_EQ(f.Tick(80 + 450).shown_delta_count, count);
    EXPECT_EQ(f.lock.delta_count, 0u);
}

// A second at the master's rate, then full pull the shorter way towards
// the target (the tick late: the code goes down).
TEST_F(PhaseLockTest, MeasuresThenTravelsTowardsTheTarget) {
    Feeder f;
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(f.Tick(80 + 3000, 0, 600).dac_code, 600);
    EXPECT_EQ(f.lock.mode, PhaseLock::Mode::kMeasure);
    int code = 0;
    for (int i = 0; i < 150 && f.lock.mode == PhaseLock::Mode::kMeasure; ++i)
        code = f.Tick(80 + 3000, 0, 600).dac_code;
    EXPECT_EQ(f.lock.mode, PhaseLock::Mode::kTravel);
    EXPECT_EQ(code, 1);
    Feeder g;
    for (int i = 0; i < 150 && g.lock.mode == PhaseLock::Mode::kMeasure; ++i)
        code = g.Tick(80 + 100).dac_code;
    EXPECT_EQ(code, 1023);  // the tick early: up
}

// Half of the ticks milliseconds late (some by more than half a frame, which
// a wrap of the reading took for early ones): a resting phase keeps the
// lock, and a phase that walks away (the VCXO no longer follows the code)
// keeps it as long as it stays within the fine window, 500 us about the
// target, and loses it soon after it leaves: no 50000 and no unlock while
// the phase holds, as the node's rule reads the published swing.
struct WalkCase {
    double walk_us_per_s;
};
void PrintTo(const WalkCase& c, std::ostream* os) {
    *os << c.walk_us_per_s << " us/s";
}
class HoldUnderLateTicks : public PhaseLockTest, public testing::WithParamInterface<WalkCase> {};

TEST_P(HoldUnderLateTicks, KeepsTheLockWhileThePhaseStaysInTheFineWindow) {
    const WalkCase& c = GetParam();
    Plant p;
    p.natural_master_ppm = -2;
    p.natural_slave_ppm = 2;
    p.latency_us = 100;
    p.noise_us = 20;
    p.late_us = 5000;
    p.late_share = 0.5;
    p.walk_us_per_s = c.walk_us_per_s;
    for (uint32_t seed = 1; seed <= 5; ++seed) {
        const SimResult r = Simulate(p, 3000, 120, 30, seed);
        ASSERT_GE(r.lock_s, 0) << "seed " << seed << ": no lock within 120 s";
        if (c.walk_us_per_s == 0) {
            EXPECT_FALSE(r.lost) << "seed " << seed << ": a resting phase lost the lock at " << r.lost_s << " s";
        } else {
            // Within 10 s of leaving the window.
            ASSERT_TRUE(r.lost) << "seed " << seed << ": still locked after walking " << r.walked_us << " us";
            EXPECT_GT(std::fabs(r.walked_us), 400) << "seed " << seed << ": the lock went inside the fine window";
            EXPECT_LT(std::fabs(r.walked_us), 500 + 10 * std::fabs(c.walk_us_per_s))
                << "seed " << seed << ": the lock stayed after the phase left";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Walks, HoldUnderLateTicks, testing::Values(WalkCase{0}, WalkCase{45}, WalkCase{-100}, WalkCase{-45}, WalkCase{100}),
                         [](const testing::TestParamInfo<WalkCase>& i) {
                             return i.param.walk_us_per_s == 0 ? std::string("Resting") : "Walking" + std::to_string(i.index);
                         });

// The loop in its simulated plant, over 20 seeds a row: from each row's
// starting phase the node's rule declares the lock within the phase's
// travel time (at full pull, the shorter way, the boards' mismatch helping
// or hindering) + 30 s, and keeps it to the end of the row; the phase
// stays put (p99 of its deviation), every slave frame carries the master
// frame's slot, and a long travel has told the VCXO's gain.
struct PlantCase {
    const char* name;
    double mismatch_ppm, jitter_us, start_t1_us;
    double host_us = 0;      // median log-normal lateness of every tick (a busy host)
    double stalls = 0;       // the slave held up so many times a second, up to 20 ms
    double late_us = 0;      // mean exponential lateness of every tick
    double pull_ppm = 100;   // the slave VCXO's reach
    double max_p99_us = 50;  // of the phase error after the lock
    double margin_s = 30;    // the lock within the travel time + this
    double busy_us = 0;      // busy spells of the host: every tick up to this much later for 2-20 s
};
void PrintTo(const PlantCase& c, std::ostream* os) {
    *os << c.name;
}

class LockInThePlant : public PhaseLockTest, public testing::WithParamInterface<PlantCase> {};

TEST_P(LockInThePlant, LocksWithinTheTravelAndStaysLocked) {
    const PlantCase& c = GetParam();
    Plant p;
    p.natural_master_ppm = -c.mismatch_ppm / 2;
    p.natural_slave_ppm = c.mismatch_ppm / 2;
    p.noise_us = c.jitter_us;
    p.host_median_us = c.host_us;
    p.stalls_per_s = c.stalls;
    p.late_us = c.late_us;
    p.pull_ppm = c.pull_ppm;
    p.busy_us = c.busy_us;
    const double travel = TravelBoundS(c.pull_ppm, c.mismatch_ppm, c.start_t1_us, l_offset);
    const double bound = travel + c.margin_s;
    int late = 0, lost = 0, noisy = 0, slots = 0, gains = 0;
    double worst_lock = 0, worst_p99 = 0;
    std::string failed;
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        const SimResult r = Simulate(p, c.start_t1_us, bound + 10, 30, seed);
        const std::vector<double> dev = PhaseDeviations(r.phases);
        std::vector<double> sorted = dev;
        std::sort(sorted.begin(), sorted.end());
        const double p99 = sorted.empty() ? 1e9 : sorted[sorted.size() * 99 / 100];
        const bool slow = r.lock_s < 0 || r.lock_s > bound;
        const bool off_gain = travel > 10 && std::fabs(r.gain / TrueGain(p) - 1) > 0.05;
        late += slow;
        lost += r.lost;
        noisy += p99 >= c.max_p99_us;
        slots += r.slots_agreed != r.slots;
        gains += off_gain;
        worst_lock = std::max(worst_lock, r.lock_s < 0 ? 1e9 : r.lock_s);
        worst_p99 = std::max(worst_p99, p99);
        if (slow || r.lost || p99 >= c.max_p99_us || r.slots_agreed != r.slots || off_gain) {
            char line[200];
            snprintf(line, sizeof line, "\n  seed %u: lock %.1f s, lost %.1f s, p99 %.1f us, slots %d/%d, gain %.3f",
                     seed, r.lock_s, r.lost_s, p99, r.slots_agreed, r.slots, r.gain);
            failed += line;
        }
    }
    EXPECT_EQ(late, 0) << "locks later than " << bound << " s (worst " << worst_lock << " s)" << failed;
    EXPECT_EQ(lost, 0) << "locks lost" << failed;
    EXPECT_EQ(noisy, 0) << "phase error p99 beyond " << c.max_p99_us << " us (worst " << worst_p99 << " us)" << failed;
    EXPECT_EQ(slots, 0) << "frame slots that differ from the master's" << failed;
    EXPECT_EQ(gains, 0) << "the gain off by more than 5 % after the travel (true " << TrueGain(p) << ")" << failed;
}

INSTANTIATE_TEST_SUITE_P(
    Plants, LockInThePlant,
    testing::Values(
        // Starting phases over the frame, the oscillators apart, the ticks jittering.
        PlantCase{"Near", 4, 20, 3000}, PlantCase{"Far", -10, 50, 12000}, PlantCase{"NearHalfAFrame", 10, 0, 9000},
        PlantCase{"AtTheTarget", 2, 0, 900}, PlantCase{"JustBehind", 0, 25, 15000},
        PlantCase{"MidFrameSlow", -4, 20, 4500}, PlantCase{"MidFrameFastSlave", 10, 50, 9000},
        PlantCase{"MidFrameSlowSlave", -10, 25, 8800},
        // A busy host: ticks late by a heavy tail (p99 of some ms), the
        // slave now and then held up for up to 20 ms, the load coming and
        // going (every tick later by up to 400 us for seconds).
        PlantCase{"BusyHost", -4, 20, 4500, 150}, PlantCase{"BusyHostStalls", 10, 50, 9000, 200, 1},
        PlantCase{"BusyHostFar", -10, 0, 14000, 400, 0.5},
        PlantCase{"BusyHostSpells", -4, 25, 12300, 150, 0.5, 0, 100, 100, 30, 400},
        // Ticks 3 ms late on average (p99 14 ms), the steep VCXOs of the
        // closed-loop tests: the phase jitters by the DAC's steps of 4 us/s,
        // and the lock takes longer.
        PlantCase{"LateTicksSteepVcxo", 4, 20, 3000, 0, 0, 3000, 2000, 300, 60},
        PlantCase{"LateTicksSteepVcxoFar", 4, 20, 12000, 0, 0, 3000, 2000, 300, 60}),
    [](const testing::TestParamInfo<PlantCase>& i) { return std::string(i.param.name); });

// The shared block is rewritten in one copy: a reader never finds it
// cleared (a zero m1 or m2 would be taken for a record).
TEST(PublishTransMit, ReaderNeverSeesAClearedBlock) {
    alignas(16) unsigned char shm[kFrameSyncShmSize];
    PublishTransMit(shm, TransMit{50000, 0, 1, 1});
    std::atomic<bool> stop{false};
    std::atomic<long> zeros{0}, reads{0};
    std::thread reader([&] {
        while (!stop) {
            TransMit t;
            memcpy(&t, const_cast<const unsigned char*>(shm), sizeof t);
            if (t.m1 == 0 || t.m2 == 0)
                ++zeros;
            ++reads;
        }
    });
    // Until the reader has looked often enough while the block was rewritten.
    for (int i = 0; i < 200000 || reads < 100000; ++i)
        PublishTransMit(shm, TransMit{i, -i, 1u + (i & 1u), 2u - (i & 1u)});
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(zeros.load(), 0);
    for (size_t i = sizeof(TransMit); i < kFrameSyncShmSize; ++i)
        EXPECT_EQ(shm[i], 0);
}

}  // namespace
