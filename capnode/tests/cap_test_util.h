// Helpers of capnode's tests: the file, board-tool and UDP helpers of
// avnode's tests, the console output of the code under test, a multicast
// receiver on the sandbox's eth0 and the reassembly of stream packets.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "node_test_util.h"
#include "singleton.h"
#include "slow_machine.h"
#include "software_config.h"
#include "stream_packet.h"

namespace captest {

using avtest::BoardToolCalls;
using avtest::Contains;
using avtest::ReadFile;
using avtest::UdpPeer;
using avtest::WriteFile;

// Standard output of this process into a file while the object lives.
class StdoutCapture {
public:
    StdoutCapture() {
        fflush(stdout);
        saved_ = dup(1);
        std::snprintf(path_, sizeof path_, "/tmp/stdout.%d.XXXXXX", getpid());
        fd_ = mkstemp(path_);
        dup2(fd_, 1);
    }
    ~StdoutCapture() {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        close(fd_);
        unlink(path_);
    }
    // Everything printed so far.
    std::string Text() {
        fflush(stdout);
        return ReadFile(path_);
    }
    // Waits until the text holds `part`.
    bool WaitFor(const std::string& part, int timeout_ms = 5000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            if (Contains(Text(), part))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return Contains(Text(), part);
    }

private:
    int saved_ = -1;
    int fd_ = -1;
    char path_[64];
};

// A UDP receiver on a port (of one address, or of any), joined to a
// multicast group when one is given.
class UdpReceiver {
public:
    explicit UdpReceiver(int port, const std::string& group = "", const std::string& bind_ip = "") {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const int big = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = bind_ip.empty() ? htonl(INADDR_ANY) : inet_addr(bind_ip.c_str());
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (!group.empty()) {
            ip_mreq m{};
            m.imr_multiaddr.s_addr = inet_addr(group.c_str());
            m.imr_interface.s_addr = inet_addr("10.77.0.2");
            setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
        }
    }
    ~UdpReceiver() { close(fd_); }
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    // The next datagram and its sender, or false after the timeout.
    bool Receive(std::string& out, int timeout_ms = 5000, std::string* from = nullptr) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        std::vector<char> buf(1 << 17);
        sockaddr_in src{};
        socklen_t len = sizeof src;
        const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&src), &len);
        if (n < 0)
            return false;
        out.assign(buf.data(), static_cast<size_t>(n));
        if (from) {
            char ip[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &src.sin_addr, ip, sizeof ip);
            *from = ip;
        }
        return true;
    }
    // How many datagrams arrive within the time.
    int CountFor(int ms) {
        int n = 0;
        std::string d;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  until - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || !Receive(d, static_cast<int>(left)))
                break;
            ++n;
        }
        return n;
    }

private:
    int fd_ = -1;
};

// One frame reassembled from stream packets.
struct StreamFrame {
    STREAM_PACKET_HEAD_S head;  // of its first packet
    std::string data;
};

// Reassembles the frames of stream packets (frames whose packets all
// arrived in order, from index 0 to count - 1).
class StreamAssembler {
public:
    // A packet; true when it completed a frame (then `out` holds it).
    bool Add(const std::string& pkt, StreamFrame* out) {
        if (pkt.size() < sizeof(STREAM_PACKET_HEAD_S))
            return false;
        STREAM_PACKET_HEAD_S h;
        std::memcpy(&h, pkt.data(), sizeof h);
        if (h.magic[0] != 'Q' || h.magic[1] != 'Z')
            return false;
        if (h.packet_index == 0) {
            cur_ = StreamFrame{h, std::string()};
            next_ = 0;
        }
        if (h.packet_index != next_ || h.frame_cnt != cur_.head.frame_cnt)
            return false;
        cur_.data.append(pkt, sizeof h, std::string::npos);
        ++next_;
        if (next_ == h.packet_count) {
            *out = cur_;
            next_ = -1;
            return true;
        }
        return false;
    }

private:
    StreamFrame cur_{};
    int next_ = -1;
};

// Runs a shell command; its standard output.
inline std::string Shell(const std::string& cmd) {
    return avtest::CommandOutput(cmd);
}

// Waits until the predicate holds (the bound grows on a slow machine).
inline bool WaitUntil(const std::function<bool()>& pred, int timeout_ms = 5000) {
    return nodetest::WaitFor(pred, timeout_ms);
}

// The settings as a program starting on the board (hw_info_) has them
// before it reads its files: the board's defaults. Reading keeps the value
// of a key its file lacks, so the process-wide settings would keep what a
// case before set.
inline void DefaultSettings() {
    capnode::SoftwareConfig fresh;
    auto cfg = Singleton<capnode::SoftwareConfig>::getInstance();
    for (int id = 0; id < capnode::SoftwareConfig::kConfigNum; ++id) {
        const std::string value = fresh.GetConfig(id);
        if (cfg->GetConfig(id) != value) {
            EXPECT_EQ(cfg->SetConfig(id, value), 1) << fresh.KeyText(id) << value;
        }
    }
}

}  // namespace captest
