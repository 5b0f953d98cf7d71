// The AAC (mpeg4-generic AU headers by the fmtp lengths, MP4A-LATM) depacketizer with a fuzzed description and packets.
#include "rtpdec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz_depacketizer<tiny_rtpdec_aac>(data, size);
}
