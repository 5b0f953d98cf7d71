// Capture devices and channels (channel n belongs to device n / 4).
#include "state.h"

namespace mpp {
namespace detail {

void ResetVi() {
    St().vi_dev = {};
    St().vi_chn = {};
}

namespace {

HI_S32 DevCheck(VI_DEV dev) {
    return CheckId(HI_ID_VI, dev, VI_MAX_DEV_NUM, MPP_ERR_INVALID_DEVID);
}

HI_S32 ChnCheck(VI_CHN chn) {
    return CheckId(HI_ID_VI, chn, VI_MAX_CHN_NUM, MPP_ERR_INVALID_CHNID);
}

}  // namespace
}  // namespace detail
}  // namespace mpp

using namespace mpp::detail;

extern "C" {

HI_S32 HI_MPI_VI_SetDevAttr(VI_DEV dev, const VI_DEV_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VI_SetDevAttr", dev);
    MPP_CHECK(DevCheck(dev));
    if (!attr)
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_NULL_PTR));
    ViDev& d = St().vi_dev[dev];
    if (d.enabled)
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_NOT_PERM));
    if (attr->enIntfMode < VI_MODE_BT656 || attr->enIntfMode > VI_MODE_BT1120_INTERLEAVED ||
        attr->enClkEdge < VI_CLK_EDGE_SINGLE_UP || attr->enClkEdge > VI_CLK_EDGE_DOUBLE)
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_ILLEGAL_PARAM));
    d.attr = *attr;
    d.attr_set = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_GetDevAttr(VI_DEV dev, VI_DEV_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VI_GetDevAttr", dev);
    MPP_CHECK(DevCheck(dev));
    MPP_DONE(CopyOut(HI_ID_VI, St().vi_dev[dev].attr, attr, St().vi_dev[dev].attr_set));
}

HI_S32 HI_MPI_VI_EnableDev(VI_DEV dev) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VI_EnableDev", dev);
    MPP_CHECK(DevCheck(dev));
    ViDev& d = St().vi_dev[dev];
    if (!d.attr_set)
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_NOT_CONFIG));
    d.enabled = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_DisableDev(VI_DEV dev) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VI_DisableDev", dev);
    MPP_CHECK(DevCheck(dev));
    for (int c = dev * 4; c < dev * 4 + 4; ++c) {
        if (St().vi_chn[c].enabled)
            MPP_DONE(Err(HI_ID_VI, MPP_ERR_NOT_PERM));
    }
    St().vi_dev[dev].enabled = false;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_SetChnAttr(VI_CHN chn, const VI_CHN_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VI_SetChnAttr", chn, attr ? attr->stDestSize.u32Width : 0, attr ? attr->stDestSize.u32Height : 0);
    MPP_CHECK(ChnCheck(chn));
    if (!attr)
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_NULL_PTR));
    const RECT_S& r = attr->stCapRect;
    const bool ok = r.s32X >= 0 && r.s32Y >= 0 && r.u32Width > 0 && r.u32Height > 0 && r.u32Width <= 4096 &&
                    r.u32Height <= 4096 && attr->stDestSize.u32Width > 0 && attr->stDestSize.u32Height > 0 &&
                    attr->stDestSize.u32Width <= r.u32Width && attr->stDestSize.u32Height <= r.u32Height &&
                    (attr->enPixFormat == PIXEL_FORMAT_YUV_SEMIPLANAR_420 ||
                     attr->enPixFormat == PIXEL_FORMAT_YUV_SEMIPLANAR_422) &&
                    attr->enCapSel >= VI_CAPSEL_TOP && attr->enCapSel <= VI_CAPSEL_BOTH;
    if (!ok)
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_ILLEGAL_PARAM));
    St().vi_chn[chn].attr = *attr;
    St().vi_chn[chn].attr_set = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_GetChnAttr(VI_CHN chn, VI_CHN_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VI_GetChnAttr", chn);
    MPP_CHECK(ChnCheck(chn));
    MPP_DONE(CopyOut(HI_ID_VI, St().vi_chn[chn].attr, attr, St().vi_chn[chn].attr_set));
}

HI_S32 HI_MPI_VI_EnableChn(VI_CHN chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VI_EnableChn", chn);
    MPP_CHECK(ChnCheck(chn));
    ViChn& c = St().vi_chn[chn];
    if (!c.attr_set)
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_NOT_CONFIG));
    if (!St().vi_dev[chn / 4].enabled)
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_NOT_ENABLE));
    c.enabled = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_DisableChn(VI_CHN chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VI_DisableChn", chn);
    MPP_CHECK(ChnCheck(chn));
    St().vi_chn[chn].enabled = false;
    St().vi_chn[chn].user_pic_on = false;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_SetUserPic(VI_CHN chn, const VI_USERPIC_ATTR_S* pic) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VI_SetUserPic", chn);
    MPP_CHECK(ChnCheck(chn));
    if (!pic)
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_NULL_PTR));
    if (pic->enUsrPicMode != VI_USERPIC_MODE_PIC && pic->enUsrPicMode != VI_USERPIC_MODE_BGC)
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_ILLEGAL_PARAM));
    St().vi_chn[chn].user_pic = *pic;
    St().vi_chn[chn].user_pic_set = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_EnableUserPic(VI_CHN chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VI_EnableUserPic", chn);
    MPP_CHECK(ChnCheck(chn));
    ViChn& c = St().vi_chn[chn];
    if (!c.user_pic_set)
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_NOT_CONFIG));
    if (!c.enabled)
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_NOT_ENABLE));
    c.user_pic_on = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_DisableUserPic(VI_CHN chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VI_DisableUserPic", chn);
    MPP_CHECK(ChnCheck(chn));
    St().vi_chn[chn].user_pic_on = false;
    MPP_DONE(HI_SUCCESS);
}

}  // extern "C"
