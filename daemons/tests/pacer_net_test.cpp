// pacer as a program on simulated boards: the tick on the group (format,
// TTL, sender, send delay), the CPU it takes, master election and hand-over
// with a node's control port on every board, the slave's request to become
// master and the answer it must not take for a tick, signals and set-up
// failures.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "board_sim.h"
#include "pacer.h"
#include "sandbox_env.h"
#include "slow_machine.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using dtest::Child;

const std::string kPacer = PACER_BIN;
const std::string kFakeNode = FAKE_NODE_BIN;

struct Datagram {
    std::string bytes;
    std::string from;
    int ttl = -1;
    int64_t arrival_us = 0;
};

// A member of the tick group on this board's eth0.
class GroupReceiver {
public:
    GroupReceiver() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
        setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMP, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(10101);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ip_mreq m{};
        inet_pton(AF_INET, "224.168.0.0", &m.imr_multiaddr);
        inet_pton(AF_INET, "10.77.0.2", &m.imr_interface);
        EXPECT_EQ(setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
        timeval tv{3 * nodetest::TimeScale(), 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~GroupReceiver() { close(fd_); }

    bool Receive(Datagram* d) {
        char buf[2048], ctl[256];
        sockaddr_in from{};
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = ctl;
        msg.msg_controllen = sizeof ctl;
        const ssize_t n = recvmsg(fd_, &msg, 0);
        if (n < 0)
            return false;
        d->bytes.assign(buf, static_cast<size_t>(n));
        d->from = inet_ntoa(from.sin_addr);
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                memcpy(&d->ttl, CMSG_DATA(c), sizeof d->ttl);
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMP) {
                timeval tv;
                memcpy(&tv, CMSG_DATA(c), sizeof tv);
                d->arrival_us = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
            }
        }
        return true;
    }

private:
    int fd_;
};

MASTER_DATA TickOf(const Datagram& d) {
    MASTER_DATA t{};
    memcpy(&t, d.bytes.data(), std::min(d.bytes.size(), sizeof t));
    return t;
}

int64_t StampUs(const MASTER_DATA& t) {
    return static_cast<int64_t>(t.ko_date.sec) * 1000000 + t.ko_date.usec;
}

// A board running the node's control port and pacer in one session (one
// IPC namespace); stopping it ends both.
void StartNode(Child& c, int board, const std::string& pacer_args, const std::string& log) {
    const std::string tmp = dtest::BoardUp(board);
    // A node's log and ready mark of a case before are not this one's.
    unlink((tmp + "/control.log").c_str());
    unlink((tmp + "/control.log.ready").c_str());
    // The pacer starts once the node's port is bound (its first datagram to
    // the node would be lost before), or after 10 s without it.
    ASSERT_TRUE(c.StartOnBoard(board,
                               {"bash", "-c",
                                kFakeNode + " /tmp/control.log & for i in $(seq 500); do "
                                            "[ -e /tmp/control.log.ready ] && break; sleep 0.02; done; exec " +
                                    kPacer + " " + pacer_args},
                               log));
}

std::string Control(int board) {
    return dtest::ReadFile("/run/node-sandbox/boards/" + std::to_string(board) + "/tmp/control.log");
}

struct DelayCase {
    std::string args;
    int64_t delay_us;
};
void PrintTo(const DelayCase& c, std::ostream* os) {
    *os << "-e " << c.args;
}

class MasterTicks : public testing::TestWithParam<DelayCase> {};

