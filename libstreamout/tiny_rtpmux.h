// RTP packetizers: one pushed buffer of encoded media in, RTP packets out to
// the handler (synchronously, on the pushing thread), and the SDP lines of the
// stream.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// Sinks
class tiny_rtpmux_video_handler_i {
public:
    virtual int on_rtp_video(void* packet, unsigned length, bool key) = 0;

protected:
    ~tiny_rtpmux_video_handler_i() = default;
};

class tiny_rtpmux_audio_handler_i {
public:
    virtual int on_rtp_audio(void* packet, unsigned length) = 0;

protected:
    ~tiny_rtpmux_audio_handler_i() = default;
};

// Packetizer interfaces; delete_this is the only way to free one.
class tiny_rtpmux_video_i {
public:
    virtual int get_ssrcid() = 0;
    virtual int get_video_sdp(std::string& sdp) = 0;
    virtual int push_video_data(void* data, unsigned length, unsigned pts_ms) = 0;
    virtual int delete_this() = 0;
    // Learns what the SDP needs (parameter sets) from a buffer that nobody
    // is sent: no packet is made.
    virtual int scan_video_data(void* data, unsigned length) = 0;

protected:
    virtual ~tiny_rtpmux_video_i() = default;
};

class tiny_rtpmux_audio_i {
public:
    virtual int get_ssrcid() = 0;
    virtual int get_audio_sdp(std::string& sdp) = 0;
    virtual int push_audio_data(void* data, unsigned length, unsigned pts_ms) = 0;
    virtual int delete_this() = 0;
    // Learns what the SDP needs from a frame that nobody is sent.
    virtual int scan_audio_data(void*, unsigned) { return 0; }

protected:
    virtual ~tiny_rtpmux_audio_i() = default;
};

// Sizes of the packets.
const unsigned rtp_header_size = 12;
const unsigned rtp_packet_buffer = 14128;  // one packet on the stack
const unsigned rtp_max_payload = 14000;    // H.264 FU pieces, AAC frames, G.711/G.726 pieces
const unsigned hevc_mtu = 1200;            // H.265 packets

// Writes the 12-byte RTP header; returns the position after it.
unsigned char* write_rtp_header(unsigned char* out, bool marker, int payload_type, uint16_t seq,
                                uint32_t timestamp, uint32_t ssrc);

// Audio RTP timestamp: pts_ms x rate / 1000 in integer arithmetic, cut to 32
// bits.
uint32_t audio_timestamp(unsigned pts_ms, unsigned rate);

// H.264 (RFC 6184, packetization mode 1). The MPEG-4 Visual packetizer uses
// the same unit path with its own SDP and key rule.
class tiny_rtpmux_h264 : public tiny_rtpmux_video_i {
public:
    explicit tiny_rtpmux_h264(tiny_rtpmux_video_handler_i* handler);
    int get_ssrcid() override { return static_cast<int>(ssrc_); }
    int get_video_sdp(std::string& sdp) override;
    int push_video_data(void* data, unsigned length, unsigned pts_ms) override;
    int delete_this() override;
    int scan_video_data(void* data, unsigned length) override;
    uint16_t next_sequence() const { return seq_; }
    void set_sequence(uint16_t seq) { seq_ = seq; }

protected:
    virtual bool is_key(int nal_type) const { return nal_type == 7; }
    void note_parameter_set(const unsigned char* unit, unsigned size);
    void push_h264_nale(const unsigned char* unit, unsigned size, uint32_t timestamp, bool last);

    uint16_t seq_ = 0;
    uint32_t ssrc_;
    // The parameter-set texts are read by DESCRIBE. A leaf: held only to
    // copy a text in or out; the packets go to the handler after it is let go.
    std::mutex texts_mutex_;
    std::string sps_;
    std::string pps_;
    tiny_rtpmux_video_handler_i* handler_;
};

class tiny_rtpmux_xvid : public tiny_rtpmux_h264 {
public:
    explicit tiny_rtpmux_xvid(tiny_rtpmux_video_handler_i* handler) : tiny_rtpmux_h264(handler) {}
    int get_video_sdp(std::string& sdp) override;

protected:
    bool is_key(int nal_type) const override { return nal_type == 5; }
};

