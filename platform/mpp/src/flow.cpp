// Frames along binds, and what the modules' threads and pixel work share:
// stopped threads are joined outside the platform lock; jobs run pixel work
// outside it; each queue has its own condition; pictures are copied out of
// and into frames; a stage's last picture is kept to be handed on.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>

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

// ---- Jobs -------------------------------------------------------------------------

namespace {

struct Jobs {
    int running = 0;     // threads inside a job
    int quiescing = 0;   // calls waiting to free memory
    std::condition_variable cv;
    // Memory kept for running jobs: each piece with the count of pieces
    // kept up to it; a job notes that count when it starts, and a piece
    // goes once every job that started before it was kept has ended.
    uint64_t kept_count = 0;
    std::multiset<uint64_t> starts;  // of the running jobs
    std::deque<std::pair<uint64_t, std::shared_ptr<const void>>> kept;
};

Jobs& J() {
    static Jobs* j = new Jobs;  // never destroyed: jobs may end in late threads
    return *j;
}

thread_local int t_depth = 0;       // jobs of this thread, nested
thread_local uint64_t t_start = 0;  // the kept count when this thread's job started

}  // namespace

void KeepWhileJobsRun(std::shared_ptr<const void> p) {
    if (p && J().running > 0)
        J().kept.emplace_back(++J().kept_count, std::move(p));
}

JobScope::JobScope(std::unique_lock<std::mutex>& g) : g_(g) {
    if (t_depth++ == 0) {
        J().cv.wait(g, [] { return J().quiescing == 0; });
        ++J().running;
        t_start = J().kept_count;
        J().starts.insert(t_start);
    }
}

JobScope::~JobScope() {
    if (!g_.owns_lock())
        g_.lock();
    if (--t_depth == 0) {
        Jobs& j = J();
        --j.running;
        j.starts.erase(j.starts.find(t_start));
        const uint64_t oldest = j.starts.empty() ? UINT64_MAX : *j.starts.begin();
        while (!j.kept.empty() && j.kept.front().first <= oldest)
            j.kept.pop_front();
        j.cv.notify_all();
    }
}

void QuiesceJobs(std::unique_lock<std::mutex>& g) {
    const int self = t_depth > 0 ? 1 : 0;  // a job of this very thread (a painter's call) ends later
    ++J().quiescing;
    J().cv.wait(g, [self] { return J().running <= self; });
    --J().quiescing;
    J().cv.notify_all();
}

// ---- Queue conditions -----------------------------------------------------------

namespace {

constexpr size_t kCvSlots = 64;

std::condition_variable* Cvs() {
    static auto* cvs = new std::condition_variable[kCvSlots];  // never destroyed
    return cvs;
}

size_t Slot(Q kind, int a, int b) {
    return (static_cast<size_t>(kind) * 131 + static_cast<size_t>(a) * 17 + static_cast<size_t>(b)) % kCvSlots;
}

}  // namespace

std::condition_variable& QueueCv(Q kind, int a, int b) {
    return Cvs()[Slot(kind, a, b)];
}

void Wake(Q kind, int a, int b) {
    QueueCv(kind, a, b).notify_all();
}

void WakeAll() {
    for (size_t i = 0; i < kCvSlots; ++i)
        Cvs()[i].notify_all();
}

// ---- Binds ------------------------------------------------------------------------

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

bool Wanted(const MPP_CHN_S& src, int depth) {
    if (depth > 4)
        return false;  // groups bound in a ring
    for (const auto& [from, t] : St().sys.binds) {
        if (!SameEnd(from, src))
            continue;
        switch (t.enModId) {
        case HI_ID_VPSS: {
            if (t.s32DevId < 0 || t.s32DevId >= VPSS_MAX_GRP_NUM)
                break;
            const VpssGrp& gr = St().vpss[t.s32DevId];
            if (!gr.created || !gr.started)
                break;
            for (int i = 0; i < VPSS_MAX_CHN_NUM; ++i) {
                if (gr.chn[i].enabled &&
                    (gr.chn[i].depth > 0 || Wanted(MPP_CHN_S{HI_ID_VPSS, t.s32DevId, i}, depth + 1)))
                    return true;
            }
            break;
        }
        case HI_ID_VENC:
            if (t.s32ChnId >= 0 && t.s32ChnId < VENC_MAX_CHN_NUM && St().venc[t.s32ChnId].created &&
                St().venc[t.s32ChnId].receiving)
                return true;
            break;
        case HI_ID_VO:
            if (t.s32DevId >= 0 && t.s32DevId < VO_MAX_LAYER_NUM && t.s32ChnId >= 0 && t.s32ChnId < VO_MAX_CHN_NUM &&
                St().vo.layer[t.s32DevId].chn[t.s32ChnId].enabled)
                return true;
            break;
        default:
            break;
        }
    }
    return false;
}

