/*
 * Builds one HiUVC::Settings value from the shared SoftwareConfig and from the process-wide state.
 * A table of setting ids, one row per stream, lets a single loop fill both streams; the snapshot
 * fields follow, then the RTSP login and the multicast TTL. The result is returned by value as a
 * snapshot, so a caller that wants later changes has to call the function again.
 */
#include "uvc_settings.h"

#include <cstdio>

#include "common.h"
#include "global.h"
#include "singleton.h"
#include "software_config.h"

HiUVC::Settings UvcSettingsFromConfig() {
    auto cfg = Singleton<SoftwareConfig>::getInstance();
    // The cast wraps a negative setting into a huge number, so -1 arrives as 4294967295; no range
    // is checked here.
    auto num = [&](int id) { return static_cast<uint32_t>(cfg->GetInt(id)); };
    // Taking the array by reference lets sizeof see its 24 bytes, so a longer text is cut to 23
    // characters and still ends with a NUL. A pointer parameter would give the size of the pointer
    // instead.
    auto ip = [&](char (&dst)[24], int id) { snprintf(dst, sizeof dst, "%s", cfg->GetConfig(id).c_str()); };
    typedef SoftwareConfig C;
    // Keys of the main and the sub stream, in the order of the fields they fill.
    struct Keys {
        int en, same, mcast, type, rc, ip, port, gop, rate, dst, profile, minqp, maxqp, miniqp, iqp, pqp, bqp, w, h;
    };
    // The rows are filled by position and each entry is a plain int, so an id moved or left out
    // shifts the later fields of that stream without a compile error. The row number is also the
    // index into out.stream.
    static const Keys kKeys[HiUVC::kStreamNum] = {
        {C::kUVC_M_VENC_En, C::kUVC_M_VENC_SAME_INPUT, C::kUVC_M_McastEnable, C::kUVC_M_VENC_Type, C::kUVC_M_RcMode,
         C::kUVC_M_McastIpAddr, C::kUVC_M_McastPort, C::kUVC_M_Gop, C::kUVC_M_BitRate, C::kUVC_M_DstFrmRate,
         C::kUVC_M_Profile, C::kUVC_M_MIN_QP, C::kUVC_M_MAX_QP, C::kUVC_M_MinI_Qp, C::kUVC_M_I_QP, C::kUVC_M_P_QP,
         C::kUVC_M_B_QP, C::kUVC_M_VENC_W, C::kUVC_M_VENC_H},
        {C::kUVC_S0_VENC_En, C::kUVC_S0_VENC_SAME_INPUT, C::kUVC_S0_McastEnable, C::kUVC_S0_VENC_Type,
         C::kUVC_S0_RcMode, C::kUVC_S0_McastIpAddr, C::kUVC_S0_McastPort, C::kUVC_S0_Gop, C::kUVC_S0_BitRate,
         C::kUVC_S0_DstFrmRate, C::kUVC_S0_Profile, C::kUVC_S0_MIN_QP, C::kUVC_S0_MAX_QP, C::kUVC_S0_MinI_Qp,
         C::kUVC_S0_I_QP, C::kUVC_S0_P_QP, C::kUVC_S0_B_QP, C::kUVC_S0_VENC_W, C::kUVC_S0_VENC_H},
    };
    HiUVC::Settings out = {};
    for (int i = 0; i < HiUVC::kStreamNum; ++i) {
        const Keys& k = kKeys[i];
        HiUVC::StreamParam& s = out.stream[i];
        s.u32Enable = num(k.en);
        s.u32SameInput = num(k.same);
        s.u32McastEnable = num(k.mcast);
        s.u32Payload = num(k.type);
        s.u32RcMode = num(k.rc);
        ip(s.szMcastIp, k.ip);
        s.u32McastPort = num(k.port);
        s.u32Gop = num(k.gop);
        s.u32BitRate = num(k.rate);
        s.u32DstFrmRate = num(k.dst);
        s.u32Profile = num(k.profile);
        s.u32MinQp = num(k.minqp);
        s.u32MaxQp = num(k.maxqp);
        s.u32MinIQp = num(k.miniqp);
        s.u32IQp = num(k.iqp);
        s.u32PQp = num(k.pqp);
        s.u32BQp = num(k.bqp);
        s.u32Width = num(k.w);
        s.u32Height = num(k.h);
    }
    HiUVC::SnapParam& snap = out.snap;
    snap.u32Enable = num(C::kUVC_SnapEnable);
    snap.u32McastEnable = num(C::kUVC_SnapMcastEnable);
    ip(snap.szMcastIp, C::kUVC_SnapMcastIpAddr);
    snap.u32McastPort = num(C::kUVC_SnapMcastPort);
    snap.u32Width = num(C::kUVC_SnapWidth);
    snap.u32Height = num(C::kUVC_SnapHeight);
    snap.u32FrmRate = num(C::kUVC_SnapFrmRate);
    snap.u32Quality = num(C::kUVC_SnapQuality);
    snap.u32PackLen = num(C::kUVC_SnapPackLen);
    snap.u32PackInterval = num(C::kUVC_SnapPackInterval);
    out.rtsp_auth = Settings().gbRtspPWEnable != 0;
    out.rtsp_user = Settings().gRtspUser;
    out.rtsp_password = Settings().gRtspPasswd;
    out.mcast_ttl = Settings().gMltTTL;
    return out;
}
