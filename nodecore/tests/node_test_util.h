// Helpers of the node programs' tests (avnode's and capnode's): files under
// the sandbox's /data, the board tools' recording log, and the log lines the
// code under test writes (the logger's UDP log-server output, received on a
// local socket), and the names of a running program's threads.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "elog.h"

namespace avtest {

// The threads of a running process by id, with their names
// (/proc/<pid>/task/<tid>/comm).
inline std::map<int, std::string> ThreadNames(int pid) {
    std::map<int, std::string> names;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream in(dir + "/" + e->d_name + "/comm");
            std::string name;
            std::getline(in, name);
            names[std::stoi(e->d_name)] = name;
        }
        closedir(d);
    }
    return names;
}

// What is wrong with the names of a program's threads, one line each: a
// thread besides the first that still carries the program's name, or a
// name that two threads share (threads of one kind carry an index). Empty
// when every thread has a name of its own.
inline std::string ThreadNameFaults(int pid, const std::string& program) {
    std::string faults;
    std::map<std::string, int> seen;
    for (const auto& [tid, name] : ThreadNames(pid)) {
        if (tid != pid && program.compare(0, 15, name) == 0)
            faults += "thread " + std::to_string(tid) + " has no name of its own\n";
        if (++seen[name] == 2)
            faults += "two threads are named \"" + name + "\"\n";
    }
    return faults;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Runs a shell command; its standard output ("" when it could not run).
inline std::string CommandOutput(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The commands the recording board tools were called with, one per line.
inline std::string BoardToolCalls() {
    const char* log = std::getenv("NODE_SANDBOX_FAKE_LOG");
    return ReadFile(log ? log : "/tmp/board-tools.log");
}

// A UDP socket on an address (127.0.0.1 by default) with a system-chosen port.
class UdpPeer {
public:
    explicit UdpPeer(const std::string& ip = "127.0.0.1") {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~UdpPeer() { close(fd_); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    int port() const { return port_; }

    bool SendTo(const std::string& ip, int port, const std::string& data) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
        return sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(data.size());
    }

    // The next datagram, or false after the timeout.
    bool Receive(std::string& out, int timeout_ms = 5000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return false;
        out.assign(buf, static_cast<size_t>(n));
        return true;
    }

    // Every datagram already queued.
    std::vector<std::string> Drain() {
        std::vector<std::string> got;
        std::string one;
        while (Receive(one, 0)) got.push_back(one);
        return got;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Starts the logger at verbose level and points its log-server output at a
// local socket, so that a test sees every line as one datagram.
class LogCapture {
public:
    LogCapture() {
        EasyloggerInit(5);
        elog_set_text_color_enabled(false);
        elog_set_logserver_ip("127.0.0.1", static_cast<unsigned>(peer_.port()));
        peer_.Drain();
    }
    ~LogCapture() { elog_set_logserver_ip(nullptr, 0); }

    // All lines logged since the last call, joined.
    std::string Take() {
        std::string all;
        for (const std::string& line : peer_.Drain()) all += line;
        return all;
    }

private:
    UdpPeer peer_;
};

}  // namespace avtest
