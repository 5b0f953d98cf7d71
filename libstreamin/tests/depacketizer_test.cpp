// Session-description analysis and the H.264, H.265, G.711 and AAC
// depacketizers, fed with real RTP packets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtp_kit.h"
#include "tiny_rtpdec.h"
#include "tiny_rtsp_tick.h"

namespace {

using kit::Bytes;

const char kSps720[] = "Z0LAH9kAUAW7ARAAAAMAEAAAAwMg8YMkgA==";  // x264 baseline 1280x720
const char kPps[] = "aMuMsg==";
const char kSps265[] = "QgEBAWAAAAMAkAAAAwAAAwB4oAPAgBDllmaSTK8BaAgAAAMACAAAAMhA==";  // x265 1920x1080

Bytes sc() { return Bytes("\0\0\0\1", 4); }
Bytes b64(const char* s) { return tiny_base64::base64_dec(s); }

// Sequence number of the next packet pushed; lose() makes a gap.
uint16_t g_seq = 100;
void lose(int n = 1) { g_seq = static_cast<uint16_t>(g_seq + n); }

// Feeds one payload as an RTP packet into a depacketizer; the marker bit
// ends an access unit (video).
template <class Dec>
int push(Dec& dec, const Bytes& payload, uint32_t ts, bool marker = true, int padding = 0) {
    kit::RtpHeader h;
    h.ts = ts;
    h.marker = marker;
    h.padding = padding;
    h.seq = g_seq++;
    Bytes wire = kit::interleaved(h, payload);
    rtp_package p(static_cast<unsigned>(wire.size()));
    std::memcpy(p.get_data(), wire.data(), wire.size());
    if (!p.load_data()) return -99;
    return dec.pushrtp(p);
}

// Pushes the packets of one unit but the one at index lost; the last one
// carries the marker unless the unit goes on.
template <class Dec>
void push_all(Dec& dec, const std::vector<Bytes>& packets, uint32_t ts, int lost = -1, bool ends = true) {
    for (int i = 0; i < static_cast<int>(packets.size()); ++i) {
        if (i == lost)
            lose();
        else
            ASSERT_EQ(push(dec, packets[static_cast<size_t>(i)], ts, ends && i + 1 == static_cast<int>(packets.size())),
                      0)
                << i;
    }
}

std::string sdp_h264_pcma() {
    return std::string("RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Type: application/sdp\r\n\r\n") +
           "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\n"
           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
           "a=fmtp:96 packetization-mode=1;profile-level-id=42c01f;sprop-parameter-sets=" +
           kSps720 + "," + kPps +
           "\r\na=control:trackID=1\r\n"
           "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=2\r\n";
}

TEST(Description, OffersAreFoundWithTypesTracksAndSizes) {
    tiny_rtpdec_h264 h264;
    tiny_rtpdec_h265 h265;
    tiny_rtpdec_pcma pcma;
    tiny_rtpdec_aac aac;
    kit::Collector cb;
    std::string sdp = sdp_h264_pcma();
    ASSERT_EQ(h264.loadsdp(sdp, &cb, 3), 1);
    EXPECT_EQ(h264.gettype(), 96);
    EXPECT_EQ(h264.gettrack(), "trackID=1");
    EXPECT_EQ(h264.getwidth(), 1280);
    EXPECT_EQ(h264.getheight(), 720);
    ASSERT_EQ(pcma.loadsdp(sdp, &cb, 3), 1);
    EXPECT_EQ(pcma.gettype(), 8);
    EXPECT_EQ(pcma.gettrack(), "trackID=2");
    EXPECT_EQ(pcma.getsamples(), 8000);
    EXPECT_EQ(pcma.getchannels(), 1);
    EXPECT_EQ(aac.loadsdp(sdp, &cb, 3), 0);

    struct AudioCase {
        const char* media;
        int pcma_ok, aac_ok, rate, channels;
    };
    for (AudioCase c : {AudioCase{"m=audio 0 RTP/AVP 8\r\n", 1, 0, 8000, 1},
                        AudioCase{"m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n", 1, 0, 8000, 1},
                        AudioCase{"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 PCMA/16000\r\n", 1, 0, 16000, 1},
                        AudioCase{"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/44100/2\r\n"
                                  "a=fmtp:97 streamtype=5;mode=AAC-hbr;sizelength=13;indexlength=3\r\n",
                                  0, 1, 44100, 2},
                        AudioCase{"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MP4A-LATM/48000\r\na=fmtp:97 cpresent=0\r\n", 0,
                                  1, 48000, 2},
                        AudioCase{"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 opus/48000/2\r\n", 0, 0, 0, 0}}) {
        std::string s = std::string("v=0\r\n") + c.media + "a=control:a\r\n";
        EXPECT_EQ(pcma.loadsdp(s, &cb, 0), c.pcma_ok) << c.media;
        EXPECT_EQ(aac.loadsdp(s, &cb, 0), c.aac_ok) << c.media;
        if (c.pcma_ok) {
            EXPECT_EQ(pcma.getsamples(), c.rate);
            EXPECT_EQ(pcma.getchannels(), c.channels);
        }
        if (c.aac_ok) {
            EXPECT_EQ(aac.getsamples(), c.rate);
            EXPECT_EQ(aac.getchannels(), c.channels);
            EXPECT_EQ(aac.gettrack(), "a");
        }
    }
}

TEST(Description, VideoOffers) {
    tiny_rtpdec_h264 h264;
    tiny_rtpdec_h265 h265;
    kit::Collector cb;
    // H.264 without parameter sets: accepted without a size.
    std::string plain = "v=0\r\nm=video 0 RTP/AVP 97\r\na=rtpmap:97 H264/90000\r\na=control:rtsp://1.2.3.4/s/v\r\n";
    EXPECT_EQ(h264.loadsdp(plain, &cb, 0), 1);
    EXPECT_EQ(h264.gettype(), 97);
    EXPECT_EQ(h264.gettrack(), "rtsp://1.2.3.4/s/v");
    EXPECT_EQ(h264.getwidth(), 0);
    // H.265 with sprop-sps: not H.264; H.265 reads the size.
    std::string hevc = std::string("v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n") +
                       "a=fmtp:96 sprop-vps=QAEMAf//AWAAAAMAkAAAAwAAAwB4lZgJ; sprop-sps=" + kSps265 +
                       "; sprop-pps=RAHBc9CJ\r\na=control:stream=0\r\n";
    EXPECT_EQ(h264.loadsdp(hevc, &cb, 0), 0);
    ASSERT_EQ(h265.loadsdp(hevc, &cb, 0), 1);
    EXPECT_EQ(h265.getwidth(), 1920);
    EXPECT_EQ(h265.getheight(), 1080);
    EXPECT_EQ(h265.gettrack(), "stream=0");
    // Any other video is taken by the H.265 depacketizer; no video: nobody.
    std::string mp4v = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\n";
    EXPECT_EQ(h264.loadsdp(mp4v, &cb, 0), 0);
    EXPECT_EQ(h265.loadsdp(mp4v, &cb, 0), 1);
    EXPECT_EQ(h265.getwidth(), 0);
    std::string audio_only = "v=0\r\nm=audio 0 RTP/AVP 8\r\n";
    EXPECT_EQ(h264.loadsdp(audio_only, &cb, 0), 0);
    EXPECT_EQ(h265.loadsdp(audio_only, &cb, 0), 0);
}

class H264Dec : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(dec.loadsdp(sdp_h264_pcma(), &cb, 7), 1); }
    Bytes params() { return sc() + b64(kSps720) + sc() + b64(kPps); }
    tiny_rtpdec_h264 dec;
    kit::Collector cb;
};

