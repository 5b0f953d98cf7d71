// The logger core: filters, line assembly in the shared buffer, raw output
// and start-up. The console and log-server output is in elog_port.cpp.
//
// The output lock is a statically initialised mutex and is always taken
// around the shared line buffer, whether or not the logger was started, so
// no line is ever assembled or sent unlocked. A logger that was never
// started (EasyloggerInit/elog_init not called) stays silent even when its
// output is switched on by a control command.
#include "elog.h"
#include "outside_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

struct ElogState {
    uint8_t filter_level;
    char filter_tag[ELOG_FILTER_TAG_MAX_LEN + 1];
    char filter_keyword[ELOG_FILTER_KW_MAX_LEN + 1];
    size_t enabled_fmt_set[ELOG_LVL_TOTAL_NUM];
    bool output_enabled;
    bool output_lock_enabled;
    bool output_is_locked_before_enable;
    bool output_is_locked_before_disable;
    bool text_color_enabled;
};

// Zero at program start: output off until start-up.
ElogState elog;
// Set once elog_init has run (whatever the port set-up gave).
bool l_started = false;

char log_buf[ELOG_LINE_BUF_SIZE];

const char* const level_output_info[] = {
    "ASSERT ", "ERROR  ", "WARN   ", "INFO   ", "DEBUG  ", "VERBOSE",
};

const char* const color_output_info[] = {
    "35;22m", "31;22m", "33;22m", "36;22m", "32;22m", "34;22m",
};

const char kCsiStart[] = "\033[";
const char kCsiEnd[] = "\033[0m";
const char kNewline[] = "\n";
// Room kept at the end of a line for the colour end and the newline.
constexpr size_t kLineMaxBody = ELOG_LINE_BUF_SIZE - (sizeof kCsiEnd - 1) - (sizeof kNewline - 1);

// A level above verbose is a programming error: report it and stop the
// calling thread here (sleeping, so a real-time thread does not spin).
#define ELOG_ASSERT(EXPR)                                                                      \
    if (!(EXPR)) {                                                                             \
        elog_output(ELOG_LVL_ASSERT, "elog", __FILE__, __func__, __LINE__,                     \
                    "(%s) has assert failed at %s:%ld.", #EXPR, __func__, (long)__LINE__);     \
        for (;;) pause();                                                                      \
    }

bool get_fmt_enabled(uint8_t level, size_t set) {
    ELOG_ASSERT(level <= ELOG_LVL_VERBOSE);
    return (elog.enabled_fmt_set[level] & set) != 0;
}

}  // namespace

extern "C" {

void EasyloggerInit(unsigned int level) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    elog_init();
    elog_set_fmt(ELOG_LVL_ASSERT, ELOG_FMT_ALL);
    elog_set_fmt(ELOG_LVL_ERROR, ELOG_FMT_ALL & ~(ELOG_FMT_P_INFO | ELOG_FMT_T_INFO));
    elog_set_fmt(ELOG_LVL_WARN, ELOG_FMT_ALL & ~(ELOG_FMT_P_INFO | ELOG_FMT_T_INFO));
    elog_set_fmt(ELOG_LVL_INFO, ELOG_FMT_ALL & ~(ELOG_FMT_P_INFO | ELOG_FMT_T_INFO | ELOG_FMT_DIR));
    elog_set_fmt(ELOG_LVL_DEBUG, ELOG_FMT_ALL & ~(ELOG_FMT_TAG | ELOG_FMT_P_INFO |
                                                  ELOG_FMT_T_INFO | ELOG_FMT_DIR));
    elog_set_fmt(ELOG_LVL_VERBOSE, ELOG_FMT_ALL);
    elog_start();
    elog_set_text_color_enabled(true);
    if (level <= ELOG_LVL_VERBOSE) {
        elog_set_filter_lvl(static_cast<uint8_t>(level));
    } else {
        elog_set_output_enabled(false);
    }
}

int elog_init(void) {
    l_started = true;
    if (elog_port_init() != 0) return 1;
    elog.output_lock_enabled = true;
    elog.output_is_locked_before_enable = false;
    elog.output_is_locked_before_disable = false;
    elog_set_text_color_enabled(false);
    elog_set_filter_lvl(ELOG_LVL_VERBOSE);
    return 0;
}

