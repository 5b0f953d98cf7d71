// A simulated frame-sync plant for the slave's phase lock, in simulated
// time: the master's and the slave's VCXOs (the slave's pulled by the DAC
// code), ticks leaving the master's delay after its frame with a latency and
// a Gaussian jitter, and the node programs' lock rule on what is published.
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
    double late_us = 0;             // mean of an exponential lateness on top (a busy host)
};

struct SimResult {
    double lock_s = -1;           // -1: no lock
    bool lost = false;            // the node's rule dropped the lock again
    std::vector<double> phases;   // slave frame minus master frame after the lock, us
};

// One slave from the starting phase t1 (tick arrival minus the slave's
// latest frame) for at most limit_s until it locks by the node's rule
// (swing within +-199), then after_s more.
SimResult Simulate(const Plant& p, double start_t1_us, double limit_s, double after_s, uint32_t seed);
