/*
 * Gathers what a node needs as it starts: a log level, version texts, an identity file and signal
 * handling. The version texts are built in layers, build time into software version and kernel
 * text into hardware version, and both are then printed and stored. Stop signals are taken by a
 * waiting thread in ordinary context, while faults are handled inside the faulting thread. The two
 * paths share no state, and the fault path reads only the two log paths kept at file scope.
 */
#include "node_startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common.h"

namespace nodecore {

namespace {

const char* const kStages[5] = {"base", "alpha", "beta", "RC", "release"};
const int kStopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTERM};

// The set must already be blocked in this thread, or a signal could take its default action
// instead of reaching sigwait. One signal is handed on and the thread ends, so later stop signals
// stay pending.
void SignalWaiter(sigset_t set, void (*handler)(int)) {
    NameThread("stop-signals");
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    handler(sig);
}

// Plain pointers, so that the fault handler can read them without allocating or locking.
const char* g_faultOnceLog = nullptr;
const char* g_faultLongLog = nullptr;

// "[N]-signal was triggered\n" into buf (at least 48 bytes); its length.
size_t FaultLine(int sig, char* buf) {
    char digits[12];
    size_t n = 0;
    unsigned v = sig < 0 ? 0u : static_cast<unsigned>(sig);
    // Digits come out lowest first and are copied backwards below: 15 is stored as '5', '1' and
    // written as "15". The do loop makes 0 give one digit.
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && n < sizeof digits);
    size_t len = 0;
    buf[len++] = '[';
    while (n > 0) buf[len++] = digits[--n];
    static const char kTail[] = "]-signal was triggered\n";
    for (const char* t = kTail; *t != '\0'; ++t) buf[len++] = *t;
    return len;
}

// A short write continues with the remainder; an error or zero gives up, since a fault handler has
// nowhere to report it.
void WriteAll(int fd, const char* p, size_t len) {
    while (len > 0) {
        const ssize_t n = write(fd, p, len);
        if (n <= 0) return;
        p += n;
        len -= static_cast<size_t>(n);
    }
}

void AppendTo(const char* path, int flags, const char* line, size_t len) {
    if (path == nullptr) return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) return;
    WriteAll(fd, line, len);
    close(fd);
}

// Only async-signal-safe calls below.
void OnFault(int sig) {
    const int saved = errno;
    char line[48];
    const size_t len = FaultLine(sig, line);
    WriteAll(STDERR_FILENO, line, len);
    AppendTo(g_faultOnceLog, O_TRUNC, line, len);
    AppendTo(g_faultLongLog, O_APPEND, line, len);
    errno = saved;
    signal(sig, SIG_DFL);
    // SA_NODEFER leaves the signal unblocked, so the default action takes effect here rather than
    // after the handler returns.
    raise(sig);
}

}  // namespace

void HandleFaultSignals(std::initializer_list<int> fault_signals, const char* once_log, const char* long_log) {
    // Set before any handler is installed, so a fault during the loop below already finds its
    // paths.
    g_faultOnceLog = once_log;
    g_faultLongLog = long_log;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnFault;
    sigemptyset(&sa.sa_mask);
    // The handler runs once: a second fault inside it ends the process.
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int s : fault_signals) sigaction(s, &sa, nullptr);
}

int LogLevelFromArgs(int argc, char** argv) {
    if (argc == 1)
        return 2;
    if (argc != 2)
        return -1;
    const std::string a = argv[1];
    // The letters are searched anywhere in the argument and the first test that matches wins:
    // "video" holds all three and gives 3.
    if (a.find('i') != std::string::npos)
        return 3;
    if (a.find('d') != std::string::npos)
        return 4;
    if (a.find('v') != std::string::npos)
        return 5;
    return -1;
}

std::string GetCompileTime() {
    static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char* date = __DATE__;  // "Mmm dd yyyy"
    int month = 0;
    for (int i = 0; i < 12; ++i)
        if (strncmp(date, kMonths[i], 3) == 0)
            month = i + 1;
    int h = 0, m = 0, s = 0;
    sscanf(__TIME__, "%d:%d:%d", &h, &m, &s);
    char digits[32];
    // atoi skips the blank that pads a one-digit day, so "Mar  7 2024" at 09:05:03 becomes
    // "20240307090503".
    snprintf(digits, sizeof digits, "%d%02d%02d%02d%02d%02d", atoi(date + 7), month, atoi(date + 4), h, m, s);
    return digits;
}

std::string KernelText(const std::string& line) {
    const size_t at = line.find("Hisilicon");
    if (at == std::string::npos)
        return "";
    const size_t close = line.find(')', at);
    const size_t from = at + 10;
    // A ')' directly after the word lies before the start of the text; without this test the
    // subtraction would wrap to a huge length.
    if (close == std::string::npos || close < from)
        return "";
    return line.substr(from, std::min<size_t>(close - from, 31));
}

std::string GetKernelVersion(uint32_t chip_id) {
    std::string line;
    if (FILE* fp = fopen("/proc/version", "r")) {
        char buf[512] = {0};
        if (fgets(buf, sizeof buf, fp))
            line = buf;
        fclose(fp);
    }
    return std::to_string(chip_id) + "_" + KernelText(line);
}

std::string SoftwareVersion(const SW_VERSION& v) {
    // A stage outside 0 to 4 gives an empty name, so the text then ends in "_".
    const char* stage = v.stage >= 0 && v.stage < 5 ? kStages[v.stage] : "";
    return std::string(v.version) + "." + GetCompileTime() + "_" + stage;
}

bool Exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

bool WriteVersionFile(const SW_VERSION& version, uint32_t chip_id, const char* mode, MakeDirFn make_dir) {
    const std::string sw = SoftwareVersion(version);
    const std::string hw = GetKernelVersion(chip_id);
    printf(">>> sw_version: %s\n", sw.c_str());
    printf(">>> hw_version: %s\n", hw.c_str());
    if (!Exists("/version") && !make_dir("/version"))
        return false;
    FILE* fp = fopen("/version/version", "wb");
    if (!fp)
        return false;
    fprintf(fp, "{\n\"software_version\": \"%s\",\n\"hardware_version\": \"%s\",\n\"mode\": \"%s\"\n}\n", sw.c_str(),
            hw.c_str(), mode);
    fclose(fp);
    return true;
}

bool GenerateUuid(MakeDirFn make_dir) {
    if (!Exists("/uuid") && !make_dir("/uuid"))
        return false;
    // An existing file is kept whatever it holds, so the identity survives restarts.
    if (Exists("/uuid/uuid"))
        return true;
    FILE* fp = fopen("/uuid/uuid", "wb");
    if (!fp)
        return false;
    uuid_t id;
    uuid_generate(id);
    fprintf(fp, "%02X", id[0]);
    for (int i = 1; i < 16; ++i)
        fprintf(fp, "-%02X", id[i]);
    fprintf(fp, "\n");
    fclose(fp);
    return true;
}

void HandleSignals(void (*handler)(int), std::initializer_list<int> fault_signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kStopSignals)
        sigaddset(&set, s);
    // Must precede the thread's creation, because a new thread inherits the mask; threads already
    // running keep their own.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(SignalWaiter, set, handler).detach();
    for (int s : fault_signals)
        signal(s, handler);
}

}  // namespace nodecore
