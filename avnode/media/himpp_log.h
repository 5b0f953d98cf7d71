// Log lines of HimppMaster: tag "HimppMaster", source file himpp_master,
// the function name and the source line.
#pragma once

#include "elog.h"

#define HM_TAG "HimppMaster"
#define HM_LOG(level, ...) elog_output(level, HM_TAG, "himpp_master.cpp", __func__, __LINE__, __VA_ARGS__)
#define HM_A(...) HM_LOG(ELOG_LVL_ASSERT, __VA_ARGS__)
#define HM_E(...) HM_LOG(ELOG_LVL_ERROR, __VA_ARGS__)
#define HM_W(...) HM_LOG(ELOG_LVL_WARN, __VA_ARGS__)
#define HM_I(...) HM_LOG(ELOG_LVL_INFO, __VA_ARGS__)
#define HM_D(...) HM_LOG(ELOG_LVL_DEBUG, __VA_ARGS__)

// Scheduling policy numbers of CreateThread.
#define HM_SCHED_FIFO 1
#define HM_SCHED_RR 2
