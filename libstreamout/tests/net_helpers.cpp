#include "net_helpers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace nettest {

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

static int ms_left(std::chrono::steady_clock::time_point deadline) {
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
    port = ntohs(sa.sin_port);
    return fd;
}

int thread_count() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}

void recorder::add(const std::string& kind, uint64_t id, const std::string& data, unsigned size,
                   bool network_thread) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    events_.push_back(event{kind, id, data, size, network_thread});
    cv_.notify_all();
}

bool recorder::wait(const std::function<bool(const std::vector<event>&)>& pred, int timeout_ms) {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pred(events_); });
}

size_t recorder::count(const std::string& kind) { return of(kind).size(); }

std::vector<recorder::event> recorder::of(const std::string& kind) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<event> out;
    for (const event& e : events_)
        if (e.kind == kind) out.push_back(e);
    return out;
}

std::vector<recorder::event> recorder::all() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return events_;
}

service_fixture::service_fixture() : svc(asio_service::create()) {}

service_fixture::~service_fixture() { svc->destroy(); }

asio_service::tcp_handle service_fixture::tcp_handle() {
    asio_service::tcp_handle h;
    recorder* r = &rec;
    asio_service::asio_service* s = svc;
    auto on_net = [s]() { return s->get_io_service().get_executor().running_in_this_thread(); };
    h.accept_handler = [r, on_net](uint64_t id, const std::string& name) {
        r->add("accept", id, name, 0, on_net());
    };
    h.connect_handler = [r, on_net](const std::string& host, const std::string& port, uint64_t id,
                                    void*) { r->add("connect", id, host + ":" + port, 0, on_net()); };
    h.recv_handler = [r, on_net](uint64_t id, axis::shared_buffer& b) {
        r->add("recv", id, std::string(reinterpret_cast<char*>(b.raw_data()), b.size()), b.size(),
               on_net());
    };
    h.send_handler = [r, on_net](uint64_t id, axis::shared_buffer&, unsigned size) {
        r->add("send", id, "", size, on_net());
    };
    h.close_handler = [r, on_net](uint64_t id) { r->add("close", id, "", 0, on_net()); };
    return h;
}

asio_service::udp_handle service_fixture::udp_handle() {
    asio_service::udp_handle h;
    recorder* r = &rec;
    h.accept_handler = [r](uint64_t id, const std::string& kind) { r->add("uaccept", id, kind); };
    h.recv_handler = [r](uint64_t id, axis::shared_buffer& b) {
        r->add("urecv", id, std::string(reinterpret_cast<char*>(b.raw_data()), b.size()),
               b.size());
    };
    h.close_handler = [r](uint64_t id) { r->add("uclose", id); };
    h.resolve_handler = [r](const std::string& host, const std::string& port, uint64_t id,
                            void*) { r->add("resolve", id, host + ":" + port); };
    return h;
}

}  // namespace nettest
