// Console lines of capnode: "[function]-line: " and the text as given.
// A few lines go through the logger with the tag "NO_TAG".
#pragma once

#include <cstdio>

#include "elog.h"
#include "outside_log.h"

#define CAPNODE_PRT(fmt, ...) printf("[%s]-%d: " fmt, __FUNCTION__, __LINE__, ##__VA_ARGS__)
// The same line with a name of the caller's choice in place of the function.
#define CAPNODE_PRT_AS(name, fmt, ...) printf("[%s]-%d: " fmt, name, __LINE__, ##__VA_ARGS__)
// A line that outside input causes (a bad datagram or record): written at
// most once a second per cause and sender, then with the count of those
// left out (OutsidePrintf). The format has no line end; outside bytes in
// it go through EscapeOutside.
#define CAPNODE_OUTSIDE_AS(cause, sender, name, fmt, ...) \
    OutsidePrintf(cause, sender, "[%s]-%d: " fmt, name, __LINE__, ##__VA_ARGS__)

#define CAPNODE_TAG "NO_TAG"
#define CAPNODE_LOG(level, ...) elog_output(level, CAPNODE_TAG, __FILE__, __func__, __LINE__, __VA_ARGS__)