bool DeliverToBinds(const MPP_CHN_S& src, const VIDEO_FRAME_INFO_S& f, std::unique_lock<std::mutex>& g) {
    // A copy: the binds may change while the lock is released.
    std::vector<MPP_CHN_S> to;
    for (const auto& [from, dst] : St().sys.binds) {
        if (SameEnd(from, src))
            to.push_back(dst);
    }
    if (to.empty())
        return false;
    JobScope job(g);
    bool taken = false;
    // Encoders (their frame-rate control) and output channels decide first
    // whether they take the picture: one copy serves them all.
    std::vector<MPP_CHN_S> copies;
    for (const MPP_CHN_S& t : to) {
        if (t.enModId == HI_ID_VENC) {
            bool take = false;
            if (VencAdmit(t.s32ChnId, 0, g, &take) == HI_SUCCESS) {
                taken = true;
                if (take)
                    copies.push_back(t);
            }
        } else if (t.enModId == HI_ID_VO) {
            taken = true;
            if (t.s32DevId >= 0 && t.s32DevId < VO_MAX_LAYER_NUM && t.s32ChnId >= 0 && t.s32ChnId < VO_MAX_CHN_NUM &&
                St().vo.layer[t.s32DevId].chn[t.s32ChnId].enabled)
                copies.push_back(t);
        }
    }
    Planes in;
    if (!copies.empty() && f.stVFrame.enPixelFormat == PIXEL_FORMAT_YUV_SEMIPLANAR_420 && ResolveFrame(f, &in)) {
        auto pic = std::make_shared<Picture>();
        Unlocked(g, [&] { CopyPicture(in, pic.get()); });
        pic->pts = f.stVFrame.u64pts;
        for (const MPP_CHN_S& t : copies) {
            if (t.enModId == HI_ID_VENC)
                VencPush(t.s32ChnId, pic, 0);
            else
                VoFeed(t.s32DevId, t.s32ChnId, pic);
        }
    }
    for (const MPP_CHN_S& t : to) {
        if (t.enModId == HI_ID_VPSS)
            taken |= VpssInput(t.s32DevId, f, g) == HI_SUCCESS;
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

// ---- Pictures ---------------------------------------------------------------------

void CopyPicture(const Planes& p, Picture* out) {
    out->Resize(p.width, p.height);
    CopyFrame(p, PlanesOf(*out));
}

bool StageKey::operator==(const StageKey& o) const {
    return memcmp(v, o.v, sizeof v) == 0;
}

bool SameContent(const Picture& kept, const Planes& in) {
    return !kept.y.empty() && SameContent(PlanesOf(kept), in);
}

bool SameContent(const Planes& a, const Planes& b) {
    if (a.width != b.width || a.height != b.height)
        return false;
    PixelTimer t(PixelKind::kCompare);
    for (uint32_t r = 0; r < b.height; ++r) {
        if (memcmp(a.y + static_cast<size_t>(r) * a.stride, b.y + static_cast<size_t>(r) * b.stride, b.width) != 0)
            return false;
    }
    const uint32_t cw = (b.width + 1) & ~1u;
    for (uint32_t r = 0; r < (b.height + 1) / 2; ++r) {
        if (memcmp(a.uv + static_cast<size_t>(r) * a.stride, b.uv + static_cast<size_t>(r) * b.stride, cw) != 0)
            return false;
    }
    return true;
}

bool StillCache::Reuse(const StageKey& key, const Planes& in, const Planes& out) {
    if (!keyed_ || !kept_ || !(key == key_) || out_.w != out.width || out_.h != out.height || !SameContent(in_, in))
        return false;
    CopyFrame(PlanesOf(out_), out);
    ++Counters().reused;
    return true;
}

void StillCache::Keep(const StageKey& key, const Planes& in, const Planes& out) {
    if (keyed_ && key == key_) {
        CopyPicture(in, &in_);
        CopyPicture(out, &out_);
        kept_ = true;
        return;
    }
    Clear();
    key_ = key;
    keyed_ = true;
}

void StillCache::Clear() {
    keyed_ = kept_ = false;
    in_ = Picture{};
    out_ = Picture{};
}

}  // namespace detail
}  // namespace mpp
