/*
 * Drives a V4L2 capture device through board_ioctl and hands each usable frame, in place in the
 * mapped driver memory, to the subclass's FrameProcess. InitDevice checks the device, then settles
 * format, rate and buffers in that order; the size and rate the driver grants go into m_stCap, the
 * record the methods share. StartDevice queues the buffers, GetFrame moves them between driver and
 * FrameProcess, and StopDevice takes them back, so it belongs before UninitDevice, which unmaps
 * them and closes the descriptor. A descriptor below 1 counts as not open throughout.
 */
#include "v4l2_camera.h"

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_dev.h"
#include "elog.h"

namespace {

constexpr const char* kTag = "UVC";
constexpr unsigned kSkipFrames = 5;  // frames dropped at the start of each GetFrame
constexpr int kWaitMs = 1000;        // longest wait for a frame

// The age of a dequeued buffer by the driver's stamp: of the monotonic
// clock when the driver says so, else (older drivers) of the time of day.
int64_t BufferAgeMicros(const v4l2_buffer& b) {
    constexpr int64_t kMaxAge = 10000000;  // a stamp further off means nothing
    const int64_t stamp = static_cast<int64_t>(b.timestamp.tv_sec) * 1000000 + b.timestamp.tv_usec;
    // A stamp of zero means the driver gave no time, so the age is unknown and reported as 0.
    if (stamp <= 0)
        return 0;
    int64_t now;
    // Stamp and current time must come from the same clock. Time of day counts from 1970 and the
    // monotonic clock usually from boot, so a mixed difference would be meaningless.
    if ((b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC) {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        now = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    } else {
        timeval tv;
        gettimeofday(&tv, nullptr);
        now = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
    }
    // A stamp of 5000000 read at 5040000 gives 40000 us. If the time of day was set back in
    // between, the difference is negative and becomes 0, as does one above ten seconds.
    const int64_t age = now - stamp;
    return age >= 0 && age <= kMaxAge ? age : 0;
}

// The first character sits in the lowest byte: 0x47504A4D gives 4D, 4A, 50, 47, which reads
// "MJPG".
void FourCC(unsigned code, char out[5]) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((code >> (8 * i)) & 0xFF);
    out[4] = '\0';
}

// A capture buffer record for the memory-mapped buffer `index`.
v4l2_buffer MmapBuffer(unsigned index) {
    v4l2_buffer buf;
    // V4L2 wants the reserved fields zero, so the record is cleared before the three fields are
    // set.
    memset(&buf, 0, sizeof buf);
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = index;
    return buf;
}

}  // namespace

// m_stCap is zeroed, so its descriptor starts as 0, which counts as not open, and UninitDevice is
// harmless before any device was opened.
V4l2Camera::V4l2Camera() : m_bRun(true), m_tid(static_cast<pthread_t>(-1)), m_stCap(), m_bInit(false), m_szMsg() {}

V4l2Camera::~V4l2Camera() {
    // The flag is cleared before the join because GetFrame loops on it. The join comes before
    // UninitDevice so that no buffer is unmapped while the capture thread may still read it.
    m_bRun = false;
    if (ValidThread(m_tid)) {
        pthread_join(m_tid, nullptr);
        m_tid = 0;
    }
    UninitDevice();
}

int V4l2Camera::xioctl(int fd, unsigned long request, void* arg) {
    int r = -1;
    // Only an interrupted call is repeated; other errors return at once with errno intact. The
    // bound keeps endless signals from holding the caller, who then gets -1 with errno still
    // EINTR.
    for (int tries = 0; tries < 100; ++tries) {
        r = board_ioctl(fd, request, arg);
        if (r != -1 || errno != EINTR)
            break;
    }
    return r;
}

void V4l2Camera::uvc_debug(char level, const char* fmt, ...) {
    if (level != 'e' && level != 'w' && level != 'd')
        return;
    int n = snprintf(m_szMsg, sizeof m_szMsg, "%s: ", m_stCap.dev);
    if (n < 0)
        n = 0;
    // snprintf returns the length it wanted to write, which may exceed the buffer. Without this
    // test the remaining size below could wrap round to a huge value.
    if (static_cast<size_t>(n) < sizeof m_szMsg) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(m_szMsg + n, sizeof m_szMsg - static_cast<size_t>(n), fmt, ap);
        va_end(ap);
    }
    // The composed text is handed over as text, never as a format.
    if (level == 'e')
        elog_e(kTag, "%s", m_szMsg);
    else if (level == 'w')
        elog_w(kTag, "%s", m_szMsg);
    else
        elog_d(kTag, "%s", m_szMsg);
}

