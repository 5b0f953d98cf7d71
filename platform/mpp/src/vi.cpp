// Capture devices and channels (channel n belongs to device n / 4). Each
// enabled channel captures the signal at its device's input (a test pattern
// or a picture a test paints) at the input's frame rate, crops and scales it
// to the channel's size, and hands every picture along its binds and into
// its queue (HI_MPI_VI_GetFrame).
#include <pthread.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "board_media.h"
#include "board_sim.h"
#include "state.h"

namespace mpp {
namespace detail {

namespace {

// Runs one thread for each enabled channel, which wakes at the input's frame rate and calls
// Produce to paint or scale a picture into a pool block; Deliver then stamps it, passes it to the
// binds and queues it for GetFrame. The platform lock guards all channel and device state and is
// released while pixels are made, so state is looked at again afterwards. A device must be
// configured and enabled, and a channel configured, before the channel can be enabled. Stopping
// only signals a thread and retires it, as it needs that same lock to leave its loop; the join
// comes after the lock is released.
void StopCapture(ViChn& c) {
    if (!c.capture)
        return;
    c.capture->stop = true;
    c.capture->cv.notify_all();
    Retire(std::move(c.capture->thread));
    c.capture.reset();
}

// Frees only the pictures still queued; those handed to a user are listed in held and stay theirs.
void DropFrames(ViChn& c) {
    for (const auto& f : c.frames)
        FreeFrame(f);
    c.frames.clear();
}

// The counter strip of the test pattern: 16 blocks, bit 0 first.
uint32_t StripBlock(uint32_t w) {
    // A block is a 32nd of the width, rounded down to even and at least 4: 1920 gives 60, 720
    // gives 22. The painter and ReadFrameCounter must both use this, or the counter cannot be read
    // back.
    return std::max<uint32_t>(4, (w / 32) & ~1u);
}

void PaintTestPattern(const Planes& p, uint64_t n) {
    static const uint32_t kBars[] = {0xC0C0C0, 0xC0C000, 0x00C0C0, 0x00C000, 0xC000C0, 0xC00000, 0x0000C0, 0x101010};
    const uint32_t b = StripBlock(p.width);
    const uint32_t top = std::min(p.height, 2 * b);
    FillRect(p, 0, 0, p.width, top, 16, 128, 128);
    for (uint32_t bit = 0; bit < 16; ++bit) {
        // A set bit is a bright block on the dark strip: picture 5 lights blocks 0 and 2. Only the
        // low 16 bits show, so the strip starts over after 65535.
        if ((n >> bit) & 1)
            FillRect(p, bit * b, 0, b, b, 235, 128, 128);
    }
    const uint32_t bar_w = std::max<uint32_t>(2, (p.width / 8) & ~1u);
    for (uint32_t i = 0; i < 8; ++i) {
        uint8_t Y, U, V;
        RgbToYuv(kBars[i], &Y, &U, &V);
        // The last bar takes what rounding left over: at width 1366 seven bars are 170 wide and
        // the eighth is 176.
        FillRect(p, i * bar_w, top, i == 7 ? p.width - i * bar_w : bar_w, p.height - top, Y, U, V);
    }
    const uint32_t sq = std::max<uint32_t>(2, (p.height / 6) & ~1u);
    // The square moves 4 pixels a picture and starts again at the left edge: at 1920x1080 it is
    // 180 wide and repeats after 435 pictures. The size test also keeps the modulo from dividing
    // by zero.
    if (p.width > sq && p.height > top + sq)
        FillRect(p, static_cast<uint32_t>((n * 4) % (p.width - sq)) & ~1u, (top + (p.height - top - sq) / 2) & ~1u, sq,
                 sq, 235, 128, 128);
}

// The board driver notes each capture buffer in one of seven slot registers:
// the buffer's address with the frame number in the low byte. The number is
// the frame slot of the frame tick that the node's tick thread keeps in
// kTickSlotReg, taken when the buffer is captured, less 3 (the node adds
// 63 mod 60 back): so a captured picture carries the slot of the output
// frame it was captured in, the one a frame-sync master gives, as a picture
// without a signal does.
constexpr uint32_t kSlotRegs[] = {0x130D4900, 0x130D4910, 0x130D5900, 0x130D5910,
                                  0x130D6900, 0x130D6910, 0x130D7900};
constexpr uint32_t kTickSlotReg = 0x130D0714;

void NoteSlot(uint32_t phys, uint64_t n) {
    const uint32_t slot = board::ReadRegister(kTickSlotReg) % 60;
    // Adding 57 before the modulo subtracts 3 without going below zero: slot 10 becomes 7 and slot
    // 1 becomes 58. The picture number picks the register, so the seven are used in turn.
    board::WriteRegister(kSlotRegs[n % 7], (phys & 0xFFFFFF00u) | (slot + 57) % 60);
}

// What a channel's pictures are made with, one picture at a time: the last
// user picture scaled for it (handed on while it does not change).
struct ViWork {
    std::mutex lock;
    StillCache user_pic;
};

ViWork& Work(int chn) {
    // Left allocated so that a thread still running at process exit does not meet a destroyed
    // mutex.
    static auto* w = new std::array<ViWork, VI_MAX_CHN_NUM>;  // never destroyed
    return (*w)[chn];
}

// One picture of an enabled channel (made by `owner`), the frame a block of
// the common pools: along its binds and into its queue (lock held by g,
// inside a job).
void Deliver(int chn, const std::shared_ptr<ViCapture>& owner, VIDEO_FRAME_INFO_S& f, uint64_t n,
             std::unique_lock<std::mutex>& g) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Monotonic time in microseconds: 2 s and 500000 ns give 2000500.
    f.stVFrame.u64pts = static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
    f.stVFrame.u32TimeRef = static_cast<uint32_t>(n * 2);
    NoteSlot(f.stVFrame.u32PhyAddr[0], n);
    DeliverToBinds(MPP_CHN_S{HI_ID_VI, chn / 4, chn}, f, g);
    ViChn& c = St().vi_chn[chn];
    // Asked only after the binds were served, since g is passed to that call and the channel may
    // have changed. A channel disabled and enabled again has another ViCapture, so a late picture
    // of the old run does not enter the new queue. From here the frame is either freed or owned by
    // the queue.
    if (c.depth == 0 || !c.enabled || c.capture != owner) {
        FreeFrame(f);
        return;
    }
    c.frames.push_back(f);
    // The oldest pictures go first, so a slow reader gets the most recent ones.
    while (c.frames.size() > c.depth) {
        FreeFrame(c.frames.front());
        c.frames.pop_front();
    }
    Wake(Q::kVi, chn);
}

// Captures one picture of a channel; false when nothing was captured.
bool Produce(int chn) {
    std::unique_lock<std::mutex> g(PlatformLock());
    if (!St().vi_chn[chn].enabled)
        return false;
    JobScope job(g);
    ViWork& work = Work(chn);
    // Held until the function returns, so the capture thread and a ViStep call cannot make
    // pictures of the same channel at once.
    std::unique_lock<std::mutex> w = TakeWork(work.lock, g);
    ViChn& c = St().vi_chn[chn];
    // Checked again because g was handed to the two steps above, and the channel may have been
    // disabled meanwhile.
    if (!c.enabled)
        return false;
    const std::shared_ptr<ViCapture> owner = c.capture;
    const int dev = chn / 4;
    // A copy, so that a change of input while the lock is released cannot mix two sizes in one
    // picture.
    const sim::ViInputInfo in = St().vi_input[dev];
    const uint32_t dw = c.attr.stDestSize.u32Width & ~1u, dh = c.attr.stDestSize.u32Height & ~1u;
    // A picture that nobody would take is counted (and its slot noted) but
    // not painted.
    const MPP_CHN_S self{HI_ID_VI, dev, chn};
    auto wanted = [&] { return St().vi_chn[chn].depth > 0 || Wanted(self); };
    const bool paint = wanted();
    VIDEO_FRAME_INFO_S out;
    Planes o;
    if (c.user_pic_on) {
        if (!NewFrame(-1, dw, dh, &out) || !ResolveFrame(out, &o))
            return false;
        // Copied for the unlocked part below, as SetUserPic may replace the channel's own at that
        // time.
        const VI_USERPIC_ATTR_S up = c.user_pic;
        Planes pic;
        const bool bgc = up.enUsrPicMode == VI_USERPIC_MODE_BGC;
        const bool has_pic = !bgc && ResolveFrame(up.unUsrPic.stUsrPicFrm, &pic);
        const uint64_t n = c.count++;
        Unlocked(g, [&] {
            if (!paint)
                return;
            if (bgc) {
                uint8_t Y, U, V;
                RgbToYuv(up.unUsrPic.u32BgColor, &Y, &U, &V);
                FillRect(o, 0, 0, dw, dh, Y, U, V);
            } else if (has_pic) {
                const VIDEO_FRAME_S& v = up.unUsrPic.stUsrPicFrm.stVFrame;
                // The key holds the source's addresses, stride and size and the target size, so a
                // change in any of them leads to a new scaling.
                const StageKey key{{v.u32PhyAddr[0], v.u32PhyAddr[1], v.u32Stride[0], pic.width, pic.height, dw, dh}};
                if (!work.user_pic.Reuse(key, pic, o)) {
                    ScaleFrame(pic, o);
                    work.user_pic.Keep(key, pic, o);
                }
            }
        });
        if (!paint && wanted()) {  // a taker came meanwhile: this unpainted picture is lost
            FreeFrame(out);
            return false;
        }
        Deliver(chn, owner, out, n, g);
        return true;
    }
    if (!in.signal || in.width < 2 || in.height < 2)
        return false;
    // Numbered before a block is asked for, so a picture lost for want of a block leaves a gap in
    // the count. Without a signal the count stands still.
    const uint64_t n = c.count++;
    const RECT_S r = c.attr.stCapRect;
    // When the whole input is captured at its own size, the pattern is painted straight into the
    // block that is delivered. A smaller target, a cropped rectangle or a painter needs a second
    // block: an input of 1920x1080 with a target of 1280x720 paints src and scales it into out.
    const bool direct = !St().vi_painter[dev] && r.s32X == 0 && r.s32Y == 0 && r.u32Width == in.width &&
                        r.u32Height == in.height && dw == (in.width & ~1u) && dh == (in.height & ~1u);
    VIDEO_FRAME_INFO_S src;
    Planes sp;
    if (!NewFrame(-1, direct ? dw : (in.width & ~1u), direct ? dh : (in.height & ~1u), &src) ||
        !ResolveFrame(src, &sp))
        return false;  // no free block: the picture is lost
    if (!direct && (!NewFrame(-1, dw, dh, &out) || !ResolveFrame(out, &o))) {
        FreeFrame(src);
        return false;
    }
    // A copy, so that ViSetPainter may replace the painter while this one runs without the lock.
    const sim::ViPainter painter = St().vi_painter[dev];
    const bool draw = paint || painter;  // a test's painter always paints
    Unlocked(g, [&] {  // the blocks are ours: paint and scale them without the lock
        if (!draw)
            return;
        if (painter)
            painter(src, n);
        else
            PaintTestPattern(sp, n);
        if (direct)
            return;
        // Crop the capture rectangle (clipped to the input) and scale it.
        Planes crop = sp;
        // The rectangle was accepted without regard to the input, so it is clipped here. Even
        // offsets keep luma and chroma together, and at least 2 pixels remain: in an input 1920
        // wide, an x of 101 becomes 100 and the width is at most 1820.
        const uint32_t x = std::min<uint32_t>(static_cast<uint32_t>(std::max(r.s32X, 0)) & ~1u, sp.width - 2);
        const uint32_t y = std::min<uint32_t>(static_cast<uint32_t>(std::max(r.s32Y, 0)) & ~1u, sp.height - 2);
        crop.width = std::max<uint32_t>(std::min(r.u32Width, sp.width - x) & ~1u, 2);
        crop.height = std::max<uint32_t>(std::min(r.u32Height, sp.height - y) & ~1u, 2);
        crop.y = sp.y + static_cast<size_t>(y) * sp.stride + x;
        // Chroma has half the rows but as many bytes in a row, so only y is halved: for x 50 and y
        // 100 the offset is 50 strides plus 50. An even x lands on the start of a U,V pair.
        crop.uv = sp.uv + static_cast<size_t>(y / 2) * sp.stride + x;
        ScaleFrame(crop, o);
    });
    // The choice not to paint was made before the lock was released, so the block holds no picture
    // that a new taker could be given.
    if (!draw && wanted()) {  // a taker came meanwhile: this unpainted picture is lost
        FreeFrame(src);
        if (!direct)
            FreeFrame(out);
        return false;
    }
    if (direct) {
        Deliver(chn, owner, src, n, g);
        return true;
    }
    FreeFrame(src);
    Deliver(chn, owner, out, n, g);
    return true;
}

// A timing report of the board's receiver newer than the last one taken
// becomes the device's input (size, rate, scan, signal): what the capture
// delivers then matches what the programs were told.
void FollowReportedTiming(int dev) {
    board::InputTiming t;
    if (!board::LatestInputTiming(&t))
        return;
    std::string& taken = St().vi_report_taken;
    const std::string now(reinterpret_cast<const char*>(&t), sizeof t);
    // The whole report is compared byte for byte. One already taken is ignored, so enabling
    // another channel does not undo an input that ViSetInput set since.
    if (now == taken)
        return;
    taken = now;
    sim::ViInputInfo& in = St().vi_input[dev];
    // A zero size or rate means no signal; the former size and rate are then kept.
    in.signal = t.width > 0 && t.height > 0 && t.freq > 0;
    if (!in.signal)
        return;
    in.interlaced = t.interlaced != 0;
    in.width = static_cast<uint32_t>(t.width);
    // An interlaced report gives the height of one field: 540 becomes a picture height of 1080.
    in.height = static_cast<uint32_t>(in.interlaced ? 2 * t.height : t.height);
    in.frame_rate = static_cast<uint32_t>(t.freq);
}

// The thread holds its own reference to cap, which therefore outlives the channel's. The stop flag
// is read and set under the platform lock.
void CaptureLoop(int chn, std::shared_ptr<ViCapture> cap) {
    std::unique_lock<std::mutex> g(PlatformLock());
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        const ViChn& c = St().vi_chn[chn];
        const uint32_t fps = c.user_pic_on ? 30 : std::max<uint32_t>(1, St().vi_input[chn / 4].frame_rate);
        // The deadline advances from the last deadline and not from now, so the time a picture
        // takes does not slow the rate: 60 a second gives steps of 16666 microseconds. Rate and
        // user picture are read anew each turn, so a change applies from the next picture.
        next += std::chrono::microseconds(1000000 / fps);
        const auto now = std::chrono::steady_clock::now();
        if (next < now - std::chrono::milliseconds(100))
            next = now;  // fell far behind: no burst of late pictures
        if (cap->cv.wait_until(g, next, [&] { return cap->stop; }))
            break;
        // In manual mode the thread keeps its rhythm but makes nothing, which leaves the pictures
        // to ViStep.
        if (St().vi_manual)
            continue;
        // Produce takes the platform lock itself, so calling it with the lock held would block
        // this thread on itself.
        g.unlock();
        Produce(chn);
        g.lock();
        if (cap->stop)
            break;
    }
}

}  // namespace

