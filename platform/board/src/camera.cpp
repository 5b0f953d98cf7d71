// The USB camera behind /dev/video0: a V4L2 capture device with MJPEG
// frames in memory-mapped buffers (see board_media.h).
#include <pthread.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern "C" {
#include <jpeglib.h>
}

#include "board_media.h"
#include "media_devices.h"

namespace board {

namespace {

// Guards the one CameraConfig of this process. A thread that needs this and a device's lock_ takes
// lock_ first, as Format, RequestBuffers, Buffer and Run do; the reverse order could deadlock. The
// mutex is allocated and not freed, so it outlives static destruction while a camera thread may
// still run.
std::mutex& ConfigLock() {
    static auto* m = new std::mutex;
    return *m;
}

// Callers hold ConfigLock, because the returned reference is to the shared object itself. The
// environment variable is read once, on the first call; SetCamera later replaces the whole
// configuration.
CameraConfig& Config() {
    static auto* c = [] {
        auto* cfg = new CameraConfig;
        // NODE_BOARD_CAMERA: "none", or "WxH[,WxH...][@rate]".
        if (const char* e = getenv("NODE_BOARD_CAMERA")) {
            const std::string v = e;
            if (v == "none") {
                cfg->present = false;
            } else {
                std::vector<std::pair<uint32_t, uint32_t>> sizes;
                size_t at = 0;
                while (at < v.size() && v[at] != '@') {
                    unsigned w = 0, h = 0;
                    // Sizes outside 16 to 4096 are skipped and odd ones are lowered to even, so
                    // 641x481 becomes 640x480.
                    if (sscanf(v.c_str() + at, "%ux%u", &w, &h) == 2 && w >= 16 && h >= 16 && w <= 4096 && h <= 4096)
                        sizes.emplace_back(w & ~1u, h & ~1u);
                    const size_t next = v.find_first_of(",@", at);
                    if (next == std::string::npos)
                        break;
                    // A comma is stepped over, but '@' is kept as the position so that the loop
                    // condition ends there. With "1280x720,640x480@30" the position goes 0, 9, 16,
                    // and 16 is the '@'.
                    at = v[next] == ',' ? next + 1 : next;
                }
                // A text with no usable size leaves the default list in place. The first size of
                // the list is the one a newly opened device starts with.
                if (!sizes.empty())
                    cfg->sizes = sizes;
                unsigned rate = 0;
                const size_t a = v.find('@');
                if (a != std::string::npos && sscanf(v.c_str() + a + 1, "%u", &rate) == 1 && rate > 0 && rate <= 120)
                    cfg->max_rate = rate;
            }
        }
        return cfg;
    }();
    return *c;
}

// Frames put into buffers by all camera devices of this process. Dropped frames are not counted,
// and stopping a stream does not reset it.
std::atomic<uint64_t> g_frames{0};

// mgr has to stay the first member: libjpeg hands back only a pointer to it, and JpegFail casts
// that pointer to the whole struct to reach the jump buffer.
struct JpegErr {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// libjpeg requires that its error_exit handler does not return, and the library's default one ends
// the process. The jump goes back to the setjmp in PatternJpeg, which then reports false.
void JpegFail(j_common_ptr c) {
    longjmp(reinterpret_cast<JpegErr*>(c->err)->jump, 1);
}

// The test pattern of the capture stand-in: a 16-bit counter in the top
// band (white blocks for set bits, bit 0 first) over colour bars.
void PatternRow(uint32_t w, uint32_t y, uint64_t n, uint8_t* row) {
    static const uint32_t kBars[] = {0xC0C0C0, 0xC0C000, 0x00C0C0, 0x00C000, 0xC000C0, 0xC00000, 0x0000C0, 0x101010};
    // Block and bar widths scale with the picture. At width 640 a block is 20 pixels and a bar 80,
    // so the 16 blocks take the left 320 pixels. Below width 64 the blocks keep their minimum of 4
    // pixels and the higher bits fall outside the picture.
    const uint32_t b = std::max<uint32_t>(4, (w / 32) & ~1u);
    const uint32_t bar = std::max<uint32_t>(2, (w / 8) & ~1u);
    for (uint32_t x = 0; x < w; ++x) {
        uint32_t rgb;
        // The band is two blocks high: the upper half carries the counter and the lower half stays
        // black, which separates it from the bars. At width 640, frame 5 (bits 0 and 2) is white
        // at x 0 to 19 and 40 to 59 in rows 0 to 19.
        if (y < 2 * b)
            rgb = (y < b && x < 16 * b && ((n >> (x / b)) & 1)) ? 0xFFFFFF : 0x000000;
        else
            rgb = kBars[std::min<uint32_t>(x / bar, 7)];
        row[x * 3] = static_cast<uint8_t>(rgb >> 16);
        row[x * 3 + 1] = static_cast<uint8_t>(rgb >> 8);
        row[x * 3 + 2] = static_cast<uint8_t>(rgb);
    }
}

// Compresses one pattern picture, generating each row just before it is written, so no full RGB
// image is held. The row buffer is constructed before setjmp, so a jump out of libjpeg skips no
// destructor.
bool PatternJpeg(uint32_t w, uint32_t h, uint64_t n, int quality, std::vector<uint8_t>* out) {
    std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
    jpeg_compress_struct c;
    JpegErr err;
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = JpegFail;
    unsigned char* mem = nullptr;
    unsigned long len = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&c);
        free(mem);
        return false;
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &mem, &len);
    c.image_width = w;
    c.image_height = h;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < h) {
        PatternRow(w, c.next_scanline, n, row.data());
        JSAMPROW rp = row.data();
        jpeg_write_scanlines(&c, &rp, 1);
    }
    jpeg_finish_compress(&c);
    // The memory destination hands over its final pointer and length only in jpeg_finish_compress,
    // so the copy comes after it. The buffer comes from malloc inside libjpeg and is the caller's
    // to free; jpeg_destroy_compress does not release it.
    out->assign(mem, mem + len);
    jpeg_destroy_compress(&c);
    free(mem);
    return true;
}

