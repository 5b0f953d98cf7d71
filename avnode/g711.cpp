// G.711 A-law expansion: the even bits are inverted (0x55), bits 4 to 6 give
// the segment, bits 0 to 3 the step inside it, bit 7 the sign (set: positive).
#include "g711.h"

#include <pthread.h>

namespace {

int16_t g_alaw_table[256];
pthread_once_t g_once = PTHREAD_ONCE_INIT;

void Build() {
    for (int k = 0; k < 256; ++k)
        g_alaw_table[k] = alaw2linear_user(static_cast<uint8_t>(k));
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
    pthread_once(&g_once, Build);
}

void g711_decode(const uint8_t* in, int n, int16_t* out) {
    if (n < 1 || !in || !out)
        return;
    g711_init();
    for (int k = 0; k < n; ++k)
        out[k] = g_alaw_table[in[k]];
}
