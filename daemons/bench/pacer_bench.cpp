// pacer_bench: figures of the frame-sync loop.
//
//   pacer_bench sim  [--pull PPM] [--noise US] [--natural PPM] [--step US] [--after S] [--settle S]
//       The slave's own phase lock (the code pacer runs) against a simulated
//       plant in simulated time: master and slave VCXOs (the slave's pulled by
//       the DAC code), ticks leaving 8 ms after the master's frame with a
//       latency and a Gaussian jitter. For every starting phase on a grid:
//       the time until the node's lock rule is met (swing sum within +-199),
//       then the phase error of the slave's frames for S seconds after it,
//       and once settled (from --settle seconds after the lock, for S s).
//       PACER_BENCH_RUNS=1 lists every starting phase.
//   pacer_bench live [--pull PPM] [--start US] [--limit S] [--after S]
//       The real programs on two sandbox boards (run inside tools/sandbox):
//       lock time from a chosen phase, phase error after lock from the boards'
//       frame stamps, and the master's tick-leave jitter seen on the group.
//   pacer_bench jitter [--seconds S] [--fifo PRIO]
//       The master alone: its ticks' lateness on the group (inside tools/sandbox);
//       --fifo runs it with that real-time priority, as a launcher may.
//   pacer_bench irq [--frames N]
//       How late the board stand-in hands a frame interrupt to its reader.
//   pacer_bench --smoke   a short run of sim and live.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_dev.h"
#include "pacer.h"
#include "phase_lock.h"

namespace {

struct Stats {
    double mean = 0, p50 = 0, p99 = 0, max = 0;
};

Stats Summary(std::vector<double> v) {
    Stats s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v)
        sum += x;
    s.mean = sum / static_cast<double>(v.size());
    s.p50 = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    s.max = v.back();
    return s;
}

// |x - median| of a series.
std::vector<double> Deviations(const std::vector<double>& v) {
    std::vector<double> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
    std::vector<double> d;
    for (double x : v)
        d.push_back(std::fabs(x - median));
    return d;
}

const char* Arg(int argc, char** argv, const char* name, const char* def) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], name) == 0)
            return argv[i + 1];
    }
    return def;
}

// ---- simulated plant -----------------------------------------------------------

struct Plant {
    double pull_ppm = 100;
    double natural_master_ppm = 0.1;
    double natural_slave_ppm = -0.1;
    double delay_us = 8000;
    double latency_us = 250;
    double noise_us = 20;
};

struct SimResult {
    double lock_s = -1;  // -1: no lock
    std::vector<double> phases;  // slave frame minus master frame after the lock, us
    std::vector<double> settled;  // the same from `settle` seconds after the lock
};

KoData Record(uint32_t frame, double t_us) {
    const int64_t us = static_cast<int64_t>(std::llround(t_us));
    return KoData{frame, static_cast<int32_t>(us / 1000000), static_cast<int32_t>(us % 1000000)};
}

SimResult Simulate(const Plant& p, double start_t1_us, double limit_s, double after_s, double settle_s,
                   uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, p.noise_us);
    const double base = 1.7e15;  // time of day, us
    const double tm = 1e6 / 60.0 / (1.0 + p.natural_master_ppm * 1e-6);
    auto slave_period = [&](int code) {
        const double ppm = p.natural_slave_ppm + p.pull_ppm * (code - 512) / 512.0;
        return 1e6 / 60.0 / (1.0 + ppm * 1e-6);
    };
    int code = 512;
    // The first tick finds the slave's latest frame start_t1 before it.
    double last_ts = base + tm + p.delay_us + p.latency_us - start_t1_us;
    double next_ts = last_ts + slave_period(code);
    uint32_t frame_s = 1000;
    PhaseLock lock;
    double timer_start = base;
    SimResult res;
    double lock_at = -1;
    const uint64_t frames = static_cast<uint64_t>((limit_s + after_s) * 60);
    for (uint64_t k = 1; k < frames; ++k) {
        const double t_master = base + static_cast<double>(k) * tm;
        const double arrival = t_master + p.delay_us + std::max(0.0, p.latency_us + noise(rng));
        while (next_ts <= arrival) {
            last_ts = next_ts;
            ++frame_s;
            next_ts += slave_period(code);
        }
        MASTER_DATA tick{512, Record(static_cast<uint32_t>(k), t_master)};
        const int timer_sec = static_cast<int>((arrival - timer_start) / 1e6);
        const PhaseLock::Result r = lock.Step(tick, Record(frame_s, last_ts), static_cast<int64_t>(arrival), timer_sec);
        if (r.dac_code >= 0)
            code = std::max(1, std::min(1023, r.dac_code));
        if (r.restart_timer)
            timer_start = arrival;
        if (lock_at < 0 && r.publish && r.record.clock_swing_sum >= -199 && r.record.clock_swing_sum <= 199) {
            lock_at = arrival;
            res.lock_s = (arrival - base) / 1e6;
        }
        if (lock_at >= 0) {
            if (arrival - lock_at > (after_s + settle_s) * 1e6)
                break;
            if (arrival - lock_at <= after_s * 1e6)
                res.phases.push_back(last_ts - t_master);
            if (arrival - lock_at >= settle_s * 1e6)
                res.settled.push_back(last_ts - t_master);
        } else if ((arrival - base) / 1e6 > limit_s) {
            break;
        }
    }
    return res;
}

