// Push cost, client delay and memory of libstreamout against GStreamer's RTSP
// server (gst-rtsp-server), fed the same frames by the same loop.
//
// A 1080p H.264 stream at 8 Mbit/s with 48 kHz stereo AAC (made with ffmpeg)
// is pushed in real time (video 25 frames per second, audio at its own rate)
// into each server in turn; 1, 4 or 16 clients play both tracks over UDP or
// interleaved TCP. Each server runs in a process of its own, whose CPU time
// is taken over a measured window after a warm-up; the clients run in
// another. GStreamer is loaded at run time (dlopen), fed through appsrc with
// its buffers wrapping the frames (no copy), one shared media for all
// clients.
//
// A last pair of runs plays one TCP client alone, then the same beside 16
// TCP clients that stop reading after PLAY: the good client's delay and the
// server's memory are compared, and the time until each stalled client is
// dropped is shown.
//
// The run ends with one line per aim, met or missed: CPU per client-frame at
// most 0.5x GStreamer's at every row; beside the stalled clients the good
// client's delay and the server's memory within 10% of the run alone, and
// every stalled client dropped once its data waited the send time-out.
//
// Usage (inside the sandbox): streamout_bench [--quick | --row udp|tcp CLIENTS | --stall]
#include <dlfcn.h>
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
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crtsps.h"
#include "peer_helpers.h"
#include "sock_helpers.h"
#include "tiny_rtsp_server.h"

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

// Resident memory of this process, in KiB.
long rss_kib() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    std::fclose(f);
    return kib;
}

struct media {
    std::vector<bytes> video;  // access units
    std::vector<bytes> audio;  // ADTS frames, 1024 samples at 48 kHz
};

struct config {
    int clients;
    bool tcp;
    int stalled;    // TCP clients that stop reading after PLAY
    int window_ms;  // measured window (after the warm-up)
};

// ---- the clients (a child process) ----

struct client_result {
    double packets_per_s = 0;
    double mbit_per_s = 0;
    double delay_mean_ms = 0;
    double delay_p99_ms = 0;
    double delay_max_ms = 0;
    int clients_ok = 0;
    int stalled_dropped = 0;
    double drop_min_s = 0, drop_max_s = 0;  // after PLAY, of the stalled clients
};

struct conn {
    std::unique_ptr<rtsp_client> rtsp;
    int udp[2] = {-1, -1};
    bool tcp = false;
    bool stalled = false;
    std::string buf;
    uint64_t packets = 0, bytes = 0;
    bool have_first = false;
    uint32_t first_ts = 0;
    double first_t = 0;
    std::vector<double> delays;
    double play_t = 0, dropped_t = 0;
};

// The a=control of each m= section, in order.
std::vector<std::string> sdp_controls(const std::string& reply) {
    std::vector<std::string> out;
    size_t m = 0;
    while ((m = reply.find("\nm=", m)) != std::string::npos) {
        size_t next = reply.find("\nm=", m + 1);
        size_t c = reply.find("a=control:", m);
        if (c != std::string::npos && (next == std::string::npos || c < next)) {
            c += 10;
            out.push_back(reply.substr(c, reply.find("\r\n", c) - c));
        }
        m += 3;
    }
    return out;
}

