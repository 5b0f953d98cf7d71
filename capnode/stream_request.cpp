/*
 * Turns request datagrams into leases on unicast slots. The thread receives a datagram,
 * CompareWithOurself matches its port and letter against the ports in viParam to pick a table, and
 * MakeIpList gives the sender's address a slot there. A receiver keeps its slot by repeating the
 * request before the lease runs down to 0.
 */
#include "stream_request.h"

#include <arpa/inet.h>
#include <errno.h>

#include <cstring>
#include <string>
#include <vector>

#include "cap_log.h"
#include "common.h"
#include "global.h"
#include "stream_packet.h"
#include "udpsocket.h"

namespace capnode {

int CompareWithOurself(const char* text, size_t len) {
    const std::string t(text, strnlen(text, len));
    const size_t start = t.find("udp://");
    if (start == std::string::npos)
        return -1;
    const size_t addr = start + 6;
    const size_t colon = t.find(':', addr);
    const size_t addr_end = colon == std::string::npos ? t.size() : colon;
    if (addr_end - addr > 20)
        return -1;
    if (colon == std::string::npos)
        return -1;
    const size_t slash = t.find('/', colon + 1);
    const std::string port_text =
        t.substr(colon + 1, (slash == std::string::npos ? t.size() : slash) - (colon + 1));
    const unsigned port = static_cast<unsigned>(str2int(port_text));
    if (port >= 65536)
        return -1;
    if (slash == std::string::npos)
        return -1;
    const char letter = slash + 1 < t.size() ? t[slash + 1] : '\0';
    const int p = static_cast<int>(port);
    switch (letter) {
    case 'a':
        return p == viParam.s32AuMcastPort ? kUcastAudio : -1;
    case 'v':
        for (int i = 0; i < viParam.s32StreamCnt && i < 3; ++i)
            if (viParam.s32McastPort[i] == p)
                return kUcastStream0 + i;
        return -1;
    case 's':
        return p == viParam.s32SnapMcastPort ? kUcastSnap : -1;
    default:
        return -1;
    }
}

int MakeIpList(int t, const char* ip) {
    if (t < 0 || t >= kUcastTables)
        return -1;
    UCAST_LIST_S& table = UcastList[t];
    const int lease = 10 * viParam.u32ViFrmRate;
    // Live slots are searched first, so that a repeated request renews its slot and does not take
    // a second one. A frame rate of 25 gives a lease of 250.
    for (int i = 0; i < kUcastSlots; ++i)
        if (table.lease[i].load() >= 1 && std::strcmp(table.ip[i], ip) == 0) {
            table.lease[i] = lease;
            return i;
        }
    for (int i = 0; i < kUcastSlots; ++i)
        if (table.lease[i].load() == 0) {
            // The address goes in before the lease, because a sender takes a slot as live once its
            // lease is above 0.
            CopyText(table.ip[i], ip);
            table.lease[i] = lease;
            return i;
        }
    return -1;
}

void* MulticastCtrlProc(void* arg) {
    const int port = *static_cast<int*>(arg);
    UDPSocket sock;
    sock.CreateUDPServer(static_cast<unsigned>(port), false, true);
    // The time-out lets the loop look at g_MulticastCtrl_running even when no request comes.
    sock.SetTimeOut(10, 0);
    sock.AddMemberShip(kStreamRequestGroup, "eth0", true);
    std::vector<char> buf(1 << 20);
    size_t used = buf.size();
    while (g_MulticastCtrl_running) {
        // Only the bytes the last datagram wrote are cleared (not the
        // whole buffer for every datagram).
        std::fill(buf.begin(), buf.begin() + static_cast<long>(used), 0);
        const int n = sock.RecvFrom(buf.data(), static_cast<long>(buf.size()));
        used = n > 0 ? static_cast<size_t>(n) : 0;
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                CAPNODE_PRT("MulticastCtrlProc receive error:%d\n", errno);
            continue;
        }
        const int t = CompareWithOurself(buf.data(), static_cast<size_t>(n));
        if (t < 0)
            continue;
        // The lease goes to the datagram's source address; the address written in the request is
        // only checked for length.
        const sockaddr_in from = sock.GetClientSockaddr();
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        MakeIpList(t, ip);
    }
    sock.CloseUDPSocket();
    return nullptr;
}

}  // namespace capnode
