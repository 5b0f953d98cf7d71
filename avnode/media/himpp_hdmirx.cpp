// HimppMaster: the HDMI-receiver monitor. The receiver's driver reports the
// input timing on a netlink socket; a new valid timing rebuilds the capture
// (and, with local encoding, the encoders and their RTSP streams) at the new
// size, and /tmp/vi0 tells the outside what the input is.
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board_sock.h"
#include "himpp_internal.h"
#include "himpp_log.h"
#include "himpp_master.h"

namespace {

// Listens on a netlink socket in one media thread and turns input-timing reports into shared
// state, a status file and, when the timing has changed, a rebuilt capture. it66021fn checks a
// report, stores a new timing in InputTiming() and then calls RebuildForInput on the same thread,
// so no further report is read until the modules are up again. Reports that fail the check count
// as lost input and lead to the no-input picture.
constexpr size_t kRecvBufSize = 1040;
constexpr size_t kNlHeader = 16;
constexpr const char* kVi0Path = "/tmp/vi0";

// The netlink protocol and multicast group the receiver's driver reports
// on: the process-wide defaults, but 22 and 6 on one board. A board's own
// values stay with its monitor: the defaults are left as they are.
struct ReceiverNetlink {
    int protocol;
    int group;
};

ReceiverNetlink ReceiverNetlinkOf(const std::string& board) {
    if (board == "BRD-09")
        return {22, 6};
    return {NETLINK_IT66021FN, GROUP_IT66021FN};
}

// Opening with "w" truncates, so the file holds just the latest line. A failed open is passed over
// silently and the monitor goes on.
void WriteVi0(const char* text) {
    FILE* fp = fopen(kVi0Path, "w");
    if (!fp)
        return;
    fputs(text, fp);
    fclose(fp);
}

}  // namespace

int HimppMaster::StartIt66021fn() {
    // StartThread records the id in m_tidMonitor, so a second call starts no second monitor.
    StartThread(m_tidMonitor, it66021fn, 80, HM_SCHED_RR, "hdmirx-mon");
    return 0;
}

void HimppMaster::RebuildForInput(const msg_struct& msg, int s32Rate) {
    const bool encoders = Settings().gbEnEncodeMode && !Settings().gbEnUVCMode;
    const HI_U32 w = static_cast<HI_U32>(msg.video_width), h = static_cast<HI_U32>(msg.video_height);
    const HI_U32 rate = static_cast<HI_U32>(s32Rate);
    const std::shared_ptr<server_rtsp> rtsp = RtspHolder();
    if (encoders) {
        // The streams are closed before the encoders go down; the local shared_ptr keeps the table
        // alive meanwhile.
        if (rtsp)
            CloseRtspStreams(*rtsp);
        if (VencModuleDestroy() != 0)
            HM_E("VencModuleDestroy failed!");
    }
    if (ViModuleDestroy() != 0)
        HM_E("ViModuleDestroy failed!");
    if (ViModuleInit(hiRECT_S{0, 0, w, h}, VI_SCAN_PROGRESSIVE, m_u32NoInputColor) != 0)
        HM_E("ViModuleInit failed!");
    if (!encoders)
        return;
    // Carries the preview size out of the locked block: m_vencLock is not recursive and is
    // released before the module calls below.
    hiSIZE_S jpeg;
    {
        std::lock_guard<std::mutex> g(m_vencLock);
        for (int i = 0; i < 3; ++i) {
            VENC_INFO_S& v = m_stVenc[i];
            // A target rate is lowered to the input's but not raised: with a 30 fps input, 60
            // becomes 30 while 25 stays 25.
            v.u32DstFrmRate = v.u32DstFrmRate < rate ? v.u32DstFrmRate : rate;
            v.u32SrcFrmRate = rate;
        }
        for (int i = 0; i < 2; ++i) {
            VENC_INFO_S& v = m_stVenc[i];
            if (v.u32SameInput) {
                v.u32Width = w;
                v.u32Height = h;
            } else {
                // A stream with a size of its own is cut to the input, each side by itself: 1920 x
                // 1080 on a 1280 x 1024 input becomes 1280 x 1024.
                v.u32Width = v.u32Width < w ? v.u32Width : w;
                v.u32Height = v.u32Height < h ? v.u32Height : h;
            }
        }
        VENC_INFO_S& p = m_stVenc[3];
        p.u32Width = p.u32Width < w ? p.u32Width : w;
        p.u32Height = p.u32Height < h ? p.u32Height : h;
        jpeg = hiSIZE_S{p.u32Width, p.u32Height};
    }
    if (VencModuleInit() != 0)
        HM_E("VencModuleInit failed!");
    if (SetVencJpegSize(3, jpeg) != 0)
        HM_E("SetVencJpegSize failed!");
    if (SetVencFrmRate(3, static_cast<unsigned>(Settings().gEnCodeSnapFreq), 0) != 0)
        HM_E("SetVencFrmRate failed!");
    // The table is looked up anew, since the encoders were brought up again in between.
    const std::shared_ptr<server_rtsp> holder = RtspHolder();
    if (holder)
        OpenMissingRtspStreams(*holder);
}