// One open of the camera, with its own buffers, format and capture thread. REQBUFS allocates the
// buffers, QBUF hands them to the camera, STREAMON starts Run, which fills queued ones at the
// frame rate, and DQBUF gives them back oldest first. The descriptor's readiness follows the
// filled buffers through UpdateReady.
class CameraDevice : public Device {
public:
    // The thread must be joined before the buffers go, since Run copies frames into them.
    ~CameraDevice() override { StopStream(); FreeBuffers(); }

    void Opened(int fd, int flags) override {
        fd_ = fd;
        nonblocking_ = (flags & O_NONBLOCK) != 0;
        std::lock_guard<std::mutex> g(ConfigLock());
        const CameraConfig& c = Config();
        w_ = c.sizes.empty() ? 640 : c.sizes.front().first;
        h_ = c.sizes.empty() ? 480 : c.sizes.front().second;
        rate_ = c.max_rate;
    }

    void Closing() override { StopStream(); }

    int Ioctl(unsigned long req, void* arg) override {
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        switch (req) {
        case VIDIOC_QUERYCAP: {
            auto* cap = static_cast<v4l2_capability*>(arg);
            memset(cap, 0, sizeof *cap);
            snprintf(reinterpret_cast<char*>(cap->driver), sizeof cap->driver, "uvcvideo");
            snprintf(reinterpret_cast<char*>(cap->card), sizeof cap->card, "Host stand-in USB camera");
            snprintf(reinterpret_cast<char*>(cap->bus_info), sizeof cap->bus_info, "usb-sim-1");
            cap->version = 0x050A00;
            cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
            // V4L2_CAP_DEVICE_CAPS tells the program that the device_caps field is valid.
            cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
            return 0;
        }
        case VIDIOC_CROPCAP: {
            auto* cc = static_cast<v4l2_cropcap*>(arg);
            if (cc->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
                return Fail(EINVAL);
            cc->bounds = cc->defrect = v4l2_rect{0, 0, w_, h_};
            cc->pixelaspect = v4l2_fract{1, 1};
            return 0;
        }
        case VIDIOC_S_CROP:
            return static_cast<v4l2_crop*>(arg)->type == V4L2_BUF_TYPE_VIDEO_CAPTURE ? 0 : Fail(EINVAL);
        case VIDIOC_S_FMT:
        case VIDIOC_G_FMT:
        case VIDIOC_TRY_FMT:
            return Format(req, static_cast<v4l2_format*>(arg));
        case VIDIOC_G_PARM:
        case VIDIOC_S_PARM: {
            auto* p = static_cast<v4l2_streamparm*>(arg);
            if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
                return Fail(EINVAL);
            if (req == VIDIOC_S_PARM) {
                const v4l2_fract t = p->parm.capture.timeperframe;
                // The program gives a frame interval, so the rate is its inverse in whole frames
                // per second: 1/25 gives 25, 2/15 gives 7. A zero numerator keeps the present
                // rate. The result is clamped to 1 up to max_rate, and the reply carries the rate
                // really chosen.
                const uint32_t asked = t.numerator ? t.denominator / t.numerator : rate_;
                std::lock_guard<std::mutex> g(ConfigLock());
                rate_ = std::clamp<uint32_t>(asked, 1, Config().max_rate);
            }
            memset(&p->parm, 0, sizeof p->parm);
            p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
            p->parm.capture.timeperframe = v4l2_fract{1, rate_};
            return 0;
        }
        case VIDIOC_S_CTRL: {
            auto* c = static_cast<v4l2_control*>(arg);
            if (c->id != V4L2_CID_BRIGHTNESS || c->value < 0 || c->value > 255)
                return Fail(EINVAL);
            brightness_ = c->value;
            return 0;
        }
        case VIDIOC_REQBUFS:
            return RequestBuffers(static_cast<v4l2_requestbuffers*>(arg));
        case VIDIOC_QUERYBUF:
        case VIDIOC_QBUF:
        case VIDIOC_DQBUF:
            return Buffer(req, static_cast<v4l2_buffer*>(arg));
        case VIDIOC_STREAMON:
        case VIDIOC_STREAMOFF: {
            if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE)
                return Fail(EINVAL);
            if (req == VIDIOC_STREAMOFF) {
                StopStream();
                return 0;
            }
            return StartStream();
        }
        default:
            return Fail(ENOTTY);
        }
    }

