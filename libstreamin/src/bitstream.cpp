#include "bitstream.h"

#include <cstring>

// ---------------------------------------------------------------- CBitstream

void CBitstream::init(const uint8_t* data, uint32_t numbits) {
    m_ptr = data;
    m_cur = 0;
    m_pos = m_lim = 0;
    m_unloaded = numbits;
    m_marked = false;
}

uint32_t CBitstream::GetBits(uint32_t n) {
    if (n > 32) throw BitstreamErr_t(BITSTREAM_TOO_MANY_BITS);
    uint32_t value = 0;
    while (n > 0) {
        if (m_pos == m_lim) {
            if (m_unloaded == 0) throw BitstreamErr_t(BITSTREAM_PAST_END);
            m_cur = *m_ptr++;
            m_pos = 0;
            m_lim = m_unloaded < 8 ? m_unloaded : 8;
            m_unloaded -= m_lim;
        }
        uint32_t take = m_lim - m_pos < n ? m_lim - m_pos : n;
        uint32_t bits = (static_cast<uint32_t>(m_cur) >> (8 - m_pos - take)) & ((1u << take) - 1);
        value = (value << take) | bits;
        m_pos += take;
        n -= take;
    }
    return value;
}

void CBitstream::bookmark(bool on) {
    if (on) {
        m_mark = State{m_ptr, m_cur, m_pos, m_lim, m_unloaded};
        m_marked = true;
    } else if (m_marked) {
        m_ptr = m_mark.ptr;
        m_cur = m_mark.cur;
        m_pos = m_mark.pos;
        m_lim = m_mark.lim;
        m_unloaded = m_mark.unloaded;
        m_marked = false;
    }
}

uint32_t CBitstream::PeekBits(uint32_t n) {
    bookmark(true);
    try {
        uint32_t v = GetBits(n);
        bookmark(false);
        return v;
    } catch (...) {
        bookmark(false);
        throw;
    }
}

// ------------------------------------------------------------- H.264 codes

namespace {
// Leading zero bits of a byte (8 for 0).
struct LeadingZeros {
    uint8_t v[256];
    LeadingZeros() {
        for (int i = 0; i < 256; ++i) {
            int z = 0;
            while (z < 8 && !(i & (0x80 >> z))) ++z;
            v[i] = static_cast<uint8_t>(z);
        }
    }
};
const LeadingZeros kLeadingZeros;
}  // namespace

uint32_t h264_ue(CBitstream* bs) {
    uint32_t zeros = 0;
    uint32_t byte = 0;
    for (;;) {
        uint32_t remain = bs->bits_remain();
        if (remain == 0) throw BitstreamErr_t(BITSTREAM_PAST_END);
        uint32_t n = remain < 8 ? remain : 8;
        byte = bs->PeekBits(n) << (8 - n);
        if (byte != 0) break;
        bs->GetBits(n);
        zeros += n;
    }
    uint32_t in_byte = kLeadingZeros.v[byte];
    zeros += in_byte;
    if (zeros > 31) throw BitstreamErr_t(BITSTREAM_TOO_MANY_BITS);
    bs->GetBits(in_byte);
    // The 1 bit and the zeros-bit suffix: 2^zeros + suffix.
    return bs->GetBits(zeros + 1) - 1;
}

int32_t h264_se(CBitstream* bs) {
    uint32_t k = h264_ue(bs);
    if (k & 1) return static_cast<int32_t>((k + 1) / 2);
    return -static_cast<int32_t>(k / 2);
}

void h264_check_0s(CBitstream* bs, int n) { bs->GetBits(static_cast<uint32_t>(n)); }

void scaling_list(unsigned /*index*/, unsigned count, CBitstream* bs) {
    int last = 8;
    int next = 8;
    for (unsigned j = 0; j < count; ++j) {
        if (next != 0) {
            int32_t delta = h264_se(bs);  // delta_scale
            if (delta < -128 || delta > 127) throw BitstreamErr_t(BITSTREAM_OUT_OF_RANGE);
            next = (last + delta + 256) % 256;
        }
        if (next != 0) last = next;
    }
}

bool h264_profile_has_chroma_info(int p) {
    switch (p) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86:
        case 118: case 128: case 138: case 139: case 134: case 135: case 144:
            return true;
        default:
            return false;
    }
}

