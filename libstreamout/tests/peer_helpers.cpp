/*
 * Cuts recorded media files into frames, feeds them into a live stream at playback speed, and
 * checks what comes out at the other end. The pusher loads its frames and opens the stream in its
 * constructor, then worker threads loop over the frames until stop clears the shared run flag. On
 * the receiving side, rtsp_client sends RTSP text and separates replies from whatever follows them
 * in its buffer. RTP packets are decoded from interleaved TCP bytes or UDP sockets into one packet
 * form, which the check functions inspect; they return an empty string on success and a
 * description of the first problem otherwise.
 */
#include "peer_helpers.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "crtsps.h"
#include "h26x.h"
#include "sock_helpers.h"

namespace peertest {

std::string data_dir() { return STREAMOUT_TEST_DATA; }

bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each unit runs from one access unit delimiter to the next, and the last one to the end of the
// data. Bytes before the first delimiter are dropped, and a stream without delimiters gives an
// empty list.
std::vector<bytes> access_units(const bytes& s, bool hevc) {
    std::vector<size_t> starts;  // offsets of the start codes of delimiters
    const h26x::Codec codec = hevc ? h26x::Codec::kH265 : h26x::Codec::kH264;
    const unsigned char* const end = s.data() + s.size();
    for (const unsigned char* code = h26x::FindStartCode(s.data(), end); code != end;) {
        const unsigned char* header = code + h26x::StartCodeSize(code, end);
        // NAL type 35 is the access unit delimiter in H.265, and 9 is the one in H.264.
        if (header + 1 < end && h26x::NalType(codec, *header) == (hevc ? 35 : 9))
            starts.push_back(static_cast<size_t>(code - s.data()));
        code = h26x::FindStartCode(header, end);
    }
    std::vector<bytes> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        out.emplace_back(s.begin() + starts[k], s.begin() + end);
    }
    return out;
}

std::vector<bytes> adts_frames(const bytes& s) {
    std::vector<bytes> out;
    size_t i = 0;
    while (i + 7 <= s.size() && s[i] == 0xFF) {
        // The 13-bit ADTS frame length is spread over three bytes. With 0x80, 0x2E, 0x5F the parts
        // are 0, 368 and 2, giving 370 bytes.
        size_t len = ((s[i + 3] & 3) << 11) | (s[i + 4] << 3) | (s[i + 5] >> 5);
        // The length counts the 7-byte header too, so a smaller value is invalid, and 0 would keep
        // the loop in place. A truncated last frame is dropped.
        if (len < 7 || i + len > s.size()) break;
        out.emplace_back(s.begin() + i, s.begin() + i + len);
        i += len;
    }
    return out;
}

// A remainder shorter than size is dropped. size must not be 0, or the loop would never advance.
std::vector<bytes> chunks(const bytes& s, size_t size) {
    std::vector<bytes> out;
    for (size_t i = 0; i + size <= s.size(); i += size) out.emplace_back(s.begin() + i, s.begin() + i + size);
    return out;
}

pusher::pusher(const stream_spec& spec) : spec_(spec) {
    std::string dir = data_dir() + "/";
    if (spec.video_type == 1) video_ = access_units(read_file(dir + "video.h264"), false);
    if (spec.video_type == 2) video_ = access_units(read_file(dir + "video.h265"), true);
    int params[3] = {1, 8000, 32};
    switch (spec.audio_type) {
        case 1:
            audio_ = adts_frames(read_file(dir + (spec.aac_rate == 44100 ? "audio44.aac" : "audio.aac")));
            // An AAC frame holds 1024 samples, so it lasts 1024 * 1000 / rate milliseconds.
            // Keeping the fraction as two integers postpones rounding to audio_loop.
            audio_ms_num_ = 1024000;
            audio_ms_den_ = static_cast<unsigned>(spec.aac_rate);
            break;
        case 2: audio_ = chunks(read_file(dir + "audio.alaw"), 160); break;
        case 3: audio_ = chunks(read_file(dir + "audio.mulaw"), 160); break;
        case 4: audio_ = chunks(read_file(dir + "audio.g726"), 80); break;
        default: break;
    }
    if (spec.audio_type >= 2) {
        audio_ms_num_ = 20;
        audio_ms_den_ = 1;
    }
    // Both loops read id_ and the frame lists, so these must be set before the threads start.
    id_ = crtsps_openstream(spec.video_type, spec.audio_type, spec.path, params);
    if (!video_.empty()) video_thread_ = std::thread(&pusher::video_loop, this);
    if (!audio_.empty() && spec.audio_pushed) audio_thread_ = std::thread(&pusher::audio_loop, this);
}

