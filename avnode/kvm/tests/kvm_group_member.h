// A member of the console's control group 224.168.1.1 on the sandbox's
// eth0, so that a Peer bound to the group's port receives what the console
// sends to the walls.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kvm.h"

namespace kvmtest {

class GroupMember {
public:
    GroupMember() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~GroupMember() { close(fd_); }
    GroupMember(const GroupMember&) = delete;
    GroupMember& operator=(const GroupMember&) = delete;
    bool Join() {
        ip_mreq m{};
        inet_pton(AF_INET, CONTROL_GROUP, &m.imr_multiaddr);
        inet_pton(AF_INET, "10.77.0.2", &m.imr_interface);
        return setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    }

private:
    int fd_;
};

}  // namespace kvmtest
