// Decoder, encoder, multicast and output snapshot commands of CommandMap
// ("setVdec", "setVenc", "setVencMuticast", "setUvcMcast", "setSnap").
#include <cstdio>
#include <cstring>

#include "commandmap.h"
#include "commandmap_util.h"
#include "common.h"
#include "elog.h"
#include "global.h"
#include "himpp_master.h"
#include "singleton.h"
#include "software_config.h"
#include "uvc_stream.h"

using namespace cmdjson;
typedef SoftwareConfig SC;

namespace {

std::shared_ptr<HimppMaster> Himpp() { return Singleton<HimppMaster>::getInstance(); }

// Turns a setting's text, such as the venc_type member, into the integer code that the encoder
// records carry.
int Translate(int id, const std::string& text) {
    return Singleton<SoftwareConfig>::getInstance()->translate_params(id, text);
}

// The multicast record field from the member, or from its stored setting
// when the member is absent or of the wrong type. A given member is stored
// first; a failed store leaves the field as it was.
void McastEnable(cJSON* item, int id, const char* failure, bool& out) {
    if (item != nullptr) {
        // The return of a failed store leaves out untouched, so the caller must have cleared the
        // record beforehand. Any non-zero number switches the stream on: 5 is stored as 5 and
        // recorded as true.
        if (Store(id, Int(item), failure)) out = Int(item) != 0;
    } else {
        out = str2int(Stored(id)) != 0;
    }
}

// With store false the given address goes into the record only and the setting keeps its old text,
// which is how a camera change without "save" works. The array is taken by reference so that
// sizeof sees its 24 bytes: up to 23 characters and the closing zero.
void McastIp(cJSON* item, int id, const char* failure, char (&out)[24], bool store = true) {
    std::string text;
    if (item != nullptr) {
        if (store && !Store(id, item->valuestring, failure)) return;
        text = item->valuestring;
    } else {
        text = Stored(id);
    }
    std::snprintf(out, sizeof out, "%.23s", text.c_str());
}

void McastPort(cJSON* item, int id, const char* failure, uint32_t& out, bool store = true) {
    if (item != nullptr) {
        if (store && !Store(id, Int(item), failure)) return;
        // The callers pass the member through NumberIn with 1..kMaxPort, so the cast never meets a
        // negative number from a command.
        out = static_cast<uint32_t>(Int(item));
    } else {
        out = static_cast<uint32_t>(str2int(Stored(id)));
    }
}

// A "name" member that selects no target is refused (a missing one is not).
void RefuseName(const cJSON* value, const std::string& function) {
    if (Member(value, "name") != nullptr) Refuse(function + "->name Invalid format");
}

}  // namespace

// Stores the decoder limits and mode one by one; a member that fails marks the command, and the
// later ones are still taken. The handler itself does not touch a running decoder: the values are
// only stored and saved.
bool CommandMap::SetVdecHandler(cJSON* value) {
    if (!ObjectValue(value, m_function)) {
        Ack();
        return false;
    }
    if (cJSON* n = NumberOf(value, "max_width")) Store(SC::kVdecWidth, Int(n), "set vdec->max width set failed");
    if (cJSON* n = NumberOf(value, "max_height")) Store(SC::kVdecHeight, Int(n), "set vdec->max height set failed");
    if (cJSON* n = NumberOf(value, "max_vdec_chn")) Store(SC::kVdecChnMax, Int(n), "set vdec->max chn set failed");
    if (cJSON* t = TextOf(value, "vd_mode")) Store(SC::kVdecMode, t->valuestring, "set vdec->vd mode set failed");
    Save();
    Ack();
    return true;
}

