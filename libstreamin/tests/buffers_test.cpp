// Ring buffer, response header map, Base64 wrapper, RTP packet view,
// MyTimer and the gate of repeated log lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "MyTimer.h"
#include "lsi_log.h"
#include "rtp_kit.h"
#include "tiny_loop_buffer.h"
#include "tiny_rtpdec.h"
#include "tiny_rtsp_tick.h"

namespace {

// Since 7 is odd, the bytes repeat only after 256 steps, so a lost, doubled or swapped stretch
// shows up when contents are compared. The seed shifts the start, which keeps two neighbouring
// blocks distinguishable.
std::string pattern(int n, int seed) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((i * 7 + seed) & 0xff);
    return s;
}

TEST(LoopBuffer, GrowsByDoublingAndKeepsOneByteFree) {
    struct Case {
        int held_before;
        int add;
        int capacity_after;
    };
    // One byte of the capacity stays unused, so 512 holds at most 511 bytes. Both 0+512 and 1+511
    // make 512 and force 1024, while 1+510 still fits. For 3000 the size doubles from 512 through
    // 1024 and 2048 to 4096.
    for (Case c : {Case{0, 511, 512}, Case{0, 512, 1024}, Case{1, 510, 512}, Case{1, 511, 1024}, Case{0, 3000, 4096}}) {
        tiny_loop_buffer b;
        std::string before = pattern(c.held_before, 1);
        if (c.held_before) {
            ASSERT_EQ(b.data_in(before.data(), c.held_before), c.held_before);
        }
        std::string more = pattern(c.add, 2);
        ASSERT_EQ(b.data_in(more.data(), c.add), c.add);
        EXPECT_EQ(b.get_capacity(), c.capacity_after) << c.held_before << "+" << c.add;
        std::string out(static_cast<size_t>(b.get_lenght()), '\0');
        ASSERT_EQ(b.data_out(&out[0], b.get_lenght()), c.held_before + c.add);
        EXPECT_EQ(out, before + more);
    }
}

TEST(LoopBuffer, DataComesOutInOrderAcrossWrapAndGrowth) {
    tiny_loop_buffer b;
    std::string expect;
    std::string got;
    // Keep the buffer part full so the positions wrap many times, then grow.
    for (int round = 0; round < 200; ++round) {
        std::string in = pattern(37 + round % 50, round);
        ASSERT_EQ(b.data_in(in.data(), static_cast<int>(in.size())), static_cast<int>(in.size()));
        expect += in;
        // Each round adds 37 to 86 bytes, so taking 20 never asks for more than is held. Above 300
        // all but 100 bytes leave at once, which moves the read position in uneven steps.
        int take = b.get_lenght() > 300 ? b.get_lenght() - 100 : 20;
        if (round == 150) take = 0;
        if (take > 0) {
            std::string out(static_cast<size_t>(take), '\0');
            ASSERT_EQ(b.data_out(&out[0], take), take);
            got += out;
        }
    }
    // linear() gives the rest as one block, in order.
    int rest = b.get_lenght();
    got.append(reinterpret_cast<char*>(b.linear()), static_cast<size_t>(rest));
    EXPECT_EQ(got, expect);
}

TEST(LoopBuffer, RefusesBadCountsAndStaysWithinItsBound) {
    // The argument caps the capacity, so at most 4095 bytes can be held.
    tiny_loop_buffer b(4096);
    char x[8] = {};
    EXPECT_EQ(b.data_in(x, 0), -1);
    EXPECT_EQ(b.data_out(x, 0), -1);
    EXPECT_EQ(b.peek_data(x, 1), -1);
    EXPECT_EQ(b.drop_data(1), -1);
    std::string big = pattern(4096, 3);
    EXPECT_EQ(b.data_in(big.data(), 4096), -1);  // would need 8192
    EXPECT_EQ(b.get_lenght(), 0);
    EXPECT_EQ(b.data_in(big.data(), 4000), 4000);
    // 4000 + 200 exceeds 4095. A refused write stores nothing, not even the part that would fit,
    // so the length stays 4000.
    EXPECT_EQ(b.data_in(big.data(), 200), -1);
    EXPECT_EQ(b.get_lenght(), 4000);
    // Peeking consumes nothing, which is why all 4000 bytes can still be dropped afterwards.
    EXPECT_EQ(b.peek_data(x, 4), 4);
    EXPECT_EQ(b.drop_data(4000), 4000);
    b.clear();
    EXPECT_EQ(b.get_capacity(), 4096);
}

