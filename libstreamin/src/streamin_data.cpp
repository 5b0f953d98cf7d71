// Exported data of the library, the URL mask and the gating of its log
// lines, and its clock.
#include <time.h>

#include "libstreamin.h"
#include "lsi_log.h"

extern "C" {
// Read-only strings and bytes with C linkage, so users of the library find them under their plain
// names.
const char* const user_agent = "rtsp client version 1.0.0.1 (libstreamin, node RTSP client)";
const unsigned char h264_header[4] = {0x00, 0x00, 0x00, 0x01};
const unsigned char h265_header[4] = {0x00, 0x00, 0x00, 0x01};
}

namespace lsi {

std::string mask_url(const std::string& url) {
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t slash = url.find('/', start);
    // The last @ before the first slash ends the user info, so a password holding @ is masked
    // whole: u:a@b@host/x becomes ***:***@host/x.
    size_t at = url.rfind('@', slash == std::string::npos ? std::string::npos : slash);
    if (at == std::string::npos || at < start) return url;
    std::string userinfo = url.substr(start, at - start);
    std::string masked = userinfo.find(':') == std::string::npos ? "***" : "***:***";
    return url.substr(0, start) + masked + url.substr(at);
}

// The monotonic clock does not follow changes of the wall clock, so differences between two calls
// are usable as elapsed time.
int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {
thread_local bool t_session_lines = true;
}

bool session_lines() { return t_session_lines; }

void set_session_lines(bool on) { t_session_lines = on; }

}  // namespace lsi
