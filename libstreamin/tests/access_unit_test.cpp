// Video depacketizers deliver access units: every NAL unit of one RTP
// timestamp in one callback, the unit ended by the marker bit (or by the
// next timestamp), for every packet form of H.264 and H.265, with pictures
// of several slices as real encoders send them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtp_kit.h"
#include "tiny_rtpdec.h"
#include "tiny_rtsp_tick.h"

namespace {

using kit::Bytes;

Bytes sc() { return Bytes("\0\0\0\1", 4); }

// One RTP packet of a picture (or of what goes with it).
struct Pkt {
    Bytes payload;
    uint32_t ts;
    bool marker;
};

// A slice of a picture: H.264 header byte type (IDR 5, non-IDR 1), H.265
// type (IDR_W_RADL 19, TRAIL_R 1); the first slice of a picture says so in
// its first bit after the header (first_mb_in_slice 0, or
// first_slice_segment_in_pic_flag).
Bytes slice(bool h265, int type, bool first, size_t n, char fill) {
    Bytes s;
    if (h265) {
        s += static_cast<char>(type << 1);
        s += '\x01';
    } else {
        s += static_cast<char>(0x60 | type);
    }
    s += first ? '\x88' : '\x24';
    return s + Bytes(n, fill);
}

Bytes h264_sps() { return tiny_base64::base64_dec("Z0LAH9kAUAW7ARAAAAMAEAAAAwMg8YMkgA=="); }
Bytes h264_pps() { return Bytes("\x68\xce\x3c\x80", 4); }
std::string b64(const Bytes& b) { return tiny_base64::base64_enc(b.data(), b.size()); }
Bytes h265_set(int type) { return Bytes(1, static_cast<char>(type << 1)) + "\x01" + Bytes(12, static_cast<char>(type)); }

Bytes aggregate(bool h265, const std::vector<Bytes>& nals) {
    Bytes p = h265 ? Bytes("\x60\x01", 2) : Bytes("\x18", 1);
    for (const Bytes& n : nals) {
        p += static_cast<char>(n.size() >> 8);
        p += static_cast<char>(n.size());
        p += n;
    }
    return p;
}

// The packets of one access unit in the given form: each NAL unit alone,
// two NAL units to an aggregation packet, or every NAL unit in fragments.
enum class Form { kSingle, kAggregated, kFragmented };

std::vector<Bytes> payloads(bool h265, Form form, const std::vector<Bytes>& nals) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < nals.size(); ++i) {
        if (form == Form::kAggregated && i + 1 < nals.size()) {
            out.push_back(aggregate(h265, {nals[i], nals[i + 1]}));
            ++i;
        } else if (form == Form::kFragmented) {
            for (const Bytes& p : h265 ? kit::packetize_h265(nals[i], 300) : kit::packetize_h264(nals[i], 300))
                out.push_back(p);
        } else {
            out.push_back(nals[i]);
        }
    }
    return out;
}

// Feeds a depacketizer packet by packet; a packet can be left out (a loss).
template <class Dec>
class Feed {
public:
    explicit Feed(Dec& dec) : m_dec(dec) {}
    void unit(const std::vector<Bytes>& packets, uint32_t ts, bool marker = true, int lost = -1) {
        for (size_t i = 0; i < packets.size(); ++i) {
            if (static_cast<int>(i) == lost) {
                ++m_seq;
                continue;
            }
            kit::RtpHeader h;
            h.seq = m_seq++;
            h.ts = ts;
            h.ssrc = ssrc;
            h.marker = marker && i + 1 == packets.size();
            Bytes wire = kit::interleaved(h, packets[i]);
            rtp_package p(static_cast<unsigned>(wire.size()));
            std::memcpy(p.get_data(), wire.data(), wire.size());
            ASSERT_TRUE(p.load_data());
            ASSERT_EQ(m_dec.pushrtp(p), 0) << i;
        }
    }

    uint32_t ssrc = 0x11223344;
    // Another source starts its own numbering.
    void renumber(uint16_t seq) { m_seq = seq; }

private:
    Dec& m_dec;
    uint16_t m_seq = 500;
};

