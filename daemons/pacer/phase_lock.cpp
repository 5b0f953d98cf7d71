// The slave's phase lock.
#include "phase_lock.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr double kMeasureS = 2.0;     // at the master's rate
constexpr double kProbeMaxS = 2.0;    // at full pull
constexpr double kProbeUs = 1000;     // ... or until the phase moved this far
constexpr double kProbeMinS = 0.5;    // ... but not less (a slope of fewer readings is noise)
constexpr double kAcquireRate = 1.0;  // 1/s: the phase error's decay while pulling in
constexpr double kHoldRate = 0.1;     // 1/s while holding: a narrower loop, a quieter DAC
constexpr double kLockUs = 10;        // the second's mean phase error that counts as held
constexpr double kIntegrateUs = 50;   // the loop integrates the phase only within this of the target
constexpr double kCalmUsPerS = 10;    // ... moving by at most this (over the last kCalmS)
constexpr double kCalmS = 3;
constexpr double kWindowS = 6;        // readings kept for the centre
constexpr double kRestingUsPerS = 20; // the window's phase velocity below which it gives the centre
constexpr double kCentreWeight = 0.2; // of each second's window estimate while holding
constexpr double kLostUs = 300;       // a second's median beyond this (twice in a row) ends the hold
constexpr double kWalkUsPerS = 30;    // ... as does a window's phase velocity beyond this
constexpr size_t kFilter = 15;        // readings in the phase filter
constexpr size_t kFilterRank = 3;     // ... of which the 4th earliest is the phase (late ticks only add)
// When the probe gave no gain: that of a VCXO of +-2000 ppm, the steepest
// a board has, so that the loop is slow rather than unstable; a long
// stretch at full pull then tells the real one.
constexpr double kFallbackGain = 4.0;
constexpr double kMinGain = 0.04;     // us/s per code: +-20 ppm ...
constexpr double kMaxGain = 8.0;      // ... to +-4000 ppm

int64_t Usec(const KoData& k) {
    return static_cast<int64_t>(k.sec) * 1000000 + k.usec;
}

// Into [-period/2, period/2).
double Wrap(double e, double period) {
    double w = std::fmod(e + period / 2, period);
    if (w < 0)
        w += period;
    return w - period / 2;
}

// A reading against the filtered phase: ticks come late, never early, so a
// reading up to three quarters of a frame after the phase is a late one
// (the phase itself moves by some tens of us a tick at most); a symmetric
// wrap took a tick more than half a frame late for an early one, which the
// early rank of the filter then picked.
double WrapLate(double d, double period) {
    return Wrap(d - period / 4, period) + period / 4;
}

double ClampCode(double c) {
    return std::min(1023.0, std::max(1.0, c));
}

double Rank(std::vector<double> v, size_t k) {
    k = std::min(k, v.size() - 1);
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

double Median(std::vector<double> v) {
    const size_t k = v.size() / 2;
    return Rank(std::move(v), k);
}

}  // namespace

// A slope that late ticks do not bend: the median of the slopes between
// each reading and the one half the series later. Of the filtered phase by
// default: the raw readings carry every late tick, milliseconds on a busy
// host. The first stages take the raw readings (the filter lags a change of
// velocity by some of its readings, which bends a short stretch at full
// pull; the difference of two late ticks is as often up as down).
double PhaseLock::Slope(const std::vector<Sample>& s, double Sample::*of) {
    const size_t h = s.size() / 2;
    std::vector<double> slopes;
    for (size_t i = 0; i + h < s.size(); ++i) {
        const double dt = s[i + h].t - s[i].t;
        if (dt > 0)
            slopes.push_back((s[i + h].*of - s[i].*of) / dt);
    }
    return slopes.empty() ? 0 : Median(slopes);
}

