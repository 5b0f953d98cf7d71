// DAC wiring table, board set-up and DAC writes.
#include "gpio_using.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "common.h"
#include "hi_reg.h"
#include "pacer.h"
#include "spi.h"

// Looks up how the DAC is wired on the running board and writes tuning codes to it over SPI or
// over three GPIO lines. InitGPIO finds the board's row in a constant table, turns it into
// register addresses and values in dac, and then applies the pin-mux and either the line
// directions or the SPI set-up. SetVCXO reads nothing but dac to choose the path, so InitGPIO has
// to come first. Supporting another board with one of these two kinds of wiring takes only a new
// table row.
DAControl dac;

namespace {

struct Mux {
    unsigned addr, val;
};
struct Line {
    unsigned group, bit;
};

// One row of the wiring table: the boards, the pin-mux writes (SYNC, SCLK,
// DIN) and either the three GPIO lines or the spidev node.
struct Wiring {
    // Unused places are null and Find skips them. The longest row has 11 names, so one more fits
    // before the array must grow.
    const char* boards[12];
    Mux mux[3];
    bool spi;
    Line lines[3];  // SYNC, SCLK, DIN
    const char* spi_dev;
    unsigned spi_cs;
};

// Address 0 marks a pin without a mux write; InitGPIO passes over it.
const Mux kNoMux[3] = {{0, 0}, {0, 0}, {0, 0}};
// Takes the three addresses first and then the three values, and pairs them up in the order SYNC,
// SCLK, DIN.
#define MUX(a, b, c, v1, v2, v3) {{a, v1}, {b, v2}, {c, v3}}

const Wiring kWiring[] = {
    // Bit-banged boards.
    {{"BRD-01", "BRD-52"}, MUX(0x120F016C, 0x120F0170, 0x120F0174, 1, 1, 1), false,
     {{0x12190000, 0}, {0x12190000, 1}, {0x12190000, 2}}, nullptr, 0},
    {{"BRD-10", "BRD-11", "BRD-15"}, {kNoMux[0], kNoMux[1], kNoMux[2]}, false,
     {{0x12290000, 2}, {0x12290000, 1}, {0x12290000, 0}}, nullptr, 0},
    {{"BRD-47", "BRD-48"}, MUX(0x120F02FC, 0x120F0300, 0x120F02F8, 0, 0, 0), false,
     {{0x12240000, 2}, {0x12240000, 3}, {0x12240000, 1}}, nullptr, 0},
    {{"BRD-03", "BRD-26", "BRD-27", "BRD-28"}, MUX(0x120F00CC, 0x120F00C4, 0x120F0048, 0, 2, 0), false,
     {{0x121A0000, 2}, {0x121A0000, 0}, {0x121B0000, 0}}, nullptr, 0},
    {{"BRD-02"}, MUX(0x120F0154, 0x120F0098, 0x120F009C, 0, 0, 0), false,
     {{0x121F0000, 2}, {0x12200000, 6}, {0x12200000, 3}}, nullptr, 0},
    {{"BRD-32", "BRD-33"}, MUX(0x120F0090, 0x120F008C, 0x120F0088, 0, 0, 0), false,
     {{0x12190000, 7}, {0x12190000, 6}, {0x12190000, 5}}, nullptr, 0},
    {{"BRD-35", "BRD-38"}, MUX(0x120F0188, 0x120F0154, 0x120F0184, 0, 0, 0), false,
     {{0x121F0000, 4}, {0x121F0000, 2}, {0x121F0000, 3}}, nullptr, 0},
    {{"BRD-04"}, {kNoMux[0], kNoMux[1], kNoMux[2]}, false,
     {{0x12150000, 4}, {0x12150000, 5}, {0x12150000, 6}}, nullptr, 0},
    {{"BRD-16", "BRD-17", "BRD-51"}, MUX(0x102F0010, 0x102F0014, 0x102F0018, 0x1200, 0x1200, 0x1200), false,
     {{0x11090000, 4}, {0x11090000, 5}, {0x11090000, 6}}, nullptr, 0},
    {{"BRD-50"}, MUX(0x17C70180, 0x17C70184, 0x17C70190, 0x1203, 0x1203, 0x1203), false,
     {{0x110A2000, 2}, {0x110A2000, 3}, {0x110A2000, 6}}, nullptr, 0},
    {{"BRD-49"}, MUX(0x17C701DC, 0x17C701F0, 0x17C701F8, 0x1200, 0x1200, 0x1200), false,
     {{0x110A5000, 1}, {0x110A5000, 6}, {0x110A6000, 0}}, nullptr, 0},
    {{"BRD-18", "BRD-19"}, {kNoMux[0], kNoMux[1], kNoMux[2]}, false,
     {{0x12230000, 0}, {0x12230000, 1}, {0x12230000, 2}}, nullptr, 0},
    // SPI boards.
    {{"BRD-08", "BRD-39"}, MUX(0x120F0150, 0x120F0148, 0x120F014C, 1, 1, 1), true, {}, "/dev/spidev0.0", 1},
    {{"BRD-09", "BRD-12", "BRD-13", "BRD-14", "BRD-40", "BRD-41", "BRD-42", "BRD-43", "BRD-44", "BRD-45",
      "BRD-46"},
     MUX(0x120F0150, 0x120F0148, 0x120F014C, 1, 1, 1), true, {}, "/dev/spidev0.0", 0},
    {{"BRD-05", "BRD-06"}, MUX(0x200F006C, 0x200F0060, 0x200F0064, 1, 1, 1), true, {}, "/dev/spidev1.0", 0},
    {{"BRD-29", "BRD-30", "BRD-31", "BRD-37"}, MUX(0x120F00D4, 0x120F00C4, 0x120F00C8, 1, 1, 1), true, {},
     "/dev/spidev0.1", 0},
    {{"BRD-07"}, MUX(0x040580D0, 0x040580C4, 0x040580C8, 0x1001, 0x1001, 0x1001), true, {}, "/dev/spidev2.0", 0},
    {{"BRD-22"}, MUX(0x04058070, 0x04058064, 0x04058068, 0x10F1, 0x10F1, 0x10F1), true, {}, "/dev/spidev1.0", 0},
};
#undef MUX

const Wiring* Find(const std::string& id) {
    for (const Wiring& w : kWiring) {
        // The id must match a name exactly, so any extra character in it makes the lookup fail.
        for (const char* b : w.boards) {
            if (b && id == b)
                return &w;
        }
    }
    return nullptr;
}

// PL061: direction at B + 0x400, the line's data at B + (mask << 2).
void FillLine(const Line& l, gpio_dir* dir, gpio_reg* reg) {
    // For group 0x12190000 and bit 1 the mask is 2, the direction register 0x12190400 and the data
    // register 0x12190008. The address itself carries the mask, so a write there changes this line
    // alone and needs no read first. The bit has to be 0 to 7.
    const unsigned mask = 1u << l.bit;
    dir->addr = l.group + 0x400;
    dir->val = mask;
    reg->addr = l.group + (mask << 2);
    reg->lval = 0;
    reg->hval = mask;
}

// Shifts out the low 16 bits of frame, highest first. DIN is set before SCLK moves and stays put
// through the falling edge. SetVCXO enters with SCLK high, so a frame has exactly 16 falling
// edges.
void Frame(unsigned frame) {
    for (int i = 0; i < 16; ++i) {
        set_reg(dac.din.addr, (frame & 0x8000u) ? dac.din.hval : dac.din.lval);
        set_reg(dac.clk.addr, dac.clk.hval);
        set_reg(dac.clk.addr, dac.clk.lval);
        frame <<= 1;
    }
}

}  // namespace

