// JPEG snapshots: the snapshot encoder, its sender thread (multicast, the
// unicast leases, or one picture per "JPEG:" request) and the request
// server on the snapshot port.
#include <arpa/inet.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "cap_log.h"
#include "common.h"
#include "encoder_reader.h"
#include "global.h"
#include "hi35xx_comm_fun.h"
#include "himpp_master.h"
#include "mpp_common.h"
#include "singleton.h"
#include "snap_server.h"
#include "stream_packet.h"
#include "stream_send.h"

namespace capnode {

// Destination of the pending single request. snap0ServerProc writes address, port and flag under
// SnapTargetLock, and GetVencRateSnap takes them out under the same lock. There is one place and
// no queue, so a second request that arrives before the next picture replaces the first.
char snap_jpeg_ip[24];
std::atomic<int> snap_jpeg_port{0};
std::atomic<uint8_t> single_jpeg_flag{0};

namespace {

// The mutex is made on the first call, which C++ does once even when both threads come here
// together.
std::mutex& SnapTargetLock() {
    static std::mutex m;
    return m;
}

// Longest snapshot chunk and datagram pause that the sender takes.
constexpr int kSnapChunkMax = 65536;
// In microseconds, just short of one second: the pause in SendSnap ends once a whole second has
// passed, so a larger value would gain nothing.
constexpr int kSnapDelayMax = 999999;

}  // namespace

// The encoder takes the channel behind the video streams: with two streams it gets venc_chn_[2],
// and a count outside 0 to 3 is clamped. snap_chn_ is set here, so this has to run before
// GetVencRateSnap and SnapModuleDestroy use it.
bool HimppMaster::SnapModuleInit(SIZE_S stSize) {
    snap_chn_ = venc_chn_[std::max(0, std::min<int>(viParam.s32StreamCnt, 3))];
    printf("snap: w=%d,h=%d\n", stSize.u32Width, stSize.u32Height);
    VENC_START_S s;
    std::memset(&s, 0, sizeof s);
    s.chn = snap_chn_;
    s.payload = PT_JPEG;
    s.srcW = max_w_;
    s.srcH = max_h_;
    s.picW = stSize.u32Width;
    s.picH = stSize.u32Height;
    s.frmRate = viParam.u32ViFrmRate;
    s.targetRate = viParam.s32SnapMcastFreq;
    if (HI35xx_COMM_VENC_Start(s) != HI_SUCCESS) {
        CAPNODE_PRT("Start VencSnapChn[%d] failed!\n", snap_chn_);
        return false;
    }
    CAPNODE_PRT("snap init succeed\n");
    return true;
}

int HimppMaster::SnapModuleDestroy() {
    const HI_S32 s32Ret = SAMPLE_COMM_VENC_Stop(snap_chn_);
    if (s32Ret != HI_SUCCESS) {
        CAPNODE_PRT("SnapModuleDestroy failed with 0x%x!\n", s32Ret);
        return 1;
    }
    CAPNODE_PRT("snap module destroy succeed!\n");
    return 0;
}

// Cuts the picture into datagrams of at most chunk bytes, each behind a head with the number of
// pieces and its own index from 0. With tail set, data needs four writable bytes behind len.
int HimppMaster::SendSnap(uint8_t* data, int len, int chunk, UDPSocket* sock, const char* ip, int port,
                          bool tail) {
    if (tail) {
        // The two 16-bit audio words are added before the pieces are counted, so they travel as
        // the last four bytes of the picture. len is a by-value copy: a caller can send the same
        // buffer again, and the tail lands in the same place.
        const int16_t lr[2] = {audio_left.load(), audio_right.load()};
        std::memcpy(data + len, lr, sizeof lr);
        len += static_cast<int>(sizeof lr);
    }
    // Tested before the division below, which a zero chunk would break.
    if (chunk <= 0 || chunk > kSnapChunkMax) {
        CAPNODE_PRT("snapshot chunk length %d refused\n", chunk);
        return 1;
    }
    // Rounded up: 3000 bytes in chunks of 1400 give 4399 / 1400 = 3 pieces, of 1400, 1400 and 200
    // bytes.
    const int count = (len + chunk - 1) / chunk;
    const int delay = std::max(0, std::min(viParam.s32SnapDelay, kSnapDelayMax));
    std::vector<uint8_t> pkt(sizeof(SNAP_PACKET_HEAD_S) + static_cast<size_t>(chunk));
    for (int i = 0; i < count; ++i) {
        SNAP_PACKET_HEAD_S head = {static_cast<uint32_t>(count), static_cast<uint32_t>(i)};
        const int n = std::min(chunk, len - i * chunk);
        std::memcpy(pkt.data(), &head, sizeof head);
        std::memcpy(pkt.data() + sizeof head, data + i * chunk, static_cast<size_t>(n));
        sock->SendTo(ip, static_cast<unsigned>(port), pkt.data(), static_cast<long>(sizeof head + n));
        // A busy wait spaces the datagrams and keeps the processor occupied for the whole pause,
        // also after the last piece. A nonzero result of tim_subtract ends it early.
        if (delay > 0) {
            timeval start, now, diff = {0, 0};
            gettimeofday(&start, nullptr);
            do {
                gettimeofday(&now, nullptr);
                if (tim_subtract(&diff, &start, &now) != 0)
                    break;
            } while (diff.tv_sec == 0 && diff.tv_usec < delay);
        }
    }
    return 1;
}

int HimppMaster::GetVencRateSnap(int /*index*/) {
    const VENC_CHN chn = snap_chn_;
    const int fd = HI_MPI_VENC_GetFd(chn);
    if (fd < 0) {
        CAPNODE_PRT("HI_MPI_VENC_GetFd failed with %#x!\n", fd);
        return 0;
    }
    // Room for the audio tail behind the picture.
    const size_t capacity = static_cast<size_t>(max_w_) * max_h_ * 3 / 2 - 4;
    EncoderReader reader(chn, fd, capacity, chn, EncoderReader::Policy{21, 20, true});
    std::unique_ptr<uint8_t[]> pic(new uint8_t[capacity + 4]);
    StreamSockets socks;
    socks.Open(ttl);
    UCAST_LIST_S& table = UcastList[kUcastSnap];
    while (pthread_snap_running) {
        const EncoderReader::Turn turn = reader.Next(snap_running != 0);
        if (turn == EncoderReader::Turn::kEnd)
            break;
        // A turn without a frame goes back to the loop test, so a cleared pthread_snap_running is
        // noticed there.
        if (turn != EncoderReader::Turn::kFrame)
            continue;
        const int len = static_cast<int>(reader.Len());
        std::memcpy(pic.get(), reader.Data(), reader.Len());
        int end = 0;
        const int live = LeasePass(table, &end);
        const int chunk = viParam.s32SnapLen;
        if (!reader.Fits()) {
            CAPNODE_PRT("a snapshot larger than %zu bytes is dropped\n", capacity);
        } else if (viParam.s32SnapMcastEnable) {
            if (Smcast_ship.exchange(false))  // taken first, as the video streams do
                socks.Rejoin(viParam.szSnapMcastIp);
            // One send to the group is enough here; in unicast mode the table is walked up to end
            // instead, and slots without a running lease are passed over.
            if (!UnicastMode(viParam.s32SnapMcastLevel, live)) {
                SendSnap(pic.get(), len, chunk, &socks.group, viParam.szSnapMcastIp, viParam.s32SnapMcastPort, true);
            } else {
                for (int k = 0; k < end; ++k) {
                    if (table.lease[k].load() <= 0)
                        continue;
                    // With end at 3, slots 0 and 1 go through the unicast socket and slot 2
                    // through the group socket.
                    UDPSocket* via = k == end - 1 ? static_cast<UDPSocket*>(&socks.group) : &socks.unicast;
                    SendSnap(pic.get(), len, chunk, via, table.ip[k], viParam.s32SnapMcastPort, true);
                }
            }
        } else if (single_jpeg_flag) {
            char ip[24];
            int port;
            {
                // Address, port and flag are taken together, so a request arriving now cannot mix
                // its address with the older port. The send comes after the lock is let go and
                // does not hold up the request server.
                std::lock_guard<std::mutex> g(SnapTargetLock());
                std::memcpy(ip, snap_jpeg_ip, sizeof ip);
                port = snap_jpeg_port;
                single_jpeg_flag = 0;
            }
            SendSnap(pic.get(), len, chunk, &socks.group, ip, port, false);
        }
        reader.Release();
        // Pictures that queued up meanwhile are let go.
        reader.Drain();
    }
    CAPNODE_PRT("---> snap pthread end <---\n");
    return 1;
}

void* autoSnapServerProc(void*) {
    auto master = Singleton<HimppMaster>::getInstance();
    master->GetVencRateSnap(0);
    return nullptr;
}

// "JPEG:A,9000" yields address A and port 9000; a bare "JPEG:" yields the sender's own address and
// port.
bool ParseSnapRequest(const char* text, size_t len, const sockaddr_in& from, char (&ip)[24], int* port) {
    // The text ends at its first zero byte, so zero padding behind "JPEG:" does not spoil the
    // length test for the bare form.
    const std::string t(text, strnlen(text, len));
    if (t.find("JPEG:") == std::string::npos)
        return false;
    if (t.size() == 5) {
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        *port = ntohs(from.sin_port);
        return true;
    }
    std::vector<std::string> fields;
    SplitString(t.substr(5), fields, ",");
    // The address and the port, the address no longer than its field.
    if (fields.size() < 2 || fields[0].size() > 23) {
        char sender[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
        CAPNODE_OUTSIDE_AS("snapshot request refused", sender, "snap0ServerProc",
                           "snapshot request without address and port: %s", EscapeOutside(t).c_str());
        return false;
    }
    CopyText(ip, fields[0].c_str());
    *port = str2int(fields[1]);
    return true;
}

void* snap0ServerProc(void* arg) {
    const int port = *static_cast<int*>(arg);
    UDPSocket sock;
    sock.CreateUDPServer(static_cast<unsigned>(port), false, true);
    // One byte more than RecvFrom is given, so the zeroed buffer stays terminated after a full
    // 100-byte datagram.
    char buf[101];
    while (g_snaprunning) {
        std::memset(buf, 0, sizeof buf);
        const int n = sock.RecvFrom(buf, 100);
        if (n < 1)
            continue;
        // Received and then dropped: in multicast mode the sender does not look at the flag, and a
        // request kept here would be answered much later, once multicast is switched off.
        if (viParam.s32SnapMcastEnable)
            continue;
        char ip[24] = {0};
        int to = 0;
        if (!ParseSnapRequest(buf, static_cast<size_t>(n), sock.GetClientSockaddr(), ip, &to))
            continue;
        // The destination is in place before the request is raised.
        std::lock_guard<std::mutex> g(SnapTargetLock());
        std::memcpy(snap_jpeg_ip, ip, sizeof snap_jpeg_ip);
        snap_jpeg_port = to;
        single_jpeg_flag = 1;
    }
    sock.CloseUDPSocket();
    return nullptr;
}

}  // namespace capnode
