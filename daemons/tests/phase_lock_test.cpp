// The slave's phase lock tick by tick: the windows and their edges, the
// counters of the outer windows, fine and coarse steps, the skipped ticks
// of a 60-to-30 pair, the rate ratio and frame offset, and when and how the
// frame-lock state is published.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "pacer.h"
#include "phase_lock.h"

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

    // Any rates: the local interrupts at phase_us + k x local period.
    PhaseLock::Result TickGrid(int64_t phase_us, int timer_sec = 0) {
        ++n_;
        const int64_t now = kNow0 + n_ * mp_ + 8000;
        const int64_t k = (now - kNow0 - phase_us) / lp_;
        return Step(now, kNow0 + phase_us + k * lp_, static_cast<uint32_t>(k) + local_frame0_, timer_sec, 512);
    }

    PhaseLock lock;
    uint32_t master_frame0_ = 1000;
    uint32_t local_frame0_ = 500;

private:
    PhaseLock::Result Step(int64_t now, int64_t local_us, uint32_t local_frame, int timer_sec, int rate) {
        const int64_t master_us = now - 8000;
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

// The first reading in each window of a fresh lock (both counters start
// at 1000, so an outer window acts at once); off = 80, r = 512.
TEST_F(PhaseLockTest, WindowsAndEdges) {
    struct W {
        int64_t t1;
        bool fine;
        int code;
    };
    const W windows[] = {
        {80 + 9034, true, 1023}, {80 + 9033, true, 1},  {80 + 1201, true, 1},   {80 + 1200, true, 511},
        {80 + 700, true, 511},   {80 + 699, true, 513}, {80 + 200, true, 513},  {80 + 199, true, 1023},
        {-50, true, 1023},       {80 + 1200, false, 492}, {80 + 700, false, 492}, {80 + 699, false, 532},
        {80 + 200, false, 532},
    };
    for (const W& w : windows) {
        SCOPED_TRACE(w.t1);
        l_isFine = w.fine;
        Feeder f;  // the first tick of a fresh lock is always used
        const PhaseLock::Result r = f.Tick(w.t1);
        EXPECT_TRUE(r.used);
        EXPECT_EQ(r.dac_code, w.code);
    }
}

// After a middle-window reading, 600 readings in a row are needed in an
// outer window before it acts.
TEST_F(PhaseLockTest, OuterWindowsCount600) {
    for (int64_t t1 : {80 + 100, 80 + 5000}) {
        SCOPED_TRACE(t1);
        Feeder f;
        f.Tick(80 + 450);
        for (int i = 0; i < 600; ++i)
            ASSERT_EQ(f.Tick(t1).dac_code, -1) << i;
        EXPECT_EQ(f.Tick(t1).dac_code, t1 < 1000 ? 1023 : 1);
        // The step is added again in the counting readings.
        EXPECT_EQ(f.lock.adjust_offset, t1 < 1000 ? 1023 - 512 : 1 - 512);
    }
}

TEST_F(PhaseLockTest, FineStepsUpToTwenty) {
    Feeder f;
    std::vector<int> codes;
    for (int i = 0; i < 25; ++i)
        codes.push_back(f.Tick(80 + 450, 0, 600).dac_code);
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(codes[i], 600 + std::min(i + 1, 20)) << i;
    for (int i = 0; i < 45; ++i)
        f.Tick(80 + 900, 0, 600);
    EXPECT_EQ(f.lock.fine_tuning, -20);
}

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
    EXPECT_EQ(f.lock.fine_tuning, before.fine_tuning);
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
// is 50000 until the first 20-s interval ends, then the sum of each second.
TEST_F(PhaseLockTest, PublishesAfterTwentyEqualOffsets) {
    Feeder f;
    f.Tick(80 + 450);  // the first tick settles delta
    int published = 0;
    TransMit last{};
    for (int i = 0; i < 40; ++i) {
        const PhaseLock::Result r = f.Tick(80 + 450, 5);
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

    // The 20-s interval ends: the sum so far becomes the swing sum.
    ASSERT_EQ(f.lock.fine_tuning, 20);
    const int before = f.lock.locked;
    PhaseLock::Result r = f.Tick(80 + 450, 20);
    EXPECT_TRUE(r.restart_timer);
    EXPECT_EQ(f.lock.w_locked, before + 20);
    EXPECT_EQ(f.lock.timer_interval, 1);
    EXPECT_EQ(f.lock.locked, 0);
    r = f.Tick(80 + 450, 0);
    EXPECT_FALSE(r.restart_timer);
    EXPECT_TRUE(f.Tick(80 + 450, 1).restart_timer);

    // A changed offset starts the count again.
    const unsigned count = f.lock.delta_count;
    ASSERT_GT(count, 0u);
    f.local_frame0_ += 1;
    EXPECT_EQ(f.Tick(80 + 450).shown_delta_count, count);
    EXPECT_EQ(f.lock.delta_count, 0u);
}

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
