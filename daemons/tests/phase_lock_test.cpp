// The slave's phase lock: its stages, the skipped ticks of a 60-to-30 pair,
// the rate ratio and frame offset, when and how the frame-lock state is
// published, and the loop in a simulated plant.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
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

// The first seconds at the master's rate, then a probe at full pull in the
// direction of the target (the tick late: the code goes down).
TEST_F(PhaseLockTest, MeasuresThenProbesTowardsTheTarget) {
    Feeder f;
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(f.Tick(80 + 3000, 0, 600).dac_code, 600);
    EXPECT_EQ(f.lock.mode, PhaseLock::Mode::kMeasure);
    int code = 0;
    for (int i = 0; i < 150 && f.lock.mode == PhaseLock::Mode::kMeasure; ++i)
        code = f.Tick(80 + 3000, 0, 600).dac_code;
    EXPECT_EQ(f.lock.mode, PhaseLock::Mode::kProbe);
    EXPECT_EQ(code, 1);
    Feeder g;
    for (int i = 0; i < 150 && g.lock.mode == PhaseLock::Mode::kMeasure; ++i)
        code = g.Tick(80 + 100).dac_code;
    EXPECT_EQ(code, 1023);  // the tick early: up
}

// Half of the ticks milliseconds late: a resting held phase is kept (a tick
// more than half a frame late was taken for an early one and threw the
// filtered phase off), and one that walks away (the VCXO no longer follows
// the code) is left for acquiring within some seconds instead of held on to
// until it is far off.
struct WalkCase {
    double walk_us_per_s;
    bool left;
};
void PrintTo(const WalkCase& c, std::ostream* os) {
    *os << c.walk_us_per_s << " us/s";
}
class HoldUnderLateTicks : public PhaseLockTest, public testing::WithParamInterface<WalkCase> {};

TEST_P(HoldUnderLateTicks, LeavesTheHoldOnlyWhenThePhaseWalks) {
    const WalkCase& c = GetParam();
    Feeder f;
    std::mt19937 rng(11);
    std::normal_distribution<double> jitter(0, 20);
    std::exponential_distribution<double> late(1 / 5000.0);
    std::bernoulli_distribution is_late(0.5);
    double drift = 0;
    int ticks = 0;
    auto tick = [&] {
        ++ticks;
        // The local frames at a steady phase (the tick's target), moved by
        // the walk; each tick a little or, half of them, milliseconds late.
        const double lateness = 100 + jitter(rng) + (is_late(rng) ? late(rng) : 0);
        f.TickGrid(std::llround(8000 + 100 - 780 - drift), ticks % 60 == 0 ? 1 : 0, std::llround(lateness));
    };
    while (f.lock.mode != PhaseLock::Mode::kHold && ticks < 60 * 60)
        tick();
    ASSERT_EQ(f.lock.mode, PhaseLock::Mode::kHold) << "no hold within a minute";
    int held = 0;
    for (; held < 20 * 60 && f.lock.mode == PhaseLock::Mode::kHold; ++held) {
        drift += c.walk_us_per_s / 60;
        tick();
    }
    if (c.left)
        EXPECT_LT(held, 10 * 60) << "the hold was left only after " << held / 60.0 << " s of walking";
    else
        EXPECT_EQ(held, 20 * 60) << "a resting hold was left after " << held / 60.0 << " s";
}

INSTANTIATE_TEST_SUITE_P(Walks, HoldUnderLateTicks, testing::Values(WalkCase{0, false}, WalkCase{45, true}, WalkCase{-100, true}),
                         [](const testing::TestParamInfo<WalkCase>& i) {
                             return i.param.walk_us_per_s == 0 ? std::string("Resting") : "Walking" + std::to_string(i.index);
                         });

// The loop in its simulated plant: from far starting phases, with the two
// oscillators apart and the ticks jittering, it locks by the node's rule
// (the slave of the old lock rule never did), holds the phase, and its
// published sum never freezes or strays out of the node's band. On a busy
// host (ticks milliseconds late, the steep VCXOs of two boards under test)
// the lock is declared only once the phase truly rests: it used to be
// declared and kept while the phase walked off by some ms.
struct PlantCase {
    double mismatch_ppm, jitter_us, start_t1_us;
    double late_us = 0;      // mean exponential lateness of every tick
    double pull_ppm = 100;   // the slave VCXO's reach
    double max_p99_us = 50;  // of the phase error after the lock
};
void PrintTo(const PlantCase& c, std::ostream* os) {
    *os << c.mismatch_ppm << " ppm, " << c.jitter_us << " us, t1 " << c.start_t1_us << ", late " << c.late_us
        << " us, pull " << c.pull_ppm << " ppm";
}

class LockInThePlant : public PhaseLockTest, public testing::WithParamInterface<PlantCase> {};

TEST_P(LockInThePlant, LocksHoldsAndStaysLocked) {
    const PlantCase& c = GetParam();
    Plant p;
    p.natural_master_ppm = -c.mismatch_ppm / 2;
    p.natural_slave_ppm = c.mismatch_ppm / 2;
    p.noise_us = c.jitter_us;
    p.late_us = c.late_us;
    p.pull_ppm = c.pull_ppm;
    const SimResult r = Simulate(p, c.start_t1_us, 300, 120, 7);
    ASSERT_GE(r.lock_s, 0);
    // At most half a frame to travel at 90 ppm, and some seconds to learn
    // the oscillator and settle.
    EXPECT_LT(r.lock_s, 8333 / 90.0 + 30);
    EXPECT_FALSE(r.lost);
    ASSERT_FALSE(r.phases.empty());
    // A phase held at the frame's edge shows as both ends of the frame:
    // each one is taken within half a frame of the first.
    const double frame = 1e6 / 60;
    auto fold = [&](double x) { return x - frame * std::round((x - r.phases.front()) / frame); };
    std::vector<double> sorted;
    for (double x : r.phases)
        sorted.push_back(fold(x));
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    std::vector<double> err;
    for (double x : r.phases)
        err.push_back(std::fabs(fold(x) - median));
    std::sort(err.begin(), err.end());
    EXPECT_LT(err[err.size() * 99 / 100], c.max_p99_us) << "p99 of the phase error after the lock";
}

INSTANTIATE_TEST_SUITE_P(Plants, LockInThePlant,
                         testing::Values(PlantCase{4, 20, 3000}, PlantCase{-10, 50, 12000}, PlantCase{10, 0, 9000},
                                         PlantCase{2, 0, 900}, PlantCase{0, 25, 15000},
                                         PlantCase{4, 20, 3000, 3000, 2000, 300}, PlantCase{4, 20, 12000, 3000, 2000, 300}),
                         [](const testing::TestParamInfo<PlantCase>& i) {
                             return "Case" + std::to_string(i.index);
                         });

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
