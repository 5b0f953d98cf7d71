// Decoder channels: attributes, life cycle, stream input through the
// decoder backend, decoded-picture queue.
#include <algorithm>
#include <chrono>

#include "state.h"

namespace mpp {
namespace detail {

// Gives back both kinds of block a channel can own: the pictures still queued, and those handed
// out by HI_MPI_VDEC_GetImage, of which only the physical address is kept. Takes no lock itself.
void ResetVdec() {
    for (VdecChn& c : St().vdec) {
        for (const auto& f : c.pictures)
            FreeFrame(f);
        for (uint32_t phys : c.held)
            FreeBlockAt(phys);
        // Clearing the slot also clears created, so a picture still being decoded for the old
        // channel is turned away in DeliverPicture.
        c = VdecChn{};
    }
}

namespace {

bool ValidType(PAYLOAD_TYPE_E t) {
    return t == PT_H264 || t == PT_H265 || t == PT_JPEG || t == PT_MJPEG;
}

// The channel when it exists; else *err says why.
VdecChn* Chn(VDEC_CHN c, HI_S32* err) {
    // The range is tested before the table is indexed. The order also fixes which error wins: a
    // bad number, then a system that is not ready, then a channel that does not exist.
    if (c < 0 || c >= VDEC_MAX_CHN_NUM) {
        *err = Err(HI_ID_VDEC, MPP_ERR_INVALID_CHNID);
        return nullptr;
    }
    if (!St().sys.inited) {
        *err = Err(HI_ID_VDEC, MPP_ERR_SYS_NOTREADY);
        return nullptr;
    }
    if (!St().vdec[c].created) {
        *err = Err(HI_ID_VDEC, MPP_ERR_UNEXIST);
        return nullptr;
    }
    // Points into the shared table, so it holds only under the platform lock. After a wait the
    // channel must be looked up again.
    return &St().vdec[c];
}

// Both ends count: 32 and 4096 pass, 31 and 4097 do not. u32BufSize later limits the length of a
// single unit in HI_MPI_VDEC_SendStream.
bool ValidAttr(const VDEC_CHN_ATTR_S& a) {
    return ValidType(a.enType) && a.u32BufSize > 0 && a.u32PicWidth >= 32 && a.u32PicHeight >= 32 &&
           a.u32PicWidth <= 4096 && a.u32PicHeight <= 4096 && a.u32Priority <= 255;
}

constexpr size_t kUnitLog = 16;

// Keeps the last 16 units: the 17th pushes out the first. The log goes by channel number and
// HI_MPI_VDEC_DestroyChn leaves it alone, so units of two creations can stand side by side.
void LogUnit(int chn, const sim::StreamUnit& unit) {
    auto& log = St().vdec_log[chn];
    log.push_back(unit);
    if (log.size() > kUnitLog)
        log.erase(log.begin());
}

// Hands a picture of channel `chn` on (lock held by g, inside a job), sealed: along
// the channel's bind to a scaler group, else into the channel's queue.
void Queue(int chn, const VIDEO_FRAME_INFO_S& f, std::unique_lock<std::mutex>& g) {
    // The tag has the module id in the upper 32 bits and the channel in the lower 32; channel 3
    // gives (HI_ID_VDEC << 32) | 3.
    SealFrame(f, (static_cast<uint64_t>(HI_ID_VDEC) << 32) | static_cast<uint32_t>(chn));  // made, not to change
    const MPP_CHN_S src{HI_ID_VDEC, 0, chn};
    if (HasBindFrom(src)) {  // a bound channel's pictures go to its scaler group only
        DeliverToBinds(src, f, g);
        // Queue takes the frame over from its callers, which do not free it afterwards, so this
        // path has to give it back itself.
        FreeFrame(f);
        return;
    }
    VdecChn& c = St().vdec[chn];
    c.pictures.push_back(f);
    // A slow reader loses the oldest pictures, not the newest. Pictures already handed out have
    // left this queue and do not count towards the depth.
    while (c.pictures.size() > sim::kVdecPictureDepth) {
        FreeFrame(c.pictures.front());
        c.pictures.pop_front();
        ++c.stats.dropped;
    }
    Wake(Q::kVdec, chn);
}

// A decoded picture of channel `chn` (creation `gen`) written by the
// decoder straight into a block of the decoder's module pools, then on
// (lock not held).
void DeliverPicture(int chn, uint32_t gen, const DecodedPicture& pic) {
    std::unique_lock<std::mutex> g(PlatformLock());
    JobScope job(g);
    VdecChn* c = &St().vdec[chn];
    // Decoding runs without the platform lock, so the channel may be gone or made anew by now.
    // created alone would accept a new channel with the same number; the generation tells the two
    // apart.
    if (!c->created || c->gen != gen)
        return;
    // Each side is compared on its own: a 1280x720 channel refuses 1920x1080 and also 720x1280,
    // whose height of 1280 exceeds 720.
    if (pic.w > c->attr.u32PicWidth || pic.h > c->attr.u32PicHeight) {
        ++c->stats.too_large;  // larger than the channel can hold: refused
        return;
    }
    VIDEO_FRAME_INFO_S f;
    Planes o;
    if (!NewFrame(-2 - VB_UID_VDEC, pic.w, pic.h, &f) || !ResolveFrame(f, &o)) {
        ++c->stats.dropped;
        return;
    }
    bool written = false;
    // The decoder writes its pixels with the lock released, so other calls go on meanwhile. The
    // block belongs to f alone until Queue takes it.
    Unlocked(g, [&] { written = pic.write(o.y, o.uv, o.stride); });
    c = &St().vdec[chn];
    // Everything checked before the write may have changed while the lock was open. No channel
    // owns the frame yet, so it must be freed here; this exit changes no counter.
    if (!written || !c->created || c->gen != gen) {  // not decodable, or destroyed meanwhile
        FreeFrame(f);
        return;
    }
    f.stVFrame.u64pts = pic.pts;
    // Counted before queueing, so the total includes pictures that go to a bound group or are
    // later dropped from a full queue.
    ++c->stats.decoded;
    Queue(chn, f, g);
}

// The built-in decoders: one per channel, made for the channel's codec and
// mode, made anew when the channel is created again.
class CodecBackend : public sim::VdecBackend {
public:
    void Stream(int chn, const VDEC_CHN_ATTR_S& attr, const sim::StreamUnit& unit) override {
        Slot& s = slots_[chn];
        // The slot's lock is held while DeliverPicture takes the platform lock. Stream must
        // therefore be called without the platform lock, or the two would deadlock.
        std::lock_guard<std::mutex> one(s.lock);  // one unit at a time per channel
        const DecCodec codec = attr.enType == PT_H265 ? DecCodec::kH265
                             : (attr.enType == PT_JPEG || attr.enType == PT_MJPEG) ? DecCodec::kJpeg
                                                                                     : DecCodec::kH264;
        // JPEG is never in stream mode, and the video attributes are read only for the other
        // codecs.
        const bool stream_mode = codec != DecCodec::kJpeg && attr.stVdecVideoAttr.enMode == VIDEO_MODE_STREAM;
        // A new generation means that the channel was created again, so no decoder state may carry
        // over. A decoder that could not be made is tried again with the next unit.
        if (!s.dec || s.gen != unit.generation || s.codec != codec || s.stream_mode != stream_mode) {
            s.dec = MakeVideoDecoder(codec, stream_mode);
            s.gen = unit.generation;
            s.codec = codec;
            s.stream_mode = stream_mode;
        }
        // Without a decoder the unit is dropped silently; HI_MPI_VDEC_SendStream has already
        // recorded success. The callback passes on the unit's generation, not the channel's
        // current one.
        if (s.dec)
            s.dec->Decode(unit.data.data(), unit.data.size(), unit.pts, unit.end_of_stream,
                          [&](const DecodedPicture& p) { DeliverPicture(chn, unit.generation, p); });
    }

private:
    // One channel's decoder and the settings it was made for. All fields are guarded by lock, not
    // by the platform lock.
    struct Slot {
        std::mutex lock;
        std::unique_ptr<VideoDecoder> dec;
        uint32_t gen = 0;
        DecCodec codec = DecCodec::kH264;
        bool stream_mode = false;
    };
    std::array<Slot, VDEC_MAX_CHN_NUM> slots_;
};

std::shared_ptr<sim::VdecBackend> BuiltinDecoders() {
    // Made on first use and never deleted, so no static destructor ends the decoders at exit while
    // a thread may still be using them.
    static auto* b = new std::shared_ptr<sim::VdecBackend>(std::make_shared<CodecBackend>());
    return *b;
}

}  // namespace
}  // namespace detail
}  // namespace mpp

