// The clock-tuning DAC drive against the board's DAC model: the wiring per
// board, the frames on GPIO lines and over spidev, the register windows,
// and the failure paths (unknown board, unmappable register, broken SPI).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board_sim.h"
#include "gpio_using.h"
#include "hi_reg.h"
#include "spi.h"
#include "test_util.h"

namespace {

struct Mux {
    unsigned addr, val;
};
struct Pin {
    unsigned group, bit;
};
// One row of the board table: the boards, the pin-mux writes and the DAC
// lines, or the spidev node and its cs_change flag.
struct Row {
    std::vector<std::string> boards;
    std::vector<Mux> mux;  // SYNC, SCLK, DIN order; none when empty
    bool spi;
    std::vector<Pin> pins;  // SYNC, SCLK, DIN
    std::string spidev;
    unsigned cs;
};

const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = {
        {{"BRD-01", "BRD-52"}, {{0x120F016C, 1}, {0x120F0170, 1}, {0x120F0174, 1}}, false,
         {{0x12190000, 0}, {0x12190000, 1}, {0x12190000, 2}}, "", 0},
        {{"BRD-10", "BRD-11", "BRD-15"}, {}, false, {{0x12290000, 2}, {0x12290000, 1}, {0x12290000, 0}}, "", 0},
        {{"BRD-47", "BRD-48"}, {{0x120F02FC, 0}, {0x120F0300, 0}, {0x120F02F8, 0}}, false,
         {{0x12240000, 2}, {0x12240000, 3}, {0x12240000, 1}}, "", 0},
        {{"BRD-03", "BRD-26", "BRD-27", "BRD-28"}, {{0x120F00CC, 0}, {0x120F00C4, 2}, {0x120F0048, 0}}, false,
         {{0x121A0000, 2}, {0x121A0000, 0}, {0x121B0000, 0}}, "", 0},
        {{"BRD-02"}, {{0x120F0154, 0}, {0x120F0098, 0}, {0x120F009C, 0}}, false,
         {{0x121F0000, 2}, {0x12200000, 6}, {0x12200000, 3}}, "", 0},
        {{"BRD-32", "BRD-33"}, {{0x120F0090, 0}, {0x120F008C, 0}, {0x120F0088, 0}}, false,
         {{0x12190000, 7}, {0x12190000, 6}, {0x12190000, 5}}, "", 0},
        {{"BRD-35", "BRD-38"}, {{0x120F0188, 0}, {0x120F0154, 0}, {0x120F0184, 0}}, false,
         {{0x121F0000, 4}, {0x121F0000, 2}, {0x121F0000, 3}}, "", 0},
        {{"BRD-04"}, {}, false, {{0x12150000, 4}, {0x12150000, 5}, {0x12150000, 6}}, "", 0},
        {{"BRD-16", "BRD-17", "BRD-51"}, {{0x102F0010, 0x1200}, {0x102F0014, 0x1200}, {0x102F0018, 0x1200}}, false,
         {{0x11090000, 4}, {0x11090000, 5}, {0x11090000, 6}}, "", 0},
        {{"BRD-50"}, {{0x17C70180, 0x1203}, {0x17C70184, 0x1203}, {0x17C70190, 0x1203}}, false,
         {{0x110A2000, 2}, {0x110A2000, 3}, {0x110A2000, 6}}, "", 0},
        {{"BRD-49"}, {{0x17C701DC, 0x1200}, {0x17C701F0, 0x1200}, {0x17C701F8, 0x1200}}, false,
         {{0x110A5000, 1}, {0x110A5000, 6}, {0x110A6000, 0}}, "", 0},
        {{"BRD-18", "BRD-19"}, {}, false, {{0x12230000, 0}, {0x12230000, 1}, {0x12230000, 2}}, "", 0},
        {{"BRD-08", "BRD-39"}, {{0x120F0150, 1}, {0x120F0148, 1}, {0x120F014C, 1}}, true, {}, "/dev/spidev0.0", 1},
        {{"BRD-09", "BRD-12", "BRD-13", "BRD-14", "BRD-40", "BRD-41", "BRD-42", "BRD-43", "BRD-44", "BRD-45",
          "BRD-46"},
         {{0x120F0150, 1}, {0x120F0148, 1}, {0x120F014C, 1}}, true, {}, "/dev/spidev0.0", 0},
        {{"BRD-05", "BRD-06"}, {{0x200F006C, 1}, {0x200F0060, 1}, {0x200F0064, 1}}, true, {}, "/dev/spidev1.0", 0},
        {{"BRD-29", "BRD-30", "BRD-31", "BRD-37"}, {{0x120F00D4, 1}, {0x120F00C4, 1}, {0x120F00C8, 1}}, true, {},
         "/dev/spidev0.1", 0},
        {{"BRD-07"}, {{0x040580D0, 0x1001}, {0x040580C4, 0x1001}, {0x040580C8, 0x1001}}, true, {}, "/dev/spidev2.0",
         0},
        {{"BRD-22"}, {{0x04058070, 0x10F1}, {0x04058064, 0x10F1}, {0x04058068, 0x10F1}}, true, {}, "/dev/spidev1.0",
         0},
    };
    return rows;
}

