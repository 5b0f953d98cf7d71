// The video-input size monitor: the HDMI receiver driver's timing reports
// (netlink protocol 21, group 5) set the accepted size (VideoInput().vi).
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_sock.h"
#include "hidbridge.h"

namespace hidbridge {

namespace {

constexpr int kHdmiRxProtocol = 21;
constexpr int kHdmiRxGroup = 5;
constexpr size_t kReportBuffer = 1040;  // 16-byte header and up to 1024 bytes
constexpr int kMaxViSize = 16384;

}  // namespace

unsigned netlink_group_mask(int group) {
    return group >= 1 && group <= 32 ? 1u << (group - 1) : 0;
}

bool ViSizeFilter::Reading(int w, int h) {
    // A negative (or absurd) size is no reading: stored unsigned it would
    // pin every absolute position to 0.
    if (w < 0 || h < 0 || w > kMaxViSize || h > kMaxViSize) {
        printf("video-input report %dx%d refused\n", w, h);
        return false;
    }
    if (w == accepted_w_ && h == accepted_h_ && w != 0 && h != 0)
        return false;
    if (changes_ < 2) {
        ++changes_;
        return false;
    }
    accepted_w_ = w;
    accepted_h_ = h;
    changes_ = 0;
    if (w == 0 || h == 0) {
        printf("---vi no signal---\n");
        VideoInput().vi = ViSize{480, 270};
    } else {
        VideoInput().vi = ViSize{static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
    }
    return true;
}

void* timeCheckVi(void*) {
    const int fd = board_socket(AF_NETLINK, SOCK_RAW, kHdmiRxProtocol);
    if (fd < 0) {
        printf(" Error: %s\n", strerror(errno));
        printf("[%s]-%d: ", __func__, __LINE__);
        printf("create socket error\n");
        return nullptr;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_pid = 0;
    local.nl_groups = netlink_group_mask(kHdmiRxGroup);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        printf("[%s]-%d: ", __func__, __LINE__);
        printf("bind socket failed\n");
        return nullptr;
    }
    auto* buf = static_cast<uint8_t*>(calloc(1, kReportBuffer));
    if (!buf) {
        close(fd);
        printf("[%s]-%d: ", __func__, __LINE__);
        printf("failed\n");
        return nullptr;
    }
    VideoInput().pthread_vi_get = true;
    ViSizeFilter filter;
    do {
        sleep(2);
        // A failed or short receive is no reading.
        const ssize_t n = recv(fd, buf, kReportBuffer, 0);
        if (n < 24)
            continue;
        int32_t w, h;
        memcpy(&w, buf + 16, sizeof w);
        memcpy(&h, buf + 20, sizeof h);
        filter.Reading(w, h);
    } while (VideoInput().pthread_vi_get);
    free(buf);
    close(fd);
    return nullptr;
}

}  // namespace hidbridge