TEST(ResponseTick, MapsHeadersByNameWithStatusUnderRet) {
    tiny_rtsp_tick t(
        "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 1234ABCD;timeout=60\r\nsession: other\r\n\r\nv=0\r\nno colon\r\ntail");
    EXPECT_EQ(t.get_values("ret"), "RTSP/1.0 200 OK");
    EXPECT_EQ(t.get_values("Ret"), "RTSP/1.0 200 OK");
    // Names match without regard to case, and the value is everything behind the colon, including
    // the leading space.
    EXPECT_EQ(t.get_values("CSEQ"), " 4");
    // When a name occurs twice the first value stays: the later "session: other" does not replace
    // it.
    EXPECT_EQ(t.get_values("Session"), " 1234ABCD;timeout=60");
    // An absent header and a line without a colon both give an empty string, so a caller cannot
    // tell them from an empty value.
    EXPECT_EQ(t.get_values("Content-Length"), "");
    EXPECT_EQ(t.get_values("tail"), "");
}

TEST(Base64Wrapper, EncodesAndDecodesDroppingTrailingZeros) {
    EXPECT_EQ(tiny_base64::base64_enc("user:pass", 9), "dXNlcjpwYXNz");
    // The expected string needs its explicit length because its third byte is zero. Zeros inside
    // the data survive decoding.
    EXPECT_EQ(tiny_base64::base64_dec("Z0IAKeKQFAe2AtwEBAaQeJEV"),
              std::string("\x67\x42\x00\x29\xe2\x90\x14\x07\xb6\x02\xdc\x04\x04\x06\x90\x78\x91\x15", 18));
    // The text decodes to six bytes, 68 ce 3c 80 00 00, and the two zeros at the end are cut.
    // Binary data that really ends in zero therefore comes back shorter.
    EXPECT_EQ(tiny_base64::base64_dec("aM48gAAA"), std::string("\x68\xce\x3c\x80", 4));
}

// The payload starts behind CSRC list and header extension; padding is cut.
TEST(RtpPackage, FindsThePayloadBehindCsrcExtensionAndPadding) {
    struct Case {
        int csrc;
        int ext;
        int pad;
    };
    // An ext of -1 means no extension at all, while 0 means an extension header with no words
    // behind it. For {15, 2, 5} the payload starts at 4 + 12 + 60 + 4 + 8 = 88.
    for (Case c : {Case{0, -1, 0}, Case{2, -1, 0}, Case{0, 0, 0}, Case{0, 3, 0}, Case{15, 2, 5}, Case{1, -1, 1}}) {
        kit::RtpHeader h;
        h.channel = 2;
        h.pt = 97;
        h.ts = 0x01020304;
        h.marker = true;
        h.csrc_count = c.csrc;
        h.ext_words = c.ext;
        h.padding = c.pad;
        std::string wire = kit::interleaved(h, "PAYLOAD!");
        rtp_package p(static_cast<unsigned>(wire.size()));
        std::memcpy(p.get_data(), wire.data(), wire.size());
        ASSERT_TRUE(p.load_data()) << c.csrc << "/" << c.ext << "/" << c.pad;
        EXPECT_EQ(p.getchannel(), 2);
        EXPECT_EQ(p.getpayloadtype(), 97);
        EXPECT_EQ(p.gettimestamp(), 0x01020304u);
        EXPECT_EQ(p.getmarker(), 1);
        // This is the header's flag, not the number of padding bytes: a pad of 5 still gives 1.
        EXPECT_EQ(p.getpadding(), c.pad ? 1 : 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.getpayloaddata()), p.getpayloadlen()), "PAYLOAD!");
    }
}

TEST(RtpPackage, RejectsHeadersLongerThanThePacket) {
    // The package is exactly as large as the given bytes, so load_data() must notice when a header
    // field announces more than that.
    auto load = [](std::string wire) {
        rtp_package p(static_cast<unsigned>(wire.size()));
        if (!wire.empty()) std::memcpy(p.get_data(), wire.data(), wire.size());
        return p.load_data();
    };
    kit::RtpHeader h;
    std::string ok = kit::interleaved(h, "");
    EXPECT_TRUE(load(ok));                 // 16 bytes, empty payload
    EXPECT_FALSE(load(ok.substr(0, 15)));  // shorter than the fixed header
    h.csrc_count = 3;
    // Three CSRC entries need 16 + 12 = 28 bytes, but the cut leaves only the first entry.
    EXPECT_FALSE(load(kit::interleaved(h, "").substr(0, 20)));
    h.csrc_count = 0;
    h.ext_words = 4;
    // The extension would end at 16 + 4 + 16 = 36. The cut at 24 keeps its header and one of four
    // words.
    EXPECT_FALSE(load(kit::interleaved(h, "abc").substr(0, 24)));
    h.ext_words = -1;
    std::string pad = kit::interleaved(h, "ab");
    pad.back() = 9;  // padding count beyond the payload
    // Index 4 is the first RTP byte, behind the four interleaving bytes, and 0x20 is its padding
    // bit. Without it the last byte would count as payload.
    pad[4] |= 0x20;
    EXPECT_FALSE(load(pad));
    // The padding count includes its own byte, so zero is invalid when the bit is set.
    pad.back() = 0;
    EXPECT_FALSE(load(pad));
}

