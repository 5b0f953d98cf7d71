/*
 * The board's device layer: the programs reach board devices only through
 * these calls. On the board each is the plain system call on the stated
 * path. On the host the board devices are simulated (see docs/platform.md):
 *
 *   /dev/interrupt<n>, /dev/viinterrupt  frame interrupts: each read of 12
 *       bytes (or more) returns one record {u32 frame number, s32 seconds,
 *       s32 microseconds} at the next tick of the board clock; a tick that
 *       came since the last read is returned at once. O_NONBLOCK gives EAGAIN
 *       while no tick came since the last read, else the newest tick at
 *       once. The descriptor works with select/poll.
 *   /dev/fb<n>   frame-buffer device with the requests of board_fb.h.
 *   /dev/mem     the board's register space: mmap at a physical offset
 *       gives the register file shared by all processes of the board.
 *       Loads and stores of registers go through board_reg_read and
 *       board_reg_write (the readl/writel of the device layer), so that the
 *       GPIO lines with devices wired to them (the clock-tuning DAC, the
 *       display's I2C EEPROM) see every edge.
 *   /dev/spidev<b>.<c>  the SPI device the clock-tuning DAC hangs on (the
 *       spidev requests of <linux/spi/spidev.h>).
 *
 * Other /dev paths that are not simulated fail with ENOENT (a real host
 * device is never opened by mistake); /dev/null, /dev/zero, /dev/random,
 * /dev/urandom, /dev/ptmx, /dev/pts/... and every path outside /dev are
 * passed to the system.
 */
#ifndef BOARD_DEV_H
#define BOARD_DEV_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

int board_open(const char* path, int flags);
int board_close(int fd);
ssize_t board_read(int fd, void* buf, size_t len);
ssize_t board_write(int fd, const void* buf, size_t len);
int board_ioctl(int fd, unsigned long request, void* arg);
void* board_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset);
int board_munmap(void* addr, size_t len);

/* One 32-bit register load or store through a /dev/mem mapping. On the
 * board a plain volatile access (no system call); on the host the
 * simulated register space. */
uint32_t board_reg_read(const volatile void* addr);
void board_reg_write(volatile void* addr, uint32_t value);

#ifdef __cplusplus
}
#endif

#endif /* BOARD_DEV_H */
