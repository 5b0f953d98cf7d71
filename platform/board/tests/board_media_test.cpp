// The board's media devices: audio timer, audio codecs, the HDMI
// receiver's netlink reports and the USB camera.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "board_dev.h"
#include "board_media.h"
#include "board_sock.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

TEST(BoardMedia, AudioTimerReadsReturnAtTheNextTick) {
    board::SetAudioTimerPeriodUs(20000);
    const int fd = board_open("/dev/audiotimer", O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t a = 0, b = 0, c = 0;
    const auto t0 = Clock::now();
    ASSERT_EQ(board_read(fd, &a, 4), 4);
    ASSERT_EQ(board_read(fd, &b, 4), 4);
    ASSERT_EQ(board_read(fd, &c, 4), 4);
    // Each read waits for a tick of its own (a busy machine may let one
    // pass between two reads); three of them take two periods at least.
    EXPECT_GE(b, a + 1);
    EXPECT_GE(c, b + 1);
    EXPECT_GE(MsSince(t0), 38.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto t1 = Clock::now();
    ASSERT_EQ(board_read(fd, &a, 4), 4);  // late: the latest tick at once
    EXPECT_LT(MsSince(t1), 10.0);
    EXPECT_GE(a, c + 4);
    EXPECT_EQ(board_read(fd, &a, 2), -1);  // a tick is 4 bytes
    board_close(fd);
}

TEST(BoardMedia, CodecDevicesRecordTheirRequests) {
    for (const char* path : {"/dev/tlv320aic31", "/dev/tlv320aic31b"}) {
        SCOPED_TRACE(path);
        board::ClearTlvRequests();
        const int fd = board_open(path, O_RDWR);
        ASSERT_GE(fd, 0);
        uint32_t rec[3] = {(1u << 21) | (6u << 14), 1, 44100};
        ASSERT_EQ(board_ioctl(fd, 36, rec), 0);
        board::FailTlvRequest(path, 52, EIO);
        EXPECT_EQ(board_ioctl(fd, 52, rec), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(board_ioctl(fd, 52, rec), 0);  // failed once only
        board_close(fd);
        const auto log = board::TlvRequests();
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[0].path, path);
        EXPECT_EQ(log[0].request, 36u);
        EXPECT_EQ(log[0].word[0], rec[0]);
        EXPECT_EQ(log[0].word[2], 44100u);
    }
    board::SetTlvPresent("/dev/tlv320aic31b", false);
    EXPECT_EQ(board_open("/dev/tlv320aic31b", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    board::SetTlvPresent("/dev/tlv320aic31b", true);
}

TEST(BoardMedia, InputTimingReportsReachTheReceiverSocket) {
    for (int proto : {21, 22}) {
        const int group = proto == 21 ? 5 : 6;
        const int s = board_socket(AF_NETLINK, SOCK_RAW, proto);
        ASSERT_GE(s, 0) << strerror(errno);
        sockaddr_nl a{};
        a.nl_family = AF_NETLINK;
        a.nl_groups = 1u << (group - 1);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
        ASSERT_TRUE(board::ReportInputTiming({1366, 768, 60, 0, 1, 48000}, group));
        ASSERT_TRUE(board::ReportInputTiming({1280, 720, 30, 1, 0, 44100}, group == 5 ? 6 : 5));  // other group
        uint8_t buf[1040];
        timeval tv{1, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ASSERT_EQ(recv(s, buf, sizeof buf, 0), 40);
        int32_t m[6];
        memcpy(m, buf + 16, sizeof m);
        EXPECT_EQ(m[0], 1366);
        EXPECT_EQ(m[1], 768);
        EXPECT_EQ(m[2], 60);
        EXPECT_EQ(m[5], 48000);
        EXPECT_EQ(recv(s, buf, sizeof buf, MSG_DONTWAIT), -1);  // the other group's report is not ours
        close(s);
    }
}

int Xioctl(int fd, unsigned long req, void* arg) {
    return board_ioctl(fd, req, arg);
}

TEST(BoardMedia, CameraNegotiatesStreamsMjpegAndGoesAway) {
    board::CameraConfig cam;
    cam.sizes = {{640, 480}, {320, 240}};
    board::SetCamera(cam);
    const int fd = board_open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0);
    v4l2_capability cap{};
    ASSERT_EQ(Xioctl(fd, VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_TRUE(cap.capabilities & V4L2_CAP_VIDEO_CAPTURE);
    EXPECT_TRUE(cap.capabilities & V4L2_CAP_STREAMING);
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = 1280;
    fmt.fmt.pix.height = 720;
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    ASSERT_EQ(Xioctl(fd, VIDIOC_S_FMT, &fmt), 0);
    ASSERT_EQ(Xioctl(fd, VIDIOC_G_FMT, &fmt), 0);
    EXPECT_EQ(fmt.fmt.pix.width, 640u);  // the largest offered size under the one asked for
    EXPECT_EQ(fmt.fmt.pix.height, 480u);
    EXPECT_EQ(fmt.fmt.pix.pixelformat, static_cast<uint32_t>(V4L2_PIX_FMT_MJPEG));
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = {1, 60};
    ASSERT_EQ(Xioctl(fd, VIDIOC_S_PARM, &parm), 0);
    ASSERT_EQ(Xioctl(fd, VIDIOC_G_PARM, &parm), 0);
    EXPECT_EQ(parm.parm.capture.timeperframe.denominator, 30u);  // its highest rate
    v4l2_requestbuffers req{};
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(Xioctl(fd, VIDIOC_REQBUFS, &req), 0);
    ASSERT_EQ(req.count, 4u);
    void* maps[4];
    size_t lens[4];
    for (uint32_t i = 0; i < 4; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        ASSERT_EQ(Xioctl(fd, VIDIOC_QUERYBUF, &b), 0);
        maps[i] = board_mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
        ASSERT_NE(maps[i], MAP_FAILED);
        lens[i] = b.length;
        ASSERT_EQ(Xioctl(fd, VIDIOC_QBUF, &b), 0);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(Xioctl(fd, VIDIOC_STREAMON, &type), 0);
    uint32_t last_seq = 0;
    for (int k = 0; k < 3; ++k) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval tv{1, 0};
        ASSERT_EQ(select(fd + 1, &set, nullptr, nullptr, &tv), 1);
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        ASSERT_EQ(Xioctl(fd, VIDIOC_DQBUF, &b), 0);
        ASSERT_LT(b.index, 4u);
        const uint8_t* p = static_cast<const uint8_t*>(maps[b.index]);
        ASSERT_GT(b.bytesused, 100u);
        EXPECT_EQ(p[0], 0xFF);
        EXPECT_EQ(p[1], 0xD8);
        EXPECT_EQ(p[b.bytesused - 2], 0xFF);
        EXPECT_EQ(p[b.bytesused - 1], 0xD9);
        if (k > 0) {
            EXPECT_GT(b.sequence, last_seq);
        }
        last_seq = b.sequence;
        ASSERT_EQ(Xioctl(fd, VIDIOC_QBUF, &b), 0);
    }
    // Unplugged while streaming: the next dequeue fails; opens fail.
    cam.present = false;
    board::SetCamera(cam);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    EXPECT_EQ(Xioctl(fd, VIDIOC_DQBUF, &b), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(board_open("/dev/video0", O_RDWR), -1);
    ASSERT_EQ(Xioctl(fd, VIDIOC_STREAMOFF, &type), 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(board_munmap(maps[i], lens[i]), 0);
    board_close(fd);

    // A driver that grants a single buffer.
    cam.present = true;
    cam.max_buffers = 1;
    board::SetCamera(cam);
    const int fd2 = board_open("/dev/video0", O_RDWR);
    ASSERT_GE(fd2, 0);
    req.count = 4;
    ASSERT_EQ(Xioctl(fd2, VIDIOC_REQBUFS, &req), 0);
    EXPECT_EQ(req.count, 1u);
    board_close(fd2);
}

}  // namespace
