// Picture helpers of both programs' IVE operations: a data description of a
// region as the single-plane 8-bit image the engine's logic operations take.
#pragma once

#include <cstring>

#include "mpp.h"

inline IVE_IMAGE_S IveImageOfData(const IVE_DATA_S& d) {
    IVE_IMAGE_S i;
    std::memset(&i, 0, sizeof i);
    i.enType = IVE_IMAGE_TYPE_U8C1;
    i.u32PhyAddr[0] = d.u32PhyAddr;
    i.pu8VirAddr[0] = d.pu8VirAddr;
    i.u16Stride[0] = d.u16Stride;
    i.u16Width = d.u16Width;
    i.u16Height = d.u16Height;
    return i;
}
