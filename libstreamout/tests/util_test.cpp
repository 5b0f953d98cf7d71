// The axis utilities, the RTSP server's locked map and the small conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "axis_buffer.h"
#include "axis_sync_map.h"
#include "sync_map.h"
#include "tiny_util.h"

// Resizing to 0 allocates nothing, and a size within the capacity keeps the block, so a pointer
// taken earlier stays valid until the buffer has to grow.
TEST(AxisBuffer, GrowsExactlyAndNeverShrinks) {
    axis::shared_buffer b;
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.raw_data(), nullptr);
    b.resize(0);
    EXPECT_EQ(b.raw_data(), nullptr);

    b.resize(10);
    EXPECT_EQ(b.capacity(), 10u);
    EXPECT_EQ(b.size(), 10u);
    unsigned char* block = b.raw_data();
    for (int i = 0; i < 10; ++i) block[i] = static_cast<unsigned char>(i);
    b.resize(4);
    EXPECT_EQ(b.raw_data(), block);
    EXPECT_EQ(b.size(), 4u);
    // Back from 4 to 8 within the capacity of 10: bytes 4 to 7 still hold what was written before
    // the shrink.
    b.resize(8);
    EXPECT_EQ(b.raw_data(), block);
    EXPECT_EQ(std::memcmp(b.raw_data() + 4, "\x04\x05\x06\x07", 4), 0);

    axis::shared_buffer g;
    g.resize(6);
    std::memcpy(g.raw_data(), "abcdef", 6);
    // Growth past the capacity carries the old bytes over and allocates just the 20 asked for,
    // with no spare room.
    g.resize(20);
    EXPECT_EQ(g.capacity(), 20u);
    EXPECT_EQ(std::memcmp(g.raw_data(), "abcdef", 6), 0);
}

// Copies share the size as well as the bytes, so shrinking b to 2 shows in a. reset() lets go of
// b's share only and leaves a as it was.
TEST(AxisBuffer, CopiesShareAndResetDetaches) {
    axis::shared_buffer a;
    a.resize(3);
    std::memcpy(a.raw_data(), "xyz", 3);
    axis::shared_buffer b = a;
    b.resize(2);
    EXPECT_EQ(a.size(), 2u);
    b.reset();
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(std::memcmp(a.raw_data(), "xy", 2), 0);
    axis::shared_buffer moved(std::move(a));
    EXPECT_EQ(moved.size(), 2u);
}

// A second insert under a key is refused and the first value stays. Failed lookups leave the
// output argument alone, which the preset values of key and out make visible.
TEST(AxisSyncMap, KeepsFirstValueAndReportsAbsence) {
    axis::sync_map<uint64_t, std::string> m;
    std::string out = "untouched";
    uint64_t key = 7;
    EXPECT_FALSE(m.first_key(key));
    EXPECT_EQ(key, 7u);
    EXPECT_TRUE(m.insert(5, "five"));
    EXPECT_FALSE(m.insert(5, "other"));
    EXPECT_TRUE(m.insert(3, "three"));
    EXPECT_TRUE(m.find(5, out));
    EXPECT_EQ(out, "five");
    out = "untouched";
    EXPECT_FALSE(m.find_erase(9, out));
    EXPECT_EQ(out, "untouched");
    // Key 3 went in after 5 and still comes first, so the order is not that of insertion.
    EXPECT_TRUE(m.first_key(key));
    EXPECT_EQ(key, 3u);
    EXPECT_TRUE(m.find_erase(3, out));
    EXPECT_EQ(out, "three");
    EXPECT_FALSE(m.find(3));
}

// The three calls draw on one counter that starts at 100, and a call for the other parity skips a
// number: "oo" gives 101 and 103, while "oeo" runs 101, 102, 103 without a gap.
TEST(AxisIdGenerator, NumbersFromOneHundred) {
    struct Case {
        const char* calls;  // i = get_id, o = get_odd, e = get_even
        std::vector<uint64_t> expected;
    } cases[] = {
        {"i", {100}},
        {"o", {101}},
        {"e", {100}},
        {"oeo", {101, 102, 103}},
        {"oo", {101, 103}},
        {"eeo", {100, 102, 103}},
    };
    for (const Case& c : cases) {
        axis::id_generator<uint64_t> gen;
        std::vector<uint64_t> got;
        for (const char* p = c.calls; *p; ++p) {
            got.push_back(*p == 'i' ? gen.get_id() : *p == 'o' ? gen.get_odd() : gen.get_even());
        }
        EXPECT_EQ(got, c.expected) << c.calls;
    }
}