void elog_start(void) {
    elog_set_output_enabled(true);
    elog_output(ELOG_LVL_INFO, "elog", __FILE__, __func__, __LINE__,
                "EasyLogger V%s is initialize success.", ELOG_SW_VERSION);
}

void elog_set_fmt(uint8_t level, size_t set) {
    ELOG_ASSERT(level <= ELOG_LVL_VERBOSE);
    elog.enabled_fmt_set[level] = set;
}

void elog_set_filter_lvl(uint8_t level) {
    ELOG_ASSERT(level <= ELOG_LVL_VERBOSE);
    elog.filter_level = level;
}

uint8_t elog_get_filter_lvl(void) { return elog.filter_level; }

void elog_set_filter_tag(const char* tag) {
    std::strncpy(elog.filter_tag, tag ? tag : "", ELOG_FILTER_TAG_MAX_LEN);
    elog.filter_tag[ELOG_FILTER_TAG_MAX_LEN] = '\0';
}

void elog_set_filter_kw(const char* keyword) {
    std::strncpy(elog.filter_keyword, keyword ? keyword : "", ELOG_FILTER_KW_MAX_LEN);
    elog.filter_keyword[ELOG_FILTER_KW_MAX_LEN] = '\0';
}

const char* elog_get_filter_kw(void) { return elog.filter_keyword; }

void elog_set_output_enabled(bool enabled) { elog.output_enabled = enabled; }
bool elog_get_output_enabled(void) { return elog.output_enabled; }
void elog_set_text_color_enabled(bool enabled) { elog.text_color_enabled = enabled; }
bool elog_get_text_color_enabled(void) { return elog.text_color_enabled; }

// Always locks: the shared buffer and the log-server address are never
// touched without the lock.
void elog_output_lock(void) { elog_port_output_lock(); }
void elog_output_unlock(void) { elog_port_output_unlock(); }

size_t elog_strcpy(size_t cur_len, char* dst, const char* src) {
    if (cur_len >= ELOG_LINE_BUF_SIZE || src == nullptr) return 0;
    size_t n = 0;
    while (src[n] != '\0' && cur_len + n < ELOG_LINE_BUF_SIZE) {
        dst[n] = src[n];
        ++n;
    }
    return n;
}

size_t elog_cpyln(char* line, const char* log, size_t len) {
    if (line == nullptr || log == nullptr) return 0;
    size_t n = 0;
    while (n < len) {
        line[n] = log[n];
        if (log[n++] == '\n') break;
    }
    return n;
}

// A line is one line: when the arguments of a message bring control
// characters of their own (outside bytes that a format shows: a line end,
// a terminal escape), every control character of the message is escaped, so
// that no text can end a line early, forge the next one or steer a terminal.
// A message whose control characters are all its format's own (a dump laid
// out over several lines) is written as it is.
static size_t EscapeBody(const char* format, size_t body, size_t len) {
    const size_t unsafe = UnsafeBytes(log_buf + body, len - body);
    if (unsafe == 0 || unsafe <= UnsafeBytes(format, std::strlen(format))) return len;
    static char escaped[ELOG_LINE_BUF_SIZE];  // under the output lock
    const size_t n = EscapeOutsideInto(log_buf + body, len - body, escaped, kLineMaxBody - body);
    std::memcpy(log_buf + body, escaped, n);
    return body + n;
}

