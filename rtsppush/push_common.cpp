/*
 * Defines the process-wide locks and frame pointers, and implements logging, locking, random
 * numbers and time. The lock helpers report a failing pthread call in the log and return, so their
 * caller is not told. Random numbers come from the kernel until seedRandom switches to a
 * repeatable generator, which also steps in when the kernel call fails; gRandomLock guards that
 * generator and the switch.
 */
#include "push_common.h"

#include <sys/random.h>
#include <time.h>

#include <cstdarg>
#include <mutex>
#include <random>

namespace rtsppush {

pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t mutexsub = PTHREAD_MUTEX_INITIALIZER;

unsigned char* FrameBuf = nullptr;
int FrameLen = 0;
unsigned char* AudioBuf = nullptr;
int AudioLen = 0;

void rtspLog(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}

void lockMutex(pthread_mutex_t* m) {
    if (pthread_mutex_lock(m) != 0) RTSP_LOG("%s pthread_mutex_lock error\n");
}

void unlockMutex(pthread_mutex_t* m) {
    if (pthread_mutex_unlock(m) != 0) RTSP_LOG("%s pthread_mutex_unlock error\n");
}

namespace {
std::mutex gRandomLock;
std::mt19937 gRandomGen(static_cast<unsigned>(monotonicMicros()));
bool gRandomSeeded = false;  // gRandomLock
}  // namespace

uint32_t random32() {
    {
        // The hold ends with this scope, because the fallback below takes the same lock again and
        // std::mutex is not recursive.
        std::lock_guard<std::mutex> hold(gRandomLock);
        if (gRandomSeeded) return gRandomGen();
    }
    uint32_t v = 0;
    if (getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
    // No kernel entropy call: the generator seeded from the clock.
    std::lock_guard<std::mutex> hold(gRandomLock);
    return gRandomGen();
}

void seedRandom(uint32_t seed) {
    std::lock_guard<std::mutex> hold(gRandomLock);
    gRandomGen.seed(seed);
    gRandomSeeded = true;
}

int64_t monotonicMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t wallClockMicros() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

timeval msToTimeval(uint32_t ms) {
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

}  // namespace rtsppush
