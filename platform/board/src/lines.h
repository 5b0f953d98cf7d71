// Internals of the GPIO line models: the wiring record and the hooks through
// which the PL061 model hands line changes to the devices wired to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "board_sim.h"

namespace board {
class Device;

namespace detail {

enum DacKind : uint32_t { kDacNone = 0, kDacGpio = 1, kDacSpi = 2 };

// Wiring of one board, shared through the board directory.
struct Wiring {
    uint32_t magic;
    uint32_t gen;  // bumped on every change
    uint32_t dac_kind;
    GpioLine dac[3];  // SYNC, SCLK, DIN
    char spi_path[64];
    uint32_t i2c;     // 1 when the DDC lines are wired
    GpioLine i2c_lines[2];  // SDA, SCL
};

// A copy of the current wiring (refreshed when it changed).
Wiring CurrentWiring();

// DAC (dac.cpp): the levels of its three GPIO lines after a register store;
// the model finds the edges itself.
void DacGpioLines(bool sync, bool sclk, bool din);
// One SPI message segment (chip select held for its whole length).
void DacSpiSegment(const uint8_t* bytes, size_t len);
void DacSpiNote(uint32_t mode, uint32_t bits, uint32_t speed, uint32_t cs_change, uint32_t len, bool failed);
bool SpiFailing();

// DDC bus (eeprom.cpp): what the master drives (true = pulls low) after a
// store; returns whether the EEPROM now pulls SDA low.
bool I2cMasterLines(bool sda_low, bool scl_low);
bool I2cSlaveHoldsSda();

// The spidev node of the wired DAC (spidev.cpp); null when `path` is not it.
std::unique_ptr<Device> MakeSpidev(const std::string& path);

}  // namespace detail
}  // namespace board
