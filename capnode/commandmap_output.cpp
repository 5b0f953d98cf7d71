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

struct NumKey {
    const char* key;
    int id;
    const char* fail;
};

const NumKey kVoNumKeys[] = {
    {"hw_loop_enable", Cfg::kHW_Loop_Enable, "set hw_loop_enable set failed"},
    {"out_same_in", Cfg::kOut_SameIn, "set out_same_in set failed"},
    {"luma", Cfg::kLuma, "set vo->luma set failed"},
    {"contrast", Cfg::kContrast, "set vo->contrast set failed"},
    {"hue", Cfg::kHue, "set vo->hue set failed"},
    {"saturation", Cfg::kSaturation, "set vo->saturation set failed"},
};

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

// The crop values of a setViCrop key: positions and sizes even and below
// 65536, sizes at least 256 x 128.
int CropValue(const char* key, int v) {
    int r = v & 0xFFFE;
    if (std::strcmp(key, "crop_w") == 0 && static_cast<unsigned>(r) <= 255)
        r = 256;
    if (std::strcmp(key, "crop_h") == 0 && static_cast<unsigned>(r) <= 127)
        r = 128;
    return std::strcmp(key, "vi_crop_enable") == 0 ? v : r;
}

}  // namespace

bool CommandMap::SetVoHandler(cJSON* value) {
    if (cJSON* model = cmd::Str(value, "vo_output_model"))
        if (!cmd::Store(Cfg::kVoOutputModel, model->valuestring))
            CMD_LOG(ELOG_LVL_ERROR, "set vo->outputmodel set failed");
    if (cJSON* force = cmd::Bool(value, "force_output"))
        if (!cmd::Store(Cfg::kForceOutput, cJSON_IsTrue(force) ? "1" : "0"))
            CMD_LOG(ELOG_LVL_ERROR, "set vo->force_output set failed");
    for (const NumKey& k : kVoNumKeys)
        if (cmd::StoreNum(value, k.key, k.id, k.fail) && k.id == Cfg::kOut_SameIn)
            viParam.s32OutSameIn = cmd::Num(value, k.key)->valueint;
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
    static const NumKey kCropKeys[] = {
        {"vi_crop_enable", Cfg::kChn0_VI_Crop_Enable, "set vi_crop_enable set failed"},
        {"crop_x", Cfg::kChn0_VI_X, "set crop_x set failed"},
        {"crop_y", Cfg::kChn0_VI_Y, "set crop_y set failed"},
        {"crop_w", Cfg::kChn0_VI_Width, "set crop_w set failed"},
        {"crop_h", Cfg::kChn0_VI_Height, "set crop_h set failed"},
    };
    VI_PARAM_S& p = viParam;
    int crop[5] = {p.s32CropEn, p.s32CropX, p.s32CropY, p.s32CropW, p.s32CropH};
    for (int i = 0; i < 5; ++i)
        if (cJSON* it = cmd::Num(value, kCropKeys[i].key)) {
            cmd::Store(kCropKeys[i].id, CropValue(kCropKeys[i].key, it->valueint), kCropKeys[i].fail);
            crop[i] = cmd::Stored(kCropKeys[i].id);
        }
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
            cmd::Store(kCropKeys[i].id, before[i]);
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
    struct OsdKey {
        const char* key;
        bool text;
        int id;
        int32_t* word;  // run-time word set at once, or none
        const char* fail;
    };
    VI_PARAM_S& p = viParam;
    const OsdKey keys[] = {
        {"osd_mode", false, Cfg::kChn0_Osd_Mode, &p.s32OsdMode, "set osd_mode set failed"},
        {"osd_enable", false, Cfg::kChn0_Osd_Enable, nullptr, "set osd_enable set failed"},
        {"osd_name", true, Cfg::kChn0_Osd_Name, nullptr, "set osd_name set failed"},
        {"osd_color", true, Cfg::kChn0_Osd_Color, nullptr, "set osd_color set failed"},
        {"osd_x", false, Cfg::kChn0_Osd_X, &p.s32OsdX, "set osd_x set failed"},
        {"osd_y", false, Cfg::kChn0_Osd_Y, &p.s32OsdY, "set osd_y set failed"},
        {"osd_high", false, Cfg::kChn0_Osd_High, &p.s32OsdHigh, "set osd_high set failed"},
        {"osd_size", false, Cfg::kChn0_Osd_Size, nullptr, "set osd_size set failed"},
        {"osd_transparent", false, Cfg::kChn0_Osd_Transparent, nullptr, "set osd_transparent set failed"},
        {"osd_bgcolor", true, Cfg::kChn0_Osd_BGColor, nullptr, "set osd_bgcolor set failed"},
    };
    l_startloop = false;
    p.s32OsdEnable = 0;
    for (const OsdKey& k : keys) {
        if (k.text) {
            cmd::StoreStr(value, k.key, k.id, k.fail);
        } else if (cJSON* it = cmd::Num(value, k.key)) {
            // A refused value (out of its key's range) leaves the word too.
            if (cmd::Store(k.id, it->valueint, k.fail) && k.word)
                *k.word = it->valueint;
        }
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
