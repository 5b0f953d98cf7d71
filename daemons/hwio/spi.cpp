// spidev access: set-up, chunked transfers, release.
#include "spi.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "board_dev.h"

namespace {

// Keeps one open spidev descriptor together with its settings and pushes byte buffers through it
// in chunks. spi_init must succeed first; spi_write then goes through spi_transfer with the
// module's receive buffer, and spi_destroy ends the use. The descriptor is -1 whenever no device
// is open, and the other functions depend on that.
constexpr int kChunk = 4096;

int spiFd = -1;
unsigned m_speed = 0;
uint8_t m_bits = 0;
uint8_t m_cs_change = 0;
uint8_t rxbuffer[1048576];
// A device that fails keeps failing for every DAC write of every frame:
// its error is printed once, and again only after a transfer worked.
bool failure_reported = false;

// Shared exit for a set-up step that fails after the open: it closes the device and resets the
// descriptor, so that a later spi_destroy does not close it twice.
int Fail(const char* what) {
    printf("%s", what);
    board_close(spiFd);
    spiFd = -1;
    return -1;
}

}  // namespace

int spi_init(const char* devname, uint8_t bits, unsigned speed, uint8_t cs_change) {
    m_bits = bits;
    m_speed = speed;
    m_cs_change = cs_change;
    failure_reported = false;  // a new set-up reports its own failures
    spiFd = board_open(devname, O_RDWR);
    if (spiFd < 0) {
        perror("open dev:");
        return -1;
    }
    uint8_t mode = 0;
    if (board_ioctl(spiFd, SPI_IOC_WR_MODE, &mode) == -1)
        return Fail("can't set spi mode");
    if (board_ioctl(spiFd, SPI_IOC_RD_MODE, &mode) == -1)
        return Fail("can't get spi mode");
    if (board_ioctl(spiFd, SPI_IOC_WR_BITS_PER_WORD, &m_bits) == -1)
        return Fail("can't set bits per word");
    if (board_ioctl(spiFd, SPI_IOC_RD_BITS_PER_WORD, &m_bits) == -1)
        return Fail("can't get bits per word");
    if (board_ioctl(spiFd, SPI_IOC_WR_MAX_SPEED_HZ, &m_speed) == -1)
        return Fail("can't set max speed hz");
    if (board_ioctl(spiFd, SPI_IOC_RD_MAX_SPEED_HZ, &m_speed) == -1)
        return Fail("can't get max speed hz");
    printf("spi mode: 0x%x\n", mode);
    printf("bits per word: %d\n", m_bits);
    printf("max speed: %d Hz (%d KHz)\n", m_speed, m_speed / 1000);
    return 0;
}

int spi_transfer(const uint8_t* txbuf, uint8_t* rxbuf, int bytes) {
    int status = -1;
    int left = bytes;
    const uint8_t* pos = txbuf;
    while (left > 0) {
        const int len = left < kChunk ? left : kChunk;
        spi_ioc_transfer tr;
        // The word size and speed stay 0 in the request, which makes spidev use the values set by
        // spi_init.
        memset(&tr, 0, sizeof tr);
        tr.tx_buf = reinterpret_cast<uintptr_t>(pos);
        tr.rx_buf = reinterpret_cast<uintptr_t>(rxbuf);
        tr.len = static_cast<uint32_t>(len);
        tr.cs_change = m_cs_change;
        status = board_ioctl(spiFd, SPI_IOC_MESSAGE(1), &tr);
        // A failed chunk does not end the loop; the following chunks are still sent and the last
        // one decides the result.
        if (status < 0) {
            if (!failure_reported)
                perror("SPI_IOC_MESSAGE");
            failure_reported = true;
        } else if (failure_reported) {
            printf("SPI_IOC_MESSAGE: transfers work again\n");
            failure_reported = false;
        }
        // The full step is taken even after a short last chunk. For 5000 bytes the chunks are 4096
        // and 904, and left goes 5000, 904, -3192, which ends the loop.
        pos += kChunk;
        left -= kChunk;
    }
    return status;
}

int spi_write(const uint8_t* buffer, int length) {
    return spi_transfer(buffer, rxbuffer, length);
}

int spi_destroy() {
    if (spiFd != -1) {
        board_close(spiFd);
        spiFd = -1;
    }
    return 0;
}

int spi_fd() {
    return spiFd;
}
