// Work counters of the stand-in and their file for benches (NODE_MPP_STATS).
#include "work.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "board_sim.h"
#include "state.h"

namespace mpp {
namespace detail {

namespace {

thread_local int t_timers = 0;  // timers running in this thread, nested

int K(PixelKind k) {
    return static_cast<int>(k);
}

// The two loads are separate, so a timer ending in between can show up in the time but not in the
// calls.
sim::WorkCounter Read(PixelKind k) {
    return sim::WorkCounter{Counters().calls[K(k)].load(), Counters().ns[K(k)].load()};
}

}  // namespace

// The empty braces zero the calls and ns arrays, which have no initialisers of their own.
WorkCounters& Counters() {
    static auto* c = new WorkCounters{};  // never destroyed: late threads count too
    return *c;
}

// The depth before the increment decides: a scale finds 0 and takes the start time, a copy inside
// it finds 1 and leaves start_ unset.
PixelTimer::PixelTimer(PixelKind kind) : kind_(kind), outer_(t_timers++ == 0) {
    if (outer_)
        start_ = std::chrono::steady_clock::now();
}

PixelTimer::~PixelTimer() {
    // Comes before the early return, since nested timers raised the depth too; otherwise it would
    // stay above 0 and this thread's later work would go uncounted.
    --t_timers;
    if (!outer_)
        return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
    Counters().calls[K(kind_)].fetch_add(1, std::memory_order_relaxed);
    Counters().ns[K(kind_)].fetch_add(static_cast<uint64_t>(ns.count()), std::memory_order_relaxed);
}

// Must be called without the platform lock held, as sim::Work() takes that mutex.
void MaybeWriteStats() {
    // Looked up once per process; later changes to the environment have no effect.
    static const char* path = getenv("NODE_MPP_STATS");
    if (!path || !*path)
        return;
    static std::atomic<int64_t> last{0};
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    int64_t prev = last.load();
    // Claims the turn before writing. With last at 5000, threads arriving at 6000 and 6003 may
    // both read 5000; the first swap succeeds, the other fails and returns.
    if (now - prev < 1000 || !last.compare_exchange_strong(prev, now))
        return;
    const sim::WorkStats w = sim::Work();
    std::string out;
    auto line = [&](const std::string& name, uint64_t v) { out += name + " " + std::to_string(v) + "\n"; };
    const std::pair<const char*, const sim::WorkCounter*> kinds[] = {
        {"scale", &w.scale},   {"copy", &w.copy},     {"fill", &w.fill},     {"convert", &w.convert},
        {"compare", &w.compare}, {"blend", &w.blend}, {"decode", &w.decode}, {"encode", &w.encode}};
    for (const auto& [name, c] : kinds) {
        line(std::string(name) + ".calls", c->calls);
        line(std::string(name) + ".ns", c->ns);
    }
    line("reused", w.reused);
    for (int d = 0; d < VO_MAX_DEV_NUM; ++d) {
        const std::string p = "vo" + std::to_string(d);
        line(p + ".frames", w.vo[d].frames);
        line(p + ".composed", w.vo[d].composed);
        line(p + ".missed", w.vo[d].missed);
        line(p + ".pass_ns", w.vo[d].pass_ns);
    }
    for (const board::InterruptReader& r : board::InterruptReaders()) {
        bool own = false;
        // An output without a display holds -1, which matches no open descriptor.
        for (const auto& o : w.vo)
            own |= o.irq_fd == r.fd;
        const std::string p = "irq." + std::to_string(r.fd);
        out += p + ".path " + r.path + "\n";
        line(p + ".own", own ? 1 : 0);
        line(p + ".reads", r.reads);
        line(p + ".missed", r.missed);
    }
    // Written beside the target and renamed over it, so a reader finds either the old file or the
    // new one whole.
    const std::string tmp = std::string(path) + ".new";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f)
        return;
    const bool ok = fwrite(out.data(), 1, out.size(), f) == out.size();
    // fclose comes first so that it runs even after a short write; it also reports a failed flush.
    // Either failure leaves the previous file in place.
    if (fclose(f) == 0 && ok)
        rename(tmp.c_str(), path);
}

}  // namespace detail

namespace sim {

WorkStats Work() {
    using detail::PixelKind;
    WorkStats w;
    w.scale = detail::Read(PixelKind::kScale);
    w.copy = detail::Read(PixelKind::kCopy);
    w.fill = detail::Read(PixelKind::kFill);
    w.convert = detail::Read(PixelKind::kConvert);
    w.compare = detail::Read(PixelKind::kCompare);
    w.blend = detail::Read(PixelKind::kBlend);
    w.decode = detail::Read(PixelKind::kDecode);
    w.encode = detail::Read(PixelKind::kEncode);
    w.reused = detail::Counters().reused.load();
    // Covers the outputs only, keeping their figures consistent with each other and the display
    // pointer valid while it is read.
    std::lock_guard<std::mutex> g(detail::PlatformLock());
    for (int d = 0; d < VO_MAX_DEV_NUM; ++d) {
        const detail::VoDev& v = detail::St().vo.dev[d];
        w.vo[d] = WorkStats::Output{v.frames, v.composed, v.missed, v.pass_ns, v.display ? v.display->irq_fd : -1};
    }
    return w;
}

}  // namespace sim
}  // namespace mpp
