// The capture half of the USB camera streaming: a Video for Linux 2
// capture device (a UVC camera) is negotiated (pixel format, size, frame
// rate), four driver buffers are mapped into memory, and every captured
// frame goes to the subclass's FrameProcess. The subclass owns the capture
// thread, opens the device into the capture record and runs the cycle
// InitDevice -> StartDevice -> GetFrame -> StopDevice -> UninitDevice on
// it; the destructor ends that thread.
//
// Results: 0 for success, otherwise the codes below (and -1).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

class V4l2Camera {
public:
    // Pixel formats that GetCameraFormat turns into four-character codes.
    enum _pFormat {
        PIX_FMT_YUYV = 1,
        PIX_FMT_MJPG = 2,
        PIX_FMT_YV12 = 3,
        PIX_FMT_YU12 = 4,
        PIX_FMT_NV12 = 5,
        PIX_FMT_NV21 = 6,
        PIX_FMT_MPEG = 7,
    };

    // Result codes of the set-up.
    static constexpr int kErrParam = -9999;    // rate, width or height is 0
    static constexpr int kErrCap = -9997;      // no video capture or streaming device
    static constexpr int kErrFormat = -9996;   // unknown format, or the format cannot be read
    static constexpr int kErrReqBufs = -9995;  // buffers refused, or fewer than 2
    static constexpr int kErrAlloc = -9994;    // no memory for the buffer table
    static constexpr int kErrMmap = -9993;     // a buffer cannot be mapped
    static constexpr int kErrStreamOn = -9990; // streaming cannot start

    static constexpr unsigned kBufferCount = 4;

    struct Buffer {
        void* start;
        size_t length;
    };

    // Device and stream state.
    struct _V4l2Capture {
        char dev[32];           // device path
        int fd;                 // below 1: not open; -1 after closing
        unsigned rate;          // frames per second asked for, then granted
        unsigned brightness;    // last value set by SetBrightness
        unsigned width;         // size asked for, then granted
        unsigned height;
        unsigned bytesperline;  // from the driver's format
        unsigned imagesize;     // bytes of one frame buffer, from the driver's format
        unsigned bufcount;      // mapped buffers
        Buffer* buffers;        // one entry per mapped buffer
    };

    V4l2Camera();
    virtual ~V4l2Camera();
    V4l2Camera(const V4l2Camera&) = delete;
    V4l2Camera& operator=(const V4l2Camera&) = delete;

    // One captured frame: its bytes in the mapped buffer and their count.
    virtual void FrameProcess(unsigned char* data, unsigned len) = 0;

    // Negotiates the device open in `cap` (the object's own record) and
    // maps its buffers.
    int InitDevice(_V4l2Capture* cap, _pFormat format, unsigned rate, unsigned width, unsigned height);
    int AdjustV4l2Info(unsigned width, unsigned height, unsigned fourcc);
    int AdjustV4l2FrameRate(unsigned rate);
    int InitMmap(int fd, unsigned count);
    // The V4L2 code of a format; 0 for any other value.
    static unsigned GetCameraFormat(_pFormat format);
    int StartDevice();
    // Captures until the run flag is cleared (0) or a wait or dequeue fails
    // (-1). The first five frames of each call are dropped.
    int GetFrame();
    int StopDevice();
    int UninitDevice();
    int SetBrightness(_V4l2Capture* cap, unsigned value);
    void ShowUVCInfo();
    // ioctl through the board's device layer, again while it is interrupted
    // (at most 100 tries).
    static int xioctl(int fd, unsigned long request, void* arg);
    // One log line with tag "UVC": the device path, ": " and the message;
    // level 'e' error, 'w' warning, 'd' debug, anything else nothing.
    void uvc_debug(char level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

    const _V4l2Capture& Capture() const { return m_stCap; }
    bool Initialized() const { return m_bInit; }
    // During FrameProcess: how long ago the camera took the frame (us), from
    // the time the driver stamped on its buffer; 0 without one.
    int64_t FrameAgeMicros() const { return m_s64FrameAge; }

protected:
    std::atomic<bool> m_bRun;  // the capture loop goes on while set
    pthread_t m_tid;           // capture thread of the subclass; 0 and -1: none
    _V4l2Capture m_stCap;
    bool m_bInit;              // buffers are mapped
    char m_szMsg[256];         // where uvc_debug composes a line
    int64_t m_s64FrameAge = 0;  // of the frame in FrameProcess

    static bool ValidThread(pthread_t t) { return t != 0 && t != static_cast<pthread_t>(-1); }

private:
    void FreeBuffers();
};
