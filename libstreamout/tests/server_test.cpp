// The RTSP server's bounds on its connections, on real sockets over
// loopback with short limits: connections that play nothing are closed after
// the idle time, running out of descriptors deafens the server only until
// they are, and clients that stop reading are dropped while the others get
// every packet.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_info.h"
#include "slow_machine.h"
#include "sock_helpers.h"
#include "tiny_rtsp_server.h"

namespace {

const int kPort = 8555;
const std::string kUrl = "rtsp://127.0.0.1:8555/s";

std::mutex g_log_mutex;
std::vector<std::string> g_log;
void capture_log(const char* line) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.push_back(line);
}
int count_log(const char* start) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    int n = 0;
    for (const std::string& l : g_log) n += l.find(start) == 0 ? 1 : 0;
    return n;
}

// Sends a request and reads its reply header (no body is expected).
std::string request(int fd, const std::string& text, int timeout_ms = 3000) {
    if (!socktest::send_all(fd, text.data(), text.size())) return "";
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.find("\r\n\r\n") == std::string::npos) {
        int left = socktest::ms_left(deadline);
        if (left <= 0) return "";
        std::string more = socktest::read_n(fd, 1, left);
        if (more.empty()) return "";
        got += more;
    }
    return got;
}

std::string value(const std::string& reply, const std::string& name) {
    size_t p = reply.find("\r\n" + name + ": ");
    if (p == std::string::npos) return "";
    p += name.size() + 4;
    return reply.substr(p, reply.find("\r\n", p) - p);
}

// Describes, sets up over TCP (channels 0-1) and, when asked, plays.
bool start_client(int fd, bool play) {
    std::string r = request(fd, "DESCRIBE " + kUrl + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    if (r.compare(0, 15, "RTSP/1.0 200 OK") != 0) return false;
    // The SDP body follows the header.
    size_t length = std::stoul(value(r, "Content-Length"));
    size_t have = r.size() - (r.find("\r\n\r\n") + 4);
    if (length > have) socktest::read_n(fd, length - have, 3000);
    r = request(fd, "SETUP " + kUrl + "/trackID=1 RTSP/1.0\r\nCSeq: 2\r\n"
                    "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    if (r.compare(0, 15, "RTSP/1.0 200 OK") != 0) return false;
    if (!play) return true;
    r = request(fd, "PLAY " + kUrl + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + value(r, "Session") +
                        "\r\n\r\n");
    return r.compare(0, 15, "RTSP/1.0 200 OK") == 0;
}

// A server with one H.264 stream "/s" pushed at 25 frames per second.
class Bounds : public testing::Test {
protected:
    void start(unsigned idle_ms, unsigned stalled_ms, size_t frame_size) {
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();  // the lines of this case only
        }
        streamout::set_log_sink(capture_log);
        tiny_rtsp_limits l;
        l.idle_ms = idle_ms;
        l.stalled_ms = stalled_ms;
        server_.reset(new tiny_rtsp_server(l));
        ASSERT_EQ(server_->start_rtsp_server(kPort), 0);
        id_ = server_->open_live_source(1, 0, "/s", nullptr);
        ASSERT_EQ(id_, 1);
        frame_.assign(frame_size, 0x5a);
        const unsigned char head[] = {0, 0, 0, 1, 0x65};
        std::memcpy(frame_.data(), head, sizeof head);
        pusher_ = std::thread([this] {
            auto t0 = std::chrono::steady_clock::now();
            for (unsigned n = 0; run_; ++n) {
                std::this_thread::sleep_until(t0 + std::chrono::milliseconds(40 * n));
                server_->push_live_video_data(id_, frame_.data(), static_cast<int>(frame_.size()), 40 * n);
            }
        });
    }
    void TearDown() override {
        run_ = false;
        if (pusher_.joinable()) pusher_.join();
        if (server_) server_->stop_rtsp_server();
        server_.reset();
        streamout::set_log_sink(nullptr);
    }

    std::unique_ptr<tiny_rtsp_server> server_;
    int id_ = 0;
    std::vector<unsigned char> frame_;
    std::atomic<bool> run_{true};
    std::thread pusher_;
};

}  // namespace