unsigned V4l2Camera::GetCameraFormat(_pFormat format) {
    switch (format) {
    case PIX_FMT_YUYV:
        return V4L2_PIX_FMT_YUYV;
    case PIX_FMT_MJPG:
        return V4L2_PIX_FMT_MJPEG;
    case PIX_FMT_YV12:
        return V4L2_PIX_FMT_YVU420;
    case PIX_FMT_YU12:
        return V4L2_PIX_FMT_YUV420;
    case PIX_FMT_NV12:
        return V4L2_PIX_FMT_NV12;
    case PIX_FMT_NV21:
        return V4L2_PIX_FMT_NV21;
    case PIX_FMT_MPEG:
        return V4L2_PIX_FMT_MPEG;
    }
    // Values outside the enumeration end here; InitDevice takes 0 as an unknown format.
    return 0;
}

// `cap` has to be m_stCap: the queries here use its descriptor, while the format and rate steps
// use m_stCap directly. On failure the descriptor stays open and m_bInit is not set, so
// UninitDevice then only closes the device.
int V4l2Camera::InitDevice(_V4l2Capture* cap, _pFormat format, unsigned rate, unsigned width, unsigned height) {
    if (cap == nullptr || rate == 0 || width == 0 || height == 0) {
        uvc_debug('e', "invalid parameter");
        return kErrParam;
    }
    v4l2_capability caps;
    memset(&caps, 0, sizeof caps);
    if (xioctl(cap->fd, VIDIOC_QUERYCAP, &caps) < 0 || !(caps.capabilities & V4L2_CAP_VIDEO_CAPTURE) ||
        !(caps.capabilities & V4L2_CAP_STREAMING)) {
        uvc_debug('e', "VIDIOC_QUERYCAP failed!");
        return kErrCap;
    }
    v4l2_cropcap cropcap;
    memset(&cropcap, 0, sizeof cropcap);
    cropcap.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Puts cropping back to the driver's default rectangle, since an earlier user's crop can
    // persist in the device. A device without crop support goes on as it is.
    if (xioctl(cap->fd, VIDIOC_CROPCAP, &cropcap) == 0) {
        v4l2_crop crop;
        memset(&crop, 0, sizeof crop);
        crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        crop.c = cropcap.defrect;
        (void)xioctl(cap->fd, VIDIOC_S_CROP, &crop);  // not every camera crops
    }
    const unsigned code = GetCameraFormat(format);
    if (code == 0) {
        uvc_debug('e', "unknown format!");
        return kErrFormat;
    }
    int r = AdjustV4l2Info(width, height, code);
    if (r != 0) {
        uvc_debug('e', "AdjustV4l2Info error! error code:%d", r);
        return r;
    }
    r = AdjustV4l2FrameRate(rate);
    if (r != 0) {
        uvc_debug('e', "AdjustV4l2FrameRate error! error code:%d", r);
        return r;
    }
    // Buffers come last because the driver sizes them for the format in force, and drivers
    // commonly refuse a format change once buffers exist.
    r = InitMmap(cap->fd, kBufferCount);
    if (r != 0) {
        uvc_debug('e', "InitMmap error! error code:%d", r);
        return r;
    }
    m_bInit = true;
    return 0;
}

