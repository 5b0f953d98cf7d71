// Console log lines of the library: "\n[libstreamin.so]-<line>: <text>".
#ifndef LSI_LOG_H
#define LSI_LOG_H

#include <cstdint>
#include <cstdio>
#include <string>

#define LSI_LOG(fmt, ...)                                                          \
    do {                                                                           \
        std::printf("\n[%s]-%d: " fmt, "libstreamin.so", __LINE__, ##__VA_ARGS__); \
        std::fflush(stdout);                                                       \
    } while (0)

// A line of a session: caused by what the server sent or failed to send.
// It goes out unless the thread that runs the session has muted its lines
// (lsi::set_session_lines: a client whose sessions keep ending early logs
// them once in a while, see tiny_rtsp::_gate_session_lines).
#define LSI_SESSION_LOG(fmt, ...)                                  \
    do {                                                           \
        if (lsi::session_lines()) LSI_LOG(fmt, ##__VA_ARGS__);     \
    } while (0)

namespace lsi {
// The URL with the user name and password of its authority replaced by
// "***", so that credentials never reach a log line.
std::string mask_url(const std::string& url);
// Milliseconds of the monotonic clock.
int64_t monotonic_ms();

// Whether the session lines of the calling thread go out (true until the
// thread sets otherwise).
bool session_lines();
void set_session_lines(bool on);

}  // namespace lsi

#endif  // LSI_LOG_H
