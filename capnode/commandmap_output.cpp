// Output, crop and overlay commands: setVo (output model, forced output,
// loop-out switch, picture adjustments), setViCrop (crop of the captured
// input, applied by rebuilding the capture) and setOsd (text or picture
// overlay). Each stores, saves and acknowledges first and then applies.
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

// The loop-out switch line of a board: the GPIO tool's line name, "" for none.
const char* LoopLine() {
    if (cmd::IsBoard("BRD-27"))
        return "5_6";
    for (const char* b : {"BRD-12", "BRD-13", "BRD-43", "BRD-08", "BRD-39"})
        if (cmd::IsBoard(b))
            return "12_2";
    if (cmd::IsBoard("BRD-18"))
        return "2_6";
    return "";
}

void RebuildOutput() {
    std::lock_guard<std::mutex> g(PipelineLock());
    auto master = Singleton<HimppMaster>::getInstance();
    master->VoModuleDestroy();
    master->VoModeuleInit();
}

}  // namespace

bool CommandMap::SetVoHandler(cJSON* value) {
    const members::Command& rows = cmd::Rows("setVo");
    const members::Member& model = members::Row(rows, "vo_output_model");
    const members::Member& force = members::Row(rows, "force_output");
    if (members::Take(value, model) && !cmd::StoreMember(value, model, 0))
        CMD_LOG(ELOG_LVL_ERROR, "set vo->outputmodel set failed");
    if (members::Take(value, force) && !cmd::StoreMember(value, force, 0))
        CMD_LOG(ELOG_LVL_ERROR, "set vo->force_output set failed");
    for (int i = 0; i < rows.nmembers; ++i) {
        const members::Member& m = rows.members[i];
        if (m.type == members::Type::kNumber && cmd::StoreMember(value, m, 0) && m.Id(0) == Cfg::kOut_SameIn)
            viParam.s32OutSameIn = cmd::Stored(Cfg::kOut_SameIn);
    }
    cmd::Save();
    AckOk();

    // A stored text that is not a number reads as -1: on.
    const bool loop_on = cmd::Stored(Cfg::kHW_Loop_Enable) != 0;
    const std::string line = LoopLine();
    if (!line.empty())
        cmd::Shell("/home/public/gpio " + line + (loop_on ? " out low" : " out high"));
    if (!loop_on)
        RebuildOutput();
    return true;
}

namespace {

// The capture rebuilt for a crop (enable, x, y, w, h) and the main encoder
// resized to it; false when the encoder refuses the size.
bool ApplyCrop(const int crop[5]) {
    VI_PARAM_S& p = viParam;
    p.s32CropEn = crop[0];
    p.s32CropX = crop[1];
    p.s32CropY = crop[2];
    p.s32CropW = crop[3];
    p.s32CropH = crop[4];
    CaptureFromCrop();
    const RECT_S cap{p.s32CapX, p.s32CapY, static_cast<HI_U32>(p.s32CapW), static_cast<HI_U32>(p.s32CapH)};
    Singleton<HimppMaster>::getInstance()->ViModuleInit(cap, p.enScanMode, p.u32ViFrmRate);
    const HI_S32 ret = HI35xx_COMM_VENC_SetChnAttr(0, p.s32PayLoad[0], static_cast<HI_U32>(p.s32StreamW0),
                                                   static_cast<HI_U32>(p.s32StreamH0));
    if (ret != HI_SUCCESS) {
        CAPNODE_PRT("HI35xx_COMM_VENC_SetChnAttr error %x!\n", ret);
        return false;
    }
    return true;
}

}  // namespace

bool CommandMap::SetViCropHandler(cJSON* value) {
    const members::Command& rows = cmd::Rows("setViCrop");
    // enable, x, y, w, h
    const members::Member* keys[5] = {&members::Row(rows, "vi_crop_enable"), &members::Row(rows, "crop_x"),
                                      &members::Row(rows, "crop_y"), &members::Row(rows, "crop_w"),
                                      &members::Row(rows, "crop_h")};
    VI_PARAM_S& p = viParam;
    int crop[5] = {p.s32CropEn, p.s32CropX, p.s32CropY, p.s32CropW, p.s32CropH};
    for (int i = 0; i < 5; ++i)
        if (cmd::StoreMember(value, *keys[i], 0))
            crop[i] = cmd::Stored(keys[i]->Id(0));
    cmd::Save();
    AckOk();

    if (crop[0] == p.s32CropEn && (crop[0] == 0 || (crop[1] == p.s32CropX && crop[2] == p.s32CropY &&
                                                    crop[3] == p.s32CropW && crop[4] == p.s32CropH)))
        return true;
    std::lock_guard<std::mutex> g(PipelineLock());
    const int before[5] = {p.s32CropEn, p.s32CropX, p.s32CropY, p.s32CropW, p.s32CropH};
    auto master = Singleton<HimppMaster>::getInstance();
    l_startloop = false;
    master->StopViModule();
    usleep(5000);
    if (!ApplyCrop(crop)) {
        // The encoder refused the new size: the previous crop comes back,
        // in the store too, and the capture runs on with it.
        CMD_LOG(ELOG_LVL_ERROR, "setViCrop: the main encoder refused %dx%d, the previous crop is kept",
                p.s32StreamW0, p.s32StreamH0);
        master->StopViModule();
        ApplyCrop(before);
        for (int i = 0; i < 5; ++i)
            cmd::Store(keys[i]->Id(0), before[i]);
        cmd::Save();
        l_startloop = true;
        osd_chng = 1;
        return false;
    }
    l_startloop = true;
    osd_chng = 1;
    return true;
}

bool CommandMap::SetOsdHandler(cJSON* value) {
    const members::Command& rows = cmd::Rows("setOsd");
    VI_PARAM_S& p = viParam;
    // The run-time words set at once.
    const struct {
        int id;
        int32_t* word;
    } words[] = {{Cfg::kChn0_Osd_Mode, &p.s32OsdMode},
                 {Cfg::kChn0_Osd_X, &p.s32OsdX},
                 {Cfg::kChn0_Osd_Y, &p.s32OsdY},
                 {Cfg::kChn0_Osd_High, &p.s32OsdHigh}};
    l_startloop = false;
    p.s32OsdEnable = 0;
    for (int i = 0; i < rows.nmembers; ++i) {
        const members::Member& m = rows.members[i];
        // A refused value (out of its key's range) leaves the word too.
        if (!cmd::StoreMember(value, m, 0))
            continue;
        for (const auto& w : words)
            if (w.id == m.Id(0))
                *w.word = cmd::Stored(w.id);
    }
    cmd::Save();
    AckOk();
    Singleton<HimppMaster>::getInstance()->ReSetUserPic();
    osd_chng = 1;
    p.s32OsdEnable = cmd::Stored(Cfg::kChn0_Osd_Enable);
    l_startloop = true;
    return true;
}

}  // namespace capnode
