// Video output: devices with their timing, video and graphic layers,
// channels, write-back. Device 0 drives the board clock: when it starts,
// every frame interrupt of the board follows its frame rate.
#include <pthread.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "board_dev.h"
#include "board_sim.h"
#include "mpp_sim.h"
#include "state.h"

namespace mpp {
namespace detail {

namespace {

void StopDisplay(VoDev& d) {
    if (!d.display)
        return;
    d.display->stop = true;
    uint64_t one = 1;
    ssize_t r = write(d.display->wake_fd, &one, sizeof one);
    (void)r;
    Retire(std::move(d.display->thread));
    d.display.reset();
}

void FreeComposite(VoDev& d) {
    if (d.comp_phys)
        St().mem.Free(d.comp_phys);
    PhysMemory::FreeHost(d.comp_back, d.comp_size);
    d.comp_phys = 0;
    d.comp_host = nullptr;
    d.comp_back = nullptr;
    d.comp_size = 0;
    d.comp = VIDEO_FRAME_INFO_S{};
}

void DropWbc(VoWbc& w) {
    for (const auto& f : w.frames)
        FreeFrame(f);
    w.frames.clear();
    for (uint32_t phys : w.held)
        FreeBlockAt(phys);
    w.held.clear();
}

}  // namespace

void StopVoThreads() {
    for (VoDev& d : St().vo.dev)
        StopDisplay(d);
}

void ResetVo() {
    for (VoDev& d : St().vo.dev) {
        StopDisplay(d);
        FreeComposite(d);
    }
    for (VoWbc& w : St().vo.wbc)
        DropWbc(w);
    St().vo = Vo{};
}

void VoFeed(int layer, int chn, std::shared_ptr<const Picture> pic) {
    if (layer < 0 || layer >= VO_MAX_LAYER_NUM || chn < 0 || chn >= VO_MAX_CHN_NUM)
        return;
    VoChn& c = St().vo.layer[layer].chn[chn];
    if (!c.enabled)
        return;
    c.queue.push_back(std::move(pic));
    while (c.queue.size() > kVoChnDepth) {  // a display that does not take them loses the oldest
        c.queue.pop_front();
        ++c.dropped;
    }
}

namespace {

struct Timing {
    int sync;
    uint32_t w, h;
    double rate;
};

// The timings the output device drives (size and frame rate).
constexpr Timing kTimings[] = {
    {VO_OUTPUT_PAL, 720, 576, 25},          {VO_OUTPUT_NTSC, 720, 480, 30},
    {VO_OUTPUT_1080P24, 1920, 1080, 24},    {VO_OUTPUT_1080P25, 1920, 1080, 25},
    {VO_OUTPUT_1080P30, 1920, 1080, 30},    {VO_OUTPUT_720P50, 1280, 720, 50},
    {VO_OUTPUT_720P60, 1280, 720, 60},      {VO_OUTPUT_1080I50, 1920, 1080, 25},
    {VO_OUTPUT_1080I60, 1920, 1080, 30},    {VO_OUTPUT_1080P50, 1920, 1080, 50},
    {VO_OUTPUT_1080P60, 1920, 1080, 60},    {VO_OUTPUT_576P50, 720, 576, 50},
    {VO_OUTPUT_480P60, 720, 480, 60},       {VO_OUTPUT_640x480_60, 640, 480, 60},
    {VO_OUTPUT_800x600_60, 800, 600, 60},   {VO_OUTPUT_1024x768_60, 1024, 768, 60},
    {VO_OUTPUT_1280x1024_60, 1280, 1024, 60}, {VO_OUTPUT_1366x768_60, 1366, 768, 60},
    {VO_OUTPUT_1440x900_60, 1440, 900, 60}, {VO_OUTPUT_1280x800_60, 1280, 800, 60},
    {VO_OUTPUT_1680x1050_60, 1680, 1050, 60}, {VO_OUTPUT_SYNC_23, 1920, 1080, 60},
    {VO_OUTPUT_1600x1200_60, 1600, 1200, 60}, {VO_OUTPUT_1920x1200_60, 1920, 1200, 60},
    {VO_OUTPUT_SYNC_26, 1680, 1050, 60},    {VO_OUTPUT_SYNC_27, 2560, 1440, 60},
    {VO_OUTPUT_2560x1600_60, 2560, 1600, 60}, {VO_OUTPUT_3840x2160_30, 3840, 2160, 30},
    {VO_OUTPUT_3840x2160_60, 3840, 2160, 60},
};

const Timing* FindTiming(int sync) {
    for (const Timing& t : kTimings) {
        if (t.sync == sync)
            return &t;
    }
    return nullptr;
}

// The pixel clock of the video PLL as the registers program it, in Hz
// (reference 24 MHz); 0 when the registers hold no valid setting.
double PllPixelClock() {
    const uint32_t w0 = board::ReadRegister(board::kRegVoPll0);
    const uint32_t w1 = board::ReadRegister(board::kRegVoPll1);
    const uint32_t d = (board::ReadRegister(board::kRegVoClkDiv) & 0xF) + 1;
    const uint32_t p2 = w0 >> 28, p1 = (w0 >> 24) & 0xF, frac = w0 & 0xFFFFFF;
    const uint32_t refdiv = (w1 >> 12) & 0x3F, fbdiv = w1 & 0xFFF;
    if (p1 == 0 || p2 == 0 || refdiv == 0)
        return 0;
    const double vco_khz = 24000.0 / refdiv * (fbdiv + frac / 16777216.0);
    return vco_khz / (p1 * p2) * 1000.0 / d;
}

// Size and frame rate of a device's timing; false for an unknown timing.
bool DeviceTiming(const VO_PUB_ATTR_S& a, uint32_t* w, uint32_t* h, double* rate) {
    if (a.enIntfSync == VO_OUTPUT_USER) {
        const VO_SYNC_INFO_S& s = a.stSyncInfo;
        *w = s.u16Hact;
        *h = s.u16Vact;
        const double total = static_cast<double>(s.u16Hact + s.u16Hbb + s.u16Hfb) * (s.u16Vact + s.u16Vbb + s.u16Vfb);
        const double clock = PllPixelClock();
        *rate = (clock > 0 && total > 0) ? clock / total : 60.0;
        return *w > 0 && *h > 0;
    }
    const Timing* t = FindTiming(a.enIntfSync);
    if (!t)
        return false;
    *w = t->w;
    *h = t->h;
    *rate = t->rate;
    return true;
}

void DriveBoardClock(VoDev& d) {
    uint32_t w, h;
    double rate;
    if (DeviceTiming(d.attr, &w, &h, &rate)) {
        d.frame_rate = rate;
        board::SetFrameRate(rate);
    }
}

// The PLL registers are written after the device starts with a custom
// timing: the board clock follows them.
void WatchPll() {
    static bool watching = false;
    if (watching)
        return;
    watching = true;
    board::AddRegisterWatch(board::kRegVoPll0, 8, [](uint32_t, uint32_t) {
        std::lock_guard<std::mutex> g(PlatformLock());
        VoDev& d = St().vo.dev[0];
        if (d.enabled && d.attr.enIntfSync == VO_OUTPUT_USER)
            DriveBoardClock(d);
    });
}

// Draws a picture (planes) into the rectangle r of the composed frame,
// scaled to it; r is clipped to the frame and kept even.
// The part of a fw x fh frame a rectangle covers, clipped and kept even;
// false when nothing of it is left.
bool ClipRect(const RECT_S& r, uint32_t fw, uint32_t fh, int64_t* x, int64_t* y, int64_t* w, int64_t* h) {
    *x = std::max<int64_t>(r.s32X, 0) & ~1ll;
    *y = std::max<int64_t>(r.s32Y, 0) & ~1ll;
    *w = std::min<int64_t>(r.u32Width, fw - *x) & ~1ll;
    *h = std::min<int64_t>(r.u32Height, fh - *y) & ~1ll;
    return *x < fw && *y < fh && *w >= 2 && *h >= 2;
}

void DrawInto(const Planes& comp, const Planes& src, RECT_S r) {
    int64_t x, y, w, h;
    if (!ClipRect(r, comp.width, comp.height, &x, &y, &w, &h) || src.width < 2 || src.height < 2)
        return;
    const Planes dst{comp.y + y * comp.stride + x, comp.uv + (y / 2) * comp.stride + x, comp.stride,
                     static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
    ScaleFrame(src, dst);  // the same size: a copy
}

// What one picture of a device is made of: its background and size, and
// each channel drawn (lowest priority first) with its source and rectangle.
struct Draw {
    Planes src;                          // a frame shown by address (resolved in the job)
    uint32_t phys[2] = {0, 0};           // its addresses
    std::shared_ptr<const Picture> pic;  // or the last picture that came along a bind
    RECT_S on;
};

struct Composition {
    uint32_t bg = 0, w = 0, h = 0;
    std::vector<Draw> draws;

    // The same sources in the same places: with unchanged contents, the
    // same picture.
    bool SameLayout(const Composition& o) const {
        if (bg != o.bg || w != o.w || h != o.h || draws.size() != o.draws.size())
            return false;
        for (size_t i = 0; i < draws.size(); ++i) {
            const Draw& a = draws[i];
            const Draw& b = o.draws[i];
            if (a.pic != b.pic || a.phys[0] != b.phys[0] || a.phys[1] != b.phys[1] || a.src.width != b.src.width ||
                a.src.height != b.src.height || a.src.stride != b.src.stride || a.on.s32X != b.on.s32X ||
                a.on.s32Y != b.on.s32Y || a.on.u32Width != b.on.u32Width || a.on.u32Height != b.on.u32Height)
                return false;
        }
        return true;
    }
};

// The channels of one layer, lowest priority first (lock held): each
// channel with a bound picture waiting takes one per device frame.
void CollectLayer(VoLayer& l, Composition* out) {
    const RECT_S& disp = l.attr.stDispRect;
    const SIZE_S& img = l.attr.stImageSize;
    std::vector<int> order;
    for (int i = 0; i < VO_MAX_CHN_NUM; ++i) {
        VoChn& c = l.chn[i];
        if (!c.enabled)
            continue;
        if (!c.queue.empty()) {  // one bound frame per device frame
            c.pic = std::move(c.queue.front());
            c.queue.pop_front();
        }
        if (c.has_frame || c.pic)
            order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return l.chn[a].attr.u32Priority < l.chn[b].attr.u32Priority; });
    for (int i : order) {
        VoChn& c = l.chn[i];
        Draw d;
        if (c.has_frame) {
            if (!ResolveFrame(c.frame, &d.src))
                continue;
            d.phys[0] = c.frame.stVFrame.u32PhyAddr[0];
            d.phys[1] = c.frame.stVFrame.u32PhyAddr[1];
        } else {
            d.pic = c.pic;
            d.src = PlanesOf(*c.pic);
        }
        // Channel rectangles are in the layer's image; the image fills the
        // layer's display rectangle on the device.
        const double sx = img.u32Width ? static_cast<double>(disp.u32Width) / img.u32Width : 1.0;
        const double sy = img.u32Height ? static_cast<double>(disp.u32Height) / img.u32Height : 1.0;
        const RECT_S& r = c.attr.stRect;
        d.on = RECT_S{disp.s32X + static_cast<HI_S32>(r.s32X * sx), disp.s32Y + static_cast<HI_S32>(r.s32Y * sy),
                      static_cast<HI_U32>(r.u32Width * sx), static_cast<HI_U32>(r.u32Height * sy)};
        out->draws.push_back(std::move(d));
    }
}

// The part of the composed frame a draw covers, clipped as DrawInto clips
// it; false when it draws nothing.
bool DrawnRect(const Draw& d, uint32_t fw, uint32_t fh, int64_t* x, int64_t* y, int64_t* w, int64_t* h) {
    return ClipRect(d.on, fw, fh, x, y, w, h) && d.src.width >= 2 && d.src.height >= 2;
}

// Whether the draws together cover the whole frame (the background is then
// not seen): every band between the rectangles' edges is covered across.
bool Covered(const Composition& c, uint32_t fw, uint32_t fh) {
    struct R {
        int64_t x0, y0, x1, y1;
    };
    std::vector<R> rs;
    std::vector<int64_t> ys{0, static_cast<int64_t>(fh)};
    for (const Draw& d : c.draws) {
        int64_t x, y, w, h;
        if (!DrawnRect(d, fw, fh, &x, &y, &w, &h))
            continue;
        rs.push_back(R{x, y, x + w, y + h});
        ys.push_back(y);
        ys.push_back(y + h);
    }
    std::sort(ys.begin(), ys.end());
    for (size_t i = 0; i + 1 < ys.size(); ++i) {
        if (ys[i] == ys[i + 1])
            continue;
        std::vector<std::pair<int64_t, int64_t>> spans;
        for (const R& r : rs) {
            if (r.y0 <= ys[i] && r.y1 >= ys[i + 1])
                spans.emplace_back(r.x0, r.x1);
        }
        std::sort(spans.begin(), spans.end());
        int64_t reach = 0;
        for (const auto& [a, b] : spans) {
            if (a > reach)
                break;
            reach = std::max(reach, b);
        }
        if (reach < static_cast<int64_t>(fw))
            return false;
    }
    return true;
}

// Whether draw i of a composition is a frame shown by address that lands
// in the composed picture `comp` as it is read: drawn at its own size (a
// copy) and not drawn over by a later channel. Then *at is its place in
// `comp`, which holds what was read of it.
bool DrawnAsIs(const Composition& c, size_t i, const Planes& comp, Planes* at) {
    const Draw& d = c.draws[i];
    int64_t x, y, w, h;
    if (d.pic || !DrawnRect(d, comp.width, comp.height, &x, &y, &w, &h) || w != d.src.width || h != d.src.height)
        return false;
    for (size_t j = i + 1; j < c.draws.size(); ++j) {
        int64_t x2, y2, w2, h2;
        if (DrawnRect(c.draws[j], comp.width, comp.height, &x2, &y2, &w2, &h2) && x2 < x + w && x < x2 + w2 &&
            y2 < y + h && y < y2 + h2)
            return false;
    }
    *at = Planes{comp.y + y * comp.stride + x, comp.uv + (y / 2) * comp.stride + x, comp.stride,
                 static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
    return true;
}

// The pixel work of one picture into `comp` (no lock).
void Compose(const Composition& c, const Planes& comp) {
    if (!Covered(c, comp.width, comp.height)) {
        uint8_t Y, U, V;
        RgbToYuv(c.bg, &Y, &U, &V);
        FillRect(comp, 0, 0, comp.width, comp.height, Y, U, V);
    }
    for (const Draw& d : c.draws)
        DrawInto(comp, d.src, d.on);
}

// A write-back picture to make: its write-back and block.
struct WbcJob {
    int wbc;
    VIDEO_FRAME_INFO_S f;
    Planes o;
};

}  // namespace

// What the display thread of a device keeps from frame to frame: the last
// composition, the content of the frames it showed by address, the last
// write-back pictures.
struct VoDisplayCache {
    bool valid = false;
    Composition last;
    std::vector<Picture> kept;  // by draw: a frame shown by address (empty: not kept)
    std::vector<bool> as_is;    // by draw: compared with the composed picture instead (DrawnAsIs)
    std::array<Picture, VO_MAX_WBC_NUM> wbc;
};

namespace {

// Processor time of the calling thread, in nanoseconds.
uint64_t ThreadNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// What a device's picture is made of (lock held): its background and
// size, the device's own video layer, then the picture-in-picture layer on
// top.
Composition CollectComposition(int dev, const VoDev& d, const Planes& comp) {
    Composition now;
    now.bg = d.attr.u32BgColor;
    now.w = comp.width;
    now.h = comp.height;
    for (int pass = 0; pass < 2; ++pass) {
        for (int li = 0; li < VO_MAX_LAYER_NUM; ++li) {
            VoLayer& l = St().vo.layer[li];
            if (l.dev != dev || !l.enabled || (li == 2) != (pass == 1))
                continue;
            CollectLayer(l, &now);
        }
    }
    return now;
}

// Write-back of the device (lock held): its picture at the write-back's
// size and frame rate, into the write-back queue of its depth; a block
// for each picture due.
std::vector<WbcJob> CollectWriteBacks(int dev, const VoDev& d) {
    std::vector<WbcJob> wbcs;
    for (int i = 0; i < VO_MAX_WBC_NUM; ++i) {
        VoWbc& w = St().vo.wbc[i];
        if (!w.enabled || w.source.enSourceType != VO_WBC_SOURCE_DEV || static_cast<int>(w.source.u32SourceId) != dev)
            continue;
        const double rate = d.frame_rate;
        w.credit += rate > 0 ? std::min(1.0, w.attr.u32FrameRate / rate) : 1.0;
        if (w.credit < 1.0 - 1e-9)
            continue;
        w.credit -= 1.0;
        if (w.depth == 0)
            continue;
        WbcJob j{i, {}, {}};
        if (!NewFrame(-1, w.attr.stTargetSize.u32Width, w.attr.stTargetSize.u32Height, &j.f))
            continue;  // no free block: this picture is lost
        ResolveFrame(j.f, &j.o);
        wbcs.push_back(j);
    }
    return wbcs;
}

// Whether the picture would differ from the one the device shows (comp):
// another layout, or a frame shown by address whose content changed (no
// lock).
bool PictureChanged(const Composition& now, const Planes& comp, const VoDisplayCache& cache) {
    bool changed = !cache.valid || !now.SameLayout(cache.last);
    for (size_t i = 0; i < now.draws.size() && !changed; ++i) {
        const Draw& dr = now.draws[i];
        Planes at;
        if (dr.pic)
            continue;
        changed = cache.as_is[i] ? !DrawnAsIs(now, i, comp, &at) || !SameContent(at, dr.src)
                                 : !SameContent(cache.kept[i], dr.src);
    }
    return changed;
}

// Composes the picture into back (no lock). The content of frames shown by
// address is kept once the same composition comes twice: a still is then
// compared, not composed. Their owners redraw them in place while this
// runs, so a kept frame is composed from its copy: the picture frozen as a
// still is the content compared, never one torn by a redraw. A frame the
// composed picture holds as it was read (DrawnAsIs) is compared with the
// composed picture itself: no copy is kept.
void ComposeAside(const Composition& now, const Planes& back, VoDisplayCache& cache) {
    const bool same = cache.valid && now.SameLayout(cache.last);
    Composition composed = now;
    cache.kept.resize(now.draws.size());
    cache.as_is.assign(now.draws.size(), false);
    for (size_t i = 0; i < now.draws.size(); ++i) {
        Planes at;
        cache.as_is[i] = DrawnAsIs(now, i, back, &at);
        if (same && !now.draws[i].pic && !cache.as_is[i]) {
            CopyPicture(now.draws[i].src, &cache.kept[i]);
            composed.draws[i].src = PlanesOf(cache.kept[i]);
        } else {
            cache.kept[i] = Picture{};
        }
    }
    Compose(composed, back);
    cache.last = now;
    cache.valid = true;
}

// The write-back pictures from the picture shown (no lock); an unchanged
// picture gives the write-back picture made of it before.
void MakeWriteBacks(const std::vector<WbcJob>& wbcs, const Planes& shown, bool changed, VoDisplayCache& cache) {
    for (const WbcJob& j : wbcs) {
        Picture& kept = cache.wbc[j.wbc];
        if (!changed && kept.w == j.o.width && kept.h == j.o.height) {
            CopyFrame(PlanesOf(kept), j.o);
            continue;
        }
        ScaleFrame(shown, j.o);
        if (changed)
            kept = Picture{};
        else
            CopyPicture(j.o, &kept);
    }
}

// The composed picture becomes the device's at once (lock held).
void SwapInComposed(VoDev& d, const Planes& back) {
    d.comp_back = St().mem.Swap(d.comp_phys, back.y);
    d.comp_host = back.y;
    d.comp.stVFrame.pVirAddr[0] = back.y;
    d.comp.stVFrame.pVirAddr[1] = d.comp.stVFrame.pVirAddr[2] = back.uv;
    ++d.composed;
}

// The write-back pictures into their queues (lock held), stamped with the
// device's frame count; a write-back disabled meanwhile gets none.
void QueueWriteBacks(const VoDev& d, std::vector<WbcJob>& wbcs) {
    for (WbcJob& j : wbcs) {
        VoWbc& w = St().vo.wbc[j.wbc];
        if (!w.enabled) {
            FreeFrame(j.f);
            continue;
        }
        j.f.stVFrame.u64pts = d.frames;
        w.frames.push_back(j.f);
        while (w.frames.size() > w.depth) {
            FreeFrame(w.frames.front());
            w.frames.pop_front();
        }
        Wake(Q::kWbc, j.wbc);
    }
}

// One frame of an output device (lock held by g): the composition is
// collected, then composed aside without the lock unless nothing in it
// changed, swapped in, and written back.
void ComposeDevice(int dev, const VoDisplay* disp, VoDisplayCache& cache, std::unique_lock<std::mutex>& g) {
    const uint64_t start = ThreadNs();
    JobScope job(g);
    VoDev& d = St().vo.dev[dev];
    Planes comp;
    if (!d.enabled || d.display.get() != disp || !d.comp_back || !ResolveFrame(d.comp, &comp))
        return;  // stopped while this job waited to start
    const Composition now = CollectComposition(dev, d, comp);
    Planes back = comp;
    back.y = d.comp_back;
    back.uv = d.comp_back + (comp.uv - comp.y);
    std::vector<WbcJob> wbcs = CollectWriteBacks(dev, d);
    bool changed = false;
    Unlocked(g, [&] {
        changed = PictureChanged(now, comp, cache);
        if (changed)
            ComposeAside(now, back, cache);
        else
            ++Counters().reused;
        MakeWriteBacks(wbcs, changed ? back : comp, changed, cache);
    });
    if (changed)
        SwapInComposed(d, back);
    QueueWriteBacks(d, wbcs);
    ++d.frames;
    d.pass_ns += ThreadNs() - start;
    Wake(Q::kVo, dev);
}

// The composed picture on request, for a program run in its own process:
// with NODE_MPP_VO_DUMP=DIR, a file DIR/vo<dev>.request makes the next frame
// of the device go to DIR/vo<dev>.png (written beside itself and renamed),
// after which the request is removed. The planes are copied under the lock
// and written outside it.
void DumpOnRequest(int dev, const std::string& dir) {
    const std::string base = dir + "/vo" + std::to_string(dev);
    const std::string request = base + ".request";
    if (access(request.c_str(), F_OK) != 0)
        return;
    sim::VoPicture pic;
    if (!sim::VoDevCopy(dev, &pic))
        return;
    const std::string tmp = base + ".png.tmp";
    if (sim::WritePng(pic.luma.data(), pic.chroma.data(), pic.stride, pic.width, pic.height, tmp))
        rename(tmp.c_str(), (base + ".png").c_str());
    else
        unlink(tmp.c_str());
    unlink(request.c_str());
}

void DisplayLoop(int dev, std::shared_ptr<VoDisplay> disp, double rate) {
    // Device 0 runs on the board clock's frame interrupts; the others on
    // their own timing.
    const int irq = disp->irq_fd;
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / (rate > 0 ? rate : 60.0)));
    auto next = std::chrono::steady_clock::now() + period;
    VoDisplayCache cache;
    bool have_frame = false;
    uint32_t last_frame = 0;
    for (;;) {
        pollfd fds[2] = {{disp->wake_fd, POLLIN, 0}, {irq, POLLIN, 0}};
        int timeout = -1;
        if (irq < 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        const int n = poll(fds, irq >= 0 ? 2 : 1, timeout);
        if (n < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN)
            break;  // stop
        bool tick = false;
        uint64_t missed = 0;
        if (irq >= 0 && (fds[1].revents & POLLIN)) {
            uint32_t rec[3];
            tick = board_read(irq, rec, sizeof rec) == static_cast<ssize_t>(sizeof rec);
            if (tick) {
                if (have_frame && rec[0] - last_frame > 1 && rec[0] - last_frame < 0x80000000u)
                    missed = rec[0] - last_frame - 1;
                have_frame = true;
                last_frame = rec[0];
            }
        } else if (irq < 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= next) {
                // A late pass makes one frame; the frames it came too late
                // for are missed, not made in a burst.
                const auto late = (now - next) / period;
                missed = static_cast<uint64_t>(late);
                next += period * (late + 1);
                tick = true;
            }
        }
        if (!tick)
            continue;
        {
            std::unique_lock<std::mutex> g(PlatformLock());
            if (disp->stop)
                break;
            St().vo.dev[dev].missed += missed;
            ComposeDevice(dev, disp.get(), cache, g);
        }
        if (!disp->dump_dir.empty())
            DumpOnRequest(dev, disp->dump_dir);
        MaybeWriteStats();
    }
    if (irq >= 0)
        board_close(irq);
    close(disp->wake_fd);
}

HI_S32 DevCheck(VO_DEV dev) {
    return CheckId(HI_ID_VO, dev, VO_MAX_DEV_NUM, MPP_ERR_INVALID_DEVID);
}

HI_S32 LayerCheck(VO_LAYER layer) {
    return CheckId(HI_ID_VO, layer, VO_MAX_LAYER_NUM, MPP_ERR_INVALID_DEVID);
}

HI_S32 ChnCheck(VO_LAYER layer, VO_CHN chn) {
    const HI_S32 e = LayerCheck(layer);
    if (e != HI_SUCCESS)
        return e;
    return (chn < 0 || chn >= VO_MAX_CHN_NUM) ? Err(HI_ID_VO, MPP_ERR_INVALID_CHNID) : HI_SUCCESS;
}

HI_S32 WbcCheck(VO_WBC wbc) {
    return CheckId(HI_ID_VO, wbc, VO_MAX_WBC_NUM, MPP_ERR_INVALID_DEVID);
}

bool LayerBusy(const VoLayer& l) {
    for (const VoChn& c : l.chn) {
        if (c.enabled)
            return true;
    }
    return false;
}

}  // namespace
}  // namespace detail
}  // namespace mpp

