// What the built output-node program costs on the media stand-in, watched
// from outside as a user of the host build meets it: avnode started with
// the control front-end (no source, default wall), its processor time in %
// of one core in total and per thread for the idle period; then one
// multicast source of 1080p H.264 (made with ffmpeg, sent as stream
// packets) shown in 16 windows, again per thread, with the stand-in's own
// counters (NODE_MPP_STATS) splitting decoding (libavcodec) from its pixel
// work; then the share of display ticks missed while the 16 windows play
// (the frame-interrupt reads of the node's display and of the output
// device). It ends with one line per aim, met or missed: idle at most 5% of
// one core; with 16 windows the pixel work below the decoding.
//
// The sandbox's /data is the node's: the bench writes its software.ini
// (the JSON control protocol). Run inside the sandbox:
//   tools/sandbox -- build/platform/mpp/bench/mpp_node_bench [--smoke]
//        [--idle S] [--windows S] [--ticks S]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "h26x.h"
#include "stream_packet.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kDir = "/tmp/node-bench";
const char* const kGroup = "239.1.1.1";
constexpr int kPort = 5000;

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- Processes ----------------------------------------------------------------

pid_t Start(const std::string& dir, const std::vector<std::string>& argv, const std::string& log,
            const std::vector<std::string>& env = {}) {
    mkdir(dir.c_str(), 0755);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        FILE* out = freopen(log.c_str(), "w", stdout);
        (void)out;
        dup2(fileno(stdout), 2);
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void Stop(pid_t pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 150; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

bool UdpPortBound(int port) {
    char suffix[8];
    snprintf(suffix, sizeof suffix, ":%04X", port);
    std::istringstream in(Read("/proc/net/udp"));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local;
        f >> slot >> local;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, suffix) == 0)
            return true;
    }
    return false;
}

template <typename Cond>
bool WaitFor(int ms, Cond cond) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return cond();
}

// ---- Processor time per thread -------------------------------------------------

struct ThreadTime {
    std::string name;
    uint64_t ticks;
};

std::map<int, ThreadTime> Threads(pid_t pid) {
    std::map<int, ThreadTime> out;
    const std::string base = "/proc/" + std::to_string(pid) + "/task/";
    DIR* d = opendir(base.c_str());
    std::vector<int> tids;
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] != '.')
            tids.push_back(atoi(e->d_name));
    }
    if (d)
        closedir(d);
    for (int tid : tids) {
        const std::string stat = Read(base + std::to_string(tid) + "/stat");
        if (stat.empty())
            continue;
        const size_t close = stat.rfind(')');
        std::istringstream f(stat.substr(close + 2));
        std::string field;
        uint64_t utime = 0, stime = 0;
        for (int i = 3; i <= 15 && f >> field; ++i) {
            if (i == 14)
                utime = std::stoull(field);
            if (i == 15)
                stime = std::stoull(field);
        }
        std::string comm = Read(base + std::to_string(tid) + "/comm");
        while (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        out[tid] = ThreadTime{comm, utime + stime};
    }
    return out;
}

// Per thread (and in total) in % of one core between two samples.
double Report(const std::map<int, ThreadTime>& a, const std::map<int, ThreadTime>& b, double seconds) {
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::vector<std::pair<double, std::string>> rows;
    double total = 0;
    for (const auto& [tid, t] : b) {
        auto it = a.find(tid);
        const uint64_t before = it == a.end() ? 0 : it->second.ticks;
        const double pct = 100.0 * static_cast<double>(t.ticks - before) / hz / seconds;
        total += pct;
        if (pct > 0)
            rows.emplace_back(pct, t.name + " (" + std::to_string(tid) + ")");
    }
    std::sort(rows.rbegin(), rows.rend());
    printf("  avnode: %.1f%% of one core in total, %zu threads\n", total, b.size());
    for (const auto& [pct, name] : rows)
        printf("    %5.1f%%  %s\n", pct, name.c_str());
    return total;
}

// ---- The stand-in's counters ------------------------------------------------------

