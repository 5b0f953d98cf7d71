// hid_latency_bench: how long a mouse report takes from the console's input
// device to the source's keyboard/mouse chip, with the chip's line as slow
// as on the board.
//
//   hid_latency_bench [--reports N] [--rates HZ,HZ,...]     (inside tools/sandbox)
//   hid_latency_bench --smoke                              a short run
//
// hidsender runs on board 1 with a simulated mouse, hidbridge on this board
// with a CH9329 model on its UART at 115200 bit/s whose line takes each
// byte's wire time (a 13-byte absolute report: 1.13 ms). The mouse moves one
// pixel per report at each rate; for every report the latency is the time
// from its injection into the input device to the end of the first chip
// report that carries its position (and, beside it, to that report's first
// byte). Figures: median and p99, in microseconds and as a ratio to the
// report's wire time, and how many reports reached the chip; then one line
// per aim, met or missed.
//
// The UART of the stand-in is a pseudo-terminal, whose bytes the kernel
// hands from the program's end to the chip's in a worker thread of
// ordinary priority: on a busy machine that hop alone can take
// milliseconds, and at a full line every late hop also delays all the
// reports behind it (a board's UART has no such hop). So the chip model
// starts each byte on its line when hidbridge wrote it, as a UART does: a
// preload (uart_write_clock.c) records the time of each of hidbridge's
// writes to its UART (not in the sanitizer build, where the model starts
// the bytes when it reads them, and says so). The bench measures the hop
// on a pseudo-terminal of its own during the runs and prints it beside the
// figures, with the machine's load.
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_chips.h"
#include "input_sim.h"
#include "kvm_test_util.h"
#include "slow_machine.h"
#include "uart_write_log.h"

namespace {

int64_t NowUs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

void SleepUntilUs(int64_t at) {
    timespec t{static_cast<time_t>(at / 1000000), static_cast<long>(at % 1000000 * 1000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
}

double Quantile(std::vector<double> v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))];
}

// The chip's x of an absolute report (bytes 7..8 of the CH9329 frame).
int ReportX(const std::vector<uint8_t>& r) {
    return r[7] | r[8] << 8;
}

std::string BuildDir() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    for (int i = 0; i < 3; ++i)  // <build>/kvmio/bench/hid_latency_bench
        exe = exe.substr(0, exe.rfind('/'));
    return exe;
}

struct Run {
    double rate_hz;
    std::vector<double> to_end, to_start;
    size_t reports = 0;
};

// The shared file the preload records hidbridge's UART writes into.
const UartWriteLog* OpenWriteLog(const char* path) {
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    void* p = MAP_FAILED;
    if (ftruncate(fd, sizeof(UartWriteLog)) == 0)
        p = mmap(nullptr, sizeof(UartWriteLog), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<const UartWriteLog*>(p);
}

std::string LoadAverage() {
    std::string l = kvmtest::ReadFile("/proc/loadavg");
    const size_t third = l.find(' ', l.find(' ', l.find(' ') + 1) + 1);
    return third == std::string::npos ? l : l.substr(0, third);
}

// The stand-in's own UART hop, measured beside the runs: 13 bytes into the
// terminal end of a pseudo-terminal, until they can be read at its other
// end, every 2 ms, by a thread at the chip's priority.
class PtyHop {
public:
    PtyHop() {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
            return;
        termios t;
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        thread_ = std::thread([this] { Run(); });
        sched_param rt{};
        rt.sched_priority = 60;
        pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &rt);
    }
    ~PtyHop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (master_ >= 0)
            close(master_);
        if (slave_ >= 0)
            close(slave_);
    }
    // Samples from now on.
    void Start() { on_ = true; }
    std::vector<double> Stop() {
        on_ = false;
        std::lock_guard<std::mutex> g(m_);
        std::vector<double> v;
        v.swap(us_);
        return v;
    }

private:
    void Run() {
        while (!stop_) {
            SleepUntilUs(NowUs() + 2000);
            if (!on_)
                continue;
            const int64_t t0 = NowUs();
            if (write(slave_, "0123456789abc", 13) != 13)
                continue;
            char buf[64];
            size_t got = 0;
            while (got < 13) {
                pollfd p{master_, POLLIN, 0};
                if (poll(&p, 1, 1000) != 1)
                    break;
                const ssize_t n = read(master_, buf, sizeof buf);
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
            std::lock_guard<std::mutex> g(m_);
            us_.push_back(static_cast<double>(NowUs() - t0));
        }
    }

    int master_ = -1, slave_ = -1;
    std::atomic<bool> stop_{false}, on_{false};
    std::mutex m_;
    std::vector<double> us_;
    std::thread thread_;
};

