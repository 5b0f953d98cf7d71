#include "plant.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "pacer.h"
#include "phase_lock.h"

namespace {

KoData Record(uint32_t frame, double t_us) {
    const int64_t us = static_cast<int64_t>(std::llround(t_us));
    return KoData{frame, static_cast<int32_t>(us / 1000000), static_cast<int32_t>(us % 1000000)};
}

}  // namespace

SimResult Simulate(const Plant& p, double start_t1_us, double limit_s, double after_s, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, p.noise_us > 0 ? p.noise_us : 1.0);
    std::exponential_distribution<double> late(p.late_us > 0 ? 1.0 / p.late_us : 1.0);
    // Time of day, us: small enough that a double keeps well below a
    // microsecond over a run (at 1.7e15 each added frame period was rounded
    // to 0.25 us, a false 5 ppm between the two oscillators).
    const double base = 1e12;
    const double tm = 1e6 / 60.0 / (1.0 + p.natural_master_ppm * 1e-6);
    auto slave_period = [&](int code) {
        const double ppm = p.natural_slave_ppm + p.pull_ppm * (code - 512) / 511.0;
        return 1e6 / 60.0 / (1.0 + ppm * 1e-6);
    };
    int code = 512;
    double last_ts = base + tm + p.delay_us + p.latency_us - start_t1_us;
    double next_ts = last_ts + slave_period(code);
    uint32_t frame_s = 1000;
    PhaseLock lock;
    double timer_start = base;
    SimResult res;
    double lock_at = -1;
    int last_swing = 0;
    double swing_since = 0;
    const uint64_t frames = static_cast<uint64_t>((limit_s + after_s) * 60);
    for (uint64_t k = 1; k < frames; ++k) {
        const double t_master = base + static_cast<double>(k) * tm;
        const double jitter = (p.noise_us > 0 ? noise(rng) : 0.0) + (p.late_us > 0 ? late(rng) : 0.0);
        const double arrival = t_master + p.delay_us + std::max(0.0, p.latency_us + jitter);
        while (next_ts <= arrival) {
            last_ts = next_ts;
            ++frame_s;
            next_ts += slave_period(code);
        }
        MASTER_DATA tick{512, Record(static_cast<uint32_t>(k), t_master)};
        const int timer_sec = static_cast<int>((arrival - timer_start) / 1e6);
        const PhaseLock::Result r = lock.Step(tick, Record(frame_s, last_ts), static_cast<int64_t>(arrival), timer_sec);
        if (r.dac_code >= 0)
            code = std::max(1, std::min(1023, r.dac_code));
        if (r.restart_timer)
            timer_start = arrival;
        if (r.publish) {
            const int sw = r.record.clock_swing_sum;
            if (sw != last_swing) {
                last_swing = sw;
                swing_since = arrival;
            }
            if (lock_at < 0 && sw >= -199 && sw <= 199) {
                lock_at = arrival;
                res.lock_s = (arrival - base) / 1e6;
            } else if (lock_at >= 0 && (sw < -15360 || sw > 15330 || arrival - swing_since > 20e6)) {
                res.lost = true;
            }
        }
        if (lock_at >= 0) {
            if (arrival - lock_at > after_s * 1e6)
                break;
            res.phases.push_back(last_ts - t_master);
        } else if ((arrival - base) / 1e6 > limit_s) {
            break;
        }
    }
    return res;
}

