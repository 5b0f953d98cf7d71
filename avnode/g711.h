// ITU-T G.711 A-law decoding of the network audio path: a 256-entry table
// built once, and the decoding of byte runs into 16-bit samples.
#pragma once

#include <cstdint>

// Builds the decoding table (entry k is alaw2linear_user(k)).
void g711_init();
// out[k] = the linear value of in[k], for k below n; nothing for n < 1.
void g711_decode(const uint8_t* in, int n, int16_t* out);
// The linear 16-bit value of one A-law byte.
int16_t alaw2linear_user(uint8_t a_val);
