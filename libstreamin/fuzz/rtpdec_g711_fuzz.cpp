// The G.711 (A-law, and mu-law converted to A-law) depacketizer with a fuzzed description and packets.
#include "rtpdec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz_depacketizer<tiny_rtpdec_pcma>(data, size);
}
