// The network service on real sockets over loopback: TCP sessions, framing,
// send queues, the TCP server, the UDP server, the timer and the lifecycle.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <cstdio>
#include <cstring>
#include <thread>

#include "log_info.h"
#include "net_helpers.h"
#include "slow_machine.h"
#include "tcp_session.h"

using nettest::recorder;
using nettest::service_fixture;

namespace {

const int kPort = 5560;
typedef std::vector<recorder::event> events;

std::mutex g_log_mutex;
std::vector<std::string> g_log;
void capture_log(const char* line) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.push_back(line);
}

class NetTest : public testing::Test {
protected:
    void SetUp() override {
        f.svc->tcp_set_handle(f.tcp_handle());
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_log.clear();
    }
    void TearDown() override { streamout::set_log_sink(nullptr); }

    void listen(asio_service::split_type split = asio_service::split_raw, int port = kPort) {
        ASSERT_TRUE(f.svc->tcp_accept_sync("test", "127.0.0.1", port, split, true));
        f.svc->start();
    }

    // Connects a client and waits until the service has announced it.
    int connect_client(uint64_t* id = nullptr, int port = kPort) {
        size_t before = f.rec.count("accept");
        int fd = nettest::tcp_client(port);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(f.rec.wait([&](const events&) { return f.rec.count("accept") > before; }));
        if (id) *id = f.rec.of("accept").back().id;
        return fd;
    }

    // Waits until everything posted before has run on the network thread.
    void drain() {
        std::atomic<bool> done{false};
        f.svc->post([&done]() { done = true; });
        ASSERT_TRUE(nodetest::WaitFor([&done] { return done.load(); }, 5000));
    }

    axis::shared_buffer bytes(const std::string& text) {
        axis::shared_buffer b;
        b.resize(static_cast<uint32_t>(text.size()));
        if (!text.empty()) std::memcpy(b.raw_data(), text.data(), text.size());
        return b;
    }

    service_fixture f;
};

}  // namespace

TEST_F(NetTest, AcceptedConnectionsGetOddIdsAndTheAcceptorName) {
    listen();
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) fds.push_back(connect_client());
    events acc = f.rec.of("accept");
    ASSERT_EQ(acc.size(), 3u);
    EXPECT_EQ(acc[0].id, 101u);
    EXPECT_EQ(acc[1].id, 103u);
    EXPECT_EQ(acc[2].id, 105u);
    for (const auto& e : acc) {
        EXPECT_EQ(e.data, "test");
        EXPECT_TRUE(e.network_thread);
    }
    // The group ids are even and never meet the connection ids.
    EXPECT_EQ(f.svc->get_group_id() % 2, 0u);
    for (int fd : fds) close(fd);
}

TEST_F(NetTest, AcceptSyncRefusals) {
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort + 1);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(busy, 1), 0);

    struct Case {
        const char* name;
        const char* address;
        int port;
        bool reuse;
        bool expected;
    } cases[] = {
        {"test", "127.0.0.1", kPort, true, true},
        {"test", "127.0.0.1", kPort + 2, true, false},  // name taken
        {"busy", "127.0.0.1", kPort + 1, false, false},  // port in use
        
        {"other", "127.0.0.1", kPort + 4, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f.svc->tcp_accept_sync(c.name, c.address, c.port, asio_service::split_raw, c.reuse),
                  c.expected)
            << c.name << " " << c.port;
    }
    f.svc->start();
    // The first acceptor still works after the refused second one.
    int fd = connect_client();
    EXPECT_EQ(f.rec.of("accept").back().data, "test");
    close(fd);
    close(busy);
}

TEST_F(NetTest, BurstIsReadInPiecesOfAtMostTheReadSize) {
    std::mutex m;
    std::vector<axis::shared_buffer> kept;
    asio_service::tcp_handle h = f.tcp_handle();
    h.recv_handler = [&](uint64_t, axis::shared_buffer& b) {
        std::lock_guard<std::mutex> lock(m);
        kept.push_back(b);
    };
    f.svc->tcp_set_handle(h);
    listen();
    int fd = connect_client();
    std::string data(5000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(nettest::send_all(fd, data.data(), data.size()));
    auto total = [&]() {
        std::lock_guard<std::mutex> lock(m);
        size_t n = 0;
        for (auto& b : kept) n += b.size();
        return n;
    };
    ASSERT_TRUE(nodetest::WaitFor([&] { return total() >= data.size(); }, 3000));
    std::lock_guard<std::mutex> lock(m);
    std::string joined;
    for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_LE(kept[i].size(), 2048u);
        EXPECT_GT(kept[i].size(), 0u);
        for (size_t j = 0; j < i; ++j) EXPECT_NE(kept[i].raw_data(), kept[j].raw_data());
        joined.append(reinterpret_cast<char*>(kept[i].raw_data()), kept[i].size());
    }
    EXPECT_GE(kept.size(), 3u);
    // The pieces were never overwritten by later reads.
    EXPECT_EQ(joined, data);
    close(fd);
}

