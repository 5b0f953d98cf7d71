// The stream packet header is what the wire carries: "QZ", the fields at
// their byte offsets, little-endian, 16 bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "stream_packet.h"

TEST(StreamPacket, HeaderBytesAreTheWireFormat) {
    STREAM_PACKET_HEAD_S h{};
    h.magic[0] = 'Q';
    h.magic[1] = 'Z';
    h.frame_cnt = 0x12;
    h.packet_count = 0x0304;
    h.packet_index = 0x0506;
    h.frame_slot = 59;
    h.flags = kStreamFlagKey | kStreamFlagH265;
    h.frame_rate = 60;
    h.width = 1920;
    h.height = 1080;
    h.channel = 2;
    h.media = kStreamMediaVideo;
    const unsigned char want[16] = {'Q', 'Z', 0x12, 0x04, 0x03, 0x06, 0x05, 59, 0x03, 60,
                                    0x80, 0x07, 0x38, 0x04, 2, 'V'};
    EXPECT_EQ(std::memcmp(&h, want, sizeof want), 0);
    EXPECT_EQ(kStreamPacketMax, 1316u);
}
