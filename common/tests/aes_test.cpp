// The block cipher: FIPS-197 appendix C for the three key sizes in both
// directions, libmcrypt's Rijndael as the reference for every key and block
// size in ECB, CBC and full-block CFB, the padding rule, the length and key
// refusals, chains continued across calls, and the settings' use (Base64
// text, 32-byte key, ECB, text up to the first NUL).
#include <gtest/gtest.h>
#include <mcrypt.h>

#include <cstring>
#include <string>
#include <vector>

#include "AES.h"
#include "Base64.h"
#include "test_util.h"

namespace {

using commontest::CaptureStdout;

// Turns each pair of hex digits into one byte: "69c4" gives 0x69 0xc4. An odd last digit is
// dropped, and std::stoi throws on a pair such as "zz".
std::string Hex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Gives n bytes rising by one from start: Counting(4, 7) is 7, 8, 9, 10. Neighbouring bytes
// differ, so a swapped or shifted byte shows up in a comparison.
std::string Counting(size_t n, int start = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(start + static_cast<int>(i));
    return s;
}

// name becomes the end of the test's name, key_len is in bytes, and cipher is the hex text of one
// 16-byte block.
struct Fips {
    const char* name;
    int key_len;
    const char* cipher;
};

// gtest finds this overload through the argument's type and prints the name instead of the raw
// bytes of the struct.
void PrintTo(const Fips& f, std::ostream* os) { *os << f.name; }

class AesFips197 : public testing::TestWithParam<Fips> {};

TEST_P(AesFips197, EncryptsAndDecryptsTheExample) {
    const Fips& f = GetParam();
    // Counting from 0 yields 00 01 02 and so on, which is the key of the standard's examples at
    // each of the three lengths.
    const std::string key = Counting(static_cast<size_t>(f.key_len));
    const std::string plain = Hex("00112233445566778899aabbccddeeff");
    const std::string cipher = Hex(f.cipher);
    AES aes;
    aes.MakeKey(key.data(), nullptr, f.key_len, 16);
    // Stops the test here when no key was made, because the block calls would then leave out
    // unset.
    ASSERT_TRUE(aes.KeyMade());
    char out[16];
    aes.EncryptBlock(plain.data(), out);
    EXPECT_EQ(std::string(out, 16), cipher);
    aes.DecryptBlock(cipher.data(), out);
    EXPECT_EQ(std::string(out, 16), plain);
    // Through Decrypt: the last byte 0xff is no padding, nothing is removed.
    std::memset(out, 0, sizeof out);
    aes.Decrypt(cipher.data(), out, 16, AES::ECB);
    EXPECT_EQ(std::string(out, 16), plain);
}

INSTANTIATE_TEST_SUITE_P(AppendixC, AesFips197,
                         testing::Values(Fips{"Aes128", 16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
                                         Fips{"Aes192", 24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
                                         Fips{"Aes256", 32, "8ea2b7ca516745bfeafc49904b496089"}),
                         [](const testing::TestParamInfo<Fips>& info) { return std::string(info.param.name); });

// libmcrypt's Rijndael as the reference: rijndael-128/192/256 name the block.
std::string McryptEncrypt(int block, const std::string& key, const std::string& iv, const char* mode,
                          std::string data) {
    // A 24-byte block gives "rijndael-192"; the key length goes in separately at
    // mcrypt_generic_init.
    std::string algo = "rijndael-" + std::to_string(block * 8);
    MCRYPT td = mcrypt_module_open(&algo[0], nullptr, const_cast<char*>(mode), nullptr);
    // Failures come back as text. At 13 characters it is shorter than the smallest data of 48
    // bytes, so the caller's size check fails and prints it.
    if (td == MCRYPT_FAILED) return "<open failed>";
    std::string k = key, v = iv;
    if (mcrypt_generic_init(td, &k[0], static_cast<int>(k.size()), &v[0]) < 0) {
        mcrypt_module_close(td);
        return "<init failed>";
    }
    // Encrypts in place; data was taken by value, so the caller's plain text stays as it was.
    mcrypt_generic(td, &data[0], static_cast<int>(data.size()));
    mcrypt_generic_deinit(td);
    mcrypt_module_close(td);
    return data;
}

struct Combo {
    int key_len;
    int block;
    int mode;
};

void PrintTo(const Combo& c, std::ostream* os) { *os << c.key_len << "/" << c.block << "/" << c.mode; }

class AesAgainstMcrypt : public testing::TestWithParam<Combo> {};

TEST_P(AesAgainstMcrypt, SameBytesBothWays) {
    const Combo& c = GetParam();
    // In libmcrypt "ncfb" is CFB over whole blocks, while its "cfb" works in steps of 8 bits and
    // would give other bytes.
    const char* mcrypt_mode = c.mode == AES::ECB ? "ecb" : c.mode == AES::CBC ? "cbc" : "ncfb";
    // Key, IV and text start at different values, so mixing up two of them changes the result.
    const std::string key = Counting(static_cast<size_t>(c.key_len), 0x40);
    const std::string iv = Counting(static_cast<size_t>(c.block), 0x90);
    // Three blocks, so that in CBC and CFB the later ones depend on the cipher text before them.
    std::string plain = Counting(static_cast<size_t>(c.block) * 3, 7);
    plain.back() = '\x7f';  // not a padding byte
    const std::string expected = McryptEncrypt(c.block, key, iv, mcrypt_mode, plain);
    ASSERT_EQ(expected.size(), plain.size()) << expected;

    AES enc;
    enc.MakeKey(key.data(), c.mode == AES::ECB ? nullptr : iv.data(), c.key_len, c.block);
    std::string cipher(plain.size(), '\0');
    enc.Encrypt(plain.data(), &cipher[0], plain.size(), c.mode);
    EXPECT_EQ(cipher, expected);

    // A second object with a fresh key and IV is needed, because encrypting has moved the chain of
    // enc on.
    AES dec;
    dec.MakeKey(key.data(), c.mode == AES::ECB ? nullptr : iv.data(), c.key_len, c.block);
    std::string back(plain.size(), '\0');
    // Works on the reference bytes and not on cipher, so decryption is judged by itself even when
    // encryption is wrong.
    dec.Decrypt(expected.data(), &back[0], expected.size(), c.mode);
    EXPECT_EQ(back, plain);
}

// Three modes, three key lengths and three block sizes make 27 combinations.
std::vector<Combo> AllCombos() {
    std::vector<Combo> all;
    for (int mode : {AES::ECB, AES::CBC, AES::CFB})
        for (int key : {16, 24, 32})
            for (int block : {16, 24, 32}) all.push_back({key, block, mode});
    return all;
}

std::string ComboName(const testing::TestParamInfo<Combo>& info) {
    // The table is indexed by the mode's value, so it relies on ECB, CBC and CFB being 0, 1 and 2.
    // Names are built without "/" or "-", since gtest takes only letters, digits and underscores
    // here.
    static const char* const modes[] = {"Ecb", "Cbc", "Cfb"};
    return std::string(modes[info.param.mode]) + "Key" + std::to_string(info.param.key_len) + "Block" +
           std::to_string(info.param.block);
}

INSTANTIATE_TEST_SUITE_P(AllSizes, AesAgainstMcrypt, testing::ValuesIn(AllCombos()), ComboName);

// The sizes of plain must be whole 16-byte blocks, as the test encrypts it without adding
// anything. failure_line says whether Decrypt is to print its message.
struct PaddingCase {
    const char* name;
    std::string plain;     // what the decryption yields before the padding rule
    std::string expected;  // what Decrypt gives
    bool failure_line;
};

void PrintTo(const PaddingCase& c, std::ostream* os) { *os << c.name; }

class AesPadding : public testing::TestWithParam<PaddingCase> {};

// The padding under test is part of the text given to Encrypt, so Decrypt meets exactly those last
// bytes and must judge them.
TEST_P(AesPadding, IsRemovedOrRefused) {
    const PaddingCase& c = GetParam();
    const std::string key(32, 'k');
    AES aes;
    aes.MakeKey(key.data(), nullptr, 32, 16);
    std::string cipher(c.plain.size(), '\0');
    aes.Encrypt(c.plain.data(), &cipher[0], cipher.size(), AES::ECB);
    // The '?' fill makes a byte that Decrypt leaves unwritten differ from the expected text.
    std::string out(c.plain.size(), '?');
    const std::string printed = CaptureStdout([&] { aes.Decrypt(cipher.data(), &out[0], out.size(), AES::ECB); });
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(printed, c.failure_line ? "remove padding failed!\n" : "");
}

// Joins std::string values, so a run of NULs has to be passed as std::string(n, '\0'): a plain
// literal would end at its first NUL.
std::string Tail(const std::string& head, const std::string& tail) { return head + tail; }

// The last byte tells how many bytes to blank. 0x16 (22) at the end of 32 bytes reaches back into
// the first block and is accepted; 0x14 (20) and 0x17 (23) exceed the 16 bytes of their data and
// are kept as text. The tail 03 02 03 claims three bytes of value 3 but the middle one differs, so
// the whole output is zeroed and the message printed.
INSTANTIATE_TEST_SUITE_P(
    Rule, AesPadding,
    testing::Values(
        PaddingCase{"FourOfFour", Tail("hello world!", "\x04\x04\x04\x04"),
                    Tail("hello world!", std::string(4, '\0')), false},
        PaddingCase{"WholeBlockOfSixteen", Tail(std::string(16, 'a'), std::string(16, '\x10')),
                    Tail(std::string(16, 'a'), std::string(16, '\0')), false},
        PaddingCase{"TwentyTwoAcrossBlocks", Tail("0123456789", std::string(22, '\x16')),
                    Tail("0123456789", std::string(22, '\0')), false},
        PaddingCase{"InvalidIsZeroedWhole", Tail("hello world!!", "\x03\x02\x03"), std::string(16, '\0'), true},
        PaddingCase{"ZeroIsNoPadding", Tail("hello world!!!!", std::string(1, '\0')),
                    Tail("hello world!!!!", std::string(1, '\0')), false},
        PaddingCase{"TwentyThreeIsNoPadding", Tail("hello world!!!!", "\x17"), Tail("hello world!!!!", "\x17"), false},
        PaddingCase{"LongerThanTheData", Tail("hello world!!!!", "\x14"), Tail("hello world!!!!", "\x14"), false}),
    [](const testing::TestParamInfo<PaddingCase>& info) { return std::string(info.param.name); });

TEST(Aes, WrongLengthsDoNothing) {
    const std::string key(32, 'k');
    char in[32] = {1, 2, 3};
    char out[32];
    // A refused call must leave this fill untouched, which the comparisons with '#' check.
    std::memset(out, '#', sizeof out);

    AES nokey;
    nokey.MakeKey(key.data(), nullptr, 20, 16);  // key length 20: no key
    EXPECT_FALSE(nokey.KeyMade());
    // A missing key and a block size of 20 are refused like the key length above, so the object
    // still has no key for the calls that follow.
    nokey.MakeKey(nullptr, nullptr, 16, 16);
    nokey.MakeKey(key.data(), nullptr, 16, 20);
    EXPECT_FALSE(nokey.KeyMade());
    nokey.Decrypt(in, out, 16, AES::ECB);
    nokey.EncryptBlock(in, out);
    nokey.DecryptBlock(in, out);
    nokey.Xor(out, in);
    EXPECT_EQ(std::string(out, 32), std::string(32, '#'));

    AES aes;
    aes.MakeKey(key.data(), nullptr, 32, 16);
    aes.Decrypt(in, out, 20, AES::ECB);  // not a multiple of the block
    aes.Decrypt(in, out, 0, AES::ECB);
    EXPECT_EQ(std::string(out, 32), std::string(32, '#'));
    // A later invalid key leaves the made key in place.
    aes.MakeKey(key.data(), nullptr, 17, 16);
    EXPECT_TRUE(aes.KeyMade());
    EXPECT_EQ(aes.BlockSize(), 16);
}

// CBC and CFB carry their chain from one call to the next, also when the
// output overwrites the input.
TEST(Aes, ChainsContinueAcrossCallsAndInPlace) {
    const std::string key = Counting(16, 1), iv = Counting(16, 100);
    // Counting from 33 puts 48 at the end of the first block, too large for a padding count, so
    // the calls below that decrypt 16 bytes strip nothing. The last byte of all is set to 0x7f for
    // the same reason.
    std::string plain = Counting(48, 33);
    plain.back() = '\x7f';
    for (int mode : {AES::CBC, AES::CFB}) {
        AES enc;
        enc.MakeKey(key.data(), iv.data(), 16, 16);
        std::string cipher(48, '\0');
        enc.Encrypt(plain.data(), &cipher[0], 48, mode);

        AES whole, split;
        whole.MakeKey(key.data(), iv.data(), 16, 16);
        split.MakeKey(key.data(), iv.data(), 16, 16);
        std::string a(48, '\0');
        whole.Decrypt(cipher.data(), &a[0], 48, mode);
        // Working in place is the hard case: the next block needs this block's cipher text, which
        // the output has by then overwritten, so the cipher must keep its own copy.
        std::string b = cipher;  // decrypted in place, in two calls
        split.Decrypt(&b[0], &b[0], 16, mode);
        // Starts from the chain the first call left behind, namely the first cipher block;
        // starting from the IV again would spoil the block at offset 16.
        split.Decrypt(&b[16], &b[16], 32, mode);
        EXPECT_EQ(a, plain) << mode;
        EXPECT_EQ(b, plain) << mode;

        // A new MakeKey starts the chain again.
        whole.MakeKey(key.data(), iv.data(), 16, 16);
        std::string c(16, '\0');
        whole.Decrypt(cipher.data(), &c[0], 16, mode);
        EXPECT_EQ(c, plain.substr(0, 16)) << mode;
    }
}

// The settings' way: Base64 text, 32-byte key, no chain, ECB, the text up
// to the first NUL.
TEST(Aes, StoredSecretRoundTrip) {
    const std::string key = "0123456789abcdef0123456789ABCDEF";
    std::string padded = "s3cret-pass";
    // The text has 11 characters, so five bytes of value 5 fill the 16-byte block.
    padded.append(16 - padded.size(), static_cast<char>(16 - padded.size()));
    AES enc;
    enc.MakeKey(key.data(), nullptr, 32, 16);
    std::string cipher(16, '\0');
    enc.Encrypt(padded.data(), &cipher[0], 16, AES::ECB);
    const std::string stored = base64_encode(reinterpret_cast<const unsigned char*>(cipher.data()), 16);

    const std::string bytes = base64_decode(stored);
    AES dec;
    dec.MakeKey(key.data(), nullptr, 32, 16);
    // The extra byte keeps a NUL after the text even when the last block holds no padding to
    // blank.
    std::vector<char> out(bytes.size() + 1, '\0');
    dec.Decrypt(bytes.data(), out.data(), bytes.size(), AES::ECB);
    // Decrypt turns the five padding bytes into NULs, so the C string ends right after the text.
    EXPECT_STREQ(out.data(), "s3cret-pass");
}

TEST(Aes, XorCoversOneBlock) {
    const std::string key(16, 'k');
    AES aes;
    // Key length 16, block 24 and buffers of 32 all differ, which shows that Xor takes its length
    // from the block size.
    aes.MakeKey(key.data(), nullptr, 16, 24);
    std::string buf(32, '\x0f');
    const std::string other(32, '\xf0');
    aes.Xor(&buf[0], other.data());
    // 0x0f ^ 0xf0 is 0xff in the first 24 bytes; the last 8 keep their old value.
    EXPECT_EQ(buf, std::string(24, '\xff') + std::string(8, '\x0f'));
}

}  // namespace
