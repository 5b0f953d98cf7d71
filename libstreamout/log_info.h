// The library's log hook. By default it writes nothing (the library prints
// nothing); a test or an embedding program may install a sink.
#pragma once

namespace streamout {

typedef void (*log_sink_fn)(const char* line);

// Installs the sink that receives every formatted log line (null: none).
void set_log_sink(log_sink_fn sink);

}  // namespace streamout

// printf-style; formats only when a sink is installed.
void log_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
