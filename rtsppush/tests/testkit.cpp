/*
 * Test helpers that feed the push server from media files, speak RTSP and RTP to it over plain
 * sockets, and read back what it prints. The files are cut into access units and audio frames,
 * which the pusher threads hand to the server in real time, both tracks counted from one start. On
 * the other side the client separates replies from interleaved packets, and the RTP functions turn
 * packets back into start-code units that can be compared with the pushed ones. A second kind of
 * server runs the RTSP classes directly on its own event loop thread; its pushes go through shared
 * globals and need the library's mutex.
 */
#include "testkit.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "LiveSubsessions.h"
#include "RTSPServer.h"
#include "ServerMediaSession.h"
#include "UsageEnvironment.h"
#include "crtsps.h"
#include "crtsps_internal.h"
#include "h26x.h"
#include "push_common.h"
#include "slow_machine.h"
#include "slow_machine.h"

namespace rptest {

namespace {
// Zero or negative once the deadline has passed. Callers must test for that before they hand the
// value to poll(), which takes a negative timeout as "wait for ever".
int msLeft(std::chrono::steady_clock::time_point deadline) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
}
std::chrono::steady_clock::time_point after(int ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}
}  // namespace

std::string mediaDir() { return RTSPPUSH_TEST_MEDIA; }

int nalType(unsigned char header, bool hevc) {
    return h26x::NalType(hevc ? h26x::Codec::kH265 : h26x::Codec::kH264, header);
}

// A file that cannot be opened gives an empty result, not an error, so a missing medium shows up
// as a track without frames.
bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<bytes> nalUnits(const bytes& s) {
    std::vector<bytes> out;
    h26x::ForEachNal(s.data(), s.size(), [&out](const h26x::Nal& nal) {
        size_t size = nal.size;
        // Zeros ahead of the next start code are padding or part of that code, not of this NAL
        // unit: one that reads 65 88 80 00 is kept as 65 88 80. The last unit has no code after it
        // and stays as it is.
        if (!nal.last)
            while (size > 0 && nal.data[size - 1] == 0) --size;  // trailing zeros
        out.emplace_back(nal.data, nal.data + size);
        return true;
    });
    return out;
}

