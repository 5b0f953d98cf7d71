// The clock-tuning DAC (10-bit code in a 16-bit serial frame) and the VCXO
// whose rate it sets: a latched code becomes the board clock's rate offset.
#include <cstring>
#include <mutex>

#include "board_sim.h"
#include "lines.h"
#include "shared_file.h"

namespace board {
namespace detail {
namespace {

constexpr uint32_t kMagic = 0x44414331;  // "DAC1"
// The code at which the pull is zero, half of the 1024 codes.
constexpr uint32_t kMidScale = 512;

// Every access to `state` takes the board lock. `spi_fail` is read and set by atomics without it.
struct Shared {
    uint32_t magic;
    uint32_t spi_fail;
    DacState state;
};

// Also fills the board file when it is first set up. Zeroing `frames` matters to Latch, which
// treats the next frame as a change.
void PowerOn(Shared* s) {
    memset(s, 0, sizeof *s);
    s->magic = kMagic;
    s->state.code = kMidScale;
    s->state.pull_ppm = 100.0;
}

Shared* TheDac() {
    static Shared* s =
        static_cast<Shared*>(MapBoardFile("dac", 4096, [](void* m) { PowerOn(static_cast<Shared*>(m)); }));
    return s;
}

// Linear around mid-scale. With natural 0 and pull 100, code 768 gives 100 * 256 / 512 = 50 ppm
// and code 0 gives -100. Any non-zero power-down counts as code 0.
double PpmOf(const DacState& st, uint32_t code, uint32_t power_down) {
    const double c = power_down ? 0.0 : static_cast<double>(code);
    return st.natural_ppm + st.pull_ppm * (c - kMidScale) / kMidScale;
}

// Latches one 16-bit frame and retunes the clock when the output changed.
void Latch(uint32_t word) {
    Shared* s = TheDac();
    bool changed = false;
    double ppm = 0.0;
    WithBoardLock([&] {
        DacState& st = s->state;
        // Bits 4 to 13 hold the code and bits 14 and 15 the power-down mode. 0x2000 is code 512
        // with power-down 0.
        const uint32_t code = (word >> 4) & 0x3FFu;
        const uint32_t pd = (word >> 14) & 3u;
        // The first frame after power-on retunes even if it repeats the mid-scale code.
        changed = code != st.code || pd != st.power_down || st.frames == 0;
        st.code = code;
        st.power_down = pd;
        st.last_word = word & 0xFFFFu;
        ++st.frames;
        ppm = PpmOf(st, code, pd);
    });
    // SetRateOffsetPpm takes the board lock itself, so it is called only after this function has
    // released it.
    if (changed)
        SetRateOffsetPpm(ppm);
}

void CountAborted() {
    Shared* s = TheDac();
    WithBoardLock([&] { ++s->state.aborted; });
}

// The shift register behind the GPIO lines, one per process (only the
// frame-sync daemon drives them).
struct GpioShift {
    std::mutex lock;
    // Until the first call has recorded the levels there is nothing to compare with, so no edge
    // can be told.
    bool seen = false;
    bool sync = false, sclk = false;
    bool active = false;
    int bits = 0;
    uint32_t word = 0;
};

GpioShift& Shift() {
    static GpioShift* g = new GpioShift;
    return *g;
}

}  // namespace

// Gets line levels, not edges, and finds the edges by comparing with the previous call. The
// results are acted on after `g.lock` is released, so the board lock is never taken inside it.
void DacGpioLines(bool sync, bool sclk, bool din) {
    GpioShift& g = Shift();
    uint32_t latch = 0;
    bool do_latch = false, aborted = false;
    {
        std::lock_guard<std::mutex> lk(g.lock);
        if (!g.seen) {
            g.seen = true;
            g.sync = sync;
            g.sclk = sclk;
            return;
        }
        if (g.sync && !sync) {  // SYNC falls: a new frame
            g.active = true;
            g.bits = 0;
            g.word = 0;
        } else if (!g.sync && sync) {  // SYNC rises: ends the frame
            // Only 1 to 15 bits count as aborted. A SYNC pulse without clocks is ignored, and a
            // full frame was latched at its 16th bit.
            aborted = g.active && g.bits > 0 && g.bits < 16;
            g.active = false;
        }
        // Bits arrive most significant first, and clocks after the 16th are ignored until SYNC
        // falls again.
        if (g.sclk && !sclk && !sync && g.active && g.bits < 16) {  // falling SCLK: DIN is taken
            g.word = (g.word << 1) | (din ? 1u : 0u);
            if (++g.bits == 16) {
                do_latch = true;
                latch = g.word;
            }
        }
        g.sync = sync;
        g.sclk = sclk;
    }
    if (do_latch)
        Latch(latch);
    if (aborted)
        CountAborted();
}

// Two bytes make one frame, high byte first, so 5 bytes latch two frames and count one aborted. An
// empty segment does nothing.
void DacSpiSegment(const uint8_t* bytes, size_t len) {
    for (size_t i = 0; i + 1 < len; i += 2)
        Latch(static_cast<uint32_t>(bytes[i]) << 8 | bytes[i + 1]);
    if (len % 2)
        CountAborted();
}

void DacSpiNote(uint32_t mode, uint32_t bits, uint32_t speed, uint32_t cs_change, uint32_t len, bool failed) {
    Shared* s = TheDac();
    WithBoardLock([&] {
        DacState& st = s->state;
        st.spi_mode = mode;
        st.spi_bits = bits;
        st.spi_speed = speed;
        // A failed transfer still records its settings, but not its length or chip-select change.
        if (failed) {
            ++st.spi_failed;
            return;
        }
        ++st.spi_messages;
        st.spi_last_cs_change = cs_change;
        // Keeps the last eight lengths, oldest first, by dropping the front entry.
        if (st.spi_length_count == 8) {
            memmove(st.spi_lengths, st.spi_lengths + 1, 7 * sizeof st.spi_lengths[0]);
            --st.spi_length_count;
        }
        st.spi_lengths[st.spi_length_count++] = len;
    });
}

bool SpiFailing() {
    return __atomic_load_n(&TheDac()->spi_fail, __ATOMIC_ACQUIRE) != 0;
}

}  // namespace detail

DacState Dac() {
    detail::Shared* s = detail::TheDac();
    DacState st;
    detail::WithBoardLock([&] { st = s->state; });
    return st;
}

void ResetDac() {
    detail::Shared* s = detail::TheDac();
    detail::WithBoardLock([&] { detail::PowerOn(s); });
    {
        detail::GpioShift& g = detail::Shift();
        std::lock_guard<std::mutex> lk(g.lock);
        // Drops a half-shifted frame but keeps the line levels, so the next call still detects
        // edges correctly.
        g.active = false;
        g.bits = 0;
    }
    SetRateOffsetPpm(0.0);
}

void SetVcxo(double natural_ppm, double pull_ppm) {
    detail::Shared* s = detail::TheDac();
    double ppm = 0.0;
    detail::WithBoardLock([&] {
        s->state.natural_ppm = natural_ppm;
        s->state.pull_ppm = pull_ppm;
        // Recomputed for the code already latched, so the rate moves without waiting for a new
        // frame.
        ppm = detail::PpmOf(s->state, s->state.code, s->state.power_down);
    });
    SetRateOffsetPpm(ppm);
}

// Answers as if powered up, whatever the present power-down mode.
double VcxoPpm(uint32_t code) {
    const DacState st = Dac();
    return detail::PpmOf(st, code, 0);
}

void FailSpi(bool fail) {
    __atomic_store_n(&detail::TheDac()->spi_fail, fail ? 1u : 0u, __ATOMIC_RELEASE);
}

}  // namespace board
