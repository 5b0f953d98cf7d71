/*
 * Passes printf-style lines to one process-wide sink, held atomically so that it can change while
 * other threads log.
 */
#include "log_info.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<streamout::log_sink_fn> g_sink{nullptr};
}

namespace streamout {
void set_log_sink(log_sink_fn sink) { g_sink.store(sink); }
}  // namespace streamout

void log_info(const char* fmt, ...) {
    // Loaded once, so that the pointer tested is the pointer called.
    streamout::log_sink_fn sink = g_sink.load();
    if (!sink) return;
    // Longer lines are cut to 1023 characters.
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    sink(line);
}
