// H.264/H.265 byte rules on literal byte strings: start codes of three and
// four bytes (also where they touch, and behind trailing zeros), the NAL
// units of a buffer, and what each header says (type, slice, key picture,
// parameter set, first slice of its picture) for both codecs.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "h26x.h"

namespace {

using Bytes = std::vector<uint8_t>;
using h26x::Codec;

template <class Case>
std::string CaseName(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// ---- start codes ----

struct SizeCase {
    const char* name;
    Bytes bytes;
    unsigned size;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class StartCodeSize : public testing::TestWithParam<SizeCase> {};

TEST_P(StartCodeSize, OfTheBytesAtTheStart) {
    const Bytes& b = GetParam().bytes;
    EXPECT_EQ(h26x::StartCodeSize(b.data(), b.data() + b.size()), GetParam().size);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartCodeSize,
                         testing::Values(SizeCase{"Three", {0, 0, 1, 0x65}, 3},
                                         SizeCase{"Four", {0, 0, 0, 1, 0x65}, 4},
                                         SizeCase{"ThreeAtTheEnd", {0, 0, 1}, 3},
                                         SizeCase{"FourAtTheEnd", {0, 0, 0, 1}, 4},
                                         SizeCase{"CutShort", {0, 0, 0}, 0},
                                         SizeCase{"TwoZeros", {0, 0}, 0},
                                         SizeCase{"FiveByteRunIsNone", {0, 0, 0, 0, 1}, 0},
                                         SizeCase{"OneZeroTooFew", {0, 1, 0x65}, 0},
                                         SizeCase{"NotOne", {0, 0, 2}, 0}, SizeCase{"Empty", {}, 0}),
                         CaseName<SizeCase>);

struct FindCase {
    const char* name;
    Bytes bytes;
    size_t from;
    long expected;  // offset, -1 for end
};
void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

class FindStartCode : public testing::TestWithParam<FindCase> {};

TEST_P(FindStartCode, FindsTheFirstCodeAtOrAfterTheStart) {
    const Bytes& bytes = GetParam().bytes;
    const uint8_t* b = bytes.data();
    const uint8_t* e = b + bytes.size();
    const uint8_t* r = h26x::FindStartCode(b + GetParam().from, e);
    EXPECT_EQ(r == e ? -1 : r - b, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindStartCode,
    testing::Values(FindCase{"Three", {0, 0, 1, 0x67}, 0, 0}, FindCase{"Four", {0, 0, 0, 1, 0x67}, 0, 0},
                    FindCase{"FourBehindAByte", {0x11, 0, 0, 0, 1, 0x67}, 0, 1},
                    // The zero in front of the start is not looked at.
                    FindCase{"FromInsideAFour", {0x11, 0, 0, 0, 1, 0x67}, 2, 2},
                    FindCase{"FromTheSecondZero", {0, 0, 0, 1, 0x67}, 1, 1},
                    // Of a longer run of zeros only one goes with the code.
                    FindCase{"TrailingZeros", {0x11, 0, 0, 0, 0, 1}, 0, 2},
                    FindCase{"ThreeAtTheEnd", {9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 1}, 0, 9},
                    FindCase{"CutOffCode", {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0}, 0, -1},
                    FindCase{"ZeroTwoOne", {9, 0, 2, 1, 0, 0, 2, 0, 1, 9}, 0, -1},
                    FindCase{"SecondOfTwo", {0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x41}, 1, 5},
                    FindCase{"TwoZeros", {0, 0}, 0, -1}, FindCase{"Empty", {}, 0, -1}),
    CaseName<FindCase>);

TEST(FindStartCode, FindsACodeAtEveryAlignmentOfALongBuffer) {
    for (size_t at = 0; at < 40; ++at) {
        for (size_t zeros = 2; zeros <= 3; ++zeros) {
            Bytes buf(64, 0x42);
            for (size_t z = 0; z < zeros; ++z) buf[at + z] = 0;
            buf[at + zeros] = 1;
            for (size_t off = 0; off < 4 && off <= at; ++off) {
                const uint8_t* r = h26x::FindStartCode(buf.data() + off, buf.data() + buf.size());
                EXPECT_EQ(r - buf.data(), static_cast<long>(at)) << at << " " << zeros << " " << off;
            }
        }
    }
}

// ---- the units of a buffer ----

struct SplitCase {
    const char* name;
    Bytes bytes;
    std::vector<Bytes> units;  // the non-empty units, in order
    bool last_reaches_end;     // no start code follows the last of them
};
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class ForEachNal : public testing::TestWithParam<SplitCase> {};

TEST_P(ForEachNal, GivesTheUnitsBetweenTheStartCodes) {
    const Bytes& b = GetParam().bytes;
    std::vector<Bytes> units;
    std::vector<bool> last;
    h26x::ForEachNal(b.data(), b.size(), [&](const h26x::Nal& nal) {
        units.emplace_back(nal.data, nal.data + nal.size);
        last.push_back(nal.last);
        return true;
    });
    EXPECT_EQ(units, GetParam().units);
    // Only a unit behind which no start code follows is the last.
    for (size_t i = 0; i < last.size(); ++i)
        EXPECT_EQ(last[i], i + 1 == last.size() && GetParam().last_reaches_end) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForEachNal,
    testing::Values(
        SplitCase{"FourByteCodes",
                  {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 0, 1, 0x65, 0x88},
                  {{0x67, 0x42, 0x00, 0x1f}, {0x68, 0xce, 0x3c, 0x80}, {0x65, 0x88}}, true},
        SplitCase{"ThreeByteCodes", {0, 0, 1, 0x41, 0x9a, 0, 0, 1, 0x41, 0x24}, {{0x41, 0x9a}, {0x41, 0x24}}, true},
        SplitCase{"MixedCodes",
                  {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0, 0, 1, 0x42, 0x01, 0, 0, 0, 1, 0x26, 0x01, 0xaf},
                  {{0x40, 0x01, 0x0c}, {0x42, 0x01}, {0x26, 0x01, 0xaf}}, true},
        // Bytes before the first start code belong to no unit.
        SplitCase{"LeadingBytes", {0x11, 0x22, 0, 0, 1, 0x09, 0xf0}, {{0x09, 0xf0}}, true},
        // Touching start codes make an empty unit, which is passed over.
        SplitCase{"TouchingCodes", {0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0x65, 0x88}, {{0x65, 0x88}}, true},
        // A start code with nothing behind it ends the buffer.
        SplitCase{"CodeAtTheEnd", {0, 0, 0, 1, 0x65, 0x88, 0, 0, 0, 1}, {{0x65, 0x88}}, false},
        // A unit may hold zeros; of a run in front of 00 00 01 one goes
        // with the code, the others stay with the unit.
        SplitCase{"ZerosInAUnit",
                  {0, 0, 1, 0x65, 0, 0, 3, 0, 0x7f, 0, 0, 0, 0, 1, 0x41},
                  {{0x65, 0, 0, 3, 0, 0x7f, 0}, {0x41}},
                  true},
        SplitCase{"OneByteUnits", {0, 0, 1, 0x09, 0, 0, 1, 0x0a}, {{0x09}, {0x0a}}, true},
        SplitCase{"NoStartCode", {0x65, 0x88, 0x84, 0x00}, {}, false},
        SplitCase{"OnlyZeros", {0, 0, 0, 0}, {}, false},
        SplitCase{"Empty", {}, {}, false}),
    CaseName<SplitCase>);

TEST(ForEachNal, StopsWhenTheVisitSaysSo) {
    const Bytes b = {0, 0, 1, 0x09, 0, 0, 1, 0x67, 0, 0, 1, 0x68};
    std::vector<int> seen;
    h26x::ForEachNal(b.data(), b.size(), [&](const h26x::Nal& nal) {
        seen.push_back(nal.data[0]);
        return nal.data[0] != 0x67;
    });
    EXPECT_EQ(seen, (std::vector<int>{0x09, 0x67}));
}

TEST(NextNal, ReportsEmptyUnitsAndWhereTheNextCodeIs) {
    const Bytes b = {0xff, 0, 0, 1, 0, 0, 0, 1, 0x65, 0x88, 0, 0, 1};
    const uint8_t* p = b.data();
    const uint8_t* end = b.data() + b.size();
    std::vector<std::pair<long, size_t>> units;  // offset, size
    std::vector<long> next;
    h26x::Nal nal;
    while (h26x::NextNal(&p, end, &nal)) {
        units.emplace_back(nal.data - b.data(), nal.size);
        next.push_back(p - b.data());
    }
    EXPECT_EQ(units, (std::vector<std::pair<long, size_t>>{{4, 0}, {8, 2}, {13, 0}}));
    EXPECT_EQ(next, (std::vector<long>{4, 10, 13}));
    EXPECT_EQ(p, end);
}

// ---- headers ----

struct HeaderCase {
    const char* name;
    Codec codec;
    Bytes nal;
    int type;
    bool slice, irap, parameter_set, first_slice;
};
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class Header : public testing::TestWithParam<HeaderCase> {};

TEST_P(Header, SaysWhatTheUnitIs) {
    const HeaderCase& c = GetParam();
    const int type = h26x::NalType(c.codec, c.nal[0]);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(h26x::IsSlice(c.codec, type), c.slice);
    EXPECT_EQ(h26x::IsIrap(c.codec, type), c.irap);
    EXPECT_EQ(h26x::IsParameterSet(c.codec, type), c.parameter_set);
    EXPECT_EQ(h26x::IsFirstSlice(c.codec, c.nal.data(), c.nal.size()), c.first_slice);
}

constexpr Codec k264 = Codec::kH264;
constexpr Codec k265 = Codec::kH265;

INSTANTIATE_TEST_SUITE_P(
    H264, Header,
    testing::Values(
        HeaderCase{"Sps", k264, {0x67, 0x42, 0x00, 0x1f}, 7, false, false, true, false},
        HeaderCase{"SpsOtherNri", k264, {0x27, 0x64, 0x00, 0x28}, 7, false, false, true, false},
        HeaderCase{"Pps", k264, {0x68, 0xce, 0x3c, 0x80}, 8, false, false, true, false},
        HeaderCase{"Sei", k264, {0x06, 0x05, 0xff}, 6, false, false, false, false},
        HeaderCase{"Delimiter", k264, {0x09, 0xf0}, 9, false, false, false, false},
        // first_mb_in_slice 0 is the bit 1; 3 is 00100.
        HeaderCase{"IdrFirst", k264, {0x65, 0x88, 0x84}, 5, true, true, false, true},
        HeaderCase{"IdrLater", k264, {0x65, 0x24, 0x84}, 5, true, true, false, false},
        HeaderCase{"PFirst", k264, {0x41, 0x9a, 0x02}, 1, true, false, false, true},
        HeaderCase{"PLater", k264, {0x41, 0x24, 0x02}, 1, true, false, false, false},
        HeaderCase{"NonReferenceB", k264, {0x01, 0x9e, 0x21}, 1, true, false, false, true},
        HeaderCase{"PartitionA", k264, {0x22, 0x80}, 2, true, false, false, true},
        HeaderCase{"PartitionC", k264, {0x24, 0x00}, 4, true, false, false, false},
        // Too short to tell where the slice begins.
        HeaderCase{"IdrHeaderOnly", k264, {0x65}, 5, true, true, false, false},
        HeaderCase{"Prefix", k264, {0x6e, 0xc0}, 14, false, false, false, false},
        HeaderCase{"EndOfStream", k264, {0x0b}, 11, false, false, false, false},
        HeaderCase{"Unspecified", k264, {0x00, 0x80}, 0, false, false, false, false},
        // RTP payload headers: STAP-A, FU-A.
        HeaderCase{"StapA", k264, {0x78, 0x00}, 24, false, false, false, false},
        HeaderCase{"FuA", k264, {0x7c, 0x85}, 28, false, false, false, false}),
    CaseName<HeaderCase>);

INSTANTIATE_TEST_SUITE_P(
    H265, Header,
    testing::Values(
        HeaderCase{"Vps", k265, {0x40, 0x01, 0x0c}, 32, false, false, true, false},
        HeaderCase{"Sps", k265, {0x42, 0x01, 0x01}, 33, false, false, true, false},
        HeaderCase{"Pps", k265, {0x44, 0x01, 0xc1}, 34, false, false, true, false},
        HeaderCase{"Delimiter", k265, {0x46, 0x01, 0x50}, 35, false, false, false, false},
        HeaderCase{"PrefixSei", k265, {0x4e, 0x01, 0x05}, 39, false, false, false, false},
        HeaderCase{"SuffixSei", k265, {0x50, 0x01, 0x05}, 40, false, false, false, false},
        HeaderCase{"IdrWithLeadingFirst", k265, {0x26, 0x01, 0xaf}, 19, true, true, false, true},
        HeaderCase{"IdrWithLeadingLater", k265, {0x26, 0x01, 0x2f}, 19, true, true, false, false},
        HeaderCase{"IdrNoLeading", k265, {0x28, 0x01, 0xaf}, 20, true, true, false, true},
        HeaderCase{"Cra", k265, {0x2a, 0x01, 0xad}, 21, true, true, false, true},
        HeaderCase{"BlaWithLeading", k265, {0x20, 0x01, 0x80}, 16, true, true, false, true},
        HeaderCase{"ReservedIrap23", k265, {0x2e, 0x01, 0x80}, 23, true, true, false, true},
        HeaderCase{"Reserved24", k265, {0x30, 0x01, 0x80}, 24, true, false, false, true},
        HeaderCase{"TrailFirst", k265, {0x02, 0x01, 0xd0}, 1, true, false, false, true},
        HeaderCase{"TrailLater", k265, {0x02, 0x01, 0x50}, 1, true, false, false, false},
        HeaderCase{"TrailN", k265, {0x00, 0x01, 0xe0}, 0, true, false, false, true},
        HeaderCase{"Rasl", k265, {0x10, 0x01, 0xe0}, 8, true, false, false, true},
        HeaderCase{"Reserved31", k265, {0x3e, 0x01, 0x80}, 31, true, false, false, true},
        // The layer id's top bit sits in the first byte too.
        HeaderCase{"IdrLayerBit", k265, {0x27, 0x01, 0x80}, 19, true, true, false, true},
        // The forbidden bit is not part of the type.
        HeaderCase{"ForbiddenBit", k265, {0xa6, 0x01, 0x80}, 19, true, true, false, true},
        HeaderCase{"IdrHeaderOnly", k265, {0x26, 0x01}, 19, true, true, false, false},
        // RTP payload headers: aggregation packet, fragmentation unit.
        HeaderCase{"AggregationPacket", k265, {0x60, 0x01}, 48, false, false, false, false},
        HeaderCase{"FragmentationUnit", k265, {0x62, 0x01, 0x93}, 49, false, false, false, false}),
    CaseName<HeaderCase>);

TEST(FuType, IsTheTypeOfTheFragmentedUnit) {
    struct Case {
        Codec codec;
        uint8_t fu;
        int type;
    } cases[] = {
        {k264, 0x85, 5},   // start of an IDR slice
        {k264, 0x41, 1},   // end of a slice
        {k264, 0x07, 7},   // middle of an SPS
        {k264, 0xff, 31},  // every bit set
        {k265, 0x93, 19},  // start of an IDR slice (as a NAL header it would say 9)
        {k265, 0x53, 19},  // end of it
        {k265, 0x01, 1},   // middle of a trailing picture
        {k265, 0xa1, 33},  // start of an SPS
        {k265, 0xff, 63},  // every bit set
    };
    for (const Case& c : cases)
        EXPECT_EQ(h26x::FuType(c.codec, c.fu), c.type) << (c.codec == k264 ? "H.264 " : "H.265 ") << int(c.fu);
}

// The slices of one picture: the first opens it, the others do not, in
// either codec; an encoder's access unit of several slices per picture.
TEST(Header, OnlyTheFirstSliceOfAPictureOpensIt) {
    struct Unit {
        Codec codec;
        Bytes bytes;
        std::vector<bool> first;
    } units[] = {
        {k264,
         {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80,
          0, 0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 1, 0x65, 0x5a, 0x21, 0, 0, 1, 0x65, 0x3b, 0x00},
         {false, false, false, true, false, false}},
        {k265,
         {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0, 0, 0, 1, 0x42, 0x01, 0x01, 0, 0, 0, 1, 0x44, 0x01, 0xc1,
          0, 0, 0, 1, 0x26, 0x01, 0xaf, 0x06, 0, 0, 1, 0x26, 0x01, 0x26, 0x91, 0, 0, 1, 0x26, 0x01, 0x13, 0x4a},
         {false, false, false, true, false, false}},
    };
    for (const Unit& u : units) {
        std::vector<bool> first;
        h26x::ForEachNal(u.bytes.data(), u.bytes.size(), [&](const h26x::Nal& nal) {
            first.push_back(h26x::IsFirstSlice(u.codec, nal.data, nal.size));
            return true;
        });
        EXPECT_EQ(first, u.first) << (u.codec == k264 ? "H.264" : "H.265");
    }
}

}  // namespace

namespace {

TEST(EncoderFrames, KeyHeadersAreTheSpsOrVpsBehindTheStartCode) {
    const struct {
        std::vector<uint8_t> frame;
        bool key;
    } cases[] = {
        {{0, 0, 0, 1, 0x67, 0x42}, true},   // H.264 SPS
        {{0, 0, 0, 1, 0x40, 0x01}, true},   // H.265 VPS
        {{0, 0, 0, 1, 0x65, 0x88}, false},  // H.264 IDR slice alone
        {{0, 0, 0, 1, 0x41, 0x9a}, false},  // H.264 P slice
        {{0, 0, 0, 1, 0x26, 0x01}, false},  // H.265 IDR slice alone
        {{0, 0, 0, 1}, false},              // nothing behind the start code
    };
    for (const auto& c : cases)
        EXPECT_EQ(h26x::OpensWithKeyHeaders(c.frame.data(), c.frame.size()), c.key) << int(c.frame.back());
    EXPECT_FALSE(h26x::OpensWithKeyHeaders(nullptr, 9));
}

}  // namespace