    void* Mmap(size_t len, int prot, int flags, off_t offset) override {
        std::lock_guard<std::mutex> g(lock_);
        for (const Buf& b : bufs_) {
            // The offset must be exactly one that QUERYBUF reported; it identifies the buffer. The
            // mapping is forced to shared, because with a private one the program might not see
            // the frames the camera writes later.
            if (b.offset == static_cast<uint32_t>(offset) && len <= b.length)
                return mmap(nullptr, len, prot, (flags & ~MAP_PRIVATE) | MAP_SHARED, memfd_, offset);
        }
        errno = EINVAL;
        return MAP_FAILED;
    }

private:
    // Neither flag set means the program has the buffer; queued alone means it waits for a frame;
    // queued and filled means a frame waits for DQBUF. STREAMOFF clears both, so buffers must be
    // queued again before the next stream can fill them.
    struct Buf {
        uint32_t offset = 0;
        uint32_t length = 0;
        uint8_t* mem = nullptr;  // the device's own mapping
        bool queued = false;
        bool filled = false;
        uint32_t used = 0;
        uint32_t sequence = 0;
        timeval stamp{};
    };

    static int Fail(int e) {
        errno = e;
        return -1;
    }

    // G_FMT reports the current size, TRY_FMT the size that would be chosen without changing
    // anything, and S_FMT adopts it. S_FMT is refused with EBUSY while streaming.
    int Format(unsigned long req, v4l2_format* f) {
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return Fail(EINVAL);
        if (req != VIDIOC_G_FMT) {
            std::lock_guard<std::mutex> g(lock_);
            if (streaming_ && req == VIDIOC_S_FMT)
                return Fail(EBUSY);
            const uint32_t aw = f->fmt.pix.width, ah = f->fmt.pix.height;
            std::pair<uint32_t, uint32_t> pick{0, 0}, smallest{UINT32_MAX, UINT32_MAX};
            {
                std::lock_guard<std::mutex> cg(ConfigLock());
                for (const auto& s : Config().sizes) {
                    if (s.first == aw && s.second == ah) {
                        pick = s;
                        break;
                    }
                    // Without an exact match the largest size that fits inside the request wins.
                    // With 1280x720 and 640x480 configured, a request for 800x600 gets 640x480;
                    // 320x240 fits neither and falls back to the smallest, again 640x480. Areas
                    // are computed in 64 bits so that the initial UINT32_MAX pair does not
                    // overflow.
                    if (s.first <= aw && s.second <= ah && uint64_t(s.first) * s.second > uint64_t(pick.first) * pick.second)
                        pick = s;
                    if (uint64_t(s.first) * s.second < uint64_t(smallest.first) * smallest.second)
                        smallest = s;
                }
            }
            if (pick.first == 0)
                pick = smallest.first == UINT32_MAX ? std::make_pair(640u, 480u) : smallest;
            if (req == VIDIOC_S_FMT) {
                w_ = pick.first;
                h_ = pick.second;
            } else {
                Fill(f, pick.first, pick.second);
                return 0;
            }
        }
        Fill(f, w_, h_);
        return 0;
    }

