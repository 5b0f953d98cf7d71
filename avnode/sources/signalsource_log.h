// Log lines of the signal sources and their players: tag "SignalSource".
#pragma once

#include "elog.h"

#define SS_TAG "SignalSource"
#define SS_E(...) elog_e(SS_TAG, __VA_ARGS__)
#define SS_W(...) elog_w(SS_TAG, __VA_ARGS__)
#define SS_I(...) elog_i(SS_TAG, __VA_ARGS__)
#define SS_D(...) elog_d(SS_TAG, __VA_ARGS__)
