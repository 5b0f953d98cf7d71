// Host stand-in of the node's control front-end: receives the control
// system's UDP datagrams (ports 41234 and 12345, group 224.168.1.1 on port
// 41234, joined on eth0) and writes each one into the node's control queue
// as one MAIN_MSG_S record (type 1, sender port, sender address text,
// command text), where avnode's control receive thread reads it.
//
// The queue key is ftok(".", 'a') of the working directory, so run it in the
// directory avnode runs in, or name that directory with -C.
//
// Usage: frontend [-C dir] [-q]
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "main_msg.h"

namespace {

#define FE_PRINT(fmt, ...) std::printf("[%s]-%d: " fmt "\n", __func__, __LINE__, ##__VA_ARGS__)

const uint16_t kPorts[] = {41234, 12345};
const char kGroup[] = "224.168.1.1";
const char kGroupIface[] = "eth0";
// Largest UDP payload; a record carries it with its NUL behind.
const size_t kDatagramMax = 65507;

volatile sig_atomic_t g_running = 1;

void OnSignal(int) { g_running = 0; }

int OpenSocket(uint16_t port, bool join_group) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        FE_PRINT("socket: %s", std::strerror(errno));
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        FE_PRINT("bind port %u: %s", port, std::strerror(errno));
        close(fd);
        return -1;
    }
    if (join_group) {
        ip_mreqn mreq{};
        inet_pton(AF_INET, kGroup, &mreq.imr_multiaddr);
        mreq.imr_ifindex = static_cast<int>(if_nametoindex(kGroupIface));
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0)
            FE_PRINT("join %s on %s: %s (unicast only)", kGroup, kGroupIface, std::strerror(errno));
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    const char* dir = kMainMsgPath;
    bool quiet = false;
    int opt;
    while ((opt = getopt(argc, argv, "C:q")) != -1) {
        switch (opt) {
            case 'C': dir = optarg; break;
            case 'q': quiet = true; break;
            default:
                std::fprintf(stderr, "usage: %s [-C queue-dir] [-q]\n", argv[0]);
                return 2;
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    const size_t body_max = kMainMsgBodyHeader + kDatagramMax + 1;
    key_t key = ftok(dir, kMainMsgProjId);
    if (key == -1) {
        FE_PRINT("no queue key for \"%s\": %s", dir, std::strerror(errno));
        return 1;
    }
    int qid = msgget(key, IPC_CREAT | 0777);
    if (qid < 0) {
        FE_PRINT("no control queue for \"%s\": %s", dir, std::strerror(errno));
        return 1;
    }
    msqid_ds ds{};
    if (msgctl(qid, IPC_STAT, &ds) == 0 && ds.msg_qbytes < kMainMsgQueueBytes) {
        ds.msg_qbytes = kMainMsgQueueBytes;
        if (msgctl(qid, IPC_SET, &ds) < 0)
            FE_PRINT("queue byte limit not raised to %lu: %s", kMainMsgQueueBytes, std::strerror(errno));
    }

    pollfd fds[2];
    for (int i = 0; i < 2; ++i) {
        fds[i].fd = OpenSocket(kPorts[i], i == 0);
        fds[i].events = POLLIN;
        if (fds[i].fd < 0) return 1;
    }
    FE_PRINT("control front-end: ports %u and %u, group %s; queue %d of \"%s\"", kPorts[0], kPorts[1],
             kGroup, qid, dir);

    std::unique_ptr<char[]> storage(new char[sizeof(long) + body_max]);
    MAIN_MSG_S* rec = reinterpret_cast<MAIN_MSG_S*>(storage.get());
    while (g_running) {
        if (poll(fds, 2, 500) <= 0) continue;
        for (pollfd& p : fds) {
            if ((p.revents & POLLIN) == 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            std::memset(storage.get(), 0, sizeof(long) + body_max);
            ssize_t n = recvfrom(p.fd, rec->msgtext, kDatagramMax, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            rec->msgtype = kMainMsgType;
            rec->clientport = ntohs(from.sin_port);
            inet_ntop(AF_INET, &from.sin_addr, rec->clientip, sizeof rec->clientip);
            size_t body = kMainMsgBodyHeader + static_cast<size_t>(n) + 1;
            if (msgsnd(qid, rec, body, IPC_NOWAIT) < 0) {
                FE_PRINT("datagram of %zd bytes from %s:%d not queued: %s", n, rec->clientip,
                         rec->clientport, std::strerror(errno));
                continue;
            }
            if (!quiet)
                FE_PRINT("queued %zd bytes from %s:%d", n, rec->clientip, rec->clientport);
        }
    }
    for (pollfd& p : fds) close(p.fd);
    return 0;
}