// Changes one encoder stream or the snapshot picture, chosen by "name". For a stream it builds a
// full record from the running parameters and the accepted members, copies it to the camera's
// mirror settings, then restarts the encoder or the camera channel with it. For "snap" it sets
// size and quality without such a restart.
bool CommandMap::SetVencHandler(cJSON* value) {
    // With encoding switched off the command ends before its value is looked at: nothing is stored
    // and Ack is not called.
    if (!Settings().gbEnEncodeMode) return true;
    if (!ObjectValue(value, m_function)) {
        Ack();
        return false;
    }
    cJSON* name = Text(value, "name");
    const char* n = name != nullptr ? name->valuestring : "";
    // Only the first four characters count, so "main_1" selects the main stream as well. A missing
    // name becomes the empty text, gives -1 and falls through to RefuseName, which lets it pass.
    int stream = std::strncmp(n, "main", 4) == 0 ? 0 : std::strncmp(n, "sub0", 4) == 0 ? 1 : -1;
    std::shared_ptr<HimppMaster> hm = Himpp();

    if (stream >= 0) {
        // Main keys 34..40, sub keys 41..47 in the same order; the camera's
        // mirror keys of the sub stream lie 21 above those of the main.
        const int k = stream == 0 ? 0 : SC::kChn0_S0_VENC_W - SC::kChn0_M_VENC_W;
        // Both offsets are differences between setting ids, 7 for k and 21 for u on the sub
        // stream. Adding one to a main id gives the sub id only while the two blocks keep the same
        // inner order.
        const int u = stream == 0 ? 0 : SC::kUVC_S0_VENC_W - SC::kUVC_M_VENC_W;
        // Starting from the parameters in use means that a member which is absent, refused or not
        // stored keeps its present value through the restart.
        VENC_INFO_S rec = hm->GetVencStreamParam(stream);
        cJSON* m;
        // The order inside the condition matters: the member is checked, then stored, and only a
        // successful store lets the value into the record. So the encoder never gets a width that
        // the settings refused.
        if ((m = NumberFor(value, "venc_w", SC::kChn0_M_VENC_W + k)) &&
            Store(SC::kChn0_M_VENC_W + k, Int(m), "set venc->chn0->venc_w set failed"))
            rec.u32Width = static_cast<HI_U32>(Int(m));
        if ((m = NumberFor(value, "venc_h", SC::kChn0_M_VENC_H + k)) &&
            Store(SC::kChn0_M_VENC_H + k, Int(m), "set venc->chn0->venc_h set failed"))
            rec.u32Height = static_cast<HI_U32>(Int(m));
        if ((m = NumberFor(value, "venc_dstframerate", SC::kChn0_M_DstFrmRate + k)) &&
            Store(SC::kChn0_M_DstFrmRate + k, Int(m), "set venc->chn0->venc_dstframerate set failed"))
            rec.u32DstFrmRate = static_cast<HI_U32>(Int(m));
        if ((m = NumberOf(value, "venc_same_as_input")) &&
            Store(SC::kChn0_M_VENC_SAME_INPUT + k, Int(m), "set venc->chn0->venc_same_as_input set failed"))
            rec.u32SameInput = static_cast<HI_U32>(Int(m));
        if ((m = NumberFor(value, "gop", SC::kChn0_M_Gop + k)) && Store(SC::kChn0_M_Gop + k, Int(m), "set venc->chn0->gop set failed"))
            rec.u32Gop = static_cast<HI_U32>(Int(m));
        if ((m = TextOf(value, "venc_type")) &&
            Store(SC::kChn0_M_VENC_Type + k, m->valuestring, "set venc->chn0->venc_type set failed"))
            rec.u32Payload = static_cast<HI_U32>(Translate(SC::kChn0_M_VENC_Type + k, m->valuestring));
        // Quality 0, 1 or 2: 20000, 11000 or 2000 kbit/s (a higher one gives no bit rate).
        if ((m = NumberFor(value, "venc_quality", SC::kChn0_M_StreamQuality + k)) &&
            Store(SC::kChn0_M_StreamQuality + k, Int(m), "set venc->chn0->venc_quality set failed"))
            rec.u32BitRate = static_cast<HI_U32>(20000 - 9000 * Int(m));

        // The mirror is written from the record whether or not a member was given, so it matches
        // what the encoder is about to receive. The type goes in as its integer code, not as the
        // text stored above. A null failure text means no log line, but a failed store still marks
        // the command.
        Store(SC::kUVC_M_VENC_W + u, static_cast<int>(rec.u32Width), nullptr);
        Store(SC::kUVC_M_VENC_H + u, static_cast<int>(rec.u32Height), nullptr);
        Store(SC::kUVC_M_DstFrmRate + u, static_cast<int>(rec.u32DstFrmRate), nullptr);
        Store(SC::kUVC_M_VENC_SAME_INPUT + u, static_cast<int>(rec.u32SameInput), nullptr);
        Store(SC::kUVC_M_Gop + u, static_cast<int>(rec.u32Gop), nullptr);
        Store(SC::kUVC_M_VENC_Type + u, static_cast<int>(rec.u32Payload), nullptr);
        Store(SC::kUVC_M_BitRate + u, static_cast<int>(rec.u32BitRate), nullptr);

        // Outside camera mode the whole encoder module is rebuilt: close the RTSP stream, destroy
        // the module, set the new parameters, initialise, then reopen. The parameters go in
        // between destroy and init so that the module comes up with them. A failed step is logged
        // and the sequence goes on.
        if (!Settings().gbEnUVCMode) {
            std::shared_ptr<server_rtsp> rtsp = hm->RtspHolder();
            // The stream count is tested before the index is used, as the server may hold fewer
            // streams than the encoder. A handle of -1 means the stream is not open.
            if (rtsp && rtsp->stream_num > stream && rtsp->stream_handle[stream] != -1) rtsp->CloseStream(stream);
            if (hm->VencModuleDestroy() != 0) elog_e(kCmdTag, "VencModuleDestroy failed!");
            hm->SetVencStreamParam(stream, rec);
            if (hm->VencModuleInit() != 0) elog_e(kCmdTag, "VencModuleInit failed!");
            rtsp = hm->RtspHolder();
            if (rtsp && rtsp->stream_num > stream) {
                // Payload 96 gives video type 1 and any other gives 2. It is set before OpenStream
                // so that the reopened stream starts with the new type.
                rtsp->video_type[stream] = rec.u32Payload == 96 ? 1 : 2;
                if (rtsp->stream_handle[stream] == -1) rtsp->OpenStream(stream);
            }
        } else if (Handles().guvc != nullptr) {
            // In camera mode only this one channel is stopped and started again; the parameters
            // are set while it is stopped. With no camera object the change stays in the settings.
            Handles().guvc->VencChnStop(static_cast<unsigned>(stream));
            Handles().guvc->SetVencStreamParam(static_cast<unsigned>(stream), rec);
            Handles().guvc->VencChnStart(static_cast<unsigned>(stream));
        }
    } else if (std::strncmp(n, "snap", 4) == 0) {
        hiSIZE_S size = {0, 0};
        cJSON* m;
        if ((m = NumberOf(value, "snap_w"))) {
            int w = Int(m);
            if (w < 320 || w > 1920 || Store(SC::kChn0_Snap_W, w, "set venc->snap->snap_w set failed"))
                size.u32Width = static_cast<HI_U32>(w);
        }
        if ((m = NumberOf(value, "snap_h"))) {
            int h = Int(m);
            if (h < 180 || h > 1080 || Store(SC::kChn0_Snap_H, h, "set venc->snap->snap_h set failed"))
                size.u32Height = static_cast<HI_U32>(h);
        }
        if ((m = NumberOf(value, "snap_quality"))) {
            int q = Int(m);
            bool go = q < 1 || q > 99 || Store(SC::kChn0_Snap_Quality, q, "set venc->snap->snap_quality set failed");
            if (go) {
                Store(SC::kUVC_SnapQuality, q, nullptr);
                if (Settings().gbEnUVCMode && Handles().guvc != nullptr)
                    Handles().guvc->SetVencJpegQuality(static_cast<unsigned>(q));
                else if (!Settings().gbEnUVCMode)
                    hm->SetVencJpegQuality(3, static_cast<unsigned>(q));
            }
        }
        // A size still at 0x0 means that the command gave no picture size, so neither the mirror
        // settings nor the running picture are touched.
        if (size != hiSIZE_S{0, 0}) {
            Store(SC::kUVC_SnapWidth, static_cast<int>(size.u32Width), nullptr);
            Store(SC::kUVC_SnapHeight, static_cast<int>(size.u32Height), nullptr);
            if (Settings().gbEnUVCMode) {
                if (Handles().guvc != nullptr) {
                    Handles().guvc->SetVencJpegSize(size);
                    // The frame rate is set again from its stored value after a size change. The
                    // camera takes it from kUVC_SnapFrmRate, the encoder path below from
                    // kChn0_Snap_McastFreq.
                    Handles().guvc->SetVencFrmRate(str2int(Stored(SC::kUVC_SnapFrmRate)));
                }
            } else {
                hm->SetVencJpegSize(3, size);
                hm->SetVencFrmRate(3, static_cast<unsigned>(str2int(Stored(SC::kChn0_Snap_McastFreq))), 0);
            }
        }
    } else {
        RefuseName(value, m_function);
    }
    Save();
    Ack();
    return true;
}