TEST_F(H264Dec, FragmentedIdrCarriesTheDescribedParameterSets) {
    Bytes idr = "\x65" + Bytes(5000, 'I');
    uint32_t ts = 123456;
    push_all(dec, kit::packetize_h264(idr, 1400), ts);
    Bytes slice = "\x41" + Bytes(3000, 'P');
    for (int i = 1; i <= 3; ++i) push_all(dec, kit::packetize_h264(slice, 1400), ts + 3600u * i);
    auto v = cb.video();
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].data, params() + sc() + idr);
    EXPECT_EQ(v[1].data, sc() + slice);
    EXPECT_EQ(v[0].type, VIDEO_H264);
    EXPECT_EQ(v[0].a, 1280);
    EXPECT_EQ(v[0].b, 720);
    EXPECT_EQ(v[0].id, 7u);
    std::vector<uint64_t> pts;
    for (auto& f : v) pts.push_back(f.pts);
    EXPECT_EQ(pts, (std::vector<uint64_t>{0, 40, 80, 120}));
}

TEST_F(H264Dec, InBandParameterSetsGoOutWithTheNextIdr) {
    Bytes sps = b64(kSps720);
    Bytes pps = "\x68\xee\x3c\x80";
    Bytes idr = "\x65\x88\x84";
    // Parameter sets alone (a unit of their own) are not handed on.
    ASSERT_EQ(push(dec, sps, 0, false), 0);
    ASSERT_EQ(push(dec, pps, 0), 0);
    EXPECT_TRUE(cb.video().empty());
    ASSERT_EQ(push(dec, "\x06\x05\x01", 3600, false), 0);  // SEI
    ASSERT_EQ(push(dec, idr, 3600), 0);
    auto v = cb.video();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].data, sc() + "\x06\x05\x01" + sc() + sps + sc() + pps + sc() + idr);
}

