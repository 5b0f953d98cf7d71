// Scaler groups and channels: attributes, life cycle, attached pools, and
// the scaling of every picture sent to a group into its channels' queues.
#include <algorithm>
#include <array>
#include <chrono>

#include "state.h"

namespace mpp {
namespace detail {

namespace {

void DropQueues(VpssChn& c) {
    for (const auto& f : c.out)
        FreeFrame(f);
    c.out.clear();
}

void Detach(VpssChn& c) {
    if (c.pool >= 0 && c.pool < VB_MAX_POOLS && St().vb.pools[c.pool].attached > 0)
        --St().vb.pools[c.pool].attached;
    c.pool = -1;
}

}  // namespace

void ResetVpss() {
    for (VpssGrp& g : St().vpss) {
        for (VpssChn& c : g.chn) {
            DropQueues(c);
            for (uint32_t phys : c.held)
                FreeBlockAt(phys);
            Detach(c);
        }
        g = VpssGrp{};
    }
    St().vpss_mod = VPSS_MOD_PARAM_S{};
}

namespace {

VpssGrp* Grp(VPSS_GRP grp, HI_S32* err) {
    if (grp < 0 || grp >= VPSS_MAX_GRP_NUM) {
        *err = Err(HI_ID_VPSS, MPP_ERR_INVALID_DEVID);
        return nullptr;
    }
    if (!St().sys.inited) {
        *err = Err(HI_ID_VPSS, MPP_ERR_SYS_NOTREADY);
        return nullptr;
    }
    if (!St().vpss[grp].created) {
        *err = Err(HI_ID_VPSS, MPP_ERR_UNEXIST);
        return nullptr;
    }
    return &St().vpss[grp];
}

VpssChn* Chn(VPSS_GRP grp, VPSS_CHN chn, HI_S32* err) {
    VpssGrp* g = Grp(grp, err);
    if (!g)
        return nullptr;
    if (chn < 0 || chn >= VPSS_MAX_CHN_NUM) {
        *err = Err(HI_ID_VPSS, MPP_ERR_INVALID_CHNID);
        return nullptr;
    }
    return &g->chn[chn];
}

// Even sizes from 2 x 2 to 4096 x 4096 (groups: at least 32 x 32).
bool ValidSize(uint32_t w, uint32_t h, uint32_t min = 2) {
    return w >= min && h >= min && w <= 4096 && h <= 4096 && w % 2 == 0 && h % 2 == 0;
}

// One picture of a group at a time, and the last picture of each channel,
// handed on while its input does not change.
struct VpssWork {
    std::mutex lock;
    std::array<StillCache, VPSS_MAX_CHN_NUM> last;
};

VpssWork& Work(int grp) {
    static auto* w = new std::array<VpssWork, VPSS_MAX_GRP_NUM>;  // never destroyed
    return (*w)[grp];
}

// Scaler groups fed by scaler groups, in one thread: how deep.
thread_local int t_vpss_depth = 0;
constexpr int kMaxVpssChain = 4;

// One channel's part of a picture: crop, scale, border into `out`.
struct ChnJob {
    int chn;
    VIDEO_FRAME_INFO_S out;
    Planes o;
    Planes crop;
    bool border;
    BORDER_S b;
    StageKey key;
    bool shared = false;  // the input is sealed: `slot` and `exact` name it among the groups
    StageKey slot, exact;
    SharedBytes refer;  // the picture another group made: `out` refers to it
};

// Pictures shared by the groups that scale one sealed picture alike (many
// windows of one source): one entry per source and geometry (`slot`: the
// channel's key with the source in place of the group and no addresses),
// for the picture `exact` names (its key with the seal's stamp). The first
// group makes the picture; its bytes are kept for the others when a second
// group asked for the last one (or this one), and their blocks refer to
// them instead of holding a copy: a source shown once costs nothing.
class SharedScales {
public:
    // The bytes made for `exact` by another group, laid out as `out` lays
    // out its planes; null when this group makes the picture.
    SharedBytes Take(const StageKey& slot, const StageKey& exact, const Planes& out) {
        std::lock_guard<std::mutex> l(lock_);
        Entry& e = Find(slot);
        if (!(e.exact == exact)) {  // a new picture: the first group makes it
            e.keep = e.takers > 0;
            e.exact = exact;
            e.bytes.reset();
            e.takers = 0;
            return nullptr;
        }
        ++e.takers;
        if (!e.bytes) {  // the group before did not keep it: this one does
            e.keep = true;
            return nullptr;
        }
        if (e.stride != out.stride || e.chroma != static_cast<size_t>(out.uv - out.y) || e.bytes->size() != Size(out))
            return nullptr;
        return e.bytes;
    }

