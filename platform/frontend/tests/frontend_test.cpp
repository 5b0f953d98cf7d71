// The control front-end: every datagram to its ports or its group becomes
// one MAIN_MSG_S record in the queue of its directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "case_files.h"
#include "frontend_launch.h"
#include "main_msg.h"

namespace {

// Sends UDP datagrams to a running front-end and reads back what it puts on its System V message
// queue. Each test starts a Frontend, waits for ready(), sends through a Sender bound to the
// address below, then has TakeRecord fetch the result from the queue keyed by a directory. That
// order matters, because the queue is looked up once and never created here. The checks cover the
// sender's address and port, and the payload byte for byte with one NUL appended.
const char kEth0[] = "10.77.0.2";

struct Record {
    long type = 0;
    int port = 0;
    std::string ip;
    std::string body_text;  // every byte after the address
    // Stays false when no queue exists or the wait runs out, which tells that apart from a record
    // with an empty body.
    bool got = false;
};

// The next record of type 1 of the queue of dir, waiting up to 30 seconds
// (a generous bound for a busy machine).
Record TakeRecord(const std::string& dir) {
    Record r;
    // With no creation flag a missing queue gives -1; the loop is then skipped and an empty Record
    // returns at once, without the 30 seconds.
    int qid = msgget(ftok(dir.c_str(), kMainMsgProjId), 0);
    std::unique_ptr<MAIN_MSG_S> rec(new MAIN_MSG_S);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (qid >= 0 && std::chrono::steady_clock::now() < deadline) {
        // IPC_NOWAIT keeps the deadline in force: a blocking read on an empty queue would hang the
        // test.
        ssize_t n = msgrcv(qid, rec.get(), kMainMsgBodyMax, kMainMsgType, IPC_NOWAIT);
        // The cast keeps the comparison signed; otherwise the -1 of an empty queue would convert
        // to a huge value and pass.
        if (n >= static_cast<ssize_t>(kMainMsgBodyHeader)) {
            r.got = true;
            r.type = rec->msgtype;
            r.port = rec->clientport;
            r.ip = rec->clientip;
            // The length comes from msgrcv, not from a terminator, so NUL bytes inside the text
            // survive.
            r.body_text.assign(rec->msgtext, static_cast<size_t>(n) - kMainMsgBodyHeader);
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return r;
}

// A sender on eth0's address; multicast leaves by eth0 and loops back.
class Sender {
public:
    Sender() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, kEth0, &addr.sin_addr);
        // Port 0 lets the kernel pick a free port; getsockname then reads it back for comparison
        // with the record's clientport.
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        in_addr ifaddr{};
        inet_pton(AF_INET, kEth0, &ifaddr);
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
    }
    ~Sender() { close(fd_); }
    int port() const { return port_; }
    bool Send(const char* ip, int port, const std::string& data) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, ip, &to.sin_addr);
        // True means the kernel took the whole datagram, not that it was delivered.
        return sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(data.size());
    }

private:
    int fd_;
    int port_ = 0;
};

struct Route {
    const char* name;
    const char* ip;
    int port;
};
// GoogleTest finds this by its name and prints the route's name instead of the raw bytes of the
// struct.
void PrintTo(const Route& c, std::ostream* os) { *os << c.name; }

class FrontendRouteTest : public ::testing::TestWithParam<Route> {};

TEST_P(FrontendRouteTest, DatagramBecomesOneRecord) {
    frontendtest::Frontend fe;
    ASSERT_TRUE(fe.ready());
    Sender s;
    const std::string text = "{\"Type\":\"Video\",\"Function\":\"getSystemMsg\"}";
    ASSERT_TRUE(s.Send(GetParam().ip, GetParam().port, text));
    Record r = TakeRecord(".");
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.type, 1);
    EXPECT_EQ(r.port, s.port());
    EXPECT_EQ(r.ip, kEth0);
    EXPECT_EQ(r.body_text, text + std::string(1, '\0'));  // the text and its NUL, nothing more
}

INSTANTIATE_TEST_SUITE_P(Inputs, FrontendRouteTest,
                         ::testing::Values(Route{"ControlPort", kEth0, 41234}, Route{"SecondPort", kEth0, 12345},
                                           Route{"ControlGroup", "224.168.1.1", 41234}),
                         [](const ::testing::TestParamInfo<Route>& info) { return info.param.name; });

TEST(Frontend, LargeDatagramsAndNulBytesArriveWhole) {
    frontendtest::Frontend fe;
    ASSERT_TRUE(fe.ready());
    Sender s;
    std::string big(60000, 'j');
    // The explicit length 5 keeps the bytes after the NUL; without it the string would end at
    // "ab".
    std::string with_nul("ab\0cd", 5);
    ASSERT_TRUE(s.Send(kEth0, 41234, big));
    ASSERT_TRUE(s.Send(kEth0, 41234, with_nul));
    // Messages of one type leave the queue in arrival order, so the 60000-byte text is expected
    // first, as 60001 bytes.
    Record r1 = TakeRecord(".");
    Record r2 = TakeRecord(".");
    EXPECT_EQ(r1.body_text.size(), big.size() + 1);
    EXPECT_TRUE(r1.body_text == big + std::string(1, '\0'));
    EXPECT_EQ(r2.body_text, with_nul + std::string(1, '\0'));
}

TEST(Frontend, QueueKeyIsThatOfItsDirectory) {
    // Declared before the front-end, so it is destroyed after it; ftok needs the directory to
    // exist.
    const nodetest::ScratchDir dir("/tmp/node");
    ASSERT_FALSE(dir.Path().empty());
    frontendtest::Frontend fe(dir.Path());
    ASSERT_TRUE(fe.ready());
    Sender s;
    ASSERT_TRUE(s.Send(kEth0, 12345, "{GetNodes}"));
    Record r = TakeRecord(dir.Path());
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.body_text, std::string("{GetNodes}") + '\0');
}

}  // namespace
