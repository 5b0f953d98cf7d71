// pacer_bench: figures of the frame-sync loop.
//
//   pacer_bench sim  [--pull PPM] [--mismatch PPM,...] [--jitter US,...] [--late US] [--from US] [--step US]
//                    [--limit S] [--after S]
//       The slave's own phase lock (the code pacer runs) against a simulated
//       plant in simulated time: master and slave VCXOs (the slave's pulled by
//       the DAC code, the two apart by the mismatch), ticks leaving 8 ms after
//       the master's frame with a latency and a Gaussian jitter. Over a grid
//       of starting phases x mismatches x jitters: the median and worst time
//       until the node's lock rule is met (swing sum within +-199), the phase
//       error of the slave's frames (p99 over S seconds after the lock),
//       starting phases that did not lock and locks the node's rule lost
//       again. --late adds an exponential lateness of that mean to every
//       tick (a busy host). PACER_BENCH_RUNS=1 lists every starting phase.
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
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_dev.h"
#include "loop_judge.h"
#include "pacer.h"
#include "phase_lock.h"
#include "plant.h"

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

double Median(std::vector<double> v) {
    return Summary(std::move(v)).p50;
}


struct SimGrid {
    double pull = 100;
    Plant lateness;  // latency, exponential and host lateness, stalls (the rest is set per row)
    double from_us = 0, step_us = 250;
    double limit_s = 300, after_s = 60;
    int seeds = 1;
    std::vector<double> mismatches, jitters;
};

// One verdict line per aim at the end of a run: "aim: TEXT: met|MISSED (FIGURES)".
bool Aim(const char* text, bool met, const std::string& figures) {
    printf("aim: %s: %s (%s)\n", text, met ? "met" : "MISSED", figures.c_str());
    return met;
}