std::string Captured(const std::function<void()>& fn) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fn();
    fflush(stdout);
    return testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
}

class DacBoard : public testing::TestWithParam<size_t> {};

// Every board of a row gets the same wiring; the first one is then set up
// through /version/hardware_info and drives the model.
TEST_P(DacBoard, WiringSetUpAndCodes) {
    const Row& row = Rows()[GetParam()];
    for (const std::string& id : row.boards) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(DAC_InitFor(id.c_str()));
        EXPECT_EQ(dac.isSPI, row.spi);
        const muxctrl_reg mux[3] = {dac.mux_syn, dac.mux_clk, dac.mux_din};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(mux[i].addr, row.mux.empty() ? 0u : row.mux[i].addr);
            EXPECT_EQ(mux[i].val, row.mux.empty() ? 0u : row.mux[i].val);
        }
        EXPECT_EQ(dac.spi_bits, 8u);
        EXPECT_EQ(dac.spi_speed, 15000000u);
        if (row.spi) {
            EXPECT_STREQ(dac.spi_dev, row.spidev.c_str());
            EXPECT_EQ(dac.spi_cs, row.cs);
            EXPECT_EQ(dac.dir_syn.addr, 0u);
            EXPECT_EQ(dac.syn.addr, 0u);
        } else {
            EXPECT_STREQ(dac.spi_dev, "");
            const gpio_dir dirs[3] = {dac.dir_syn, dac.dir_clk, dac.dir_din};
            const gpio_reg regs[3] = {dac.syn, dac.clk, dac.din};
            for (int i = 0; i < 3; ++i) {
                const unsigned mask = 1u << row.pins[i].bit;
                EXPECT_EQ(dirs[i].addr, row.pins[i].group + 0x400);
                EXPECT_EQ(dirs[i].val, mask);
                EXPECT_EQ(regs[i].addr, row.pins[i].group + (mask << 2));
                EXPECT_EQ(regs[i].lval, 0u);
                EXPECT_EQ(regs[i].hval, mask);
            }
        }
    }

    // The board's DAC hangs where the row says; the pin-mux registers hold
    // something else before the set-up (an address with value 0 is written).
    if (row.spi) {
        board::WireDacSpi(row.spidev);
    } else {
        board::WireDacGpio({row.pins[0].group, row.pins[0].bit}, {row.pins[1].group, row.pins[1].bit},
                           {row.pins[2].group, row.pins[2].bit});
    }
    for (const Mux& m : row.mux)
        board::WriteRegister(m.addr, 0xA5A5);
    dtest::BoardIdScope id;
    dtest::SetBoardId(0, row.boards[0]);
    const std::string out = Captured([] { InitGPIO(); });
    EXPECT_NE(out.find(row.boards[0]), std::string::npos);
    for (const Mux& m : row.mux) {
        if (board::IsRegisterAddress(m.addr))
            EXPECT_EQ(board::ReadRegister(m.addr), m.val) << std::hex << m.addr;
        else  // outside the simulated register space: the map fails, nothing is touched
            EXPECT_NE(out.find("memmap():mmap @ 0x"), std::string::npos);
    }
    if (!row.spi) {
        for (const Pin& p : row.pins)
            EXPECT_TRUE(board::ReadRegister(p.group + 0x400) & (1u << p.bit));
    } else {
        EXPECT_NE(out.find("max speed: 15000000 Hz (15000 KHz)"), std::string::npos) << out;
    }

    // The first frame after the set-up may be lost while the lines settle
    // (as on the board); from then on every write latches its code.
    SetVCXO(300);
    const uint64_t before = board::Dac().frames;
    for (int code : {700, 0, 2000, 512}) {
        SetVCXO(code);
        const int expect = code < 1 ? 1 : (code > 1023 ? 1023 : code);
        const board::DacState st = board::Dac();
        EXPECT_EQ(st.code, static_cast<uint32_t>(expect));
        EXPECT_EQ(st.last_word, static_cast<uint32_t>(expect) << 4);
        EXPECT_EQ(st.power_down, 0u);
    }
    const board::DacState st = board::Dac();
    EXPECT_EQ(st.frames, before + 4);
    EXPECT_EQ(st.aborted, 0u);
    if (row.spi) {
        EXPECT_EQ(st.spi_last_cs_change, row.cs);
        EXPECT_EQ(st.spi_mode, 0u);
        EXPECT_EQ(st.spi_bits, 8u);
        EXPECT_EQ(st.spi_speed, 15000000u);
        EXPECT_EQ(st.spi_lengths[st.spi_length_count - 1], 2u);
    }
    // The code moves the board clock through the VCXO (+-100 ppm).
    SetVCXO(1023);
    EXPECT_NEAR(board::RateOffsetPpm(), 100.0 * 511 / 512, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Rows, DacBoard, testing::Range<size_t>(0, 18));

