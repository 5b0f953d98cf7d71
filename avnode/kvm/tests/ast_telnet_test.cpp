// The extender handle against real peers in the sandbox: a discovery
// responder on the multicast group, a telnet-style receiver unit on TCP 24
// and the HDMI switch on a simulated UART.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ast_telnet.h"
#include "serial_sim.h"
#include "singleton.h"
#include "slow_machine.h"
#include "software_config.h"

namespace {

using namespace std::chrono_literals;

const char* kOwnIp = "10.77.0.2";

// Answers every discovery query on 225.1.0.0:3333 with the planned replies,
// each from its own source address (127.0.0.x are all local).
struct Reply {
    std::string from;
    std::string payload;
    int delay_ms;
};

class DiscoveryResponder {
public:
    explicit DiscoveryResponder(std::vector<Reply> replies) : replies_(std::move(replies)) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(3333);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ip_mreq mreq{};
        inet_pton(AF_INET, "225.1.0.0", &mreq.imr_multiaddr);
        inet_pton(AF_INET, kOwnIp, &mreq.imr_interface);
        setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
        thread_ = std::thread([this] { Run(); });
    }
    ~DiscoveryResponder() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int queries() const { return queries_; }
    std::string last_query() const { return last_query_; }

private:
    void Run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[1024];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            last_query_.assign(buf, static_cast<size_t>(n));
            ++queries_;
            const auto start = std::chrono::steady_clock::now();
            for (const Reply& r : replies_) {
                std::this_thread::sleep_until(start + std::chrono::milliseconds(r.delay_ms));
                const int s = socket(AF_INET, SOCK_DGRAM, 0);
                sockaddr_in src{};
                src.sin_family = AF_INET;
                inet_pton(AF_INET, r.from.c_str(), &src.sin_addr);
                bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src);
                sendto(s, r.payload.data(), r.payload.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
                close(s);
            }
        }
    }

    std::vector<Reply> replies_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::string last_query_;
    std::thread thread_;
};

// A reply whose kind word lies at the given offset.
std::string ReplyWith(const std::string& word, size_t offset) {
    std::string s(offset, 'x');
    return s + word + " unit";
}

TEST(AstDiscovery, SortsRepliesByKindAfterTheirFirst40Bytes) {
    DiscoveryResponder responder({
        {"127.0.0.11", ReplyWith("gateway", 40), 0},
        {"127.0.0.12", ReplyWith("client", 60), 10},
        {"127.0.0.13", ReplyWith("gateway client", 41), 20},  // both words: a transmitter
        {"127.0.0.14", ReplyWith("gateway", 30), 30},         // word inside the first 40 bytes
        {"127.0.0.15", std::string(40, 'c'), 40},             // 40 bytes: nothing is searched
        {"127.0.0.16", ReplyWith("other", 50), 50},
        {"127.0.0.17", ReplyWith("client", 45), 1300},        // after the 1 s budget
    });
    ast_telnet telnet;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(telnet.node_list(), 1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 1300ms);
    EXPECT_EQ(responder.last_query(), std::string(8, '\0'));
    ASSERT_EQ(telnet.gateway_count(), 2);
    EXPECT_EQ(telnet.gateway(0).ip, "127.0.0.11");
    EXPECT_EQ(telnet.gateway(1).ip, "127.0.0.13");
    ASSERT_EQ(telnet.client_count(), 1);
    EXPECT_EQ(telnet.client(0).ip, "127.0.0.12");
    EXPECT_EQ(telnet.is_output_online("127.0.0.12"), 1);
    EXPECT_EQ(telnet.is_output_online("127.0.0.11"), 0);  // a transmitter is no receiver

    // The late client reply of the first pass arrives during the second one
    // and counts there; every count starts from 0 again.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(telnet.node_list(), 1);
    EXPECT_LE(telnet.client_count(), 2);
    EXPECT_EQ(telnet.gateway_count(), 2);
}

