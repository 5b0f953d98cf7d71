// MyTimer: wall-clock time between a start and a stop, split into seconds,
// milliseconds and microseconds. Linked by the library and by the daemons
// that measure frame timing (target mytimer).
#ifndef MYTIMER_H
#define MYTIMER_H

#include <sys/time.h>

typedef struct tagTimeval {
    int sec;    // whole seconds
    long msec;  // 0 .. 999
    long usec;  // 0 .. 999
} Timeval;

class __attribute__((visibility("default"))) MyTimer {
public:
    MyTimer();
    void Start();
    // Measures from the last Start; returns the result of tim_subtract.
    int Stop();
    // Zeroes the result; the begin time stays.
    void Reset();
    void ShowCostTime();
    // Writes end - begin into stCostTime: 0 on success; -1 (every byte 0xFF)
    // when end's second lies before begin's; -2 (every byte 0xFE) when the
    // seconds are equal and end's microseconds are smaller.
    int tim_subtract(const struct timeval* begin, const struct timeval* end);

    Timeval stCostTime;
    struct timeval begin_;
    struct timeval end_;
};

#endif  // MYTIMER_H