int RunSim(const Plant& p, double step_us, double limit_s, double after_s, double settle_s) {
    printf("simulated plant: VCXO +-%.0f ppm, natural %+.2f / %+.2f ppm, tick delay %.0f us, latency %.0f us, "
           "jitter %.0f us rms, offset %d us\n",
           p.pull_ppm, p.natural_master_ppm, p.natural_slave_ppm, p.delay_us, p.latency_us, p.noise_us, l_offset);
    double worst = 0, worst_phase = 0, sum = 0;
    int runs = 0, failed = 0;
    std::vector<double> errors, settled;
    for (double t1 = 0; t1 < 16667; t1 += step_us) {
        const SimResult r = Simulate(p, t1, limit_s, after_s, settle_s, 1000 + runs);
        ++runs;
        if (r.lock_s < 0) {
            ++failed;
            continue;
        }
        sum += r.lock_s;
        if (r.lock_s > worst) {
            worst = r.lock_s;
            worst_phase = t1;
        }
        const std::vector<double> d = Deviations(r.phases);
        errors.insert(errors.end(), d.begin(), d.end());
        const std::vector<double> ds = Deviations(r.settled);
        settled.insert(settled.end(), ds.begin(), ds.end());
        if (getenv("PACER_BENCH_RUNS")) {
            const Stats rs = Summary(d);
            printf("  t1 %6.0f us: lock %6.1f s, error mean %6.1f p99 %6.1f us\n", t1, r.lock_s, rs.mean, rs.p99);
        }
    }
    const Stats e = Summary(errors);
    const Stats es = Summary(settled);
    printf("starting phases: %d (every %.0f us), no lock within %.0f s: %d\n", runs, step_us, limit_s, failed);
    printf("time to lock: mean %.1f s, worst %.1f s (starting phase t1 = %.0f us)\n",
           runs > failed ? sum / (runs - failed) : 0.0, worst, worst_phase);
    printf("phase error in the first %.0f s after lock: mean %.1f us, p99 %.1f us, max %.1f us\n", after_s, e.mean,
           e.p99, e.max);
    printf("phase error from %.0f s after lock on (settled): mean %.1f us, p99 %.1f us, max %.1f us\n", settle_s,
           es.mean, es.p99, es.max);
    return failed == runs ? 1 : 0;
}

// ---- live boards ---------------------------------------------------------------------

std::string Run(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    pclose(f);
    return out;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct ProbeFrame {
    double t;
    bool locked;
};

std::vector<ProbeFrame> Probe(const std::string& path) {
    std::vector<ProbeFrame> out;
    std::istringstream in(Slurp(path));
    std::string line;
    while (std::getline(in, line)) {
        unsigned frame, slot, m1, m2;
        long long sec, usec;
        int swing, delta, locked;
        if (sscanf(line.c_str(), "%u %lld %lld %u %d %d %u %u %d", &frame, &sec, &usec, &slot, &swing, &delta, &m1,
                   &m2, &locked) == 9)
            out.push_back({static_cast<double>(sec) * 1e6 + static_cast<double>(usec), locked != 0});
    }
    return out;
}

pid_t Spawn(const std::string& cmd) {
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execl("/bin/bash", "bash", "-c", cmd.c_str(), nullptr);
        _exit(127);
    }
    return pid;
}

// A board session's unshare ignores SIGTERM; killing it ends the board's
// processes with it.
void Reap(pid_t pid) {
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
}

double LatestTick(const std::string& boardctl, int board) {
    std::istringstream in(Run(boardctl + " --board " + std::to_string(board) + " tick"));
    double frame, sec, usec;
    in >> frame >> sec >> usec;
    return sec * 1e6 + usec;
}

