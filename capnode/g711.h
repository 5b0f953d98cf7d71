// G.711 A-law (ITU-T G.711) for capnode's audio stream: the linear-to-A-law
// table (16384 entries, indexed by (sample + 32768) / 4) and the A-law-to-
// linear table, filled once at start, and the encoder over them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace capnode {

// Fills both tables; runs before the first encode (once is enough).
void g711_init();
// Writes len / 2 A-law bytes, one per 16-bit sample; nothing for len < 2.
void g711_encode(const int16_t* samples, size_t len, uint8_t* out);
// The linear value of one A-law byte (from the table).
int16_t g711_alaw2linear(uint8_t a);

}  // namespace capnode
