/*
 * Adds a bounded wait to the common UDP socket. CreateUDPServer with a time-out sets noblock_, and
 * that flag decides whether RecvFrom waits for data first or goes straight to the common receive,
 * and whether delRcvBuff drains at all. EchoTo answers the last recorded sender, so a receive has
 * to come before it.
 */
#include "udpsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "kvm_shared.h"
#include "outside_log.h"

namespace hidbridge {

int UDPSocket::CreateUDPServer(unsigned int port, int seconds, bool use_timeout, bool reuse) {
    socket_ = kvmio::OpenUdpServer(port, reuse, &serveraddr_);
    if (socket_ < 0)
        return -1;
    if (use_timeout) {
        noblock_ = true;
        timeout_ = {seconds, 0};
        // Kept apart from timeout_, because RecvFrom overwrites timeout_ with the time that was
        // left; the seconds for the next wait are loaded from here.
        t_out_s_ = seconds;
        printf("set timeout -->%lds,%ldus\n", static_cast<long>(seconds), 0L);
    } else {
        noblock_ = false;
    }
    return kvmio::BindUdpServer(socket_, &serveraddr_) ? socket_ : -1;
}

int UDPSocket::CreateUDPClient(const char* ip, unsigned int port, bool noblock, bool bconnect) {
    serveraddr_.sin_family = AF_INET;
    serveraddr_.sin_port = htons(static_cast<uint16_t>(port));
    // Without an address the stored one stays as it is; only the port is set.
    if (ip)
        serveraddr_.sin_addr.s_addr = inet_addr(ip);
    socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        perror("can't create socket file");
        return -1;
    }
    if (bconnect) {
        // Connecting a UDP socket sends nothing; it fixes the peer and limits receives to
        // datagrams from it.
        if (connect(socket_, reinterpret_cast<sockaddr*>(&serveraddr_), sizeof serveraddr_) < 0) {
            perror("connect error");
            return -1;
        }
        bconnect_ = true;
    }
    if (noblock)
        setnonblocking();
    return socket_;
}

int UDPSocket::RecvFrom(void* buf, long size) {
    if (!noblock_)
        return ::UDPSocket::RecvFrom(buf, size);
    FD_ZERO(&rdFd_);
    maxFd_ = socket_ + 1 > maxFd_ + 1 ? socket_ + 1 : maxFd_ + 1;
    timeout_.tv_sec = t_out_s_;
    long left = 0;
    const int w = kvmio::WaitReadable(socket_, static_cast<long>(timeout_.tv_sec) * 1000000 + timeout_.tv_usec, &left);
    timeout_.tv_sec = left / 1000000;
    timeout_.tv_usec = left % 1000000;
    int r;
    if (w == 0) {
        printf("rcv timeout-->%lds:%ldus\n", static_cast<long>(timeout_.tv_sec), static_cast<long>(timeout_.tv_usec));
        r = 0;
    } else if (w < 0) {
        perror("select rcvfrom timeout");
        r = -1;
    } else {
        r = ::UDPSocket::RecvFrom(buf, size);
    }
    FD_ZERO(&rdFd_);
    maxFd_ = 0;
    return r;
}

int UDPSocket::EchoTo(const void* msg, long len) {
    // A zero address means that no sender is recorded yet, so there is nobody to answer.
    if (clientaddr_.sin_addr.s_addr == 0)
        return -1;
    return static_cast<int>(sendto(socket_, msg, static_cast<size_t>(len), 0,
                                   reinterpret_cast<const sockaddr*>(&clientaddr_), sizeof clientaddr_));
}

int UDPSocket::AddMemberShip(const char* group, const char* ifname, bool reuse) {
    return kvmio::JoinGroupOnce(socket_, group, ifname, reuse, &multicastreq_);
}

bool UDPSocket::delRcvBuff() {
    if (!noblock_)
        return false;
    // Microseconds for the whole drain: each wait gets what the one before left over, so a steady
    // sender cannot keep the loop going for ever.
    long left = 100000;
    for (;;) {
        const int w = kvmio::WaitReadable(socket_, left, &left);
        if (w < 0)
            break;
        if (w == 0) {
            FD_ZERO(&rdFd_);
            maxFd_ = 0;
            timeout_ = {10, 0};
            printf("timeout rcvbuff del ok\n");
            return true;
        }
        char buf[129] = {};
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        // MSG_DONTWAIT keeps the drain from blocking should the datagram be gone despite the
        // readable report. At most 128 of the 129 bytes are filled, so the text stays terminated;
        // the rest of a longer datagram is dropped.
        if (recvfrom(socket_, buf, 128, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len) < 0)
            break;
        kvmio::LineFrom(kvmio::AddressText(&from), "del buff-->%s", EscapeOutside(buf).c_str());
    }
    return true;
}

}  // namespace hidbridge