std::map<std::string, std::string> Stats(const std::string& path) {
    std::map<std::string, std::string> out;
    std::istringstream in(Read(path));
    std::string k, v;
    while (in >> k >> v)
        out[k] = v;
    return out;
}

uint64_t Num(const std::map<std::string, std::string>& s, const std::string& key) {
    auto it = s.find(key);
    return it == s.end() ? 0 : std::stoull(it->second);
}

// The node's own readers of the output's frame interrupt (not the output
// device's): reads and missed ticks summed.
void DisplayTicks(const std::map<std::string, std::string>& s, uint64_t* reads, uint64_t* missed) {
    *reads = *missed = 0;
    for (const auto& [k, v] : s) {
        const size_t dot = k.rfind(".path");
        if (k.compare(0, 4, "irq.") != 0 || dot == std::string::npos || v != "/dev/interrupt0")
            continue;
        const std::string p = k.substr(0, dot);
        if (Num(s, p + ".own"))
            continue;
        *reads += Num(s, p + ".reads");
        *missed += Num(s, p + ".missed");
    }
}

// ---- The source ----------------------------------------------------------------------

// Access units of an Annex-B stream with access-unit delimiters.
std::vector<std::string> AccessUnits(const std::string& s) {
    std::vector<size_t> at;  // the 4-byte start codes of the delimiters
    const auto* b = reinterpret_cast<const uint8_t*>(s.data());
    const uint8_t* end = b + s.size();
    for (const uint8_t* code = h26x::FindStartCode(b, end); code != end;) {
        const unsigned size = h26x::StartCodeSize(code, end);
        if (size == 4 && code + 4 < end && h26x::NalType(h26x::Codec::kH264, code[4]) == 9)
            at.push_back(static_cast<size_t>(code - b));
        code = h26x::FindStartCode(code + size, end);
    }
    std::vector<std::string> units;
    for (size_t k = 0; k < at.size(); ++k)
        units.push_back(s.substr(at[k], (k + 1 < at.size() ? at[k + 1] : s.size()) - at[k]));
    return units;
}

// An IDR slice among the units that begin in the first 512 bytes.
bool IsKey(const std::string& au) {
    bool key = false;
    const auto* b = reinterpret_cast<const uint8_t*>(au.data());
    h26x::ForEachNal(b, std::min<size_t>(au.size(), 512), [&key](const h26x::Nal& n) {
        key = h26x::IsIrap(h26x::Codec::kH264, h26x::NalType(h26x::Codec::kH264, n.data[0]));
        return !key;
    });
    return key;
}