void h264_parse_sequence_parameter_set(h264_sps_info_t* info, const uint8_t* data, uint32_t numbits) {
    CBitstream bs;
    bs.init(data, numbits);
    bs.GetBits(1);  // forbidden_zero_bit
    bs.GetBits(2);  // nal_ref_idc
    if (bs.GetBits(5) != 7) return;
    int profile = static_cast<int>(bs.GetBits(8));
    bs.GetBits(4);  // constraint_set0..3
    bs.GetBits(4);  // constraint_set4..5, reserved
    int level = static_cast<int>(bs.GetBits(8));
    h264_ue(&bs);  // seq_parameter_set_id
    if (h264_profile_has_chroma_info(profile)) {
        uint32_t chroma_format_idc = h264_ue(&bs);
        if (chroma_format_idc == 3) bs.GetBits(1);  // separate_colour_plane_flag
        h264_ue(&bs);                               // bit_depth_luma_minus8
        h264_ue(&bs);                               // bit_depth_chroma_minus8
        bs.GetBits(1);                              // qpprime_y_zero_transform_bypass_flag
        if (bs.GetBits(1)) {                        // seq_scaling_matrix_present_flag
            unsigned lists = chroma_format_idc != 3 ? 8 : 12;
            for (unsigned i = 0; i < lists; ++i) {
                if (bs.GetBits(1)) scaling_list(i, i < 6 ? 16 : 64, &bs);
            }
        }
    }
    h264_ue(&bs);  // log2_max_frame_num_minus4
    uint32_t poc_type = h264_ue(&bs);
    if (poc_type == 0) {
        h264_ue(&bs);  // log2_max_pic_order_cnt_lsb_minus4
    } else if (poc_type == 1) {
        bs.GetBits(1);  // delta_pic_order_always_zero_flag
        h264_se(&bs);   // offset_for_non_ref_pic
        h264_se(&bs);   // offset_for_top_to_bottom_field
        uint32_t cycle = h264_ue(&bs);
        for (uint32_t i = 0; i < cycle; ++i) h264_se(&bs);
    }
    h264_ue(&bs);   // max_num_ref_frames
    bs.GetBits(1);  // gaps_in_frame_num_value_allowed_flag
    uint32_t width_mbs = h264_ue(&bs) + 1;
    uint32_t height_map_units = h264_ue(&bs) + 1;
    uint32_t frame_mbs_only = bs.GetBits(1);
    if (!frame_mbs_only) bs.GetBits(1);  // mb_adaptive_frame_field_flag
    bs.GetBits(1);                       // direct_8x8_inference_flag
    if (bs.GetBits(1)) {                 // frame_cropping_flag: offsets not applied
        for (int i = 0; i < 4; ++i) h264_ue(&bs);
    }
    info->profile = profile;
    info->level = level;
    info->width = static_cast<int>(width_mbs * 16);
    info->height = static_cast<int>(height_map_units * (2 - frame_mbs_only) * 16);
}

// ------------------------------------------------------------- NALBitstream

void NALBitstream::Init(const uint8_t* data, size_t size) {
    m_data = data;
    m_len = size;
    m_idx = 0;
    m_bits = 0;
    m_byte = 0;
    m_zeros = 0;
}

uint8_t NALBitstream::GetBYTE() {
    if (m_idx >= m_len) return 0;
    uint8_t b = m_data[m_idx++];
    if (b == 0) {
        ++m_zeros;
        return b;
    }
    if (b == 3 && m_zeros >= 2) {
        m_zeros = 0;
        if (m_idx >= m_len) return 0;
        b = m_data[m_idx++];
        m_zeros = b == 0 ? 1 : 0;
        return b;
    }
    m_zeros = 0;
    return b;
}

uint32_t NALBitstream::GetBit() {
    if (m_bits == 0) {
        m_byte = GetBYTE();
        m_bits = 8;
    }
    --m_bits;
    return (m_byte >> m_bits) & 1u;
}

uint32_t NALBitstream::GetWord(int bits) {
    uint32_t v = 0;
    for (int i = 0; i < bits; ++i) v = (v << 1) | GetBit();
    return v;
}

uint32_t NALBitstream::GetUE() {
    int zeros = 0;
    while (GetBit() == 0) {
        ++zeros;
        if (m_idx >= m_len && m_bits == 0) break;
        if (zeros >= 32) break;
    }
    if (zeros >= 32) return 0xFFFFFFFFu;
    return (1u << zeros) - 1 + GetWord(zeros);
}

