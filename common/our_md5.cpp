// MD5 as RFC 1321 defines it: constants, padding, little-endian byte order.
#include "our_md5.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Left-rotation amounts, one row for each round; the four steps of a group use them in turn.
constexpr uint32_t S11 = 7, S12 = 12, S13 = 17, S14 = 22;
constexpr uint32_t S21 = 5, S22 = 9, S23 = 14, S24 = 20;
constexpr uint32_t S31 = 4, S32 = 11, S33 = 16, S34 = 23;
constexpr uint32_t S41 = 6, S42 = 10, S43 = 15, S44 = 21;

// The first byte is 0x80 and the other 63 are zero. The longest padding our_MD5Final asks for is
// 64 bytes, so the array is always long enough.
const unsigned char kPadding[64] = {0x80};

// A bitwise choice: where x has a 1 the bit comes from y, elsewhere from z. G does the same with z
// choosing between x and y.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }
// n must lie in 1 to 31, since a shift by 32 is undefined; the rotation constants run from 4 to
// 23.
inline uint32_t Rotl(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

// One step of round 1: only a changes, and the sums wrap modulo 2^32 as the algorithm requires.
// GG, HH and II differ only in the mixing function.
inline void FF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t ac) {
    a = Rotl(a + F(b, c, d) + x + ac, s) + b;
}
inline void GG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t ac) {
    a = Rotl(a + G(b, c, d) + x + ac, s) + b;
}
inline void HH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t ac) {
    a = Rotl(a + H(b, c, d) + x + ac, s) + b;
}
inline void II(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t ac) {
    a = Rotl(a + I(b, c, d) + x + ac, s) + b;
}

// Writes words low byte first whatever the host's byte order: 0x67452301 becomes 01 23 45 67. len
// counts bytes and must be a multiple of 4.
void Encode(unsigned char* out, const uint32_t* in, size_t len) {
    for (size_t i = 0, j = 0; j < len; ++i, j += 4) {
        out[j] = static_cast<unsigned char>(in[i] & 0xff);
        out[j + 1] = static_cast<unsigned char>((in[i] >> 8) & 0xff);
        out[j + 2] = static_cast<unsigned char>((in[i] >> 16) & 0xff);
        out[j + 3] = static_cast<unsigned char>((in[i] >> 24) & 0xff);
    }
}

// The reverse of Encode, with the same rule for len. Reading byte by byte also means the input
// needs no alignment, which matters because our_MD5Update passes blocks straight from the caller's
// memory.
void Decode(uint32_t* out, const unsigned char* in, size_t len) {
    for (size_t i = 0, j = 0; j < len; ++i, j += 4) {
        out[i] = uint32_t(in[j]) | (uint32_t(in[j + 1]) << 8) | (uint32_t(in[j + 2]) << 16) |
                 (uint32_t(in[j + 3]) << 24);
    }
}

