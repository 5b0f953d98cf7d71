// Judging a window of the composed output against its source's own
// pictures, as a viewer would: the same stream decoded by ffmpeg, each
// picture scaled to the window; the window's area compared block by block
// with the picture it shows. A smeared, stale, cropped or misplaced
// picture fails; a picture of the stream that lags or leads by one frame in
// its moving parts passes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "mpp.h"
#include "mpp_sim.h"
#include "sandbox_env.h"

namespace picmatch {

// Both sides are compared at a third of the window's size (box averages of
// 3 x 3 output pixels; ffmpeg's area scaling for the source), in blocks of
// 20 x 20 luma and 10 x 10 chroma samples there (60 x 60 output pixels).
constexpr int kReduce = 3;
constexpr int kBlock = 20;
// The bound: every block's mean absolute difference over its Y, U and V
// samples at most this (0..255 scale). Scaling and the 4:2:0 sampling of
// two different scalers differ by a few levels; a block that shows another
// picture, another part of the picture or a broken one differs by tens.
constexpr double kBlockBound = 12.0;

// A picture in planar 4:2:0: w x h luma, then U and V of (w / 2) x (h / 2).
struct Picture {
    int w = 0, h = 0;
    std::string yuv;
    int Y(int x, int y) const { return static_cast<uint8_t>(yuv[static_cast<size_t>(y * w + x)]); }
    int U(int x, int y) const { return static_cast<uint8_t>(yuv[static_cast<size_t>(w * h + y * (w / 2) + x)]); }
    int V(int x, int y) const {
        return static_cast<uint8_t>(yuv[static_cast<size_t>(w * h * 5 / 4 + y * (w / 2) + x)]);
    }
};

// Every picture of a media file as ffmpeg decodes it, scaled to w x h.
inline std::vector<Picture> Decode(const std::string& path, int w, int h) {
    const std::string raw = nodetest::ShellOutput("ffmpeg -v error -i " + path + " -vf scale=" + std::to_string(w) +
                                                  ":" + std::to_string(h) +
                                                  ":flags=area -pix_fmt yuv420p -f rawvideo -");
    const size_t size = static_cast<size_t>(w * h * 3 / 2);
    std::vector<Picture> out;
    for (size_t off = 0; off + size <= raw.size(); off += size) out.push_back(Picture{w, h, raw.substr(off, size)});
    return out;
}

// The window's rows (w x h luma, then h / 2 rows of w interleaved V, U
// bytes) reduced by kReduce.
inline Picture Reduce(const std::string& rows, int w, int h) {
    Picture p;
    p.w = w / kReduce & ~1;
    p.h = h / kReduce & ~1;
    p.yuv.assign(static_cast<size_t>(p.w * p.h * 3 / 2), '\0');
    if (rows.size() < static_cast<size_t>(w * h * 3 / 2)) return p;
    auto at = [&](int x, int y) { return static_cast<uint8_t>(rows[static_cast<size_t>(y * w + x)]); };
    auto vu = [&](int x, int y) { return static_cast<uint8_t>(rows[static_cast<size_t>(w * h + y * w + x)]); };
    for (int y = 0; y < p.h; ++y) {
        for (int x = 0; x < p.w; ++x) {
            int sum = 0;
            for (int dy = 0; dy < kReduce; ++dy)
                for (int dx = 0; dx < kReduce; ++dx) sum += at(x * kReduce + dx, y * kReduce + dy);
            p.yuv[static_cast<size_t>(y * p.w + x)] = static_cast<char>(sum / (kReduce * kReduce));
        }
    }
    // Chroma: box averages over the same area (kReduce x kReduce chroma
    // samples cover 2 kReduce output pixels a side).
    for (int y = 0; y < p.h / 2; ++y) {
        for (int x = 0; x < p.w / 2; ++x) {
            int su = 0, sv = 0;
            for (int dy = 0; dy < kReduce; ++dy) {
                for (int dx = 0; dx < kReduce; ++dx) {
                    sv += vu(2 * (x * kReduce + dx), y * kReduce + dy);
                    su += vu(2 * (x * kReduce + dx) + 1, y * kReduce + dy);
                }
            }
            p.yuv[static_cast<size_t>(p.w * p.h + y * (p.w / 2) + x)] = static_cast<char>(su / (kReduce * kReduce));
            p.yuv[static_cast<size_t>(p.w * p.h * 5 / 4 + y * (p.w / 2) + x)] =
                static_cast<char>(sv / (kReduce * kReduce));
        }
    }
    return p;
}

// The rectangle r (even position and size) of what output device `dev`
// shows, reduced by kReduce: its composed picture as copied under the
// platform's lock, a picture it showed whole. (The display composes into
// two frames by turns, the one not shown while it is read: a window read
// from a display frame may be half of one pass and half of the pass before
// the last.)
inline Picture Window(int dev, hiRECT_S r) {
    const int w = static_cast<int>(r.u32Width), h = static_cast<int>(r.u32Height);
    mpp::sim::VoPicture pic;
    std::string rows;
    if (!mpp::sim::VoDevCopy(dev, &pic) || r.s32X + w > static_cast<int>(pic.width) ||
        r.s32Y + h > static_cast<int>(pic.height))
        return Reduce(rows, w, h);
    rows.reserve(static_cast<size_t>(w * h * 3 / 2));
    const auto* luma = reinterpret_cast<const char*>(pic.luma.data());
    const auto* chroma = reinterpret_cast<const char*>(pic.chroma.data());
    for (int y = 0; y < h; ++y) rows.append(luma + (r.s32Y + y) * static_cast<int>(pic.stride) + r.s32X, w);
    for (int y = 0; y < h / 2; ++y) rows.append(chroma + (r.s32Y / 2 + y) * static_cast<int>(pic.stride) + r.s32X, w);
    return Reduce(rows, w, h);
}

// Mean absolute difference of one block (bx, by) of two pictures of one size.
inline double BlockDiff(const Picture& a, const Picture& b, int bx, int by) {
    long sum = 0;
    int n = 0;
    const int x0 = bx * kBlock, y0 = by * kBlock;
    for (int y = y0; y < std::min(a.h, y0 + kBlock); ++y)
        for (int x = x0; x < std::min(a.w, x0 + kBlock); ++x, ++n) sum += std::abs(a.Y(x, y) - b.Y(x, y));
    for (int y = y0 / 2; y < std::min(a.h / 2, (y0 + kBlock) / 2); ++y) {
        for (int x = x0 / 2; x < std::min(a.w / 2, (x0 + kBlock) / 2); ++x, n += 2)
            sum += std::abs(a.U(x, y) - b.U(x, y)) + std::abs(a.V(x, y) - b.V(x, y));
    }
    return n ? static_cast<double>(sum) / n : 0.0;
}

struct Match {
    int frame = -1;        // the source picture the window shows
    double worst = 1e9;    // its worst block
    int bad = 0;           // blocks beyond the bound
    bool ok() const { return frame >= 0 && bad == 0; }
    std::string Text() const {
        std::ostringstream s;
        s << "picture " << frame << ", worst block " << worst << ", " << bad << " blocks over " << kBlockBound;
        return s.str();
    }
};

// The source picture k whose worst block is smallest, a block that differs
// from picture k compared with pictures k - 1 and k + 1 as well (the moving
// parts may be a frame off).
inline Match Best(const Picture& shown, const std::vector<Picture>& refs) {
    Match best;
    const int bw = (shown.w + kBlock - 1) / kBlock, bh = (shown.h + kBlock - 1) / kBlock;
    for (size_t k = 0; k < refs.size(); ++k) {
        if (refs[k].w != shown.w || refs[k].h != shown.h) continue;
        Match m;
        m.frame = static_cast<int>(k);
        m.worst = 0;
        bool worse = false;
        for (int i = 0; i < bw * bh && !worse; ++i) {
            const int bx = i % bw, by = i / bw;
            double d = BlockDiff(shown, refs[k], bx, by);
            if (d > kBlockBound && k > 0) d = std::min(d, BlockDiff(shown, refs[k - 1], bx, by));
            if (d > kBlockBound && k + 1 < refs.size()) d = std::min(d, BlockDiff(shown, refs[k + 1], bx, by));
            m.worst = std::max(m.worst, d);
            m.bad += d > kBlockBound;
            worse = m.worst >= best.worst;  // no better than the best so far
        }
        if (!worse) best = m;
    }
    return best;
}

}  // namespace picmatch
