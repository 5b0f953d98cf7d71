// The depacketizer fuzz targets share their input: a session description
// and the RTP packets of one stream, as the session would hand them over.
//   2 bytes   length L of the description (big-endian)
//   L bytes   description text (the DESCRIBE answer)
//   then      packets: 2 bytes length N, N bytes of RTP packet, ...
// A description the depacketizer refuses ends the input, as the session
// would route no packet to it; so does a video packet it finds malformed.
#ifndef STREAMIN_RTPDEC_FUZZ_H
#define STREAMIN_RTPDEC_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_sink.h"
#include "tiny_rtpdec.h"

template <class Dec>
int fuzz_depacketizer(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t sdp_len = (static_cast<size_t>(data[0]) << 8) | data[1];
    if (sdp_len > size - 2) return 0;
    Dec dec;
    FuzzSink sink;
    if (!dec.loadsdp(std::string(reinterpret_cast<const char*>(data + 2), sdp_len), &sink, 1)) return 0;
    size_t pos = 2 + sdp_len;
    rtp_package pkt;
    while (size - pos >= 2) {
        size_t n = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        if (n > size - pos) n = size - pos;
        // The interleave header in front, as the session reads it.
        if (pkt.set_size(static_cast<unsigned>(4 + n)) != 0) return 0;
        uint8_t* p = pkt.get_data();
        p[0] = '$';
        p[1] = 0;
        p[2] = static_cast<uint8_t>(n >> 8);
        p[3] = static_cast<uint8_t>(n);
        if (n > 0) std::memcpy(p + 4, data + pos, n);
        pos += n;
        if (pkt.load_data() && dec.pushrtp(pkt) < 0) break;
    }
    return 0;
}

#endif  // STREAMIN_RTPDEC_FUZZ_H