// An 8-bit id makes the overflow reachable: 156 calls use up 100 to 255, and the next one starts
// again at 100 instead of 0, so ids below 100 are not given out after the wrap either.
TEST(AxisIdGenerator, WrapsBackToOneHundred) {
    axis::id_generator<uint8_t> gen;
    uint8_t last = 0;
    for (int i = 0; i < 156; ++i) last = gen.get_id();  // 100 .. 255
    EXPECT_EQ(last, 255);
    EXPECT_EQ(gen.get_id(), 100);
}

// Unlike axis::sync_map, inserting under a key already present replaces the value and returns 1; a
// new key returns 0. Lookups and erasures return -1 when the key is absent.
TEST(SyncMap, ResultsAndSnapshotOrder) {
    sync_map<int, std::shared_ptr<int>> m;
    EXPECT_EQ(m.insert(3, std::make_shared<int>(30)), 0);
    EXPECT_EQ(m.insert(1, std::make_shared<int>(10)), 0);
    EXPECT_EQ(m.insert(2, std::make_shared<int>(20)), 0);
    EXPECT_EQ(m.insert(2, std::make_shared<int>(21)), 1);
    std::shared_ptr<int> out;
    EXPECT_EQ(m.find(9, out), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(m.find(2, out), 0);
    EXPECT_EQ(*out, 21);
    std::list<std::shared_ptr<int>> all;
    EXPECT_EQ(m.get_all_val(all), 3);
    std::vector<int> values;
    for (auto& p : all) values.push_back(*p);
    // The snapshot follows the keys 1, 2, 3, though they were inserted as 3, 1, 2.
    EXPECT_EQ(values, (std::vector<int>{10, 21, 30}));
    EXPECT_EQ(m.erase(9), -1);
    EXPECT_EQ(m.erase(1), 0);
    EXPECT_EQ(m.find_erase(3, out), 0);
    EXPECT_EQ(*out, 30);
    EXPECT_EQ(m.find_erase(3, out), -1);
    EXPECT_EQ(m.size(), 1u);
}

TEST(IpText, ConvertsBothWaysAndRefusesMalformedText) {
    struct Case {
        const char* text;
        bool ok;
        unsigned value;
    } cases[] = {
        {"192.168.1.10", true, 0xC0A8010Au},
        {"127.0.0.1", true, 0x7F000001u},
        {"0.0.0.0", true, 0u},
        {"255.255.255.255", true, 0xFFFFFFFFu},
        {"10.77", false, 0},
        {"300.1.1.1", false, 0},
        {"1.2.3.256", false, 0},
        {"-1.2.3.4", false, 0},
        {"1.2.3.4 ", false, 0},
        {"1.2.3.4.5", false, 0},
        {"1..3.4", false, 0},
        {"1.2.3.x", false, 0},
        {"+1.2.3.4", false, 0},
        {"1.2.3.99999999999", false, 0},
        {"::1", false, 0},
        {"", false, 0},
        {nullptr, false, 0},
    };
    for (const Case& c : cases) {
        unsigned v = 12345;
        EXPECT_EQ(ip_text_to_uint(c.text, v), c.ok) << (c.text ? c.text : "null");
        EXPECT_EQ(v, c.ok ? c.value : 12345u) << (c.text ? c.text : "null");
        EXPECT_EQ(ip_text_to_uint(c.text), c.value) << (c.text ? c.text : "null");
    }
    EXPECT_EQ(uint_to_ip_text(0xC0A8010Au), "192.168.1.10");
    EXPECT_EQ(uint_to_ip_text(0xFFFFFFFFu), "255.255.255.255");
}

TEST(Base64, WrapsTheCommonCoder) {
    // The length argument decides how much is encoded, so the trailing zero byte counts: three
    // bytes give four characters without padding.
    EXPECT_EQ(base64_enc("\x67\x42\x00", 3), "Z0IA");
    EXPECT_EQ(base64_enc("", 0), "");
    char text[] = "aGkAdGhlcmU=";  // "hi\0there"
    unsigned len = sizeof text - 1;
    // len goes in as the 12 characters of text and comes out as the 8 decoded bytes. The returned
    // text stops at the embedded zero, so binary data needs len for its true size.
    EXPECT_EQ(base64_dec(text, len), "hi");
    EXPECT_EQ(len, 8u);
}