void PhaseLock::Control(double t, double e_raw, int rate, double dt) {
    const double period = local_is60fps ? 1e6 / 60 : 1e6 / 30;
    const double e = Wrap(e_raw, period);
    if (!have_phase_) {
        // The shorter way to the target is taken, and kept.
        unwrapped_ = e;
        have_phase_ = true;
    } else {
        // Each reading against the filtered phase: a burst of late ticks that
        // ramps up and then drops at once cannot slip it by a frame, as
        // reading-to-reading differences would.
        unwrapped_ = phase + WrapLate(e - phase, period);
    }
    recent_.push_back(unwrapped_);
    if (recent_.size() > kFilter)
        recent_.erase(recent_.begin());
    // A tick comes late (the master's send, the network, this program's
    // wake-up), never early: an early rank of the last readings is the
    // phase, their median would follow a busy host.
    phase = Rank(recent_, recent_.size() * kFilterRank / kFilter);

    switch (mode) {
    case Mode::kMeasure:
        if (samples_.empty())
            stage_start_ = t;
        samples_.push_back({t, unwrapped_, static_cast<double>(rate), phase});
        code = rate;
        if (t - stage_start_ >= kMeasureS && samples_.size() >= 8) {
            drift_ = Slope(samples_, &Sample::e);
            probe_code_ = phase < 0 ? 1023 : 1;  // raising the code makes the tick come later
            probe_from_ = unwrapped_;
            samples_.clear();
            mode = Mode::kProbe;
            code = probe_code_;
        }
        return;
    case Mode::kProbe: {
        if (samples_.empty())
            stage_start_ = t;
        samples_.push_back({t, unwrapped_, static_cast<double>(probe_code_), phase});
        code = probe_code_;
        const double span = t - stage_start_;
        const bool done = span >= kProbeMaxS || (span >= kProbeMinS && std::fabs(unwrapped_ - probe_from_) >= kProbeUs);
        if (!done || samples_.size() < 8)
            return;
        const double g = (Slope(samples_, &Sample::e) - drift_) / (probe_code_ - rate);
        if (g > kMinGain && g < kMaxGain) {
            gain = g;
            centre = ClampCode(rate - drift_ / g);
        } else {
            // The readings were too noisy to tell: a cautious loop around the
            // master's code until a rest of the phase tells the centre.
            gain = kFallbackGain;
            centre = rate;
        }
        samples_.clear();
        mode = Mode::kAcquire;
        calm_seconds_ = 0;
    }
        [[fallthrough]];
    case Mode::kAcquire:
    case Mode::kHold: {
        if (std::fabs(phase) > period / 2) {
            // Pulled past half a frame (noise, a wrong first estimate): the
            // target one frame over is the nearer one.
            const double shift = period * std::round(phase / period);
            unwrapped_ -= shift;
            phase -= shift;
            for (double& r : recent_)
                r -= shift;
            for (Sample& x : samples_) {
                x.e -= shift;
                x.phase -= shift;
            }
        }
        samples_.push_back({t, unwrapped_, static_cast<double>(code), phase});
        while (!samples_.empty() && samples_.front().t < t - kWindowS)
            samples_.erase(samples_.begin());
        const double rate_s = mode == Mode::kHold ? kHoldRate : kAcquireRate;
        const double kp = rate_s / gain;
        const double ki = (rate_s / 2) * (rate_s / 2) / gain;
        const double out = centre - kp * phase;
        // A stretch at full pull: its phase velocity, for the gain.
        if (code == 1 || code == 1023) {
            if (code != travel_code_ || travel_.n == 0) {
                travel_ = Fit();
                travel_code_ = code;
                travel_t0_ = t;
            }
            travel_.Add(t - travel_t0_, unwrapped_);
        } else if (travel_.n > 0) {
            if (t - travel_t0_ > 3)
                last_travel_ = {travel_.Slope(), static_cast<double>(travel_code_)};
            travel_ = Fit();
        }
        code = static_cast<int>(std::lround(ClampCode(out)));
        // The integral takes in only a phase near the target: not while at
        // full pull, nor from the way in (the centre is known by then).
        if (out > 1 && out < 1023 && std::fabs(phase) < kIntegrateUs)
            centre = ClampCode(centre - ki * phase * dt);
        return;
    }
    }
}