using namespace mpp::detail;

extern "C" {

HI_S32 HI_MPI_VO_SetPubAttr(VO_DEV dev, const VO_PUB_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_SetPubAttr", dev, attr ? static_cast<int64_t>(attr->enIntfType) : -1,
             attr ? static_cast<int64_t>(attr->enIntfSync) : -1);
    MPP_CHECK(DevCheck(dev));
    if (!attr)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NULL_PTR));
    VoDev& d = St().vo.dev[dev];
    if (d.enabled)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_PERM));
    const bool cvbs = attr->enIntfType == VO_INTF_CVBS;
    if (cvbs != (dev == 2))
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_SUPPORT));
    if (cvbs && attr->enIntfSync != VO_OUTPUT_PAL && attr->enIntfSync != VO_OUTPUT_NTSC)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_SUPPORT));
    uint32_t w, h;
    double rate;
    if (!DeviceTiming(*attr, &w, &h, &rate) || attr->u32BgColor > 0xFFFFFF)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_ILLEGAL_PARAM));
    d.attr = *attr;
    d.attr_set = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VO_GetPubAttr(VO_DEV dev, VO_PUB_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_GetPubAttr", dev);
    MPP_CHECK(DevCheck(dev));
    MPP_DONE(CopyOut(HI_ID_VO, St().vo.dev[dev].attr, attr, St().vo.dev[dev].attr_set));
}