TEST(RtpPackage, FrameTypeOfFuA) {
    kit::RtpHeader h;
    // 0x7c & 0x1f is 28, an FU-A fragment, and the low five bits of the FU header 0x85 give the
    // type 5.
    std::string wire = kit::interleaved(h, std::string("\x7c\x85xx", 4));
    rtp_package p(static_cast<unsigned>(wire.size()));
    std::memcpy(p.get_data(), wire.data(), wire.size());
    ASSERT_TRUE(p.load_data());
    EXPECT_EQ(p.getframetype(), 5);
    // A single NAL unit yields 0 although its own type is 5, so the result tells something only
    // for fragments.
    wire = kit::interleaved(h, std::string("\x65xx", 3));
    p.set_size(static_cast<unsigned>(wire.size()));
    std::memcpy(p.get_data(), wire.data(), wire.size());
    ASSERT_TRUE(p.load_data());
    EXPECT_EQ(p.getframetype(), 0);
}

TEST(MyTimer, SubtractsIntoSecondsMillisecondsMicroseconds) {
    struct Case {
        long b_s, b_us, e_s, e_us;
        int result;
        int sec;
        long msec, usec;
    };
    // The parts are remainders, not totals. From 10.9 s to 12.1 s a second is borrowed: 1 s, 200
    // ms, 0 us.
    for (Case c : {Case{10, 900000, 12, 100000, 0, 1, 200, 0}, Case{10, 500, 10, 1499, 0, 0, 0, 999},
                   Case{5, 0, 5, 0, 0, 0, 0, 0}, Case{7, 999999, 8, 0, 0, 0, 0, 1}}) {
        MyTimer t;
        timeval b{c.b_s, c.b_us};
        timeval e{c.e_s, c.e_us};
        EXPECT_EQ(t.tim_subtract(&b, &e), c.result);
        EXPECT_EQ(t.stCostTime.sec, c.sec);
        EXPECT_EQ(t.stCostTime.msec, c.msec);
        EXPECT_EQ(t.stCostTime.usec, c.usec);
    }
}

TEST(MyTimer, BackwardTimesFillTheResultWithMarkerBytes) {
    MyTimer t;
    timeval b{12, 0};
    timeval e{11, 0};
    // An earlier second gives -1 and fills the fields with 0xFF bytes. The same second with
    // earlier microseconds gives -2 and 0xFE bytes.
    EXPECT_EQ(t.tim_subtract(&b, &e), -1);
    EXPECT_EQ(t.stCostTime.sec, -1);
    EXPECT_EQ(t.stCostTime.msec, -1);
    EXPECT_EQ(t.stCostTime.usec, -1);
    b = {12, 500};
    e = {12, 499};
    EXPECT_EQ(t.tim_subtract(&b, &e), -2);
    unsigned char fe[sizeof(int)];
    // Filling bytewise gives the expected pattern for whatever size int and long have; it is not
    // the value -2.
    std::memset(fe, 0xFE, sizeof fe);
    EXPECT_EQ(std::memcmp(&t.stCostTime.sec, fe, sizeof fe), 0);
    long lfe;
    std::memset(&lfe, 0xFE, sizeof lfe);
    EXPECT_EQ(t.stCostTime.msec, lfe);
    EXPECT_EQ(t.stCostTime.usec, lfe);
    t.Reset();
    EXPECT_EQ(t.stCostTime.sec, 0);
    EXPECT_EQ(t.stCostTime.usec, 0);
}

TEST(MyTimer, StopMeasuresFromTheSameStart) {
    MyTimer t;
    EXPECT_EQ(t.stCostTime.sec, 0);
    t.Start();
    usleep(20000);
    ASSERT_EQ(t.Stop(), 0);
    long first = t.stCostTime.sec * 1000 + t.stCostTime.msec;
    usleep(20000);
    ASSERT_EQ(t.Stop(), 0);
    long second = t.stCostTime.sec * 1000 + t.stCostTime.msec;
    EXPECT_GE(first, 20);
    // Stop() leaves the start time alone, so the second reading covers both sleeps. Dropping the
    // microseconds does no harm: 20.9 and 40.9 ms become 20 and 40, still 20 apart.
    EXPECT_GE(second, first + 20);
}

}  // namespace
