/*
 * Runs one TCP connection for an owner thread whose timed waits all go through a single poll on
 * the socket and a wake-up socket pair. abort() from another thread sets a flag, writes to the
 * pair and shuts the socket down; flag and bytes stay until rearm(), so a connect made in between
 * fails as well. On top of that, do_read() moves received bytes through a fixed buffer to the
 * handler.
 */
#include "tiny_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lsi_log.h"

namespace {
void sock_init() {
    // A send on a connection the server closed must fail, not end the process.
    static const bool done = [] {
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

const char kWakeText[] = "(exit)\n";
}  // namespace

simple_tcp::simple_tcp() {
    sock_init();
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_wake) != 0) {
        std::printf("socketpair error: %s\n", std::strerror(errno));
        m_wake[0] = m_wake[1] = -1;
    } else {
        // Neither end may block: rearm() reads until the pair is empty, and abort() writes while
        // it holds m_lock.
        fcntl(m_wake[0], F_SETFL, O_NONBLOCK);
        fcntl(m_wake[1], F_SETFL, O_NONBLOCK);
    }
}

simple_tcp::~simple_tcp() {
    clear();
    for (int& fd : m_wake) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

int simple_tcp::wait_for(int fd, short events, int timeout_ms) {
    pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {fd, events, 0}};
    // Without a descriptor only the wake-up end is polled, which makes pause() a sleep that
    // abort() can end.
    int n = fd >= 0 ? 2 : 1;
    if (m_wake[0] < 0) return -1;
    for (;;) {
        int r = poll(fds, static_cast<nfds_t>(n), timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) return 0;
        // The wake-up wins over a ready socket. Its bytes are left in the pair, so the following
        // waits fail too until rearm() reads them.
        if (fds[0].revents) return -1;
        return 1;
    }
}

bool simple_tcp::pause(int ms) { return wait_for(-1, 0, ms) != 0; }

int simple_tcp::connect(const char* host, int port) {
    in_addr addr{};
    if (!host || inet_pton(AF_INET, host, &addr) != 1) return 0;
    clear();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return 0;
    // Set before connecting, because TCP agrees on the window scale in the handshake.
    int rcvbuf = kRecvBufferBytes;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) {
        perror("setsockopt():SO_RCVBUF");
        close(fd);
        return 0;
    }
    {
        // The flag test and the storing of the descriptor share one lock: an abort() either came
        // earlier and is seen here, or comes later and finds m_fd to shut down.
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_aborted) {
            close(fd);
            return 0;
        }
        m_fd = fd;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr = addr;
    int err = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            int r = wait_for(fd, POLLOUT, kConnectTimeoutMs);
            if (r == 1) {
                // POLLOUT also reports a failed attempt; SO_ERROR tells the two apart and leaves
                // err at 0 on success.
                socklen_t len = sizeof err;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            } else {
                err = r == 0 ? ETIMEDOUT : ECANCELED;
                if (r == 0) LSI_SESSION_LOG("connect %s:%d timed out\n", host, port);
            }
        }
    }
    if (err != 0) {
        if (err == ECONNREFUSED) pause(kRefusedPauseMs);
        clear();
        return 0;
    }
    // Blocking from here on: sends complete whole; reads wait in readable().
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return 1;
}

int simple_tcp::readable(int sec, int usec) {
    if (m_fd < 0 || m_wake[0] < 0) return 0;
    // Whole milliseconds: 0 s and 500000 us give 500, and less than 1000 us gives 0, a poll that
    // does not wait.
    int r = wait_for(m_fd, POLLIN, sec * 1000 + usec / 1000);
    if (r < 0) {
        std::printf("rtspclient select exit\n");
        return 0;
    }
    return r;
}

int simple_tcp::recv_some(void* buf, int& size) {
    if (m_fd < 0) return 0;
    ssize_t n;
    do {
        n = recv(m_fd, buf, static_cast<size_t>(size), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;
    size = static_cast<int>(n);
    return 1;
}

int simple_tcp::try_recv(void* buf, int& size) {
    if (m_fd < 0) return 0;
    ssize_t n;
    do {
        n = recv(m_fd, buf, static_cast<size_t>(size), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // Tested before the general failure below, so that "nothing yet" (-1) stays distinct from a
    // close or an error (0).
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
    if (n <= 0) return 0;
    size = static_cast<int>(n);
    return 1;
}

int simple_tcp::send(const void* data, int len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        if (m_fd < 0) return 0;
        ssize_t n = ::send(m_fd, p, static_cast<size_t>(len), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        p += n;
        len -= static_cast<int>(n);
    }
    return 1;
}

void simple_tcp::clear() {
    // Closing and resetting under the lock keep abort() from shutting down a descriptor number
    // that has been closed and given out again.
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_fd >= 0) {
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_fd = -1;
    }
}

void simple_tcp::adopt(int fd) {
    // Must come before the lock is taken: clear() locks m_lock itself, and a std::mutex cannot be
    // locked twice by one thread.
    clear();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::lock_guard<std::mutex> lock(m_lock);
    m_fd = fd;
}

void simple_tcp::abort() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_aborted = true;
    if (m_wake[1] >= 0) {
        // The result does not matter: when the pair is too full to write, unread bytes are in it
        // and wake the owner anyway.
        ssize_t n = write(m_wake[1], kWakeText, sizeof kWakeText - 1);
        (void)n;
    }
    // Only shut down, not closed: the owner thread may be inside a call on this descriptor, and
    // closing is left to its clear().
    if (m_fd >= 0) shutdown(m_fd, SHUT_RDWR);
}

void simple_tcp::rearm() {
    std::lock_guard<std::mutex> lock(m_lock);
    char sink[64];
    if (m_wake[0] >= 0) {
        while (read(m_wake[0], sink, sizeof sink) > 0) {
        }
    }
    m_aborted = false;
}

int tiny_tcp::create_conn(const char* host, const char* port, tiny_tcp_handler_i* handler) {
    m_handler = handler;
    return m_tcp.connect(host, std::atoi(port)) ? 0 : -1;
}

void tiny_tcp::adopt_conn(int fd, tiny_tcp_handler_i* handler) {
    m_handler = handler;
    m_tcp.adopt(fd);
}

int tiny_tcp::free_conn() {
    m_tcp.clear();
    return 0;
}

int tiny_tcp::send(const char* data, int len) { return m_tcp.send(data, len) ? len : -1; }

int tiny_tcp::do_read() {
    // While the stream flows the bytes are waiting already: a wait for them
    // would only cost a system call. The wait comes when none are there.
    int size = kReadBytes;
    int r = m_tcp.try_recv(m_buf, size);
    if (r < 0) {
        if (m_tcp.readable(0, 500000) != 1) return -1;
        size = kReadBytes;
        r = m_tcp.recv_some(m_buf, size);
    }
    if (r != 1) return -1;
    return m_handler ? m_handler->on_mb(m_buf, size) : 0;
}
