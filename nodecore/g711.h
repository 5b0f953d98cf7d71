// ITU-T G.711 A-law of both node programs: capnode encodes its audio stream
// (the linear-to-A-law table, 16384 entries indexed by (sample + 32768) / 4),
// avnode decodes the network audio path (the 256-entry A-law-to-linear
// table). Both tables are built once.
#pragma once

#include <cstddef>
#include <cstdint>

// Builds both tables; runs before the first encode (once is enough).
void g711_init();
// Writes len / 2 A-law bytes, one per 16-bit sample; nothing for len < 2.
void g711_encode(const int16_t* samples, size_t len, uint8_t* out);
// out[k] = the linear value of in[k], for k below n; nothing for n < 1.
void g711_decode(const uint8_t* in, int n, int16_t* out);
// The linear 16-bit value of one A-law byte, computed.
int16_t alaw2linear_user(uint8_t a_val);
// The linear value of one A-law byte, from the table.
int16_t g711_alaw2linear(uint8_t a);