// Takes no lock itself, so the caller must hold the platform lock. The threads are told to stop
// but not waited for.
void StopViThreads() {
    for (ViChn& c : St().vi_chn)
        StopCapture(c);
}

// Also frees blocks a user has not released, so frames taken before are void afterwards. This must
// come before the channels are cleared, which would lose the addresses. Inputs, painters and
// manual mode are left as they are.
void ResetVi() {
    for (ViChn& c : St().vi_chn) {
        StopCapture(c);
        DropFrames(c);
        for (uint32_t phys : c.held)
            FreeBlockAt(phys);
    }
    St().vi_dev = {};
    St().vi_chn = {};
}

namespace {

HI_S32 DevCheck(VI_DEV dev) {
    return CheckId(HI_ID_VI, dev, VI_MAX_DEV_NUM, MPP_ERR_INVALID_DEVID);
}

HI_S32 ChnCheck(VI_CHN chn) {
    return CheckId(HI_ID_VI, chn, VI_MAX_CHN_NUM, MPP_ERR_INVALID_CHNID);
}

}  // namespace
}  // namespace detail
}  // namespace mpp

using namespace mpp::detail;

extern "C" {

HI_S32 HI_MPI_VI_SetDevAttr(VI_DEV dev, const VI_DEV_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VI_SetDevAttr", dev);
    MPP_CHECK(DevCheck(dev));
    if (!attr)
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_NULL_PTR));
    ViDev& d = St().vi_dev[dev];
    // Attributes can change only while the device is disabled.
    if (d.enabled)
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_NOT_PERM));
    if (attr->enIntfMode < VI_MODE_BT656 || attr->enIntfMode > VI_MODE_BT1120_INTERLEAVED ||
        attr->enClkEdge < VI_CLK_EDGE_SINGLE_UP || attr->enClkEdge > VI_CLK_EDGE_DOUBLE)
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_ILLEGAL_PARAM));
    d.attr = *attr;
    d.attr_set = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_GetDevAttr(VI_DEV dev, VI_DEV_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VI_GetDevAttr", dev);
    MPP_CHECK(DevCheck(dev));
    MPP_DONE(CopyOut(HI_ID_VI, St().vi_dev[dev].attr, attr, St().vi_dev[dev].attr_set));
}

