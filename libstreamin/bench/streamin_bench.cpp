// Receive-path benchmark of libstreamin: interleaved RTP bytes in over a
// loopback RTSP connection, access units out. A local RTSP server answers
// the handshake and then sends a 1080p H.264 stream as fast as the client
// takes it. Beside it, the same stream is pulled by ffmpeg's own RTSP
// demuxer (ffmpeg -rtsp_transport tcp -i URL -c copy -f null -), whose
// user+sys CPU time per frame is the reference.
//
// Run inside the sandbox: tools/sandbox -- build/libstreamin/bench/streamin_bench [--smoke]
#include <sys/resource.h>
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

#include "libstreamin.h"
#include "rtp_kit.h"
#include "script_server.h"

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

// Counts delivered pictures; notes the client thread's CPU time at the last.
class Counter : public libstreamin_callback_i {
public:
    explicit Counter(long want) : m_want(want) {}
    int on_video(int, int, int, void* data, unsigned len, uint64_t, unsigned) override {
        const auto* d = static_cast<const uint8_t*>(data);
        // A unit with a slice (type 1 or 5 after its last start code).
        unsigned last = 0;
        for (unsigned i = 0; i + 4 < len && i < 256; ++i)
            if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1) last = i + 4;
        int type = d[last] & 0x1f;
        // A picture starts with the slice whose first_mb_in_slice is 0.
        if ((type == 1 || type == 5) && last + 1 < len && (d[last + 1] & 0x80)) {
            m_bytes += len;
            if (++m_frames == m_want) {
                m_cpu = thread_cpu_s();
                m_end = wall_s();
            }
        }
        return 0;
    }
    int on_audio(int, int, int, void*, unsigned, uint64_t, unsigned) override { return 0; }
    long m_want;
    std::atomic<long> m_frames{0};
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
            int type = static_cast<uint8_t>(n[0]) & 0x1f;
            if (type == 7 && sps.empty()) sps = n;
            if (type == 8 && pps.empty()) pps = n;
            pack.add_nal(n, ts, &s->wire);
            if ((type == 1 || type == 5) && n.size() > 1 && (static_cast<uint8_t>(n[1]) & 0x80)) {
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
};

Result run_libstreamin(const Stream& s, uint16_t port) {
    kit::ScriptServer server(blaster(s), port);
    Counter counter(s.frames);
    libstreamin_i* client = new_libstreamin();
    double t0 = wall_s();
    client->open_rtsp(("rtsp://127.0.0.1:" + std::to_string(port) + "/bench").c_str(), 0, &counter);
    while (counter.m_frames < s.frames && wall_s() - t0 < 120) usleep(2000);
    Result r;
    r.frames = std::min<long>(counter.m_frames, s.frames);
    r.cpu_s = counter.m_cpu;
    r.wall_s = counter.m_end - t0;
    client->close_rtsp();
    delete_libstreamin(client);
    return r;
}

Result run_ffmpeg(const Stream& s, uint16_t port) {
    kit::ScriptServer server(blaster(s), port);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/bench";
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

}  // namespace

int main(int argc, char** argv) {
    bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    if (!getenv("NODE_SANDBOX")) {
        std::fprintf(stderr, "%s: run it inside the sandbox (tools/sandbox -- %s)\n", argv[0], argv[0]);
        return 2;
    }
    // Our log lines would only add to the figures.
    if (!freopen("/dev/null", "w", stdout)) return 2;
    FILE* report = fdopen(dup(2), "w");
    struct Rate {
        int kbps;
    };
    const std::vector<Rate> rates = smoke ? std::vector<Rate>{{2000}} : std::vector<Rate>{{8000}, {20000}};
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
    uint16_t port = 8600;
    int failures = 0;
    for (const Rate& rate : rates) {
        Stream shorter;
        Stream longer;
        std::string file = "/tmp/bench_" + std::to_string(rate.kbps) + ".h264";
        if (!make_stream(file, width, height, rate.kbps, seconds, loops_short, &shorter) ||
            !make_stream(file, width, height, rate.kbps, seconds, loops_long, &longer)) {
            std::fprintf(report, "ffmpeg could not make the stream\n");
            return 1;
        }
        for (int who = 0; who < 2; ++who) {
            Result a = who == 0 ? run_libstreamin(shorter, port++) : run_ffmpeg(shorter, port++);
            Result b = who == 0 ? run_libstreamin(longer, port++) : run_ffmpeg(longer, port++);
            if (a.frames < shorter.frames || b.frames < longer.frames) ++failures;
            double mb = static_cast<double>(longer.wire.size()) / 1e6;
            double marginal = (b.cpu_s - a.cpu_s) / static_cast<double>(longer.frames - shorter.frames) * 1e6;
            std::fprintf(report, "%-8.1f %-12s %7ld %9.3f %10.1f %9.1f %9.1f %12.1f\n", rate.kbps / 1000.0,
                         who == 0 ? "libstreamin" : "ffmpeg", b.frames, b.cpu_s,
                         b.frames ? b.cpu_s / static_cast<double>(b.frames) * 1e6 : 0.0,
                         b.cpu_s > 0 ? mb / b.cpu_s : 0.0, b.wall_s > 0 ? mb / b.wall_s : 0.0, marginal);
        }
    }
    std::fprintf(report, "%s\n", failures ? "some runs did not receive every frame" : "all frames received");
    return failures ? 1 : 0;
}
