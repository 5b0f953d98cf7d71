// The IPv4 address, broadcast address, netmask or MAC address of a named
// network interface, as text.
#pragma once

#include <sys/ioctl.h>

class NetworkInfo {
public:
    // What to read; the values are the interface ioctl request numbers, so
    // SIOCGIFADDR and its kin may be passed directly.
    enum IF_CONFIG {
        IF_ADDR = 0x8915,     // SIOCGIFADDR: IPv4 address, dotted text
        IF_BRDADDR = 0x8919,  // SIOCGIFBRDADDR: broadcast address
        IF_NETMASK = 0x891B,  // SIOCGIFNETMASK: netmask
        IF_HWADDR = 0x8927,   // SIOCGIFHWADDR: MAC "xx:xx:xx:xx:xx:xx", lower case
        IF_ALL = 0x891C,      // "mac:%s@ip:%s@mask:%s@braod:%s"
    };

    // Writes the text into out (18 bytes for a MAC, 16 for an address, 84
    // for all four) and returns 1; 0 when the interface is not listed (it
    // must have an IPv4 address), a query fails or the selector is unknown,
    // leaving out untouched. IF_ALL always gives 1 once the interface list
    // was read.
    int GetNetworkInfo(const char* ifname, int what, char* out);
};