HI_S32 HI_MPI_VI_EnableDev(VI_DEV dev) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VI_EnableDev", dev);
    MPP_CHECK(DevCheck(dev));
    ViDev& d = St().vi_dev[dev];
    if (!d.attr_set)
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_NOT_CONFIG));
    d.enabled = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_DisableDev(VI_DEV dev) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VI_DisableDev", dev);
    MPP_CHECK(DevCheck(dev));
    // The device's four channels must all be disabled first; device 1 looks at channels 4 to 7.
    for (int c = dev * 4; c < dev * 4 + 4; ++c) {
        if (St().vi_chn[c].enabled)
            MPP_DONE(Err(HI_ID_VI, MPP_ERR_NOT_PERM));
    }
    St().vi_dev[dev].enabled = false;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_SetChnAttr(VI_CHN chn, const VI_CHN_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VI_SetChnAttr", chn, attr ? attr->stDestSize.u32Width : 0, attr ? attr->stDestSize.u32Height : 0);
    MPP_CHECK(ChnCheck(chn));
    if (!attr)
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_NULL_PTR));
    const RECT_S& r = attr->stCapRect;
    // The target may not be larger than the capture rectangle. Odd sizes pass here, and Produce
    // rounds them down to even.
    const bool ok = r.s32X >= 0 && r.s32Y >= 0 && r.u32Width > 0 && r.u32Height > 0 && r.u32Width <= 4096 &&
                    r.u32Height <= 4096 && attr->stDestSize.u32Width > 0 && attr->stDestSize.u32Height > 0 &&
                    attr->stDestSize.u32Width <= r.u32Width && attr->stDestSize.u32Height <= r.u32Height &&
                    (attr->enPixFormat == PIXEL_FORMAT_YUV_SEMIPLANAR_420 ||
                     attr->enPixFormat == PIXEL_FORMAT_YUV_SEMIPLANAR_422) &&
                    attr->enCapSel >= VI_CAPSEL_TOP && attr->enCapSel <= VI_CAPSEL_BOTH;
    if (!ok)
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_ILLEGAL_PARAM));
    // Allowed on an enabled channel too: Produce reads the attributes for each picture, so the
    // next one follows them.
    St().vi_chn[chn].attr = *attr;
    St().vi_chn[chn].attr_set = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_GetChnAttr(VI_CHN chn, VI_CHN_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VI_GetChnAttr", chn);
    MPP_CHECK(ChnCheck(chn));
    MPP_DONE(CopyOut(HI_ID_VI, St().vi_chn[chn].attr, attr, St().vi_chn[chn].attr_set));
}

