// The push thread of one encoder stream: every encoded frame goes to the
// RTSP push server and, while the stream's multicast is on, as stream
// packets to the group or to the receivers holding a lease.
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "cap_log.h"
#include "crtsps.h"
#include "encoder_reader.h"
#include "global.h"
#include "h26x.h"
#include "hi35xx_comm_fun.h"
#include "himpp_master.h"
#include "singleton.h"
#include "software_config.h"
#include "stream_send.h"

namespace capnode {

namespace {

const int kMcastIpKey[3] = {SoftwareConfig::kChn0_M_McastIp, SoftwareConfig::kChn0_S0_McastIp,
                            SoftwareConfig::kChn0_S1_McastIp};

// A key frame starts with a parameter set behind its 4-byte start code
// (H.264 SPS, H.265 VPS); every JPEG frame counts as one.
bool IsKeyFrame(const uint8_t* frame, size_t len, int payload) {
    if (payload == PT_JPEG)
        return true;
    return h26x::OpensWithKeyHeaders(frame, len);
}

void PrintLeases(int stream, const UCAST_LIST_S& t, int end) {
    bool any = false;
    for (int i = 0; i < end; ++i) {
        const int lease = t.lease[i].load();
        if (lease <= 0)
            continue;
        printf("stream[%d]: %d, %s, %d; ", stream, i, t.ip[i], lease);
        any = true;
    }
    if (any)
        printf("\n");
}

}  // namespace

void RaiseMaxFd(int fd) {
    int seen = maxfd.load();
    while (fd > seen && !maxfd.compare_exchange_weak(seen, fd)) {
    }
}

bool HimppMaster::StartPushVenc(int stream) {
    if (stream < 0 || stream > 2)
        return false;
    if (std::strcmp(hw_info_, "BRD-31") == 0)
        sleep(5);
    const VENC_CHN chn = venc_chn_[stream];
    const int fd = HI_MPI_VENC_GetFd(chn);
    if (fd < 0) {
        CAPNODE_PRT("HI_MPI_VENC[%d]_GetFd failed with %#x!\n", chn, fd);
        return false;
    }
    RaiseMaxFd(fd);
    printf("venc=%d, maxfd=%d,vencFd=%d\n", chn, maxfd.load(), fd);

    const size_t capacity = static_cast<size_t>(max_w_) * max_h_ * 3 / 2;
    EncoderReader reader(chn, fd, capacity, stream, EncoderReader::Policy{11, 10, false});
    StreamSockets socks;
    socks.Open(ttl);
    auto cfg = Singleton<SoftwareConfig>::getInstance();
    UCAST_LIST_S& table = UcastList[kUcastStream0 + stream];

    uint8_t counter = 0;
    bool send = false;
    int key_run = 0;
    int report = 0;
    while (pthread_running_loop) {
        const EncoderReader::Turn turn = reader.Next(l_startloop);
        if (turn == EncoderReader::Turn::kEnd)
            break;
        if (turn != EncoderReader::Turn::kFrame)
            continue;

        int end = 0;
        const int live = LeasePass(table, &end);
        const bool unicast = UnicastMode(MultCastCtrl_num, live);
        if (unicast) {
            if (report == 0)
                PrintLeases(stream, table, end);
            report = (report + 1) % 600;
        }

        const int payload = viParam.s32PayLoad[stream];
        if (reader.Fits()) {
            const uint8_t* frame = reader.Data();
            const size_t len = reader.Len();
            const bool key = IsKeyFrame(frame, len, payload);
            if (viParam.s32McastEnable[stream]) {
                if (key) {
                    ++key_run;
                    send = true;
                } else {
                    key_run = 0;
                }
            } else {
                send = false;
                key_run = key ? key_run + 1 : 0;
            }
            // The capture time, not the time of the push: frames keep their
            // spacing however late the push thread runs.
            crtsps_pushvideo(g_stream[stream], const_cast<uint8_t*>(frame), static_cast<int>(len), true,
                             reader.PtsMs(), false);
            if (send) {
                // The request is taken before the group is read: one made
                // while this frame moves is kept for the next frame, not
                // lost (the stream stayed on its old group for good).
                if (mcast_ship[stream].exchange(false)) {
                    CopyText(viParam.szMcastIp[stream], cfg->GetConfig(kMcastIpKey[stream]).c_str());
                    socks.Rejoin(viParam.szMcastIp[stream]);
                }
                STREAM_PACKET_HEAD_S head = StreamHead(counter, reader.Slot(), kStreamMediaVideo);
                if (payload == PT_JPEG)
                    head.flags = kStreamFlagJpeg;
                else
                    head.flags = static_cast<uint8_t>((v_type[stream] == 2 ? kStreamFlagH265 : 0) |
                                                      (key ? kStreamFlagKey : 0));
                head.frame_rate = static_cast<uint8_t>(viParam.s32DstFrmRate[stream]);
                head.width = static_cast<uint16_t>(StreamW(stream));
                head.height = static_cast<uint16_t>(StreamH(stream));
                head.channel = static_cast<uint8_t>(chn);
                const int repeat = viParam.s32McastNum[stream];
                for (int k = 0; k < repeat; ++k)
                    SendStreamFrame(socks, head, frame, len, unicast, table, end, viParam.szMcastIp[stream],
                                    viParam.s32McastPort[stream]);
            }
        } else {
            CAPNODE_PRT("stream %d: a frame larger than %zu bytes is dropped\n", stream, capacity);
        }
        ++counter;  // wraps from 255 to 0
        reader.Release();

        HI_S32 gop = 0;
        if (HI35xx_COMM_VENC_GetRcAttr(stream, &gop) == HI_SUCCESS && gop != viParam.s32Gop[stream] &&
            key_run > 3 && vi_flag == 1)
            HI35xx_COMM_VENC_SetRcAttr(stream, viParam.s32Gop[stream]);
    }
    CAPNODE_PRT("---> vencpush pthread end <---\n");
    return true;
}

void* VencPushStream(void* arg) {
    const int stream = *static_cast<int*>(arg);
    auto master = Singleton<HimppMaster>::getInstance();
    master->StartPushVenc(stream);
    return nullptr;
}

}  // namespace capnode