// Sets the multicast address, port and switch of one target. The handler picks a row of kTargets
// by name, fills a record from the members or the stored settings, copies it to the camera mirror
// and hands it to the camera or to HimppMaster. A new target needs only a row, unless it has
// members of its own as "snap" has.
bool CommandMap::SetVencMuticastHandler(cJSON* value) {
    struct Target {
        const char* name;
        size_t len;
        int enable, ip, port;    // setting ids
        int uvc_enable, uvc_ip, uvc_port;  // camera mirror ids (-1: none)
        const char* who;         // failure log part
        int mod;                 // HimppMaster target
        int uvc_stream;          // camera stream (-1: none)
    };
    // The audio row has -1 for its mirror ids and camera stream, so it skips the mirror, goes to
    // HimppMaster in camera mode too, and is taken even when encoding is off.
    static const Target kTargets[] = {
        {"main", 4, SC::kChn0_M_McastEnable, SC::kChn0_M_McastIp, SC::kChn0_M_McastPort, SC::kUVC_M_McastEnable,
         SC::kUVC_M_McastIpAddr, SC::kUVC_M_McastPort, "chn0", VENC_MULTICAST_MAIN, 0},
        {"sub0", 4, SC::kChn0_S0_McastEnable, SC::kChn0_S0_McastIp, SC::kChn0_S0_McastPort, SC::kUVC_S0_McastEnable,
         SC::kUVC_S0_McastIpAddr, SC::kUVC_S0_McastPort, "chn0", VENC_MULTICAST_SUB, 1},
        {"snap", 4, SC::kChn0_Snap_McastEnable, SC::kChn0_Snap_McastIp, SC::kChn0_Snap_McastPort,
         SC::kUVC_SnapMcastEnable, SC::kUVC_SnapMcastIpAddr, SC::kUVC_SnapMcastPort, "snap", VENC_MULTICAST_JPEG, 2},
        {"audio", 5, SC::kAu_McastEnable, SC::kAu_McastIp, SC::kAu_McastPort, -1, -1, -1, "audio",
         VENC_MULTICAST_AUDIO, -1},
    };
    if (!ObjectValue(value, m_function)) {
        Ack();
        return false;
    }
    cJSON* name = Text(value, "name");
    const Target* t = nullptr;
    for (const Target& c : kTargets) {
        // Compares as many characters as the row's name has: "sub0" and "sub01" both select the
        // sub stream, while "sub" selects nothing.
        if (name != nullptr && std::strncmp(name->valuestring, c.name, c.len) == 0) {
            t = &c;
            break;
        }
    }
    if (t != nullptr) {
        // A video or snapshot target with encoding off ends here, with nothing stored and no Ack.
        if (t->uvc_stream >= 0 && !Settings().gbEnEncodeMode) return true;
        // Builds texts such as "set venc->chn0->mcast_ip set failed". The string is a temporary
        // that lives to the end of the calling statement, so its c_str() may be passed to a helper
        // but not kept.
        auto log = [t](const char* what) { return std::string("set venc->") + t->who + "->" + what + " set failed"; };
        MCAST_STREAM_PARAM_S rec;
        // The helpers leave a field alone when its store fails, so the zeroes written here are
        // what such a field then holds.
        std::memset(&rec, 0, sizeof rec);
        McastEnable(NumberOf(value, "mcast_enable"), t->enable, log("mcast_enable").c_str(), rec.bEnable);
        McastIp(TextOf(value, "mcast_ip"), t->ip, log("mcast_ip").c_str(), rec.szIpAddr);
        // A port outside the range arrives as null, so 70000 is refused and the record takes the
        // stored port; the rest of the command still goes through.
        McastPort(NumberIn(value, "mcast_port", 1, kMaxPort), t->port, log("mcast_port").c_str(), rec.u32Port);

        if (t->mod == VENC_MULTICAST_JPEG) {
            cJSON* freq = NumberIn(value, "mcast_freq", 1, kMaxFrameRate);
            // Without an accepted mcast_freq the record's frame rate stays 0 and the running rate
            // is not changed. An accepted one is stored, copied to the mirror and applied at once,
            // before the multicast record is sent.
            if (freq != nullptr && Store(SC::kChn0_Snap_McastFreq, Int(freq), log("mcast_freq").c_str())) {
                int rate = Int(freq);
                rec.u32FrmRate = static_cast<uint32_t>(rate);
                Settings().gEnCodeSnapFreq = rate;
                Store(SC::kUVC_SnapFrmRate, rate, nullptr);
                if (Settings().gbEnUVCMode) {
                    if (Handles().guvc != nullptr) Handles().guvc->SetVencFrmRate(rate);
                } else {
                    Himpp()->SetVencFrmRate(3, static_cast<unsigned>(rate), 0);
                }
            }
        }
        if (t->uvc_enable >= 0) {
            Store(t->uvc_enable, rec.bEnable ? 1 : 0, nullptr);
            Store(t->uvc_ip, rec.szIpAddr, nullptr);
            Store(t->uvc_port, static_cast<int>(rec.u32Port), nullptr);
        }
        // In camera mode without a camera object the record goes nowhere, and the new values exist
        // only in the settings.
        if (t->uvc_stream >= 0 && Settings().gbEnUVCMode) {
            if (Handles().guvc != nullptr) Handles().guvc->SetVencMcastStreamParam(static_cast<unsigned>(t->uvc_stream), rec);
        } else {
            Himpp()->SetVencMcastStreamParam(static_cast<VENC_MULTICAST_MOD_E>(t->mod), rec);
        }
    } else {
        RefuseName(value, m_function);
    }
    Save();
    Ack();
    return true;
}

