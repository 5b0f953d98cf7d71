// Pixel work of the engines: scaling and rectangle fills on libyuv, copies
// with memcpy, colour conversion, of semi-planar 4:2:0 frames (plane 1 holds V, U pairs;
// scaling and copying treat the pairs as libyuv's UV pairs, the order does
// not matter to them).
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "state.h"

namespace mpp {
namespace detail {

namespace {

// Bytes [first, last) of one plane.
struct Span {
    const uint8_t* first;
    const uint8_t* last;
};

bool Meet(Span a, Span b) {
    return a.first < b.last && b.first < a.last;
}

// Whether two frames share bytes. Each plane is its own span: the luma and
// chroma of a picture may sit in separate allocations, and the range between
// them holds other memory (a copy made to scale a frame into itself could
// land there and be taken for overlapping again).
bool Overlap(const Planes& a, const Planes& b) {
    auto planes = [](const Planes& p, Span* out) {
        const size_t luma = static_cast<size_t>(p.stride) * p.height;
        const size_t chroma = static_cast<size_t>(p.stride) * ((p.height + 1) / 2);
        out[0] = Span{p.y, p.y + luma};
        out[1] = Span{p.uv, p.uv + chroma};
    };
    Span x[2], y[2];
    planes(a, x);
    planes(b, y);
    for (const Span& i : x)
        for (const Span& j : y)
            if (Meet(i, j))
                return true;
    return false;
}

int I(uint32_t v) {
    return static_cast<int>(v);
}

// Scales between frames that share no bytes.
void ScaleApart(const Planes& in, const Planes& out) {
    if (in.width == out.width && in.height == out.height) {
        CopyFrame(in, out);
        return;
    }
    // libyuv's pair scaler (UVScale, under NV12Scale) is exact only on its
    // halving and quartering paths: at other ratios it darkens flat chroma
    // by up to two levels (240 becomes 238). There NV12Scale serves; else the
    // chroma pairs are split into planes, scaled like the luma and merged.
    const bool halves = (in.width == 2 * out.width && in.height == 2 * out.height) ||
                        (in.width == 4 * out.width && in.height == 4 * out.height);
    if (halves) {
        libyuv::NV12Scale(in.y, I(in.stride), in.uv, I(in.stride), I(in.width), I(in.height), out.y, I(out.stride),
                          out.uv, I(out.stride), I(out.width), I(out.height), libyuv::kFilterBilinear);
        return;
    }
    libyuv::ScalePlane(in.y, I(in.stride), I(in.width), I(in.height), out.y, I(out.stride), I(out.width),
                       I(out.height), libyuv::kFilterBilinear);
    const int sw = I((in.width + 1) / 2), sh = I((in.height + 1) / 2);
    const int dw = I((out.width + 1) / 2), dh = I((out.height + 1) / 2);
    thread_local std::vector<uint8_t> planes;  // U and V of the source, then of the result
    planes.resize(2 * (static_cast<size_t>(sw) * sh + static_cast<size_t>(dw) * dh));
    uint8_t* su = planes.data();
    uint8_t* sv = su + static_cast<size_t>(sw) * sh;
    uint8_t* du = sv + static_cast<size_t>(sw) * sh;
    uint8_t* dv = du + static_cast<size_t>(dw) * dh;
    libyuv::SplitUVPlane(in.uv, I(in.stride), su, sw, sv, sw, sw, sh);
    libyuv::ScalePlane(su, sw, sw, sh, du, dw, dw, dh, libyuv::kFilterBilinear);
    libyuv::ScalePlane(sv, sw, sw, sh, dv, dw, dw, dh, libyuv::kFilterBilinear);
    libyuv::MergeUVPlane(du, dw, dv, dw, out.uv, I(out.stride), dw, dh);
}

}  // namespace

void ScaleFrame(const Planes& in, const Planes& out) {
    if (in.width == 0 || in.height == 0 || out.width == 0 || out.height == 0)
        return;
    PixelTimer t(PixelKind::kScale);
    if (Overlap(in, out)) {
        // A frame scaled into itself: the source is copied first.
        Picture copy;
        copy.Resize(in.width, in.height);
        const Planes c{copy.y.data(), copy.vu.data(), copy.stride(), in.width, in.height};
        CopyFrame(in, c);
        ScaleApart(c, out);
        return;
    }
    ScaleApart(in, out);
}


void CopyFrame(const Planes& in, const Planes& out) {
    const uint32_t w = std::min(in.width, out.width), h = std::min(in.height, out.height);
    if (w == 0 || h == 0)
        return;
    PixelTimer t(PixelKind::kCopy);
    CopyBytes(in.y, in.stride, out.y, out.stride, w, h);
    CopyBytes(in.uv, in.stride, out.uv, out.stride, (w + 1) & ~1u, (h + 1) / 2);
}

// Rows are copied with memcpy: libyuv's row copy (rep movsb) starts slowly
// on rows as short as a window's, which are most of what the engines copy.
void CopyBytes(const uint8_t* src, uint32_t sstride, uint8_t* dst, uint32_t dstride, uint32_t w, uint32_t h) {
    if (w == 0 || h == 0)
        return;
    PixelTimer t(PixelKind::kCopy);
    const uint8_t* src_end = src + static_cast<size_t>(sstride) * (h - 1) + w;
    const uint8_t* dst_end = dst + static_cast<size_t>(dstride) * (h - 1) + w;
    if (src < dst_end && dst < src_end) {
        // Source and destination overlap (a move inside one frame): row by
        // row in the order that reads every row before it is written.
        if (dst <= src) {
            for (uint32_t r = 0; r < h; ++r)
                memmove(dst + static_cast<size_t>(r) * dstride, src + static_cast<size_t>(r) * sstride, w);
        } else {
            for (uint32_t r = h; r-- > 0;)
                memmove(dst + static_cast<size_t>(r) * dstride, src + static_cast<size_t>(r) * sstride, w);
        }
        return;
    }
    if (sstride == w && dstride == w) {  // both planes without a gap between rows: one block
        memcpy(dst, src, static_cast<size_t>(w) * h);
        return;
    }
    for (uint32_t r = 0; r < h; ++r)
        memcpy(dst + static_cast<size_t>(r) * dstride, src + static_cast<size_t>(r) * sstride, w);
}

void FillPattern(uint8_t* dst, uint32_t stride, uint32_t w, uint32_t h, const uint8_t* pattern, size_t n) {
    if (w == 0 || h == 0 || n == 0)
        return;
    PixelTimer t(PixelKind::kFill);
    std::vector<uint8_t> row(w);
    for (uint32_t x = 0; x < w; ++x)
        row[x] = pattern[x % n];
    for (uint32_t r = 0; r < h; ++r)  // one row, every line
        memcpy(dst + static_cast<size_t>(r) * stride, row.data(), w);
}

// 0xRRGGBB to full-range BT.601 (JPEG) YUV, rounded to the nearest value.
// Worked out here rather than by libyuv, whose SIMD rows round differently
// on each machine (its ARM rows give 0x006020 a V of 86, its x86 rows 85):
// a colour is the same bytes on the board's build and on the host's.
void RgbToYuv(uint32_t rgb, uint8_t* y, uint8_t* u, uint8_t* v) {
    const int32_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    // Coefficients in 1/65536: every sum is positive once 128 is added.
    constexpr int32_t kHalf = 1 << 15, kMid = 128 << 16;
    auto out = [](int32_t sum) { return static_cast<uint8_t>(std::min<int32_t>(sum >> 16, 255)); };
    *y = out(19595 * r + 38470 * g + 7471 * b + kHalf);
    *u = out(-11059 * r - 21709 * g + 32768 * b + kMid + kHalf);
    *v = out(32768 * r - 27439 * g - 5329 * b + kMid + kHalf);
}

// Fills pixels [x, x + w) x [y, y + h) (clipped to the frame) with a colour;
// the chroma of every 2 x 2 block touched takes the colour too.
void FillRect(const Planes& p, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t Y, uint8_t U, uint8_t V) {
    const uint32_t x1 = std::min<uint64_t>(static_cast<uint64_t>(x) + w, p.width);
    const uint32_t y1 = std::min<uint64_t>(static_cast<uint64_t>(y) + h, p.height);
    if (x >= x1 || y >= y1)
        return;
    PixelTimer t(PixelKind::kFill);
    libyuv::SetPlane(p.y + static_cast<size_t>(y) * p.stride + x, I(p.stride), I(x1 - x), I(y1 - y), Y);
    const uint32_t cx = x & ~1u, pairs = (x1 - cx + 1) / 2;
    const uint32_t cy = y / 2, rows = (y1 - 1) / 2 - cy + 1;
    // One row of V and one of U, merged into every chroma row (V first).
    std::vector<uint8_t> vs(pairs, V), us(pairs, U);
    libyuv::MergeUVPlane(vs.data(), 0, us.data(), 0, p.uv + static_cast<size_t>(cy) * p.stride + cx, I(p.stride),
                         I(pairs), I(rows));
}

}  // namespace detail
}  // namespace mpp
