// Frame sync of capnode: the frame-slot tick at every output frame
// interrupt (slot 0-59 from the frame-sync daemon's lock state in the
// shared memory 0x123, into glFrameID, register 0x130D0714 and /tmp/sync)
// and the input sync between encoders (VI-sync messages on UDP 49067, the
// master's capture frame into register 0x130D0710 on a slave).
#pragma once

#include <cstddef>
#include <cstdint>

// KoData, and the frame-lock state TransMit that the frame-sync daemon
// writes into the shared memory 0x123.
#include "frame_sync_state.h"

namespace capnode {

constexpr uint32_t kRegFrameSlot = 0x130D0714;
constexpr uint32_t kRegViSyncFrame = 0x130D0710;
constexpr int kLockValue = 200;
constexpr int kUnchangedLimit = 1200;

// VI-sync message: 21 bytes, host order.
#pragma pack(push, 1)
struct ViSyncMessage {
    char tag[6];  // "tovar" and a NUL
    uint8_t reserved[2];
    uint32_t frame_num;  // 255: the slaves skip this frame
    int32_t sec;
    int32_t usec;
    uint8_t reserved2;
};
#pragma pack(pop)
static_assert(sizeof(ViSyncMessage) == 21, "the VI-sync message is 21 bytes");

extern int sync_port;            // 49067
extern const char* g_sync_path;  // /tmp/sync

// The lock state after one reading of the swing (count: readings in a row
// without a change); maintains /tmp/sync.
bool SynStateDetect(bool lock, int count, int32_t swing);
// The frame slot of a frame number under the slot parameters.
int FrameSlot(uint32_t frame_num, int32_t delta, uint32_t m1, uint32_t m2);

// One tick of the frame-sync thread: its state between interrupts.
struct TickState {
    bool lock = false;
    int unchanged = 0;
    int32_t last_swing = 0;
    int32_t delta = 0;
    uint32_t m1 = 1, m2 = 1;
};
// The slot of this interrupt (master: frame number mod 60; slave: from the
// record while locked).
int TickOnce(TickState& st, uint32_t frame_num, const TransMit* shm);

// The VI-sync frame number to send for a capture frame: 255 for frames the
// slaves skip when the input runs at a multiple of the main stream's rate.
uint32_t ViSyncFrameNumber(uint32_t frame_num, int in_rate, int enc_rate);
// Whether a VI-sync datagram from this sender is taken.
bool AcceptViSync(const char* sender, const char* data, size_t len, const char* master_ip);

void* GetTimeTick(void* arg);
void* ViMulticastClient(void* arg);
void* ViMulticastServer(void* arg);

}  // namespace capnode