TEST(DacDrive, BoardsWithoutDacStop) {
    for (const char* id : {"BRD-20", "BRD-21", "BRD-23", "BRD-24", "BRD-25", "BRD-34", "BRD-36", "BRD-53",
                           "BRD-54", "", "BRD-1"}) {
        const std::string out = Captured([id] { EXPECT_FALSE(DAC_InitFor(id)) << id; });
        EXPECT_EQ(out, "not find hwinfo\n");
    }
}

TEST(DacDrive, SpiFramesAndChunks) {
    board::WireDacSpi("/dev/spidev0.0");
    ASSERT_EQ(Captured([] { ASSERT_EQ(spi_init("/dev/spidev0.0", 8, 15000000, 0), 0); }).find("spi mode: 0x0"), 0u);
    dac.isSPI = true;
    SetVCXO(512);
    EXPECT_EQ(board::Dac().last_word, 0x2000u);  // bytes 0x20 0x00
    SetVCXO(1);
    EXPECT_EQ(board::Dac().last_word, 0x0010u);  // bytes 0x00 0x10

    std::vector<uint8_t> big(5000, 0x80);
    EXPECT_GE(spi_write(big.data(), static_cast<int>(big.size())), 0);
    const board::DacState st = board::Dac();
    ASSERT_GE(st.spi_length_count, 2u);
    EXPECT_EQ(st.spi_lengths[st.spi_length_count - 2], 4096u);
    EXPECT_EQ(st.spi_lengths[st.spi_length_count - 1], 904u);
    EXPECT_EQ(spi_transfer(big.data(), big.data(), 0), -1);  // nothing sent
    EXPECT_EQ(spi_destroy(), 0);
    EXPECT_EQ(spi_fd(), -1);
}

// A broken SPI controller is reported once, not at every frame; once it
// works again a later failure is reported again.
TEST(DacDrive, FailingSpiIsReportedOnce) {
    board::WireDacSpi("/dev/spidev0.1");
    Captured([] { ASSERT_EQ(spi_init("/dev/spidev0.1", 8, 15000000, 0), 0); });
    dac.isSPI = true;
    board::FailSpi(true);
    const uint64_t failed = board::Dac().spi_failed;
    std::string out = Captured([] {
        for (int i = 0; i < 120; ++i)
            SetVCXO(600);
    });
    EXPECT_EQ(dtest::CountOf(out, "SPI_IOC_MESSAGE"), 1) << out;
    EXPECT_EQ(board::Dac().spi_failed, failed + 120);
    board::FailSpi(false);
    out = Captured([] {
        SetVCXO(601);
        SetVCXO(602);
    });
    EXPECT_EQ(out, "SPI_IOC_MESSAGE: transfers work again\n");
    EXPECT_EQ(board::Dac().code, 602u);
    board::FailSpi(true);
    out = Captured([] {
        SetVCXO(603);
        SetVCXO(604);
    });
    EXPECT_EQ(dtest::CountOf(out, "SPI_IOC_MESSAGE"), 1);
    board::FailSpi(false);
}

