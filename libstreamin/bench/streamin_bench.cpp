// Receive-path benchmark of libstreamin: interleaved RTP bytes in over a
// loopback RTSP connection, access units out. A local RTSP server answers
// the handshake and then sends a 1080p H.264 stream as fast as the client
// takes it. The same stream, in the same run, is also pulled by
// libavformat's RTSP demuxer in this process (the CPU time of the thread
// that reads it, as for libstreamin's client thread) and by the ffmpeg
// command line (ffmpeg -rtsp_transport tcp -i URL -c copy -f null -,
// user+sys CPU time of the process); the ratios of libstreamin's CPU time
// per frame to both are printed.
//
// Then a live stream as a node sees one: GStreamer's RTSP server sends the
// 8 Mbit/s stream at its own pace (25 pictures a second), read by
// libstreamin, by libavformat's demuxer and by a reader that does nothing
// but wait, read 64 KiB at a time and walk the interleave framing (the
// floor: the wake-ups and the kernel's loopback receive). For each: CPU
// time of the reading thread per picture and its system calls per picture
// (recv, poll and send, counted by this program's own definitions of
// them, which the libraries' calls reach first). The run ends with one
// line per aim, met or missed.
//
// Run inside the sandbox: tools/sandbox -- build/libstreamin/bench/streamin_bench [--smoke]
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "gst_server.h"
#include "h26x.h"
#include "libstreamin.h"
#include "rtp_kit.h"
#include "script_server.h"

