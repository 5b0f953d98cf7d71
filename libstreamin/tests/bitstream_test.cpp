// Exp-Golomb readers, the SPS size parsers and the fmtp tokenizer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitstream.h"

namespace {

// Writes H.264-style bit strings for hand-made parameter sets.
class BitWriter {
public:
    // Writes the low n bits of v, most significant first; n of 0 writes nothing, which ue relies
    // on for value 0. The shift limits n to 32.
    void bits(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
    }
    // Unsigned Exp-Golomb: v + 1 in binary with as many zeros in front as it has bits after its
    // leading one. For v = 3, x is 4 (100), len is 2, and 00100 is written.
    void ue(uint32_t v) {
        uint32_t x = v + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        bits(0, len);
        bits(x, len + 1);
    }
    void se(int32_t v) {
        // Widened first, because doubling 1 << 30, which a test below passes in, does not fit in
        // int32_t. Positive w takes the odd codes and the rest the even ones: 2 gives 3, -2 gives
        // 4.
        int64_t w = v;
        ue(static_cast<uint32_t>(w > 0 ? 2 * w - 1 : -2 * w));
    }
    std::vector<uint8_t> finish() {
        bit(1);  // rbsp_stop_one_bit
        while (m_n % 8) bit(0);
        return m_out;
    }
    // Pads to a whole byte without a stop bit, for bare code strings. Like finish, it writes into
    // the same buffer, so call one of them once, after the last field.
    std::vector<uint8_t> raw() {
        while (m_n % 8) bit(0);
        return m_out;
    }

private:
    void bit(uint32_t b) {
        // Every eighth bit opens a new zero byte, so only one-bits need storing. The mask fills
        // from the top: the third bit of a byte is 0x20.
        if (m_n % 8 == 0) m_out.push_back(0);
        if (b) m_out.back() |= static_cast<uint8_t>(0x80 >> (m_n % 8));
        ++m_n;
    }
    std::vector<uint8_t> m_out;
    int m_n = 0;
};

// nbits is the length in bits, so the padding after a code in its last byte lies outside the
// reader's data.
uint32_t read_ue(const std::vector<uint8_t>& d, uint32_t nbits) {
    CBitstream bs;
    bs.init(d.data(), nbits);
    return h264_ue(&bs);
}

TEST(BitReader, ExpGolombCodes) {
    // Bit strings 1, 010, 011, 00100 give 0, 1, 2, 3.
    EXPECT_EQ(read_ue({0x80}, 1), 0u);
    EXPECT_EQ(read_ue({0x40}, 3), 1u);
    EXPECT_EQ(read_ue({0x60}, 3), 2u);
    EXPECT_EQ(read_ue({0x20}, 5), 3u);
    // Long codes with whole zero bytes in front.
    for (uint32_t v : {255u, 256u, 65535u, 1000000u}) {
        BitWriter w;
        // Three bits in front make the code start off a byte boundary. For 65535 the 16 zeros then
        // cover bits 3 to 18, which includes the whole second byte.
        w.bits(5, 3);
        w.ue(v);
        auto d = w.raw();
        CBitstream bs;
        bs.init(d.data(), static_cast<uint32_t>(d.size() * 8));
        EXPECT_EQ(bs.GetBits(3), 5u);
        EXPECT_EQ(h264_ue(&bs), v);
    }
    // se(v) of ue 1, 2, 3, 4.
    BitWriter w;
    // The same codes are read back as signed: odd k stands for (k + 1) / 2, even k for -k / 2.
    for (uint32_t k : {1u, 2u, 3u, 4u}) w.ue(k);
    auto d = w.raw();
    CBitstream bs;
    bs.init(d.data(), static_cast<uint32_t>(d.size() * 8));
    EXPECT_EQ(h264_se(&bs), 1);
    EXPECT_EQ(h264_se(&bs), -1);
    EXPECT_EQ(h264_se(&bs), 2);
    EXPECT_EQ(h264_se(&bs), -2);
}

TEST(BitReader, RaisesWhenDataEndsOrTooManyBits) {
    std::vector<uint8_t> d = {0x00, 0x00};
    CBitstream bs;
    bs.init(d.data(), 16);
    // Sixteen zeros hold no leading one, so the search for the end of the prefix runs out of data.
    EXPECT_THROW(h264_ue(&bs), BitstreamErr_t);
    bs.init(d.data(), 16);
    try {
        bs.GetBits(33);
        FAIL();
    } catch (BitstreamErr_t e) {
        EXPECT_EQ(e, static_cast<BitstreamErr_t>(BITSTREAM_TOO_MANY_BITS));
    }
    // The refused request must not have moved the reader: all 16 bits are still there. Peeking and
    // a read of zero bits do not move it either, or the 16-bit read below would throw outside any
    // try block and fail the test.
    EXPECT_EQ(bs.PeekBits(16), 0u);
    EXPECT_EQ(bs.bits_remain(), 16u);
    EXPECT_EQ(bs.GetBits(0), 0u);
    bs.GetBits(16);
    try {
        bs.GetBits(1);
        FAIL();
    } catch (BitstreamErr_t e) {
        EXPECT_EQ(e, static_cast<BitstreamErr_t>(BITSTREAM_PAST_END));
    }
}

// An H.264 SPS of the given profile and chroma format, with a scaling
// matrix on every list where the profile has one.
// first_delta, when given, is the first delta_scale of the first list.
std::vector<uint8_t> make_h264_sps(int profile, uint32_t chroma, int width, int height, bool frame_mbs_only,
                                   const int32_t* first_delta = nullptr) {
    BitWriter w;
    // NAL header byte, type 7, followed by profile, constraint flags, level and the set's id.
    w.bits(0x67, 8);
    w.bits(static_cast<uint32_t>(profile), 8);
    w.bits(0, 8);
    w.bits(40, 8);
    w.ue(0);
    // The same predicate from bitstream.h decides which profiles get these fields; for the others
    // the chroma argument is ignored.
    if (h264_profile_has_chroma_info(profile)) {
        w.ue(chroma);
        // separate_colour_plane_flag exists only for chroma format 3 (4:4:4), which also has 12
        // scaling lists instead of 8.
        if (chroma == 3) w.bits(0, 1);
        w.ue(2);       // bit_depth_luma_minus8
        w.ue(2);       // bit_depth_chroma_minus8
        w.bits(0, 1);  // qpprime_y_zero_transform_bypass_flag
        w.bits(1, 1);  // seq_scaling_matrix_present_flag
        int lists = chroma != 3 ? 8 : 12;
        for (int i = 0; i < lists; ++i) {
            w.bits(1, 1);
            // The first six lists have 16 entries, the others 64. The deltas repeat -1, 0, 1, so
            // the running scale, which starts at 8, goes 7, 7, 8 and never reaches 0. A 0 would
            // end the list early, and the remaining deltas would be misread as later fields.
            for (int j = 0; j < (i < 6 ? 16 : 64); ++j) w.se(i == 0 && j == 0 && first_delta ? *first_delta : j % 3 - 1);
        }
    }
    w.ue(0);  // log2_max_frame_num_minus4
    w.ue(1);  // pic_order_cnt_type 1
    w.bits(0, 1);
    w.se(-3);
    w.se(2);
    // Number of offsets in the picture order cycle; it must match the two signed values that
    // follow.
    w.ue(2);
    w.se(5);
    w.se(-5);
    w.ue(4);  // max_num_ref_frames
    w.bits(0, 1);
    // Sizes are coded in macroblocks minus one, so width must be a multiple of 16: 1920 gives 119.
    w.ue(static_cast<uint32_t>(width / 16 - 1));
    // Without frame_mbs_only a map unit covers two macroblock rows, so height must then be a
    // multiple of 32: 576 gives 18 units.
    uint32_t map_units = static_cast<uint32_t>(frame_mbs_only ? height / 16 : height / 32);
    w.ue(map_units - 1);
    w.bits(frame_mbs_only ? 1 : 0, 1);
    if (!frame_mbs_only) w.bits(1, 1);
    w.bits(1, 1);  // direct_8x8_inference_flag
    w.bits(1, 1);  // frame_cropping_flag
    w.ue(0);
    w.ue(0);
    w.ue(0);
    // Bottom crop. With 4:2:0 frames it counts pairs of rows, so 1088 would be shown as 1080; the
    // tests expect 1088 because the parser reports the coded size.
    w.ue(4);
    w.bits(0, 1);  // vui_parameters_present_flag
    return w.finish();
}

// Turns a parser exception into a size of 0 by 0, so tests can compare sizes for good and bad sets
// alike. The length is in bits, which lets a caller cut a set short.
h264_sps_info_t parse_h264(const std::vector<uint8_t>& sps, uint32_t bits) {
    h264_sps_info_t info{};
    try {
        h264_parse_sequence_parameter_set(&info, sps.data(), bits);
    } catch (BitstreamErr_t) {
        info.width = info.height = 0;
    }
    return info;
}

// Every profile that carries chroma format and scaling matrix, and the
// ones that do not, give the coded size.
TEST(H264Sps, ReadsTheSizeForEveryProfile) {
    struct Case {
        int profile;
        uint32_t chroma;
    };
    for (Case c : {Case{66, 1}, Case{77, 1}, Case{88, 1}, Case{100, 1}, Case{110, 1}, Case{122, 2}, Case{244, 3},
                   Case{244, 1}, Case{44, 3}, Case{83, 1}, Case{86, 1}, Case{118, 1}, Case{128, 1}, Case{138, 1},
                   Case{139, 3}, Case{134, 1}, Case{135, 1}, Case{144, 3}}) {
        auto sps = make_h264_sps(c.profile, c.chroma, 1920, 1088, true);
        auto info = parse_h264(sps, static_cast<uint32_t>(sps.size() * 8));
        EXPECT_EQ(info.width, 1920) << c.profile << " chroma " << c.chroma;
        EXPECT_EQ(info.height, 1088) << c.profile << " chroma " << c.chroma;
        EXPECT_EQ(info.profile, c.profile);
    }
    // Field coding: the parser has to double the 18 map units to get 576 rows back.
    auto field = make_h264_sps(100, 1, 720, 576, false);
    auto info = parse_h264(field, static_cast<uint32_t>(field.size() * 8));
    EXPECT_EQ(info.width, 720);
    EXPECT_EQ(info.height, 576);
}

// A scaling-list delta outside -128..127 makes the set unreadable (no
// size), whatever its magnitude; the range's own ends are fine.
TEST(H264Sps, ScalingDeltaOutOfRangeIsRefused) {
    struct Case {
        int32_t delta;
        int width;
    };
    // Both ends of the range, the first value beyond each, and magnitudes whose codes take about
    // 60 bits.
    for (Case c : {Case{-128, 1280}, Case{127, 1280}, Case{128, 0}, Case{-129, 0}, Case{1 << 30, 0},
                   Case{-(1 << 30) + 1, 0}}) {
        auto sps = make_h264_sps(100, 1, 1280, 720, true, &c.delta);
        auto info = parse_h264(sps, static_cast<uint32_t>(sps.size() * 8));
        EXPECT_EQ(info.width, c.width) << c.delta;
    }
}

TEST(H264Sps, RealBaselineAndTruncatedSets) {
    // x264 baseline 1280x720 (SPS as sent in sprop-parameter-sets).
    std::vector<uint8_t> sps = {0x67, 0x42, 0xc0, 0x1f, 0xd9, 0x00, 0x50, 0x05, 0xbb, 0x01, 0x10, 0x00, 0x00,
                                0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xf1, 0x83, 0x24, 0x80};
    auto info = parse_h264(sps, static_cast<uint32_t>(sps.size() * 8));
    EXPECT_EQ(info.width, 1280);
    EXPECT_EQ(info.height, 720);
    // Cut inside the size fields: no size, no failure.
    info = parse_h264(sps, 7 * 8);
    // The seven bytes end exactly after the width code (79, so 80 macroblocks or 1280), and the
    // height code is missing. A half-read size must therefore come out as zero, not as 1280 by 0.
    EXPECT_EQ(info.width, 0);
    EXPECT_EQ(info.height, 0);
    // Not an SPS.
    std::vector<uint8_t> pps = {0x68, 0xce, 0x3c, 0x80};
    info = parse_h264(pps, 32);
    EXPECT_EQ(info.width, 0);
}

TEST(H265Sps, ReadsTheSizeBehindTheNalHeader) {
    // x265 1920x1080, header 42 01.
    std::vector<uint8_t> sps = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03,
                                0x00, 0x00, 0x03, 0x00, 0x78, 0xa0, 0x03, 0xc0, 0x80, 0x10, 0xe5, 0x96, 0x56,
                                0x69, 0x24, 0xca, 0xf0, 0x16, 0x80, 0x80, 0x00, 0x00, 0x03, 0x00, 0x80, 0x00,
                                0x00, 0x0c, 0x84};
    vc_params_t p{};
    // The length here is in bytes, unlike the H.264 parser's bit count.
    EXPECT_TRUE(ParseSequenceParameterSet(sps.data(), sps.size(), p));
    EXPECT_EQ(p.width, 1920);
    EXPECT_EQ(p.height, 1080);
    EXPECT_EQ(p.profile, 1);
    vc_params_t shortp{};
    // Nineteen bytes end four bits into the width code; three of them are emulation prevention
    // bytes (03 after two zeros), which do not count as data.
    EXPECT_FALSE(ParseSequenceParameterSet(sps.data(), 19, shortp));
    EXPECT_EQ(shortp.width, 0);
}

