// Helpers of the console tests: configuration files under /data.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

namespace kvmtest {

inline void MakeDirs(const std::string& path) {
    for (size_t p = 1; (p = path.find('/', p)) != std::string::npos; ++p) mkdir(path.substr(0, p).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

inline void WriteFile(const std::string& path, const std::string& text) {
    MakeDirs(path.substr(0, path.rfind('/')));
    std::ofstream(path, std::ios::binary) << text;
}

// Lines joined with CR LF, as the management tool writes them.
inline std::string Crlf(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\r\n";
    return s;
}

inline void WriteKvmTxt(const std::vector<std::string>& lines) {
    WriteFile("/data/server_data/storage/kvm.txt", Crlf(lines));
}
inline void WriteAstTxt(const std::vector<std::string>& lines) {
    WriteFile("/data/server_data/storage/ast.txt", Crlf(lines));
}

}  // namespace kvmtest

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "kvm.h"
#include "kvm_internal.h"

namespace kvmtest {

// A UDP peer bound to one address and port, collecting what arrives.
class Peer {
public:
    Peer(const char* ip, int port) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, ip, &a.sin_addr);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Peer() { close(fd_); }
    bool ok() const { return ok_; }
    // Next datagram within the wait, "" when none.
    std::string Recv(int ms = 300) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return std::string();
        char buf[4096];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        last_port_ = ntohs(from.sin_port);
        return n > 0 ? std::string(buf, n) : std::string("<empty>");
    }
    // Everything that arrives until a quiet gap of `ms`.
    std::vector<std::string> All(int ms = 200) {
        std::vector<std::string> v;
        for (std::string s; !(s = Recv(ms)).empty();) v.push_back(s);
        return v;
    }
    int last_port() const { return last_port_; }
    void SendTo(const char* ip, int port, const std::string& text) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, ip, &a.sin_addr);
        sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    int last_port_ = 0;
};

// A desk grid of one row set up directly in the records: cell addresses in
// order, the own address first unless said otherwise.
inline void SetGrid(const std::vector<std::string>& cells, int own_col = 0, int rows = 1) {
    Records().local_kvm.rows = rows;
    Records().local_kvm.columns = static_cast<int>(cells.size()) / rows;
    for (int r = 0; r < KVM_GRID_ROWS; ++r)
        for (int c = 0; c < KVM_GRID_COLS; ++c) Records().local_kvm.ip[r][c] = "0.0.0.0";
    for (size_t i = 0; i < cells.size(); ++i)
        Records().local_kvm.ip[i / Records().local_kvm.columns][i % Records().local_kvm.columns] = cells[i];
    Records().local_kvm.pos_x = own_col;
    Records().local_kvm.pos_y = 0;
    ConsoleState().local_ip = cells[own_col];
}

inline kvm::Datagram Text(const std::string& t, const std::string& from = "127.0.0.9", int port = 5000) {
    static std::string keep;
    keep = t;
    return kvm::Datagram{reinterpret_cast<const unsigned char*>(keep.data()), static_cast<int>(keep.size()), t, from,
                         port};
}

}  // namespace kvmtest
