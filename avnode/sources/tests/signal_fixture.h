// Fixture of the received-source tests: the media platform at power-on (the
// decoders up on request, through the process's HimppMaster as the sources
// use it), the globals the sources read at their defaults, the log lines
// captured, an owner that records what a player hands on, and stream-packet
// helpers for a sender on the sandbox's eth0.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "node_test_util.h"
#include "board_sim.h"
#include "global.h"
#include "hi35xx_comm_fun.h"
#include "himpp_master.h"
#include "mpp_sim.h"
#include "player_media.h"
#include "signalsource.h"
#include "singleton.h"
#include "stream_packet.h"
#include "slow_machine.h"
#include "../../tests/fresh_state.h"

namespace sigtest {

inline std::string Eth0() {
    const char* e = std::getenv("NODE_SANDBOX_ETH0");
    return e ? e : "10.77.0.2";
}

inline bool WaitFor(const std::function<bool()>& cond, int timeout_ms = 5000) {
    return nodetest::WaitFor(cond, timeout_ms);
}

// What a player handed to its owner.
struct Delivery {
    enum Kind { kVideo, kLoopVideo, kAudio, kLoopAudio } kind;
    int codec;
    int a;  // width or sample rate
    int b;  // height or channels
    std::string data;
    unsigned long long pts;  // time stamp or presentation word
    unsigned channel;
};

class RecordingOwner : public player_media {
public:
    int on_video(int codec, int w, int h, void* d, unsigned len, unsigned long long pts, unsigned ch) override {
        return Add({Delivery::kVideo, codec, w, h, Bytes(d, len), pts, ch});
    }
    int on_loopvideo(int codec, int w, int h, void* d, unsigned len, unsigned word, unsigned ch, bool) override {
        return Add({Delivery::kLoopVideo, codec, w, h, Bytes(d, len), word, ch});
    }
    int on_audio(int codec, int r, int c, void* d, unsigned len, unsigned long long pts, unsigned ch) override {
        return Add({Delivery::kAudio, codec, r, c, Bytes(d, len), pts, ch});
    }
    int on_loopaudio(int codec, int r, int c, void* d, unsigned len, unsigned long long pts, unsigned ch) override {
        return Add({Delivery::kLoopAudio, codec, r, c, Bytes(d, len), pts, ch});
    }

    std::vector<Delivery> Got() {
        std::lock_guard<std::mutex> l(mu_);
        return got_;
    }
    bool WaitCount(size_t n, int timeout_ms = 3000) {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return got_.size() >= n; });
    }

private:
    static std::string Bytes(void* d, unsigned len) { return std::string(static_cast<const char*>(d), len); }
    int Add(Delivery d) {
        std::lock_guard<std::mutex> l(mu_);
        got_.push_back(std::move(d));
        cv_.notify_all();
        return 1;
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Delivery> got_;
};

// A stream packet: header fields and payload.
inline std::string Packet(uint8_t counter, uint16_t count, uint16_t index, uint8_t slot, uint8_t flags, uint8_t rate,
                          uint16_t w, uint16_t h, uint8_t media, const std::string& payload,
                          const char* magic = "QZ") {
    STREAM_PACKET_HEAD_S hd;
    memset(&hd, 0, sizeof(hd));
    hd.magic[0] = static_cast<uint8_t>(magic[0]);
    hd.magic[1] = static_cast<uint8_t>(magic[1]);
    hd.frame_cnt = counter;
    hd.packet_count = count;
    hd.packet_index = index;
    hd.frame_slot = slot;
    hd.flags = flags;
    hd.frame_rate = rate;
    hd.width = w;
    hd.height = h;
    hd.media = media;
    return std::string(reinterpret_cast<const char*>(&hd), sizeof(hd)) + payload;
}

// A frame of n bytes whose byte i is (i * 7 + seed) & 0xFF.
inline std::string Pattern(size_t n, int seed = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) & 0xFF);
    return s;
}

// The header of a received stream packet.
inline STREAM_PACKET_HEAD_S Head(const std::string& pkt) {
    STREAM_PACKET_HEAD_S hd;
    memset(&hd, 0, sizeof(hd));
    memcpy(&hd, pkt.data(), std::min(pkt.size(), sizeof(hd)));
    return hd;
}

// A UDP socket bound to a port and joined to a group on eth0.
class GroupReceiver {
public:
    // bind_ip: receive only datagrams sent to that address (else any).
    GroupReceiver(const char* group, int port, const char* bind_ip = nullptr) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = bind_ip ? inet_addr(bind_ip) : htonl(INADDR_ANY);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        if (group != nullptr) {
            ip_mreq m{};
            m.imr_multiaddr.s_addr = inet_addr(group);
            m.imr_interface.s_addr = inet_addr(Eth0().c_str());
            setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m));
        }
    }
    ~GroupReceiver() { close(fd_); }
    GroupReceiver(const GroupReceiver&) = delete;
    GroupReceiver& operator=(const GroupReceiver&) = delete;

    bool Receive(std::string& out, int timeout_ms = 3000, std::string* from = nullptr) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[65536];
        sockaddr_in src{};
        socklen_t sl = sizeof(src);
        const ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&src), &sl);
        if (n < 0) return false;
        out.assign(buf, static_cast<size_t>(n));
        if (from) *from = inet_ntoa(src.sin_addr);
        return true;
    }
    std::vector<std::string> ReceiveAll(int quiet_ms = 300) {
        std::vector<std::string> all;
        std::string one;
        while (Receive(one, quiet_ms)) all.push_back(one);
        return all;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace sigtest

class SignalTest : public ::testing::Test {
protected:
    void SetUp() override {
        mpp::sim::Reset();
        board::ResetRegisters();
        PlatformState() = {};
        avtest::FreshGlobals();  // the start values, then this fixture's board
        Settings().gVdecChnMax = 4;
        Settings().gVoChnMax = 1;
        Pipeline().gFrameID = 0;
        Audio().gAoDelayFrm = 5;
        for (auto& n : vdec_win_num) n = 0;
        log_.reset(new avtest::LogCapture());
    }

    void TearDown() override { log_.reset(); }

    // The platform with its decoders, scalers and output up, as the start-up
    // brings it (the sources reach it through the process's HimppMaster).
    void BringUp() {
        auto m = Singleton<HimppMaster>::getInstance();
        m->SetHardwareInfo("BRD-40");
        unsigned rate = 0;
        m->InitHimpp(&Pipeline().gVoSize, &rate, VO_OUTPUT_1080P60, hiSIZE_S{1920, 1080}, Settings().gVdecChnMax, 42, 1);
        ASSERT_EQ(m->AllModuleInit(static_cast<AIO_MODE_E>(6), static_cast<AIO_MODE_E>(6), AUDIO_SAMPLE_RATE_48000,
                                   VIDEO_MODE_FRAME, ROTATE_NONE, OUTPUT_MODEL_HDMI, HI_HDMI_VIDEO_MODE_RGB444,
                                   0x000000, 0x006020),
                  0);
    }

    static VDEC_CHN_ATTR_S ChnAttr(int chn) {
        VDEC_CHN_ATTR_S a;
        memset(&a, 0, sizeof(a));
        HI_MPI_VDEC_GetChnAttr(chn, &a);
        return a;
    }

    std::string Log() { return log_->Take(); }

    std::unique_ptr<avtest::LogCapture> log_;
};
