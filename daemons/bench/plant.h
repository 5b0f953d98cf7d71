// A simulated frame-sync plant for the slave's phase lock, in simulated
// time: the master's and the slave's VCXOs (the slave's pulled by the DAC
// code), ticks leaving the master's delay after its frame with a latency, a
// Gaussian jitter and a host's one-sided lateness, and the node programs'
// lock rule and frame-slot formula on what is published.
#pragma once

#include <cstdint>
#include <vector>

struct Plant {
    double pull_ppm = 100;          // the slave VCXO's reach at codes 1 and 1023
    double natural_master_ppm = 0;  // the oscillators' own errors (the mismatch is their difference)
    double natural_slave_ppm = 0;
    double delay_us = 8000;
    double latency_us = 250;
    double noise_us = 20;           // rms of the tick's Gaussian jitter
    double late_us = 0;             // mean of an exponential lateness on top ...
    double late_share = 1;          // ... of this share of the ticks
    // A busy host: every tick late by a log-normal amount of this median
    // (spread 1.4: p90 6x, p99 26x the median, some 9 % over 6.7x), and now
    // and then the slave not running for a while (stalls a second, each up
    // to stall_max_us long), the ticks meanwhile read at its end.
    double host_median_us = 0;
    double stalls_per_s = 0;
    double stall_max_us = 20000;
    // Busy spells: the host's load comes and goes (spells of 2-20 s, as
    // long apart), and while it lasts every tick is later by the same
    // amount, up to this much.
    double busy_us = 0;
    // The slave board's time of day against the master's: off by this much
    // and running this much faster (its frame stamps and its reading of the
    // time; the master stamps its frames by its own).
    double clock_offset_us = 0;
    double clock_ppm = 0;
    // Once the node's rule has locked, the VCXO no longer follows the code
    // and the slave's phase walks away at this rate (us/s, positive: the
    // tick later after the slave's frame).
    double walk_us_per_s = 0;
};

// The node programs' lock rule on the published swing sum, at each frame:
// locked once it is within +-199, unlocked outside -15360..15330 or when it
// stayed the same for 1200 frames.
struct NodeLockRule {
    bool locked = false;
    int previous = 0;
    unsigned unchanged = 0;
    bool Frame(int swing);
};

struct SimResult {
    double lock_s = -1;           // -1: no lock
    bool lost = false;            // the node's rule dropped the lock again
    double lost_s = -1;           // ... at this time
    std::vector<double> phases;   // slave frame minus master frame after the lock, us
    int slots = 0;                // slave frames compared after the lock
    int slots_agreed = 0;         // ... whose frame slot is the master frame's
    double gain = 0, centre = 0;  // what the loop learnt of the slave's VCXO, at the end
    double walked_us = 0;         // how far the phase had walked when the lock was lost (or at the end)
};

// One slave from the starting phase t1 (tick arrival minus the slave's
// latest frame) for at most limit_s until it locks by the node's rule
// (swing within +-199), then after_s more.
SimResult Simulate(const Plant& p, double start_t1_us, double limit_s, double after_s, uint32_t seed);

// The slave VCXO's true gain (phase velocity per code, us/s) and centre (the
// code at which the two boards' frequencies agree).
double TrueGain(const Plant& p);
double TrueCentre(const Plant& p);

// The least time the phase needs from the starting phase t1 to the loop's
// target (the shorter way round the frame), at full pull with the boards'
// mismatch helping or hindering: a tick too early (t1 below the target)
// needs the slave faster, at the pull plus its own lead over the master;
// too late, at the pull less it. offset_us: pacer's -o.
double TravelBoundS(double pull_ppm, double slave_lead_ppm, double start_t1_us, int offset_us);

// |x - median| of phases taken round a frame (a phase held at the frame's
// edge shows as both ends of it).
std::vector<double> PhaseDeviations(const std::vector<double>& phases, double frame_us = 1e6 / 60);
