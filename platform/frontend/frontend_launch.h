// For tests: starts the control front-end program in a directory (its
// queue key is that directory's) and waits until its ports are bound.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace frontendtest {

// True when a UDP socket of this network namespace is bound to the port.
inline bool UdpPortBound(int port) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ":%04X", port);
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;  // "0:" "00000000:A112"
        if (local.size() > 5 && local.compare(local.size() - 5, 5, suffix) == 0) return true;
    }
    return false;
}

class Frontend {
public:
    explicit Frontend(const std::string& dir = ".") {
        std::string bin = FRONTEND_BIN;
        char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>("-C"),
                        const_cast<char*>(dir.c_str()), nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) pid_ = -1;
        // A generous bound: on a busy machine the start alone may take seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            if (UdpPortBound(41234) && UdpPortBound(12345)) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Frontend() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st;
            waitpid(pid_, &st, 0);
        }
    }
    Frontend(const Frontend&) = delete;
    Frontend& operator=(const Frontend&) = delete;

    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace frontendtest
