// The snapshot request thread and the request rules.
#include "recv_snap.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common.h"
#include "elog.h"
#include "global.h"
#include "udpsocket.h"

#define SNAP_LOG(level, ...) elog_output(level, "MAIN", __FILE__, __func__, __LINE__, __VA_ARGS__)

namespace {

std::mutex g_snapSocketLock;

bool Is(const char* text, int len, const char* word) {
    const size_t n = strlen(word);
    return static_cast<size_t>(len) == n && memcmp(text, word, n) == 0;
}

}  // namespace

UDPSocket* SnapSocketGetOrCreate() {
    std::lock_guard<std::mutex> g(g_snapSocketLock);
    if (!gSnapSocket)
        gSnapSocket = new UDPSocket();
    return gSnapSocket;
}

void HandleSnapRequest(const char* text, int len) {
    if (!text || len <= 0)
        return;
    if (len > 99)
        len = 99;
    if (Is(text, len, "SNAP:SEND"))
        gbSnapSend = 1;
    if (Is(text, len, "SNAP:GET_ONE"))
        gbSnapGet = 1;
    if (len >= 5 && memcmp(text, "JPEG:", 5) == 0 && !gbSnapOneShot) {
        const std::string rest(text + 5, strnlen(text + 5, static_cast<size_t>(len - 5)));
        std::vector<std::string> parts;
        SplitString(rest, parts, ",");
        if (parts.size() == 2) {
            char ip[sizeof gSnapSvrIp];
            snprintf(ip, 23, "%s", parts[0].c_str());  // at most 22 characters
            memcpy(gSnapSvrIp, ip, sizeof ip);
            gSnapSvrPort = atoi(parts[1].c_str());
        } else {
            gSnapSvrPort = 0;
        }
        gbSnapOneShot = 1;
    }
}

void* recvMessageProc_Snap(void* arg) {
    (void)arg;
    UDPSocket* sock = SnapSocketGetOrCreate();
    if (sock->CreateUDPServer(kSnapRequestPort, false, true) < 0) {
        SNAP_LOG(ELOG_LVL_ERROR, "snapshot socket on port %u failed", kSnapRequestPort);
        return nullptr;
    }
    char buf[101];
    for (;;) {
        memset(buf, 0, sizeof buf);
        const int n = sock->RecvFrom(buf, 100);
        if (n < 0) {
            SNAP_LOG(ELOG_LVL_ERROR, "snapshot request receive failed, requests are no longer served");
            break;
        }
        if (n == 0) {
            // An empty datagram is no request (it is not the end of a stream).
            SNAP_LOG(ELOG_LVL_WARN, "empty snapshot request ignored");
            continue;
        }
        HandleSnapRequest(buf, n);
    }
    // The socket stays: the write-back thread still sends through it.
    return nullptr;
}
