// RTP packet view of one interleaved packet, and the depacketizers that
// rebuild H.264 (RFC 6184), H.265 (RFC 7798), G.711 and AAC (RFC 3640
// mpeg4-generic, RFC 3016 MP4A-LATM) units and hand them to the callback.
#ifndef TINY_RTPDEC_H
#define TINY_RTPDEC_H

#include <cstdint>
#include <string>

#include "libstreamin.h"
#include "tiny_loop_buffer.h"

// The 4-byte interleave header: '$', channel, 16-bit big-endian length.
struct rtp_border {
    uint8_t magic;
    uint8_t channel;
    uint8_t len_hi;
    uint8_t len_lo;
    unsigned get_size() const { return (static_cast<unsigned>(len_hi) << 8) | len_lo; }
};

// One interleaved packet (interleave header included): in a reusable block
// of its own, or viewed where it lies in the receive buffer.
class rtp_package {
public:
    static constexpr unsigned kHeaderBytes = 16;  // interleave header + fixed RTP header

    rtp_package() = default;
    explicit rtp_package(unsigned size) { set_size(size); }
    // Makes room for a packet of size bytes in the own block (kept when
    // large enough), to be filled through get_data() and parsed by load_data().
    int set_size(unsigned size);
    // Parses the header of the packet in the own block. false for a packet
    // too short for its fixed header, CSRC list, header extension or padding.
    bool load_data();
    // The same for size bytes where they lie; they must stay unchanged until
    // the packet has been dealt with (the packet never writes into them).
    bool load_view(const uint8_t* data, unsigned size);

    uint8_t* get_data() const { return m_block.get_data(); }
    // The packet's bytes: the viewed ones, else the own block.
    const uint8_t* bytes() const { return m_view ? m_view : m_block.get_data(); }
    unsigned get_size() const { return m_size; }
    int getchannel() const { return m_channel; }
    int getpayloadtype() const { return m_pt; }
    uint16_t getseq() const { return m_seq; }
    uint32_t gettimestamp() const { return m_ts; }
    uint32_t getssrc() const { return m_ssrc; }
    int getpadding() const { return m_padding; }
    int getmarker() const { return m_marker; }
    const uint8_t* getpayloaddata() const { return bytes() + m_payload_off; }
    unsigned getpayloadlen() const { return m_payload_len; }
    // For an H.264 FU-A payload the NAL type of its FU header, else 0.
    int getframetype() const;

private:
    bool parse();

    tiny_mb m_block;
    const uint8_t* m_view = nullptr;
    unsigned m_size = 0;
    int m_channel = 0;
    int m_pt = 0;
    uint16_t m_seq = 0;
    uint32_t m_ts = 0;
    uint32_t m_ssrc = 0;
    int m_padding = 0;
    int m_marker = 0;
    unsigned m_payload_off = kHeaderBytes;
    unsigned m_payload_len = 0;
};

// What the depacketizers share: callback, id, track, payload type, the
// presentation time and the sequence check.
class tiny_rtpdec {
public:
    // Losses and dropped units are logged at most once in this time.
    static constexpr int kDamageLogMs = 10000;

    explicit tiny_rtpdec(const char* name) : m_name(name) {}
    const std::string& gettrack() const { return m_track; }
    int gettype() const { return m_type; }

protected:
    void reset(libstreamin_callback_i* cb, unsigned id);
    // Takes payload type and track from the section of the given media
    // ("m=video", "m=audio"); false when the text has none.
    bool load_media(const std::string& sdp, const char* media);
    // Presentation time in ms of a unit with this RTP timestamp: the
    // timestamp unwrapped across its 32-bit wrap, counted from the first
    // unit's (so units keep their presentation order; none before 0).
    uint64_t stamp(uint32_t rtp_ts, uint32_t clock_rate);
    // Packets missing in front of this one by its sequence number (a step
    // back counts as one); 0 for the first packet.
    unsigned lost_before(const rtp_package& pkt);
    // Whether the packet comes from another source (SSRC) than the one
    // before it in this session; false for the first packet.
    bool new_source(const rtp_package& pkt);
    // Counts lost packets and dropped units for the (rate-limited) log line.
    void note_damage(unsigned lost_packets, unsigned dropped_units);

    libstreamin_callback_i* m_cb = nullptr;
    unsigned m_id = 0;
    std::string m_track;
    int m_type = 0;

private:
    const char* m_name;
    bool m_have_ts = false;
    uint32_t m_last_ts = 0;
    int64_t m_ticks = 0;
    bool m_have_seq = false;
    uint16_t m_next_seq = 0;
    bool m_have_ssrc = false;
    uint32_t m_ssrc = 0;
    uint64_t m_lost = 0;
    uint64_t m_dropped = 0;
    bool m_damage_logged = false;
    int64_t m_damage_log_ms = 0;
};