using namespace mpp::detail;

// Expands to several statements and declares err_, so it fits once per scope and cannot be the
// lone body of an if. The platform lock must be held already.
#define VDEC_CHN_OR_FAIL(var, chn)      \
    HI_S32 err_ = 0;                    \
    VdecChn* var = Chn(chn, &err_);     \
    if (!var)                           \
    MPP_DONE(err_)

extern "C" {

// Nothing in the channel changes until all checks have passed, so a refused call leaves the slot
// as it was.
HI_S32 HI_MPI_VDEC_CreateChn(VDEC_CHN chn, const VDEC_CHN_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VDEC_CreateChn", chn, attr ? static_cast<int64_t>(attr->enType) : -1);
    if (chn < 0 || chn >= VDEC_MAX_CHN_NUM)
        MPP_DONE(Err(HI_ID_VDEC, MPP_ERR_INVALID_CHNID));
    if (!attr)
        MPP_DONE(Err(HI_ID_VDEC, MPP_ERR_NULL_PTR));
    if (!St().sys.inited)
        MPP_DONE(Err(HI_ID_VDEC, MPP_ERR_SYS_NOTREADY));
    VdecChn& c = St().vdec[chn];
    if (c.created)
        MPP_DONE(Err(HI_ID_VDEC, MPP_ERR_EXIST));
    if (!ValidAttr(*attr))
        MPP_DONE(Err(HI_ID_VDEC, MPP_ERR_ILLEGAL_PARAM));
    c = VdecChn{};
    c.created = true;
    static uint32_t generations = 0;  // across resets too: a decoder of an old channel is never reused
    c.gen = ++generations;
    c.attr = *attr;
    c.prtcl.enType = attr->enType;
    if (attr->enType == PT_H265) {
        c.prtcl.stH265PrtclParam = VDEC_PRTCL_PARAM_H265_S{200, 2, 2, 4};
    } else {
        // JPEG channels take this branch too; enType above still names the real codec, which
        // HI_MPI_VDEC_SetProtocolParam compares against.
        c.prtcl.stH264PrtclParam = VDEC_PRTCL_PARAM_H264_S{16, 2, 4};
    }
    MPP_DONE(HI_SUCCESS);
}

// Receiving must be stopped first. Pictures the caller still holds are freed as well, so releasing
// them afterwards fails.
HI_S32 HI_MPI_VDEC_DestroyChn(VDEC_CHN chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VDEC_DestroyChn", chn);
    VDEC_CHN_OR_FAIL(c, chn);
    if (c->receiving)
        MPP_DONE(Err(HI_ID_VDEC, MPP_ERR_NOT_PERM));
    for (const auto& f : c->pictures)
        FreeFrame(f);
    for (uint32_t phys : c->held)
        FreeBlockAt(phys);
    *c = VdecChn{};
    Wake(Q::kVdec, chn);  // a getter waiting on it learns that it is gone
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VDEC_GetChnAttr(VDEC_CHN chn, VDEC_CHN_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VDEC_GetChnAttr", chn);
    if (!attr)
        MPP_DONE(Err(HI_ID_VDEC, MPP_ERR_NULL_PTR));
    VDEC_CHN_OR_FAIL(c, chn);
    *attr = c->attr;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VDEC_StartRecvStream(VDEC_CHN chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VDEC_StartRecvStream", chn);
    VDEC_CHN_OR_FAIL(c, chn);
    c->receiving = true;
    MPP_DONE(HI_SUCCESS);
}

// Stops new input only. Queued pictures can still be fetched, and a unit already with the decoder
// still delivers, since DeliverPicture does not look at receiving.
HI_S32 HI_MPI_VDEC_StopRecvStream(VDEC_CHN chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VDEC_StopRecvStream", chn);
    VDEC_CHN_OR_FAIL(c, chn);
    c->receiving = false;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VDEC_Query(VDEC_CHN chn, VDEC_CHN_STAT_S* stat) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VDEC_Query", chn);
    if (!stat)
        MPP_DONE(Err(HI_ID_VDEC, MPP_ERR_NULL_PTR));
    VDEC_CHN_OR_FAIL(c, chn);
    *stat = VDEC_CHN_STAT_S{};
    stat->enType = c->attr.enType;
    // Counts waiting pictures only, not those handed out and not yet released.
    stat->u32LeftPics = static_cast<HI_U32>(c->pictures.size());
    stat->bStartRecvStream = c->receiving ? HI_TRUE : HI_FALSE;
    stat->u32RecvStreamFrames = c->recv_frames;
    stat->u32DecodeStreamFrames = static_cast<HI_U32>(c->stats.decoded);
    MPP_DONE(HI_SUCCESS);
}

// Drops the waiting pictures only. Pictures held by the caller must still be released, the
// counters stay, and the unchanged generation lets the built-in decoder keep its state.
HI_S32 HI_MPI_VDEC_ResetChn(VDEC_CHN chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VDEC_ResetChn", chn);
    VDEC_CHN_OR_FAIL(c, chn);
    if (c->receiving)
        MPP_DONE(Err(HI_ID_VDEC, MPP_ERR_NOT_PERM));
    for (const auto& f : c->pictures)
        FreeFrame(f);
    c->pictures.clear();
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VDEC_SetRotate(VDEC_CHN chn, ROTATE_E rotate) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VDEC_SetRotate", chn, rotate);
    VDEC_CHN_OR_FAIL(c, chn);
    if (rotate < ROTATE_NONE || rotate > ROTATE_270)
        MPP_DONE(Err(HI_ID_VDEC, MPP_ERR_ILLEGAL_PARAM));
    if (c->attr.enType == PT_JPEG || c->attr.enType == PT_MJPEG)
        MPP_DONE(Err(HI_ID_VDEC, MPP_ERR_NOT_SUPPORT));
    c->rotate = rotate;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VDEC_GetRotate(VDEC_CHN chn, ROTATE_E* rotate) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VDEC_GetRotate", chn);
    if (!rotate)
        MPP_DONE(Err(HI_ID_VDEC, MPP_ERR_NULL_PTR));
    VDEC_CHN_OR_FAIL(c, chn);
    *rotate = c->rotate;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VDEC_SetProtocolParam(VDEC_CHN chn, const VDEC_PRTCL_PARAM_S* param) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VDEC_SetProtocolParam", chn);
    if (!param)
        MPP_DONE(Err(HI_ID_VDEC, MPP_ERR_NULL_PTR));
    VDEC_CHN_OR_FAIL(c, chn);
    if (c->receiving)
        MPP_DONE(Err(HI_ID_VDEC, MPP_ERR_NOT_PERM));
    // enType must match the channel's codec, since it says which parameter set the structure
    // carries.
    if (param->enType != c->attr.enType)
        MPP_DONE(Err(HI_ID_VDEC, MPP_ERR_ILLEGAL_PARAM));
    c->prtcl = *param;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VDEC_GetProtocolParam(VDEC_CHN chn, VDEC_PRTCL_PARAM_S* param) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VDEC_GetProtocolParam", chn);
    if (!param)
        MPP_DONE(Err(HI_ID_VDEC, MPP_ERR_NULL_PTR));
    VDEC_CHN_OR_FAIL(c, chn);
    *param = c->prtcl;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VDEC_SendStream(VDEC_CHN chn, const VDEC_STREAM_S* stream, HI_S32 ms) {
    std::shared_ptr<mpp::sim::VdecBackend> backend;
    VDEC_CHN_ATTR_S attr;
    mpp::sim::StreamUnit unit;
    {
        std::lock_guard<std::mutex> g(PlatformLock());
        MPP_CALL("HI_MPI_VDEC_SendStream", chn, stream ? static_cast<int64_t>(stream->u32Len) : -1, ms);
        if (!stream)
            MPP_DONE(Err(HI_ID_VDEC, MPP_ERR_NULL_PTR));
        VDEC_CHN_OR_FAIL(c, chn);
        if (!c->receiving)
            MPP_DONE(Err(HI_ID_VDEC, MPP_ERR_NOT_PERM));
        // An empty unit may have a null address, so the end of the stream can be signalled without
        // any data.
        if (stream->u32Len > 0 && !stream->pu8Addr)
            MPP_DONE(Err(HI_ID_VDEC, MPP_ERR_NULL_PTR));
        // The limit itself is allowed: with u32BufSize 1000, a unit of 1000 bytes passes and one
        // of 1001 gets MPP_ERR_BUF_FULL.
        if (stream->u32Len > c->attr.u32BufSize)
            MPP_DONE(Err(HI_ID_VDEC, MPP_ERR_BUF_FULL));
        // A copy, because the backend reads the data after the lock is released.
        unit.data.assign(stream->pu8Addr, stream->pu8Addr + stream->u32Len);
        unit.pts = stream->u64PTS;
        unit.end_of_frame = stream->bEndOfFrame == HI_TRUE;
        unit.end_of_stream = stream->bEndOfStream == HI_TRUE;
        // Counts frames, not units: a frame sent in three units with the flag on the last one
        // counts once.
        if (unit.end_of_frame)
            ++c->recv_frames;
        // Taken under the same lock as the attributes, so both describe the same creation of the
        // channel.
        unit.generation = c->gen;
        attr = c->attr;
        LogUnit(chn, unit);
        // The shared pointer keeps this backend alive through the call even if SetVdecBackend
        // replaces it meanwhile.
        backend = St().vdec_backend;
        if (!backend)
            backend = BuiltinDecoders();
        call_scope_.Done(HI_SUCCESS);
    }
    // Runs on the caller's thread, outside the platform lock, which DeliverPicture needs to take.
    backend->Stream(chn, attr, unit);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VDEC_GetImage(VDEC_CHN chn, VIDEO_FRAME_INFO_S* frame, HI_S32 ms) {
    std::unique_lock<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VDEC_GetImage", chn, ms);
    if (!frame)
        MPP_DONE(Err(HI_ID_VDEC, MPP_ERR_NULL_PTR));
    // One fixed deadline for the whole call, so repeated wake-ups do not lengthen the wait. A
    // negative ms waits without limit and does not use it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    for (;;) {
        // Looked up again on each pass, since the channel may be destroyed during the wait; the
        // caller then gets MPP_ERR_UNEXIST.
        VDEC_CHN_OR_FAIL(c, chn);
        if (!c->pictures.empty()) {
            *frame = c->pictures.front();
            c->pictures.pop_front();
            // From here the caller holds the block. Only the first plane's address is noted, and
            // HI_MPI_VDEC_ReleaseImage finds the picture by it.
            c->held.push_back(frame->stVFrame.u32PhyAddr[0]);
            MPP_DONE(HI_SUCCESS);
        }
        if (ms == 0)
            MPP_DONE(Err(HI_ID_VDEC, MPP_ERR_BUF_EMPTY));
        if (ms < 0)
            QueueCv(Q::kVdec, chn).wait(g);
        else if (QueueCv(Q::kVdec, chn).wait_until(g, deadline) == std::cv_status::timeout)
            ms = 0;  // one last look
    }
}

HI_S32 HI_MPI_VDEC_ReleaseImage(VDEC_CHN chn, const VIDEO_FRAME_INFO_S* frame) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VDEC_ReleaseImage", chn);
    if (!frame)
        MPP_DONE(Err(HI_ID_VDEC, MPP_ERR_NULL_PTR));
    VDEC_CHN_OR_FAIL(c, chn);
    // Only the address identifies the picture; a second release finds no entry and fails instead
    // of freeing the block twice.
    auto it = std::find(c->held.begin(), c->held.end(), frame->stVFrame.u32PhyAddr[0]);
    if (it == c->held.end())
        MPP_DONE(Err(HI_ID_VDEC, MPP_ERR_ILLEGAL_PARAM));
    FreeBlockAt(*it);
    c->held.erase(it);
    MPP_DONE(HI_SUCCESS);
}

}  // extern "C"

namespace mpp {
namespace sim {

// A null pointer brings back the built-in decoders. A unit already on its way finishes in the old
// backend.
void SetVdecBackend(std::shared_ptr<VdecBackend> backend) {
    std::lock_guard<std::mutex> g(PlatformLock());
    St().vdec_backend = std::move(backend);
}

// Does not ask whether the channel exists; a number out of range gives empty counters.
VdecStats VdecCounters(int chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    if (chn < 0 || chn >= VDEC_MAX_CHN_NUM)
        return {};
    return St().vdec[chn].stats;
}

std::vector<StreamUnit> VdecStreams(int chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    auto it = St().vdec_log.find(chn);
    return it == St().vdec_log.end() ? std::vector<StreamUnit>{} : it->second;
}

// Puts a picture in as if it had been decoded, but skips the size check against the attributes and
// does not count it as decoded.
int32_t VdecPutPicture(int chn, uint32_t w, uint32_t h, uint64_t pts,
                       const std::function<void(VIDEO_FRAME_INFO_S&)>& paint) {
    std::unique_lock<std::mutex> g(PlatformLock());
    JobScope job(g);  // the painter works on the block with the lock released
    HI_S32 err = 0;
    if (!Chn(chn, &err))
        return err;
    VIDEO_FRAME_INFO_S f;
    if (!detail::NewFrame(-2 - VB_UID_VDEC, w, h, &f))
        return Err(HI_ID_VDEC, MPP_ERR_NOBUF);
    f.stVFrame.u64pts = pts;
    if (paint)
        Unlocked(g, [&] { paint(f); });
    // The lock was open during paint, so the channel may be gone. The frame has no other owner yet
    // and is freed here.
    if (!Chn(chn, &err)) {
        detail::FreeFrame(f);
        return err;
    }
    Queue(chn, f, g);
    return HI_SUCCESS;
}

}  // namespace sim
}  // namespace mpp