std::string Format(const char* fmt, double a, double b = 0) {
    char buf[160];
    snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

constexpr double kLockMarginS = 30;   // lock within the travel bound + this
constexpr double kLockedP99Us = 50;   // phase error after the lock, simulated plant

// The grid: starting phases every step_us x mismatches x jitters (x seeds).
int RunSim(const SimGrid& g) {
    const Plant& lp = g.lateness;
    printf("simulated plant: slave VCXO +-%.0f ppm, tick delay 8000 us + latency %.0f us + Gaussian jitter", g.pull,
           lp.latency_us);
    if (lp.late_us > 0)
        printf(" + exponential lateness of mean %.0f us", lp.late_us);
    if (lp.host_median_us > 0)
        printf(" + host lateness (log-normal, median %.0f us)", lp.host_median_us);
    if (lp.stalls_per_s > 0)
        printf(" + %.2f stalls a second of up to %.0f ms", lp.stalls_per_s, lp.stall_max_us / 1000);
    if (lp.busy_us > 0)
        printf(" + busy spells of 2-20 s (every tick up to %.0f us later)", lp.busy_us);
    if (lp.clock_ppm != 0 || lp.clock_offset_us != 0)
        printf(", the slave's time of day %+.0f us and %+.0f ppm off the master's", lp.clock_offset_us, lp.clock_ppm);
    printf(", offset %d us; %d starting phases (every %.0f us) x %d seed(s), lock by the node's rule (swing within"
           " +-199), phase error = slave frame against master frame, |x - median| over %.0f s after the lock\n",
           l_offset, static_cast<int>(std::ceil((16667 - g.from_us) / g.step_us)), g.step_us, g.seeds, g.after_s);
    printf("%9s %7s %9s %8s %8s %9s %8s %8s %5s %7s  %s\n", "mismatch", "jitter", "lock p50", "worst", "bound",
           "over bnd", "err p99", "no lock", "lost", "slots", "row");
    printf("%9s %7s %9s %8s %8s %9s %8s %8s %5s %7s\n", "ppm", "us rms", "s", "s", "s", "s", "us", "", "", "%");
    int rows_missed = 0, none_all = 0, lost_all = 0;
    double worst_all = 0, over_all = -1e9, p99_all = 0, slots_all = 100;
    for (double mm : g.mismatches) {
        for (double jit : g.jitters) {
            Plant p = lp;
            p.pull_ppm = g.pull;
            p.natural_master_ppm = -mm / 2;
            p.natural_slave_ppm = mm / 2;
            p.noise_us = jit;
            std::vector<double> locks, errors;
            int none = 0, lost = 0, slots = 0, agreed = 0;
            double bound = 0, over = -1e9;
            for (double t1 = g.from_us; t1 < 16667; t1 += g.step_us) {
                const double b = TravelBoundS(g.pull, mm, t1, l_offset);
                bound = std::max(bound, b);
                for (int seed = 0; seed < g.seeds; ++seed) {
                    const SimResult r =
                        Simulate(p, t1, std::max(g.limit_s, b + 2 * kLockMarginS), g.after_s,
                                 1000 + static_cast<uint32_t>(t1) + 7919u * static_cast<uint32_t>(seed));
                    if (r.lock_s < 0) {
                        ++none;
                        continue;
                    }
                    lost += r.lost ? 1 : 0;
                    locks.push_back(r.lock_s);
                    over = std::max(over, r.lock_s - b);
                    const std::vector<double> d = PhaseDeviations(r.phases);
                    errors.insert(errors.end(), d.begin(), d.end());
                    slots += r.slots;
                    agreed += r.slots_agreed;
                    if (getenv("PACER_BENCH_RUNS"))
                        printf("  %+5.1f ppm %4.0f us t1 %6.0f us seed %d: lock %6.1f s (bound %5.1f), p99 %6.1f us%s\n",
                               mm, jit, t1, seed, r.lock_s, b, Summary(d).p99, r.lost ? " lost" : "");
                }
            }
            const Stats l = Summary(locks);
            const Stats e = Summary(errors);
            const double slot_pct = slots ? 100.0 * agreed / slots : 0;
            const bool met = none == 0 && lost == 0 && over <= kLockMarginS && e.p99 < kLockedP99Us && agreed == slots;
            printf("%+9.1f %7.0f %9.1f %8.1f %8.1f %+9.1f %8.1f %8d %5d %7.2f  %s\n", mm, jit, Median(locks), l.max,
                   bound, over, e.p99, none, lost, slot_pct, met ? "met" : "missed");
            rows_missed += met ? 0 : 1;
            none_all += none;
            lost_all += lost;
            worst_all = std::max(worst_all, l.max);
            over_all = std::max(over_all, over);
            p99_all = std::max(p99_all, e.p99);
            slots_all = std::min(slots_all, slot_pct);
        }
    }
    printf("bound: the travel from the starting phase to the target the shorter way round the frame, at the pull and"
           " the slave's lead over the master (+-%.0f ppm moves the phase by at most %.0f us a second)\n",
           g.pull, g.pull);
    printf("worst lock over the grid %.1f s, %+.1f s over its bound; worst locked phase error p99 %.1f us\n", worst_all,
           over_all, p99_all);
    bool ok = true;
    ok &= Aim("every starting phase locks by the node's rule", none_all == 0, Format("%.0f without a lock", none_all));
    ok &= Aim("each lock within its travel bound + 30 s", none_all == 0 && over_all <= kLockMarginS,
              Format("worst %+.1f s over the bound", over_all));
    ok &= Aim("no lock lost once declared", lost_all == 0, Format("%.0f lost", lost_all));
    ok &= Aim("locked phase error p99 below 50 us", p99_all < kLockedP99Us, Format("worst %.1f us", p99_all));
    ok &= Aim("frame slots agree after the lock", slots_all >= 100, Format("worst row %.2f %%", slots_all));
    if (rows_missed)
        printf("%d row(s) missed\n", rows_missed);
    return ok ? 0 : 1;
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
void Listen(std::atomic<bool>* stop, std::vector<double>* late, double delay_us, int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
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
    std::thread listener(Listen, &stop, &late, 8000.0, 10101);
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
    // A tick a frame (less the start-up's first seconds), leaving at its
    // time: the median well inside the slave's fine window (500 us).
    const double expected = 60 * (seconds - 2);
    bool ok = Aim("a tick for every frame", static_cast<double>(late.size()) >= expected,
                  Format("%.0f ticks, at least %.0f", static_cast<double>(late.size()), expected));
    ok &= Aim("the ticks leave at frame + 8000 us, the median within 500 us", !late.empty() && l.p50 < 500,
              Format("p50 %.0f us", l.p50));
    return ok ? 0 : 1;
}

// One master and one slave pacer on two simulated boards, with a probe of
// the node's view on each; the master's ticks reach the slave through a
// relay on this board, which adds a jitter.
bool g_debug = false;  // --debug: the slaves' stage lines

struct PairRun {
    double lead_ppm = 0;   // the slave's own error above the master's (the mismatch)
    double jitter_us = 0;  // the relay's
    double start_t1_us = 12000;
    double pull_ppm = 100;
    int frames_ahead = 17;  // the slave's frame counter that far on
    // What came of it.
    LoopVerdict verdict;
    double lock_s = -1;   // from the programs' start
    bool held = false;    // locked at every frame of the after_s after the lock
    bool met = false;
};

struct PairSlot {
    int master_board = 0, slave_board = 0, port = 0;
    pid_t relay = -1, master = -1, slave = -1;
    int64_t start_us = 0;
    double limit_s = 0;
    std::unique_ptr<ProbeLog> master_log, slave_log;
};

int64_t WallUs() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

std::string BoardTmp(int board) {
    return "/run/node-sandbox/boards/" + std::to_string(board) + "/tmp";
}

void StartPair(const std::string& dir, int index, const PairRun& run, PairSlot* slot, double margin_s, double after_s) {
    const std::string boardctl = dir + "/platform/board/boardctl";
    slot->master_board = 2 * index + 1;
    slot->slave_board = 2 * index + 2;
    slot->port = 20000 + 10 * index;
    const std::string mb = " --board " + std::to_string(slot->master_board);
    const std::string sb = " --board " + std::to_string(slot->slave_board);
    auto vcxo = [&](double natural) {
        char v[64];
        snprintf(v, sizeof v, " vcxo %.3f %.0f", natural, run.pull_ppm);
        return std::string(v);
    };
    Run(boardctl + mb + " rate 60; " + boardctl + mb + " dac-reset; " + boardctl + mb + vcxo(-run.lead_ppm / 2) + "; " +
        boardctl + sb + " rate 60; " + boardctl + sb + " dac-reset; " + boardctl + sb + vcxo(run.lead_ppm / 2));
    char cmd[96];
    // The slave's frames to the starting phase (its tick arrives some
    // 8.3 ms after the master's frame, the relay's hold on top), its counter
    // the frames ahead on.
    const double period = 1e6 / 60;
    const double phase = std::fmod(
        std::fmod(LatestTick(boardctl, slot->slave_board) - LatestTick(boardctl, slot->master_board), period) + period,
        period);
    const double want = std::fmod(8250 + 3 * run.jitter_us - run.start_t1_us + 10 * period, period);
    snprintf(cmd, sizeof cmd, " shift %.6f", run.frames_ahead + std::fmod(phase - want + period, period) / period);
    Run(boardctl + sb + cmd);
    unlink((BoardTmp(slot->master_board) + "/probe.log").c_str());
    unlink((BoardTmp(slot->slave_board) + "/probe.log").c_str());
    const std::string pacer = dir + "/daemons/pacer", probe = dir + "/daemons/tests/frame_probe";
    const std::string from = std::to_string(slot->port), to = std::to_string(slot->port + 1);
    snprintf(cmd, sizeof cmd, " --jitter %.0f --seed %d", run.jitter_us, index + 1);
    slot->relay = Spawn("exec " + dir + "/daemons/tests/tick_relay " + from + " " + to + cmd + " >/dev/null 2>&1");
    slot->master = Spawn("exec sandbox-board " + std::to_string(slot->master_board) + " -- bash -c '" + probe +
                         " master /tmp/probe.log & exec " + pacer + " -m master -p " + from + "' >/dev/null 2>&1");
    slot->slave = Spawn("exec sandbox-board " + std::to_string(slot->slave_board) + " -- bash -c '" + probe +
                        " slave /tmp/probe.log & exec " + pacer + " -m slave -p " + to + (g_debug ? " -d on" : "") +
                        "' >" + BoardTmp(slot->slave_board) + "/pacer.log 2>&1");
    slot->start_us = WallUs();
    slot->limit_s = period / 2 / std::max(1.0, run.pull_ppm - std::fabs(run.lead_ppm)) + margin_s + after_s + 15;
    slot->master_log.reset(new ProbeLog(BoardTmp(slot->master_board) + "/probe.log"));
    slot->slave_log.reset(new ProbeLog(BoardTmp(slot->slave_board) + "/probe.log"));
}

bool PairDone(PairSlot* slot, double after_s) {
    const ProbeFrame* lock = slot->slave_log->FirstLocked();
    if (lock && slot->slave_log->Read().back().t >= lock->t + static_cast<int64_t>(after_s * 1e6))
        return true;
    return static_cast<double>(WallUs() - slot->start_us) / 1e6 > slot->limit_s;
}

void StopPair(PairSlot* slot) {
    Reap(slot->master);
    Reap(slot->slave);
    Reap(slot->relay);
}

void JudgePair(PairSlot* slot, PairRun* run, double margin_s, double after_s) {
    const std::vector<ProbeFrame>& m = slot->master_log->Read();
    const std::vector<ProbeFrame>& s = slot->slave_log->Read();
    const ProbeFrame* lock = slot->slave_log->FirstLocked();
    const int64_t until = lock ? lock->t + static_cast<int64_t>(after_s * 1e6) : 0;
    run->verdict = JudgeLoop(m, s, 60, 60, run->pull_ppm, run->lead_ppm, until);
    const LoopVerdict& v = run->verdict;
    if (v.lock_t < 0)
        return;
    run->lock_s = static_cast<double>(v.lock_t - slot->start_us) / 1e6;
    run->held = v.unlocked == 0 && !s.empty() && s.back().t >= until;
    run->met = v.travel_s >= 0 && run->lock_s <= v.travel_s + margin_s && run->held && v.worst_us < 250 &&
               v.agreed == v.compared;
}

void PrintPairHeader() {
    printf("%9s %7s %9s %8s %8s %8s %6s %9s %9s  %s\n", "mismatch", "jitter", "start t1", "travel", "lock", "over",
           "held", "worst", "slots", "run");
    printf("%9s %7s %9s %8s %8s %8s %6s %9s %9s\n", "ppm", "us rms", "us", "s", "s", "s", "", "us", "%");
}

// With --debug, the stage lines of a slave that missed, a second each.
void PrintSlaveStages(const PairSlot& slot) {
    std::ifstream in(BoardTmp(slot.slave_board) + "/pacer.log");
    std::vector<std::string> stages;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("[slave] ", 0) == 0)
            stages.push_back(line);
    }
    for (size_t i = 0; i < stages.size(); i += std::max<size_t>(1, stages.size() / 40))
        printf("      %zu s %s\n", i + 1, stages[i].c_str());
}

