// Stream packets arrive from the network: any series of datagrams, video and
// audio, must be reassembled within the frame buffers. The input is a series
// of datagrams, each a 2-byte big-endian length and its bytes.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz_owner.h"
#include "player_multicast.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzOwner owner(static_cast<unsigned>(StreamAssembler::kVideoFrameBytes));
    // Made once: the frame buffers are large.
    static std::unique_ptr<StreamAssembler> video, audio;
    video.reset(new StreamAssembler(true, &owner, 1));
    audio.reset(new StreamAssembler(false, &owner, 1));
    size_t pos = 0;
    while (pos + 2 <= size) {
        const size_t n = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
        pos += 2;
        const size_t len = n < size - pos ? n : size - pos;
        video->Packet(data + pos, static_cast<int>(len));
        audio->Packet(data + pos, static_cast<int>(len));
        pos += len;
    }
    video.reset();
    audio.reset();
    return 0;
}
