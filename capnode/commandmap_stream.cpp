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

// Carries multicast and snapshot settings from a JSON command into two places: the persistent
// store, through the cmd helpers, and the run-time words in viParam. The video stream and snapshot
// paths update both, and most run-time words are read back from the store, so they follow what it
// accepted. The camera paths touch the store alone. SetMcastConnect goes the other way, changing
// the run-time words first and copying them to the store if automatic saving is on. Encoder
// changes happen inside the handlers, and a new snapshot picture is applied under the pipeline
// lock with snapshots paused.
const char* IpFail(int stream) {
    return stream == 0 ? "set multicast_ip set failed" : "set mcast_ip set failed";
}
const char* PortFail(int stream) {
    return stream == 0 ? "set multicast_port len set failed" : "set mcast_port len set failed";
}

// "cmd_frome":"nspc": the switch acts on the running node only.
bool RuntimeOnly(const members::Command& rows, cJSON* value) {
    // A missing member or another text means false, so the switch is stored as well. The result
    // governs the switch alone: group, port and the other members are stored either way.
    const members::Member& row = members::Row(rows, "cmd_frome");
    cJSON* from = members::Take(value, row);
    return from && members::TextIndex(row, from->valuestring) == 0;
}

// A stored text's leading decimal value.
int StoredLeading(int id) {
    // atoi stops at the first character that is not a digit and gives 0 when the text does not
    // start with a number.
    return std::atoi(cmd::StoredText(id).c_str());
}

// Every frame of the stream a key frame until its push thread puts the GOP
// back, starting at once with an IDR frame.
void RestartStream(int stream) {
    HI35xx_COMM_VENC_SetRcAttr(stream, 1);
    HI35xx_COMM_VENC_RequestIDR(stream);
}

// Handles the switch before the group and port, so the switch is judged against the group the
// stream has at present. The index i serves as store column, viParam index and encoder channel at
// once, so the three must stay in the same order.
void SetStreamMulticast(const members::Command& rows, cJSON* value, int i, bool runtime_only) {
    const members::Member& enable_row = members::Row(rows, "mcast_enable");
    const members::Member& ip_row = members::Row(rows, "mcast_ip");
    const members::Member& port_row = members::Row(rows, "mcast_port");
    const members::Member& num_row = members::Row(rows, "mcast_num");
    const int base = enable_row.Id(i);
    // Without source_ip the value stays kNone, and a stop is then obeyed just as with kSame;
    // kOther alone changes the outcome.
    enum { kNone, kSame, kOther } source = kNone;
    if (cJSON* src = members::Take(value, members::Row(rows, "source_ip")))
        source = std::strcmp(src->valuestring, viParam.szMcastIp[i]) == 0 ? kSame : kOther;
    if (cJSON* en = members::Take(value, enable_row)) {
        if (runtime_only) {
            if (en->valueint == 0) {
                viParam.s32McastEnable[i] = 0;
            } else {
                // A run-time start restores the stored switch instead of forcing the stream on:
                // with 0 stored, a request of 1 leaves it off. The store is not written in this
                // branch.
                viParam.s32McastEnable[i] = cmd::Stored(base);
                if (viParam.s32McastEnable[i] != 0)
                    RestartStream(i);
            }
        } else {
            // With 1 stored, a stop for another group turns v back into 1, so the stream stays on.
            // A start is taken whatever group it names.
            int v = en->valueint;
            // A stop that names another group than this stream's is not ours.
            if (source == kOther && v == 0)
                v = cmd::Stored(base);
            cmd::Store(base, v, "set mcast_enable set failed");
            // Reading the store back keeps the running switch equal to the stored one even when
            // the new value was not accepted.
            viParam.s32McastEnable[i] = cmd::Stored(base);
            if (viParam.s32McastEnable[i] != 0)
                RestartStream(i);
        }
    }
    cJSON* ip = cmd::Take(value, ip_row);
    if (ip && cmd::Store(ip_row.Id(i), ip->valuestring, IpFail(i)) &&
        std::strcmp(ip->valuestring, viParam.szMcastIp[i]) != 0) {
        // szMcastIp is left unchanged here and the flag alone marks the new group. Repeating the
        // current address neither raises the flag nor restarts the stream.
        mcast_ship[i] = true;
        RestartStream(i);
    }
    if (cJSON* port = members::Take(value, port_row))
        if (cmd::Store(port_row.Id(i), port->valueint, PortFail(i)))
            viParam.s32McastPort[i] = StoredLeading(port_row.Id(i));
    // Packet length and delay go to the store only; no run-time word is set for them here.
    cmd::StoreMember(value, members::Row(rows, "mcast_len"), i);
    cmd::StoreMember(value, members::Row(rows, "mcast_delay"), i);
    if (cmd::StoreMember(value, num_row, i))
        viParam.s32McastNum[i] = StoredLeading(num_row.Id(i));
}

