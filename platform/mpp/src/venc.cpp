// Encoder channels: attributes and rate control, JPEG parameters, frame
// rate, and the queue of encoded frames behind a readiness descriptor.
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "state.h"

namespace mpp {
namespace detail {

namespace {

// Brings the descriptor in line with the queue: empties it, then writes one if a frame waits. To
// be called after each change to frames or held.
void SignalFd(VencChn& c) {
    if (c.fd < 0)
        return;
    // The descriptor does not block, so the read loop ends as soon as the counter is zero.
    uint64_t v;
    // The descriptor is readable exactly while a frame waits.
    while (read(c.fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    }
    // The frame handed out stays at the front and does not count as waiting. One frame that is
    // held leaves the descriptor silent; one held and one more make it readable.
    if (!c.frames.empty() && !(c.held && c.frames.size() == 1)) {
        v = 1;
        ssize_t r = write(c.fd, &v, sizeof v);
        (void)r;
    }
}

}  // namespace

namespace {

// Ends the channel's encoder thread without waiting for it. The thread needs the platform lock to
// leave its loop, so joining it here under that lock would deadlock; Retire takes it and
// JoinRetired waits later.
void StopWork(VencChn& c) {
    if (!c.work)
        return;
    c.work->stop = true;
    c.work->cv.notify_all();
    // Senders waiting for room in VencAdmit must wake too, or they would wait on a queue that no
    // thread empties any more.
    c.work->space.notify_all();
    if (c.work->thread.joinable())
        Retire(std::move(c.work->thread));
    // Drops only the channel's share; the thread and any waiting sender have their own, so the
    // VencWork lives until the last of them is done.
    c.work.reset();
}

}  // namespace

void StopVencThreads() {
    for (VencChn& c : St().venc)
        StopWork(c);
}

// Unlike HI_MPI_VENC_DestroyChn, this closes the descriptors too. StopWork comes first, because it
// needs the work that the overwrite then clears.
void ResetVenc() {
    for (VencChn& c : St().venc) {
        StopWork(c);
        if (c.fd >= 0)
            close(c.fd);
        c = VencChn{};
    }
}

namespace {

// Same order as for the decoder: number, system, channel. The pointer is good only while the
// platform lock is held.
VencChn* Chn(VENC_CHN chn, HI_S32* err) {
    if (chn < 0 || chn >= VENC_MAX_CHN_NUM) {
        *err = Err(HI_ID_VENC, MPP_ERR_INVALID_CHNID);
        return nullptr;
    }
    if (!St().sys.inited) {
        *err = Err(HI_ID_VENC, MPP_ERR_SYS_NOTREADY);
        return nullptr;
    }
    if (!St().venc[chn].created) {
        *err = Err(HI_ID_VENC, MPP_ERR_UNEXIST);
        return nullptr;
    }
    return &St().venc[chn];
}

// The maximum lies within 64 to 4096, and the size within 64 and that maximum. A 1920x1080 maximum
// admits 1280x720 but not 1920x1088.
bool ValidSizes(uint32_t maxw, uint32_t maxh, uint32_t w, uint32_t h, uint32_t buf) {
    return maxw >= 64 && maxh >= 64 && maxw <= 4096 && maxh <= 4096 && w >= 64 && h >= 64 && w <= maxw &&
           h <= maxh && buf > 0;
}

bool ValidRc(const VENC_RC_ATTR_S& rc, bool h265) {
    const int base = h265 ? 9 : 0;  // H.265 modes are the H.264 ones + 9
    // Folds both codecs onto one set of cases. For H.265, mode 10 becomes 1; an H.264 mode given
    // for H.265, such as 1, becomes -8 and is refused.
    const int m = rc.enRcMode - base;
    // Frames can be left out but not made up, so the destination rate may not exceed the source:
    // 25 to 12 passes, 25 to 30 does not.
    auto rates = [](uint32_t gop, uint32_t src, uint32_t dst) { return gop > 0 && src > 0 && dst > 0 && dst <= src; };
    switch (m) {
    case 1:
        return rates(rc.stAttrCbr.u32Gop, rc.stAttrCbr.u32SrcFrmRate, rc.stAttrCbr.fr32DstFrmRate) &&
               rc.stAttrCbr.u32BitRate > 0 && rc.stAttrCbr.u32FluctuateLevel <= 5;
    case 2:
        return rates(rc.stAttrVbr.u32Gop, rc.stAttrVbr.u32SrcFrmRate, rc.stAttrVbr.fr32DstFrmRate) &&
               rc.stAttrVbr.u32MaxBitRate > 0 && rc.stAttrVbr.u32MaxQp <= 51 &&
               rc.stAttrVbr.u32MinQp <= rc.stAttrVbr.u32MaxQp && rc.stAttrVbr.u32MinIQp <= 51;
    case 3:
        return rates(rc.stAttrAvbr.u32Gop, rc.stAttrAvbr.u32SrcFrmRate, rc.stAttrAvbr.fr32DstFrmRate) &&
               rc.stAttrAvbr.u32MaxBitRate > 0;
    case 5:
        return rates(rc.stAttrFixQp.u32Gop, rc.stAttrFixQp.u32SrcFrmRate, rc.stAttrFixQp.fr32DstFrmRate) &&
               rc.stAttrFixQp.u32IQp <= 51 && rc.stAttrFixQp.u32PQp <= 51 && rc.stAttrFixQp.u32BQp <= 51;
    default:
        return false;
    }
}

bool ValidAttr(const VENC_CHN_ATTR_S& a) {
    const VENC_ATTR_S& v = a.stVeAttr;
    switch (v.enType) {
    case PT_H264:
    case PT_H265:
        return ValidSizes(v.stAttrH264e.u32MaxPicWidth, v.stAttrH264e.u32MaxPicHeight, v.stAttrH264e.u32PicWidth,
                          v.stAttrH264e.u32PicHeight, v.stAttrH264e.u32BufSize) &&
               ValidRc(a.stRcAttr, v.enType == PT_H265);
    // Single JPEG pictures need no rate control, so stRcAttr is not looked at.
    case PT_JPEG:
        return ValidSizes(v.stAttrJpeg.u32MaxPicWidth, v.stAttrJpeg.u32MaxPicHeight, v.stAttrJpeg.u32PicWidth,
                          v.stAttrJpeg.u32PicHeight, v.stAttrJpeg.u32BufSize);
    case PT_MJPEG: {
        const VENC_RC_ATTR_S& rc = a.stRcAttr;
        // Mode 0 is accepted without any rate fields. Unlike the video codecs, MJPEG may have a
        // destination rate of 0; VencAdmit then drops nothing and ParamsOf takes the source rate.
        const bool rc_ok = rc.enRcMode == 0 ||
                           (rc.enRcMode == VENC_RC_MODE_MJPEGCBR && rc.stAttrMjpegeCbr.u32SrcFrmRate > 0 &&
                            rc.stAttrMjpegeCbr.fr32DstFrmRate <= rc.stAttrMjpegeCbr.u32SrcFrmRate) ||
                           (rc.enRcMode == VENC_RC_MODE_MJPEGVBR && rc.stAttrMjpegeVbr.u32SrcFrmRate > 0 &&
                            rc.stAttrMjpegeVbr.fr32DstFrmRate <= rc.stAttrMjpegeVbr.u32SrcFrmRate &&
                            rc.stAttrMjpegeVbr.u32MinQfactor <= rc.stAttrMjpegeVbr.u32MaxQfactor &&
                            rc.stAttrMjpegeVbr.u32MaxQfactor <= 99) ||
                           (rc.enRcMode == VENC_RC_MODE_MJPEGFIXQP && rc.stAttrMjpegeFixQp.u32SrcFrmRate > 0 &&
                            rc.stAttrMjpegeFixQp.fr32DstFrmRate <= rc.stAttrMjpegeFixQp.u32SrcFrmRate &&
                            rc.stAttrMjpegeFixQp.u32Qfactor >= 1 && rc.stAttrMjpegeFixQp.u32Qfactor <= 99);
        return rc_ok && ValidSizes(v.stAttrMjpeg.u32MaxPicWidth, v.stAttrMjpeg.u32MaxPicHeight,
                                   v.stAttrMjpeg.u32PicWidth, v.stAttrMjpeg.u32PicHeight, v.stAttrMjpeg.u32BufSize);
    }
    default:
        return false;
    }
}

// The codec set-up a channel's attributes ask for, and its frame rates
// (source and destination; 0 when no frame-rate control applies).
EncoderParams ParamsOf(const VencChn& c, uint32_t* src, uint32_t* dst) {
    EncoderParams p;
    const VENC_ATTR_S& v = c.attr.stVeAttr;
    const VENC_RC_ATTR_S& rc = c.attr.stRcAttr;
    *src = *dst = 0;
    auto rates = [&](uint32_t s, uint32_t d) {
        *src = s;
        *dst = d;
    };
    if (v.enType == PT_JPEG || v.enType == PT_MJPEG) {
        p.codec = EncoderParams::kJpeg;
        // MJPEG sizes are read through stAttrJpeg as well, although ValidAttr checks stAttrMjpeg,
        // so the two members must keep the same layout. The same goes for H.265 and stAttrH264e
        // below.
        p.width = v.stAttrJpeg.u32PicWidth;
        p.height = v.stAttrJpeg.u32PicHeight;
        // The starting value. The CBR mode and mode 0 keep it, while the VBR and fixed modes put
        // their own in its place.
        p.quality = c.jpeg.u32Qfactor;
        switch (rc.enRcMode) {
        case VENC_RC_MODE_MJPEGCBR:
            rates(rc.stAttrMjpegeCbr.u32SrcFrmRate, rc.stAttrMjpegeCbr.fr32DstFrmRate);
            break;
        case VENC_RC_MODE_MJPEGVBR:
            rates(rc.stAttrMjpegeVbr.u32SrcFrmRate, rc.stAttrMjpegeVbr.fr32DstFrmRate);
            // The middle of the range, rounded down: 50 and 91 give 70.
            p.quality = (rc.stAttrMjpegeVbr.u32MinQfactor + rc.stAttrMjpegeVbr.u32MaxQfactor) / 2;
            break;
        case VENC_RC_MODE_MJPEGFIXQP:
            rates(rc.stAttrMjpegeFixQp.u32SrcFrmRate, rc.stAttrMjpegeFixQp.fr32DstFrmRate);
            p.quality = rc.stAttrMjpegeFixQp.u32Qfactor;
            break;
        default:
            break;
        }
    } else {
        p.codec = v.enType == PT_H265 ? EncoderParams::kH265 : EncoderParams::kH264;
        p.width = v.stAttrH264e.u32PicWidth;
        p.height = v.stAttrH264e.u32PicHeight;
        p.profile = v.stAttrH264e.u32Profile;
        const int m = rc.enRcMode - (v.enType == PT_H265 ? 9 : 0);
        switch (m) {
        case 1:
            p.rc = RcMode::kCbr;
            p.gop = rc.stAttrCbr.u32Gop;
            p.kbps = rc.stAttrCbr.u32BitRate;
            rates(rc.stAttrCbr.u32SrcFrmRate, rc.stAttrCbr.fr32DstFrmRate);
            break;
        case 2:
            p.rc = RcMode::kVbr;
            p.gop = rc.stAttrVbr.u32Gop;
            // For VBR and AVBR the maximum bit rate takes the place of a target.
            p.kbps = rc.stAttrVbr.u32MaxBitRate;
            p.min_qp = rc.stAttrVbr.u32MinQp;
            p.max_qp = rc.stAttrVbr.u32MaxQp;
            rates(rc.stAttrVbr.u32SrcFrmRate, rc.stAttrVbr.fr32DstFrmRate);
            break;
        case 3:
            p.rc = RcMode::kAvbr;
            p.gop = rc.stAttrAvbr.u32Gop;
            p.kbps = rc.stAttrAvbr.u32MaxBitRate;
            rates(rc.stAttrAvbr.u32SrcFrmRate, rc.stAttrAvbr.fr32DstFrmRate);
            break;
        // Only mode 5 gets here, since ValidRc has refused the others before the attributes were
        // stored.
        default:
            p.rc = RcMode::kFixQp;
            p.gop = rc.stAttrFixQp.u32Gop;
            p.i_qp = rc.stAttrFixQp.u32IQp;
            p.p_qp = rc.stAttrFixQp.u32PQp;
            rates(rc.stAttrFixQp.u32SrcFrmRate, rc.stAttrFixQp.fr32DstFrmRate);
            break;
        }
    }
    // Both rates at -1 turn off frame-rate control, including the rates from the attributes.
    // rate_set makes sure that this was asked for by a call.
    if (c.rate.s32SrcFrmRate > 0 && c.rate.s32DstFrmRate > 0)  // HI_MPI_VENC_SetFrameRate wins
        rates(static_cast<uint32_t>(c.rate.s32SrcFrmRate), static_cast<uint32_t>(c.rate.s32DstFrmRate));
    else if (c.rate.s32SrcFrmRate == -1 && c.rate.s32DstFrmRate == -1 && c.rate_set)
        rates(0, 0);
    // Destination rate, else source rate, else 30. With control turned off by -1 this gives 30,
    // even if the attributes say 25.
    p.fps = *dst ? *dst : (*src ? *src : 30);
    return p;
}

// Adds one encoded frame, drops what exceeds the depth, then updates the descriptor and wakes
// getters. Needs the platform lock.
void Queue(VencChn& c, std::vector<std::vector<uint8_t>> packs, uint64_t pts) {
    // No packs means that nothing was encoded, for instance because no encoder could be made; an
    // empty frame must not reach the reader.
    if (packs.empty())
        return;
    c.frames.push_back(EncodedFrame{std::move(packs), pts});
    // A held frame at the front is still being read through the caller's pointers. It is allowed
    // on top of the depth and skipped, so the second entry goes instead.
    while (c.frames.size() > kVencOutDepth + (c.held ? 1u : 0u))
        c.frames.erase(c.frames.begin() + (c.held ? 1 : 0));  // the oldest waiting frame goes
    SignalFd(c);
    // The number comes from the position in the table, so c must be an element of St().venc and
    // not a copy.
    Wake(Q::kVenc, static_cast<int>(&c - &St().venc[0]));
}

// The encoder thread of channel `chn`: takes the queued pictures, encodes
// them outside the platform lock and queues the encoded frames.
void EncodeLoop(int chn, std::shared_ptr<VencWork> w) {
    // Normal priority, whatever thread created the channel: the board's
    // encoder is hardware. Inheriting a real-time creator's priority, a
    // software encoder slower than the frame rate (H.265 on a slow machine,
    // the armhf build under qemu) would take the CPU from the program's
    // real-time threads and never sleep within the sandbox's real-time limit.
    sched_param normal{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    std::unique_ptr<VideoEncoder> enc;
    EncoderParams cur;
    std::unique_lock<std::mutex> g(PlatformLock());
    for (;;) {
        w->cv.wait(g, [&] { return w->stop || !w->in.empty(); });
        // Tested before the queue, so pictures still waiting when the channel is stopped are not
        // encoded.
        if (w->stop)
            break;
        std::shared_ptr<const Picture> pic = std::move(w->in.front());
        w->in.pop_front();
        // The room is free as soon as the picture is taken, so a waiting sender need not wait for
        // its encoding.
        w->space.notify_all();
        // Taken and cleared together with the picture. A request that arrives during the encoding
        // stays for the next one.
        bool idr = w->idr;
        w->idr = false;
        uint32_t src, dst;
        // Read anew for each picture, so changed attributes, quality or frame rate apply from the
        // next picture on without restarting the thread.
        const EncoderParams p = ParamsOf(St().venc[chn], &src, &dst);
        g.unlock();
        // Any difference in the settings makes a new encoder. It shares no history with the old
        // one, so its first picture has to be a key frame.
        if (!enc || p != cur) {
            enc.reset();  // its worker threads end before the next one's are named
            enc = MakeVideoEncoder(p);
            cur = p;
            idr = true;
        }
        std::vector<std::vector<uint8_t>> packs;
        if (enc) {
            PixelTimer t(PixelKind::kEncode);
            packs = enc->Encode(*pic, idr);
        }
        g.lock();
        // While the lock was open the channel may have been destroyed and created again. Comparing
        // the work object keeps this frame out of the new channel's queue.
        if (!w->stop && St().venc[chn].work == w)
            Queue(St().venc[chn], std::move(packs), pic->pts);
    }
    // The encoder is torn down outside the lock, so other calls need not wait for it.
    g.unlock();
    enc.reset();
}

}  // namespace

// First half of sending: applies the frame rate and waits for room before the caller copies any
// pixels. Success with *take false means that the picture was left out on purpose.
HI_S32 VencAdmit(int chn, int wait_ms, std::unique_lock<std::mutex>& g, bool* take) {
    *take = false;
    if (chn < 0 || chn >= VENC_MAX_CHN_NUM)
        return Err(HI_ID_VENC, MPP_ERR_INVALID_CHNID);
    VencChn* c = &St().venc[chn];
    if (!c->created)
        return Err(HI_ID_VENC, MPP_ERR_UNEXIST);
    if (!c->receiving)
        return Err(HI_ID_VENC, MPP_ERR_NOT_PERM);
    uint32_t src, dst;
    ParamsOf(*c, &src, &dst);
    const uint64_t n = c->frames_in++;
    // Spreads the kept pictures evenly. For 25 to 10, n * 10 % 25 runs 0, 10, 20, 5, 15, and only
    // values below 10 are kept: pictures 0 and 3 of every five.
    if (src > 0 && dst > 0 && dst < src && (n * dst) % src >= dst) {
        ++c->dropped;  // frame-rate control: this picture is not encoded
        return HI_SUCCESS;
    }
    // An own share, because the channel can be destroyed during the wait, which clears c->work.
    std::shared_ptr<VencWork> w = c->work;
    // With wait_ms 0 a full queue is let through here; VencPush then makes room by dropping the
    // oldest picture.
    if (w->in.size() >= kVencInDepth && wait_ms != 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms < 0 ? 0 : wait_ms);
        auto room = [&] { return w->stop || w->in.size() < kVencInDepth; };
        if (wait_ms < 0)
            w->space.wait(g, room);
        else
            w->space.wait_until(g, until, room);
        // StopWork woke the sender, so the channel it was waiting for is gone.
        if (w->stop)
            return Err(HI_ID_VENC, MPP_ERR_UNEXIST);
        if (w->in.size() >= kVencInDepth)
            return Err(HI_ID_VENC, MPP_ERR_BUF_FULL);
    }
    *take = true;
    return HI_SUCCESS;
}

// Second half of sending. The lock was open while the picture was copied, so the checks of
// VencAdmit are made again. The caller holds the platform lock.
HI_S32 VencPush(int chn, std::shared_ptr<const Picture> pic, int wait_ms) {
    if (chn < 0 || chn >= VENC_MAX_CHN_NUM)
        return Err(HI_ID_VENC, MPP_ERR_INVALID_CHNID);
    VencChn& c = St().venc[chn];
    if (!c.created || !c.work)
        return Err(HI_ID_VENC, MPP_ERR_UNEXIST);
    if (!c.receiving)
        return Err(HI_ID_VENC, MPP_ERR_NOT_PERM);
    const std::shared_ptr<VencWork>& w = c.work;
    if (w->in.size() >= kVencInDepth) {
        // A sender that was willing to wait gets an error and pushes nobody out; only one with
        // wait_ms 0 replaces the oldest picture.
        if (wait_ms != 0)
            return Err(HI_ID_VENC, MPP_ERR_BUF_FULL);  // another sender took the room meanwhile
        w->in.pop_front();  // a stalled encoder loses its oldest picture
        ++c.dropped;
    }
    w->in.push_back(std::move(pic));
    w->cv.notify_all();
    return HI_SUCCESS;
}

}  // namespace detail
}  // namespace mpp

using namespace mpp::detail;

// Declares err_ and the variable in the caller's scope, so it fits once per scope. Inside the loop
// of HI_MPI_VENC_GetStream it repeats the lookup on each pass.
#define VENC_CHN_OR_FAIL(var, chn)   \
    HI_S32 err_ = 0;                 \
    VencChn* var = Chn(chn, &err_);  \
    if (!var)                        \
    MPP_DONE(err_)

extern "C" {

HI_S32 HI_MPI_VENC_CreateChn(VENC_CHN chn, const VENC_CHN_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VENC_CreateChn", chn, attr ? static_cast<int64_t>(attr->stVeAttr.enType) : -1,
             attr ? static_cast<int64_t>(attr->stRcAttr.enRcMode) : -1);
    if (chn < 0 || chn >= VENC_MAX_CHN_NUM)
        MPP_DONE(Err(HI_ID_VENC, MPP_ERR_INVALID_CHNID));
    if (!attr)
        MPP_DONE(Err(HI_ID_VENC, MPP_ERR_NULL_PTR));
    if (!St().sys.inited)
        MPP_DONE(Err(HI_ID_VENC, MPP_ERR_SYS_NOTREADY));
    VencChn& c = St().venc[chn];
    if (c.created)
        MPP_DONE(Err(HI_ID_VENC, MPP_ERR_EXIST));
    if (!ValidAttr(*attr))
        MPP_DONE(Err(HI_ID_VENC, MPP_ERR_ILLEGAL_PARAM));
    const int fd = c.fd;  // the channel number's descriptor stays
    c = VencChn{};
    c.created = true;
    c.attr = *attr;
    // The quality used until HI_MPI_VENC_SetJpegParam is called; modes with their own quality
    // factor ignore it.
    c.jpeg.u32Qfactor = 90;
    c.jpeg.u32MCUPerECS = 0;
    // HI_MPI_VENC_GetFd may have made the descriptor already. If none can be made, the channel
    // still works, since SignalFd skips a negative one.
    c.fd = fd >= 0 ? fd : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    c.work = std::make_shared<VencWork>();
    // The new thread first waits for the platform lock, held here, so it does not look at the
    // channel before it is complete.
    c.work->thread = std::thread(EncodeLoop, chn, c.work);
    // Linux allows 15 characters in a thread name; the prefix takes 8 of them.
    pthread_setname_np(c.work->thread.native_handle(), ("mpp-venc" + std::to_string(chn)).c_str());
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VENC_DestroyChn(VENC_CHN chn) {
    // The lambda limits the lock to the work on the channel. It has to be free again before
    // JoinRetired, because the encoder thread needs it to finish.
    const HI_S32 r = [&]() -> HI_S32 {
        std::lock_guard<std::mutex> g(PlatformLock());
        MPP_CALL("HI_MPI_VENC_DestroyChn", chn);
        VENC_CHN_OR_FAIL(c, chn);
        if (c->receiving)
            MPP_DONE(Err(HI_ID_VENC, MPP_ERR_NOT_PERM));
        StopWork(*c);
        // The descriptor belongs to the channel number, as the driver's
        // does: a thread that waits on it keeps a valid descriptor, which
        // stays silent until the channel is created again.
        const int fd = c->fd;
        *c = VencChn{};
        c->fd = fd;
        // The queue is empty now, so this only clears a signal left from the old channel.
        SignalFd(*c);
        Wake(Q::kVenc, chn);  // a getter waiting on it learns that it is gone
        MPP_DONE(HI_SUCCESS);
    }();
    JoinRetired();
    return r;
}

// Also drops a frame the caller still holds: its pack pointers end here, and releasing it
// afterwards fails. A picture being encoded at this moment still arrives later.
HI_S32 HI_MPI_VENC_ResetChn(VENC_CHN chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VENC_ResetChn", chn);
    VENC_CHN_OR_FAIL(c, chn);
    if (c->receiving)
        MPP_DONE(Err(HI_ID_VENC, MPP_ERR_NOT_PERM));
    c->frames.clear();
    c->held = false;
    if (c->work)
        c->work->in.clear();
    SignalFd(*c);
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VENC_GetChnAttr(VENC_CHN chn, VENC_CHN_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VENC_GetChnAttr", chn);
    if (!attr)
        MPP_DONE(Err(HI_ID_VENC, MPP_ERR_NULL_PTR));
    VENC_CHN_OR_FAIL(c, chn);
    *attr = c->attr;
    MPP_DONE(HI_SUCCESS);
}

// Only the picture size (within the maximum) and the rate control may
// change, and only while the channel receives no pictures.
HI_S32 HI_MPI_VENC_SetChnAttr(VENC_CHN chn, const VENC_CHN_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VENC_SetChnAttr", chn);
    if (!attr)
        MPP_DONE(Err(HI_ID_VENC, MPP_ERR_NULL_PTR));
    VENC_CHN_OR_FAIL(c, chn);
    if (c->receiving)
        MPP_DONE(Err(HI_ID_VENC, MPP_ERR_NOT_PERM));
    const VENC_ATTR_S& now = c->attr.stVeAttr;
    const VENC_ATTR_S& v = attr->stVeAttr;
    if (v.enType != now.enType)
        MPP_DONE(Err(HI_ID_VENC, MPP_ERR_NOT_SUPPORT));
    const bool jpeg = v.enType == PT_JPEG || v.enType == PT_MJPEG;
    const bool same_max = jpeg ? (v.stAttrJpeg.u32MaxPicWidth == now.stAttrJpeg.u32MaxPicWidth &&
                                  v.stAttrJpeg.u32MaxPicHeight == now.stAttrJpeg.u32MaxPicHeight)
                               : (v.stAttrH264e.u32MaxPicWidth == now.stAttrH264e.u32MaxPicWidth &&
                                  v.stAttrH264e.u32MaxPicHeight == now.stAttrH264e.u32MaxPicHeight);
    if (!same_max || !ValidAttr(*attr))
        MPP_DONE(Err(HI_ID_VENC, MPP_ERR_ILLEGAL_PARAM));
    // The running thread picks this up through ParamsOf; if the settings differ, the next picture
    // starts a new encoder.
    c->attr = *attr;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VENC_StartRecvPic(VENC_CHN chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VENC_StartRecvPic", chn);
    VENC_CHN_OR_FAIL(c, chn);
    c->receiving = true;
    MPP_DONE(HI_SUCCESS);
}

// Refuses new pictures only. Those already queued are still encoded, and their frames can still be
// fetched.
HI_S32 HI_MPI_VENC_StopRecvPic(VENC_CHN chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VENC_StopRecvPic", chn);
    VENC_CHN_OR_FAIL(c, chn);
    c->receiving = false;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VENC_GetJpegParam(VENC_CHN chn, VENC_PARAM_JPEG_S* param) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VENC_GetJpegParam", chn);
    if (!param)
        MPP_DONE(Err(HI_ID_VENC, MPP_ERR_NULL_PTR));
    VENC_CHN_OR_FAIL(c, chn);
    if (c->attr.stVeAttr.enType != PT_JPEG && c->attr.stVeAttr.enType != PT_MJPEG)
        MPP_DONE(Err(HI_ID_VENC, MPP_ERR_NOT_SUPPORT));
    *param = c->jpeg;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VENC_SetJpegParam(VENC_CHN chn, const VENC_PARAM_JPEG_S* param) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VENC_SetJpegParam", chn, param ? param->u32Qfactor : 0);
    if (!param)
        MPP_DONE(Err(HI_ID_VENC, MPP_ERR_NULL_PTR));
    VENC_CHN_OR_FAIL(c, chn);
    if (c->attr.stVeAttr.enType != PT_JPEG && c->attr.stVeAttr.enType != PT_MJPEG)
        MPP_DONE(Err(HI_ID_VENC, MPP_ERR_NOT_SUPPORT));
    if (param->u32Qfactor < 1 || param->u32Qfactor > 99)
        MPP_DONE(Err(HI_ID_VENC, MPP_ERR_ILLEGAL_PARAM));
    // Where the channel takes its quality from here, a new value also makes a new encoder at the
    // next picture.
    c->jpeg = *param;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VENC_SetFrameRate(VENC_CHN chn, const VENC_FRAME_RATE_S* rate) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VENC_SetFrameRate", chn, rate ? rate->s32SrcFrmRate : 0, rate ? rate->s32DstFrmRate : 0);
    if (!rate)
        MPP_DONE(Err(HI_ID_VENC, MPP_ERR_NULL_PTR));
    VENC_CHN_OR_FAIL(c, chn);
    const bool off = rate->s32SrcFrmRate == -1 && rate->s32DstFrmRate == -1;
    // Either both are -1, or the source is 1 to 240 and the destination 1 up to the source: 30 to
    // 15 passes, 15 to 30 and -1 to 25 do not.
    if (!off && (rate->s32SrcFrmRate <= 0 || rate->s32DstFrmRate <= 0 || rate->s32DstFrmRate > rate->s32SrcFrmRate ||
                 rate->s32SrcFrmRate > 240))
        MPP_DONE(Err(HI_ID_VENC, MPP_ERR_ILLEGAL_PARAM));
    c->rate = *rate;
    c->rate_set = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VENC_GetFrameRate(VENC_CHN chn, VENC_FRAME_RATE_S* rate) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VENC_GetFrameRate", chn);
    if (!rate)
        MPP_DONE(Err(HI_ID_VENC, MPP_ERR_NULL_PTR));
    VENC_CHN_OR_FAIL(c, chn);
    *rate = c->rate;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VENC_RequestIDR(VENC_CHN chn, HI_BOOL instant) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VENC_RequestIDR", chn, instant);
    VENC_CHN_OR_FAIL(c, chn);
    // A flag, not a count: several requests before the next picture give one key frame.
    if (c->work)
        c->work->idr = true;  // the next picture becomes a key frame with its parameter sets
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VENC_SetChnlPriority(VENC_CHN chn, HI_U32 priority) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VENC_SetChnlPriority", chn, priority);
    VENC_CHN_OR_FAIL(c, chn);
    if (priority > 1)
        MPP_DONE(Err(HI_ID_VENC, MPP_ERR_ILLEGAL_PARAM));
    c->priority = priority;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VENC_GetChnlPriority(VENC_CHN chn, HI_U32* priority) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VENC_GetChnlPriority", chn);
    if (!priority)
        MPP_DONE(Err(HI_ID_VENC, MPP_ERR_NULL_PTR));
    VENC_CHN_OR_FAIL(c, chn);
    *priority = c->priority;
    MPP_DONE(HI_SUCCESS);
}

// The descriptor of a channel number: it may be taken before the channel
// is created and stays the same across destroy and create (until the
// system exits).
HI_S32 HI_MPI_VENC_GetFd(VENC_CHN chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VENC_GetFd", chn);
    // Checked by hand instead of through VENC_CHN_OR_FAIL, because the channel need not exist yet.
    if (chn < 0 || chn >= VENC_MAX_CHN_NUM)
        MPP_DONE(Err(HI_ID_VENC, MPP_ERR_INVALID_CHNID));
    if (!St().sys.inited)
        MPP_DONE(Err(HI_ID_VENC, MPP_ERR_SYS_NOTREADY));
    VencChn& c = St().venc[chn];
    if (c.fd < 0)
        c.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // On success the result is the descriptor itself, not HI_SUCCESS.
    MPP_DONE(c.fd >= 0 ? c.fd : Err(HI_ID_VENC, MPP_ERR_NOMEM));
}

HI_S32 HI_MPI_VENC_Query(VENC_CHN chn, VENC_CHN_STAT_S* stat) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VENC_Query", chn);
    if (!stat)
        MPP_DONE(Err(HI_ID_VENC, MPP_ERR_NULL_PTR));
    VENC_CHN_OR_FAIL(c, chn);
    *stat = VENC_CHN_STAT_S{};
    // Skips the frame that is handed out, so the numbers describe only what can still be fetched.
    const size_t first = c->held ? 1 : 0;
    stat->u32LeftStreamFrames = static_cast<HI_U32>(c->frames.size() - first);
    for (size_t i = first; i < c->frames.size(); ++i) {
        for (const auto& p : c->frames[i].packs)
            stat->u32LeftStreamBytes += static_cast<HI_U32>(p.size());
    }
    // The pack count of the next frame, which tells the caller how large pstPack must be for
    // HI_MPI_VENC_GetStream.
    if (c->frames.size() > first)
        stat->u32CurPacks = static_cast<HI_U32>(c->frames[first].packs.size());
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VENC_GetStream(VENC_CHN chn, VENC_STREAM_S* stream, HI_BOOL block) {
    std::unique_lock<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VENC_GetStream", chn, block);
    if (!stream || !stream->pstPack)
        MPP_DONE(Err(HI_ID_VENC, MPP_ERR_NULL_PTR));
    for (;;) {
        VENC_CHN_OR_FAIL(c, chn);
        if (c->held)
            MPP_DONE(Err(HI_ID_VENC, MPP_ERR_NOT_PERM));  // release the last one first
        if (!c->frames.empty()) {
            EncodedFrame& f = c->frames.front();
            // The frame stays in the queue, so the caller can try again with a larger array.
            if (stream->u32PackCount < f.packs.size())
                MPP_DONE(Err(HI_ID_VENC, MPP_ERR_ILLEGAL_PARAM));
            for (size_t i = 0; i < f.packs.size(); ++i) {
                VENC_PACK_S& p = stream->pstPack[i];
                p = VENC_PACK_S{};
                // Points into the queued frame without copying, so the data lasts only until the
                // frame is released or the channel is reset or destroyed.
                p.pu8Addr = f.packs[i].data();
                p.u32Len = static_cast<HI_U32>(f.packs[i].size());
                p.u64PTS = f.pts;
                p.bFrameEnd = i + 1 == f.packs.size() ? HI_TRUE : HI_FALSE;
            }
            stream->u32PackCount = static_cast<HI_U32>(f.packs.size());
            // The number handed out is one below c->seq, which is how HI_MPI_VENC_ReleaseStream
            // recognises the frame.
            stream->u32Seq = c->seq++;
            c->held = true;
            // This frame no longer counts as waiting; the descriptor falls silent unless another
            // is behind it.
            SignalFd(*c);
            MPP_DONE(HI_SUCCESS);
        }
        if (!block)
            MPP_DONE(Err(HI_ID_VENC, MPP_ERR_BUF_EMPTY));
        // The lock is open during the wait, so the loop starts over with the lookup and also
        // notices a destroyed channel.
        QueueCv(Q::kVenc, chn).wait(g);
    }
}

HI_S32 HI_MPI_VENC_ReleaseStream(VENC_CHN chn, VENC_STREAM_S* stream) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VENC_ReleaseStream", chn);
    if (!stream)
        MPP_DONE(Err(HI_ID_VENC, MPP_ERR_NULL_PTR));
    VENC_CHN_OR_FAIL(c, chn);
    // Only the frame last handed out can be released: after number 7, c->seq is 8, so 7 passes and
    // 6 is refused.
    if (!c->held || c->frames.empty() || stream->u32Seq + 1 != c->seq)
        MPP_DONE(Err(HI_ID_VENC, MPP_ERR_ILLEGAL_PARAM));
    c->frames.pop_front();
    c->held = false;
    SignalFd(*c);
    MPP_DONE(HI_SUCCESS);
}

// Takes one of two ways. The built-in codecs get a copy of the picture for the encoder thread,
// while a backend that was set encodes on the caller's thread before the call returns.
HI_S32 HI_MPI_VENC_SendFrame(VENC_CHN chn, const VIDEO_FRAME_INFO_S* frame, HI_S32 ms) {
    std::shared_ptr<mpp::sim::VencBackend> backend;
    VENC_CHN_ATTR_S attr;
    {
        std::unique_lock<std::mutex> g(PlatformLock());
        MPP_CALL("HI_MPI_VENC_SendFrame", chn, ms);
        if (!frame)
            MPP_DONE(Err(HI_ID_VENC, MPP_ERR_NULL_PTR));
        VENC_CHN_OR_FAIL(c, chn);
        if (!c->receiving)
            MPP_DONE(Err(HI_ID_VENC, MPP_ERR_NOT_PERM));
        Planes p;
        if (frame->stVFrame.enPixelFormat != PIXEL_FORMAT_YUV_SEMIPLANAR_420 || !ResolveFrame(*frame, &p))
            MPP_DONE(Err(HI_ID_VENC, MPP_ERR_ILLEGAL_PARAM));
        backend = St().venc_backend;
        if (!backend) {  // the built-in codecs, on the channel's encoder thread
            bool take = false;
            MPP_CHECK(VencAdmit(chn, ms, g, &take));
            if (!take)
                MPP_DONE(HI_SUCCESS);
            JobScope job(g);
            if (!ResolveFrame(*frame, &p))  // the frame went while the sender waited for room
                MPP_DONE(Err(HI_ID_VENC, MPP_ERR_ILLEGAL_PARAM));
            auto pic = std::make_shared<Picture>();
            // The encoder works later from this copy, so it does not need the caller's frame. The
            // lock is open while the pixels are copied.
            Unlocked(g, [&] { CopyPicture(p, pic.get()); });
            pic->pts = frame->stVFrame.u64pts;
            // ms goes along so that VencPush knows whether it may drop the oldest picture or has
            // to report a full queue.
            MPP_DONE(VencPush(chn, std::move(pic), ms));
        }
        attr = c->attr;
        call_scope_.Done(HI_SUCCESS);
    }
    auto packs = backend->Encode(chn, attr, *frame);
    std::lock_guard<std::mutex> g(PlatformLock());
    // The backend ran without the lock, so the channel may be gone; the packs are then dropped and
    // the call still succeeds.
    if (St().venc[chn].created)
        Queue(St().venc[chn], std::move(packs), frame->stVFrame.u64pts);
    return HI_SUCCESS;
}

}  // extern "C"

namespace mpp {
namespace sim {

// A null pointer brings back the built-in encoders. A call already inside the old backend keeps it
// alive until it returns.
void SetVencBackend(std::shared_ptr<VencBackend> backend) {
    std::lock_guard<std::mutex> g(PlatformLock());
    St().venc_backend = std::move(backend);
}

// Queues packs as if they had been encoded. The channel must exist but need not be receiving, and
// the usual depth limit applies.
int32_t VencPutStream(int chn, const std::vector<std::vector<uint8_t>>& packs, uint64_t pts) {
    std::lock_guard<std::mutex> g(PlatformLock());
    HI_S32 err = 0;
    VencChn* c = Chn(chn, &err);
    if (!c)
        return err;
    Queue(*c, packs, pts);
    return HI_SUCCESS;
}

}  // namespace sim
}  // namespace mpp
