// The RTP player: program-stream depacketizing (datagram by datagram),
// whole access units for decoders in frame mode (also from a program stream
// made by GStreamer), loss counting, and the receiver reports over real UDP
// on the local ports.
#include "player_rtp.h"
#include "ps_over_rtp.h"
#include "signal_fixture.h"

using avtest::Contains;
using sigtest::RecordingOwner;

namespace {

using Bytes = std::string;

Bytes B(std::initializer_list<int> v) {
    Bytes s;
    for (int x : v) s.push_back(static_cast<char>(x));
    return s;
}

Bytes Rtp(uint16_t seq, const Bytes& payload, uint32_t ssrc = 0x12345678) {
    const int id = static_cast<int>(ssrc & 0x7FFFFFFF);
    return B({0x80, 96, seq >> 8, seq & 0xFF, 0, 0, 0, 0, id >> 24, id >> 16 & 0xFF, id >> 8 & 0xFF, id & 0xFF}) +
           payload;
}

Bytes Pack(int stuffing) {
    Bytes p = B({0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3}) + B({0xF8 | stuffing});
    return p + Bytes(static_cast<size_t>(stuffing), '\xFF');
}
Bytes SystemHeader(int len) { return B({0, 0, 1, 0xBB, 0, len}) + Bytes(static_cast<size_t>(len), '\x01'); }
Bytes Map(int len) { return B({0, 0, 1, 0xBC, len >> 8, len & 0xFF}) + Bytes(static_cast<size_t>(len), '\x02'); }
Bytes Pes(int id, const Bytes& data, int hdr = 5) {
    const int len = 3 + hdr + static_cast<int>(data.size());
    return B({0, 0, 1, id, len >> 8, len & 0xFF, 0x80, 0x80, hdr}) + Bytes(static_cast<size_t>(hdr), '\x21') + data;
}
Bytes Nal(int h, size_t n) { return B({0, 0, 0, 1, h}) + sigtest::Pattern(n, h); }

class RtpTest : public SignalTest {
protected:
    void Feed(const Bytes& d) {
        player_.handle_rtp(reinterpret_cast<const uint8_t*>(d.data()), static_cast<int>(d.size()), work_);
    }
    RecordingOwner owner_;
    player_rtp player_;
    uint8_t work_[1500];
};

}  // namespace

TEST_F(RtpTest, ProgramStreamPiecesReachTheOwnerWithPictureCountAndCodec) {
    player_.m_wholeUnits = false;  // decoders in stream mode: the pieces as they come
    player_.m_owner = &owner_;
    player_.m_wnd = 4;
    const Bytes sps = Nal(0x67, 30);
    const Bytes cont = sigtest::Pattern(900, 3);
    const Bytes before = sigtest::Pattern(200, 4), after = Nal(0x61, 300);
    Feed(Rtp(1, Pack(2) + SystemHeader(12) + Map(20) + Pes(0xE0, sps)));  // 1: SPS, codec 101, count 1
    Feed(Rtp(2, cont));                                                   // 2: continuation, whole
    Feed(Rtp(3, before + Pes(0xE0, after)));                   // 3, 4: split at a PES start
    Feed(Rtp(4, Pack(0) + Pes(0xC0, Bytes(50, 'a'))));                    // audio: skip from now on
    Feed(Rtp(5, cont));                                                   // ignored
    Feed(Rtp(6, Pack(1) + Map(8) + Pes(0xE0, Nal(0x40, 40))));            // 5: H.265 VPS
    Feed(Rtp(7, Pes(0xE0, Nal(0x02, 60))));                               // 6: PES without pack
    Feed(Rtp(8, B({0, 0, 1, 0xBD, 1, 2, 3})));                            // other structure: ignored
    Feed(Rtp(9, Pack(0) + Pes(0xE0, B({1, 2, 3, 4, 5, 6}))));            // no start code: dropped
    Feed(Rtp(10, Nal(0x41, 80).substr(1)));  // a continuation that starts with a NAL start code
    ASSERT_EQ(owner_.Got().size(), 7u);
    EXPECT_EQ(owner_.Got()[6].data, Nal(0x41, 80).substr(1));
    const auto got = owner_.Got();
    EXPECT_EQ(got[0].data, sps);
    EXPECT_EQ(got[0].codec, VIDEO_H264);
    EXPECT_EQ(got[0].pts, 1u);
    EXPECT_EQ(got[0].channel, 4u);
    EXPECT_EQ(got[0].a | got[0].b, 0);
    EXPECT_EQ(got[1].data, cont);
    EXPECT_EQ(got[2].data, before);
    EXPECT_EQ(got[3].data, after);
    EXPECT_EQ(got[3].pts, 1u);  // a picture start in a split datagram is not counted
    EXPECT_EQ(got[4].codec, VIDEO_H265);
    EXPECT_EQ(got[4].pts, 2u);
    EXPECT_EQ(got[5].codec, VIDEO_H265);  // unchanged without a pack
    EXPECT_EQ(got[5].pts, 3u);
    EXPECT_FALSE(player_.m_skip);
}

