// RTP datagrams of a pushed program stream arrive from the network: any
// series of them must be depacketized within the datagram. The input is a
// series of datagrams, each a 2-byte big-endian length and its bytes (at
// most one datagram of the RTP thread, 1500 bytes).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_owner.h"
#include "player_rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kDatagram = 1500;
    FuzzOwner owner(1 << 20);
    player_rtp player;
    player.m_owner = &owner;
    std::vector<uint8_t> work(kDatagram);
    size_t pos = 0;
    while (pos + 2 <= size) {
        size_t n = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
        pos += 2;
        if (n > size - pos) n = size - pos;
        // A datagram of its own length, as the receive buffer would hold it.
        const std::vector<uint8_t> dgram(data + pos, data + pos + (n < kDatagram ? n : kDatagram));
        player.handle_rtp(dgram.data(), static_cast<int>(dgram.size()), work.data());
        pos += n;
    }
    return 0;
}