// An SPS with sub-layers (sps_max_sub_layers_minus1 = 2) keeps the size in place.
TEST(H265Sps, SubLayerFieldsAreSkipped) {
    BitWriter w;
    w.bits(0x4201, 16);
    w.bits(0, 4);
    w.bits(2, 3);  // max_sub_layers_minus1
    w.bits(1, 1);
    w.bits(0, 2);
    w.bits(0, 1);
    w.bits(1, 5);
    w.bits(0x60000000, 32);
    // 4, 32 and 12 bits make up the 48 bits of constraint flags between the compatibility flags
    // and the level.
    w.bits(0xB, 4);
    w.bits(0, 32);
    w.bits(0, 12);
    w.bits(93, 8);
    w.bits(1, 1);  // sub-layer 0: profile present
    w.bits(1, 1);  // level present
    w.bits(0, 1);
    w.bits(1, 1);  // sub-layer 1: level only
    // The presence flags fill eight two-bit slots whenever there are sub-layers, so the six unused
    // slots are written too.
    for (int i = 2; i < 8; ++i) w.bits(0, 2);
    // Sub-layer 0 has 88 bits of profile data (8 + 32 + 4 + 32 + 12) and then its level; sub-layer
    // 1 has only the level, 87.
    w.bits(1, 8);
    w.bits(0xffffffff, 32);
    w.bits(0xf, 4);
    w.bits(0xffffffff, 32);
    w.bits(0xfff, 12);
    w.bits(90, 8);
    w.bits(87, 8);
    w.ue(0);  // sps_seq_parameter_set_id
    w.ue(1);  // chroma_format_idc
    w.ue(3840);
    w.ue(2160);
    w.bits(0, 1);
    w.ue(0);
    w.ue(0);
    // BitWriter inserts no emulation prevention bytes. With these values no 03 follows two zero
    // bytes, so a reader that strips them loses nothing; keep that true when changing a field.
    auto sps = w.finish();
    vc_params_t p{};
    EXPECT_TRUE(ParseSequenceParameterSet(sps.data(), sps.size(), p));
    EXPECT_EQ(p.width, 3840);
    EXPECT_EQ(p.height, 2160);
}

