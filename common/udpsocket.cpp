/*
 * Wraps one IPv4 UDP socket, held in socket_, for unicast and multicast traffic. A Create call
 * opens the socket and must come first, since the option setters, joins and transfers act on that
 * descriptor. Two stored addresses steer the sends: serveraddr_ is the target set at creation, and
 * clientaddr_ is the sender of the last datagram, filled by RecvFrom and answered by EchoTo.
 * Creation returns the descriptor or -1 and transfers return a byte count or -1, while the setters
 * and membership calls return 1 or 0.
 */
#include "udpsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

bool SetReuse(int fd) {
    const int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
        perror("setsockopt():SO_REUSEADDR");
        return false;
    }
    return true;
}

}  // namespace

// The zeroed addresses carry meaning: SendTo and EchoTo read an address of 0 as no target set and
// no sender yet.
UDPSocket::UDPSocket() : socket_(-1), bconnect_(false), socklen_(sizeof(sockaddr_in)) {
    std::memset(&multicastreq_, 0, sizeof multicastreq_);
    std::memset(&serveraddr_, 0, sizeof serveraddr_);
    std::memset(&clientaddr_, 0, sizeof clientaddr_);
}

UDPSocket::~UDPSocket() {
    if (socket_ != -1) close(socket_);
}

// When a step after socket() fails, the descriptor stays in socket_ until CloseUDPSocket or the
// destructor closes it.
int UDPSocket::CreateUDPServer(unsigned int port, bool noblock, bool reuse) {
    serveraddr_.sin_family = AF_INET;
    serveraddr_.sin_port = htons(static_cast<uint16_t>(port));
    serveraddr_.sin_addr.s_addr = htonl(INADDR_ANY);
    socket_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (socket_ < 0) {
        perror("can't create socket file");
        return -1;
    }
    // SO_REUSEADDR has to be set before bind, which is where the kernel checks whether the port
    // may be shared.
    if (reuse && !SetReuse(socket_)) return -1;
    if (noblock && !setnonblocking()) {
        perror("setnonblock error");
        return -1;
    }
    if (bind(socket_, reinterpret_cast<sockaddr*>(&serveraddr_), sizeof serveraddr_) < 0) {
        perror("bind error");
        return -1;
    }
    return socket_;
}

// With port 0 both ip and bconnect are ignored and no target is stored, so only the SendTo that
// takes an address can send.
int UDPSocket::CreateUDPClient(const char* ip, unsigned int port, bool noblock, bool bconnect) {
    if (port != 0) {
        serveraddr_.sin_family = AF_INET;
        serveraddr_.sin_port = htons(static_cast<uint16_t>(port));
        if (ip != nullptr) serveraddr_.sin_addr.s_addr = inet_addr(ip);
    }
    socket_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (socket_ < 0) {
        perror("can't create socket file");
        return -1;
    }
    if (port != 0 && bconnect) {
        if (connect(socket_, reinterpret_cast<sockaddr*>(&serveraddr_), sizeof serveraddr_) < 0) {
            perror("connect error");
            return -1;
        }
        bconnect_ = true;
    }
    if (noblock && !setnonblocking()) {
        perror("setnonblock error");
        return -1;
    }
    return socket_;
}

void UDPSocket::CloseUDPSocket() {
    if (socket_ != -1) {
        close(socket_);
        // The -1 keeps a second close, or the destructor, from closing a descriptor number the
        // process has since reused.
        socket_ = -1;
    }
}

int UDPSocket::RecvFrom(void* buf, long len) {
    // recvfrom overwrites socklen_ with the sender's address length, so the full size is restored
    // before each call; EchoTo later passes the result on.
    socklen_ = sizeof clientaddr_;
    return static_cast<int>(recvfrom(socket_, buf, static_cast<size_t>(len), 0,
                                     reinterpret_cast<sockaddr*>(&clientaddr_), &socklen_));
}

int UDPSocket::SendTo(const void* buf, long len) {
    // A server stores INADDR_ANY, which is 0, so it is refused here just like a client created
    // with port 0.
    if (serveraddr_.sin_addr.s_addr == 0) {
        printf("please intput client_ip and client_port\n");
        return -1;
    }
    // connect() has already fixed the peer, so write needs no address.
    if (bconnect_) return static_cast<int>(write(socket_, buf, static_cast<size_t>(len)));
    return static_cast<int>(sendto(socket_, buf, static_cast<size_t>(len), 0,
                                   reinterpret_cast<const sockaddr*>(&serveraddr_), sizeof serveraddr_));
}