// The USB camera's streams (columns 3 and 4): stored only.
void SetUvcMulticast(const members::Command& rows, cJSON* value, int column, bool runtime_only) {
    // Serves only to pick the failure texts: column 3 gives stream 0 and column 4 gives stream 1.
    const int stream = column - 3;
    // A run-time switch has nothing to act on here, so it is dropped, while the group and port
    // below are still stored.
    if (!runtime_only)
        if (cJSON* en = members::Take(value, members::Row(rows, "mcast_enable")))
            cmd::Store(members::Row(rows, "mcast_enable").Id(column), en->valueint, "set mcast_enable set failed");
    const members::Member& ip_row = members::Row(rows, "mcast_ip");
    if (cJSON* ip = cmd::Take(value, ip_row))
        cmd::Store(ip_row.Id(column), ip->valuestring, IpFail(stream));
    const members::Member& port_row = members::Row(rows, "mcast_port");
    if (cJSON* port = members::Take(value, port_row))
        cmd::Store(port_row.Id(column), port->valueint, PortFail(stream));
}

// The snapshot encoder: the channel after the last video stream.
VENC_CHN SnapChn() {
    // Channels count from 0, so with three video streams they are 0 to 2 and the snapshot encoder
    // is 3.
    return viParam.s32StreamCnt;
}

// The snapshot scaler channel and JPEG encoder at a picture size, the
// run-time words with them; false when the platform refuses the size.
bool ApplySnapPicture(int w, int h, int x, int y, int crop, int quality) {
    // The words are overwritten before the platform is asked, so after a failure they hold the
    // refused picture. A caller that wants to go back must copy them beforehand and call again
    // with the copy.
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
    // A refusal here comes after the scaler channel already took the new size, so going back means
    // setting both again, which a second call does.
    const HI_S32 ret = HI35xx_COMM_VENC_SetChnAttr(SnapChn(), PT_JPEG, static_cast<HI_U32>(w), static_cast<HI_U32>(h));
    if (ret != HI_SUCCESS) {
        CAPNODE_PRT("HI35xx_COMM_VENC_SetChnAttr error %x!\n", ret);
        return false;
    }
    // The frame rate is set again after the channel attributes, and only while snapshot multicast
    // is on. Its failure is logged without making the picture count as refused.
    if (p.s32SnapMcastEnable != 0) {
        const HI_S32 r = HI35xx_COMM_VENC_SetFrameRate(SnapChn(), p.u32ViFrmRate, p.s32SnapMcastFreq);
        if (r != HI_SUCCESS)
            CAPNODE_PRT("HI35xx_COMM_VENC_SetFrameRate error 0x%x\n", r);
    }
    return true;
}

}  // namespace

// Picks the stream by channel and name and hands the message to one of the two setters. A request
// that matches no stream changes nothing, yet it is still saved and acknowledged.
bool CommandMap::SetMulticastHandler(cJSON* value) {
    const members::Command& rows = cmd::Rows("setMulticast");
    const bool runtime_only = RuntimeOnly(rows, value);
    const members::Member& channel_row = members::Row(rows, "channel");
    const members::Member& name_row = members::Row(rows, "name");
    cJSON* channel = members::Take(value, channel_row);
    cJSON* name = members::Take(value, name_row);
    // A missing channel and an unknown text both end as -1, which skips both branches below.
    const int ch = channel ? members::TextIndex(channel_row, channel->valuestring) : -1;  // 0 chn0, 1 uvc
    if (ch >= 0 && name) {
        const int stream = members::TextIndex(name_row, name->valuestring);
        // The camera has two streams, so an index above 1 would reach past column 4.
        if (stream < 0 || (ch == 1 && stream > 1))
            CAPNODE_PRT("%s\n", name_row.log);
        else if (ch == 0)
            SetStreamMulticast(rows, value, stream, runtime_only);
        else
            SetUvcMulticast(rows, value, 3 + stream, runtime_only);
    } else if (ch == 1) {
        CAPNODE_PRT("%s\n", name_row.log);
    }
    cmd::Save();
    AckOk();
    return true;
}

