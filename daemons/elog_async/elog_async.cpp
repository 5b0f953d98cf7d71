// The asynchronous log output: ring buffer, wake-up semaphore and output
// thread.
#include "elog_async.h"

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>

#include <cstring>

#include "elog.h"
#include "common.h"

namespace {

// Takes finished log lines into a byte ring and has one detached thread write them out, so that a
// logging caller waits for a memory copy and not for the port output. A line comes in through
// elog_async_output, async_put_log copies it, and a semaphore post wakes the thread, which empties
// the ring line by line. The indices and flags are guarded by the logger's output lock: the writer
// enters with it held, the reader takes it itself. elog_async_init has to run before the ring is
// enabled, since the post needs the semaphore.
constexpr size_t kRing = ELOG_ASYNC_OUTPUT_BUF_SIZE;
// The platform minimum is larger than the 1 KiB once asked for; this is
// what the output thread needs with its line buffer on the side.
constexpr size_t kThreadStack = 64 * 1024;

char log_buf[kRing];
size_t write_index = 0;
size_t read_index = 0;
// Equal indices can mean an empty or a full ring, and this flag tells them apart. A write that
// takes the last free byte sets it; a read that removes anything clears it.
bool buf_is_full = false;
bool buf_is_empty = true;
bool is_enabled = false;
bool init_ok = false;
sem_t output_notice;
pthread_t async_output_thread;
char poll_get_buf[ELOG_ASYNC_POLL_GET_LOG_BUF_SIZE];

size_t async_get_buf_space() {
    return kRing - elog_async_get_buf_used();
}

size_t async_put_log(const char* log, size_t size) {
    const size_t space = async_get_buf_space();
    if (space == 0)
        return 0;
    if (space <= size) {
        size = space;
        buf_is_full = true;
    }
    if (write_index + size < kRing) {
        memcpy(log_buf + write_index, log, size);
        write_index += size;
    } else {
        // With write_index 10200 and 100 bytes, 40 go to the end and 60 to the start, leaving
        // write_index at 60. A line ending exactly at the end also comes here: the second copy is
        // then empty and the index becomes 0.
        const size_t first = kRing - write_index;
        memcpy(log_buf + write_index, log, first);
        memcpy(log_buf, log + first, size - first);
        write_index = size - first;
    }
    buf_is_empty = false;
    return size;
}

void* async_output(void*) {
    NameThread("elog-async");
    for (;;) {
        // A signal can end sem_wait early, so the wait is repeated.
        while (sem_wait(&output_notice) != 0) {
        }
        size_t n;
        // One wake-up drains the whole ring, so a later post may find it empty and the thread just
        // waits again.
        while ((n = elog_async_get_line_log(poll_get_buf, sizeof poll_get_buf)) > 0)
            elog_port_output(poll_get_buf, n);
    }
    return nullptr;
}

}  // namespace

extern "C" {

size_t elog_async_get_buf_used(void) {
    if (write_index > read_index)
        return write_index - read_index;
    // Wrapped content: read_index 10000 and write_index 200 give 240 + 200 = 440 bytes.
    if (write_index < read_index)
        return kRing - read_index + write_index;
    return buf_is_full ? kRing : 0;
}

void elog_async_output(const char* log, size_t size) {
    if (!is_enabled) {
        elog_port_output(log, size);
        return;
    }
    if (async_put_log(log, size) > 0)
        elog_async_output_notice();
}

size_t elog_async_get_line_log(char* log, size_t size) {
    elog_output_lock();
    const size_t used = elog_async_get_buf_used();
    if (used == 0 || size == 0) {
        elog_output_unlock();
        return 0;
    }
    const size_t n = used < size ? used : size;
    size_t copied;
    if (read_index + n >= kRing) {
        const size_t tail = kRing - read_index;
        copied = elog_cpyln(log, log_buf + read_index, tail);
        if (copied == tail && log[copied - 1] != '\n') {  // the line goes on at the start
            const size_t more = elog_cpyln(log + copied, log_buf, n - copied);
            copied += more;
            read_index = more;
        } else {
            read_index += copied;
        }
    } else {
        copied = elog_cpyln(log, log_buf + read_index, n);
        read_index += copied;
    }
    if (copied == used)
        buf_is_empty = true;
    if (copied > 0)
        buf_is_full = false;
    elog_output_unlock();
    return copied;
}

void elog_async_output_notice(void) {
    sem_post(&output_notice);
}

void elog_async_enabled(bool enabled) {
    is_enabled = enabled;
}

int elog_async_init(void) {
    if (init_ok)
        return 0;
    sem_init(&output_notice, 0, 0);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kThreadStack);
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_RR) - 1;
    pthread_attr_setschedpolicy(&attr, SCHED_RR);
    pthread_attr_setschedparam(&attr, &param);
    // Marked before the thread can look at it.
    init_ok = true;
    if (pthread_create(&async_output_thread, &attr, async_output, nullptr) != 0)
        init_ok = false;
    pthread_attr_destroy(&attr);
    return 0;
}

}  // extern "C"