// Mixes one 64-byte block into state. The variables change places from call to call, so each step
// updates the next one in the order a, d, c, b. Order and constants are fixed by the algorithm;
// altering a single one changes every digest.
void Transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], x[16];
    Decode(x, block, 64);

    FF(a, b, c, d, x[0], S11, 0xd76aa478);
    FF(d, a, b, c, x[1], S12, 0xe8c7b756);
    FF(c, d, a, b, x[2], S13, 0x242070db);
    FF(b, c, d, a, x[3], S14, 0xc1bdceee);
    FF(a, b, c, d, x[4], S11, 0xf57c0faf);
    FF(d, a, b, c, x[5], S12, 0x4787c62a);
    FF(c, d, a, b, x[6], S13, 0xa8304613);
    FF(b, c, d, a, x[7], S14, 0xfd469501);
    FF(a, b, c, d, x[8], S11, 0x698098d8);
    FF(d, a, b, c, x[9], S12, 0x8b44f7af);
    FF(c, d, a, b, x[10], S13, 0xffff5bb1);
    FF(b, c, d, a, x[11], S14, 0x895cd7be);
    FF(a, b, c, d, x[12], S11, 0x6b901122);
    FF(d, a, b, c, x[13], S12, 0xfd987193);
    FF(c, d, a, b, x[14], S13, 0xa679438e);
    FF(b, c, d, a, x[15], S14, 0x49b40821);

    // Round 2 takes the words from x[1] in steps of 5, modulo 16: 1, 6, 11, 0 and so on.
    GG(a, b, c, d, x[1], S21, 0xf61e2562);
    GG(d, a, b, c, x[6], S22, 0xc040b340);
    GG(c, d, a, b, x[11], S23, 0x265e5a51);
    GG(b, c, d, a, x[0], S24, 0xe9b6c7aa);
    GG(a, b, c, d, x[5], S21, 0xd62f105d);
    GG(d, a, b, c, x[10], S22, 0x02441453);
    GG(c, d, a, b, x[15], S23, 0xd8a1e681);
    GG(b, c, d, a, x[4], S24, 0xe7d3fbc8);
    GG(a, b, c, d, x[9], S21, 0x21e1cde6);
    GG(d, a, b, c, x[14], S22, 0xc33707d6);
    GG(c, d, a, b, x[3], S23, 0xf4d50d87);
    GG(b, c, d, a, x[8], S24, 0x455a14ed);
    GG(a, b, c, d, x[13], S21, 0xa9e3e905);
    GG(d, a, b, c, x[2], S22, 0xfcefa3f8);
    GG(c, d, a, b, x[7], S23, 0x676f02d9);
    GG(b, c, d, a, x[12], S24, 0x8d2a4c8a);

    // Round 3 starts at x[5] and goes in steps of 3.
    HH(a, b, c, d, x[5], S31, 0xfffa3942);
    HH(d, a, b, c, x[8], S32, 0x8771f681);
    HH(c, d, a, b, x[11], S33, 0x6d9d6122);
    HH(b, c, d, a, x[14], S34, 0xfde5380c);
    HH(a, b, c, d, x[1], S31, 0xa4beea44);
    HH(d, a, b, c, x[4], S32, 0x4bdecfa9);
    HH(c, d, a, b, x[7], S33, 0xf6bb4b60);
    HH(b, c, d, a, x[10], S34, 0xbebfbc70);
    HH(a, b, c, d, x[13], S31, 0x289b7ec6);
    HH(d, a, b, c, x[0], S32, 0xeaa127fa);
    HH(c, d, a, b, x[3], S33, 0xd4ef3085);
    HH(b, c, d, a, x[6], S34, 0x04881d05);
    HH(a, b, c, d, x[9], S31, 0xd9d4d039);
    HH(d, a, b, c, x[12], S32, 0xe6db99e5);
    HH(c, d, a, b, x[15], S33, 0x1fa27cf8);
    HH(b, c, d, a, x[2], S34, 0xc4ac5665);

    // Round 4 starts at x[0] and goes in steps of 7.
    II(a, b, c, d, x[0], S41, 0xf4292244);
    II(d, a, b, c, x[7], S42, 0x432aff97);
    II(c, d, a, b, x[14], S43, 0xab9423a7);
    II(b, c, d, a, x[5], S44, 0xfc93a039);
    II(a, b, c, d, x[12], S41, 0x655b59c3);
    II(d, a, b, c, x[3], S42, 0x8f0ccc92);
    II(c, d, a, b, x[10], S43, 0xffeff47d);
    II(b, c, d, a, x[1], S44, 0x85845dd1);
    II(a, b, c, d, x[8], S41, 0x6fa87e4f);
    II(d, a, b, c, x[15], S42, 0xfe2ce6e0);
    II(c, d, a, b, x[6], S43, 0xa3014314);
    II(b, c, d, a, x[13], S44, 0x4e0811a1);
    II(a, b, c, d, x[4], S41, 0xf7537e82);
    II(d, a, b, c, x[11], S42, 0xbd3af235);
    II(c, d, a, b, x[2], S43, 0x2ad7d2bb);
    II(b, c, d, a, x[9], S44, 0xeb86d391);

    // The result is added to the old state, not stored over it, which chains each block to those
    // before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    std::memset(x, 0, sizeof x);
}

}  // namespace