TEST_F(NetTest, WritesGoOutInOrderEachReportedWithItsSize) {
    listen();
    uint64_t id = 0;
    int fd = connect_client(&id);
    std::vector<std::string> parts = {std::string(10, 'a'), std::string(200000, 'b'),
                                      std::string(5, 'c')};
    for (auto& p : parts) {
        axis::shared_buffer b = bytes(p);
        f.svc->tcp_send(id, b);
    }
    std::string got = nettest::read_n(fd, 200015, 5000);
    EXPECT_EQ(got, parts[0] + parts[1] + parts[2]);
    ASSERT_TRUE(f.rec.wait([&](const events&) { return f.rec.count("send") == 3; }));
    events sent = f.rec.of("send");
    EXPECT_EQ(sent[0].size, 10u);
    EXPECT_EQ(sent[1].size, 200000u);
    EXPECT_EQ(sent[2].size, 5u);
    for (auto& e : sent) {
        EXPECT_EQ(e.id, id);
        EXPECT_TRUE(e.network_thread);
    }
    close(fd);
}

TEST_F(NetTest, QueueBehindAStalledReaderDropsThe1026thBuffer) {
    streamout::set_log_sink(capture_log);
    listen();
    uint64_t id = 0;
    int fd = connect_client(&id);
    // The first buffer is far larger than the socket buffers: its write stalls
    // while the client reads nothing, and everything after it queues.
    const size_t big = 32u << 20;
    axis::shared_buffer first = bytes(std::string(big, 'x'));
    f.svc->tcp_send(id, first);
    for (int i = 0; i < 1024; ++i) {
        axis::shared_buffer b = bytes(std::string(100, static_cast<char>('A' + i % 26)));
        f.svc->tcp_send(id, b);
    }
    axis::shared_buffer dropped = bytes(std::string(100, '!'));
    f.svc->tcp_send(id, dropped);
    drain();
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        ASSERT_EQ(g_log.size(), 1u);
        EXPECT_EQ(g_log[0], "tcp cache full101\r\n");
    }
    std::string got = nettest::read_n(fd, big + 1024 * 100, 20000);
    ASSERT_EQ(got.size(), big + 1024 * 100);
    EXPECT_EQ(got.find('!'), std::string::npos);
    ASSERT_TRUE(f.rec.wait([&](const events&) { return f.rec.count("send") == 1025; }));
    // After the queue has drained, buffers go out again.
    axis::shared_buffer later = bytes("later");
    f.svc->tcp_send(id, later);
    EXPECT_EQ(nettest::read_n(fd, 5, 3000), "later");
    EXPECT_TRUE(f.rec.wait([&](const events&) { return f.rec.count("send") == 1026; }));
    streamout::set_log_sink(nullptr);
    close(fd);
}

TEST_F(NetTest, HeaderFramingDeliversWholeMessagesOrCloses) {
    listen(asio_service::split_header);
    struct Case {
        uint32_t header;
        size_t body;
        bool delivered;
    } cases[] = {
        {10, 6, true}, {4, 0, true}, {0, 0, false}, {1, 0, false},
        {2, 0, false}, {3, 0, false}, {8388608, 0, false}, {8388607, 0, true},
    };
    for (const Case& c : cases) {
        uint64_t id = 0;
        int fd = connect_client(&id);
        std::string msg(reinterpret_cast<const char*>(&c.header), 4);
        // A message just below the limit is announced but only its first
        // bytes are sent; it must not be delivered early: once the rest
        // follows, it is delivered once and whole.
        size_t body = c.header == 8388607 ? 1000 : c.body;
        for (size_t i = 0; i < body; ++i) msg.push_back(static_cast<char>('a' + i));
        ASSERT_TRUE(nettest::send_all(fd, msg.data(), msg.size()));
        if (c.delivered && c.header != 8388607) {
            ASSERT_TRUE(f.rec.wait([&](const events& ev) {
                for (auto& e : ev)
                    if (e.kind == "recv" && e.id == id) return true;
                return false;
            })) << c.header;
            for (auto& e : f.rec.of("recv")) {
                if (e.id != id) continue;
                EXPECT_EQ(e.size, c.header);
                EXPECT_EQ(e.data, msg);
            }
        } else if (!c.delivered) {
            EXPECT_TRUE(nettest::peer_closed(fd, 3000)) << c.header;
            EXPECT_TRUE(f.rec.wait([&](const events& ev) {
                for (auto& e : ev)
                    if (e.kind == "close" && e.id == id) return true;
                return false;
            })) << c.header;
        } else {
            std::string rest(c.header - msg.size(), 'r');
            ASSERT_TRUE(nettest::send_all(fd, rest.data(), rest.size()));
            msg += rest;
            auto of_id = [&](const char* kind) {
                events out;
                for (auto& e : f.rec.of(kind))
                    if (e.id == id) out.push_back(e);
                return out;
            };
            ASSERT_TRUE(f.rec.wait([&](const events&) { return !of_id("recv").empty(); },
                                   nodetest::Scaled(5000)));
            drain();
            events got = of_id("recv");
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].size, c.header);
            EXPECT_TRUE(got[0].data == msg);
            EXPECT_TRUE(of_id("close").empty());
        }
        close(fd);
    }
}

