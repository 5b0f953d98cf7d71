/*
 * Gives the tests blocking TCP and UDP sockets on loopback, plus counts of this process's
 * descriptors and threads. The timed readers fix one deadline on entry and wait for each piece
 * only as long as is left of it, so a peer that trickles bytes cannot stretch the call. Timeout,
 * end of stream and error all end a read alike, with whatever had arrived by then. Sockets handed
 * out belong to the caller, who closes them.
 */
#include "sock_helpers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace socktest {

int tcp_client(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// send() may take only part of the data, so the rest is offered again. MSG_NOSIGNAL turns writing
// to a closed peer into a false result instead of a SIGPIPE that would end the test process.
bool send_all(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Fractions are cut off, so less than a millisecond left counts as 0. Callers stop at 0 or below,
// since poll() would take a negative timeout as no limit.
int ms_left(std::chrono::steady_clock::time_point deadline) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now())
                                .count());
}

static bool wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

std::string read_n(int fd, size_t n, int timeout_ms) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    while (out.size() < n) {
        int left = ms_left(deadline);
        if (left <= 0 || !wait_readable(fd, left)) break;
        // Never asks for more than is still missing: bytes beyond n stay in the socket for the
        // next call.
        size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
        ssize_t r = recv(fd, buf, want, 0);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

std::string read_until_close(int fd, int timeout_ms) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    for (;;) {
        int left = ms_left(deadline);
        if (left <= 0 || !wait_readable(fd, left)) break;
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

bool peer_closed(int fd, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    for (;;) {
        int left = ms_left(deadline);
        if (left <= 0 || !wait_readable(fd, left)) return false;
        // Pending data is read and thrown away, as the end of stream only shows behind it.
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return true;
    }
}

int udp_socket(int& port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    // Binding to port 0 let the kernel choose; getsockname() tells which port it took.
    port = ntohs(sa.sin_port);
    return fd;
}

int fill_descriptor_holes(std::vector<int>& fillers) {
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1) highest = fd;
    for (;;) {
        // dup() returns the lowest free number. With 0, 1, 2 and 5 open it yields 3 and 4, which
        // are kept, then 6, which is above the highest and closed again.
        int d = dup(0);
        if (d < 0) break;
        if (d > highest) {
            close(d);
            break;
        }
        fillers.push_back(d);
    }
    return highest;
}

int thread_count() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        // Each thread has an entry named by its id; "." and ".." are skipped.
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}

}  // namespace socktest
