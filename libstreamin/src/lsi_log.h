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

namespace lsi {
// The URL with the user name and password of its authority replaced by
// "***", so that credentials never reach a log line.
std::string mask_url(const std::string& url);
// Milliseconds of the monotonic clock.
int64_t monotonic_ms();
}  // namespace lsi

#endif  // LSI_LOG_H