TEST_P(MasterTicks, FormatSenderAndSendDelay) {
    GroupReceiver rx;
    Child master;
    dtest::BoardUp(1);
    ASSERT_TRUE(master.StartOnBoard(1, {kPacer, "-m", "master", "-r", "600", "-e", GetParam().args},
                                    "/tmp/master.log"));
    std::vector<Datagram> got;
    Datagram d;
    while (got.size() < 40 && rx.Receive(&d))
        got.push_back(d);
    ASSERT_EQ(got.size(), 40u) << dtest::ReadFile("/tmp/master.log");
    std::vector<int64_t> delays;
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].bytes.size(), 16u);
        EXPECT_EQ(got[i].from, "10.77.0.11");
        EXPECT_EQ(got[i].ttl, 64);
        const MASTER_DATA t = TickOf(got[i]);
        EXPECT_EQ(t.master_rate, 600);
        if (i > 0) {
            // One tick per frame; a machine too busy to wake the master in
            // time makes it skip ticks, never repeat or reorder them.
            EXPECT_GT(t.ko_date.frame_num, TickOf(got[i - 1]).ko_date.frame_num);
        }
        delays.push_back(got[i].arrival_us - StampUs(t));
    }
    const int64_t want = std::max<int64_t>(0, GetParam().delay_us);
    // The tick leaves the delay after the interrupt was read; the read and
    // the way over the bridge take a little more. A busy host wakes the
    // master late, any number of ticks (so the quickest tick tells the
    // delay): none leaves early, and the quickest within 5 ms of it.
    const int64_t quickest = *std::min_element(delays.begin(), delays.end());
    EXPECT_GE(quickest, want);
    EXPECT_LE(quickest, want + nodetest::Scaled(5000));
    // The master holds its own DAC at its rate.
    EXPECT_NE(dtest::Boardctl(1, "dac").find("code 600\n"), std::string::npos);
    master.Stop();
}

INSTANTIATE_TEST_SUITE_P(Delays, MasterTicks,
                         testing::Values(DelayCase{"8000", 8000}, DelayCase{"3000", 3000}, DelayCase{"0", 0},
                                         DelayCase{"-1", -1}),
                         [](const testing::TestParamInfo<DelayCase>& i) {
                             return i.param.delay_us < 0 ? std::string("Off") : "Us" + i.param.args;
                         });

