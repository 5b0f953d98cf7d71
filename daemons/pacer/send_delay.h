// Helpers of the master: the wait between the frame interrupt and the
// tick, and the list of masters heard by the election.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "MyTimer.h"

// Restarts the timer and returns once delay_us microseconds have passed on
// it. It sleeps until shortly before the deadline and polls the clock only
// for the rest, so the tick leaves on time without holding a core. The
// wait is also bounded on the monotonic clock (a step of the time of day
// cannot hold it).
void WaitSendDelay(MyTimer& timer, int delay_us);
// How long before the deadline the sleep ends.
constexpr int64_t kSpinMarginUs = 1000;

// IPv4 addresses (host byte order) heard in one election period, sorted
// ascending, without repeats.
class MasterList {
public:
    void Add(uint32_t ip);
    size_t Size() const { return ips_.size(); }
    uint32_t Lowest() const { return ips_.front(); }
    // Every address but the lowest, ascending.
    std::vector<uint32_t> Others() const { return {ips_.begin() + 1, ips_.end()}; }
    void Clear() { ips_.clear(); }
    static std::string Text(uint32_t ip);

private:
    std::vector<uint32_t> ips_;
};
