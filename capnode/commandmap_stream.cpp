// Stream multicast and snapshot commands: setMulticast (switch, group,
// port and repeat count of each video stream), connect (a control system
// hands the main stream to a destination or takes it away), setSnapMulticast
// and setSnap (snapshot target, crop, size, quality, packets).
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "commandmap.h"
#include "commandmap_util.h"
#include "hi35xx_comm_fun.h"
#include "pipeline.h"

namespace capnode {

namespace {

using cmd::Cfg;

// The settings of one stream's multicast: enable, ip, port, len, delay, num.
const int kMcastBase[3] = {Cfg::kChn0_M_McastEnable, Cfg::kChn0_S0_McastEnable, Cfg::kChn0_S1_McastEnable};
constexpr int kIp = 1, kPort = 2, kLen = 3, kDelay = 4, kNum = 5;

const char* IpFail(int stream) {
    return stream == 0 ? "set multicast_ip set failed" : "set mcast_ip set failed";
}
const char* PortFail(int stream) {
    return stream == 0 ? "set multicast_port len set failed" : "set mcast_port len set failed";
}

bool RuntimeOnly(cJSON* value) {
    cJSON* from = cmd::Str(value, "cmd_frome");
    return from && std::strcmp(from->valuestring, "nspc") == 0;
}

// A stored text's leading decimal value.
int StoredLeading(int id) {
    return std::atoi(cmd::StoredText(id).c_str());
}

// Every frame of the stream a key frame until its push thread puts the GOP
// back, starting at once with an IDR frame.
void RestartStream(int stream) {
    HI35xx_COMM_VENC_SetRcAttr(stream, 1);
    HI35xx_COMM_VENC_RequestIDR(stream);
}

void SetStreamMulticast(cJSON* value, int i, bool runtime_only) {
    const int base = kMcastBase[i];
    enum { kNone, kSame, kOther } source = kNone;
    if (cJSON* src = cmd::Str(value, "source_ip"))
        source = std::strcmp(src->valuestring, viParam.szMcastIp[i]) == 0 ? kSame : kOther;
    if (cJSON* en = cmd::Num(value, "mcast_enable")) {
        if (runtime_only) {
            if (en->valueint == 0) {
                viParam.s32McastEnable[i] = 0;
            } else {
                viParam.s32McastEnable[i] = cmd::Stored(base);
                if (viParam.s32McastEnable[i] != 0)
                    RestartStream(i);
            }
        } else {
            int v = en->valueint;
            // A stop that names another group than this stream's is not ours.
            if (source == kOther && v == 0)
                v = cmd::Stored(base);
            cmd::Store(base, v, "set mcast_enable set failed");
            viParam.s32McastEnable[i] = cmd::Stored(base);
            if (viParam.s32McastEnable[i] != 0)
                RestartStream(i);
        }
    }
    cJSON* ip = cmd::Str(value, "mcast_ip");
    if (ip && cmd::FitsAddress(ip->valuestring, "mcast_ip") && cmd::Store(base + kIp, ip->valuestring, IpFail(i)) &&
        std::strcmp(ip->valuestring, viParam.szMcastIp[i]) != 0) {
        mcast_ship[i] = true;
        RestartStream(i);
    }
    if (cmd::StoreNum(value, "mcast_port", base + kPort, PortFail(i)))
        viParam.s32McastPort[i] = StoredLeading(base + kPort);
    cmd::StoreNum(value, "mcast_len", base + kLen, "set mcast_len set failed");
    cmd::StoreNum(value, "mcast_delay", base + kDelay, "set mcast_delay set failed");
    if (cmd::StoreNum(value, "mcast_num", base + kNum))
        viParam.s32McastNum[i] = StoredLeading(base + kNum);
}

void SetUvcMulticast(cJSON* value, int i, bool runtime_only) {
    const int enable = i == 0 ? Cfg::kUVC_M_McastEnable : Cfg::kUVC_S0_McastEnable;
    if (!runtime_only)
        cmd::StoreNum(value, "mcast_enable", enable, "set mcast_enable set failed");
    cJSON* ip = cmd::Str(value, "mcast_ip");
    if (ip && cmd::FitsAddress(ip->valuestring, "mcast_ip"))
        cmd::Store(enable + 1, ip->valuestring, IpFail(i));
    cmd::StoreNum(value, "mcast_port", enable + 2, PortFail(i));
}

// The snapshot encoder: the channel after the last video stream.
VENC_CHN SnapChn() {
    return viParam.s32StreamCnt;
}

struct Limit {
    enum Kind { kKeep, kEven, kFour, kMax64k, kQuality } kind;
    int Apply(int v) const {
        switch (kind) {
        case kEven:
            return v & ~1;
        case kFour:
            return v & ~3;
        case kMax64k:
            return std::min(v, 65536);
        case kQuality:
            return std::max(1, std::min(v, 99));
        case kKeep:
            break;
        }
        return v;
    }
};

struct SnapKey {
    const char* key;
    int id;
    Limit limit;
    const char* fail;
};

const SnapKey kSnapKeys[] = {
    {"snap_enable", Cfg::kChn0_SnapEnable, {Limit::kKeep}, "set snap_enable set failed"},
    {"snap_crop", Cfg::kChn0_Snap_CropEn, {Limit::kKeep}, "set snap_crop set failed"},
    {"snap_x", Cfg::kChn0_Snap_X, {Limit::kEven}, "set snap_x set failed"},
    {"snap_y", Cfg::kChn0_Snap_Y, {Limit::kEven}, "set snap_y len set failed"},
    {"snap_w", Cfg::kChn0_Snap_W, {Limit::kFour}, "set snap_w set failed"},
    {"snap_h", Cfg::kChn0_Snap_H, {Limit::kFour}, "set snap_h len set failed"},
    {"snap_port", Cfg::kChn0_SnapPort, {Limit::kKeep}, "set snap_port set failed"},
    {"snap_len", Cfg::kChn0_SnapLen, {Limit::kMax64k}, "set snap_len set failed"},
    {"snap_delay", Cfg::kChn0_Snap_Delay, {Limit::kKeep}, "set snap_delay set failed"},
    {"snap_quality", Cfg::kChn0_Snap_Quality, {Limit::kQuality}, "set snap_quality set failed"},
};

const SnapKey kUvcSnapKeys[] = {
    {"snap_enable", Cfg::kUVC_SnapEnable, {Limit::kKeep}, nullptr},
    {"snap_w", Cfg::kUVC_SnapWidth, {Limit::kKeep}, nullptr},
    {"snap_h", Cfg::kUVC_SnapHeight, {Limit::kKeep}, nullptr},
    {"snap_len", Cfg::kUVC_SnapPackLen, {Limit::kMax64k}, nullptr},
    {"snap_delay", Cfg::kUVC_SnapPackInterval, {Limit::kKeep}, nullptr},
    {"snap_quality", Cfg::kUVC_SnapQuality, {Limit::kQuality}, nullptr},
};

// The snapshot scaler channel and JPEG encoder at a picture size, the
// run-time words with them; false when the platform refuses the size.
bool ApplySnapPicture(int w, int h, int x, int y, int crop, int quality) {
    VI_PARAM_S& p = viParam;
    p.s32SnapW = w;
    p.s32SnapH = h;
    p.s32SnapX = x;
    p.s32SnapY = y;
    p.s32SnapCropEn = crop;
    p.s32SnapQuality = quality;
    if (HI35xx_COMM_VPSS_SetChnAttr(1, 0, static_cast<HI_U32>(w), static_cast<HI_U32>(h)) != HI_SUCCESS) {
        CAPNODE_PRT("HI35xx_COMM_VPSS_SetChnAttr error\n");
        return false;
    }
    const HI_S32 ret = HI35xx_COMM_VENC_SetChnAttr(SnapChn(), PT_JPEG, static_cast<HI_U32>(w), static_cast<HI_U32>(h));
    if (ret != HI_SUCCESS) {
        CAPNODE_PRT("HI35xx_COMM_VENC_SetChnAttr error %x!\n", ret);
        return false;
    }
    if (p.s32SnapMcastEnable != 0) {
        const HI_S32 r = HI35xx_COMM_VENC_SetFrameRate(SnapChn(), p.u32ViFrmRate, p.s32SnapMcastFreq);
        if (r != HI_SUCCESS)
            CAPNODE_PRT("HI35xx_COMM_VENC_SetFrameRate error 0x%x\n", r);
    }
    return true;
}

template <size_t N>
void StoreSnapKeys(cJSON* value, const SnapKey (&keys)[N]) {
    for (const SnapKey& k : keys)
        if (cJSON* it = cmd::Num(value, k.key))
            cmd::Store(k.id, k.limit.Apply(it->valueint), k.fail);
}

}  // namespace

bool CommandMap::SetMulticastHandler(cJSON* value) {
    const bool runtime_only = RuntimeOnly(value);
    cJSON* channel = cmd::Str(value, "channel");
    cJSON* name = cmd::Str(value, "name");
    if (channel && name) {
        const bool chn0 = std::strcmp(channel->valuestring, "chn0") == 0;
        const bool uvc = std::strcmp(channel->valuestring, "uvc") == 0;
        int stream = -1;
        if (std::strcmp(name->valuestring, "main") == 0)
            stream = 0;
        else if (std::strcmp(name->valuestring, "sub0") == 0)
            stream = 1;
        else if (chn0 && std::strcmp(name->valuestring, "sub1") == 0)
            stream = 2;
        if ((chn0 || uvc) && stream < 0)
            CAPNODE_PRT("set mcast failed:name error\n");
        else if (chn0)
            SetStreamMulticast(value, stream, runtime_only);
        else if (uvc)
            SetUvcMulticast(value, stream, runtime_only);
    } else if (channel && std::strcmp(channel->valuestring, "uvc") == 0) {
        CAPNODE_PRT("set mcast failed:name error\n");
    }
    cmd::Save();
    AckOk();
    return true;
}

bool CommandMap::SetMcastConnect(cJSON* value) {
    cJSON* src = cmd::Str(value, "src_ip");
    cJSON* dst = cmd::Str(value, "dst_ip");
    cJSON* port = cmd::Num(value, "dst_port");
    const bool own = src && !m_ownIp.empty() && m_ownIp == src->valuestring;
    const bool dest = dst && std::strcmp(dst->valuestring, viParam.szMcastIp[0]) == 0;
    if (!own && dest)
        viParam.s32McastEnable[0] = 0;  // another source sends to our group now
    if (own) {
        viParam.s32McastEnable[0] = 1;
        // Without a destination text the stream keeps its current group.
        if (dst && cmd::FitsAddress(dst->valuestring, "dst_ip"))
            CopyText(viParam.szMcastIp[0], dst->valuestring);
        viParam.s32McastPort[0] = port ? port->valueint : 0;
        RestartStream(0);
    }
    if (cmd::Stored(Cfg::kAutoSave) == 1) {
        cmd::Store(Cfg::kChn0_M_McastEnable, viParam.s32McastEnable[0]);
        cmd::Store(Cfg::kChn0_M_McastIp, viParam.szMcastIp[0]);
        cmd::Store(Cfg::kChn0_M_McastPort, viParam.s32McastPort[0]);
        cmd::Save();
    }
    AckOk();
    return true;
}

bool CommandMap::SetSnapMulticastHandler(cJSON* value) {
    const bool runtime_only = RuntimeOnly(value);
    cJSON* channel = cmd::Str(value, "channel");
    if (!channel)
        return true;
    if (std::strcmp(channel->valuestring, "chn0") == 0) {
        if (cJSON* en = cmd::Num(value, "mcast_enable")) {
            if (!runtime_only)
                cmd::Store(Cfg::kChn0_Snap_McastEnable, en->valueint, "set mcast_enable set failed");
            viParam.s32SnapMcastEnable = en->valueint;
        }
        cJSON* ip = cmd::Str(value, "mcast_ip");
        if (ip && cmd::FitsAddress(ip->valuestring, "mcast_ip") &&
            cmd::Store(Cfg::kChn0_Snap_McastIp, ip->valuestring, "set multicast_ip set failed")) {
            if (std::strcmp(ip->valuestring, viParam.szSnapMcastIp) != 0)
                Smcast_ship = true;
            CopyText(viParam.szSnapMcastIp, cmd::StoredText(Cfg::kChn0_Snap_McastIp).c_str());
        }
        if (cmd::StoreNum(value, "mcast_port", Cfg::kChn0_Snap_McastPort, "set multicast_port len set failed"))
            viParam.s32SnapMcastPort = StoredLeading(Cfg::kChn0_Snap_McastPort);
        cmd::StoreNum(value, "mcast_freq", Cfg::kChn0_Snap_McastFreq, "set multicast_freq len set failed");
        if (cJSON* level = cmd::Num(value, "mcast_level")) {
            cmd::Store(Cfg::kChn0_Snap_McastLevel, level->valueint, "set mcast_level set failed");
            viParam.s32SnapMcastLevel = level->valueint;
        }
        const int freq = cmd::Stored(Cfg::kChn0_Snap_McastFreq);
        if (viParam.s32SnapMcastEnable != 0 && freq != viParam.s32SnapMcastFreq) {
            viParam.s32SnapMcastFreq = freq;
            const HI_S32 ret = HI35xx_COMM_VENC_SetFrameRate(SnapChn(), viParam.u32ViFrmRate, freq);
            if (ret != HI_SUCCESS) {
                CAPNODE_PRT("HI35xx_COMM_VENC_SetFrameRate error 0x%x\n", ret);
                return true;
            }
        }
    } else if (std::strcmp(channel->valuestring, "uvc") == 0) {
        if (!runtime_only)
            cmd::StoreNum(value, "mcast_enable", Cfg::kUVC_SnapMcastEnable);
        cJSON* ip = cmd::Str(value, "mcast_ip");
        if (ip && cmd::FitsAddress(ip->valuestring, "mcast_ip"))
            cmd::Store(Cfg::kUVC_SnapMcastIpAddr, ip->valuestring);
        cmd::StoreNum(value, "mcast_port", Cfg::kUVC_SnapMcastPort);
        cmd::StoreNum(value, "mcast_freq", Cfg::kUVC_SnapFrmRate);
    }
    cmd::Save();
    AckOk();
    return true;
}

bool CommandMap::SetSnapHandler(cJSON* value) {
    cJSON* channel = cmd::Str(value, "channel");
    if (!channel)
        return true;
    if (std::strcmp(channel->valuestring, "UVC") == 0) {
        StoreSnapKeys(value, kUvcSnapKeys);
    } else if (std::strcmp(channel->valuestring, "chn0") == 0) {
        StoreSnapKeys(value, kSnapKeys);
        if (cmd::Num(value, "snap_len"))
            viParam.s32SnapLen = cmd::Stored(Cfg::kChn0_SnapLen);
        if (cmd::Num(value, "snap_delay"))
            viParam.s32SnapDelay = cmd::Stored(Cfg::kChn0_Snap_Delay);
        if (viParam.s32SnapEnable != 0) {
            const int w = cmd::Stored(Cfg::kChn0_Snap_W), h = cmd::Stored(Cfg::kChn0_Snap_H);
            const int x = cmd::Stored(Cfg::kChn0_Snap_X), y = cmd::Stored(Cfg::kChn0_Snap_Y);
            const int crop = cmd::Stored(Cfg::kChn0_Snap_CropEn), quality = cmd::Stored(Cfg::kChn0_Snap_Quality);
            VI_PARAM_S& p = viParam;
            if (w != p.s32SnapW || h != p.s32SnapH || x != p.s32SnapX || y != p.s32SnapY || crop != p.s32SnapCropEn ||
                quality != p.s32SnapQuality) {
                std::lock_guard<std::mutex> g(PipelineLock());
                snap_running = 0;
                usleep(50 * 1000);
                const int before[6] = {p.s32SnapW, p.s32SnapH, p.s32SnapX, p.s32SnapY, p.s32SnapCropEn,
                                       p.s32SnapQuality};
                if (!ApplySnapPicture(w, h, x, y, crop, quality)) {
                    // The snapshots go on with the picture they had, and the
                    // store keeps it for the next save.
                    ApplySnapPicture(before[0], before[1], before[2], before[3], before[4], before[5]);
                    const int ids[6] = {Cfg::kChn0_Snap_W, Cfg::kChn0_Snap_H, Cfg::kChn0_Snap_X,
                                        Cfg::kChn0_Snap_Y, Cfg::kChn0_Snap_CropEn, Cfg::kChn0_Snap_Quality};
                    for (int i = 0; i < 6; ++i)
                        cmd::Store(ids[i], before[i]);
                    snap_running = 1;
                    CMD_LOG(ELOG_LVL_ERROR, "setSnap %dx%d refused by the snapshot channel", w, h);
                    ACK(kAckErrFormat, kAckErrValue, m_function);
                    return false;
                }
                snap_running = 1;
            }
        }
    }
    cmd::Save();
    AckOk();
    return true;
}

}  // namespace capnode