TEST_F(NetTest, PeerCloseDuringAWriteGivesOneCloseHandler) {
    listen();
    uint64_t id = 0;
    int fd = connect_client(&id);
    axis::shared_buffer big = bytes(std::string(16u << 20, 'z'));
    f.svc->tcp_send(id, big);
    axis::shared_buffer more = bytes("more");
    f.svc->tcp_send(id, more);
    drain();
    // Unread data and a zero linger make the close a reset: the pending write
    // and the pending read both fail.
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
    ASSERT_TRUE(f.rec.wait([&](const events&) { return f.rec.count("close") >= 1; }));
    // The reset failed both operations in one pass of the network thread;
    // a later connection accepted, and what it posted run, come after any
    // second close handler.
    int later = connect_client();
    drain();
    events closes = f.rec.of("close");
    close(later);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].id, id);
    EXPECT_EQ(f.rec.count("send"), 0u);
}

TEST_F(NetTest, StopOfAnIdAndSendsToEndedIds) {
    listen();
    uint64_t id = 0;
    int fd = connect_client(&id);
    f.svc->tcp_stop(id);
    events closes = f.rec.of("close");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_FALSE(closes[0].network_thread);  // on the caller's thread
    EXPECT_TRUE(nettest::peer_closed(fd, 3000));
    f.svc->tcp_stop(id);  // unknown now: nothing
    EXPECT_EQ(f.rec.count("close"), 1u);
    for (int i = 0; i < 2; ++i) {
        axis::shared_buffer b = bytes("late");
        f.svc->tcp_send(id, b);  // every send to an ended id reports it again
    }
    ASSERT_TRUE(f.rec.wait([&](const events&) { return f.rec.count("close") == 3; }));
    EXPECT_TRUE(f.rec.of("close")[2].network_thread);
    std::string addr = "unchanged";
    unsigned short port = 7;
    EXPECT_FALSE(f.svc->tcp_id_to_address(id, addr, port));
    EXPECT_EQ(addr, "unchanged");
    EXPECT_EQ(port, 7);
    close(fd);
}

TEST_F(NetTest, PeerAddressOfAConnection) {
    listen();
    uint64_t id = 0;
    int fd = connect_client(&id);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    std::string addr;
    unsigned short port = 0;
    ASSERT_TRUE(f.svc->tcp_id_to_address(id, addr, port));
    EXPECT_EQ(addr, "127.0.0.1");
    EXPECT_EQ(port, ntohs(local.sin_port));
    close(fd);
}

TEST_F(NetTest, PieceFormsCopyThePiecesIntoOneWrite) {
    listen();
    uint64_t a = 0, b = 0, c = 0;
    int fa = connect_client(&a), fb = connect_client(&b), fc = connect_client(&c);
    char head[4] = {'$', 0, 5, 0x78};
    std::string body(1400, 'p');
    f.svc->tcp_post_send(a, head, 4, body.data(), 1400, nullptr, 0, nullptr, 0);
    head[0] = 'X';  // the caller may change its pieces once the call returned
    std::string got = nettest::read_n(fa, 1404, 3000);
    EXPECT_EQ(got, std::string("$\0\x05\x78", 4) + body);
    ASSERT_TRUE(f.rec.wait([&](const events&) { return f.rec.count("send") == 1; }));
    EXPECT_EQ(f.rec.of("send")[0].size, 1404u);

    // The same bytes to a list of connections, through each list form.
    asio_service::id_list ids = {a, b, c};
    axis::shared_buffer shared = bytes("list!");
    f.svc->tcp_post_send(ids, shared);
    for (int fd : {fa, fb, fc}) EXPECT_EQ(nettest::read_n(fd, 5, 3000), "list!");
    f.svc->tcp_send(ids, "ab", 2, nullptr, 0, "c", 1);
    for (int fd : {fa, fb, fc}) EXPECT_EQ(nettest::read_n(fd, 3, 3000), "abc");
    // A delayed send waits for its delay.
    auto t0 = std::chrono::steady_clock::now();
    f.svc->tcp_delay_send(b, 300, "late", 4, nullptr, 0, nullptr, 0, nullptr, 0);
    EXPECT_EQ(nettest::read_n(fb, 4, 3000), "late");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(280));
    for (int fd : {fa, fb, fc}) close(fd);
}

