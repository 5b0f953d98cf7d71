// The client through its exported interface against a scripted RTSP server
// on the loopback interface: request transcripts, authentication, stream
// routing, server requests, reconnection and the closing of a client that
// waits.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <poll.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libstreamin.h"
#include "rtp_kit.h"
#include "script_server.h"
#include "slow_machine.h"

namespace {

using kit::Bytes;
using kit::Conn;
using kit::Request;
using kit::ScriptServer;

constexpr uint16_t kPort = 8554;

struct Client {
    Client() : c(new_libstreamin()) {}
    ~Client() { delete_libstreamin(c); }
    libstreamin_i* c;
};

int64_t elapsed_ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Video H.264 (payload type 96) and, when given, an audio section.
std::string sdp(const std::string& audio = "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 PCMA/8000\r\na=control:trackID=2\r\n") {
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=scripted\r\nt=0 0\r\n"
           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
           "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LAH9kAUAW7ARAAAAMAEAAAAwMg8YMkgA==,aMuMsg==\r\n"
           "a=control:trackID=1\r\n" +
           audio;
}

// Interleaved packets: n video units (FU-A, 3000 bytes, three packets each,
// numbered from seq0) on channel vch and one G.711 packet after each on
// channel ach, both with payload type pt_v/pt_a.
Bytes media(int n, uint8_t vch, uint8_t ach, uint8_t pt_v = 96, uint8_t pt_a = 96, uint32_t ts0 = 0,
            uint16_t seq0 = 1) {
    kit::VideoPacketizer vp(false, vch, pt_v, 1400, seq0);
    Bytes out;
    for (int i = 0; i < n; ++i) {
        Bytes nal = Bytes(1, static_cast<char>(i == 0 ? 0x65 : 0x41)) + Bytes(3000, static_cast<char>('A' + i % 26));
        vp.add_nal(nal, ts0 + 3600u * static_cast<uint32_t>(i), &out);
        kit::RtpHeader a;
        a.channel = ach;
        a.pt = pt_a;
        a.seq = static_cast<uint16_t>(i);
        a.ts = 160u * static_cast<uint32_t>(i);
        out += kit::interleaved(a, Bytes(160, static_cast<char>('a' + i % 26)));
    }
    return out;
}

// Waits until the server has taken n connections.
bool wait_connections(const ScriptServer& server, int n, int timeout_ms) {
    return nodetest::WaitFor([&] { return server.connections() >= n; }, timeout_ms);
}

// A counter of this network namespace's TCP statistics (/proc/net/snmp):
// ActiveOpens counts the connects sent, AttemptFails those that failed
// (refused: a reset answered the SYN).
long tcp_counter(const std::string& name) {
    FILE* f = std::fopen("/proc/net/snmp", "r");
    if (!f) return -1;
    char line[1024];
    std::vector<std::string> names;
    long value = -1;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "Tcp: ", 5) != 0) continue;
        std::vector<std::string> fields;
        for (char* tok = std::strtok(line + 5, " \n"); tok; tok = std::strtok(nullptr, " \n")) fields.push_back(tok);
        if (names.empty()) {
            names = fields;
            continue;
        }
        for (size_t i = 0; i < names.size() && i < fields.size(); ++i)
            if (names[i] == name) value = std::atol(fields[i].c_str());
    }
    std::fclose(f);
    return value;
}

// The starts of a scripted server's connections, as the server took them.
struct ConnectionTimes {
    void taken() {
        std::lock_guard<std::mutex> lock(mu);
        at.push_back(kit::now_ms());
    }
    // The gaps between the starts, in milliseconds.
    std::vector<int64_t> gaps() {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<int64_t> out;
        for (size_t i = 1; i < at.size(); ++i) out.push_back(at[i] - at[i - 1]);
        return out;
    }
    std::mutex mu;
    std::vector<int64_t> at;
};

std::vector<std::string> methods(const std::vector<Request>& t) {
    std::vector<std::string> out;
    for (const auto& r : t) out.push_back(r.method);
    return out;
}

TEST(Exports, PlainSymbolsOfTheSharedLibrary) {
    void* h = dlopen(STREAMIN_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    for (const char* name : {"new_libstreamin", "delete_libstreamin", "user_agent", "h264_header", "h265_header",
                             "_ZN7MyTimer5StartEv", "_ZN7MyTimer4StopEv"}) {
        EXPECT_NE(dlsym(h, name), nullptr) << name;
    }
    EXPECT_EQ(dlsym(h, "base64_decode"), nullptr);  // internals stay inside
    auto ua = static_cast<const char* const*>(dlsym(h, "user_agent"));
    ASSERT_NE(ua, nullptr);
    EXPECT_EQ(std::string(*ua).rfind("rtsp client version 1.0.0.1", 0), 0u);
    auto start = static_cast<const unsigned char*>(dlsym(h, "h265_header"));
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(start), 4), Bytes("\0\0\0\1", 4));
    dlclose(h);

    delete_libstreamin(nullptr);
    Client c;
    EXPECT_EQ(c.c->close_rtsp(), 0);
    EXPECT_EQ(c.c->close_rtsp(), 0);
    EXPECT_EQ(MEDIA_CODEC_E::AUDIO_AAC, 202);
}

