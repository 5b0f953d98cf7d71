/*
 * Runs one TCP client connection over a descriptor that the object owns until a reopen or the
 * destructor closes it. CreateTcpClient must come first: it makes the socket and stores the local
 * address that later reopens bind again. ConnectServer follows, and sending and receiving are
 * refused until it has set bconnect_. Bounded waits use select on a socket switched to
 * non-blocking mode, and the calls that switch it put it back to blocking before they return.
 */
#include "tcpsocketclinet.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Also the least size of the buffer a caller hands to RcvFromServer, which is given no length.
constexpr size_t kRecvSize = 512;

// Waits until fd is readable (or writable); select's result.
int WaitFor(int fd, bool writable, long sec, long usec) {
    // select overwrites the set and, on Linux, the timeout, so both are built anew for each wait.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{};
    tv.tv_sec = sec;
    tv.tv_usec = usec;
    return select(fd + 1, writable ? nullptr : &set, writable ? &set : nullptr, nullptr, &tv);
}

}  // namespace

TcpSocketClinet::TcpSocketClinet()
    : bconnect_(false), socket_(-1), socklen_(sizeof(sockaddr_in)), waittime_(33000), tried_(false) {
    std::memset(&serveraddr_, 0, sizeof serveraddr_);
    std::memset(&localaddr_, 0, sizeof localaddr_);
}

TcpSocketClinet::~TcpSocketClinet() {
    if (socket_ != -1) close(socket_);
}

int TcpSocketClinet::CreateTcpClient(unsigned int port) {
    localaddr_.sin_family = AF_INET;
    localaddr_.sin_port = htons(static_cast<uint16_t>(port));
    localaddr_.sin_addr.s_addr = htonl(INADDR_ANY);
    socket_ = socket(AF_INET, SOCK_STREAM, 0);
    if (socket_ < 0) {
        perror("create socket error");
        return -1;
    }
    // No connect was tried on this descriptor yet, so the first ConnectServer uses it without a
    // reopen.
    tried_ = false;
    if (bind(socket_, reinterpret_cast<sockaddr*>(&localaddr_), static_cast<socklen_t>(socklen_)) < 0) {
        perror("bind ip_addr error");
        return -1;
    }
    return socket_;
}

// Binds a new descriptor to the address CreateTcpClient stored. The old one is closed first, since
// it is bound to the same local port.
bool TcpSocketClinet::Reopen() {
    if (socket_ != -1) close(socket_);
    socket_ = socket(AF_INET, SOCK_STREAM, 0);
    if (socket_ < 0) {
        perror("create socket error");
        return false;
    }
    tried_ = false;
    // The old socket may still hold the local port for a moment.
    const int one = 1;
    setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(socket_, reinterpret_cast<sockaddr*>(&localaddr_), static_cast<socklen_t>(socklen_)) < 0) {
        perror("bind ip_addr error");
        return false;
    }
    return true;
}

int TcpSocketClinet::IsBlockSocket(bool blocking) {
    const int flags = fcntl(socket_, F_GETFL, 0);
    if (flags < 0) {
        perror("fcntl:get socket F_GETFL error");
        return 0;
    }
    // Only the O_NONBLOCK bit changes; the other status flags are written back as read.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(socket_, F_SETFL, wanted) < 0) {
        perror("fcntl:set socket noblock error");
        return 0;
    }
    return 1;
}

int TcpSocketClinet::ConnectServer(const char* ip, unsigned int port) {
    serveraddr_.sin_family = AF_INET;
    serveraddr_.sin_port = htons(static_cast<uint16_t>(port));
    serveraddr_.sin_addr.s_addr = ip ? inet_addr(ip) : INADDR_NONE;
    // Cleared before the early returns, so that a failed reconnect does not leave the former link
    // marked as connected.
    bconnect_ = false;
    if (tried_ && !Reopen()) return 0;
    tried_ = true;

    IsBlockSocket(false);
    errno = 0;
    if (connect(socket_, reinterpret_cast<sockaddr*>(&serveraddr_), static_cast<socklen_t>(socklen_)) == 0) {
        bconnect_ = true;
        IsBlockSocket(true);
        return 1;
    }
    // EINPROGRESS means the handshake is still running and worth waiting for; another errno ends
    // the attempt at once.
    if (errno != EINPROGRESS) {
        perror("connect sv error");
        IsBlockSocket(true);
        return 0;
    }
    const int ret = WaitFor(socket_, true, 1, waittime_);
    if (ret < 0) {
        perror("connect select error");
        IsBlockSocket(true);
        return 0;
    }
    if (ret == 0) {
        perror("ret = 0 connect select timeout");
        IsBlockSocket(true);
        return 0;
    }
    // Writable means the attempt has ended; SO_ERROR tells how. (A server
    // that greets at once makes the socket readable too, and that is a
    // good connection.)
    int err = 0;
    socklen_t len = sizeof err;
    // If getsockopt itself fails, its errno stands in for the result, so one test below covers
    // both.
    if (getsockopt(socket_, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (err != 0) {
        errno = err;
        perror("connect select ret error");
        IsBlockSocket(true);
        return 0;
    }
    bconnect_ = true;
    IsBlockSocket(true);
    return 1;
}

int TcpSocketClinet::SendToServer(const void* buf, int len, bool blocking) {
    if (!bconnect_) {
        printf("not connect server\n");
        return -1;
    }
    if (len <= 0) return 0;
    if (!blocking) IsBlockSocket(false);
    const char* data = static_cast<const char*>(buf);
    size_t sent = 0;
    const size_t total = static_cast<size_t>(len);
    // send may take less than it was offered: when 600 of 1000 bytes went out, the next round
    // starts at data + 600 with 400 left.
    while (sent < total) {
        // MSG_NOSIGNAL: a closed peer gives EPIPE, not a deadly SIGPIPE.
        const ssize_t n = send(socket_, data + sent, total - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Finish the rest once there is room, within the connect bound.
            if (WaitFor(socket_, true, 1, waittime_) <= 0) break;
        } else {
            break;
        }
    }
    // Only a send that moved nothing drops the link. After a partial send bconnect_ stays set and
    // the count is returned, so callers must compare it with len.
    if (sent == 0) {
        perror("send error");
        bconnect_ = false;
        IsBlockSocket(true);
        return -1;
    }
    IsBlockSocket(true);
    return static_cast<int>(sent);
}

int TcpSocketClinet::RcvFromServer(char* buf, bool blocking) {
    if (!bconnect_) {
        printf("not connect server\n");
        return -1;
    }
    ssize_t n;
    if (blocking) {
        n = recv(socket_, buf, kRecvSize, 0);
    } else {
        IsBlockSocket(false);
        const int ret = WaitFor(socket_, false, 0, waittime_);
        if (ret < 0) {
            perror("recv select error");
            IsBlockSocket(true);
            return -1;
        }
        if (ret == 0) {
            perror("recv select timeout");
            IsBlockSocket(true);
            return 0;
        }
        n = recv(socket_, buf, kRecvSize, 0);
        IsBlockSocket(true);
    }
    if (n == 0) {
        // The server closed the connection, on either path.
        printf("disconnect tcp server\n");
        bconnect_ = false;
        return -2;
    }
    // An error of recv passes through here as -1, with bconnect_ still set.
    return static_cast<int>(n);
}
