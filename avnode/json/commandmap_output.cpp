// Output, display and audio settings commands of CommandMap ("setVo",
// "setWhiteBalance", "setSubtitleOSD", "ctrlSubtitleOSD", "setBaseMap",
// "setAudio", "setHdmiAoTest").
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "commandmap.h"
#include "commandmap_util.h"
#include "common.h"
#include "elog.h"
#include "global.h"
#include "hi_lowlatency.h"
#include "himpp_master.h"
#include "singleton.h"
#include "software_config.h"

using namespace cmdjson;
// Turns the JSON value of a display, subtitle, base-map or audio command into stored settings, and
// for some commands also into calls on the running media system. Handlers that store settings
// first check the value with ObjectValue, then pass its optional members one by one to the small
// Store helpers, so a refused member does not stop the ones after it. Save and Ack follow once the
// members are done. Picture and subtitle changes then reach the rest of the program through shared
// flags, while white balance and audio go directly to HimppMaster. The HDMI audio test stores
// nothing and instead owns a thread, tracked by its id.
typedef SoftwareConfig SC;

namespace {

std::shared_ptr<HimppMaster> Himpp() { return Singleton<HimppMaster>::getInstance(); }

// A bool member stored as "1" / "0"; another type is refused with `invalid` when given.
void StoreBool(const cJSON* value, const char* member, int id, const char* failure, const char* invalid = nullptr) {
    // Fetched without a type check, so that an absent member, which leaves the setting alone, can
    // be told from one of the wrong type, which must be refused.
    cJSON* m = Member(value, member);
    if (m == nullptr) return;
    // Three outcomes: a bool is stored; anything else is refused with the caller's own text if
    // there is one; otherwise BoolOf is called just for the refusal it makes, and its result is
    // dropped. "force_output" takes that last route, "transparent" the second.
    if (cJSON_IsBool(m))
        Store(id, cJSON_IsTrue(m) ? "1" : "0", failure);
    else if (invalid != nullptr)
        Refuse(invalid);
    else
        BoolOf(value, member);  // refused as of the wrong type
}

// A colour member "#digits" stored as "0xdigits"; another text is refused with `invalid`.
void StoreColour(const cJSON* value, const char* member, int id, const char* failure, const char* invalid) {
    // A null here covers the absent member, so HashColour only sees a real string.
    cJSON* m = TextOf(value, member);
    if (m == nullptr) return;
    std::string colour;
    // HashColour both checks and converts: "#102030" is stored as "0x102030". The result is
    // written to colour, which is used only when the call succeeds.
    if (HashColour(m->valuestring, colour))
        Store(id, colour, failure);
    else
        Refuse(invalid);
}

// The text is stored as received, with no check against a list of accepted words. A member that
// needs such a check, like "model" of the base map, has to be handled in its own handler.
void StoreText(const cJSON* value, const char* member, int id, const char* failure) {
    if (cJSON* m = TextOf(value, member)) Store(id, m->valuestring, failure);
}

// A timing number: below 1 ignored, above what its field holds refused.
void StoreTiming(const cJSON* value, const char* member, int id, const char* failure, double hi = kMaxTiming) {
    // The default upper limit suits the pixel and line counts; the refresh rate passes its own,
    // tighter meaning through hi.
    if (cJSON* m = NumberFrom(value, member, 1, hi)) Store(id, Int(m), failure);
}

// Applies no range of its own, unlike StoreTiming and StoreNumberFor, so use it only where the
// stored number needs no limit at this point.
void StoreNumber(const cJSON* value, const char* member, int id, const char* failure) {
    if (cJSON* m = NumberOf(value, member)) Store(id, Int(m), failure);
}

// A number member stored only within the rule of its setting; outside it is
// refused (the stored value stays and the command is answered with the
// error reply).
void StoreNumberFor(const cJSON* value, const char* member, int id, const char* failure) {
    if (cJSON* m = NumberFor(value, member, id)) Store(id, Int(m), failure);
}


// The base-map picture and its crop are output pixels (the output is at
// most 3840 x 2160): each of x, y, w, h within 0..kMaxPicturePixels, so that
// the picture's size in bytes stays within 32 bits.
constexpr double kMaxPicturePixels = 8192;

// "picture_size" / "picture_crop": up to four numbers under four ids.
void StoreRect(const cJSON* value, const char* member, int first_id) {
    // The four ids must be consecutive and in the order of the array, because element i is stored
    // under first_id + i. Inserting another id between them in SoftwareConfig would send values to
    // the wrong setting.
    cJSON* array = Member(value, member);
    if (array == nullptr) return;
    if (!cJSON_IsArray(array)) {
        Refuse(std::string("setBaseMap->") + member + " Invalid format");
        return;
    }
    int i = 0;
    cJSON* element = nullptr;
    cJSON_ArrayForEach(element, array) {
        // Elements after the fourth are ignored without a refusal, since first_id + 4 would belong
        // to some other setting. A shorter array is accepted too: with two elements, only the
        // first two ids change.
        if (i >= 4) break;
        // The limits are tested on the double, before Int converts it, so a huge number cannot
        // slip through in a converted form. Both ends are allowed: 0 and 8192 pass, 8193 is
        // refused.
        if (cJSON_IsNumber(element) && (element->valuedouble < 0 || element->valuedouble > kMaxPicturePixels)) {
            elog_e(kCmdTag, "setBaseMap->%s[i:%d] %s outside 0-%s: refused", member, i,
                   NumberText(element->valuedouble).c_str(), NumberText(kMaxPicturePixels).c_str());
            // The log line above already carries the offending value, so only the refusal itself
            // is left to record.
            MarkRefused();
        } else if (cJSON_IsNumber(element)) {
            if (!Singleton<SoftwareConfig>::getInstance()->SetConfig(first_id + i, Int(element)))
                Refuse(std::string("setBaseMap->") + member + "[i:" + std::to_string(i) + "] set failed");
        } else {
            Refuse(std::string("setBaseMap->") + member + "[i:" + std::to_string(i) + "] Invalid format");
        }
        // Advances for refused elements as well, which keeps the later ones on their own ids. With
        // [0, 0, 9000, 1080] the third is refused and 1080 still goes to first_id + 3.
        ++i;
    }
}

const char kAoTestErrFormat[] = "{\"Type\":\"ACK\",\"Function\":\"%s\",\"Value\":\"0x8%05d\"}";

}  // namespace