namespace {
// Pieces of one block that the writes share; the block lives as long as the
// last write holding it.
struct shared_pieces : axis::gather_buffer {
    explicit shared_pieces(std::shared_ptr<std::string> b) : block(std::move(b)) {}
    std::shared_ptr<std::string> block;
};
}  // namespace

TEST_F(NetTest, GatheredPiecesGoToEachConnectionWithoutACopy) {
    listen();
    uint64_t a = 0, b = 0;
    int fa = connect_client(&a), fb = connect_client(&b);
    auto block = std::make_shared<std::string>("0123456789");
    auto pieces = boost::make_shared<shared_pieces>(block);
    pieces->add(block->data() + 6, 4);
    pieces->add(block->data(), 3);
    asio_service::gather_list writes = {{a, pieces}, {b, pieces}};
    f.svc->tcp_post_gather(writes);
    std::weak_ptr<std::string> gone = block;
    block.reset();
    pieces.reset();
    writes.clear();
    for (int fd : {fa, fb}) EXPECT_EQ(nettest::read_n(fd, 7, 3000), "6789012");
    ASSERT_TRUE(f.rec.wait([&](const events&) { return f.rec.count("send") == 2; }));
    for (const auto& e : f.rec.of("send")) EXPECT_EQ(e.size, 7u);
    drain();
    EXPECT_TRUE(gone.expired());  // let go once written
    // Written at once from this thread when nothing waits, yet always in
    // order with the posted sends.
    auto y = std::make_shared<std::string>("y");
    auto piece = boost::make_shared<shared_pieces>(y);
    piece->add(y->data(), 1);
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        axis::shared_buffer x = bytes("x");
        f.svc->tcp_send(a, x);
        f.svc->tcp_post_gather(asio_service::gather_list{{a, piece}});
        expected += "xy";
    }
    EXPECT_EQ(nettest::read_n(fa, expected.size(), 5000), expected);
    for (int fd : {fa, fb}) close(fd);
}

TEST_F(NetTest, SendTimeoutEndsStalledConnectionsOnly) {
    streamout::set_log_sink(capture_log);
    f.svc->tcp_set_send_timeout(400);
    listen();
    uint64_t stalled = 0, healthy = 0;
    int fs = connect_client(&stalled), fh = connect_client(&healthy);
    // The healthy client reads everything; the stalled one nothing.
    std::atomic<bool> reading{true};
    std::atomic<size_t> got{0};
    std::thread reader([&] {
        while (reading) got += nettest::read_n(fh, 1 << 20, 50).size();
    });
    const std::string chunk(64 * 1024, 'z');
    auto t0 = std::chrono::steady_clock::now();
    size_t sent = 0;
    // Both get the same stream until the stalled one is let go, then the
    // healthy one still gets it. The stream waits for the healthy reader
    // (a busy machine may leave its thread without a core for a while), so
    // that its queue never reaches the bound past which the oldest data is
    // let go: all that is sent must arrive.
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(2500)) {
        if (!nodetest::WaitFor([&] { return got + 4 * chunk.size() >= sent; }, 5000)) {
            ADD_FAILURE() << "the healthy client got " << got << " of " << sent;
            break;
        }
        for (uint64_t id : {stalled, healthy}) {
            axis::shared_buffer b = bytes(chunk);
            f.svc->tcp_send(id, b);
        }
        sent += chunk.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // (Each send to the ended id reports it again.)
    EXPECT_TRUE(f.rec.wait([&](const events&) { return f.rec.count("close") >= 1; }));
    for (const auto& e : f.rec.of("close")) EXPECT_EQ(e.id, stalled);
    nodetest::WaitFor([&] { return got >= sent; }, 5000);
    reading = false;
    reader.join();
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(nettest::peer_closed(fs, 5000));
    bool logged = false;
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        for (auto& l : g_log) logged |= l.find("tcp send stalled for ") == 0;
    }
    EXPECT_TRUE(logged);
    streamout::set_log_sink(nullptr);
    for (int fd : {fs, fh}) close(fd);
}

