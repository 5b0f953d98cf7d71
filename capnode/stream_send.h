// What the stream senders of capnode share (encoder streams, audio,
// snapshots): the socket pair bound to eth0, the lease pass over a unicast
// table, the multicast-level rule and the sending of one frame as stream
// packets to the group or to every leased receiver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "global.h"
#include "stream_packet.h"
#include "udpsocket.h"

namespace capnode {

class StreamSocket : public UDPSocket {
public:
    int Fd() const { return socket_; }
    // SO_SNDTIMEO; 1 or 0.
    int SetSendTimeOut(int sec);
};

// The group socket (blocking, 1 s send time-out) and the unicast socket
// (non-blocking), both bound to eth0 with the multicast TTL.
struct StreamSockets {
    StreamSocket group;
    StreamSocket unicast;
    void Open(int ttl_value);
    // The group socket leaves its group (when it joined one) and joins
    // `ip` on eth0.
    void Rejoin(const char* ip);
    bool joined = false;
};

// Counts down the leases of a table once for a frame: the live count (the
// slots whose lease was 1 or more, stored in the table) and one past the
// highest such slot.
int LeasePass(UCAST_LIST_S& table, int* end);
// Unicast to the leaseholders while the level is 0 or more and no more
// receivers than the level hold a lease.
inline bool UnicastMode(int level, int live) {
    return level >= 0 && live <= level;
}

// Fills the packet count and index of `head` and sends the frame in
// packets of at most 1300 bytes: to group:port, or in unicast mode to every
// slot below `end` whose lease is above 0 (the last such one through the
// group socket, the others through the unicast socket). The number of
// datagrams handed to the sockets.
int SendStreamFrame(StreamSockets& s, STREAM_PACKET_HEAD_S head, const uint8_t* data, size_t len, bool unicast,
                    const UCAST_LIST_S& table, int end, const char* group, int port);

// A header with the magic, the frame counter, the frame slot and the media
// letter; the rest zero.
STREAM_PACKET_HEAD_S StreamHead(uint8_t counter, uint8_t slot, uint8_t media);

// Packets of a frame of len bytes: ceil(len / 1300).
inline size_t PacketCount(size_t len) {
    return (len + kStreamPayloadMax - 1) / kStreamPayloadMax;
}

}  // namespace capnode