// System calls of the receive paths, counted while `g_counting` is set (the
// live runs, where the server is another process and the reading thread
// is the only one of this process that makes these calls).
namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_calls{0};
template <class F>
F next_definition(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
void count_call() {
    if (g_counting.load(std::memory_order_relaxed)) g_calls.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags) {
    static const auto real = next_definition<ssize_t (*)(int, void*, size_t, int)>("recv");
    count_call();
    return real(fd, buf, n, flags);
}
extern "C" ssize_t send(int fd, const void* buf, size_t n, int flags) {
    static const auto real = next_definition<ssize_t (*)(int, const void*, size_t, int)>("send");
    count_call();
    return real(fd, buf, n, flags);
}
extern "C" int poll(pollfd* fds, nfds_t n, int timeout) {
    static const auto real = next_definition<int (*)(pollfd*, nfds_t, int)>("poll");
    count_call();
    return real(fds, n, timeout);
}

namespace {

using kit::Bytes;

double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wall_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Counts delivered pictures; at the last it notes the client thread's CPU
// time and the wall time, then publishes them through done (the reader
// waits for done, so it never sees the times before they are written).
class Counter : public libstreamin_callback_i {
public:
    explicit Counter(long want) : m_want(want) {}
    int on_video(int, int, int, void* data, unsigned len, uint64_t, unsigned) override {
        const auto* d = static_cast<const uint8_t*>(data);
        // A unit with a slice behind its parameter sets (the last NAL unit
        // that begins in its first 256 bytes): a picture starts with the
        // slice whose first_mb_in_slice is 0.
        h26x::Nal slice;
        h26x::ForEachNal(d, len < 256 ? len : 256, [&slice](const h26x::Nal& n) {
            slice = n;
            return true;
        });
        if (h26x::IsFirstSlice(h26x::Codec::kH264, slice.data, slice.size)) {
            m_bytes += len;
            if (++m_frames == m_want) {
                m_cpu = thread_cpu_s();
                m_end = wall_s();
                m_done.store(true, std::memory_order_release);
            }
        }
        return 0;
    }
    int on_audio(int, int, int, void*, unsigned, uint64_t, unsigned) override { return 0; }
    long m_want;
    std::atomic<long> m_frames{0};
    std::atomic<bool> m_done{false};
    long m_bytes = 0;
    double m_cpu = 0;
    double m_end = 0;
};

struct Stream {
    Bytes wire;      // interleaved packets of the whole stream
    long frames = 0;
    Bytes sprop;     // sprop-parameter-sets value
};

bool make_stream(const std::string& path, int width, int height, int kbps, int seconds, int loops, Stream* s) {
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" +
                      std::to_string(width) + "x" + std::to_string(height) + ":rate=25 -t " +
                      std::to_string(seconds) + " -c:v libx264 -preset veryfast -bf 0 -b:v " +
                      std::to_string(kbps) + "k -maxrate " + std::to_string(kbps) + "k -bufsize " +
                      std::to_string(kbps) + "k -g 50 -f h264 " + path;
    if (access(path.c_str(), R_OK) != 0 && std::system(cmd.c_str()) != 0) return false;
    auto nals = kit::split_annexb(kit::read_file(path));
    kit::VideoPacketizer pack(false, 0, 96, 1400);
    uint32_t ts = 0;
    Bytes sps;
    Bytes pps;
    for (int l = 0; l < loops; ++l) {
        for (const auto& n : nals) {
            int type = h26x::NalType(h26x::Codec::kH264, static_cast<uint8_t>(n[0]));
            if (type == 7 && sps.empty()) sps = n;
            if (type == 8 && pps.empty()) pps = n;
            pack.add_nal(n, ts, &s->wire);
            if (h26x::IsFirstSlice(h26x::Codec::kH264, reinterpret_cast<const uint8_t*>(n.data()), n.size())) {
                ++s->frames;
                ts += 3600;
            }
        }
    }
    auto b64 = [](const Bytes& b) {
        static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        size_t i = 0;
        for (; i + 2 < b.size(); i += 3) {
            uint32_t v = (uint8_t(b[i]) << 16) | (uint8_t(b[i + 1]) << 8) | uint8_t(b[i + 2]);
            for (int k = 18; k >= 0; k -= 6) out += t[(v >> k) & 63];
        }
        if (i < b.size()) {
            uint32_t v = uint8_t(b[i]) << 16;
            if (i + 1 < b.size()) v |= uint8_t(b[i + 1]) << 8;
            out += t[(v >> 18) & 63];
            out += t[(v >> 12) & 63];
            out += i + 1 < b.size() ? t[(v >> 6) & 63] : '=';
            out += '=';
        }
        return out;
    };
    s->sprop = b64(sps) + "," + b64(pps);
    return true;
}

std::string sdp_for(const Stream& s) {
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=bench\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=range:npt=0-\r\n"
           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
           "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=" +
           s.sprop + "\r\na=control:track1\r\n";
}

// Serves the stream once per connection, as fast as the client reads.
kit::ScriptServer::Handler blaster(const Stream& s) {
    return [&s](kit::Conn& c, int) {
        if (!kit::answer_until_play(c, sdp_for(s), "BENCH;timeout=60")) return;
        c.send(s.wire);
    };
}

struct Result {
    double cpu_s = 0;
    double wall_s = 0;
    long frames = 0;
    long calls = 0;  // system calls of the reading thread (live runs)
};

std::string bench_url(uint16_t port) { return "rtsp://127.0.0.1:" + std::to_string(port) + "/bench"; }

Result run_libstreamin(const Stream& s, uint16_t port) {
    kit::ScriptServer server(blaster(s), port);
    Counter counter(s.frames);
    libstreamin_i* client = new_libstreamin();
    double t0 = wall_s();
    client->open_rtsp(bench_url(port).c_str(), 0, &counter);
    while (!counter.m_done.load(std::memory_order_acquire) && wall_s() - t0 < 120) usleep(2000);
    Result r;
    if (counter.m_done.load(std::memory_order_acquire)) {
        r.frames = s.frames;
        r.cpu_s = counter.m_cpu;
        r.wall_s = counter.m_end - t0;
    } else {
        r.frames = counter.m_frames;  // incomplete: no times
    }
    client->close_rtsp();
    delete_libstreamin(client);
    return r;
}

// libavformat's RTSP demuxer in this process, on a thread of its own whose
// CPU time is measured from its start to the last picture, as libstreamin's
// client thread is.
Result run_libavformat(const Stream& s, uint16_t port) {
    kit::ScriptServer server(blaster(s), port);
    Result r;
    double t0 = wall_s();
    std::thread reader([&] {
        AVFormatContext* ctx = nullptr;
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "rtsp_transport", "tcp", 0);
        int err = avformat_open_input(&ctx, bench_url(port).c_str(), nullptr, &opts);
        av_dict_free(&opts);
        if (err < 0) return;
        AVPacket* pkt = av_packet_alloc();
        long frames = 0;
        while (frames < s.frames && av_read_frame(ctx, pkt) >= 0) {
            if (ctx->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) ++frames;
            av_packet_unref(pkt);
        }
        if (frames == s.frames) {
            r.cpu_s = thread_cpu_s();
            r.wall_s = wall_s() - t0;
        }
        r.frames = frames;
        av_packet_free(&pkt);
        avformat_close_input(&ctx);
    });
    reader.join();
    return r;
}

Result run_ffmpeg(const Stream& s, uint16_t port) {
    kit::ScriptServer server(blaster(s), port);
    std::string url = bench_url(port);
    int out[2];
    if (pipe(out) != 0) return {};
    double t0 = wall_s();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-i",
               url.c_str(), "-c", "copy", "-f", "null", "-progress", "pipe:1", "-", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string progress;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) progress.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    Result r;
    r.wall_s = wall_s() - t0;
    r.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    size_t pos = progress.rfind("frame=");
    r.frames = pos == std::string::npos ? 0 : std::atol(progress.c_str() + pos + 6);
    return r;
}

