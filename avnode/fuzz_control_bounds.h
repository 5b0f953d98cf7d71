// The bounds every control message must keep, checked after each fuzz
// input: the time the control thread was busy with it and the growth of
// the process's resident memory. A message beyond them aborts the run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include <unistd.h>

namespace fuzzbounds {

constexpr double kMaxBusySeconds = 2.0;  // on a machine with a core free for the node

// The busy bound on this machine now: a machine with more runnable work than
// cores gives each thread its share of the time only, so the bound grows by
// the load per core (a hang of many seconds still passes it).
inline double BusyBound() {
    double load = 0;
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    if (getloadavg(&load, 1) != 1 || cores < 1) return kMaxBusySeconds;
    const double per_core = load / static_cast<double>(cores);
    return per_core > 1 ? kMaxBusySeconds * per_core : kMaxBusySeconds;
}
constexpr long kMaxGrowthKb = 64 * 1024;

inline long ResidentKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

inline double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Measures one message from construction to Check().
class Watch {
public:
    Watch() : start_(Now()), rss_(ResidentKb()) {}
    void Check(const char* what) const {
        const double busy = Now() - start_;
        const long growth = ResidentKb() - rss_;
        if (busy > BusyBound() || growth > kMaxGrowthKb) {
            std::fprintf(stderr, "%s: busy %.2f s, memory grew %ld kB: beyond the bounds\n", what, busy, growth);
            std::abort();
        }
    }

private:
    double start_;
    long rss_;
};

}  // namespace fuzzbounds