TEST(AstDiscovery, NoReceiverFoundIsReported) {
    ast_telnet telnet;
    ASSERT_EQ(telnet.node_list(), 1);
    EXPECT_EQ(telnet.client_count(), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(telnet.is_output_online("10.0.0.9"), 0);
    fflush(stdout);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ast out 10.0.0.9 not alive\n"), std::string::npos);
    EXPECT_EQ(telnet.is_output_online(nullptr), 0);
}

TEST(AstId, TransmitterNumberFromAddress) {
    ast_telnet telnet;
    const struct {
        const char* ip;
        int id;
    } cases[] = {{"10.0.0.23", 23}, {"10.0.12.5", 25}, {"10.0.1.23", 123}, {"192.168.1.254", 1254},
                 {"10.0.0", 0},     {"", 0},           {nullptr, 0}};
    for (const auto& c : cases) EXPECT_EQ(telnet.get_ast_id(c.ip), c.id) << (c.ip ? c.ip : "null");
    EXPECT_EQ(telnet.set_connect_id("10.0.1.23"), 1);
    EXPECT_EQ(telnet.connect_number(), 123);
}

// ---- the receiver unit's telnet side ----

// One connection on TCP 24: sends the greeting texts, answers each line it
// is sent with the next planned answer, and records everything it got.
class TelnetPeer {
public:
    TelnetPeer(std::vector<std::string> greeting, std::vector<std::string> answers, bool close_after_greeting = false)
        : greeting_(std::move(greeting)), answers_(std::move(answers)), close_(close_after_greeting) {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(24);
        inet_pton(AF_INET, kOwnIp, &addr.sin_addr);
        if (bind(lfd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind 24";
        listen(lfd_, 1);
        thread_ = std::thread([this] { Run(); });
    }
    ~TelnetPeer() {
        stop_ = true;
        thread_.join();
        if (cfd_ >= 0) close(cfd_);
        close(lfd_);
    }
    // Everything received until the client has sent at least n bytes (or 3 s).
    std::string Received(size_t n) {
        for (int i = 0; i < 300 && Size() < n; ++i) std::this_thread::sleep_for(10ms);
        std::lock_guard<std::mutex> lock(mu_);
        return got_;
    }
    void Send(const std::string& s) { send(cfd_, s.data(), s.size(), MSG_NOSIGNAL); }
    void CloseLink() { shutdown(cfd_, SHUT_RDWR); }
    // The peer ends the link first and waits until the handle's end has
    // taken the close: the TIME_WAIT is then this end's, and the handle's
    // fixed local port is free for the next case (it binds it without
    // SO_REUSEADDR).
    void EndFirst() {
        CloseLink();
        EXPECT_TRUE(nodetest::WaitFor(
            [this] {
                tcp_info info{};
                socklen_t len = sizeof info;
                return getsockopt(cfd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state != TCP_FIN_WAIT1;
            },
            3000));
    }
    // Bytes sent that the client's end has not yet acknowledged.
    int Unacknowledged() const {
        int n = -1;
        return ioctl(cfd_, SIOCOUTQ, &n) == 0 ? n : -1;
    }
    bool connected() const { return cfd_ >= 0; }
    uint16_t client_port() const { return client_port_; }

private:
    size_t Size() {
        std::lock_guard<std::mutex> lock(mu_);
        return got_.size();
    }
    void Run() {
        pollfd p{lfd_, POLLIN, 0};
        while (!stop_ && poll(&p, 1, 50) <= 0) {
        }
        if (stop_) return;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        cfd_ = accept(lfd_, reinterpret_cast<sockaddr*>(&from), &len);
        client_port_ = ntohs(from.sin_port);
        for (const std::string& g : greeting_) {
            send(cfd_, g.data(), g.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(30ms);
        }
        if (close_) {
            shutdown(cfd_, SHUT_RDWR);
            return;
        }
        size_t next = 0;
        while (!stop_) {
            pollfd q{cfd_, POLLIN, 0};
            if (poll(&q, 1, 50) <= 0) continue;
            char buf[2048];
            const ssize_t n = recv(cfd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            {
                std::lock_guard<std::mutex> lock(mu_);
                got_.append(buf, static_cast<size_t>(n));
            }
            if (next < answers_.size() && buf[n - 1] == '\n') {
                std::this_thread::sleep_for(20ms);  // the password line may follow
                pollfd r{cfd_, POLLIN, 0};
                if (poll(&r, 1, 0) > 0) continue;
                send(cfd_, answers_[next].data(), answers_[next].size(), MSG_NOSIGNAL);
                ++next;
            }
        }
    }

    std::vector<std::string> greeting_;
    std::vector<std::string> answers_;
    bool close_;
    int lfd_ = -1;
    std::atomic<int> cfd_{-1};
    std::atomic<uint16_t> client_port_{0};
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::string got_;
    std::thread thread_;
};

void SetAstLogin(const std::string& user, const std::string& passwd) {
    auto cfg = Singleton<SoftwareConfig>::getInstance();
    cfg->SetConfig(SoftwareConfig::kAstUser, user);
    cfg->SetConfig(SoftwareConfig::kAstPasswd, passwd);
}

TEST(AstLogin, SendsTheNameOncePerLoginPromptFromLocalPort41250) {
    SetAstLogin("root", "");
    TelnetPeer peer({"Welcome to the unit\r\n", "unit login: "}, {"# "});
    ast_telnet telnet;
    EXPECT_FALSE(telnet.get_is_connect());
    ASSERT_EQ(telnet.login_ast(kOwnIp), 1);
    EXPECT_TRUE(telnet.get_is_connect());
    EXPECT_EQ(peer.client_port(), 41250);
    EXPECT_EQ(peer.Received(6), "root \n");
    peer.EndFirst();
}

TEST(AstLogin, SendsTheConfiguredPasswordAndNeverPrintsIt) {
    SetAstLogin("admin", "s3cret");
    TelnetPeer peer({"login: "}, {"echo s3cret\r\n# "});
    ast_telnet telnet;
    testing::internal::CaptureStdout();
    ASSERT_EQ(telnet.login_ast(kOwnIp), 1);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(peer.Received(13), "admin \ns3cret\n");
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
    EXPECT_NE(out.find("login server :10.77.0.2"), std::string::npos) << out;
    peer.EndFirst();
}

TEST(AstLogin, FailuresReturn0) {
    SetAstLogin("root", "");
    {
        ast_telnet telnet;  // nothing listens on port 24
        EXPECT_EQ(telnet.login_ast(kOwnIp), 0);
        EXPECT_FALSE(telnet.get_is_connect());
        EXPECT_EQ(telnet.login_ast(nullptr), 0);
    }
}

TEST(AstLogin, LinkClosedBeforeAnyPromptFails) {
    SetAstLogin("root", "");
    TelnetPeer peer({"no prompt here\r\n"}, {}, true);
    ast_telnet telnet;
    EXPECT_EQ(telnet.login_ast(kOwnIp), 0);
    EXPECT_FALSE(telnet.get_is_connect());
    EXPECT_EQ(peer.Received(0), "");
}

TEST(AstCommands, CommandLinesAsSent) {
    SetAstLogin("root", "");
    TelnetPeer peer({"login: "}, {"# "});
    ast_telnet telnet;
    ASSERT_EQ(telnet.login_ast(kOwnIp), 1);
    telnet.set_connect_id("10.0.1.23");
    EXPECT_EQ(telnet.connect_id(), 1);
    EXPECT_EQ(telnet.tftp_background("10.77.0.2", "kvm_back.jpg"), 1);
    EXPECT_EQ(telnet.tftp_background("10.77.0.2", nullptr), 1);  // nothing sent
    EXPECT_EQ(telnet.mv_file("kvm_back.jpg", "/share/"), 1);
    EXPECT_EQ(telnet.mv_file(nullptr, "/share/"), 1);
    EXPECT_EQ(telnet.set_default_picture("kvm_back.jpg"), 1);
    // A name that would add a command line on the extender's shell is refused.
    EXPECT_EQ(telnet.mv_file("a\nreboot", "/share/"), 1);
    EXPECT_EQ(telnet.set_default_picture("x;reboot"), 1);
    const std::string want = std::string("root \n") + "e e_reconnect::123\n" +
                             "tftp -v 10.77.0.2 -c get kvm_back.jpg \n" + "mv kvm_back.jpg /share/ \n" +
                             "e e_gui_show_picture::kvm_back.jpg \n";
    EXPECT_EQ(peer.Received(want.size()), want);

    // A command longer than its buffer is cut to 511 characters; it comes
    // right behind the ones before (nothing more was sent in between).
    const std::string name(600, 'k');
    telnet.set_default_picture(name.c_str());
    const std::string got = peer.Received(want.size() + 511);
    EXPECT_EQ(got.size(), want.size() + 511);
    EXPECT_EQ(got.substr(want.size()), ("e e_gui_show_picture::" + name).substr(0, 511));
    peer.EndFirst();
}

TEST(AstCommands, WithoutLinkNothingIsSent) {
    ast_telnet telnet;
    EXPECT_EQ(telnet.connect_id(), 1);
    EXPECT_EQ(telnet.set_default_picture("kvm_back.jpg"), 1);
}

TEST(AstDrain, ReturnsWhenTheLinkCloses) {
    SetAstLogin("root", "");
    TelnetPeer peer({"login: "}, {"# "});
    ast_telnet telnet;
    ASSERT_EQ(telnet.login_ast(kOwnIp), 1);
    char buf[512];
    auto done = std::async(std::launch::async, [&] { telnet.rcv_tcp_data(buf); });
    peer.Send("status text");
    EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);  // drains and goes on
    peer.CloseLink();
    ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
    EXPECT_STREQ(buf, "status text");
}

// The handle's end of the telnet link, the TCP socket of its local port (the
// handle keeps its descriptor to itself); -1 when there is none.
int LinkFd(uint16_t local_port) {
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
        int type = 0;
        len = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
        if (ntohs(local.sin_port) == local_port) return fd;
    }
    return -1;
}

// Bytes waiting to be read on a socket.
int Unread(int fd) {
    int n = -1;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Also when the link's usual local port is still held (as by the last link
// in TIME_WAIT after a quick reconnect) and the link gets another one.
TEST(AstDrain, DestructionEndsADrainInProgress) {
    SetAstLogin("root", "");
    for (const bool port_held : {false, true}) {
        SCOPED_TRACE(port_held ? "local port held" : "local port free");
        const int holder = socket(AF_INET, SOCK_STREAM, 0);
        if (port_held) {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(ast_telnet::kTcpLocalPort));
            // Held already, if the link of a case before is still in TIME_WAIT.
            if (bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                EXPECT_EQ(errno, EADDRINUSE);
            }
        }
        TelnetPeer peer({"login: "}, {"# "});
        auto* telnet = new ast_telnet();
        ASSERT_EQ(telnet->login_ast(kOwnIp), 1);
        char buf[512] = {0};
        auto done = std::async(std::launch::async, [&] { telnet->rcv_tcp_data(buf); });
        // The drain is in progress once a text the peer sends has reached the
        // handle's end and has been read there. Only then may the handle go:
        // a drain that has not started yet would run on a freed handle.
        peer.Send("status text");
        const int link = LinkFd(peer.client_port());
        EXPECT_GE(link, 0);
        EXPECT_TRUE(
            nodetest::WaitFor([&] { return link >= 0 && peer.Unacknowledged() == 0 && Unread(link) == 0; }, 3000));
        // The handle's end resets the link as it goes rather than wait out
        // a TIME_WAIT on the fixed local port, which the next case binds.
        const linger reset{1, 0};
        if (link >= 0)
            setsockopt(link, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        // Ended by its wake-up, well before the 5 s the handle would wait
        // for a drain that does not notice it is to go.
        const auto start = std::chrono::steady_clock::now();
        delete telnet;
        EXPECT_LT(std::chrono::steady_clock::now() - start, nodetest::Scaled(3000ms));
        const bool ended = done.wait_for(nodetest::Scaled(1000ms)) == std::future_status::ready;
        EXPECT_TRUE(ended);
        if (!ended) peer.CloseLink();  // or the case would wait for ever
        done.wait();
        EXPECT_STREQ(buf, "status text");
        close(holder);
    }
}

// ---- the HDMI switch's serial port ----

TEST(AstSerial, PortSettingsAndSwitchCommands) {
    board::SimSerialPort uart(1);
    ast_telnet telnet;
    EXPECT_EQ(telnet.write_port("A", 1), -1);  // not open yet
    EXPECT_EQ(telnet.set_opt(115200, 8, 1, 'N', 3, 10), 0);
    ASSERT_EQ(telnet.open_hdmi_port("com1"), 1);
    ASSERT_EQ(telnet.set_opt(115200, 8, 1, 'N', 3, 10), 1);
    EXPECT_EQ(uart.BaudRate(), 115200u);
    termios t = uart.LineSettings();
    EXPECT_EQ(t.c_cc[VTIME], 3);
    EXPECT_EQ(t.c_cc[VMIN], 10);
    EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);

    EXPECT_EQ(telnet.write_port("A", 1), 1);
    EXPECT_EQ(telnet.set_hdmi(0), 1);
    EXPECT_EQ(telnet.set_hdmi(1), 1);
    const unsigned char sw[4] = {0xC0, 0x31, 0x0B, 0x00};
    EXPECT_EQ(telnet.write_port(sw, 4), 4);
    const std::vector<uint8_t> want = {'A', 0xC0, 0x4F, 0x01, 0xC0, 0x4F, 0x00, 0xC0, 0x31, 0x0B, 0x00};
    EXPECT_EQ(uart.ReadExactly(want.size(), 2000), want);

    // Another speed and two stop bits.
    ASSERT_EQ(telnet.set_opt(9600, 8, 2, 'N', 0, 1), 1);
    EXPECT_EQ(uart.BaudRate(), 9600u);
    EXPECT_NE(uart.LineSettings().c_cflag & CSTOPB, 0u);

    // Opening again replaces the port.
    board::SimSerialPort uart2(2);
    ASSERT_EQ(telnet.open_hdmi_port("com2"), 1);
    EXPECT_EQ(telnet.write_port("A", 1), 1);
    EXPECT_EQ(uart2.ReadExactly(1, 2000), std::vector<uint8_t>{'A'});
}

TEST(AstSerial, UnknownPortNamesOpenNothing) {
    ast_telnet telnet;
    for (const char* name : {"com4", "tty1", "co", ""}) EXPECT_EQ(telnet.open_hdmi_port(name), 0) << name;
    EXPECT_EQ(telnet.open_hdmi_port(nullptr), 0);
    EXPECT_EQ(telnet.write_port("A", 1), -1);
}

}  // namespace