bool DAC_InitFor(const char* board_id) {
    // Clearing everything first leaves the fields of the unused path at zero and drops what an
    // earlier call had set.
    memset(&dac, 0, sizeof dac);
    dac.spi_bits = 8;
    dac.spi_speed = 15000000;
    dac.spi_cs = 0;
    const Wiring* w = Find(board_id ? board_id : "");
    if (!w) {
        printf("not find hwinfo\n");
        return false;
    }
    muxctrl_reg* mux[3] = {&dac.mux_syn, &dac.mux_clk, &dac.mux_din};
    for (int i = 0; i < 3; ++i)
        *mux[i] = muxctrl_reg{w->mux[i].addr, w->mux[i].val};
    dac.isSPI = w->spi;
    if (w->spi) {
        snprintf(dac.spi_dev, sizeof dac.spi_dev, "%s", w->spi_dev);
        dac.spi_cs = w->spi_cs;
    } else {
        FillLine(w->lines[0], &dac.dir_syn, &dac.syn);
        FillLine(w->lines[1], &dac.dir_clk, &dac.clk);
        FillLine(w->lines[2], &dac.dir_din, &dac.din);
    }
    return true;
}

bool DAC_Init() {
    std::string id;
    ReadHardwareInfo(id, 0);
    printf("%s\n", id.c_str());
    return DAC_InitFor(id.c_str());
}

void InitGPIO() {
    if (!DAC_Init()) {
        PACER_LOG("DAC_Init failed");
        exit(1);
    }
    // The pins are switched to their function before any direction is set or the SPI device is
    // opened.
    for (const muxctrl_reg* m : {&dac.mux_syn, &dac.mux_clk, &dac.mux_din}) {
        if (m->addr != 0)
            set_reg(m->addr, m->val);
    }
    if (!dac.isSPI) {
        for (const gpio_dir* d : {&dac.dir_syn, &dac.dir_clk, &dac.dir_din}) {
            // Lines of one group share the direction register, so the bits are ORed in one after
            // another. On BRD-01 the three passes add 1, 2 and 4 to 0x12190400 and leave the other
            // lines as they were.
            if (d->addr != 0)
                set_reg(d->addr, get_reg(d->addr) | d->val);
        }
        return;
    }
    // The table's spi_cs is handed over as the cs_change setting of the transfers. Unlike an
    // unknown board, a failure here is logged and does not end the process.
    if (spi_init(dac.spi_dev, static_cast<uint8_t>(dac.spi_bits), dac.spi_speed,
                 static_cast<uint8_t>(dac.spi_cs)) != 0)
        PACER_LOG("spi_init failed");
}

void SetVCXO(int code) {
    if (code >= 1024)
        code = 1023;
    if (code < 1)
        code = 1;
    // The code sits in bits 4 to 13 of the 16-bit frame. Code 300 (0x12C) becomes 0x12C0 and goes
    // out over SPI as 0x12, 0xC0.
    const unsigned frame = static_cast<unsigned>(code) << 4;
    if (dac.isSPI) {
        const uint8_t bytes[2] = {static_cast<uint8_t>(frame >> 8), static_cast<uint8_t>(frame & 0xFF)};
        spi_write(bytes, 2);
        return;
    }
    // SCLK goes high before SYNC falls, and SYNC rises again only after the last bit, so SYNC is
    // low for the whole frame.
    set_reg(dac.clk.addr, dac.clk.hval);
    set_reg(dac.syn.addr, dac.syn.lval);
    Frame(frame);
    set_reg(dac.syn.addr, dac.syn.hval);
    set_reg(dac.clk.addr, dac.clk.hval);
}
