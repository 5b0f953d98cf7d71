#include "slow_machine.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <sched.h>
#include <unistd.h>

namespace nodetest {

namespace {
// How much slower this build's tests run than the plain host build's
// (NODE_TEST_SLOWDOWN of the top CMakeLists.txt: the sanitizer build, the
// armhf build under qemu-arm).
#ifndef NODE_TEST_SLOWDOWN
#define NODE_TEST_SLOWDOWN 1
#endif
constexpr int kBuildFactor = NODE_TEST_SLOWDOWN;
#ifndef NODE_TEST_EMULATED
#define NODE_TEST_EMULATED 0
#endif

// The cores this process may run on (a run pinned to some of the machine's
// has those only), as nproc counts them for the run's jobs.
long UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    return sysconf(_SC_NPROCESSORS_ONLN);
}

// Worked out as the process starts, before any test runs: it reads the
// load from a file, and a case that holds the process at its descriptor
// limit would otherwise open and close one there (a server waiting for a
// free descriptor took a connection in that moment and met the limit
// again).
[[maybe_unused]] const int kScaleAtStart = TimeScale();
}  // namespace

bool UnderUserEmulator() {
    return NODE_TEST_EMULATED != 0;
}

bool UnderSanitizers() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

// How much busier than its cores the machine is as the process starts: 2
// from one and a half times as many runnable threads (the one-minute load
// average) as cores, 4 from three times as many, else 1. A loaded machine
// leaves a thread waiting for a core that long, whatever its cores.
int LoadFactor() {
    const long cores = UsableCores();
    FILE* f = std::fopen("/proc/loadavg", "r");
    double load = 0;
    if (f) {
        if (std::fscanf(f, "%lf", &load) != 1)
            load = 0;
        std::fclose(f);
    }
    const double per_core = cores > 0 ? load / static_cast<double>(cores) : 0;
    return per_core >= 3 ? 4 : per_core >= 1.5 ? 2 : 1;
}

int TimeScale() {
    static const int scale = [] {
        const char* env = std::getenv("NODE_TEST_TIMEOUT_SCALE");
        int s = env ? std::atoi(env) : 0;
        if (s <= 0) {
            const long cores = UsableCores();
            s = cores >= 8 ? 1 : cores >= 4 ? 2 : 4;
        }
        return s * LoadFactor() * kBuildFactor;
    }();
    return scale;
}

int Scaled(int ms) {
    return ms * TimeScale();
}

std::chrono::milliseconds Scaled(std::chrono::milliseconds bound) {
    return bound * TimeScale();
}

bool WaitFor(const std::function<bool()>& cond, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(ms));
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

}  // namespace nodetest
