/*
 * Turns the callbacks of a network service into a list of events that a test can wait on and
 * inspect. The handlers built here append to the recorder on whatever thread the service calls
 * them, while the test thread blocks in wait or takes copies of the list. One mutex guards that
 * list.
 */
#include "net_helpers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace nettest {

void recorder::add(const std::string& kind, uint64_t id, const std::string& data, unsigned size,
                   bool network_thread) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    events_.push_back(event{kind, id, data, size, network_thread});
    cv_.notify_all();
}

bool recorder::wait(const std::function<bool(const std::vector<event>&)>& pred, int timeout_ms) {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    // The predicate runs with the mutex held and may itself call count or of, which lock it again,
    // so the mutex has to be recursive. It is tested before the first sleep, so an event already
    // recorded is not missed.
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

// Members are destroyed after this body, so a handler called during destroy still finds the
// recorder.
service_fixture::~service_fixture() { svc->destroy(); }

asio_service::tcp_handle service_fixture::tcp_handle() {
    asio_service::tcp_handle h;
    // The handlers keep raw pointers, so the fixture must outlive them.
    recorder* r = &rec;
    asio_service::asio_service* s = svc;
    // Evaluated inside each callback: false when a handler runs on the caller's thread, as with
    // tcp_stop.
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
    // The UDP handlers do not check the thread: network_thread stays at its default, true.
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
