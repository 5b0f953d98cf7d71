/*
 * Cuts pushed buffers of encoded media into RTP packets and builds the SDP lines that describe
 * them. Video buffers are split into units that go out whole or in fragments; audio goes out as
 * one AAC frame per packet or in plain pieces. Each packet is built on the stack, numbered from
 * the object's own seq_ and handed to the handler before the next one is built. Pushes and scans
 * also pick up the parameter sets or ADTS settings for the SDP, whose texts are locked because
 * another thread may ask for them. seq_ has no lock, so an object takes pushes from one thread at
 * a time.
 */
#include "tiny_rtpmux.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "h26x.h"
#include "log_info.h"
#include "tiny_util.h"

namespace {

// Calls send(unit, size, last) for each non-empty unit of an Annex-B buffer
// (two start codes that touch leave an empty unit: it has no header byte).
template <typename Send>
void for_each_unit(const unsigned char* data, unsigned length, Send send) {
    h26x::ForEachNal(data, length, [&](const h26x::Nal& nal) {
        send(nal.data, static_cast<unsigned>(nal.size), nal.last);
        return true;
    });
}

// Indexed by the 4-bit sampling index of an ADTS header, so 16 entries cover every value it can
// have. Index 4 is 44100; the last three have no rate and read as 0.
const char* const kSampleRates[16] = {"96000", "88200", "64000", "48000", "44100", "32000",
                                      "24000", "22050", "16000", "12000", "11025", "8000",
                                      "7350",  "0",     "0",     "0"};

}  // namespace

unsigned char* write_rtp_header(unsigned char* out, bool marker, int payload_type, uint16_t seq,
                                uint32_t timestamp, uint32_t ssrc) {
    // Version 2 without padding, extension or CSRC entries, which is what keeps the header at 12
    // bytes. The wider fields go out high byte first: seq 0x1234 becomes 0x12, 0x34.
    out[0] = 0x80;
    out[1] = static_cast<unsigned char>((marker ? 0x80 : 0) | (payload_type & 0x7f));
    out[2] = static_cast<unsigned char>(seq >> 8);
    out[3] = static_cast<unsigned char>(seq);
    out[4] = static_cast<unsigned char>(timestamp >> 24);
    out[5] = static_cast<unsigned char>(timestamp >> 16);
    out[6] = static_cast<unsigned char>(timestamp >> 8);
    out[7] = static_cast<unsigned char>(timestamp);
    out[8] = static_cast<unsigned char>(ssrc >> 24);
    out[9] = static_cast<unsigned char>(ssrc >> 16);
    out[10] = static_cast<unsigned char>(ssrc >> 8);
    out[11] = static_cast<unsigned char>(ssrc);
    return out + rtp_header_size;
}

uint32_t audio_timestamp(unsigned pts_ms, unsigned rate) {
    // The product needs 64 bits: 600000 ms at 48000 Hz is 28800000000 before the division and
    // 28800000 after it. A rate of 0 gives timestamp 0.
    return static_cast<uint32_t>(static_cast<uint64_t>(pts_ms) * rate / 1000u);
}

// ---- H.264 and MPEG-4 Visual ----

tiny_rtpmux_h264::tiny_rtpmux_h264(tiny_rtpmux_video_handler_i* handler)
    : ssrc_(get_ssrc()), handler_(handler) {}

int tiny_rtpmux_h264::get_video_sdp(std::string& sdp) {
    // The pushing thread may be storing these texts through note_parameter_set at the same time.
    std::lock_guard<std::mutex> lock(texts_mutex_);
    sdp = "m=video 0 RTP/AVP 96\r\n"
          "a=rtpmap:96 H264/90000\r\n"
          "a=fmtp:96 profile-level-id=42801F; packetization-mode=1; sprop-parameter-sets=" +
          sps_ + "," + pps_ + ";\r\n";
    return 0;
}

// Fixed text, so no lock is taken. The shared unit path may still fill sps_ and pps_, but they are
// not used here.
int tiny_rtpmux_xvid::get_video_sdp(std::string& sdp) {
    sdp = "m=video 0 RTP/AVP 96\r\n"
          "a=rtpmap:96 MP4V-ES/90000\r\n"
          "a=fmtp:96\r\n";
    return 0;
}