TEST_F(NetTest, SendTimeoutEndsAStalledConnectionThatIsSentNothingMore) {
    f.svc->tcp_set_send_timeout(300);
    listen();
    uint64_t id = 0;
    int fd = connect_client(&id);
    axis::shared_buffer big = bytes(std::string(32u << 20, 'x'));
    auto t0 = std::chrono::steady_clock::now();
    f.svc->tcp_send(id, big);
    ASSERT_TRUE(f.rec.wait([&](const events&) { return f.rec.count("close") == 1; }));
    // Ended by the periodic check: the time-out plus at most one period.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    close(fd);
}

TEST_F(NetTest, SendTimeoutBoundsTheQueueByItsOldestWaitingBuffers) {
    streamout::set_log_sink(capture_log);
    f.svc->tcp_set_send_timeout(60000);
    listen();
    uint64_t id = 0;
    int fd = connect_client(&id);
    const size_t big = 32u << 20;
    axis::shared_buffer first = bytes(std::string(big, 'x'));
    f.svc->tcp_send(id, first);
    // 1000 numbered buffers of 1 KiB wait behind it: more than the queue
    // holds in bytes.
    const size_t n = 1000, size = 1024;
    for (size_t i = 0; i < n; ++i) {
        char head[16];
        std::snprintf(head, sizeof head, "%06zu", i);
        axis::shared_buffer b = bytes(std::string(head) + std::string(size - 6, '.'));
        f.svc->tcp_send(id, b);
    }
    drain();
    ASSERT_EQ(nettest::read_n(fd, big, 20000).size(), big);
    std::string rest = nettest::read_n(fd, n * size, 1500);
    ASSERT_EQ(rest.size() % size, 0u);
    size_t kept = rest.size() / size;
    EXPECT_LE(kept * size, static_cast<size_t>(asio_service::tcp_session::max_queued_bytes));
    EXPECT_GT(kept, 100u);
    // The newest ones are kept, in order.
    for (size_t k = 0; k < kept; ++k)
        ASSERT_EQ(std::stoul(rest.substr(k * size, 6)), n - kept + k) << k;
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        ASSERT_EQ(g_log.size(), 1u);  // told once
        EXPECT_EQ(g_log[0], "tcp cache full101\r\n");
    }
    EXPECT_EQ(f.rec.count("close"), 0u);
    streamout::set_log_sink(nullptr);
    close(fd);
}

TEST_F(NetTest, StopAllEndsConnectionsInIdOrderThenStopsListening) {
    listen();
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) fds.push_back(connect_client());
    int before = nettest::thread_count();
    f.svc->stop();
    events closes = f.rec.of("close");
    ASSERT_EQ(closes.size(), 3u);
    EXPECT_EQ(closes[0].id, 101u);
    EXPECT_EQ(closes[1].id, 103u);
    EXPECT_EQ(closes[2].id, 105u);
    for (auto& e : closes) EXPECT_FALSE(e.network_thread);
    for (int fd : fds) EXPECT_TRUE(nettest::peer_closed(fd, 3000));
    EXPECT_LT(nettest::tcp_client(kPort), 0);
    EXPECT_EQ(nettest::thread_count(), before - 1);
    for (int fd : fds) close(fd);
}

TEST_F(NetTest, LifecycleIsIdempotent) {
    // A thread joined just before (by an earlier case) may still be listed
    // for a moment.
    nodetest::WaitFor([] { return nettest::thread_count() == 1; }, 1000);
    int base = nettest::thread_count();
    struct Step {
        const char* op;
        int threads_after;  // relative to the start
    } steps[] = {
        {"stop", 0},   // stop without start does nothing
        {"start", 1},  {"start", 1},  // a second start makes no thread
        {"stop", 0},   {"stop", 0},
        {"inplace", 0},  // a stopped service returns at once
        {"start", 0},    // and its new thread ends at once (joined by stop)
        {"stop", 0},
    };
    for (const Step& s : steps) {
        std::string op = s.op;
        if (op == "start") f.svc->start();
        if (op == "stop") f.svc->stop();
        if (op == "inplace") f.svc->start_inplace();
        // The count once it holds: a thread that ends (and, on a busy
        // machine, one that an earlier case ended) may be listed for a while.
        const int want = base + s.threads_after;
        EXPECT_TRUE(nodetest::WaitFor([&] { return nettest::thread_count() == want; }, 1000))
            << op << ": " << nettest::thread_count() << " threads, " << want << " expected";
    }
}