TEST_F(H264Dec, AggregationPacketsAndMalformedPayloads) {
    Bytes stap = "\x18";
    for (Bytes n : {Bytes("\x67\x42\x00\x1f"), Bytes("\x68\xce"), Bytes("\x65\x01\x02")}) {
        stap += static_cast<char>(n.size() >> 8);
        stap += static_cast<char>(n.size());
        stap += n;
    }
    ASSERT_EQ(push(dec, stap, 0), 0);
    auto v = cb.video();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].data, sc() + "\x67\x42\x00\x1f" + sc() + "\x68\xce" + sc() + "\x65\x01\x02");
    EXPECT_EQ(push(dec, Bytes("\x18\x00\x09\x65", 4), 0), -1);  // size beyond the packet
    EXPECT_EQ(push(dec, Bytes("\x18\x00\x01\x65\x00", 5), 0), -1);  // one byte left over
    EXPECT_EQ(push(dec, Bytes("\x1c"), 0), -1);  // FU-A without FU header
    EXPECT_EQ(push(dec, Bytes("\x02\x00"), 0), -1);  // data partition A
    EXPECT_EQ(push(dec, Bytes(), 0), -1);
    EXPECT_EQ(push(dec, Bytes("\x3d\x85xx"), 0), 0);  // FU-B ignored
    // Padding is cut before the NAL unit is handed on.
    ASSERT_EQ(push(dec, "\x41\x9a\x01", 3600, true, 4), 0);
    EXPECT_EQ(cb.video().back().data, sc() + "\x41\x9a\x01");
}

TEST_F(H264Dec, EndlessOrOrphanFragmentsAreDroppedAndTheStreamGoesOn) {
    // A unit that never ends grows to the bound, is dropped, and its
    // remaining fragments are passed over until the next start.
    Bytes start = Bytes("\x7c\x85", 2) + Bytes(60000, 'x');
    Bytes middle = Bytes("\x7c\x05", 2) + Bytes(60000, 'x');
    ASSERT_EQ(push(dec, start, 0), 0);
    int n = tiny_rtpdec_video::kMaxUnitBytes / 60000 + 5;
    for (int i = 0; i < n; ++i) ASSERT_EQ(push(dec, middle, 0), 0);
    ASSERT_EQ(push(dec, Bytes("\x7c\x45zz", 4), 0), 0);  // its end
    EXPECT_TRUE(cb.video().empty());
    // An end fragment without a start is no unit either.
    ASSERT_EQ(push(dec, Bytes("\x7c\x41qq", 4), 3600), 0);
    EXPECT_TRUE(cb.video().empty());
    Bytes slice = "\x41" + Bytes(4000, 'p');
    push_all(dec, kit::packetize_h264(slice, 1400), 7200);
    auto v = cb.video();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].data, sc() + slice);
}

