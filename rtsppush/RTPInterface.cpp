/*
 * Carries RTP and RTCP packets to a stream's clients, as UDP datagrams or inside their RTSP TCP
 * connections. A packet given to RTPInterface goes out at once or, between beginFrame and
 * endFrame, is collected in one buffer that Groupsock sends in batches and each TcpOutput sends as
 * one block. TcpOutput first tries a non-blocking send and leaves what the socket did not take to
 * a sender thread, which also drains the responses queued meanwhile. The stream list is guarded by
 * mutexsub and a connection's state by its own fLock, which is taken inside mutexsub, not the
 * other way round.
 */
#include "RTPInterface.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "common.h"
#include "push_common.h"

namespace rtsppush {

namespace {
// Responses that may wait behind a deferred send on one connection.
constexpr size_t kMaxQueuedResponses = 256 * 1024;
}  // namespace

// ------------------------------------------------------------------ Groupsock

Groupsock::Groupsock(uint16_t port) : fPort(port) {
    // fSocket keeps its -1 until both socket and bind have succeeded, so a descriptor that failed
    // to bind is closed here and not seen by callers or the destructor.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return;
    }
    int size = kSendBufferSize;
    // Best effort: the result is not checked, and the kernel may grant less than asked.
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    fSocket = s;
}

Groupsock::~Groupsock() {
    if (fSocket >= 0) close(fSocket);
}

void Groupsock::addDestination(const sockaddr_in& addr, unsigned sessionId) {
    // A repeated setup of one session adds nothing. The same address under two sessions gives two
    // entries, so ending one session leaves the other's entry in place.
    for (const auto& d : fDests) {
        if (d.sessionId == sessionId && d.addr.sin_addr.s_addr == addr.sin_addr.s_addr &&
            d.addr.sin_port == addr.sin_port)
            return;
    }
    fDests.push_back(Destination{addr, sessionId});
}

void Groupsock::removeDestinations(unsigned sessionId) {
    fDests.erase(std::remove_if(fDests.begin(), fDests.end(),
                                [sessionId](const Destination& d) { return d.sessionId == sessionId; }),
                 fDests.end());
}

namespace {
// UDP segmentation offload: one message of equal-size datagrams (the last
// one may be shorter) that the kernel cuts up, far cheaper than one message
// a datagram. Off once the kernel refuses it (older kernels).
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
// Shared by all sockets of the process: one refusal turns segmentation off for each later output
// call.
std::atomic<bool> gSegmentation{true};
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;
constexpr size_t kMaxBatch = 1024;  // messages a sendmmsg takes
}  // namespace

bool Groupsock::output(const unsigned char* data, const std::vector<Datagram>& datagrams) {
    // Runs of datagrams that go in one message each.
    struct Run {
        size_t first, count;
        unsigned segment;  // 0: a single datagram
    };
    std::vector<Run> runs;
    const bool segmenting = gSegmentation.load();
    for (size_t i = 0; i < datagrams.size();) {
        size_t n = 1, bytes = datagrams[i].size;
        if (segmenting) {
            // The kernel cuts a message at fixed steps, so a shorter datagram can only end a run.
            // Sizes 1400, 1400, 600, 1400 give a run of three with segment 1400 (the 600 fits, but
            // nothing may follow it) and then a single datagram with segment 0.
            while (i + n < datagrams.size() && n < kMaxSegments && bytes + datagrams[i + n].size <= kMaxSegmentedBytes &&
                   datagrams[i + n].size <= datagrams[i].size && datagrams[i + n - 1].size == datagrams[i].size) {
                bytes += datagrams[i + n].size;
                ++n;
            }
        }
        runs.push_back(Run{i, n, n > 1 ? datagrams[i].size : 0});
        i += n;
    }
    std::vector<iovec> iovs;
    // The messages keep pointers into iovs and control, so neither vector may be resized once the
    // loop below has begun.
    iovs.reserve(datagrams.size());
    for (const auto& g : datagrams) iovs.push_back(iovec{const_cast<unsigned char*>(data + g.offset), g.size});
    const size_t total = runs.size() * fDests.size();
    std::vector<mmsghdr> msgs(total);
    std::vector<char> control(total * CMSG_SPACE(sizeof(uint16_t)), 0);
    // Messages are ordered by run, then by destination, so message k belongs to run k /
    // fDests.size(). With 3 destinations message 7 is run 2 for destination 1; the fallback below
    // relies on this order. Without destinations there are no messages and the result is true.
    size_t k = 0;
    for (const auto& r : runs) {
        for (const auto& d : fDests) {
            msghdr& h = msgs[k].msg_hdr;
            h.msg_name = const_cast<sockaddr_in*>(&d.addr);
            h.msg_namelen = sizeof d.addr;
            h.msg_iov = &iovs[r.first];
            h.msg_iovlen = r.count;
            if (r.segment != 0) {
                h.msg_control = &control[k * CMSG_SPACE(sizeof(uint16_t))];
                h.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
                cmsghdr* c = CMSG_FIRSTHDR(&h);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                const uint16_t size = static_cast<uint16_t>(r.segment);
                std::memcpy(CMSG_DATA(c), &size, sizeof size);
            }
            ++k;
        }
    }
    for (size_t done = 0; done < msgs.size();) {
        const unsigned n = static_cast<unsigned>(std::min(kMaxBatch, msgs.size() - done));
        int sent = sendmmsg(fSocket, msgs.data() + done, n, 0);
        if (sent > 0) {
            // sendmmsg may take fewer messages than offered; the next round goes on from the first
            // one not taken.
            done += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && segmenting && (errno == EINVAL || errno == ENOPROTOOPT || errno == EIO || errno == EOPNOTSUPP)) {
            // This kernel (or route) cuts no datagrams: one message each from now on.
            gSegmentation = false;
            std::vector<Datagram> rest;
            for (size_t m = done; m < msgs.size(); m += fDests.size()) {
                // Each step of fDests.size() moves on by one run, whatever destination `done`
                // stopped at. The recursion ends there, since the cleared flag makes each run a
                // single datagram without a control message.
                const Run& r = runs[m / fDests.size()];
                rest.insert(rest.end(), datagrams.begin() + static_cast<long>(r.first),
                            datagrams.begin() + static_cast<long>(r.first + r.count));
            }
            return output(data, rest);
        }
        return false;  // the socket buffer is full: the rest is lost, as a datagram may be
    }
    return true;
}

