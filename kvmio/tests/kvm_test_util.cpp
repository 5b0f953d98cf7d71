/*
 * Gives the tests their surroundings: UDP sockets that can sit in another board's network, child
 * processes whose output goes to a log file, a limit on file size, and small file, byte and text
 * helpers. Sockets and processes belong to objects, whose destructors close or kill them.
 * Receiving and waiting for output stretch their bounds with nodetest::Scaled, so callers pass the
 * figures of an idle machine. Program output is read back from the log file on each look, which
 * lets a test poll it while the child is still writing.
 */
#include "kvm_test_util.h"

#include "proc_view.h"
#include "slow_machine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kvmtest {

namespace {

// A socket made in the network namespace of board n: the namespace is
// entered by a thread of its own, which leaves this one's untouched.
int SocketOnBoard(int board) {
    if (board <= 0)
        return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    BringUpBoard(board);
    int fd = -1;
    // setns changes only the calling thread, and a socket stays in the namespace it was created
    // in, so fd remains usable on the board's network after the thread has ended. When the
    // namespace cannot be entered, fd stays -1 and the UdpPeer constructor throws.
    std::thread t([&] {
        const std::string path = "/run/netns/board" + std::to_string(board);
        int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
            if (ns >= 0)
                close(ns);
            return;
        }
        close(ns);
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    });
    t.join();
    return fd;
}

}  // namespace

UdpPeer::UdpPeer(uint16_t port, const std::string& ip, int board) {
    fd_ = SocketOnBoard(board);
    if (fd_ < 0)
        throw std::runtime_error("no socket");
    const int one = 1;
    // Lets two peers hold the same address and port for a moment: a test that assigns a new
    // FakeBridge over the old one constructs the new socket before the old one is closed.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = ip.empty() ? htonl(INADDR_ANY) : inet_addr(ip.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("bind " + ip + ":" + std::to_string(port) + ": " + strerror(errno));
}

UdpPeer::~UdpPeer() {
    if (fd_ >= 0)
        close(fd_);
}

void UdpPeer::Join(const std::string& group) {
    ip_mreq m{};
    m.imr_multiaddr.s_addr = inet_addr(group.c_str());
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
}

// An empty datagram still counts as received, with empty data. One longer than 4096 bytes is cut
// to that length.
bool UdpPeer::Recv(Datagram* d, int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, nodetest::Scaled(timeout_ms)) != 1)
        return false;
    char buf[4096];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0)
        return false;
    d->data.assign(buf, static_cast<size_t>(n));
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    d->from = ip;
    d->port = ntohs(from.sin_port);
    return true;
}

// The quiet time starts afresh after each datagram, so this returns only once the senders pause.
std::vector<Datagram> UdpPeer::Drain(int quiet_ms) {
    std::vector<Datagram> all;
    Datagram d;
    while (Recv(&d, quiet_ms))
        all.push_back(d);
    return all;
}