void PrintPair(const PairRun& r) {
    const LoopVerdict& v = r.verdict;
    if (r.lock_s < 0) {
        printf("%+9.1f %7.0f %9.0f %8s %8s %8s %6s %9s %9s  missed (no lock)\n", r.lead_ppm, r.jitter_us, r.start_t1_us,
               "-", "-", "-", "-", "-", "-");
        return;
    }
    printf("%+9.1f %7.0f %9.0f %8.1f %8.1f %+8.1f %6s %9lld %9.2f  %s\n", r.lead_ppm, r.jitter_us, r.start_t1_us,
           v.travel_s, r.lock_s, r.lock_s - v.travel_s, r.held ? "yes" : "no", static_cast<long long>(v.worst_us),
           v.compared ? 100.0 * v.agreed / v.compared : 0.0, r.met ? "met" : "missed");
}

// Runs the pairs, so many at once on boards 1, 2, ..., each until its lock
// has held after_s (or no lock came in its time).
void RunPairs(const std::string& dir, std::vector<PairRun>* runs, int at_once, double margin_s, double after_s) {
    std::string up;
    for (int b = 1; b <= 2 * at_once; ++b)
        up += "sandbox-board " + std::to_string(b) + " -- true; ";
    Run(up);
    for (size_t first = 0; first < runs->size(); first += static_cast<size_t>(at_once)) {
        const size_t n = std::min(static_cast<size_t>(at_once), runs->size() - first);
        std::vector<PairSlot> slots(n);
        for (size_t i = 0; i < n; ++i)
            StartPair(dir, static_cast<int>(i), (*runs)[first + i], &slots[i], margin_s, after_s);
        std::vector<bool> done(n, false);
        for (size_t left = n; left > 0;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            for (size_t i = 0; i < n; ++i) {
                if (done[i] || !PairDone(&slots[i], after_s))
                    continue;
                done[i] = true;
                --left;
                StopPair(&slots[i]);
                JudgePair(&slots[i], &(*runs)[first + i], margin_s, after_s);
                PrintPair((*runs)[first + i]);
                if (g_debug && (!(*runs)[first + i].met || (*runs)[first + i].lock_s - (*runs)[first + i].verdict.travel_s > 15))
                    PrintSlaveStages(slots[i]);
            }
        }
    }
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0;
    in >> one >> five;
    char buf[64];
    snprintf(buf, sizeof buf, "%.1f (1 min), %.1f (5 min)", one, five);
    return buf;
}

