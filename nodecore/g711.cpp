// G.711 A-law expansion: the even bits are inverted (0x55), bits 4 to 6 give
// the segment, bits 0 to 3 the step inside it, bit 7 the sign (set: positive).
// Compression: 13 significant bits, eight segments, even bits inverted.
#include "g711.h"

#include <mutex>

namespace {

uint8_t g_linear2alaw[16384];
int16_t g_alaw2linear[256];
std::once_flag g_once;

// 1000 becomes 125 after the shift, which falls in segment 2 with step 15; 0x2F ^ 0xD5 gives 0xFA,
// which alaw2linear_user expands to 1008.
uint8_t Linear2Alaw(int pcm) {
    static const int kSegEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    pcm >>= 3;
    int mask;
    if (pcm >= 0) {
        mask = 0xD5;
    } else {
        mask = 0x55;
        // Folds -1 to 0 and -4096 to 4095, so the lowest 16-bit sample still lands in the last
        // segment.
        pcm = -pcm - 1;
    }
    int seg = 0;
    while (seg < 8 && pcm > kSegEnd[seg])
        ++seg;
    if (seg >= 8)
        return static_cast<uint8_t>(0x7F ^ mask);
    int aval = seg << 4;
    aval |= seg < 2 ? (pcm >> 1) & 0x0F : (pcm >> seg) & 0x0F;
    return static_cast<uint8_t>(aval ^ mask);
}

}  // namespace

int16_t alaw2linear_user(uint8_t a_val) {
    a_val ^= 0x55;
    int t = (a_val & 0x0F) << 4;
    const int seg = (a_val & 0x70) >> 4;
    switch (seg) {
    case 0:
        t += 8;
        break;
    case 1:
        t += 0x108;
        break;
    default:
        t += 0x108;
        t <<= seg - 1;
        break;
    }
    return static_cast<int16_t>((a_val & 0x80) ? t : -t);
}

void g711_init() {
    std::call_once(g_once, [] {
        // Four neighbouring samples share an entry without loss, since Linear2Alaw drops the low
        // three bits anyway.
        for (int i = 0; i < 16384; ++i)
            g_linear2alaw[i] = Linear2Alaw(i * 4 - 32768);
        for (int i = 0; i < 256; ++i)
            g_alaw2linear[i] = alaw2linear_user(static_cast<uint8_t>(i));
    });
}

void g711_encode(const int16_t* samples, size_t len, uint8_t* out) {
    // -32768 reads entry 0 and 32767 reads entry 16383, so no sample leaves the table.
    for (size_t i = 0; i < len / 2; ++i)
        out[i] = g_linear2alaw[(static_cast<int>(samples[i]) + 32768) / 4];
}

void g711_decode(const uint8_t* in, int n, int16_t* out) {
    if (n < 1 || !in || !out)
        return;
    g711_init();
    for (int k = 0; k < n; ++k)
        out[k] = g_alaw2linear[in[k]];
}

// Reads the table without building it, so g711_init or a g711_decode with valid arguments must
// have run before.
int16_t g711_alaw2linear(uint8_t a) {
    return g_alaw2linear[a];
}