// The centre as the window of readings shows it. The plant moves the phase
// by gain x (code - centre) a second, so between two moments the phase
// moved by gain x (mean code - centre) x the time between them.
bool PhaseLock::WindowCentre(double* c) const {
    if (samples_.size() < 60)
        return false;
    // The phase at the two ends: medians of a sixth of the window each (a
    // burst of late ticks does not move them), at the middle of their span.
    const size_t q = samples_.size() / 6;
    std::vector<double> head, tail;
    for (size_t i = 0; i < q; ++i) {
        head.push_back(samples_[i].phase);
        tail.push_back(samples_[samples_.size() - 1 - i].phase);
    }
    const double ta = (samples_[0].t + samples_[q - 1].t) / 2;
    const double tb = (samples_[samples_.size() - q].t + samples_.back().t) / 2;
    const double ea = Median(head), eb = Median(tail);
    double codes = 0;
    int n = 0;
    for (const Sample& x : samples_) {
        if (x.t > ta && x.t <= tb) {
            codes += x.code;
            ++n;
        }
    }
    if (n == 0 || tb - ta < 1)
        return false;
    *c = ClampCode(codes / n - (eb - ea) / (tb - ta) / gain);
    return true;
}

// The filtered phase's own scatter about its line through the window
// (robust: from the median absolute deviation), us: what the phase can tell.
// Late ticks lift the filter only when they crowd it, so on a busy host this
// is hundreds of us where the raw readings scatter by milliseconds.
double PhaseLock::Noise() const {
    if (samples_.size() < 30)
        return 0;
    const double slope = Slope(samples_);
    const double t0 = samples_.front().t;
    std::vector<double> dev;
    for (const Sample& x : samples_)
        dev.push_back(x.phase - slope * (x.t - t0));
    const double m = Median(dev);
    for (double& d : dev)
        d = std::fabs(d - m);
    return 1.4826 * Median(dev);
}

void PhaseLock::LearnCentre() {
    double c;
    if (!WindowCentre(&c))
        return;
    // With the centre known, a long stretch at full pull tells the gain
    // better than the probe did.
    const double g = last_travel_.first / (last_travel_.second - c);
    if (last_travel_.second != 0 && g > kMinGain && g < kMaxGain) {
        gain = g;
        last_travel_ = {0, 0};
        WindowCentre(&c);
    }
    centre = c;
}