void elog_output(uint8_t level, const char* tag, const char* file, const char* func, long line,
                 const char* format, ...) {
    ELOG_ASSERT(level <= ELOG_LVL_VERBOSE);
    if (!l_started || !elog.output_enabled || level > elog.filter_level) return;
    if (tag == nullptr) tag = "";
    if (std::strstr(tag, elog.filter_tag) == nullptr) return;

    elog_output_lock();
    size_t len = 0;
    if (elog.text_color_enabled) {
        len += elog_strcpy(len, log_buf + len, kCsiStart);
        len += elog_strcpy(len, log_buf + len, color_output_info[level]);
    }
    if (get_fmt_enabled(level, ELOG_FMT_LVL)) {
        len += elog_strcpy(len, log_buf + len, "[");
        len += elog_strcpy(len, log_buf + len, level_output_info[level]);
        len += elog_strcpy(len, log_buf + len, "] ");
    }
    if (get_fmt_enabled(level, ELOG_FMT_TIME)) {
        len += elog_strcpy(len, log_buf + len, elog_port_get_time());
        len += elog_strcpy(len, log_buf + len, " - ");
    }
    if (get_fmt_enabled(level, ELOG_FMT_TAG)) {
        len += elog_strcpy(len, log_buf + len, "(");
        len += elog_strcpy(len, log_buf + len, tag);
        len += elog_strcpy(len, log_buf + len, ")");
    }
    if (get_fmt_enabled(level, ELOG_FMT_P_INFO | ELOG_FMT_T_INFO | ELOG_FMT_DIR | ELOG_FMT_FUNC |
                                   ELOG_FMT_LINE)) {
        const bool p_info = get_fmt_enabled(level, ELOG_FMT_P_INFO);
        const bool t_info = get_fmt_enabled(level, ELOG_FMT_T_INFO);
        const bool has_func = get_fmt_enabled(level, ELOG_FMT_FUNC);
        const bool has_line = get_fmt_enabled(level, ELOG_FMT_LINE);
        if (p_info) {
            len += elog_strcpy(len, log_buf + len, elog_port_get_p_info());
            if (t_info) len += elog_strcpy(len, log_buf + len, " ");
        }
        if (t_info) len += elog_strcpy(len, log_buf + len, elog_port_get_t_info());
        if (p_info || t_info) len += elog_strcpy(len, log_buf + len, " ");
        if (get_fmt_enabled(level, ELOG_FMT_DIR)) {
            len += elog_strcpy(len, log_buf + len, file);
            if (has_func) {
                len += elog_strcpy(len, log_buf + len, " ");
            } else if (has_line) {
                len += elog_strcpy(len, log_buf + len, ":");
            }
        }
        if (has_func) {
            len += elog_strcpy(len, log_buf + len, func);
            if (has_line) len += elog_strcpy(len, log_buf + len, ":");
        }
        if (has_line) {
            char line_num[6];
            std::snprintf(line_num, sizeof line_num, "%ld", line);
            len += elog_strcpy(len, log_buf + len, line_num);
        }
        len += elog_strcpy(len, log_buf + len, ":>> ");
    }

    va_list args;
    va_start(args, format);
    const size_t body = len;
    const int r = std::vsnprintf(log_buf + len, ELOG_LINE_BUF_SIZE - len, format, args);
    va_end(args);
    if (r >= 0 && len + static_cast<size_t>(r) <= kLineMaxBody) {
        len += static_cast<size_t>(r);
    } else {
        len = kLineMaxBody;
    }
    len = EscapeBody(format, body, len);

    if (elog.filter_keyword[0] != '\0') {
        log_buf[len] = '\0';
        if (std::strstr(log_buf, elog.filter_keyword) == nullptr) {
            elog_output_unlock();
            return;
        }
    }
    if (elog.text_color_enabled) len += elog_strcpy(len, log_buf + len, kCsiEnd);
    len += elog_strcpy(len, log_buf + len, kNewline);
    elog_port_output(log_buf, len);
    elog_output_unlock();
}

void elog_raw(const char* format, ...) {
    if (!l_started || !elog.output_enabled) return;
    elog_output_lock();
    va_list args;
    va_start(args, format);
    const int r = std::vsnprintf(log_buf, ELOG_LINE_BUF_SIZE, format, args);
    va_end(args);
    // A formatting error leaves nothing to send (the buffer holds an old line).
    if (r >= 0) {
        const size_t len = static_cast<size_t>(r) < ELOG_LINE_BUF_SIZE ? static_cast<size_t>(r)
                                                                        : ELOG_LINE_BUF_SIZE;
        elog_port_output(log_buf, len);
    }
    elog_output_unlock();
}

}  // extern "C"
