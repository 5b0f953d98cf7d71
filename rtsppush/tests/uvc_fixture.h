// Fixture of the USB camera tests: the media platform up with pools for
// 1920 x 1080 pictures, the simulated camera set per test, the logger on
// (its lines and the console captured), and helpers: a multicast receiver
// on eth0 and the reassembly of stream and snapshot packets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board_media.h"
#include "elog.h"
#include "mpp_common.h"
#include "mpp_sim.h"
#include "server_rtsp.h"
#include "slow_machine.h"
#include "stream_packet.h"
#include "testkit.h"
#include "uvc_stream.h"

namespace uvctest {

typedef std::vector<uint8_t> bytes;

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One stream's settings as an output node has them by default (H.264, GOP
// 10, CBR, high profile, QP 10..51, no multicast).
inline HiUVC::StreamParam DefaultStream(uint32_t w, uint32_t h, uint32_t dst_rate, uint32_t same_input,
                                        uint32_t bit_rate, uint32_t iqp, uint32_t pqp, uint32_t bqp) {
    HiUVC::StreamParam p = {};
    p.u32Enable = 1;
    p.u32SameInput = same_input;
    p.u32Payload = 96;
    std::strcpy(p.szMcastIp, "0.0.0.0");
    p.u32Gop = 10;
    p.u32BitRate = bit_rate;
    p.u32DstFrmRate = dst_rate;
    p.u32Profile = 2;
    p.u32MinQp = 10;
    p.u32MaxQp = 51;
    p.u32MinIQp = 10;
    p.u32IQp = iqp;
    p.u32PQp = pqp;
    p.u32BQp = bqp;
    p.u32Width = w;
    p.u32Height = h;
    return p;
}

// The camera's settings as an output node has them by default: main stream
// 1920 x 1080 at 60 (same as the input), sub stream 960 x 540 at 30;
// snapshots 320 x 180 at 20, quality 50, 1200-byte packets 1000 us apart;
// no multicast, no RTSP login, TTL 1.
inline HiUVC::Settings DefaultSettings() {
    HiUVC::Settings s = {};
    s.stream[0] = DefaultStream(1920, 1080, 60, 1, 15000, 25, 28, 21);
    s.stream[1] = DefaultStream(960, 540, 30, 0, 4000, 20, 23, 23);
    s.snap.u32Enable = 1;
    std::strcpy(s.snap.szMcastIp, "0.0.0.0");
    s.snap.u32Width = 320;
    s.snap.u32Height = 180;
    s.snap.u32FrmRate = 20;
    s.snap.u32Quality = 50;
    s.snap.u32PackLen = 1200;
    s.snap.u32PackInterval = 1000;
    s.rtsp_auth = false;
    s.mcast_ttl = 1;
    return s;
}

// Polls done until it holds or timeout_ms (grown with the machine) has passed.
inline bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nodetest::Scaled(timeout_ms));
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A UDP receiver on a port, joined to a group on eth0 (unicast only for an
// empty group).
class Receiver {
public:
    Receiver(const std::string& group, int port) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        int buf = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = group.empty() ? htonl(INADDR_LOOPBACK) : inet_addr(group.c_str());
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (!group.empty()) {
            ip_mreq m{};
            m.imr_multiaddr.s_addr = inet_addr(group.c_str());
            const char* eth0 = getenv("NODE_SANDBOX_ETH0");
            m.imr_interface.s_addr = inet_addr(eth0 ? eth0 : "10.77.0.2");
            joined_ = setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
        }
    }
    ~Receiver() { close(fd_); }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    bool joined() const { return joined_; }

    // Every datagram that arrives within the time; with `first_within_ms`,
    // the time starts at the first datagram, waited for that long.
    std::vector<bytes> Collect(int ms, int first_within_ms = 0) {
        std::vector<bytes> got;
        if (first_within_ms > 0) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, first_within_ms) <= 0)
                return got;
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            uint8_t buf[65536];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n >= 0)
                got.emplace_back(buf, buf + n);
        }
        return got;
    }

private:
    int fd_ = -1;
    bool joined_ = false;
};

struct Frame {
    STREAM_PACKET_HEAD_S head;  // of its first packet
    bytes data;
};