int tiny_rtpmux_h264::push_video_data(void* data, unsigned length, unsigned pts_ms) {
    // The video clock runs at 90 kHz, 90 ticks per millisecond: 40 ms gives 3600. The cast wraps
    // the value at 32 bits, after about 13 hours, as RTP timestamps do. All units of one push
    // share it.
    uint32_t timestamp = static_cast<uint32_t>(static_cast<uint64_t>(pts_ms) * 90u);
    for_each_unit(static_cast<const unsigned char*>(data), length,
                  [&](const unsigned char* unit, unsigned size, bool last) {
                      push_h264_nale(unit, size, timestamp, last);
                  });
    return 0;
}

// Makes no packet, so seq_ stays put and the next real push continues the numbering without a gap.
int tiny_rtpmux_h264::scan_video_data(void* data, unsigned length) {
    for_each_unit(static_cast<const unsigned char*>(data), length,
                  [&](const unsigned char* unit, unsigned size, bool) {
                      note_parameter_set(unit, size);
                  });
    return 0;
}

void tiny_rtpmux_h264::note_parameter_set(const unsigned char* unit, unsigned size) {
    int type = h26x::NalType(h26x::Codec::kH264, unit[0]);
    if (!h26x::IsParameterSet(h26x::Codec::kH264, type)) return;
    std::lock_guard<std::mutex> lock(texts_mutex_);
    std::string& text = type == 7 ? sps_ : pps_;
    // The first set of each kind wins, and later ones are ignored even if they differ. The text
    // covers the whole unit with its header byte, as the SDP attribute expects.
    if (text.empty()) text = base64_enc(reinterpret_cast<const char*>(unit), size);
}

// Sends one unit, whole or in FU-A fragments. It needs at least one byte, since the header byte is
// read and size - 1 is taken at once; for_each_unit skips empty units.
void tiny_rtpmux_h264::push_h264_nale(const unsigned char* unit, unsigned size,
                                      uint32_t timestamp, bool last) {
    int type = h26x::NalType(h26x::Codec::kH264, unit[0]);
    note_parameter_set(unit, size);
    bool key = is_key(type);
    unsigned char packet[rtp_packet_buffer];
    unsigned payload = size - 1;
    // The limit applies to the bytes after the header byte, so a whole unit may have 14001 bytes.
    // With the RTP header that is 14013, within the packet buffer.
    if (payload <= rtp_max_payload) {
        unsigned char* p = write_rtp_header(packet, last, 96, seq_++, timestamp, ssrc_);
        std::memcpy(p, unit, size);
        if (handler_) handler_->on_rtp_video(packet, rtp_header_size + size, key);
        return;
    }
    // FU-A: the marker goes on the last fragment of the access unit's last
    // unit only.
    unsigned char indicator = static_cast<unsigned char>((unit[0] & 0xe0) | 28);
    // The header byte is not sent again, because the receiver rebuilds it from the two FU bytes. A
    // unit of 30001 bytes goes out in pieces of 14000, 14000 and 2000.
    const unsigned char* piece = unit + 1;
    unsigned left = payload;
    bool first = true;
    while (left > 0) {
        unsigned n = left > rtp_max_payload ? rtp_max_payload : left;
        bool final_piece = n == left;
        unsigned char fu = static_cast<unsigned char>(type);
        if (first) fu |= 0x80;
        if (final_piece) fu |= 0x40;
        unsigned char* p = write_rtp_header(packet, final_piece && last, 96, seq_++, timestamp, ssrc_);
        p[0] = indicator;
        p[1] = fu;
        std::memcpy(p + 2, piece, n);
        // The next round overwrites this buffer, so the handler must be done with it or have its
        // own copy when it returns. Only the first piece can carry the key flag, so a key unit is
        // announced once.
        if (handler_) handler_->on_rtp_video(packet, rtp_header_size + 2 + n, first && key);
        piece += n;
        left -= n;
        first = false;
    }
}

int tiny_rtpmux_h264::delete_this() {
    // Works only for objects made with new, and the pointer is dead afterwards. The interface's
    // virtual destructor lets this also free a tiny_rtpmux_xvid completely.
    delete this;
    return 0;
}

// ---- H.265 ----

tiny_rtpmux_hevc::tiny_rtpmux_hevc(tiny_rtpmux_video_handler_i* handler)
    : ssrc_(get_ssrc()), handler_(handler) {}