HI_S32 HI_MPI_VO_Enable(VO_DEV dev) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_Enable", dev);
    MPP_CHECK(DevCheck(dev));
    VoDev& d = St().vo.dev[dev];
    if (!d.attr_set)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_CONFIG));
    if (d.enabled)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_PERM));
    uint32_t w, h;
    DeviceTiming(d.attr, &w, &h, &d.frame_rate);
    // The composed picture of the device, in buffer memory.
    const uint32_t stride = AlignUp(w, 16);
    d.comp_size = stride * AlignUp(h, 2) * 3 / 2;
    d.comp_phys = St().mem.Alloc(d.comp_size, &d.comp_host);
    d.comp_back = d.comp_phys ? PhysMemory::MapHost(d.comp_size) : nullptr;
    if (!d.comp_back) {
        FreeComposite(d);
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOMEM));
    }
    d.enabled = true;
    VIDEO_FRAME_S& v = d.comp.stVFrame;
    v.u32Width = w;
    v.u32Height = h;
    v.u32Field = VIDEO_FIELD_FRAME;
    v.enPixelFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    v.u32PhyAddr[0] = d.comp_phys;
    v.u32PhyAddr[1] = v.u32PhyAddr[2] = d.comp_phys + stride * AlignUp(h, 2);
    v.pVirAddr[0] = d.comp_host;
    v.pVirAddr[1] = v.pVirAddr[2] = d.comp_host + static_cast<size_t>(stride) * AlignUp(h, 2);
    v.u32Stride[0] = v.u32Stride[1] = v.u32Stride[2] = stride;
    d.comp.u32PoolId = VB_INVALID_POOLID;
    d.frames = d.composed = d.missed = d.pass_ns = 0;
    if (dev == 0) {
        WatchPll();
        DriveBoardClock(d);
    }
    d.display = std::make_shared<VoDisplay>();
    d.display->wake_fd = eventfd(0, EFD_CLOEXEC);
    if (const char* dir = getenv("NODE_MPP_VO_DUMP"))
        d.display->dump_dir = dir;
    // Opened here, not in the thread: the first tick after the enable counts.
    if (dev == 0)
        d.display->irq_fd = board_open("/dev/interrupt0", O_RDONLY | O_NONBLOCK);
    d.display->thread = std::thread(DisplayLoop, dev, d.display, d.frame_rate);
    pthread_setname_np(d.display->thread.native_handle(), ("mpp-vo" + std::to_string(dev)).c_str());
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VO_Disable(VO_DEV dev) {
    const HI_S32 r = [&]() -> HI_S32 {
        std::unique_lock<std::mutex> g(PlatformLock());
        QuiesceJobs(g);  // the composed picture goes
        MPP_CALL("HI_MPI_VO_Disable", dev);
        MPP_CHECK(DevCheck(dev));
        for (const VoLayer& l : St().vo.layer) {
            if (l.dev == dev && l.enabled)
                MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_PERM));
        }
        for (const VoWbc& w : St().vo.wbc) {
            if (w.enabled && w.source.enSourceType == VO_WBC_SOURCE_DEV && static_cast<int>(w.source.u32SourceId) == dev)
                MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_PERM));  // its write-back still runs
        }
        VoDev& d = St().vo.dev[dev];
        StopDisplay(d);
        FreeComposite(d);
        d.enabled = false;
        MPP_DONE(HI_SUCCESS);
    }();
    JoinRetired();
    return r;
}

