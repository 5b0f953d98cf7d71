/*
 * Reads and writes single hardware registers by their physical address through /dev/mem. Setting
 * or getting a register hands the map and unmap functions here to the shared helpers of kvmio. The
 * descriptor is opened at the first mapping, under a lock, and kept for later ones.
 */
#include "kvm_comm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "board_dev.h"
#include "hi_mpp.h"
#include "kvm_shared.h"

namespace hidbridge {

namespace {

int s_sample_mem_dev = -1;
std::mutex s_mem_lock;

uint64_t PageSize() {
    return static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

void* hi_sys_io_mmap(uint64_t phys, unsigned size) {
    if (size == 0) {
        printf("func: %s size can't be 0.\n", __func__);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> g(s_mem_lock);
        if (s_sample_mem_dev <= 0) {
            s_sample_mem_dev = board_open("/dev/mem", O_RDWR | O_SYNC);
            if (s_sample_mem_dev < 0) {
                perror("open dev/mem error");
                return nullptr;
            }
        }
    }
    // mmap needs a page-aligned offset, so the range is widened to whole pages. With 4096-byte
    // pages, phys 0x120F0170 and size 4 give base 0x120F0000 and span 0x1000, and the caller gets
    // the mapping plus 0x170.
    const uint64_t page = PageSize();
    const uint64_t base = phys & ~(page - 1);
    const uint64_t span = ((phys + size + page - 1) & ~(page - 1)) - base;
    void* p = board_mmap(nullptr, static_cast<size_t>(span), PROT_READ | PROT_WRITE, MAP_SHARED, s_sample_mem_dev,
                         static_cast<off_t>(base));
    if (p == MAP_FAILED) {
        perror("mmap error");
        return nullptr;
    }
    return static_cast<char*>(p) + (phys - base);
}

// Finds the page start again from the pointer handed out, so it needs the same size as the mapping
// call.
int sample_sys_munmap(void* virt, unsigned size) {
    const uint64_t page = PageSize();
    const uint64_t v = reinterpret_cast<uint64_t>(virt);
    const uint64_t base = v & ~(page - 1);
    const uint64_t span = ((v + size + page - 1) & ~(page - 1)) - base;
    return board_munmap(reinterpret_cast<void*>(base), static_cast<size_t>(span));
}

int hi_sys_set_reg(uint64_t addr, uint32_t value) {
    return kvmio::SetRegVia(hi_sys_io_mmap, sample_sys_munmap, addr, value);
}

int hi_sys_get_reg(uint64_t addr, uint32_t* value) {
    return kvmio::GetRegVia(hi_sys_io_mmap, sample_sys_munmap, addr, value);
}

}  // namespace hidbridge