// --------------------------------------------------------------- H.265 SPS

namespace {
void skip_profile_tier_level_general(NALBitstream& bs, vc_params_t& params) {
    bs.GetWord(2);  // general_profile_space
    bs.GetWord(1);  // general_tier_flag
    params.profile = static_cast<int>(bs.GetWord(5));
    bs.GetWord(32);  // general_profile_compatibility_flags
    bs.GetWord(4);   // progressive, interlaced, non_packed, frame_only
    bs.GetWord(32);  // 43 reserved bits and one more flag
    bs.GetWord(12);
    params.level = static_cast<int>(bs.GetWord(8));
}
}  // namespace

bool ParseSequenceParameterSet(const uint8_t* data, size_t size, vc_params_t& params) {
    if (size < 20) return false;
    NALBitstream bs;
    bs.Init(data, size);
    // NAL unit header: forbidden bit, type (33 = SPS), layer id, temporal id.
    bs.GetWord(1);
    if (bs.GetWord(6) != 33) return false;
    bs.GetWord(9);
    bs.GetWord(4);  // sps_video_parameter_set_id
    uint32_t max_sub_layers_minus1 = bs.GetWord(3);
    if (max_sub_layers_minus1 >= 7) return false;
    bs.GetWord(1);  // sps_temporal_id_nesting_flag
    skip_profile_tier_level_general(bs, params);
    bool profile_present[8] = {};
    bool level_present[8] = {};
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        profile_present[i] = bs.GetBit() != 0;
        level_present[i] = bs.GetBit() != 0;
    }
    if (max_sub_layers_minus1 > 0) {
        for (uint32_t i = max_sub_layers_minus1; i < 8; ++i) bs.GetWord(2);
    }
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        if (profile_present[i]) {
            bs.GetWord(8);   // profile space, tier, profile
            bs.GetWord(32);  // compatibility flags
            bs.GetWord(4);
            bs.GetWord(32);
            bs.GetWord(12);
        }
        if (level_present[i]) bs.GetWord(8);
    }
    if (bs.GetUE() >= 16) return false;  // sps_seq_parameter_set_id
    uint32_t chroma_format_idc = bs.GetUE();
    if (chroma_format_idc > 3) return false;
    if (chroma_format_idc == 3) bs.GetBit();  // separate_colour_plane_flag
    params.width = static_cast<int>(bs.GetUE());
    params.height = static_cast<int>(bs.GetUE());
    if (bs.GetBit()) {  // conformance_window_flag: offsets not applied
        for (int i = 0; i < 4; ++i) bs.GetUE();
    }
    uint32_t depth_luma = bs.GetUE();
    uint32_t depth_chroma = bs.GetUE();
    return depth_luma == depth_chroma;
}

// ----------------------------------------------------------- fmtp tokenizer

bool sdp_starts_with(const char* text, const char* prefix, const char** after) {
    size_t n = std::strlen(prefix);
    if (std::strncmp(text, prefix, n) != 0) return false;
    if (after) *after = text + n;
    return true;
}

void sdp_token_until(char* buf, int size, const char* seps, const char** cursor) {
    const char* p = *cursor;
    p += std::strspn(p, " \t\r\n");
    int n = 0;
    while (*p && !std::strchr(seps, *p)) {
        if (n < size - 1) buf[n++] = *p;
        ++p;
    }
    if (size > 0) buf[n] = '\0';
    *cursor = p;
}

void sdp_token_after_slash(char* buf, int size, const char* seps, const char** cursor) {
    if (**cursor == '/') ++*cursor;
    sdp_token_until(buf, size, seps, cursor);
}

bool sdp_next_pair(const char** cursor, char* name, int name_size, char* value, int value_size) {
    if (name_size > 0) name[0] = '\0';
    if (value_size > 0) value[0] = '\0';
    const char* p = *cursor;
    p += std::strspn(p, " \t\r\n");
    if (*p == '\0') {
        *cursor = p;
        return false;
    }
    sdp_token_until(name, name_size, "=", &p);
    if (*p == '=') ++p;
    sdp_token_until(value, value_size, ";", &p);
    if (*p == ';') ++p;
    *cursor = p;
    return true;
}
