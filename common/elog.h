/* The process-wide logger: filtered, formatted lines to the console and,
 * once a log server is armed, the same bytes as one UDP datagram each.
 * Plain C declarations, usable from C and C++. */
#ifndef ELOG_H
#define ELOG_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Levels, 0 most severe. */
#define ELOG_LVL_ASSERT 0
#define ELOG_LVL_ERROR 1
#define ELOG_LVL_WARN 2
#define ELOG_LVL_INFO 3
#define ELOG_LVL_DEBUG 4
#define ELOG_LVL_VERBOSE 5
#define ELOG_LVL_TOTAL_NUM 6

/* Parts of a line, one flag set per level. */
#define ELOG_FMT_LVL 0x01    /* level text in brackets */
#define ELOG_FMT_TAG 0x02    /* tag in parentheses */
#define ELOG_FMT_TIME 0x04   /* local time with microseconds */
#define ELOG_FMT_P_INFO 0x08 /* process id */
#define ELOG_FMT_T_INFO 0x10 /* thread id */
#define ELOG_FMT_DIR 0x20    /* source file as passed */
#define ELOG_FMT_FUNC 0x40   /* function name */
#define ELOG_FMT_LINE 0x80   /* line number */
#define ELOG_FMT_ALL 0xFF

/* Size of the one shared line buffer. */
#define ELOG_LINE_BUF_SIZE 1024
#define ELOG_FILTER_TAG_MAX_LEN 30
#define ELOG_FILTER_KW_MAX_LEN 16
#define ELOG_SW_VERSION "2.0.0"

#if defined(__GNUC__)
#define ELOG_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define ELOG_PRINTF(f, a)
#endif

/* Start-up of the node programs: unbuffered stdout, port set-up, line
 * formats, start line, colour on; a level of 0 to 5 becomes the filter
 * level, 6 or more switches the output off. */
void EasyloggerInit(unsigned int level);

int elog_init(void);
void elog_start(void);
void elog_set_fmt(uint8_t level, size_t set);
void elog_set_filter_lvl(uint8_t level);
uint8_t elog_get_filter_lvl(void);
void elog_set_filter_tag(const char* tag);
void elog_set_filter_kw(const char* keyword);
const char* elog_get_filter_kw(void);
void elog_set_output_enabled(bool enabled);
bool elog_get_output_enabled(void);
void elog_set_text_color_enabled(bool enabled);
bool elog_get_text_color_enabled(void);

/* One filtered, formatted line. */
void elog_output(uint8_t level, const char* tag, const char* file, const char* func, long line,
                 const char* format, ...) ELOG_PRINTF(6, 7);
/* Raw text without header, not filtered by level, tag or keyword. */
void elog_raw(const char* format, ...) ELOG_PRINTF(1, 2);

/* Arms (valid IPv4 text; greets the server), re-arms or, with NULL,
 * disarms the UDP log server; 1 on success, 0 for an invalid address. */
int elog_set_logserver_ip(const char* ip, unsigned int port);

void elog_output_lock(void);
void elog_output_unlock(void);
size_t elog_strcpy(size_t cur_len, char* dst, const char* src);
size_t elog_cpyln(char* line, const char* log, size_t len);

/* Port layer. */
int elog_port_init(void);
void elog_port_output(const char* log, size_t size);
void elog_port_output_lock(void);
void elog_port_output_unlock(void);
const char* elog_port_get_time(void);
const char* elog_port_get_p_info(void);
const char* elog_port_get_t_info(void);

/* Shorthands that fill in the caller's source position. */
#define elog_a(tag, ...) elog_output(ELOG_LVL_ASSERT, tag, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define elog_e(tag, ...) elog_output(ELOG_LVL_ERROR, tag, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define elog_w(tag, ...) elog_output(ELOG_LVL_WARN, tag, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define elog_i(tag, ...) elog_output(ELOG_LVL_INFO, tag, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define elog_d(tag, ...) elog_output(ELOG_LVL_DEBUG, tag, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define elog_v(tag, ...) elog_output(ELOG_LVL_VERBOSE, tag, __FILE__, __func__, __LINE__, __VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif /* ELOG_H */
