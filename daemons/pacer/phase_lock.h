// The slave's phase lock, one tick at a time: phase windows, DAC steps,
// interval sums, rate ratio, frame offset and when to publish TransMit.
#pragma once

#include <cstdint>

#include "pacer.h"

class PhaseLock {
public:
    struct Result {
        bool used = false;     // false: a skipped odd tick (master 60, local 30)
        int dac_code = -1;     // code to write, -1 none
        bool restart_timer = false;
        bool publish = false;
        unsigned shown_delta_count = 0;  // equal offsets in a row before this tick (debug line)
        TransMit record{};
    };

    // now_us: time of day at the tick; timer_sec: whole seconds on the
    // interval timer.
    Result Step(const MASTER_DATA& tick, const KoData& local, int64_t now_us, int timer_sec);

    // The state (named as in the loop's description).
    unsigned cout_2000 = 1000;
    unsigned cout_1000 = 1000;
    int fine_tuning = 0;
    int adjust_offset = 512;
    int locked = 0;
    int w_locked = 50000;
    int timer_interval = 20;
    bool master_is60fps = true;
    bool local_is60fps = true;
    unsigned m1 = 1, m2 = 1;
    int delta = 0, last_delta = 0;
    int loop_cnt = 60;
    unsigned delta_count = 0;
    unsigned last_frame_num = 0;
    int64_t t1 = 0, t2 = 0, t3 = 0, last_t2 = 0, last_t3 = 0;
};

// The 32 bytes of the shared memory for a record (the record, then zeros),
// written in one copy so that a reader never finds the block cleared.
void PublishTransMit(void* shm, const TransMit& record);