// The spidev node of a board whose DAC is not on SPI does not exist: the
// set-up fails and every later write fails quietly after one report.
TEST(DacDrive, MissingSpidev) {
    board::ResetWiring();
    std::string out = Captured([] { EXPECT_EQ(spi_init("/dev/spidev0.0", 8, 15000000, 0), -1); });
    EXPECT_NE(out.find("open dev:: No such file or directory"), std::string::npos) << out;
    dac.isSPI = true;
    out = Captured([] {
        SetVCXO(10);
        SetVCXO(11);
    });
    EXPECT_EQ(dtest::CountOf(out, "SPI_IOC_MESSAGE"), 1) << out;
}

// The window holding all of [addr, addr + size), none when no window does.
const TMMAP_Node_t* WindowCovering(unsigned addr, unsigned size) {
    for (const TMMAP_Node_t* w = memmap_windows(); w; w = w->next) {
        if (w->Start_P <= addr && uint64_t{addr} + size <= uint64_t{w->Start_P} + w->length)
            return w;
    }
    return nullptr;
}

int WindowCount() {
    int n = 0;
    for (const TMMAP_Node_t* w = memmap_windows(); w; w = w->next)
        ++n;
    return n;
}

// The windows are kept for the life of the process: a page that another
// case (or an earlier round) mapped is found again, so the checks are on the
// window that serves each range, not on the list's shape.
TEST(RegisterAccess, WindowsAreSharedAndKept) {
    char* a = static_cast<char*>(memmap(0x12190100, 128));
    ASSERT_NE(a, nullptr);
    const TMMAP_Node_t* w = WindowCovering(0x12190100, 128);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->Start_P, 0x12190000u);
    EXPECT_EQ(w->length, 4096u);
    const unsigned uses = w->refcount;
    const int windows = WindowCount();
    char* b = static_cast<char*>(memmap(0x12190400, 4));
    EXPECT_EQ(b, a + 0x300);
    EXPECT_EQ(w->refcount, uses + 1);
    EXPECT_EQ(WindowCount(), windows);

    // Crossing a page boundary maps two pages.
    ASSERT_NE(memmap(0x120F0FF0, 128), nullptr);
    const TMMAP_Node_t* two = WindowCovering(0x120F0FF0, 128);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->Start_P, 0x120F0000u);
    EXPECT_EQ(two->length, 8192u);

    EXPECT_EQ(set_reg(0x120F1000, 0x1234), 0x1234u);  // found in a window already there
    EXPECT_EQ(board::ReadRegister(0x120F1000), 0x1234u);
    const int after = WindowCount();
    EXPECT_EQ(get_reg(0x120F1000), 0x1234u);
    EXPECT_EQ(WindowCount(), after);

    const std::string out = Captured([] { EXPECT_EQ(memmap(0x12190000, 0), nullptr); });
    EXPECT_EQ(out, "memmap():size can't be zero!\n");
}

// A register that cannot be mapped is neither written nor read, and adds
// no window (the windows other cases mapped stay: they are kept for the
// life of the process).
TEST(RegisterAccess, FailedMapTouchesNothing) {
    const int before = WindowCount();
    const std::string out = Captured([] {
        EXPECT_EQ(set_reg(0x04058070, 0x10F1), 0u);
        EXPECT_EQ(get_reg(0x04058070), 0u);
    });
    EXPECT_EQ(dtest::CountOf(out, "memmap():mmap @ 0x4058000 error!"), 2) << out;
    EXPECT_EQ(WindowCount(), before);
}

}  // namespace