// The aims of pair runs, one line each; whether all were met.
bool PairAims(const std::vector<PairRun>& runs, double margin_s, double after_s) {
    int none = 0, late = 0, dropped = 0, off = 0, slots = 0, compared = 0, agreed = 0;
    double over = -1e9;
    int64_t worst = 0;
    for (const PairRun& r : runs) {
        if (r.lock_s < 0) {
            ++none;
            continue;
        }
        over = std::max(over, r.lock_s - r.verdict.travel_s);
        late += r.lock_s > r.verdict.travel_s + margin_s ? 1 : 0;
        dropped += r.held ? 0 : 1;
        worst = std::max(worst, r.verdict.worst_us);
        off += r.verdict.worst_us >= 250 ? 1 : 0;
        slots += r.verdict.agreed != r.verdict.compared ? 1 : 0;
        compared += r.verdict.compared;
        agreed += r.verdict.agreed;
    }
    bool ok = true;
    const std::string within = Format("every run locks by the node's rule within its travel + %.0f s", margin_s);
    const std::string holds = Format("the lock holds for the %.0f s after it", after_s);
    ok &= Aim(within.c_str(), none == 0 && late == 0,
              Format("%.0f without a lock, %.0f later", none, late) + Format("; worst %+.1f s over the travel", over));
    ok &= Aim(holds.c_str(), dropped == 0, Format("%.0f runs lost it", dropped));
    ok &= Aim("the phase holds within 250 us", off == 0,
              Format("worst deviation %.0f us", static_cast<double>(worst)) + " of the locked runs");
    ok &= Aim("the frame slots agree", slots == 0,
              Format("%.0f of %.0f slave frames", agreed, compared) + " of the locked runs");
    return ok;
}

