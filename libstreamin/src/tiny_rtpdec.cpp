/*
 * Turns RTP packets into video access units and audio frames and hands them to the session's
 * callback. loadsdp() resets a decoder and reads the media description; after that pushrtp() takes
 * parsed packets in arrival order. The video decoders share begin_packet(), which judges loss and
 * unit boundaries, the NAL and fragment paths, which fill m_unit, and end_packet(), which delivers
 * it through finish_unit(). After damage, pictures are held back until an IRAP picture starts.
 * Audio goes out straight from the packet, except split AAC frames, gathered in m_frag, and
 * mu-law, converted to A-law first.
 */
#include "tiny_rtpdec.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bitstream.h"
#include "h26x.h"
#include "lsi_log.h"
#include "tiny_rtsp_tick.h"

namespace {

int h264_type(const uint8_t* nal) { return h26x::NalType(h26x::Codec::kH264, nal[0]); }

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The text of one media section: from "m=<media>" up to the next "m=" line.
std::string media_section(const std::string& sdp, const char* media) {
    size_t begin = sdp.find(media);
    if (begin == std::string::npos) return std::string();
    // The newline before the next "m=" stays in the section. A missing marker gives an empty
    // string, which load_media() turns into false.
    size_t end = sdp.find("\nm=", begin + 1);
    return sdp.substr(begin, end == std::string::npos ? std::string::npos : end + 1 - begin);
}

// The rest of the line after pos (CR and LF excluded).
std::string line_after(const std::string& text, size_t pos) {
    size_t end = text.find_first_of("\r\n", pos);
    return text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

// "%d/%d" after the first of the given markers: rate and channels (0 when
// missing). false when no marker is in the text.
bool read_rate(const std::string& text, const char* a, const char* b, int* rate, int* channels) {
    size_t pos = text.find(a);
    if (pos == std::string::npos) pos = text.find(b);
    if (pos == std::string::npos) return false;
    *rate = 0;
    *channels = 0;
    // The offset uses the length of a even when b matched, so both markers must be equally long.
    // What sscanf cannot read stays 0: "8000" gives rate 8000 and channels 0.
    std::sscanf(line_after(text, pos + std::strlen(a)).c_str(), "%d/%d", rate, channels);
    return true;
}

// Value (as int) of an fmtp parameter of a media section, or the default.
int fmtp_int(const std::string& section, const char* name, int dflt) {
    // The first fmtp line of the section is the one that counts; parameters on a later one are not
    // seen.
    size_t pos = section.find("a=fmtp:");
    if (pos == std::string::npos) return dflt;
    std::string line = line_after(section, pos + 7);
    const char* p = line.c_str();
    p += std::strspn(p, " \t");
    p += std::strcspn(p, " \t");  // format number
    char key[256];
    char val[256];
    // sdp_next_pair() moves p along the line, so the search ends at the first matching name or at
    // the end of the text.
    while (sdp_next_pair(&p, key, sizeof key, val, sizeof val)) {
        if (strcasecmp(key, name) == 0) return std::atoi(val);
    }
    return dflt;
}

// The default marks absence, so a parameter given as 0 still counts as present.
bool fmtp_has(const std::string& section, const char* name) { return fmtp_int(section, name, -12345) != -12345; }

// Reads fields of at most 32 bits from an AU-header section, never past
// its end.
class BitReader {
public:
    BitReader(const uint8_t* d, unsigned bits) : m_d(d), m_bits(bits) {}
    // The next n bits into *v; false (nothing read) when fewer are left.
    bool get(unsigned n, uint32_t* v) {
        // m_pos does not pass m_bits, so the subtraction cannot wrap. n = 0 succeeds with value 0,
        // which lets callers read fields of zero width.
        if (n > 32 || n > m_bits - m_pos) return false;
        uint32_t x = 0;
        // Bits are taken most significant first: position 10 is byte 10 >> 3 = 1, shifted right by
        // 7 - (10 & 7) = 5.
        for (unsigned i = 0; i < n; ++i, ++m_pos) x = (x << 1) | ((m_d[m_pos >> 3] >> (7 - (m_pos & 7))) & 1u);
        *v = x;
        return true;
    }

private:
    // Borrowed, not copied: the bytes must outlive the reader.
    const uint8_t* m_d;
    unsigned m_bits;
    unsigned m_pos = 0;
};

// An AU-header field length of the fmtp, limited to its sane range.
int fmtp_length(const std::string& section, const char* name, int dflt, int max, unsigned id) {
    int v = fmtp_int(section, name, dflt);
    // The limit keeps a width within what BitReader::get() accepts. With max 16, a value of 20
    // becomes 16 and -3 becomes 0.
    int limited = v < 0 ? 0 : v > max ? max : v;
    if (limited != v) LSI_SESSION_LOG("[%u] AUDIO_AAC fmtp %s=%d limited to %d\n", id, name, v, limited);
    return limited;
}

}  // namespace

// --------------------------------------------------------------- rtp_package

int rtp_package::set_size(unsigned size) {
    // From here the package stands for its own block, no longer for memory given to load_view().
    m_view = nullptr;
    // A block that is large enough is reused. The second test makes sure there is storage even
    // when the first request is for 0 bytes.
    if (size > m_block.get_size() || !m_block.get_data()) {
        if (m_block.set_size(size) != 0) {
            m_size = 0;
            return -1;
        }
    }
    m_size = size;
    return 0;
}

bool rtp_package::load_data() {
    m_view = nullptr;
    return parse();
}

// Parses the caller's memory in place. Nothing is copied, so that memory must stay valid and
// unchanged while the package is in use.
bool rtp_package::load_view(const uint8_t* data, unsigned size) {
    m_view = data;
    m_size = size;
    return parse();
}

// Decodes the header fields and then narrows the payload step by step, checking each offset
// against m_size before reading behind it. The payload offset and length are written only on
// success.
bool rtp_package::parse() {
    if (m_size < kHeaderBytes) return false;
    const uint8_t* d = bytes();
    m_channel = d[1];
    // Four prefix bytes, with the channel number in the second, come before the RTP header.
    const uint8_t* rtp = d + 4;
    m_padding = (rtp[0] >> 5) & 1;
    m_marker = (rtp[1] >> 7) & 1;
    m_pt = rtp[1] & 0x7f;
    m_seq = be16(rtp + 2);
    m_ts = (static_cast<uint32_t>(rtp[4]) << 24) | (static_cast<uint32_t>(rtp[5]) << 16) |
           (static_cast<uint32_t>(rtp[6]) << 8) | rtp[7];
    m_ssrc = (static_cast<uint32_t>(rtp[8]) << 24) | (static_cast<uint32_t>(rtp[9]) << 16) |
             (static_cast<uint32_t>(rtp[10]) << 8) | rtp[11];
    // The payload follows the CSRC list and the header extension.
    unsigned off = kHeaderBytes + 4u * (rtp[0] & 0x0f);
    if (off > m_size) return false;
    if (rtp[0] & 0x10) {
        if (off + 4 > m_size) return false;
        // The extension length counts 32-bit words without its own 4-byte header: a length of 3
        // skips 4 + 12 = 16 bytes.
        off += 4 + 4u * be16(d + off + 2);
        if (off > m_size) return false;
    }
    unsigned end = m_size;
    if (m_padding) {
        // The last byte counts the padding bytes including itself, so 0 is invalid. A count equal
        // to all that remains is accepted and leaves an empty payload.
        unsigned pad = d[m_size - 1];
        if (pad == 0 || pad > end - off) return false;
        end -= pad;
    }
    m_payload_off = off;
    m_payload_len = end - off;
    return true;
}

// Gives the type of the fragmented NAL unit for an H.264 FU-A packet and 0 for other payloads,
// including those under 2 bytes.
int rtp_package::getframetype() const {
    if (m_payload_len < 2) return 0;
    const uint8_t* p = getpayloaddata();
    return h264_type(p) == 28 ? h26x::FuType(h26x::Codec::kH264, p[1]) : 0;
}

// --------------------------------------------------------------- tiny_rtpdec

void tiny_rtpdec::reset(libstreamin_callback_i* cb, unsigned id) {
    m_cb = cb;
    m_id = id;
    m_track.clear();
    m_type = 0;
    m_have_ts = false;
    m_last_ts = 0;
    m_ticks = 0;
    m_have_seq = false;
    m_have_ssrc = false;
}

// Fields missing from the section keep what reset() gave them, payload type 0 and an empty track,
// so this has to run after reset().
bool tiny_rtpdec::load_media(const std::string& sdp, const char* media) {
    std::string section = media_section(sdp, media);
    if (section.empty()) return false;
    size_t avp = section.find("RTP/AVP ");
    // atoi stops at the first blank, so the first payload type of the list is taken: "96 97" gives
    // 96.
    if (avp != std::string::npos) m_type = std::atoi(line_after(section, avp + 8).c_str());
    size_t ctl = section.find("a=control:");
    if (ctl != std::string::npos) m_track = line_after(section, ctl + 10);
    return true;
}

// Returns milliseconds since the first timestamp. The signed 32-bit step survives the wrap of the
// RTP clock: from 0xffffff00 to 0x00000100 it adds 512. At 90000 Hz a step of 3000 gives 33 ms.
// Steps backwards lower the count, and a count not above zero or a clock rate of 0 gives 0.
uint64_t tiny_rtpdec::stamp(uint32_t rtp_ts, uint32_t clock_rate) {
    if (m_have_ts) m_ticks += static_cast<int32_t>(rtp_ts - m_last_ts);
    m_have_ts = true;
    m_last_ts = rtp_ts;
    return clock_rate && m_ticks > 0 ? static_cast<uint64_t>(m_ticks) * 1000 / clock_rate : 0;
}

// Returns how many packets are missing before this one and moves the expected number on, so it
// must run once per packet. The 16-bit difference handles the wrap: expected 65535, received 1
// gives 2. A difference of 0x8000 or more is a late or repeated packet and counts as 1: expected
// 100, received 99.
unsigned tiny_rtpdec::lost_before(const rtp_package& pkt) {
    uint16_t seq = pkt.getseq();
    bool first = !m_have_seq;
    auto gap = static_cast<uint16_t>(seq - m_next_seq);
    m_have_seq = true;
    m_next_seq = static_cast<uint16_t>(seq + 1);
    if (first || gap == 0) return 0;
    return gap < 0x8000 ? gap : 1;
}

// Remembers the sender and tells whether it changed. The first packet after reset() is no change.
bool tiny_rtpdec::new_source(const rtp_package& pkt) {
    bool other = m_have_ssrc && pkt.getssrc() != m_ssrc;
    m_have_ssrc = true;
    m_ssrc = pkt.getssrc();
    return other;
}

// Adds to the counters at each call but logs at most once per kDamageLogMs, so a line sums up what
// happened since the previous one. The first damage is logged at once.
void tiny_rtpdec::note_damage(unsigned lost_packets, unsigned dropped_units) {
    m_lost += lost_packets;
    m_dropped += dropped_units;
    int64_t now = lsi::monotonic_ms();
    if (m_damage_logged && now - m_damage_log_ms < kDamageLogMs) return;
    LSI_SESSION_LOG("[%u] %s: %llu RTP packets lost, %llu broken units dropped\n", m_id, m_name,
                    static_cast<unsigned long long>(m_lost), static_cast<unsigned long long>(m_dropped));
    m_damage_logged = true;
    m_damage_log_ms = now;
    m_lost = m_dropped = 0;
}

// ---------------------------------------------------------- video assembly

tiny_rtpdec_video::tiny_rtpdec_video(int codec)
    : tiny_rtpdec(codec == VIDEO_H264 ? "VIDEO_H264" : "VIDEO_H265"), m_codec(codec) {}

// A fresh session does not wait for an IRAP picture; break_stream() is what starts the waiting.
void tiny_rtpdec_video::reset_video(libstreamin_callback_i* cb, unsigned id) {
    reset(cb, id);
    m_width = m_height = 0;
    m_params.clear();
    m_unit.clear();
    m_fu = FU_IDLE;
    m_wait_irap = m_wait_sets = m_skip_leading = false;
    m_au_open = m_au_dropped = m_au_params = false;
    m_au_ts = 0;
}

// Throws away the unit in progress and holds pictures back until admit() sees an IRAP start,
// because later pictures may refer to the missing data.
void tiny_rtpdec_video::break_stream(unsigned lost_packets) {
    // Looked at before clearing, since it decides whether a broken unit is counted.
    bool partial = m_unit.get_lenght() > 0 || m_fu == FU_ASSEMBLING;
    m_unit.clear();
    m_fu = FU_IDLE;
    m_au_params = false;
    m_wait_irap = true;
    note_damage(lost_packets, partial ? 1 : 0);
}

// Decides what the packet means for the access unit being built: it is broken by a loss, completed
// by a new timestamp, or continued. Returns false when the packet belongs to a unit already given
// up. It must run for each packet, even an empty one, to keep sequence number and timestamp in
// step.
bool tiny_rtpdec_video::begin_packet(const rtp_package& pkt, bool continues_fu) {
    // Another source within the session is another stream: its sequence
    // numbers and timestamps start anew, and its pictures refer to none
    // before them.
    const bool other = new_source(pkt);
    unsigned lost = other ? 0 : lost_before(pkt);
    if (other) {
        // Called for its effect alone: the expected sequence number now follows the new source.
        lost_before(pkt);
        LSI_SESSION_LOG("[%u] %s: new source %08x, waiting for its IRAP picture\n", m_id,
                        m_codec == VIDEO_H264 ? "VIDEO_H264" : "VIDEO_H265", pkt.getssrc());
    }
    uint32_t ts = pkt.gettimestamp();
    bool same_unit = m_au_open && ts == m_au_ts && !other;
    if (other) {
        break_stream(0);
        m_wait_sets = true;
    } else if (lost > 0 || (fu_active() && !(continues_fu && same_unit))) {
        // A piece of the unit being built is missing: all of it goes.
        break_stream(lost);
        // The loss fell inside this unit, so its remaining packets are refused too. With a new
        // timestamp the packet opens a unit of its own instead.
        if (same_unit) m_au_dropped = true;
    } else if (m_au_open && !same_unit) {
        // Must come before m_au_ts changes below, because finish_unit() stamps the unit with it.
        finish_unit();  // a sender without markers: the new timestamp ends the unit
    }
    if (!same_unit) {
        m_au_open = true;
        m_au_dropped = false;
        m_au_ts = ts;
    }
    return !m_au_dropped;
}

// The marker bit closes the access unit. While a fragmented NAL unit is still incomplete the
// marker is ignored, and a following packet that does not continue the fragment breaks the unit.
void tiny_rtpdec_video::end_packet(const rtp_package& pkt) {
    if (!pkt.getmarker() || fu_active()) return;
    if (!m_au_dropped) finish_unit();
    m_au_open = m_au_dropped = false;
}

// Decides whether a NAL unit may enter the access unit. Non-picture units pass; pictures are
// refused while waiting for an IRAP start, and after one that followed a loss its undecodable
// leading pictures are refused as well.
bool tiny_rtpdec_video::admit(const uint8_t* nal, unsigned len) {
    if (len == 0 || !is_picture(nal)) return true;
    if (irap_start(nal, len)) {
        // Another source's stream starts with an IRAP picture whose
        // parameter sets the session has.
        if (m_wait_sets && !sets_known()) return false;
        // Must be worked out before m_wait_irap is cleared on the next line. An IRAP start reached
        // without a loss sets it to false, so leading pictures pass again.
        m_skip_leading = m_wait_irap && has_skipped_leading(nal);
        m_wait_irap = m_wait_sets = false;
        return true;
    }
    return !m_wait_irap && !(m_skip_leading && is_skipped_leading(nal));
}

// Appends bytes to the unit and returns false once the unit has been given up. An empty piece is
// no error.
bool tiny_rtpdec_video::append_raw(const void* data, unsigned len) {
    if (len == 0 || m_au_dropped) return !m_au_dropped;
    if (m_unit.data_in(data, static_cast<int>(len)) < 0) {
        LSI_SESSION_LOG("[%u] %s unit over %d bytes dropped\n", m_id,
                        m_codec == VIDEO_H264 ? "VIDEO_H264" : "VIDEO_H265", m_unit.get_max_capacity());
        // The rest of the unit is passed over; the next one starts afresh.
        m_unit.clear();
        m_fu = FU_IDLE;
        m_au_params = false;
        m_au_dropped = true;
        return false;
    }
    return true;
}

bool tiny_rtpdec_video::append_nal(const uint8_t* nal, unsigned len) {
    // Each NAL unit gets the 4-byte start code in front; h264_header serves H.265 as well, as the
    // bytes are the same.
    return append_raw(h264_header, 4) && append_raw(nal, len);
}

// Puts the stored parameter sets into the unit ahead of an IRAP picture. The flag limits this to
// once per access unit, since a picture of several slices can call here repeatedly.
void tiny_rtpdec_video::place_params() {
    if (m_au_params) return;
    m_au_params = true;
    int n = m_params.get_lenght();
    if (n > 0) append_raw(m_params.linear(), static_cast<unsigned>(n));
}

// off is the length of the payload header to skip: 1 for H.264, 2 for H.265. A size that reaches
// past the packet discards the whole unit, including NAL units already added from it.
int tiny_rtpdec_video::push_aggregate(const uint8_t* d, unsigned n, unsigned off) {
    // Units of a 16-bit size and that many bytes, all of the access unit.
    while (off < n) {
        if (n - off < 2) return drop_unit();
        unsigned size = be16(d + off);
        off += 2;
        if (size > n - off) return drop_unit();
        if (size > 0) add_nal(d + off, size);
        off += size;
    }
    return 0;
}

// Forgets the access unit after a malformed or unsupported packet and returns -1 for the caller to
// pass on. As m_au_open is cleared, the next packet opens a unit even with the same timestamp.
int tiny_rtpdec_video::drop_unit() {
    m_unit.clear();
    m_fu = FU_IDLE;
    m_au_params = false;
    m_au_open = m_au_dropped = false;
    return -1;
}

// Hands the collected unit to the callback. An empty one, left after a drop or when nothing was
// admitted, produces neither a call nor a time step.
void tiny_rtpdec_video::finish_unit() {
    m_fu = FU_IDLE;
    m_au_params = false;
    int len = m_unit.get_lenght();
    if (len == 0) return;
    // Video RTP timestamps run at 90 kHz.
    uint64_t pts = stamp(m_au_ts, 90000);
    // The pointer leads into m_unit, which is emptied right after the call and refilled by later
    // packets, so the callback has to copy what it wants to keep.
    if (m_cb) m_cb->on_video(m_codec, m_width, m_height, m_unit.linear(), static_cast<unsigned>(len), pts, m_id);
    m_unit.clear();
}

// ------------------------------------------------------------------- H.264

void tiny_rtpdec_h264::learn_sps(const uint8_t* nal, unsigned len) {
    // The bit reader wants the payload without emulation-prevention bytes.
    std::string rbsp;
    rbsp.reserve(len);
    int zeros = 0;
    for (unsigned i = 0; i < len; ++i) {
        // A 3 after two zeros is dropped: 00 00 03 01 becomes 00 00 01. The count restarts, so the
        // bytes after it are judged anew.
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        rbsp += static_cast<char>(nal[i]);
    }
    h264_sps_info_t info{};
    try {
        h264_parse_sequence_parameter_set(&info, reinterpret_cast<const uint8_t*>(rbsp.data()),
                                          static_cast<uint32_t>(rbsp.size() * 8));
    } catch (BitstreamErr_t) {
        // Data that ends early or is out of range leaves the size at 0 x 0, and add_nal() then
        // tries again with an SPS from the stream.
        info.width = info.height = 0;
    }
    m_width = info.width;
    m_height = info.height;
}

// Returns 1 when the description names H.264 in the first rtpmap from the video section on, or
// carries sprop-parameter-sets, else 0. The sets found are stored with start codes in m_params,
// ready for place_params().
int tiny_rtpdec_h264::loadsdp(const std::string& sdp, libstreamin_callback_i* cb, unsigned id) {
    reset_video(cb, id);
    if (!load_media(sdp, "m=video")) return 0;
    size_t video = sdp.find("m=video");
    int result = 0;
    size_t rtpmap = sdp.find("a=rtpmap:", video);
    if (rtpmap != std::string::npos) {
        std::string line = line_after(sdp, rtpmap);
        if (line.find("H264") != std::string::npos || line.find("h264") != std::string::npos) result = 1;
    }
    std::string sets;
    size_t sprop = sdp.find("sprop-parameter-sets=");
    if (sprop != std::string::npos) {
        // Parameter sets in this form are taken as proof of H.264, even without a matching rtpmap
        // line.
        result = 1;
        sets = line_after(sdp, sprop + 21);
    } else {
        std::string section = media_section(sdp, "m=video");
        size_t audio = section.find("m=audio");
        // media_section() cuts at a newline followed by "m=", so an audio part introduced in
        // another way is cut off here.
        if (audio != std::string::npos) section.resize(audio);
        size_t config = section.find("config=");
        if (config == std::string::npos) return result;
        sets = line_after(section, config + 7);
    }
    // The text before the first comma is the SPS, the text after it the PPS, and each ends at a
    // semicolon: "AAA,BBB;x=1" gives AAA and BBB.
    size_t comma = sets.find(',');
    std::string sps = sets.substr(0, comma);
    std::string pps;
    if (comma != std::string::npos) pps = sets.substr(comma + 1);
    sps = sps.substr(0, sps.find(';'));
    pps = pps.substr(0, pps.find(';'));
    if (!sps.empty()) {
        std::string bytes = tiny_base64::base64_dec(sps);
        m_params.data_in(h264_header, 4);
        m_params.data_in(bytes.data(), static_cast<int>(bytes.size()));
        learn_sps(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<unsigned>(bytes.size()));
    }
    if (!pps.empty()) {
        std::string bytes = tiny_base64::base64_dec(pps);
        m_params.data_in(h264_header, 4);
        m_params.data_in(bytes.data(), static_cast<int>(bytes.size()));
    }
    return result;
}

bool tiny_rtpdec_h264::is_picture(const uint8_t* nal) const {
    return h26x::IsSlice(h26x::Codec::kH264, h264_type(nal));
}

bool tiny_rtpdec_h264::irap_start(const uint8_t* nal, unsigned len) const {
    // An IDR slice whose first_mb_in_slice is 0.
    return h26x::IsIrap(h26x::Codec::kH264, h264_type(nal)) && h26x::IsFirstSlice(h26x::Codec::kH264, nal, len);
}

// Sorts a whole NAL unit. Parameter sets go to the store instead of the unit and come out again
// before the next IDR slice; the rest is appended if admit() agrees.
void tiny_rtpdec_h264::add_nal(const uint8_t* nal, unsigned len) {
    switch (h264_type(nal)) {
        case 7:
            // An SPS starts the store anew, and PPS units that follow are added behind it.
            m_params.clear();
            m_params.data_in(h264_header, 4);
            // If the SPS does not fit, the start code just written must not stay behind alone.
            if (m_params.data_in(nal, static_cast<int>(len)) < 0) m_params.clear();
            // The size is learned once; a width of 0 means that neither the description nor an
            // earlier SPS gave one.
            if (m_width == 0) learn_sps(nal, len);
            return;
        case 8:
            m_params.data_in(h264_header, 4);
            m_params.data_in(nal, static_cast<int>(len));
            return;
        case 5:
            if (!admit(nal, len)) return;
            // Placed after admit(), so a refused slice leaves the unit untouched, and before the
            // slice, which needs the sets first.
            place_params();
            append_nal(nal, len);
            return;
        default:
            if (admit(nal, len)) append_nal(nal, len);
            return;
    }
}

// Returns -1 for an empty, unsupported or malformed payload and 0 otherwise, also when the data
// was passed over after a loss.
int tiny_rtpdec_h264::pushrtp(rtp_package& pkt) {
    const uint8_t* d = pkt.getpayloaddata();
    unsigned n = pkt.getpayloadlen();
    int type = n > 0 ? h264_type(d) : 0;
    // The last argument is true for an FU-A packet without the start bit, the one kind that may
    // follow an unfinished fragment.
    bool take = begin_packet(pkt, type == 28 && n >= 2 && !(d[1] & 0x80));
    if (n < 1) return -1;
    int result = 0;
    switch (type) {
        case 2:
            LSI_SESSION_LOG("[%u] H.264 data partitioning is not supported\n", m_id);
            return drop_unit();
        case 24:  // STAP-A
            result = take ? push_aggregate(d, n, 1) : 0;
            break;
        case 28: {  // FU-A
            if (n < 2) return drop_unit();
            uint8_t fu = d[1];
            int fu_type = h26x::FuType(h26x::Codec::kH264, fu);
            if (take && (fu & 0x80)) {
                // Rebuilds the NAL header from the upper bits of the indicator and the type in the
                // FU header: 0x7c and 0x85 give 0x60 | 5 = 0x65. The second byte is a look at the
                // slice data, needed by irap_start().
                uint8_t head[2] = {static_cast<uint8_t>((d[0] & 0xe0) | fu_type), n > 2 ? d[2] : uint8_t(0)};
                if (admit(head, n > 2 ? 2 : 1)) {
                    fu_start();
                    if (fu_type == 5) place_params();
                    // One byte is written here, because the peeked byte d[2] follows with the
                    // fragment data below.
                    append_nal(head, 1);
                } else {
                    fu_skip();
                }
            }
            if (take && fu_active()) append_raw(d + 2, n - 2);
            // Ends the fragment before end_packet() runs, which would otherwise ignore the marker
            // of this packet.
            if (fu & 0x40) fu_end();
            break;
        }
        case 29:  // FU-B (interleaved mode only)
            break;
        default:
            if (take) add_nal(d, n);
            break;
    }
    // After an error drop_unit() has already closed the access unit.
    if (result == 0) end_packet(pkt);
    return result;
}

// ------------------------------------------------------------------- H.265

namespace {
// NAL unit types handed on: VCL 0-9 and 16-21, VPS/SPS/PPS/AUD/EOS/EOB/FD/SEI 32-40.
bool h265_known_type(int t) { return (t >= 0 && t <= 9) || (t >= 16 && t <= 21) || (t >= 32 && t <= 40); }
}  // namespace

void tiny_rtpdec_h265::learn_sps(const uint8_t* nal, unsigned len) {
    vc_params_t params{};
    // The return value tells about bit depths and is not needed. The zeroed struct gives 0 x 0
    // when nothing was written.
    ParseSequenceParameterSet(nal, len, params);
    m_width = params.width;
    m_height = params.height;
}

namespace {
// The order matters: entry k belongs to m_sprop[k] and to NAL unit type 32 + k.
const char* const kSpropNames[3] = {"sprop-vps", "sprop-sps", "sprop-pps"};
int h265_type(const uint8_t* nal) { return h26x::NalType(h26x::Codec::kH265, nal[0]); }
}  // namespace

bool tiny_rtpdec_h265::is_picture(const uint8_t* nal) const {
    return h26x::IsSlice(h26x::Codec::kH265, h265_type(nal));
}

bool tiny_rtpdec_h265::irap_start(const uint8_t* nal, unsigned len) const {
    // An IRAP slice segment with first_slice_segment_in_pic_flag set.
    return h26x::IsIrap(h26x::Codec::kH265, h265_type(nal)) && h26x::IsFirstSlice(h26x::Codec::kH265, nal, len);
}

// CRA and BLA pictures may have leading pictures that refer to pictures
// before them in decoding order (RASL); after a loss those cannot be decoded.
bool tiny_rtpdec_h265::has_skipped_leading(const uint8_t* nal) const {
    int type = h265_type(nal);
    // CRA_NUT is 21 and BLA_W_LP is 16, the IRAP types that can be followed by RASL pictures.
    return type == 21 || type == 16;
}

bool tiny_rtpdec_h265::is_skipped_leading(const uint8_t* nal) const {
    int type = h265_type(nal);
    // RASL_N and RASL_R.
    return type == 8 || type == 9;
}

// Notes what a NAL unit tells about the stream, before it is known whether the unit is admitted.
// For a fragmented unit it sees just the rebuilt first 3 bytes.
void tiny_rtpdec_h265::learn_nal(const uint8_t* nal, unsigned len) {
    int type = h265_type(nal);
    if (type == 33 && m_width == 0) learn_sps(nal, len);
    // The stream carries its own parameter sets: those of the description
    // would only repeat (or contradict) them.
    if (type >= 32 && type <= 34) {
        m_params.clear();
        // From now on the sets reach the callback within the stream, as add_nal() appends them
        // like other units, and the emptied store adds nothing.
        m_stream_sets = true;
    }
}

// The order matters: learn_nal() may empty the store, admit() may refuse the unit, and the stored
// sets must come before the first slice of the picture.
void tiny_rtpdec_h265::add_nal(const uint8_t* nal, unsigned len) {
    if (!h265_known_type(h265_type(nal))) return;
    learn_nal(nal, len);
    if (!admit(nal, len)) return;
    if (irap_start(nal, len)) place_params();
    append_nal(nal, len);
}

void tiny_rtpdec_h265::sdp_parse_line(char letter, const char* value) {
    const char* p = nullptr;
    if (letter != 'a' || !sdp_starts_with(value, "fmtp:", &p)) return;
    // Skips the format number, so that p stands at the first name=value pair.
    p += std::strspn(p, " \t");
    p += std::strcspn(p, " \t");
    // Values as long as the line (parameter sets can be long).
    char name[256];
    // One byte more than the rest of the line, so no value can be cut short.
    std::string val(std::strlen(p) + 1, '\0');
    while (sdp_next_pair(&p, name, sizeof name, &val[0], static_cast<int>(val.size()))) {
        const char* v = val.c_str();
        for (int k = 0; k < 3; ++k) {
            if (std::strcmp(name, kSpropNames[k]) == 0) m_sprop[k] = v;
        }
        if (std::strcmp(name, "sprop-sps") == 0) {
            std::string sps = tiny_base64::base64_dec(v);
            learn_sps(reinterpret_cast<const uint8_t*>(sps.data()), static_cast<unsigned>(sps.size()));
        }
    }
}

// Returns 1 for a description with a video section, whatever codec it names, and 0 without one.
// Sets from the fmtp lines are first collected as text in m_sprop and then decoded into the store.
int tiny_rtpdec_h265::loadsdp(const std::string& sdp, libstreamin_callback_i* cb, unsigned id) {
    reset_video(cb, id);
    m_stream_sets = false;
    for (auto& v : m_sprop) v.clear();
    if (!load_media(sdp, "m=video")) return 0;
    size_t pos = 0;
    // Walks the lines of the whole description, not just those of the video section. Lines without
    // "=" as second character are passed over.
    while (pos < sdp.size()) {
        pos = sdp.find_first_not_of(" \r\n", pos);
        if (pos == std::string::npos) break;
        size_t eol = sdp.find_first_of("\r\n", pos);
        if (eol == std::string::npos) eol = sdp.size();
        if (eol - pos >= 2 && sdp[pos + 1] == '=') {
            std::string value = sdp.substr(pos + 2, std::min<size_t>(eol - pos - 2, 16383));
            sdp_parse_line(sdp[pos], value.c_str());
        }
        pos = eol;
    }
    // The store: VPS, SPS and PPS in that order, each value a comma list.
    for (int k = 0; k < 3; ++k) {
        size_t start = 0;
        while (start < m_sprop[k].size()) {
            size_t comma = m_sprop[k].find(',', start);
            if (comma == std::string::npos) comma = m_sprop[k].size();
            std::string set = tiny_base64::base64_dec(m_sprop[k].substr(start, comma - start));
            // Moved on before the checks, so the continue below cannot loop on the same entry.
            start = comma + 1;
            const auto* nal = reinterpret_cast<const uint8_t*>(set.data());
            // Two bytes are the length of an H.265 NAL header. The type must match the name:
            // sprop-sps, k = 1, has to hold type 33.
            if (set.size() < 2 || h265_type(nal) != 32 + k) {
                LSI_SESSION_LOG("[%u] VIDEO_H265 %s of the description is no such parameter set\n", m_id,
                                kSpropNames[k]);
                continue;
            }
            // Ends the list of this name when the store would get too large; the remaining names
            // are still tried.
            if (m_params.get_lenght() + 4 + static_cast<int>(set.size()) >= kMaxParamBytes) break;
            m_params.data_in(h264_header, 4);
            m_params.data_in(set.data(), static_cast<int>(set.size()));
        }
    }
    return 1;
}

// Takes single NAL units, aggregation packets (type 48) and fragments (type 49). Returns -1 when
// the payload is malformed, after drop_unit() has discarded the unit.
int tiny_rtpdec_h265::pushrtp(rtp_package& pkt) {
    const uint8_t* d = pkt.getpayloaddata();
    unsigned n = pkt.getpayloadlen();
    int type = n > 0 ? h265_type(d) : 0;
    bool take = begin_packet(pkt, type == 49 && n >= 3 && !(d[2] & 0x80));
    if (n < 2) return drop_unit();
    if (type == 48) {  // aggregation packet
        if (take && push_aggregate(d, n, 2) < 0) return -1;
    } else if (type == 49) {  // fragmentation unit
        // A fragment needs the 2-byte payload header, the FU header and at least one byte of data,
        // which is peeked at below.
        if (n < 4) return drop_unit();
        uint8_t fu = d[2];
        // A unit that starts and ends in one packet is not a fragment, so both bits together are
        // refused.
        if ((fu & 0x80) && (fu & 0x40)) return drop_unit();
        if (take && (fu & 0x80)) {
            const int fu_type = h26x::FuType(h26x::Codec::kH265, fu);
            // Puts the real type back into the first header byte and keeps the other bits: 0x62
            // with FU header 0x93 is type 19 and gives 0x26. The third byte is the first data
            // byte, which holds the first-slice flag.
            uint8_t head[3] = {static_cast<uint8_t>((d[0] & 0x81) | (fu_type << 1)), d[1], d[3]};
            learn_nal(head, 3);
            if (admit(head, 3)) {
                fu_start();
                if (irap_start(head, 3)) place_params();
                // Just the 2 header bytes; the peeked byte comes with the data from d + 3.
                append_nal(head, 2);
            } else {
                fu_skip();
            }
        }
        if (take && fu_active()) append_raw(d + 3, n - 3);
        if (fu & 0x40) fu_end();
    } else if (take) {
        add_nal(d, n);
    }
    end_packet(pkt);
    return 0;
}

// -------------------------------------------------------------------- G.711

namespace {
// A-law code of each mu-law code: the mu-law value decoded (G.711) and
// coded again as A-law, to the nearest level (ties away from zero).
struct MuLawToALaw {
    uint8_t v[256];
    MuLawToALaw() {
        for (int u = 0; u < 256; ++u) {
            // Mu-law codes are sent inverted. After undoing that, bit 7 marks a negative value,
            // bits 4 to 6 the segment and bits 0 to 3 the step.
            int c = ~u & 0xff;
            // 0x84 is the bias of the code. Code 0x00 inverts to 0xff and gives (0x78 + 0x84) << 7
            // = 32256, thus -32124 as linear value.
            int t = (((c & 0x0f) << 3) + 0x84) << ((c & 0x70) >> 4);
            int linear = (c & 0x80) ? 0x84 - t : t - 0x84;
            int mag = (linear < 0 ? -linear : linear) >> 3;
            // Finds the A-law segment by doubling limits from 32. The magnitude of code 0x00 is
            // 32124 >> 3 = 4015 and ends in segment 7.
            int seg = 0;
            while (seg < 7 && mag >= (32 << seg)) ++seg;
            // Segments 0 and 1 share the same step, hence the shift by 1 for both. For 4015 the
            // step is (4015 >> 7) & 15 = 15, so a is 0x7f.
            int a = mag >= 4096 ? 0x7f : (seg << 4) | ((mag >> (seg == 0 ? 1 : seg)) & 0x0f);
            // A-law inverts its even bits, and the sign bit is set for values from zero up: 0x7f
            // of a negative value becomes 0x2a.
            v[u] = static_cast<uint8_t>(a ^ (linear < 0 ? 0x55 : 0xd5));
        }
    }
};
// Filled once at start-up, so converting a sample is a single lookup.
const MuLawToALaw kMuLawToALaw;
}  // namespace

// Chooses between A-law and mu-law, with A-law tried first. A name in the description goes before
// the payload type; returns 0 when neither fits.
int tiny_rtpdec_pcma::loadsdp(const std::string& sdp, libstreamin_callback_i* cb, unsigned id) {
    reset(cb, id);
    m_channels = m_rate = 0;
    m_mulaw = false;
    load_media(sdp, "m=audio");
    int rate = 0;
    int channels = 0;
    bool ok = read_rate(sdp, "pcma/", "PCMA/", &rate, &channels);
    // Payload type 8 is PCMA at 8000 Hz mono by definition and needs no rtpmap line.
    if (!ok && m_type == 8) {
        ok = true;
        rate = 8000;
        channels = 1;
    }
    if (!ok) ok = m_mulaw = read_rate(sdp, "pcmu/", "PCMU/", &rate, &channels);
    // Type 0 is static PCMU, but m_type is also 0 when there is no audio section, hence the extra
    // search.
    if (!ok && m_type == 0 && sdp.find("m=audio") != std::string::npos) {
        ok = m_mulaw = true;
        rate = 8000;
        channels = 1;
    }
    if (!ok) return 0;
    m_rate = rate > 0 ? rate : 8000;
    m_channels = channels > 0 ? channels : 1;
    return 1;
}

int tiny_rtpdec_pcma::pushrtp(rtp_package& pkt) {
    if (unsigned lost = lost_before(pkt)) note_damage(lost, 0);
    // Stamped before the early return below, so that empty packets still move the timeline.
    uint64_t pts = stamp(pkt.gettimestamp(), static_cast<uint32_t>(m_rate));
    const unsigned n = pkt.getpayloadlen();
    if (!m_cb || n == 0) return 0;
    const uint8_t* d = pkt.getpayloaddata();
    if (m_mulaw) {
        // The buffer grows to the largest packet seen and is reused. If allocation fails, this
        // packet is skipped.
        if (m_alaw.get_size() < n && m_alaw.set_size(n) != 0) return 0;
        uint8_t* a = m_alaw.get_data();
        for (unsigned i = 0; i < n; ++i) a[i] = kMuLawToALaw.v[d[i]];
        d = a;
    }
    m_cb->on_audio(AUDIO_PCMA, m_rate, m_channels, const_cast<uint8_t*>(d), n, pts, m_id);
    return 0;
}

// ---------------------------------------------------------------------- AAC

int tiny_rtpdec_aac::loadsdp(const std::string& sdp, libstreamin_callback_i* cb, unsigned id) {
    reset(cb, id);
    m_channels = m_rate = 0;
    m_latm = m_cpresent = 0;
    m_frag.clear();
    m_frag_size = 0;
    load_media(sdp, "m=audio");
    int rate = 0;
    int channels = 0;
    std::string section = media_section(sdp, "m=audio");
    if (read_rate(sdp, "mpeg4-generic/", "MPEG4-GENERIC/", &rate, &channels)) {
        // AU header layout: explicit fmtp lengths, else those of the mode.
        size_t mode = section.find("AAC-lbr");
        if (mode == std::string::npos) mode = section.find("aac-lbr");
        bool lbr = mode != std::string::npos;
        m_sizelength = fmtp_length(section, "sizelength", lbr ? 6 : 13, 16, id);
        m_indexlength = fmtp_length(section, "indexlength", lbr ? 2 : 3, 8, id);
        m_indexdeltalength = fmtp_length(section, "indexdeltalength", lbr ? 2 : 3, 8, id);
        m_ctsdeltalength = fmtp_length(section, "ctsdeltalength", 0, 32, id);
        m_dtsdeltalength = fmtp_length(section, "dtsdeltalength", 0, 32, id);
        m_rapindication = fmtp_length(section, "randomaccessindication", 0, 1, id);
        m_streamstate = fmtp_length(section, "streamstateindication", 0, 32, id);
        // With a constant size the packets carry no size field, and 0 makes push_generic() pass
        // the payload on whole.
        if (!fmtp_has(section, "sizelength") && fmtp_has(section, "constantsize")) m_sizelength = 0;
    } else if (read_rate(sdp, "MP4A-LATM/", "MP4A-latm/", &rate, &channels)) {
        m_latm = 1;
        size_t cp = sdp.find("cpresent=");
        m_cpresent = cp == std::string::npos ? 0 : std::atoi(sdp.c_str() + cp + 9);
    } else {
        return 0;
    }
    m_rate = rate > 0 ? rate : 48000;
    m_channels = channels > 0 ? channels : 2;
    return 1;
}

// The timeline moves even when there is no callback or no data, so later frames keep their
// distance.
void tiny_rtpdec_aac::deliver(const uint8_t* d, unsigned n, uint32_t ts) {
    uint64_t pts = stamp(ts, static_cast<uint32_t>(m_rate));
    if (m_cb && n > 0) m_cb->on_audio(AUDIO_AAC, m_rate, m_channels, const_cast<uint8_t*>(d), n, pts, m_id);
}

// The payload starts with a 16-bit count of header bits, then the AU headers, padded to a whole
// byte, then the frames. The headers are read first into sizes[], after which the data is either
// one fragment or a run of whole frames.
void tiny_rtpdec_aac::push_generic(const uint8_t* d, unsigned n, uint32_t ts) {
    if (m_sizelength == 0) {  // no AU headers: one AU of constant size
        deliver(d, n, ts);
        return;
    }
    if (n < 2) return;
    unsigned header_bits = be16(d);
    // Rounded up to bytes: 16 bits take 2 bytes and 20 bits take 3.
    unsigned header_bytes = (header_bits + 7) / 8;
    if (2 + header_bytes > n) return;
    // Only whole AU headers count; a header cut short by the end of the
    // section ends the walk.
    BitReader bits(d + 2, header_bits);
    // Reads a field and drops its value, just to advance; a width of 0 takes nothing and succeeds.
    auto field = [&bits](int n) {
        uint32_t v = 0;
        return bits.get(static_cast<unsigned>(n), &v);
    };
    // Such a field has a presence bit in front, and its value follows if the bit is set. A width
    // of 0 means that not even the bit is there.
    auto optional = [&bits, &field](int n) {
        uint32_t present = 0;
        return n == 0 || (bits.get(1, &present) && (!present || field(n)));
    };
    unsigned sizes[64];
    unsigned count = 0;
    // At most 64 frames per packet are taken, the room in sizes[].
    while (count < 64) {
        uint32_t size = 0;
        // With 13 size and 3 index bits, the header 0x0a28 gives size 0x0a28 >> 3 = 325 and index
        // 0.
        if (!bits.get(static_cast<unsigned>(m_sizelength), &size) ||
            !field(count == 0 ? m_indexlength : m_indexdeltalength) || !optional(m_ctsdeltalength) ||
            !optional(m_dtsdeltalength) || !field(m_rapindication) || !field(m_streamstate))
            break;
        sizes[count++] = size;
    }
    const uint8_t* data = d + 2 + header_bytes;
    unsigned left = n - 2 - header_bytes;
    // Each fragment repeats the size of the whole frame. A size of 3000 with 1400 bytes left
    // starts gathering, and further packets of the same size add to it.
    if (count == 1 && (sizes[0] > left || m_frag_size == sizes[0])) {
        // A fragment of an AU larger than one packet.
        if (m_frag_size != sizes[0] || m_frag.get_lenght() == 0) {
            m_frag.clear();
            m_frag_size = sizes[0];
        }
        if (left > 0 && m_frag.data_in(data, static_cast<int>(left)) < 0) {
            LSI_SESSION_LOG("[%u] AUDIO_AAC frame over %d bytes dropped\n", m_id, m_frag.get_max_capacity());
            m_frag.clear();
            m_frag_size = 0;
            return;
        }
        if (static_cast<unsigned>(m_frag.get_lenght()) >= m_frag_size) {
            // Delivered when the sum is exact, with the timestamp of the last fragment; a sum
            // beyond the announced size is discarded.
            if (static_cast<unsigned>(m_frag.get_lenght()) == m_frag_size)
                deliver(m_frag.linear(), m_frag_size, ts);
            m_frag.clear();
            m_frag_size = 0;
        }
        return;
    }
    // A packet of whole frames ends the wait for a frame still incomplete.
    m_frag.clear();
    m_frag_size = 0;
    for (unsigned i = 0; i < count; ++i) {
        // A size beyond the remaining data ends the walk; the frames before it have been
        // delivered.
        if (sizes[i] > left) break;
        // Access units of one packet follow each other by 1024 samples.
        deliver(data, sizes[i], ts + 1024u * i);
        data += sizes[i];
        left -= sizes[i];
    }
}

void tiny_rtpdec_aac::push_latm(const uint8_t* d, unsigned n, uint32_t ts) {
    // Streams with in-band configuration are passed over.
    if (m_cpresent != 0) return;
    unsigned off = 0;
    // Stamped once, so the frames of one packet share the same time.
    uint64_t pts = stamp(ts, static_cast<uint32_t>(m_rate));
    while (off < n) {
        unsigned len = 0;
        uint8_t b = 0;
        // The length is the sum of bytes up to and including the first one below 255: 255, 255, 10
        // gives 520.
        do {
            if (off >= n) return;
            b = d[off++];
            len += b;
        } while (b == 255);
        if (len > n - off) return;
        if (m_cb && len > 0) m_cb->on_audio(AUDIO_AAC, m_rate, m_channels, const_cast<uint8_t*>(d + off), len, pts, m_id);
        off += len;
    }
}

int tiny_rtpdec_aac::pushrtp(rtp_package& pkt) {
    if (unsigned lost = lost_before(pkt)) {
        // An access unit split over packets cannot be completed.
        note_damage(lost, m_frag.get_lenght() > 0 ? 1 : 0);
        // The rest of the split frame would otherwise be joined to the wrong bytes.
        m_frag.clear();
        m_frag_size = 0;
    }
    if (m_latm)
        push_latm(pkt.getpayloaddata(), pkt.getpayloadlen(), pkt.gettimestamp());
    else
        push_generic(pkt.getpayloaddata(), pkt.getpayloadlen(), pkt.gettimestamp());
    return 0;
}
