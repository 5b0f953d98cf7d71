// hidbridge's variant of the common UDP socket: servers whose receives wait
// a configured number of whole seconds, replies to the last sender, a
// one-attempt group join and a drain of waiting datagrams.
#pragma once

#include <sys/select.h>
#include <sys/time.h>

#include "../../common/udpsocket.h"

namespace hidbridge {

class UDPSocket : public ::UDPSocket {
public:
    // Bound to any address on the port, blocking; with use_timeout every
    // receive waits at most `seconds`.
    int CreateUDPServer(unsigned int port, int seconds, bool use_timeout, bool reuse);
    int CreateUDPClient(const char* ip, unsigned int port, bool noblock, bool bconnect);
    // With a time-out: 0 when nothing came in time ("rcv timeout-->..."),
    // -1 when the wait failed; else one datagram, its byte count.
    int RecvFrom(void* buf, long size);
    int EchoTo(const void* msg, long len);
    int AddMemberShip(const char* group, const char* ifname, bool reuse);
    // Drops what waits (100 ms for the whole drain); false for a socket
    // without time-out.
    bool delRcvBuff();
    int fd() const { return socket_; }

    using ::UDPSocket::SendTo;

private:
    bool noblock_ = false;
    fd_set rdFd_{};
    int maxFd_ = 0;
    timeval timeout_{0, 0};
    int t_out_s_ = 0;
};

}  // namespace hidbridge
