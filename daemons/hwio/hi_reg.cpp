// Register access through /dev/mem windows.
#include "hi_reg.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "board_dev.h"

namespace {

// Maps pages of physical memory on demand and keeps each mapping in a list, so that repeated
// register accesses do not map again. set_reg and get_reg ask memmap for a small window at the
// address, and memmap searches the list before it creates a mapping. The list and the descriptor
// of the memory device are shared by all callers.
const char kMemDev[] = "/dev/mem";
constexpr unsigned kPage = 4096;
constexpr unsigned kRegWindow = 128;

TMMAP_Node_t* pTMMAPNode = nullptr;
int mem_fd = -1;

}  // namespace

void* memmap(unsigned phy_addr, unsigned size) {
    if (size == 0) {
        printf("memmap():size can't be zero!\n");
        return nullptr;
    }
    // A window serves only if it holds the whole range; a partial overlap gets a new mapping. The
    // 64-bit sums keep a range that ends at 4 GiB from wrapping to 0.
    for (TMMAP_Node_t* n = pTMMAPNode; n; n = n->next) {
        if (n->Start_P <= phy_addr &&
            static_cast<uint64_t>(phy_addr) + size <= static_cast<uint64_t>(n->Start_P) + n->length) {
            ++n->refcount;
            return n->Start_V + (phy_addr - n->Start_P);
        }
    }
    if (mem_fd < 0) {
        mem_fd = board_open(kMemDev, O_RDWR | O_DSYNC);
        if (mem_fd < 0) {
            printf("memmap():open %s error!\n", kMemDev);
            return nullptr;
        }
    }
    const unsigned page = phy_addr & ~(kPage - 1);
    // Rounds up to whole pages, counted from the page start. With 128 bytes, offset 0x16C gives
    // 4096, while offset 0xFC0 runs over the page end and gives 8192.
    const unsigned length = ((size + (phy_addr & (kPage - 1)) - 1) & ~(kPage - 1)) + kPage;
    void* v = board_mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, mem_fd, static_cast<off_t>(page));
    if (v == MAP_FAILED) {
        printf("memmap():mmap @ 0x%x error!\n", page);
        return nullptr;
    }
    auto* node = static_cast<TMMAP_Node_t*>(malloc(sizeof(TMMAP_Node_t)));
    if (!node) {
        printf("memmap():malloc new node failed!\n");
        return nullptr;
    }
    node->Start_P = page;
    node->Start_V = static_cast<char*>(v);
    node->length = length;
    node->refcount = 1;
    node->next = nullptr;
    TMMAP_Node_t** tail = &pTMMAPNode;
    while (*tail)
        tail = &(*tail)->next;
    *tail = node;
    return node->Start_V + (phy_addr & (kPage - 1));
}

unsigned set_reg(unsigned addr, unsigned value) {
    void* p = memmap(addr, kRegWindow);
    if (!p)
        return 0;
    board_reg_write(p, value);
    return board_reg_read(p);
}

unsigned get_reg(unsigned addr) {
    void* p = memmap(addr, kRegWindow);
    if (!p)
        return 0;
    return board_reg_read(p);
}

const TMMAP_Node_t* memmap_windows() {
    return pTMMAPNode;
}