// One client's figures on both streams of a rate.
struct Row {
    Result shorter;
    Result longer;
    double per_frame_us() const { return longer.frames ? longer.cpu_s / static_cast<double>(longer.frames) * 1e6 : 0; }
    double marginal_us(const Stream& a, const Stream& b) const {
        return (longer.cpu_s - shorter.cpu_s) / static_cast<double>(b.frames - a.frames) * 1e6;
    }
    // Every frame of both streams and a CPU time for each: anything else
    // is a failed run, never a figure.
    bool complete(const Stream& a, const Stream& b) const {
        return shorter.frames == a.frames && longer.frames == b.frames && shorter.cpu_s > 0 && longer.cpu_s > 0;
    }
};

// ------------------------------------------------------------ live stream

// A blocking RTSP exchange of the floor reader: one request, its answer
// (headers and body by Content-Length); "" when the connection fails.
std::string exchange(int fd, const std::string& request) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
    std::string in;
    char buf[4096];
    for (;;) {
        size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t len = 0;
            size_t cl = in.find("Content-Length:");
            if (cl != std::string::npos && cl < end) len = std::strtoul(in.c_str() + cl + 15, nullptr, 10);
            if (in.size() >= end + 4 + len) return in.substr(0, end + 4 + len);
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return "";
        in.append(buf, static_cast<size_t>(n));
    }
}

// The floor: handshake, then wait, read 64 KiB, walk the '$' framing and
// count pictures by the video channel's marker bits.
Result run_floor_reader(uint16_t port, long want) {
    Result r;
    std::thread reader([&] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            close(fd);
            return;
        }
        const std::string url = bench_url(port);
        std::string d = exchange(fd, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
        size_t c = d.find("a=control:stream=0");
        std::string s = c == std::string::npos ? "" :
            exchange(fd, "SETUP " + url + "/stream=0 RTSP/1.0\r\nCSeq: 2\r\n"
                         "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
        size_t sp = s.find("Session: ");
        if (sp == std::string::npos) {
            close(fd);
            return;
        }
        std::string session = s.substr(sp + 9, s.find_first_of(";\r", sp + 9) - sp - 9);
        if (exchange(fd, "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n").empty()) {
            close(fd);
            return;
        }
        g_calls = 0;
        g_counting = true;
        const double cpu0 = thread_cpu_s();
        std::vector<uint8_t> buf(65536 + 65540);
        size_t held = 0;
        long frames = 0;
        pollfd p{fd, POLLIN, 0};
        while (frames < want && poll(&p, 1, 2000) > 0) {
            ssize_t n = recv(fd, buf.data() + held, 65536, 0);
            if (n <= 0) break;
            held += static_cast<size_t>(n);
            size_t at = 0;
            while (held - at >= 4 && buf[at] == '$') {
                size_t total = 4 + ((buf[at + 2] << 8) | buf[at + 3]);
                if (held - at < total) break;
                if (buf[at + 1] == 0 && total >= 6 && (buf[at + 5] & 0x80)) ++frames;
                at += total;
            }
            if (held - at >= 4 && buf[at] != '$') at = held;  // an answer (keep-alive): not counted
            std::memmove(buf.data(), buf.data() + at, held - at);
            held -= at;
        }
        g_counting = false;
        r.frames = frames;
        r.cpu_s = thread_cpu_s() - cpu0;
        r.calls = g_calls;
        close(fd);
    });
    reader.join();
    return r;
}