// Writes four-byte start codes whatever the source had, the same form depacketize() builds, so
// that pushed and received units compare equal byte for byte.
bytes annexB(const std::vector<bytes>& nals) {
    bytes out;
    for (const auto& n : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// Cuts the stream at its access unit delimiters (type 35 in H.265, 9 in H.264), each of which
// opens a new unit. A stream without delimiters comes back as one single unit, and NAL units ahead
// of the first delimiter form a unit of their own.
std::vector<bytes> accessUnits(const bytes& stream, bool hevc) {
    std::vector<bytes> out;
    std::vector<bytes> current;
    for (auto& n : nalUnits(stream)) {
        int type = nalType(n[0], hevc);
        if (type == (hevc ? 35 : 9) && !current.empty()) {
            out.push_back(annexB(current));
            current.clear();
        }
        current.push_back(n);
    }
    if (!current.empty()) out.push_back(annexB(current));
    return out;
}

std::vector<bytes> adtsFrames(const bytes& s) {
    std::vector<bytes> out;
    size_t i = 0;
    while (i + 7 <= s.size() && s[i] == 0xFF) {
        // The 13-bit frame length, header included, lies across three bytes: 00, 2E, 60 in bytes 3
        // to 5 give 0 + 46 * 8 + 3 = 371.
        size_t len = ((s[i + 3] & 3u) << 11) | (s[i + 4] << 3) | (s[i + 5] >> 5);
        // A length below the 7 header bytes would stall or misplace the walk, and a frame cut off
        // by the end of the data is not returned.
        if (len < 7 || i + len > s.size()) break;
        out.emplace_back(s.begin() + i, s.begin() + i + len);
        i += len;
    }
    return out;
}

// A remainder shorter than size is dropped. The 160 bytes used for A-law are 20 ms at 8000 Hz. A
// size of 0 would never end.
std::vector<bytes> chunks(const bytes& s, size_t size) {
    std::vector<bytes> out;
    for (size_t i = 0; i + size <= s.size(); i += size) out.emplace_back(s.begin() + i, s.begin() + i + size);
    return out;
}

// ---------------------------------------------------------------- Pusher

namespace {
// ms per AAC frame = 1024000 / the rate of the ADTS header (0: not ADTS).
unsigned adtsRate(const std::vector<bytes>& frames) {
    static const unsigned kRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                        16000, 12000, 11025, 8000,  7350,  0,     0,     0};
    // The rate index is bits 2 to 5 of the third header byte: 0x50 gives index 4, 44100 Hz. The
    // first frame speaks for the whole list.
    return frames.empty() || frames[0].size() < 7 ? 0 : kRates[(frames[0][2] >> 2) & 0x0F];
}
}  // namespace

Pusher::Pusher(int slot, int video, int audio, const std::string& aacFile, bool audioNow) : slot_(slot) {
    std::string dir = mediaDir() + "/";
    if (video == 1) video_ = accessUnits(readFile(dir + "video.h264"), false);
    if (video == 2) video_ = accessUnits(readFile(dir + "video.h265"), true);
    if (audio == 1) {
        audio_ = adtsFrames(readFile(dir + aacFile));
        audioNum_ = 1024000;
        audioDen_ = adtsRate(audio_);
        // Without a rate there is no frame period to pace by; with the list empty, neither begin()
        // nor startAudio() starts an audio thread.
        if (audioDen_ == 0) audio_.clear();
    }
    if (audio == 2) audio_ = chunks(readFile(dir + "audio.alaw"), 160);
    // Comes last: the threads it starts read the frame lists and the rate straight away.
    begin(audioNow);
}

Pusher::Pusher(int slot, std::vector<bytes> video, std::vector<bytes> aac)
    : slot_(slot), video_(std::move(video)), audio_(std::move(aac)) {
    audioNum_ = 1024000;
    audioDen_ = adtsRate(audio_);
    if (audioDen_ == 0) audio_.clear();
    begin();
}

void Pusher::begin(bool audioNow) {
    // One start for both tracks: wall-clock milliseconds, as the encoder
    // threads push them.
    t0_ = std::chrono::steady_clock::now();
    // The timestamps count from the wall clock, while the sleeping goes by the steady clock in
    // t0_, so a clock set during a test does not change the pace.
    wall0_ = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    if (!video_.empty()) videoThread_ = std::thread(&Pusher::videoLoop, this);
    if (!audio_.empty() && audioNow) audioThread_ = std::thread(&Pusher::audioLoop, this);
}

// Starts a track that was held back at construction; does nothing if there is no audio or its
// thread was already started.
void Pusher::startAudio() {
    if (audio_.empty() || audioThread_.joinable()) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0_);
    // Joins the running timeline at the frame due now instead of at frame 0, which keeps audio in
    // step with the video: 2000 ms after the start at 48000 Hz it is 2000 * 48000 / 1024000 =
    // frame 93. Must be set before the thread starts, which reads it once.
    audioFirst_ = static_cast<uint64_t>(ms.count()) * audioDen_ / audioNum_;
    audioThread_ = std::thread(&Pusher::audioLoop, this);
}

Pusher::~Pusher() { stop(); }

// Each loop looks at run_ once per frame, so the join can take one frame period and one push. A
// second call finds nothing to join, which lets the destructor follow an explicit stop.
void Pusher::stop() {
    run_ = false;
    if (videoThread_.joinable()) videoThread_.join();
    if (audioThread_.joinable()) audioThread_.join();
}

unsigned playingClients(int slot) {
    using namespace rtsppush;
    if (slot < 0 || slot >= MAXSTREAMNUM) return 0;
    // The session table belongs to the server's threads as well; the lock has to cover the lookup
    // and the use of the session.
    MutexHolder hold(&mutex);
    ServerMediaSession* s = pServerMediaSession[slot];
    // Asks the first subsession alone, so that a client playing video and audio is not counted
    // twice.
    return s != nullptr && s->numSubsessions() > 0 ? s->subsessions()[0]->playingDestinations() : 0;
}

void Pusher::videoLoop() {
    for (uint64_t n = 0; run_; ++n) {
        // Sleeps until an absolute time, so the delay of one push does not add up over the run; a
        // loop that fell behind pushes without sleeping until it has caught up.
        std::this_thread::sleep_until(t0_ + std::chrono::milliseconds(videoPts(n) - wall0_));
        bytes& au = video_[n % video_.size()];
        // The media repeats in a cycle while the timestamps go on rising. The cast keeps the low
        // 32 bits of the epoch milliseconds, which wrap about every 49.7 days.
        if (crtsps_pushvideo(slot_, au.data(), static_cast<int>(au.size()), true, static_cast<unsigned>(videoPts(n)),
                             false) != 0)
            ++failures_;
        // Counts failed pushes too; failures_ tells how many of them there were.
        ++videoPushed_;
    }
}

