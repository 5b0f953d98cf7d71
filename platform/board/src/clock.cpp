// The board clock: one frame-tick counter per simulated board, kept in a
// shared file so that every process of the board sees the same ticks.
#include "clock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cmath>
#include <cstring>

#include "shared_file.h"

namespace board {
namespace detail {
namespace {

constexpr uint32_t kMagic = 0x434c4b31;  // "CLK1"

// The shared record. Readers use the sequence counter (odd while a writer
// is inside); writers also hold the board lock. `gen` is bumped on every
// change and is the futex word the tickers of all processes wait on.
struct Shared {
    uint32_t seq;
    uint32_t gen;
    uint32_t magic;
    uint32_t manual;
    double rate_hz;
    double ppm;
    double speed;
    int64_t origin_mono_ns;
    int64_t origin_board_ns;
    double origin_phase;
};

int64_t RealNow() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The monotonic and the real time of one instant: the real time read
// between two monotonic readings close together (a busy machine may take
// the thread off its core between two readings, which would put the board's
// time that much off the real one for as long as the clock runs).
void SameInstant(int64_t* mono_ns, int64_t* real_ns) {
    int64_t best = INT64_MAX;
    for (int i = 0; i < 100 && best > 20000; ++i) {
        const int64_t before = MonoNow();
        const int64_t real = RealNow();
        const int64_t after = MonoNow();
        if (after - before < best) {
            best = after - before;
            *mono_ns = before + (after - before) / 2;
            *real_ns = real;
        }
    }
}

void Start(Shared* s) {
    s->manual = 0;
    s->rate_hz = 60.0;
    s->ppm = 0.0;
    s->speed = 1.0;
    SameInstant(&s->origin_mono_ns, &s->origin_board_ns);
    s->origin_phase = 0.0;
    s->magic = kMagic;
}

Shared* TheClock() {
    static Shared* s = static_cast<Shared*>(MapBoardFile("clock", 4096, [](void* m) { Start(static_cast<Shared*>(m)); }));
    return s;
}

ClockView Snapshot(const Shared* s) {
    ClockView v;
    for (;;) {
        uint32_t a = __atomic_load_n(&s->seq, __ATOMIC_ACQUIRE);
        if (a & 1u)
            continue;
        v.rate_hz = s->rate_hz;
        v.ppm = s->ppm;
        v.speed = s->speed;
        v.manual = s->manual != 0;
        v.origin_mono_ns = s->origin_mono_ns;
        v.origin_board_ns = s->origin_board_ns;
        v.origin_phase = s->origin_phase;
        v.gen = __atomic_load_n(&s->gen, __ATOMIC_ACQUIRE);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&s->seq, __ATOMIC_RELAXED) == a)
            return v;
    }
}

int Futex(uint32_t* word, int op, uint32_t val, const timespec* ts) {
    return static_cast<int>(syscall(SYS_futex, word, op, val, ts, nullptr, 0));
}

// Re-bases the clock at now (phase and board time continue), then lets
// `change` edit the parameters.
template <typename F>
void Change(F change) {
    Shared* s = TheClock();
    WithBoardLock([&] {
        const ClockView v = Snapshot(s);
        const int64_t now = MonoNow();
        const double phase = v.PhaseAt(now);
        const int64_t board_ns =
            v.manual ? v.origin_board_ns
                     : v.origin_board_ns + static_cast<int64_t>(static_cast<double>(now - v.origin_mono_ns) * v.speed);
        __atomic_store_n(&s->seq, s->seq + 1, __ATOMIC_RELAXED);
        __atomic_thread_fence(__ATOMIC_RELEASE);
        s->origin_mono_ns = now;
        s->origin_board_ns = board_ns;
        s->origin_phase = phase;
        change(s);
        __atomic_store_n(&s->seq, s->seq + 1, __ATOMIC_RELEASE);
        __atomic_store_n(&s->gen, s->gen + 1, __ATOMIC_RELEASE);
    });
    Futex(&s->gen, FUTEX_WAKE, INT_MAX, nullptr);
}

}  // namespace

