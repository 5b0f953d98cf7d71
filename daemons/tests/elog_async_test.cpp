// The asynchronous log output: the ring's bookkeeping, cutting and
// dropping when full, lines across the ring's end, and the output thread
// writing each line as its own port output.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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
// port outputs (two datagrams to the log server). The thread lives as long
// as its process, so it runs in a child: this process keeps a ring that no
// thread drains (the ring's cases, a second round). The child tells what it
// saw, one line each: the results of the two inits, then the datagrams.
TEST(AsyncThread, EachLineIsOnePortOutput) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(out[0]);
        FILE* report = fdopen(out[1], "w");
        const int rx = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
        timeval tv{2, 0};
        setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        elog_port_init();
        elog_set_logserver_ip("127.0.0.1", ntohs(a.sin_port));
        // Stored under the output lock, as the logger does; the thread
        // waits for the lock before it can take them.
        elog_async_enabled(true);
        elog_output_lock();
        fprintf(report, "init %d\n", elog_async_init());
        elog_async_output("first line\n", 11);
        elog_async_output("second line\n", 12);
        elog_output_unlock();
        char buf[2048];
        for (int got = 0; got < 3; ++got) {
            const ssize_t n = recv(rx, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            fprintf(report, "datagram %.*s", static_cast<int>(n), buf);
        }
        fprintf(report, "init again %d\n", elog_async_init());  // once only
        fclose(report);
        _exit(0);
    }
    close(out[1]);
    std::string said;
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        said.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(said,
              "init 0\n"
              "datagram Welcome back, debugger!\n"
              "datagram first line\n"
              "datagram second line\n"
              "init again 0\n");
}

}  // namespace
