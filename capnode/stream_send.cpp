/*
 * Sends frames as numbered packets, to the group or to leased receivers. StreamSockets::Open
 * creates both sockets, so it comes before Rejoin and any sending. For each frame LeasePass runs
 * first, since its end bounds the slots that SendStreamFrame visits, and StreamHead makes the
 * header that SendStreamFrame completes.
 */
#include "stream_send.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>

namespace capnode {

int StreamSocket::SetSendTimeOut(int sec) {
    timeval tv = {sec, 0};
    return setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 ? 1 : 0;
}

void StreamSockets::Open(int ttl_value) {
    group.CreateUDPClient(nullptr, 0, false, false);
    group.BindLocalAddr("eth0", 0, true);
    group.SetMulticastTTL(ttl_value);
    group.SetSendTimeOut(1);
    unicast.CreateUDPClient(nullptr, 0, true, false);
    unicast.BindLocalAddr("eth0", 0, true);
    unicast.SetMulticastTTL(ttl_value);
}

void StreamSockets::Rejoin(const char* ip) {
    if (joined)
        group.DropMemberShip();
    // Only a successful join sets joined, so the next call does not drop a membership that was
    // never made.
    joined = group.AddMemberShip(ip, "eth0", true, 0) == 1;
}

STREAM_PACKET_HEAD_S StreamHead(uint8_t counter, uint8_t slot, uint8_t media) {
    STREAM_PACKET_HEAD_S head;
    // The struct's bytes go out as they are, so all of them are cleared first.
    std::memset(&head, 0, sizeof head);
    head.magic[0] = 'Q';
    head.magic[1] = 'Z';
    head.frame_cnt = counter;
    head.frame_slot = slot;
    head.media = media;
    return head;
}

int LeasePass(UCAST_LIST_S& table, int* end) {
    int live = 0;
    *end = 0;
    for (int i = 0; i < kUcastSlots; ++i) {
        int32_t lease = table.lease[i].load();
        // A refresh between the load and the store wins over the count-down.
        while (lease > 0 && !table.lease[i].compare_exchange_weak(lease, lease - 1)) {
        }
        // lease still holds the value before the count-down: a slot going from 1 to 0 counts in
        // live and end.
        if (lease > 0) {
            ++live;
            *end = i + 1;
        }
    }
    table.live = live;
    return live;
}

int SendStreamFrame(StreamSockets& s, STREAM_PACKET_HEAD_S head, const uint8_t* data, size_t len, bool unicast,
                    const UCAST_LIST_S& table, int end, const char* group, int port) {
    // A frame of 3000 bytes makes 3 packets with 1300, 1300 and 400 bytes of payload; an empty
    // frame makes none and returns 0.
    const size_t count = PacketCount(len);
    uint8_t pkt[kStreamPacketMax];
    head.packet_count = static_cast<uint16_t>(count);
    int sent = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t off = i * kStreamPayloadMax;
        const size_t n = len - off < kStreamPayloadMax ? len - off : kStreamPayloadMax;
        head.packet_index = static_cast<uint16_t>(i);
        std::memcpy(pkt, &head, sizeof head);
        std::memcpy(pkt + sizeof head, data + off, n);
        const long size = static_cast<long>(sizeof head + n);
        if (!unicast) {
            s.group.SendTo(group, static_cast<unsigned>(port), pkt, size);
            ++sent;
            continue;
        }
        for (int k = 0; k < end; ++k) {
            if (table.lease[k].load() <= 0)
                continue;
            // At most one send per packet can block: slot end - 1 uses the group socket, the
            // others the non-blocking one.
            StreamSocket& via = k == end - 1 ? s.group : s.unicast;
            via.SendTo(table.ip[k], static_cast<unsigned>(port), pkt, size);
            ++sent;
        }
    }
    return sent;
}

}  // namespace capnode
