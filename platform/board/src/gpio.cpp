// GPIO lines: the board's wiring and the PL061 model of the groups that
// have a device on them, reached through the register accessors of the
// device layer.
#include <cstring>
#include <mutex>

#include "board_dev.h"
#include "board_sim.h"
#include "lines.h"
#include "shared_file.h"

namespace board {
namespace detail {
namespace {

// Stands between a program's register accesses and the shared register memory. The wiring setters
// edit one shared record and raise its generation; each process works from its own copy, which
// Refresh renews when the generation has moved. A store to a modelled group updates its data or
// direction register and then hands the resulting line state to the DAC and EEPROM models, while a
// data load is computed from line levels. Accesses outside the modelled groups go straight to
// memory. The accessors take the per-process lock first and refresh, and the helpers below rely on
// that.
constexpr uint32_t kMagic = 0x57495231;  // "WIR1"
constexpr uint32_t kDirOffset = 0x400;
constexpr uint32_t kAllDataOffset = 0x3FC;  // mask 0xFF: the whole data register

void DefaultWiring(Wiring* w) {
    // The generation is carried across the memset, so a process holding a copy of the old wiring
    // still sees a different number.
    const uint32_t gen = w->gen;
    memset(w, 0, sizeof *w);
    w->magic = kMagic;
    w->gen = gen + 1;
    w->dac_kind = kDacGpio;
    w->dac[0] = {0x12190000u, 0};
    w->dac[1] = {0x12190000u, 1};
    w->dac[2] = {0x12190000u, 2};
    w->i2c = 1;
    w->i2c_lines[0] = {0x12220000u, 6};
    w->i2c_lines[1] = {0x12220000u, 7};
}

Wiring* SharedWiring() {
    static Wiring* w = static_cast<Wiring*>(
        MapBoardFile("wiring", 4096, [](void* m) { DefaultWiring(static_cast<Wiring*>(m)); }));
    return w;
}

// The edit and the new generation are made under the board lock. The release store pairs with the
// acquire load in Refresh.
template <typename F>
void EditWiring(F edit) {
    Wiring* w = SharedWiring();
    WithBoardLock([&] {
        edit(w);
        __atomic_store_n(&w->gen, w->gen + 1, __ATOMIC_RELEASE);
    });
}

// The per-process side of the line models: one lock for every register
// access through the accessors, and the wiring copy it works with.
struct Lines {
    std::mutex lock;
    Wiring wiring{};
    // A fresh copy has generation 0, so this flag, not the number, tells that nothing was copied
    // yet.
    bool have = false;
};

Lines& TheLines() {
    static Lines* l = new Lines;
    return *l;
}

// The caller holds l.lock. The unchanged case costs one atomic load; otherwise the copy is made
// under the board lock, so no half-made edit is taken. The copy brings its own generation along,
// which keeps number and contents matched even if another edit lands after the load.
void Refresh(Lines& l) {
    Wiring* w = SharedWiring();
    const uint32_t gen = __atomic_load_n(&w->gen, __ATOMIC_ACQUIRE);
    if (l.have && gen == l.wiring.gen)
        return;
    WithBoardLock([&] { l.wiring = *w; });
    l.have = true;
}

bool OnGroup(const GpioLine& line, uint32_t page) {
    return line.group == page && line.bit < 8;
}

// DAC lines count only while the DAC hangs on GPIO; wired over SPI, its groups are plain memory
// unless the I2C lines share them.
bool IsModelled(const Wiring& w, uint32_t page) {
    if (w.dac_kind == kDacGpio) {
        for (const GpioLine& l : w.dac) {
            if (OnGroup(l, page))
                return true;
        }
    }
    if (w.i2c) {
        for (const GpioLine& l : w.i2c_lines) {
            if (OnGroup(l, page))
                return true;
        }
    }
    return false;
}

// Reads memory directly instead of through board_reg_read, which would take the non-recursive lock
// a second time.
uint32_t Reg(uint32_t phys) {
    return *RegisterPointer(phys);
}

bool Bit(uint32_t value, unsigned bit) {
    return ((value >> bit) & 1u) != 0;
}

// What the master drives on a line: 1 high, 0 low, -1 nothing (input).
int Driven(const GpioLine& l) {
    if (!Bit(Reg(l.group + kDirOffset), l.bit))
        return -1;
    return Bit(Reg(l.group + kAllDataOffset), l.bit) ? 1 : 0;
}

int Level(const Wiring& w, const GpioLine& line) {
    // The I2C lines act as pulled up: an undriven line reads 1, and SDA reads 0 if either the
    // master or the EEPROM pulls it. SCL depends on the master alone.
    if (w.i2c) {
        const GpioLine& sda = w.i2c_lines[0];
        const GpioLine& scl = w.i2c_lines[1];
        if (line.group == sda.group && line.bit == sda.bit)
            return (Driven(sda) == 0 || I2cSlaveHoldsSda()) ? 0 : 1;
        if (line.group == scl.group && line.bit == scl.bit)
            return Driven(scl) == 0 ? 0 : 1;
    }
    // Other lines have no pull-up, so an input reads 0.
    const int d = Driven(line);
    return d < 0 ? 0 : d;
}

// Hands the new line state to the devices after a store into a modelled
// group. The EEPROM may answer by pulling SDA.
void Propagate(const Wiring& w) {
    if (w.dac_kind == kDacGpio)
        DacGpioLines(Level(w, w.dac[0]) != 0, Level(w, w.dac[1]) != 0, Level(w, w.dac[2]) != 0);
    if (w.i2c)
        I2cMasterLines(Driven(w.i2c_lines[0]) == 0, Driven(w.i2c_lines[1]) == 0);
}

// Physical address of a pointer into this process's register mapping, or 0.
uint32_t PhysOf(const volatile void* addr) {
    const auto* base = reinterpret_cast<const volatile char*>(RegisterPointer(kRegBase));
    const auto* p = static_cast<const volatile char*>(addr);
    if (p < base || p >= base + kRegSpan)
        return 0;
    return kRegBase + static_cast<uint32_t>(p - base);
}

}  // namespace

Wiring CurrentWiring() {
    Lines& l = TheLines();
    std::lock_guard<std::mutex> g(l.lock);
    Refresh(l);
    return l.wiring;
}

}  // namespace detail

void WireDacGpio(GpioLine sync, GpioLine sclk, GpioLine din) {
    detail::EditWiring([&](detail::Wiring* w) {
        w->dac_kind = detail::kDacGpio;
        w->dac[0] = sync;
        w->dac[1] = sclk;
        w->dac[2] = din;
        memset(w->spi_path, 0, sizeof w->spi_path);
    });
}

void WireDacSpi(const std::string& spidev_path) {
    detail::EditWiring([&](detail::Wiring* w) {
        w->dac_kind = detail::kDacSpi;
        memset(w->dac, 0, sizeof w->dac);
        memset(w->spi_path, 0, sizeof w->spi_path);
        // The memset before leaves the last byte 0, so a longer path is cut but stays terminated.
        strncpy(w->spi_path, spidev_path.c_str(), sizeof w->spi_path - 1);
    });
}

void WireI2c(GpioLine sda, GpioLine scl) {
    detail::EditWiring([&](detail::Wiring* w) {
        w->i2c = 1;
        w->i2c_lines[0] = sda;
        w->i2c_lines[1] = scl;
    });
}

void ResetWiring() {
    detail::EditWiring([](detail::Wiring* w) {
        detail::DefaultWiring(w);
        --w->gen;  // EditWiring bumps it
    });
}

int LineLevel(GpioLine line) {
    detail::Lines& l = detail::TheLines();
    std::lock_guard<std::mutex> g(l.lock);
    detail::Refresh(l);
    return detail::Level(l.wiring, line);
}

}  // namespace board

