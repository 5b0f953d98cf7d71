// Request parsing, text helpers, the packetizers, live sources and the
// per-session choice of transport.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <ctime>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "tiny_rtplive_source.h"
#include "tiny_rtpmux.h"
#include "tiny_rtsp_request.h"
#include "tiny_rtsp_server.h"
#include "tiny_rtsp_session.h"
#include "tiny_util.h"

namespace {

// One RTP packet as a handler received it, copied so that a test can read it after the push has
// returned. The accessors decode the fixed 12-byte RTP header in network byte order and do not
// check the length, so the packet must hold at least 12 bytes.
struct packet {
    std::vector<unsigned char> bytes;
    bool key;
    // The second header byte is shared: its top bit is the marker and the low seven bits are the
    // payload type.
    bool marker() const { return (bytes[1] & 0x80) != 0; }
    int pt() const { return bytes[1] & 0x7f; }
    unsigned seq() const { return (bytes[2] << 8) | bytes[3]; }
    uint32_t ts() const {
        // The top byte is widened to uint32_t before the shift; as a plain int, a value of 0x80 or
        // more shifted by 24 would run into the sign bit.
        return (uint32_t(bytes[4]) << 24) | (bytes[5] << 16) | (bytes[6] << 8) | bytes[7];
    }
    uint32_t ssrc() const {
        return (uint32_t(bytes[8]) << 24) | (bytes[9] << 16) | (bytes[10] << 8) | bytes[11];
    }
    size_t size() const { return bytes.size(); }
};

// Collects the packets of video and audio packetizers in one list, in the order of the calls.
// Audio goes through the video callback with key false, so a test that feeds both kinds into one
// sink cannot tell them apart by the list.
struct sink : tiny_rtpmux_video_handler_i, tiny_rtpmux_audio_handler_i {
    std::vector<packet> packets;
    int on_rtp_video(void* p, unsigned len, bool key) override {
        auto* b = static_cast<unsigned char*>(p);
        packets.push_back(packet{std::vector<unsigned char>(b, b + len), key});
        return 0;
    }
    int on_rtp_audio(void* p, unsigned len) override { return on_rtp_video(p, len, false); }
};

// An Annex-B buffer from units (each gets a 4-byte start code).
std::vector<unsigned char> annexb(const std::vector<std::vector<unsigned char>>& units) {
    std::vector<unsigned char> out;
    for (const auto& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// A NAL unit of the given total size, header byte included, so size must be at least 1. The filler
// 0x55 has no zero bytes and therefore cannot form a start code inside the unit. For H.265 the
// second header byte is filler as well.
std::vector<unsigned char> unit(unsigned char header, size_t size) {
    std::vector<unsigned char> u(size, 0x55);
    u[0] = header;
    return u;
}

}  // namespace

// Each text is loaded into a fresh request. The second case has no version after the URL, and load
// must refuse it; the first has runs of spaces between its parts, which must not end up in the
// URL.
TEST(Request, LoadsRequestLineAndHeaders) {
    struct Case {
        std::string text;
        bool ok;
        std::string method, url, name, value;
    } cases[] = {
        {"DESCRIBE  rtsp://h/1   RTSP/1.0\r\nCSeq: 3\r\n\r\n", true, "DESCRIBE", "rtsp://h/1",
         "CSeq", "3"},
        {"PLAY rtsp://h/1\r\nCSeq: 4\r\n\r\n", false, "", "", "", ""},
        {"PLAY rtsp://h/1 RTSP/1.0\r\nSession: 1234;timeout=60\r\n\r\n", true, "PLAY",
         "rtsp://h/1", "Session", "1234;timeout=60"},
        {"SETUP rtsp://h/1/trackID=1 RTSP/1.0\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
         true, "SETUP", "rtsp://h/1/trackID=1", "Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"},
        // Names in any case; spaces and tabs after the colon are not part of
        // the value.
        {"OPTIONS * RTSP/1.0\r\nCSeq:5\r\n\r\n", true, "OPTIONS", "*", "CSeq", "5"},
        {"OPTIONS * RTSP/1.0\r\ncseq: 5\r\n\r\n", true, "OPTIONS", "*", "CSeq", "5"},
        {"OPTIONS * RTSP/1.0\r\nCSEQ:\t 6\r\n\r\n", true, "OPTIONS", "*", "cseq", "6"},
        {"OPTIONS * RTSP/1.0\r\nX: a: b\r\n\r\n", true, "OPTIONS", "*", "x", "a: b"},
    };
    for (const Case& c : cases) {
        tiny_rtsp_request r;
        EXPECT_EQ(r.load(c.text), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(r.get_cmd(), c.method);
        EXPECT_EQ(r.get_url(), c.url);
        EXPECT_EQ(r.get_version(), "RTSP/1.0");
        // The name asked for may differ in case from the one in the text: "cseq" has to find
        // "CSEQ". Only the first colon separates, so "X: a: b" yields "a: b".
        EXPECT_EQ(r.get_param(c.name), c.value) << c.text;
    }
}

TEST(TextHelpers, SplitCutSwap) {
    std::vector<std::string> parts;
    // Leading and repeated separators give no empty parts, so the seven tokens and gaps here come
    // down to three strings.
    splite("  a b  c ", " ", parts);
    EXPECT_EQ(parts, (std::vector<std::string>{"a", "b", "c"}));
    std::string name, value;
    // The split is at the first colon; the blank after it is dropped and the later colon stays in
    // the value.
    EXPECT_EQ(splite_attribute("Name: va: lue", name, value), 0);
    EXPECT_EQ(name, "Name");
    EXPECT_EQ(value, "va: lue");
    EXPECT_EQ(splite_attribute("nocolon", name, value), -1);
    std::string line = "abc\rdef";
    // The text is cut at the carriage return and everything behind it goes too. The second call
    // finds no line end left and reports -1.
    EXPECT_EQ(rm_lrln(line), 0);
    EXPECT_EQ(line, "abc");
    EXPECT_EQ(rm_lrln(line), -1);
    // The expected values are the arguments with their bytes reversed, which is network order as
    // seen on a little-endian host.
    EXPECT_EQ(livertsp_htons(0x1234), 0x3412);
    EXPECT_EQ(livertsp_htonl(0x01020304ul), 0x04030201ul);
}

// In a process of their own (the binary started again for this case
// alone): the cases before have made packetizers of theirs.
TEST(Ssrc, FirstPacketizersOfTheProcessCountFromOne) {
    // The threadsafe style starts the binary anew for the child, so the SSRC counter begins afresh
    // there. A child that was merely forked would inherit the count reached by earlier tests in
    // this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports its result by its exit status alone: 0 when the three numbers are 1, 2 and
    // 3 in order of construction. It leaves through _Exit, which runs no exit handlers or static
    // destructors.
    EXPECT_EXIT(
        {
            sink s;
            tiny_rtpmux_h264* a = new tiny_rtpmux_h264(&s);
            tiny_rtpmux_aac* b = new tiny_rtpmux_aac(&s);
            tiny_rtpmux_hevc* c = new tiny_rtpmux_hevc(&s);
            const bool ok = a->get_ssrcid() == 1 && b->get_ssrcid() == 2 && c->get_ssrcid() == 3;
            a->delete_this();
            b->delete_this();
            c->delete_this();
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(H264, UnitsOfOneBufferShareATimestampAndTheLastCarriesTheMarker) {
    sink s;
    // The packetizer is given the sink's address and hands its packets to it, so the sink must
    // outlive it. Packetizers are created with new and given back with delete_this(), not with
    // delete.
    tiny_rtpmux_h264* h = new tiny_rtpmux_h264(&s);
    auto buf = annexb({{0x67, 0x42, 0x00}, {0x68, 0xce}, unit(0x65, 100)});
    // The last argument is the time in milliseconds. Video runs on a 90 kHz clock, so 1000 ms
    // becomes 1000 * 90 = 90000.
    h->push_video_data(buf.data(), static_cast<unsigned>(buf.size()), 1000);
    ASSERT_EQ(s.packets.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s.packets[i].seq(), i);
        EXPECT_EQ(s.packets[i].ts(), 90000u);
        EXPECT_EQ(s.packets[i].pt(), 96);
        EXPECT_EQ(s.packets[i].marker(), i == 2);
        // The key flag is expected once per buffer, here on the SPS packet that opens it, and not
        // again on the IDR slice that follows.
        EXPECT_EQ(s.packets[i].key, i == 0);
        // 0x80 means RTP version 2 with no padding, no extension and no CSRC entries, which is
        // what fixes the header at 12 bytes.
        EXPECT_EQ(s.packets[i].bytes[0], 0x80);
    }
    EXPECT_EQ(s.packets[0].size(), 12u + 3);
    EXPECT_EQ(s.packets[2].size(), 12u + 100);
    std::string sdp;
    h->get_video_sdp(sdp);
    // The parameter sets are the Base64 of the whole units without start codes: 67 42 00 gives
    // Z0IA and 68 ce gives aM4=. The profile-level-id is not taken from the SPS: it reads 42801F
    // although this SPS starts 67 42 00.
    EXPECT_EQ(sdp,
              "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
              "a=fmtp:96 profile-level-id=42801F; packetization-mode=1; "
              "sprop-parameter-sets=Z0IA,aM4=;\r\n");
    // Later parameter sets do not change the texts.
    auto again = annexb({{0x67, 0x4d}, {0x68, 0x01}});
    h->push_video_data(again.data(), static_cast<unsigned>(again.size()), 1040);
    std::string sdp2;
    h->get_video_sdp(sdp2);
    EXPECT_EQ(sdp2, sdp);
    h->delete_this();
}

// A unit of up to 14001 bytes travels whole behind the 12-byte RTP header. A larger one loses its
// header byte, whose bits move into the two FU bytes, and the rest is cut into pieces of 14000:
// 30001 leaves 30000, hence 14000, 14000 and 2000, each plus 12 + 2.
TEST(H264, FragmentationUnits) {
    struct Case {
        size_t unit_size;
        std::vector<size_t> packet_sizes;
    } cases[] = {
        {14001, {14013}},
        {14002, {12 + 2 + 14000, 12 + 2 + 1}},
        {30001, {14014, 14014, 12 + 2 + 2000}},
    };
    for (const Case& c : cases) {
        sink s;
        tiny_rtpmux_h264* h = new tiny_rtpmux_h264(&s);
        auto buf = annexb({unit(0x65, c.unit_size)});
        h->push_video_data(buf.data(), static_cast<unsigned>(buf.size()), 0);
        ASSERT_EQ(s.packets.size(), c.packet_sizes.size()) << c.unit_size;
        for (size_t i = 0; i < s.packets.size(); ++i) {
            const packet& p = s.packets[i];
            EXPECT_EQ(p.size(), c.packet_sizes[i]);
            EXPECT_EQ(p.marker(), i + 1 == s.packets.size());
            // A unit sent whole has no FU bytes; offset 12 is then the unit's own header.
            if (s.packets.size() == 1) continue;
            // The FU indicator keeps the top three bits of the unit's header and takes type 28
            // (FU-A): 0x60 | 28 = 0x7c.
            EXPECT_EQ(p.bytes[12], (0x65 & 0xe0) | 28);
            // The FU header carries the unit type 5 in its low bits, with 0x80 set on the first
            // fragment and 0x40 on the last. Only the case of three fragments reaches the bare
            // 0x05 in the middle.
            unsigned char fu = i == 0 ? 0x85 : i + 1 == s.packets.size() ? 0x45 : 0x05;
            EXPECT_EQ(p.bytes[13], fu);
        }
        h->delete_this();
    }
    // A unit that is not the last of its buffer: no marker on its last
    // fragment; the buffer's last unit has it.
    sink s;
    tiny_rtpmux_h264* h = new tiny_rtpmux_h264(&s);
    auto buf = annexb({unit(0x65, 20000), unit(0x65, 20000)});
    h->push_video_data(buf.data(), static_cast<unsigned>(buf.size()), 0);
    // Each unit leaves 19999 bytes after its header, cut into 14000 and 5999, so two packets per
    // unit. Index 1 ends the first unit and index 3 ends the buffer.
    ASSERT_EQ(s.packets.size(), 4u);
    EXPECT_FALSE(s.packets[1].marker());
    EXPECT_TRUE(s.packets[3].marker());
    h->delete_this();
}

TEST(H264, SequenceWrapsAndEmptyUnitsAreSkipped) {
    sink s;
    tiny_rtpmux_h264* h = new tiny_rtpmux_h264(&s);
    // The number set here is the one the next packet carries, so the second packet shows the
    // 16-bit wrap from 65535 to 0.
    h->set_sequence(65535);
    // Touching start codes leave an empty unit; bytes before the first start
    // code are ignored.
    std::vector<unsigned char> buf = {0x99, 0, 0, 1, 0, 0, 1, 0x41, 0x01, 0, 0, 1, 0x41, 0x02};
    h->push_video_data(buf.data(), static_cast<unsigned>(buf.size()), 40);
    // Only the units 41 01 and 41 02 remain. The empty unit must not use up a sequence number
    // either, or the second packet would not be 0.
    ASSERT_EQ(s.packets.size(), 2u);
    EXPECT_EQ(s.packets[0].seq(), 65535u);
    EXPECT_EQ(s.packets[1].seq(), 0u);
    EXPECT_EQ(s.packets[0].ts(), 3600u);
    // With no start code at all there is no unit to send, and the push produces no packet.
    std::vector<unsigned char> none = {1, 2, 3};
    h->push_video_data(none.data(), 3, 80);
    EXPECT_EQ(s.packets.size(), 2u);
    h->delete_this();
}

// The limits differ from those of H.264. Up to 1199 bytes a unit goes out whole; from 1200 it is
// sent in fragmentation units, even when one fragment holds it all. Of 3000 bytes, 2998 remain
// after the header and split into 1197 + 1197 + 604.
TEST(Hevc, SingleUnitsAndFragments) {
    struct Case {
        size_t unit_size;
        std::vector<size_t> payloads;  // bytes of the unit after its 2-byte header, per fragment
    } cases[] = {{1199, {}}, {1200, {1198}}, {1202, {1200}}, {3000, {1197, 1197, 604}}};
    for (const Case& c : cases) {
        sink s;
        tiny_rtpmux_hevc* h = new tiny_rtpmux_hevc(&s);
        std::vector<unsigned char> u(c.unit_size, 0x33);
        // In H.265 the type sits in bits 1 to 6 of the first byte: 0x26 >> 1 = 19.
        u[0] = 0x26;  // IDR_W_RADL (19)
        u[1] = 0x01;
        auto buf = annexb({u});
        h->push_video_data(buf.data(), static_cast<unsigned>(buf.size()), 1000);
        if (c.payloads.empty()) {
            ASSERT_EQ(s.packets.size(), 1u);
            EXPECT_EQ(s.packets[0].size(), 12 + c.unit_size);
            EXPECT_TRUE(s.packets[0].marker());
            EXPECT_EQ(s.packets[0].ts(), 90000u);
        } else {
            ASSERT_EQ(s.packets.size(), c.payloads.size()) << c.unit_size;
            for (size_t i = 0; i < c.payloads.size(); ++i) {
                const packet& p = s.packets[i];
                // Ahead of the data come the 12-byte RTP header, the two-byte payload header and
                // the one-byte FU header.
                EXPECT_EQ(p.size(), 12 + 3 + c.payloads[i]);
                // The payload header is the unit's own with its type replaced by 49 (fragmentation
                // unit): 49 << 1 = 0x62. The second byte is carried over unchanged.
                EXPECT_EQ(p.bytes[12], 0x62);
                EXPECT_EQ(p.bytes[13], 0x01);
                // The FU header holds the original type, plus the start and end bits. With a
                // single fragment both are set: 0x13 | 0x80 | 0x40 = 0xd3.
                unsigned char fu = 19;
                if (i == 0) fu |= 0x80;
                if (i + 1 == c.payloads.size()) fu |= 0x40;
                EXPECT_EQ(p.bytes[14], fu) << c.unit_size << " " << i;
                EXPECT_EQ(p.marker(), i + 1 == c.payloads.size());
            }
        }
        h->delete_this();
    }
}

TEST(Hevc, MarkerOnlyOnTheLastPacketOfTheAccessUnit) {
    sink s;
    tiny_rtpmux_hevc* h = new tiny_rtpmux_hevc(&s);
    // The first bytes stand for types 32, 33, 34, 19 and 1. The 2500-byte unit leaves 2498 bytes,
    // cut into 1197 + 1197 + 104, which gives 3 + 3 + 1 packets in all.
    auto buf = annexb({unit(0x40, 20), unit(0x42, 40), unit(0x44, 10), unit(0x26, 2500),
                       unit(0x02, 300)});
    h->push_video_data(buf.data(), static_cast<unsigned>(buf.size()), 0);
    // VPS, SPS, PPS single; IDR in 3 fragments; a last slice single.
    ASSERT_EQ(s.packets.size(), 7u);
    for (size_t i = 0; i < s.packets.size(); ++i) {
        EXPECT_EQ(s.packets[i].marker(), i == 6) << i;
        EXPECT_EQ(s.packets[i].seq(), i);
    }
    h->delete_this();
}

TEST(Hevc, SdpCarriesTheFirstParameterSetsOnceSeen) {
    sink s;
    tiny_rtpmux_hevc* h = new tiny_rtpmux_hevc(&s);
    // Kept without its line end, because the parameter sets are added to the same fmtp line,
    // before the CRLF.
    const std::string plain =
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n"
        "a=fmtp:96 profile-level-id=0; packetization-mode=1;";
    std::string sdp;
    h->get_video_sdp(sdp);
    EXPECT_EQ(sdp, plain + "\r\n");
    auto slice = annexb({{0x02, 0x01, 0x11}});
    h->push_video_data(slice.data(), static_cast<unsigned>(slice.size()), 0);
    // The string still holds the earlier text, so this also shows that the call replaces its
    // argument and does not append to it.
    h->get_video_sdp(sdp);
    EXPECT_EQ(sdp, plain + "\r\n");
    // VPS (32), SPS (33), PPS (34): Base64 of each whole unit, header included.
    auto sets = annexb({{0x40, 0x01, 0x0c}, {0x42, 0x01, 0x01}, {0x44, 0x01, 0xc1}, {0x26, 0x01, 0x55}});
    h->push_video_data(sets.data(), static_cast<unsigned>(sets.size()), 40);
    h->get_video_sdp(sdp);
    EXPECT_EQ(sdp, plain + " sprop-vps=QAEM; sprop-sps=QgEB; sprop-pps=RAHB;\r\n");
    // Later ones do not change them.
    auto later = annexb({{0x40, 0x01, 0x0d}, {0x44, 0x01, 0xc2}});
    // Both units differ from the first ones in their last byte, so a replaced set would show up in
    // the text.
    h->push_video_data(later.data(), static_cast<unsigned>(later.size()), 80);
    std::string again;
    h->get_video_sdp(again);
    EXPECT_EQ(again, sdp);
    h->delete_this();
}

TEST(Mpeg4, UsesTheH264UnitPathWithItsOwnSdp) {
    sink s;
    tiny_rtpmux_xvid* x = new tiny_rtpmux_xvid(&s);
    std::string sdp;
    x->get_video_sdp(sdp);
    EXPECT_EQ(sdp, "m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\na=fmtp:96\r\n");
    auto buf = annexb({unit(0x67, 10), unit(0x65, 10)});
    x->push_video_data(buf.data(), static_cast<unsigned>(buf.size()), 0);
    ASSERT_EQ(s.packets.size(), 2u);
    // Here the flag follows the 0x65 unit, whereas the H.264 packetizer sets it on the SPS that
    // opens the buffer.
    EXPECT_FALSE(s.packets[0].key);
    EXPECT_TRUE(s.packets[1].key);
    x->delete_this();
}

namespace {
// Builds an ADTS frame: a 7-byte header, then filler. The 13-bit length counts the header too and
// is spread over three bytes. For 300 bytes of payload it is 307, so f[3] gets 0 in its low bits,
// f[4] is 307 >> 3 = 0x26 and f[5] is (3 << 5) | 0x1f = 0x7f.
std::vector<unsigned char> adts(int sampling_index, int channels, size_t payload) {
    size_t len = payload + 7;
    std::vector<unsigned char> f(len, 0x21);
    f[0] = 0xFF;
    // 0xF1 completes the sync word and says that no CRC follows, which is why the header is 7
    // bytes and not 9.
    f[1] = 0xF1;
    // The profile field holds the object type less one, so 1 stands for AAC-LC. The channel count
    // straddles two bytes: its top bit is here, the low two are in f[3].
    f[2] = static_cast<unsigned char>((1 << 6) | (sampling_index << 2) | (channels >> 2));
    f[3] = static_cast<unsigned char>(((channels & 3) << 6) | ((len >> 11) & 3));
    f[4] = static_cast<unsigned char>(len >> 3);
    f[5] = static_cast<unsigned char>(((len & 7) << 5) | 0x1f);
    f[6] = 0xfc;
    return f;
}
}  // namespace

TEST(Aac, SdpTimestampsAndAuHeader) {
    sink s;
    tiny_rtpmux_aac* a = new tiny_rtpmux_aac(&s);
    std::string sdp;
    // Rate and channels are learnt from the first ADTS header, so until a frame has been pushed
    // the text is empty.
    a->get_audio_sdp(sdp);
    EXPECT_EQ(sdp, "");
    auto f = adts(3, 2, 300);  // 48000 Hz stereo
    a->push_audio_data(f.data(), static_cast<unsigned>(f.size()), 0);
    a->get_audio_sdp(sdp);
    // The config packs object type 2 in 5 bits, sampling index 3 in 4 bits and 2 channels in 4
    // bits, then three zero bits: 00010 0011 0010 000 = 0x1190.
    EXPECT_EQ(sdp,
              "m=audio 0 RTP/AVP 104\r\n"
              "a=rtpmap:104 MPEG4-GENERIC/48000/2\r\n"
              "a=fmtp:104 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;"
              "indexlength=3;indexdeltalength=3;config=1190\r\n");
    a->push_audio_data(f.data(), static_cast<unsigned>(f.size()), 20);
    ASSERT_EQ(s.packets.size(), 2u);
    const packet& p = s.packets[0];
    // The ADTS header is taken off and a 4-byte AU header section put in: 12 + 4 + 300 = 316.
    EXPECT_EQ(p.size(), 316u);
    EXPECT_EQ(p.pt(), 104);
    EXPECT_TRUE(p.marker());
    EXPECT_EQ(p.ts(), 0u);
    // The first two bytes give the length of the AU headers in bits, 16. The other two hold the
    // frame size in the upper 13 bits: 300 << 3 = 0x0960.
    EXPECT_EQ(std::vector<unsigned char>(p.bytes.begin() + 12, p.bytes.begin() + 16),
              (std::vector<unsigned char>{0x00, 0x10, 0x09, 0x60}));
    EXPECT_EQ(s.packets[1].ts(), 960u);
    // Sampling index 4 (44100 Hz) with two channels: 00010 0100 0010 000 = 0x1210.
    EXPECT_EQ(tiny_rtpmux_aac::livertsp_latm_config(2, 4), "1210");
    // A frame shorter than its header is dropped; raw AAC goes out whole.
    std::vector<unsigned char> stub = {0xFF, 0xF1, 0x4c};
    a->push_audio_data(stub.data(), 3, 40);
    EXPECT_EQ(s.packets.size(), 2u);
    std::vector<unsigned char> raw(50, 0x11);
    // Without a sync word nothing is stripped: 12 + 4 + 50 = 66 bytes. The timestamp still counts
    // at 48 kHz, 40 * 48 = 1920.
    a->push_audio_data(raw.data(), 50, 40);
    ASSERT_EQ(s.packets.size(), 3u);
    EXPECT_EQ(s.packets[2].size(), 66u);
    EXPECT_EQ(s.packets[2].ts(), 1920u);
    // An AAC frame is not cut into pieces: one of 14001 bytes is dropped as a whole.
    std::vector<unsigned char> huge(14001, 0x11);
    a->push_audio_data(huge.data(), 14001, 60);
    EXPECT_EQ(s.packets.size(), 3u);
    a->delete_this();
}

// The timestamp is pts * rate / 1000, cut to 32 bits at the end. The product needs 64 bits: the
// last case multiplies the largest pts by 44100. A float would round 16777217 to 16777216 and come
// out 8 samples short.
TEST(AudioTimestamp, IntegerArithmeticAtAnyPts) {
    struct Case {
        unsigned pts, rate;
        uint32_t expected;
    } cases[] = {
        {40, 8000, 320},
        {20, 48000, 960},
        {16777217, 8000, 134217736},                         // 2^24 + 1 ms: no lost sample
        {100000000, 48000, uint32_t(4800000000ull % 4294967296ull)},  // wraps at 32 bits
        {4294967295u, 44100, uint32_t((4294967295ull * 44100 / 1000) % 4294967296ull)},
    };
    for (const Case& c : cases) EXPECT_EQ(audio_timestamp(c.pts, c.rate), c.expected) << c.pts;
}

// Data is cut into pieces of at most 14000 bytes, each behind a 12-byte header: 30000 gives 14012,
// 14012 and 2012. G.711 sets no marker, G.726 sets it on the last piece. An empty G.711 push still
// sends one packet, the bare header.
TEST(G711G726, PiecesMarkersAndSdp) {
    struct Case {
        int audio_type;
        size_t length;
        unsigned pts;
        std::vector<size_t> sizes;
        int pt;
        bool marker_last;
        std::string sdp;
    } cases[] = {
        {2, 320, 40, {332}, 8, false, "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000/1\r\n"},
        {3, 30000, 0, {14012, 14012, 2012}, 0, false,
         "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000/1\r\n"},
        {4, 80, 40, {92}, 2, true, "m=audio 0 RTP/AVP 2\r\na=rtpmap:2 G726-32/8000\r\n"},
        {4, 20000, 40, {14012, 6012}, 2, true, "m=audio 0 RTP/AVP 2\r\na=rtpmap:2 G726-32/8000\r\n"},
        {2, 0, 40, {12}, 8, false, "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000/1\r\n"},
    };
    for (const Case& c : cases) {
        sink s;
        // The arms of the conditional create unrelated pointer types, so one is cast to the common
        // interface to give the expression a type.
        tiny_rtpmux_audio_i* a = c.audio_type == 4 ? static_cast<tiny_rtpmux_audio_i*>(
                                                         new tiny_rtpmux_adpcm(1, 8000, 32, &s))
                                                   : new tiny_rtpmux_g711(1, 8000,
                                                                          c.audio_type == 2 ? "pcma" : "pcmu", &s);
        std::string sdp;
        // Unlike AAC, these formats are known from construction, so the SDP is complete before any
        // data is pushed.
        a->get_audio_sdp(sdp);
        EXPECT_EQ(sdp, c.sdp);
        std::vector<unsigned char> data(c.length, 0xd5);
        a->push_audio_data(data.data(), static_cast<unsigned>(c.length), c.pts);
        ASSERT_EQ(s.packets.size(), c.sizes.size());
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            EXPECT_EQ(s.packets[i].size(), c.sizes[i]);
            EXPECT_EQ(s.packets[i].pt(), c.pt);
            EXPECT_EQ(s.packets[i].seq(), i);
            // Both formats run at 8000 Hz, 8 ticks per millisecond. All pieces of one push share
            // the timestamp.
            EXPECT_EQ(s.packets[i].ts(), c.pts * 8);
            EXPECT_EQ(s.packets[i].marker(), c.marker_last && i + 1 == c.sizes.size());
        }
        a->delete_this();
    }
}

namespace {
// Records the stream id and length of each packet; the contents are not kept.
struct source_sink : tiny_rtplive_source_handler {
    std::vector<std::pair<int, unsigned>> video, audio;
    int on_rtp_audio(int id, void*, unsigned len) override {
        audio.push_back({id, len});
        return 0;
    }
    int on_rtp_video(int id, void*, unsigned len, bool) override {
        video.push_back({id, len});
        return 0;
    }
};
}  // namespace

TEST(LiveSource, SdpAndSsrcOrder) {
    source_sink h;
    int params[3] = {1, 8000, 32};
    struct Case {
        int video, audio;
        std::string body;  // SDP after the fixed lines
    } cases[] = {
        {1, 2,
         "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=42801F; "
         "packetization-mode=1; sprop-parameter-sets=,;\r\na=control:trackID=1\r\n"
         "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000/1\r\na=control:trackID=2\r\n"},
        {2, 0,
         "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\na=fmtp:96 profile-level-id=0; "
         "packetization-mode=1;\r\na=control:trackID=1\r\n"},
        // AAC is announced from its first frame on: before it, only the
        // video is, and each control line stands with its own m= line.
        {0, 1, ""},
        {1, 1,
         "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=42801F; "
         "packetization-mode=1; sprop-parameter-sets=,;\r\na=control:trackID=1\r\n"},
        {0, 4, "m=audio 0 RTP/AVP 2\r\na=rtpmap:2 G726-32/8000\r\na=control:trackID=2\r\n"},
        {0, 0, ""},
    };
    for (const Case& c : cases) {
        tiny_rtplive_source src(7, "/x", params, c.video, c.audio, &h);
        // The empty line at the end is there even when no medium is announced.
        EXPECT_EQ(src.generate_sdp(),
                  "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=stream\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n" +
                      c.body + "\r\n");
        if (c.video && c.audio) {
            // The video packetizer takes its SSRC before the audio one. Only the difference is
            // checked, since the counter runs on through the whole process.
            EXPECT_EQ(src.get_video_ssid() + 1, src.get_audio_ssid());
        }
        // A source without video reports 0, a number no packetizer gets because the count starts
        // at one.
        EXPECT_EQ(src.get_video_ssid() != 0, c.video != 0);
    }
    // Without a parameter block, G.711 and G.726 streams have no audio.
    tiny_rtplive_source noblock(8, "/y", nullptr, 0, 2, &h);
    EXPECT_FALSE(noblock.has_audio());
}

TEST(LiveSource, PushResultsAndOnlineWindow) {
    source_sink h;
    tiny_rtplive_source src(5, "/v", nullptr, 1, 0, &h);
    // A new source counts as online before anything has been pushed.
    EXPECT_TRUE(src.is_online());
    auto buf = annexb({unit(0x65, 10)});
    EXPECT_EQ(src.push_video_data(buf.data(), static_cast<unsigned>(buf.size()), 0), 0);
    ASSERT_EQ(h.video.size(), 1u);
    EXPECT_EQ(h.video[0].first, 5);
    // Pushing a medium the source does not have returns -3.
    EXPECT_EQ(src.push_audio_data(buf.data(), 4, 0), -3);
    time_t last = std::time(nullptr);
    // The window is measured in whole seconds of the clock: the source stays online while less
    // than 3 seconds have gone by since the last push, and is offline from then on.
    while (std::time(nullptr) - last < 3) {
        EXPECT_TRUE(src.is_online());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(src.is_online());
    EXPECT_EQ(src.push_audio_data(buf.data(), 4, 0), -3);  // still refreshes the window
    EXPECT_TRUE(src.is_online());
}

namespace {
// A handler with an audience that the test switches; frames are counted.
struct audience_sink : source_sink {
    bool audience = false;
    std::vector<std::vector<unsigned>> frames;  // sequence numbers per frame
    bool has_audience(int) override { return audience; }
    // Takes a whole pushed frame and checks its layout while noting the sequence numbers. Each
    // packet is preceded by a 4-byte interleaved header that begins with '$' (0x24).
    void on_rtp_frame(int, int, const rtp_frame_ptr& f) override {
        std::vector<unsigned> seqs;
        for (size_t i = 0; i < f->count(); ++i) {
            const unsigned char* p = f->packet(i);
            EXPECT_EQ(f->header(i)[0], 0x24);
            // The packets lie end to end in one buffer: a packet's length plus its 4 header bytes
            // leads exactly to the next header, or for the last one to the end of the data.
            EXPECT_EQ(f->length(i) + 4u, i + 1 < f->count() ? f->header(i + 1) - f->header(i)
                                                              : f->data() + f->size() - f->header(i));
            seqs.push_back((p[2] << 8) | p[3]);
        }
        frames.push_back(seqs);
    }
};
}  // namespace

TEST(LiveSource, NothingIsPacketizedWithoutAnAudience) {
    audience_sink h;
    tiny_rtplive_source src(3, "/a", nullptr, 1, 1, &h);
    auto au = annexb({{0x67, 0x42, 0x00}, {0x68, 0xce}, unit(0x65, 20000)});
    const unsigned char adts[] = {0xFF, 0xF1, 0x4C, 0x80, 0x01, 0x7F, 0xFC, 1, 2, 3, 4};
    // The push succeeds although nobody listens; a return of 0 does not mean that something was
    // sent.
    EXPECT_EQ(src.push_video_data(au.data(), static_cast<unsigned>(au.size()), 0), 0);
    EXPECT_EQ(src.push_audio_data(const_cast<unsigned char*>(adts), sizeof adts, 0), 0);
    EXPECT_TRUE(h.frames.empty());
    EXPECT_TRUE(h.video.empty());
    // What the SDP needs is learnt all the same.
    std::string sdp = src.generate_sdp();
    EXPECT_NE(sdp.find("sprop-parameter-sets=Z0IA,aM4=;"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("MPEG4-GENERIC/48000/2"), std::string::npos) << sdp;
    // With a client, each push is one frame of consecutive packets; the
    // sequence numbers start where nothing was sent.
    h.audience = true;
    // The sequence starts at 0 because the silent push before used up no numbers. Video and audio
    // count separately, so the audio frame in between does not disturb the video numbers, which go
    // on from 4.
    EXPECT_EQ(src.push_video_data(au.data(), static_cast<unsigned>(au.size()), 40), 0);
    EXPECT_EQ(src.push_audio_data(const_cast<unsigned char*>(adts), sizeof adts, 20), 0);
    EXPECT_EQ(src.push_video_data(au.data(), static_cast<unsigned>(au.size()), 80), 0);
    ASSERT_EQ(h.frames.size(), 3u);
    EXPECT_EQ(h.frames[0], (std::vector<unsigned>{0, 1, 2, 3}));  // SPS, PPS, 2 fragments
    EXPECT_EQ(h.frames[1], (std::vector<unsigned>{0}));
    EXPECT_EQ(h.frames[2], (std::vector<unsigned>{4, 5, 6, 7}));
}

// Media are 0 for video, 1 for audio and -1 for none. A URL with trackID names its medium
// outright. One without takes a medium not yet set up, video first; when the only medium is
// already set up, it is chosen again.
TEST(Session, EachMediumGoesByItsOwnTransport) {
    struct Case {
        bool has_video, has_audio;
        std::vector<std::string> setups;  // SETUP URLs in order
        std::vector<int> media;           // medium chosen for each
    } cases[] = {
        {true, true, {"rtsp://h/s", "rtsp://h/s"}, {0, 1}},
        {true, true, {"rtsp://h/s/trackID=2"}, {1}},
        {true, true, {"rtsp://h/s/trackID=2", "rtsp://h/s"}, {1, 0}},
        {false, true, {"rtsp://h/s"}, {1}},
        {true, false, {"rtsp://h/s", "rtsp://h/s"}, {0, 0}},
        // A track that was not described is not set up.
        {true, false, {"rtsp://h/s/trackID=2"}, {-1}},
        {false, true, {"rtsp://h/s/trackID=1"}, {-1}},
    };
    for (const Case& c : cases) {
        tiny_rtsp_session s(nullptr, 1, c.has_video, c.has_audio);
        std::vector<int> got;
        for (size_t i = 0; i < c.setups.size(); ++i) {
            int m = s.media_for_setup(c.setups[i]);
            got.push_back(m);
            // The pair is recorded before the next URL is tried, in the order a client's SETUP
            // requests would take effect. For a track that was not described, m is -1 here.
            s.add_rtpid_rtcpid(std::make_pair(int(2 * i), int(2 * i + 1)), m);
        }
        EXPECT_EQ(got, c.media);
    }
}

TEST(Session, RepeatedSetupsKeepOneTransportPerMedium) {
    tiny_rtsp_session s(nullptr, 1, true, true);
    for (int i = 0; i < 20000; ++i) {
        // Even rounds set up video and odd ones audio, and each replaces the medium's earlier
        // pair. The last two rounds, 19998 and 19999, leave 2 * 98 = 196 and 2 * 99 = 198; a list
        // that grew would hold 20000 entries.
        s.add_rtpid_rtcpid(std::make_pair(2 * (i % 100), 2 * (i % 100) + 1), i % 2);
    }
    std::list<tiny_rtsp_session::pair_t> pairs;
    s.get_rtpid_rtcpid(pairs);
    EXPECT_EQ(pairs, (std::list<tiny_rtsp_session::pair_t>{{196, 197}, {198, 199}}));  // video, audio
}

TEST(SimpleUdp, BindsAnEphemeralPortAndSends) {
    simple_udp u;
    int port = 0;
    // Port 0 asks the system for a free port, and bind writes the chosen one back into the
    // variable.
    ASSERT_TRUE(u.bind(nullptr, port));
    EXPECT_NE(port, 0);
    simple_udp r;
    int rport = 0;
    ASSERT_TRUE(r.bind("127.0.0.1", rport));
    EXPECT_TRUE(u.send("abc", 3, 0x7F000001u, rport));
    char buf[8];
    EXPECT_EQ(recv(r.fd(), buf, sizeof buf, 0), 3);
    simple_udp bad;
    int busy = rport;
    // The port is still held by r, so this bind must fail, and a failed bind must leave no open
    // descriptor behind.
    EXPECT_FALSE(bad.bind("127.0.0.1", busy));
    EXPECT_EQ(bad.fd(), -1);
}

TEST(ServerHelpers, PathsDatesAndContentLength) {
    struct Case {
        const char* url;
        const char* path;
    } cases[] = {{"rtsp://host:554/live", "/live"}, {"rtsp://host", ""},
                 {"rtsp://h:554/1/", "/1/"},        {"rtsp:///x/y", "/y"},
                 {"/plain", "/plain"}};
    for (const Case& c : cases) EXPECT_STREQ(tiny_rtsp_server::url_to_srcid(c.url), c.path);
    EXPECT_EQ(tiny_rtsp_server::getContentLength("X\r\nContent-Length: 12\r\n\r\n"), 12u);
    // The header name is matched as spelt, unlike in get_param, and a header that is not found
    // counts as length 0.
    EXPECT_EQ(tiny_rtsp_server::getContentLength("X\r\ncontent-length: 12\r\n\r\n"), 0u);
    EXPECT_EQ(tiny_rtsp_server::getContentLength("Content-Length: -1\r\n"), 0xFFFFFFFFu);
    // The zone is fixed so that local time and UTC agree; tzset makes the C library take up the
    // changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    std::string d = tiny_rtsp_server::gmt();
    // The text changes with the clock, so only its width and its ending are checked, against a
    // sample of the same form.
    EXPECT_EQ(d.size(), std::string("Mon, Dec 14 2026 08:56:05 GMT").size());
    EXPECT_EQ(d.substr(d.size() - 4), " GMT");
}