HI_S32 HI_MPI_VI_EnableChn(VI_CHN chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VI_EnableChn", chn);
    MPP_CHECK(ChnCheck(chn));
    ViChn& c = St().vi_chn[chn];
    if (!c.attr_set)
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_NOT_CONFIG));
    if (!St().vi_dev[chn / 4].enabled)
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_NOT_ENABLE));
    // Enabling an enabled channel succeeds and starts no second thread.
    if (!c.enabled) {
        FollowReportedTiming(chn / 4);
        c.enabled = true;
        c.capture = std::make_shared<ViCapture>();
        // The new thread first waits for the platform lock, which this call holds, so it sees the
        // channel fully set up.
        c.capture->thread = std::thread(CaptureLoop, chn, c.capture);
        pthread_setname_np(c.capture->thread.native_handle(), ("mpp-vi" + std::to_string(chn)).c_str());
    }
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_DisableChn(VI_CHN chn) {
    // The inner function ends the lock's scope before JoinRetired. Joining with the lock held
    // would hang, as the capture thread needs it to see the stop flag.
    const HI_S32 r = [&]() -> HI_S32 {
        std::lock_guard<std::mutex> g(PlatformLock());
        MPP_CALL("HI_MPI_VI_DisableChn", chn);
        MPP_CHECK(ChnCheck(chn));
        ViChn& c = St().vi_chn[chn];
        StopCapture(c);
        DropFrames(c);
        c.enabled = false;
        c.user_pic_on = false;
        // Wakes callers waiting in GetFrame, who then find the channel disabled.
        Wake(Q::kVi, chn);
        MPP_DONE(HI_SUCCESS);
    }();
    JoinRetired();
    return r;
}

