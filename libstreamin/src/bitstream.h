// Bit readers, the H.264 and H.265 sequence-parameter-set size parsers and
// the fmtp attribute tokenizer.
#ifndef BITSTREAM_H
#define BITSTREAM_H

#include <cstddef>
#include <cstdint>

// Raised by CBitstream: 0 = more than 32 bits asked at once, 1 = data ran
// out; by the parsers: 2 = a value outside its range.
typedef uint32_t BitstreamErr_t;
enum { BITSTREAM_TOO_MANY_BITS = 0, BITSTREAM_PAST_END = 1, BITSTREAM_OUT_OF_RANGE = 2 };

// Most significant bit first reader over a given number of bits.
class CBitstream {
public:
    void init(const uint8_t* data, uint32_t numbits);
    // The next n (<= 32) bits; 0 for n = 0. Throws BitstreamErr_t.
    uint32_t GetBits(uint32_t n);
    uint32_t PeekBits(uint32_t n);
    // true saves the read position, false goes back to it.
    void bookmark(bool on);
    uint32_t bits_remain() const { return m_lim - m_pos + m_unloaded; }

private:
    struct State {
        const uint8_t* ptr;
        uint8_t cur;
        uint32_t pos;       // next bit of cur, 0 = most significant
        uint32_t lim;       // valid bits in cur
        uint32_t unloaded;  // bits not yet loaded into cur
    };
    const uint8_t* m_ptr = nullptr;
    uint8_t m_cur = 0;
    uint32_t m_pos = 0;
    uint32_t m_lim = 0;
    uint32_t m_unloaded = 0;
    bool m_marked = false;
    State m_mark{};
};

// Exp-Golomb codes of H.264 9.1.
uint32_t h264_ue(CBitstream* bs);
int32_t h264_se(CBitstream* bs);
// Reads n bits without looking at them.
void h264_check_0s(CBitstream* bs, int n);
// Skips one scaling list of count entries; a delta outside -128..127
// raises BITSTREAM_OUT_OF_RANGE.
void scaling_list(unsigned index, unsigned count, CBitstream* bs);

struct h264_sps_info_t {
    int profile;
    int level;
    int width;
    int height;
};

// Profiles whose sequence parameter set carries chroma format, bit depths
// and the scaling matrix (H.264 7.3.2.1.1).
bool h264_profile_has_chroma_info(int profile_idc);

// Reads the coded picture size (macroblock units, cropping not applied)
// from a decoded SPS NAL unit, header byte included. Throws BitstreamErr_t
// when the data ends first; a NAL unit that is not an SPS leaves 0 x 0.
void h264_parse_sequence_parameter_set(h264_sps_info_t* info, const uint8_t* data, uint32_t numbits);

// Byte reader of a NAL unit payload that drops emulation-prevention bytes
// (00 00 03) and yields 0 bits past the end.
class NALBitstream {
public:
    void Init(const uint8_t* data, size_t size);
    uint8_t GetBYTE();
    uint32_t GetBit();
    uint32_t GetWord(int bits);
    uint32_t GetUE();

private:
    const uint8_t* m_data = nullptr;
    size_t m_len = 0;
    size_t m_idx = 0;
    int m_bits = 0;
    uint8_t m_byte = 0;
    int m_zeros = 0;
};

struct vc_params_t {
    int width;
    int height;
    int profile;
    int level;
};

// Reads the picture size of an H.265 SPS NAL unit (2-byte header
// included). Returns whether luma and chroma bit depths are equal; false
// for a unit too short, not an SPS or out of range. Width and height are
// valid as far as they were written.
bool ParseSequenceParameterSet(const uint8_t* data, size_t size, vc_params_t& params);

// fmtp tokenizer.
bool sdp_starts_with(const char* text, const char* prefix, const char** after);
// Skips blanks, copies up to the first separator (at most size - 1
// characters, the rest passed over) and leaves *cursor on the separator.
void sdp_token_until(char* buf, int size, const char* seps, const char** cursor);
void sdp_token_after_slash(char* buf, int size, const char* seps, const char** cursor);
// name=value; pairs. false at the end of the text.
bool sdp_next_pair(const char** cursor, char* name, int name_size, char* value, int value_size);

#endif  // BITSTREAM_H
