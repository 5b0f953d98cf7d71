// The H.265 (single NAL units, aggregation and fragmentation units; sprop-vps/sps/pps) depacketizer with a fuzzed description and packets.
#include "rtpdec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz_depacketizer<tiny_rtpdec_h265>(data, size);
}