TEST_F(Bounds, ConnectionsThatPlayNothingAreClosedAfterTheIdleTime) {
    start(800, 5000, 2000);
    std::vector<int> idle;
    for (int i = 0; i < 20; ++i) idle.push_back(socktest::tcp_client(kPort));  // silent
    int slow = socktest::tcp_client(kPort);
    int described = socktest::tcp_client(kPort);
    int playing = socktest::tcp_client(kPort);
    int chatty = socktest::tcp_client(kPort);
    ASSERT_TRUE(start_client(described, false));
    ASSERT_TRUE(start_client(playing, true));
    auto t0 = std::chrono::steady_clock::now();
    // The slow one trickles a request that never completes; the chatty one
    // asks something now and then without playing.
    std::atomic<bool> talking{true};
    std::thread talker([&] {
        std::string text = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX: " + std::string(200, 'x');
        for (size_t i = 0; talking; ++i) {
            if (i < text.size()) socktest::send_all(slow, &text[i], 1);
            if (i % 4 == 0) request(chatty, "OPTIONS * RTSP/1.0\r\nCSeq: 5\r\n\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // Whatever is idle is closed by the server, not before the idle time.
    for (int fd : idle) EXPECT_TRUE(socktest::peer_closed(fd, 15000));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(700));
    EXPECT_TRUE(socktest::peer_closed(slow, 15000));
    EXPECT_TRUE(socktest::peer_closed(described, 15000));
    // The player keeps getting its stream, the chatty one its answers.
    std::string data = socktest::read_n(playing, 1 << 20, 1500);
    EXPECT_GT(data.size(), 20000u);
    EXPECT_EQ(data[0], '$');
    talking = false;
    talker.join();
    EXPECT_EQ(request(chatty, "OPTIONS * RTSP/1.0\r\nCSeq: 6\r\n\r\n").substr(0, 15), "RTSP/1.0 200 OK");
    int online = 0;
    EXPECT_EQ(server_->status(id_, &online), 1);
    EXPECT_EQ(count_log("rtsp connection "), 22);
    for (int fd : idle) close(fd);
    for (int fd : {slow, described, playing, chatty}) close(fd);
}

TEST_F(Bounds, RunningOutOfDescriptorsDeafensTheServerOnlyUntilIdleOnesClose) {
    // The clients are another process, with descriptors of their own,
    // forked before the server's threads start: the child allocates, and a
    // lock another thread held at the fork would stay taken in it.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    if (child == 0) {
        char c;
        close(go[1]);
        if (read(go[0], &c, 1) != 1) _exit(2);
        std::vector<int> idle;
        for (int i = 0; i < 40; ++i) idle.push_back(socktest::tcp_client(kPort));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int good = socktest::tcp_client(kPort);
        std::string r = request(good, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", 30000);
        _exit(r.compare(0, 15, "RTSP/1.0 200 OK") == 0 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    start(1000, 5000, 2000);
    // This process (the server) gets room for a few connections only.
    std::vector<int> fillers;
    int highest = socktest::fill_descriptor_holes(fillers);
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(highest + 1 + 12);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    nodetest::WaitFor([&] { return count_log("tcp accept error on rtsp_string") > 0; }, 5000);
    EXPECT_EQ(count_log("tcp accept error on rtsp_string"), 1);
    // While deaf, the server does not spin (at most half a core over the
    // window).
    const int window_ms = nodetest::Scaled(500);
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    std::this_thread::sleep_for(std::chrono::milliseconds(window_ms));
    getrusage(RUSAGE_SELF, &r1);
    long cpu_us = (r1.ru_utime.tv_sec - r0.ru_utime.tv_sec + r1.ru_stime.tv_sec - r0.ru_stime.tv_sec) *
                      1000000L +
                  (r1.ru_utime.tv_usec - r0.ru_utime.tv_usec) + (r1.ru_stime.tv_usec - r0.ru_stime.tv_usec);
    EXPECT_LT(cpu_us, window_ms * 500L);
    // The idle connections are closed in turn, and the good client answered.
    int status = -1;
    for (int i = 0; i < 600; ++i) {
        if (waitpid(child, &status, WNOHANG) == child) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    setrlimit(RLIMIT_NOFILE, &old);
    for (int d : fillers) close(d);
    if (!WIFEXITED(status)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(go[0]);
    close(go[1]);
}

TEST_F(Bounds, ClientsThatStopReadingAreDroppedAndTheOthersMissNothing) {
    start(30000, 500, 60000);  // 1.5 MB/s
    int good = socktest::tcp_client(kPort);
    ASSERT_TRUE(start_client(good, true));
    std::vector<int> stalled;
    for (int i = 0; i < 4; ++i) {
        stalled.push_back(socktest::tcp_client(kPort));
        ASSERT_TRUE(start_client(stalled.back(), true));
    }
    int online = 0;
    EXPECT_EQ(server_->status(id_, &online), 5);
    // The good client reads on: its packets come without a gap.
    std::string buf;
    long last_seq = -1;
    size_t packets = 0, gaps = 0;
    auto t0 = std::chrono::steady_clock::now();
    bool dropped = false;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20)) {
        buf += socktest::read_n(good, 1 << 20, 20);
        size_t pos = 0;
        while (pos + 4 <= buf.size() && buf[pos] == '$') {
            size_t len = (static_cast<unsigned char>(buf[pos + 2]) << 8) |
                         static_cast<unsigned char>(buf[pos + 3]);
            if (pos + 4 + len > buf.size()) break;
            long seq = (static_cast<unsigned char>(buf[pos + 6]) << 8) |
                       static_cast<unsigned char>(buf[pos + 7]);
            if (last_seq >= 0 && seq != ((last_seq + 1) & 0xffff)) ++gaps;
            last_seq = seq;
            ++packets;
            pos += 4 + len;
        }
        buf.erase(0, pos);
        if (!dropped && server_->status(id_, &online) == 1) {
            dropped = true;
            t0 = std::chrono::steady_clock::now() - std::chrono::seconds(18);  // two seconds more
        }
    }
    EXPECT_TRUE(dropped);
    EXPECT_GT(packets, 100u);
    EXPECT_EQ(gaps, 0u);
    EXPECT_EQ(count_log("tcp send stalled for "), 4);
    for (int fd : stalled) EXPECT_TRUE(socktest::peer_closed(fd, 10000));
    EXPECT_EQ(server_->status(id_, &online), 1);
    for (int fd : stalled) close(fd);
    close(good);
}