bool Groupsock::output(const unsigned char* data, unsigned size) {
    bool ok = true;
    for (const auto& d : fDests) {
        // A failure for one destination is remembered, but the others still get the datagram.
        ssize_t n = sendto(fSocket, data, size, 0, reinterpret_cast<const sockaddr*>(&d.addr), sizeof d.addr);
        if (n != static_cast<ssize_t>(size)) ok = false;
    }
    return ok;
}

// ------------------------------------------------------------------ TcpOutput

namespace {
// A sender thread reads this once when it starts, so a new value does not reach threads already
// running.
std::atomic<int64_t> gStallMicros{TcpOutput::kDefaultStallMicros};
}  // namespace

void TcpOutput::setStallTimeoutMicros(int64_t us) { gStallMicros = us; }

// What a deferred sender thread owns: its own descriptor of the socket (so a
// closed and reused socket number is never written to) and its own copy of
// the bytes still to send.
struct TcpOutput::HandOver {
    std::shared_ptr<TcpOutput> output;
    int fd;
    int socketNum;
    std::string data;
};

TcpOutput::TcpOutput(int socketNum) : fSocket(socketNum) {}

TcpOutput::~TcpOutput() { pthread_mutex_destroy(&fLock); }

bool TcpOutput::busy() {
    MutexHolder hold(&fLock);
    return fBusy;
}

void TcpOutput::shutdownOutput() {
    MutexHolder hold(&fLock);
    // Once fClosed is set, both send methods refuse, so a second call has nothing left to do.
    if (fClosed) return;
    fClosed = true;
    // Wakes a sender thread blocked on this socket.
    shutdown(fSocket, SHUT_RDWR);
}

bool TcpOutput::sendDataOverTCP(const unsigned char* data, unsigned size, bool force) {
    MutexHolder hold(&fLock);
    if (fClosed || fBusy) return false;  // dropped: the remainder of another packet is in flight
    ssize_t sent = send(fSocket, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(size)) return true;
    // errno is read before any other call can change it. It matters only when nothing was sent;
    // after a partial send `done` decides alone.
    int err = errno;
    size_t done = sent > 0 ? static_cast<size_t>(sent) : 0;
    // After a partial send the rest must follow even without force, or the receiver would take the
    // next packet's bytes as the end of this one. With nothing sent the packet can be dropped
    // whole. True therefore means sent or handed over, not yet delivered.
    if (done > 0 || (force && (err == EAGAIN || err == EWOULDBLOCK))) return startDeferred(data + done, size - done);
    return false;
}

