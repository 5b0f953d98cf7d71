// Stream packets arrive from the network: any series of datagrams, video and
// audio, must be reassembled within the frame buffers. The input is a series
// of datagrams, each a 2-byte big-endian length and its bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz_owner.h"
#include "player_multicast.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzOwner owner(static_cast<unsigned>(StreamAssembler::kVideoFrameBytes));
    // Made once (the frame buffers are large), back to their first state
    // for every input.
    static StreamAssembler* video = new StreamAssembler(true, &owner, 1);
    static StreamAssembler* audio = new StreamAssembler(false, &owner, 1);
    video->Reset();
    audio->Reset();
    size_t pos = 0;
    while (pos + 2 <= size) {
        const size_t n = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
        pos += 2;
        const size_t len = n < size - pos ? n : size - pos;
        video->Packet(data + pos, static_cast<int>(len));
        audio->Packet(data + pos, static_cast<int>(len));
        pos += len;
    }
    return 0;
}
