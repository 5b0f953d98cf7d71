/*
 * The media platform as the node programs see it (host stand-in): include
 * this one header for every HI_MPI_* call, record and constant.
 */
#ifndef MPP_H
#define MPP_H

#include "mpp_types.h"

#endif /* MPP_H */
