// Push cost and client delay of libstreamout against GStreamer's RTSP server.
//
// A 1080p H.264 stream at 8 Mbit/s (made with ffmpeg) is pushed at 25 frames
// per second into each server; 1, 4 or 16 clients play it over UDP or
// interleaved TCP, and a run with one stalled TCP client (it never reads)
// beside 4 healthy ones shows what a stalled client costs the others. The
// clients run in a child process; the server's CPU time is taken over a
// measured window after a warm-up.
//
// Usage (inside the sandbox): streamout_bench [--quick]
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crtsps.h"
#include "peer_helpers.h"
#include "sock_helpers.h"

using namespace peertest;
using clock_type = std::chrono::steady_clock;

namespace {

int g_warm_ms = 1500;
int g_measure_ms = 5000;

double now_ms() {
    return std::chrono::duration<double, std::milli>(clock_type::now().time_since_epoch()).count();
}

double cpu_s() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

struct config {
    int clients;
    bool tcp;
    bool stalled;
};

struct client_result {
    double packets_per_s = 0;
    double mbit_per_s = 0;
    double delay_mean_ms = 0;
    double delay_p99_ms = 0;
    double delay_max_ms = 0;
    int clients_ok = 0;
};

struct conn {
    std::unique_ptr<rtsp_client> rtsp;
    int udp = -1;
    bool tcp = false;
    bool stalled = false;
    std::string buf;
    uint64_t packets = 0, bytes = 0;
    bool have_first = false;
    uint32_t first_ts = 0;
    double first_t = 0;
    std::vector<double> delays;
};

std::string sdp_video_control(const std::string& reply) {
    size_t m = reply.find("m=video");
    if (m == std::string::npos) return "";
    size_t c = reply.find("a=control:", m);
    if (c == std::string::npos) return "";
    c += 10;
    return reply.substr(c, reply.find("\r\n", c) - c);
}

bool setup_conn(conn& k, int port, const std::string& url) {
    // The server may still be starting (no listener yet, or no stream to
    // describe before its first pushed frame): try again for up to 5 s.
    std::string r;
    for (int i = 0; i < 100; ++i) {
        k.rtsp.reset(new rtsp_client(port));
        if (k.rtsp->fd() >= 0) {
            r = k.rtsp->request("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 5000);
            if (r.compare(0, 15, "RTSP/1.0 200 OK") == 0) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (r.compare(0, 15, "RTSP/1.0 200 OK") != 0) return false;
    std::string base = header_value(r, "Content-Base");
    if (base.empty()) base = url;
    std::string control = sdp_video_control(r);
    std::string setup_url = control.compare(0, 7, "rtsp://") == 0
                                ? control
                                : base + (base.back() == '/' ? "" : "/") + control;
    std::string transport;
    if (k.tcp) {
        transport = "RTP/AVP/TCP;unicast;interleaved=0-1";
    } else {
        int p = 0;
        k.udp = socktest::udp_socket(p);
        int rcv = 8 << 20;
        setsockopt(k.udp, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
        transport = "RTP/AVP;unicast;client_port=" + std::to_string(p) + "-" + std::to_string(p + 1);
    }
    r = k.rtsp->request("SETUP " + setup_url + " RTSP/1.0\r\nCSeq: 2\r\nTransport: " + transport +
                        "\r\n\r\n", 5000);
    if (r.compare(0, 15, "RTSP/1.0 200 OK") != 0) return false;
    std::string session = header_value(r, "Session");
    session = session.substr(0, session.find(';'));
    r = k.rtsp->request("PLAY " + base + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session +
                        "\r\nRange: npt=0.000-\r\n\r\n", 5000);
    if (r.compare(0, 15, "RTSP/1.0 200 OK") != 0) return false;
    if (k.tcp) {
        k.buf = k.rtsp->take_pending();
        fcntl(k.rtsp->fd(), F_SETFL, fcntl(k.rtsp->fd(), F_GETFL) | O_NONBLOCK);
    }
    return true;
}

void on_packet(conn& k, const unsigned char* p, size_t n, double t, double w0, double w1) {
    rtp_packet pk;
    if (!parse_rtp(p, n, 0, pk)) return;
    if (t < w0 || t > w1) return;
    k.packets++;
    k.bytes += n;
    if (!pk.marker) return;
    if (!k.have_first) {
        k.have_first = true;
        k.first_ts = pk.ts;
        k.first_t = t;
        return;
    }
    k.delays.push_back(t - (k.first_t + static_cast<uint32_t>(pk.ts - k.first_ts) / 90.0));
}

// The child process: connects the clients, reads until the window ends and
// writes one result line to the pipe.
void run_clients(const config& cfg, int port, const std::string& url, double start, int out_fd) {
    std::vector<conn> conns(cfg.clients + (cfg.stalled ? 1 : 0));
    for (size_t i = 0; i < conns.size(); ++i) {
        conns[i].tcp = cfg.tcp || (cfg.stalled && i == conns.size() - 1);
        conns[i].stalled = cfg.stalled && i == conns.size() - 1;
    }
    int ok = 0;
    for (conn& k : conns) ok += setup_conn(k, port, url) && !k.stalled ? 1 : 0;
    double w0 = start + g_warm_ms, w1 = w0 + g_measure_ms;
    std::vector<unsigned char> dgram(65536);
    char chunk[262144];
    while (now_ms() < w1) {
        std::vector<pollfd> pfds;
        std::vector<conn*> owners;
        for (conn& k : conns) {
            if (k.stalled || !k.rtsp || k.rtsp->fd() < 0) continue;
            pfds.push_back(pollfd{k.tcp ? k.rtsp->fd() : k.udp, POLLIN, 0});
            owners.push_back(&k);
        }
        if (poll(pfds.data(), pfds.size(), 50) <= 0) continue;
        double t = now_ms();
        for (size_t i = 0; i < pfds.size(); ++i) {
            if (!(pfds[i].revents & POLLIN)) continue;
            conn& k = *owners[i];
            if (!k.tcp) {
                for (;;) {
                    ssize_t n = recv(k.udp, dgram.data(), dgram.size(), MSG_DONTWAIT);
                    if (n <= 0) break;
                    on_packet(k, dgram.data(), static_cast<size_t>(n), t, w0, w1);
                }
                continue;
            }
            ssize_t n = recv(k.rtsp->fd(), chunk, sizeof chunk, 0);
            if (n <= 0) continue;
            k.buf.append(chunk, static_cast<size_t>(n));
            size_t pos = 0;
            const unsigned char* b = reinterpret_cast<const unsigned char*>(k.buf.data());
            while (pos + 4 <= k.buf.size()) {
                if (b[pos] != '$') {  // an RTSP reply (keep-alive); skip to the next frame
                    size_t next = k.buf.find('$', pos + 1);
                    pos = next == std::string::npos ? k.buf.size() : next;
                    continue;
                }
                size_t len = (b[pos + 2] << 8) | b[pos + 3];
                if (pos + 4 + len > k.buf.size()) break;
                if (b[pos + 1] == 0) on_packet(k, b + pos + 4, len, t, w0, w1);
                pos += 4 + len;
            }
            k.buf.erase(0, pos);
        }
    }
    client_result r;
    r.clients_ok = ok;
    std::vector<double> all;
    for (conn& k : conns) {
        if (k.stalled) continue;
        r.packets_per_s += k.packets / (g_measure_ms / 1000.0);
        r.mbit_per_s += k.bytes * 8 / 1e6 / (g_measure_ms / 1000.0);
        if (k.delays.empty()) continue;
        double base = *std::min_element(k.delays.begin(), k.delays.end());
        for (double d : k.delays) all.push_back(d - base);
    }
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        double sum = 0;
        for (double d : all) sum += d;
        r.delay_mean_ms = sum / all.size();
        r.delay_p99_ms = all[std::min(all.size() - 1, static_cast<size_t>(all.size() * 0.99))];
        r.delay_max_ms = all.back();
    }
    char line[256];
    int len = std::snprintf(line, sizeof line, "%d %.1f %.2f %.2f %.2f %.2f\n", r.clients_ok,
                            r.packets_per_s, r.mbit_per_s, r.delay_mean_ms, r.delay_p99_ms,
                            r.delay_max_ms);
    if (write(out_fd, line, static_cast<size_t>(len)) != len) _exit(1);
}

// Forks the clients; returns the pid and the read end of their pipe.
pid_t fork_clients(const config& cfg, int port, const std::string& url, double start, int& fd) {
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        run_clients(cfg, port, url, start, p[1]);
        _exit(0);
    }
    close(p[1]);
    fd = p[0];
    return pid;
}

client_result collect(pid_t pid, int fd) {
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    waitpid(pid, nullptr, 0);
    client_result r;
    std::sscanf(text.c_str(), "%d %lf %lf %lf %lf %lf", &r.clients_ok, &r.packets_per_s,
                &r.mbit_per_s, &r.delay_mean_ms, &r.delay_p99_ms, &r.delay_max_ms);
    return r;
}

struct server_result {
    double cpu_us_per_frame = 0;
    double push_cpu_us_per_frame = 0;  // the pushing thread alone (ours)
    int frames = 0;
};

server_result run_ours(const config& cfg, const std::vector<bytes>& aus, int port,
                       client_result& cr) {
    double start = now_ms();
    int fd = -1;
    pid_t pid = fork_clients(cfg, port, "rtsp://127.0.0.1:" + std::to_string(port) + "/bench",
                             start, fd);
    crtsps_start(static_cast<short>(port));
    int id = crtsps_openstream(1, 0, "/bench", nullptr);
    server_result r;
    double c0 = 0, t0 = 0;
    timespec ts0{}, ts1{};
    for (uint64_t n = 0;; ++n) {
        double due = start + 40.0 * n;
        double wait = due - now_ms();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(wait * 1000)));
        double t = now_ms() - start;
        if (c0 == 0 && t >= g_warm_ms) {
            c0 = cpu_s();
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts0);
            t0 = 1;
        }
        if (t >= g_warm_ms + g_measure_ms) break;
        const bytes& au = aus[n % aus.size()];
        crtsps_pushvideo(id, const_cast<unsigned char*>(au.data()), static_cast<int>(au.size()), 0,
                         static_cast<unsigned>(40 * n));
        if (t0 != 0) r.frames++;
    }
    double c1 = cpu_s();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts1);
    r.cpu_us_per_frame = (c1 - c0) * 1e6 / r.frames;
    r.push_cpu_us_per_frame =
        ((ts1.tv_sec - ts0.tv_sec) * 1e9 + (ts1.tv_nsec - ts0.tv_nsec)) / 1e3 / r.frames;
    cr = collect(pid, fd);
    crtsps_stop();
    return r;
}

