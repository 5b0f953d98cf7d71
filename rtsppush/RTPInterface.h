// Sending RTP and RTCP: a UDP socket with its unicast destinations
// (Groupsock), the output side of one RTSP connection for interleaved data
// and responses (TcpOutput, with deferred sends for a client that cannot
// take a packet at once), and RTPInterface, through which a sink or an RTCP
// instance sends to all its UDP destinations and TCP streams.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rtsppush {

// Socket send buffer of the listening socket, RTP sockets and UDP sockets.
constexpr int kSendBufferSize = 5120000;

// A UDP socket bound to one port, with the unicast destinations it sends to.
// Destinations change only with `mutex` held; sends happen with it held.
class Groupsock {
public:
    struct Destination {
        sockaddr_in addr;
        unsigned sessionId;  // the client session it belongs to
    };
    // Binds a non-blocking UDP socket to the port (any address); socketNum()
    // is -1 when that fails.
    explicit Groupsock(uint16_t port);
    ~Groupsock();
    Groupsock(const Groupsock&) = delete;
    Groupsock& operator=(const Groupsock&) = delete;

    int socketNum() const { return fSocket; }
    uint16_t port() const { return fPort; }
    void addDestination(const sockaddr_in& addr, unsigned sessionId);
    void removeDestinations(unsigned sessionId);
    size_t destinationCount() const { return fDests.size(); }
    const std::vector<Destination>& destinations() const { return fDests; }
    // One datagram to every destination; false when a send failed.
    bool output(const unsigned char* data, unsigned size);
    // Several datagrams (each `size` bytes at `data` + `offset`) to every
    // destination, in as few system calls as the kernel takes.
    struct Datagram {
        size_t offset;
        unsigned size;
    };
    bool output(const unsigned char* data, const std::vector<Datagram>& datagrams);

private:
    int fSocket = -1;
    uint16_t fPort = 0;
    std::vector<Destination> fDests;
};

// The output side of one TCP connection: RTSP responses and interleaved
// packets share it. A send that the socket cannot take at once is finished
// by a detached sender thread (sendbypthread); while that thread owns the
// socket, interleaved packets for it are dropped (so nothing splits the
// remainder on the wire) and responses wait in a queue that the thread
// sends after the remainder.
class TcpOutput : public std::enable_shared_from_this<TcpOutput> {
public:
    // Always owned through a shared pointer (a sender thread holds one).
    explicit TcpOutput(int socketNum);
    ~TcpOutput();
    TcpOutput(const TcpOutput&) = delete;
    TcpOutput& operator=(const TcpOutput&) = delete;

    int socketNum() const { return fSocket; }
    // An interleaved packet ('$' framing done by the caller). force: a
    // socket that takes nothing at once (EAGAIN) also hands the packet to a
    // sender thread. False when the packet was dropped or the send failed.
    bool sendDataOverTCP(const unsigned char* data, unsigned size, bool force);
    // An RTSP response: sent now, or after the pending remainder. False
    // when the connection is gone or the queue bound is passed.
    bool sendResponse(const char* data, size_t size);
    // True while a sender thread owns the socket.
    bool busy();
    // Ends the output: a sender thread stops; the socket is shut down (the
    // owner closes it).
    void shutdownOutput();

    static void* sendbypthread(void* handOver);

    // A sender thread that gets no byte out for this long drops its client:
    // the connection is shut down (and then closed by the server).
    static constexpr int64_t kDefaultStallMicros = 10000000;
    static void setStallTimeoutMicros(int64_t us);

private:
    bool startDeferred(const unsigned char* data, size_t size);
    struct HandOver;

    int fSocket;
    pthread_mutex_t fLock = PTHREAD_MUTEX_INITIALIZER;  // innermost
    bool fBusy = false;
    bool fClosed = false;
    std::string fQueued;  // responses waiting for the sender thread
};

// One TCP stream of an RTPInterface (a client playing interleaved).
struct tcpStreamRecord {
    std::shared_ptr<TcpOutput> output;
    unsigned char channelId;
};

class RTPInterface {
public:
    explicit RTPInterface(Groupsock* gs) : fGS(gs) {}
    Groupsock* gs() const { return fGS; }
    // By UDP to every destination, then to every TCP stream (mutexsub held).
    // Between beginFrame and endFrame (a sink sending one pushed frame,
    // `mutex` held) the packets are gathered and go out together at
    // endFrame: by UDP in one sendmmsg, over each TCP stream in one send.
    bool sendPacket(const unsigned char* packet, unsigned size);
    void beginFrame();
    bool endFrame();
    void addStreamSocket(const std::shared_ptr<TcpOutput>& output, unsigned char channelId);
    // channelId 0xFF: every channel of the socket.
    void removeStreamSocket(int socketNum, unsigned char channelId);
    size_t streamCount();
    // Frames the packet ('$', channel, 16-bit length) and sends it.
    static bool sendRTPorRTCPPacketOverTCP(const unsigned char* packet, unsigned size, TcpOutput& output,
                                           unsigned char channelId);

private:
    Groupsock* fGS;
    std::vector<tcpStreamRecord> fStreams;  // changed and walked with mutexsub held
    // The frame being gathered: each packet behind room for its 4-byte
    // interleaved header.
    bool sendFrame();
    bool fGathering = false;
    std::vector<unsigned char> fFrame;
    std::vector<Groupsock::Datagram> fPackets;
};

}  // namespace rtsppush