HI_S32 HI_MPI_VO_GetDevFrameRate(VO_DEV dev, HI_U32* rate) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_GetDevFrameRate", dev);
    MPP_CHECK(DevCheck(dev));
    if (!rate)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NULL_PTR));
    if (!St().vo.dev[dev].enabled)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_ENABLE));
    *rate = static_cast<HI_U32>(std::lround(St().vo.dev[dev].frame_rate));
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VO_SetVideoLayerAttr(VO_LAYER layer, const VO_VIDEO_LAYER_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_SetVideoLayerAttr", layer, attr ? attr->stImageSize.u32Width : 0,
             attr ? attr->stImageSize.u32Height : 0, attr ? attr->u32DispFrmRt : 0);
    MPP_CHECK(LayerCheck(layer));
    if (!attr)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NULL_PTR));
    VoLayer& l = St().vo.layer[layer];
    if (l.dev < 0 || !St().vo.dev[l.dev].attr_set)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_CONFIG));
    if (l.enabled)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_PERM));
    uint32_t w, h;
    double rate;
    DeviceTiming(St().vo.dev[l.dev].attr, &w, &h, &rate);
    const RECT_S& r = attr->stDispRect;
    const bool ok = r.s32X >= 0 && r.s32Y >= 0 && r.u32Width > 0 && r.u32Height > 0 &&
                    static_cast<uint64_t>(r.s32X) + r.u32Width <= w && static_cast<uint64_t>(r.s32Y) + r.u32Height <= h &&
                    attr->stImageSize.u32Width > 0 && attr->stImageSize.u32Height > 0 &&
                    attr->stImageSize.u32Width <= 4096 && attr->stImageSize.u32Height <= 4096 &&
                    (attr->enPixFormat == PIXEL_FORMAT_YUV_SEMIPLANAR_420 ||
                     attr->enPixFormat == PIXEL_FORMAT_YUV_SEMIPLANAR_422) &&
                    attr->u32DispFrmRt > 0 && attr->u32DispFrmRt <= 240;
    if (!ok)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_ILLEGAL_PARAM));
    l.attr = *attr;
    l.attr_set = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VO_GetVideoLayerAttr(VO_LAYER layer, VO_VIDEO_LAYER_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_GetVideoLayerAttr", layer);
    MPP_CHECK(LayerCheck(layer));
    MPP_DONE(CopyOut(HI_ID_VO, St().vo.layer[layer].attr, attr, St().vo.layer[layer].attr_set));
}

