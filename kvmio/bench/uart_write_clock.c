/* Preloaded into hidbridge by hid_latency_bench: every write to a terminal
 * (hidbridge's only terminal is its UART) is recorded with the time it
 * returned, in the shared file named by KVMIO_UART_WRITE_LOG
 * (uart_write_log.h). Nothing else changes: the write is the C library's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "uart_write_log.h"

static struct UartWriteLog* write_log;
static ssize_t (*next_write)(int, const void*, size_t);

__attribute__((constructor)) static void OpenLog(void) {
    next_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    const char* path = getenv(UART_WRITE_LOG_ENV);
    if (!path)
        return;
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    void* p = mmap(NULL, sizeof *write_log, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p != MAP_FAILED)
        write_log = (struct UartWriteLog*)p;
}

ssize_t write(int fd, const void* buf, size_t len) {
    const ssize_t r = next_write(fd, buf, len);
    if (r <= 0 || !write_log)
        return r;
    const int saved = errno;
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    if (isatty(fd)) {
        const uint64_t i = __atomic_fetch_add(&write_log->count, 1, __ATOMIC_ACQ_REL);
        if (i < UART_WRITE_LOG_MAX) {
            write_log->entry[i].bytes = (uint32_t)r;
            __atomic_store_n(&write_log->entry[i].us, (int64_t)t.tv_sec * 1000000 + t.tv_nsec / 1000, __ATOMIC_RELEASE);
        }
    }
    errno = saved;
    return r;
}
