// Register access of the KVM forwarding programs: one 32-bit register
// through the media platform's memory mapping (or any other mapping).
#pragma once

#include <cstdint>

namespace kvmio {

// Register access through the media platform's memory mapping: 0 (the
// unmap result) on success, -1 when the mapping fails; Hi_GetReg gives
// 0xA0028006 for a null value pointer.
int Hi_SetReg(uint32_t addr, uint32_t value);
int Hi_GetReg(uint32_t addr, uint32_t* value);
// Read, set the bits of mask, write back (and the clearing form).
int Hi_SetBits(uint32_t addr, uint32_t mask);
int Hi_ClearBits(uint32_t addr, uint32_t mask);

// Register access through any mapping of 4 bytes: 0 (the unmap result) on
// success, -1 when the mapping fails, 0xA0028006 for a null value pointer.
using RegMap = void* (*)(uint64_t phys, unsigned size);
using RegUnmap = int (*)(void* virt, unsigned size);
int SetRegVia(RegMap map, RegUnmap unmap, uint64_t addr, uint32_t value);
int GetRegVia(RegMap map, RegUnmap unmap, uint64_t addr, uint32_t* value);

}  // namespace kvmio
