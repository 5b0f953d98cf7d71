/*
 * Turns NAL units into interleaved RTP packets for tests and gathers the frames that come back
 * through the callback. A stream is split into units, optionally grouped into access units, and
 * each unit passes through VideoPacketizer, which fragments it and numbers the packets. Collector
 * is filled by the callbacks and read by the test under one mutex, with a condition variable
 * announcing each new frame.
 */
#include "rtp_kit.h"

#include <fstream>
#include <iterator>

#include "h26x.h"

namespace kit {

namespace {
h26x::Codec codec_of(bool h265) { return h265 ? h26x::Codec::kH265 : h26x::Codec::kH264; }
// Reads the first byte, so the unit must not be empty.
int nal_type(const Bytes& nal, bool h265) { return h26x::NalType(codec_of(h265), static_cast<uint8_t>(nal[0])); }
}  // namespace

std::vector<Bytes> split_annexb(const Bytes& s) {
    std::vector<Bytes> out;
    h26x::ForEachNal(reinterpret_cast<const uint8_t*>(s.data()), s.size(), [&out](const h26x::Nal& nal) {
        out.emplace_back(reinterpret_cast<const char*>(nal.data), nal.size);
        return true;
    });
    // A unit of zeros only becomes an empty entry and stays in the list; is_picture() and
    // access_units() allow for that.
    for (auto& n : out) {
        while (!n.empty() && n.back() == 0) n.pop_back();
    }
    return out;
}

Bytes join_annexb(const std::vector<Bytes>& nals) {
    Bytes out;
    for (const auto& n : nals) {
        // The length is given because the text begins with a zero byte and would count as empty
        // otherwise.
        out.append("\0\0\0\1", 4);
        out += n;
    }
    return out;
}

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened gives empty bytes, the same as an empty file.
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

bool write_file(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
    return static_cast<bool>(f);
}

Bytes interleaved(const RtpHeader& h, const Bytes& payload) {
    Bytes rtp;
    // With the default header the first two bytes are 80 60, and 80 E0 with the marker set.
    rtp += static_cast<char>(0x80 | (h.padding ? 0x20 : 0) | (h.ext_words >= 0 ? 0x10 : 0) | (h.csrc_count & 15));
    rtp += static_cast<char>((h.marker ? 0x80 : 0) | (h.pt & 0x7f));
    rtp += static_cast<char>(h.seq >> 8);
    rtp += static_cast<char>(h.seq);
    for (int s = 24; s >= 0; s -= 8) rtp += static_cast<char>(h.ts >> s);
    for (int s = 24; s >= 0; s -= 8) rtp += static_cast<char>(h.ssrc >> s);
    for (int c = 0; c < h.csrc_count; ++c) rtp.append("\xC5\xC5\xC5\xC5", 4);
    if (h.ext_words >= 0) {
        rtp.append("\xBE\xDE", 2);
        rtp += static_cast<char>(h.ext_words >> 8);
        rtp += static_cast<char>(h.ext_words);
        for (int w = 0; w < h.ext_words; ++w) rtp.append("\xE7\xE7\xE7\xE7", 4);
    }
    rtp += payload;
    if (h.padding > 0) {
        // The last padding byte holds the count, itself included: padding 4 appends 00 00 00 04,
        // padding 1 just 01.
        rtp.append(static_cast<size_t>(h.padding - 1), '\0');
        rtp += static_cast<char>(h.padding);
    }
    Bytes out;
    out += '$';
    out += static_cast<char>(h.channel);
    // The length covers the RTP packet without these four bytes: a 12-byte header and 100 payload
    // bytes give 00 70. The field has 16 bits, so a packet must stay below 65536 bytes.
    out += static_cast<char>(rtp.size() >> 8);
    out += static_cast<char>(rtp.size());
    return out + rtp;
}

namespace {
std::vector<Bytes> fragment(const Bytes& nal, size_t mtu, size_t header_len, bool h265) {
    std::vector<Bytes> out;
    if (nal.size() <= mtu) {
        out.push_back(nal);
        return out;
    }
    // Leaves room for the payload header and the FU byte, so mtu must be above header_len + 1.
    // With H.264 and mtu 1400 the chunk is 1398, and a unit of 3000 bytes becomes pieces of 1398,
    // 1398 and 203.
    size_t chunk = mtu - header_len - 1;
    // The unit's own header is not sent as data; the receiver rebuilds it from the payload header
    // and the type in the FU byte.
    size_t pos = header_len;
    while (pos < nal.size()) {
        size_t n = std::min(chunk, nal.size() - pos);
        Bytes p;
        uint8_t fu = 0;
        if (h265) {
            p += static_cast<char>((static_cast<uint8_t>(nal[0]) & 0x81) | (49 << 1));
            p += nal[1];
            fu = static_cast<uint8_t>(nal_type(nal, true));
        } else {
            // Keeps the top three bits and replaces the type: 0x65 gives 0x7C, with FU byte 0x85
            // on the first piece, 0x05 on middle ones and 0x45 on the last.
            p += static_cast<char>((static_cast<uint8_t>(nal[0]) & 0xe0) | 28);
            fu = static_cast<uint8_t>(nal_type(nal, false));
        }
        // Start and end never meet in one piece, since a unit above mtu always needs at least two.
        if (pos == header_len) fu |= 0x80;
        if (pos + n == nal.size()) fu |= 0x40;
        p += static_cast<char>(fu);
        p += nal.substr(pos, n);
        out.push_back(p);
        pos += n;
    }
    return out;
}
}  // namespace

std::vector<Bytes> packetize_h264(const Bytes& nal, size_t mtu) { return fragment(nal, mtu, 1, false); }
std::vector<Bytes> packetize_h265(const Bytes& nal, size_t mtu) { return fragment(nal, mtu, 2, true); }

bool is_picture(const Bytes& nal, bool h265) {
    return !nal.empty() && h26x::IsSlice(codec_of(h265), nal_type(nal, h265));
}

std::vector<std::vector<Bytes>> access_units(const std::vector<Bytes>& nals, bool h265) {
    std::vector<std::vector<Bytes>> out;
    bool slices = false;
    for (const Bytes& n : nals) {
        // Units without at least one byte after their header are left out of the result.
        if (n.size() < (h265 ? 3u : 2u)) continue;
        int t = nal_type(n, h265);
        bool picture = is_picture(n, h265);
        bool first = h26x::IsFirstSlice(codec_of(h265), reinterpret_cast<const uint8_t*>(n.data()), n.size());
        bool opens = h265 ? (t >= 32 && t <= 35) || t == 39 || (t >= 41 && t <= 44) || (t >= 48 && t <= 55)
                          : (t >= 6 && t <= 9) || (t >= 14 && t <= 18);
        // A new unit opens only once the current one has a slice, which keeps parameter sets with
        // the picture after them. H.264 types 7, 8, 5, then 1 (first slice) and 1 (a later slice)
        // give {7, 8, 5} and {1, 1}.
        if (out.empty() || (slices && (opens || first))) {
            out.emplace_back();
            slices = false;
        }
        out.back().push_back(n);
        slices = slices || picture;
    }
    return out;
}

void VideoPacketizer::add_nal(const Bytes& nal, uint32_t ts, Bytes* out) {
    auto payloads = m_h265 ? packetize_h265(nal, m_mtu) : packetize_h264(nal, m_mtu);
    for (size_t i = 0; i < payloads.size(); ++i) {
        RtpHeader h;
        h.channel = m_ch;
        h.pt = m_pt;
        // Runs on from one NAL unit to the next and wraps from 65535 to 0.
        h.seq = m_seq++;
        h.ts = ts;
        h.marker = i + 1 == payloads.size() && is_picture(nal, m_h265);
        *out += interleaved(h, payloads[i]);
    }
}

int Collector::on_video(int type, int width, int height, void* data, unsigned len, uint64_t pts, unsigned id) {
    std::lock_guard<std::mutex> lock(m_mu);
    // The bytes are copied, so the frame does not depend on the caller's buffer after the return.
    m_frames.push_back(Frame{true, type, width, height, Bytes(static_cast<char*>(data), len), pts, id});
    m_cv.notify_all();
    return 0;
}

int Collector::on_audio(int type, int rate, int channels, void* data, unsigned len, uint64_t pts, unsigned id) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_frames.push_back(Frame{false, type, rate, channels, Bytes(static_cast<char*>(data), len), pts, id});
    m_cv.notify_all();
    return 0;
}

bool Collector::wait_count(size_t video, size_t audio, int timeout_ms) {
    return wait_for(
        [&](const std::vector<Frame>& f) {
            size_t v = 0;
            size_t a = 0;
            for (const auto& x : f) (x.video ? v : a) += 1;
            // At least this many of each kind, counted since the last clear(); more frames do not
            // make the wait fail.
            return v >= video && a >= audio;
        },
        timeout_ms);
}

std::vector<Frame> Collector::frames() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_frames;
}

std::vector<Frame> Collector::video() const {
    std::vector<Frame> out;
    // Works on a copy: frames() takes the mutex itself, so it must not be held here.
    for (auto& f : frames())
        if (f.video) out.push_back(f);
    return out;
}

std::vector<Frame> Collector::audio() const {
    std::vector<Frame> out;
    for (auto& f : frames())
        if (!f.video) out.push_back(f);
    return out;
}

void Collector::clear() {
    std::lock_guard<std::mutex> lock(m_mu);
    m_frames.clear();
}

}  // namespace kit