// The whole request sequence with Basic credentials from the URL: request
// lines without credentials, CSeq counting, the stored Session text, audio
// and video on their own interleave channels with the same payload type.
TEST(Session, BasicTranscriptAndStreamsByChannel) {
    ScriptServer server(
        [](Conn& c, int) {
            Request r;
            ASSERT_TRUE(c.read(&r));
            ASSERT_EQ(r.method, "OPTIONS");
            c.send(kit::reply(r.cseq, "401 Unauthorized", "WWW-Authenticate: Basic realm=\"node\"\r\n"));
            if (!kit::answer_until_play(c, sdp(), "12345678;timeout=60")) return;
            c.send(media(5, 0, 2));
            c.closed_by_peer(10000);
        },
        kPort);
    kit::Collector cb;
    Client client;
    testing::internal::CaptureStdout();
    client.c->open_rtsp("rtsp://admin:s3cret@127.0.0.1:8554/live", 5, &cb);
    ASSERT_TRUE(cb.wait_count(5, 5, 5000));
    // The first keep-alive follows the frames of the PLAY answer.
    EXPECT_TRUE(server.wait_transcript(7, 5000));
    client.c->close_rtsp();
    std::string log = testing::internal::GetCapturedStdout();

    auto t = server.transcript();
    ASSERT_GE(t.size(), 7u);
    EXPECT_EQ(methods(t), (std::vector<std::string>{"OPTIONS", "OPTIONS", "DESCRIBE", "SETUP", "SETUP", "PLAY",
                                                    "GET_PARAMETER"}));
    const std::string url = "rtsp://127.0.0.1:8554/live";
    for (size_t i = 0; i < t.size(); ++i) {
        EXPECT_EQ(t[i].cseq, static_cast<int>(i) + 1);
        EXPECT_EQ(t[i].text.find("s3cret"), std::string::npos);
        EXPECT_EQ(t[i].header("User-Agent"), user_agent);
        if (i > 0) {
            EXPECT_EQ(t[i].header("Authorization"), "Basic YWRtaW46czNjcmV0") << t[i].method;
        }
    }
    EXPECT_EQ(t[0].header("Authorization"), "");
    EXPECT_EQ(t[2].uri, url);
    EXPECT_EQ(t[2].header("Accept"), "application/sdp");
    EXPECT_EQ(t[3].uri, url + "/trackID=1");
    EXPECT_EQ(t[3].header("Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
    EXPECT_EQ(t[4].uri, url + "/trackID=2");
    EXPECT_EQ(t[4].header("Transport"), "RTP/AVP/TCP;unicast;interleaved=2-3");
    // The Session value is kept as the header gave it, blank included.
    EXPECT_NE(t[4].text.find("\r\nSession:  12345678\r\n"), std::string::npos) << t[4].text;
    EXPECT_NE(t[5].text.find("\r\nSession: 12345678\r\nRange: npt=0.000-\r\n"), std::string::npos) << t[5].text;
    EXPECT_NE(t[6].text.find("\r\nSession: 12345678\r\n"), std::string::npos);

    auto v = cb.video();
    auto a = cb.audio();
    ASSERT_EQ(v.size(), 5u);
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(v[1].data, Bytes("\0\0\0\1\x41", 5) + Bytes(3000, 'B'));
    EXPECT_EQ(v[0].a, 1280);
    EXPECT_EQ(v[0].id, 5u);
    EXPECT_EQ(v[4].pts, 160u);
    EXPECT_EQ(a[3].data, Bytes(160, 'd'));
    EXPECT_EQ(a[3].pts, 60u);
    EXPECT_EQ(a[0].type, AUDIO_PCMA);

    // Credentials never reach the log.
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    EXPECT_EQ(log.find("admin"), std::string::npos) << log;
    EXPECT_NE(log.find("[libstreamin.so]-"), std::string::npos);
    EXPECT_NE(log.find("open_rtsp[5:rtsp://***:***@127.0.0.1:8554/live]"), std::string::npos) << log;
    EXPECT_NE(log.find("close_rtsp[5:rtsp://127.0.0.1:8554/live]"), std::string::npos) << log;
}

// 401 forms: the challenge's scheme decides (a nonce before the realm is
// still Digest), any reason phrase counts, and a challenge repeated for the
// same credentials ends the connection instead of a loop.
TEST(Session, ChallengeForms) {
    struct Case {
        const char* status;
        const char* challenge;
        const char* expect_prefix;
    };
    const Case cases[] = {
        {"401 Unauthorized", "Digest realm=\"R\", nonce=\"abc\"", "Digest username=\"admin\", realm=\"R\", nonce=\"abc\""},
        {"401 ClientUnAuthorized", "Digest nonce=\"abc\", realm=\"R\", stale=FALSE",
         "Digest username=\"admin\", realm=\"R\", nonce=\"abc\""},
        {"401 unauthorized", "Basic realm=\"R\"", "Basic YWRtaW46czNjcmV0"},
        {"401 Unauthorized", "realm=\"R\", nonce=\"abc\"", "Digest username=\"admin\""},
    };
    for (const Case& c : cases) {
        ScriptServer server(
            [&](Conn& conn, int index) {
                Request r;
                if (index > 0 || !conn.read(&r) || r.method != "OPTIONS") return;
                conn.send(kit::reply(r.cseq));
                if (!conn.read(&r)) return;
                conn.send(kit::reply(r.cseq, c.status, std::string("WWW-Authenticate: ") + c.challenge + "\r\n"));
                if (!conn.read(&r)) return;
                // The same challenge again: the client gives up on this connection.
                conn.send(kit::reply(r.cseq, c.status, std::string("WWW-Authenticate: ") + c.challenge + "\r\n"));
                conn.closed_by_peer(3000);
            },
            kPort);
        kit::Collector cb;
        Client client;
        client.c->open_rtsp("rtsp://admin:s3cret@127.0.0.1:8554/live", 1, &cb);
        ASSERT_TRUE(kit::now_ms() > 0);
        wait_connections(server, 2, 4000);
        client.c->close_rtsp();
        auto t = server.transcript();
        ASSERT_GE(t.size(), 3u) << c.challenge;
        EXPECT_EQ(t[1].method, "DESCRIBE");
        EXPECT_EQ(t[2].method, "DESCRIBE");
        EXPECT_EQ(t[2].header("Authorization").rfind(c.expect_prefix, 0), 0u)
            << c.challenge << " -> " << t[2].header("Authorization");
        if (std::string(c.expect_prefix).rfind("Digest", 0) == 0) {
            EXPECT_NE(t[2].header("Authorization")
                          .find("uri=\"rtsp://127.0.0.1:8554/live\", response=\"42e73ef1c2c381a46fd2c58e1380feb5\""),
                      std::string::npos)
                << t[2].header("Authorization");
        }
        // The refused connection was closed by the client and the next one
        // came after a pause, not at once.
        EXPECT_EQ(server.connections(), 2) << c.challenge;
    }
}

// Wrong credentials against a Digest server that sends a fresh nonce with
// every 401: one retry per connection (a few when the nonce is said to be
// stale), then the pause of a failed start; no stream of requests.
TEST(Session, RefusedDigestCredentialsAreNotRetriedAtOnce) {
    for (bool stale : {false, true}) {
        std::mutex mu;
        std::vector<int> per_conn;
        int nonce = 0;
        ConnectionTimes starts;
        ScriptServer server(
            [&](Conn& c, int index) {
                starts.taken();
                {
                    std::lock_guard<std::mutex> lock(mu);
                    per_conn.push_back(0);
                }
                Request r;
                while (c.read(&r, 5000)) {
                    std::lock_guard<std::mutex> lock(mu);
                    per_conn[static_cast<size_t>(index)] += 1;
                    c.send(kit::reply(r.cseq, "401 Unauthorized",
                                      "WWW-Authenticate: Digest realm=\"R\", nonce=\"n" + std::to_string(++nonce) +
                                          (stale ? "\", stale=TRUE\r\n" : "\"\r\n")));
                }
            },
            kPort);
        kit::Collector cb;
        Client client;
        client.c->open_rtsp("rtsp://admin:wrong@127.0.0.1:8554/live", 0, &cb);
        // Three connections: the first two were refused whole, each ended
        // by the client, and each next one came after the pause.
        ASSERT_TRUE(wait_connections(server, 3, 8000)) << "stale " << stale;
        client.c->close_rtsp();
        std::lock_guard<std::mutex> lock(mu);
        ASSERT_GE(per_conn.size(), 3u);
        for (int n : per_conn) EXPECT_LE(n, stale ? 4 : 2) << "stale " << stale;
        EXPECT_EQ(per_conn[0], stale ? 4 : 2);  // the challenge was answered
        EXPECT_EQ(per_conn[1], stale ? 4 : 2);
        for (int64_t gap : starts.gaps()) EXPECT_GE(gap, 900) << "stale " << stale;
    }
}

// Digest credentials that are right: a new connection whose first request
// carries the old nonce gets a fresh challenge, answers it and plays.
TEST(Session, DigestNonceOfAnEarlierConnectionIsRenewed) {
    ScriptServer server(
        [](Conn& c, int index) {
            Request r;
            if (!c.read(&r)) return;
            std::string nonce = "n" + std::to_string(index);
            c.send(kit::reply(r.cseq, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"R\", nonce=\"" + nonce + "\"\r\n"));
            kit::PlayScript script;
            if (!kit::answer_until_play(c, sdp(""), script)) return;
            c.send(media(2, 0, 2, 96, 96, 3600u * 10 * static_cast<uint32_t>(index)));
            if (index == 0) return;  // gone: the client comes back
            c.closed_by_peer(5000);
        },
        kPort);
    kit::Collector cb;
    Client client;
    client.c->open_rtsp("rtsp://admin:s3cret@127.0.0.1:8554/live", 0, &cb);
    EXPECT_TRUE(cb.wait_count(4, 0, 8000));
    client.c->close_rtsp();
    auto t = server.transcript();
    ASSERT_GE(t.size(), 10u);
    EXPECT_EQ(methods(t), (std::vector<std::string>{"OPTIONS", "OPTIONS", "DESCRIBE", "SETUP", "PLAY", "OPTIONS",
                                                    "OPTIONS", "DESCRIBE", "SETUP", "PLAY"}));
    EXPECT_NE(t[5].header("Authorization").find("nonce=\"n0\""), std::string::npos);
    EXPECT_NE(t[6].header("Authorization").find("nonce=\"n1\""), std::string::npos);
}

// Status lines are judged by their code; the reason phrase may be spelled
// any way.
TEST(Session, ReasonPhraseCaseDoesNotMatter) {
    ScriptServer server(
        [](Conn& c, int) {
            Request r;
            while (c.read(&r)) {
                std::string extra;
                if (r.method == "DESCRIBE") {
                    c.send(kit::reply(r.cseq, "200 ok", "", sdp("")));
                    continue;
                }
                if (r.method == "SETUP") extra = "Session: 77\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
                c.send(kit::reply(r.cseq, "200 Ok", extra));
                if (r.method == "PLAY") {
                    c.send(media(3, 0, 2));
                    c.closed_by_peer(5000);
                    return;
                }
            }
        },
        kPort);
    kit::Collector cb;
    Client client;
    client.c->open_rtsp(server.url().c_str(), 0, &cb);
    EXPECT_TRUE(cb.wait_count(3, 0, 5000));
    EXPECT_TRUE(server.wait_transcript(5, 5000));
    client.c->close_rtsp();
    EXPECT_TRUE(cb.audio().empty());  // video only
    EXPECT_EQ(methods(server.transcript()),
              (std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "GET_PARAMETER"}));
}

// A request of the server and stray bytes between the packets are passed
// over; the stream goes on on the same connection.
TEST(Session, ServerRequestsAndStrayBytesAreSkipped) {
    ScriptServer server(
        [](Conn& c, int) {
            if (!kit::answer_until_play(c, sdp())) return;
            Bytes m = media(6, 0, 2);
            size_t half = m.size() / 2;
            while (m[half] != '$') ++half;
            c.send(m.substr(0, half));
            c.send("OPTIONS rtsp://127.0.0.1:8554/live RTSP/1.0\r\nCSeq: 1\r\n\r\n");
            c.send("SET_PARAMETER rtsp://127.0.0.1:8554/live RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 12\r\n\r\n"
                   "$R$R$R$R$R$R");
            c.send(Bytes(3000, 'x') + "\r\n");
            c.send(m.substr(half));
            c.closed_by_peer(5000);
        },
        kPort);
    kit::Collector cb;
    Client client;
    client.c->open_rtsp(server.url().c_str(), 0, &cb);
    EXPECT_TRUE(cb.wait_count(6, 6, 5000));
    client.c->close_rtsp();
    EXPECT_EQ(server.connections(), 1);
    auto v = cb.video();
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[5].data, Bytes("\0\0\0\1\x41", 5) + Bytes(3000, 'F'));
}

