// What connections may cost the push server: connections that never
// complete a request or carry no session are closed after a time-out, a
// server out of descriptors waits instead of spinning and answers again
// once descriptors are free, and a TCP client that takes nothing is dropped.
// Each case runs a server of the framework with short time-outs.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "RTPInterface.h"
#include "slow_machine.h"
#include "testkit.h"

using namespace rptest;

namespace {

int openDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n - 1;  // the directory's own
}

double cpuSeconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

std::string sessionOf(const std::string& reply) {
    std::string s = headerValue(reply, "Session");
    return s.substr(0, s.find(';'));
}

// Connections that send half a request or nothing are closed after the
// time-out (1 s here, 30 s in the node); one that keeps asking, and one
// that holds a client session, stay.
TEST(Connections, WithoutSessionTheyAreClosedAfterTheTimeOut) {
    LogCapture log;
    FrameworkServer server(60, 1);
    ASSERT_TRUE(server.listening());
    auto media = accessUnits(readFile(mediaDir() + "/video.h264"), false);
    const std::string url = "rtsp://127.0.0.1:5600/cam";
    std::vector<std::unique_ptr<RtspClient>> slow, silent;
    for (int i = 0; i < 20; ++i) {
        slow.push_back(std::make_unique<RtspClient>(5600));
        slow.back()->send("OPTIONS * RTSP/1.0\r\nCSe");
    }
    for (int i = 0; i < 10; ++i) silent.push_back(std::make_unique<RtspClient>(5600));
    RtspClient asking(5600), holding(5600);
    ASSERT_EQ("RTSP/1.0 200 OK", statusLine(server.describe(holding, url, media[0])));
    std::string sid = sessionOf(holding.request(req("SETUP", url + "/track1", 2, "Transport: RTP/AVP/TCP;unicast\r\n")));
    ASSERT_FALSE(sid.empty());
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(2500); ++i) {
        EXPECT_EQ("RTSP/1.0 200 OK", statusLine(asking.request(req("OPTIONS", "*", 10 + i))));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    for (auto& c : slow) EXPECT_TRUE(c->peerClosed(5000));
    for (auto& c : silent) EXPECT_TRUE(c->peerClosed(5000));
    EXPECT_EQ("RTSP/1.0 200 OK", statusLine(asking.request(req("OPTIONS", "*", 99))));
    EXPECT_EQ("RTSP/1.0 200 OK", statusLine(holding.request(req("GET_PARAMETER", url, 3, "Session: " + sid + "\r\n"))));
    EXPECT_TRUE(log.waitFor("without a session closed", 1000)) << log.text();
}

// At the descriptor limit new connections wait in the listen queue: the
// server thread backs off from its listener (logged once) instead of
// spinning on it, and takes them once descriptors are free again.
TEST(Connections, AtTheDescriptorLimitTheServerWaitsAndRecovers) {
    LogCapture log;
    // No idle closes while the case runs: one would free descriptors, and the
    // connections still waiting would meet the limit again (a second episode,
    // logged again).
    FrameworkServer server(60, 60, 5601);
    ASSERT_TRUE(server.listening());
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(openDescriptors() + 41);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    // Each connection takes two descriptors of this process: the client's
    // and the server's; the last ones wait unaccepted.
    std::vector<int> clients;
    for (int i = 0; i < 30; ++i) {
        int fd = tcpConnect(5601);
        if (fd < 0) break;
        clients.push_back(fd);
    }
    EXPECT_GE(clients.size(), 20u);
    EXPECT_TRUE(log.waitFor("Too many open files", 3000)) << log.text();
    // Over a window that grows with the machine, at most 30% of a core.
    const int window_ms = nodetest::Scaled(1000);
    double c0 = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(window_ms));
    double used = cpuSeconds() - c0;
    EXPECT_LT(used, 0.3 * window_ms / 1000) << "the server spins on its listener";
    // Free descriptors again: the waiting connections are served. The limit
    // goes back first: a server that took the first descriptors closed
    // while the rest were still open would meet it again.
    setrlimit(RLIMIT_NOFILE, &saved);
    for (int fd : clients) close(fd);
    std::unique_ptr<RtspClient> c;
    std::string r;
    for (int i = 0; i < 50 && statusLine(r) != "RTSP/1.0 200 OK"; ++i) {
        c = std::make_unique<RtspClient>(5601);
        r = c->request(req("OPTIONS", "*", 1), 200);
    }
    EXPECT_EQ("RTSP/1.0 200 OK", statusLine(r));
    std::string text = log.text();
    size_t first = text.find("Too many open files");
    EXPECT_EQ(std::string::npos, text.find("Too many open files", first + 1)) << "logged once:\n" << text;
}

// A TCP client whose socket takes nothing for the stall time-out (1 s
// here) is dropped: its connection and session end.
TEST(Connections, StalledTcpClientIsDropped) {
    LogCapture log;
    rtsppush::TcpOutput::setStallTimeoutMicros(1000000);
    FrameworkServer server(60, 30, 5602);
    ASSERT_TRUE(server.listening());
    auto media = accessUnits(readFile(mediaDir() + "/video.h264"), false);
    const std::string url = "rtsp://127.0.0.1:5602/cam";
    RtspClient stalled(5602, 4096);
    ASSERT_EQ("RTSP/1.0 200 OK", statusLine(server.describe(stalled, url, media[0])));
    std::string sid = sessionOf(stalled.request(req("SETUP", url + "/track1", 2, "Transport: RTP/AVP/TCP;unicast\r\n")));
    ASSERT_EQ("RTSP/1.0 200 OK", statusLine(stalled.request(req("PLAY", url, 3, "Session: " + sid + "\r\n"))));
    // It reads no more: 100 kB frames fill its socket at once.
    bytes frame = {0, 0, 0, 1};
    frame.resize(100000, 0x41);
    frame[4] = 0x65;
    bool dropped = false;
    for (int i = 0; i < 400 && !dropped; ++i) {
        server.push(frame, 40 * i);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        dropped = log.text().find("took nothing for") != std::string::npos;
    }
    EXPECT_TRUE(dropped) << log.text();
    EXPECT_TRUE(stalled.peerClosed(5000));
    RtspClient other(5602);
    EXPECT_EQ("RTSP/1.0 454 Session Not Found",
              statusLine(other.request(req("GET_PARAMETER", url, 1, "Session: " + sid + "\r\n"))));
    rtsppush::TcpOutput::setStallTimeoutMicros(rtsppush::TcpOutput::kDefaultStallMicros);
}

}  // namespace