double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14)
            utime = std::stol(f);
        if (i == 15) {
            stime = std::stol(f);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The 8-ms send delay and the start-up wait sleep; only the last moments
// before the deadline are polled. Measured in CPU time over a stretch of
// the wait (the program's own start is not counted) and per tick of the
// loop, so that a slow or busy machine does not change the figures.
TEST(MasterCpu, DelayAndStartupWaitSleep) {
    GroupReceiver rx;
    Child master;
    ASSERT_TRUE(master.Start({kPacer, "-m", "master", "-a", "1"}, "/tmp/master.log"));
    ASSERT_TRUE(dtest::WaitFor([] { return dtest::ReadFile("/tmp/master.log").find("isFine") != std::string::npos; },
                               5s));
    const double waiting = CpuSeconds(master.pid());
    std::this_thread::sleep_for(1000ms);  // inside the 2-s start-up wait
    const bool still_waiting = dtest::ReadFile("/tmp/master.log").find("MASTER MODEL") == std::string::npos;
    if (still_waiting) {
        // A spinning wait takes the whole second; the sleeping one little
        // (0.13 s under the sanitizers on a busy machine, with its other
        // threads and their start).
        EXPECT_LT(CpuSeconds(master.pid()) - waiting, 0.3);
    }
    ASSERT_TRUE(dtest::WaitFor([] { return dtest::ReadFile("/tmp/master.log").find("MASTER MODEL") !=
                                           std::string::npos; },
                               5s));
    Datagram d;
    ASSERT_TRUE(rx.Receive(&d));
    const double before = CpuSeconds(master.pid());
    int ticks = 0;
    for (const auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;)
        ticks += rx.Receive(&d) ? 1 : 0;
    const double per_tick = (CpuSeconds(master.pid()) - before) / std::max(ticks, 1);
    EXPECT_GT(ticks, 30);
    EXPECT_LT(per_tick, 0.004) << ticks << " ticks";  // polling the whole 8-ms delay takes 8 ms a tick
    master.Stop();
}

// Three masters on one group: every 500 ms each tells all but the lowest
// address to become slave; the lowest is told nothing.
TEST(Election, LowestAddressStaysMaster) {
    // The masters start apart (their links to the bridge down), so each one
    // gets through its start-up wait; then they meet on the group.
    for (int b = 1; b <= 3; ++b) {
        dtest::BoardUp(b);
        ASSERT_EQ(nodetest::RunShell("ip -n hub link set sbx-b" + std::to_string(b) + " down"), 0);
    }
    Child nodes[3];
    for (int b = 1; b <= 3; ++b)
        StartNode(nodes[b - 1], b, "-m master -a 1", "/tmp/pacer" + std::to_string(b) + ".log");
    for (int b = 1; b <= 3; ++b) {
        const std::string log = "/tmp/pacer" + std::to_string(b) + ".log";
        ASSERT_TRUE(dtest::WaitFor([&] { return dtest::ReadFile(log).find("MASTER MODEL") != std::string::npos; },
                                   5s));
    }
    for (int b = 1; b <= 3; ++b)
        ASSERT_EQ(nodetest::RunShell("ip -n hub link set sbx-b" + std::to_string(b) + " up"), 0);
    const auto told = [](int board, const std::string& by) {
        for (const std::string& line : dtest::Lines(Control(board))) {
            if (line.rfind(by + ":10101 ", 0) == 0 && line.find("\"setPacer\"") != std::string::npos &&
                line.find("\"module\":\"slave\"") != std::string::npos)
                return true;
        }
        return false;
    };
    const bool all = dtest::WaitFor(
        [&] {
            for (int b : {2, 3}) {
                for (const char* by : {"10.77.0.11", "10.77.0.12", "10.77.0.13"}) {
                    if (!told(b, by))
                        return false;
                }
            }
            return true;
        },
        8s);
    EXPECT_TRUE(all) << Control(2) << Control(3);
    EXPECT_EQ(Control(1).find("setPacer"), std::string::npos) << Control(1);
    for (int b = 1; b <= 3; ++b) {
        nodes[b - 1].Stop();
        const std::string log = dtest::ReadFile("/tmp/pacer" + std::to_string(b) + ".log");
        EXPECT_NE(log.find("master min ip: 10.77.0.11\n"), std::string::npos) << log;
        EXPECT_NE(log.find("master ip: 10.77.0.12\n"), std::string::npos);
        EXPECT_NE(log.find("master ip: 10.77.0.13\n"), std::string::npos);
        EXPECT_EQ(log.find("master ip: 10.77.0.11\n"), std::string::npos);
    }
}

// A master that starts while another one sends hands over at once: it asks
// its own node to make it a slave, then waits for the node to stop it.
TEST(Election, LaterMasterHandsOver) {
    Child first, second;
    dtest::BoardUp(1);
    ASSERT_TRUE(first.StartOnBoard(1, {kPacer, "-m", "master"}, "/tmp/first.log"));
    std::this_thread::sleep_for(700ms);
    StartNode(second, 2, "-m master -a 1", "/tmp/second.log");
    EXPECT_TRUE(dtest::WaitFor(
        [] { return dtest::ReadFile("/tmp/second.log").find("The master node already exists!") != std::string::npos; },
        4s))
        << dtest::ReadFile("/tmp/second.log");
    EXPECT_TRUE(dtest::WaitFor([] { return Control(2).find("127.0.0.1:") != std::string::npos; }, 2s));
    EXPECT_NE(Control(2).find("{\"Type\":\"System\",\"Function\":\"setPacer\",\"Value\":{\"module\":\"slave\"}}"),
              std::string::npos);
    EXPECT_EQ(dtest::ReadFile("/tmp/second.log").find("MASTER MODEL"), std::string::npos);
    second.Stop();
    first.Stop();
}

// Texts with "ACK" on the group (a node's answers) are no master.
TEST(Election, AcknowledgementsAreNoMaster) {
    Child node;
    StartNode(node, 2, "-m master -a 1", "/tmp/pacer.log");
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(10101);
    inet_pton(AF_INET, "224.168.0.0", &to.sin_addr);
    const char ack[] = "{\"Type\":\"ACK\",\"Function\":\"setPacer\",\"Value\":0}";
    for (int i = 0; i < 50; ++i) {
        sendto(s, ack, sizeof ack - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(50ms);
    }
    close(s);
    EXPECT_TRUE(dtest::WaitFor(
        [] { return dtest::ReadFile("/tmp/pacer.log").find("MASTER MODEL") != std::string::npos; }, 2s));
    node.Stop();
    const std::string log = dtest::ReadFile("/tmp/pacer.log");
    EXPECT_EQ(log.find("already exists"), std::string::npos) << log;
    EXPECT_EQ(log.find("master min ip"), std::string::npos) << log;
}

// A slave that hears no master asks its node, every second, to make it the
// master; the node's JSON answer comes back to the tick socket and is no
// tick: the DAC is not touched.
TEST(Slave, AsksForMasterAndIgnoresTheAnswer) {
    dtest::BoardUp(1);
    dtest::Boardctl(1, "dac-reset");  // no frame latched yet
    Child node;
    StartNode(node, 1, "-m slave -a 1", "/tmp/pacer.log");
    EXPECT_TRUE(dtest::WaitFor([] { return dtest::CountOf(Control(1), "\"module\":\"master\"") >= 2; }, 5s))
        << Control(1);
    node.Stop();
    const std::string control = Control(1);
    EXPECT_NE(control.find("127.0.0.1:10101 {\"Type\":\"System\",\"Function\":\"setPacer\","
                           "\"Value\":{\"module\":\"master\"}}"),
              std::string::npos)
        << control;
    const std::string log = dtest::ReadFile("/tmp/pacer.log");
    EXPECT_GE(dtest::CountOf(log, "No master node information was received"), 2);
    EXPECT_GE(dtest::CountOf(log, "receive datalen error!"), 1) << log;
    EXPECT_NE(dtest::Boardctl(1, "dac").find("frames 0\n"), std::string::npos);
}

// Any host may send to the slave's tick port (the slave follows whoever
// ticks): a flood of datagrams that are no tick logs a line a second at
// most, with the count of those left out, and a tick behind it is taken.
TEST(Slave, FloodOfBadDatagramsLogsBoundedLinesAndATickIsStillTaken) {
    dtest::BoardUp(1);
    dtest::Boardctl(1, "dac-reset");
    Child slave;
    ASSERT_TRUE(slave.StartOnBoard(1, {kPacer, "-m", "slave"}, "/tmp/pacer.log"));
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me{}, to{};
    me.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, "10.77.0.2", &me.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    to.sin_port = htons(10101);
    inet_pton(AF_INET, "10.77.0.11", &to.sin_addr);
    const auto send = [&](const void* data, size_t len) {
        sendto(fd, data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    const std::string line = "receive datalen error!";
    const auto start = std::chrono::steady_clock::now();
    // The first once the slave listens.
    ASSERT_TRUE(dtest::WaitFor(
        [&] {
            send("hello", 5);
            return dtest::ReadFile("/tmp/pacer.log").find(line) != std::string::npos;
        },
        5s))
        << dtest::ReadFile("/tmp/pacer.log");
    // The slave's receive buffer holds a few datagrams: a flood at a pace
    // it can take.
    for (int i = 0; i < 3000; ++i) {
        send(i % 2 ? "a longer datagram than a tick is" : "hello", i % 2 ? 32 : 5);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    MASTER_DATA tick{};
    tick.master_rate = 777;
    ASSERT_TRUE(dtest::WaitFor(
        [&] {
            send(&tick, sizeof tick);
            return dtest::Boardctl(1, "dac").find("code 777\n") != std::string::npos;
        },
        5s));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string log = dtest::ReadFile("/tmp/pacer.log");
    EXPECT_LE(dtest::CountOf(log, line), static_cast<int>(seconds) + 2) << seconds << " s";
    // Then one at a time until the line comes again, with the count.
    ASSERT_TRUE(dtest::WaitFor(
        [&] {
            send("hello", 5);
            return dtest::ReadFile("/tmp/pacer.log").find(" more from 10.77.0.2 dropped)") != std::string::npos;
        },
        5s));
    close(fd);
    slave.Stop();
}

struct SignalCase {
    std::string board;
    std::string spidev;  // wire the DAC there
    std::vector<std::string> lines;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.board;
}

class PacerSignal : public testing::TestWithParam<SignalCase> {};

TEST_P(PacerSignal, EndsWithStatusOne) {
    dtest::BoardIdScope id;
    struct Wiring {
        ~Wiring() { board::ResetWiring(); }
    } wiring;
    dtest::SetBoardId(0, GetParam().board);
    if (!GetParam().spidev.empty())
        board::WireDacSpi(GetParam().spidev);
    Child p;
    ASSERT_TRUE(p.Start({kPacer, "-m", "slave", "-d", "on"}, "/tmp/pacer.log"));
    ASSERT_TRUE(dtest::WaitFor(
        [] { return dtest::ReadFile("/tmp/pacer.log").find("SLAVE MODEL") != std::string::npos; }, 3s));
    const int status = p.Stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string log = dtest::ReadFile("/tmp/pacer.log");
    size_t at = 0;
    for (const std::string& line : GetParam().lines) {
        at = log.find(line, at);
        EXPECT_NE(at, std::string::npos) << line << "\n" << log;
    }
    ASSERT_GE(log.size(), 13u);
    EXPECT_EQ(log.substr(log.size() - 13), ": exit pacer\n");
}

INSTANTIATE_TEST_SUITE_P(
    Boards, PacerSignal,
    testing::Values(SignalCase{"BRD-01", "", {"BRD-01\n", "enModel: slave", "[HandleSig]-"}},
                    SignalCase{"BRD-08", "/dev/spidev0.0", {"BRD-08\n", "spi mode: 0x0", "spi_destroy\n", "[HandleSig]-"}}),
    [](const testing::TestParamInfo<SignalCase>& i) { return i.param.board.substr(4); });

TEST(PacerStart, UnknownBoardStops) {
    dtest::BoardIdScope id;
    dtest::SetBoardId(0, "BRD-20");
    Child p;
    ASSERT_TRUE(p.Start({kPacer}, "/tmp/pacer.log"));
    const int status = p.Wait(3s);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string log = dtest::ReadFile("/tmp/pacer.log");
    EXPECT_NE(log.find("BRD-20\nnot find hwinfo\n[InitGPIO]-"), std::string::npos) << log;
    EXPECT_NE(log.find(": DAC_Init failed\n"), std::string::npos);
}

TEST(PacerStart, SettingsSummary) {
    dtest::BoardIdScope id;
    dtest::SetBoardId(0, "BRD-01");
    Child p;
    ASSERT_TRUE(p.Start({kPacer, "-m", "master", "-e", "20000", "-r", "0", "-o", "90", "-p", "20202", "-s",
                         "239.9.9.9", "-f", "off", "-d", "on"},
                        "/tmp/pacer.log"));
    ASSERT_TRUE(dtest::WaitFor(
        [] { return dtest::ReadFile("/tmp/pacer.log").find("[master]rate: 512; kodata: ") != std::string::npos; },
        3s));
    p.Stop();
    const std::string log = dtest::ReadFile("/tmp/pacer.log");
    EXPECT_NE(log.find(": \nenModel: master\ndebug: 1\nmaster_rate: 512\nmaster_send_delay: 16700\nslave_offset: 90\n"
                       "multicast_addr: 239.9.9.9\nmulticast_port: 20202\nisAutoModel: 0\nisFine: 0\n\n"),
              std::string::npos)
        << log;
}

}  // namespace