// A Content-Length beyond what the client would ever hold, on a response
// or on a request of the server after PLAY: the connection ends with a log
// line (no crash, no endless loop) and the client comes back as after a
// lost server.
TEST(Session, HostileContentLengthEndsTheConnection) {
    struct Case {
        bool server_request;
        const char* length;
    };
    for (Case c : {Case{false, "2147483647"}, Case{false, "4294967296"}, Case{false, "99999999999999999999"},
                   Case{false, "-1"}, Case{true, "2147483647"}, Case{true, "1048577"}}) {
        ScriptServer server(
            [&](Conn& conn, int index) {
                if (index > 0) {
                    conn.closed_by_peer(5000);
                    return;
                }
                if (!c.server_request) {
                    Request r;
                    if (!conn.read(&r)) return;
                    conn.send("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(r.cseq) + "\r\nContent-Length: " + c.length +
                              "\r\n\r\nv=0\r\n");
                } else {
                    if (!kit::answer_until_play(conn, sdp(""))) return;
                    conn.send(media(2, 0, 2));
                    conn.send(std::string("SET_PARAMETER rtsp://127.0.0.1:8554/live RTSP/1.0\r\nCSeq: 3\r\n"
                                          "Content-Length: ") +
                              c.length + "\r\n\r\nposition: 1\r\n");
                    conn.send(media(2, 0, 2, 96, 96, 7200));
                }
                conn.closed_by_peer(5000);
            },
            kPort);
        kit::Collector cb;
        Client client;
        testing::internal::CaptureStdout();
        client.c->open_rtsp(server.url().c_str(), 0, &cb);
        wait_connections(server, 2, 8000);
        auto t1 = std::chrono::steady_clock::now();
        client.c->close_rtsp();
        EXPECT_LT(elapsed_ms(t1), 1000) << c.length;
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(server.connections(), 2) << c.length;
        EXPECT_NE(log.find("Content-Length"), std::string::npos) << c.length;
        EXPECT_LT(log.size(), 20000u) << c.length;
        if (c.server_request) {
            EXPECT_EQ(cb.video().size(), 2u) << c.length;  // nothing behind the refused request
        }
    }
}