extern "C" {

uint32_t board_reg_read(const volatile void* addr) {
    const uint32_t phys = board::detail::PhysOf(addr);
    if (phys == 0)
        return *static_cast<const volatile uint32_t*>(addr);
    board::detail::Lines& l = board::detail::TheLines();
    std::lock_guard<std::mutex> g(l.lock);
    board::detail::Refresh(l);
    const uint32_t page = phys & ~0xFFFu;
    const uint32_t off = phys & 0xFFFu;
    if (off >= board::detail::kDirOffset || (off & 3u) != 0 || !board::detail::IsModelled(l.wiring, page))
        return *static_cast<const volatile uint32_t*>(addr);
    // A data load gives the levels of the lines in its mask.
    const uint32_t mask = (off >> 2) & 0xFFu;
    uint32_t levels = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
        if (board::detail::Level(l.wiring, board::GpioLine{page, bit}))
            levels |= 1u << bit;
    }
    return levels & mask;
}

void board_reg_write(volatile void* addr, uint32_t value) {
    const uint32_t phys = board::detail::PhysOf(addr);
    if (phys == 0) {
        *static_cast<volatile uint32_t*>(addr) = value;
        return;
    }
    board::detail::Lines& l = board::detail::TheLines();
    std::lock_guard<std::mutex> g(l.lock);
    board::detail::Refresh(l);
    const uint32_t page = phys & ~0xFFFu;
    const uint32_t off = phys & 0xFFFu;
    // Unlike the load, the direction register itself is handled here, since changing a direction
    // also changes what a line carries.
    if (off > board::detail::kDirOffset || (off & 3u) != 0 || !board::detail::IsModelled(l.wiring, page)) {
        *static_cast<volatile uint32_t*>(addr) = value;
        return;
    }
    if (off == board::detail::kDirOffset) {
        *static_cast<volatile uint32_t*>(addr) = value & 0xFFu;
    } else {
        const uint32_t mask = (off >> 2) & 0xFFu;
        volatile uint32_t* data = board::RegisterPointer(page + board::detail::kAllDataOffset);
        *data = (*data & ~mask) | (value & mask);
        if (off != board::detail::kAllDataOffset)
            *static_cast<volatile uint32_t*>(addr) = value & mask;
    }
    // Done before the lock is released, so the models see the stores one by one, in order.
    board::detail::Propagate(l.wiring);
}

}  // extern "C"