// The grid: every mismatch x starting phase x jitter on real programs, so
// many pairs at once.
int RunGrid(const std::string& dir, const std::vector<double>& mismatches, const std::vector<double>& starts,
            const std::vector<double>& jitters, double pull, int at_once, double margin_s, double after_s) {
    if (!getenv("NODE_SANDBOX")) {
        fprintf(stderr, "pacer_bench grid: run it inside tools/sandbox\n");
        return 2;
    }
    std::vector<PairRun> runs;
    for (double j : jitters) {
        for (double mm : mismatches) {
            for (double t1 : starts) {
                PairRun r;
                r.lead_ppm = mm;
                r.jitter_us = j;
                r.start_t1_us = t1;
                r.pull_ppm = pull;
                runs.push_back(r);
            }
        }
    }
    printf("live grid: pacer master and slave on two simulated boards a pair, %d pairs at once (%zu runs); VCXOs "
           "+-%.0f ppm, the slave's counter 17 frames ahead; the ticks through a relay adding a Gaussian jitter of "
           "that rms about three times it; the node's lock rule on the slave's board; the lock held for %.0f s, the "
           "phase and the frame slots over those seconds\n",
           at_once, runs.size(), pull, after_s);
    PrintPairHeader();
    const int64_t t0 = WallUs();
    RunPairs(dir, &runs, at_once, margin_s, after_s);
    printf("%zu runs in %.1f min, load average %s\n", runs.size(), static_cast<double>(WallUs() - t0) / 6e7,
           LoadAverage().c_str());
    return PairAims(runs, margin_s, after_s) ? 0 : 1;
}

