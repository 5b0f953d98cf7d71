/*
 * Asks the kernel for the interface list over a throwaway UDP socket, then queries the records
 * that match the wanted name. The four answers are first gathered as text in local buffers. Only
 * after the socket is closed is the selected text copied to the caller, so a failed query leaves
 * the output as it was.
 */
#include "networkinfo.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr int kMaxInterfaces = 16;
// Holds the longest text made here: 17 characters of a MAC or 15 of a dotted address, each with
// its NUL.
constexpr size_t kTextLen = 32;

void AddrText(const sockaddr& sa, char* out) {
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in->sin_addr, out, kTextLen);
}

}  // namespace

int NetworkInfo::GetNetworkInfo(const char* ifname, int what, char* out) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("socket create error");
        return 0;
    }
    ifreq records[kMaxInterfaces];
    ifconf ifc{};
    // Goes in as the room in bytes and comes back as the bytes filled, from which the record count
    // is derived; at most 16 records are seen.
    ifc.ifc_len = sizeof records;
    ifc.ifc_req = records;
    if (ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
        perror("ioctl error: SIOCGIFCONF");
        close(fd);
        return 0;
    }

    char mac[kTextLen] = {}, ip[kTextLen] = {}, broad[kTextLen] = {}, mask[kTextLen] = {};
    const int count = ifc.ifc_len / static_cast<int>(sizeof(ifreq));
    // Walks backwards, so when a name is listed more than once the earliest record is queried last
    // and its texts stay. A null name skips the loop and leaves all texts empty.
    for (int i = count - 1; i >= 0 && ifname != nullptr; --i) {
        if (std::strncmp(records[i].ifr_name, ifname, IFNAMSIZ) != 0) continue;
        ifreq req = records[i];
        if (ioctl(fd, SIOCGIFFLAGS, &req) < 0) {
            perror("ioctl warning: SIOCGIFFLAGS");
            continue;
        }
        struct Query {
            unsigned long request;
            const char* error;
        };
        const Query queries[] = {{SIOCGIFHWADDR, "ioctl error: SIOCGIFHWADDR"},
                                 {SIOCGIFADDR, "ioctl error: SIOCGIFADDR"},
                                 {SIOCGIFBRDADDR, "ioctl error: SIOCGIFBRDADDR"},
                                 {SIOCGIFNETMASK, "ioctl error: SIOCGIFNETMASK"}};
        // All four queries run whatever was selected, so a failing netmask query also fails a
        // request for the MAC.
        for (const Query& q : queries) {
            // The answers share a union inside ifreq, so each query starts from a fresh copy of
            // the record.
            req = records[i];
            if (ioctl(fd, q.request, &req) < 0) {
                perror(q.error);
                close(fd);
                return 0;
            }
            switch (q.request) {
                case SIOCGIFHWADDR: {
                    const unsigned char* b = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
                    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2],
                                  b[3], b[4], b[5]);
                    break;
                }
                case SIOCGIFADDR: AddrText(req.ifr_addr, ip); break;
                case SIOCGIFBRDADDR: AddrText(req.ifr_broadaddr, broad); break;
                default: AddrText(req.ifr_netmask, mask); break;
            }
        }
    }
    close(fd);

    const char* text = nullptr;
    switch (what) {
        case IF_ADDR: text = ip; break;
        case IF_BRDADDR: text = broad; break;
        case IF_NETMASK: text = mask; break;
        case IF_HWADDR: text = mac; break;
        // Empty texts are not refused here: an unlisted interface gives "mac:@ip:@mask:@braod:"
        // and 1.
        case IF_ALL:
            std::sprintf(out, "mac:%s@ip:%s@mask:%s@braod:%s", mac, ip, mask, broad);
            return 1;
        default: return 0;
    }
    if (text[0] == '\0') return 0;
    std::strcpy(out, text);
    return 1;
}