// H.265 (RFC 7798): single NAL unit packets below the MTU, fragmentation
// units above it.
class tiny_rtpmux_hevc : public tiny_rtpmux_video_i {
public:
    explicit tiny_rtpmux_hevc(tiny_rtpmux_video_handler_i* handler);
    int get_ssrcid() override { return static_cast<int>(ssrc_); }
    int get_video_sdp(std::string& sdp) override;
    int push_video_data(void* data, unsigned length, unsigned pts_ms) override;
    int delete_this() override;
    int scan_video_data(void* data, unsigned length) override;
    uint16_t next_sequence() const { return seq_; }
    void set_sequence(uint16_t seq) { seq_ = seq; }

private:
    void note_parameter_set(const unsigned char* unit, unsigned size);
    void nal_send(const unsigned char* unit, unsigned size, uint32_t timestamp, bool last);
    void rtp_send_data(const unsigned char* head, unsigned head_size, const unsigned char* payload,
                       unsigned size, bool marker, uint32_t timestamp);

    uint16_t seq_ = 0;
    uint32_t ssrc_;
    // The parameter-set texts are read by DESCRIBE. A leaf: held only to
    // copy a text in or out; the packets go to the handler after it is let go.
    std::mutex texts_mutex_;
    std::string vps_, sps_, pps_;  // Base64 of the first of each seen
    tiny_rtpmux_video_handler_i* handler_;
};

// AAC from ADTS frames, sent as MPEG-4 generic AAC-hbr (RFC 3640).
class tiny_rtpmux_aac : public tiny_rtpmux_audio_i {
public:
    struct adts_header {
        int sampling_index = 0;
        int channel_config = 0;
    };

    explicit tiny_rtpmux_aac(tiny_rtpmux_audio_handler_i* handler);
    int get_ssrcid() override { return static_cast<int>(ssrc_); }
    int get_audio_sdp(std::string& sdp) override;
    int push_audio_data(void* data, unsigned length, unsigned pts_ms) override;
    int delete_this() override;
    int scan_audio_data(void* data, unsigned length) override;

    // Reads the sampling index and channel configuration of an ADTS header
    // without CRC; false (record untouched) for anything else.
    static bool first_adts_analysis(const unsigned char* frame, unsigned length, adts_header& h);
    // The AudioSpecificConfig (AAC LC) as 4 upper-case hex digits.
    static std::string livertsp_latm_config(int channel_config, int sampling_index);
    static void livertsp_data_to_hex(std::string& out, const unsigned char* bytes, unsigned count,
                                     bool lower);

private:
    // The ADTS header of a frame: updates rate, channels and SDP. 1 when the
    // frame has one (its 7 bytes are to be skipped), 0 when it has none, -1
    // when it is shorter than its header.
    int read_adts(const unsigned char* frame, unsigned length);

    unsigned rate_ = 0;  // sample rate in force (0 until the first ADTS header)
    int channels_ = 0;
    int sample_rate_ = 0;
    // Guards sdp_ (read by DESCRIBE); a leaf, held only to copy.
    std::mutex sdp_mutex_;
    std::string sdp_;
    uint16_t seq_ = 0;
    uint32_t ssrc_;
    tiny_rtpmux_audio_handler_i* handler_;
};

// G.711 A-law ("pcma", payload type 8) or mu-law ("pcmu", 0), and G.726
// (payload type 2): the pushed bytes in pieces of at most 14000.
class tiny_rtpmux_g711 : public tiny_rtpmux_audio_i {
public:
    tiny_rtpmux_g711(int channels, int sample_rate, const char* name,
                     tiny_rtpmux_audio_handler_i* handler);
    int get_ssrcid() override { return static_cast<int>(ssrc_); }
    int get_audio_sdp(std::string& sdp) override;
    int push_audio_data(void* data, unsigned length, unsigned pts_ms) override;
    int delete_this() override;

protected:
    tiny_rtpmux_g711(int channels, int sample_rate, int payload_type, bool marker_last,
                     const std::string& sdp, tiny_rtpmux_audio_handler_i* handler);

    int channels_;
    int sample_rate_;
    std::string sdp_;
    uint16_t seq_ = 0;
    uint32_t ssrc_;
    int payload_type_;
    bool marker_last_;  // G.726 marks the last packet of each push
    tiny_rtpmux_audio_handler_i* handler_;
};

class tiny_rtpmux_adpcm : public tiny_rtpmux_g711 {
public:
    tiny_rtpmux_adpcm(int channels, int sample_rate, int bit_rate,
                      tiny_rtpmux_audio_handler_i* handler);
};
