// Board stand-in: GPIO lines in the PL061 layout, the clock-tuning DAC on
// them and on its spidev node, the VCXO that turns its code into the board
// clock's rate, and the clock's phase shift.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "board_dev.h"
#include "board_sim.h"

namespace {

constexpr uint32_t kGroup = 0x12190000;  // the power-on DAC lines: SYNC 0, SCLK 1, DIN 2

volatile uint32_t* Map(uint32_t page) {
    const int fd = board_open("/dev/mem", O_RDWR | O_DSYNC);
    void* p = board_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, page);
    EXPECT_NE(p, MAP_FAILED);
    return static_cast<volatile uint32_t*>(p);
}

void Set(volatile uint32_t* g, uint32_t off, uint32_t v) {
    board_reg_write(reinterpret_cast<volatile char*>(g) + off, v);
}
uint32_t Get(volatile uint32_t* g, uint32_t off) {
    return board_reg_read(reinterpret_cast<volatile char*>(g) + off);
}

TEST(BoardGpio, MaskedDataAndDirection) {
    volatile uint32_t* g = Map(kGroup);
    Set(g, 0x400, 0x07);                 // three outputs
    Set(g, 0x3FC, 0xFF);                 // all data bits
    EXPECT_EQ(Get(g, 0x3FC), 0x07u);     // inputs read 0, outputs their data
    Set(g, 0x4 << 2, 0);                 // mask 0x4: only DIN changes
    EXPECT_EQ(Get(g, 0x3FC), 0x03u);
    EXPECT_EQ(Get(g, 0x1 << 2), 0x01u);  // a load gives the masked lines only
    EXPECT_EQ(Get(g, 0x4 << 2), 0x00u);
    EXPECT_EQ(board::LineLevel({kGroup, 1}), 1);
    EXPECT_EQ(board::LineLevel({kGroup, 2}), 0);
    // A group with nothing wired is plain memory.
    volatile uint32_t* other = Map(0x12200000);
    Set(other, 0x10, 0xABCD);
    EXPECT_EQ(Get(other, 0x10), 0xABCDu);
    EXPECT_EQ(board::ReadRegister(0x12200010), 0xABCDu);
}

// Clocks a 16-bit frame on the three lines as a program would.
void Frame(volatile uint32_t* g, uint32_t word, int bits = 16) {
    Set(g, 0x2 << 2, 0x2);  // SCLK high
    Set(g, 0x1 << 2, 0);    // SYNC low: the frame starts
    for (int i = 15; i >= 16 - bits; --i) {
        Set(g, 0x4 << 2, (word >> i) & 1 ? 0x4 : 0);
        Set(g, 0x2 << 2, 0x2);
        Set(g, 0x2 << 2, 0);  // falling SCLK takes DIN
    }
    Set(g, 0x1 << 2, 0x1);  // SYNC high
}

TEST(BoardDac, GpioFramesSetTheVcxo) {
    board::ResetDac();
    board::SetVcxo(3.0, 100.0);
    EXPECT_DOUBLE_EQ(board::RateOffsetPpm(), 3.0);  // mid-scale at power-on
    volatile uint32_t* g = Map(kGroup);
    Set(g, 0x400, 0x07);
    Set(g, 0x1 << 2, 0x1);  // SYNC idles high
    Frame(g, 768u << 4);
    board::DacState st = board::Dac();
    EXPECT_EQ(st.code, 768u);
    EXPECT_EQ(st.frames, 1u);
    EXPECT_DOUBLE_EQ(board::RateOffsetPpm(), 3.0 + 50.0);
    EXPECT_DOUBLE_EQ(board::VcxoPpm(256), 3.0 - 50.0);

    Frame(g, 100u << 4, 9);  // SYNC rises after 9 bits: aborted, code kept
    st = board::Dac();
    EXPECT_EQ(st.code, 768u);
    EXPECT_EQ(st.aborted, 1u);

    Frame(g, 0xC000u | (600u << 4));  // power-down bits: the output drops to 0
    st = board::Dac();
    EXPECT_EQ(st.power_down, 3u);
    EXPECT_DOUBLE_EQ(board::RateOffsetPpm(), 3.0 - 100.0);
    board::ResetDac();
    EXPECT_DOUBLE_EQ(board::RateOffsetPpm(), 0.0);
}