    // Keeps the picture made into `out` for `exact` when it is wanted.
    void Made(const StageKey& slot, const StageKey& exact, const Planes& out) {
        {
            std::lock_guard<std::mutex> l(lock_);
            const Entry& e = Find(slot);
            if (!(e.exact == exact) || !e.keep || e.bytes)
                return;
        }
        std::shared_ptr<std::vector<uint8_t>> bytes;
        {
            PixelTimer t(PixelKind::kCopy);
            bytes = std::make_shared<std::vector<uint8_t>>(out.y, out.y + Size(out));
        }
        std::lock_guard<std::mutex> l(lock_);
        Entry& e = Find(slot);
        if (e.exact == exact && !e.bytes) {
            e.bytes = std::move(bytes);
            e.stride = out.stride;
            e.chroma = static_cast<size_t>(out.uv - out.y);
        }
    }

    // The planes of shared bytes taken for `out`.
    static Planes PlanesOf(const SharedBytes& bytes, const Planes& out) {
        uint8_t* y = const_cast<uint8_t*>(bytes->data());
        return Planes{y, y + (out.uv - out.y), out.stride, out.width, out.height};
    }

private:
    struct Entry {
        StageKey slot, exact;
        SharedBytes bytes;  // both planes of a block, from its first byte
        uint32_t stride = 0;
        size_t chroma = 0;  // where the chroma starts in them
        bool used = false;
        bool keep = false;
        uint32_t takers = 0;  // groups after the first that asked for `exact`
        uint64_t last_use = 0;
    };

    // The bytes of a block's planes from its luma (a block made by
    // NewFrame: the chroma follows the luma).
    static size_t Size(const Planes& p) {
        return static_cast<size_t>(p.uv - p.y) + static_cast<size_t>(p.stride) * ((p.height + 1) / 2);
    }

    // The entry of `slot`, else the one used longest ago, made anew.
    Entry& Find(const StageKey& slot) {
        Entry* oldest = &entries_[0];
        for (Entry& e : entries_) {
            if (e.used && e.slot == slot) {
                e.last_use = ++uses_;
                return e;
            }
            if (!e.used || (oldest->used && e.last_use < oldest->last_use))
                oldest = &e;
        }
        *oldest = Entry{};
        oldest->used = true;
        oldest->slot = slot;
        oldest->last_use = ++uses_;
        return *oldest;
    }

