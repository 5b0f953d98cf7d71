// The frame-sync records shared by pacer and the encoder node: one read of
// a frame interrupt device, and the frame-lock state that pacer writes into
// the first 16 bytes of the System V shared memory 0x123 and capnode's
// frame-slot tick reads.
#pragma once

#include <cstddef>
#include <cstdint>

// One read of an interrupt device.
struct ko_data {
    uint32_t frame_num;
    int32_t sec;
    int32_t usec;
};
typedef ko_data KoData;
static_assert(sizeof(KoData) == 12, "KoData is 12 bytes");

// The frame-lock state.
struct TransMit {
    int32_t clock_swing_sum;
    int32_t tick_delta;
    uint32_t m1;
    uint32_t m2;
};
static_assert(sizeof(TransMit) == 16, "TransMit is 16 bytes");

constexpr int kFrameSyncShmKey = 0x123;
constexpr size_t kFrameSyncShmSize = 32;