int V4l2Camera::AdjustV4l2Info(unsigned width, unsigned height, unsigned fourcc) {
    v4l2_format fmt;
    memset(&fmt, 0, sizeof fmt);
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = width;
    fmt.fmt.pix.height = height;
    fmt.fmt.pix.pixelformat = fourcc;
    fmt.fmt.pix.field = V4L2_FIELD_INTERLACED;
    (void)xioctl(m_stCap.fd, VIDIOC_S_FMT, &fmt);  // what the driver grants is read back
    // If the request above was refused, this reads the format still in force. Another size is no
    // error: asking for 1920 x 1080 and being granted 1280 x 720 logs a warning, stores 1280 and
    // 720 and returns 0, so callers must read the size from m_stCap.
    if (xioctl(m_stCap.fd, VIDIOC_G_FMT, &fmt) < 0)
        return kErrFormat;
    if (fmt.fmt.pix.width != width || fmt.fmt.pix.height != height)
        uvc_debug('w', "set v4l2_format width:%d height:%d failed! use default width:%d height:%d", width, height,
                  fmt.fmt.pix.width, fmt.fmt.pix.height);
    if (fmt.fmt.pix.pixelformat != fourcc) {
        char granted[5];
        FourCC(fmt.fmt.pix.pixelformat, granted);
        uvc_debug('w', "set v4l2 pixelformat failed!use default pixelformat: %s\n", granted);
    }
    m_stCap.width = fmt.fmt.pix.width;
    m_stCap.height = fmt.fmt.pix.height;
    m_stCap.bytesperline = fmt.fmt.pix.bytesperline;
    m_stCap.imagesize = fmt.fmt.pix.sizeimage;
    return 0;
}

int V4l2Camera::AdjustV4l2FrameRate(unsigned rate) {
    v4l2_streamparm parm;
    memset(&parm, 0, sizeof parm);
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(m_stCap.fd, VIDIOC_G_PARM, &parm) < 0)
        return -1;
    // V4L2 takes the time per frame, the inverse of the rate: 25 frames a second is 1/25 s.
    parm.parm.capture.timeperframe.numerator = 1;
    parm.parm.capture.timeperframe.denominator = rate;
    (void)xioctl(m_stCap.fd, VIDIOC_S_PARM, &parm);  // what the driver grants is read back
    // Cleared again so that the rate read below is the driver's answer and not the request left in
    // the record.
    memset(&parm, 0, sizeof parm);
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(m_stCap.fd, VIDIOC_G_PARM, &parm) < 0)
        return -1;
    const unsigned granted = parm.parm.capture.timeperframe.denominator;
    if (granted != rate)
        uvc_debug('w', "set v4l2 frame_rate:%d failed!use default frame_rate: %d\n", rate, granted);
    m_stCap.rate = granted;
    return 0;
}

int V4l2Camera::InitMmap(int fd, unsigned count) {
    v4l2_requestbuffers req;
    memset(&req, 0, sizeof req);
    req.count = count;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    // The driver writes the number it really allotted into req.count, which may differ from the
    // request, so the code below counts by req.count. With two or more, one can be filled while
    // FrameProcess holds another.
    if (xioctl(fd, VIDIOC_REQBUFS, &req) < 0 || req.count < 2)
        return kErrReqBufs;
    m_stCap.buffers = static_cast<Buffer*>(calloc(req.count, sizeof(Buffer)));
    if (m_stCap.buffers == nullptr)
        return kErrAlloc;
    m_stCap.bufcount = 0;
    int r = 0;
    for (unsigned i = 0; i < req.count; ++i) {
        v4l2_buffer buf = MmapBuffer(i);
        if (xioctl(fd, VIDIOC_QUERYBUF, &buf) < 0) {
            r = kErrReqBufs;
            break;
        }
        void* start = board_mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buf.m.offset);
        if (start == MAP_FAILED) {
            r = kErrMmap;
            break;
        }
        m_stCap.buffers[i] = Buffer{start, buf.length};
        // Counts only buffers that are mapped. If the third one fails, bufcount is 2 and
        // FreeBuffers unmaps exactly entries 0 and 1.
        ++m_stCap.bufcount;
    }
    if (r != 0)
        FreeBuffers();
    return r;
}

void V4l2Camera::FreeBuffers() {
    for (unsigned i = 0; i < m_stCap.bufcount; ++i) {
        if (board_munmap(m_stCap.buffers[i].start, m_stCap.buffers[i].length) < 0)
            uvc_debug('e', "munmap buffer[%d] error!", i);
    }
    // Freeing null does nothing and the count is reset below, so a repeated call is harmless.
    free(m_stCap.buffers);
    m_stCap.buffers = nullptr;
    m_stCap.bufcount = 0;
}

