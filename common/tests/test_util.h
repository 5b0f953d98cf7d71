// Small helpers shared by the common library's tests: capturing what a call
// prints on stdout, and a plain UDP receiver to compare datagrams with.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace commontest {

// Runs fn with a file descriptor (1 or 2) redirected into a pipe and
// returns the bytes written there. The pipe holds 64 KiB, ample for these
// tests.
inline std::string CaptureFd(int target, const std::function<void()>& fn) {
    std::fflush(stdout);
    std::fflush(stderr);
    int fds[2];
    if (pipe(fds) != 0) return "<pipe failed>";
    const int saved = dup(target);
    dup2(fds[1], target);
    close(fds[1]);
    fn();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved, target);
    close(saved);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return out;
}

inline std::string CaptureStdout(const std::function<void()>& fn) { return CaptureFd(1, fn); }
inline std::string CaptureStderr(const std::function<void()>& fn) { return CaptureFd(2, fn); }

// Splits captured console text after each newline (the newline kept).
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// Whole-text match of a simple pattern: '#' stands for one digit, '%' for
// one or more digits, every other character for itself. (std::regex is
// avoided: its headers warn under the sanitizer build.)
inline bool Like(const std::string& text, const std::string& pattern) {
    size_t t = 0;
    for (size_t p = 0; p < pattern.size(); ++p) {
        const char c = pattern[p];
        if (c == '#' || c == '%') {
            if (t >= text.size() || text[t] < '0' || text[t] > '9') return false;
            ++t;
            while (c == '%' && t < text.size() && text[t] >= '0' && text[t] <= '9') ++t;
        } else {
            if (t >= text.size() || text[t] != c) return false;
            ++t;
        }
    }
    return t == text.size();
}

// A UDP socket bound to an address and port that collects datagrams.
class UdpReceiver {
public:
    UdpReceiver(const std::string& ip, unsigned short port) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~UdpReceiver() { close(fd_); }
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    bool bound() const { return bound_; }
    int fd() const { return fd_; }

    // Every datagram already queued (local sends are queued at once).
    std::vector<std::string> Drain() {
        std::vector<std::string> got;
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) >= 0) {
            got.emplace_back(buf, static_cast<size_t>(n));
        }
        return got;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace commontest
