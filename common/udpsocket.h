// One IPv4 UDP socket: a server bound to a port (often joined to a
// multicast group on a named interface) or a client with a default target.
// It remembers the last sender so that a receiver can answer it. Failures
// are reported by the result and a perror text; nothing throws.
//
// Results: creators give the descriptor or -1, setters 1 or 0, transfers
// the byte count or -1.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "networkinfo.h"

class UDPSocket : public NetworkInfo {
public:
    UDPSocket();
    ~UDPSocket();
    // The object owns its descriptor.
    UDPSocket(const UDPSocket&) = delete;
    UDPSocket& operator=(const UDPSocket&) = delete;

    // Bound to any address and the port; SO_REUSEADDR and O_NONBLOCK on request.
    int CreateUDPServer(unsigned int port, bool noblock = false, bool reuse = false);
    // With port 0 a plain socket without a target (ip and bconnect ignored);
    // otherwise the target is ip (may be null) and port, connected on request.
    int CreateUDPClient(const char* ip, unsigned int port, bool noblock = false, bool bconnect = false);
    void CloseUDPSocket();

    // One datagram; its sender becomes the last sender.
    int RecvFrom(void* buf, long len);
    // One datagram to the target (write() when connected).
    int SendTo(const void* buf, long len);
    // One datagram to that address and port.
    int SendTo(const char* ip, unsigned int port, const void* buf, long len);
    // One datagram to the last sender; -1 before anything was received.
    int EchoTo(const void* buf, long len, bool verbose = false);

    // Joins a group on the named interface's IPv4 address (any interface
    // for null), with loop-back on; retries N means at most N + 1 attempts.
    int AddMemberShip(const char* group, const char* ifname = nullptr, bool reuse = false,
                      unsigned int retries = 0);
    int DropMemberShip();
    int BindLocalAddr(const char* ifname, unsigned int port = 0, bool reuse = false);

    int SetTimeOut(int sec, int usec);
    int SetRevBuf(int size);
    int SetMulticastTTL(int ttl);
    sockaddr_in GetClientSockaddr() const { return clientaddr_; }
    bool setnonblocking();

protected:
    int socket_;
    bool bconnect_;
    socklen_t socklen_;
    ip_mreq multicastreq_;
    sockaddr_in serveraddr_;  // target of a client, bind address of a server
    sockaddr_in clientaddr_;  // sender of the last datagram received
};