HI_S32 HI_MPI_VO_EnableVideoLayer(VO_LAYER layer) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_EnableVideoLayer", layer);
    MPP_CHECK(LayerCheck(layer));
    VoLayer& l = St().vo.layer[layer];
    if (!l.attr_set)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_CONFIG));
    if (l.dev < 0 || !St().vo.dev[l.dev].enabled)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_ENABLE));
    l.enabled = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VO_DisableVideoLayer(VO_LAYER layer) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_DisableVideoLayer", layer);
    MPP_CHECK(LayerCheck(layer));
    VoLayer& l = St().vo.layer[layer];
    if (LayerBusy(l))
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_PERM));
    l.enabled = false;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VO_BindVideoLayer(VO_LAYER layer, VO_DEV dev) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_BindVideoLayer", layer, dev);
    MPP_CHECK(LayerCheck(layer));
    MPP_CHECK(DevCheck(dev));
    VoLayer& l = St().vo.layer[layer];
    if (layer != 2)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_SUPPORT));  // only the PIP layer moves
    if (l.dev == dev)
        MPP_DONE(HI_SUCCESS);
    if (l.dev >= 0 || l.enabled)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_PERM));
    l.dev = dev;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VO_UnBindVideoLayer(VO_LAYER layer, VO_DEV dev) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_UnBindVideoLayer", layer, dev);
    MPP_CHECK(LayerCheck(layer));
    MPP_CHECK(DevCheck(dev));
    VoLayer& l = St().vo.layer[layer];
    if (layer != 2)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_SUPPORT));
    if (l.dev != dev)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_UNEXIST));
    if (l.enabled)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_PERM));
    l.dev = -1;
    l.attr_set = false;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VO_SetVideoLayerCSC(VO_LAYER layer, const VO_CSC_S* csc) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_SetVideoLayerCSC", layer);
    MPP_CHECK(LayerCheck(layer));
    if (!csc)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NULL_PTR));
    if (csc->u32Luma > 100 || csc->u32Contrast > 100 || csc->u32Hue > 100 || csc->u32Satuature > 100)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_ILLEGAL_PARAM));
    St().vo.layer[layer].csc = *csc;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VO_GetVideoLayerCSC(VO_LAYER layer, VO_CSC_S* csc) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_GetVideoLayerCSC", layer);
    MPP_CHECK(LayerCheck(layer));
    MPP_DONE(CopyOut(HI_ID_VO, St().vo.layer[layer].csc, csc));
}