Result run_live_libstreamin(uint16_t port, long want) {
    Counter counter(want);
    libstreamin_i* client = new_libstreamin();
    g_calls = 0;
    g_counting = true;
    double t0 = wall_s();
    client->open_rtsp(bench_url(port).c_str(), 0, &counter);
    while (!counter.m_done.load(std::memory_order_acquire) && wall_s() - t0 < 60) usleep(20000);
    g_counting = false;
    Result r;
    r.calls = g_calls;
    r.frames = counter.m_frames;
    if (counter.m_done.load(std::memory_order_acquire)) r.cpu_s = counter.m_cpu;
    client->close_rtsp();
    delete_libstreamin(client);
    return r;
}

Result run_live_libavformat(uint16_t port, long want) {
    Result r;
    std::thread reader([&] {
        AVFormatContext* ctx = nullptr;
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "rtsp_transport", "tcp", 0);
        g_calls = 0;
        g_counting = true;
        int err = avformat_open_input(&ctx, bench_url(port).c_str(), nullptr, &opts);
        av_dict_free(&opts);
        if (err < 0) {
            g_counting = false;
            return;
        }
        AVPacket* pkt = av_packet_alloc();
        long frames = 0;
        while (frames < want && av_read_frame(ctx, pkt) >= 0) {
            if (ctx->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) ++frames;
            av_packet_unref(pkt);
        }
        g_counting = false;
        r.frames = frames;
        r.cpu_s = thread_cpu_s();
        r.calls = g_calls;
        av_packet_free(&pkt);
        avformat_close_input(&ctx);
    });
    reader.join();
    return r;
}