std::vector<Bytes> units(const kit::Collector& cb) {
    std::vector<Bytes> v;
    for (const auto& f : cb.video()) v.push_back(f.data);
    return v;
}

struct FormCase {
    const char* name;
    bool h265;
    Form form;
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class AccessUnits : public ::testing::TestWithParam<FormCase> {};

// An IRAP picture of four slices with its parameter sets, then two
// pictures of four slices: three callbacks, each the whole picture.
TEST_P(AccessUnits, OneCallbackPerPictureWithAllItsSlices) {
    const FormCase c = GetParam();
    kit::Collector cb;
    tiny_rtpdec_h264 h264;
    tiny_rtpdec_h265 h265;
    const std::string sdp = c.h265 ? "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n"
                                   : "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    ASSERT_EQ(c.h265 ? h265.loadsdp(sdp, &cb, 4) : h264.loadsdp(sdp, &cb, 4), 1);
    const int key = c.h265 ? 19 : 5, ref = 1;
    std::vector<std::vector<Bytes>> pictures;
    for (int p = 0; p < 3; ++p) {
        std::vector<Bytes> s;
        for (int k = 0; k < 4; ++k) s.push_back(slice(c.h265, p == 0 ? key : ref, k == 0, 700, static_cast<char>('a' + 4 * p + k)));
        pictures.push_back(s);
    }
    const std::vector<Bytes> sets =
        c.h265 ? std::vector<Bytes>{h265_set(32), h265_set(33), h265_set(34)} : std::vector<Bytes>{h264_sps(), h264_pps()};
    // Packets of one decoder go on in sequence across the units.
    Feed<tiny_rtpdec_h264> f264(h264);
    Feed<tiny_rtpdec_h265> f265(h265);
    for (size_t p = 0; p < pictures.size(); ++p) {
        std::vector<Bytes> nals = p == 0 ? sets : std::vector<Bytes>{};
        nals.insert(nals.end(), pictures[p].begin(), pictures[p].end());
        auto packets = payloads(c.h265, c.form, nals);
        if (c.h265)
            f265.unit(packets, 9000 + 3000 * static_cast<uint32_t>(p));
        else
            f264.unit(packets, 9000 + 3000 * static_cast<uint32_t>(p));
        // Delivered with its last packet (the marker), not later.
        ASSERT_EQ(cb.video().size(), p + 1) << c.name;
    }
    const auto got = units(cb);
    ASSERT_EQ(got.size(), 3u) << c.name;
    for (size_t p = 0; p < 3; ++p) {
        Bytes want = p == 0 ? kit::join_annexb(sets) : Bytes();
        want += kit::join_annexb(pictures[p]);
        EXPECT_TRUE(got[p] == want) << c.name << " picture " << p << ": " << got[p].size() << " bytes, want "
                                    << want.size();
    }
    const auto v = cb.video();
    EXPECT_EQ(v[1].pts - v[0].pts, 33u);
    EXPECT_EQ(v[0].type, c.h265 ? VIDEO_H265 : VIDEO_H264);
}

INSTANTIATE_TEST_SUITE_P(Forms, AccessUnits,
                         ::testing::Values(FormCase{"H264Single", false, Form::kSingle},
                                           FormCase{"H264StapA", false, Form::kAggregated},
                                           FormCase{"H264FuA", false, Form::kFragmented},
                                           FormCase{"H265Single", true, Form::kSingle},
                                           FormCase{"H265Ap", true, Form::kAggregated},
                                           FormCase{"H265Fu", true, Form::kFragmented}),
                         [](const ::testing::TestParamInfo<FormCase>& i) { return std::string(i.param.name); });

// A sender that sets no marker: a unit ends with the first packet of the
// next timestamp. The stored parameter sets go once in front of the IDR
// picture, not in front of each of its slices.
TEST(AccessUnit, WithoutMarkerTheNextTimestampEndsTheUnit) {
    kit::Collector cb;
    tiny_rtpdec_h264 dec;
    ASSERT_EQ(dec.loadsdp(std::string("v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                                      "a=fmtp:96 sprop-parameter-sets=Z0LAH9kAUAW7ARAAAAMAEAAAAwMg8YMkgA==,aM48gA==\r\n"),
                          &cb, 0),
              1);
    Feed<tiny_rtpdec_h264> feed(dec);
    const Bytes sei("\x06\x05\x02\x11\x22", 5);
    const std::vector<Bytes> idr = {slice(false, 5, true, 2000, 'i'), slice(false, 5, false, 2000, 'j')};
    const std::vector<Bytes> p = {slice(false, 1, true, 500, 'p'), slice(false, 1, false, 500, 'q')};
    std::vector<Bytes> first = {sei};
    first.insert(first.end(), idr.begin(), idr.end());
    feed.unit(payloads(false, Form::kFragmented, first), 0, false);
    EXPECT_TRUE(cb.video().empty());
    feed.unit(payloads(false, Form::kSingle, p), 3600, false);
    ASSERT_EQ(cb.video().size(), 1u);
    EXPECT_TRUE(cb.video()[0].data == sc() + sei + sc() + h264_sps() + sc() + h264_pps() + kit::join_annexb(idr));
    feed.unit(payloads(false, Form::kSingle, p), 7200, false);
    ASSERT_EQ(cb.video().size(), 2u);
    EXPECT_TRUE(cb.video()[1].data == kit::join_annexb(p));
    EXPECT_EQ(cb.video()[1].pts, 40u);
}

// A lost packet drops its whole picture, whatever part of it came; the
// pictures after it wait for the next IDR picture, which comes whole.
TEST(AccessUnit, ALostSliceDropsItsPictureAndPicturesWaitForTheNextIdr) {
    for (Form form : {Form::kSingle, Form::kFragmented, Form::kAggregated}) {
        kit::Collector cb;
        tiny_rtpdec_h264 dec;
        ASSERT_EQ(dec.loadsdp("v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", &cb, 0), 1);
        Feed<tiny_rtpdec_h264> feed(dec);
        auto picture = [](int type, char fill) {
            std::vector<Bytes> s;
            for (int k = 0; k < 4; ++k) s.push_back(slice(false, type, k == 0, 600, static_cast<char>(fill + k)));
            return s;
        };
        const auto idr = picture(5, 'A'), p1 = picture(1, 'E'), p2 = picture(1, 'I'), idr2 = picture(5, 'M');
        feed.unit(payloads(false, form, idr), 0);
        const auto packets = payloads(false, form, p1);
        feed.unit(packets, 3600, true, static_cast<int>(packets.size()) / 2);  // a packet in its middle
        feed.unit(payloads(false, form, p2), 7200);
        feed.unit(payloads(false, form, idr2), 10800);
        const auto got = units(cb);
        ASSERT_EQ(got.size(), 2u) << static_cast<int>(form);
        EXPECT_TRUE(got[0] == kit::join_annexb(idr));
        EXPECT_TRUE(got[1] == kit::join_annexb(idr2));
    }
    // The last packet of a picture (its marker) lost: the picture is dropped
    // when the next one begins.
    kit::Collector cb;
    tiny_rtpdec_h265 dec;
    ASSERT_EQ(dec.loadsdp("v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n", &cb, 0), 1);
    Feed<tiny_rtpdec_h265> feed(dec);
    const std::vector<Bytes> idr = {slice(true, 19, true, 900, 'x'), slice(true, 19, false, 900, 'y')};
    feed.unit(payloads(true, Form::kFragmented, idr), 0);
    const auto trail = payloads(true, Form::kFragmented, {slice(true, 1, true, 900, 't'), slice(true, 1, false, 900, 'u')});
    feed.unit(trail, 3000, true, static_cast<int>(trail.size()) - 1);
    feed.unit(payloads(true, Form::kSingle, idr), 6000);
    const auto got = units(cb);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0] == kit::join_annexb(idr));
    EXPECT_TRUE(got[1] == kit::join_annexb(idr));
}

