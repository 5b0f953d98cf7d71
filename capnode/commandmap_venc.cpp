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

// This table and the three below share one index: 0 main, 1 sub0, 2 sub1 of chn0, the same as
// columns 0 to 2 of StoreColumn. The UVC columns 3 and 4 have no entry.
const int kSameInputId[3] = {Cfg::kChn0_M_VENC_SAME_INPUT, Cfg::kChn0_S0_VENC_SAME_INPUT,
                             Cfg::kChn0_S1_VENC_SAME_INPUT};
const int kWidthId[3] = {Cfg::kChn0_M_VENC_W, Cfg::kChn0_S0_VENC_W, Cfg::kChn0_S1_VENC_W};
const int kHeightId[3] = {Cfg::kChn0_M_VENC_H, Cfg::kChn0_S0_VENC_H, Cfg::kChn0_S1_VENC_H};
const int kRateId[3] = {Cfg::kChn0_M_DstFrmRate, Cfg::kChn0_S0_DstFrmRate, Cfg::kChn0_S1_DstFrmRate};

// Stores the members of one column (0-4: chn0 main, sub0, sub1, UVC main,
// sub0) in row order.
void StoreColumn(const members::Command& rows, cJSON* value, int column) {
    for (int i = 0; i < rows.nmembers; ++i)
        cmd::StoreMember(value, rows.members[i], column);
    // The column test keeps UVC columns from indexing past the three entries. The flag is read
    // back from the store, so a refused value leaves the earlier setting in force.
    if (column < 3 && members::Take(value, members::Row(rows, "venc_same_as_input")))
        viParam.s32SameInput[column] = cmd::Stored(kSameInputId[column]);
}

// The rebuild of the capture channel's scaler and encoders with the
// stored settings; the RTSP streams are closed around it.
void RebuildEncoders() {
    // Held through both pauses until the streams are open again.
    std::lock_guard<std::mutex> g(PipelineLock());
    auto master = Singleton<HimppMaster>::getInstance();
    // Streams that follow the input take its size and rate into their settings.
    for (int i = 0; i < 3; ++i)
        if (cmd::Stored(kSameInputId[i]) == 1) {
            // Must come before the sizes are read into viParam below; SetVencHandler's later Save
            // then writes these values too.
            cmd::Store(kWidthId[i], viParam.u32ViWidth);
            cmd::Store(kHeightId[i], viParam.u32ViHeight);
            cmd::Store(kRateId[i], viParam.u32ViFrmRate);
        }
    const int count = StreamCount();
    // The flag drops before anything is closed and rises again only as the last step. The encoders
    // are destroyed before the scaler that feeds them, and the rebuild goes the other way round.
    l_startloop = false;
    usleep(g_rebuild_pause_ms * 1000);
    CloseRtspStreams();
    master->VencModuleDestroy(0, count);
    master->VpssModuleDestroy();
    usleep(g_rebuild_pause_ms * 1000);

    VI_PARAM_S& p = viParam;
    // Only the main stream is capped at the capture size: 3840 stored with a capture width of 1920
    // gives 1920. The comparison is unsigned, so the -1 that Stored gives for a text that is no
    // number turns into the largest value and the capture size wins.
    p.s32StreamW0 = static_cast<int32_t>(
        std::min(static_cast<HI_U32>(cmd::Stored(Cfg::kChn0_M_VENC_W)), static_cast<HI_U32>(p.s32CapW)));
    p.s32StreamH0 = static_cast<int32_t>(
        std::min(static_cast<HI_U32>(cmd::Stored(Cfg::kChn0_M_VENC_H)), static_cast<HI_U32>(p.s32CapH)));
    p.s32StreamW1 = cmd::Stored(Cfg::kChn0_S0_VENC_W);
    p.s32StreamH1 = cmd::Stored(Cfg::kChn0_S0_VENC_H);
    p.s32StreamW2 = cmd::Stored(Cfg::kChn0_S1_VENC_W);
    p.s32StreamH2 = cmd::Stored(Cfg::kChn0_S1_VENC_H);
    LoadEncoderWords();
    // No stream may ask for more frames than arrive: 60 with an input of 30 becomes 30.
    for (int i = 0; i < 3; ++i)
        p.s32DstFrmRate[i] = std::min(p.s32DstFrmRate[i], p.u32ViFrmRate);
    // The crop counts only if it lies wholly inside the input. With an input width of 1920, X 100
    // and W 1720 end at 1820 and pass; X 300 ends at 2020, and the streams keep the sizes set
    // above.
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

// A request without a channel ends here with nothing stored and no answer. An unknown channel
// stores nothing either, but is still saved and acknowledged.
bool CommandMap::SetVencHandler(cJSON* value) {
    const members::Command& rows = cmd::Rows("setVenc");
    const members::Member& channel_row = members::Row(rows, "channel");
    const members::Member& name_row = members::Row(rows, "name");
    cJSON* channel = members::Take(value, channel_row);
    if (!channel)
        return true;
    const int ch = members::TextIndex(channel_row, channel->valuestring);  // 0 chn0, 1 UVC
    if (cJSON* name = ch >= 0 ? members::Take(value, name_row) : nullptr) {
        const int stream = members::TextIndex(name_row, name->valuestring);
        // UVC has two streams, so its columns are 1 * 3 + 0 = 3 and 4; a third would give 5, which
        // is no column.
        if (stream < 0 || (ch == 1 && stream > 1))
            CAPNODE_PRT("%s\n", name_row.log);
        else
            StoreColumn(rows, value, ch * 3 + stream);
    }
    // Runs for chn0 even when the name was missing or unknown, and before Save because it changes
    // stored sizes and rates itself.
    if (ch == 0)
        RebuildEncoders();
    cmd::Save();
    AckOk();
    return true;
}

bool CommandMap::InsertIDR(cJSON* value) {
    cJSON* chn = members::Take(value, members::Row(cmd::Rows("insertIDR"), nullptr));
    if (!chn)
        return true;
    const HI_S32 ret = HI35xx_COMM_VENC_RequestIDR(chn->valueint);
    if (ret != HI_SUCCESS) {
        CAPNODE_PRT("Insert chn %d IDR frame error:0x%x\n", chn->valueint, ret);
        return false;
    }
    return true;
}

// Ends by asking for an IDR frame on success, so the result is true only if both calls worked.
bool CommandMap::SetGop(cJSON* value) {
    cJSON* chn = members::Take(value, members::Row(cmd::Rows("setGop"), nullptr));
    if (!chn)
        return true;
    const HI_S32 ret = HI35xx_COMM_VENC_SetRcAttr(chn->valueint, 1);
    if (ret != HI_SUCCESS) {
        CAPNODE_PRT("set chn %d gop error:0x%x\n", chn->valueint, ret);
        return false;
    }
    return InsertIDR(value);
}

}  // namespace capnode
