// State shared by the push server's modules: the log line form, the global
// lock `mutex` and the RTP-over-TCP list lock `mutexsub`, the frame being
// pushed, and small helpers (random numbers, time).
//
// Lock order: mutex, then mutexsub, then any lock private to one object.
// `mutex` is not recursive: code that holds it never calls code that takes it.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdio>

// Every log line of the server goes to standard output behind this tag.
#define RTSP_TAG "________[RTSP_SERVER]________:"
#define RTSP_LOG(fmt, ...) rtsppush::rtspLog(fmt, RTSP_TAG, ##__VA_ARGS__)

namespace rtsppush {

// printf to standard output, flushed at once (lines of several threads).
void rtspLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The component's global lock and the lock of the TCP stream lists.
extern pthread_mutex_t mutex;
extern pthread_mutex_t mutexsub;

// The frame being pushed: valid only during crtsps_pushvideo/pushaudio,
// read (never written) by the parser and the audio sources.
extern unsigned char* FrameBuf;
extern int FrameLen;
extern unsigned char* AudioBuf;
extern int AudioLen;

// Lock and unlock with the failures logged (the caller goes on).
void lockMutex(pthread_mutex_t* m);
void unlockMutex(pthread_mutex_t* m);

// Holds a pthread mutex for a scope.
class MutexHolder {
public:
    explicit MutexHolder(pthread_mutex_t* m) : fMutex(m) { lockMutex(fMutex); }
    ~MutexHolder() { unlockMutex(fMutex); }
    MutexHolder(const MutexHolder&) = delete;
    MutexHolder& operator=(const MutexHolder&) = delete;

private:
    pthread_mutex_t* fMutex;
};

// 32 random bits from the kernel's generator.
uint32_t random32();
// From now on random32 gives the numbers of a generator with this seed
// (ids, nonces and RTP bases that repeat from run to run: fuzzing).
void seedRandom(uint32_t seed);
// Microseconds of a monotonic clock.
int64_t monotonicMicros();
// Microseconds of the wall clock (the time of day) since 1970.
int64_t wallClockMicros();
// Milliseconds to a time value: seconds = ms / 1000, microseconds = the rest.
timeval msToTimeval(uint32_t ms);

}  // namespace rtsppush