    static void Fill(v4l2_format* f, uint32_t w, uint32_t h) {
        memset(&f->fmt.pix, 0, sizeof f->fmt.pix);
        f->fmt.pix.width = w;
        f->fmt.pix.height = h;
        f->fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;  // the only format this camera has
        f->fmt.pix.field = V4L2_FIELD_NONE;
        f->fmt.pix.bytesperline = 0;
        f->fmt.pix.sizeimage = std::max<uint32_t>(w * h, 65536);
        f->fmt.pix.colorspace = V4L2_COLORSPACE_JPEG;
    }

    int RequestBuffers(v4l2_requestbuffers* r) {
        if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP)
            return Fail(EINVAL);
        std::lock_guard<std::mutex> g(lock_);
        if (streaming_)
            return Fail(EBUSY);
        // Every successful check leads to a fresh set, so the old buffers go first; a count of 0
        // therefore just frees them. Mappings the program still holds stay valid, but the camera
        // no longer writes to them.
        FreeBuffersLocked();
        uint32_t max;
        {
            std::lock_guard<std::mutex> cg(ConfigLock());
            max = Config().max_buffers;
        }
        const uint32_t n = std::min(r->count, max);
        r->count = n;
        if (n == 0)
            return 0;
        // The length is rounded up to whole 4096-byte pages because each buffer's offset in the
        // memfd is later passed to mmap, which needs page alignment. For 1920x1080, 2073600 bytes
        // become 2076672, so buffer 1 starts at 2076672.
        const uint32_t len = (std::max<uint32_t>(w_ * h_, 65536) + 4095) & ~4095u;
        memfd_ = memfd_create("camera", MFD_CLOEXEC);
        // On this failure and the next, bufs_ stays empty and the descriptor stays in memfd_,
        // where the next FreeBuffersLocked closes it.
        if (memfd_ < 0 || ftruncate(memfd_, static_cast<off_t>(len) * n) < 0)
            return Fail(ENOMEM);
        void* all = mmap(nullptr, static_cast<size_t>(len) * n, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_, 0);
        if (all == MAP_FAILED)
            return Fail(ENOMEM);
        base_ = static_cast<uint8_t*>(all);
        base_len_ = static_cast<size_t>(len) * n;
        bufs_.resize(n);
        for (uint32_t i = 0; i < n; ++i) {
            bufs_[i].offset = i * len;
            bufs_[i].length = len;
            bufs_[i].mem = base_ + static_cast<size_t>(i) * len;
        }
        return 0;
    }

    int Buffer(unsigned long req, v4l2_buffer* b) {
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return Fail(EINVAL);
        std::unique_lock<std::mutex> g(lock_);
        if (req == VIDIOC_DQBUF) {
            // The state is examined afresh after each wake-up, since a new frame, STREAMOFF and an
            // unplugged camera all signal filled_cv_. A blocked caller then gets a buffer, EAGAIN
            // or ENODEV respectively.
            for (;;) {
                // Unplugged: gone at once, not only from the next frame time on.
                if (!gone_) {
                    std::lock_guard<std::mutex> cg(ConfigLock());
                    gone_ = !Config().present;
                }
                if (gone_)
                    return Fail(ENODEV);
                auto it = std::find_if(bufs_.begin(), bufs_.end(), [&](const Buf& x) { return x.filled; });
                if (it != bufs_.end()) {
                    // The oldest filled buffer first.
                    for (auto j = bufs_.begin(); j != bufs_.end(); ++j) {
                        // Buffer order is not frame order once buffers are requeued: with
                        // sequences 7, 5, 6 in buffers 0 to 2, buffer 1 is returned first.
                        if (j->filled && j->sequence < it->sequence)
                            it = j;
                    }
                    // Both flags are cleared before Describe, so the reply shows the buffer as
                    // neither queued nor done.
                    it->filled = false;
                    it->queued = false;
                    Describe(static_cast<uint32_t>(it - bufs_.begin()), b);
                    UpdateReady();
                    return 0;
                }
                if (!streaming_ || nonblocking_)
                    return Fail(EAGAIN);
                filled_cv_.wait(g);
            }
        }
        if (b->index >= bufs_.size() || b->memory != V4L2_MEMORY_MMAP)
            return Fail(EINVAL);
        if (req == VIDIOC_QBUF) {
            Buf& x = bufs_[b->index];
            if (x.queued)
                return Fail(EINVAL);
            x.queued = true;
            x.filled = false;
            UpdateReady();
        }
        Describe(b->index, b);
        return 0;
    }

    void Describe(uint32_t i, v4l2_buffer* b) const {
        const Buf& x = bufs_[i];
        // The type is saved because the memset wipes the caller's struct, which is also the reply.
        const uint32_t type = b->type;
        memset(b, 0, sizeof *b);
        b->index = i;
        b->type = type;
        b->memory = V4L2_MEMORY_MMAP;
        b->m.offset = x.offset;
        b->length = x.length;
        b->bytesused = x.used;
        b->sequence = x.sequence;
        b->timestamp = x.stamp;
        b->field = V4L2_FIELD_NONE;
        b->flags = V4L2_BUF_FLAG_MAPPED | (x.queued ? V4L2_BUF_FLAG_QUEUED : 0) | (x.filled ? V4L2_BUF_FLAG_DONE : 0);
    }

    // The descriptor is readable while a filled buffer waits (or the
    // camera went away).
    void UpdateReady() {
        // Called with lock_ held. ready_ mirrors the eventfd, so its counter moves only between 0
        // and 1, and the read happens only when there is a value to take, so it does not block.
        const bool want = gone_ || std::any_of(bufs_.begin(), bufs_.end(), [](const Buf& x) { return x.filled; });
        if (want == ready_)
            return;
        uint64_t v = 1;
        ssize_t r = want ? write(fd_, &v, sizeof v) : read(fd_, &v, sizeof v);
        (void)r;
        ready_ = want;
    }

    int StartStream() {
        std::lock_guard<std::mutex> g(lock_);
        // Buffers queued before STREAMON keep their place and are filled from the first frame on.
        // Starting a running stream again succeeds and changes nothing.
        if (bufs_.empty())
            return Fail(EINVAL);
        if (streaming_)
            return 0;
        streaming_ = true;
        // The previous stop left this true; without the reset the new thread would return at its
        // first wait.
        stop_ = false;
        thread_ = std::thread([this] { Run(); });
        pthread_setname_np(thread_.native_handle(), "sim-camera");
        return 0;
    }

    void StopStream() {
        std::thread t;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (!streaming_)
                return;
            streaming_ = false;
            stop_ = true;
            // The thread is moved out under the lock and joined after it is released: Run needs
            // lock_ to see stop_ and return, so joining with it held would deadlock. A second call
            // finds streaming_ false and does nothing, which lets both Closing and the destructor
            // call this.
            t = std::move(thread_);
            for (Buf& b : bufs_)
                b.queued = b.filled = false;
            UpdateReady();
        }
        stop_cv_.notify_all();
        filled_cv_.notify_all();
        if (t.joinable())
            t.join();
    }

    void FreeBuffersLocked() {
        if (base_)
            munmap(base_, base_len_);
        base_ = nullptr;
        if (memfd_ >= 0)
            close(memfd_);
        memfd_ = -1;
        bufs_.clear();
    }

    void FreeBuffers() {
        std::lock_guard<std::mutex> g(lock_);
        FreeBuffersLocked();
    }

    // The capture thread. It holds lock_ except while it waits for the next tick and while it
    // compresses. The frame number starts at 0 with each stream.
    void Run() {
        std::unique_lock<std::mutex> g(lock_);
        auto next = std::chrono::steady_clock::now();
        uint64_t n = 0;
        std::vector<uint8_t> jpg;
        for (;;) {
            // Computed for every frame, so a rate set with S_PARM during the stream applies from
            // the next one.
            const auto period = std::chrono::microseconds(1000000 / std::max<uint32_t>(1, rate_));
            next += period;
            // A camera that falls behind (a busy or slow machine) drops the
            // frames it missed, as a real one does, rather than catching up
            // with a burst; so it also sleeps before every frame.
            const auto now = std::chrono::steady_clock::now();
            if (next <= now) {
                // Moves the tick to the first one still in the future. With a period of 33333 us
                // and a tick 70000 us overdue, missed is 70000 / 33333 + 1 = 3, and the next tick
                // lies 29999 us ahead. The frame number skips 3 as well, so the program can see
                // the gap in the sequence.
                const auto missed = (now - next) / period + 1;
                next += missed * period;
                n += static_cast<uint64_t>(missed);
            }
            if (stop_cv_.wait_until(g, next, [&] { return stop_; }))
                return;
            CameraConfig cfg;
            {
                std::lock_guard<std::mutex> cg(ConfigLock());
                cfg = Config();
            }
            if (!cfg.present) {
                // gone_ is not cleared again, so this open keeps failing with ENODEV even if the
                // camera comes back; the program has to open the device anew. The descriptor
                // becomes readable so that a program in poll wakes and finds the error.
                gone_ = true;  // unplugged while streaming
                UpdateReady();
                filled_cv_.notify_all();
                continue;
            }
            // A stalled camera keeps its ticks but delivers nothing, and its frame number stands
            // still.
            if (cfg.stalled)
                continue;
            auto it = std::find_if(bufs_.begin(), bufs_.end(), [](const Buf& x) { return x.queued && !x.filled; });
            // Counted before the check for a free buffer, so a frame lost for want of one leaves a
            // gap in the sequence numbers.
            const uint64_t seq = n++;
            if (it == bufs_.end())
                continue;  // every buffer is with the program: this frame is lost
            const uint32_t w = w_, h = h_;
            // Compression is slow, so it runs without lock_ and the program can queue and dequeue
            // meanwhile. The iterator stays usable because REQBUFS is refused while streaming, and
            // after a stop the thread returns before touching it.
            g.unlock();
            const bool ok = PatternJpeg(w, h, seq, cfg.quality, &jpg);
            g.lock();
            if (stop_)
                return;
            // A picture larger than the buffer is dropped rather than cut short, since a truncated
            // JPEG would be of no use to a decoder.
            if (!ok || jpg.size() > it->length || !it->queued)
                continue;
            memcpy(it->mem, jpg.data(), jpg.size());
            it->used = static_cast<uint32_t>(jpg.size());
            it->sequence = static_cast<uint32_t>(seq);
            // A camera stamps the moment of capture, its tick, however late
            // this thread gets to the frame on a busy host.
            const auto late = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - next).count();
            timeval wall{};
            gettimeofday(&wall, nullptr);
            // Ticks are on the steady clock and stamps on the wall clock, so the lateness is
            // subtracted from the wall time. Working in whole microseconds carries over the
            // second: 4000 us late at 10.001000 s gives 9 s and 997000 us.
            const int64_t at = static_cast<int64_t>(wall.tv_sec) * 1000000 + wall.tv_usec - std::max<int64_t>(0, late);
            it->stamp.tv_sec = static_cast<time_t>(at / 1000000);
            it->stamp.tv_usec = static_cast<suseconds_t>(at % 1000000);
            it->filled = true;
            ++g_frames;
            UpdateReady();
            filled_cv_.notify_all();
        }
    }

    // Guards the buffers and the stream state, which the program's calls share with the capture
    // thread.
    std::mutex lock_;
    // stop_cv_ cuts short Run's wait for the next tick; filled_cv_ wakes callers blocked in DQBUF.
    std::condition_variable stop_cv_, filled_cv_;
    std::thread thread_;
    bool streaming_ = false, stop_ = false, gone_ = false, ready_ = false, nonblocking_ = false;
    int fd_ = -1;
    int memfd_ = -1;
    uint8_t* base_ = nullptr;
    size_t base_len_ = 0;
    uint32_t w_ = 640, h_ = 480, rate_ = 30;
    int brightness_ = 128;
    std::vector<Buf> bufs_;
};

}  // namespace

void AddCameraDevice(std::vector<std::pair<std::string, DeviceFactory>>& factories) {
    factories.emplace_back("/dev/video0", [](const std::string&) -> std::unique_ptr<Device> {
        std::lock_guard<std::mutex> g(ConfigLock());
        // Checked at each open, so a camera plugged or unplugged through SetCamera appears or
        // disappears for later opens.
        if (!Config().present)
            return nullptr;
        return std::make_unique<CameraDevice>();
    });
}

// Devices already open keep their size and rate. Run picks up present, stalled and quality at its
// next frame, while max_buffers counts from the next REQBUFS and max_rate from the next S_PARM.
void SetCamera(const CameraConfig& config) {
    std::lock_guard<std::mutex> g(ConfigLock());
    Config() = config;
}

// Returns a copy made under the lock, so the caller can change it and hand it back to SetCamera.
CameraConfig Camera() {
    std::lock_guard<std::mutex> g(ConfigLock());
    return Config();
}

uint64_t CameraFrames() {
    return g_frames;
}

}  // namespace board
