// The H.264 (single NAL units, STAP-A, FU-A; sprop-parameter-sets) depacketizer with a fuzzed description and packets.
#include "rtpdec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz_depacketizer<tiny_rtpdec_h264>(data, size);
}