// Returns false only when the value as a whole is unusable; a refused member still ends in true,
// with the refusal left for the reply. The handler itself makes no call to the running video
// output.
bool CommandMap::SetVoHandler(cJSON* value) {
    if (!ObjectValue(value, m_function)) {
        Ack();
        return false;
    }
    StoreText(value, "intfsync", SC::kVoIntfSync, "set vo->intfsync set failed");
    StoreTiming(value, "hact", SC::kVoHact, "set vo->hact set failed");
    StoreTiming(value, "hbb", SC::kVoHbb, "set vo->hbb set failed");
    StoreTiming(value, "htotal", SC::kVoHtotal, "set vo->htotal set failed");
    StoreTiming(value, "vact", SC::kVoVact, "set vo->vact set failed");
    StoreTiming(value, "vbb", SC::kVoVbb, "set vo->vbb set failed");
    StoreTiming(value, "vtotal", SC::kVoVtotal, "set vo->vtotal set failed");
    // The refresh rate becomes the display's frame rate.
    StoreTiming(value, "refresh_rate", SC::kVoRefreshRate, "set vo->refresh_rate set failed", kMaxFrameRate);
    // Stored only: the settings file always receives 1, and start-up uses 1.
    StoreNumber(value, "max_vo_chn", SC::kVoChnMax, "set vo->max chn set failed");
    StoreText(value, "vo_output_model", SC::kVoOutputModel, "set vo->outputmodel set failed");
    StoreText(value, "vo_output_colorspace", SC::kOutColorSpace, "set vo->vo_output_colorspace set failed");
    StoreBool(value, "force_output", SC::kForceOutput, "set vo->force_output set failed");
    Save();
    Ack();
    return true;
}

