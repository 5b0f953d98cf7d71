// The slave's phase lock.
#include "phase_lock.h"

#include <cstring>

namespace {

int64_t Usec(const KoData& k) {
    return static_cast<int64_t>(k.sec) * 1000000 + k.usec;
}

}  // namespace

PhaseLock::Result PhaseLock::Step(const MASTER_DATA& tick, const KoData& local, int64_t now_us, int timer_sec) {
    Result res;
    t2 = Usec(local);
    t1 = now_us - t2;
    t3 = Usec(tick.ko_date);
    master_is60fps = (t3 - last_t3) <= 23999;
    if (local.frame_num != last_frame_num) {
        const uint32_t n = (local.frame_num - last_frame_num + 60u) % 60u;
        if (n != 0)
            local_is60fps = (t2 - last_t2) / static_cast<int64_t>(n) <= 23999;
    }
    last_frame_num = local.frame_num;
    last_t2 = t2;
    last_t3 = t3;
    if (master_is60fps && !local_is60fps && (tick.ko_date.frame_num & 1u))
        return res;
    res.used = true;

    const int off = l_offset;
    const int r = tick.master_rate;
    if (t1 > off + 9033) {
        cout_1000 = 0;
        res.dac_code = 1023;
        adjust_offset = 1023 - r;
    } else if (t1 < off + 700) {
        if (t1 < off + 200) {
            cout_1000 = 0;
            if (cout_2000 >= 600) {
                res.dac_code = 1023;
                adjust_offset = 1023 - r;
            } else {
                cout_2000 += 1;
            }
        } else {
            cout_1000 = 0;
            cout_2000 = 0;
            if (l_isFine) {
                if (fine_tuning < 20)
                    fine_tuning += 1;
                res.dac_code = r + fine_tuning;
                adjust_offset = fine_tuning;
            } else {
                res.dac_code = r + 20;
                adjust_offset = 20;
            }
        }
    } else if (t1 > off + 1200) {
        cout_2000 = 0;
        if (cout_1000 >= 600) {
            res.dac_code = 1;
            adjust_offset = 1 - r;
        } else {
            cout_1000 += 1;
        }
    } else {
        cout_2000 = 0;
        cout_1000 = 0;
        if (l_isFine) {
            if (fine_tuning > -20)
                fine_tuning -= 1;
            res.dac_code = r + fine_tuning;
            adjust_offset = fine_tuning;
        } else {
            res.dac_code = r - 20;
            adjust_offset = -20;
        }
    }

    locked += adjust_offset;
    if (timer_sec >= timer_interval) {
        timer_interval = 1;
        w_locked = locked;
        locked = 0;
        res.restart_timer = true;
    }

    if (master_is60fps && !local_is60fps) {
        m1 = 1;
        m2 = 2;
    } else if (!master_is60fps && local_is60fps) {
        m1 = 2;
        m2 = 1;
    } else {
        m1 = 1;
        m2 = 1;
    }
    delta = static_cast<int>(tick.ko_date.frame_num / m2 - local.frame_num / m1);
    loop_cnt = 60 / static_cast<int>(m1) / static_cast<int>(m2);

    res.shown_delta_count = delta_count;
    if ((delta + 60) % loop_cnt == (last_delta + 60) % loop_cnt) {
        delta_count += 1;
        if (delta_count > 19) {
            res.publish = true;
            res.record = TransMit{w_locked, delta, m1, m2};
            delta_count = 0;
        }
    } else {
        delta_count = 0;
    }
    last_delta = delta;
    return res;
}

void PublishTransMit(void* shm, const TransMit& record) {
    unsigned char image[kFrameSyncShmSize] = {};
    memcpy(image, &record, sizeof record);
    memcpy(shm, image, sizeof image);
}
