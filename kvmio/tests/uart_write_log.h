/* The times at which a program wrote to its UART, as the benchmark's
 * preload (kvmio/bench/uart_write_clock.c) records them into a shared file:
 * the chip model can then start the bytes on its line when they were
 * written, as a UART does, instead of when the stand-in's pseudo-terminal
 * hands them on (a kernel worker of ordinary priority, late on a busy
 * machine). */
#ifndef KVMIO_UART_WRITE_LOG_H
#define KVMIO_UART_WRITE_LOG_H

#include <stdint.h>

#define UART_WRITE_LOG_ENV "KVMIO_UART_WRITE_LOG"
#define UART_WRITE_LOG_MAX 65536

struct UartWrite {
    int64_t us;     /* CLOCK_MONOTONIC when the write returned; 0 while the slot is being filled */
    uint32_t bytes; /* bytes written */
    uint32_t unused;
};

struct UartWriteLog {
    uint64_t count; /* slots taken */
    struct UartWrite entry[UART_WRITE_LOG_MAX];
};

#endif