// Without parameter sets in the description the first in-band SPS gives the size.
TEST(H264Size, FromTheFirstInBandSps) {
    tiny_rtpdec_h264 dec;
    kit::Collector cb;
    ASSERT_EQ(dec.loadsdp("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", &cb, 0), 1);
    EXPECT_EQ(dec.getwidth(), 0);
    ASSERT_EQ(push(dec, b64(kSps720), 0, false), 0);
    ASSERT_EQ(push(dec, "\x65\x88", 0), 0);
    EXPECT_EQ(dec.getwidth(), 1280);
    ASSERT_EQ(cb.video().size(), 1u);
    EXPECT_EQ(cb.video()[0].b, 720);
}

TEST_F(H264Dec, PresentationTimeIsTheTimestampInPresentationOrder) {
    auto run = [&](std::vector<uint32_t> ts) {
        ASSERT_EQ(dec.loadsdp(sdp_h264_pcma(), &cb, 7), 1);  // restarts the time
        cb.clear();
        for (uint32_t t : ts) ASSERT_EQ(push(dec, "\x41\x01", t), 0);
    };
    auto pts = [&] {
        std::vector<uint64_t> out;
        for (auto& f : cb.video()) out.push_back(f.pts);
        return out;
    };
    // Pictures with B-frames come in decoding order: I P B B P B B.
    uint32_t t0 = 90000;
    run({t0, t0 + 10800, t0 + 3600, t0 + 7200, t0 + 21600, t0 + 14400, t0 + 18000});
    EXPECT_EQ(pts(), (std::vector<uint64_t>{0, 120, 40, 80, 240, 160, 200}));
    // Across the 32-bit wrap of the RTP timestamp, both ways.
    t0 = 0xFFFFF000u;
    run({t0, t0 + 3600u, t0 + 10800u, t0 + 7200u, t0 + 14400u});
    EXPECT_EQ(pts(), (std::vector<uint64_t>{0, 40, 120, 80, 160}));
    // Leading pictures before the first unit: no time before 0.
    run({7200, 3600, 10800});
    EXPECT_EQ(pts(), (std::vector<uint64_t>{0, 0, 40}));
}

// Loss: a gap in the sequence numbers drops the unit being assembled, and
// no picture goes out until the next IDR picture (its first slice);
// parameter sets and SEI still do. A unit that lost its end fragment is
// never joined to the next one. The losses make one log line, not one each.
TEST_F(H264Dec, LossDropsTheUnitAndEveryPictureUntilTheNextIdr) {
    auto pic = [](char type, char fill, size_t n) { return Bytes(1, type) + "\x88" + Bytes(n, fill); };
    auto send = [&](const Bytes& nal, uint32_t ts, int lost = -1) { push_all(dec, kit::packetize_h264(nal, 1400), ts, lost); };
    const Bytes idr = pic('\x65', 'I', 3000), p1 = pic('\x41', '1', 2000), p2 = pic('\x41', '2', 3000),
                p3 = pic('\x41', '3', 500), idr2 = pic('\x65', 'J', 3000), p4 = pic('\x41', '4', 100),
                p5 = pic('\x41', '5', 3000), p6 = pic('\x41', '6', 100), idr3 = pic('\x65', 'K', 2000),
                p7 = pic('\x41', '7', 3000), idr4 = pic('\x65', 'L', 100);
    const Bytes idr2_slice2 = Bytes("\x65\x20", 2) + Bytes(200, 'j');  // not the first slice
    const Bytes sps = b64(kSps720), pps = "\x68\xee\x3c\x80", sei = "\x06\x05\x01";
    testing::internal::CaptureStdout();
    send(idr, 0);
    send(p1, 3600);
    send(p2, 7200, 1);  // its middle fragment is lost
    send(p3, 10800);    // refers to the lost picture
    send(idr2_slice2, 12000);  // a later slice of an IDR picture whose start was not seen
    ASSERT_EQ(push(dec, sps, 14400, false), 0);
    ASSERT_EQ(push(dec, pps, 14400, false), 0);
    ASSERT_EQ(push(dec, sei, 14400, false), 0);
    send(idr2, 14400);
    send(p4, 18000);
    send(p5, 21600, 2);  // its end fragment is lost
    send(p6, 25200);
    send(idr3, 28800);
    auto packets = kit::packetize_h264(p7, 1400);  // a start, then a start again: no gap, no end
    ASSERT_EQ(push(dec, packets[0], 32400, false), 0);
    ASSERT_EQ(push(dec, packets[1], 32400, false), 0);
    send(p1, 36000);
    send(idr4, 39600);
    std::string log = testing::internal::GetCapturedStdout();
    std::vector<Bytes> got;
    for (auto& f : cb.video()) got.push_back(f.data);
    const Bytes inband = sc() + sps + sc() + pps;
    const std::vector<Bytes> want = {params() + sc() + idr, sc() + p1, sc() + sei + inband + sc() + idr2,
                                     sc() + p4, inband + sc() + idr3, inband + sc() + idr4};
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << i;
    size_t lines = 0;
    for (size_t pos = log.find("lost"); pos != std::string::npos; pos = log.find("lost", pos + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << log;
}

class H265Dec : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(dec.loadsdp("v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n", &cb, 1), 1);
    }
    tiny_rtpdec_h265 dec;
    kit::Collector cb;
};

