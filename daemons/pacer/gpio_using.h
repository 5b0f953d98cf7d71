// The clock-tuning DAC of the board: its wiring per board model (SPI or
// three bit-banged GPIO lines), the board set-up and the code writes.
#pragma once

struct muxctrl_reg {
    unsigned addr;  // 0 = no write
    unsigned val;
};
struct gpio_dir {
    unsigned addr;  // direction register, 0 = none
    unsigned val;   // the line's bit, ORed in to make it an output
};
struct gpio_reg {
    unsigned addr;  // masked data register of the line
    unsigned lval;
    unsigned hval;
};

struct DAControl {
    muxctrl_reg mux_syn, mux_clk, mux_din;
    gpio_dir dir_syn, dir_clk, dir_din;
    gpio_reg syn, clk, din;
    bool isSPI;
    char spi_dev[20];
    unsigned spi_bits;
    unsigned spi_speed;
    unsigned spi_cs;
};

extern DAControl dac;

// Fills dac from the board id of /version/hardware_info; false (after
// "not find hwinfo") for a board without a DAC entry.
bool DAC_Init();
// Fills dac for a given board id (DAC_Init without the file).
bool DAC_InitFor(const char* board_id);
// Board set-up: DAC_Init (exit 1 when it fails), pin-mux, GPIO directions
// or the SPI device.
void InitGPIO();
// Writes one code (clamped to 1..1023).
void SetVCXO(int code);