// Three outcomes: a source that is this node takes the destination over and starts, another source
// sending to our group stops our stream, and in the remaining cases the running stream is left
// alone.
bool CommandMap::SetMcastConnect(cJSON* value) {
    const members::Command& rows = cmd::Rows("connect");
    cJSON* src = members::Take(value, members::Row(rows, "src_ip"));
    cJSON* dst = cmd::Take(value, members::Row(rows, "dst_ip"));
    cJSON* port = members::Take(value, members::Row(rows, "dst_port"));
    // An empty own address matches nothing, so a node that does not know its address never takes
    // itself for the source.
    const bool own = src && !m_ownIp.empty() && m_ownIp == src->valuestring;
    // Compared with the current group before the copy further down can replace it.
    const bool dest = dst && std::strcmp(dst->valuestring, viParam.szMcastIp[0]) == 0;
    if (!own && dest)
        viParam.s32McastEnable[0] = 0;  // another source sends to our group now
    if (own) {
        viParam.s32McastEnable[0] = 1;
        // Without a destination text the stream keeps its current group.
        if (dst)
            CopyText(viParam.szMcastIp[0], dst->valuestring);
        viParam.s32McastPort[0] = port ? port->valueint : 0;
        RestartStream(0);
    }
    // Stores the running state as it stands now, even if this command changed nothing. With any
    // other setting the hand-over exists in viParam alone.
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
    const members::Command& rows = cmd::Rows("setSnapMulticast");
    const bool runtime_only = RuntimeOnly(rows, value);
    const members::Member& channel_row = members::Row(rows, "channel");
    cJSON* channel = members::Take(value, channel_row);
    // Without a channel there is no column to store into, so the command ends here with nothing
    // stored and no acknowledgement sent.
    if (!channel)
        return true;
    const members::Member& enable = members::Row(rows, "mcast_enable");
    const members::Member& ip_row = members::Row(rows, "mcast_ip");
    const members::Member& port = members::Row(rows, "mcast_port");
    const members::Member& freq = members::Row(rows, "mcast_freq");
    const int col = members::TextIndex(channel_row, channel->valuestring);  // 0 chn0, 1 uvc
    if (col == 0) {
        if (cJSON* en = members::Take(value, enable)) {
            if (!runtime_only)
                cmd::Store(enable.Id(col), en->valueint, "set mcast_enable set failed");
            // The running switch takes the requested value in both modes; only the store write
            // depends on runtime_only.
            viParam.s32SnapMcastEnable = en->valueint;
        }
        cJSON* ip = cmd::Take(value, ip_row);
        if (ip && cmd::Store(ip_row.Id(col), ip->valuestring, "set multicast_ip set failed")) {
            // The comparison has to come before the copy below, after which the two texts would
            // normally be equal and the change would go unnoticed.
            if (std::strcmp(ip->valuestring, viParam.szSnapMcastIp) != 0)
                Smcast_ship = true;
            CopyText(viParam.szSnapMcastIp, cmd::StoredText(ip_row.Id(col)).c_str());
        }
        if (cJSON* p = members::Take(value, port))
            if (cmd::Store(port.Id(col), p->valueint, "set multicast_port len set failed"))
                viParam.s32SnapMcastPort = StoredLeading(port.Id(col));
        if (cJSON* f = members::Take(value, freq))
            cmd::Store(freq.Id(col), f->valueint, "set multicast_freq len set failed");
        const members::Member& level_row = members::Row(rows, "mcast_level");
        if (cJSON* level = members::Take(value, level_row))
            if (cmd::Store(level_row.Id(col), level->valueint, "set mcast_level set failed"))
                viParam.s32SnapMcastLevel = level->valueint;
        // Read from the store rather than the message, so a rate stored while multicast was off
        // takes effect when it is switched on. With 5 stored and 1 running, a bare mcast_enable of
        // 1 sets the encoder to 5.
        const int rate = cmd::Stored(freq.Id(col));
        if (viParam.s32SnapMcastEnable != 0 && rate != viParam.s32SnapMcastFreq) {
            viParam.s32SnapMcastFreq = rate;
            const HI_S32 ret = HI35xx_COMM_VENC_SetFrameRate(SnapChn(), viParam.u32ViFrmRate, rate);
            if (ret != HI_SUCCESS) {
                CAPNODE_PRT("HI35xx_COMM_VENC_SetFrameRate error 0x%x\n", ret);
                return true;
            }
        }
    } else if (col == 1) {
        if (!runtime_only)
            cmd::StoreMember(value, enable, col);
        cmd::StoreMember(value, ip_row, col);
        cmd::StoreMember(value, port, col);
        cmd::StoreMember(value, freq, col);
    }
    cmd::Save();
    AckOk();
    return true;
}

