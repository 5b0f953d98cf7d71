// The input-timing report of the HDMI receiver's driver (behind the netlink
// header), also sent by the SDI program: what both node programs read to
// follow their capture input.
#pragma once

#include <cstdint>

struct msg_struct {
    int32_t video_width;
    int32_t video_height;
    int32_t video_freq;
    int32_t video_interlaced;
    int32_t video_hdcp;
    int32_t audio_freq;
};
static_assert(sizeof(msg_struct) == 24, "the timing report is 24 bytes");