// The PLAY answer and the first packets in one read: the packets are
// handed on at once, not when more bytes come.
TEST(Session, ResponseAndPacketsInOneRead) {
    ScriptServer server(
        [](Conn& c, int) {
            kit::PlayScript script;
            script.session = "9";
            script.play_tail = media(2, 0, 2);
            if (kit::answer_until_play(c, sdp(""), script)) c.closed_by_peer(5000);
        },
        kPort);
    kit::Collector cb;
    Client client;
    client.c->open_rtsp(server.url().c_str(), 0, &cb);
    int64_t t0 = kit::now_ms();
    EXPECT_TRUE(cb.wait_count(2, 0, 3000));
    // Well before the 500 ms silence would end the connection.
    EXPECT_EQ(server.connections(), 1);
    EXPECT_LT(kit::now_ms() - t0, 2000);
    client.c->close_rtsp();
}

// SETUP answers that put both streams on channels 0-1: packets are told
// apart by payload type.
TEST(Session, EqualChannelsFallBackToPayloadType) {
    ScriptServer server(
        [](Conn& c, int) {
            kit::PlayScript script;
            script.transport = "RTP/AVP/TCP;unicast;interleaved=0-1";
            std::string audio = "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=2\r\n";
            if (!kit::answer_until_play(c, sdp(audio), script)) return;
            c.send(media(4, 0, 0, 96, 8));
            c.closed_by_peer(5000);
        },
        kPort);
    kit::Collector cb;
    Client client;
    client.c->open_rtsp(server.url().c_str(), 0, &cb);
    EXPECT_TRUE(cb.wait_count(4, 4, 5000));
    client.c->close_rtsp();
    EXPECT_EQ(cb.video().size(), 4u);
    EXPECT_EQ(cb.audio().size(), 4u);
}

