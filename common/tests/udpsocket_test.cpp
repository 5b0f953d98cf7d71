// UDPSocket and NetworkInfo on real sockets in the sandbox: loopback pairs,
// replies to the last sender, multicast joined on eth0 (loop-back and from
// a second board), the refusals and texts of the error paths, and the
// interface query on a veth pair made for the test.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "networkinfo.h"
#include "proc_view.h"
#include "sandbox_env.h"
#include "test_util.h"
#include "udpsocket.h"

namespace {

using commontest::CaptureStdout;

constexpr unsigned kPort = 47001;
const char kGroup[] = "224.168.2.0";

std::string Eth0() { return nodetest::SandboxEth0Address(); }

std::string Recv(UDPSocket& s) {
    char buf[2048];
    const int n = s.RecvFrom(buf, sizeof buf);
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

std::string SenderText(const UDPSocket& s) {
    const sockaddr_in a = s.GetClientSockaddr();
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

unsigned LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

TEST(UdpSocket, ClientAndServerTalkAndTheServerAnswersTheLastSender) {
    UDPSocket server, client;
    ASSERT_GE(server.CreateUDPServer(kPort, false, true), 0);
    server.SetTimeOut(2, 0);
    const int cfd = client.CreateUDPClient("127.0.0.1", kPort);
    ASSERT_GE(cfd, 0);
    client.SetTimeOut(2, 0);

    EXPECT_EQ(client.SendTo("hello", 5), 5);
    EXPECT_EQ(Recv(server), "hello");
    EXPECT_EQ(SenderText(server), "127.0.0.1:" + std::to_string(LocalPort(cfd)));
    EXPECT_EQ(server.EchoTo("back", 4), 4);
    EXPECT_EQ(Recv(client), "back");

    // The addressed form from the server's socket.
    EXPECT_EQ(server.SendTo("127.0.0.1", LocalPort(cfd), "direct", 6), 6);
    EXPECT_EQ(Recv(client), "direct");
}

TEST(UdpSocket, ConnectedClientWritesToItsTarget) {
    UDPSocket server, client;
    ASSERT_GE(server.CreateUDPServer(kPort), 0);
    server.SetTimeOut(2, 0);
    ASSERT_GE(client.CreateUDPClient(Eth0().c_str(), kPort, false, true), 0);
    EXPECT_EQ(client.SendTo("w", 1), 1);
    EXPECT_EQ(Recv(server), "w");
}

TEST(UdpSocket, RefusalsOfTheTransfers) {
    UDPSocket server, portless, fresh;
    ASSERT_GE(server.CreateUDPServer(kPort), 0);
    // A server and a port-0 client have no target; port 0 ignores the
    // address and the connect flag.
    ASSERT_GE(portless.CreateUDPClient("127.0.0.1", 0, false, true), 0);
    int rc_server = 0, rc_portless = 0;
    const std::string out = CaptureStdout([&] {
        rc_server = server.SendTo("x", 1);
        rc_portless = portless.SendTo("x", 1);
    });
    EXPECT_EQ(rc_server, -1);
    EXPECT_EQ(rc_portless, -1);
    EXPECT_EQ(out, "please intput client_ip and client_port\nplease intput client_ip and client_port\n");
    EXPECT_EQ(portless.SendTo("127.0.0.1", kPort, "y", 1), 1);  // the addressed form works

    EXPECT_EQ(server.SendTo(nullptr, kPort, "x", 1), -1);
    EXPECT_EQ(server.SendTo("127.0.0.1", kPort, nullptr, 1), -1);
    EXPECT_EQ(server.SendTo("not an address", kPort, "x", 1), -1);
    // Nothing received yet: no one to answer.
    UDPSocket quiet;
    ASSERT_GE(quiet.CreateUDPServer(kPort + 1), 0);
    EXPECT_EQ(quiet.EchoTo("x", 1, true), -1);
}

TEST(UdpSocket, VerboseEchoPrintsOnlyTheBytesItSends) {
    UDPSocket server, client;
    const int sfd = server.CreateUDPServer(kPort);
    ASSERT_GE(sfd, 0);
    const int cfd = client.CreateUDPClient("127.0.0.1", kPort);
    ASSERT_GE(cfd, 0);
    client.SetTimeOut(2, 0);
    client.SendTo("ping", 4);
    char buf[16];
    std::memset(buf, 'Z', sizeof buf);  // no NUL behind the datagram
    ASSERT_EQ(server.RecvFrom(buf, sizeof buf), 4);
    int rc = 0;
    const std::string out = CaptureStdout([&] { rc = server.EchoTo(buf, 4, true); });
    EXPECT_EQ(rc, 4);
    EXPECT_EQ(out, "Receive client (127.0.0.1:" + std::to_string(LocalPort(cfd)) + ") on socket: " +
                       std::to_string(sfd) + "  \nmessage:ping\n");
    EXPECT_EQ(Recv(client), "ping");
}

TEST(UdpSocket, ServerCreationErrorsAndAddressReuse) {
    UDPSocket first, second, third, fourth;
    ASSERT_GE(first.CreateUDPServer(kPort), 0);
    EXPECT_EQ(second.CreateUDPServer(kPort), -1);  // "bind error"
    ASSERT_GE(third.CreateUDPServer(kPort + 1, false, true), 0);
    EXPECT_GE(fourth.CreateUDPServer(kPort + 1, false, true), 0);
}

TEST(UdpSocket, NonBlockingAndTimedReceivesGiveMinusOne) {
    UDPSocket nb, timed;
    ASSERT_GE(nb.CreateUDPServer(kPort, true), 0);
    char buf[8];
    errno = 0;
    EXPECT_EQ(nb.RecvFrom(buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);

    ASSERT_GE(timed.CreateUDPServer(kPort + 1), 0);
    ASSERT_EQ(timed.SetTimeOut(0, 200000), 1);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(timed.RecvFrom(buf, sizeof buf), -1);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_LT(waited, std::chrono::seconds(2));
}

TEST(UdpSocket, MulticastJoinedOnEth0LoopsBackUntilDropped) {
    UDPSocket rx, rx2, tx;
    ASSERT_GE(rx.CreateUDPServer(19997, false, true), 0);
    ASSERT_GE(rx2.CreateUDPServer(19997, false, true), 0);
    ASSERT_EQ(rx.AddMemberShip(kGroup, "eth0", true, 0), 1);
    ASSERT_EQ(rx2.AddMemberShip(kGroup, "eth0", true, 0), 1);
    rx.SetTimeOut(0, 300000);
    rx2.SetTimeOut(0, 300000);
    ASSERT_GE(tx.CreateUDPClient(kGroup, 19997), 0);
    ASSERT_EQ(tx.SetMulticastTTL(1), 1);
    // The group is reached over eth0 and comes back from the node's address.
    ASSERT_EQ(tx.BindLocalAddr("eth0", 0), 1);

    EXPECT_EQ(tx.SendTo("group", 5), 5);
    EXPECT_EQ(Recv(rx), "group");
    EXPECT_EQ(Recv(rx2), "group");  // both reusing receivers get it
    EXPECT_EQ(rx.GetClientSockaddr().sin_addr.s_addr, inet_addr(Eth0().c_str()));

    // Once the last member leaves, the group's traffic no longer arrives
    // (while any socket of the node is a member, every socket on the port
    // gets it).
    rx2.CloseUDPSocket();
    EXPECT_EQ(rx.DropMemberShip(), 1);
    EXPECT_EQ(rx.DropMemberShip(), 0);  // no longer a member
    EXPECT_EQ(tx.SendTo("again", 5), 5);
    EXPECT_EQ(Recv(rx), "<none>");
}

TEST(UdpSocket, MulticastFromAnotherBoardArrives) {
    UDPSocket rx;
    ASSERT_GE(rx.CreateUDPServer(19997, false, true), 0);
    ASSERT_EQ(rx.AddMemberShip(kGroup, "eth0", true, 0), 1);
    rx.SetTimeOut(3, 0);
    ASSERT_EQ(nodetest::RunShell("sandbox-board 1 -- bash -c 'echo -n board > /dev/udp/224.168.2.0/19997'"), 0);
    EXPECT_EQ(Recv(rx), "board");
    EXPECT_EQ(SenderText(rx).rfind("10.77.0.11:", 0), 0u) << SenderText(rx);
}

struct JoinCase {
    const char* name;
    const char* group;
    const char* ifname;
    unsigned retries;
    const char* printed;
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

class UdpJoinFailure : public testing::TestWithParam<JoinCase> {};

TEST_P(UdpJoinFailure, RetriesAtOnceCountingDown) {
    const JoinCase& c = GetParam();
    UDPSocket rx;
    ASSERT_GE(rx.CreateUDPServer(19997, false, true), 0);
    int rc = -1;
    double paused = 0;
    const std::string out = CaptureStdout([&] {
        paused = nodetest::MillisecondsPaused([&] { rc = rx.AddMemberShip(c.group, c.ifname, false, c.retries); });
    });
    // No pause between the tries: the thread is never seen in a timed wait
    // (a busy machine makes it wait for a processor or a lock of the
    // network stack, which is not counted).
    EXPECT_LT(paused, 20.0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, c.printed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UdpJoinFailure,
    testing::Values(
        JoinCase{"UnknownInterfaceThreeRetries", kGroup, "nosuch0", 3,
                 "AddMemberShip 224.168.2.0 error, retry : 3AddMemberShip 224.168.2.0 error, retry : 2"
                 "AddMemberShip 224.168.2.0 error, retry : 1"},
        JoinCase{"NoRetriesOneAttempt", kGroup, "nosuch0", 0, ""},
        JoinCase{"PrefixOfAnInterfaceName", kGroup, "eth", 0, ""},
        JoinCase{"NotAGroupAddress", "10.77.0.5", "eth0", 1, "AddMemberShip 10.77.0.5 error, retry : 1"}),
    [](const testing::TestParamInfo<JoinCase>& info) { return std::string(info.param.name); });

TEST(UdpSocket, OptionsAndLocalBinding) {
    UDPSocket s;
    const int fd = s.CreateUDPClient(nullptr, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(s.SetRevBuf(32), 1);  // the system rounds it up to its minimum
    int rcvbuf = 0;
    socklen_t len = sizeof rcvbuf;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len);
    EXPECT_GT(rcvbuf, 32);
    EXPECT_EQ(s.SetMulticastTTL(5), 1);
    int ttl = 0;
    len = sizeof ttl;
    getsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len);
    EXPECT_EQ(ttl, 5);
    EXPECT_EQ(s.SetMulticastTTL(300), 0);
    EXPECT_EQ(s.BindLocalAddr("nosuch0", 0), 0);
    ASSERT_EQ(s.BindLocalAddr("eth0", kPort), 1);
    sockaddr_in local{};
    len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    EXPECT_EQ(local.sin_addr.s_addr, inet_addr(Eth0().c_str()));
    EXPECT_EQ(ntohs(local.sin_port), kPort);
}

TEST(UdpSocket, CloseReleasesThePort) {
    UDPSocket s, again;
    ASSERT_GE(s.CreateUDPServer(kPort), 0);
    s.CloseUDPSocket();
    s.CloseUDPSocket();  // a second close does nothing
    EXPECT_GE(again.CreateUDPServer(kPort), 0);
    char buf[4];
    EXPECT_EQ(s.RecvFrom(buf, sizeof buf), -1);
}

// The interface query on a veth pair of the test's own: tst0 has an
// address and a known MAC, tst1 is up without an IPv4 address.
class NetworkInfoTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        nodetest::RunShell(
            "ip link show tst0 >/dev/null 2>&1 || { ip link add tst0 type veth peer name tst1 && "
            "ip link set tst0 address 00:1a:2b:3c:4d:5e up && ip link set tst1 up && "
            "ip addr add 192.168.1.20/24 brd + dev tst0; }");
    }
    NetworkInfo info_;
};

TEST_F(NetworkInfoTest, EachSelectorGivesItsText) {
    struct Case {
        int what;
        const char* text;
    } cases[] = {{NetworkInfo::IF_ADDR, "192.168.1.20"},
                 {NetworkInfo::IF_NETMASK, "255.255.255.0"},
                 {NetworkInfo::IF_BRDADDR, "192.168.1.255"},
                 {NetworkInfo::IF_HWADDR, "00:1a:2b:3c:4d:5e"},
                 {SIOCGIFADDR, "192.168.1.20"},
                 {NetworkInfo::IF_ALL, "mac:00:1a:2b:3c:4d:5e@ip:192.168.1.20@mask:255.255.255.0@braod:192.168.1.255"}};
    for (const Case& c : cases) {
        char out[96] = {};
        EXPECT_EQ(info_.GetNetworkInfo("tst0", c.what, out), 1) << c.what;
        EXPECT_STREQ(out, c.text);
    }
    char out[32] = {};
    EXPECT_EQ(info_.GetNetworkInfo("eth0", NetworkInfo::IF_ADDR, out), 1);
    EXPECT_EQ(std::string(out), Eth0());
}

TEST_F(NetworkInfoTest, UnlistedNamesLeaveTheOutputAlone) {
    for (const char* name : {"tst1", "tst", "nosuch0"}) {  // no IPv4 address, prefix, unknown
        char out[32] = "untouched";
        EXPECT_EQ(info_.GetNetworkInfo(name, NetworkInfo::IF_ADDR, out), 0) << name;
        EXPECT_STREQ(out, "untouched");
    }
    char out[96] = {};
    EXPECT_EQ(info_.GetNetworkInfo("nosuch0", NetworkInfo::IF_ALL, out), 1);
    EXPECT_STREQ(out, "mac:@ip:@mask:@braod:");
    EXPECT_EQ(info_.GetNetworkInfo("tst0", 0x1234, out), 0);
}

}  // namespace
