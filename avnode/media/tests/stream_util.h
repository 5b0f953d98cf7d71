// Peers of the media-pipeline tests: a multicast receiver joined on eth0,
// the reassembly of stream packets and JPEG packets into frames and
// pictures, and outside programs (ffprobe) with their output.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "node_test_util.h"
#include "stream_packet.h"

namespace avtest {

typedef std::vector<uint8_t> Bytes;

// A UDP receiver on a port, joined to a multicast group on eth0 when a
// group is given.
class McastReceiver {
public:
    McastReceiver(const std::string& group, unsigned port) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        int rcv = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (!group.empty()) {
            ip_mreq m{};
            inet_pton(AF_INET, group.c_str(), &m.imr_multiaddr);
            const char* eth0 = getenv("NODE_SANDBOX_ETH0");
            inet_pton(AF_INET, eth0 ? eth0 : "10.77.0.2", &m.imr_interface);
            joined_ = setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
        }
    }
    ~McastReceiver() { close(fd_); }
    McastReceiver(const McastReceiver&) = delete;
    McastReceiver& operator=(const McastReceiver&) = delete;

    bool joined() const { return joined_; }
    int fd() const { return fd_; }

    // One datagram, or false after the time-out.
    bool Receive(Bytes& out, int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        uint8_t buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            return false;
        from_ = from;
        out.assign(buf, buf + n);
        return true;
    }

    // Every datagram that comes within ms (or until max datagrams).
    std::vector<Bytes> Collect(int ms, size_t max = 1000000) {
        std::vector<Bytes> got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        Bytes one;
        while (got.size() < max) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !Receive(one, static_cast<int>(left)))
                break;
            got.push_back(one);
        }
        return got;
    }

    sockaddr_in LastSender() const { return from_; }

private:
    int fd_ = -1;
    bool joined_ = false;
    sockaddr_in from_{};
};

inline uint16_t Le16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
inline uint32_t Le32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// One frame reassembled from stream packets, with its first header.
struct StreamFrame {
    Bytes header;  // 16 bytes of the first packet
    Bytes data;
};

// Frames whose packets all came, in order; packets of a frame must come
// in index order behind each other (as the senders send them). Broken
// frames are counted.
inline std::vector<StreamFrame> Reassemble(const std::vector<Bytes>& packets, int* broken = nullptr) {
    std::vector<StreamFrame> frames;
    StreamFrame cur;
    int expect = 0, count = 0, bad = 0;
    for (const Bytes& p : packets) {
        if (p.size() < 16 || p[0] != 'Q' || p[1] != 'Z') {
            ++bad;
            continue;
        }
        const int n = Le16(p, 3), index = Le16(p, 5);
        if (index == 0) {
            if (expect != 0)
                ++bad;
            cur = StreamFrame{Bytes(p.begin(), p.begin() + 16), {}};
            count = n;
            expect = 0;
        } else if (index != expect || n != count) {
            ++bad;
            expect = 0;
            continue;
        }
        cur.data.insert(cur.data.end(), p.begin() + 16, p.end());
        expect = index + 1;
        if (expect == count) {
            frames.push_back(cur);
            expect = 0;
        }
    }
    if (broken)
        *broken = bad;
    return frames;
}

// Pictures reassembled from JPEG packets ({count, index} + up to 1200 bytes).
inline std::vector<Bytes> ReassembleJpeg(const std::vector<Bytes>& packets) {
    std::vector<Bytes> pictures;
    Bytes cur;
    uint32_t expect = 0;
    for (const Bytes& p : packets) {
        if (p.size() < 8)
            continue;
        const uint32_t n = Le32(p, 0), index = Le32(p, 4);
        if (index == 0)
            cur.clear();
        else if (index != expect)
            continue;
        cur.insert(cur.end(), p.begin() + 8, p.end());
        expect = index + 1;
        if (expect == n) {
            pictures.push_back(cur);
            expect = 0;
        }
    }
    return pictures;
}

inline void WriteBytes(const std::string& path, const Bytes& b) {
    FILE* fp = fopen(path.c_str(), "wb");
    if (!fp)
        return;
    fwrite(b.data(), 1, b.size(), fp);
    fclose(fp);
}

// Runs a shell command; its standard output (stderr joined), "" when it
// could not run.
inline std::string Run(const std::string& cmd) {
    return CommandOutput(cmd + " 2>&1");
}

// "codec_name=..", "width=..", "height=.." lines of every stream ffprobe
// finds in a file or URL.
inline std::string Probe(const std::string& what, const std::string& extra = "") {
    return Run("timeout 20 ffprobe -v error " + extra +
               " -show_entries stream=codec_name,codec_type,width,height,sample_rate -of default=nw=1 '" + what + "'");
}

}  // namespace avtest
