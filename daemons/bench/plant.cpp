/*
 * Steps one simulated slave through the master's frames and measures when the node's rule locks,
 * whether it drops the lock, and how the phase and frame slots behave after it. For each master
 * frame Simulate draws the tick's arrival, advances the slave's frames up to it and passes both
 * records to PhaseLock::Step. The returned DAC code sets later slave periods, and the last
 * published record goes to NodeLockRule. One seeded generator serves every draw, so adding or
 * reordering draws changes the rest of a run. The other functions are closed formulas for gain,
 * centre and travel time, and the phases' spread about their median.
 */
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

bool NodeLockRule::Frame(int swing) {
    // The cap holds the count at 1200 until the swing changes, which sets it back to 0.
    unchanged = swing == previous ? std::min(unchanged + 1, 1200u) : 0;
    previous = swing;
    // Tested first, so a swing frozen at 0 drops the lock and cannot regain it while frozen.
    // Between the two ranges the state holds: 5000 keeps a lock but does not start one.
    if (unchanged >= 1200)
        locked = false;
    else if (!locked && swing >= -199 && swing <= 199)
        locked = true;
    else if (locked && (swing < -15360 || swing > 15330))
        locked = false;
    return locked;
}

SimResult Simulate(const Plant& p, double start_t1_us, double limit_s, double after_s, uint32_t seed) {
    std::mt19937 rng(seed);
    // The fallback parameters here and below only keep the constructors' arguments valid; a
    // disturbance that is switched off is never drawn.
    std::normal_distribution<double> noise(0.0, p.noise_us > 0 ? p.noise_us : 1.0);
    std::exponential_distribution<double> late(p.late_us > 0 ? 1.0 / p.late_us : 1.0);
    std::lognormal_distribution<double> host(std::log(p.host_median_us > 0 ? p.host_median_us : 1.0), 1.4);
    std::exponential_distribution<double> stall_gap(p.stalls_per_s > 0 ? p.stalls_per_s / 1e6 : 1.0);
    std::uniform_real_distribution<double> stall_len(0.0, p.stall_max_us);
    std::bernoulli_distribution is_late(p.late_share);
    std::uniform_real_distribution<double> spell_len(2e6, 20e6), busy_by(0.0, p.busy_us);
    // Time of day, us: small enough that a double keeps well below a
    // microsecond over a run (at 1.7e15 each added frame period was rounded
    // to 0.25 us, a false 5 ppm between the two oscillators).
    const double base = 1e12;
    const double tm = 1e6 / 60.0 / (1.0 + p.natural_master_ppm * 1e-6);
    double spell_to = base + spell_len(rng), busy_now = 0;
    double walk_ppm = 0;
    // Reads walk_ppm by reference, so the walk set at the lock acts on later periods. Code 512
    // pulls nothing, 1023 the full reach up and 1 the full reach down.
    auto slave_period = [&](int code) {
        const double ppm = p.natural_slave_ppm + p.pull_ppm * (code - 512) / 511.0 + walk_ppm;
        return 1e6 / 60.0 / (1.0 + ppm * 1e-6);
    };
    int stuck_code = -1;
    int code = 512;
    // Sets the slave's frame so that an undisturbed first tick comes start_t1_us after it: with
    // 8000 + 250 us of delay and a start of 3000, it lies 5250 us after master frame 1.
    double last_ts = base + tm + p.delay_us + p.latency_us - start_t1_us;
    double next_ts = last_ts + slave_period(code);
    uint32_t frame_s = 1000;
    PhaseLock lock;
    double timer_start = base;
    SimResult res;
    double lock_at = -1;
    // The node's view: the record in the shared memory, and the tick delta
    // it took at its last frame while locked.
    TransMit shm{50000, 0, 1, 1};
    NodeLockRule node;
    int32_t node_delta = 0;
    // Without stalls both ends lie at 1e300, which no arrival reaches.
    double stall_from = p.stalls_per_s > 0 ? base + stall_gap(rng) : 1e300, stall_to = stall_from;
    if (p.stalls_per_s > 0)
        stall_to = stall_from + stall_len(rng);
    double last_arrival = base;
    const uint64_t frames = static_cast<uint64_t>((limit_s + after_s) * 60);
    for (uint64_t k = 1; k < frames; ++k) {
        const double t_master = base + static_cast<double>(k) * tm;
        double lateness = (p.noise_us > 0 ? noise(rng) : 0.0) + (p.late_us > 0 && is_late(rng) ? late(rng) : 0.0);
        if (p.host_median_us > 0)
            lateness += host(rng);
        if (p.busy_us > 0) {
            if (t_master > spell_to) {
                busy_now = busy_now > 0 ? 0 : busy_by(rng);
                spell_to = t_master + spell_len(rng);
            }
            lateness += busy_now;
        }
        double arrival = t_master + p.delay_us + std::max(0.0, p.latency_us + lateness);
        // Passes over stalls that ended before this tick. A tick inside one is read at its end:
        // with a stall from 5000 to 12000, an arrival at 7000 becomes 12000.
        while (arrival > stall_to) {
            stall_from = stall_to + stall_gap(rng);
            stall_to = stall_from + stall_len(rng);
        }
        if (arrival >= stall_from)
            arrival = stall_to;
        arrival = std::max(arrival, last_arrival);  // one socket: read in order
        last_arrival = arrival;
        // Counts the slave frames begun by the arrival, which may be none or several. next_ts is
        // already fixed when a new code comes, so the code first acts on the period after it.
        while (next_ts <= arrival) {
            last_ts = next_ts;
            ++frame_s;
            next_ts += slave_period(code);
        }
        MASTER_DATA tick{512, Record(static_cast<uint32_t>(k), t_master)};
        const int timer_sec = static_cast<int>((arrival - timer_start) / 1e6);
        // The simulation runs in the master's time; this turns it into the slave board's. At 10
        // ppm the clock gains 600 us in 60 s.
        auto slave_clock = [&](double t) { return t + p.clock_offset_us + (t - base) * p.clock_ppm * 1e-6; };
        const PhaseLock::Result r = lock.Step(tick, Record(frame_s, slave_clock(last_ts)),
                                              static_cast<int64_t>(slave_clock(arrival)), timer_sec);
        // A negative code means no change, and after a walk has begun the code stays frozen.
        if (r.dac_code >= 0 && stuck_code < 0)
            code = std::max(1, std::min(1023, r.dac_code));
        if (r.restart_timer)
            timer_start = arrival;
        // Without a new record the node sees the old swing again, and its count of unchanged
        // frames goes on.
        if (r.publish)
            shm = r.record;
        // A frame of the node (one a tick at equal rates).
        if (node.Frame(shm.clock_swing_sum)) {
            node_delta = shm.tick_delta;
            // Only the first lock counts: lock_at is never reset, so a later relock neither
            // restarts the measurement nor clears lost.
            if (lock_at < 0) {
                lock_at = arrival;
                res.lock_s = (arrival - base) / 1e6;
                if (p.walk_us_per_s != 0) {
                    stuck_code = code;
                    walk_ppm = p.walk_us_per_s;
                }
            }
        } else if (lock_at >= 0 && !res.lost) {
            res.lost = true;
            res.lost_s = (arrival - base) / 1e6;
            res.walked_us = p.walk_us_per_s * (arrival - lock_at) / 1e6;
        }
        if (lock_at >= 0) {
            if (arrival - lock_at > after_s * 1e6)
                break;
            res.phases.push_back(last_ts - t_master);
            // The slave's latest frame against the master frame it follows:
            // the node's slot formula (equal rates) on both.
            const double master_frame = std::floor((last_ts - base) / tm);
            const uint32_t master_slot = static_cast<uint32_t>(master_frame) % 60u;
            // A negative delta wraps as unsigned and still adds correctly: frame 1005 with delta
            // -1000 gives 65, slot 5.
            const uint32_t slave_slot = (frame_s + static_cast<uint32_t>(node_delta) + 60u) % 60u;
            ++res.slots;
            res.slots_agreed += master_slot == slave_slot ? 1 : 0;
        } else if ((arrival - base) / 1e6 > limit_s) {
            break;
        }
    }
    if (!res.lost && lock_at >= 0)
        res.walked_us = p.walk_us_per_s * (last_arrival - lock_at) / 1e6;
    res.gain = lock.gain;
    res.centre = lock.centre;
    return res;
}

