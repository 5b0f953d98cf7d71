// The slave's phase lock.
#include "phase_lock.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr double kMeasureS = 1.0;      // at the master's rate: the phase
constexpr double kTravelMinS = 2.0;    // at full pull, at least (the gain's stretch)
constexpr double kBlockS = 0.25;       // readings of one phase point
constexpr double kReferenceS = 30;     // the early ticks' transit time over this long ...    // the early ticks' transit time over this long ...
constexpr double kReferenceQuantile = 0.02;  // ... this quantile of it
constexpr double kLandRate = 1.0;      // 1/s: the phase error's decay while landing
constexpr double kHoldRate = 0.4;      // 1/s while holding: a narrower loop, a quieter DAC
constexpr double kLandWindowS = 2.0;   // readings of the phase while landing
constexpr double kHoldWindowS = 3.0;   // ... while holding
constexpr double kIntegrateUs = 50;    // the hold's integral takes in only a phase this near the target
constexpr double kCentreS = 20;        // the model's velocity error from the residuals of up to this long
constexpr size_t kCentreMinPoints = 8; // ... and at least this many blocks
constexpr double kCentreWeight = 0.8;  // of each second's correction of the centre
constexpr double kNearCodes = 64;      // ... from residuals taken this near the centre
constexpr double kSettledUsPerS = 1;   // the model's velocity error below which the centre is known
constexpr double kCalmUs = 15;         // a second's mean phase error that counts as arrived
constexpr double kCalmUsPerS = 5;      // ... moving by at most this over the last kCalmS
constexpr double kCalmS = 2;
constexpr double kHistoryS = 4;        // estimates kept
constexpr double kFineWindowUs = 500;  // the hold ends when a second's mean phase leaves this
constexpr double kSwingPerUs = 0.5;    // the swing's adjustment per us of phase error
constexpr double kGainTravelS = 5;     // a travel this long tells the gain
constexpr double kMinGain = 0.04;      // us/s per code: +-20 ppm ...
constexpr double kMaxGain = 8.0;       // ... to +-4000 ppm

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

// Into [0, period).
double Mod(double e, double period) {
    const double m = std::fmod(e, period);
    return m < 0 ? m + period : m;
}

double ClampCode(double c) {
    return std::min(1023.0, std::max(1.0, c));
}

double Quantile(std::vector<double> v, double q) {
    if (v.empty())
        return 0;
    const size_t k = static_cast<size_t>(std::lround(q * static_cast<double>(v.size() - 1)));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

}  // namespace

void PhaseLock::StartStretch(double t) {
    stretch_ = Fit();
    stretch_t0_ = t;
}

// The transit time of the early ticks of the last half minute: a low
// quantile (a drift between the two boards' clocks shifts it, and with it
// every point, by a constant once the half minute is full).
double PhaseLock::Reference(double t, bool now) {
    while (!transits_.empty() && transits_.front().t < t - kReferenceS)
        transits_.pop_front();
    // It moves slowly: once a second will do, but while it is still being
    // learnt.
    if (!now && t - reference_t_ < 1 && t - transits_.front().t >= kReferenceS - 1)
        return reference;
    reference_t_ = t;
    std::vector<double> tr;
    for (const Point& p : transits_)
        tr.push_back(p.e);
    reference = Quantile(std::move(tr), kReferenceQuantile);
    return reference;
}

// One phase point of a block of readings (see the header), at its middle:
// each reading brought back by its transit time above the reference, their
// median. While landing or holding it is taken less the model's position.
PhaseLock::Point PhaseLock::BlockPoint(const Reading* from, const Reading* to, double reference, bool stretch) const {
    std::vector<double> v;
    for (const Reading* r = from; r != to; ++r) {
        const double c = r->expected + Wrap(r->e - (r->transit - reference) - r->expected, period_);
        v.push_back(c - (stretch ? r->expected : r->model));
    }
    const Reading& mid = from[(to - from) / 2];
    const double m = Quantile(std::move(v), 0.5);
    return {mid.t, stretch ? mid.expected + m : m};
}

void PhaseLock::CloseBlock() {
    const bool stretch = mode == Mode::kMeasure || mode == Mode::kTravel;
    last_point_ = BlockPoint(block_.data(), block_.data() + block_.size(), Reference(block_.back().t, false), stretch);
    if (mode == Mode::kMeasure)
        measure_.insert(measure_.end(), block_.begin(), block_.end());
    if (!stretch) {
        last_point_.near = std::fabs(code - centre) < kNearCodes;
        residuals_.push_back(last_point_);
    }
    new_point_ = true;
    block_.clear();
}

