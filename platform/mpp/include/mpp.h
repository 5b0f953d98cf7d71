/*
 * The media platform as the node programs see it (host stand-in): include
 * this one header for every HI_MPI_* call, record and constant.
 */
#ifndef MPP_H
#define MPP_H

#include "mpp_types.h"
#include "mpp_video.h"
#include "mpp_sys.h"
#include "mpp_vdec.h"
#include "mpp_vpss.h"
#include "mpp_vi.h"
#include "mpp_vo.h"
#include "mpp_venc.h"
#include "mpp_ive.h"
#include "mpp_vgs.h"
#include "mpp_hdmi.h"
#include "mpp_aio.h"
#include "mpp_aac.h"
#include "mpp_aenc.h"

#endif /* MPP_H */