bool CommandMap::SetWhiteBalanceHandler(cJSON* value) {
    if (!ObjectValue(value, m_function)) {
        Ack();
        return false;
    }
    struct Part {
        const char* member;
        int id;
        const char* failure;
    };
    // The order of the rows is also the order of the values handed to SetVoLayerCSC, so rows must
    // not be rearranged on their own.
    static const Part kParts[] = {
        {"luma", SC::kLuma, "set colour balance->luma set failed"},
        {"contrast", SC::kContrast, "set colour balance->contrast set failed"},
        {"hue", SC::kHue, "set colour balance->hue set failed"},
        {"saturation", SC::kSaturation, "set colour balance->saturation set failed"},
    };
    unsigned values[4];
    for (int i = 0; i < 4; ++i) {
        cJSON* m = NumberOf(value, kParts[i].member);
        // 101 marks a part that the command did not give. A command with only "hue" set to 40
        // passes {101, 101, 40, 101}.
        values[i] = 101;  // kept as it is
        if (m != nullptr) {
            Store(kParts[i].id, Int(m), kParts[i].failure);
            values[i] = static_cast<unsigned>(Int(m));
        }
    }
    Himpp()->SetVoLayerCSC(values, 4);
    Save();
    Ack();
    return true;
}

// Only stores the subtitle's text, place and look. Unlike CtrlSubtitleOSDHandler, it raises no
// display flag.
bool CommandMap::SetSubtitleOSDHandler(cJSON* value) {
    if (!ObjectValue(value, m_function)) {
        Ack();
        return false;
    }
    StoreText(value, "videowall_id", SC::kVideoWallID, "set setSubtitleOSD->videowall_id set failed");
    StoreNumberFor(value, "total_length", SC::kOSDTotalLength, "set setSubtitleOSD->total_length set failed");
    StoreNumberFor(value, "pos_x", SC::kOsdPosX, "set setSubtitleOSD->pos_x set failed");
    StoreNumberFor(value, "pos_y", SC::kOsdPosY, "set setSubtitleOSD->pos_y set failed");
    StoreNumberFor(value, "osd_high", SC::kOsdHigh, "set setSubtitleOSD->osd_high set failed");
    StoreText(value, "text", SC::kOsdText, "set setSubtitleOSD->text set failed");
    StoreBool(value, "transparent", SC::kOSDBGTransparent, "set setSubtitleOSD->transparent set failed",
              "set setSubtitleOSD->transparent Invalid format");
    StoreColour(value, "background_color", SC::kOsdBGColor, "setSubtitleOSD->background_color set failed",
                "setSubtitleOSD->background_color Invalid format");
    StoreColour(value, "font_color", SC::kOsdFontColor, "setSubtitleOSD->font_color set failed",
                "setSubtitleOSD->font_color Invalid format");
    StoreText(value, "font_size", SC::kOsdFontSize, "set setSubtitleOSD->font_size set failed");
    StoreNumberFor(value, "cycle", SC::kOsdMoveCycle, "set setSubtitleOSD->cycle set failed");
    StoreText(value, "direction", SC::kOsdMoveDirection, "set setSubtitleOSD->direction set failed");
    Save();
    Ack();
    return true;
}