// H.264 and H.265 share the access-unit assembly: every NAL unit of one
// RTP timestamp goes into one unit (a bounded buffer), handed on in one
// callback when the packet with the marker bit ends it, or, for a sender
// that sets no marker, when the first packet of the next timestamp comes.
// They also share the state of a fragmented NAL unit, the parameter-set
// store (in front of an IRAP picture, once per unit), and what follows a
// loss: the unit being built is dropped whole (with the rest of its
// packets), and no picture goes out until the first slice of the next IRAP
// picture (IDR for H.264). Another source (SSRC) within the session starts
// the same way, its first picture an IRAP picture whose parameter sets the
// session has brought (in its description or in the stream), so a decoder
// never gets a picture that refers to another stream's.
class tiny_rtpdec_video : public tiny_rtpdec {
public:
    // The largest unit delivered; a longer one is dropped with a log line.
    static constexpr int kMaxUnitBytes = 8 * 1024 * 1024;
    static constexpr int kMaxParamBytes = 64 * 1024;

    explicit tiny_rtpdec_video(int codec);
    virtual ~tiny_rtpdec_video() = default;
    int getwidth() const { return m_width; }
    int getheight() const { return m_height; }

protected:
    void reset_video(libstreamin_callback_i* cb, unsigned id);
    // Starts a packet: checks its sequence number and whether it continues
    // the fragmented NAL unit being built (a loss, or such a unit without
    // its end, drops the access unit being built); a packet of a new
    // timestamp ends the unit of the last one. false when the packet belongs
    // to a unit that was dropped: its content is passed over.
    bool begin_packet(const rtp_package& pkt, bool continues_fu);
    // Ends a packet: its marker bit ends the unit (unless a fragmented NAL
    // unit is still open).
    void end_packet(const rtp_package& pkt);
    // Appends start code and bytes to the unit; false (unit dropped) when
    // the unit would grow beyond its bound.
    bool append_nal(const uint8_t* nal, unsigned len);
    bool append_raw(const void* data, unsigned len);
    // Appends the parameter-set store (when not empty) to the unit, once per
    // unit: in front of its IRAP picture.
    void place_params();
    // Fragmented units: start, and a unit whose fragments are passed over.
    void fu_start() { m_fu = FU_ASSEMBLING; }
    void fu_skip() { m_fu = FU_DISCARDING; }
    bool fu_active() const { return m_fu == FU_ASSEMBLING; }
    // The end fragment of a fragmented NAL unit came.
    void fu_end() { m_fu = FU_IDLE; }
    // Whether a NAL unit (its first bytes, at least the header) may go out:
    // everything but pictures always; pictures unless they wait for an IRAP
    // picture or are leading pictures that refer to what was lost.
    bool admit(const uint8_t* nal, unsigned len);
    // Drops the unit being built (malformed packet); returns -1.
    int drop_unit();
    // An aggregation packet whose units start at off: 0, or -1 when malformed.
    int push_aggregate(const uint8_t* d, unsigned n, unsigned off);
    // One whole NAL unit (single-unit packet or part of an aggregation packet).
    virtual void add_nal(const uint8_t* nal, unsigned len) = 0;
    virtual void learn_sps(const uint8_t* nal, unsigned len) = 0;
    // Picture kinds by the first bytes of a NAL unit: a picture; the first
    // slice of an IRAP picture; an IRAP picture whose skipped leading
    // pictures refer to pictures before it; such a leading picture.
    virtual bool is_picture(const uint8_t* nal) const = 0;
    virtual bool irap_start(const uint8_t* nal, unsigned len) const = 0;
    virtual bool has_skipped_leading(const uint8_t*) const { return false; }
    virtual bool is_skipped_leading(const uint8_t*) const { return false; }
    // Whether the session has brought the parameter sets an IRAP picture
    // needs: the store, or (H.265) sets the stream carried in its units.
    virtual bool sets_known() const { return m_params.get_lenght() > 0; }

    int m_codec;
    int m_width = 0;
    int m_height = 0;
    tiny_loop_buffer m_params{kMaxParamBytes};
    tiny_loop_buffer m_unit{kMaxUnitBytes};

private:
    // The stream broke (lost packets, or a fragmented NAL unit without its
    // end): the unit being built is dropped and pictures wait for the next
    // IRAP picture.
    void break_stream(unsigned lost_packets);
    // Hands the unit on (when not empty) and empties it.
    void finish_unit();

