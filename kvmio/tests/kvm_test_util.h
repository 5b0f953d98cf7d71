// Helpers of the kvmio tests: UDP peers (also on other simulated boards),
// the programs run as processes, files and bytes. The bounds of their waits
// (timeout_ms, also those of fake_chips.h) are an idle 8-core machine's: they
// grow on a slower one (nodetest::Scaled).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace kvmtest {

struct Datagram {
    std::string data;
    std::string from;
    uint16_t port = 0;
};

// One UDP socket bound to ip:port (ip empty: any address), optionally in
// the network of simulated board n (>= 1; the board is brought up first).
class UdpPeer {
public:
    explicit UdpPeer(uint16_t port, const std::string& ip = "", int board = 0);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    void Join(const std::string& group);
    bool Recv(Datagram* d, int timeout_ms);
    // Datagrams until none came for quiet_ms.
    std::vector<Datagram> Drain(int quiet_ms);
    void Send(const std::string& ip, uint16_t port, const std::string& data);
    void Reply(const Datagram& to, const std::string& data);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Sends the datagrams to ip:port in their order, and after every `chunk`
// of them waits until the receive queue of that port (a program of this
// board) is empty again, so that a flood is read whole rather than lost
// to a full buffer; false when a queue did not empty within the bound.
bool SendDrained(UdpPeer& from, const std::string& ip, uint16_t port, const std::vector<std::string>& datagrams,
                 size_t chunk = 64);

// The lines of a text that hold the needle.
int LinesWith(const std::string& text, const std::string& needle);

// A program run as a child process in a working directory, its output in a
// file; prefix (such as {"sandbox-board", "1", "--"}) runs it elsewhere.
class Program {
public:
    Program(const std::string& binary, const std::string& cwd, const std::vector<std::string>& prefix = {});
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    std::string Output() const;
    bool WaitOutput(const std::string& needle, int timeout_ms) const;
    // Signals the program (its whole process group) and waits for it; the
    // exit status, or 128 + signal.
    int Stop(int sig = 15);
    bool Running() const;

private:
    pid_t pid_ = -1;
    std::string log_;
    int status_ = -1;
};

// The board directory of simulated board n (0: this one).
std::string BoardDirOf(int n);
// Brings board n up (its network and directories).
void BringUpBoard(int n);

// While it lives, files of this process cannot grow beyond `bytes` (a
// write past it fails with EFBIG, as on a full disk).
class FileSizeLimit {
public:
    explicit FileSizeLimit(unsigned long bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    unsigned long old_cur_ = 0, old_max_ = 0;
};

void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);
std::string Bytes(std::initializer_list<int> bytes);
std::string Hex(const std::string& data);
// A test name made of the letters and digits of a text.
std::string TestName(const std::string& text);
// Milliseconds since an arbitrary start.
int64_t NowMs();
void SleepMs(int ms);

}  // namespace kvmtest
