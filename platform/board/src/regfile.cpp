// The board's register file: physical registers as a shared sparse file.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "board_sim.h"
#include "shared_file.h"

namespace board {
namespace {

void WritePresets(void* map) {
    auto* base = static_cast<volatile uint32_t*>(map);
    // Turns a physical address into a word index: kRegBase + 8 is word 2.
    auto set = [base](uint32_t phys, uint32_t v) { base[(phys - kRegBase) / 4] = v; };
    set(kRegVoPll0, kPresetVoPll0);
    set(kRegVoPll1, kPresetVoPll1);
    set(kRegVoClkDiv, kPresetVoClkDiv);
}

volatile uint32_t* Registers() {
    // Mapped on first use and kept for the life of the process.
    static volatile uint32_t* regs =
        static_cast<volatile uint32_t*>(detail::MapBoardFile("registers", kRegSpan, WritePresets));
    return regs;
}

struct Watch {
    uint32_t phys, len;
    RegisterWatch fn;
};

// Lives in this process only, unlike the registers, so a watch does not hear of stores made by
// other processes.
struct Watches {
    std::mutex lock;
    int next_id = 1;
    std::map<int, Watch> all;
};

Watches& TheWatches() {
    static Watches* w = new Watches;
    return *w;
}

}  // namespace

bool IsRegisterAddress(uint32_t phys, uint32_t len) {
    // Added in 64 bits, because a 32-bit sum could wrap: 0xFFFFFFFF + 2 would become 1 and pass
    // the upper bound.
    const uint64_t end = static_cast<uint64_t>(phys) + len;
    return phys >= kRegBase && end <= static_cast<uint64_t>(kRegBase) + kRegSpan;
}

volatile uint32_t* RegisterPointer(uint32_t phys) {
    if (!IsRegisterAddress(phys, 1))
        return nullptr;
    // The offset is in bytes, so the pointer is only as aligned as phys. ReadRegister and
    // WriteRegister clear the low two bits first.
    return reinterpret_cast<volatile uint32_t*>(reinterpret_cast<volatile char*>(Registers()) + (phys - kRegBase));
}

uint32_t ReadRegister(uint32_t phys) {
    volatile uint32_t* p = RegisterPointer(phys & ~3u);
    // Addresses outside the register range read as 0; WriteRegister ignores them.
    return p ? *p : 0;
}

// Only stores the value. Watches run when NotifyRegistersWritten is called.
void WriteRegister(uint32_t phys, uint32_t value) {
    volatile uint32_t* p = RegisterPointer(phys & ~3u);
    if (p)
        *p = value;
}

void ResetRegisters() {
    volatile uint32_t* regs = Registers();
    // Clearing and presetting happen under one lock, so another holder of it does not find the
    // presets missing.
    detail::WithBoardLock([regs] {
        // Give the pages back (the file stays sparse); fall back to zeroing
        // the mapping where holes cannot be punched.
        int fd = open((BoardDir() + "/registers").c_str(), O_RDWR | O_CLOEXEC);
        // Punched pages read as zero through existing mappings too, and keeping the size leaves
        // those mappings valid.
        bool punched = fd >= 0 && fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, kRegSpan) == 0;
        if (fd >= 0)
            close(fd);
        if (!punched)
            memset(const_cast<uint32_t*>(regs), 0, kRegSpan);
        WritePresets(const_cast<uint32_t*>(regs));
    });
}

int AddRegisterWatch(uint32_t phys, uint32_t len, RegisterWatch watch) {
    Watches& w = TheWatches();
    std::lock_guard<std::mutex> g(w.lock);
    int id = w.next_id++;
    // Ids start at 1 and are not reused after removal.
    w.all[id] = Watch{phys, len, std::move(watch)};
    return id;
}

void RemoveRegisterWatch(int id) {
    Watches& w = TheWatches();
    std::lock_guard<std::mutex> g(w.lock);
    w.all.erase(id);
}

void NotifyRegistersWritten(uint32_t phys, uint32_t len) {
    // Callbacks are copied under the lock and run after it is released, so a watch may add or
    // remove watches without deadlocking. One removed in between can therefore still be called
    // once.
    std::vector<RegisterWatch> hit;
    {
        Watches& w = TheWatches();
        std::lock_guard<std::mutex> g(w.lock);
        const uint64_t end = static_cast<uint64_t>(phys) + len;
        for (auto& [id, watch] : w.all) {
            const uint64_t wend = static_cast<uint64_t>(watch.phys) + watch.len;
            // Half-open ranges overlap: a watch on 0x100 to 0x104 is hit by a 4-byte write at
            // 0x102, but not by one at 0x104.
            if (phys < wend && watch.phys < end)
                hit.push_back(watch.fn);
        }
    }
    for (auto& fn : hit)
        fn(phys, len);
}

}  // namespace board