    enum { FU_IDLE, FU_ASSEMBLING, FU_DISCARDING } m_fu = FU_IDLE;
    bool m_wait_irap = false;
    bool m_wait_sets = false;  // another source: its IRAP picture needs the sets
    bool m_skip_leading = false;
    // The access unit being built: its timestamp, whether one is open,
    // whether it was dropped (its remaining packets are passed over), and
    // whether the parameter sets went into it already.
    uint32_t m_au_ts = 0;
    bool m_au_open = false;
    bool m_au_dropped = false;
    bool m_au_params = false;
};

class tiny_rtpdec_h264 : public tiny_rtpdec_video {
public:
    tiny_rtpdec_h264() : tiny_rtpdec_video(VIDEO_H264) {}
    // 1 when the description offers H.264 (rtpmap H264 or sprop-parameter-sets).
    int loadsdp(const std::string& sdp, libstreamin_callback_i* cb, unsigned id);
    // 0, or -1 for a malformed packet or data partitioning.
    int pushrtp(rtp_package& pkt);

private:
    // SPS and PPS go to the store (whichever packet form carries them),
    // the rest into the unit.
    void add_nal(const uint8_t* nal, unsigned len) override;
    void learn_sps(const uint8_t* nal, unsigned len) override;
    bool is_picture(const uint8_t* nal) const override;
    bool irap_start(const uint8_t* nal, unsigned len) const override;
};

class tiny_rtpdec_h265 : public tiny_rtpdec_video {
public:
    tiny_rtpdec_h265() : tiny_rtpdec_video(VIDEO_H265) {}
    // 1 for every description with a video section. Parameter sets of the
    // description (sprop-vps, sprop-sps, sprop-pps) go out in front of
    // every IRAP picture until the stream brings its own.
    int loadsdp(const std::string& sdp, libstreamin_callback_i* cb, unsigned id);
    int pushrtp(rtp_package& pkt);
    void sdp_parse_line(char letter, const char* value);

private:
    void add_nal(const uint8_t* nal, unsigned len) override;
    void learn_sps(const uint8_t* nal, unsigned len) override;
    bool is_picture(const uint8_t* nal) const override;
    bool irap_start(const uint8_t* nal, unsigned len) const override;
    bool has_skipped_leading(const uint8_t* nal) const override;
    bool is_skipped_leading(const uint8_t* nal) const override;
    // A NAL unit that is not dropped by type: size, parameter-set store.
    void learn_nal(const uint8_t* nal, unsigned len);
    bool sets_known() const override { return m_stream_sets || m_params.get_lenght() > 0; }

    // The stream of this session has carried its own parameter sets.
    bool m_stream_sets = false;
    // Values of sprop-vps, sprop-sps and sprop-pps of the description.
    std::string m_sprop[3];
};

// G.711 audio; mu-law is handed on converted to A-law (AUDIO_PCMA is the
// callback's one G.711 type).
class tiny_rtpdec_pcma : public tiny_rtpdec {
public:
    tiny_rtpdec_pcma() : tiny_rtpdec("AUDIO_PCMA") {}
    // 1 for PCMA or PCMU (or static payload type 8 or 0).
    int loadsdp(const std::string& sdp, libstreamin_callback_i* cb, unsigned id);
    int pushrtp(rtp_package& pkt);
    int getchannels() const { return m_channels; }
    int getsamples() const { return m_rate; }
    bool is_mulaw() const { return m_mulaw; }

private:
    int m_channels = 0;
    int m_rate = 0;
    bool m_mulaw = false;
    tiny_mb m_alaw;  // a mu-law payload converted
};

class tiny_rtpdec_aac : public tiny_rtpdec {
public:
    static constexpr int kMaxFrameBytes = 64 * 1024;

    tiny_rtpdec_aac() : tiny_rtpdec("AUDIO_AAC") {}

    // 1 for mpeg4-generic or MP4A-LATM audio.
    int loadsdp(const std::string& sdp, libstreamin_callback_i* cb, unsigned id);
    int pushrtp(rtp_package& pkt);
    int getchannels() const { return m_channels; }
    int getsamples() const { return m_rate; }

private:
    void push_generic(const uint8_t* d, unsigned n, uint32_t ts);
    void push_latm(const uint8_t* d, unsigned n, uint32_t ts);
    void deliver(const uint8_t* d, unsigned n, uint32_t ts);

    int m_latm = 0;
    int m_cpresent = 0;
    int m_channels = 0;
    int m_rate = 0;
    // AU header layout of mpeg4-generic (fmtp parameters).
    int m_sizelength = 13;
    int m_indexlength = 3;
    int m_indexdeltalength = 3;
    int m_ctsdeltalength = 0;
    int m_dtsdeltalength = 0;
    int m_rapindication = 0;
    int m_streamstate = 0;
    // An access unit split over several packets.
    tiny_loop_buffer m_frag{kMaxFrameBytes};
    unsigned m_frag_size = 0;
};

#endif  // TINY_RTPDEC_H
