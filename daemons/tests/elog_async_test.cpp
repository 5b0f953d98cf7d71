// The asynchronous log output: the ring's bookkeeping, cutting and
// dropping when full, lines across the ring's end, and the output thread
// writing each line as its own port output.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "elog.h"
#include "elog_async.h"

namespace {

std::string Take(size_t size) {
    std::string buf(size, '\0');
    buf.resize(elog_async_get_line_log(&buf[0], size));
    return buf;
}

void Drain() {
    while (!Take(4096).empty()) {
    }
}

// Without the output thread: lines stay in the ring for the test to take.
class AsyncRing : public testing::Test {
protected:
    void SetUp() override {
        elog_async_enabled(true);
        Drain();
    }
    void TearDown() override {
        Drain();
        elog_async_enabled(false);
    }
};

TEST_F(AsyncRing, LinesInAndOut) {
    const std::string line = std::string(99, 'a') + "\n";
    elog_async_output(line.data(), line.size());
    EXPECT_EQ(elog_async_get_buf_used(), 100u);
    elog_async_output("second\n", 7);
    EXPECT_EQ(elog_async_get_buf_used(), 107u);
    EXPECT_EQ(Take(1020), line);  // one line per take
    EXPECT_EQ(Take(1020), "second\n");
    EXPECT_EQ(elog_async_get_buf_used(), 0u);
    EXPECT_EQ(Take(1020), "");
}

TEST_F(AsyncRing, FullRingCutsThenDrops) {
    const std::string big(1000, 'b');
    for (int i = 0; i < 10; ++i)
        elog_async_output(big.data(), big.size());
    ASSERT_EQ(elog_async_get_buf_used(), 10000u);
    const std::string line(300, 'c');
    elog_async_output(line.data(), line.size());
    EXPECT_EQ(elog_async_get_buf_used(), 10240u);  // cut to the 240 bytes of room: full
    elog_async_output("dropped\n", 8);
    EXPECT_EQ(elog_async_get_buf_used(), 10240u);
    // Without newlines the text comes out in pieces of the asked size.
    EXPECT_EQ(Take(1020).size(), 1020u);
    EXPECT_EQ(elog_async_get_buf_used(), 10240u - 1020u);
    Drain();
    EXPECT_EQ(elog_async_get_buf_used(), 0u);
}

TEST_F(AsyncRing, LineAcrossTheEndComesOutWhole) {
    const std::string fill = std::string(10199, 'f') + "\n";  // leaves 40 bytes before the end
    elog_async_output(fill.data(), fill.size());
    Take(10240);
    const std::string line = std::string(99, 'w') + "\n";  // 40 bytes at the end, 60 at the start
    elog_async_output(line.data(), line.size());
    EXPECT_EQ(elog_async_get_buf_used(), 100u);
    EXPECT_EQ(Take(1020), line);
    EXPECT_EQ(elog_async_get_buf_used(), 0u);
}

TEST_F(AsyncRing, LongTextInPieces) {
    const std::string text(2000, 'p');
    elog_async_output(text.data(), text.size());
    EXPECT_EQ(Take(ELOG_ASYNC_POLL_GET_LOG_BUF_SIZE).size(), 1020u);
    EXPECT_EQ(Take(ELOG_ASYNC_POLL_GET_LOG_BUF_SIZE).size(), 980u);
}

// With the output thread: two lines stored before it runs go out as two
// port outputs (two datagrams to the log server).
TEST(AsyncThread, EachLineIsOnePortOutput) {
    const int rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
    timeval tv{2, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(elog_port_init(), 0);
    ASSERT_EQ(elog_set_logserver_ip("127.0.0.1", ntohs(a.sin_port)), 1);

    // Stored under the output lock, as the logger does; the thread waits
    // for the lock before it can take them.
    elog_async_enabled(true);
    elog_output_lock();
    EXPECT_EQ(elog_async_init(), 0);
    elog_async_output("first line\n", 11);
    elog_async_output("second line\n", 12);
    elog_output_unlock();

    std::vector<std::string> got;
    char buf[2048];
    for (;;) {
        const ssize_t n = recv(rx, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.emplace_back(buf, static_cast<size_t>(n));
        if (got.size() == 3)
            break;
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "Welcome back, debugger!\n");
    EXPECT_EQ(got[1], "first line\n");
    EXPECT_EQ(got[2], "second line\n");
    EXPECT_EQ(elog_async_init(), 0);  // once only
    elog_async_enabled(false);
    elog_set_logserver_ip(nullptr, 0);
    close(rx);
}

}  // namespace
