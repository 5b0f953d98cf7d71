// Stream helpers of the tests and the benchmark: Annex-B splitting, RTP
// packetizing into interleaved packets, and a frame-collecting callback.
#ifndef STREAMIN_RTP_KIT_H
#define STREAMIN_RTP_KIT_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "libstreamin.h"
#include "slow_machine.h"

namespace kit {

using Bytes = std::string;

// NAL units of an Annex-B byte stream (start codes and trailing zeros removed).
std::vector<Bytes> split_annexb(const Bytes& stream);
// Each unit behind 00 00 00 01.
Bytes join_annexb(const std::vector<Bytes>& nals);
Bytes read_file(const std::string& path);
bool write_file(const std::string& path, const Bytes& data);

// One RTP packet with its 4-byte interleave header.
struct RtpHeader {
    uint8_t channel = 0;
    uint8_t pt = 96;
    uint16_t seq = 0;
    uint32_t ts = 0;
    uint32_t ssrc = 0x11223344;
    bool marker = false;
    int csrc_count = 0;
    int ext_words = -1;  // header extension of that many 32-bit words; -1 none
    int padding = 0;     // padding bytes (count in the last one)
};
Bytes interleaved(const RtpHeader& h, const Bytes& payload);

// Packetizes NAL units as RFC 6184 (H.264) or RFC 7798 (H.265) payloads:
// single NAL units up to mtu bytes, fragmentation units above.
std::vector<Bytes> packetize_h264(const Bytes& nal, size_t mtu);
std::vector<Bytes> packetize_h265(const Bytes& nal, size_t mtu);

// Makes interleaved packets of a stream of NAL units.
class VideoPacketizer {
public:
    VideoPacketizer(bool h265, uint8_t channel, uint8_t pt, size_t mtu, uint16_t first_seq = 1)
        : m_h265(h265), m_ch(channel), m_pt(pt), m_mtu(mtu), m_seq(first_seq) {}
    // Appends the interleaved packets of one NAL unit; the marker goes on
    // its last packet when it is a picture (a picture of one slice).
    void add_nal(const Bytes& nal, uint32_t ts, Bytes* out);
    uint16_t seq() const { return m_seq; }

private:
    bool m_h265;
    uint8_t m_ch;
    uint8_t m_pt;
    size_t m_mtu;
    uint16_t m_seq;
};

// True for a NAL unit that carries (a slice of) a picture.
bool is_picture(const Bytes& nal, bool h265);
// The NAL units of a stream grouped into access units (H.264 7.4.1.2.3,
// H.265 7.4.2.4.4): a unit begins with a delimiter, a parameter set, a
// prefix SEI (or the types reserved for that place) or a first slice
// after the slices of the one before.
std::vector<std::vector<Bytes>> access_units(const std::vector<Bytes>& nals, bool h265);

// One delivered unit.
struct Frame {
    bool video;
    int type;
    int a;  // width or sample rate
    int b;  // height or channels
    Bytes data;
    uint64_t pts;
    unsigned id;
};

class Collector : public libstreamin_callback_i {
public:
    int on_video(int type, int width, int height, void* data, unsigned len, uint64_t pts, unsigned id) override;
    int on_audio(int type, int rate, int channels, void* data, unsigned len, uint64_t pts, unsigned id) override;
    // Waits until pred(frames) holds or the time is up (timeout_ms grown
    // with the machine, slow_machine.h); returns pred's last value.
    template <class Pred>
    bool wait_for(Pred pred, int timeout_ms) {
        std::unique_lock<std::mutex> lock(m_mu);
        return m_cv.wait_for(lock, std::chrono::milliseconds(nodetest::Scaled(timeout_ms)),
                             [&] { return pred(m_frames); });
    }
    bool wait_count(size_t video, size_t audio, int timeout_ms);
    std::vector<Frame> frames() const;
    std::vector<Frame> video() const;
    std::vector<Frame> audio() const;
    void clear();

private:
    mutable std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<Frame> m_frames;
};

}  // namespace kit

#endif  // STREAMIN_RTP_KIT_H