pusher::~pusher() { stop(); }

void pusher::start_audio() {
    if (!audio_.empty() && !audio_thread_.joinable()) audio_thread_ = std::thread(&pusher::audio_loop, this);
}

// The flag is cleared before joining, since the loops end only when they see it. The joinable
// checks let the destructor call this again after an explicit stop.
void pusher::stop() {
    run_ = false;
    if (video_thread_.joinable()) video_thread_.join();
    if (audio_thread_.joinable()) audio_thread_.join();
}

void pusher::video_loop() {
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t n = 0; run_; ++n) {
        // Deadlines are counted from t0, not from the previous frame, so time spent pushing does
        // not add up to drift. Frame 3 is due at 120 ms.
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(40 * n));
        // The clip repeats when it runs out, while the timestamp keeps rising with n.
        bytes& au = video_[n % video_.size()];
        crtsps_pushvideo(id_, au.data(), static_cast<int>(au.size()), 0, static_cast<unsigned>(40 * n));
    }
}

void pusher::audio_loop() {
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t n = 0; run_; ++n) {
        // Computed from the total each time, so rounding does not accumulate: at 44100 Hz frame 10
        // gets 232 ms, not 10 * 23 = 230.
        unsigned pts = static_cast<unsigned>(n * audio_ms_num_ / audio_ms_den_);
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(pts));
        bytes& f = audio_[n % audio_.size()];
        crtsps_pushaudio(id_, f.data(), static_cast<int>(f.size()), pts);
    }
}

// Returns the exit code of the command, or -1 if it could not be started or the shell was ended by
// a signal. On expiry, timeout sends a terminate signal, then a kill 5 seconds later.
int run(const std::string& cmd, std::string& output, int timeout_s) {
    std::string full = "timeout -k 5 " + std::to_string(timeout_s) + " " + cmd + " 2>&1";
    FILE* p = popen(full.c_str(), "r");
    if (!p) return -1;
    output.clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

rtsp_client::rtsp_client(int port) : fd_(socktest::tcp_client(port)) {}

rtsp_client::~rtsp_client() {
    if (fd_ >= 0) close(fd_);
}

void rtsp_client::send_text(const std::string& text) { socktest::send_all(fd_, text.data(), text.size()); }

// Returns one whole reply, headers plus the body announced by Content-Length, and leaves later
// bytes in pending_ for the next call. An empty string means no complete reply arrived; a partial
// one stays buffered.
std::string rtsp_client::reply(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = pending_.substr(0, end + 4);
            size_t body = 0;
            std::string cl = header_value(head, "Content-Length");
            if (!cl.empty()) body = std::stoul(cl);
            if (pending_.size() >= end + 4 + body) {
                std::string r = pending_.substr(0, end + 4 + body);
                pending_.erase(0, r.size());
                return r;
            }
        }
        int left = socktest::ms_left(deadline);
        if (left <= 0) return "";
        // Asking for one byte first ties the wait to the deadline; the larger read after it has
        // its own short limit.
        std::string more = socktest::read_n(fd_, 1, left);
        if (more.empty()) return "";
        pending_ += more;
        pending_ += socktest::read_n(fd_, 65536, 20);
    }
}

std::string rtsp_client::request(const std::string& text, int timeout_ms) {
    send_text(text);
    return reply(timeout_ms);
}

// Bytes that reply already took from the socket come first, otherwise they would be missing from
// the result.
std::string rtsp_client::quiet(int timeout_ms) {
    std::string r = pending_ + socktest::read_until_close(fd_, timeout_ms);
    pending_.clear();
    return r;
}

bool rtsp_client::closed_by_peer(int timeout_ms) { return socktest::peer_closed(fd_, timeout_ms); }

