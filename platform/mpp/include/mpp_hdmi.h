/* HDMI transmitter: life cycle (attributes, sink capability, callbacks come
 * with the HDMI output). */
#ifndef MPP_HDMI_H
#define MPP_HDMI_H

#include "mpp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum hiHI_HDMI_ID_E {
    HI_HDMI_ID_0 = 0,
    HI_HDMI_ID_BUTT
} HI_HDMI_ID_E;

HI_S32 HI_MPI_HDMI_Init(HI_VOID);
HI_S32 HI_MPI_HDMI_DeInit(HI_VOID);
HI_S32 HI_MPI_HDMI_Open(HI_HDMI_ID_E enHdmi);
HI_S32 HI_MPI_HDMI_Close(HI_HDMI_ID_E enHdmi);
HI_S32 HI_MPI_HDMI_Start(HI_HDMI_ID_E enHdmi);
HI_S32 HI_MPI_HDMI_Stop(HI_HDMI_ID_E enHdmi);

#ifdef __cplusplus
}
#endif

#endif /* MPP_HDMI_H */
