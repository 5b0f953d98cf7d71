// Base64: the decoder's stopping rules and optional padding, the encoder's
// RFC 4648 vectors, and that the two are inverse over every byte value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Base64.h"

namespace {

template <class Case>
std::string CaseName(const testing::TestParamInfo<Case>& info) {
    // Serves both case structs through their name field, which must be unique within its suite and
    // hold only letters, digits and underscores.
    return info.param.name;
}

struct DecodeCase {
    const char* name;
    std::string text;
    std::string bytes;
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Base64Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, GivesTheBytes) {
    EXPECT_EQ(base64_decode(GetParam().text), GetParam().bytes) << GetParam().text;
}

// Each character carries 6 bits and only whole bytes come out: "TWE" has 18 bits and gives two
// bytes, while the single "T" left over in "TWFuTWFuT" gives none. "TW!Fu" stops after 12 bits,
// hence one byte. The NUL case passes its length of 3, since the literal alone would end at the
// first NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Decode,
    testing::Values(DecodeCase{"Man", "TWFu", "Man"}, DecodeCase{"PadOne", "TWE=", "Ma"},
                    DecodeCase{"Three", "TWE", "Ma"}, DecodeCase{"PadTwo", "TQ==", "M"},
                    DecodeCase{"Two", "TQ", "M"}, DecodeCase{"Empty", "", ""},
                    DecodeCase{"One", "T", ""}, DecodeCase{"TailOfOne", "TWFuTWFuT", "ManMan"},
                    // A line break, a blank, '=' or a stranger ends the body.
                    DecodeCase{"LineBreakEnds", "TWFu\nTWFu", "Man"},
                    DecodeCase{"BlankEnds", "TWFu TWFu", "Man"},
                    DecodeCase{"PadEnds", "TQ==TWFu", "M"},
                    DecodeCase{"StrangerEnds", "TW!Fu", "M"},
                    DecodeCase{"Foobar", "Zm9vYmFy", "foobar"},
                    DecodeCase{"PlusSlash", "+/+/", "\xfb\xff\xbf"},
                    // NULs and high bytes survive.
                    DecodeCase{"NulAndHigh", "AAD/", std::string("\0\0\xff", 3)}),
    CaseName<DecodeCase>);

struct EncodeCase {
    const char* name;
    std::string bytes;
    std::string text;
};
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class Base64Encode : public testing::TestWithParam<EncodeCase> {};

TEST_P(Base64Encode, GivesTheRfc4648Text) {
    const std::string& b = GetParam().bytes;
    EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char*>(b.data()), b.size()),
              GetParam().text);
}

// One byte over a group of three gives two '=' and two bytes over give one, as "Zg==" and "Zm8="
// show.
INSTANTIATE_TEST_SUITE_P(
    Rfc4648, Base64Encode,
    testing::Values(EncodeCase{"Empty", "", ""}, EncodeCase{"F", "f", "Zg=="},
                    EncodeCase{"Fo", "fo", "Zm8="}, EncodeCase{"Foo", "foo", "Zm9v"},
                    EncodeCase{"Foob", "foob", "Zm9vYg=="}, EncodeCase{"Fooba", "fooba", "Zm9vYmE="},
                    EncodeCase{"Foobar", "foobar", "Zm9vYmFy"},
                    EncodeCase{"Credentials", "user:pass", "dXNlcjpwYXNz"},
                    EncodeCase{"PlusSlash", "\xfb\xff\xbf", "+/+/"}),
    CaseName<EncodeCase>);

TEST(Base64, RoundTripsEveryByteValueAtEveryTailLength) {
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
    // Divided by three, these lengths leave 2, 0 and 1 bytes, so each form of padding occurs; the
    // last one covers all 256 values.
    for (size_t len : {size_t(254), size_t(255), size_t(256)}) {
        const std::string text = base64_encode(all.data(), len);
        // Padding fills the last group of four: 256 bytes need 86 groups, or 344 characters.
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(base64_decode(text), std::string(all.begin(), all.begin() + len)) << len;
    }
}

}  // namespace