// The server goes away and comes back: the client reconnects by itself,
// its CSeq numbering goes on and the credentials are sent at once.
TEST(Session, ReconnectsAfterTheServerComesBack) {
    ScriptServer* srv = nullptr;
    ScriptServer server(
        [&srv](Conn& c, int index) {
            if (index == 0) {
                Request r;
                ASSERT_TRUE(c.read(&r));
                c.send(kit::reply(r.cseq, "401 Unauthorized", "WWW-Authenticate: Basic realm=\"n\"\r\n"));
            }
            if (!kit::answer_until_play(c, sdp(""))) return;
            c.send(media(3, 0, 2, 96, 96, index == 0 ? 0 : 90000));
            if (index == 0) {
                Request r;
                ASSERT_TRUE(c.read(&r, 2000));
                EXPECT_EQ(r.method, "GET_PARAMETER");
                srv->stop_listening();
                c.close();  // gone: the next connection attempts are refused
                usleep(1500000);
                srv->listen_again();
                return;
            }
            c.closed_by_peer(8000);
        },
        kPort);
    srv = &server;
    kit::Collector cb;
    Client client;
    client.c->open_rtsp("rtsp://admin:s3cret@127.0.0.1:8554/live", 2, &cb);
    EXPECT_TRUE(cb.wait_count(6, 0, 12000));
    client.c->close_rtsp();
    auto t = server.transcript();
    ASSERT_GE(t.size(), 10u);
    EXPECT_EQ(methods(t), (std::vector<std::string>{"OPTIONS", "OPTIONS", "DESCRIBE", "SETUP", "PLAY",
                                                    "GET_PARAMETER", "OPTIONS", "DESCRIBE", "SETUP", "PLAY"}))
        << t.size();
    for (size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t[i].cseq, static_cast<int>(i) + 1);
    EXPECT_EQ(t[6].header("Authorization"), "Basic YWRtaW46czNjcmV0");
    // A new session: presentation time starts again.
    auto v = cb.video();
    EXPECT_EQ(v[3].pts, 0u);
}

