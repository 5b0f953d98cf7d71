// The slave's phase lock, one tick at a time: the phase of the local frame
// interrupt against the master's tick, the DAC code that pulls the VCXO
// there and holds it, the rate ratio, the frame offset and when to publish
// TransMit.
//
// The loop learns its oscillator first and then pulls the phase in:
//   measure  the code stays at the master's rate for 2 s: the phase's drift
//            there (how far apart the two oscillators run);
//   probe    full pull towards the target for up to 2 s (or 1000 us of
//            phase): with the drift at the master's rate this gives the
//            VCXO's gain (phase velocity per code) and the centre, the code
//            at which the two frequencies agree;
//   acquire  a PI loop on the phase (an early rank of the last readings, so
//            that late ticks do not pull it), saturating at full pull while
//            the phase is far; the shorter way round the frame is taken;
//   hold     once the phase has stayed within 10 us of the target and moved
//            less than 10 us/s for two seconds (bounds that widen with the
//            filtered phase's own scatter on a busy host): a narrower PI
//            loop, left again when the phase stays far off or walks away.
// The centre is refined from the readings of the last 6 s whenever the
// phase rests: the phase moves by gain x (code - centre) a second, so the
// mean code of a window less the code its phase movement took is the
// centre, whatever the loop's own integral has reached (and a long stretch
// at full pull then gives the gain exactly).
// The published swing sum is the sum over the last second of the DAC
// adjustments (code minus centre) while holding, and 50000 ("no lock
// measured") otherwise; the node programs' rule (locked within +-199, lost
// beyond +-15330 or when the sum stays the same for 1200 frames) thus means
// a held phase. The sum of one second never repeats the previous one
// exactly (a perfectly still loop would look like a stopped one).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "pacer.h"

class PhaseLock {
public:
    struct Result {
        bool used = false;     // false: a skipped odd tick (master 60, local 30)
        int dac_code = -1;     // code to write, -1 none
        bool restart_timer = false;
        bool publish = false;
        unsigned shown_delta_count = 0;  // equal offsets in a row before this tick (debug line)
        TransMit record{};
    };

    enum class Mode { kMeasure, kProbe, kAcquire, kHold };

    // now_us: time of day at the tick; timer_sec: whole seconds on the
    // interval timer.
    Result Step(const MASTER_DATA& tick, const KoData& local, int64_t now_us, int timer_sec);

    // Rate ratio, frame offset and publication.
    bool master_is60fps = true;
    bool local_is60fps = true;
    unsigned m1 = 1, m2 = 1;
    int delta = 0, last_delta = 0;
    int loop_cnt = 60;
    unsigned delta_count = 0;
    unsigned last_frame_num = 0;
    int64_t t1 = 0, t2 = 0, t3 = 0, last_t2 = 0, last_t3 = 0;

    // The loop.
    Mode mode = Mode::kMeasure;
    double phase = 0;       // filtered phase error (us; positive: the tick comes late after the local frame)
    double gain = 0;        // phase velocity per DAC code, us/s
    double centre = 512;    // the code at which the two frequencies agree
    int code = 512;         // the code written last
    int adjust_offset = 0;  // code minus centre at the last tick
    double locked = 0;      // sum of the adjustments in the current interval
    int w_locked = 50000;   // swing sum of the last finished interval
    int timer_interval = 1;

private:
    struct Sample {
        double t, e;          // time (s), unwrapped phase error (us)
        double code = 0;      // the code written at it
        double phase = 0;     // the filtered phase then
    };

    // Least squares line through readings (time, phase).
    struct Fit {
        double n = 0, st = 0, se = 0, stt = 0, ste = 0;
        void Add(double t, double e) {
            n += 1, st += t, se += e, stt += t * t, ste += t * e;
        }
        double Slope() const {
            const double d = n * stt - st * st;
            return d > 0 ? (n * ste - st * se) / d : 0;
        }
    };

    void Control(double t, double e_raw, int rate, double dt);
    bool WindowCentre(double* c) const;
    void LearnCentre();
    double Noise() const;
    static double Slope(const std::vector<Sample>& s, double Sample::*of = &Sample::phase);

    int settle_ = 3;         // ticks whose rate detection is not trusted yet
    bool have_phase_ = false;
    double unwrapped_ = 0;   // phase error without the jumps of a frame period
    std::vector<double> recent_;  // the last readings, for the median
    std::vector<Sample> samples_;
    double stage_start_ = 0;
    double probe_from_ = 0;
    int probe_code_ = 0;
    double drift_ = 0;       // phase velocity at the master's rate, us/s
    Fit travel_;             // the present stretch at full pull
    int travel_code_ = 0;
    double travel_t0_ = 0;
    std::pair<double, double> last_travel_{0, 0};  // velocity and code of the last long stretch
    double last_t_ = -1;
    bool local60_at_start_ = true;
    // Per-second means of the phase (the hold's gate and its lost-lock test).
    double second_sum_ = 0;
    int second_n_ = 0;
    int calm_seconds_ = 0;
    double hold_from_ = 0;   // when the present hold began (s)
    int far_seconds_ = 0;    // seconds in a row the held phase was far off
    bool whole_interval_held_ = false;
};

// The 32 bytes of the shared memory for a record (the record, then zeros),
// written in one copy so that a reader never finds the block cleared.
void PublishTransMit(void* shm, const TransMit& record);
