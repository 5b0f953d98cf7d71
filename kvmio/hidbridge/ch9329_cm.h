// CH9329 serial command frames: 57 AB, address 00, command, length N, N
// data bytes, and the low 8 bits of the sum of all bytes before it. An
// answer carries the command with bit 7 set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hidbridge {

enum Ch9329Cmd : uint8_t {
    kCmdGetInfo = 0x01,
    kCmdKeyboard = 0x02,
    kCmdMouseAbs = 0x04,
    kCmdMouseRel = 0x05,
    kCmdGetPara = 0x08,
    kCmdSetPara = 0x09,
    kCmdReset = 0x0F,
};

constexpr size_t kParaAnswerLen = 56;

inline uint8_t Ch9329Sum(const uint8_t* bytes, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += bytes[i];
    return static_cast<uint8_t>(sum & 0xFF);
}

// KVM HID frames that the link probe and the LED sync write.
inline constexpr uint8_t kNumLockPress[11] = {0x57, 0xAB, 0x01, 0x00, 0x00, 0x53};
inline constexpr uint8_t kCapsLockPress[11] = {0x57, 0xAB, 0x01, 0x00, 0x00, 0x39};
inline constexpr uint8_t kKeyRelease[11] = {0x57, 0xAB, 0x01};
inline constexpr uint8_t kCh9350StateQuery[4] = {0x57, 0xAB, 0x80, 0x40};

}  // namespace hidbridge
