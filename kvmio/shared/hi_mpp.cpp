/*
 * Reads or writes one 32-bit register by mapping its 4 bytes, touching them once and unmapping
 * them again. The general pair takes the mapping functions as arguments; the platform pair hands
 * it the media platform's own, and the two bit functions are one read followed by one write.
 */
#include "hi_mpp.h"

#include "mpp.h"

namespace kvmio {

int SetRegVia(RegMap map, RegUnmap unmap, uint64_t addr, uint32_t value) {
    auto* reg = static_cast<volatile uint32_t*>(map(addr, 4));
    if (!reg)
        return -1;
    *reg = value;
    return unmap(const_cast<uint32_t*>(reg), 4);
}

int GetRegVia(RegMap map, RegUnmap unmap, uint64_t addr, uint32_t* value) {
    // Checked before the mapping, so a null pointer leaves nothing mapped.
    if (!value)
        return static_cast<int>(0xA0028006u);
    auto* reg = static_cast<volatile uint32_t*>(map(addr, 4));
    if (!reg)
        return -1;
    *value = *reg;
    return unmap(const_cast<uint32_t*>(reg), 4);
}

namespace {

void* MppMap(uint64_t phys, unsigned size) {
    return HI_MPI_SYS_Mmap(static_cast<HI_U32>(phys), size);
}

int MppUnmap(void* virt, unsigned size) {
    return HI_MPI_SYS_Munmap(virt, size);
}

}  // namespace

int Hi_SetReg(uint32_t addr, uint32_t value) {
    return SetRegVia(MppMap, MppUnmap, addr, value);
}

int Hi_GetReg(uint32_t addr, uint32_t* value) {
    return GetRegVia(MppMap, MppUnmap, addr, value);
}

int Hi_SetBits(uint32_t addr, uint32_t mask) {
    uint32_t v = 0;
    if (Hi_GetReg(addr, &v) != 0)
        return -1;
    return Hi_SetReg(addr, v | mask);
}

int Hi_ClearBits(uint32_t addr, uint32_t mask) {
    uint32_t v = 0;
    if (Hi_GetReg(addr, &v) != 0)
        return -1;
    // With v 0x0F and mask 0x05 this writes 0x0A.
    return Hi_SetReg(addr, v & ~mask);
}

}  // namespace kvmio