int V4l2Camera::StartDevice() {
    if (m_stCap.fd < 1)
        return -1;
    // The driver can only fill queued buffers, so they are queued before streaming starts. One
    // that is refused is logged and capture goes on with the rest.
    for (unsigned i = 0; i < m_stCap.bufcount; ++i) {
        v4l2_buffer buf = MmapBuffer(i);
        if (xioctl(m_stCap.fd, VIDIOC_QBUF, &buf) < 0)
            uvc_debug('e', "buf[%d] VIDIOC_QBUF error!", i);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(m_stCap.fd, VIDIOC_STREAMON, &type) < 0) {
        uvc_debug('e', "VIDIOC_STREAMON error!");
        return kErrStreamOn;
    }
    return 0;
}

int V4l2Camera::GetFrame() {
    unsigned skipped = 0;
    while (m_bRun) {
        pollfd p{m_stCap.fd, POLLIN, 0};
        // The bounded wait also limits how long a cleared m_bRun goes unnoticed: about a second
        // when no frames come.
        const int n = poll(&p, 1, kWaitMs);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            uvc_debug('e', "select failed!");
            return -1;
        }
        if (n == 0) {
            uvc_debug('e', "get uvc stream time out");
            return -1;
        }
        v4l2_buffer buf = MmapBuffer(0);
        // The index selects an entry of the buffer table, so one outside the mapped range is
        // treated like a failed dequeue.
        if (xioctl(m_stCap.fd, VIDIOC_DQBUF, &buf) < 0 || buf.index >= m_stCap.bufcount) {
            uvc_debug('e', "VIDIOC_DQBUF error!");
            return -1;
        }
        // The counter is local, so every restart drops five frames again, about 170 ms at 30
        // frames a second. Dropped frames still reach the requeue below.
        if (skipped < kSkipFrames) {
            ++skipped;  // the first frames after a start are often incomplete
        } else {
            // Only the bytes the driver filled belong to the frame: the rest
            // of the buffer holds what earlier, larger frames left there.
            const Buffer& b = m_stCap.buffers[buf.index];
            const size_t used = buf.bytesused <= b.length ? buf.bytesused : b.length;
            // Set before FrameProcess runs, which may ask for it through FrameAgeMicros.
            m_s64FrameAge = BufferAgeMicros(buf);
            if (used > 0)
                FrameProcess(static_cast<unsigned char*>(b.start), static_cast<unsigned>(used));
        }
        // Requeued only after FrameProcess has returned, as the driver may overwrite the memory
        // from here on; FrameProcess must not keep the pointer. Without this step the driver would
        // run out of buffers and the wait would time out.
        if (xioctl(m_stCap.fd, VIDIOC_QBUF, &buf) < 0)
            uvc_debug('e', "buf[%d] VIDIOC_QBUF error!", buf.index);
    }
    return 0;
}

int V4l2Camera::StopDevice() {
    if (m_stCap.fd < 1)
        return 0;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Stopping also takes every buffer off the driver's queues, which is why StartDevice queues
    // them all anew.
    return xioctl(m_stCap.fd, VIDIOC_STREAMOFF, &type) < 0 ? -1 : 0;
}

int V4l2Camera::UninitDevice() {
    if (m_bInit) {
        m_bInit = false;
        // Unmapped before the close, because a mapping keeps the device file in use even after its
        // descriptor is closed.
        FreeBuffers();
    }
    int r = 0;
    if (m_stCap.fd >= 1) {
        r = board_close(m_stCap.fd);
        if (r < 0)
            uvc_debug('e', "close device error!");
    }
    // Set even when the close failed, so a second call does not close a number that may by then
    // belong to another file.
    m_stCap.fd = -1;
    return r;
}

int V4l2Camera::SetBrightness(_V4l2Capture* cap, unsigned value) {
    if (cap == nullptr || value > 10000)
        return -1;
    v4l2_control ctrl;
    memset(&ctrl, 0, sizeof ctrl);
    ctrl.id = V4L2_CID_BRIGHTNESS;
    ctrl.value = static_cast<int>(value);
    if (xioctl(cap->fd, VIDIOC_S_CTRL, &ctrl) < 0)
        return -1;
    // Recorded only once the driver has accepted it, so a refused value leaves the previous one in
    // place.
    cap->brightness = value;
    return 0;
}

void V4l2Camera::ShowUVCInfo() {
    uvc_debug('d', "source width:%d, height:%d, rate:%d", m_stCap.width, m_stCap.height, m_stCap.rate);
}
