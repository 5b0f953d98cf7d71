// The snapshot request thread and the request rules.
#include "recv_snap.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common.h"
#include "elog.h"
#include "global.h"
#include "outside_elog.h"
#include "udpsocket.h"

// Turns UDP request datagrams into flags and a destination kept in the shared Snapshot() state.
// The thread takes the socket both sides share, binds it and passes each non-empty datagram to the
// request parser, which only records what was asked and sends nothing itself. A receive error ends
// the loop, but the socket object stays in Handles().
#define SNAP_LOG(level, ...) elog_output(level, "MAIN", __FILE__, __func__, __LINE__, __VA_ARGS__)

namespace {

std::mutex g_snapSocketLock;

bool Is(const char* text, int len, const char* word) {
    // The whole text must match: "SNAP:SEND" is 9 bytes, so the same word with a trailing newline
    // has length 10 and is ignored.
    const size_t n = strlen(word);
    return static_cast<size_t>(len) == n && memcmp(text, word, n) == 0;
}

}  // namespace

UDPSocket* SnapSocketGetOrCreate() {
    std::lock_guard<std::mutex> g(g_snapSocketLock);
    // Test and creation happen under one lock, so two threads arriving together cannot each make a
    // socket.
    if (!Handles().gSnapSocket)
        Handles().gSnapSocket = new UDPSocket();
    return Handles().gSnapSocket;
}

void HandleSnapRequest(const char* text, int len) {
    if (!text || len <= 0)
        return;
    if (len > 99)
        len = 99;
    if (Is(text, len, "SNAP:SEND"))
        Snapshot().gbSnapSend = 1;
    if (Is(text, len, "SNAP:GET_ONE"))
        Snapshot().gbSnapGet = 1;
    // While a one-shot is pending, further JPEG requests are dropped, so its destination is not
    // replaced.
    if (len >= 5 && memcmp(text, "JPEG:", 5) == 0 && !Snapshot().gbSnapOneShot) {
        const std::string rest(text + 5, strnlen(text + 5, static_cast<size_t>(len - 5)));
        std::vector<std::string> parts;
        SplitString(rest, parts, ",");
        if (parts.size() == 2) {
            char ip[sizeof Snapshot().gSnapSvrIp];
            snprintf(ip, 23, "%s", parts[0].c_str());  // at most 22 characters
            memcpy(Snapshot().gSnapSvrIp, ip, sizeof ip);
            Snapshot().gSnapSvrPort = atoi(parts[1].c_str());
        } else {
            // A part count other than two still raises the one-shot flag below, with port 0 and
            // the previous address kept.
            Snapshot().gSnapSvrPort = 0;
        }
        Snapshot().gbSnapOneShot = 1;
    }
}

void* recvMessageProc_Snap(void* arg) {
    (void)arg;
    UDPSocket* sock = SnapSocketGetOrCreate();
    if (sock->CreateUDPServer(kSnapRequestPort, false, true) < 0) {
        SNAP_LOG(ELOG_LVL_ERROR, "snapshot socket on port %u failed", kSnapRequestPort);
        return nullptr;
    }
    // One byte more than is received, so the text stays zero-terminated.
    char buf[101];
    for (;;) {
        memset(buf, 0, sizeof buf);
        const int n = sock->RecvFrom(buf, 100);
        if (n < 0) {
            SNAP_LOG(ELOG_LVL_ERROR, "snapshot request receive failed, requests are no longer served");
            break;
        }
        if (n == 0) {
            // An empty datagram is no request (it is not the end of a stream);
            // a line per sender and period, not per datagram.
            const sockaddr_in from = sock->GetClientSockaddr();
            char ip[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
            ELOG_OUTSIDE(ELOG_LVL_WARN, "MAIN", "empty snapshot request", ip, "empty snapshot request ignored");
            continue;
        }
        HandleSnapRequest(buf, n);
    }
    // The socket stays: the write-back thread still sends through it.
    return nullptr;
}