TEST_F(NetTest, PostStopEndsAnInplaceLoop) {
    int ran = 0;
    f.svc->post([&ran]() { ++ran; });
    f.svc->post_stop();
    f.svc->start_inplace();  // returns once the posted stop has run
    EXPECT_EQ(ran, 1);
}

TEST_F(NetTest, AcceptErrorDoesNotEndListening) {
    streamout::set_log_sink(capture_log);
    listen();
    int fd1 = connect_client();
    // The first session is reading (its read is armed) before descriptors
    // run out: the sanitizers' own checks need a free descriptor too.
    ASSERT_EQ(send(fd1, "x", 1, 0), 1);
    ASSERT_TRUE(f.rec.wait([&](const events&) { return f.rec.count("recv") >= 1; }));
    // The network thread re-arms the read right behind the handler, before
    // what is posted after it runs.
    drain();
    // The next accept fails for want of descriptors: the client socket is
    // made first, then the limit is lowered to what is open now.
    int pending = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(pending, 0);
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    std::vector<int> fillers;
    int highest = nettest::fill_descriptor_holes(fillers);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(pending, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    auto count_log = [](const char* start) {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        int n = 0;
        for (auto& l : g_log) n += l.find(start) == 0 ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(nodetest::WaitFor([&] { return count_log("tcp accept error on test") > 0; }, 3000));
    // Several retries (one each accept_retry_ms) fail while the descriptors
    // stay used up: told once, and without a spinning thread (at most half
    // a core over the window).
    const int window_ms = nodetest::Scaled(500);
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    std::this_thread::sleep_for(std::chrono::milliseconds(window_ms));
    getrusage(RUSAGE_SELF, &r1);
    auto cpu_us = [](const rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
    };
    setrlimit(RLIMIT_NOFILE, &old);
    for (int d : fillers) close(d);
    EXPECT_EQ(count_log("tcp accept error on test"), 1);
    EXPECT_LT(cpu_us(r1) - cpu_us(r0), window_ms * 500L);
    // Once descriptors are there again, the waiting connection and new ones
    // are accepted.
    EXPECT_TRUE(f.rec.wait([&](const events&) { return f.rec.count("accept") == 2; }));
    EXPECT_EQ(count_log("tcp accepting again on test"), 1);
    int fd3 = connect_client();
    EXPECT_EQ(f.rec.count("accept"), 3u);
    streamout::set_log_sink(nullptr);
    for (int fd : {fd1, pending, fd3}) close(fd);
}

TEST_F(NetTest, ConnectingSyncAndAsync) {
    listen();
    uint64_t id = 0;
    ASSERT_TRUE(f.svc->tcp_connect_sync("127.0.0.1", std::to_string(kPort), id,
                                        asio_service::split_raw));
    EXPECT_EQ(id % 2, 1u);
    ASSERT_TRUE(f.rec.wait([&](const events&) { return f.rec.count("accept") == 1; }));
    uint64_t accepted = f.rec.of("accept")[0].id;
    EXPECT_NE(accepted, id);
    axis::shared_buffer hello = bytes("hello");
    f.svc->tcp_send(id, hello);  // our end to the accepted end of the same service
    ASSERT_TRUE(f.rec.wait([&](const events& ev) {
        for (auto& e : ev)
            if (e.kind == "recv" && e.id == accepted && e.data == "hello") return true;
        return false;
    }));
    EXPECT_FALSE(f.svc->tcp_connect_sync("127.0.0.1", std::to_string(kPort + 9), id,
                                         asio_service::split_raw));

    f.svc->tcp_connect_async("127.0.0.1", std::to_string(kPort), asio_service::split_raw, nullptr);
    f.svc->tcp_connect_async("127.0.0.1", std::to_string(kPort + 9), asio_service::split_raw,
                             nullptr);
    ASSERT_TRUE(f.rec.wait([&](const events&) { return f.rec.count("connect") == 2; }));
    int ok = 0, failed = 0;
    for (auto& e : f.rec.of("connect")) {
        if (e.data == "127.0.0.1:" + std::to_string(kPort)) ok += e.id % 2 == 1;
        if (e.data == "127.0.0.1:" + std::to_string(kPort + 9)) failed += e.id == 0;
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(failed, 1);
}

TEST_F(NetTest, UdpPeerIsMadeOnItsFirstDatagram) {
    f.svc->udp_set_handle(f.udp_handle());
    ASSERT_TRUE(f.svc->udp_bind_sync("127.0.0.1", 0, 0, 0, false, false));
    EXPECT_FALSE(f.svc->udp_bind_sync("127.0.0.1", 0, 0, 0, false, false));  // second bind
    unsigned short port = f.svc->udp_local_port();
    ASSERT_NE(port, 0);
    f.svc->start();
    int pa = 0, pb = 0;
    int a = nettest::udp_socket(pa), b = nettest::udp_socket(pb);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto send_from = [&](int fd, const std::string& d) {
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    };
    struct Step {
        int from;  // 0 = a, 1 = b
        size_t size;
        size_t delivered;
    } steps[] = {{0, 5, 5}, {0, 7, 7}, {0, 0, 0}, {1, 0, 0}, {1, 3000, 2048}, {1, 1, 1}};
    size_t expected_recv = 0;
    for (const Step& s : steps) {
        send_from(s.from ? b : a, std::string(s.size, 'u'));
        if (s.delivered) ++expected_recv;
    }
    // The datagrams of one socket are handled in order: once the last one
    // (1 byte from b) is there, whatever the others made is too.
    ASSERT_TRUE(f.rec.wait([&](const events& ev) {
        for (auto& e : ev)
            if (e.kind == "urecv" && e.size == 1) return true;
        return false;
    }, nodetest::Scaled(5000)));
    events all;
    for (auto& e : f.rec.all())
        if (e.kind[0] == 'u') all.push_back(e);
    // accept a, recv 5, recv 7, accept b (the empty datagram made no peer), recv 2048, recv 1
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[0].kind, "uaccept");
    EXPECT_EQ(all[0].data, "udp");
    EXPECT_EQ(all[0].id % 2, 0u);
    EXPECT_EQ(all[1].kind, "urecv");
    EXPECT_EQ(all[1].id, all[0].id);
    EXPECT_EQ(all[1].size, 5u);
    EXPECT_EQ(all[2].size, 7u);
    EXPECT_EQ(all[3].kind, "uaccept");
    EXPECT_NE(all[3].id, all[0].id);
    EXPECT_EQ(all[4].size, 2048u);
    EXPECT_EQ(all[5].size, 1u);
    EXPECT_EQ(all[5].id, all[3].id);

    // A peer can be answered by id and named by address.
    axis::shared_buffer reply = bytes("back");
    EXPECT_TRUE(f.svc->udp_send(all[0].id, reply));
    char buf[16] = {};
    EXPECT_EQ(recv(a, buf, sizeof buf, 0), 4);
    std::string text;
    unsigned short tport = 0;
    ASSERT_TRUE(f.svc->udp_id_to_address(all[0].id, text, tport));
    EXPECT_EQ(text, "127.0.0.1");
    EXPECT_EQ(tport, pa);
    unsigned num = 0;
    int nport = 0;
    ASSERT_TRUE(f.svc->udp_id_to_address(all[3].id, num, nport));
    EXPECT_EQ(num, 0x7F000001u);
    EXPECT_EQ(nport, pb);
    EXPECT_FALSE(f.svc->udp_send(999, reply));
    close(a);
    close(b);
}

TEST_F(NetTest, UdpResolveAndSendForms) {
    f.svc->udp_set_handle(f.udp_handle());
    ASSERT_TRUE(f.svc->udp_bind_sync("127.0.0.1", "0", 1 << 16, 1 << 16, true, true));
    f.svc->start();
    int pc = 0;
    int c = nettest::udp_socket(pc);
    uint64_t id1 = 0, id2 = 0;
    ASSERT_TRUE(f.svc->udp_resolve_sync("127.0.0.1", std::to_string(pc), id1));
    ASSERT_TRUE(f.svc->udp_resolve_sync("127.0.0.1", static_cast<unsigned short>(pc), id2));
    EXPECT_EQ(id1, id2);
    EXPECT_EQ(id1 % 2, 0u);
    f.svc->udp_resolve_async("127.0.0.1", std::to_string(pc), nullptr);
    f.svc->udp_resolve_async("127.0.0.1", "no-such-service", nullptr);
    ASSERT_TRUE(f.rec.wait([&](const events&) { return f.rec.count("resolve") == 2; }));
    for (auto& e : f.rec.of("resolve")) {
        if (e.data != "127.0.0.1:no-such-service") EXPECT_EQ(e.id, id1);
        else EXPECT_EQ(e.id, 0u);
    }
    EXPECT_EQ(f.rec.count("uaccept"), 0u);  // resolving announces nothing

    axis::shared_buffer empty;
    axis::shared_buffer four = bytes("four");
    struct Case {
        const char* form;
        bool expected;
        int received;  // bytes the client gets, -1 for none
    } cases[] = {
        {"id", true, 4},        {"id-pieces", true, 6},   {"addr-buffer", true, 4},
        {"addr-empty", true, 0}, {"addr-zero-ptr", false, 0}, {"post", true, 4},
    };
    for (const Case& k : cases) {
        std::string form = k.form;
        bool r = true;
        if (form == "id") r = f.svc->udp_send(id1, four);
        if (form == "id-pieces") r = f.svc->udp_send(id1, "ab", 2, "cd", 2, nullptr, 9, "ef", 2);
        if (form == "addr-buffer") r = f.svc->udp_send_sync(0x7F000001u, pc, four);
        if (form == "addr-empty") r = f.svc->udp_send_sync(0x7F000001u, pc, empty);
        if (form == "addr-zero-ptr") r = f.svc->udp_send_sync(0x7F000001u, pc, "x", 0);
        if (form == "post") f.svc->udp_post_send(id1, "fo", 2, "ur", 2, nullptr, 0);
        EXPECT_EQ(r, k.expected) << form;
        char buf[64];
        pollfd p{c, POLLIN, 0};
        int got = poll(&p, 1, 500) > 0 ? static_cast<int>(recv(c, buf, sizeof buf, 0)) : -1;
        EXPECT_EQ(got, k.received) << form;
    }
    f.svc->set_ttl(8);
    close(c);
}

TEST_F(NetTest, TimerPeriodCountsFromTheEndOfASlowHandler) {
    std::mutex m;
    std::vector<std::chrono::steady_clock::time_point> ticks;
    f.svc->timer_set_handle([&]() {
        {
            std::lock_guard<std::mutex> lock(m);
            ticks.push_back(std::chrono::steady_clock::now());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    f.svc->timer_set_interval(500);
    f.svc->start();
    auto count = [&]() {
        std::lock_guard<std::mutex> lock(m);
        return ticks.size();
    };
    ASSERT_TRUE(nodetest::WaitFor([&] { return count() >= 4; }, 5000));
    {
        std::lock_guard<std::mutex> lock(m);
        for (size_t i = 2; i < 4; ++i) {
            auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(ticks[i] - ticks[i - 1]);
            EXPECT_GE(gap.count(), 580) << i;
            EXPECT_LE(gap.count(), 600 + nodetest::Scaled(150)) << i;
        }
    }
    // A restart ends the period at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    size_t before = count();
    auto t0 = std::chrono::steady_clock::now();
    f.svc->timer_restart();
    ASSERT_TRUE(nodetest::WaitFor([&] { return count() != before; }, 2000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, nodetest::Scaled(std::chrono::milliseconds(150)));
    f.svc->stop();
}

TEST_F(NetTest, ScheduledPostedAndDispatchedWorkRunsOnTheNetworkThread) {
    f.svc->start();
    struct Case {
        int delay_ms;
        int min_ms;
        int max_ms;
    } cases[] = {{0, 0, 200}, {-5, 0, 200}, {1500, 1450, 1900}};
    for (const Case& c : cases) {
        std::atomic<bool> ran{false}, on_net{false};
        auto t0 = std::chrono::steady_clock::now();
        boost::function<void()> task = [&]() {
            on_net = f.svc->get_io_service().get_executor().running_in_this_thread();
            ran = true;
        };
        f.svc->schedule(c.delay_ms, task);
        nodetest::WaitFor([&] { return ran.load(); }, 3000);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - t0)
                        .count();
        EXPECT_TRUE(ran) << c.delay_ms;
        EXPECT_TRUE(on_net) << c.delay_ms;
        EXPECT_GE(took, c.min_ms) << c.delay_ms;
        EXPECT_LE(took, c.max_ms + nodetest::Scaled(200) - 200) << c.delay_ms;
    }
    // dispatch on the network thread runs inline; post always queues.
    std::vector<std::string> order;
    std::atomic<bool> done{false};
    f.svc->post([&]() {
        f.svc->post([&]() {
            order.push_back("posted");
            done = true;
        });
        f.svc->dispatch([&]() { order.push_back("dispatched"); });
        order.push_back("after");
    });
    ASSERT_TRUE(nodetest::WaitFor([&] { return done.load(); }, 3000));
    EXPECT_EQ(order, (std::vector<std::string>{"dispatched", "after", "posted"}));
    std::list<std::string> addrs;
    f.svc->ip_address(addrs);  // the sandbox's host name may or may not resolve
    for (auto& a : addrs) EXPECT_FALSE(a.empty());
}