HI_S32 HI_MPI_VO_BindGraphicLayer(GRAPHIC_LAYER layer, VO_DEV dev) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_BindGraphicLayer", layer, dev);
    MPP_CHECK(DevCheck(dev));
    if (layer < 0 || layer >= VO_MAX_GRAPHIC_LAYER_NUM)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_INVALID_DEVID));
    int& bound = St().vo.graphic_dev[layer];
    if (bound >= 0 && bound != dev)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_PERM));
    bound = dev;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VO_UnBindGraphicLayer(GRAPHIC_LAYER layer, VO_DEV dev) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_UnBindGraphicLayer", layer, dev);
    MPP_CHECK(DevCheck(dev));
    if (layer < 0 || layer >= VO_MAX_GRAPHIC_LAYER_NUM)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_INVALID_DEVID));
    int& bound = St().vo.graphic_dev[layer];
    if (bound >= 0 && bound != dev)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_PERM));
    bound = -1;  // unbinding an unbound layer is harmless
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VO_SetHdmiParam(VO_DEV dev, const VO_HDMI_PARAM_S* param) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_SetHdmiParam", dev);
    MPP_CHECK(DevCheck(dev));
    if (!param)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NULL_PTR));
    const VO_CSC_S& c = param->stHdmiCsc;
    if (c.u32Luma > 100 || c.u32Contrast > 100 || c.u32Hue > 100 || c.u32Satuature > 100)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_ILLEGAL_PARAM));
    St().vo.dev[dev].hdmi = *param;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VO_GetHdmiParam(VO_DEV dev, VO_HDMI_PARAM_S* param) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_GetHdmiParam", dev);
    MPP_CHECK(DevCheck(dev));
    MPP_DONE(CopyOut(HI_ID_VO, St().vo.dev[dev].hdmi, param));
}

