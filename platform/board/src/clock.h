// Internals of the board clock used by the frame-interrupt devices.
#pragma once

#include <cstdint>

#include "board_sim.h"

namespace board {
namespace detail {

struct ClockView {
    double rate_hz;
    double ppm;
    double speed;
    bool manual;
    int64_t origin_mono_ns;
    int64_t origin_board_ns;
    double origin_phase;
    uint32_t gen;

    double EffectiveRate() const { return rate_hz * (1.0 + ppm / 1e6); }
    double PhaseAt(int64_t mono_ns) const;
    // Real (monotonic) time at which tick k comes; only for automatic mode.
    int64_t MonoOfTick(uint64_t k) const;
    Tick RecordOf(uint64_t k) const;
};

int64_t MonoNow();
ClockView ReadClock();
// Waits until the clock changes or `timeout_ns` passes (from any process).
void WaitClockChange(uint32_t seen_gen, int64_t timeout_ns);
// Wakes the waiters of this process (the ticker when it is to stop).
void WakeClockWaiters();

}  // namespace detail
}  // namespace board
