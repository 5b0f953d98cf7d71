// The SPI controller through its spidev node: one device per process.
#pragma once

#include <cstdint>

// Opens the device and sets mode 0, the word size and the maximum speed,
// reading each back; 0, or -1 after a message (the device then stays
// closed). cs_change is passed with every transfer.
int spi_init(const char* devname, uint8_t bits, unsigned speed, uint8_t cs_change);
// Sends the bytes in transfers of at most 4096 bytes, each receiving into
// the start of rxbuf; the status of the last transfer, -1 when nothing was
// sent. A failing device is reported once until a transfer works again.
int spi_transfer(const uint8_t* txbuf, uint8_t* rxbuf, int bytes);
// spi_transfer into the module's own receive buffer.
int spi_write(const uint8_t* buffer, int length);
// Closes the device; always 0.
int spi_destroy();
// The descriptor (-1 when none), for the exit path.
int spi_fd();
