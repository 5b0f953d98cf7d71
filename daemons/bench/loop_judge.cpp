/*
 * Reads probe logs into frames and measures how well the slave's frames follow the master's.
 * Callers poll a ProbeLog while its probe still writes, then hand both frame lists to JudgeLoop.
 * That pairs each slave frame from the lock on with the master frame before it, then takes the
 * median phase, and last uses that median to work out the travel from the frames before the lock.
 */
#include "loop_judge.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Never negative for a positive m, unlike plain %: Mod(-3, 10) is 7.
int64_t Mod(int64_t a, int64_t m) {
    return ((a % m) + m) % m;
}

}  // namespace

const std::vector<ProbeFrame>& ProbeLog::Read() {
    std::ifstream in(path_);
    in.seekg(offset_);
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof())  // a line still being written
            break;
        // The offset moves past complete lines only, so an unfinished one is read again whole on
        // the next call.
        offset_ += static_cast<std::streamoff>(line.size() + 1);
        ProbeFrame f;
        long long sec, usec;
        int locked;
        if (sscanf(line.c_str(), "%u %lld %lld %u %d %d %u %u %d", &f.frame, &sec, &usec, &f.slot, &f.swing, &f.delta,
                   &f.m1, &f.m2, &locked) == 9) {
            f.t = sec * 1000000 + usec;
            f.locked = locked != 0;
            frames_.push_back(f);
        }
    }
    return frames_;
}

const ProbeFrame* ProbeLog::FirstLocked() {
    const std::vector<ProbeFrame>& f = Read();
    const auto it = std::find_if(f.begin(), f.end(), [](const ProbeFrame& x) { return x.locked; });
    return it == f.end() ? nullptr : &*it;
}

LoopVerdict JudgeLoop(const std::vector<ProbeFrame>& master, const std::vector<ProbeFrame>& slave, int master_rate,
                      int slave_rate, double pull_ppm, double slave_lead_ppm, int64_t until_us) {
    LoopVerdict v;
    const auto lock = std::find_if(slave.begin(), slave.end(), [](const ProbeFrame& f) { return f.locked; });
    // The verdict keeps lock_t at -1 here, which JudgePair takes as no lock.
    if (lock == slave.end() || master.empty())
        return v;
    v.lock_t = lock->t;
    std::vector<int64_t> master_t;
    for (const ProbeFrame& f : master)
        master_t.push_back(f.t);
    const int64_t cycle = std::min<int64_t>(1000000 / master_rate, 1000000 / slave_rate);
    const double master_period = 1e6 / master_rate;
    struct Follows {
        int64_t phase = -1;
        uint32_t frame = 0;
    };
    auto follows = [&](const ProbeFrame& f) {
        Follows r;
        // The search needs ascending master stamps. A slave frame before the first master frame,
        // or not followed by a later one, gets phase -1 and is not compared.
        const auto it = std::upper_bound(master_t.begin(), master_t.end(), f.t);
        if (it == master_t.begin() || it == master_t.end())
            return r;
        const ProbeFrame& last = master[static_cast<size_t>(it - master_t.begin()) - 1];
        // With a 60 Hz master last logged 40000 us earlier, k is 2, so the frame followed is
        // last.frame + 2.
        const int64_t k = static_cast<int64_t>(std::floor(static_cast<double>(f.t - last.t) / master_period));
        r.frame = last.frame + static_cast<uint32_t>(k);
        r.phase = Mod(f.t - last.t, cycle);
        return r;
    };

    std::vector<int64_t> phases;
    for (auto it = lock; it != slave.end() && it->t <= until_us; ++it) {
        const ProbeFrame& f = *it;
        v.unlocked += f.locked ? 0 : 1;
        const Follows r = follows(f);
        if (r.phase < 0)
            continue;
        ++v.compared;
        const bool next_ok = master_rate < slave_rate && (r.frame + 1) % 60 == f.slot;
        if (r.frame % 60 == f.slot || next_ok) {
            ++v.agreed;
        } else if (v.differ.size() < 600) {
            char line[160];
            snprintf(line, sizeof line, "\n  %.3f s after the lock: slave frame %u slot %u (delta %d), master frame %u",
                     static_cast<double>(f.t - v.lock_t) / 1e6, f.frame, f.slot, f.delta, r.frame);
            v.differ += line;
        }
        phases.push_back(r.phase);
    }
    if (phases.empty())
        return v;
    std::vector<int64_t> sorted = phases;
    std::sort(sorted.begin(), sorted.end());
    v.phase_us = sorted[sorted.size() / 2];
    // Deviations wrap round the cycle: with cycle 16666 and median 100, a phase of 16600 is 166 us
    // off, not 16500.
    for (int64_t p : phases)
        v.worst_us = std::max<int64_t>(v.worst_us, std::llabs(Mod(p - v.phase_us + cycle / 2, cycle) - cycle / 2));

    for (auto it = slave.begin(); it != lock; ++it) {
        const int64_t first = follows(*it).phase;
        if (first < 0)
            continue;
        // The slave's frame later: it has to fall back.
        const int64_t to_go = Mod(v.phase_us - first + cycle / 2, cycle) - cycle / 2;
        // One ppm moves the phase 1 us a second: 900 us to go at pull 100 and lead 10 takes 10 s,
        // or about 8.2 s the other way. The floor of 1.0 keeps the divisor positive when the lead
        // eats up the pull.
        v.travel_s = static_cast<double>(std::llabs(to_go)) /
                     std::max(1.0, to_go > 0 ? pull_ppm - slave_lead_ppm : pull_ppm + slave_lead_ppm);
        break;
    }
    return v;
}
