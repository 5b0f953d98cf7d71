// The H.265 sequence-parameter-set size parser on any bytes.
#include <cstddef>
#include <cstdint>

#include "bitstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vc_params_t params{};
    ParseSequenceParameterSet(data, size, params);
    return 0;
}
