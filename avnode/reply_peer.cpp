/*
 * Decides whether a message may name an address as a target, cheapest tests first: the port, the
 * form of the text, the sender and the configured server, then the address classes. The interface
 * list is fetched only when none of these has settled the answer.
 */
#include "reply_peer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdint>

#include "global.h"
#include "singleton.h"
#include "software_config.h"

namespace {

bool OnOwnNetwork(uint32_t addr) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* ifa = list; ifa != nullptr && !found; ifa = ifa->ifa_next) {
        // Other families, such as IPv6, are passed over because the casts below hold for
        // sockaddr_in alone.
        if (ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
        const uint32_t own = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr);
        const uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr);
        found = (own & mask) == (addr & mask);
    }
    freeifaddrs(list);
    return found;
}

}  // namespace

bool ReplyTargetAllowed(const std::string& ip, int port) {
    if (port < 1 || port > 65535) return false;
    in_addr parsed{};
    if (inet_pton(AF_INET, ip.c_str(), &parsed) != 1) return false;
    if (ip == ControlPeer().gClientIP) return true;
    // The control and management server of the settings is a peer wherever it is.
    if (ip == Singleton<SoftwareConfig>::getInstance()->GetConfig(SoftwareConfig::kASPSvIp)) return true;
    const uint32_t addr = ntohl(parsed.s_addr);
    if ((addr >> 24) == 127) return true;           // this board
    if ((addr >> 28) == 0xE) return true;           // a group: it stays on the node's networks
    return OnOwnNetwork(addr);
}