TEST(BoardDac, SpidevNodeOfTheWiredDac) {
    board::ResetDac();
    errno = 0;
    EXPECT_EQ(board_open("/dev/spidev0.0", O_RDWR), -1);  // the DAC is on GPIO lines
    EXPECT_EQ(errno, ENOENT);
    board::WireDacSpi("/dev/spidev1.0");
    EXPECT_EQ(board_open("/dev/spidev0.0", O_RDWR), -1);
    const int fd = board_open("/dev/spidev1.0", O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t mode = 4;
    EXPECT_EQ(board_ioctl(fd, SPI_IOC_WR_MODE, &mode), -1);
    mode = 0;
    EXPECT_EQ(board_ioctl(fd, SPI_IOC_WR_MODE, &mode), 0);
    uint32_t speed = 15000000;
    EXPECT_EQ(board_ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed), 0);
    speed = 0;
    EXPECT_EQ(board_ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &speed), 0);
    EXPECT_EQ(speed, 15000000u);

    // Two frames in one message, then one split over two transfers.
    const uint8_t two[4] = {0x20, 0x00, 0x3F, 0xF0};
    spi_ioc_transfer t{};
    t.tx_buf = reinterpret_cast<uintptr_t>(two);
    t.len = 4;
    EXPECT_EQ(board_ioctl(fd, SPI_IOC_MESSAGE(1), &t), 4);
    EXPECT_EQ(board::Dac().code, 1023u);
    EXPECT_EQ(board::Dac().frames, 2u);
    spi_ioc_transfer split[2] = {};
    split[0].tx_buf = reinterpret_cast<uintptr_t>(two);
    split[0].len = 1;
    split[1].tx_buf = reinterpret_cast<uintptr_t>(two + 1);
    split[1].len = 1;
    EXPECT_EQ(board_ioctl(fd, SPI_IOC_MESSAGE(2), split), 2);
    EXPECT_EQ(board::Dac().code, 512u);
    // A transfer beyond spidev's buffer, a broken controller, an unknown request.
    std::vector<uint8_t> big(5000);
    t.tx_buf = reinterpret_cast<uintptr_t>(big.data());
    t.len = 5000;
    errno = 0;
    EXPECT_EQ(board_ioctl(fd, SPI_IOC_MESSAGE(1), &t), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    board::FailSpi(true);
    t.len = 2;
    EXPECT_EQ(board_ioctl(fd, SPI_IOC_MESSAGE(1), &t), -1);
    EXPECT_EQ(errno, EIO);
    board::FailSpi(false);
    EXPECT_EQ(board_ioctl(fd, 0x1234, &t), -1);
    EXPECT_EQ(errno, ENOTTY);
    board_close(fd);
    board::ResetWiring();
}

// Tick k's time minus k periods stays put while the clock runs; a shift by
// a quarter frame makes it a quarter period earlier.
TEST(BoardClock, ShiftPhaseMovesTheTicks) {
    board::ResetClock();
    const double period = 1e6 / 60;
    auto offset = [&] {
        const board::Tick t = board::LatestTick();
        return static_cast<double>(t.sec) * 1e6 + t.usec - t.frame_num * period;
    };
    const double before = offset();
    EXPECT_NEAR(offset(), before, 2.0);
    board::ShiftPhase(0.25);
    EXPECT_NEAR(before - offset(), period / 4, 2.0);
    board::ShiftPhase(-1);  // refused
    EXPECT_NEAR(before - offset(), period / 4, 2.0);
}

}  // namespace