bool CommandMap::SetSnapHandler(cJSON* value) {
    const members::Command& rows = cmd::Rows("setSnap");
    const members::Member& channel_row = members::Row(rows, "channel");
    cJSON* channel = members::Take(value, channel_row);
    if (!channel)
        return true;
    const int col = members::TextIndex(channel_row, channel->valuestring);  // 0 chn0, 1 UVC
    // Stores the members for the chosen column first, and the steps below then work from the
    // store. An unknown channel stores nothing.
    if (col >= 0)
        for (int i = 0; i < rows.nmembers; ++i)
            cmd::StoreMember(value, rows.members[i], col);
    if (col == 0) {
        if (members::Take(value, members::Row(rows, "snap_len")))
            viParam.s32SnapLen = cmd::Stored(Cfg::kChn0_SnapLen);
        if (members::Take(value, members::Row(rows, "snap_delay")))
            viParam.s32SnapDelay = cmd::Stored(Cfg::kChn0_Snap_Delay);
        // While snapshots are off, a new picture is only stored and the channels stay untouched.
        if (viParam.s32SnapEnable != 0) {
            // Members absent from the message come in with their stored values, so a command with
            // only a quality still yields a complete picture.
            const int w = cmd::Stored(Cfg::kChn0_Snap_W), h = cmd::Stored(Cfg::kChn0_Snap_H);
            const int x = cmd::Stored(Cfg::kChn0_Snap_X), y = cmd::Stored(Cfg::kChn0_Snap_Y);
            const int crop = cmd::Stored(Cfg::kChn0_Snap_CropEn), quality = cmd::Stored(Cfg::kChn0_Snap_Quality);
            VI_PARAM_S& p = viParam;
            // An unchanged picture skips the pause and the channel setup, so repeating a command
            // does not interrupt the snapshots.
            if (w != p.s32SnapW || h != p.s32SnapH || x != p.s32SnapX || y != p.s32SnapY || crop != p.s32SnapCropEn ||
                quality != p.s32SnapQuality) {
                // The crop and output rebuilds take the same lock, so the snapshot channel is not
                // reconfigured in the middle of one of them.
                std::lock_guard<std::mutex> g(PipelineLock());
                snap_running = 0;
                // Leaves 50 ms for snapshot work already under way to see the cleared flag before
                // the channels change.
                usleep(50 * 1000);
                // Must be copied before ApplySnapPicture, which overwrites these words even when
                // it fails.
                const int before[6] = {p.s32SnapW, p.s32SnapH, p.s32SnapX, p.s32SnapY, p.s32SnapCropEn,
                                       p.s32SnapQuality};
                if (!ApplySnapPicture(w, h, x, y, crop, quality)) {
                    // The snapshots go on with the picture they had, and the
                    // store keeps it for the next save.
                    ApplySnapPicture(before[0], before[1], before[2], before[3], before[4], before[5]);
                    // The keys must stand in the same order as before[], because the loop pairs
                    // them by index.
                    const int ids[6] = {Cfg::kChn0_Snap_W, Cfg::kChn0_Snap_H, Cfg::kChn0_Snap_X,
                                        Cfg::kChn0_Snap_Y, Cfg::kChn0_Snap_CropEn, Cfg::kChn0_Snap_Quality};
                    for (int i = 0; i < 6; ++i)
                        cmd::Store(ids[i], before[i]);
                    // Both ways out have to set this again, or the snapshots would stay paused.
                    snap_running = 1;
                    CMD_LOG(ELOG_LVL_ERROR, "setSnap %dx%d refused by the snapshot channel", w, h);
                    // This path gives its own error answer and returns, so the AckOk at the end
                    // does not follow it.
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