// One aim over the runs at rates from 125 to 1000 Hz: met when each of
// them keeps `limit` (the figure of a run that keeps it least, in brackets).
void Aim(const char* what, const std::vector<Run>& runs, double wire_us, double limit_us,
         double (*figure)(const Run&)) {
    const Run* worst = nullptr;
    double worst_v = 0, lo = 0, hi = 0;
    for (const Run& r : runs) {
        if (r.rate_hz < 125 || r.rate_hz > 1000)
            continue;
        lo = worst ? std::min(lo, r.rate_hz) : r.rate_hz;
        hi = worst ? std::max(hi, r.rate_hz) : r.rate_hz;
        const double v = figure(r);
        if (!worst || v > worst_v) {
            worst = &r;
            worst_v = v;
        }
    }
    if (!worst) {
        printf("aim: %s (%.0f us, %.2fx) at 125-1000 Hz: not judged (no rate was run)\n", what, limit_us,
               limit_us / wire_us);
        return;
    }
    char rates[40];
    snprintf(rates, sizeof rates, lo == hi ? "%.0f Hz" : "%.0f-%.0f Hz", lo, hi);
    printf("aim: %s (%.0f us, %.2fx) at %s: %s (at worst %.0f us, %.2fx, at %.0f Hz)\n", what, limit_us,
           limit_us / wire_us, rates, worst_v <= limit_us ? "met" : "MISSED", worst_v, worst_v / wire_us,
           worst->rate_hz);
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!getenv("NODE_SANDBOX")) {
        fprintf(stderr, "hid_latency_bench: run it inside tools/sandbox\n");
        return 2;
    }
    bool smoke = false;
    int reports = 1500;
    std::vector<double> rates = {125, 250, 500, 1000, 2000};
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
            reports = 200;
            rates = {1000};
        } else if (strcmp(argv[i], "--reports") == 0 && i + 1 < argc) {
            reports = std::max(10, std::min(1800, atoi(argv[++i])));
        } else if (strcmp(argv[i], "--rates") == 0 && i + 1 < argc) {
            rates.clear();
            std::stringstream in(argv[++i]);
            std::string r;
            while (std::getline(in, r, ','))
                rates.push_back(atof(r.c_str()));
        }
    }
    const std::string build = BuildDir();

    // The source: hidbridge on a CH9329 board, the chip at 115200, and the
    // times of hidbridge's UART writes.
    kvmtest::WriteFile("/data/net.ini", "kEth0Ip=10.77.0.2\n");
    kvmtest::WriteFile("/version/hardware_info", "{\"board\": \"BRD-26\", \"ver\": \"1\"}");
    mkdir("/tmp/hb", 0755);
    const UartWriteLog* writes = nodetest::UnderSanitizers() ? nullptr : OpenWriteLog("/tmp/hid-bench-uart-writes");
    kvmtest::FakeCh9329 chip(2, 115200);
    if (writes) {
        setenv(UART_WRITE_LOG_ENV, "/tmp/hid-bench-uart-writes", 1);
        setenv("LD_PRELOAD", UART_WRITE_CLOCK, 1);
    }
    kvmtest::Program bridge(build + "/kvmio/hidbridge", "/tmp/hb");
    unsetenv("LD_PRELOAD");
    unsetenv(UART_WRITE_LOG_ENV);
    if (!bridge.WaitOutput("add mut:224.168.1.1", 20000)) {
        fprintf(stderr, "hidbridge did not start:\n%s\n", bridge.Output().c_str());
        return 1;
    }
    chip.EmulateWireTime(true);
    const double wire_us = chip.WireUs(13);

    // The console: hidsender on board 1, one output whose input is this board.
    kvmtest::BringUpBoard(1);
    const std::string b1 = "/run/node-sandbox/boards/1";
    kvmtest::WriteFile(b1 + "/data/net.ini", "kEth0Ip=10.77.0.11\n");
    kvmtest::WriteFile(b1 + "/data/hidsender.ini",
                       "kUdpServerPort=80\nkOutNum=1\nkOutIpmap0=0,0,10.77.0.11#0,0,10.77.0.2\n");
    auto mouse = board::PlugMouse(2, 0, "USB Mouse", kvmtest::BoardDirOf(1));
    mkdir("/tmp/hs1", 0755);
    kvmtest::Program sender(build + "/kvmio/hidsender", "/tmp/hs1", {"sandbox-board", "1", "--"});
    if (!sender.WaitOutput("======>start listenInput<======", 20000) || !mouse->WaitOpens(1, 5000)) {
        fprintf(stderr, "hidsender did not start:\n%s\n", sender.Output().c_str());
        return 1;
    }
    kvmtest::SleepMs(500);
    // The bench's own threads (the mouse's injection, the chip on the line)
    // run above the programs, so that what it measures is theirs; the
    // programs keep the scheduling they chose.
    sched_param rt{};
    rt.sched_priority = 60;
    const bool bench_rt = chip.RealTime(60) && pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) == 0;
    if (!bench_rt)
        printf("the bench's threads could not have real-time scheduling: its own waits count too\n");

    printf("line 115200 bit/s, 8N1; absolute report 13 bytes = %.0f us on the wire; %d reports a rate\n", wire_us,
           reports);
    if (writes && __atomic_load_n(&writes->count, __ATOMIC_ACQUIRE) > 0) {
        chip.StartBytesAtWrites(writes);
        printf("the chip's line starts each byte when hidbridge wrote it (the pseudo-terminal's hop not counted)\n");
    } else {
        printf("the chip's line starts each byte when the chip model reads it (the pseudo-terminal's hop counted)\n");
    }
    printf("load average at the start: %s\n", LoadAverage().c_str());
    PtyHop pty;
    pty.Start();
    std::vector<Run> runs;
    for (double rate : rates) {
        // Back to the left edge, then one pixel to the right per report.
        mouse->Move(-4000, 0);
        kvmtest::SleepMs(300);
        const size_t first = chip.Reports().size();
        std::vector<int64_t> at(static_cast<size_t>(reports));
        const int64_t period = static_cast<int64_t>(1e6 / rate);
        const int64_t t0 = NowUs() + 10000;
        for (int i = 0; i < reports; ++i) {
            SleepUntilUs(t0 + i * period);
            at[static_cast<size_t>(i)] = NowUs();
            mouse->Move(1, 0);
        }
        kvmtest::SleepMs(500);
        const std::vector<kvmtest::TakenReport> all = chip.Reports();
        Run run{rate, {}, {}, 0};
        std::vector<const kvmtest::TakenReport*> mouse_reports;
        for (size_t k = first; k < all.size(); ++k) {
            if (all[k].bytes.size() == 13 && all[k].bytes[3] == 0x04)
                mouse_reports.push_back(&all[k]);
        }
        run.reports = mouse_reports.size();
        size_t k = 0;
        for (int i = 0; i < reports; ++i) {
            const int want = (i + 1) * 4096 / 1920;  // the chip's x of pixel i + 1
            while (k < mouse_reports.size() && ReportX(mouse_reports[k]->bytes) < want)
                ++k;
            if (k == mouse_reports.size())
                break;
            const double end = static_cast<double>(mouse_reports[k]->done_us - at[static_cast<size_t>(i)]);
            run.to_end.push_back(end);
            run.to_start.push_back(end - wire_us);
        }
        runs.push_back(run);
    }
    const std::vector<double> hop = pty.Stop();
    printf("%8s %8s %10s %22s %22s %14s\n", "rate", "reports", "to chip", "latency to frame end", "to frame start",
           "");
    printf("%8s %8s %10s %10s %11s %10s %11s\n", "Hz", "sent", "reports", "p50 us", "p99 us", "p50 us", "p99 us");
    bool all_reached = true;
    size_t reached = 0;
    for (const Run& r : runs) {
        reached += r.to_end.size();
        const double e50 = Quantile(r.to_end, 0.5), e99 = Quantile(r.to_end, 0.99);
        const double s50 = Quantile(r.to_start, 0.5), s99 = Quantile(r.to_start, 0.99);
        printf("%8.0f %8d %10zu %6.0f (%.2fx) %6.0f (%.2fx) %6.0f (%.2fx) %6.0f (%.2fx)\n", r.rate_hz, reports,
               r.reports, e50, e50 / wire_us, e99, e99 / wire_us, s50, s50 / wire_us, s99, s99 / wire_us);
        if (r.to_end.size() != static_cast<size_t>(reports)) {
            printf("  only %zu of %d positions reached the chip\n", r.to_end.size(), reports);
            all_reached = false;
        }
    }
    printf("load average at the end: %s; the stand-in's UART hop (pseudo-terminal) meanwhile: p50 %.0f us, p99 %.0f us\n",
           LoadAverage().c_str(), Quantile(hop, 0.5), Quantile(hop, 0.99));
    Aim("p50 to frame end within one report's wire time plus 1 ms", runs, wire_us, wire_us + 1000,
        [](const Run& r) { return Quantile(r.to_end, 0.5); });
    Aim("p99 to frame end within two reports' wire time", runs, wire_us, 2 * wire_us,
        [](const Run& r) { return Quantile(r.to_end, 0.99); });
    printf("aim: every position reaches the chip, at every rate: %s (%zu of %zu at %zu rates)\n",
           all_reached ? "met" : "MISSED", reached, runs.size() * static_cast<size_t>(reports), runs.size());
    sender.Stop();
    bridge.Stop();
    return smoke && !all_reached ? 1 : 0;
}
