// Helpers of the push server's tests: the test media cut into access units
// and frames, a pusher thread that drives crtsps_pushvideo/pushaudio in real
// time, a scripted RTSP client over one TCP connection, RTP parsing, a
// runner for outside programs and the capture of the server's log lines.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rtsppush {
class BasicTaskScheduler;
class BasicUsageEnvironment;
class RTSPServer;
class ServerMediaSession;
class OnDemandServerMediaSubsession;
}  // namespace rtsppush

namespace rptest {

typedef std::vector<unsigned char> bytes;

std::string mediaDir();
bytes readFile(const std::string& path);
// Access units of an Annex-B stream, cut before each delimiter NAL unit
// (H.264 9, H.265 35), every start code made four bytes long.
std::vector<bytes> accessUnits(const bytes& stream, bool hevc);
// The NAL units of an access unit (without start codes).
std::vector<bytes> nalUnits(const bytes& au);
// The type in a NAL unit header's (or RTP payload header's) first byte.
int nalType(unsigned char header, bool hevc);
std::vector<bytes> adtsFrames(const bytes& stream);
std::vector<bytes> chunks(const bytes& stream, size_t size);
// An access unit from NAL units, each behind 00 00 00 01.
bytes annexB(const std::vector<bytes>& nals);

// Clients playing the video track of the slot (0 for a free slot).
unsigned playingClients(int slot);

// Pushes the media of a stream slot in real time until stopped: video at
// 25 fps, audio frames at their own rate, each with the wall-clock
// milliseconds of its push as the callers stamp them. The video keeps its
// GOP (an IDR every second) whoever joins, as an encoder does.
class Pusher {
public:
    // video: 0 none, 1 H.264, 2 H.265; audio: 0 none, 1 AAC (the ADTS file
    // of the media directory named, at the rate of its header), 2 A-law.
    // audioNow false: the audio waits for startAudio (an encoder whose audio
    // starts after its video).
    Pusher(int slot, int video, int audio, const std::string& aacFile = "audio.aac", bool audioNow = true);
    // Given access units and AAC (ADTS) frames.
    Pusher(int slot, std::vector<bytes> video, std::vector<bytes> aac);
    ~Pusher();
    // Starts the audio now, on the schedule of the stream (its frames from
    // the one due now on).
    void startAudio();
    void stop();
    const std::vector<bytes>& videoUnits() const { return video_; }
    const std::vector<bytes>& audioFrames() const { return audio_; }
    int failures() const { return failures_; }
    // The presentation time of the n-th video / audio frame pushed (from 0):
    // the wall-clock ms at the start plus its place in the schedule.
    uint64_t videoPts(uint64_t n) const { return wall0_ + 40 * n; }
    uint64_t audioPts(uint64_t n) const { return wall0_ + n * audioNum_ / audioDen_; }
    // Video frames pushed so far.
    uint64_t videoPushed() const { return videoPushed_; }

private:
    void begin(bool audioNow = true);
    void videoLoop();
    void audioLoop();
    int slot_;
    std::vector<bytes> video_, audio_;
    unsigned audioNum_ = 20, audioDen_ = 1;  // ms per audio frame = num / den
    std::chrono::steady_clock::time_point t0_;
    uint64_t wall0_ = 0;
    std::atomic<bool> run_{true};
    std::atomic<int> failures_{0};
    std::atomic<uint64_t> videoPushed_{0};
    uint64_t audioFirst_ = 0;
    std::thread videoThread_, audioThread_;
};

// Runs a shell command with a time limit; the exit status (-1 on a
// signal); stdout and stderr collected.
int run(const std::string& cmd, std::string& output, int timeoutSeconds = 30);

// A TCP client of 127.0.0.1:port.
int tcpConnect(int port);

class RtspClient {
public:
    explicit RtspClient(int port, int rcvbuf = 0);
    ~RtspClient();
    int fd() const { return fd_; }
    bool connected() const { return fd_ >= 0; }
    void send(const std::string& text);
    // One reply (headers and the body of its Content-Length), interleaved
    // packets before it kept aside; "" on time-out.
    std::string reply(int timeoutMs = 3000);
    std::string request(const std::string& text, int timeoutMs = 3000) {
        send(text);
        return reply(timeoutMs);
    }
    // Reads for the time given; everything that came (packets included).
    std::string drain(int ms);
    // Interleaved bytes seen while waiting for replies.
    std::string takeInterleaved();
    bool peerClosed(int timeoutMs);

private:
    bool fill(int timeoutMs);
    int fd_ = -1;
    std::string buf_;
    std::string interleaved_;
};

std::string headerValue(const std::string& reply, const std::string& name);
// "RTSP/1.0 200 OK" etc.
std::string statusLine(const std::string& reply);

struct RtpPacket {
    int channel = -1;
    bool marker = false;
    int pt = 0;
    uint16_t seq = 0;
    uint32_t ts = 0;
    uint32_t ssrc = 0;
    bytes payload;
};
// False for anything but RTP (RTCP packets included).
bool parseRtp(const unsigned char* p, size_t n, RtpPacket& out);
// The RTP packets of the '$' frames of an interleaved byte stream; *rest gets what is not a
// whole frame at the end, *garbage is set when a non-frame byte is met.
std::vector<RtpPacket> parseInterleaved(const std::string& stream, std::string* rest = nullptr,
                                        bool* garbage = nullptr);
// A UDP socket on 127.0.0.1 with the even port of a free pair.
int udpPair(int& rtpFd, int& rtcpFd);
std::vector<RtpPacket> receiveUdp(int fd, int ms);

// Access units back from H.264/H.265 RTP packets (single NAL units and
// fragmentation units), each NAL unit behind 00 00 00 01.
std::vector<bytes> depacketize(const std::vector<RtpPacket>& packets, bool hevc);

// The standard output of the process, captured while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string text();
    // Whether the text shows up within timeoutMs, a bound that grows with
    // the machine (slow_machine.h).
    bool waitFor(const std::string& needle, int timeoutMs);

private:
    int saved_ = -1;
    int pipe_[2] = {-1, -1};
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable seen_;
    std::string text_;
    unsigned marks_sent_ = 0, marks_seen_ = 0;
};

// Threads of this process.
int threadCount();
// Waits until the count is at most n.
bool waitThreads(int n, int timeoutMs);

// A server of the framework on its own event loop with short time-outs,
// and one H.264 stream "cam" pushed by hand.
class FrameworkServer {
public:
    FrameworkServer(unsigned reclaimSeconds, unsigned idleSeconds = 30, int port = 5600);
    ~FrameworkServer();
    FrameworkServer(const FrameworkServer&) = delete;
    FrameworkServer& operator=(const FrameworkServer&) = delete;
    bool listening() const { return server_ != nullptr; }
    void push(bytes& au, unsigned pts);
    // DESCRIBE, answered once a pushed key frame brought the parameter sets.
    std::string describe(RtspClient& c, const std::string& url, bytes& key);

private:
    rtsppush::BasicTaskScheduler* scheduler_;
    rtsppush::BasicUsageEnvironment* env_;
    rtsppush::RTSPServer* server_;
    rtsppush::ServerMediaSession* session_ = nullptr;
    rtsppush::OnDemandServerMediaSubsession* video_ = nullptr;
    volatile unsigned char stop_ = 0;
    std::thread loop_;
};

// A full request with CSeq.
std::string req(const std::string& method, const std::string& url, int cseq, const std::string& extra = "");

}  // namespace rptest