// The live rows and the aims; the count of failed runs.
int live_rows(FILE* report, int width, int height) {
    const std::string h264 = "/tmp/bench_8000.h264", mp4 = "/tmp/bench_live.mp4";
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -r 25 -i " + h264 + " -c copy " + mp4;
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(report, "ffmpeg could not make the live stream's file\n");
        return 1;
    }
    const long want = 240;  // of the 250 pictures of the 10 s file
    std::fprintf(report, "\nlive: %dx%d H.264 25 fps 8 Mbit/s from GStreamer's RTSP server at its own pace\n", width,
                 height);
    std::fprintf(report, "%-22s %7s %10s %10s %12s\n", "client", "frames", "cpu s", "us/frame", "calls/frame");
    const char* const names[3] = {"libstreamin", "libavformat", "floor (64 KiB reads)"};
    Result rows[3];
    int failures = 0;
    uint16_t port = 8700;
    for (int who = 0; who < 3; ++who, ++port) {
        kit::GstServer server;
        const std::string launch = "( filesrc location=" + mp4 +
                                   " ! qtdemux ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )";
        if (!server.start(GST_SERVER_SCRIPT, {std::to_string(port), "none", "-", "-", "/bench=" + launch})) {
            std::fprintf(report, "%-22s GStreamer's RTSP server did not start\n", names[who]);
            ++failures;
            continue;
        }
        Result& r = rows[who];
        r = who == 0 ? run_live_libstreamin(port, want) : who == 1 ? run_live_libavformat(port, want)
                                                                   : run_floor_reader(port, want);
        if (r.frames < want || r.cpu_s <= 0) {
            std::fprintf(report, "%-22s %7ld of %ld frames: failed run\n", names[who], r.frames, want);
            ++failures;
            continue;
        }
        std::fprintf(report, "%-22s %7ld %10.3f %10.1f %12.1f\n", names[who], r.frames, r.cpu_s,
                     r.cpu_s / static_cast<double>(r.frames) * 1e6,
                     static_cast<double>(r.calls) / static_cast<double>(r.frames));
    }
    if (failures) return failures;
    auto per = [&](int i) { return rows[i].cpu_s / static_cast<double>(rows[i].frames); };
    const double to_lavf = per(0) / per(1), to_floor = per(0) / per(2);
    const double calls = static_cast<double>(rows[0].calls) / static_cast<double>(rows[0].frames);
    std::fprintf(report, "aim: libstreamin's CPU per picture <= 0.3 of libavformat's: %s (%.2f)\n",
                 to_lavf <= 0.3 ? "met" : "MISSED", to_lavf);
    std::fprintf(report, "aim: libstreamin's CPU per picture <= 1.25 x the floor reader's: %s (%.2f)\n",
                 to_floor <= 1.25 ? "met" : "MISSED", to_floor);
    std::fprintf(report, "aim: libstreamin <= 3 system calls per picture: %s (%.1f; its reads are at most %d bytes)\n",
                 calls <= 3 ? "met" : "MISSED", calls, 4096);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    if (!getenv("NODE_SANDBOX")) {
        std::fprintf(stderr, "%s: run it inside the sandbox (tools/sandbox -- %s)\n", argv[0], argv[0]);
        return 2;
    }
    // Our log lines would only add to the figures.
    if (!freopen("/dev/null", "w", stdout)) return 2;
    av_log_set_level(AV_LOG_ERROR);
    avformat_network_init();
    FILE* report = fdopen(dup(2), "w");
    const std::vector<int> rates = smoke ? std::vector<int>{2000} : std::vector<int>{8000, 20000};
    int width = smoke ? 640 : 1920;
    int height = smoke ? 360 : 1080;
    int seconds = smoke ? 2 : 10;
    // Two lengths per rate: the difference cancels start-up costs.
    int loops_short = smoke ? 1 : 3;
    int loops_long = smoke ? 2 : 6;
    std::fprintf(report, "libstreamin receive path, %dx%d H.264 25 fps, interleaved RTP over loopback TCP\n", width,
                 height);
    std::fprintf(report, "%-8s %-12s %7s %9s %10s %9s %9s %12s\n", "Mbit/s", "client", "frames", "cpu s",
                 "us/frame", "MB/s cpu", "MB/s wall", "marg us/fr");
    const char* const names[3] = {"libstreamin", "libavformat", "ffmpeg"};
    uint16_t port = 8600;
    int failures = 0;
    for (int kbps : rates) {
        Stream shorter;
        Stream longer;
        std::string file = "/tmp/bench_" + std::to_string(kbps) + ".h264";
        if (!make_stream(file, width, height, kbps, seconds, loops_short, &shorter) ||
            !make_stream(file, width, height, kbps, seconds, loops_long, &longer)) {
            std::fprintf(report, "ffmpeg could not make the stream\n");
            return 1;
        }
        Row rows[3];
        for (int who = 0; who < 3; ++who) {
            auto run = who == 0 ? run_libstreamin : who == 1 ? run_libavformat : run_ffmpeg;
            rows[who].shorter = run(shorter, port++);
            rows[who].longer = run(longer, port++);
            const Row& row = rows[who];
            double mb = static_cast<double>(longer.wire.size()) / 1e6;
            if (!row.complete(shorter, longer)) {
                ++failures;
                std::fprintf(report, "%-8.1f %-12s %7ld of %ld frames: failed run\n", kbps / 1000.0, names[who],
                             row.longer.frames, longer.frames);
                continue;
            }
            std::fprintf(report, "%-8.1f %-12s %7ld %9.3f %10.1f %9.1f %9.1f %12.1f\n", kbps / 1000.0, names[who],
                         row.longer.frames, row.longer.cpu_s, row.per_frame_us(), mb / row.longer.cpu_s,
                         mb / row.longer.wall_s, row.marginal_us(shorter, longer));
        }
        for (int ref = 1; ref < 3; ++ref) {
            if (!rows[0].complete(shorter, longer) || !rows[ref].complete(shorter, longer)) continue;
            std::fprintf(report, "%-8.1f libstreamin / %-11s CPU per frame %.2f, marginal %.2f\n", kbps / 1000.0,
                         names[ref], rows[0].per_frame_us() / rows[ref].per_frame_us(),
                         rows[0].marginal_us(shorter, longer) / rows[ref].marginal_us(shorter, longer));
        }
    }
    if (!smoke) failures += live_rows(report, width, height);
    avformat_network_deinit();
    std::fprintf(report, "%s\n", failures ? "some runs did not receive every frame" : "all frames received");
    return failures ? 1 : 0;
}