double TrueGain(const Plant& p) {
    return p.pull_ppm / 511.0;
}

double TrueCentre(const Plant& p) {
    // Solves for equal rates: a slave 20 ppm ahead with a pull of 100 needs code 512 - 102.2 =
    // 409.8. pull_ppm must not be 0.
    return 512 - (p.natural_slave_ppm - p.natural_master_ppm) * 511.0 / p.pull_ppm;
}

double TravelBoundS(double pull_ppm, double slave_lead_ppm, double start_t1_us, int offset_us) {
    const double frame = 1e6 / 60;
    // fmod leaves less than one frame of either sign, so a single step folds it to the shorter
    // way. A start of 12000 with offset 0 gives 11300, folded to -5366.7; at 100 + 20 us/s that
    // takes 44.7 s.
    double e = std::fmod(start_t1_us - (offset_us + 700), frame);
    if (e < -frame / 2)
        e += frame;
    if (e >= frame / 2)
        e -= frame;
    const double speed = e < 0 ? pull_ppm + slave_lead_ppm : pull_ppm - slave_lead_ppm;  // us/s towards the target
    return std::fabs(e) / std::max(1.0, speed);
}

std::vector<double> PhaseDeviations(const std::vector<double>& phases, double frame_us) {
    std::vector<double> err;
    if (phases.empty())
        return err;
    // Moves each phase to within half a frame of the first, so 16600 and 50 become 16600 and
    // 16716.7 and the median does not fall between the frame's two ends.
    auto fold = [&](double x) { return x - frame_us * std::round((x - phases.front()) / frame_us); };
    std::vector<double> sorted;
    for (double x : phases)
        sorted.push_back(fold(x));
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    for (double x : phases)
        err.push_back(std::fabs(fold(x) - median));
    return err;
}
