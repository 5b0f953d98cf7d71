// A register layer over /dev/mem (beside the media platform's mapping):
// map, unmap, set and get one register.
#pragma once

#include <cstdint>

namespace hidbridge {

void* hi_sys_io_mmap(uint64_t phys, unsigned size);
int sample_sys_munmap(void* virt, unsigned size);
int hi_sys_set_reg(uint64_t addr, uint32_t value);
int hi_sys_get_reg(uint64_t addr, uint32_t* value);

}  // namespace hidbridge