void UdpPeer::Send(const std::string& ip, uint16_t port, const std::string& data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(ip.c_str());
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

void UdpPeer::Reply(const Datagram& to, const std::string& data) {
    Send(to.from, to.port, data);
}

Program::Program(const std::string& binary, const std::string& cwd, const std::vector<std::string>& prefix) {
    static int count = 0;
    // The process id and the counter give each Program its own log, also when several test
    // processes run at once.
    log_ = "/tmp/program-" + std::to_string(getpid()) + "-" + std::to_string(count++) + ".log";
    std::vector<std::string> argv = prefix;
    argv.push_back(binary);
    pid_ = fork();
    if (pid_ == 0) {
        // Child and parent both set the group, since either may run first. Stop signals the group,
        // which must exist by then and also takes in what a prefix command starts.
        setpgid(0, 0);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(&a[0]);
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    setpgid(pid_, pid_);
}

Program::~Program() {
    Stop(SIGKILL);
}

std::string Program::Output() const {
    return ReadFile(log_);
}

// Searches the whole log from its start, so text printed before the call matches at once. It looks
// at least once, even with a bound of 0.
bool Program::WaitOutput(const std::string& needle, int timeout_ms) const {
    const int64_t end = NowMs() + nodetest::Scaled(timeout_ms);
    do {
        if (Output().find(needle) != std::string::npos)
            return true;
        SleepMs(50);
    } while (NowMs() < end);
    return false;
}

bool Program::Running() const {
    return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

int Program::Stop(int sig) {
    if (pid_ <= 0)
        return status_;
    kill(-pid_, sig);
    int st = 0;
    // A program that does not end within 5 s is killed.
    for (int i = 0; i < 100 && waitpid(pid_, &st, WNOHANG) == 0; ++i)
        SleepMs(50);
    // Zero means the child still runs after the 100 rounds of 50 ms. If the loop has already
    // reaped it, this call fails with -1 and st keeps the status found there.
    if (waitpid(pid_, &st, WNOHANG) == 0) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &st, 0);
    }
    // Makes a later Stop, such as the destructor's, return the stored status instead of signalling
    // a process id that may have been reused.
    pid_ = -1;
    // A program ended by SIGKILL (9) gives 137. An exit status of 126 or 127 can come from the
    // child branch of the constructor, when chdir or execvp failed.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
}

std::string BoardDirOf(int n) {
    if (n <= 0)
        return "";
    return "/run/node-sandbox/boards/" + std::to_string(n) + "/tmp/.node-board";
}

void BringUpBoard(int n) {
    const std::string cmd = "sandbox-board " + std::to_string(n) + " -- true";
    if (system(cmd.c_str()) != 0)
        throw std::runtime_error("board " + std::to_string(n) + " does not come up");
}

FileSizeLimit::FileSizeLimit(unsigned long bytes) {
    // By default SIGXFSZ ends the process at the first write past the limit; ignored, it lets that
    // write fail with EFBIG.
    signal(SIGXFSZ, SIG_IGN);
    rlimit r;
    getrlimit(RLIMIT_FSIZE, &r);
    old_cur_ = r.rlim_cur;
    old_max_ = r.rlim_max;
    // Only the soft limit is lowered. A lowered hard limit could not be raised again without
    // privilege, and the destructor has to restore it.
    r.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &r);
}

FileSizeLimit::~FileSizeLimit() {
    rlimit r;
    r.rlim_cur = old_cur_;
    r.rlim_max = old_max_;
    setrlimit(RLIMIT_FSIZE, &r);
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// A file that cannot be opened reads as empty, so WaitOutput may poll before the child has created
// its log.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

std::string Hex(const std::string& data) {
    std::string out;
    // Room for two digits, the space and the terminating null.
    char b[4];
    for (unsigned char c : data) {
        snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

// Each run of other characters is dropped and the next letter becomes a capital: "ctrl+f1 key"
// gives "CtrlF1Key".
std::string TestName(const std::string& text) {
    std::string out;
    bool up = true;
    for (char c : text) {
        if (isalnum(static_cast<unsigned char>(c))) {
            out += up ? static_cast<char>(toupper(static_cast<unsigned char>(c))) : c;
            up = false;
        } else {
            up = true;
        }
    }
    return out;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool SendDrained(UdpPeer& from, const std::string& ip, uint16_t port, const std::vector<std::string>& datagrams,
                 size_t chunk) {
    for (size_t i = 0; i < datagrams.size(); ++i) {
        from.Send(ip, port, datagrams[i]);
        // With 3000 datagrams and a chunk of 64 it waits 46 times on the way and once more after
        // the last, so true means that the queue was seen empty after everything was sent. chunk
        // must not be 0.
        if ((i + 1) % chunk == 0 || i + 1 == datagrams.size()) {
            if (!nodetest::WaitFor([&] { return nodetest::UdpQueuedBytes(port) == 0; }, 10000))
                return false;
        }
    }
    return true;
}

// Counts lines, not occurrences. An empty needle matches every line, blank ones too: "a\n\nb"
// gives 3, while a newline at the very end adds none.
int LinesWith(const std::string& text, const std::string& needle) {
    int n = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (text.substr(at, end - at).find(needle) != std::string::npos)
            ++n;
        at = end + 1;
    }
    return n;
}

}  // namespace kvmtest