int tiny_rtpmux_hevc::get_video_sdp(std::string& sdp) {
    sdp = "m=video 0 RTP/AVP 96\r\n"
          "a=rtpmap:96 H265/90000\r\n"
          "a=fmtp:96 profile-level-id=0; packetization-mode=1;";
    // A client that joins between two key frames decodes from the parameter
    // sets of the SDP.
    std::lock_guard<std::mutex> lock(texts_mutex_);
    // A set that has not been seen yet leaves its attribute out, so the line grows as pushes or
    // scans find them.
    if (!vps_.empty()) sdp += " sprop-vps=" + vps_ + ";";
    if (!sps_.empty()) sdp += " sprop-sps=" + sps_ + ";";
    if (!pps_.empty()) sdp += " sprop-pps=" + pps_ + ";";
    sdp += "\r\n";
    return 0;
}

int tiny_rtpmux_hevc::push_video_data(void* data, unsigned length, unsigned pts_ms) {
    uint32_t timestamp = static_cast<uint32_t>(static_cast<uint64_t>(pts_ms) * 90u);
    for_each_unit(static_cast<const unsigned char*>(data), length,
                  [&](const unsigned char* unit, unsigned size, bool last) {
                      nal_send(unit, size, timestamp, last);
                  });
    return 0;
}

int tiny_rtpmux_hevc::scan_video_data(void* data, unsigned length) {
    for_each_unit(static_cast<const unsigned char*>(data), length,
                  [&](const unsigned char* unit, unsigned size, bool) {
                      note_parameter_set(unit, size);
                  });
    return 0;
}

void tiny_rtpmux_hevc::note_parameter_set(const unsigned char* unit, unsigned size) {
    int nal_type = h26x::NalType(h26x::Codec::kH265, unit[0]);
    // An H.265 unit header takes two bytes, so a one-byte unit cannot be a usable set.
    if (!h26x::IsParameterSet(h26x::Codec::kH265, nal_type) || size < 2) return;
    std::lock_guard<std::mutex> lock(texts_mutex_);
    // 32 is the VPS and 33 the SPS; the check above leaves the PPS for the rest. As with H.264,
    // the first of each kind is kept.
    std::string& text = nal_type == 32 ? vps_ : nal_type == 33 ? sps_ : pps_;
    if (text.empty()) text = base64_enc(reinterpret_cast<const char*>(unit), size);
}

void tiny_rtpmux_hevc::nal_send(const unsigned char* unit, unsigned size, uint32_t timestamp,
                                bool last) {
    int nal_type = h26x::NalType(h26x::Codec::kH265, unit[0]);
    note_parameter_set(unit, size);
    // The marker closes the access unit: only its last packet carries it.
    if (size < hevc_mtu || size < 3) {
        rtp_send_data(nullptr, 0, unit, size, last, timestamp);
        return;
    }
    // The first two bytes are a unit header of type 49, the fragmentation unit, with layer 0 and
    // temporal id 1. The third holds the start bit and the real type: for type 19 it is 0x93.
    unsigned char head[3] = {0x62, 0x01, static_cast<unsigned char>(0x80 | nal_type)};
    // The unit's own two header bytes are dropped, as the three bytes in head stand in for them.
    const unsigned char* piece = unit + 2;
    unsigned left = size - 2;
    // Leaves room for head, so a middle fragment has 1200 bytes after the RTP header. A unit of
    // 3000 bytes has 2998 to send, in pieces of 1197, 1197 and 604.
    const unsigned step = hevc_mtu - 3;
    while (left > hevc_mtu) {
        rtp_send_data(head, 3, piece, step, false, timestamp);
        piece += step;
        left -= step;
        // The start bit belongs to the first fragment only.
        head[2] &= 0x7f;
    }
    head[2] |= 0x40;
    rtp_send_data(head, 3, piece, left, last, timestamp);
}

void tiny_rtpmux_hevc::rtp_send_data(const unsigned char* head, unsigned head_size,
                                     const unsigned char* payload, unsigned size, bool marker,
                                     uint32_t timestamp) {
    // Sized for the largest case, three head bytes and a last piece of 1200. Callers must not pass
    // more, as nothing is checked here.
    unsigned char packet[rtp_header_size + 3 + hevc_mtu];
    unsigned char* p = write_rtp_header(packet, marker, 96, seq_++, timestamp, ssrc_);
    // A whole unit comes with a null head, which memcpy must not be given even for zero bytes.
    if (head_size) std::memcpy(p, head, head_size);
    std::memcpy(p + head_size, payload, size);
    if (handler_) handler_->on_rtp_video(packet, rtp_header_size + head_size + size, true);
}

int tiny_rtpmux_hevc::delete_this() {
    delete this;
    return 0;
}

// ---- AAC ----

tiny_rtpmux_aac::tiny_rtpmux_aac(tiny_rtpmux_audio_handler_i* handler)
    : ssrc_(get_ssrc()), handler_(handler) {}

