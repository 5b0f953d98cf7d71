// Helpers of the tests that use real sockets on loopback: plain blocking
// clients, a thread-safe recorder of callbacks, and the thread count.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "asio_service.h"
#include "sock_helpers.h"

namespace nettest {

using namespace socktest;

// Records events from any thread and lets the test wait for them.
class recorder {
public:
    struct event {
        std::string kind;
        uint64_t id;
        std::string data;
        unsigned size;
        bool network_thread;
    };
    void add(const std::string& kind, uint64_t id, const std::string& data = "",
             unsigned size = 0, bool network_thread = true);
    // Waits until pred(events) holds; false on time-out.
    bool wait(const std::function<bool(const std::vector<event>&)>& pred, int timeout_ms = 5000);
    size_t count(const std::string& kind);
    std::vector<event> of(const std::string& kind);
    std::vector<event> all();

private:
    std::recursive_mutex mutex_;
    std::condition_variable_any cv_;
    std::vector<event> events_;
};

// A service wired to a recorder, destroyed at scope end.
struct service_fixture {
    service_fixture();
    ~service_fixture();
    asio_service::tcp_handle tcp_handle();
    asio_service::udp_handle udp_handle();

    asio_service::asio_service* svc;
    recorder rec;
};

}  // namespace nettest