// The phase at the end of the measure, from all its readings against the
// reference as it stands then (while it was still being learned it moved).
void PhaseLock::EndMeasure(double t) {
    const double reference = Reference(t, true);
    std::vector<double> points;
    size_t from = 0;
    for (size_t i = 1; i <= measure_.size(); ++i) {
        if (i == measure_.size() || measure_[i].t - measure_[from].t >= kBlockS) {
            points.push_back(BlockPoint(&measure_[from], measure_.data() + i, reference, true).e);
            from = i;
        }
    }
    measure_.clear();
    phase = Quantile(std::move(points), 0.5);
    if (std::fabs(phase) > period_ / 2)
        ShiftFrame(-period_ * std::round(phase / period_));
}

// The whole picture one frame over (the target there is the nearer one).
void PhaseLock::ShiftFrame(double by) {
    phase += by;
    model_ += by;
    stretch_.Shift(by);
    last_point_.e += by;
    for (std::vector<Reading>* readings : {&block_, &measure_}) {
        for (Reading& r : *readings) {
            r.expected += by;
            r.model += by;
        }
    }
    for (Point& h : history_)
        h.e += by;
}

void PhaseLock::Land(double t, double rate) {
    // The stretch's velocity is gain x (travel code - centre): with the
    // centre first taken at the master's code (the boards' mismatch is a
    // small part of the pull), the gain within some per cent; the residuals
    // then find the centre, and the gain follows (EverySecond).
    travel_velocity_ = velocity;
    travel_s_ = t - stretch_t0_;
    gain = std::min(kMaxGain, std::max(kMinGain, std::fabs(velocity / (travel_code_ - rate))));
    centre = rate;
    // The model starts where the stretch's line is now; the readings of the
    // block being filled lay on that line.
    model_ = phase;
    offset_ = 0;
    velocity_error_ = 1e9;
    residuals_.clear();
    for (Reading& r : block_)
        r.model = r.expected;
    mode = Mode::kLand;
    stage_t0_ = t;
    calm_seconds_ = 0;
}

void PhaseLock::Control(double t, double e_raw, double transit, int rate, double dt) {
    period_ = local_is60fps ? 1e6 / 60 : 1e6 / 30;
    const double e = Wrap(e_raw, period_);
    if (!have_phase_) {
        have_phase_ = true;
        phase = e;
        velocity = 0;
        mode = Mode::kMeasure;
        block_.clear();
        measure_.clear();
        residuals_.clear();
        StartStretch(t);
    } else if (mode == Mode::kLand || mode == Mode::kHold) {
        model_ += gain * (code - centre) * dt;
    }
    block_.push_back({t, e, transit, phase + velocity * dt, model_});
    transits_.push_back({t, transit});
    new_point_ = false;
    if (t - block_.front().t >= kBlockS && block_.size() >= 4)
        CloseBlock();

    switch (mode) {
    case Mode::kMeasure:
    case Mode::kTravel: {
        code = mode == Mode::kMeasure ? rate : travel_code_;
        if (new_point_)
            stretch_.Add(last_point_.t - stretch_t0_, last_point_.e);
        if (stretch_.n >= 3) {
            velocity = stretch_.Slope();
            phase = stretch_.At(t - stretch_t0_);
        } else if (new_point_) {
            phase = last_point_.e;
        } else {
            phase += velocity * dt;
        }
        if (std::fabs(phase) > period_ / 2)
            ShiftFrame(-period_ * std::round(phase / period_));
        if (mode == Mode::kMeasure) {
            if (t - stretch_t0_ >= kMeasureS && stretch_.n >= 3) {
                EndMeasure(t);
                // The shorter way; raising the code makes the tick come later.
                travel_code_ = phase < 0 ? 1023 : 1;
                code = travel_code_;
                StartStretch(t);
                mode = Mode::kTravel;
            }
            break;
        }
        // Near enough that the landing's loop no longer saturates, or past
        // (by at most a quarter frame).
        const double near = std::fabs(velocity) / kLandRate;
        const double left = Mod((travel_code_ == 1023 ? -phase : phase) + period_ / 4, period_) - period_ / 4;
        const bool arrived = left <= near;
        if (t - stretch_t0_ < kTravelMinS || stretch_.n < 6 || !arrived)
            break;
        Land(t, rate);
    }
        [[fallthrough]];
    case Mode::kLand:
    case Mode::kHold: {
        const double span = mode == Mode::kHold ? kHoldWindowS : kLandWindowS;
        std::vector<double> v;
        for (const Point& p : residuals_) {
            if (p.t >= t - span)
                v.push_back(p.e);
        }
        if (!v.empty())
            offset_ = Quantile(std::move(v), 0.5);
        phase = model_ + offset_;
        if (std::fabs(phase) > period_ / 2)
            ShiftFrame(-period_ * std::round(phase / period_));
        const double rate_s = mode == Mode::kHold ? kHoldRate : kLandRate;
        const double kp = rate_s / gain;
        const double ki = (rate_s / 2) * (rate_s / 2) / gain;
        const double out = centre - kp * phase;
        code = static_cast<int>(std::lround(ClampCode(out)));
        if (mode == Mode::kHold && out > 1 && out < 1023 && std::fabs(phase) < kIntegrateUs)
            MoveCentre(ClampCode(centre - ki * phase * dt), t);
        velocity = gain * (code - centre);
        break;
    }
    }
    history_.push_back({t, phase});
    while (!history_.empty() && history_.front().t < t - kHistoryS)
        history_.erase(history_.begin());
}