Bytes h265_nal(int type, size_t len, char fill) {
    Bytes n;
    n += static_cast<char>(type << 1);
    n += '\x01';
    return n + Bytes(len, fill);
}

TEST_F(H265Dec, SingleFragmentedAndAggregatedUnits) {
    Bytes vps = h265_nal(32, 20, 'v');
    Bytes idr = h265_nal(19, 9000, 'i');
    Bytes trail_n = h265_nal(0, 700, 'n');  // non-reference pictures are pictures too
    Bytes cra = h265_nal(21, 3000, 'c');
    Bytes suffix_sei = h265_nal(40, 10, 's');
    ASSERT_EQ(push(dec, vps, 0, false), 0);
    push_all(dec, kit::packetize_h265(idr, 1400), 0);
    ASSERT_EQ(push(dec, trail_n, 3600), 0);
    push_all(dec, kit::packetize_h265(cra, 1400), 7200, -1, false);
    ASSERT_EQ(push(dec, suffix_sei, 7200, false), 0);
    ASSERT_EQ(push(dec, h265_nal(41, 10, 'r'), 7200), 0);  // reserved type: dropped, its marker ends the unit
    Bytes ap = h265_nal(48, 0, 0);
    for (const Bytes& n : {h265_nal(33, 5, 'S'), h265_nal(34, 3, 'P')}) {
        ap += static_cast<char>(n.size() >> 8);
        ap += static_cast<char>(n.size());
        ap += n;
    }
    ASSERT_EQ(push(dec, ap, 10800), 0);
    auto v = cb.video();
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].data, sc() + vps + sc() + idr);
    EXPECT_EQ(v[1].data, sc() + trail_n);
    EXPECT_EQ(v[2].data, sc() + cra + sc() + suffix_sei);
    EXPECT_EQ(v[3].data, sc() + h265_nal(33, 5, 'S') + sc() + h265_nal(34, 3, 'P'));
    EXPECT_EQ(v[0].type, VIDEO_H265);
    EXPECT_EQ(v[2].pts, 80u);
}

// Parameter sets given only in the description go out in front of every
// IRAP picture, as the stream would need them; once the stream carries
// its own, those are what it gets.
TEST(H265Params, DescribedParameterSetsGoOutBeforeEachIrapPicture) {
    const char kVps[] = "QAEMAf//AWAAAAMAkAAAAwAAAwB4lZgJ";
    const char kPps265[] = "RAHBc9CJ";
    tiny_rtpdec_h265 dec;
    kit::Collector cb;
    std::string sdp = std::string("v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n") +
                      "a=fmtp:96 sprop-sps=" + kSps265 + "; sprop-pps=" + kPps265 + "; sprop-vps=" + kVps +
                      "\r\na=control:stream=0\r\n";
    ASSERT_EQ(dec.loadsdp(sdp, &cb, 0), 1);
    const Bytes sets = sc() + b64(kVps) + sc() + b64(kSps265) + sc() + b64(kPps265);
    const Bytes idr = h265_nal(19, 4000, '\xaf'), trail = h265_nal(1, 300, '\xa1'), cra = h265_nal(21, 200, '\xac');
    const Bytes cra_slice2 = h265_nal(21, 200, '\x2c');
    push_all(dec, kit::packetize_h265(idr, 1400), 0);
    ASSERT_EQ(push(dec, trail, 3600), 0);
    ASSERT_EQ(push(dec, cra, 7200, false), 0);
    ASSERT_EQ(push(dec, cra_slice2, 7200), 0);
    const Bytes vps = h265_nal(32, 20, 'v');
    ASSERT_EQ(push(dec, vps, 10800, false), 0);
    ASSERT_EQ(push(dec, idr, 10800), 0);
    auto v = cb.video();
    ASSERT_EQ(v.size(), 4u);
    EXPECT_TRUE(v[0].data == sets + sc() + idr);
    EXPECT_TRUE(v[1].data == sc() + trail);
    EXPECT_TRUE(v[2].data == sets + sc() + cra + sc() + cra_slice2);  // once, in front of the picture
    EXPECT_TRUE(v[3].data == sc() + vps + sc() + idr);
    EXPECT_EQ(v[0].a, 1920);
}