HI_S32 HI_MPI_VO_SetChnAttr(VO_LAYER layer, VO_CHN chn, const VO_CHN_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_SetChnAttr", layer, chn, attr ? attr->stRect.s32X : 0, attr ? attr->stRect.s32Y : 0,
             attr ? attr->stRect.u32Width : 0, attr ? attr->stRect.u32Height : 0);
    MPP_CHECK(ChnCheck(layer, chn));
    if (!attr)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NULL_PTR));
    VoLayer& l = St().vo.layer[layer];
    if (!l.enabled)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_ENABLE));
    const RECT_S& r = attr->stRect;
    const SIZE_S& img = l.attr.stImageSize;
    if (r.s32X < 0 || r.s32Y < 0 || r.u32Width < 2 || r.u32Height < 2 ||
        static_cast<uint64_t>(r.s32X) + r.u32Width > img.u32Width ||
        static_cast<uint64_t>(r.s32Y) + r.u32Height > img.u32Height)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_ILLEGAL_PARAM));
    l.chn[chn].attr = *attr;
    l.chn[chn].attr_set = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VO_GetChnAttr(VO_LAYER layer, VO_CHN chn, VO_CHN_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_GetChnAttr", layer, chn);
    MPP_CHECK(ChnCheck(layer, chn));
    if (!attr)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NULL_PTR));
    const VoChn& c = St().vo.layer[layer].chn[chn];
    if (!c.attr_set)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_CONFIG));
    *attr = c.attr;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VO_EnableChn(VO_LAYER layer, VO_CHN chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_EnableChn", layer, chn);
    MPP_CHECK(ChnCheck(layer, chn));
    VoLayer& l = St().vo.layer[layer];
    if (!l.enabled)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_ENABLE));
    if (!l.chn[chn].attr_set)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_CONFIG));
    l.chn[chn].enabled = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VO_DisableChn(VO_LAYER layer, VO_CHN chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_DisableChn", layer, chn);
    MPP_CHECK(ChnCheck(layer, chn));
    VoChn& c = St().vo.layer[layer].chn[chn];
    c.enabled = false;
    c.has_frame = false;
    c.queue.clear();
    c.pic.reset();
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VO_ClearChnBuffer(VO_LAYER layer, VO_CHN chn, HI_BOOL all) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_ClearChnBuffer", layer, chn, all);
    MPP_CHECK(ChnCheck(layer, chn));
    // Frames sent with HI_MPI_VO_SendFrame are shown in place; the queue of
    // bound frames goes, with all also the one shown.
    VoChn& c = St().vo.layer[layer].chn[chn];
    c.queue.clear();
    if (all)
        c.pic.reset();
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VO_RefreshChn(VO_LAYER layer, VO_CHN chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_RefreshChn", layer, chn);
    MPP_CHECK(ChnCheck(layer, chn));
    if (!St().vo.layer[layer].chn[chn].enabled)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_ENABLE));
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VO_SendFrame(VO_LAYER layer, VO_CHN chn, const VIDEO_FRAME_INFO_S* frame, HI_S32 ms) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_SendFrame", layer, chn, ms);
    MPP_CHECK(ChnCheck(layer, chn));
    if (!frame)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NULL_PTR));
    VoChn& c = St().vo.layer[layer].chn[chn];
    if (!c.enabled)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_ENABLE));
    Planes p;
    if (frame->stVFrame.enPixelFormat != PIXEL_FORMAT_YUV_SEMIPLANAR_420 || !ResolveFrame(*frame, &p))
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_ILLEGAL_PARAM));
    c.frame = *frame;
    c.has_frame = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VO_SetWbcSource(VO_WBC wbc, const VO_WBC_SOURCE_S* src) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_SetWbcSource", wbc, src ? static_cast<int64_t>(src->enSourceType) : -1,
             src ? src->u32SourceId : 0);
    MPP_CHECK(WbcCheck(wbc));
    if (!src)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NULL_PTR));
    VoWbc& w = St().vo.wbc[wbc];
    if (w.enabled)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_PERM));
    if ((src->enSourceType == VO_WBC_SOURCE_DEV && src->u32SourceId >= VO_MAX_DEV_NUM) ||
        (src->enSourceType == VO_WBC_SOURCE_VIDEO && src->u32SourceId >= VO_MAX_LAYER_NUM) ||
        (src->enSourceType != VO_WBC_SOURCE_DEV && src->enSourceType != VO_WBC_SOURCE_VIDEO))
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_ILLEGAL_PARAM));
    w.source = *src;
    w.source_set = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VO_GetWbcSource(VO_WBC wbc, VO_WBC_SOURCE_S* src) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_GetWbcSource", wbc);
    MPP_CHECK(WbcCheck(wbc));
    MPP_DONE(CopyOut(HI_ID_VO, St().vo.wbc[wbc].source, src));
}

HI_S32 HI_MPI_VO_SetWbcAttr(VO_WBC wbc, const VO_WBC_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_SetWbcAttr", wbc, attr ? attr->stTargetSize.u32Width : 0,
             attr ? attr->stTargetSize.u32Height : 0, attr ? attr->u32FrameRate : 0);
    MPP_CHECK(WbcCheck(wbc));
    if (!attr)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NULL_PTR));
    VoWbc& w = St().vo.wbc[wbc];
    if (w.enabled)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_PERM));
    if (attr->stTargetSize.u32Width < 32 || attr->stTargetSize.u32Height < 32 ||
        attr->stTargetSize.u32Width > 1920 || attr->stTargetSize.u32Height > 1080 ||
        attr->enPixelFormat != PIXEL_FORMAT_YUV_SEMIPLANAR_420 || attr->u32FrameRate == 0 ||
        attr->u32FrameRate > 60)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_ILLEGAL_PARAM));
    w.attr = *attr;
    w.attr_set = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VO_GetWbcAttr(VO_WBC wbc, VO_WBC_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_GetWbcAttr", wbc);
    MPP_CHECK(WbcCheck(wbc));
    MPP_DONE(CopyOut(HI_ID_VO, St().vo.wbc[wbc].attr, attr, St().vo.wbc[wbc].attr_set));
}