HI_S32 HI_MPI_VI_SetFrameDepth(VI_CHN chn, HI_U32 depth) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VI_SetFrameDepth", chn, depth);
    MPP_CHECK(ChnCheck(chn));
    if (depth > 8)
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_ILLEGAL_PARAM));
    ViChn& c = St().vi_chn[chn];
    c.depth = depth;
    // A smaller depth applies at once: with 5 pictures queued and a new depth of 2, the 3 oldest
    // are freed.
    while (c.frames.size() > depth) {
        FreeFrame(c.frames.front());
        c.frames.pop_front();
    }
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_GetFrameDepth(VI_CHN chn, HI_U32* depth) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VI_GetFrameDepth", chn);
    MPP_CHECK(ChnCheck(chn));
    MPP_DONE(CopyOut(HI_ID_VI, St().vi_chn[chn].depth, depth));
}

HI_S32 HI_MPI_VI_GetFrame(VI_CHN chn, VIDEO_FRAME_INFO_S* frame, HI_S32 ms) {
    std::unique_lock<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VI_GetFrame", chn, ms);
    MPP_CHECK(ChnCheck(chn));
    if (!frame)
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_NULL_PTR));
    // The function runs under the lock and looks the channel up each time, so a waiting caller
    // also notices a disabled channel or a depth of 0.
    MPP_DONE(WaitQueue(g, QueueCv(Q::kVi, chn), ms, Err(HI_ID_VI, MPP_ERR_BUF_EMPTY), [&]() -> HI_S32 {
        ViChn& c = St().vi_chn[chn];
        if (!c.enabled)
            return Err(HI_ID_VI, MPP_ERR_NOT_ENABLE);
        if (c.depth == 0)
            return Err(HI_ID_VI, MPP_ERR_NOT_PERM);  // no depth: nothing is kept for a user
        if (c.frames.empty())
            return kRetry;
        *frame = c.frames.front();
        c.frames.pop_front();
        // The block now belongs to the user, and its address is kept so that ReleaseFrame or
        // ResetVi can free it.
        c.held.push_back(frame->stVFrame.u32PhyAddr[0]);
        return HI_SUCCESS;
    }));
}

