// MD5: the RFC 1321 suite through every entry point, feeding in pieces
// across block borders, the hex forms' buffers and the file digest against
// md5sum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "our_md5.h"
#include "sandbox_env.h"

namespace {

struct Vector {
    const char* input;
    const char* digest;
};

// The lengths matter: 62 bytes leave no room in a 64-byte block for the 0x80 byte and the 8-byte
// length, so padding spills into a second block, and 80 bytes fill one block and start another.
const Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Vector; a
// failing case then shows its input text.
void PrintTo(const Vector& v, std::ostream* os) { *os << '"' << v.input << '"'; }

class Md5Rfc1321 : public testing::TestWithParam<Vector> {};

TEST_P(Md5Rfc1321, DataGivesTheDigest) {
    const Vector& v = GetParam();
    char buf[OUR_MD5_HEX_LEN];
    // Both sides are pointers: the call has to return the caller's own buffer, not a new one.
    EXPECT_EQ(our_MD5Data(v.input, std::strlen(v.input), buf), buf);
    EXPECT_STREQ(buf, v.digest);
}

TEST_P(Md5Rfc1321, ByteByByteUpdatesGiveTheSameDigest) {
    const Vector& v = GetParam();
    MD5Context_S ctx;
    our_MD5Init(&ctx);
    // For the empty vector the loop body does not run, so our_MD5End follows our_MD5Init directly
    // and must still give the digest of no data.
    for (size_t i = 0; v.input[i] != '\0'; ++i) our_MD5Update(&ctx, &v.input[i], 1);
    char* text = our_MD5End(&ctx, nullptr);  // malloc'ed by the library
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, v.digest);
    std::free(text);
}

INSTANTIATE_TEST_SUITE_P(Suite, Md5Rfc1321, testing::ValuesIn(kRfc1321),
                         [](const testing::TestParamInfo<Vector>& info) {
                             // gtest allows only letters, digits and underscores in these names,
                             // so the index is used, not an input such as "message digest".
                             return "Vector" + std::to_string(info.index);
                         });

TEST(Md5, FinalGivesTheRawDigestAndClearsTheContext) {
    MD5Context_S ctx;
    our_MD5Init(&ctx);
    our_MD5Update(&ctx, "abc", 3);
    unsigned char digest[16];
    our_MD5Final(digest, &ctx);
    const unsigned char expected[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                        0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(std::memcmp(digest, expected, 16), 0);
    const MD5Context_S zero{};
    // The whole object is compared, so any message state left behind in the context fails here.
    EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

TEST(Md5, EndWritesExactly33BytesIntoTheCallersBuffer) {
    char buf[40];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(our_MD5Data("abc", 3, buf), buf);
    // The explicit length 33 takes in the terminating NUL at index 32, which a plain string
    // comparison would not check.
    EXPECT_EQ(std::string(buf, 33), std::string("900150983cd24fb0d6963f7d28e17f72", 33));
    for (size_t i = 33; i < sizeof buf; ++i) EXPECT_EQ(buf[i], '#') << i;
}

// Pieces that straddle the 64-byte block border in every way give the
// digest of the whole, and the bit count runs on across many blocks.
TEST(Md5, PiecesAcrossBlockBordersMatchTheWhole) {
    std::string data(1000, '\0');
    // 7 is odd, so any 256 neighbouring bytes all differ, and a lost or swapped piece changes the
    // data being hashed.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    char whole[OUR_MD5_HEX_LEN];
    our_MD5Data(data.data(), data.size(), whole);
    // With 55, the second update completes the first block with 9 bytes and keeps 46 for later; 64
    // lands on each border, and 200 spans three blocks and leaves 8 bytes.
    for (size_t piece : {size_t(1), size_t(55), size_t(56), size_t(63), size_t(64), size_t(65), size_t(200)}) {
        MD5Context_S ctx;
        our_MD5Init(&ctx);
        for (size_t off = 0; off < data.size(); off += piece) {
            // The last piece may be short: 1000 is 15 * 64 + 40, so with 64 the final update takes
            // 40 bytes and does not read past the end.
            our_MD5Update(&ctx, data.data() + off, std::min(piece, data.size() - off));
        }
        char text[OUR_MD5_HEX_LEN];
        our_MD5End(&ctx, text);
        EXPECT_STREQ(text, whole) << piece;
    }
}

std::string Md5sum(const std::string& path) {
    // The path goes into the shell unquoted, so it must hold no spaces or shell characters. The
    // cut keeps the digest in front of the file name.
    return nodetest::ShellOutput("md5sum " + path + " | cut -d' ' -f1 | tr -d '\\n'");
}

TEST(Md5File, MatchesMd5sum) {
    struct Case {
        const char* name;
        size_t size;
    } cases[] = {{"/tmp/md5_empty", 0}, {"/tmp/md5_small", 100}, {"/tmp/md5_4096", 4096},
                 {"/tmp/md5_big", 3 * 4096 + 17}};
    for (const Case& c : cases) {
        std::ofstream out(c.name, std::ios::binary);
        // The shifted term keeps the pattern from repeating every 256 bytes: byte 0 is 0, byte 256
        // is 8.
        for (size_t i = 0; i < c.size; ++i) out.put(static_cast<char>((i * 131) ^ (i >> 5)));
        // Closing flushes the stream; without it the digest could be taken of a file still missing
        // its buffered tail.
        out.close();
        char buf[OUR_MD5_HEX_LEN];
        ASSERT_EQ(our_MD5File(c.name, buf), buf) << c.name;
        EXPECT_EQ(std::string(buf), Md5sum(c.name)) << c.name;
    }
    char buf[OUR_MD5_HEX_LEN];
    // The empty file left by the loop is checked against a fixed digest too, independent of the
    // md5sum tool.
    our_MD5File("/tmp/md5_empty", buf);
    EXPECT_STREQ(buf, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5File, MissingFileGivesNull) {
    char buf[OUR_MD5_HEX_LEN];
    EXPECT_EQ(our_MD5File("/tmp/no-such-file", buf), nullptr);
    EXPECT_EQ(our_MD5File("/tmp/no-such-file", nullptr), nullptr);
}

}  // namespace
