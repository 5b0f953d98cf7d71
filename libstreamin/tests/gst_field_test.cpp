// The client against GStreamer's RTSP server in the forms a node meets in
// the field: streams from MP4 files (parameter sets only in the
// description, B-frames), wrong Digest credentials, and a lossy link (a
// relay in the test that drops interleaved video packets). Each case checks
// the sound behaviour: a stream that decodes whole, presentation times in
// presentation order, no stream of requests, and under loss no broken unit
// and no picture that refers to a lost one before the next IRAP picture.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gst_server.h"
#include "h26x.h"
#include "libstreamin.h"
#include "rtp_kit.h"
#include "sandbox_env.h"
#include "script_server.h"
#include "slow_machine.h"

namespace {

using kit::Bytes;

constexpr uint16_t kServerPort = 8554;

// NAL unit kinds of H.264 and H.265 by their header.
struct Nal {
    bool h265;
    h26x::Codec codec() const { return h265 ? h26x::Codec::kH265 : h26x::Codec::kH264; }
    int type(const Bytes& n) const { return h26x::NalType(codec(), static_cast<uint8_t>(n[0])); }
    bool param_set(const Bytes& n) const { return h26x::IsParameterSet(codec(), type(n)); }
    bool slice(const Bytes& n) const { return h26x::IsSlice(codec(), type(n)); }
    bool first_slice(const Bytes& n) const {
        return h26x::IsFirstSlice(codec(), reinterpret_cast<const uint8_t*>(n.data()), n.size());
    }
    bool irap(const Bytes& n) const { return h26x::IsIrap(codec(), type(n)); }
    bool skipped_leading(const Bytes& n) const { return h265 && (type(n) == 8 || type(n) == 9); }
};

// Frames ffmpeg decodes from an Annex-B file.
int decoded_frames(const std::string& path, bool h265) {
    std::string out = nodetest::ShellOutput(std::string("ffprobe -v error -f ") + (h265 ? "hevc" : "h264") +
                                            " -count_frames -select_streams v:0 -show_entries stream=nb_read_frames"
                                            " -of csv=p=0 " + path);
    return std::atoi(out.c_str());
}

// One client through its exported interface.
struct Client {
    Client() : c(new_libstreamin()) {}
    ~Client() {
        c->close_rtsp();
        delete_libstreamin(c);
    }
    libstreamin_i* c;
    kit::Collector cb;
};

// Video units that carry the first slice of a picture: one per picture.
std::vector<kit::Frame> pictures(const std::vector<kit::Frame>& frames, const Nal& kind) {
    std::vector<kit::Frame> out;
    for (const auto& f : frames) {
        if (!f.video) continue;
        for (const Bytes& n : kit::split_annexb(f.data)) {
            if (kind.first_slice(n)) {
                out.push_back(f);
                break;
            }
        }
    }
    return out;
}

// A TCP relay between the client and the server. Requests pass as they
// are; from the server, interleaved packets of channel 0 (video RTP) are
// dropped with the given probability, by a fixed pseudo-random sequence.
// Connections are relayed one after the other, at most max_connections
// (later ones are closed at once).
class LossyRelay {
public:
    LossyRelay(double loss, int max_connections) : m_loss(loss), m_max(max_connections) {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(m_listen, 4) == 0 &&
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
            m_port = ntohs(sa.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~LossyRelay() {
        m_stop = true;
        m_thread.join();
        close(m_listen);
    }
    std::string url(const std::string& userinfo = "") const {
        return "rtsp://" + userinfo + "127.0.0.1:" + std::to_string(m_port) + "/live";
    }
    int dropped() const { return m_dropped; }
    int forwarded() const { return m_forwarded; }
    int connections() const { return m_connections; }
    int64_t last_packet_ms() const { return m_last_packet; }
    // Requests the client sent, per relayed connection.
    std::vector<int> requests() const {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_requests;
    }

private:
    void run() {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            if (m_connections++ >= m_max) {
                close(client);
                continue;
            }
            int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(kServerPort);
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) relay(client, server);
            close(server);
            close(client);
        }
    }

