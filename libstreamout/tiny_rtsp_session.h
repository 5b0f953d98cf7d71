// Per-connection state of one RTSP client: the stream it plays and, for each
// medium, the transport its RTP goes by (interleaved channel or UDP ports).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "asio_service.h"
#include "tiny_rtp_frame.h"

// A small blocking UDP sender.
class simple_udp {
public:
    simple_udp() = default;
    ~simple_udp() { clear(); }
    simple_udp(const simple_udp&) = delete;
    simple_udp& operator=(const simple_udp&) = delete;

    // Opens and binds a socket (host null: any address); the bound port is
    // written back, so port 0 gives the ephemeral port chosen.
    bool bind(const char* host, int& port);
    // One datagram to a host-order IPv4 address.
    bool send(const void* data, int length, unsigned address, int port);
    // Every packet of the frame, one datagram each, in as few system calls
    // as the system takes; the number of datagrams sent.
    size_t send_frame(const tiny_rtp_frame& frame, unsigned address, int port);
    void clear();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

class tiny_rtsp_session {
public:
    enum media_kind { media_video = 0, media_audio = 1 };
    typedef std::pair<int, int> pair_t;

    // has_video and has_audio: the media that the client was offered.
    tiny_rtsp_session(asio_service::asio_service* service, uint64_t connection_id,
                      bool has_video = true, bool has_audio = true);

    // Which medium a SETUP is for: the "trackID=N" of its URL (1 video, 2
    // audio) when there is one, else the described media in order, first the
    // ones not set up yet; -1 for a track that was not described.
    int media_for_setup(const std::string& url);

    // Each medium has one transport: a later SETUP of a medium replaces the
    // earlier one.
    void add_rtpid_rtcpid(const pair_t& channels, int media = -1);
    // The interleaved channel pairs, video first.
    void get_rtpid_rtcpid(std::list<pair_t>& out);
    // Sets the destination, records the ports and binds the medium's sender
    // to an ephemeral port, written to server_port (0 when the bind fails).
    // False, with nothing changed, when the destination is not IPv4 text.
    bool add_udp_port(const std::string& destination, const pair_t& ports, int& server_port,
                      int media = -1);
    void video_udp_send(void* packet, int length) { deliver(media_video, packet, length); }
    void audio_udp_send(void* packet, int length) { deliver(media_audio, packet, length); }
    // Sends one RTP packet of a medium by that medium's transport, if any.
    void deliver(int media, const void* packet, unsigned length);
    // The interleaved RTP channel of a medium set up over TCP; false for a
    // medium set up otherwise or not at all.
    bool tcp_channel(int media, int& channel);
    // Sends the frame's packets by the medium's UDP transport; false (and
    // nothing sent) when the medium is not set up over UDP.
    bool send_udp_frame(int media, const tiny_rtp_frame& frame);

    void set_srcid(int stream_id) { stream_ = stream_id; }
    int get_srcid() const { return stream_; }
    bool is_play(int stream_id) const { return stream_ == stream_id; }
    void set_video_ssrcid(int ssrc) { video_ssrc_ = ssrc; }
    int get_video_ssrcid() const { return video_ssrc_; }
    void set_audio_ssrcid(int ssrc) { audio_ssrc_ = ssrc; }
    int get_audio_ssrcid() const { return audio_ssrc_; }
    uint64_t get_netid() const { return connection_id_; }

private:
    struct transport {
        enum { none, tcp, udp } kind = none;
        int rtp = 0;   // channel or client port
        int rtcp = 0;
    };

    std::atomic<int> stream_{0};
    // Guards what SETUP writes and the pushing threads read (the transports,
    // the destination, the UDP senders). Order: mutex_, then the connection
    // table's lock and the connection's send lock (an interleaved packet is
    // queued under it through the service: tcp_session.h); a UDP packet is
    // sent under it. Nothing of the server (its audience or tables) is
    // taken under it; the server looks a session up and lets go of its own
    // locks before it calls in.
    std::mutex mutex_;
    asio_service::asio_service* service_;
    uint64_t connection_id_;
    simple_udp senders_[2];
    std::string destination_;
    unsigned destination_addr_ = 0;
    int video_ssrc_ = 0;
    int audio_ssrc_ = 0;
    bool has_video_;
    bool has_audio_;
    transport media_[2];
};