// Whole frames from stream packets, in the order their last packet came;
// `bad` counts packets that break the format.
inline std::vector<Frame> Reassemble(const std::vector<bytes>& packets, int* bad = nullptr) {
    std::vector<Frame> frames;
    std::map<int, std::map<int, bytes>> open;
    std::map<int, STREAM_PACKET_HEAD_S> heads;
    int broken = 0;
    for (const bytes& p : packets) {
        STREAM_PACKET_HEAD_S h;
        if (p.size() < sizeof h || p.size() > kStreamPacketMax) {
            ++broken;
            continue;
        }
        memcpy(&h, p.data(), sizeof h);
        if (h.magic[0] != 'Q' || h.magic[1] != 'Z' || h.media != 'V' || h.packet_index >= h.packet_count ||
            (h.packet_index + 1 < h.packet_count && p.size() != kStreamPacketMax)) {
            ++broken;
            continue;
        }
        if (h.packet_index == 0)
            heads[h.frame_cnt] = h;
        auto& parts = open[h.frame_cnt];
        parts[h.packet_index] = bytes(p.begin() + sizeof h, p.end());
        if (parts.size() == h.packet_count && heads.count(h.frame_cnt)) {
            Frame f{heads[h.frame_cnt], {}};
            for (auto& kv : parts)
                f.data.insert(f.data.end(), kv.second.begin(), kv.second.end());
            frames.push_back(std::move(f));
            open.erase(h.frame_cnt);
            heads.erase(h.frame_cnt);
        }
    }
    if (bad)
        *bad = broken;
    return frames;
}

// Whole JPEG pictures from snapshot packets.
inline std::vector<bytes> ReassembleSnaps(const std::vector<bytes>& packets) {
    std::vector<bytes> pictures;
    bytes cur;
    uint32_t expect = 0, count = 0;
    for (const bytes& p : packets) {
        SNAP_PACKET_HEAD_S h;
        if (p.size() < sizeof h)
            continue;
        memcpy(&h, p.data(), sizeof h);
        if (h.packet_index == 0) {
            cur.clear();
            expect = 0;
            count = h.packet_count;
        }
        if (h.packet_index != expect || h.packet_count != count)
            continue;  // a picture with a lost packet is skipped
        cur.insert(cur.end(), p.begin() + sizeof h, p.end());
        if (++expect == count)
            pictures.push_back(cur);
    }
    return pictures;
}

inline void WriteBytes(const std::string& path, const bytes& data) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// "codec,width,height" of the first video stream ffprobe finds. An RTSP
// stream is probed for 1.5 s (its audio track carries nothing).
inline std::string Probe(const std::string& input, const std::string& options = "") {
    std::string out;
    const std::string limit = input.compare(0, 7, "rtsp://") == 0 ? " -analyzeduration 1500000" : "";
    const int rc = rptest::run("ffprobe -v error" + limit + " " + options +
                                   " -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 " +
                                   input,
                               out, nodetest::Scaled(30000) / 1000);
    if (rc != 0)
        return "ffprobe failed (" + std::to_string(rc) + "): " + out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// The media platform brought up, the logger on, the board's camera put
// back as the case found it (a case may unplug or stall it).
class PlatformFixture : public ::testing::Test {
protected:
    void SetUp() override {
        camera_ = board::Camera();
        mpp::sim::Reset();
        mpp::sim::SetRecording(true);
        EasyloggerInit(5);
        elog_set_text_color_enabled(false);
        VB_CONF_S conf;
        memset(&conf, 0, sizeof conf);
        conf.u32MaxPoolCnt = 16;
        conf.astCommPool[0].u32BlkSize = 1920 * 1088 * 3 / 2;
        conf.astCommPool[0].u32BlkCnt = 24;
        ASSERT_EQ(SAMPLE_COMM_SYS_Init(&conf), HI_SUCCESS);
        log_ = std::make_unique<rptest::LogCapture>();
        baseline_threads_ = rptest::threadCount();
    }
    void TearDown() override {
        SetMediaRtspTable(nullptr);
        mpp::sim::Reset();
        board::SetCamera(camera_);
        log_.reset();
    }

    std::string Log() { return log_->text(); }
    bool WaitLog(const std::string& text, int ms) { return log_->waitFor(text, ms); }
    // No thread is left over from the code under test.
    bool ThreadsBack(int ms = 5000) { return rptest::waitThreads(baseline_threads_, ms); }

    std::unique_ptr<rptest::LogCapture> log_;
    int baseline_threads_ = 0;
    board::CameraConfig camera_;
};

}  // namespace uvctest