// Access units of H.264 and H.265 streams (delimiters, parameter sets, SEI,
// pictures of two slices, 3- and 4-byte start codes, an end code inside a
// unit), cut into pieces of every size: the units come out whole, the last
// one waits for the start of the next.
TEST_F(RtpTest, PiecesBecomeWholeAccessUnits) {
    auto nal3 = [](std::initializer_list<int> head, size_t n) { return B({0, 0, 1}) + B(head) + sigtest::Pattern(n, 9); };
    auto nal4 = [&](std::initializer_list<int> head, size_t n) { return Bytes(1, '\0') + nal3(head, n); };
    struct Case {
        int codec;
        std::vector<Bytes> units;
    };
    const Case cases[] = {
        {VIDEO_H264,
         {nal4({0x09, 0x10}, 0) + nal4({0x67, 0x42}, 20) + nal4({0x68, 0xCE}, 4) + nal4({0x06, 0x05}, 30) +
              nal4({0x65, 0x88}, 700) + nal3({0x65, 0x01}, 500),             // IDR in two slices
          nal3({0x41, 0x9A}, 90),                                             // P without delimiter
          nal4({0x09, 0x30}, 0) + nal4({0x41, 0x9A}, 3000) + nal3({0x41, 0x20}, 40),
          nal4({0x06, 0x01}, 8) + nal4({0x41, 0xE2}, 60) + B({0, 0, 1, 0xB9}),  // end code: not a new unit
          nal4({0x41, 0x9A}, 50)}},
        {VIDEO_H265,
         {nal4({0x46, 0x01, 0x50}, 0) + nal4({0x40, 0x01, 0x0C}, 20) + nal4({0x42, 0x01, 0x01}, 40) +
              nal4({0x44, 0x01, 0xC1}, 6) + nal4({0x26, 0x01, 0xAF}, 900) + nal3({0x26, 0x01, 0x20}, 300) +
              nal4({0x50, 0x01, 0x05}, 10),                                   // suffix SEI stays
          nal4({0x02, 0x01, 0xD0}, 400),
          nal4({0x4E, 0x01, 0x05}, 12) + nal4({0x02, 0x01, 0xD4}, 80),       // prefix SEI opens the unit
          nal4({0x02, 0x01, 0xD0}, 30)}},
    };
    for (const Case& c : cases) {
        Bytes stream;
        for (const Bytes& u : c.units) stream += u;
        for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(64), size_t(1400), stream.size()}) {
            SCOPED_TRACE(std::to_string(c.codec) + " pieces of " + std::to_string(piece));
            AccessUnitAssembler a;
            std::vector<Bytes> got;
            for (size_t off = 0; off < stream.size(); off += piece) {
                const Bytes p = stream.substr(off, piece);
                a.Push(c.codec, reinterpret_cast<const uint8_t*>(p.data()), p.size(),
                       [&](const uint8_t* u, size_t n) { got.emplace_back(reinterpret_cast<const char*>(u), n); });
            }
            ASSERT_EQ(got.size(), c.units.size() - 1);
            for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.units[i]) << i;
            EXPECT_EQ(a.Pending(), c.units.back().size());
        }
    }
    // A stream without any unit boundary is dropped once it outgrows the
    // limit (one line), and the next units come out whole again; another
    // codec starts afresh.
    AccessUnitAssembler a;
    std::vector<Bytes> got;
    auto collect = [&](const uint8_t* u, size_t n) { got.emplace_back(reinterpret_cast<const char*>(u), n); };
    const Bytes slice = nal4({0x41, 0x9A}, 0);
    a.Push(VIDEO_H264, reinterpret_cast<const uint8_t*>(slice.data()), slice.size(), collect);
    const Bytes filler = sigtest::Pattern(1 << 20, 1);
    for (int i = 0; i < 5; ++i)
        a.Push(VIDEO_H264, reinterpret_cast<const uint8_t*>(filler.data()), filler.size(), collect);
    EXPECT_EQ(a.Dropped(), 1u);
    EXPECT_TRUE(Contains(Log(), "no access unit within"));
    const Bytes two = nal4({0x09, 0x10}, 0) + nal4({0x41, 0x9A}, 10) + nal4({0x09, 0x10}, 0) + nal4({0x41, 0x9A}, 10);
    a.Push(VIDEO_H264, reinterpret_cast<const uint8_t*>(two.data()), two.size(), collect);
    ASSERT_EQ(got.size(), 1u);  // the rest of the oversized one, then the first whole unit
    EXPECT_EQ(got[0].substr(got[0].size() - two.size() / 2), two.substr(0, two.size() / 2));
    a.Push(VIDEO_H265, reinterpret_cast<const uint8_t*>(two.data()), 1, collect);
    EXPECT_EQ(a.Pending(), 1u);
}