// Changes the multicast of an open camera at once and keeps the change only when "save" is true.
// Unlike setVencMuticast it takes mcast_enable as a bool, matches the name exactly and calls the
// second stream "sub".
bool CommandMap::SetUvcMuticastHandler(cJSON* value) {
    // With no camera object the handler returns before any member is read, and without calling
    // Ack.
    if (Handles().guvc == nullptr) {
        elog_e(kCmdTag, "uvc not open, can't set uvc multicast");
        return false;
    }
    cJSON* save_item = BoolOf(value, "save");
    // Absent or false means apply without storing. A value of another type is refused, and the
    // command then goes on as unsaved.
    const bool save = save_item != nullptr && cJSON_IsTrue(save_item);
    cJSON* name = Text(value, "name");
    int stream = -1;
    if (name != nullptr && std::strcmp(name->valuestring, "main") == 0) stream = 0;
    if (name != nullptr && std::strcmp(name->valuestring, "sub") == 0) stream = 1;
    if (stream >= 0) {
        const int en_id = stream == 0 ? SC::kUVC_M_McastEnable : SC::kUVC_S0_McastEnable;
        const int ip_id = stream == 0 ? SC::kUVC_M_McastIpAddr : SC::kUVC_S0_McastIpAddr;
        const int port_id = stream == 0 ? SC::kUVC_M_McastPort : SC::kUVC_S0_McastPort;
        MCAST_STREAM_PARAM_S rec;
        std::memset(&rec, 0, sizeof rec);
        cJSON* en = BoolOf(value, "mcast_enable");
        if (en != nullptr) {
            rec.bEnable = cJSON_IsTrue(en);
            if (save) Store(en_id, rec.bEnable ? 1 : 0, nullptr);
        } else {
            // Absent members come from the stored settings, not from the camera's present state.
            // After an unsaved address change, a command that gives only a port therefore puts the
            // stored address back.
            rec.bEnable = str2int(Stored(en_id)) != 0;
        }
        McastIp(TextOf(value, "mcast_ip"), ip_id, nullptr, rec.szIpAddr, save);
        McastPort(NumberIn(value, "mcast_port", 1, kMaxPort), port_id, nullptr, rec.u32Port, save);
        Handles().guvc->SetVencMcastStreamParam(static_cast<unsigned>(stream), rec);
    } else {
        RefuseName(value, m_function);
    }
    if (save) Save();
    Ack();
    return true;
}