// One pair, the master's tick lateness heard on the group besides.
int RunLive(const std::string& dir, double pull, double start_t1, double after_s, double margin_s) {
    if (!getenv("NODE_SANDBOX")) {
        fprintf(stderr, "pacer_bench live: run it inside tools/sandbox\n");
        return 2;
    }
    std::vector<PairRun> runs(1);
    runs[0].pull_ppm = pull;
    runs[0].lead_ppm = -pull / 500;
    runs[0].start_t1_us = start_t1;
    printf("live boards: VCXO +-%.0f ppm, the slave %+.3f ppm off the master, starting phase t1 = %.0f us\n", pull,
           runs[0].lead_ppm, start_t1);
    std::atomic<bool> stop{false};
    std::vector<double> late;
    std::thread listener(Listen, &stop, &late, 8000.0, 20000);
    PrintPairHeader();
    RunPairs(dir, &runs, 1, margin_s, after_s);
    stop = true;
    listener.join();
    const Stats l = Summary(late);
    const Stats j = Summary(Deviations(late));
    printf("master tick lateness against frame + 8000 us (%zu ticks): mean %.0f us, p50 %.0f, p99 %.0f, max %.0f; "
           "jitter |x - median|: mean %.1f us, p99 %.1f us\n",
           late.size(), l.mean, l.p50, l.p99, l.max, j.mean, j.p99);
    return PairAims(runs, margin_s, after_s) ? 0 : 1;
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
    bool ok = Aim("every frame interrupt handed to its reader", static_cast<int>(late.size()) == frames,
                  Format("%.0f of %.0f", static_cast<double>(late.size()), frames));
    ok &= Aim("the median within 500 us of the frame", !late.empty() && l.p50 < 500, Format("p50 %.0f us", l.p50));
    return ok ? 0 : 1;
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
    auto list = [&](const char* name, const char* def) {
        std::vector<double> v;
        std::stringstream in(Arg(argc, argv, name, def));
        std::string item;
        while (std::getline(in, item, ','))
            v.push_back(atof(item.c_str()));
        return v;
    };
    if (mode == "--smoke") {
        // The live lock takes 10-45 s, longer on a busy machine: its bound
        // grows as the tests' time-outs do (NODE_TEST_TIMEOUT_SCALE), and is
        // twice the bench's aim (travel + 30 s), which a host busy with
        // another test run beside this one missed by a second or two (its
        // master's ticks 15 ms late at p99): the smoke shows the bench at
        // work, a lock that never comes, or goes, or slots that disagree;
        // the aim itself is held by the closed-loop test and the grid.
        const char* scale = getenv("NODE_TEST_TIMEOUT_SCALE");
        SimGrid g;
        g.step_us = 2000;
        g.after_s = 10;
        g.mismatches = {4};
        g.jitters = {20};
        int rc = RunSim(g);
        if (getenv("NODE_SANDBOX"))
            rc |= RunLive(BuildDir(argv[0]), 2000, 8000, 2, 60.0 * std::max(1, scale ? atoi(scale) : 1));
        return rc;
    }
    if (mode == "sim") {
        SimGrid g;
        g.pull = atof(Arg(argc, argv, "--pull", "100"));
        g.lateness.late_us = atof(Arg(argc, argv, "--late", "0"));
        g.lateness.host_median_us = atof(Arg(argc, argv, "--host", "0"));
        g.lateness.stalls_per_s = atof(Arg(argc, argv, "--stalls", "0"));
        g.lateness.busy_us = atof(Arg(argc, argv, "--busy", "0"));
        g.lateness.clock_ppm = atof(Arg(argc, argv, "--clock-ppm", "0"));
        g.lateness.clock_offset_us = atof(Arg(argc, argv, "--clock-offset", "0"));
        g.from_us = atof(Arg(argc, argv, "--from", "0"));
        g.step_us = atof(Arg(argc, argv, "--step", "250"));
        g.limit_s = atof(Arg(argc, argv, "--limit", "300"));
        g.after_s = atof(Arg(argc, argv, "--after", "60"));
        g.seeds = std::max(1, atoi(Arg(argc, argv, "--seeds", "1")));
        g.mismatches = list("--mismatch", "-10,-4,0,4,10");
        g.jitters = list("--jitter", "0,10,25,50");
        return RunSim(g);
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
                       atof(Arg(argc, argv, "--start", "12000")), atof(Arg(argc, argv, "--after", "30")), 30);
    }
    g_debug = std::any_of(argv + 1, argv + argc, [](const char* a) { return strcmp(a, "--debug") == 0; });
    if (mode == "grid") {
        return RunGrid(BuildDir(argv[0]), list("--mismatch", "-10,-4,4,10"), list("--start", "2500,5800,9000,12300,15600"),
                       list("--jitter", "0,10,25,50"), atof(Arg(argc, argv, "--pull", "100")),
                       std::max(1, atoi(Arg(argc, argv, "--pairs", "8"))), 30, atof(Arg(argc, argv, "--after", "10")));
    }
    fprintf(stderr, "usage: pacer_bench sim|live|grid|jitter|irq [options] | --smoke\n");
    return 2;
}
