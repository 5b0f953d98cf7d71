// TcpSocketClinet against real TCP peers in the sandbox: an answering
// listener, a refused port, a silent listener, a peer
// that closes, and a slow reader that forces partial sends.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>
#include <thread>

#include "slow_machine.h"
#include "tcpsocketclinet.h"
#include "test_util.h"

namespace {

using commontest::CaptureStderr;
using commontest::CaptureStdout;
using Clock = std::chrono::steady_clock;

// Bytes a socket holds: received and not read (FIONREAD), or sent and not
// yet taken by the peer (SIOCOUTQ).
int Queued(int fd, unsigned long request) {
    int n = -1;
    return ioctl(fd, request, &n) == 0 ? n : -1;
}

constexpr unsigned kServerPort = 24024;

sockaddr_in Loopback(unsigned port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    return a;
}

// A socket listening on 127.0.0.1 (-1 when it could not be made; *fd holds
// the socket to close either way).
int Listen(unsigned port, int backlog, int* fd) {
    *fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = Loopback(port);
    return bind(*fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && listen(*fd, backlog) == 0 ? *fd : -1;
}

// A listening socket on 127.0.0.1 that accepts one connection.
class Listener {
public:
    explicit Listener(unsigned port) { ok_ = Listen(port, 4, &fd_) >= 0; }
    ~Listener() {
        if (peer_ >= 0) close(peer_);
        close(fd_);
    }
    bool ok() const { return ok_; }
    int Accept() { return peer_ = accept(fd_, nullptr, nullptr); }
    int peer() const { return peer_; }
    void ClosePeer() {
        close(peer_);
        peer_ = -1;
    }

private:
    int fd_ = -1;
    int peer_ = -1;
    bool ok_ = false;
};

bool IsBlocking(int fd) { return (fcntl(fd, F_GETFL, 0) & O_NONBLOCK) == 0; }

TEST(TcpClient, NoConnectionRefusesSendAndReceive) {
    TcpSocketClinet c;
    ASSERT_GE(c.CreateTcpClient(0), 0);
    char buf[512];
    int sent = 0, got = 0, got_nb = 0;
    const std::string out = CaptureStdout([&] {
        sent = c.SendToServer("x", 1, true);
        got = c.RcvFromServer(buf, true);
        got_nb = c.RcvFromServer(buf, false);
    });
    EXPECT_EQ(sent, -1);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(got_nb, -1);
    EXPECT_EQ(out, "not connect server\nnot connect server\nnot connect server\n");
}

TEST(TcpClient, AnsweringPeerTalksBothWays) {
    Listener server(kServerPort);
    ASSERT_TRUE(server.ok());
    TcpSocketClinet c;
    const int fd = c.CreateTcpClient(kServerPort + 1);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(c.ConnectServer("127.0.0.1", kServerPort), 1);
    EXPECT_TRUE(IsBlocking(fd));
    ASSERT_GE(server.Accept(), 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getpeername(server.peer(), reinterpret_cast<sockaddr*>(&local), &len);
    EXPECT_EQ(ntohs(local.sin_port), kServerPort + 1);  // bound to the fixed local port

    EXPECT_EQ(c.SendToServer("login\r\n", 7, false), 7);
    EXPECT_TRUE(IsBlocking(fd));
    char got[16] = {};
    EXPECT_EQ(read(server.peer(), got, sizeof got), 7);
    EXPECT_STREQ(got, "login\r\n");

    // A 600-byte answer comes in a 512-byte and an 88-byte receive.
    const std::string answer(600, 'a');
    ASSERT_EQ(write(server.peer(), answer.data(), answer.size()), 600);
    ASSERT_TRUE(nodetest::WaitFor([&] { return Queued(fd, FIONREAD) == 600; }, 3000));
    char buf[1024];
    EXPECT_EQ(c.RcvFromServer(buf, true), 512);
    EXPECT_EQ(c.RcvFromServer(buf, false), 88);
    EXPECT_TRUE(IsBlocking(fd));

    // Nothing waiting: 0 after the 33 ms wait, blocking again afterwards.
    const auto t0 = Clock::now();
    int rc = -9;
    const std::string err = CaptureStderr([&] { rc = c.RcvFromServer(buf, false); });
    const auto waited = Clock::now() - t0;
    EXPECT_EQ(rc, 0);
    EXPECT_GE(waited, std::chrono::milliseconds(30));
    EXPECT_LT(waited, std::chrono::milliseconds(500));
    EXPECT_EQ(err.rfind("recv select timeout", 0), 0u) << err;
    EXPECT_TRUE(IsBlocking(fd));
    EXPECT_TRUE(c.IsConnected());

    // The peer closes first: the connection's TIME_WAIT is then the
    // listener's, and the fixed local port (bound without SO_REUSEADDR) is
    // free again for a case after this one.
    server.ClosePeer();
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 5000), 1);
}

TEST(TcpClient, RefusedPortGivesZero) {
    TcpSocketClinet c;
    ASSERT_GE(c.CreateTcpClient(0), 0);
    int rc = -9;
    const std::string err = CaptureStderr([&] { rc = c.ConnectServer("127.0.0.1", kServerPort); });
    EXPECT_EQ(rc, 0);
    EXPECT_NE(err.find("Connection refused"), std::string::npos) << err;
    EXPECT_FALSE(c.IsConnected());
}

// A listener on 127.0.0.1 that never answers a connection: its accept queue
// (backlog 0) holds one connection nobody accepts, so the kernel drops every
// further SYN and the connecting side waits as for a peer that is away. (An
// unanswered address on the sandbox subnet is no such peer for long: once its
// neighbour lookup has failed, the next connect within a few seconds is
// refused at once with "No route to host".)
class SilentListener {
public:
    explicit SilentListener(unsigned port) {
        if (Listen(port, 0, &fd_) < 0) return;
        filler_ = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in a = Loopback(port);
        if (connect(filler_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return;
        // The filler is queued once the listener reports it readable.
        pollfd p{fd_, POLLIN, 0};
        ok_ = poll(&p, 1, 5000) == 1;
    }
    ~SilentListener() {
        if (filler_ >= 0) close(filler_);
        close(fd_);
    }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    int filler_ = -1;
    bool ok_ = false;
};

TEST(TcpClient, SilentPeerTimesOutAfterAboutOneSecondThenAReconnectWorks) {
    SilentListener silent(kServerPort + 4);
    ASSERT_TRUE(silent.ok());
    TcpSocketClinet c;
    ASSERT_GE(c.CreateTcpClient(kServerPort + 2), 0);
    int rc = -9;
    const auto t0 = Clock::now();
    const std::string err = CaptureStderr([&] { rc = c.ConnectServer("127.0.0.1", kServerPort + 4); });
    const auto waited = Clock::now() - t0;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err.rfind("ret = 0 connect select timeout", 0), 0u) << err;
    EXPECT_GE(waited, std::chrono::milliseconds(1000));
    EXPECT_LT(waited, std::chrono::milliseconds(1800));

    // The same object connects to an answering peer afterwards.
    Listener server(kServerPort);
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(c.ConnectServer("127.0.0.1", kServerPort), 1);
    ASSERT_GE(server.Accept(), 0);
    EXPECT_EQ(c.SendToServer("ok", 2, true), 2);
}

struct CloseCase {
    const char* name;
    bool blocking;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

// A client connected to the listener, whose accepted end is closed again.
class TcpClientClosedPeer : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok());
        const int fd = c.CreateTcpClient(0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(c.ConnectServer("127.0.0.1", kServerPort), 1);
        ASSERT_GE(server.Accept(), 0);
        server.ClosePeer();
        // The close has reached the client's end.
        pollfd p{fd, POLLRDHUP, 0};
        ASSERT_EQ(poll(&p, 1, nodetest::Scaled(3000)), 1);
    }
    Listener server{kServerPort};
    TcpSocketClinet c;
};

class TcpClientPeerCloses : public TcpClientClosedPeer, public testing::WithParamInterface<CloseCase> {};

// On either receive path a closed connection is recorded: -2, then the
// client refuses until it connects again, and it can.
TEST_P(TcpClientPeerCloses, ReceiveRecordsTheDisconnect) {
    char buf[512];
    int rc = 0, after = 0;
    const std::string out = CaptureStdout([&] {
        rc = c.RcvFromServer(buf, GetParam().blocking);
        after = c.SendToServer("x", 1, true);
    });
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(after, -1);
    EXPECT_EQ(out, "disconnect tcp server\nnot connect server\n");

    ASSERT_EQ(c.ConnectServer("127.0.0.1", kServerPort), 1);
    ASSERT_GE(server.Accept(), 0);
    EXPECT_EQ(c.SendToServer("again", 5, true), 5);
}

INSTANTIATE_TEST_SUITE_P(Paths, TcpClientPeerCloses,
                         testing::Values(CloseCase{"Blocking", true}, CloseCase{"NonBlocking", false}),
                         [](const testing::TestParamInfo<CloseCase>& info) {
                             return std::string(info.param.name);
                         });

// Sending into a connection that the peer has reset fails with "send error"
// and marks the link down; it does not kill the program with SIGPIPE.
TEST_F(TcpClientClosedPeer, SendToAResetPeerFailsWithoutASignal) {
    int rc = 0;
    const std::string err = CaptureStderr([&] {
        // The first send may still go out; the reset it is answered with
        // fails a later one.
        nodetest::WaitFor(
            [&] {
                rc = c.SendToServer("data", 4, false);
                return rc < 0;
            },
            2000);
    });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(err.find("send error"), std::string::npos) << err;
    EXPECT_FALSE(c.IsConnected());
}

// A non-blocking send of more than the socket buffers hold is finished
// while a slow peer reads; every byte arrives in order.
TEST(TcpClient, NonBlockingSendIsFinishedWhenThePeerIsSlow) {
    Listener server(kServerPort);
    ASSERT_TRUE(server.ok());
    TcpSocketClinet c;
    const int fd = c.CreateTcpClient(0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(c.ConnectServer("127.0.0.1", kServerPort), 1);
    ASSERT_GE(server.Accept(), 0);
    // Small buffers, but above loopback's segment size (64 KiB): below it the
    // receiver opens its window only at the sender's persist probes, seconds
    // apart, and a wait for room (a second) can end before one comes.
    const int small = 128 << 10;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(server.peer(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

    std::string data(8 << 20, '\0');  // many times the two buffers
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + (i >> 10));
    std::string received;
    std::thread reader([&] {
        // The buffers fill first: the sender has bytes waiting that this
        // end's full buffer does not take.
        nodetest::WaitFor([&] { return Queued(server.peer(), FIONREAD) > 0 && Queued(fd, SIOCOUTQ) > 0; }, 3000);
        std::vector<char> buf(16 << 10);
        ssize_t n;
        while (received.size() < data.size() && (n = read(server.peer(), buf.data(), buf.size())) > 0) {
            received.append(buf.data(), static_cast<size_t>(n));
        }
    });
    EXPECT_EQ(c.SendToServer(data.data(), static_cast<int>(data.size()), false),
              static_cast<int>(data.size()));
    shutdown(fd, SHUT_WR);  // the reader ends even after a short send
    reader.join();
    EXPECT_TRUE(received == data);
    EXPECT_TRUE(IsBlocking(fd));
}

TEST(TcpClient, LocalPortInUseFailsToBind) {
    TcpSocketClinet first, second;
    ASSERT_GE(first.CreateTcpClient(kServerPort + 3), 0);
    int rc = 0;
    const std::string err = CaptureStderr([&] { rc = second.CreateTcpClient(kServerPort + 3); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err.rfind("bind ip_addr error", 0), 0u) << err;
}

}  // namespace