    std::mutex lock_;
    std::array<Entry, 16> entries_;
    uint64_t uses_ = 0;
};

SharedScales& Shared() {
    static auto* s = new SharedScales;  // never destroyed
    return *s;
}

// The pixel work of one channel (no lock).
void Process(ChnJob& j, StillCache* last) {
    if (last && last->Reuse(j.key, j.crop, j.o))
        return;
    if (j.shared && (j.refer = Shared().Take(j.slot, j.exact, j.o))) {
        ++Counters().reused;
        if (last)
            last->Keep(j.key, j.crop, SharedScales::PlanesOf(j.refer, j.o));
        return;
    }
    ScaleFrame(j.crop, j.o);
    if (j.border) {
        uint8_t Y, U, V;
        RgbToYuv(j.b.u32Color, &Y, &U, &V);
        const uint32_t w = j.o.width, h = j.o.height;
        FillRect(j.o, 0, 0, w, j.b.u32TopWidth, Y, U, V);
        FillRect(j.o, 0, h - std::min(h, j.b.u32BottomWidth), w, j.b.u32BottomWidth, Y, U, V);
        FillRect(j.o, 0, 0, j.b.u32LeftWidth, h, Y, U, V);
        FillRect(j.o, w - std::min(w, j.b.u32RightWidth), 0, j.b.u32RightWidth, h, Y, U, V);
    }
    if (j.shared)
        Shared().Made(j.slot, j.exact, j.o);
    if (last)
        last->Keep(j.key, j.crop, j.o);
}

// A channel's part of a picture, planned under the lock: frame-rate
// control, crop, output size and block; false when the channel takes
// nothing of this picture.
bool Plan(const VpssGrp& g, VpssChn& c, int chn, const Planes& in, const VIDEO_FRAME_INFO_S& src, const Seal& seal,
          ChnJob* j) {
    const HI_S32 fs = c.mode.stFrameRate.s32SrcFrmRate, fd = c.mode.stFrameRate.s32DstFrmRate;
    const uint64_t n = c.frames_in++;
    if (fs > 0 && fd > 0 && fd < fs && (n * fd) % fs >= static_cast<uint64_t>(fd))
        return false;  // frame-rate control: this picture is not for this channel
    Planes crop = in;
    uint32_t x = 0, y = 0;
    if (g.crop.bEnable) {
        const RECT_S& r = g.crop.stCropRect;
        x = std::min<uint32_t>(static_cast<uint32_t>(std::max(r.s32X, 0)) & ~1u, in.width - 2);
        y = std::min<uint32_t>(static_cast<uint32_t>(std::max(r.s32Y, 0)) & ~1u, in.height - 2);
        crop.width = std::max<uint32_t>(std::min(r.u32Width, in.width - x) & ~1u, 2);
        crop.height = std::max<uint32_t>(std::min(r.u32Height, in.height - y) & ~1u, 2);
        crop.y = in.y + static_cast<size_t>(y) * in.stride + x;
        crop.uv = in.uv + static_cast<size_t>(y / 2) * in.stride + x;
    }
    uint32_t w = crop.width & ~1u, h = crop.height & ~1u;
    if (c.mode.enChnMode == VPSS_CHN_MODE_USER) {
        w = c.mode.u32Width;
        h = c.mode.u32Height;
    }
    if (w < 2 || h < 2 || !NewFrame(c.pool >= 0 ? c.pool : -1, w, h, &j->out))
        return false;  // no buffer: the picture is dropped for this channel
    ResolveFrame(j->out, &j->o);
    j->chn = chn;
    j->crop = crop;
    j->border = c.attr.bBorderEn;
    j->b = c.attr.stBorder;
    const BORDER_S& b = j->b;
    const VIDEO_FRAME_S& v = src.stVFrame;
    j->key = StageKey{{g.gen, v.u32PhyAddr[0], v.u32PhyAddr[1], v.u32Stride[0],
                       (static_cast<uint64_t>(in.width) << 32) | in.height,
                       (static_cast<uint64_t>(x) << 32) | y,
                       (static_cast<uint64_t>(crop.width) << 32) | crop.height,
                       (static_cast<uint64_t>(w) << 32) | h,
                       j->border ? (1ull << 63) | (static_cast<uint64_t>(b.u32TopWidth) << 48) |
                                       (static_cast<uint64_t>(b.u32BottomWidth) << 32) |
                                       (static_cast<uint64_t>(b.u32LeftWidth) << 16) | b.u32RightWidth
                                 : 0,
                       j->border ? b.u32Color : 0}};
    j->shared = seal.stamp != 0;
    if (j->shared) {
        j->slot = j->exact = j->key;
        j->slot.v[0] = seal.source;
        j->slot.v[1] = j->slot.v[2] = 0;
        j->exact.v[0] = seal.stamp;
    }
    return true;
}

}  // namespace

// A picture through every enabled channel of a group that has a consumer:
// planned under the lock, scaled without it (one picture of a group at a
// time), then along each channel's binds and into its queue (of its depth).
HI_S32 VpssInput(int grp, const VIDEO_FRAME_INFO_S& frame, std::unique_lock<std::mutex>& g) {
    HI_S32 err = 0;
    VpssGrp* gr = Grp(grp, &err);
    if (!gr)
        return err;
    if (!gr->started)
        return Err(HI_ID_VPSS, MPP_ERR_NOT_PERM);
    if (t_vpss_depth >= kMaxVpssChain)
        return HI_SUCCESS;  // groups bound in a ring: the picture goes no further
    JobScope job(g);
    // A group fed by another group in this thread works without its own
    // lock and keeps no last picture (the outer group keeps the order).
    const bool outer = t_vpss_depth == 0;
    std::unique_lock<std::mutex> w;
    if (outer) {
        w = TakeWork(Work(grp).lock, g);
        gr = Grp(grp, &err);
        if (!gr)
            return err;
        if (!gr->started)
            return Err(HI_ID_VPSS, MPP_ERR_NOT_PERM);
    }
    Planes in;
    if (frame.stVFrame.enPixelFormat != PIXEL_FORMAT_YUV_SEMIPLANAR_420 || !ResolveFrame(frame, &in) ||
        in.width < 2 || in.height < 2 || in.width > gr->attr.u32MaxW || in.height > gr->attr.u32MaxH)
        return Err(HI_ID_VPSS, MPP_ERR_ILLEGAL_PARAM);
    const uint32_t gen = gr->gen;
    // Groups fed by a group share nothing (their input is not sealed).
    const Seal seal = outer ? SealOf(frame) : Seal{};
    std::vector<ChnJob> jobs;
    for (int i = 0; i < VPSS_MAX_CHN_NUM; ++i) {
        VpssChn& c = gr->chn[i];
        ChnJob j;
        if (c.enabled && (c.depth > 0 || HasBindFrom(MPP_CHN_S{HI_ID_VPSS, grp, i})) && Plan(*gr, c, i, in, frame, seal, &j))
            jobs.push_back(j);
    }
    if (jobs.empty())
        return HI_SUCCESS;
    ++t_vpss_depth;
    Unlocked(g, [&] {
        for (ChnJob& j : jobs)
            Process(j, outer ? &Work(grp).last[j.chn] : nullptr);
    });
    --t_vpss_depth;
    for (ChnJob& j : jobs) {
        j.out.stVFrame.u64pts = frame.stVFrame.u64pts;
        j.out.stVFrame.u32TimeRef = frame.stVFrame.u32TimeRef;
        gr = &St().vpss[grp];
        if (!gr->created || gr->gen != gen || !gr->chn[j.chn].enabled) {  // gone meanwhile
            FreeFrame(j.out);
            continue;
        }
        if (j.refer) {
            // The block reads as the shared picture; written, it gets its own
            // copy (Unseal). It has no host pointer: its own bytes are not
            // the picture.
            St().mem.Refer(j.out.stVFrame.u32PhyAddr[0], std::move(j.refer));
            for (void*& v : j.out.stVFrame.pVirAddr)
                v = nullptr;
        }
        ++t_vpss_depth;
        DeliverToBinds(MPP_CHN_S{HI_ID_VPSS, grp, j.chn}, j.out, g);
        --t_vpss_depth;
        VpssChn& c = St().vpss[grp].chn[j.chn];
        if (c.depth == 0 || !St().vpss[grp].created || St().vpss[grp].gen != gen) {
            FreeFrame(j.out);
            continue;
        }
        c.out.push_back(j.out);
        while (c.out.size() > c.depth) {
            FreeFrame(c.out.front());
            c.out.pop_front();
        }
        Wake(Q::kVpss, grp, j.chn);
    }
    return HI_SUCCESS;
}

}  // namespace detail
}  // namespace mpp

