// Back door of the simulated HDMI receiver driver: it multicasts its
// input-timing report on netlink (protocol 21, group 5) whenever a test says
// what the receiver sees. Node programs never include it; they receive the
// reports on a socket from board_netlink_socket (board_netlink.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace board {

constexpr int kHdmiRxNetlinkProtocol = 21;
constexpr int kHdmiRxNetlinkGroup = 5;  // group mask bit 4 (0x10)

// The driver's report record, the payload after the 16-byte netlink header.
struct HdmiRxTiming {
    int32_t video_width;  // 0: no input signal
    int32_t video_height;
    int32_t video_freq;
    int32_t video_interlaced;
    int32_t video_hdcp;
    int32_t audio_freq;
};

// Sends one netlink message (header + payload) to every socket of the board
// bound to `protocol` with a group mask that shares a bit with `groups`.
// Returns the number of sockets reached.
int NetlinkMulticast(int protocol, unsigned groups, const void* payload, size_t len,
                     const std::string& board_dir = "");

// One timing report of the HDMI receiver (0 x 0: the signal is lost).
int HdmiRxReport(int width, int height, int freq = 60, const std::string& board_dir = "");

}  // namespace board
