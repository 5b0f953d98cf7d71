// The H.264 sequence-parameter-set size parser on any bytes, as the
// depacketizer calls it (a parse that runs out of data or meets a value
// out of range raises BitstreamErr_t and gives no size).
#include <cstddef>
#include <cstdint>

#include "bitstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    h264_sps_info_t info{};
    try {
        h264_parse_sequence_parameter_set(&info, data, static_cast<uint32_t>(size * 8));
    } catch (BitstreamErr_t) {
    }
    return 0;
}