using namespace mpp::detail;

#define VPSS_GRP_OR_FAIL(var, grp) \
    HI_S32 err_ = 0;               \
    VpssGrp* var = Grp(grp, &err_); \
    if (!var)                      \
    MPP_DONE(err_)
#define VPSS_CHN_OR_FAIL(var, grp, chn)  \
    HI_S32 err_ = 0;                     \
    VpssChn* var = Chn(grp, chn, &err_); \
    if (!var)                            \
    MPP_DONE(err_)

extern "C" {

HI_S32 HI_MPI_VPSS_CreateGrp(VPSS_GRP grp, const VPSS_GRP_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VPSS_CreateGrp", grp, attr ? attr->u32MaxW : 0, attr ? attr->u32MaxH : 0);
    if (grp < 0 || grp >= VPSS_MAX_GRP_NUM)
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_INVALID_DEVID));
    if (!attr)
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_NULL_PTR));
    if (!St().sys.inited)
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_SYS_NOTREADY));
    VpssGrp& gr = St().vpss[grp];
    if (gr.created)
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_EXIST));
    if (!ValidSize(attr->u32MaxW, attr->u32MaxH, 32) || attr->enPixFmt != PIXEL_FORMAT_YUV_SEMIPLANAR_420)
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_ILLEGAL_PARAM));
    gr = VpssGrp{};
    static uint32_t generations = 0;  // across resets too: a kept picture of an old group is never handed on
    gr.gen = ++generations;
    gr.created = true;
    gr.attr = *attr;
    gr.param = VPSS_GRP_PARAM_S{32, 0, 8, 8, 16, 8, 8, 8};
    for (VpssChn& c : gr.chn) {
        c.mode.enChnMode = VPSS_CHN_MODE_AUTO;
        c.mode.enPixelFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    }
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_DestroyGrp(VPSS_GRP grp) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VPSS_DestroyGrp", grp);
    VPSS_GRP_OR_FAIL(gr, grp);
    if (gr->started)
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_NOT_PERM));
    for (VpssChn& c : gr->chn) {
        DropQueues(c);
        for (uint32_t phys : c.held)
            FreeBlockAt(phys);
        Detach(c);
    }
    *gr = VpssGrp{};
    for (int i = 0; i < VPSS_MAX_CHN_NUM; ++i)
        Wake(Q::kVpss, grp, i);
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_StartGrp(VPSS_GRP grp) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VPSS_StartGrp", grp);
    VPSS_GRP_OR_FAIL(gr, grp);
    gr->started = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_StopGrp(VPSS_GRP grp) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VPSS_StopGrp", grp);
    VPSS_GRP_OR_FAIL(gr, grp);
    gr->started = false;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_ResetGrp(VPSS_GRP grp) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VPSS_ResetGrp", grp);
    VPSS_GRP_OR_FAIL(gr, grp);
    for (VpssChn& c : gr->chn)
        DropQueues(c);
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_GetGrpAttr(VPSS_GRP grp, VPSS_GRP_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VPSS_GetGrpAttr", grp);
    if (!attr)
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_NULL_PTR));
    VPSS_GRP_OR_FAIL(gr, grp);
    *attr = gr->attr;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_GetGrpParam(VPSS_GRP grp, VPSS_GRP_PARAM_S* param) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VPSS_GetGrpParam", grp);
    if (!param)
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_NULL_PTR));
    VPSS_GRP_OR_FAIL(gr, grp);
    *param = gr->param;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_SetGrpParam(VPSS_GRP grp, const VPSS_GRP_PARAM_S* param) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VPSS_SetGrpParam", grp);
    if (!param)
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_NULL_PTR));
    VPSS_GRP_OR_FAIL(gr, grp);
    if (param->u32Contrast > 64 || param->s32IeStrength < 0 || param->s32IeStrength > 63)
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_ILLEGAL_PARAM));
    gr->param = *param;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_SetGrpCrop(VPSS_GRP grp, const VPSS_CROP_INFO_S* crop) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VPSS_SetGrpCrop", grp, crop ? crop->stCropRect.s32X : 0, crop ? crop->stCropRect.s32Y : 0,
             crop ? crop->stCropRect.u32Width : 0, crop ? crop->stCropRect.u32Height : 0);
    if (!crop)
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_NULL_PTR));
    VPSS_GRP_OR_FAIL(gr, grp);
    const RECT_S& r = crop->stCropRect;
    if (crop->bEnable && (crop->enCropCoordinate != VPSS_CROP_ABS_COOR || r.s32X < 0 || r.s32Y < 0 ||
                          (r.s32X & 1) || (r.s32Y & 1) || r.u32Width < 2 || r.u32Height < 2 ||
                          (r.u32Width & 1) || (r.u32Height & 1) || r.u32Width > gr->attr.u32MaxW ||
                          r.u32Height > gr->attr.u32MaxH))
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_ILLEGAL_PARAM));
    gr->crop = *crop;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_GetGrpCrop(VPSS_GRP grp, VPSS_CROP_INFO_S* crop) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VPSS_GetGrpCrop", grp);
    if (!crop)
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_NULL_PTR));
    VPSS_GRP_OR_FAIL(gr, grp);
    *crop = gr->crop;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_SetModParam(const VPSS_MOD_PARAM_S* param) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VPSS_SetModParam", param ? param->u32VbSource : -1);
    if (!param)
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_NULL_PTR));
    if (param->u32VbSource > 2)
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_ILLEGAL_PARAM));
    St().vpss_mod = *param;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_GetModParam(VPSS_MOD_PARAM_S* param) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VPSS_GetModParam");
    if (!param)
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_NULL_PTR));
    *param = St().vpss_mod;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_EnableChn(VPSS_GRP grp, VPSS_CHN chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VPSS_EnableChn", grp, chn);
    VPSS_CHN_OR_FAIL(c, grp, chn);
    c->enabled = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_DisableChn(VPSS_GRP grp, VPSS_CHN chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VPSS_DisableChn", grp, chn);
    VPSS_CHN_OR_FAIL(c, grp, chn);
    c->enabled = false;
    DropQueues(*c);
    Wake(Q::kVpss, grp, chn);
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_SetChnAttr(VPSS_GRP grp, VPSS_CHN chn, const VPSS_CHN_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VPSS_SetChnAttr", grp, chn);
    if (!attr)
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_NULL_PTR));
    VPSS_CHN_OR_FAIL(c, grp, chn);
    const BORDER_S& b = attr->stBorder;
    if (attr->bBorderEn && (b.u32TopWidth > 14 || b.u32BottomWidth > 14 || b.u32LeftWidth > 14 ||
                            b.u32RightWidth > 14 || b.u32Color > 0xFFFFFF))
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_ILLEGAL_PARAM));
    c->attr = *attr;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_GetChnAttr(VPSS_GRP grp, VPSS_CHN chn, VPSS_CHN_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VPSS_GetChnAttr", grp, chn);
    if (!attr)
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_NULL_PTR));
    VPSS_CHN_OR_FAIL(c, grp, chn);
    *attr = c->attr;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_SetChnMode(VPSS_GRP grp, VPSS_CHN chn, const VPSS_CHN_MODE_S* mode) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VPSS_SetChnMode", grp, chn, mode ? static_cast<int64_t>(mode->enChnMode) : -1,
             mode ? mode->u32Width : 0, mode ? mode->u32Height : 0);
    if (!mode)
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_NULL_PTR));
    VPSS_CHN_OR_FAIL(c, grp, chn);
    if (mode->enChnMode != VPSS_CHN_MODE_AUTO && mode->enChnMode != VPSS_CHN_MODE_USER)
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_ILLEGAL_PARAM));
    if (mode->enChnMode == VPSS_CHN_MODE_USER &&
        (!ValidSize(mode->u32Width, mode->u32Height) || mode->enPixelFormat != PIXEL_FORMAT_YUV_SEMIPLANAR_420))
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_ILLEGAL_PARAM));
    c->mode = *mode;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_GetChnMode(VPSS_GRP grp, VPSS_CHN chn, VPSS_CHN_MODE_S* mode) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VPSS_GetChnMode", grp, chn);
    if (!mode)
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_NULL_PTR));
    VPSS_CHN_OR_FAIL(c, grp, chn);
    *mode = c->mode;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_SetDepth(VPSS_GRP grp, VPSS_CHN chn, HI_U32 depth) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VPSS_SetDepth", grp, chn, depth);
    VPSS_CHN_OR_FAIL(c, grp, chn);
    if (depth > VPSS_MAX_DEPTH)
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_ILLEGAL_PARAM));
    c->depth = depth;
    while (c->out.size() > depth) {
        FreeFrame(c->out.front());
        c->out.pop_front();
    }
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_GetDepth(VPSS_GRP grp, VPSS_CHN chn, HI_U32* depth) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VPSS_GetDepth", grp, chn);
    if (!depth)
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_NULL_PTR));
    VPSS_CHN_OR_FAIL(c, grp, chn);
    *depth = c->depth;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_AttachVbPool(VPSS_GRP grp, VPSS_CHN chn, VB_POOL pool) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VPSS_AttachVbPool", grp, chn, pool);
    VPSS_CHN_OR_FAIL(c, grp, chn);
    if (pool >= VB_MAX_POOLS || !St().vb.pools[pool].used || St().vb.pools[pool].common)
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_ILLEGAL_PARAM));
    if (c->pool == static_cast<int>(pool))
        MPP_DONE(HI_SUCCESS);
    Detach(*c);
    c->pool = static_cast<int>(pool);
    ++St().vb.pools[pool].attached;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_DetachVbPool(VPSS_GRP grp, VPSS_CHN chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VPSS_DetachVbPool", grp, chn);
    VPSS_CHN_OR_FAIL(c, grp, chn);
    if (c->pool < 0)
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_UNEXIST));
    DropQueues(*c);
    Detach(*c);
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VPSS_SendFrame(VPSS_GRP grp, const VIDEO_FRAME_INFO_S* frame, HI_S32 ms) {
    std::unique_lock<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VPSS_SendFrame", grp, ms);
    if (!frame)
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_NULL_PTR));
    MPP_DONE(VpssInput(grp, *frame, g));
}

