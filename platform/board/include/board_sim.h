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
// Moves the clock's phase on by `frames` (0 <= frames; a fraction shifts
// the moment of every later tick earlier by that part of a frame period).
// Tests use it to start two boards' frames apart.
void ShiftPhase(double frames);

// ---- GPIO lines and the devices wired to them ------------------------------
// GPIO groups follow the ARM PL061 layout: group base B (4 KiB aligned), data
// at B + (mask << 2) (a store changes only the lines in mask, a load gives
// their levels), direction at B + 0x400 (bit set = output). The groups that
// have a device wired to them are modelled so, and only for the accesses of
// board_reg_read / board_reg_write; every other register is plain memory.
// An input line with nothing on it reads 0; the I2C lines have the bus
// pull-ups (released = high).
struct GpioLine {
    uint32_t group;
    unsigned bit;
};

// The wiring of the board, kept in the board directory. Power-on wiring
// (that of the sandbox's default board, BRD-01): the clock-tuning DAC on
// SYNC 0x12190000 bit 0, SCLK bit 1, DIN bit 2; the display's DDC on
// 0x12220000, SDA bit 6 and SCL bit 7, with no display attached.
void WireDacGpio(GpioLine sync, GpioLine sclk, GpioLine din);
// The DAC on an SPI device instead (e.g. "/dev/spidev0.1"); only that
// spidev node exists then. No GPIO DAC lines.
void WireDacSpi(const std::string& spidev_path);
void WireI2c(GpioLine sda, GpioLine scl);
void ResetWiring();
// Level of a line as the board sees it: 1 high, 0 low.
int LineLevel(GpioLine line);

// ---- Clock-tuning DAC and VCXO -----------------------------------------------
// A 10-bit serial DAC with 16-bit frames, most significant bit first: bits
// 15-14 power-down mode (0 = normal), bits 13-4 the code. On GPIO lines a
// frame begins when SYNC falls, DIN is taken at each falling SCLK edge and
// the 16th edge latches it; SYNC rising earlier aborts the frame. On SPI
// every 16 bits of one message (chip select held) are a frame. The code
// powers up at mid-scale (512).
//
// The VCXO turns the code into the board clock's rate offset:
//     ppm = natural + pull x (code - 512) / 512      (powered down: code 0)
// natural is the oscillator's own error at mid-scale (default 0), pull the
// half range (default 100 ppm).
struct DacState {
    uint32_t code;
    uint32_t power_down;    // mode bits of the last frame
    uint32_t last_word;     // the last 16-bit frame latched
    uint64_t frames;        // frames latched
    uint64_t aborted;       // frames cut short (SYNC rose / chip select ended early)
    double natural_ppm;
    double pull_ppm;
    // SPI side: messages taken, the settings the program gave, the
    // cs_change flag and length of the last transfers (newest last).
    uint64_t spi_messages;
    uint64_t spi_failed;    // transfers refused while FailSpi is on
    uint32_t spi_mode;
    uint32_t spi_bits;
    uint32_t spi_speed;
    uint32_t spi_last_cs_change;
    uint32_t spi_lengths[8];
    uint32_t spi_length_count;  // how many of spi_lengths are valid
};
DacState Dac();
// Code 512, counters 0, VCXO natural 0 and pull 100 ppm, SPI working.
void ResetDac();
void SetVcxo(double natural_ppm, double pull_ppm);
// The VCXO's rate offset for a code (as the DAC would set it).
double VcxoPpm(uint32_t code);
// While on, every SPI transfer fails with EIO (a broken SPI controller).
void FailSpi(bool fail);

// ---- Display EEPROM on the DDC lines -----------------------------------------
// An E-DDC display: at bus address 0xA0 a 256-byte window of its EDID (8-bit
// word address, sequential reads that wrap within the window); a longer
// EDID (up to 512 bytes) has the segment pointer at 0x60 (written with one
// byte, back to 0 at every stop) that selects which 256 bytes the window
// shows. Bytes beyond the image read 0xFF; a display of 256 bytes or fewer
// does not acknowledge 0x60.
void LoadEeprom(const void* data, size_t len);
// No display attached: nothing answers at 0xA0.
void RemoveEeprom();
enum class I2cFault : uint32_t {
    kNone = 0,
    kNackDeviceWrite = 1,  // the address byte 0xA0 is not acknowledged
    kNackWordAddress = 2,  // the word address is not acknowledged
    kNackDeviceRead = 3,   // the address byte 0xA1 after the repeated start is not
};
void SetI2cFault(I2cFault fault);
struct I2cStats {
    uint32_t starts;
    uint32_t stops;
    uint32_t device_acks;
    uint32_t device_nacks;
    uint32_t word_address;   // last word address written
    uint32_t bytes_sent;     // data bytes the EEPROM shifted out
    uint32_t master_acks;    // of those, acknowledged by the master
    uint32_t master_nacks;
    int32_t last_nack_index; // index (from the read's start) of the byte the master did not acknowledge, -1 none
    uint32_t segment_writes; // segment pointer writes at 0x60
    uint32_t segment;        // the segment last written
};
I2cStats I2c();
void ResetI2cStats();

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