// Another source (a sender that started again): the unit being put
// together of the one before goes, no loss is counted, and the count of
// units starts again at 0, by which the source tells the stream's new start
// (and waits for its key picture).
TEST_F(RtpTest, AnotherSourceStartsTheCountOfUnitsAgain) {
    player_.m_owner = &owner_;
    player_.m_wnd = 2;
    // Slices that open their pictures (first_mb_in_slice 0: the bit behind the header).
    auto slice = [](int h, size_t n) { return B({0, 0, 0, 1, h, 0x9A}) + sigtest::Pattern(n, n); };
    const Bytes key = Nal(0x67, 20) + Nal(0x68, 6) + slice(0x65, 400), p1 = slice(0x41, 200), p2 = slice(0x41, 210);
    Feed(Rtp(1, Pack(0) + Pes(0xE0, key)));
    Feed(Rtp(2, Pack(0) + Pes(0xE0, p1)));
    Feed(Rtp(3, Pack(0) + Pes(0xE0, p2)));  // waits for the next unit's start
    ASSERT_EQ(owner_.Got().size(), 2u);
    EXPECT_EQ(owner_.Got()[1].pts, 2u);
    const Bytes q1 = slice(0x41, 220), q2 = slice(0x41, 230);
    Feed(Rtp(9000, Pack(0) + Pes(0xE0, q1), 0x0BADCAFE));
    Feed(Rtp(9001, Pack(0) + Pes(0xE0, q2), 0x0BADCAFE));
    const auto got = owner_.Got();
    ASSERT_EQ(got.size(), 3u);  // p2 went with its source
    EXPECT_EQ(got[2].data, q1);
    EXPECT_EQ(got[2].pts, 0u);
    EXPECT_EQ(player_.m_lost, 0);
    Feed(Rtp(9002, Pack(0) + Pes(0xE0, q1), 0x0BADCAFE));
    ASSERT_EQ(owner_.Got().size(), 4u);
    EXPECT_EQ(owner_.Got()[3].pts, 1u);
}

