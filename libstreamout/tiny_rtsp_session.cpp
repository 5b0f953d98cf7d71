/*
 * Settles how each medium's RTP reaches one client and then sends it that way. Setup first picks
 * the medium, then records either an interleaved channel pair or a pair of client ports with a
 * bound UDP socket. Packets pushed later, singly or as a frame, look up that record and go through
 * the service's TCP connection or the medium's own socket. Records, destination and sockets are
 * used under one mutex, so a push sees the old transport or the new one, not a mixture.
 */
#include "tiny_rtsp_session.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "tiny_util.h"

// Clearing first lets a sender be bound again without leaking its old socket. Every failure leaves
// fd_ negative, so later sends refuse at once.
bool simple_udp::bind(const char* host, int& port) {
    clear();
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (host) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
            clear();
            return false;
        }
        // The AF_INET hint is what makes this cast valid. The address is copied out before the
        // list that holds it is freed.
        sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        clear();
        return false;
    }
    // With port 0 the system picks the port during the bind, so it has to be read back from the
    // socket.
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    int size = 1048576;
    // The results are ignored on purpose of function: the system may grant less than 1 MiB, and
    // the socket still works with smaller buffers.
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return true;
}

// length must not be negative, since the cast to size_t would turn it into a huge count. A
// zero-length datagram reports false, as sendto then returns 0.
bool simple_udp::send(const void* data, int length, unsigned address, int port) {
    if (fd_ < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(address);
    return sendto(fd_, data, static_cast<size_t>(length), 0,
                  reinterpret_cast<sockaddr*>(&to), sizeof to) > 0;
}

size_t simple_udp::send_frame(const tiny_rtp_frame& frame, unsigned address, int port) {
    if (fd_ < 0) return 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(address);
    // A frame of 150 packets goes out in calls of 64, 64 and 22 when the system takes each batch
    // whole.
    const size_t batch = 64;
    mmsghdr msgs[batch];
    iovec iov[batch];
    size_t sent = 0;
    while (sent < frame.count()) {
        size_t n = frame.count() - sent < batch ? frame.count() - sent : batch;
        for (size_t i = 0; i < n; ++i) {
            iov[i].iov_base = const_cast<unsigned char*>(frame.packet(sent + i));
            iov[i].iov_len = frame.length(sent + i);
            msgs[i] = mmsghdr{};
            // All messages share one destination. The headers only point at to and iov, so both
            // must outlive the sendmmsg call.
            msgs[i].msg_hdr.msg_name = &to;
            msgs[i].msg_hdr.msg_namelen = sizeof to;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        // The call may take fewer than n messages, counted from the front, so the next round
        // starts at the first one not taken. Moving on by at least one keeps a failing socket from
        // looping forever.
        int r = sendmmsg(fd_, msgs, static_cast<unsigned>(n), 0);
        // A datagram refused is lost, as a single send would lose it.
        sent += r > 0 ? static_cast<size_t>(r) : 1;
    }
    return sent;
}

void simple_udp::clear() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

tiny_rtsp_session::tiny_rtsp_session(asio_service::asio_service* service, uint64_t connection_id,
                                     bool has_video, bool has_audio)
    : service_(service), connection_id_(connection_id), has_video_(has_video), has_audio_(has_audio) {}

int tiny_rtsp_session::media_for_setup(const std::string& url) {
    size_t t = url.rfind("trackID=");
    if (t != std::string::npos) {
        // The 8 skips the characters of "trackID=". atoi stops at the first non-digit, so
        // "trackID=2/x" gives 2; a number other than 1 or 2 falls through to the search below.
        int n = std::atoi(url.c_str() + t + 8);
        if (n == 1) return has_video_ ? media_video : -1;
        if (n == 2) return has_audio_ ? media_audio : -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    int order[2];
    int count = 0;
    if (has_video_) order[count++] = media_video;
    if (has_audio_) order[count++] = media_audio;
    if (count == 0) return media_video;
    for (int i = 0; i < count; ++i)
        if (media_[order[i]].kind == transport::none) return order[i];
    // With everything set up already, the last described medium is chosen and its transport will
    // be replaced.
    return order[count - 1];
}

void tiny_rtsp_session::add_rtpid_rtcpid(const pair_t& channels, int media) {
    // This must come before the lock: media_for_setup takes the same non-recursive mutex. An empty
    // URL names no track, so the result is not -1 and can index media_.
    if (media < 0) media = media_for_setup("");
    std::lock_guard<std::mutex> lock(mutex_);
    media_[media].kind = transport::tcp;
    media_[media].rtp = channels.first;
    media_[media].rtcp = channels.second;
}

void tiny_rtsp_session::get_rtpid_rtcpid(std::list<pair_t>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    out.clear();
    for (const transport& t : media_)
        if (t.kind == transport::tcp) out.push_back(std::make_pair(t.rtp, t.rtcp));
}

bool tiny_rtsp_session::add_udp_port(const std::string& destination, const pair_t& ports,
                                     int& server_port, int media) {
    if (media < 0) media = media_for_setup("");
    server_port = 0;
    unsigned address = 0;
    // Datagrams go only to an address that was read whole.
    if (!ip_text_to_uint(destination.c_str(), address)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    destination_ = destination;
    // Both media share one destination, so a later UDP setup with another address also redirects
    // the medium set up earlier.
    destination_addr_ = address;
    media_[media].kind = transport::udp;
    media_[media].rtp = ports.first;
    media_[media].rtcp = ports.second;
    int port = 0;
    // Binding closes the medium's earlier socket; the lock keeps a push from using the descriptor
    // meanwhile. If it fails, the medium stays marked as UDP but its sends are refused.
    bool ok = senders_[media].bind("0.0.0.0", port);
    server_port = ok ? port : 0;
    return ok;
}

void tiny_rtsp_session::deliver(int media, const void* packet, unsigned length) {
    std::lock_guard<std::mutex> lock(mutex_);
    const transport& t = media_[media];
    if (t.kind == transport::tcp) {
        // RTSP interleaved framing: a "$" byte, the channel, then the length in 16 bits, high byte
        // first. A length of 1400 (0x0578) is written as 05 78; the length must fit in 16 bits.
        unsigned char head[4] = {0x24, static_cast<unsigned char>(t.rtp),
                                 static_cast<unsigned char>(length >> 8),
                                 static_cast<unsigned char>(length)};
        service_->tcp_post_send(connection_id_, head, 4, packet, length, nullptr, 0, nullptr, 0);
    } else if (t.kind == transport::udp) {
        senders_[media].send(packet, static_cast<int>(length), destination_addr_, t.rtp);
    }
}

// The channel is a snapshot: once the lock is released, a new setup may replace it. On false,
// channel is left untouched.
bool tiny_rtsp_session::tcp_channel(int media, int& channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (media_[media].kind != transport::tcp) return false;
    channel = media_[media].rtp;
    return true;
}

bool tiny_rtsp_session::send_udp_frame(int media, const tiny_rtp_frame& frame) {
    // Held for the whole frame, so a concurrent setup waits and cannot swap the socket between two
    // batches.
    std::lock_guard<std::mutex> lock(mutex_);
    const transport& t = media_[media];
    if (t.kind != transport::udp) return false;
    senders_[media].send_frame(frame, destination_addr_, t.rtp);
    return true;
}
