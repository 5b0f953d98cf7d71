/*
 * Starts and stops child processes for the tests, reads and writes files, and drives numbered
 * sandbox boards through shell commands and files under their directories. A child's state is its
 * pid_, positive from a successful Start until Wait, Stop or Running has reaped it, then -1, which
 * turns later calls into no-ops. Time limits pass through nodetest::Scaled and are kept by
 * polling, so a wait ends soon after its condition holds.
 */
#include "test_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "sandbox_env.h"
#include "slow_machine.h"

#ifndef BOARDCTL_BIN
#error BOARDCTL_BIN must name the boardctl program
#endif

namespace dtest {

// Keeps a child from outliving its object, even when a failed assertion leaves the test early.
Child::~Child() {
    if (pid_ > 0)
        Stop(SIGKILL, std::chrono::milliseconds(2000));
}

// True means only that the fork worked: a program that can't be executed shows up later as exit
// code 127. Call it only when no child is held, since pid_ is overwritten.
bool Child::Start(const std::vector<std::string>& argv, const std::string& log) {
    // Emptied before the fork, so that a caller polling the log after Start can't match text from
    // an earlier run.
    WriteFile(log, "");
    pid_ = fork();
    if (pid_ < 0)
        return false;
    if (pid_ == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            // Both streams share one open file and its offset, so their output is appended in turn
            // instead of overwriting each other.
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        // A process group of its own, numbered like the child, lets Stop reach the child's
        // descendants with kill(-pid_).
        setpgid(0, 0);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Leaves without running the exit handlers or flushing the stdio buffers copied from the
        // test process.
        _exit(127);
    }
    return true;
}

bool Child::StartOnBoard(int n, const std::vector<std::string>& argv, const std::string& log) {
    std::vector<std::string> all = {"sandbox-board", std::to_string(n), "--"};
    all.insert(all.end(), argv.begin(), argv.end());
    on_board_ = true;
    return Start(all, log);
}

// Returns the raw wait status, so exit code 3 comes back as 768 and needs WEXITSTATUS. -1 means no
// child or time run out; in the latter case the child is still held.
int Child::Wait(std::chrono::milliseconds wait) {
    if (pid_ <= 0)
        return -1;
    const auto end = std::chrono::steady_clock::now() + nodetest::Scaled(wait);
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return status;
        }
        if (std::chrono::steady_clock::now() > end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Returns the raw status if the child ends in time; otherwise kills its whole group, reaps it and
// returns -1. A child started on a board gets SIGKILL whatever sig says.
int Child::Stop(int sig, std::chrono::milliseconds wait) {
    if (pid_ <= 0)
        return -1;
    kill(pid_, on_board_ ? SIGKILL : sig);
    const int status = Wait(wait);
    if (status != -1)
        return status;
    kill(-pid_, SIGKILL);
    // Covers a child that has not yet entered its own group.
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return -1;
}

// Finding the child ended also reaps it and drops its status, so a later Wait returns -1.
bool Child::Running() {
    if (pid_ <= 0)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

// What could be read: a read that fails part way (a /proc file of a thread
// that ended meanwhile: ESRCH) ends the text there instead of throwing out of
// the stream buffer.
std::string ReadFile(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that can't be opened reads like an empty one; Exists tells them apart.
    if (fd < 0)
        return text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<unsigned char> ReadBytes(const std::string& path) {
    const std::string s = ReadFile(path);
    return std::vector<unsigned char>(s.begin(), s.end());
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Tests the condition before the clock, so it is tried at least once even with a zero limit.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + nodetest::Scaled(limit);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// Counts without overlap: "aa" occurs twice in "aaaa". The searched text must not be empty, or the
// position would never advance.
int CountOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size()))
        ++n;
    return n;
}

std::string BoardUp(int n) {
    nodetest::RunShell("sandbox-board " + std::to_string(n) + " -- true");
    return "/run/node-sandbox/boards/" + std::to_string(n) + "/tmp";
}

std::string Boardctl(int n, const std::string& args) {
    const std::string board = n > 0 ? " --board " + std::to_string(n) : "";
    return nodetest::ShellOutput(std::string(BOARDCTL_BIN) + board + " " + args);
}

bool ReportInput(int n, const std::string& tool, int w, int h, int rate) {
    return nodetest::RunShell("sandbox-board " + std::to_string(n) + " -- " + tool + " " + std::to_string(w) + " " +
                              std::to_string(h) + " " + std::to_string(rate)) == 0;
}

// Repeats the report up to six times, waiting up to 5 s (scaled) after each for vi0 to hold
// exactly the expected line, such as "VI0:1920*1080@60P". A report command that fails ends it at
// once.
bool ReportInputUntilTaken(int n, const std::string& tool, int w, int h, int rate) {
    const std::string vi0 = "/run/node-sandbox/boards/" + std::to_string(n) + "/tmp/vi0";
    const std::string want = "VI0:" + std::to_string(w) + "*" + std::to_string(h) + "@" + std::to_string(rate) + "P\n";
    for (int i = 0; i < 6; ++i) {
        if (!ReportInput(n, tool, w, h, rate))
            return false;
        if (WaitFor([&] { return ReadFile(vi0) == want; }, std::chrono::seconds(5)))
            return true;
    }
    return false;
}

std::string HardwareInfo(int n) {
    return (n > 0 ? "/run/node-sandbox/boards/" + std::to_string(n) + "/version" : std::string("/version")) +
           "/hardware_info";
}

void SetBoardId(int n, const std::string& id) {
    WriteFile(HardwareInfo(n), "{\"board\":\"" + id + "\",\"ver\":\"1\"}\n");
}

// The text is read through path_, so path_ must be declared before text_ in the class.
BoardIdScope::BoardIdScope(int n) : path_(HardwareInfo(n)), text_(ReadFile(path_)) {}

BoardIdScope::~BoardIdScope() {
    WriteFile(path_, text_);
}

}  // namespace dtest