// Lateness of each tick on the group against its frame stamp + the delay.
void Listen(std::atomic<bool>* stop, std::vector<double>* late, double delay_us) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(10101);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ip_mreq m{};
    inet_pton(AF_INET, "224.168.0.0", &m.imr_multiaddr);
    inet_pton(AF_INET, "10.77.0.2", &m.imr_interface);
    setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!*stop) {
        MASTER_DATA t;
        char ctl[128];
        iovec iov{&t, sizeof t};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = ctl;
        msg.msg_controllen = sizeof ctl;
        if (recvmsg(fd, &msg, 0) != static_cast<ssize_t>(sizeof t))
            continue;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMP) {
                timeval at;
                memcpy(&at, CMSG_DATA(c), sizeof at);
                const double arrival = static_cast<double>(at.tv_sec) * 1e6 + static_cast<double>(at.tv_usec);
                const double stamp = static_cast<double>(t.ko_date.sec) * 1e6 + t.ko_date.usec;
                late->push_back(arrival - stamp - delay_us);
            }
        }
    }
    close(fd);
}

// The master alone on board 1 for a while: its ticks' lateness on the group.
int RunJitter(const std::string& dir, double seconds, const std::string& prefix) {
    if (!getenv("NODE_SANDBOX")) {
        fprintf(stderr, "pacer_bench jitter: run it inside tools/sandbox\n");
        return 2;
    }
    Run("sandbox-board 1 -- true");
    std::atomic<bool> stop{false};
    std::vector<double> late;
    std::thread listener(Listen, &stop, &late, 8000.0);
    const pid_t m = Spawn("exec sandbox-board 1 -- " + prefix + dir + "/daemons/pacer -m master >/dev/null 2>&1");
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    listener.join();
    Reap(m);
    const Stats l = Summary(late);
    const Stats j = Summary(Deviations(late));
    printf("master tick lateness against frame + 8000 us (%zu ticks): mean %.0f us, p50 %.0f, p99 %.0f, max %.0f; "
           "jitter |x - median|: mean %.1f us, p99 %.1f us\n",
           late.size(), l.mean, l.p50, l.p99, l.max, j.mean, j.p99);
    return late.empty() ? 1 : 0;
}

int RunLive(const std::string& dir, double pull, double start_t1, double limit_s, double after_s) {
    if (!getenv("NODE_SANDBOX")) {
        fprintf(stderr, "pacer_bench live: run it inside tools/sandbox\n");
        return 2;
    }
    const std::string boardctl = dir + "/platform/board/boardctl";
    const std::string pacer = dir + "/daemons/pacer", probe = dir + "/daemons/tests/frame_probe";
    Run("sandbox-board 1 -- true; sandbox-board 2 -- true");
    char vcxo[64];
    snprintf(vcxo, sizeof vcxo, " vcxo %+.3f %.0f", pull / 1000.0, pull);
    Run(boardctl + " --board 1" + vcxo);
    snprintf(vcxo, sizeof vcxo, " vcxo %+.3f %.0f", -pull / 1000.0, pull);
    Run(boardctl + " --board 2" + vcxo);
    const double period = 1e6 / 60;
    const double phase = std::fmod(std::fmod(LatestTick(boardctl, 2) - LatestTick(boardctl, 1), period) + period, period);
    const double want = std::fmod(8250 - start_t1 + 10 * period, period);
    char shift[64];
    snprintf(shift, sizeof shift, " shift %.6f", std::fmod(phase - want + period, period) / period);
    Run(boardctl + " --board 2" + shift);
    printf("live boards: VCXO +-%.0f ppm, natural %+.3f / %+.3f ppm, starting phase t1 = %.0f us\n", pull,
           pull / 1000.0, -pull / 1000.0, start_t1);

    std::atomic<bool> stop{false};
    std::vector<double> late;
    std::thread listener(Listen, &stop, &late, 8000.0);
    const pid_t m = Spawn("exec sandbox-board 1 -- bash -c '" + probe + " master /tmp/probe.log & exec " + pacer +
                          " -m master' >/dev/null 2>&1");
    const pid_t s = Spawn("exec sandbox-board 2 -- bash -c '" + probe + " slave /tmp/probe.log & exec " + pacer +
                          " -m slave' >/dev/null 2>&1");
    const auto t0 = std::chrono::steady_clock::now();
    const std::string slave_log = "/run/node-sandbox/boards/2/tmp/probe.log";
    double lock_s = -1;
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < limit_s) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const std::vector<ProbeFrame> f = Probe(slave_log);
        if (!f.empty() && f.back().locked) {
            lock_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            break;
        }
    }
    if (lock_s >= 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(after_s));
    stop = true;
    listener.join();
    Reap(m);
    Reap(s);

    const Stats l = Summary(late);
    std::vector<double> jitter = Deviations(late);
    const Stats j = Summary(jitter);
    printf("master tick lateness against frame + 8000 us (%zu ticks): mean %.0f us, p50 %.0f, p99 %.0f, max %.0f; "
           "jitter |x - median|: mean %.1f us, p99 %.1f us\n",
           late.size(), l.mean, l.p50, l.p99, l.max, j.mean, j.p99);
    if (lock_s < 0) {
        printf("no lock within %.0f s\n", limit_s);
        return 1;
    }
    std::vector<ProbeFrame> mf = Probe("/run/node-sandbox/boards/1/tmp/probe.log");
    std::vector<ProbeFrame> sf = Probe(slave_log);
    std::vector<double> mt;
    for (const ProbeFrame& f : mf)
        mt.push_back(f.t);
    double lock_t = 0;
    for (const ProbeFrame& f : sf) {
        if (f.locked) {
            lock_t = f.t;
            break;
        }
    }
    std::vector<double> phases;
    for (const ProbeFrame& f : sf) {
        if (f.t < lock_t)
            continue;
        const auto it = std::upper_bound(mt.begin(), mt.end(), f.t);
        if (it == mt.begin())
            continue;
        phases.push_back(f.t - *(it - 1));
    }
    const Stats e = Summary(Deviations(phases));
    printf("time to lock: %.1f s; phase error after lock (%zu frames): mean %.1f us, p99 %.1f us, max %.1f us\n",
           lock_s, phases.size(), e.mean, e.p99, e.max);
    return 0;
}

