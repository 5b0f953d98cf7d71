// hidsender's variant of the common UDP socket: servers made with a receive
// time-out and a select-style bounded receive, replies without the common
// class's verbose flag, a one-attempt group join, and a drain of the queue.
#pragma once

#include "../../common/udpsocket.h"

namespace hidsender {

class UDPSocket : public ::UDPSocket {
public:
    // Bound to any address on the port. rcv_timeout: SO_RCVTIMEO of 35 ms;
    // noblock: O_NONBLOCK, and RecvFrom waits at most 20 ms; reuse:
    // SO_REUSEADDR. The descriptor or -1.
    int CreateUDPServer(unsigned int port, bool rcv_timeout, bool noblock, bool reuse);
    // With noblock: 0 when nothing came within 20 ms, -1 when the wait
    // failed; otherwise one datagram (its sender kept), its byte count.
    int RecvFrom(void* buf, long size);
    // To the sender of the last datagram (printed with it); -1 before any.
    int EchoTo(const void* msg, long len);
    // One join on the named interface (any for null); 1 joined, 0 not.
    int AddMemberShip(const char* group, const char* ifname);
    // SO_RCVTIMEO of 15 ms; 0.
    int setTimeOut();
    // Drops every datagram waiting now; 0, or 1 when the wait failed.
    int readEmptySocket();
    int fd() const { return socket_; }

    using ::UDPSocket::SendTo;

private:
    bool noblock_ = false;
};

}  // namespace hidsender