HI_S32 HI_MPI_VPSS_GetChnFrame(VPSS_GRP grp, VPSS_CHN chn, VIDEO_FRAME_INFO_S* frame, HI_S32 ms) {
    std::unique_lock<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VPSS_GetChnFrame", grp, chn, ms);
    if (!frame)
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_NULL_PTR));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    for (;;) {
        VPSS_CHN_OR_FAIL(c, grp, chn);
        if (!c->enabled)
            MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_NOT_ENABLE));
        if (!c->out.empty()) {
            *frame = c->out.front();
            c->out.pop_front();
            c->held.push_back(frame->stVFrame.u32PhyAddr[0]);
            MPP_DONE(HI_SUCCESS);
        }
        if (ms == 0)
            MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_BUF_EMPTY));
        if (ms < 0)
            QueueCv(Q::kVpss, grp, chn).wait(g);
        else if (QueueCv(Q::kVpss, grp, chn).wait_until(g, deadline) == std::cv_status::timeout)
            ms = 0;
    }
}

HI_S32 HI_MPI_VPSS_ReleaseChnFrame(VPSS_GRP grp, VPSS_CHN chn, const VIDEO_FRAME_INFO_S* frame) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VPSS_ReleaseChnFrame", grp, chn);
    if (!frame)
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_NULL_PTR));
    VPSS_CHN_OR_FAIL(c, grp, chn);
    auto it = std::find(c->held.begin(), c->held.end(), frame->stVFrame.u32PhyAddr[0]);
    if (it == c->held.end())
        MPP_DONE(Err(HI_ID_VPSS, MPP_ERR_ILLEGAL_PARAM));
    FreeBlockAt(*it);
    c->held.erase(it);
    MPP_DONE(HI_SUCCESS);
}

}  // extern "C"
