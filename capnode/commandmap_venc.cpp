// Encoder commands: setVenc (settings of one stream; for the capture
// channel the scaler and encoders are rebuilt at once and the RTSP streams
// reopened), insertIDR and setGop.
#include <unistd.h>

#include <algorithm>

#include "commandmap.h"
#include "commandmap_util.h"
#include "hi35xx_comm_fun.h"
#include "himpp_master.h"
#include "pipeline.h"

namespace capnode {

namespace {

using cmd::Cfg;

// One key of the Value with its setting in each column: chn0 main, sub0,
// sub1, UVC main, UVC sub0 (-1: not read there). What a key may hold is
// its setting's rule (settings_rules.h): a size below 64, a payload type
// other than H.264 and H.265 and the like are refused by the store.
struct VencKey {
    const char* key;
    int id[5];
};

const VencKey kVencKeys[] = {
    {"venc_enable", {-1, -1, Cfg::kChn0_S1_VENC_En, Cfg::kUVC_M_VENC_En, Cfg::kUVC_S0_VENC_En}},
    {"venc_w",
     {Cfg::kChn0_M_VENC_W, Cfg::kChn0_S0_VENC_W, Cfg::kChn0_S1_VENC_W, Cfg::kUVC_M_VENC_W, Cfg::kUVC_S0_VENC_W}},
    {"venc_h",
     {Cfg::kChn0_M_VENC_H, Cfg::kChn0_S0_VENC_H, Cfg::kChn0_S1_VENC_H, Cfg::kUVC_M_VENC_H, Cfg::kUVC_S0_VENC_H}},
    {"venc_same_as_input",
     {Cfg::kChn0_M_VENC_SAME_INPUT, Cfg::kChn0_S0_VENC_SAME_INPUT, Cfg::kChn0_S1_VENC_SAME_INPUT,
      Cfg::kUVC_M_VENC_SAME_INPUT, Cfg::kUVC_S0_VENC_SAME_INPUT}},
    {"venc_type",
     {Cfg::kChn0_M_VENC_Type, Cfg::kChn0_S0_VENC_Type, Cfg::kChn0_S1_VENC_Type, Cfg::kUVC_M_VENC_Type,
      Cfg::kUVC_S0_VENC_Type}},
    {"venc_dstframerate",
     {Cfg::kChn0_M_DstFrmRate, Cfg::kChn0_S0_DstFrmRate, Cfg::kChn0_S1_DstFrmRate, Cfg::kUVC_M_DstFrmRate,
      Cfg::kUVC_S0_DstFrmRate}},
    {"gop", {Cfg::kChn0_M_Gop, Cfg::kChn0_S0_Gop, Cfg::kChn0_S1_Gop, Cfg::kUVC_M_Gop, Cfg::kUVC_S0_Gop}},
    {"bit_rate",
     {Cfg::kChn0_M_BitRate, Cfg::kChn0_S0_BitRate, Cfg::kChn0_S1_BitRate, Cfg::kUVC_M_BitRate,
      Cfg::kUVC_S0_BitRate}},
    {"rcmode",
     {Cfg::kChn0_M_RcMode, Cfg::kChn0_S0_RcMode, Cfg::kChn0_S1_RcMode, Cfg::kUVC_M_RcMode, Cfg::kUVC_S0_RcMode}},
    {"profile",
     {Cfg::kChn0_M_Profile, Cfg::kChn0_S0_Profile, Cfg::kChn0_S1_Profile, Cfg::kUVC_M_Profile,
      Cfg::kUVC_S0_Profile}},
    {"min_qp",
     {Cfg::kChn0_M_MIN_QP, Cfg::kChn0_S0_MIN_QP, Cfg::kChn0_S1_MIN_QP, Cfg::kUVC_M_MIN_QP, Cfg::kUVC_S0_MIN_QP}},
    {"max_qp",
     {Cfg::kChn0_M_MAX_QP, Cfg::kChn0_S0_MAX_QP, Cfg::kChn0_S1_MAX_QP, Cfg::kUVC_M_MAX_QP, Cfg::kUVC_S0_MAX_QP}},
    {"min_i_prop",
     {Cfg::kChn0_M_MINI_PROP, Cfg::kChn0_S0_MINI_PROP, Cfg::kChn0_S1_MINI_PROP, Cfg::kUVC_M_MINI_PROP,
      Cfg::kUVC_S0_MINI_PROP}},
    {"max_i_prop",
     {Cfg::kChn0_M_MAXI_PROP, Cfg::kChn0_S0_MAXI_PROP, Cfg::kChn0_S1_MAXI_PROP, Cfg::kUVC_M_MAXI_PROP,
      Cfg::kUVC_S0_MAXI_PROP}},
    {"min_i_qp",
     {Cfg::kChn0_M_MinI_Qp, Cfg::kChn0_S0_MinI_Qp, Cfg::kChn0_S1_MinI_Qp, Cfg::kUVC_M_MinI_Qp,
      Cfg::kUVC_S0_MinI_Qp}},
    {"i_qp",
     {Cfg::kChn0_M_I_QP, Cfg::kChn0_S0_I_QP, Cfg::kChn0_S1_I_QP, Cfg::kUVC_M_I_QP, Cfg::kUVC_S0_I_QP}},
    {"p_qp",
     {Cfg::kChn0_M_P_QP, Cfg::kChn0_S0_P_QP, Cfg::kChn0_S1_P_QP, Cfg::kUVC_M_P_QP, Cfg::kUVC_S0_P_QP}},
    {"stat_time",
     {Cfg::kChn0_M_StatTime, Cfg::kChn0_S0_StatTime, Cfg::kChn0_S1_StatTime, Cfg::kUVC_M_StatTime,
      Cfg::kUVC_S0_StatTime}},
};

const int kSameInputId[3] = {Cfg::kChn0_M_VENC_SAME_INPUT, Cfg::kChn0_S0_VENC_SAME_INPUT,
                             Cfg::kChn0_S1_VENC_SAME_INPUT};
const int kWidthId[3] = {Cfg::kChn0_M_VENC_W, Cfg::kChn0_S0_VENC_W, Cfg::kChn0_S1_VENC_W};
const int kHeightId[3] = {Cfg::kChn0_M_VENC_H, Cfg::kChn0_S0_VENC_H, Cfg::kChn0_S1_VENC_H};
const int kRateId[3] = {Cfg::kChn0_M_DstFrmRate, Cfg::kChn0_S0_DstFrmRate, Cfg::kChn0_S1_DstFrmRate};

// Stores the keys of one column (0-4) in table order.
void StoreColumn(cJSON* value, int column) {
    for (const VencKey& k : kVencKeys) {
        const int id = k.id[column];
        cJSON* it = cmd::Num(value, k.key);
        if (id < 0 || !it)
            continue;
        cmd::Store(id, it->valueint);
    }
    if (column < 3) {
        if (cmd::Num(value, "venc_same_as_input"))
            viParam.s32SameInput[column] = cmd::Stored(kSameInputId[column]);
    }
}

// The column of a stream name in a channel; -1 for another name.
int Column(const char* name, bool uvc) {
    if (std::strcmp(name, "main") == 0)
        return uvc ? 3 : 0;
    if (std::strcmp(name, "sub0") == 0)
        return uvc ? 4 : 1;
    if (!uvc && std::strcmp(name, "sub1") == 0)
        return 2;
    return -1;
}

// The rebuild of the capture channel's scaler and encoders with the
// stored settings; the RTSP streams are closed around it.
void RebuildEncoders() {
    std::lock_guard<std::mutex> g(PipelineLock());
    auto master = Singleton<HimppMaster>::getInstance();
    // Streams that follow the input take its size and rate into their settings.
    for (int i = 0; i < 3; ++i)
        if (cmd::Stored(kSameInputId[i]) == 1) {
            cmd::Store(kWidthId[i], viParam.u32ViWidth);
            cmd::Store(kHeightId[i], viParam.u32ViHeight);
            cmd::Store(kRateId[i], viParam.u32ViFrmRate);
        }
    const int count = StreamCount();
    l_startloop = false;
    usleep(g_rebuild_pause_ms * 1000);
    CloseRtspStreams();
    master->VencModuleDestroy(0, count);
    master->VpssModuleDestroy();
    usleep(g_rebuild_pause_ms * 1000);

    VI_PARAM_S& p = viParam;
    p.s32StreamW0 = static_cast<int32_t>(
        std::min(static_cast<HI_U32>(cmd::Stored(Cfg::kChn0_M_VENC_W)), static_cast<HI_U32>(p.s32CapW)));
    p.s32StreamH0 = static_cast<int32_t>(
        std::min(static_cast<HI_U32>(cmd::Stored(Cfg::kChn0_M_VENC_H)), static_cast<HI_U32>(p.s32CapH)));
    p.s32StreamW1 = cmd::Stored(Cfg::kChn0_S0_VENC_W);
    p.s32StreamH1 = cmd::Stored(Cfg::kChn0_S0_VENC_H);
    p.s32StreamW2 = cmd::Stored(Cfg::kChn0_S1_VENC_W);
    p.s32StreamH2 = cmd::Stored(Cfg::kChn0_S1_VENC_H);
    LoadEncoderWords();
    for (int i = 0; i < 3; ++i)
        p.s32DstFrmRate[i] = std::min(p.s32DstFrmRate[i], p.u32ViFrmRate);
    if (p.s32CropEn == 1 && p.s32CropX + p.s32CropW <= p.u32ViWidth && p.s32CropY + p.s32CropH <= p.u32ViHeight) {
        for (int i = 0; i < count; ++i)
            if (p.s32SameInput[i] == 1) {
                StreamW(i) = p.s32CropW;
                StreamH(i) = p.s32CropH;
            }
    }
    master->VpssModuleInit();
    master->VencModuleInitFromParam();
    for (int i = 0; i < count; ++i)
        v_type[i] = p.s32PayLoad[i] == 96 ? 1 : (p.s32PayLoad[i] == 265 ? 2 : 0);
    OpenRtspStreams(cmd::Stored(Cfg::kAiSampleRate));
    l_startloop = true;
}

}  // namespace

bool CommandMap::SetVencHandler(cJSON* value) {
    cJSON* channel = cmd::Str(value, "channel");
    if (!channel)
        return true;
    cJSON* name = cmd::Str(value, "name");
    const bool chn0 = std::strcmp(channel->valuestring, "chn0") == 0;
    const bool uvc = std::strcmp(channel->valuestring, "UVC") == 0;
    if (chn0 || uvc) {
        if (name) {
            const int column = Column(name->valuestring, uvc);
            if (column < 0)
                CAPNODE_PRT("set venc failed:name error\n");
            else
                StoreColumn(value, column);
        }
        if (chn0)
            RebuildEncoders();
    }
    cmd::Save();
    AckOk();
    return true;
}

bool CommandMap::InsertIDR(cJSON* value) {
    if (!cJSON_IsNumber(value))
        return true;
    const HI_S32 ret = HI35xx_COMM_VENC_RequestIDR(value->valueint);
    if (ret != HI_SUCCESS) {
        CAPNODE_PRT("Insert chn %d IDR frame error:0x%x\n", value->valueint, ret);
        return false;
    }
    return true;
}

bool CommandMap::SetGop(cJSON* value) {
    if (!cJSON_IsNumber(value))
        return true;
    const HI_S32 ret = HI35xx_COMM_VENC_SetRcAttr(value->valueint, 1);
    if (ret != HI_SUCCESS) {
        CAPNODE_PRT("set chn %d gop error:0x%x\n", value->valueint, ret);
        return false;
    }
    return InsertIDR(value);
}

}  // namespace capnode
