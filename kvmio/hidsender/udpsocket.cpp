/*
 * Adds bounded waiting to the common UDP socket. CreateUDPServer comes first, as it sets the
 * descriptor and the mode that RecvFrom follows; EchoTo then answers the sender kept in
 * clientaddr_ by a receive.
 */
#include "udpsocket.h"

#include <arpa/inet.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "kvm_shared.h"

namespace hidsender {

int UDPSocket::CreateUDPServer(unsigned int port, bool rcv_timeout, bool noblock, bool reuse) {
    socket_ = kvmio::OpenUdpServer(port, reuse, &serveraddr_);
    if (socket_ < 0)
        return -1;
    if (noblock) {
        setnonblocking();
        noblock_ = true;
    }
    if (rcv_timeout) {
        timeval tv{0, 35000};
        // A failure here is only printed; the server is still bound, but without this time-out.
        if (setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0)
            perror("setsockopt error\n");
    }
    return kvmio::BindUdpServer(socket_, &serveraddr_) ? socket_ : -1;
}

int UDPSocket::RecvFrom(void* buf, long size) {
    // Without noblock the call goes straight to the common receive, limited only by a time-out set
    // on the socket.
    if (noblock_) {
        const int w = kvmio::WaitReadable(socket_, 20000);
        if (w == 0)
            return 0;
        if (w < 0) {
            perror("select rcvfrom timeout");
            return -1;
        }
    }
    return ::UDPSocket::RecvFrom(buf, size);
}

int UDPSocket::EchoTo(const void* msg, long len) {
    // Address 0 means that no sender is known yet.
    if (clientaddr_.sin_addr.s_addr == 0)
        return -1;
    kvmio::Line("Receive client (%s:%u) on socket: %d  \nmessage:%.*s", kvmio::AddressText(&clientaddr_).c_str(),
                static_cast<unsigned>(ntohs(clientaddr_.sin_port)), socket_, len > 0 ? static_cast<int>(len) : 0,
                static_cast<const char*>(msg));
    return static_cast<int>(sendto(socket_, msg, static_cast<size_t>(len), 0,
                                   reinterpret_cast<const sockaddr*>(&clientaddr_), sizeof clientaddr_));
}

int UDPSocket::AddMemberShip(const char* group, const char* ifname) {
    return kvmio::JoinGroupOnce(socket_, group, ifname, false, &multicastreq_);
}

// Sets the same option as CreateUDPServer's rcv_timeout, so the later call decides the time-out.
int UDPSocket::setTimeOut() {
    timeval tv{0, 15000};
    if (setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0)
        perror("setsockopt error\n");
    return 0;
}

int UDPSocket::readEmptySocket() {
    for (;;) {
        const int w = kvmio::WaitReadable(socket_, 0);
        if (w < 0)
            return 1;
        if (w == 0) {
            printf("socket read emput\n");
            return 0;
        }
        char scrap[256];
        // One recv takes a whole datagram, even one longer than 256 bytes, because the rest of it
        // is discarded. MSG_DONTWAIT keeps the call from blocking if the datagram is gone after
        // the wait reported it.
        if (recv(socket_, scrap, sizeof scrap, MSG_DONTWAIT) < 0)
            return 1;
    }
}

}  // namespace hidsender