// How late the board stand-in hands a frame interrupt to a reader: read
// return minus the frame's stamp (the part of the tick lateness that is not
// pacer's).
int RunIrq(int frames) {
    const int fd = board_open(kInterruptDevice, O_RDONLY);
    if (fd < 0) {
        perror("open");
        return 1;
    }
    std::vector<double> late;
    for (int i = 0; i < frames; ++i) {
        KoData k;
        if (board_read(fd, &k, sizeof k) != static_cast<ssize_t>(sizeof k))
            continue;
        timeval tv;
        gettimeofday(&tv, nullptr);
        late.push_back(static_cast<double>(tv.tv_sec) * 1e6 + tv.tv_usec - (static_cast<double>(k.sec) * 1e6 + k.usec));
    }
    board_close(fd);
    const Stats l = Summary(late);
    printf("frame interrupt read latency (%zu frames): mean %.0f us, p50 %.0f, p99 %.0f, max %.0f\n", late.size(),
           l.mean, l.p50, l.p99, l.max);
    return 0;
}

std::string BuildDir(const char* argv0) {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : argv0;
    // <build>/daemons/bench/pacer_bench
    for (int i = 0; i < 3; ++i)
        exe = exe.substr(0, exe.rfind('/'));
    return exe;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string mode = argc > 1 ? argv[1] : "";
    ResetPacerSettings();
    if (mode == "--smoke") {
        Plant p;
        int rc = RunSim(p, 2000, 400, 10, 60);
        if (getenv("NODE_SANDBOX"))
            rc |= RunLive(BuildDir(argv[0]), 2000, 8000, 50, 2);
        return rc;
    }
    if (mode == "sim") {
        Plant p;
        p.pull_ppm = atof(Arg(argc, argv, "--pull", "100"));
        p.noise_us = atof(Arg(argc, argv, "--noise", "20"));
        const double nat = atof(Arg(argc, argv, "--natural", "0.1"));
        p.natural_master_ppm = nat;
        p.natural_slave_ppm = -nat;
        return RunSim(p, atof(Arg(argc, argv, "--step", "250")), atof(Arg(argc, argv, "--limit", "900")),
                      atof(Arg(argc, argv, "--after", "60")), atof(Arg(argc, argv, "--settle", "120")));
    }
    if (mode == "jitter") {
        const int fifo = atoi(Arg(argc, argv, "--fifo", "0"));
        const std::string prefix = fifo > 0 ? "chrt -f " + std::to_string(fifo) + " " : "";
        return RunJitter(BuildDir(argv[0]), atof(Arg(argc, argv, "--seconds", "20")), prefix);
    }
    if (mode == "irq")
        return RunIrq(atoi(Arg(argc, argv, "--frames", "1200")));
    if (mode == "live") {
        return RunLive(BuildDir(argv[0]), atof(Arg(argc, argv, "--pull", "100")),
                       atof(Arg(argc, argv, "--start", "12000")), atof(Arg(argc, argv, "--limit", "600")),
                       atof(Arg(argc, argv, "--after", "30")));
    }
    fprintf(stderr, "usage: pacer_bench sim|live [options] | --smoke\n");
    return 2;
}