std::string header_value(const std::string& reply, const std::string& name) {
    // The leading line break ties the match to the start of a header line, so a name ending in the
    // same letters does not match. Case matters.
    std::string key = "\r\n" + name + ": ";
    size_t p = reply.find(key);
    if (p == std::string::npos) return "";
    p += key.size();
    return reply.substr(p, reply.find("\r\n", p) - p);
}

bool parse_rtp(const unsigned char* p, size_t n, int channel, rtp_packet& out) {
    // Requires the 12-byte fixed header and version 2 in the top two bits; out is untouched on
    // failure.
    if (n < 12 || (p[0] & 0xc0) != 0x80) return false;
    out.channel = channel;
    out.marker = (p[1] & 0x80) != 0;
    out.pt = p[1] & 0x7f;
    out.seq = static_cast<uint16_t>((p[2] << 8) | p[3]);
    // The cast keeps a top byte of 0x80 or more from being shifted into the sign bit of an int.
    out.ts = (uint32_t(p[4]) << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
    out.ssrc = (uint32_t(p[8]) << 24) | (p[9] << 16) | (p[10] << 8) | p[11];
    out.payload.assign(p + 12, p + n);
    return true;
}

// Each frame is '$', a channel byte, a 16-bit length and the data. Parsing stops at the first
// other byte or at an incomplete frame; a frame that is not RTP is skipped by its length.
std::vector<rtp_packet> parse_interleaved(const std::string& s) {
    std::vector<rtp_packet> out;
    size_t i = 0;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(s.data());
    while (i + 4 <= s.size() && b[i] == '$') {
        size_t len = (b[i + 2] << 8) | b[i + 3];
        if (i + 4 + len > s.size()) break;
        rtp_packet p;
        if (parse_rtp(b + i + 4, len, b[i + 1], p)) out.push_back(p);
        i += 4 + len;
    }
    return out;
}

// Collects for the whole period, and channel is the socket's index in fds.
std::vector<rtp_packet> receive_udp(const std::vector<int>& fds, int ms) {
    std::vector<rtp_packet> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::vector<pollfd> pfds;
    for (int fd : fds) pfds.push_back(pollfd{fd, POLLIN, 0});
    std::vector<unsigned char> buf(65536);
    for (;;) {
        int left = socktest::ms_left(deadline);
        if (left <= 0) break;
        if (poll(pfds.data(), pfds.size(), left) <= 0) continue;
        for (size_t k = 0; k < pfds.size(); ++k) {
            if (!(pfds[k].revents & POLLIN)) continue;
            ssize_t n = recv(pfds[k].fd, buf.data(), buf.size(), 0);
            rtp_packet p;
            if (n > 0 && parse_rtp(buf.data(), static_cast<size_t>(n), static_cast<int>(k), p))
                out.push_back(p);
        }
    }
    return out;
}

std::string check_sequence(const std::vector<rtp_packet>& packets) {
    for (size_t i = 1; i < packets.size(); ++i) {
        // The cast makes 65535 be followed by 0, as sequence numbers wrap.
        if (static_cast<uint16_t>(packets[i - 1].seq + 1) != packets[i].seq) {
            std::ostringstream m;
            m << "sequence gap after " << packets[i - 1].seq << ": " << packets[i].seq;
            return m.str();
        }
        if (packets[i].ssrc != packets[0].ssrc) return "ssrc changed";
    }
    return "";
}

// The marker must be set exactly on the last packet of each timestamp. The final packet has no
// successor to compare with, so its marker is not checked.
std::string check_video_markers(const std::vector<rtp_packet>& packets, uint32_t ts_step) {
    for (size_t i = 0; i + 1 < packets.size(); ++i) {
        bool ends = packets[i + 1].ts != packets[i].ts;
        std::ostringstream m;
        if (packets[i].marker != ends) {
            m << "marker " << packets[i].marker << " on packet " << packets[i].seq
              << " with the next timestamp " << (ends ? "new" : "same");
            return m.str();
        }
        // Whole multiples pass, so with a step of 3600 a jump of 7200 is accepted and 3700 is not.
        // Unsigned subtraction keeps this right across a wrap: 0xFFFFFF00 to 0xD10 is 3600.
        if (ends && (packets[i + 1].ts - packets[i].ts) % ts_step != 0) {
            m << "timestamp step " << packets[i + 1].ts - packets[i].ts;
            return m.str();
        }
    }
    return "";
}

}  // namespace peertest