// After a loss H.265 pictures wait for the next IRAP picture; when that is
// a CRA, its skipped leading pictures (RASL, which refer to pictures before
// it) stay out too, its decodable ones (RADL) and what follows go out.
TEST_F(H265Dec, LossWaitsForTheNextIrapWithoutItsSkippedLeadingPictures) {
    const Bytes idr = h265_nal(19, 3000, '\xaf'), trail = h265_nal(1, 2000, '\xa1'), cra = h265_nal(21, 3000, '\xac'),
                rasl = h265_nal(8, 500, '\xa8'), radl = h265_nal(6, 500, '\xa6'), trail2 = h265_nal(1, 100, '\xa2'),
                sps = h265_nal(33, 10, 'S'), trail_n = h265_nal(0, 100, '\xa0');
    auto send = [&](const Bytes& nal, uint32_t ts, int lost = -1) { push_all(dec, kit::packetize_h265(nal, 1400), ts, lost); };
    send(idr, 0);
    send(rasl, 0);  // no loss: leading pictures of the stream go out as they come
    send(trail, 3600, 0);  // its first fragment is lost
    send(trail_n, 7200);
    send(sps, 7200);
    send(cra, 10800);
    send(rasl, 3600);
    send(radl, 7200);
    send(trail2, 14400);
    send(cra, 18000);
    send(rasl, 14400);  // the stream did not break before this CRA
    std::vector<Bytes> got;
    for (auto& f : cb.video()) got.push_back(f.data);
    const std::vector<Bytes> want = {sc() + idr,  sc() + rasl,   sc() + sps, sc() + cra,
                                     sc() + radl, sc() + trail2, sc() + cra, sc() + rasl};
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << i;
}

TEST_F(H265Dec, MalformedPayloadsEndTheSession) {
    EXPECT_EQ(push(dec, Bytes("\x26", 1), 0), -1);                    // shorter than the header
    EXPECT_EQ(push(dec, Bytes("\x62\x01", 2), 0), -1);                // FU without FU header
    EXPECT_EQ(push(dec, Bytes("\x62\x01\x93", 3), 0), -1);            // FU without data
    EXPECT_EQ(push(dec, Bytes("\x62\x01\xd3xy", 5), 0), -1);          // start and end together
    EXPECT_EQ(push(dec, Bytes("\x60\x01\x00\x09\x26", 5), 0), -1);    // AP size beyond the packet
    EXPECT_EQ(push(dec, Bytes("\x60\x01\x00\x01\x26\x00", 6), 0), -1);  // one byte left over
    EXPECT_TRUE(cb.video().empty());
}

TEST(G711Dec, WholePayloadsWithTimeFromTheSampleRate) {
    tiny_rtpdec_pcma dec;
    kit::Collector cb;
    ASSERT_EQ(dec.loadsdp(sdp_h264_pcma(), &cb, 9), 1);
    uint32_t t0 = 0xFFFFFF00u;  // the stream crosses the 32-bit wrap
    for (uint32_t i = 0; i < 4; ++i) ASSERT_EQ(push(dec, Bytes(160, static_cast<char>('a' + i)), t0 + 160 * i), 0);
    auto a = cb.audio();
    ASSERT_EQ(a.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(a[i].data, Bytes(160, static_cast<char>('a' + i)));
        EXPECT_EQ(a[i].pts, 20u * i);
        EXPECT_EQ(a[i].type, AUDIO_PCMA);
        EXPECT_EQ(a[i].a, 8000);
        EXPECT_EQ(a[i].b, 1);
        EXPECT_EQ(a[i].id, 9u);
    }
}

