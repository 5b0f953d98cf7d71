// Console and log lines of the platform layer (HI35xx helpers and the
// sample layer): console lines begin "[function]-line: ", decoder failures
// are one red line, logged lines carry the tag "HI35xx_COMM_FUN".
#pragma once

#include <cstdio>

#include "elog.h"

#define HI35XX_TAG "HI35xx_COMM_FUN"

#define HI35XX_LOG(level, ...) elog_output(level, HI35XX_TAG, __FILE__, __func__, __LINE__, __VA_ARGS__)

// Console line with the caller's name and line; the text is used as given.
#define HI35XX_PRT(fmt, ...) printf("[%s]-%d: " fmt, __FUNCTION__, __LINE__, ##__VA_ARGS__)

// Red console line of a failed platform call, then standard output is flushed.
#define HI35XX_RED(call, code)                                                                               \
    do {                                                                                                     \
        printf("\033[0;31m%s failed at %s: LINE: %d with %#x!\033[0;39m\n", call, __FUNCTION__, __LINE__, \
               static_cast<unsigned>(code));                                                                 \
        fflush(stdout);                                                                                      \
    } while (0)
#define HI35XX_RED_CHN(call, chn, code)                                                                         \
    do {                                                                                                        \
        printf("\033[0;31m%s chn %d failed at %s: LINE: %d with %#x!\033[0;39m\n", call, chn, __FUNCTION__, \
               __LINE__, static_cast<unsigned>(code));                                                          \
        fflush(stdout);                                                                                         \
    } while (0)
