// The settings the platform layer reads (gVdecChnMax, gbEnKvmMode,
// gOsdMaxWidth, gOsdMaxHeight, gstUserRes) come with their start values
// from global.h's Settings(), in the tests as in the program: nothing is
// defined here.
#include "hi35xx_comm_fun.h"