// A program stream made by GStreamer, as a sender pushes it, with the
// decoders in frame mode: one whole access unit per picture (the last waits
// for the next), together the stream's elementary stream, counted as time
// stamps.
TEST_F(RtpTest, ProgramStreamOfGStreamerGivesOneAccessUnitPerPicture) {
    const Bytes ps = pstest::MakeProgramStream("/tmp/rtp-units.mpg", 12, 320, 240, 6);
    ASSERT_FALSE(ps.empty());
    const auto datagrams = pstest::RtpDatagrams(ps);
    ASSERT_GT(datagrams.size(), 12u);
    player_.m_owner = &owner_;
    player_.m_wnd = 2;
    for (const Bytes& d : datagrams) Feed(d);
    const auto got = owner_.Got();
    ASSERT_EQ(got.size(), 11u);
    Bytes all;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].data.substr(0, 5), B({0, 0, 0, 1, 0x09})) << i;  // each opens with its delimiter
        EXPECT_EQ(got[i].pts, i + 1);
        EXPECT_EQ(got[i].codec, VIDEO_H264);
        EXPECT_EQ(got[i].channel, 2u);
        all += got[i].data;
    }
    const Bytes es = pstest::ElementaryStream(ps);
    ASSERT_EQ(es.size(), all.size() + player_.m_units.Pending());
    EXPECT_TRUE(es.compare(0, all.size(), all) == 0);
}

TEST_F(RtpTest, LostPacketsCountedAcrossAWrap) {
    for (uint16_t s : {100, 101, 104, 105}) Feed(Rtp(s, "x"));
    EXPECT_EQ(player_.m_lost, 2);
    player_rtp fresh;
    for (uint16_t s : {65534, 65535, 0, 1, 3}) {
        const Bytes d = Rtp(s, "x");
        fresh.handle_rtp(reinterpret_cast<const uint8_t*>(d.data()), static_cast<int>(d.size()), work_);
    }
    EXPECT_EQ(fresh.m_lost, 1);
    EXPECT_EQ(fresh.m_seq, 3);
}

TEST_F(RtpTest, TruncatedStructuresAreIgnored) {
    player_.m_owner = &owner_;
    const Bytes pes = Pes(0xE0, Nal(0x65, 100));
    const Bytes cases[] = {
        Rtp(1, Pack(7).substr(0, 10)),                            // pack cut short
        Rtp(2, Pack(0) + pes.substr(0, 8)),                       // PES header cut (prints its length)
        Rtp(3, Pack(0) + B({0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 200})),  // header data reach past the datagram
        Rtp(4, B({0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 250, 1, 2})),  // the same without a pack
        Rtp(5, Pack(0) + B({0, 0, 1, 0xBC, 0x0B, 0xB8}) + Bytes(10, '\2') + pes),  // map past the end
        Bytes(8, '\0'),                                            // shorter than an RTP header
    };
    for (const Bytes& c : cases) Feed(c);
    EXPECT_EQ(owner_.Got().size(), 0u);
}

TEST_F(RtpTest, UrlMustNameOnlyALocalPort) {
    player_rtp p;
    p.open("udp://10.0.0.1:6000", &owner_, 0);
    EXPECT_TRUE(p.closed());
    p.open("udp://@:0", &owner_, 0);
    EXPECT_TRUE(p.closed());
    EXPECT_TRUE(Contains(Log(), "rtp url Invalid format."));
    p.open("udp://@:6000", &owner_, 0);
    EXPECT_FALSE(p.closed());
    EXPECT_EQ(p.m_port, 6000);
    p.stop();
    EXPECT_TRUE(p.closed());
    EXPECT_EQ(p.m_rtpThread, pthread_t(0));
}

