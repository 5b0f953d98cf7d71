// The packet writers of the USB camera's senders against a real UDP
// receiver: stream packets of H.264/H.265 frames, snapshot packets with
// their pacing, and the time difference they are paced by.
#include "udpsocket.h"
#include "uvc_fixture.h"
#include "uvc_stream.h"

namespace {

using uvctest::bytes;

constexpr int kPort = 47000;

// Neighbouring bytes differ by 7 and the pattern repeats every 256 bytes, so misplaced data shows:
// offset 0 holds 3, but offset 1300, where a second stream packet begins, holds 143. From 5 bytes
// up, the front is overwritten with the start code 00 00 00 01 and the NAL byte; shorter frames
// keep the bare pattern.
bytes FrameOf(size_t len, uint8_t nal) {
    bytes f(len);
    for (size_t i = 0; i < len; ++i)
        f[i] = static_cast<uint8_t>(i * 7 + 3);
    if (len >= 5) {
        f[0] = f[1] = f[2] = 0;
        f[3] = 1;
        f[4] = nal;
    }
    return f;
}

struct StreamCase {
    const char* name;
    size_t len;
    uint8_t nal;  // byte 4
    PAYLOAD_TYPE_E payload;
    // Expected datagram sizes, header included. A packet has a 16-byte header and up to 1300 bytes
    // of the frame, so 3000 bytes go as 1300, 1300 and 400, or 1316, 1316 and 416 on the wire.
    std::vector<size_t> datagrams;
    uint8_t flags;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class StreamPacketTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamPacketTest, FrameGoesAsNumberedPackets) {
    const StreamCase& c = GetParam();
    // Bound before anything is sent, because a datagram to a port without a socket is lost.
    uvctest::Receiver rx("", kPort);
    UDPSocket sock;
    ASSERT_GE(sock.CreateUDPClient(nullptr, 0), 0);
    const bytes frame = FrameOf(c.len, c.nal);
    unsigned counter = 255;  // the low byte wraps to 0
    EXPECT_EQ(HiUVC::H26xDataSendto(frame.data(), static_cast<int>(c.len), c.payload, 25, 1280, 720, counter, &sock,
                                    "127.0.0.1", kPort, 0x1AB),
              0);
    EXPECT_EQ(counter, 256u) << "counted also for an empty frame";
    // Collect listens for the full 300 ms instead of stopping at the expected number, so a surplus
    // packet fails the size check below.
    const auto got = rx.Collect(300);
    ASSERT_EQ(got.size(), c.datagrams.size());
    bytes joined;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].size(), c.datagrams[i]) << i;
        STREAM_PACKET_HEAD_S h;
        memcpy(&h, got[i].data(), sizeof h);
        // The plus sign promotes the header's small fields to int, so a failure prints a number
        // and not a character.
        EXPECT_EQ(+h.magic[0], 'Q');
        EXPECT_EQ(+h.magic[1], 'Z');
        // The header carries the counter after its increment: 255 becomes 256, whose low byte is
        // 0.
        EXPECT_EQ(+h.frame_cnt, 0);
        EXPECT_EQ(size_t{h.packet_count}, got.size());
        EXPECT_EQ(size_t{h.packet_index}, i);
        EXPECT_EQ(+h.frame_slot, 0xAB) << "the low byte of the PTS";
        EXPECT_EQ(+h.flags, c.flags);
        EXPECT_EQ(+h.frame_rate, 25);
        EXPECT_EQ(+h.width, 1280);
        EXPECT_EQ(+h.height, 720);
        EXPECT_EQ(+h.channel, 0);
        EXPECT_EQ(+h.media, 'V');
        joined.insert(joined.end(), got[i].begin() + sizeof h, got[i].end());
    }
    if (!got.empty()) {
        EXPECT_EQ(joined, frame);
    }
}