// A session that cannot start is tried again about once a second, and
// close_rtsp ends the wait at once.
TEST(Session, FailedStartsArePacedAndCloseWakesThePause) {
    ConnectionTimes starts;
    ScriptServer server(
        [&starts](Conn& c, int) {
            starts.taken();
            c.close();
        },
        kPort);
    kit::Collector cb;
    Client client;
    client.c->open_rtsp(server.url().c_str(), 0, &cb);
    ASSERT_TRUE(wait_connections(server, 3, 8000));
    for (int64_t gap : starts.gaps()) {
        EXPECT_GE(gap, 900);
        EXPECT_LE(gap, 1000 + nodetest::Scaled(1000));
    }
    // The third connection was closed at once: the client is in its pause.
    auto t0 = std::chrono::steady_clock::now();
    client.c->close_rtsp();
    EXPECT_LT(elapsed_ms(t0), 300);
    EXPECT_TRUE(cb.frames().empty());
}

// A server that answers PLAY and then breaks the stream at once (a packet
// the depacketizer refuses, or a close 50 ms after PLAY) gets its next
// session only after a pause that doubles from 1 s to the 4 s of a refused
// connection, and the lines of those sessions are left out after the first;
// a session that played 10 s and more is followed at once, logs again and
// starts the pauses anew; opening the client on another server while it
// waits plays there at once.
TEST(Session, SessionsEndingSoonAfterPlayArePaced) {
    enum Then { kBadPacket, kCloseAfterPlay, kPlayLong };
    const Then script[] = {kBadPacket, kCloseAfterPlay, kBadPacket, kCloseAfterPlay,
                           kPlayLong,  kCloseAfterPlay, kBadPacket};
    const int kSessions = 7;
    ConnectionTimes starts;
    std::atomic<int> ended{0};
    std::atomic<int64_t> long_end{0};
    ScriptServer broken([&](Conn& c, int index) {
        starts.taken();
        const Then then = index < kSessions ? script[index] : kBadPacket;
        if (kit::answer_until_play(c, sdp(""))) {
            if (then == kBadPacket) {
                kit::RtpHeader h;  // video, without a payload
                c.send(kit::interleaved(h, Bytes()));
                c.closed_by_peer(nodetest::Scaled(3000));
            } else if (then == kCloseAfterPlay) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                c.close();
            } else {
                // A good stream a little longer than the 10 s that make a
                // good session: a unit every 100 ms, then the server is gone.
                const int64_t until = kit::now_ms() + 10500;
                for (uint32_t i = 0; kit::now_ms() < until; ++i) {
                    c.send(media(1, 0, 2, 96, 96, 3600u * i, static_cast<uint16_t>(1 + 3 * i)));
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                c.close();
                long_end = kit::now_ms();
            }
        }
        ++ended;
    });
    ScriptServer good([](Conn& c, int) {
        if (!kit::answer_until_play(c, sdp(""))) return;
        c.send(media(2, 0, 2));
        c.closed_by_peer(nodetest::Scaled(5000));
    });
    kit::Collector cb;
    Client client;
    testing::internal::CaptureStdout();
    client.c->open_rtsp(broken.url().c_str(), 0, &cb);
    // 1 + 2 + 4 + 4 s of pauses, 10.5 s of play, 1 s of pause.
    const bool all = nodetest::WaitFor([&] { return ended >= kSessions; }, 30000);
    // The client waits 2 s now: opened elsewhere, it plays there at once.
    auto t0 = std::chrono::steady_clock::now();
    kit::Collector good_cb;
    client.c->open_rtsp(good.url().c_str(), 0, &good_cb);
    EXPECT_LT(elapsed_ms(t0), 300);
    EXPECT_TRUE(good_cb.wait_count(1, 0, 2000));
    EXPECT_LT(elapsed_ms(t0), nodetest::Scaled(1000));
    client.c->close_rtsp();
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(all) << ended << " sessions";
    EXPECT_GE(cb.video().size(), 50u);  // the units of the good session

    EXPECT_EQ(broken.connections(), kSessions);
    std::vector<int64_t> at;
    {
        std::lock_guard<std::mutex> lock(starts.mu);
        at = starts.at;
    }
    ASSERT_GE(at.size(), static_cast<size_t>(kSessions));
    // From the start of a session to the next one: its short time and the
    // pause that follows it.
    const int pause_after[] = {1000, 2000, 4000, 4000, -1, 1000};
    for (int i = 0; i + 1 < kSessions; ++i) {
        const int64_t gap = at[static_cast<size_t>(i + 1)] - at[static_cast<size_t>(i)];
        if (pause_after[i] < 0) {
            EXPECT_GE(gap, 10000);
            // Back at once after the good session.
            EXPECT_LT(at[static_cast<size_t>(i + 1)] - long_end, nodetest::Scaled(500));
            continue;
        }
        EXPECT_GE(gap, pause_after[i] * 9 / 10) << "after session " << i;
        EXPECT_LE(gap, pause_after[i] + nodetest::Scaled(1000)) << "after session " << i;
    }

    // Lines: the first session's, none of the next four (the fifth, the
    // good one, logs from its tenth second on, with the count of those left
    // out), the sixth's after the good one, not the seventh's; then the
    // other server's session.
    auto count = [&log](const std::string& text) {
        int n = 0;
        for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
        return n;
    };
    const std::string b = "[0:" + broken.url() + "] ";
    EXPECT_EQ(count(b + "VIDEO_H264 m_video_type"), 2) << log;
    EXPECT_EQ(count(b + "malformed video packet"), 1) << log;
    EXPECT_EQ(count(b + "session ended "), 2) << log;
    EXPECT_EQ(count("next one in 1000 ms"), 2) << log;
    EXPECT_EQ(count(b + "lines of 4 sessions left out since the last one logged"), 1) << log;
    EXPECT_EQ(count("[0:" + good.url() + "] VIDEO_H264 m_video_type"), 1) << log;
}