TEST_F(RtpTest, StreamOverUdpAndReceiverReportsCountLosses) {
    player_rtp p;
    p.open("udp://@:6000", &owner_, 7);
    ASSERT_FALSE(p.closed());
    p.m_wholeUnits = false;  // the pieces as they come
    avtest::UdpPeer peer;
    for (uint16_t s : {100, 101, 104}) ASSERT_TRUE(peer.SendTo("127.0.0.1", 6000, Rtp(s, sigtest::Pattern(500, s))));
    ASSERT_TRUE(owner_.WaitCount(3));
    EXPECT_EQ(owner_.Got()[2].data, sigtest::Pattern(500, 104));
    EXPECT_EQ(owner_.Got()[2].channel, 7u);

    // Sender report: SSRC 0xA1B2C3D4, NTP 0x11223344 0x55667788.
    const Bytes sr = B({0x80, 200, 0, 6, 0xA1, 0xB2, 0xC3, 0xD4, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0, 0,
                        0, 1, 0, 0, 0, 3, 0, 0, 5, 0xDC});
    ASSERT_TRUE(peer.SendTo("127.0.0.1", 6001, sr));
    std::string rr;
    ASSERT_TRUE(peer.Receive(rr, 2000));
    ASSERT_EQ(rr.size(), 32u);
    EXPECT_EQ(rr.substr(0, 4), B({0x81, 201, 0, 7}));
    EXPECT_EQ(rr.substr(4, 4), sr.substr(4, 4));
    EXPECT_EQ(rr.substr(8, 4), sr.substr(4, 4));
    EXPECT_EQ(rr.substr(12, 4), B({0, 0, 0, 2}));      // two lost
    EXPECT_EQ(rr.substr(16, 4), B({0, 1, 0, 104}));    // one cycle, highest 104
    EXPECT_EQ(rr.substr(24, 4), B({0x33, 0x44, 0x55, 0x66}));
    const uint32_t dlsr = static_cast<uint8_t>(rr[28]) << 24 | static_cast<uint8_t>(rr[29]) << 16 |
                          static_cast<uint8_t>(rr[30]) << 8 | static_cast<uint8_t>(rr[31]);
    EXPECT_LT(dlsr, 65536u / 4);  // answered within a quarter second

    // A short report gets no answer.
    ASSERT_TRUE(peer.SendTo("127.0.0.1", 6001, sr.substr(0, 12)));
    EXPECT_FALSE(peer.Receive(rr, 300));

    const auto start = std::chrono::steady_clock::now();
    p.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    // Reopened on the same ports.
    p.open("udp://@:6000", &owner_, 7);
    ASSERT_FALSE(p.closed());
    EXPECT_TRUE(p.m_wholeUnits);  // the decoders take frames: whole units
    p.m_wholeUnits = false;
    ASSERT_TRUE(peer.SendTo("127.0.0.1", 6000, Rtp(1, "again")));
    EXPECT_TRUE(owner_.WaitCount(4));
}

namespace {

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace

// A flood of broken packets from one sender (another source with every
// packet, a PES header cut short; no reports to the RTCP port): a few
// lines a second, not one a packet, and the stream behind them still plays
// and its report is answered.
TEST_F(RtpTest, AFloodOfBrokenPacketsPrintsAFewLines) {
    player_rtp p;
    p.open("udp://@:6000", &owner_, 7);
    ASSERT_FALSE(p.closed());
    p.m_wholeUnits = false;
    avtest::UdpPeer peer;
    const Bytes cut = Pack(0) + B({0, 0, 1, 0xE0, 0, 4, 0x80});
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i) {
        peer.SendTo("127.0.0.1", 6000, Rtp(static_cast<uint16_t>(i), cut, 0x1000u + static_cast<uint32_t>(i)));
        peer.SendTo("127.0.0.1", 6001, "no report " + std::to_string(i));
    }
    // Sent again until taken: the flood may have filled the sockets' buffers.
    bool played = false;
    for (int i = 0; i < 50 && !played; ++i) {
        peer.SendTo("127.0.0.1", 6000, Rtp(static_cast<uint16_t>(3000 + i), "good", 0x77));
        played = owner_.WaitCount(1, 100);
    }
    const Bytes sr = B({0x80, 200, 0, 6, 0xA1, 0xB2, 0xC3, 0xD4, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0, 0,
                        0, 1, 0, 0, 0, 3, 0, 0, 5, 0xDC});
    std::string rr;
    bool answered = false;
    for (int i = 0; i < 50 && !answered; ++i) {
        peer.SendTo("127.0.0.1", 6001, sr);
        answered = peer.Receive(rr, 100);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    p.stop();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(played);
    EXPECT_TRUE(answered);
    EXPECT_EQ(owner_.Got().at(0).data, "good");
    // Per cause a line a period and its count line.
    const size_t bound = 2 * (static_cast<size_t>(seconds) + 2);
    EXPECT_LE(Count(printed, "new source"), bound) << printed.substr(0, 3000);
    EXPECT_LE(Count(printed, "PayloadDataLen"), bound) << printed.substr(0, 3000);
    EXPECT_LE(Count(printed, "RTCP[port"), bound) << printed.substr(0, 3000);
    EXPECT_GE(Count(printed, "PayloadDataLen"), 1u);
}