int UDPSocket::SendTo(const char* ip, unsigned int port, const void* buf, long len) {
    if (ip == nullptr || buf == nullptr) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = inet_addr(ip);
    return static_cast<int>(sendto(socket_, buf, static_cast<size_t>(len), 0,
                                   reinterpret_cast<const sockaddr*>(&to), sizeof to));
}

int UDPSocket::EchoTo(const void* buf, long len, bool verbose) {
    if (clientaddr_.sin_addr.s_addr == 0) return -1;
    if (verbose) {
        // The message is printed only as far as its bytes go (it need not
        // end in a NUL).
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &clientaddr_.sin_addr, ip, sizeof ip);
        // printf treats a negative precision as absent and would read on to a NUL, so a len below
        // 1 is passed as 0.
        printf("Receive client (%s:%u) on socket: %d  \nmessage:%.*s\n", ip,
               static_cast<unsigned>(ntohs(clientaddr_.sin_port)), socket_,
               len > 0 ? static_cast<int>(len) : 0, static_cast<const char*>(buf));
    }
    return static_cast<int>(sendto(socket_, buf, static_cast<size_t>(len), 0,
                                   reinterpret_cast<const sockaddr*>(&clientaddr_), socklen_));
}

// Makes up to retries + 1 attempts without pausing and returns 1 at the first success. With
// retries 3 a lasting failure prints 3, 2 and 1, and the fourth attempt returns 0 without a retry
// line.
int UDPSocket::AddMemberShip(const char* group, const char* ifname, bool reuse, unsigned int retries) {
    for (;;) {
        bool ok = true;
        const int loop = 1;
        if (setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) < 0) {
            perror("setsockopt():IP_MULTICAST_LOOP");
            ok = false;
        }
        if (ok && reuse && !SetReuse(socket_)) ok = false;
        if (ok) {
            // The request is kept in a member because DropMemberShip must name the same group and
            // interface. A null ifname leaves the interface 0, which lets the kernel choose it.
            std::memset(&multicastreq_, 0, sizeof multicastreq_);
            multicastreq_.imr_multiaddr.s_addr = inet_addr(group);
            if (ifname != nullptr) {
                char addr[32] = {};
                if (GetNetworkInfo(ifname, IF_ADDR, addr)) {
                    multicastreq_.imr_interface.s_addr = inet_addr(addr);
                } else {
                    // An interface without an address to report counts as a failed attempt and
                    // uses up a retry like a refused join.
                    ok = false;
                }
            }
        }
        if (ok) {
            if (setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &multicastreq_, sizeof multicastreq_) == 0) {
                return 1;
            }
            perror("setsockopt():IP_ADD_MEMBERSHIP");
        }
        if (retries == 0) return 0;
        printf("AddMemberShip %s error, retry : %d", group, static_cast<int>(retries));
        --retries;
    }
}

int UDPSocket::DropMemberShip() {
    if (setsockopt(socket_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &multicastreq_, sizeof multicastreq_) < 0) {
        perror("setsockopt():IP_DROP_MEMBERSHIP");
        return 0;
    }
    return 1;
}

// Gives the socket the interface's own address as its source; port 0 lets the kernel pick a free
// port.
int UDPSocket::BindLocalAddr(const char* ifname, unsigned int port, bool reuse) {
    if (reuse && !SetReuse(socket_)) return 0;
    char addr[32] = {};
    if (ifname == nullptr || !GetNetworkInfo(ifname, IF_ADDR, addr)) return 0;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    local.sin_addr.s_addr = inet_addr(addr);
    if (bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        perror("bind error");
        return 0;
    }
    return 1;
}

// Limits receives only: SetTimeOut(0, 200000) makes RecvFrom return -1 after about 0.2 s without
// data, and 0, 0 means waiting without limit.
int UDPSocket::SetTimeOut(int sec, int usec) {
    timeval tv{};
    tv.tv_sec = sec;
    tv.tv_usec = usec;
    if (setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
        perror("socket time out set failed\n");
        return 0;
    }
    return 1;
}

int UDPSocket::SetRevBuf(int size) {
    if (setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) < 0) {
        perror("setsockopt():SO_RCVBUF");
        return 0;
    }
    return 1;
}

// The kernel checks the range, so a ttl of 300 is refused and gives 0.
int UDPSocket::SetMulticastTTL(int ttl) {
    if (setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) < 0) {
        perror("setsockopt():IP_MULTICAST_TTL");
        return 0;
    }
    return 1;
}

bool UDPSocket::setnonblocking() {
    const int flags = fcntl(socket_, F_GETFL, 0);
    // O_NONBLOCK is added to the flags just read, because F_SETFL replaces the whole set of status
    // flags.
    return flags >= 0 && fcntl(socket_, F_SETFL, flags | O_NONBLOCK) == 0;
}