server_result run_gst(const config& cfg, const std::string& file, int port, client_result& cr) {
    std::string cmd = std::string("/usr/bin/python3 ") + STREAMOUT_BENCH_SCRIPTS +
                      "/gst_bench_server.py " + file + " " + std::to_string(port) + " " +
                      std::to_string(g_warm_ms / 1000.0) + " " + std::to_string(g_measure_ms / 1000.0);
    FILE* srv = popen(cmd.c_str(), "r");
    server_result r;
    if (!srv) return r;
    char line[256] = {};
    if (!std::fgets(line, sizeof line, srv)) {
        pclose(srv);
        return r;
    }
    double start = now_ms();
    int fd = -1;
    pid_t pid = fork_clients(cfg, port, "rtsp://127.0.0.1:" + std::to_string(port) + "/bench",
                             start, fd);
    double cpu = 0;
    while (std::fgets(line, sizeof line, srv)) {
        if (std::sscanf(line, "frames %d cpu %lf", &r.frames, &cpu) == 2) break;
    }
    pclose(srv);
    cr = collect(pid, fd);
    if (r.frames > 0) r.cpu_us_per_frame = cpu * 1e6 / r.frames;
    return r;
}

void print_row(const char* server, const config& cfg, const server_result& s,
               const client_result& c) {
    int clients = cfg.clients;
    std::printf("%-10s %-3s %2d%s | %7.0f us/frame %6.1f us/client-frame | push thread %6.0f us | "
                "%7.0f pkt/s %6.1f Mbit/s | delay mean %5.2f p99 %6.2f max %6.2f ms | ok %d\n",
                server, cfg.tcp ? "tcp" : "udp", clients, cfg.stalled ? "+stall" : "      ",
                s.cpu_us_per_frame, s.cpu_us_per_frame / clients, s.push_cpu_us_per_frame,
                c.packets_per_s, c.mbit_per_s, c.delay_mean_ms, c.delay_p99_ms, c.delay_max_ms,
                c.clients_ok);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    if (quick) {
        g_warm_ms = 1000;
        g_measure_ms = 1000;
    }
    std::string dir = "/tmp/streamout_bench";
    std::string out;
    std::string make = std::string(STREAMOUT_TEST_SCRIPTS) + "/make_fixtures.sh " + dir +
                       (quick ? " 640x360 2 2M" : " 1920x1080 8 8M");
    if (run(make, out, 300) != 0) {
        std::fprintf(stderr, "making the stream failed: %s\n", out.c_str());
        return 1;
    }
    std::string file = dir + "/video.h264";
    std::vector<bytes> aus = access_units(read_file(file), false);
    if (aus.empty()) return 1;
    size_t total = 0;
    for (auto& a : aus) total += a.size();
    std::printf("stream: %zu access units, %.2f Mbit/s at 25 fps; window %d ms after %d ms\n",
                aus.size(), total * 8.0 * 25 / aus.size() / 1e6, g_measure_ms, g_warm_ms);
    std::vector<config> configs;
    for (bool tcp : {false, true})
        for (int n : {1, 4, 16}) configs.push_back({n, tcp, false});
    configs.push_back({4, true, true});
    if (quick) configs = {{1, false, false}, {2, true, true}};
    int port = 8600;
    bool failed = false;
    for (const config& cfg : configs) {
        client_result c;
        server_result s = run_ours(cfg, aus, port++, c);
        print_row("streamout", cfg, s, c);
        failed |= c.clients_ok != cfg.clients;
        if (quick) continue;
        client_result gc;
        server_result g = run_gst(cfg, file, port++, gc);
        print_row("gstreamer", cfg, g, gc);
    }
    return failed ? 1 : 0;
}
