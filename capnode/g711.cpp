/*
 * Converts between 16-bit samples and A-law bytes by table lookup. g711_init computes both tables
 * once and the other two calls just read them, so it has to run first; until then the tables hold
 * zeros. Four neighbouring samples share one encoder entry, which loses nothing because the
 * conversion drops the low three bits.
 */
#include "g711.h"

#include <mutex>

namespace capnode {

namespace {

uint8_t l_linear2alaw[16384];
int16_t l_alaw2linear[256];

// One 16-bit sample to A-law: 13 significant bits, eight segments, even
// bits inverted.
uint8_t Linear2Alaw(int pcm) {
    static const int kSegEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    pcm >>= 3;
    int mask;
    if (pcm >= 0) {
        mask = 0xD5;
    } else {
        mask = 0x55;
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

// Half a step is added to land mid-interval: sample 1000 encodes to 0xFA, which decodes to (240 +
// 264) << 1 = 1008.
int16_t Alaw2Linear(uint8_t a) {
    a ^= 0x55;
    int t = (a & 0x0F) << 4;
    const int seg = (a & 0x70) >> 4;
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
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

std::once_flag l_once;

}  // namespace

void g711_init() {
    std::call_once(l_once, [] {
        for (int i = 0; i < 16384; ++i)
            l_linear2alaw[i] = Linear2Alaw(i * 4 - 32768);
        for (int i = 0; i < 256; ++i)
            l_alaw2linear[i] = Alaw2Linear(static_cast<uint8_t>(i));
    });
}

void g711_encode(const int16_t* samples, size_t len, uint8_t* out) {
    for (size_t i = 0; i < len / 2; ++i)
        out[i] = l_linear2alaw[(static_cast<int>(samples[i]) + 32768) / 4];
}

int16_t g711_alaw2linear(uint8_t a) {
    return l_alaw2linear[a];
}

}  // namespace capnode
