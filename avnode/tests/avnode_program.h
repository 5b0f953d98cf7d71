// For tests: the avnode program (AVNODE_BIN) run in the sandbox in a
// working directory of its own, /tmp/avnode-run, its output to a file there.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "node_test_util.h"

namespace avnodetest {

// avnode started in a working directory of its own, output to a file.
class Program {
public:
    explicit Program(std::vector<std::string> args = {}) {
        mkdir("/tmp/avnode-run", 0755);
        unlink("/tmp/avnode-run/out.log");
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir("/tmp/avnode-run") != 0)
                _exit(127);
            FILE* out = freopen("/tmp/avnode-run/out.log", "w", stdout);
            (void)out;
            dup2(fileno(stdout), 2);
            std::vector<char*> argv{const_cast<char*>(AVNODE_BIN)};
            for (auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(AVNODE_BIN, argv.data());
            _exit(127);
        }
    }
    ~Program() {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Waits until the program feeds the watchdog (the sandbox has none: its
    // console line tells that every thread has been started).
    bool WaitUp(int ms = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (avtest::ReadFile("/tmp/avnode-run/out.log").find("open watchdog failed.") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // Sends the signal; the exit status, -1 when it did not end in time.
    int Stop(int sig, int ms = 15000) {
        kill(pid_, sig);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                done_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    std::string Output() const { return avtest::ReadFile("/tmp/avnode-run/out.log"); }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool done_ = false;
};

}  // namespace avnodetest
