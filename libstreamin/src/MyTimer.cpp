#include "MyTimer.h"

#include <cstdio>
#include <cstring>

MyTimer::MyTimer() : begin_{}, end_{} { std::memset(&stCostTime, 0, sizeof stCostTime); }

void MyTimer::Start() { gettimeofday(&begin_, nullptr); }

int MyTimer::Stop() {
    gettimeofday(&end_, nullptr);
    return tim_subtract(&begin_, &end_);
}

void MyTimer::Reset() { std::memset(&stCostTime, 0, sizeof stCostTime); }

void MyTimer::ShowCostTime() {
    std::printf("diff: %03ds. %03ldms. %03ldus\n", stCostTime.sec, stCostTime.msec, stCostTime.usec);
}

int MyTimer::tim_subtract(const struct timeval* begin, const struct timeval* end) {
    if (end->tv_sec < begin->tv_sec) {
        std::memset(&stCostTime, 0xFF, sizeof stCostTime);
        return -1;
    }
    if (end->tv_sec == begin->tv_sec && end->tv_usec < begin->tv_usec) {
        std::memset(&stCostTime, 0xFE, sizeof stCostTime);
        return -2;
    }
    long sec = static_cast<long>(end->tv_sec - begin->tv_sec);
    long us = static_cast<long>(end->tv_usec - begin->tv_usec);
    if (us < 0) {
        sec -= 1;
        us += 1000000;
    }
    stCostTime.sec = static_cast<int>(sec);
    stCostTime.msec = us / 1000;
    stCostTime.usec = us % 1000;
    return 0;
}