// A host that never answers the connection, and a refusing one whose 4 s
// pause is running: close_rtsp returns at once in both cases.
TEST(Session, CloseDoesNotWaitForConnectOrRefusedPause) {
    // A listener whose backlog is full: further connects stay unanswered.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(lfd, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers.push_back(f);
    }
    // The backlog took the first one.
    pollfd first{fillers[0], POLLOUT, 0};
    ASSERT_EQ(poll(&first, 1, nodetest::Scaled(3000)), 1);
    kit::Collector cb;
    {
        Client client;
        const long sent = tcp_counter("ActiveOpens");
        client.c->open_rtsp("rtsp://127.0.0.1:8554/silent", 0, &cb);
        // The client's SYN is out: its connect waits.
        ASSERT_TRUE(nodetest::WaitFor([&] { return tcp_counter("ActiveOpens") > sent; }, 3000));
        auto t0 = std::chrono::steady_clock::now();
        client.c->close_rtsp();
        EXPECT_LT(elapsed_ms(t0), 300);
    }
    for (int f : fillers) close(f);
    close(lfd);
    {
        Client client;
        const long refused = tcp_counter("AttemptFails");
        client.c->open_rtsp("rtsp://127.0.0.1:8555/refused", 0, &cb);
        // Refused: the 4 s pause has begun.
        ASSERT_TRUE(nodetest::WaitFor([&] { return tcp_counter("AttemptFails") > refused; }, 3000));
        auto t0 = std::chrono::steady_clock::now();
        client.c->close_rtsp();
        EXPECT_LT(elapsed_ms(t0), 300);
        // A host name is not resolved; the client just keeps trying (it
        // sends nothing to wait for), and closes whenever it is told.
        client.c->open_rtsp("rtsp://localhost:8555/x", 0, &cb);
        client.c->close_rtsp();
        // Opening an open client closes it first.
        client.c->open_rtsp("rtsp://127.0.0.1:8555/a", 0, &cb);
        client.c->open_rtsp("rtsp://127.0.0.1:8555/b", 0, &cb);
    }
    EXPECT_TRUE(cb.frames().empty());
}