extern "C" {

// Must run before the first our_MD5Update, and again before a context is reused, because
// our_MD5Final leaves it all zero. The buffer needs no clearing: the zero count marks it as empty.
void our_MD5Init(MD5Context_S* context) {
    context->count[0] = context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

// Can be called any number of times with pieces of any size. With 60 bytes waiting and 100 coming
// in, 4 complete the buffered block, 64 are transformed in place and the last 32 wait in the
// buffer.
void our_MD5Update(MD5Context_S* context, const void* input, size_t inputLen) {
    const unsigned char* in = static_cast<const unsigned char*>(input);
    // Bytes already waiting in the buffer, 0 to 63: the bit count divided by 8, modulo 64. It must
    // be taken before the count is advanced.
    size_t index = (context->count[0] >> 3) & 0x3f;

    // Bit count modulo 2^64: add len * 8 with the carry into the high word.
    const uint64_t bits = (uint64_t(context->count[1]) << 32 | context->count[0]) +
                          (uint64_t(inputLen) << 3);
    context->count[0] = static_cast<uint32_t>(bits);
    context->count[1] = static_cast<uint32_t>(bits >> 32);

    const size_t partLen = 64 - index;
    size_t i = 0;
    if (inputLen >= partLen) {
        std::memcpy(&context->buffer[index], in, partLen);
        Transform(context->state, context->buffer);
        for (i = partLen; i + 63 < inputLen; i += 64) Transform(context->state, &in[i]);
        index = 0;
    }
    // Keeps the tail for the next call. The test also avoids a memcpy from a null pointer when the
    // input is empty.
    if (inputLen > i) std::memcpy(&context->buffer[index], &in[i], inputLen - i);
}

void our_MD5Final(unsigned char digest[16], MD5Context_S* context) {
    unsigned char bits[8];
    // The length is saved before padding, since the our_MD5Update calls below advance the count.
    Encode(bits, context->count, 8);
    const size_t index = (context->count[0] >> 3) & 0x3f;
    // Pads to 56 bytes modulo 64, leaving 8 for the length, and always by at least one byte. An
    // index of 55 gives 1; an index of 56 gives 64, which spills into another block.
    const size_t padLen = (index < 56) ? (56 - index) : (120 - index);
    our_MD5Update(context, kPadding, padLen);
    our_MD5Update(context, bits, 8);
    Encode(digest, context->state, 16);
    std::memset(context, 0, sizeof *context);
}

char* our_MD5End(MD5Context_S* context, char* buf) {
    static const char hex[] = "0123456789abcdef";
    // Allocating before our_MD5Final lets a failed malloc return with the context still usable.
    if (buf == nullptr) {
        buf = static_cast<char*>(std::malloc(OUR_MD5_HEX_LEN));
        if (buf == nullptr) return nullptr;
    }
    unsigned char digest[16];
    our_MD5Final(digest, context);
    for (int i = 0; i < 16; ++i) {
        buf[i * 2] = hex[digest[i] >> 4];
        buf[i * 2 + 1] = hex[digest[i] & 0x0f];
    }
    buf[32] = '\0';
    return buf;
}

char* our_MD5File(const char* filename, char* buf) {
    FILE* f = std::fopen(filename, "r");
    if (f == nullptr) return nullptr;
    MD5Context_S ctx;
    our_MD5Init(&ctx);
    unsigned char buffer[4096];
    size_t n;
    // A read error ends the reading like the end of the file.
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) our_MD5Update(&ctx, buffer, n);
    // Closed before finishing, so a failed allocation in our_MD5End leaks no file handle. An empty
    // file gives the digest of zero bytes.
    std::fclose(f);
    return our_MD5End(&ctx, buf);
}

// With len 0 the data pointer is never read. A null buf makes our_MD5End allocate the text, which
// the caller then frees.
char* our_MD5Data(const void* data, size_t len, char* buf) {
    MD5Context_S ctx;
    our_MD5Init(&ctx);
    our_MD5Update(&ctx, data, len);
    return our_MD5End(&ctx, buf);
}

}  // extern "C"