HI_S32 HI_MPI_VI_ReleaseFrame(VI_CHN chn, const VIDEO_FRAME_INFO_S* frame) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VI_ReleaseFrame", chn);
    MPP_CHECK(ChnCheck(chn));
    if (!frame)
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_NULL_PTR));
    ViChn& c = St().vi_chn[chn];
    // Matched by the first plane's address alone. A frame released twice is refused, as its entry
    // is gone; one taken before the channel was disabled can still be released.
    auto it = std::find(c.held.begin(), c.held.end(), frame->stVFrame.u32PhyAddr[0]);
    if (it == c.held.end())
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_ILLEGAL_PARAM));
    FreeBlockAt(*it);
    c.held.erase(it);
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_SetUserPic(VI_CHN chn, const VI_USERPIC_ATTR_S* pic) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VI_SetUserPic", chn);
    MPP_CHECK(ChnCheck(chn));
    if (!pic)
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_NULL_PTR));
    if (pic->enUsrPicMode != VI_USERPIC_MODE_PIC && pic->enUsrPicMode != VI_USERPIC_MODE_BGC)
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_ILLEGAL_PARAM));
    // Only stored: the frame is resolved for each picture made, and a new one may be set while the
    // user picture is on.
    St().vi_chn[chn].user_pic = *pic;
    St().vi_chn[chn].user_pic_set = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_EnableUserPic(VI_CHN chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VI_EnableUserPic", chn);
    MPP_CHECK(ChnCheck(chn));
    ViChn& c = St().vi_chn[chn];
    if (!c.user_pic_set)
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_NOT_CONFIG));
    if (!c.enabled)
        MPP_DONE(Err(HI_ID_VI, MPP_ERR_NOT_ENABLE));
    // From the next picture on the channel runs at 30 a second and needs no signal.
    c.user_pic_on = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VI_DisableUserPic(VI_CHN chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VI_DisableUserPic", chn);
    MPP_CHECK(ChnCheck(chn));
    St().vi_chn[chn].user_pic_on = false;
    MPP_DONE(HI_SUCCESS);
}

}  // extern "C"

