// Plain POSIX socket helpers of the tests: blocking loopback clients and
// reads with time limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace socktest {

// Milliseconds left until the deadline (negative once past).
int ms_left(std::chrono::steady_clock::time_point deadline);

// A TCP client connected to 127.0.0.1:port (-1 on failure).
int tcp_client(int port);
// Sends all bytes; false on error.
bool send_all(int fd, const void* data, size_t len);
// Reads until n bytes arrived or the timeout passed; returns what came.
std::string read_n(int fd, size_t n, int timeout_ms);
// Reads until the peer closes or the timeout passes.
std::string read_until_close(int fd, int timeout_ms);
// True when the socket reports end of stream or an error within the timeout.
bool peer_closed(int fd, int timeout_ms);
// A UDP socket bound to 127.0.0.1 on an ephemeral port; its port is written.
int udp_socket(int& port);
// Number of threads of this process.
int thread_count();
// Fills every free descriptor below the highest open one (the fillers are
// appended) and returns that highest one: with the descriptor limit set to
// it plus n, exactly n more can be opened.
int fill_descriptor_holes(std::vector<int>& fillers);

}  // namespace socktest
