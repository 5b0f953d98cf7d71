// Helpers of the real-peer tests: media fixtures cut into access units and
// frames, a pusher thread per stream driving the exported functions in real
// time, a small scripted RTSP client, an RTP packet parser and a runner for
// outside programs (ffprobe, ffmpeg, GStreamer).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace peertest {

typedef std::vector<unsigned char> bytes;

std::string data_dir();
bytes read_file(const std::string& path);
// Access units of an Annex-B file, cut before each delimiter unit (H.264
// type 9, H.265 type 35).
std::vector<bytes> access_units(const bytes& stream, bool hevc);
// ADTS frames by their length fields.
std::vector<bytes> adts_frames(const bytes& stream);
// Fixed-size chunks.
std::vector<bytes> chunks(const bytes& stream, size_t size);

struct stream_spec {
    const char* path;
    int video_type;  // 0 none, 1 H.264, 2 H.265
    int audio_type;  // 0 none, 1 AAC, 2 PCMA, 3 PCMU, 4 G.726
    bool audio_pushed = true;  // false: the stream has audio, none is pushed yet
    int aac_rate = 48000;      // AAC fixture: 48000 or 44100 Hz
};

// Opens the stream and pushes its fixture media in real time (video 25 fps;
// audio frames at their own rate) until stopped. Like an encoder, it keeps its
// GOP: a client that starts playing joins wherever the stream is.
class pusher {
public:
    explicit pusher(const stream_spec& spec);
    ~pusher();
    int id() const { return id_; }
    // Starts the audio of a stream opened with audio_pushed false.
    void start_audio();
    void stop();

private:
    void video_loop();
    void audio_loop();

    stream_spec spec_;
    int id_ = -1;
    std::vector<bytes> video_;
    std::vector<bytes> audio_;
    unsigned audio_ms_num_ = 0;  // frame duration = num / den ms
    unsigned audio_ms_den_ = 1;
    std::atomic<bool> run_{true};
    std::thread video_thread_, audio_thread_;
};

// Runs a shell command with a time limit; returns its exit status and
// collects stdout and stderr.
int run(const std::string& cmd, std::string& output, int timeout_s = 40);

// A scripted RTSP client over one TCP connection.
class rtsp_client {
public:
    explicit rtsp_client(int port);
    ~rtsp_client();
    int fd() const { return fd_; }
    void send_text(const std::string& text);
    // Reads one reply (header and Content-Length body); "" on time-out.
    std::string reply(int timeout_ms = 3000);
    // Sends a request and returns its reply.
    std::string request(const std::string& text, int timeout_ms = 3000);
    // What arrives within the time (nothing expected).
    std::string quiet(int timeout_ms = 500);
    bool closed_by_peer(int timeout_ms = 3000);
    // Bytes read past the last reply (interleaved data after PLAY).
    std::string take_pending() {
        std::string p;
        p.swap(pending_);
        return p;
    }

private:
    int fd_ = -1;
    std::string pending_;
};

// The value of a header line of a reply ("" when absent).
std::string header_value(const std::string& reply, const std::string& name);

struct rtp_packet {
    int channel;  // interleaved channel, or the UDP socket's index
    bool marker;
    int pt;
    uint16_t seq;
    uint32_t ts;
    uint32_t ssrc;
    bytes payload;
};

// Parses the RTP packets of an interleaved byte stream ('$' frames).
std::vector<rtp_packet> parse_interleaved(const std::string& stream);
bool parse_rtp(const unsigned char* p, size_t n, int channel, rtp_packet& out);
// Receives UDP datagrams on the sockets for the time given.
std::vector<rtp_packet> receive_udp(const std::vector<int>& fds, int ms);

// Checks of one RTP stream (one channel): no sequence gaps, and for video
// the marker on exactly the last packet of each timestamp. Empty when all
// is well, else a description of the first fault.
std::string check_sequence(const std::vector<rtp_packet>& packets);
std::string check_video_markers(const std::vector<rtp_packet>& packets, uint32_t ts_step);

}  // namespace peertest