HI_S32 HI_MPI_VO_SetWbcMode(VO_WBC wbc, VO_WBC_MODE_E mode) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_SetWbcMode", wbc, mode);
    MPP_CHECK(WbcCheck(wbc));
    if (mode < VO_WBC_MODE_NOMAL || mode > VO_WBC_MODE_PROG_TO_INTL)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_ILLEGAL_PARAM));
    if (St().vo.wbc[wbc].enabled)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_PERM));
    St().vo.wbc[wbc].mode = mode;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VO_GetWbcMode(VO_WBC wbc, VO_WBC_MODE_E* mode) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_GetWbcMode", wbc);
    MPP_CHECK(WbcCheck(wbc));
    MPP_DONE(CopyOut(HI_ID_VO, St().vo.wbc[wbc].mode, mode));
}

HI_S32 HI_MPI_VO_SetWbcDepth(VO_WBC wbc, HI_U32 depth) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_SetWbcDepth", wbc, depth);
    MPP_CHECK(WbcCheck(wbc));
    if (depth > 8)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_ILLEGAL_PARAM));
    St().vo.wbc[wbc].depth = depth;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VO_GetWbcDepth(VO_WBC wbc, HI_U32* depth) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_GetWbcDepth", wbc);
    MPP_CHECK(WbcCheck(wbc));
    MPP_DONE(CopyOut(HI_ID_VO, St().vo.wbc[wbc].depth, depth));
}

HI_S32 HI_MPI_VO_EnableWbc(VO_WBC wbc) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_EnableWbc", wbc);
    MPP_CHECK(WbcCheck(wbc));
    VoWbc& w = St().vo.wbc[wbc];
    if (!w.source_set || !w.attr_set)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_CONFIG));
    if (w.source.enSourceType == VO_WBC_SOURCE_DEV && !St().vo.dev[w.source.u32SourceId].enabled)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NOT_ENABLE));
    w.enabled = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VO_DisableWbc(VO_WBC wbc) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_DisableWbc", wbc);
    MPP_CHECK(WbcCheck(wbc));
    VoWbc& w = St().vo.wbc[wbc];
    for (const auto& f : w.frames)
        FreeFrame(f);
    w.frames.clear();  // pictures the user holds stay until released
    w.enabled = false;
    Wake(Q::kWbc, wbc);
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VO_GetWbcFrame(VO_WBC wbc, VIDEO_FRAME_INFO_S* frame, HI_S32 ms) {
    std::unique_lock<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_GetWbcFrame", wbc, ms);
    MPP_CHECK(WbcCheck(wbc));
    if (!frame)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NULL_PTR));
    MPP_DONE(WaitQueue(g, QueueCv(Q::kWbc, wbc), ms, Err(HI_ID_VO, MPP_ERR_BUF_EMPTY), [&]() -> HI_S32 {
        VoWbc& w = St().vo.wbc[wbc];
        if (!w.enabled)
            return Err(HI_ID_VO, MPP_ERR_NOT_ENABLE);
        if (w.frames.empty())
            return kRetry;
        *frame = w.frames.front();
        w.frames.pop_front();
        w.held.push_back(frame->stVFrame.u32PhyAddr[0]);
        return HI_SUCCESS;
    }));
}

HI_S32 HI_MPI_VO_ReleaseWbcFrame(VO_WBC wbc, const VIDEO_FRAME_INFO_S* frame) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VO_ReleaseWbcFrame", wbc);
    MPP_CHECK(WbcCheck(wbc));
    if (!frame)
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_NULL_PTR));
    VoWbc& w = St().vo.wbc[wbc];
    auto it = std::find(w.held.begin(), w.held.end(), frame->stVFrame.u32PhyAddr[0]);
    if (it == w.held.end())
        MPP_DONE(Err(HI_ID_VO, MPP_ERR_ILLEGAL_PARAM));
    FreeBlockAt(*it);
    w.held.erase(it);
    MPP_DONE(HI_SUCCESS);
}

}  // extern "C"

namespace mpp {
namespace sim {

bool VoDevFrame(int dev, VIDEO_FRAME_INFO_S* frame) {
    std::lock_guard<std::mutex> g(PlatformLock());
    if (dev < 0 || dev >= VO_MAX_DEV_NUM || !St().vo.dev[dev].enabled)
        return false;
    *frame = St().vo.dev[dev].comp;
    return true;
}

bool VoDevCopy(int dev, VoPicture* picture) {
    std::lock_guard<std::mutex> g(PlatformLock());
    Planes p;
    if (dev < 0 || dev >= VO_MAX_DEV_NUM || !St().vo.dev[dev].enabled || !ResolveFrame(St().vo.dev[dev].comp, &p))
        return false;
    picture->stride = p.stride;
    picture->width = p.width;
    picture->height = p.height;
    picture->luma.assign(p.y, p.y + static_cast<size_t>(p.stride) * p.height);
    picture->chroma.assign(p.uv, p.uv + static_cast<size_t>(p.stride) * ((p.height + 1) / 2));
    return true;
}

uint64_t VoFrameCount(int dev) {
    std::lock_guard<std::mutex> g(PlatformLock());
    return dev < 0 || dev >= VO_MAX_DEV_NUM ? 0 : St().vo.dev[dev].frames;
}

bool VoWaitFrames(int dev, uint64_t count, int timeout_ms) {
    std::unique_lock<std::mutex> g(PlatformLock());
    if (dev < 0 || dev >= VO_MAX_DEV_NUM)
        return false;
    return QueueCv(Q::kVo, dev).wait_for(g, std::chrono::milliseconds(timeout_ms),
                                         [&] { return St().vo.dev[dev].frames >= count; });
}

size_t VoQueued(int layer, int chn, uint64_t* dropped) {
    std::lock_guard<std::mutex> g(PlatformLock());
    if (layer < 0 || layer >= VO_MAX_LAYER_NUM || chn < 0 || chn >= VO_MAX_CHN_NUM)
        return 0;
    const VoChn& c = St().vo.layer[layer].chn[chn];
    if (dropped)
        *dropped = c.dropped;
    return c.queue.size();
}

bool VoShownFrame(int layer, int chn, VIDEO_FRAME_INFO_S* frame) {
    std::lock_guard<std::mutex> g(PlatformLock());
    if (layer < 0 || layer >= VO_MAX_LAYER_NUM || chn < 0 || chn >= VO_MAX_CHN_NUM)
        return false;
    const VoChn& c = St().vo.layer[layer].chn[chn];
    if (!c.has_frame)
        return false;
    *frame = c.frame;
    return true;
}

}  // namespace sim
}  // namespace mpp

