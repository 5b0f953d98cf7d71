/*
 * Reads the kernel's text files under /proc afresh on each call, so an answer is a snapshot that
 * may be out of date by the time the caller uses it. The thread checks share one reader of
 * /proc/self/task, which gives an empty string for a thread that is gone; State and SleepsIn turn
 * that into '?' and false. MillisecondsPaused samples the same files from a second thread while
 * the caller's function runs. The UDP counters parse their own tables and keep -1 apart from a
 * true zero.
 */
#include "proc_view.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace nodetest {

namespace {
std::string TaskFile(pid_t tid, const char* what) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/" + what);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The state letter of a thread (R, S, D, ...), '?' when it is gone.
char State(pid_t tid) {
    const std::string stat = TaskFile(tid, "stat");
    const size_t end = stat.rfind(')');  // the name may hold spaces
    // The state letter follows the last ')' and a space: in "12 (a b) S 1" the ')' is at 7 and the
    // state at 9.
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}
}  // namespace

pid_t ThreadId() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

std::string WaitChannel(pid_t tid) {
    return TaskFile(tid, "wchan");
}

bool SleepsIn(pid_t tid, const std::string& where) {
    if (tid <= 0 || State(tid) != 'S')
        return false;
    const std::string w = WaitChannel(tid);
    // An empty `where` is found in any string, so "0" and an unreadable channel have to be ruled
    // out first.
    return w != "0" && !w.empty() && w.find(where) != std::string::npos;
}

pid_t ThreadWithName(const std::string& name) {
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return -1;
    pid_t found = -1;
    while (dirent* e = readdir(d)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
        // The kernel ends comm with a newline and keeps at most 15 characters of a name, so a
        // longer `name` matches no thread.
        if (e->d_name[0] != '.' && found < 0 && TaskFile(tid, "comm") == name + "\n")
            found = tid;
    }
    closedir(d);
    return found;
}

bool ThreadNamed(const std::string& name) {
    return ThreadWithName(name) >= 0;
}

double MillisecondsPaused(const std::function<void()>& fn) {
    const pid_t tid = ThreadId();
    std::atomic<bool> done{false};
    double paused = 0;
    std::thread watcher([&] {
        auto last = std::chrono::steady_clock::now();
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const auto now = std::chrono::steady_clock::now();
            if (State(tid) == 'S') {
                const std::string w = WaitChannel(tid);
                for (const char* timed : {"nanosleep", "poll", "select", "epoll"}) {
                    if (w.find(timed) != std::string::npos) {
                        // The whole time since the last look counts as paused, judged by the state
                        // seen now, so the sum is an estimate.
                        paused += std::chrono::duration<double, std::milli>(now - last).count();
                        break;
                    }
                }
            }
            last = now;
        }
    });
    fn();
    done = true;
    watcher.join();
    return paused;
}

long UdpReceiveDrops() {
    FILE* f = std::fopen("/proc/net/snmp", "r");
    if (!f)
        return -1;
    char names[1024] = {}, values[1024] = {};
    long drops = -1;
    // The file holds pairs of lines, the names and then their values, so both are read together to
    // stay in step.
    while (std::fgets(names, sizeof names, f) && std::fgets(values, sizeof values, f)) {
        if (std::strncmp(names, "Udp: ", 5) != 0 || std::strncmp(values, "Udp: ", 5) != 0)
            continue;
        std::istringstream n(names + 5), v(values + 5);
        std::string name;
        long value = 0;
        drops = 0;
        while (n >> name && v >> value) {
            if (name == "RcvbufErrors" || name == "InErrors")
                drops += value;
        }
        break;
    }
    std::fclose(f);
    return drops;
}

long UdpQueuedBytes(int port) {
    FILE* f = std::fopen("/proc/net/udp", "r");
    if (!f)
        return -1;
    char line[512];
    long queued = -1;
    while (std::fgets(line, sizeof line, f)) {
        unsigned local_port = 0;
        // The port and queue sizes are in hex (port 5000 stands as 1388); the heading line yields
        // no three fields and drops out. Sockets sharing the port are added up.
        unsigned long tx = 0, rx = 0;
        // "  sl  local_address rem_address   st tx_queue rx_queue ..."
        if (std::sscanf(line, " %*d: %*8[0-9A-Fa-f]:%x %*8[0-9A-Fa-f]:%*x %*x %lx:%lx", &local_port, &tx, &rx) == 3 &&
            static_cast<int>(local_port) == port)
            queued = (queued < 0 ? 0 : queued) + static_cast<long>(rx);
    }
    std::fclose(f);
    return queued;
}

}  // namespace nodetest