bool CommandMap::CtrlSubtitleOSDHandler(cJSON* value) {
    if (!ObjectValue(value, m_function)) {
        Ack();
        return false;
    }
    StoreBool(value, "enable", SC::kOsdEnable, "set ctrlSubtitleOSD->enable set failed",
              "set ctrlSubtitleOSD->enable Invalid format");
    StoreBool(value, "move", SC::kOsdMoveEnable, "set ctrlSubtitleOSD->move set failed",
              "set ctrlSubtitleOSD->move Invalid format");
    StoreNumberFor(value, "text_x_start", SC::kOsdTextXstart, "set ctrlSubtitleOSD->text_x_start set failed");
    Save();
    Ack();
    // Tests a different setting from the ones written above, so the flags go up whenever
    // kEnTitleOSD is 1, even if this command has just set "enable" to false.
    if (str2int(Stored(SC::kEnTitleOSD)) == 1) {
        b_display_start_ = true;
        b_wnd_changed_ = true;
    }
    return true;
}

bool CommandMap::SetBaseMapHandler(cJSON* value) {
    if (!ObjectValue(value, m_function)) {
        Ack();
        return false;
    }
    if (cJSON* m = TextOf(value, "model")) {
        // The comparison is exact and case-sensitive, so "Picture" is refused and the stored model
        // stays.
        if (std::strcmp(m->valuestring, "picture") == 0 || std::strcmp(m->valuestring, "pure") == 0)
            Store(SC::kBaseMapModel, m->valuestring, "setBaseMap->model set failed");
        else
            Refuse("setBaseMap->model Invalid format");
    }
    StoreColour(value, "background_colour", SC::kBackgroundColour, "setBaseMap->background_colour set failed",
                "setBaseMap->background_colour Invalid format");
    StoreText(value, "picture_path", SC::kPicturePath, "setBaseMap->picture_path set failed");
    StoreRect(value, "picture_size", SC::kPictureSize_x);
    StoreRect(value, "picture_crop", SC::kPictureCrop_x);
    Save();
    // Raised after the settings are stored, so code that reacts to the flags finds the new values.
    // They are raised even if no member was given or some were refused.
    b_wnd_changed_ = true;
    Display().isUpdateBasemap = true;
    Ack();
    return true;
}