bool TcpOutput::sendResponse(const char* data, size_t size) {
    MutexHolder hold(&fLock);
    if (fClosed) return false;
    if (fBusy) {
        // The bound counts the new response too: with 262000 bytes waiting, 200 more would make
        // 262200, above 262144, and are refused without touching the queue.
        if (fQueued.size() + size > kMaxQueuedResponses) return false;
        fQueued.append(data, size);
        return true;
    }
    ssize_t sent = send(fSocket, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(size)) return true;
    int err = errno;
    size_t done = sent > 0 ? static_cast<size_t>(sent) : 0;
    // Unlike an interleaved packet, a response is not given up when the socket is full, so EAGAIN
    // always leads to a sender thread.
    if (done > 0 || err == EAGAIN || err == EWOULDBLOCK)
        return startDeferred(reinterpret_cast<const unsigned char*>(data) + done, size - done);
    return false;
}

// Called with fLock held.
bool TcpOutput::startDeferred(const unsigned char* data, size_t size) {
    int fd = fcntl(fSocket, F_DUPFD_CLOEXEC, 0);
    HandOver* h = nullptr;
    if (fd >= 0) {
        h = new HandOver;
        h->fd = fd;
        h->socketNum = fSocket;
        // The bytes are copied because the caller's buffer may be reused as soon as this returns.
        h->data.assign(reinterpret_cast<const char*>(data), size);
        // The output lives on while the thread runs.
        h->output = shared_from_this();
        // Set while the caller still holds fLock. The thread needs that lock to clear the flag, so
        // it cannot finish before this method has returned.
        fBusy = true;
    }
    pthread_t tid = h != nullptr ? CreateThread(&TcpOutput::sendbypthread, 99, 1, true, h) : 0;
    if (tid == 0) {
        RTSP_LOG("%s CreateThread sendbypthread error,socketNum:%d\n", fSocket);
        if (h != nullptr) {
            close(h->fd);
            delete h;
        }
        fBusy = false;
        // Part of a packet is on the wire and the rest cannot follow: the
        // byte stream of this connection is broken, so end it.
        fClosed = true;
        shutdown(fSocket, SHUT_RDWR);
        return false;
    }
    return true;
}

// Sends the remainder without holding fLock, then takes the lock to fetch queued responses as the
// next batch, until the queue is empty or the output has ended. Callers therefore wait for a short
// exchange of state, not for the client's network.
void* TcpOutput::sendbypthread(void* arg) {
    HandOver* h = static_cast<HandOver*>(arg);
    TcpOutput& out = *h->output;
    RTSP_LOG("%s sendbypthread blocking,socketnum%d\n", h->socketNum);
    std::string data;
    data.swap(h->data);
    size_t off = 0;
    bool failed = false, stalled = false;
    int64_t progress = monotonicMicros();
    const int64_t stallMicros = gStallMicros.load();
    for (;;) {
        while (off < data.size() && !failed) {
            ssize_t n = send(h->fd, data.data() + off, data.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                off += static_cast<size_t>(n);
                // Any byte taken restarts the stall clock: with the default of 10 seconds a slow
                // client that accepts a little every 9 seconds is kept.
                progress = monotonicMicros();
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                failed = true;
                break;
            }
            if (monotonicMicros() - progress > stallMicros) {
                // A client that takes nothing would hold this thread and its
                // connection for as long as it stays.
                failed = stalled = true;
                break;
            }
            // The wait is cut at 100 ms so that the stall check above runs regularly even if the
            // socket never becomes writable.
            pollfd p{h->fd, POLLOUT, 0};
            if (poll(&p, 1, 100) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) failed = true;
        }
        MutexHolder hold(&out.fLock);
        if (stalled && !out.fClosed) {
            RTSP_LOG("%s socket %d took nothing for %u ms: its client is dropped\n", h->socketNum,
                     static_cast<unsigned>(stallMicros / 1000));
            // The server sees the connection end and closes it with its sessions.
            out.fClosed = true;
            shutdown(out.fSocket, SHUT_RDWR);
        }
        // The empty queue is seen and fBusy cleared under one lock. Otherwise a response could be
        // queued between the two steps and stay there with no thread to send it.
        if (failed || out.fClosed || out.fQueued.empty()) {
            out.fBusy = false;
            out.fQueued.clear();
            break;
        }
        // Responses that came in meanwhile go out after the remainder.
        data.swap(out.fQueued);
        // The swap left the bytes already sent in fQueued; kept there, they would go out again.
        out.fQueued.clear();
        off = 0;
    }
    RTSP_LOG("%s sendbypthread blocking end here,socketnum%d\n", h->socketNum);
    close(h->fd);
    // This may release the last reference to the output and destroy its mutex, so it must stay
    // outside the loop body, where the lock has been given up.
    delete h;
    return nullptr;
}

// --------------------------------------------------------------- RTPInterface

