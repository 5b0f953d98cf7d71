// The settings globals the platform layer reads, with their start values
// (the program defines them with its other process-wide globals).
#include "hi35xx_comm_fun.h"

int gVdecChnMax = 8;
int gbEnKvmMode = 0;
int gOsdMaxWidth = 20000;
int gOsdMaxHeight = 300;
USER_RESOLUTION_S gstUserRes = {0, 0, 0, 0, 0, 0, 0};
