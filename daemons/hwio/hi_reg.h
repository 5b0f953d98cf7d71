// Register access through /dev/mem: 32-bit loads and stores at physical
// addresses, through windows that are mapped once and kept for the life of
// the process (a list of mapped page ranges with a use count).
#pragma once

#include <cstdint>

struct TMMAP_Node_t {
    unsigned Start_P;   // physical start, page-aligned
    char* Start_V;      // where it is mapped
    unsigned length;
    unsigned refcount;  // grows with every use; windows are never unmapped
    TMMAP_Node_t* next;
};

// A pointer through which [phy_addr, phy_addr + size) can be read and
// written, or null (size 0, /dev/mem or the mapping not to be had).
void* memmap(unsigned phy_addr, unsigned size);
// Stores value at the physical address and returns what reads back from
// it; 0 without touching anything when the address cannot be mapped.
unsigned set_reg(unsigned addr, unsigned value);
// The 32-bit value at the physical address; 0 when it cannot be mapped.
unsigned get_reg(unsigned addr);

// The names under which the EDID reader uses the same access.
inline unsigned hi_SetReg(unsigned addr, unsigned value) { return set_reg(addr, value); }
inline unsigned hi_GetReg(unsigned addr) { return get_reg(addr); }

// The head of the window list (for inspection).
const TMMAP_Node_t* memmap_windows();