// The lengths sit around the packet boundary: 2600 bytes fill two packets exactly, and 2601 need a
// third with 1 byte, 17 with the header. The key flag follows the NAL type in byte 4: 0x67 is an
// H.264 parameter set and 0x40 an H.265 one, while 0x41 and 0x02 are ordinary slices. The
// four-byte frame has no byte 4 and must go out without the flag.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamPacketTest,
    ::testing::Values(StreamCase{"three_packets", 3000, 0x41, PT_H264, {1316, 1316, 416}, 0},
                      StreamCase{"exactly_two", 2600, 0x41, PT_H264, {1316, 1316}, 0},
                      StreamCase{"h264_key", 2601, 0x67, PT_H264, {1316, 1316, 17}, kStreamFlagKey},
                      StreamCase{"h265_key", 100, 0x40, PT_H265, {116}, kStreamFlagKey | kStreamFlagH265},
                      StreamCase{"h265_other", 100, 0x02, PT_H265, {116}, kStreamFlagH265},
                      StreamCase{"four_bytes", 4, 0x00, PT_H264, {20}, 0},
                      StreamCase{"empty", 0, 0x00, PT_H264, {}, 0}),
    [](const ::testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

struct SnapCase {
    const char* name;
    unsigned len, pack_len;
    int interval_us;
    // Picture bytes expected in each packet but the last. It differs from pack_len where the
    // setting is not taken as given: 2000 is capped to 1200, and 0 also yields 1200.
    size_t chunk;
};

void PrintTo(const SnapCase& c, std::ostream* os) { *os << c.name; }

class SnapPacketTest : public ::testing::TestWithParam<SnapCase> {};

// The default: a 5000-byte picture goes as 1200, 1200, 1200, 1200 and 200
// bytes, each with the count 5, at least 1000 us apart.
TEST_P(SnapPacketTest, PictureGoesAsPacedChunks) {
    const SnapCase& c = GetParam();
    uvctest::Receiver rx("", kPort);
    UDPSocket sock;
    ASSERT_GE(sock.CreateUDPClient(nullptr, 0), 0);
    const bytes picture = FrameOf(c.len, 0xFF);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(HiUVC::SendSnap(picture.data(), c.len, c.pack_len, c.interval_us, &sock, "127.0.0.1", kPort), 0);
    const auto spent = std::chrono::steady_clock::now() - t0;
    const auto got = rx.Collect(300);
    // Rounded up: 5000 bytes in chunks of 1200 give 6199 / 1200 = 5 packets, and 1000 in chunks of
    // 300 give 4.
    const size_t count = c.len == 0 ? 0 : (c.len + c.chunk - 1) / c.chunk;
    ASSERT_EQ(got.size(), count);
    for (size_t i = 0; i < got.size(); ++i) {
        SNAP_PACKET_HEAD_S h;
        memcpy(&h, got[i].data(), sizeof h);
        EXPECT_EQ(size_t{h.packet_count}, count);
        EXPECT_EQ(size_t{h.packet_index}, i);
        // The last packet takes the remainder: 5000 - 4 * 1200 = 200 bytes.
        const size_t want = i + 1 < count ? c.chunk : c.len - c.chunk * (count - 1);
        EXPECT_EQ(got[i].size(), sizeof h + want) << i;
    }
    const auto pictures = uvctest::ReassembleSnaps(got);
    if (count > 0) {
        ASSERT_EQ(pictures.size(), 1u);
        EXPECT_EQ(pictures[0], picture);
    }
    // One interval is due per packet, the last included: five packets at 1000 us take at least 5
    // ms, and a single one at 2000 us at least 2 ms. Only a lower bound is checked, since a busy
    // machine may take longer.
    EXPECT_GE(spent, std::chrono::microseconds(static_cast<int64_t>(count) * std::max(c.interval_us, 0)));
}

INSTANTIATE_TEST_SUITE_P(Cases, SnapPacketTest,
                         ::testing::Values(SnapCase{"default", 5000, 1200, 1000, 1200},
                                           SnapCase{"small_packets", 1000, 300, 500, 300},
                                           SnapCase{"above_1200_capped", 5000, 2000, 0, 1200},
                                           SnapCase{"zero_length_setting", 2500, 0, 0, 1200},
                                           SnapCase{"one_byte", 1, 1200, 2000, 1200},
                                           SnapCase{"empty", 0, 1200, 1000, 1200}),
                         [](const ::testing::TestParamInfo<SnapCase>& i) { return std::string(i.param.name); });

// The seconds are compared first: a later start second gives -1, and equal seconds with later
// microseconds give -2. In the first row 200 - 500 is negative, so one second is borrowed: 1000200
// - 500 = 999700, with 1 second left of 2.
TEST(TimeSubtractTest, DifferencesAndRefusals) {
    const struct {
        timeval start, end;
        int result;
        timeval diff;
    } kCases[] = {
        {{10, 500}, {12, 200}, 0, {1, 999700}},  // a second borrowed
        {{10, 500}, {10, 700}, 0, {0, 200}},
        {{10, 500}, {10, 500}, 0, {0, 0}},
        {{11, 0}, {10, 999999}, -1, {77, 77}},   // start later: result untouched
        {{10, 600}, {10, 500}, -2, {77, 77}},
    };
    for (const auto& c : kCases) {
        // The 77s are a marker: a refused call must leave them in place.
        timeval r{77, 77};
        EXPECT_EQ(HiUVC::time_subtract(&r, &c.start, &c.end), c.result);
        EXPECT_EQ(r.tv_sec, c.diff.tv_sec);
        EXPECT_EQ(r.tv_usec, c.diff.tv_usec);
    }
}

}  // namespace