void Pusher::audioLoop() {
    // Frame numbers go on from audioFirst_, so a late start also begins in the middle of the media
    // cycle, as if the track had run from the beginning.
    for (uint64_t n = audioFirst_; run_; ++n) {
        std::this_thread::sleep_until(t0_ + std::chrono::milliseconds(audioPts(n) - wall0_));
        bytes& f = audio_[n % audio_.size()];
        if (crtsps_pushaudio(slot_, f.data(), static_cast<int>(f.size()), static_cast<unsigned>(audioPts(n))) != 0)
            ++failures_;
    }
}

// ------------------------------------------------------------------- run

int run(const std::string& cmd, std::string& output, int timeoutSeconds) {
    // The command is ended after timeoutSeconds and killed 3 seconds later if it is still there;
    // timeout then normally reports status 124. The string goes through the shell, so special
    // characters need quoting, and in a pipeline the limit would cover the first command only.
    // Error output is merged in, as the tests search both.
    std::string full = "timeout -k 3 " + std::to_string(timeoutSeconds) + " " + cmd + " 2>&1";
    FILE* p = popen(full.c_str(), "r");
    if (p == nullptr) return -1;
    output.clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    int status = pclose(p);
    // A shell that was ended by a signal has no exit status and gives -1, the same as a failed
    // popen().
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Connects to this machine and returns the descriptor, which the caller must close, or -1.
int tcpConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// ------------------------------------------------------------- RtspClient

RtspClient::RtspClient(int port, int rcvbuf) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect(), because the TCP window scale is agreed on in the handshake. With a
    // small buffer a client that does not read holds up its sender early.
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd_);
        // With -1 the other methods stay harmless: send() does nothing, reply() returns an empty
        // string and peerClosed() returns false when its time is up.
        fd_ = -1;
    }
}

RtspClient::~RtspClient() {
    if (fd_ >= 0) close(fd_);
}