bool CommandMap::SetAudioHandler(cJSON* value) {
    if (!ObjectValue(value, m_function)) {
        Ack();
        return false;
    }
    std::shared_ptr<HimppMaster> hm = Himpp();
    std::shared_ptr<SoftwareConfig> cfg = Singleton<SoftwareConfig>::getInstance();
    cJSON* m;
    // The device is switched only if the text was stored, which keeps the running device in step
    // with the setting. translate_params turns the text into the device number.
    if ((m = TextOf(value, "out_mode")) && Store(SC::kAoDev, m->valuestring, "set audio->out_mode set failed")) {
        hm->SetAoDevUser(static_cast<AUDIO_DEV_E>(cfg->translate_params(SC::kAoDev, m->valuestring)));
        // The global copy is read back from HimppMaster, not taken from the translated value, so
        // the two agree.
        Audio().gAoDev = hm->AoDevUser();
    }
    if ((m = TextOf(value, "in_mode")) && Store(SC::kAiDev, m->valuestring, "set audio->in_mode set failed"))
        hm->SetAiDevUser(static_cast<AUDIO_DEV_E>(cfg->translate_params(SC::kAiDev, m->valuestring)));
    StoreText(value, "in_work_mode", SC::kAiWorkMode, "set audio->in_work_mode set failed");
    StoreText(value, "work_mode", SC::kAoWorkMode, "set audio->work_mode set failed");
    if ((m = NumberOf(value, "volume"))) {
        int db = Int(m);
        // Both ends are included, and the same check guards the stored value and the live volume.
        if (db >= -121 && db <= 6) {
            Store(SC::kAoVolume, db, "set audio->volume set failed");
            hm->SetAudioVolume(db);
        } else {
            Refuse("audio volume Invalid params.Volume:[-121, 6]");
        }
    }
    if ((m = NumberOf(value, "delay"))) {
        int ms = Int(m);
        if (ms >= 0 && ms <= 5000) {
            Store(SC::kAoDelay, ms, "set audio->delay set failed");
            // The delay is stored in milliseconds but applied in steps of 20 ms, rounded down:
            // 5000 gives 250, 59 gives 2, and anything below 20 gives 0.
            Audio().gAoDelayFrm = ms / 20;
            hm->SetAudioDelay(static_cast<unsigned>(Audio().gAoDelayFrm));
        } else {
            Refuse("audio delay Invalid params.Delay:[0, 250]");
        }
    }
    if ((m = BoolOf(value, "en_adjust"))) {
        Store(SC::kAoAdjust, cJSON_IsTrue(m) ? "1" : "0", "set sys->en_adjust set failed");
        Settings().gbAoEnAdjust = cJSON_IsTrue(m) ? 1 : 0;
    }
    // The loop is started or stopped only after the setting is stored. If that start or stop
    // fails, it is just logged and the stored value remains.
    if ((m = BoolOf(value, "audio_loop")) &&
        Store(SC::kAudioLoop, cJSON_IsTrue(m) ? "1" : "0", "set sys->loop_out set failed")) {
        if (cJSON_IsTrue(m)) {
            if (hm->StartAudioLoopOut() != 0) elog_e(kCmdTag, "HimppMaster::StartAudioLoopOut() failed");
        } else if (hm->StopAudioLoopOut() != 0) {
            elog_e(kCmdTag, "HimppMaster::StopAudioLoopOut() failed");
        }
    }
    if ((m = BoolOf(value, "mute"))) {
        const bool mute = cJSON_IsTrue(m);
        // Mute at once; unmute with a fade.
        int rc = hm->SetAudioMute(mute ? HI_TRUE : HI_FALSE, mute ? HI_FALSE : HI_TRUE, AUDIO_FADE_RATE_128,
                                  AUDIO_FADE_RATE_128);
        if (rc != 0) elog_e(kCmdTag, "HimppMaster::SetAudioMute() failed");
        // Stored whatever SetAudioMute returned, so the setting holds what was requested even if
        // the call failed.
        Store(SC::kAudioMute, mute ? "1" : "0", "set sys->audio mute set failed");
    }
    Save();
    Ack();
    return true;
}

// A non-zero m_aoTestTid means the test thread is running, and both branches rely on it: a second
// enable and a disable with no test running do nothing further.
bool CommandMap::SetHdmiAoTestHandler(cJSON* value) {
    std::shared_ptr<HimppMaster> hm = Himpp();
    hm->SetAoDevUser(AUDIO_DEV_HDMI);
    const int dev = hm->AoDevUser();
    cJSON* enable = Bool(value, "enable");
    if (enable == nullptr) {
        elog_e(kCmdTag, "%s->enable Invalid format", m_function.c_str());
        ACK(kAoTestErrFormat, 1, m_function.c_str());
        return true;
    }
    if (cJSON_IsTrue(enable)) {
        if (m_aoTestTid != 0) return true;
        HI35xx_COMM_HDMIDeInit();
        HI35xx_COMM_HdmiInit(12, 1, 0, 48000);  // 1080P60, HDMI mode, colour space 0, 48 kHz audio
        hm->SetAoDevUser(AUDIO_DEV_HDMI);
        // The device number travels inside the pointer itself, so no memory has to outlive this
        // call.
        m_aoTestTid = CreateThread(HI35xx_AudioOutTestProc, 30, SCHED_FIFO, false,
                                   reinterpret_cast<void*>(static_cast<intptr_t>(dev)), "ao-test");
    } else if (m_aoTestTid != 0) {
        // Stopping the device makes the test thread's next send fail.
        HI35xx_COMM_AUDIO_StopAo(dev, 2, HI_FALSE);
        // Waits for the thread to end before its id is cleared; the reverse order would lose the
        // id needed for the join and let a new test start beside the old one.
        pthread_join(m_aoTestTid, nullptr);
        m_aoTestTid = 0;
        elog_d(kCmdTag, "HDMI Ao Test thread join succeed!");
    }
    return true;
}