// Mu-law streams (PCMU, static payload type 0) are handed on as A-law, the
// one G.711 type of the callback: the same sound in the other code.
TEST(G711Dec, MuLawIsHandedOnAsALaw) {
    const std::pair<uint8_t, uint8_t> pairs[] = {{0x00, 0x2a}, {0x80, 0xaa}, {0x7f, 0xd5}, {0xff, 0xd5}, {0x7d, 0x54},
                                                 {0xfd, 0xd4}, {0x3c, 0x17}, {0xbc, 0x97}, {0x10, 0x3a}};
    Bytes mu;
    Bytes want;
    for (auto p : pairs) {
        mu += static_cast<char>(p.first);
        want += static_cast<char>(p.second);
    }
    for (const char* media : {"m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n", "m=audio 0 RTP/AVP 0\r\n",
                              "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 pcmu/16000/2\r\n"}) {
        tiny_rtpdec_pcma dec;
        kit::Collector cb;
        ASSERT_EQ(dec.loadsdp(std::string("v=0\r\n") + media, &cb, 0), 1) << media;
        ASSERT_EQ(push(dec, mu, 0), 0);
        ASSERT_EQ(cb.audio().size(), 1u);
        EXPECT_EQ(cb.audio()[0].type, AUDIO_PCMA);
        EXPECT_TRUE(cb.audio()[0].data == want) << media;
    }
    // A-law stays as it came.
    tiny_rtpdec_pcma dec;
    kit::Collector cb;
    ASSERT_EQ(dec.loadsdp("v=0\r\nm=audio 0 RTP/AVP 8\r\n", &cb, 0), 1);
    ASSERT_EQ(push(dec, mu, 0), 0);
    EXPECT_TRUE(cb.audio()[0].data == mu);
}

class AacDec : public ::testing::Test {
protected:
    void load(const std::string& media) {
        ASSERT_EQ(dec.loadsdp("v=0\r\nm=audio 0 RTP/AVP 97\r\n" + media, &cb, 2), 1);
    }
    // AU-header section of 16-bit headers (13-bit size, 3-bit index).
    static Bytes hbr(const std::vector<Bytes>& aus) {
        Bytes p;
        unsigned bits = 16 * static_cast<unsigned>(aus.size());
        p += static_cast<char>(bits >> 8);
        p += static_cast<char>(bits);
        for (const auto& au : aus) {
            unsigned h = static_cast<unsigned>(au.size()) << 3;
            p += static_cast<char>(h >> 8);
            p += static_cast<char>(h);
        }
        for (const auto& au : aus) p += au;
        return p;
    }
    tiny_rtpdec_aac dec;
    kit::Collector cb;
};

TEST_F(AacDec, GenericAccessUnitsAreSplitByTheirHeaders) {
    load("a=rtpmap:97 mpeg4-generic/48000/2\r\na=fmtp:97 streamtype=5; mode=AAC-hbr; sizelength=13; "
         "indexlength=3; indexdeltalength=3\r\n");
    Bytes a1(300, '1');
    Bytes a2(280, '2');
    Bytes a3(310, '3');
    ASSERT_EQ(push(dec, hbr({a1}), 0), 0);
    ASSERT_EQ(push(dec, hbr({a2, a3}), 1024), 0);
    auto a = cb.audio();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].data, a1);
    EXPECT_EQ(a[1].data, a2);
    EXPECT_EQ(a[2].data, a3);
    EXPECT_EQ(a[1].pts, 21u);  // 1024 samples at 48 kHz
    EXPECT_EQ(a[2].pts, 42u);
    EXPECT_EQ(a[0].type, AUDIO_AAC);
    EXPECT_EQ(a[0].a, 48000);
    EXPECT_EQ(a[0].b, 2);
}