void RtspClient::send(const std::string& text) {
    size_t off = 0;
    while (fd_ >= 0 && off < text.size()) {
        // The kernel may take part of the text, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error; the default SIGPIPE would end the whole test process.
        ssize_t n = ::send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

// Appends whatever one recv() gives, which may be part of a message or several. False means
// timeout, error or end of connection alike.
bool RtspClient::fill(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buf_.append(buf, static_cast<size_t>(n));
    return true;
}

// Returns the next complete reply, body included, or an empty string on timeout or when the
// connection ends. Bytes of an unfinished reply stay in buf_ for the next call.
std::string RtspClient::reply(int timeoutMs) {
    auto deadline = after(timeoutMs);
    for (;;) {
        // Interleaved packets ahead of the reply are set aside.
        while (buf_.size() >= 4 && buf_[0] == '$') {
            // A packet is '$', a channel byte, a big-endian length and the data: 05 14 means 1300
            // bytes, 1304 with the prefix.
            size_t len = 4 + ((static_cast<unsigned char>(buf_[2]) << 8) | static_cast<unsigned char>(buf_[3]));
            // The rest of the packet is still on its way; nothing behind it can be read before it
            // is whole.
            if (buf_.size() < len) break;
            interleaved_.append(buf_, 0, len);
            buf_.erase(0, len);
        }
        if (!buf_.empty() && buf_[0] != '$') {
            size_t end = buf_.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::string head = buf_.substr(0, end + 4);
                std::string cl = headerValue(head, "Content-Length");
                // The header ends after the empty line; a reply without Content-Length has no
                // body.
                size_t total = end + 4 + (cl.empty() ? 0 : std::stoul(cl));
                if (buf_.size() >= total) {
                    std::string r = buf_.substr(0, total);
                    buf_.erase(0, total);
                    return r;
                }
            }
        }
        int left = msLeft(deadline);
        if (left <= 0 || !fill(left)) return "";
    }
}

// Collects for the full time unless the connection ends first. The packets reply() set aside come
// first, then the unread bytes, which is the order of arrival when no packet was left behind; the
// end may hold a partial packet. The result suits parseInterleaved().
std::string RtspClient::drain(int ms) {
    auto deadline = after(ms);
    int left;
    while ((left = msLeft(deadline)) > 0 && fill(left)) {
    }
    std::string out = interleaved_ + buf_;
    interleaved_.clear();
    buf_.clear();
    return out;
}

std::string RtspClient::takeInterleaved() {
    std::string out;
    out.swap(interleaved_);
    return out;
}

// Reads and throws away what still arrives, so its data is lost to reply() and drain(). A reset
// counts as closed just like an orderly end.
bool RtspClient::peerClosed(int timeoutMs) {
    auto deadline = after(timeoutMs);
    for (;;) {
        int left = msLeft(deadline);
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return false;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
}

std::string headerValue(const std::string& reply, const std::string& name) {
    // The leading line break keeps the name from matching inside another header. The match is
    // case-sensitive and wants exactly one colon and space.
    std::string key = "\r\n" + name + ": ";
    size_t p = reply.find(key);
    if (p == std::string::npos) return "";
    p += key.size();
    return reply.substr(p, reply.find("\r\n", p) - p);
}

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// -------------------------------------------------------------------- RTP

bool parseRtp(const unsigned char* p, size_t n, RtpPacket& out) {
    // Takes version 2 with the fixed 12-byte header; a CSRC list or header extension would be left
    // at the front of the payload.
    if (n < 12 || (p[0] & 0xC0) != 0x80) return false;
    // RTCP types 200 to 204 sit in the byte that holds marker and payload type, so RTP with the
    // marker set and payload type 72 to 76 is turned away as well.
    if (p[1] >= 200 && p[1] <= 204) return false;  // RTCP
    out.marker = (p[1] & 0x80) != 0;
    out.pt = p[1] & 0x7F;
    out.seq = static_cast<uint16_t>((p[2] << 8) | p[3]);
    out.ts = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
    out.ssrc = (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11];
    out.payload.assign(p + 12, p + n);
    return true;
}

// Walks the '$' packets and returns the RTP ones; RTCP is passed over. A partial packet at the end
// is no garbage: it goes to rest, to be put ahead of the next data. Any other byte where a packet
// should begin sets garbage and stops the walk, with rest starting at that byte.
std::vector<RtpPacket> parseInterleaved(const std::string& s, std::string* rest, bool* garbage) {
    std::vector<RtpPacket> out;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(s.data());
    size_t i = 0;
    if (garbage) *garbage = false;
    while (i + 4 <= s.size()) {
        if (b[i] != '$') {
            if (garbage) *garbage = true;
            break;
        }
        size_t len = (b[i + 2] << 8) | b[i + 3];
        if (i + 4 + len > s.size()) break;
        RtpPacket p;
        p.channel = b[i + 1];
        if (parseRtp(b + i + 4, len, p)) out.push_back(p);
        i += 4 + len;
    }
    if (rest) *rest = s.substr(i);
    return out;
}

// Finds two free neighbouring ports, the even one for RTP and the next for RTCP, and returns the
// even one, or -1 if all 500 pairs are taken. The caller closes both descriptors.
int udpPair(int& rtpFd, int& rtcpFd) {
    for (int port = 40000; port < 41000; port += 2) {
        int a = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int b = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in x{};
        x.sin_family = AF_INET;
        x.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        x.sin_port = htons(static_cast<uint16_t>(port));
        sockaddr_in y = x;
        y.sin_port = htons(static_cast<uint16_t>(port + 1));
        if (bind(a, reinterpret_cast<sockaddr*>(&x), sizeof x) == 0 &&
            bind(b, reinterpret_cast<sockaddr*>(&y), sizeof y) == 0) {
            // Asks for 4 MiB, so that a burst waits in the socket until the test reads it; the
            // system may grant less.
            int size = 4 << 20;
            setsockopt(a, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            rtpFd = a;
            rtcpFd = b;
            return port;
        }
        close(a);
        close(b);
    }
    return -1;
}

// Listens for the whole time, even when packets have already come, and leaves out what parseRtp()
// refuses.
std::vector<RtpPacket> receiveUdp(int fd, int ms) {
    std::vector<RtpPacket> out;
    auto deadline = after(ms);
    int left;
    while ((left = msLeft(deadline)) > 0) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        unsigned char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        RtpPacket r;
        if (n > 0 && parseRtp(buf, static_cast<size_t>(n), r)) out.push_back(r);
    }
    return out;
}

// Joins payloads into access units with start codes, one per marker bit. Packets must be complete
// and in order, as sequence numbers are not looked at. What follows the last marker is dropped as
// unfinished.
std::vector<bytes> depacketize(const std::vector<RtpPacket>& packets, bool hevc) {
    std::vector<bytes> out;
    bytes unit;
    for (const auto& p : packets) {
        const bytes& d = p.payload;
        if (d.size() < 2) continue;
        int type = nalType(d[0], hevc);
        if (type == (hevc ? 49 : 28)) {
            // Bytes ahead of the fragment's data: the payload header, two bytes in H.265 and one
            // in H.264, plus the fragment header.
            size_t h = hevc ? 3 : 2;
            unsigned char fu = d[h - 1];
            // Only the first fragment carries the start bit; the NAL header, which is not sent as
            // such, is rebuilt there once.
            if (fu & 0x80) {
                unit.insert(unit.end(), {0, 0, 0, 1});
                if (hevc) {
                    const int fuType = h26x::FuType(h26x::Codec::kH265, fu);
                    // The type sits in bits 1 to 6, the outer bits are kept: 0x62 with fragment
                    // type 19 becomes 0x26.
                    unit.push_back(static_cast<unsigned char>((d[0] & 0x81) | (fuType << 1)));
                    unit.push_back(d[1]);
                } else {
                    // Keeps the top three bits and puts the real type in: 0x7C with type 5 becomes
                    // 0x65.
                    unit.push_back(static_cast<unsigned char>((d[0] & 0xE0) | h26x::FuType(h26x::Codec::kH264, fu)));
                }
            }
            unit.insert(unit.end(), d.begin() + h, d.end());
        } else {
            unit.insert(unit.end(), {0, 0, 0, 1});
            unit.insert(unit.end(), d.begin(), d.end());
        }
        if (p.marker) {
            out.push_back(unit);
            unit.clear();
        }
    }
    return out;
}

// ------------------------------------------------------------- LogCapture

namespace {
// Written after the output so far: once the reader has it, it has all that
// came before (one pipe, in order). It never reaches the log's text.
const std::string kLogMark = "\x01log-capture-mark\x01";
}  // namespace

LogCapture::LogCapture() {
    // Text still in the stdio buffer was printed before the capture and must go to the old output.
    std::fflush(stdout);
    if (pipe(pipe_) != 0) return;
    saved_ = dup(1);
    dup2(pipe_[1], 1);
    // Descriptor 1 has to be the last write end in this process, or the reader would never see the
    // end of the pipe when the destructor puts the old output back.
    close(pipe_[1]);
    pipe_[1] = -1;
    reader_ = std::thread([this] {
        char buf[4096];
        ssize_t n;
        std::string pending;  // may end in the start of a mark
        while ((n = read(pipe_[0], buf, sizeof buf)) > 0) {
            pending.append(buf, static_cast<size_t>(n));
            std::string out;
            unsigned marks = 0;
            for (size_t at; (at = pending.find(kLogMark)) != std::string::npos; ++marks) {
                out += pending.substr(0, at);
                pending.erase(0, at + kLogMark.size());
            }
            // A mark can be split between two reads. Text from the last mark byte on is held back
            // until more arrives, so half a mark never gets into the log.
            const size_t partial = pending.rfind('\x01');
            const size_t keep = partial == std::string::npos ? pending.size() : partial;
            out += pending.substr(0, keep);
            pending.erase(0, keep);
            {
                std::lock_guard<std::mutex> hold(lock_);
                text_ += out;
                // Counted under the same lock as the text is added, so whoever sees the mark also
                // sees the text ahead of it.
                marks_seen_ += marks;
            }
            seen_.notify_all();
            // Passes the output on to the real stdout, without the marks.
            ssize_t w = write(saved_, out.data(), out.size());
            (void)w;
        }
    });
}

LogCapture::~LogCapture() {
    std::fflush(stdout);
    if (saved_ >= 0) dup2(saved_, 1);  // closes the pipe's write end: the reader ends
    // The reader uses saved_ and the pipe's read end, so both are closed after it has ended.
    if (reader_.joinable()) reader_.join();
    if (saved_ >= 0) close(saved_);
    if (pipe_[0] >= 0) close(pipe_[0]);
}

// Flushes, sends a mark through the pipe and waits until the reader has counted it; by then all
// earlier output is in text_. If the wait runs out, it returns what has come so far.
std::string LogCapture::text() {
    std::fflush(stdout);
    std::unique_lock<std::mutex> hold(lock_);
    const unsigned mark = ++marks_sent_;
    // Writing with the lock held could block for good: on a full pipe the write waits for the
    // reader, and the reader waits for the lock.
    hold.unlock();
    ssize_t w = write(1, kLogMark.data(), kLogMark.size());
    (void)w;
    hold.lock();
    seen_.wait_for(hold, std::chrono::milliseconds(nodetest::Scaled(5000)), [&] { return marks_seen_ >= mark; });
    return text_;
}

bool LogCapture::waitFor(const std::string& needle, int timeoutMs) {
    // Polled, not spun: the line comes from threads of this process, which a
    // busy waiter would keep from running on a loaded machine.
    return nodetest::WaitFor([&] { return text().find(needle) != std::string::npos; }, timeoutMs);
}

// Counts the entries of /proc/self/task, one for each thread of the process, the caller's
// included; -1 if it cannot be opened.
int threadCount() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}

// Fewer than n threads is fine too. As threads of the whole process count, others started
// meanwhile can keep it from succeeding.
bool waitThreads(int n, int timeoutMs) {
    auto deadline = after(timeoutMs);
    while (threadCount() > n) {
        if (msLeft(deadline) <= 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

FrameworkServer::FrameworkServer(unsigned reclaimSeconds, unsigned idleSeconds, int port) {
    scheduler_ = rtsppush::BasicTaskScheduler::createNew();
    env_ = rtsppush::BasicUsageEnvironment::createNew(*scheduler_);
    server_ = rtsppush::RTSPServer::createNew(*env_, static_cast<uint16_t>(port), nullptr, reclaimSeconds,
                                              idleSeconds);
    // If the server could not be created, video_ stays unset and push() does nothing; the loop
    // still runs, so the destructor can join it either way.
    if (server_ != nullptr) {
        session_ = rtsppush::ServerMediaSession::createNew(*env_, server_, "cam", "cam", "RTSPServer");
        video_ = rtsppush::H264VideoLiveServerMediaSubsession::createNew(*env_, STREAM_TYPE_VIDEO, 1);
        session_->addSubsession(video_);
        server_->addServerMediaSession(session_);
    }
    // Starts after the session is in place, since from here on the loop's thread works with these
    // objects.
    loop_ = std::thread([this] { scheduler_->doEventLoop(&stop_); });
}

FrameworkServer::~FrameworkServer() {
    stop_ = 1;
    // The loop's thread must be gone before anything it uses is deleted; the scheduler goes last
    // because the environment was built on it.
    loop_.join();
    delete server_;
    env_->reclaim();
    delete scheduler_;
}

void FrameworkServer::push(bytes& au, unsigned pts) {
    if (video_ == nullptr) return;
    // The frame travels in globals, so the lock is held from setting them until they are cleared;
    // afterwards no pointer to the caller's bytes is left there.
    rtsppush::MutexHolder hold(&rtsppush::mutex);
    rtsppush::FrameBuf = au.data();
    rtsppush::FrameLen = static_cast<int>(au.size());
    video_->setPushed(pts, 0);
    video_->DoPushStream();
    rtsppush::FrameBuf = nullptr;
    rtsppush::FrameLen = 0;
}

// Sends one DESCRIBE and keeps pushing the key frame while it waits, so that a server that needs a
// frame before it can answer gets one. Gives up with an empty string after 20 rounds of up to 50
// ms, about a second.
std::string FrameworkServer::describe(RtspClient& c, const std::string& url, bytes& key) {
    c.send(req("DESCRIBE", url, 1));
    std::string d;
    for (int i = 0; i < 20 && d.empty(); ++i) {
        push(key, 40 * i);
        d = c.reply(50);
    }
    return d;
}

// Each line in extra must bring its own line break; the last one added here is the empty line that
// ends the request.
std::string req(const std::string& method, const std::string& url, int cseq, const std::string& extra) {
    return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
}

}  // namespace rptest