// Controls the output snapshot: pauses it, switches it on or off, stores its settings, and starts
// it from those stored settings when it is enabled. The order is stop, store, save, start, so that
// the new channel is set up from the values just accepted.
bool CommandMap::SetSnapHandler(cJSON* value) {
    std::shared_ptr<HimppMaster> hm = Himpp();
    if (!ObjectValue(value, m_function)) {
        Ack();
        return false;
    }
    cJSON* pause = Member(value, "pause");
    // A command with "pause" does only that; its other members are not read. The send switch is
    // the inverse: pause true sends 0, false sends 1.
    if (pause != nullptr) {
        if (cJSON_IsBool(pause))
            hm->SetSendSwitch(cJSON_IsTrue(pause) ? 0 : 1);
        else
            Refuse("snap->pause Invalid format");
        return true;  // "pause" is never answered
    }
    // Without "enable" nothing is stored or saved; one of another type
    // changes nothing, the members after it are taken.
    cJSON* enable = Member(value, "enable");
    if (enable == nullptr) {
        Refuse("snap->enable Invalid format");
        Ack();
        return false;
    }
    if (!cJSON_IsBool(enable)) Refuse("snap->enable Invalid format");
    // Stops the capture before destroying channel 4, which it feeds. The capture of hm by
    // reference is fine because the lambda does not outlive the handler.
    auto stop = [&hm] {
        hm->StopWbcSnap();
        hm->SnapDestroy(4);
    };
    if (cJSON_IsFalse(enable)) {
        if (Store(SC::kSnapEnable, "0", "set snap->enable set failed")) stop();
    } else if (cJSON_IsTrue(enable)) {
        // An already enabled snapshot is torn down first, so that SnapInit below builds the
        // channel anew with the changed settings.
        if (Stored(SC::kSnapEnable) == "1") stop();
        Store(SC::kSnapEnable, "1", "set snap->enable set failed");
    }

    int payload = 26;
    cJSON* m;
    if ((m = TextOf(value, "type")) && Store(SC::kSnapType, m->valuestring, "set snap->type set failed"))
        payload = Translate(SC::kSnapType, m->valuestring);
    if ((m = NumberFor(value, "gop", SC::kSnapGop))) Store(SC::kSnapGop, Int(m), "set snap->gop set failed");
    if ((m = TextOf(value, "server_ip"))) Store(SC::kSnapIpAddr, m->valuestring, "set snap->server_ip set failed");
    if ((m = NumberFor(value, "server_port", SC::kSnapPort))) Store(SC::kSnapPort, Int(m), "set snap->port set failed");
    struct Ranged {
        const char* member;
        int id, lo, hi;
        const char* failure;
    };
    // The limits are inclusive and a value outside is refused, not clamped: a frame_rate of 4 or
    // 61 leaves the stored rate as it was, while 5 and 60 are taken.
    static const Ranged kRanged[] = {
        {"frame_rate", SC::kSnapFrmRate, 5, 60, "set snap->frame_rate set failed"},
        {"snap_pic_width", SC::kSnapWidth, 32, 1920, "set snap->width set failed"},
        {"snap_pic_height", SC::kSnapHeight, 32, 1920, "set snap->height set failed"},
        {"snap_crop_width", SC::kSnapCropWidth, 32, 1920, "set snap->cropwidth set failed"},
        {"snap_crop_height", SC::kSnapCropHeight, 32, 1920, "set snap->cropheight set failed"},
        {"snap_pic_quality", SC::kSnapQuality, 1, 99, "set snap->quality set failed"},
    };
    for (const Ranged& r : kRanged) {
        if ((m = NumberIn(value, r.member, r.lo, r.hi))) Store(r.id, Int(m), r.failure);
    }
    if ((m = NumberOf(value, "snap_packet_interval"))) {
        // The interval is applied as soon as it is stored, even when the snapshot is disabled. The
        // test is on the truncated number, so -0.5 counts as 0 and is accepted, while -1 is
        // refused.
        if (Int(m) >= 0 && Store(SC::kSnapPackInterval, Int(m), "set snap->packet_interval set failed")) {
            unsigned us = static_cast<unsigned>(Int(m));
            hm->SetSnapPackInterval(us);
        } else if (Int(m) < 0) {
            Refuse("set snap->packet_interval set failed");
        }
    }
    (void)Text(value, "user_info");  // read, no effect
    // Saved before the start below, so the accepted settings are kept even if SnapInit fails.
    Save();

    // Sizes, rate, quality and server are read back from the store, not from the members, so a
    // refused or absent member runs with its old value.
    if (Stored(SC::kSnapEnable) == "1") {
        std::snprintf(Snapshot().gSnapSvrIp, 23, "%s", Stored(SC::kSnapIpAddr).c_str());
        Snapshot().gSnapSvrPort = str2int(Stored(SC::kSnapPort));
        int dst = str2int(Stored(SC::kSnapFrmRate));
        // The snapshot cannot run faster than the display: with a display rate of 50, a stored
        // rate of 60 becomes 50 and one of 30 stays 30.
        if (dst >= Pipeline().gDispFrmRt) dst = Pipeline().gDispFrmRt;
        const int quality = str2int(Stored(SC::kSnapQuality));
        VENC_INFO_S rec;
        std::memset(&rec, 0, sizeof rec);
        // The bit rate scales with quality, so 50 gives 50 / 100.0 * 20000 = 10000. The divisor
        // must stay a floating-point 100.0, as integer division would give 0 for each quality from
        // 1 to 99.
        HI35xx_COMM_VENC_Attr(&rec, static_cast<PAYLOAD_TYPE_E>(payload), 1920, 1080,
                              static_cast<HI_U32>(str2int(Stored(SC::kSnapWidth))),
                              static_cast<HI_U32>(str2int(Stored(SC::kSnapHeight))), static_cast<HI_U32>(Pipeline().gDispFrmRt),
                              static_cast<HI_U32>(dst), static_cast<HI_U32>(str2int(Stored(SC::kSnapGop))), 2, 0,
                              static_cast<HI_U32>(quality / 100.0 * 20000), 0);
        hm->SetSnapCropSize(hiSIZE_S{static_cast<HI_U32>(str2int(Stored(SC::kSnapCropWidth))),
                                     static_cast<HI_U32>(str2int(Stored(SC::kSnapCropHeight)))});
        // On failure the handler leaves before the capture is started and without calling Ack.
        if (hm->SnapInit(4, rec) != 0) {
            elog_a(kCmdTag, "HiMpp <snap module> init failed!");
            return false;
        }
        // Quality is set for payloads 26 and 1002 and the frame rate for 1002 alone. Both calls
        // address channel 4, so they must follow SnapInit.
        if (payload == 26 || payload == 1002) hm->SetVencJpegQuality(4, static_cast<unsigned>(quality));
        if (payload == 1002) hm->SetVencFrmRate(4, static_cast<unsigned>(dst), static_cast<unsigned>(Pipeline().gDispFrmRt));
        // The capture is started only when it is not already running.
        if (!Snapshot().gbSnapRun) hm->StartWbcSnap(hiSIZE_S{1920, 1080}, 60);
    }
    Ack();
    return true;
}