void* HimppMaster::it66021fn(void* arg) {
    HimppMaster* self = static_cast<HimppMaster*>(arg);
    // Its destructor reports the end of the thread on every return below, error returns included;
    // Destroy waits for that count.
    ThreadScope scope(self);
    const ReceiverNetlink nl = ReceiverNetlinkOf(self->m_strBoard);
    const int fd = board_socket(AF_NETLINK, SOCK_RAW, nl.protocol);
    if (fd < 0) {
        HM_E("create socket error with: %s", strerror(errno));
        return reinterpret_cast<void*>(-1);
    }
    sockaddr_nl addr;
    memset(&addr, 0, sizeof addr);
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = 0;
    // The bind address takes a bit mask, not a group number: group 6 gives 1 << 5, which is 32.
    addr.nl_groups = nl.group > 0 ? 1u << (nl.group - 1) : 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        HM_E("bind socket error with: %s", strerror(errno));
        close(fd);
        return reinterpret_cast<void*>(-1);
    }
    uint8_t* buf = static_cast<uint8_t*>(malloc(kRecvBufSize));
    if (!buf) {
        HM_E("malloc failed");
        close(fd);
        return reinterpret_cast<void*>(-1);
    }
    bool noInput = false;
    char line[64];
    while (self->m_bMonitorRun) {
        // Woken once a second to see the run flag.
        pollfd p = {fd, POLLIN, 0};
        // A timeout and a poll error both lead back to the run flag. The 1 s limit fits inside the
        // 6 s that Destroy waits.
        if (poll(&p, 1, 1000) <= 0)
            continue;
        const ssize_t n = recv(fd, buf, kRecvBufSize, 0);
        // The cast keeps the comparison signed; otherwise a recv result of -1 would become a huge
        // unsigned value and pass as a full report.
        if (n < static_cast<ssize_t>(kNlHeader + sizeof(msg_struct))) {
            if (n >= 0)
                HM_W("short input-timing report (%d bytes) ignored", static_cast<int>(n));
            continue;
        }
        msg_struct msg;
        memcpy(&msg, buf + kNlHeader, sizeof msg);
        // Two rates are passed on: 50 counts as 60, and 25 as 30.
        const int rate = msg.video_freq >= 40 ? 60 : 30;
        const int minWidth = self->m_stVenc[0].u32Payload == PT_H265 ? 128 : 256;
        // 1280 x 720 passes; 0 x 0 and sizes with an odd side fail.
        const bool valid = msg.video_width >= minWidth && msg.video_height >= 128 && msg.video_width % 2 == 0 &&
                           msg.video_height % 2 == 0;
        const bool fresh = valid && (msg.video_width != InputTiming().now_w || msg.video_height != InputTiming().now_h || rate != InputTiming().now_f);
        if (fresh) {
            HM_D("############# IT66021FN message  width:%d height:%d frameRate:%d scanMode:%d audioSampleRate:%d",
                 msg.video_width, msg.video_height, rate, msg.video_interlaced, msg.audio_freq);
            InputTiming().now_h = msg.video_height;
            InputTiming().now_f = rate;
            InputTiming().now_w = msg.video_width;
            snprintf(line, sizeof line, "VI0:%d*%d@%dP\n", msg.video_width, msg.video_height, rate);
            WriteVi0(line);
            self->RebuildForInput(msg, rate);
        } else {
            snprintf(line, sizeof line, "VI0:0@%d\n", InputTiming().now_f.load());
            WriteVi0(line);
        }
        if (valid) {
            self->DisableViUserPic();
            noInput = false;
        } else {
            // The first bad report only sets the flag; the no-input picture comes on from the
            // second in a row.
            if (!noInput)
                noInput = true;
            else
                self->EnableViUserPic();
            // Zeroed so that the same timing coming back counts as fresh and rebuilds the capture.
            // now_f keeps the last rate, which the zero-size line prints.
            InputTiming().now_w = 0;
            InputTiming().now_h = 0;
        }
    }
    close(fd);
    free(buf);
    return reinterpret_cast<void*>(1);
}