// A callback that closes its own client ends the session without waiting
// for itself; the thread is joined later by the user's thread.
TEST(Session, CloseFromOwnCallbackDoesNotHang) {
    std::atomic<bool> ended{false};
    ScriptServer server(
        [&ended](Conn& c, int) {
            if (!kit::answer_until_play(c, sdp(""))) return;
            c.send(media(20, 0, 2));
            ended = c.closed_by_peer(nodetest::Scaled(3000));
        },
        kPort);
    struct Closer : kit::Collector {
        libstreamin_i* self = nullptr;
        int on_video(int t, int w, int h, void* d, unsigned l, uint64_t p, unsigned id) override {
            kit::Collector::on_video(t, w, h, d, l, p, id);
            self->close_rtsp();
            self->open_rtsp("rtsp://127.0.0.1:1/refused", 0, this);  // refused from a callback
            return 0;
        }
    } cb;
    Client client;
    cb.self = client.c;
    client.c->open_rtsp(server.url().c_str(), 0, &cb);
    EXPECT_TRUE(cb.wait_count(1, 0, 3000));
    // The client's connection closed from the callback, and nothing more
    // came after it.
    EXPECT_TRUE(nodetest::WaitFor([&] { return ended.load(); }, 3000));
    EXPECT_LT(cb.video().size(), 20u);  // the session ended after the first frame
    EXPECT_EQ(server.connections(), 1);
    client.c->close_rtsp();
}

// A URL without credentials after one with them sends no Authorization.
TEST(Session, NewUrlForgetsOldCredentials) {
    ScriptServer server(
        [](Conn& c, int index) {
            Request r;
            if (!c.read(&r)) return;
            if (index == 0) {
                c.send(kit::reply(r.cseq, "401 Unauthorized", "WWW-Authenticate: Basic realm=\"n\"\r\n"));
                c.read(&r);
            }
            c.send(kit::reply(r.cseq, "404 Not Found"));
            c.closed_by_peer(3000);
        },
        kPort);
    kit::Collector cb;
    Client client;
    client.c->open_rtsp("rtsp://u:p@127.0.0.1:8554/a", 0, &cb);
    server.wait_transcript(2, 3000);
    client.c->close_rtsp();
    client.c->open_rtsp("rtsp://127.0.0.1:8554/b", 0, &cb);
    server.wait_transcript(3, 3000);
    client.c->close_rtsp();
    auto t = server.transcript();
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[1].header("Authorization"), "Basic dTpw");
    EXPECT_EQ(t[2].uri, "rtsp://127.0.0.1:8554/b");
    EXPECT_EQ(t[2].header("Authorization"), "");
    EXPECT_EQ(t[2].cseq, 3);
}

// A source without audio after one with audio: no audio SETUP for the
// track of the earlier source.
TEST(Session, AudioTrackOfAnEarlierSourceIsForgotten) {
    ScriptServer server(
        [](Conn& c, int index) {
            if (!kit::answer_until_play(c, index == 0 ? sdp() : sdp(""))) return;
            c.send(media(1, 0, 2));
            c.closed_by_peer(3000);
        },
        kPort);
    kit::Collector cb;
    Client client;
    client.c->open_rtsp(server.url("/av").c_str(), 0, &cb);
    ASSERT_TRUE(cb.wait_count(1, 1, 3000));
    client.c->close_rtsp();
    cb.clear();
    client.c->open_rtsp(server.url("/v").c_str(), 0, &cb);
    ASSERT_TRUE(cb.wait_count(1, 0, 3000));
    client.c->close_rtsp();
    std::vector<std::string> setups;
    for (const auto& r : server.transcript())
        if (r.method == "SETUP") setups.push_back(r.uri);
    std::string base = server.url("");
    EXPECT_EQ(setups, (std::vector<std::string>{base + "/av/trackID=1", base + "/av/trackID=2", base + "/v/trackID=1"}));
    EXPECT_TRUE(cb.audio().empty());
}

// With a session time-out of 2 s the keep-alive comes every second while
// packets flow.
TEST(Session, KeepAliveFollowsTheSessionTimeout) {
    ScriptServer server(
        [](Conn& c, int) {
            if (!kit::answer_until_play(c, sdp(""), "4242;timeout=2")) return;
            for (int i = 0; i < 26; ++i) {
                // One unit of three packets each time, numbered on.
                c.send(media(1, 0, 2, 96, 96, 3600u * static_cast<uint32_t>(i), static_cast<uint16_t>(1 + 3 * i)));
                Request r;
                if (c.read(&r, 100)) c.send(kit::reply(r.cseq));
            }
            c.closed_by_peer(3000);
        },
        kPort);
    kit::Collector cb;
    Client client;
    client.c->open_rtsp(server.url().c_str(), 0, &cb);
    EXPECT_TRUE(cb.wait_count(26, 0, 8000));
    client.c->close_rtsp();
    int keepalives = 0;
    for (const auto& r : server.transcript()) keepalives += r.method == "GET_PARAMETER";
    EXPECT_GE(keepalives, 3);
    EXPECT_LE(keepalives, 4);
    EXPECT_EQ(server.connections(), 1);
}

}  // namespace