int tiny_rtpmux_aac::get_audio_sdp(std::string& sdp) {
    std::lock_guard<std::mutex> lock(sdp_mutex_);
    // Stays empty until an ADTS header has been read, and callers take an empty text as "cannot be
    // described yet".
    sdp = sdp_;
    return 0;
}

bool tiny_rtpmux_aac::first_adts_analysis(const unsigned char* frame, unsigned length,
                                          adts_header& h) {
    // The low bit of the second byte is set when no CRC follows, so a header that passes here is
    // exactly 7 bytes long.
    if (length < 7 || frame[0] != 0xFF || (frame[1] & 1) != 1) return false;
    h.sampling_index = (frame[2] >> 2) & 0x0f;
    // The three bits straddle two bytes: the high one ends byte 2 and the other two begin byte 3.
    // Bytes 0x50, 0x80 give sampling index 4 and channel configuration 2.
    h.channel_config = ((frame[2] & 1) << 2) | (frame[3] >> 6);
    return true;
}

// Appends to out without clearing it, two digits per byte with the high half first.
void tiny_rtpmux_aac::livertsp_data_to_hex(std::string& out, const unsigned char* bytes,
                                           unsigned count, bool lower) {
    const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    for (unsigned i = 0; i < count; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
}

std::string tiny_rtpmux_aac::livertsp_latm_config(int channel_config, int sampling_index) {
    unsigned char config[2];
    // Packs 5 bits of object type (2, AAC LC), 4 bits of sampling index and 4 bits of channels, so
    // the index straddles both bytes. Index 4 with 2 channels gives 0x12, 0x10, returned as
    // "1210".
    config[0] = static_cast<unsigned char>(0x10 | ((sampling_index >> 1) & 0x07));
    config[1] = static_cast<unsigned char>(((sampling_index & 1) << 7) | ((channel_config & 0x0f) << 3));
    std::string hex;
    livertsp_data_to_hex(hex, config, 2, false);
    return hex;
}

int tiny_rtpmux_aac::read_adts(const unsigned char* frame, unsigned length) {
    // Anything without the ADTS pattern counts as a bare AAC frame and leaves the settings alone.
    if (length < 2 || frame[0] != 0xFF || (frame[1] & 1) != 1) return 0;
    adts_header h;
    if (!first_adts_analysis(frame, length, h)) return -1;  // shorter than its header
    int rate = std::atoi(kSampleRates[h.sampling_index]);
    // The text is rebuilt only when the settings change, not for every frame. Unlike the video
    // parameter sets, it follows a change in mid-stream.
    if (h.channel_config != channels_ || rate != sample_rate_) {
        channels_ = h.channel_config;
        sample_rate_ = rate;
        std::string sdp = "m=audio 0 RTP/AVP 104\r\n"
                          "a=rtpmap:104 MPEG4-GENERIC/" +
                          std::to_string(rate) + "/" + std::to_string(h.channel_config) +
                          "\r\n"
                          "a=fmtp:104 streamtype=5;profile-level-id=1;mode=AAC-hbr;"
                          "sizelength=13;indexlength=3;indexdeltalength=3;config=" +
                          livertsp_latm_config(h.channel_config, h.sampling_index) + "\r\n";
        // Taken only after the text is built, so a reader waits no longer than the copy takes.
        std::lock_guard<std::mutex> lock(sdp_mutex_);
        sdp_ = sdp;
        rate_ = static_cast<unsigned>(rate);
    }
    return 1;
}

int tiny_rtpmux_aac::scan_audio_data(void* data, unsigned length) {
    // The result is not needed: a frame without a full header simply teaches nothing.
    read_adts(static_cast<const unsigned char*>(data), length);
    return 0;
}

int tiny_rtpmux_aac::push_audio_data(void* data, unsigned length, unsigned pts_ms) {
    const unsigned char* frame = static_cast<const unsigned char*>(data);
    uint32_t timestamp = audio_timestamp(pts_ms, rate_);
    int adts = read_adts(frame, length);
    if (adts < 0) return 0;
    if (adts > 0) {
        // The receiver gets the settings from the SDP, so the header is not sent. A result of 1
        // guarantees at least 7 bytes, so the subtraction cannot wrap.
        frame += 7;
        length -= 7;
    }
    // AAC frames are not fragmented here: a longer one is logged and dropped before it uses a
    // sequence number.
    if (length > rtp_max_payload) {
        log_info("max aac\r\n");
        return 0;
    }
    unsigned char packet[rtp_packet_buffer];
    // The marker is set on each packet because each one holds a complete frame.
    unsigned char* p = write_rtp_header(packet, true, 104, seq_++, timestamp, ssrc_);
    // These two bytes give the length of the AU headers in bits: 16, for one header.
    p[0] = 0x00;
    p[1] = 0x10;
    // The AU header is a 13-bit size followed by a 3-bit index of 0, hence the shift by 3 across
    // two bytes. A frame of 300 bytes gives 0x09, 0x60.
    p[2] = static_cast<unsigned char>(length >> 5);
    p[3] = static_cast<unsigned char>(length << 3);
    std::memcpy(p + 4, frame, length);
    if (handler_) handler_->on_rtp_audio(packet, rtp_header_size + 4 + length);
    return 0;
}

int tiny_rtpmux_aac::delete_this() {
    delete this;
    return 0;
}

// ---- G.711 and G.726 ----

namespace {
std::string g711_sdp(int channels, int rate, const char* name) {
    // Any name other than "pcma", null included, falls to mu-law. The constructor repeats this
    // test for the payload type, and the two must agree or the packets would not match their SDP.
    bool alaw = name && std::strcmp(name, "pcma") == 0;
    std::string pt = alaw ? "8" : "0";
    return "m=audio 0 RTP/AVP " + pt + "\r\na=rtpmap:" + pt + (alaw ? " PCMA/" : " PCMU/") +
           std::to_string(rate) + "/" + std::to_string(channels) + "\r\n";
}
}  // namespace

tiny_rtpmux_g711::tiny_rtpmux_g711(int channels, int sample_rate, const char* name,
                                   tiny_rtpmux_audio_handler_i* handler)
    : tiny_rtpmux_g711(channels, sample_rate,
                       name && std::strcmp(name, "pcma") == 0 ? 8 : 0, false,
                       g711_sdp(channels, sample_rate, name), handler) {}

tiny_rtpmux_g711::tiny_rtpmux_g711(int channels, int sample_rate, int payload_type,
                                   bool marker_last, const std::string& sdp,
                                   tiny_rtpmux_audio_handler_i* handler)
    : channels_(channels),
      sample_rate_(sample_rate),
      sdp_(sdp),
      ssrc_(get_ssrc()),
      payload_type_(payload_type),
      marker_last_(marker_last),
      handler_(handler) {}

// Reuses the G.711 sending path with payload type 2 and the marker switched on. The channel count
// is stored but not written to the SDP.
tiny_rtpmux_adpcm::tiny_rtpmux_adpcm(int channels, int sample_rate, int bit_rate,
                                     tiny_rtpmux_audio_handler_i* handler)
    : tiny_rtpmux_g711(channels, sample_rate, 2, true,
                       "m=audio 0 RTP/AVP 2\r\na=rtpmap:2 G726-" + std::to_string(bit_rate) +
                           "/" + std::to_string(sample_rate) + "\r\n",
                       handler) {}

int tiny_rtpmux_g711::get_audio_sdp(std::string& sdp) {
    // No lock is needed, since the text is set at construction and not changed here afterwards.
    sdp = sdp_;
    return 0;
}

int tiny_rtpmux_g711::push_audio_data(void* data, unsigned length, unsigned pts_ms) {
    uint32_t timestamp =
        audio_timestamp(pts_ms, sample_rate_ > 0 ? static_cast<unsigned>(sample_rate_) : 0);
    // The bytes go out as pushed, without any header in front of them.
    const unsigned char* p = static_cast<const unsigned char*>(data);
    unsigned char packet[rtp_packet_buffer];
    for (;;) {
        // Tested with <= so that exactly 14000 bytes make one packet with no empty one behind it;
        // 30000 bytes make 14000, 14000 and 2000. An empty push still sends one packet, a bare RTP
        // header.
        bool final_piece = length <= rtp_max_payload;
        unsigned n = final_piece ? length : rtp_max_payload;
        unsigned char* out = write_rtp_header(packet, final_piece && marker_last_, payload_type_,
                                              seq_++, timestamp, ssrc_);
        if (n) std::memcpy(out, p, n);
        if (handler_) handler_->on_rtp_audio(packet, rtp_header_size + n);
        if (final_piece) break;
        p += n;
        length -= n;
    }
    return 0;
}

int tiny_rtpmux_g711::delete_this() {
    // Frees a tiny_rtpmux_adpcm as well, through the virtual destructor.
    delete this;
    return 0;
}