bool RTPInterface::sendRTPorRTCPPacketOverTCP(const unsigned char* packet, unsigned size, TcpOutput& output,
                                              unsigned char channelId) {
    // The length field has 16 bits. A size of 1412 (0x0584) is written as 0x05, 0x84.
    if (size > 0xFFFF) return false;
    unsigned char framed[4 + 0xFFFF];
    framed[0] = '$';
    framed[1] = channelId;
    framed[2] = static_cast<unsigned char>(size >> 8);
    framed[3] = static_cast<unsigned char>(size);
    std::memcpy(framed + 4, packet, size);
    return output.sendDataOverTCP(framed, size + 4, true);
}

void RTPInterface::beginFrame() {
    fGathering = true;
    fFrame.clear();
    fPackets.clear();
}

bool RTPInterface::endFrame() {
    // Cleared first, so packets sent after the frame go out directly even when this frame was
    // empty.
    fGathering = false;
    if (fPackets.empty()) return true;
    bool ok = sendFrame();
    // A rare huge key frame does not keep its room for good.
    if (fFrame.capacity() > (8u << 20)) std::vector<unsigned char>().swap(fFrame);
    return ok;
}

bool RTPInterface::sendFrame() {
    bool ok = true;
    // UDP needs no interleaved headers: the datagram offsets point past the 4 reserved bytes.
    if (fGS != nullptr && fGS->destinationCount() > 0 && !fGS->output(fFrame.data(), fPackets)) ok = false;
    MutexHolder hold(&mutexsub);
    // Starts at -1 because 0 is a valid channel.
    int framedFor = -1;  // the channel the headers carry now
    for (auto& s : fStreams) {
        // Headers are rewritten only when the channel changes: streams on channels 0, 0, 2 cause
        // two passes. Writing over the shared buffer is possible because sendDataOverTCP keeps no
        // pointer to it; a deferred remainder is a copy.
        if (framedFor != s.channelId) {
            for (const auto& p : fPackets) {
                unsigned char* h = fFrame.data() + p.offset - 4;
                h[0] = '$';
                h[1] = s.channelId;
                h[2] = static_cast<unsigned char>(p.size >> 8);
                h[3] = static_cast<unsigned char>(p.size);
            }
            framedFor = s.channelId;
        }
        // All of the frame, or (while a sender thread owns the socket) none of it.
        if (!s.output->sendDataOverTCP(fFrame.data() + fPackets.front().offset - 4,
                                       static_cast<unsigned>(fFrame.size() - (fPackets.front().offset - 4)), true))
            ok = false;
    }
    return ok;
}

bool RTPInterface::sendPacket(const unsigned char* packet, unsigned size) {
    if (fGathering && size <= 0xFFFF) {
        // Packets of 1412 and 500 bytes land at offsets 4 and 1420, and the buffer ends at 1920.
        // Offsets are stored, not pointers, since resize may move the buffer. True here means
        // gathered; send failures show up in endFrame.
        size_t at = fFrame.size() + 4;
        fFrame.resize(at + size);
        std::memcpy(fFrame.data() + at, packet, size);
        fPackets.push_back(Groupsock::Datagram{at, size});
        return true;
    }
    bool ok = true;
    if (fGS != nullptr && fGS->destinationCount() > 0 && !fGS->output(packet, size)) ok = false;
    MutexHolder hold(&mutexsub);
    for (auto& s : fStreams) {
        if (!sendRTPorRTCPPacketOverTCP(packet, size, *s.output, s.channelId)) ok = false;
    }
    return ok;
}

void RTPInterface::addStreamSocket(const std::shared_ptr<TcpOutput>& output, unsigned char channelId) {
    MutexHolder hold(&mutexsub);
    // The same connection may appear on several channels, but a repeated pair would send it each
    // packet twice.
    for (const auto& s : fStreams) {
        if (s.output == output && s.channelId == channelId) return;
    }
    fStreams.push_back(tcpStreamRecord{output, channelId});
}

void RTPInterface::removeStreamSocket(int socketNum, unsigned char channelId) {
    MutexHolder hold(&mutexsub);
    // Dropping the record releases this list's reference only; a running sender thread keeps the
    // output alive through its own.
    fStreams.erase(std::remove_if(fStreams.begin(), fStreams.end(),
                                  [&](const tcpStreamRecord& s) {
                                      return s.output->socketNum() == socketNum &&
                                             (channelId == 0xFF || s.channelId == channelId);
                                  }),
                   fStreams.end());
}

size_t RTPInterface::streamCount() {
    MutexHolder hold(&mutexsub);
    return fStreams.size();
}

}  // namespace rtsppush
