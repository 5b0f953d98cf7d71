// Console lines of capnode: "[function]-line: " and the text as given.
// A few lines go through the logger with the tag "NO_TAG".
#pragma once

#include <cstdio>

#include "elog.h"

#define CAPNODE_PRT(fmt, ...) printf("[%s]-%d: " fmt, __FUNCTION__, __LINE__, ##__VA_ARGS__)
// The same line with a name of the caller's choice in place of the function.
#define CAPNODE_PRT_AS(name, fmt, ...) printf("[%s]-%d: " fmt, name, __LINE__, ##__VA_ARGS__)

#define CAPNODE_TAG "NO_TAG"
#define CAPNODE_LOG(level, ...) elog_output(level, CAPNODE_TAG, __FILE__, __func__, __LINE__, __VA_ARGS__)
