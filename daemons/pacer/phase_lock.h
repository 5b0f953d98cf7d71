// The slave's phase lock, one tick at a time: the phase of the local frame
// interrupt against the master's tick, the DAC code that pulls the VCXO
// there and holds it, the rate ratio, the frame offset and when to publish
// TransMit.
//
// The phase. A tick comes late (the master's send, the network, this
// program's wake-up), never early, and by a heavy-tailed amount: some
// milliseconds now and then on a busy host. Each tick also tells how late
// it came, against the others: its transit time, arrival less the master's
// frame stamp. The readings are taken in blocks of a quarter second; each
// one is brought back by its transit time above that of the early ticks of
// the last half minute (their 2 % quantile: a busy spell of the host, every
// tick later for a while, does not lift it unless it lasts that long), and
// the block's median of these is one phase point: the phase as an early
// tick sees it. A tick held up by more than a frame comes back to its frame.
// An offset between the two boards' clocks cancels out; a drift between
// them (their time of day, which NTP normally keeps together) shifts the
// points by a constant once the half minute is full, and until then the
// phase walks by up to the drift x 15 s.
//
// The VCXO sets the phase's velocity at once: the phase moves by
// gain x (code - centre) microseconds a second, the centre being the code at
// which the two frequencies agree. The loop learns both on its way:
//   measure  the code stays at the master's rate for a second: the phase;
//   travel   full pull towards the target, the shorter way round the frame,
//            for at least 2 s and until the phase is near: a line through
//            the points gives phase and velocity; the velocity is
//            gain x (travel code - centre), with the centre first taken at
//            the master's code (the boards' mismatch is a small part of
//            the pull) and, once known, the centre found;
//   land     a P loop on the phase, saturating at full pull while far. The
//            phase is the model's position (the motion the codes written
//            give) plus the median of the points less it over 2 s; the
//            slope of the points less the model is its velocity error,
//            which corrects the centre;
//   hold     once the phase has rested near the target for two seconds: a
//            narrower PI loop over a 3 s window. The hold ends only when
//            the phase leaves the fine window (500 us about the target).
//
// The published swing sum is, while holding, the sum over the last second
// of each tick's adjustment on the fine steps' scale: half a code per
// microsecond of phase error, against it. So the node programs' rule means
// the phase: locked once a second's mean phase error is within 6.6 us
// (+-199), lost beyond 511 us (outside -15360..15330), that is once the
// phase leaves the fine window. Otherwise 50000 ("no lock measured"). The
// sum of one second never repeats the previous one exactly (a perfectly
// still loop would look like a stopped one).
#pragma once

#include <cstdint>
#include <deque>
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

    enum class Mode { kMeasure, kTravel, kLand, kHold };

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
    double phase = 0;       // estimated phase error (us; positive: the tick comes late after the local frame)
    double velocity = 0;    // its estimated velocity, us/s
    double gain = 0;        // phase velocity per DAC code, us/s
    double centre = 512;    // the code at which the two frequencies agree
    int code = 512;         // the code written last
    int adjust_offset = 0;  // the swing's adjustment at the last tick
    double locked = 0;      // sum of the adjustments in the current interval
    int w_locked = 50000;   // swing sum of the last finished interval
    int timer_interval = 1;
    double reference = 0;   // the early ticks' transit time, from the first tick's (us)

private:
    struct Reading {
        double t;         // s
        double e;         // phase error as read (us, within the frame)
        double transit;   // arrival less the master's frame stamp (us, from the first tick)
        double expected;  // where the phase was expected then (unwrapped)
        double model;     // the model's position then (landing, holding)
    };
    struct Point {
        double t, e;
        bool near = true;  // a residual taken with the code near the centre
    };
    // Least squares line through points (time, phase).
    struct Fit {
        double n = 0, st = 0, se = 0, stt = 0, ste = 0;
        void Add(double t, double e) {
            n += 1, st += t, se += e, stt += t * t, ste += t * e;
        }
        double Slope() const {
            const double d = n * stt - st * st;
            return d > 0 ? (n * ste - st * se) / d : 0;
        }
        double At(double t) const { return n > 0 ? (se + Slope() * (n * t - st)) / n : 0; }
        void Shift(double by) {
            se += n * by;
            ste += st * by;
        }
    };

    void Control(double t, double e, double transit, int rate, double dt);
    double Reference(double t, bool now);
    Point BlockPoint(const Reading* from, const Reading* to, double reference, bool stretch) const;
    void CloseBlock();
    void EndMeasure(double t);
    void StartStretch(double t);
    void Land(double t, double rate);
    void EverySecond(double t);
    void CorrectCentre(double t);
    void MoveCentre(double to, double t);
    void ShiftFrame(double by);

    int settle_ = 3;         // ticks whose rate detection is not trusted yet
    bool local60_at_start_ = true;
    bool have_phase_ = false;
    int64_t transit0_ = 0;
    double last_t_ = -1;
    double period_ = 1e6 / 60;
    std::vector<Reading> block_;   // the block being filled
    std::deque<Point> transits_;  // transit times of the last 30 s
    double reference_t_ = -1e9;   // when the reference was taken
    bool new_point_ = false;
    Point last_point_{0, 0};
    // A stretch at one code (measure, travel): the line through its points.
    Fit stretch_;
    double stretch_t0_ = 0;
    std::vector<Reading> measure_;  // the measure's readings
    int travel_code_ = 0;
    double travel_velocity_ = 0, travel_s_ = 0;
    // Landing and holding: the model's position and the points less it.
    double model_ = 0;
    double offset_ = 0;      // median of the residuals: the phase less the model
    double velocity_error_ = 1e9;  // the model's, from the residuals (us/s; 1e9: not known yet)
    std::vector<Point> residuals_;
    double stage_t0_ = 0;
    // The estimates of the last seconds (calm).
    std::vector<Point> history_;
    double second_sum_ = 0;
    int second_n_ = 0;
    int calm_seconds_ = 0;
    bool whole_interval_held_ = false;
};

// The 32 bytes of the shared memory for a record (the record, then zeros),
// written in one copy so that a reader never finds the block cleared.
void PublishTransMit(void* shm, const TransMit& record);