// The residuals' slope is the model's velocity error, gain x (centre -
// true centre): the centre moves against it. Once corrected, the past
// residuals are taken back along the new velocity, so the line through all
// of them (up to 20 s) keeps what they told and each second's new points
// refine it. (An integral of the phase took in the way in as well and
// pulled the centre off while landing.)
void PhaseLock::CorrectCentre(double t) {
    while (!residuals_.empty() && residuals_.front().t < t - kCentreS)
        residuals_.erase(residuals_.begin());
    // Only those taken near the centre: further off, an error of the gain
    // adds its share (the landing's pull-in would bend the line).
    Fit fit;
    for (const Point& p : residuals_) {
        if (p.near)
            fit.Add(p.t - t, p.e);
    }
    if (fit.n < kCentreMinPoints) {
        velocity_error_ = 1e9;
        return;
    }
    velocity_error_ = fit.Slope();
    MoveCentre(ClampCode(centre - kCentreWeight * velocity_error_ / gain), t);
}

// Every move of the centre takes the past points back along the corrected
// velocity, so that they tell where the phase is now as the new model sees
// it, and the line through them stays straight.
void PhaseLock::MoveCentre(double to, double t) {
    const double dv = gain * (centre - to);
    for (Point& p : residuals_)
        p.e += dv * (t - p.t);
    for (Reading& r : block_)
        r.model -= dv * (t - r.t);
    centre = to;
}

// The stage's checks, once a second.
void PhaseLock::EverySecond(double t) {
    if (mode == Mode::kLand || mode == Mode::kHold)
        CorrectCentre(t);
    const double mean = second_n_ ? second_sum_ / second_n_ : 0;
    if (mode == Mode::kLand) {
        Fit last;
        for (const Point& h : history_) {
            if (h.t >= t - kCalmS)
                last.Add(h.t - t, h.e);
        }
        const bool calm = t - stage_t0_ >= kCalmS && std::fabs(mean) < kCalmUs &&
                          std::fabs(last.Slope()) < kCalmUsPerS && std::fabs(velocity_error_) < kCalmUsPerS;
        calm_seconds_ = calm ? calm_seconds_ + 1 : 0;
        if (calm_seconds_ >= 2) {
            mode = Mode::kHold;
            stage_t0_ = t;
        }
    }
    if (mode == Mode::kHold && std::fabs(velocity_error_) < kSettledUsPerS) {
        // With the centre known, the travel tells the gain.
        const double g = travel_velocity_ / (travel_code_ - centre);
        if (travel_s_ >= kGainTravelS && g > kMinGain && g < kMaxGain)
            gain = g;
    }
    if (mode == Mode::kHold && std::fabs(mean) > kFineWindowUs) {
        // Out of the fine window: the node's rule has seen the swing leave
        // its band; land again.
        mode = Mode::kLand;
        stage_t0_ = t;
        calm_seconds_ = 0;
    }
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
            have_phase_ = false;
            history_.clear();
            transits_.clear();
            reference_t_ = -1e9;
        }
        if (!have_phase_)
            transit0_ = now_us - t3;
        Control(t, static_cast<double>(t1 - (l_offset + 700)), static_cast<double>(now_us - t3 - transit0_),
                tick.master_rate, dt);
    }
    res.dac_code = code;
    const double adjust = -kSwingPerUs * phase;
    adjust_offset = static_cast<int>(std::lround(adjust));
    locked += adjust;
    second_sum_ += phase;
    ++second_n_;

    bool dropped = false;
    if (timer_sec >= timer_interval) {
        if (whole_interval_held_ && mode == Mode::kHold) {
            int sum = static_cast<int>(std::lround(locked));
            if (sum == w_locked)
                sum += sum > 0 ? -1 : 1;  // never the same sum twice in a row
            w_locked = sum;
        } else {
            dropped = w_locked != 50000;
            w_locked = 50000;
        }
        if (settle_ == 0)
            EverySecond(t);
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
    if (dropped) {
        // The hold is gone: the node is told at once. (The frame offset may
        // no longer be steady, near a frame's edge; the node takes none
        // from an unlocked record.)
        res.publish = true;
        res.record = TransMit{w_locked, delta, m1, m2};
        delta_count = 0;
    } else if ((delta + 60) % loop_cnt == (last_delta + 60) % loop_cnt) {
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