PhaseLock::Result PhaseLock::Step(const MASTER_DATA& tick, const KoData& local, int64_t now_us, int timer_sec) {
    Result res;
    t2 = Usec(local);
    t1 = now_us - t2;
    t3 = Usec(tick.ko_date);
    master_is60fps = (t3 - last_t3) <= 23999;
    if (local.frame_num != last_frame_num) {
        const uint32_t n = (local.frame_num - last_frame_num + 60u) % 60u;
        if (n != 0)
            local_is60fps = (t2 - last_t2) / static_cast<int64_t>(n) <= 23999;
    }
    last_frame_num = local.frame_num;
    last_t2 = t2;
    last_t3 = t3;
    if (master_is60fps && !local_is60fps && (tick.ko_date.frame_num & 1u))
        return res;
    res.used = true;

    const double t = static_cast<double>(now_us) / 1e6;
    const double dt = last_t_ < 0 ? 0 : std::min(1.0, std::max(0.0, t - last_t_));
    last_t_ = t;
    if (settle_ > 0) {
        // The first readings have no previous tick to tell the rates by.
        --settle_;
        code = tick.master_rate;
        local60_at_start_ = local_is60fps;
    } else {
        if (local_is60fps != local60_at_start_) {
            // Another local frame rate: another phase; learn it afresh.
            local60_at_start_ = local_is60fps;
            mode = Mode::kMeasure;
            have_phase_ = false;
            recent_.clear();
            samples_.clear();
        }
        Control(t, static_cast<double>(t1 - (l_offset + 700)), tick.master_rate, dt);
    }
    res.dac_code = code;
    adjust_offset = static_cast<int>(std::lround(code - centre));
    locked += code - centre;
    second_sum_ += phase;
    ++second_n_;

    if (timer_sec >= timer_interval) {
        const double mean = second_sum_ / second_n_;
        if (whole_interval_held_ && mode == Mode::kHold) {
            int sum = static_cast<int>(std::lround(locked));
            if (sum == w_locked)
                sum += sum > 0 ? -1 : 1;  // never the same sum twice in a row
            w_locked = sum;
        } else {
            w_locked = 50000;
        }
        // The bounds widen with the filtered phase's own noise (a busy host
        // delays ticks by milliseconds; the filter by far less): what the
        // phase can tell.
        const double noise = Noise();
        const bool full_window = !samples_.empty() && samples_.back().t - samples_.front().t > kWindowS - 1;
        const double window_slope = Slope(samples_);
        // The window tells the centre only while the phase rests in it: the
        // estimate's error grows with the velocity times the error of the
        // gain (and the filter lags a fast phase).
        const bool resting = full_window && std::fabs(window_slope) < std::max(kRestingUsPerS, 0.26 * noise);
        if (mode == Mode::kAcquire) {
            // The loop's centre from the readings of the last seconds, so
            // that the phase comes to rest at the target, not beside it.
            if (resting)
                LearnCentre();
            std::vector<Sample> last;
            for (const Sample& x : samples_) {
                if (x.t >= t - kCalmS)
                    last.push_back(x);
            }
            const bool long_enough = samples_.size() > 60 && samples_.back().t - samples_.front().t > kCalmS;
            const bool calm = std::fabs(mean) < std::max(kLockUs, noise) && long_enough &&
                              std::fabs(Slope(last)) < std::max(kCalmUsPerS, 0.5 * noise);
            calm_seconds_ = calm ? calm_seconds_ + 1 : 0;
            if (calm_seconds_ >= 2) {
                if (resting)
                    LearnCentre();
                mode = Mode::kHold;
                hold_from_ = t;
                calm_seconds_ = 0;
                far_seconds_ = 0;
            }
        } else if (mode == Mode::kHold) {
            // The second's median phase: a burst of late ticks that lifts
            // the filter for a moment is no phase moved away.
            std::vector<double> second;
            for (const Sample& x : samples_) {
                if (x.t >= t - 1)
                    second.push_back(x.phase);
            }
            const bool far = !second.empty() && std::fabs(Median(second)) > std::max(kLostUs, 3 * noise);
            far_seconds_ = far ? far_seconds_ + 1 : 0;
            const bool walking = std::fabs(window_slope) > std::max(kWalkUsPerS, 0.5 * noise);
            if (far_seconds_ >= 2 || (walking && t - hold_from_ >= kWindowS)) {
                // Far off for two seconds, or walking away over a whole
                // window of the hold: the centre is wrong; acquire it again
                // rather than hold on.
                mode = Mode::kAcquire;
                far_seconds_ = 0;
            } else if (!walking) {
                // The window keeps telling the centre; the narrow loop's own
                // integral alone would take a minute to correct it. (Not from
                // a window of the way in: the pull-in's velocity.)
                double c;
                if (WindowCentre(&c))
                    centre += kCentreWeight * (c - centre);
            }
        }
        whole_interval_held_ = mode == Mode::kHold;
        second_sum_ = 0;
        second_n_ = 0;
        locked = 0;
        res.restart_timer = true;
    }

    if (master_is60fps && !local_is60fps) {
        m1 = 1;
        m2 = 2;
    } else if (!master_is60fps && local_is60fps) {
        m1 = 2;
        m2 = 1;
    } else {
        m1 = 1;
        m2 = 1;
    }
    delta = static_cast<int>(tick.ko_date.frame_num / m2 - local.frame_num / m1);
    loop_cnt = 60 / static_cast<int>(m1) / static_cast<int>(m2);

    res.shown_delta_count = delta_count;
    if ((delta + 60) % loop_cnt == (last_delta + 60) % loop_cnt) {
        delta_count += 1;
        if (delta_count > 19) {
            res.publish = true;
            res.record = TransMit{w_locked, delta, m1, m2};
            delta_count = 0;
        }
    } else {
        delta_count = 0;
    }
    last_delta = delta;
    return res;
}

void PublishTransMit(void* shm, const TransMit& record) {
    unsigned char image[kFrameSyncShmSize] = {};
    memcpy(image, &record, sizeof record);
    memcpy(shm, image, sizeof image);
}