namespace mpp {
namespace sim {

void ViSetInput(int dev, const ViInputInfo& input) {
    std::lock_guard<std::mutex> g(PlatformLock());
    if (dev >= 0 && dev < VI_MAX_DEV_NUM)
        St().vi_input[dev] = input;
}

ViInputInfo ViGetInput(int dev) {
    std::lock_guard<std::mutex> g(PlatformLock());
    return dev >= 0 && dev < VI_MAX_DEV_NUM ? St().vi_input[dev] : ViInputInfo{};
}

void ViSetPainter(int dev, ViPainter painter) {
    std::lock_guard<std::mutex> g(PlatformLock());
    if (dev >= 0 && dev < VI_MAX_DEV_NUM)
        St().vi_painter[dev] = std::move(painter);
}

void ViSetManual(bool manual) {
    std::lock_guard<std::mutex> g(PlatformLock());
    St().vi_manual = manual;
}

// Makes up to n pictures on the calling thread and returns how many succeeded; a disabled channel
// gives 0. The caller must not hold the platform lock, which Produce takes.
int ViStep(int chn, int n) {
    if (chn < 0 || chn >= VI_MAX_CHN_NUM)
        return 0;
    int made = 0;
    for (int i = 0; i < n; ++i)
        made += Produce(chn) ? 1 : 0;
    return made;
}

uint64_t ViFrameCount(int chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    // Counts numbered pictures, including those that were lost or not painted.
    return chn >= 0 && chn < VI_MAX_CHN_NUM ? St().vi_chn[chn].count : 0;
}

uint32_t ReadFrameCounter(const VIDEO_FRAME_INFO_S& frame) {
    const uint32_t b = StripBlock(frame.stVFrame.u32Width);
    uint32_t v = 0;
    for (uint32_t bit = 0; bit < 16; ++bit) {
        // Samples the middle of each block, away from edges blurred by scaling: at width 1920, bit
        // 2 is read at (150, 30). The limit of 128 lies between the painted levels 16 and 235.
        if (PixelAt(frame, bit * b + b / 2, b / 2).y > 128)
            v |= 1u << bit;
    }
    return v;
}

}  // namespace sim
}  // namespace mpp
