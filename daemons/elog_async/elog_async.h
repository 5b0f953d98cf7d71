/* Asynchronous output of the logger for the board daemons: finished log
 * lines go into a 10240-byte ring and an output thread writes them line by
 * line through the logger's port output (console and log server).
 * Before it is switched on, a line goes straight to the port output. */
#ifndef ELOG_ASYNC_H
#define ELOG_ASYNC_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ELOG_ASYNC_OUTPUT_BUF_SIZE 10240
#define ELOG_ASYNC_POLL_GET_LOG_BUF_SIZE 1020

/* Creates the wake-up semaphore and the output thread once; 0 (no error). */
int elog_async_init(void);
void elog_async_enabled(bool enabled);
/* The line output of the logger: called with the logger's output lock
 * held. A line larger than the free room is cut to it; a full ring drops
 * the line. */
void elog_async_output(const char* log, size_t size);
size_t elog_async_get_buf_used(void);
/* Takes at most one line of at most size bytes out of the ring (under the
 * output lock); the byte count. The line is not zero-terminated. */
size_t elog_async_get_line_log(char* log, size_t size);
void elog_async_output_notice(void);

#ifdef __cplusplus
}
#endif

#endif /* ELOG_ASYNC_H */