// Sends the units as stream packets to the group, at `fps`, round and round;
// each frame carries the slot of the 60 Hz frame clock it was captured at,
// as a sender's capture does (at 30 frames/s every second slot).
void Send(const std::vector<std::string>& units, int w, int h, int fps, std::atomic<bool>* stop) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    const char* eth0 = getenv("NODE_SANDBOX_ETH0");
    in_addr ifaddr{};
    inet_pton(AF_INET, eth0 ? eth0 : "10.77.0.2", &ifaddr);
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    inet_pton(AF_INET, kGroup, &to.sin_addr);
    const auto period = std::chrono::microseconds(1000000 / fps);
    auto next = Clock::now();
    uint8_t counter = 0;
    for (uint64_t n = 0; !*stop; ++n) {
        const std::string& au = units[n % units.size()];
        const size_t count = (au.size() + 1299) / 1300;
        for (size_t i = 0; i < count; ++i) {
            STREAM_PACKET_HEAD_S hd;
            memset(&hd, 0, sizeof hd);
            hd.magic[0] = 'Q';
            hd.magic[1] = 'Z';
            hd.frame_cnt = counter;
            hd.packet_count = static_cast<uint16_t>(count);
            hd.packet_index = static_cast<uint16_t>(i);
            hd.frame_slot = static_cast<uint8_t>(n * 60 / fps % 60);  // the 60-slot clock at capture
            hd.flags = IsKey(au) ? kStreamFlagKey : 0;
            hd.frame_rate = static_cast<uint8_t>(fps);
            hd.width = static_cast<uint16_t>(w);
            hd.height = static_cast<uint16_t>(h);
            hd.media = kStreamMediaVideo;
            std::string pkt(reinterpret_cast<const char*>(&hd), sizeof hd);
            pkt += au.substr(i * 1300, 1300);
            sendto(s, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        ++counter;
        next += period;
        std::this_thread::sleep_until(next);
    }
    close(s);
}

// ---- Control ----------------------------------------------------------------------------

void Control(const std::string& function, const std::string& value) {
    const std::string msg = "{\"Type\":\"Video\",\"Function\":\"" + function + "\",\"Value\":" + value + "}";
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(41234);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(s);
}

std::string SixteenWindows() {
    std::string v = "[";
    for (int i = 0; i < 16; ++i) {
        if (i)
            v += ",";
        v += "{\"signal_id\":0,\"vochn\":" + std::to_string(i + 1) + ",\"size\":{\"x\":" + std::to_string(i % 4 * 480) +
             ",\"y\":" + std::to_string(i / 4 * 270) +
             ",\"w\":480,\"h\":270,\"pri\":0},\"crop\":{\"x\":0,\"y\":0,\"w\":1920,\"h\":1080}}";
    }
    return v + "]";
}

double Ms(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b,
          const std::string& kind) {
    return static_cast<double>(Num(b, kind + ".ns") - Num(a, kind + ".ns")) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    int idle = 10, windows = 10, ticks = 60, w = 1920, h = 1080;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") {
            idle = windows = 2;
            ticks = 2;
            w = 640;
            h = 360;
        } else if (a == "--idle" && i + 1 < argc) {
            idle = atoi(argv[++i]);
        } else if (a == "--windows" && i + 1 < argc) {
            windows = atoi(argv[++i]);
        } else if (a == "--ticks" && i + 1 < argc) {
            ticks = atoi(argv[++i]);
        }
    }
    mkdir(kDir, 0755);
    const std::string dir = kDir, stats = dir + "/mpp-stats";
    // The source: 1080p30 H.264 (ultrafast, a key frame a second), 4 s.
    const std::string h264 = dir + "/source.h264";
    const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                             std::to_string(h) + ":rate=30 -t 4 -c:v libx264 -preset ultrafast -tune zerolatency " +
                             "-x264-params keyint=30:aud=1:repeat-headers=1 -pix_fmt yuv420p -f h264 " + h264;
    if (system(make.c_str()) != 0) {
        fprintf(stderr, "ffmpeg could not make the source\n");
        return 1;
    }
    const std::vector<std::string> units = AccessUnits(Read(h264));
    if (units.empty()) {
        fprintf(stderr, "no access units in %s\n", h264.c_str());
        return 1;
    }

    mkdir((dir + "/avnode").c_str(), 0755);  // the control queue's key is that directory's
    // The settings as shipped, but for the control protocol: the windows
    // come by the JSON commands (setSignalList, setWindowList).
    mkdir("/data", 0755);
    if (FILE* ini = fopen("/data/software.ini", "w")) {
        fputs("kMCtrlProtocol=JSON\n", ini);
        fclose(ini);
    }
    const pid_t frontend = Start(dir + "/frontend", {FRONTEND_BIN, "-C", dir + "/avnode"}, dir + "/frontend.log");
    if (!WaitFor(10000, [] { return UdpPortBound(41234); })) {
        fprintf(stderr, "the front-end did not come up\n");
        Stop(frontend);
        return 1;
    }
    const pid_t node = Start(dir + "/avnode", {AVNODE_BIN}, dir + "/avnode.log", {"NODE_MPP_STATS=" + stats});
    if (!WaitFor(30000, [&] { return !Read(stats).empty(); })) {
        fprintf(stderr, "avnode's output did not come up (see %s/avnode.log)\n", kDir);
        Stop(node);
        Stop(frontend);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the start-up settles

    printf("idle (no source, default wall, front-end running), %d s:\n", idle);
    auto t0 = Threads(node);
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    const double idle_pct = Report(t0, Threads(node), idle);

    std::atomic<bool> stop{false};
    std::thread sender(Send, std::cref(units), w, h, 30, &stop);
    Control("setSignalList", "[{\"id\":0,\"url\":\"udp://" + std::string(kGroup) + ":" + std::to_string(kPort) +
                                 "\",\"protocol\":\"multicast\"}]");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Control("setWindowList", SixteenWindows());
    const auto s0 = Stats(stats);
    const bool decoding = WaitFor(20000, [&] { return Num(Stats(stats), "decode.calls") > Num(s0, "decode.calls") + 30; });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    printf("16 windows of one multicast source (%dx%d H.264, 30 frames/s), %d s:%s\n", w, h, windows,
           decoding ? "" : " (NOTHING DECODED)");
    t0 = Threads(node);
    const auto a = Stats(stats);
    std::this_thread::sleep_for(std::chrono::seconds(windows));
    Report(t0, Threads(node), windows);
    const auto b = Stats(stats);
    const double secs = windows;
    const double decode = Ms(a, b, "decode") / 10 / secs;
    double pixel = 0;
    printf("  the stand-in's counters, %% of one core:\n");
    for (const char* k : {"scale", "copy", "fill", "convert", "compare", "blend"}) {
        const double pct = Ms(a, b, k) / 10 / secs;
        pixel += pct;
        printf("    %-8s %5.1f%%  (%llu calls)\n", k, pct,
               static_cast<unsigned long long>(Num(b, std::string(k) + ".calls") - Num(a, std::string(k) + ".calls")));
    }
    printf("    decoding (libavcodec) %.1f%%, pixel work %.1f%%\n", decode, pixel);
    printf("    output device: %llu frames, %llu composed, %llu handed on unchanged\n",
           static_cast<unsigned long long>(Num(b, "vo0.frames") - Num(a, "vo0.frames")),
           static_cast<unsigned long long>(Num(b, "vo0.composed") - Num(a, "vo0.composed")),
           static_cast<unsigned long long>(Num(b, "reused") - Num(a, "reused")));

    // Missed ticks over the whole period with 16 windows.
    const int more = std::max(0, ticks - windows);
    std::this_thread::sleep_for(std::chrono::seconds(more));
    const auto c = Stats(stats);
    uint64_t r0, m0, r1, m1;
    DisplayTicks(a, &r0, &m0);
    DisplayTicks(c, &r1, &m1);
    const uint64_t frames = Num(c, "vo0.frames") - Num(a, "vo0.frames");
    const uint64_t vo_missed = Num(c, "vo0.missed") - Num(a, "vo0.missed");
    const double shown = static_cast<double>((r1 - r0) + (m1 - m0));
    printf("display ticks with 16 windows over %d s: the node's display read %llu and missed %llu (%.2f%%); the "
           "output device made %llu frames and missed %llu ticks (%.2f%%)\n",
           windows + more, static_cast<unsigned long long>(r1 - r0), static_cast<unsigned long long>(m1 - m0),
           shown > 0 ? 100.0 * static_cast<double>(m1 - m0) / shown : 0.0, static_cast<unsigned long long>(frames),
           static_cast<unsigned long long>(vo_missed),
           frames + vo_missed > 0 ? 100.0 * static_cast<double>(vo_missed) / static_cast<double>(frames + vo_missed) : 0.0);

    stop = true;
    sender.join();
    Stop(node);
    Stop(frontend);
    printf("aim: avnode idle at most 5%% of one core: %s (%.1f%%)\n", idle_pct <= 5.0 ? "met" : "MISSED", idle_pct);
    printf("aim: with 16 windows the stand-in's pixel work below the decoding: %s (pixel work %.1f%%, decoding "
           "%.1f%% of one core%s)\n",
           decoding && pixel < decode ? "met" : "MISSED", pixel, decode, decoding ? "" : "; nothing decoded");
    return decoding ? 0 : 1;
}
