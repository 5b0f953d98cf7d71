// Frames along binds, and the helpers of the modules' threads: stopped
// threads are joined outside the platform lock; pictures are copied out of
// and into frames.
#include <algorithm>
#include <cstring>

#include "state.h"

namespace mpp {
namespace detail {

void Retire(std::thread t) {
    if (t.joinable())
        St().retired.push_back(std::move(t));
}

void JoinRetired() {
    for (;;) {
        std::vector<std::thread> dead;
        {
            std::lock_guard<std::mutex> g(PlatformLock());
            dead.swap(St().retired);
        }
        if (dead.empty())
            return;
        for (std::thread& t : dead) {
            if (t.get_id() == std::this_thread::get_id())
                t.detach();  // a module's own thread stopping itself
            else
                t.join();
        }
    }
}

namespace {

bool SameEnd(const MPP_CHN_S& a, const MPP_CHN_S& b) {
    return a.enModId == b.enModId && a.s32DevId == b.s32DevId && a.s32ChnId == b.s32ChnId;
}

}  // namespace

bool HasBindFrom(const MPP_CHN_S& src) {
    for (const auto& b : St().sys.binds) {
        if (SameEnd(b.first, src))
            return true;
    }
    return false;
}

bool DeliverToBinds(const MPP_CHN_S& src, const VIDEO_FRAME_INFO_S& f) {
    bool taken = false;
    // A copy: a scaler group may change the binds while it works (it does not).
    const auto binds = St().sys.binds;
    for (const auto& [from, to] : binds) {
        if (!SameEnd(from, src))
            continue;
        switch (to.enModId) {
        case HI_ID_VPSS:
            taken |= VpssInput(to.s32DevId, f) == HI_SUCCESS;
            break;
        case HI_ID_VENC:
            taken |= VencFeed(to.s32ChnId, f, 0, nullptr) == HI_SUCCESS;
            break;
        case HI_ID_VO:
            VoFeed(to.s32DevId, to.s32ChnId, f);
            taken = true;
            break;
        default:
            break;
        }
    }
    return taken;
}

void StopModuleThreads() {
    StopVencThreads();
    StopVoThreads();
    StopViThreads();
    StopHdmiThreads();
    StopAudioThreads();
}

bool CopyPicture(const VIDEO_FRAME_INFO_S& f, Picture* out) {
    Planes p;
    if (f.stVFrame.enPixelFormat != PIXEL_FORMAT_YUV_SEMIPLANAR_420 || !ResolveFrame(f, &p))
        return false;
    out->Resize(p.width, p.height);
    out->pts = f.stVFrame.u64pts;
    const uint32_t s = out->stride();
    for (uint32_t r = 0; r < p.height; ++r)
        memcpy(&out->y[static_cast<size_t>(r) * s], p.y + static_cast<size_t>(r) * p.stride, p.width);
    for (uint32_t r = 0; r < (p.height + 1) / 2; ++r)
        memcpy(&out->vu[static_cast<size_t>(r) * s], p.uv + static_cast<size_t>(r) * p.stride,
               std::min<uint32_t>(s, p.stride));
    return true;
}

void PutPicture(const Picture& pic, const VIDEO_FRAME_INFO_S& f) {
    Planes o;
    if (!ResolveFrame(f, &o))
        return;
    Planes in{const_cast<uint8_t*>(pic.y.data()), const_cast<uint8_t*>(pic.vu.data()), pic.stride(), pic.w, pic.h};
    if (in.width == o.width && in.height == o.height) {
        for (uint32_t r = 0; r < o.height; ++r)
            memcpy(o.y + static_cast<size_t>(r) * o.stride, in.y + static_cast<size_t>(r) * in.stride, o.width);
        for (uint32_t r = 0; r < (o.height + 1) / 2; ++r)
            memcpy(o.uv + static_cast<size_t>(r) * o.stride, in.uv + static_cast<size_t>(r) * in.stride,
                   (o.width + 1) & ~1u);
        return;
    }
    ScaleFrame(in, o);
}

}  // namespace detail
}  // namespace mpp