    void relay(int client, int server) {
        {
            std::lock_guard<std::mutex> lock(m_mu);
            m_requests.push_back(0);
        }
        std::string up;
        std::string down;
        char buf[65536];
        while (!m_stop) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0) continue;
            if (p[0].revents) {
                ssize_t n = recv(client, buf, sizeof buf, 0);
                if (n <= 0 || !send_all(server, buf, static_cast<size_t>(n))) return;
                up.append(buf, static_cast<size_t>(n));
                for (size_t e = up.find("\r\n\r\n"); e != std::string::npos; e = up.find("\r\n\r\n")) {
                    std::lock_guard<std::mutex> lock(m_mu);
                    m_requests.back() += 1;
                    up.erase(0, e + 4);
                }
            }
            if (p[1].revents) {
                ssize_t n = recv(server, buf, sizeof buf, 0);
                if (n <= 0) return;
                down.append(buf, static_cast<size_t>(n));
                if (!pass_down(client, &down)) return;
            }
        }
    }

    // Forwards the whole messages and packets at the head of the bytes
    // from the server, dropping some video packets.
    bool pass_down(int client, std::string* d) {
        for (;;) {
            size_t take = 0;
            bool drop = false;
            if (!d->empty() && (*d)[0] == '$') {
                if (d->size() < 4) return true;
                size_t len = (static_cast<uint8_t>((*d)[2]) << 8) | static_cast<uint8_t>((*d)[3]);
                if (d->size() < 4 + len) return true;
                take = 4 + len;
                if ((*d)[1] == 0) {
                    m_rng = m_rng * 6364136223846793005ull + 1442695040888963407ull;
                    drop = static_cast<double>(m_rng >> 11) / 9007199254740992.0 < m_loss;
                    (drop ? m_dropped : m_forwarded) += 1;
                    m_last_packet = kit::now_ms();
                }
            } else {
                size_t end = d->find("\r\n\r\n");
                if (end == std::string::npos) return true;
                size_t body = 0;
                size_t cl = d->find("Content-Length:");
                if (cl != std::string::npos && cl < end) body = std::strtoul(d->c_str() + cl + 15, nullptr, 10);
                if (d->size() < end + 4 + body) return true;
                take = end + 4 + body;
            }
            if (!drop && !send_all(client, d->data(), take)) return false;
            d->erase(0, take);
        }
    }

    static bool send_all(int fd, const char* p, size_t n) {
        while (n > 0) {
            ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }

    double m_loss;
    int m_max;
    int m_listen = -1;
    uint16_t m_port = 0;
    uint64_t m_rng = 0x2545F4914F6CDD1Dull;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_dropped{0};
    std::atomic<int> m_forwarded{0};
    std::atomic<int> m_connections{0};
    std::atomic<int64_t> m_last_packet{0};
    mutable std::mutex m_mu;
    std::vector<int> m_requests;
    std::thread m_thread;
};

