// One multicast target of an encoded stream: where the encoder, audio and
// snapshot senders of avnode (and the USB-camera sender) put their stream
// or snapshot packets. Kept by the media pipeline per stream and handed
// over by the start-up and the control commands.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct hiMCAST_STREAM_PARAM_S {
    bool bEnable;         // send to the target
    char szIpAddr[24];    // IPv4 text of the group, NUL-terminated
    uint32_t u32Port;     // UDP port
    uint32_t u32FrmRate;  // 0; the snapshot commands put a frame rate here
} MCAST_STREAM_PARAM_S;

static_assert(offsetof(MCAST_STREAM_PARAM_S, szIpAddr) == 1, "address text after the enable byte");
static_assert(sizeof(MCAST_STREAM_PARAM_S::szIpAddr) == 24, "24-byte address text");
