// The two packet formats the nodes send each other over UDP: the stream
// packet (16-byte header and at most 1300 bytes of one encoded frame) and the
// JPEG snapshot packet (8-byte header and at most 1200 bytes of a picture).
// Written by avnode's encoder, audio and re-multicast senders, the USB-camera
// sender and capnode's push threads; read by the multicast player and the
// console's preview receivers. All fields are little-endian, without padding.
#pragma once

#include <cstddef>
#include <cstdint>

// Stream packet header. A frame of L bytes goes as ceil(L / 1300) packets,
// indexes 0 to n-1; every packet but the last carries exactly 1300 bytes.
#pragma pack(push, 1)
typedef struct hiSTREAM_PACKET_HEAD_S {
    uint8_t magic[2];       // 'Q', 'Z'
    uint8_t frame_cnt;      // per stream, +1 per frame, modulo 256
    uint16_t packet_count;  // packets of the frame
    uint16_t packet_index;  // 0 .. packet_count-1
    uint8_t frame_slot;     // 0 .. 59
    uint8_t flags;          // 'V': bit 0 key, bit 1 H.265, bit 2 JPEG; 'A': 0 PCM, 1 AAC, 2 G.711 A-law
    uint8_t frame_rate;     // 'V': frames per second; 'A': 0
    uint16_t width;         // 'V': width; 'A': sample rate in Hz (0 = not given)
    uint16_t height;        // 'V': height; 'A': 0
    uint8_t channel;        // capnode: encoder channel for 'V', 2 for 'A'; others 0
    uint8_t media;          // 'V' or 'A'
} STREAM_PACKET_HEAD_S;

// JPEG snapshot packet header; chunks of 1200 bytes follow.
typedef struct hiSNAP_PACKET_HEAD_S {
    uint32_t packet_count;  // packets of the picture
    uint32_t packet_index;  // from 0
} SNAP_PACKET_HEAD_S;
#pragma pack(pop)

static_assert(sizeof(STREAM_PACKET_HEAD_S) == 16, "stream packet header is 16 bytes");
static_assert(offsetof(STREAM_PACKET_HEAD_S, packet_count) == 3, "packet count at byte 3");
static_assert(offsetof(STREAM_PACKET_HEAD_S, frame_slot) == 7, "frame slot at byte 7");
static_assert(offsetof(STREAM_PACKET_HEAD_S, width) == 10, "width at byte 10");
static_assert(offsetof(STREAM_PACKET_HEAD_S, media) == 15, "media letter at byte 15");
static_assert(sizeof(SNAP_PACKET_HEAD_S) == 8, "snapshot packet header is 8 bytes");

constexpr size_t kStreamPayloadMax = 1300;                                          // bytes of frame per packet
constexpr size_t kStreamPacketMax = sizeof(STREAM_PACKET_HEAD_S) + kStreamPayloadMax;  // 1316
constexpr uint8_t kStreamFlagKey = 0x01;
constexpr uint8_t kStreamFlagH265 = 0x02;
constexpr uint8_t kStreamFlagJpeg = 0x04;
constexpr uint8_t kStreamMediaVideo = 'V';
constexpr uint8_t kStreamMediaAudio = 'A';
constexpr uint8_t kStreamAudioPcm = 0;
constexpr uint8_t kStreamAudioAac = 1;
constexpr uint8_t kStreamAudioG711A = 2;

constexpr size_t kSnapPayloadMax = 1200;  // bytes of picture per snapshot packet

// Stream requests ("udp://%s:%d/v", "/a", "/s"; 100 bytes, NUL-padded) go to
// this port, by multicast to kStreamRequestGroup or by unicast to the encoder.
constexpr size_t kStreamRequestLen = 100;
constexpr unsigned kStreamRequestPort = 19997;
constexpr const char* kStreamRequestGroup = "224.168.2.0";
