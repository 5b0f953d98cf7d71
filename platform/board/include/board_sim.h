// Back door of the board stand-in: the register file, the board clock that
// paces the frame interrupts, the frame-buffer state and the registry of
// simulated devices. Used by the media-platform stand-in, by tests, and by
// later board models (watchdog, DAC, ...). Node programs never include it.
//
// Everything of one simulated board lives in its board directory:
// $NODE_BOARD_DIR, or /tmp/.node-board (in the sandbox each board has its
// own /tmp, so the processes of one board share it and other boards do not).
#pragma once

#include <linux/fb.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "board_fb.h"

namespace board {

std::string BoardDir();

// ---- Register file ---------------------------------------------------------
// A sparse file mapped by every process of the board; it covers the
// physical range [kRegBase, kRegBase + kRegSpan). Created on first use with
// the preset read values below.
constexpr uint32_t kRegBase = 0x10000000u;
constexpr uint32_t kRegSpan = 0x08000000u;

// Preset read values (a board that came up at 1080P60: the video PLL at
// 148.5 MHz with reference divider 1, clock multiplier 1).
constexpr uint32_t kRegVoPll0 = 0x12040010u;      // p2 << 28 | p1 << 24 | frac
constexpr uint32_t kRegVoPll1 = 0x12040014u;      // refdiv << 12 | fbdiv
constexpr uint32_t kRegVoClkDiv = 0x120400F4u;    // bits 0..3: multiplier - 1
constexpr uint32_t kPresetVoPll0 = 0x23200000u;
constexpr uint32_t kPresetVoPll1 = 0x00001025u;
constexpr uint32_t kPresetVoClkDiv = 0x00000000u;

bool IsRegisterAddress(uint32_t phys, uint32_t len = 4);
// Pointer to the register at phys inside this process's mapping, or null
// outside the register range. Writes through it are seen by every process
// of the board.
volatile uint32_t* RegisterPointer(uint32_t phys);
uint32_t ReadRegister(uint32_t phys);
void WriteRegister(uint32_t phys, uint32_t value);
// Back to the preset values (every other register 0).
void ResetRegisters();

// Register models: a watch is told after a program has written registers
// in [phys, phys + len) through a mapping it then released (the unmap is
// the moment the platform's register access ends). Returns a watch id.
using RegisterWatch = std::function<void(uint32_t phys, uint32_t len)>;
int AddRegisterWatch(uint32_t phys, uint32_t len, RegisterWatch watch);
void RemoveRegisterWatch(int id);
void NotifyRegistersWritten(uint32_t phys, uint32_t len);

// ---- Board clock -------------------------------------------------------------
// One clock per board, shared through the board directory by all its
// processes. It counts frame ticks at
//     effective rate = frame rate x (1 + ppm / 1e6)   (ticks per board second)
// and board time runs at `speed` board seconds per real second. Every frame
// interrupt device of every process ticks on it, so all processes see the
// same frame numbers at the same moments. The record of tick k carries k
// (low 32 bits) and the board time of tick k (seconds and microseconds since
// the epoch; board time starts at the wall clock when the clock is made).
//
// Seams: the output device sets the frame rate when it starts (the media
// platform does this); a VCXO model sets `ppm` from the clock-tuning DAC
// code; a test or a simulation runs the board faster than real time with
// `speed`, or steps it by hand in manual mode.
struct Tick {
    uint32_t frame_num;
    int32_t sec;
    int32_t usec;
};

void SetFrameRate(double hz);
double FrameRate();
void SetRateOffsetPpm(double ppm);
double RateOffsetPpm();
void SetSpeed(double board_seconds_per_second);
double Speed();
// Manual mode: the clock stands still; Step(n) advances it by n ticks at
// once (each open interrupt device then has one pending tick, the latest).
void SetManual(bool manual);
void Step(uint32_t ticks = 1);
// Ticks counted so far, and the record of the latest tick.
uint64_t FrameCount();
Tick LatestTick();
// Clock back to 60 Hz, 0 ppm, speed 1, automatic, counting from 0 now.
void ResetClock();

// ---- Frame-buffer devices ------------------------------------------------------
struct FbState {
    fb_var_screeninfo var;
    HIFB_POINT_S origin;
    HIFB_LAYER_INFO_S layer;
    HIFB_DDRZONE_S ddr_zone;
    int compression;
    int open_count;
};
FbState Fb(int n);
void ResetFb();

// ---- Device registry -----------------------------------------------------------
// A simulated device: one object per open. The descriptor the program gets
// is a real one (an eventfd the device may use for readiness).
class Device {
public:
    virtual ~Device() = default;
    // Called once with the descriptor handed to the program.
    virtual void Opened(int fd, int flags) {
        (void)fd;
        (void)flags;
    }
    virtual ssize_t Read(void* buf, size_t len);
    virtual ssize_t Write(const void* buf, size_t len);
    virtual int Ioctl(unsigned long request, void* arg);
    virtual void* Mmap(size_t len, int prot, int flags, off_t offset);
    virtual void Closing() {}
};

// Makes a device for an open of `path`; null means "no such device".
using DeviceFactory = std::function<std::unique_ptr<Device>(const std::string& path)>;
// `pattern` is an exact path, or a prefix ending in '*'. Later registrations
// win over earlier ones.
void RegisterDevice(const std::string& pattern, DeviceFactory factory);

}  // namespace board