// Another source within a session (a sender that started again) gives a
// decoder nothing that refers to the pictures before it: no picture until
// an IRAP picture whose parameter sets the session brought, the
// description's or the stream's own, which then go out in front of it.
TEST(AccessUnit, AnotherSourceWaitsForAnIrapPictureWithItsParameterSets) {
    struct Row {
        const char* name;
        bool h265;
        bool described;  // the parameter sets in the description, else in the stream
    } rows[] = {{"H264InBand", false, false}, {"H264Described", false, true},
                {"H265InBand", true, false},  {"H265Described", true, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        kit::Collector cb;
        tiny_rtpdec_h264 h264;
        tiny_rtpdec_h265 h265;
        const std::vector<Bytes> sets = r.h265 ? std::vector<Bytes>{h265_set(32), h265_set(33), h265_set(34)}
                                               : std::vector<Bytes>{h264_sps(), h264_pps()};
        std::string sdp = r.h265 ? "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n"
                                 : "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
        if (r.described)
            sdp += r.h265 ? "a=fmtp:96 sprop-vps=" + b64(sets[0]) + "; sprop-sps=" + b64(sets[1]) +
                                "; sprop-pps=" + b64(sets[2]) + "\r\n"
                          : "a=fmtp:96 sprop-parameter-sets=" + b64(sets[0]) + "," +
                                b64(sets[1]) + "\r\n";
        auto session = [&] { ASSERT_EQ(r.h265 ? h265.loadsdp(sdp, &cb, 1) : h264.loadsdp(sdp, &cb, 1), 1); };
        Feed<tiny_rtpdec_h264> f264(h264);
        Feed<tiny_rtpdec_h265> f265(h265);
        uint32_t ts = 0;
        auto send = [&](const std::vector<Bytes>& nals) {
            if (r.h265)
                f265.unit(payloads(true, Form::kFragmented, nals), ts += 3600);
            else
                f264.unit(payloads(false, Form::kFragmented, nals), ts += 3600);
        };
        const int key = r.h265 ? 19 : 5;
        const std::vector<Bytes> idr = {slice(r.h265, key, true, 900, 'i'), slice(r.h265, key, false, 900, 'j')};
        const std::vector<Bytes> p = {slice(r.h265, 1, true, 400, 'p'), slice(r.h265, 1, false, 400, 'q')};
        std::vector<Bytes> sets_idr = r.described ? std::vector<Bytes>{} : sets;
        sets_idr.insert(sets_idr.end(), idr.begin(), idr.end());
        // The key picture as it goes out: its parameter sets in front.
        const Bytes opened = kit::join_annexb(sets) + kit::join_annexb(idr);

        session();
        send(sets_idr);
        send(p);
        auto got = units(cb);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_TRUE(got[0] == opened);
        EXPECT_TRUE(got[1] == kit::join_annexb(p));

        // Another source within the session (a sender that started again):
        // its numbering and its pictures start anew.
        (r.h265 ? f265.ssrc : f264.ssrc) = 0x55667788;
        f264.renumber(7);
        f265.renumber(7);
        send(p);
        send(p);
        EXPECT_EQ(cb.video().size(), 2u);
        // (The H.264 sets the session had go out in front of its IDR.)
        send(r.h265 && !r.described ? sets_idr : idr);
        send(p);
        got = units(cb);
        ASSERT_EQ(got.size(), 4u);
        EXPECT_TRUE(got[2] == opened);
        EXPECT_TRUE(got[3] == kit::join_annexb(p));

        // A source whose key picture comes without sets the session knows:
        // a new session of a stream without described sets.
        if (!r.described) {
            session();
            send(p);
            (r.h265 ? f265.ssrc : f264.ssrc) = 0x99aabbcc;
            send(p);
            send(idr);  // no sets in this session yet
            EXPECT_EQ(cb.video().size(), 5u);
            send(sets_idr);
            got = units(cb);
            ASSERT_EQ(got.size(), 6u);
            EXPECT_TRUE(got[5] == opened);
        }
    }
}

}  // namespace