bool setup_conn(conn& k, int port, const std::string& url) {
    // The server may still be starting (no listener yet, or no stream to
    // describe before its first pushed frame): try again for up to 10 s.
    std::string r;
    for (int i = 0; i < 200; ++i) {
        k.rtsp.reset(new rtsp_client(port));
        if (k.rtsp->fd() >= 0) {
            r = k.rtsp->request("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 5000);
            if (r.compare(0, 15, "RTSP/1.0 200 OK") == 0 && sdp_controls(r).size() == 2) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<std::string> controls = sdp_controls(r);
    if (controls.size() != 2) return false;
    std::string base = header_value(r, "Content-Base");
    if (base.empty()) base = url;
    std::string session;
    for (int track = 0; track < 2; ++track) {
        const std::string& control = controls[track];
        std::string setup_url = control.compare(0, 7, "rtsp://") == 0
                                    ? control
                                    : base + (base.back() == '/' ? "" : "/") + control;
        std::string transport;
        if (k.tcp) {
            transport = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * track) + "-" +
                        std::to_string(2 * track + 1);
        } else {
            int p = 0;
            k.udp[track] = socktest::udp_socket(p);
            int rcv = 8 << 20;
            setsockopt(k.udp[track], SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
            transport =
                "RTP/AVP;unicast;client_port=" + std::to_string(p) + "-" + std::to_string(p + 1);
        }
        std::string req = "SETUP " + setup_url + " RTSP/1.0\r\nCSeq: " + std::to_string(2 + track) +
                          "\r\nTransport: " + transport + "\r\n";
        if (!session.empty()) req += "Session: " + session + "\r\n";
        r = k.rtsp->request(req + "\r\n", 5000);
        if (r.compare(0, 15, "RTSP/1.0 200 OK") != 0) return false;
        session = header_value(r, "Session");
        session = session.substr(0, session.find(';'));
    }
    r = k.rtsp->request("PLAY " + base + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + session +
                            "\r\nRange: npt=0.000-\r\n\r\n",
                        5000);
    if (r.compare(0, 15, "RTSP/1.0 200 OK") != 0) return false;
    k.play_t = now_ms();
    if (k.tcp) {
        k.buf = k.rtsp->take_pending();
        fcntl(k.rtsp->fd(), F_SETFL, fcntl(k.rtsp->fd(), F_GETFL) | O_NONBLOCK);
    }
    return true;
}

void on_packet(conn& k, const unsigned char* p, size_t n, bool video, double t, double w0,
               double w1) {
    rtp_packet pk;
    if (!parse_rtp(p, n, 0, pk)) return;
    if (t < w0 || t > w1) return;
    k.packets++;
    k.bytes += n;
    if (!video || !pk.marker) return;
    if (!k.have_first) {
        k.have_first = true;
        k.first_ts = pk.ts;
        k.first_t = t;
        return;
    }
    k.delays.push_back(t - (k.first_t + static_cast<uint32_t>(pk.ts - k.first_ts) / 90.0));
}

// Connects the clients, reads until the window ends and writes one result
// line to the pipe.
void run_clients(const config& cfg, int port, const std::string& url, double start, int out_fd) {
    // The stalled clients are set up first, so that the good ones are read
    // from their PLAY on.
    std::vector<conn> conns(cfg.clients + cfg.stalled);
    for (size_t i = 0; i < conns.size(); ++i) {
        conns[i].stalled = static_cast<int>(i) < cfg.stalled;
        conns[i].tcp = cfg.tcp || conns[i].stalled;
    }
    int ok = 0;
    for (conn& k : conns) ok += setup_conn(k, port, url) && !k.stalled ? 1 : 0;
    double w0 = start + g_warm_ms, w1 = w0 + cfg.window_ms;
    std::vector<unsigned char> dgram(65536);
    std::vector<char> chunk(1 << 20);
    while (now_ms() < w1) {
        std::vector<pollfd> pfds;
        std::vector<std::pair<conn*, int>> owners;  // connection, track (-1: TCP)
        for (conn& k : conns) {
            if (!k.rtsp || k.rtsp->fd() < 0) continue;
            if (k.stalled) {
                // Never read; the server's close shows as the peer hanging up.
                if (k.dropped_t == 0) {
                    pfds.push_back(pollfd{k.rtsp->fd(), POLLRDHUP, 0});
                    owners.push_back({&k, -2});
                }
            } else if (k.tcp) {
                pfds.push_back(pollfd{k.rtsp->fd(), POLLIN, 0});
                owners.push_back({&k, -1});
            } else {
                for (int track = 0; track < 2; ++track) {
                    pfds.push_back(pollfd{k.udp[track], POLLIN, 0});
                    owners.push_back({&k, track});
                }
            }
        }
        if (poll(pfds.data(), pfds.size(), 50) <= 0) continue;
        double t = now_ms();
        for (size_t i = 0; i < pfds.size(); ++i) {
            conn& k = *owners[i].first;
            int track = owners[i].second;
            if (track == -2) {
                if (pfds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) k.dropped_t = t;
                continue;
            }
            if (!(pfds[i].revents & POLLIN)) continue;
            if (track >= 0) {
                for (;;) {
                    ssize_t n = recv(k.udp[track], dgram.data(), dgram.size(), MSG_DONTWAIT);
                    if (n <= 0) break;
                    on_packet(k, dgram.data(), static_cast<size_t>(n), track == 0, t, w0, w1);
                }
                continue;
            }
            ssize_t n = recv(k.rtsp->fd(), chunk.data(), chunk.size(), 0);
            if (n <= 0) continue;
            k.buf.append(chunk.data(), static_cast<size_t>(n));
            size_t pos = 0;
            const unsigned char* b = reinterpret_cast<const unsigned char*>(k.buf.data());
            while (pos + 4 <= k.buf.size()) {
                if (b[pos] != '$') {  // an RTSP reply; skip to the next frame
                    size_t next = k.buf.find('$', pos + 1);
                    pos = next == std::string::npos ? k.buf.size() : next;
                    continue;
                }
                size_t len = (b[pos + 2] << 8) | b[pos + 3];
                if (pos + 4 + len > k.buf.size()) break;
                on_packet(k, b + pos + 4, len, b[pos + 1] == 0, t, w0, w1);
                pos += 4 + len;
            }
            k.buf.erase(0, pos);
        }
    }
    client_result r;
    r.clients_ok = ok;
    std::vector<double> all;
    for (conn& k : conns) {
        if (k.stalled) {
            if (k.dropped_t == 0) continue;
            double s = (k.dropped_t - k.play_t) / 1000.0;
            r.drop_min_s = r.stalled_dropped ? std::min(r.drop_min_s, s) : s;
            r.drop_max_s = std::max(r.drop_max_s, s);
            r.stalled_dropped++;
            continue;
        }
        r.packets_per_s += k.packets / (cfg.window_ms / 1000.0);
        r.mbit_per_s += k.bytes * 8 / 1e6 / (cfg.window_ms / 1000.0);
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
    char line[512];
    int len = std::snprintf(line, sizeof line, "%d %.1f %.2f %.3f %.3f %.3f %d %.2f %.2f\n",
                            r.clients_ok, r.packets_per_s, r.mbit_per_s, r.delay_mean_ms,
                            r.delay_p99_ms, r.delay_max_ms, r.stalled_dropped, r.drop_min_s,
                            r.drop_max_s);
    if (write(out_fd, line, static_cast<size_t>(len)) != len) _exit(1);
}

// ---- the servers (a child process each) ----

struct server_result {
    int frames = 0;
    double cpu_s = 0;          // the server's: the process less the feeding loop's waiting
    double process_cpu_s = 0;  // the whole process
    long rss_max_kib = 0;
    long rss_end_kib = 0;
};

double thread_cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

typedef std::function<void(const bytes&, unsigned pts_ms)> push_fn;

// The one feeding loop of both servers: video every 40 ms, audio every 1024
// samples of 48 kHz, each at its due time; CPU and memory over the window.
// The server's CPU is the process's less what the feeding thread spends
// outside the pushes (sleeping and waking up, which a virtual machine makes
// costly): all the server's own threads count, and of the feeding thread
// only the pushes.
server_result feed(const media& m, double start, int window_ms, const push_fn& video,
                   const push_fn& audio) {
    server_result r;
    double c0 = -1, t0 = 0, in_push = 0;
    uint64_t nv = 0, na = 0;
    for (;;) {
        double due_v = 40.0 * nv;
        double due_a = na * 1024000.0 / 48000.0;
        double due = std::min(due_v, due_a);
        double wait = start + due - now_ms();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(wait * 1000)));
        double t = now_ms() - start;
        if (c0 < 0 && t >= g_warm_ms) {
            c0 = cpu_s();
            t0 = thread_cpu_s();
        }
        if (t >= g_warm_ms + window_ms) break;
        double p0 = c0 >= 0 ? thread_cpu_s() : 0;
        if (due_v <= due_a) video(m.video[nv % m.video.size()], static_cast<unsigned>(due_v));
        else audio(m.audio[na % m.audio.size()], static_cast<unsigned>(due_a));
        if (c0 >= 0) in_push += thread_cpu_s() - p0;
        if (due_v <= due_a) {
            ++nv;
            // Memory is looked at once a second: reading it costs CPU too.
            if (c0 >= 0 && r.frames++ % 25 == 0) r.rss_max_kib = std::max(r.rss_max_kib, rss_kib());
        } else {
            ++na;
        }
    }
    r.process_cpu_s = cpu_s() - c0;
    r.cpu_s = r.process_cpu_s - (thread_cpu_s() - t0) + in_push;
    r.rss_end_kib = rss_kib();
    r.rss_max_kib = std::max(r.rss_max_kib, r.rss_end_kib);
    return r;
}

server_result serve_ours(const media& m, int port, double start, int window_ms) {
    crtsps_start(static_cast<short>(port));
    int id = crtsps_openstream(1, 1, "/bench", nullptr);
    server_result r = feed(
        m, start, window_ms,
        [id](const bytes& au, unsigned pts) {
            crtsps_pushvideo(id, const_cast<unsigned char*>(au.data()), static_cast<int>(au.size()), 0, pts);
        },
        [id](const bytes& f, unsigned pts) {
            crtsps_pushaudio(id, const_cast<unsigned char*>(f.data()), static_cast<int>(f.size()), pts);
        });
    crtsps_stop();
    return r;
}

// The few GStreamer, GLib and GObject functions used, looked up at run time.
struct gst_api {
    void (*init)(int*, char***);
    void* (*server_new)();
    void (*server_set_service)(void*, const char*);
    void* (*server_get_mount_points)(void*);
    unsigned (*server_attach)(void*, void*);
    void* (*factory_new)();
    void (*factory_set_launch)(void*, const char*);
    void (*factory_set_shared)(void*, int);
    void (*mount_points_add_factory)(void*, const char*, void*);
    void* (*media_get_element)(void*);
    void* (*bin_get_by_name)(void*, const char*);
    void* (*buffer_new_wrapped_full)(int, void*, size_t, size_t, size_t, void*, void (*)(void*));
    int (*app_src_push_buffer)(void*, void*);
    void* (*main_loop_new)(void*, int);
    void (*main_loop_run)(void*);
    unsigned long (*signal_connect_data)(void*, const char*, void (*)(), void*, void (*)(void*, void*), int);

    bool load() {
        const char* libs[] = {"libgstreamer-1.0.so.0", "libgstapp-1.0.so.0", "libgstrtspserver-1.0.so.0",
                              "libglib-2.0.so.0", "libgobject-2.0.so.0"};
        std::vector<void*> handles;
        for (const char* l : libs) {
            void* h = dlopen(l, RTLD_NOW | RTLD_GLOBAL);
            if (!h) return false;
            handles.push_back(h);
        }
        bool ok = true;
        auto get = [&](const char* name, auto& fn) {
            void* f = nullptr;
            for (void* h : handles)
                if ((f = dlsym(h, name))) break;
            ok &= f != nullptr;
            fn = reinterpret_cast<typename std::remove_reference<decltype(fn)>::type>(f);
        };
        get("gst_init", init);
        get("gst_rtsp_server_new", server_new);
        get("gst_rtsp_server_set_service", server_set_service);
        get("gst_rtsp_server_get_mount_points", server_get_mount_points);
        get("gst_rtsp_server_attach", server_attach);
        get("gst_rtsp_media_factory_new", factory_new);
        get("gst_rtsp_media_factory_set_launch", factory_set_launch);
        get("gst_rtsp_media_factory_set_shared", factory_set_shared);
        get("gst_rtsp_mount_points_add_factory", mount_points_add_factory);
        get("gst_rtsp_media_get_element", media_get_element);
        get("gst_bin_get_by_name", bin_get_by_name);
        get("gst_buffer_new_wrapped_full", buffer_new_wrapped_full);
        get("gst_app_src_push_buffer", app_src_push_buffer);
        get("g_main_loop_new", main_loop_new);
        get("g_main_loop_run", main_loop_run);
        get("g_signal_connect_data", signal_connect_data);
        return ok;
    }
};

gst_api g_gst;
std::mutex g_gst_mutex;
void* g_gst_video = nullptr;  // the appsrc elements of the shared media
void* g_gst_audio = nullptr;

void on_media_configure(void*, void* rtsp_media, void*) {
    void* pipeline = g_gst.media_get_element(rtsp_media);
    std::lock_guard<std::mutex> lock(g_gst_mutex);
    g_gst_video = g_gst.bin_get_by_name(pipeline, "vsrc");
    g_gst_audio = g_gst.bin_get_by_name(pipeline, "asrc");
}

void gst_push(void* src, const bytes& b) {
    if (!src) return;
    // GST_MEMORY_FLAG_READONLY; the frames outlive the run, so no notify.
    void* buf = g_gst.buffer_new_wrapped_full(2, const_cast<unsigned char*>(b.data()), b.size(), 0,
                                              b.size(), nullptr, nullptr);
    g_gst.app_src_push_buffer(src, buf);
}

server_result serve_gst(const media& m, int port, double start, int window_ms) {
    server_result r;
    if (!g_gst.load()) {
        std::fprintf(stderr, "GStreamer's RTSP server cannot be loaded\n");
        return r;
    }
    g_gst.init(nullptr, nullptr);
    void* server = g_gst.server_new();
    g_gst.server_set_service(server, std::to_string(port).c_str());
    void* factory = g_gst.factory_new();
    g_gst.factory_set_launch(
        factory,
        "( appsrc name=vsrc is-live=true format=time do-timestamp=true "
        "caps=video/x-h264,stream-format=byte-stream,alignment=au ! rtph264pay name=pay0 pt=96 "
        "appsrc name=asrc is-live=true format=time do-timestamp=true "
        "caps=audio/mpeg,mpegversion=4,stream-format=adts ! aacparse ! rtpmp4gpay name=pay1 pt=97 )");
    g_gst.factory_set_shared(factory, 1);
    g_gst.signal_connect_data(factory, "media-configure",
                              reinterpret_cast<void (*)()>(&on_media_configure), nullptr, nullptr, 0);
    g_gst.mount_points_add_factory(g_gst.server_get_mount_points(server), "/bench", factory);
    g_gst.server_attach(server, nullptr);
    void* loop = g_gst.main_loop_new(nullptr, 0);
    std::thread([loop] { g_gst.main_loop_run(loop); }).detach();
    r = feed(
        m, start, window_ms,
        [](const bytes& au, unsigned) {
            std::lock_guard<std::mutex> lock(g_gst_mutex);
            gst_push(g_gst_video, au);
        },
        [](const bytes& f, unsigned) {
            std::lock_guard<std::mutex> lock(g_gst_mutex);
            gst_push(g_gst_audio, f);
        });
    return r;
}

// ---- one run: a server process and a clients process ----

pid_t fork_with_pipe(const std::function<void(int)>& body, int& fd) {
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        body(p[1]);
        _exit(0);
    }
    close(p[1]);
    fd = p[0];
    return pid;
}

std::string collect(pid_t pid, int fd) {
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    waitpid(pid, nullptr, 0);
    return text;
}

enum server_kind { ours, gstreamer, feed_only };

void run(server_kind kind, const config& cfg, const media& m, int port, server_result& s,
         client_result& c) {
    double start = now_ms();
    int sfd = -1, cfd = -1;
    pid_t server = fork_with_pipe(
        [&](int out) {
            // The frames are read once before the run: a forked process
            // touching them for the first time would pay a page fault per
            // page in whichever server it runs.
            volatile unsigned char sum = 0;
            for (const std::vector<bytes>* list : {&m.video, &m.audio})
                for (const bytes& b : *list)
                    for (size_t i = 0; i < b.size(); i += 64) sum = sum + b[i];
            server_result r;
            if (kind == gstreamer) r = serve_gst(m, port, start, cfg.window_ms);
            else if (kind == ours) r = serve_ours(m, port, start, cfg.window_ms);
            else r = feed(m, start, cfg.window_ms, [](const bytes&, unsigned) {}, [](const bytes&, unsigned) {});
            char line[256];
            int len = std::snprintf(line, sizeof line, "%d %.6f %.6f %ld %ld\n", r.frames, r.cpu_s,
                                    r.process_cpu_s, r.rss_max_kib, r.rss_end_kib);
            if (write(out, line, static_cast<size_t>(len)) != len) _exit(1);
            _exit(0);  // GStreamer's threads are left behind, not joined
        },
        sfd);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/bench";
    if (kind == feed_only) {
        std::sscanf(collect(server, sfd).c_str(), "%d %lf %lf %ld %ld", &s.frames, &s.cpu_s,
                    &s.process_cpu_s, &s.rss_max_kib, &s.rss_end_kib);
        return;
    }
    pid_t clients = fork_with_pipe([&](int out) { run_clients(cfg, port, url, start, out); }, cfd);
    std::sscanf(collect(clients, cfd).c_str(), "%d %lf %lf %lf %lf %lf %d %lf %lf", &c.clients_ok,
                &c.packets_per_s, &c.mbit_per_s, &c.delay_mean_ms, &c.delay_p99_ms,
                &c.delay_max_ms, &c.stalled_dropped, &c.drop_min_s, &c.drop_max_s);
    std::sscanf(collect(server, sfd).c_str(), "%d %lf %lf %ld %ld", &s.frames, &s.cpu_s,
                &s.process_cpu_s, &s.rss_max_kib, &s.rss_end_kib);
}

double us_per_client_frame(const server_result& s, int clients) {
    return s.frames ? s.cpu_s * 1e6 / s.frames / clients : 0;
}

void print_row(const char* server, const config& cfg, const server_result& s,
               const client_result& c) {
    std::printf("%-10s %-3s %2d | %6.1f us/client-frame (process %6.1f) | %6.0f pkt/s %6.1f "
                "Mbit/s | delay mean %5.2f p99 %6.2f max %6.2f ms | rss max %6.1f MiB | ok %d\n",
                server, cfg.tcp ? "tcp" : "udp", cfg.clients, us_per_client_frame(s, cfg.clients),
                s.frames ? s.process_cpu_s * 1e6 / s.frames / cfg.clients : 0, c.packets_per_s,
                c.mbit_per_s, c.delay_mean_ms, c.delay_p99_ms, c.delay_max_ms,
                s.rss_max_kib / 1024.0, c.clients_ok);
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
    if (peertest::run(make, out, 300) != 0) {
        std::fprintf(stderr, "making the stream failed: %s\n", out.c_str());
        return 1;
    }
    media m;
    m.video = access_units(read_file(dir + "/video.h264"), false);
    m.audio = adts_frames(read_file(dir + "/audio.aac"));
    if (m.video.empty() || m.audio.empty()) return 1;
    size_t total = 0;
    for (auto& a : m.video) total += a.size();
    std::printf("stream: %zu access units, %.2f Mbit/s at 25 fps, AAC 48 kHz stereo; window %d ms "
                "after %d ms\n",
                m.video.size(), total * 8.0 * 25 / m.video.size() / 1e6, g_measure_ms, g_warm_ms);
    int port = 8600;
    bool failed = false;
    if (quick) {
        for (const config& cfg : {config{1, false, 0, g_measure_ms}, config{2, true, 0, g_measure_ms}}) {
            server_result s;
            client_result c;
            run(ours, cfg, m, port++, s, c);
            print_row("streamout", cfg, s, c);
            failed |= c.clients_ok != cfg.clients;
        }
        for (const char* aim : {"CPU a client-frame at most 0.5x GStreamer's at every row",
                                "beside 16 stalled TCP clients the good client's delay within 10% of alone",
                                "beside 16 stalled TCP clients the server's memory within 10% of alone",
                                "every stalled client dropped once its data waited the send time-out"})
            std::printf("aim: %s: not judged (the short run: no GStreamer, no stalled clients)\n", aim);
        return failed ? 1 : 0;
    }
    // --row udp|tcp N: that row alone; --stall: the stalled clients alone.
    bool one_row = argc > 3 && std::strcmp(argv[1], "--row") == 0;
    bool stall_only = argc > 1 && std::strcmp(argv[1], "--stall") == 0;
    // What the feeding loop alone costs (the same in both servers' runs).
    server_result idle;
    client_result none;
    run(feed_only, config{1, false, 0, g_measure_ms}, m, port++, idle, none);
    std::printf("feeding loop alone: %.1f us per video frame (process), %.1f counted\n",
                idle.frames ? idle.process_cpu_s * 1e6 / idle.frames : 0, us_per_client_frame(idle, 1));
    std::printf("\nCPU of the server process per client per video frame (audio included):\n");
    std::vector<std::string> summary;
    std::string ratios;  // the CPU aim's figures, a row each
    bool cpu_met = true;
    for (bool tcp : {false, true}) {
        for (int n : {1, 4, 16}) {
            if (stall_only) continue;
            if (one_row && (tcp != (std::strcmp(argv[2], "tcp") == 0) || n != std::atoi(argv[3])))
                continue;
            config cfg{n, tcp, 0, g_measure_ms};
            server_result s, g;
            client_result c, gc;
            run(ours, cfg, m, port++, s, c);
            print_row("streamout", cfg, s, c);
            run(gstreamer, cfg, m, port++, g, gc);
            print_row("gstreamer", cfg, g, gc);
            failed |= c.clients_ok != n;
            double ratio = us_per_client_frame(s, n) / us_per_client_frame(g, n);
            char line[160];
            std::snprintf(line, sizeof line, "%s %2d clients: %6.1f / %6.1f us = %.2fx",
                          tcp ? "tcp" : "udp", n, us_per_client_frame(s, n), us_per_client_frame(g, n),
                          ratio);
            summary.push_back(line);
            char figure[48];
            std::snprintf(figure, sizeof figure, "%s%s %d %.2fx", ratios.empty() ? "" : ", ", tcp ? "tcp" : "udp", n,
                          ratio);
            ratios += figure;
            cpu_met &= ratio <= 0.5;
        }
    }
    auto cpu_aim = [&] {
        if (!ratios.empty())
            std::printf("aim: CPU a client-frame at most 0.5x GStreamer's at every row: %s (%s)\n",
                        cpu_met ? "met" : "MISSED", ratios.c_str());
    };
    if (!summary.empty()) std::printf("\nlibstreamout / GStreamer, CPU per client-frame:\n");
    for (const std::string& l : summary) std::printf("  %s\n", l.c_str());

    if (one_row) {
        cpu_aim();
        return failed ? 1 : 0;
    }

    // One good TCP client alone, then beside 16 that stop reading.
    const int stall_ms = 16000;
    config alone{1, true, 0, stall_ms}, beside{1, true, 16, stall_ms};
    server_result s0, s1;
    client_result c0, c1;
    run(ours, alone, m, port++, s0, c0);
    run(ours, beside, m, port++, s1, c1);
    std::printf("\nOne TCP client over %d ms, alone and beside 16 stalled TCP clients (libstreamout):\n",
                stall_ms);
    std::printf("  alone:   delay mean %5.2f p99 %6.2f max %6.2f ms | rss max %6.1f end %6.1f MiB\n",
                c0.delay_mean_ms, c0.delay_p99_ms, c0.delay_max_ms, s0.rss_max_kib / 1024.0,
                s0.rss_end_kib / 1024.0);
    std::printf("  beside:  delay mean %5.2f p99 %6.2f max %6.2f ms | rss max %6.1f end %6.1f MiB | "
                "%d of 16 stalled dropped, %.2f-%.2f s after PLAY\n",
                c1.delay_mean_ms, c1.delay_p99_ms, c1.delay_max_ms, s1.rss_max_kib / 1024.0,
                s1.rss_end_kib / 1024.0, c1.stalled_dropped, c1.drop_min_s, c1.drop_max_s);
    failed |= c0.clients_ok != 1 || c1.clients_ok != 1;
    cpu_aim();
    std::printf("aim: beside 16 stalled TCP clients the good client's delay within 10%% of alone: %s (mean %.2f "
                "against %.2f ms)\n",
                c1.delay_mean_ms <= 1.1 * c0.delay_mean_ms ? "met" : "MISSED", c1.delay_mean_ms, c0.delay_mean_ms);
    std::printf("aim: beside 16 stalled TCP clients the server's memory within 10%% of alone: %s (RSS max %.1f "
                "against %.1f MiB)\n",
                s1.rss_max_kib <= 1.1 * s0.rss_max_kib ? "met" : "MISSED", s1.rss_max_kib / 1024.0,
                s0.rss_max_kib / 1024.0);
    std::printf("aim: every stalled client dropped once its data waited the send time-out (%.0f s): %s (%d of 16, "
                "%.1f-%.1f s after PLAY)\n",
                tiny_rtsp_limits{}.stalled_ms / 1000.0, c1.stalled_dropped == 16 ? "met" : "MISSED",
                c1.stalled_dropped, c1.drop_min_s, c1.drop_max_s);
    return failed ? 1 : 0;
}
