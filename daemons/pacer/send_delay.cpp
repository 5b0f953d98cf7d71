// Send delay of the master and the election's address list.
#include "send_delay.h"

#include <arpa/inet.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace {

int64_t MonoUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t ElapsedUs(MyTimer& timer) {
    timer.Stop();
    return static_cast<int64_t>(timer.stCostTime.sec) * 1000000 + static_cast<int64_t>(timer.stCostTime.msec) * 1000 +
           timer.stCostTime.usec;
}

}  // namespace

void WaitSendDelay(MyTimer& timer, int delay_us) {
    timer.Reset();
    timer.Start();
    const int64_t start = MonoUs();
    // With a delay of 8000 the sleep ends at start + 7000 and the last 1000 are polled. A delay of
    // 1000 or less skips the sleep, and a negative one returns at once.
    const int64_t sleep_until = start + delay_us - kSpinMarginUs;
    if (delay_us > kSpinMarginUs) {
        timespec ts;
        ts.tv_sec = static_cast<time_t>(sleep_until / 1000000);
        ts.tv_nsec = static_cast<long>((sleep_until % 1000000) * 1000);
        // The deadline is absolute, so a sleep resumed after a signal does not lengthen the wait.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
    while (ElapsedUs(timer) < delay_us && MonoUs() - start < delay_us) {
    }
}

void MasterList::Add(uint32_t ip) {
    auto it = std::lower_bound(ips_.begin(), ips_.end(), ip);
    // The end check must come before the dereference. Inserting at the lower bound keeps the order
    // that Lowest and Others rely on.
    if (it == ips_.end() || *it != ip)
        ips_.insert(it, ip);
}

std::string MasterList::Text(uint32_t ip) {
    in_addr a;
    // The list holds host order, while inet_ntop reads network order.
    a.s_addr = htonl(ip);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}
