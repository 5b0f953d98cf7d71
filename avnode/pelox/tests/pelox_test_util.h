// Fixtures of the Pelox command map tests: a command map of its own with
// the sender of the "current message" as a local UDP peer, the log lines
// it writes, and a frame-interrupt driver whose ticks the test hands out.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Pelox.h"
#include "node_test_util.h"
#include "board_sim.h"
#include "commandmap_pelox.h"
#include "global.h"
#include "hi_lowlatency.h"
#include "outside_log.h"
#include "slow_machine.h"

namespace avtest {

// The board's interrupt driver numbers its frames 0 to 59; this stand-in
// for one interrupt device hands out exactly the frame numbers the test
// pushes, one per blocking read, so that a test steps a thread frame by
// frame.
class FakeIrq {
public:
    explicit FakeIrq(const std::string& path) : state_(std::make_shared<State>()) {
        std::shared_ptr<State> state = state_;
        board::RegisterDevice(path, [state](const std::string&) -> std::unique_ptr<board::Device> {
            return std::make_unique<Dev>(state);
        });
    }
    ~FakeIrq() { Close(); }

    // Queues one tick and waits until a reader has taken it and (for at
    // most half a second) until it is back for the next one, so that the
    // reader has done its work for this frame when the test goes on.
    bool Tick(uint32_t frame_num, int timeout_ms = 3000) {
        std::unique_lock<std::mutex> g(state_->lock);
        const uint64_t served = state_->served;
        state_->ticks.push_back(frame_num);
        state_->cv.notify_all();
        if (!state_->cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return state_->served > served; }))
            return false;
        state_->cv.wait_for(g, std::chrono::milliseconds(std::min(timeout_ms, 500)),
                            [&] { return state_->waiting > 0; });
        return true;
    }
    // Ticks until `count` reads were served (frames counting on from `first`, wrapping at 60).
    bool Ticks(int count, uint32_t* frame) {
        for (int i = 0; i < count; ++i) {
            if (!Tick(*frame)) return false;
            *frame = (*frame + 1) % 60;
        }
        return true;
    }
    // Waits (up to 3 s) until the device was opened `n` times.
    bool WaitOpens(int n) const {
        std::unique_lock<std::mutex> g(state_->lock);
        return state_->cv.wait_for(g, std::chrono::seconds(3), [&] { return state_->opens >= n; });
    }
    int Opens() const {
        std::lock_guard<std::mutex> g(state_->lock);
        return state_->opens;
    }
    // Reads fail from now on (ends the readers).
    void Close() {
        std::lock_guard<std::mutex> g(state_->lock);
        state_->closed = true;
        state_->cv.notify_all();
    }

private:
    struct State {
        mutable std::mutex lock;
        std::condition_variable cv;
        std::deque<uint32_t> ticks;
        uint64_t served = 0;  // ticks handed out
        int waiting = 0;      // readers blocked for the next tick
        int opens = 0;
        bool closed = false;
    };
    class Dev : public board::Device {
    public:
        explicit Dev(std::shared_ptr<State> s) : s_(std::move(s)) {
            std::lock_guard<std::mutex> g(s_->lock);
            ++s_->opens;
            s_->cv.notify_all();
        }
        ssize_t Read(void* buf, size_t len) override {
            std::unique_lock<std::mutex> g(s_->lock);
            ++s_->waiting;
            s_->cv.notify_all();
            s_->cv.wait(g, [this] { return s_->closed || !s_->ticks.empty(); });
            --s_->waiting;
            if (s_->ticks.empty() || len < sizeof(KoData)) {
                errno = EIO;
                return -1;
            }
            KoData ko{s_->ticks.front(), 0, 0};
            s_->ticks.pop_front();
            ++s_->served;
            s_->cv.notify_all();
            memcpy(buf, &ko, sizeof ko);
            return sizeof ko;
        }

    private:
        std::shared_ptr<State> s_;
    };
    std::shared_ptr<State> state_;
};

// One piece of a file transfer: piece count and index (little-endian), then the data.
inline std::string Piece(int32_t count, int32_t index, const std::string& data) {
    std::string p(8, '\0');
    memcpy(&p[0], &count, 4);
    memcpy(&p[4], &index, 4);
    return p + data;
}

// A receiver on a fixed port (any address), joined to a group on eth0 when one is given.
class PortPeer {
public:
    explicit PortPeer(int port, const std::string& group = "") {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (!group.empty()) {
            ip_mreq req{};
            inet_pton(AF_INET, group.c_str(), &req.imr_multiaddr);
            inet_pton(AF_INET, "10.77.0.2", &req.imr_interface);
            setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req);
        }
    }
    ~PortPeer() { close(fd_); }
    PortPeer(const PortPeer&) = delete;
    PortPeer& operator=(const PortPeer&) = delete;

    // The next datagram ("" after the timeout).
    std::string Receive(int timeout_ms = 2000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return std::string();
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

private:
    int fd_ = -1;
};

// One command map, the sender of the message being handled (a local peer)
// and the log.
class PeloxMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        Settings().gMCtrllProtocol = 1;
        OutsideLog().Forget();  // no line of outside input written or counted yet
        SetSender("127.0.0.1", sender_.port());
        map_ = std::make_unique<CommandMap_Pelox>();
        log_.Take();
    }
    void TearDown() override { map_.reset(); }

    static void SetSender(const std::string& ip, int port) {
        snprintf(ControlPeer().gClientIP, sizeof ControlPeer().gClientIP, "%s", ip.c_str());
        ControlPeer().gClientPort = port;
    }
    // Splits the line and runs it through the dispatch.
    bool Run(const std::string& line) {
        std::vector<std::string> items = pelox_.GetPeloxItems(line);
        if (items.empty()) return false;
        return map_->ProcessCmd(items[0], items);
    }
    // The next reply to the sender within the (scaled) wait, "" when none
    // comes.
    std::string Reply(int timeout_ms = 2000) {
        std::string got;
        return sender_.Receive(got, nodetest::Scaled(timeout_ms)) ? got : std::string();
    }
    // Makes the node a member of a wall with the default node rectangle.
    void JoinWall(const std::string& id, const std::string& size = "1920,1080",
                  const std::string& rect = "0,0,1920,1080") {
        ASSERT_TRUE(Run("{SetVideoWall;" + id + ";" + size + ";" + rect + "}"));
    }

    Pelox pelox_;
    LogCapture log_;
    UdpPeer sender_;
    std::unique_ptr<CommandMap_Pelox> map_;
};

}  // namespace avtest