int64_t MonoNow() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double ClockView::PhaseAt(int64_t mono_ns) const {
    if (manual)
        return origin_phase;
    return origin_phase + static_cast<double>(mono_ns - origin_mono_ns) * 1e-9 * speed * EffectiveRate();
}

int64_t ClockView::MonoOfTick(uint64_t k) const {
    const double frames = static_cast<double>(k) - origin_phase;
    return origin_mono_ns + static_cast<int64_t>(std::ceil(frames / (EffectiveRate() * speed) * 1e9));
}

Tick ClockView::RecordOf(uint64_t k) const {
    const double frames = static_cast<double>(k) - origin_phase;
    const int64_t board_ns = origin_board_ns + static_cast<int64_t>(std::llround(frames / EffectiveRate() * 1e9));
    Tick t;
    t.frame_num = static_cast<uint32_t>(k);
    t.sec = static_cast<int32_t>(board_ns / 1000000000);
    t.usec = static_cast<int32_t>((board_ns % 1000000000) / 1000);
    return t;
}

ClockView ReadClock() {
    return Snapshot(TheClock());
}

void WaitClockChange(uint32_t seen_gen, int64_t timeout_ns) {
    if (timeout_ns <= 0)
        return;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(timeout_ns / 1000000000);
    ts.tv_nsec = static_cast<long>(timeout_ns % 1000000000);
    Futex(&TheClock()->gen, FUTEX_WAIT, seen_gen, &ts);
}

void WakeClockWaiters() {
    Shared* s = TheClock();
    __atomic_add_fetch(&s->gen, 1, __ATOMIC_RELEASE);
    Futex(&s->gen, FUTEX_WAKE, INT_MAX, nullptr);
}

}  // namespace detail

using detail::Change;

void SetFrameRate(double hz) {
    if (!(hz > 0.0))
        return;
    Change([hz](auto* s) { s->rate_hz = hz; });
}

double FrameRate() {
    return detail::ReadClock().rate_hz;
}

void SetRateOffsetPpm(double ppm) {
    if (!(ppm > -1e6))
        return;
    Change([ppm](auto* s) { s->ppm = ppm; });
}

double RateOffsetPpm() {
    return detail::ReadClock().ppm;
}

void SetSpeed(double speed) {
    if (!(speed > 0.0))
        return;
    Change([speed](auto* s) { s->speed = speed; });
}

double Speed() {
    return detail::ReadClock().speed;
}

void SetManual(bool manual) {
    // Leaving manual mode starts at the next whole tick, so that no tick is
    // delivered twice or skipped.
    Change([manual](auto* s) {
        s->manual = manual ? 1 : 0;
        s->origin_phase = std::floor(s->origin_phase);
    });
}

void Step(uint32_t ticks) {
    Change([ticks](auto* s) {
        const double rate = s->rate_hz * (1.0 + s->ppm / 1e6);
        s->origin_phase = std::floor(s->origin_phase) + ticks;
        s->origin_board_ns += static_cast<int64_t>(std::llround(ticks / rate * 1e9));
    });
}

uint64_t FrameCount() {
    const detail::ClockView v = detail::ReadClock();
    const double p = v.PhaseAt(detail::MonoNow());
    return p <= 0.0 ? 0 : static_cast<uint64_t>(std::floor(p));
}

Tick LatestTick() {
    const detail::ClockView v = detail::ReadClock();
    const double p = v.PhaseAt(detail::MonoNow());
    return v.RecordOf(p <= 0.0 ? 0 : static_cast<uint64_t>(std::floor(p)));
}

void ShiftPhase(double frames) {
    if (!(frames >= 0.0))
        return;
    // The board time of the ticks moves with them: tick k comes `frames`
    // periods earlier and carries that earlier time.
    Change([frames](auto* s) { s->origin_phase += frames; });
}

void ResetClock() {
    Change([](auto* s) {
        s->manual = 0;
        s->rate_hz = 60.0;
        s->ppm = 0.0;
        s->speed = 1.0;
        s->origin_phase = 0.0;
    });
}

}  // namespace board