void make_media(const std::string& args, const std::string& path) {
    ASSERT_EQ(nodetest::RunShell("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                                 "testsrc2=size=320x240:rate=25 " + args + " " + path),
              0);
}

std::string launch(const std::string& source, bool h265) {
    return std::string("/live=( ") + source + (h265 ? " ! h265parse ! rtph265pay" : " ! h264parse ! rtph264pay") +
           " name=pay0 pt=96 )";
}

// ------------------------------------------------------------ MP4 sources

struct Mp4Case {
    const char* name;
    bool h265;
    const char* encoder;
};

void PrintTo(const Mp4Case& c, std::ostream* os) { *os << c.name; }

class FromMp4 : public ::testing::TestWithParam<Mp4Case> {};

// A stream taken from an MP4 file: its parameter sets travel only in the
// description (sprop-*), its pictures come with B-frames in decoding order.
// The delivered units decode whole, and 4 s of 25 fps give presentation
// times 0, 40, ... 3960 ms, each once.
TEST_P(FromMp4, DecodesWholeWithTimesInPresentationOrder) {
    const Mp4Case& c = GetParam();
    const Nal kind{c.h265};
    ASSERT_EQ(nodetest::RunShell("mkdir -p /tmp/mp4"), 0);
    make_media(std::string("-t 4 ") + c.encoder + " -f mp4", "/tmp/mp4/v.mp4");
    kit::GstServer server;
    ASSERT_TRUE(server.start(GST_SERVER_SCRIPT,
                             {std::to_string(kServerPort), "none", "-", "-",
                              launch("filesrc location=/tmp/mp4/v.mp4 ! qtdemux", c.h265)}));
    Client client;
    client.c->open_rtsp(("rtsp://127.0.0.1:" + std::to_string(kServerPort) + "/live").c_str(), 0, &client.cb);
    ASSERT_TRUE(client.cb.wait_for([&](const std::vector<kit::Frame>& f) { return pictures(f, kind).size() >= 100; }, 30000))
        << pictures(client.cb.video(), kind).size();
    client.c->close_rtsp();

    // The units of the first 100 pictures (a reconnection would start again).
    std::vector<kit::Frame> video = client.cb.video();
    Bytes stream;
    std::vector<uint64_t> pts;
    for (const auto& f : video) {
        if (pts.size() == 100) break;
        stream += f.data;
        if (!pictures({f}, kind).empty()) pts.push_back(f.pts);
    }
    // The first picture carries the parameter sets of the description,
    // right in front of its first slice (an SEI of the unit may come first).
    auto first = kit::split_annexb(pictures(video, kind).at(0).data);
    size_t slice = 0;
    while (slice < first.size() && !kind.slice(first[slice])) ++slice;
    ASSERT_GE(slice, c.h265 ? 3u : 2u);
    ASSERT_LT(slice, first.size());
    EXPECT_TRUE(kind.param_set(first[slice - 1]) && kind.param_set(first[slice - 2])) << kind.type(first[0]);
    ASSERT_TRUE(kit::write_file("/tmp/mp4/out", stream));
    EXPECT_EQ(decoded_frames("/tmp/mp4/out", c.h265), 100);

    std::vector<uint64_t> sorted = pts;
    std::sort(sorted.begin(), sorted.end());
    std::vector<uint64_t> want;
    for (uint64_t t = 0; t < 4000; t += 40) want.push_back(t);
    EXPECT_EQ(sorted, want);
    EXPECT_NE(pts, sorted);  // B-frames: not in that order on the wire
}

INSTANTIATE_TEST_SUITE_P(
    Streams, FromMp4,
    ::testing::Values(Mp4Case{"H264_BFrames", false, "-c:v libx264 -preset veryfast -bf 3 -g 25"},
                      Mp4Case{"H265_BFrames_DescribedSetsOnly", true,
                              "-c:v libx265 -preset ultrafast -x265-params log-level=error:keyint=25:bframes=3 "
                              "-tag:v hvc1"}),
    [](const ::testing::TestParamInfo<Mp4Case>& i) { return std::string(i.param.name); });

// ------------------------------------------------------ wrong credentials

// A wrong password against GStreamer's Digest authentication (a fresh nonce
// with every 401): per connection OPTIONS, DESCRIBE and one retry of it,
// then the pause of a failed start; never a stream of requests.
TEST(GstAuth, WrongDigestPasswordMakesNoRequestStorm) {
    ASSERT_EQ(nodetest::RunShell("mkdir -p /tmp/auth"), 0);
    make_media("-t 2 -c:v libx264 -preset veryfast -f h264", "/tmp/auth/v.h264");
    kit::GstServer server;
    ASSERT_TRUE(server.start(GST_SERVER_SCRIPT, {std::to_string(kServerPort), "digest", "admin", "s3cret",
                                                 launch("filesrc location=/tmp/auth/v.h264", false)}));
    LossyRelay relay(0.0, 1000);
    Client client;
    client.c->open_rtsp(relay.url("admin:wrong@").c_str(), 0, &client.cb);
    // Three connections: the first two were refused whole, and the client
    // went on after its pause each time (no stream of requests).
    EXPECT_TRUE(nodetest::WaitFor([&] { return relay.requests().size() >= 3; }, 8000));
    client.c->close_rtsp();
    auto requests = relay.requests();
    ASSERT_GE(requests.size(), 3u);
    for (int n : requests) EXPECT_LE(n, 3);
    EXPECT_EQ(requests[0], 3);
    EXPECT_EQ(requests[1], 3);
    EXPECT_TRUE(client.cb.frames().empty());
}

// ------------------------------------------------------------ lossy link

struct LossCase {
    const char* name;
    bool h265;
    const char* encoder;
    double loss;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class LossyLink : public ::testing::TestWithParam<LossCase> {};

// Packets of an interleaved stream lost on the way. Every NAL unit handed
// on is one of the stream, whole and in order (parameter sets may repeat),
// and after a missing picture no picture goes out until the next IRAP
// picture; after an H.265 CRA that follows a loss, its skipped leading
// pictures stay out too. The stream does come back after each loss.
TEST_P(LossyLink, NoBrokenUnitAndNothingThatRefersToALostPicture) {
    const LossCase& c = GetParam();
    const Nal kind{c.h265};
    ASSERT_EQ(nodetest::RunShell("mkdir -p /tmp/loss"), 0);
    const std::string file = std::string("/tmp/loss/v.") + (c.h265 ? "h265" : "h264");
    make_media(std::string("-t 6 ") + c.encoder + (c.h265 ? " -f hevc" : " -f h264"), file);
    const std::vector<Bytes> source = kit::split_annexb(kit::read_file(file));
    kit::GstServer server;
    ASSERT_TRUE(server.start(GST_SERVER_SCRIPT, {std::to_string(kServerPort), "none", "-", "-",
                                                 launch("filesrc location=" + file, c.h265)}));
    LossyRelay relay(c.loss, 1);
    Client client;
    client.c->open_rtsp(relay.url().c_str(), 0, &client.cb);
    // Until the stream has ended: no packet for a while after the first ones
    // (a while that grows with the machine: a sender held up 1.5 s on a busy
    // one ended the wait with a few packets forwarded and none dropped).
    int64_t t0 = kit::now_ms();
    while (kit::now_ms() - t0 < nodetest::Scaled(40000) &&
           (relay.forwarded() == 0 || kit::now_ms() - relay.last_packet_ms() < nodetest::Scaled(2500)))
        usleep(50000);
    client.c->close_rtsp();
    ASSERT_GT(relay.dropped(), 0);
    ASSERT_GT(relay.forwarded(), 100);

    // Each NAL unit handed on matches the next like it in the stream.
    std::set<Bytes> param_sets;
    for (const Bytes& n : source)
        if (kind.param_set(n)) param_sets.insert(n);
    std::vector<bool> got(source.size());
    size_t pos = 0;
    size_t units = 0;
    for (const auto& f : client.cb.video()) {
        for (const Bytes& n : kit::split_annexb(f.data)) {
            ++units;
            if (kind.param_set(n)) {
                EXPECT_TRUE(param_sets.count(n)) << "unknown parameter set, unit " << units;
                continue;
            }
            while (pos < source.size() && source[pos] != n) ++pos;
            ASSERT_LT(pos, source.size()) << "NAL unit " << units << " (type " << kind.type(n)
                                          << ", " << n.size() << " bytes) is not the stream's";
            got[pos++] = true;
        }
    }
    // Walk the stream: a missing slice breaks what follows up to the next
    // IRAP picture (but a RASL picture, which no trailing picture refers
    // to; the client also leaves those out after any loss, of SEI too).
    bool broken = false;
    bool resumed = false;
    int missing = 0;
    int recovered = 0;
    for (size_t i = 0; i < source.size(); ++i) {
        const Bytes& n = source[i];
        if (!kind.slice(n)) continue;
        if (kind.first_slice(n) && kind.irap(n)) {
            resumed = broken;
            broken = false;
        }
        if (!got[i]) {
            if (kind.skipped_leading(n)) continue;
            if (!broken) ++missing;
            broken = true;
            continue;
        }
        EXPECT_FALSE(broken) << "slice " << i << " (type " << kind.type(n) << ") refers to a lost picture";
        EXPECT_FALSE(resumed && kind.skipped_leading(n)) << "skipped leading picture " << i << " handed on";
        if (resumed) ++recovered;
    }
    EXPECT_GT(missing, 0);
    EXPECT_GT(recovered, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, LossyLink,
    ::testing::Values(LossCase{"H264_1pct", false, "-c:v libx264 -preset veryfast -g 12", 0.01},
                      LossCase{"H264_5pct", false, "-c:v libx264 -preset veryfast -bf 0 -g 12", 0.05},
                      LossCase{"H265_3pct", true,
                               "-c:v libx265 -preset ultrafast -x265-params log-level=error:keyint=12:bframes=2", 0.03}),
    [](const ::testing::TestParamInfo<LossCase>& i) { return std::string(i.param.name); });

}  // namespace
