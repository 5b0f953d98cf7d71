/*
 * Receives input timing reports and decides what each means for the video pipeline. Two blocking
 * loops, one on a netlink socket and one on a UDP socket, copy a message into a msg_struct and
 * hand it to an InputMonitor of their own. The monitor has the report classified against the
 * global viParam and its remembered height, then rebuilds the pipeline, works through the
 * no-signal steps or does nothing. Counters and flags belong to one monitor, while viParam, v_type
 * and vi_module are shared with the rest of the program.
 */
#include "input_monitor.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "board_sock.h"
#include "cap_log.h"
#include "global.h"
#include "himpp_master.h"
#include "para_init.h"
#include "singleton.h"
#include "software_config.h"
#include "udpsocket.h"

namespace capnode {

// The rebuild test comes first, so a valid new timing wins. An interlaced report with vi_module 0
// counts as no signal even when its size is valid. A valid report equal to the current state gives
// kNothing, which keeps repeated reports from restarting the pipeline.
InputDecision ClassifyReport(const msg_struct& m, int remembered_height) {
    const int W = m.video_width, H = m.video_height, F = m.video_freq, I = m.video_interlaced;
    const int min_w = v_type[0] == 2 ? 128 : 256;
    const bool valid = W >= min_w && H >= 128 && W % 2 == 0 && H % 2 == 0;
    // The height is compared with the remembered one, not with viParam. NoSignal sets that to 0,
    // so the same 1920x1080 timing counts as changed when the signal returns, although viParam may
    // still hold it.
    const bool changed = W != viParam.u32ViWidth || H != remembered_height || I != viParam.enScanMode ||
                         F != viParam.u32ViFrmRate;
    if (changed && valid && (I == 0 || (I == 1 && vi_module == 1)))
        return InputDecision::kRebuild;
    if (!valid || (I == 1 && vi_module == 0))
        return InputDecision::kNoSignal;
    return InputDecision::kNothing;
}

// Groups count from 1, so group 5 gives 1 << 4 = 16. The range check also keeps the shift below
// 32, beyond which it would be undefined.
unsigned netlink_group_mask(unsigned group) {
    return group >= 1 && group <= 32 ? 1u << (group - 1) : 0;
}

void InputMonitor::HandleReport(const msg_struct& m, const std::string& sender) {
    switch (ClassifyReport(m, remembered_)) {
    case InputDecision::kRebuild:
        RebuildForInput(master_, m, sdi_);
        remembered_ = m.video_height;
        nosignal_count_ = 0;
        nosignal_flag_ = false;
        break;
    case InputDecision::kNoSignal:
        NoSignal(m, sender);
        break;
    case InputDecision::kNothing:
        break;
    }
}

void InputMonitor::NoSignal(const msg_struct& m, const std::string& sender) {
    // On SDI the first report without signal only arms the flag, so a single bad report does not
    // switch the picture. Later ones run the actions each time until a rebuild clears the flag.
    if (sdi_) {
        if (!nosignal_flag_) {
            nosignal_flag_ = true;
            return;
        }
        NoSignalActions(master_, m, sender);
        remembered_ = 0;
        return;
    }
    auto cfg = Singleton<SoftwareConfig>::getInstance();
    // Counting from 0, the first report only raises the count to 1, the second runs the actions
    // and sets 2, and the third makes it 3. On this board in AUTO mode the fourth then toggles the
    // selector and sets 1, so the fifth runs the actions again. Elsewhere the count just grows
    // past 1, so the actions run once until a rebuild resets it.
    if (std::strcmp(hw_info_, "BRD-06") == 0 && cfg->GetConfig(SoftwareConfig::kViInputModel) == "AUTO" &&
        nosignal_count_ > 2) {
        // This board alternates its input selection while no signal is found.
        const char* cmd = selector_high_ ? "/home/public/gpio 10_3 out high\n" : "/home/public/gpio 10_3 out low\n";
        g_run_board_command(cmd);
        selector_high_ = !selector_high_;
        nosignal_count_ = 1;
        return;
    }
    if (nosignal_count_ != 1) {
        ++nosignal_count_;
        return;
    }
    NoSignalActions(master_, m, sender);
    nosignal_count_ = 2;
    remembered_ = 0;
}

int it66021fn() {
    int fd;
    while ((fd = board_socket(AF_NETLINK, SOCK_RAW, 21)) < 0) {
        CAPNODE_PRT("create PF_NETLINK socket error\n");
        sleep(1);
    }
    sockaddr_nl addr;
    std::memset(&addr, 0, sizeof addr);
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = 0;
    // nl_groups is a bit mask, not a group number, hence the conversion.
    addr.nl_groups = netlink_group_mask(5);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        CAPNODE_PRT("bind socket failed\n");
        return 0;
    }
    std::vector<uint8_t> buf(1040);
    auto master = Singleton<HimppMaster>::getInstance();
    InputMonitor monitor(*master, false);
    for (;;) {
        iovec iov = {buf.data(), buf.size()};
        msghdr msg;
        std::memset(&msg, 0, sizeof msg);
        sockaddr_nl from;
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = recvmsg(fd, &msg, 0);
        if (n < 0) {
            // An interrupted call is retried at once; other errors wait a second so that a lasting
            // failure does not spin the loop.
            if (errno != EINTR)
                sleep(1);
            continue;
        }
        // The report follows the 16-byte message header; missing bytes read as 0.
        msg_struct report;
        std::memset(&report, 0, sizeof report);
        // A message with no payload leaves the report all zero. Its width of 0 fails the size
        // check, so it is handled as no signal.
        if (n > static_cast<ssize_t>(NLMSG_HDRLEN))
            std::memcpy(&report, buf.data() + NLMSG_HDRLEN,
                        std::min(sizeof report, static_cast<size_t>(n) - NLMSG_HDRLEN));
        monitor.HandleReport(report);
    }
}

void* udpServerProc(void* arg) {
    const int port = *static_cast<int*>(arg);
    CAPNODE_PRT("starting udp server at port: %d\n", port);
    UDPSocket sock;
    if (sock.CreateUDPServer(static_cast<unsigned>(port), false, true) < 0)
        return nullptr;
    CAPNODE_PRT("udpsv mcsocket creage ok\n");
    auto master = Singleton<HimppMaster>::getInstance();
    InputMonitor monitor(*master, true);
    std::vector<char> buf(1 << 20);
    for (;;) {
        // The copy below takes sizeof report bytes whatever the datagram's length, so without this
        // clearing a short datagram would be completed with bytes of an earlier one.
        std::fill(buf.begin(), buf.end(), 0);
        const int n = sock.RecvFrom(buf.data(), static_cast<long>(buf.size()));
        if (n <= 0)
            continue;
        msg_struct report;
        // The bytes are taken as they are, so the sender must use the same struct layout and byte
        // order.
        std::memcpy(&report, buf.data(), sizeof report);
        char from[INET_ADDRSTRLEN] = {};
        const sockaddr_in peer = sock.GetClientSockaddr();
        inet_ntop(AF_INET, &peer.sin_addr, from, sizeof from);
        monitor.HandleReport(report, from);
    }
}

}  // namespace capnode