TEST(NalBitstream, SkipsEmulationPreventionBytes) {
    std::vector<uint8_t> d = {0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03};
    NALBitstream bs;
    bs.Init(d.data(), d.size());
    EXPECT_EQ(bs.GetBYTE(), 0x00);
    EXPECT_EQ(bs.GetBYTE(), 0x00);
    EXPECT_EQ(bs.GetBYTE(), 0x01);
    // The 03 at the end also follows two zeros and is dropped, so these 16 bits are the last data.
    // Reading on gives 0 instead of an exception, unlike CBitstream.
    EXPECT_EQ(bs.GetWord(16), 0u);
    EXPECT_EQ(bs.GetBYTE(), 0x00);  // past the end
}

TEST(FmtpTokenizer, ReadsPairsAndCutsLongTokens) {
    const char* p = " profile-level-id=42e01f;sprop-sps=QgEB; x=1";
    char name[256];
    char value[256];
    // Each call moves p past one pair, and the space in front of a name is skipped.
    ASSERT_TRUE(sdp_next_pair(&p, name, sizeof name, value, sizeof value));
    EXPECT_STREQ(name, "profile-level-id");
    EXPECT_STREQ(value, "42e01f");
    ASSERT_TRUE(sdp_next_pair(&p, name, sizeof name, value, sizeof value));
    EXPECT_STREQ(name, "sprop-sps");
    EXPECT_STREQ(value, "QgEB");
    ASSERT_TRUE(sdp_next_pair(&p, name, sizeof name, value, sizeof value));
    EXPECT_STREQ(name, "x");
    EXPECT_FALSE(sdp_next_pair(&p, name, sizeof name, value, sizeof value));

    std::string long_text = std::string(300, 'n') + "=" + std::string(300, 'v') + ";b=2";
    p = long_text.c_str();
    ASSERT_TRUE(sdp_next_pair(&p, name, sizeof name, value, sizeof value));
    // A 256-byte buffer keeps 255 characters and the terminator. The rest of the token is still
    // consumed, so the next call finds b and not leftover text.
    EXPECT_EQ(std::string(name), std::string(255, 'n'));
    EXPECT_EQ(std::string(value), std::string(255, 'v'));
    ASSERT_TRUE(sdp_next_pair(&p, name, sizeof name, value, sizeof value));
    EXPECT_STREQ(name, "b");

    const char* after = nullptr;
    EXPECT_TRUE(sdp_starts_with("fmtp:96 a=b", "fmtp:", &after));
    EXPECT_STREQ(after, "96 a=b");
    EXPECT_FALSE(sdp_starts_with("rtpmap:96", "fmtp:", &after));
    const char* q = "/48000/2";
    char tok[16];
    // Copies what lies between the slash at q and the next one, and leaves q on that next slash,
    // ready for another call to read the 2.
    sdp_token_after_slash(tok, sizeof tok, "/", &q);
    EXPECT_STREQ(tok, "48000");
    EXPECT_STREQ(q, "/2");
}

}  // namespace