TEST_F(AacDec, LowBitrateHeadersAndFragmentedUnits) {
    load("a=rtpmap:97 MPEG4-GENERIC/16000/1\r\na=fmtp:97 streamtype=5;mode=AAC-lbr;sizelength=6;indexlength=2;"
         "indexdeltalength=2\r\n");
    // Two 1-byte AU headers: 6-bit sizes 10 and 20.
    Bytes p = Bytes("\x00\x10", 2) + static_cast<char>(10 << 2) + static_cast<char>(20 << 2) + Bytes(10, 'x') +
              Bytes(20, 'y');
    ASSERT_EQ(push(dec, p, 0), 0);
    auto a = cb.audio();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].data, Bytes(10, 'x'));
    EXPECT_EQ(a[1].data, Bytes(20, 'y'));

    tiny_rtpdec_aac big;
    kit::Collector cb2;
    ASSERT_EQ(big.loadsdp("m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/48000/2\r\n", &cb2, 0), 1);
    // One AU of 3000 bytes in three packets, each with the full-size header.
    Bytes au(3000, 'F');
    for (int i = 0; i < 3; ++i) {
        Bytes frag = Bytes("\x00\x10", 2) + static_cast<char>((3000 << 3) >> 8) + static_cast<char>((3000 << 3) & 0xff) +
                     au.substr(static_cast<size_t>(i) * 1000, 1000);
        ASSERT_EQ(push(big, frag, 0), 0);
    }
    ASSERT_EQ(cb2.audio().size(), 1u);
    EXPECT_EQ(cb2.audio()[0].data, au);
}

// Every AU-header read stays inside the AU-header section: a section too
// short for one whole header carries no access unit, and fmtp lengths far
// beyond their sane ranges cannot make a header reach past the packet.
TEST_F(AacDec, AuHeadersAreReadOnlyInsideTheirSection) {
    struct Case {
        const char* fmtp;
        Bytes payload;
        size_t units;
    };
    const Bytes au(75, 'a');
    const Case cases[] = {
        // 13 header bits where a header takes 16 (13-bit size, 3-bit index).
        {"sizelength=13;indexlength=3;indexdeltalength=3", Bytes("\x00\x0d\x02\x58", 4) + au, 0},
        // The same AU with its whole header is delivered.
        {"sizelength=13;indexlength=3;indexdeltalength=3", Bytes("\x00\x10\x02\x58", 4) + au, 1},
        // Index, delta and time-stamp fields of hundreds of bits.
        {"sizelength=13;indexlength=200;indexdeltalength=200;ctsdeltalength=1000;dtsdeltalength=1000;"
         "streamstateindication=5000",
         Bytes("\x00\x10\x02\x58", 4) + au, 0},
        {"sizelength=100;indexlength=-7", Bytes("\x00\x10\x02\x58", 4) + au, 0},
        // A header section longer than the packet.
        {"sizelength=13;indexlength=3", Bytes("\xff\xf0\x02\x58", 4) + au, 0},
    };
    for (const Case& c : cases) {
        cb.clear();
        load(std::string("a=rtpmap:97 mpeg4-generic/48000/2\r\na=fmtp:97 streamtype=5;mode=AAC-hbr;") + c.fmtp +
             "\r\n");
        ASSERT_EQ(push(dec, c.payload, 0), 0);
        auto a = cb.audio();
        ASSERT_EQ(a.size(), c.units) << c.fmtp;
        if (c.units) {
            EXPECT_EQ(a[0].data, au);
        }
    }
}

TEST_F(AacDec, LatmUnitsByPayloadLength) {
    load("a=rtpmap:97 MP4A-LATM/44100/2\r\na=fmtp:97 cpresent=0;config=400024203fc0\r\n");
    Bytes big(300, 'b');
    Bytes p = Bytes("\x05", 1) + "small" + Bytes("\xff\x2d", 2) + big + Bytes("\x09", 1) + "cut";
    ASSERT_EQ(push(dec, p, 4410), 0);
    auto a = cb.audio();
    ASSERT_EQ(a.size(), 2u);  // the last length runs past the payload
    EXPECT_EQ(a[0].data, "small");
    EXPECT_EQ(a[1].data, big);
    EXPECT_EQ(a[0].pts, a[1].pts);

    tiny_rtpdec_aac in_band;
    kit::Collector cb2;
    ASSERT_EQ(in_band.loadsdp("m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MP4A-LATM/44100\r\na=fmtp:97 cpresent=1\r\n", &cb2, 0),
              1);
    ASSERT_EQ(push(in_band, p, 0), 0);
    EXPECT_TRUE(cb2.audio().empty());
}

}  // namespace
