// Pixel work of the engines: scaling, colour conversion, rectangle fills.
#include <algorithm>
#include <cstring>
#include <vector>

#include "state.h"

namespace mpp {
namespace detail {

// Bilinear scaling with pixel centres aligned; `channels` interleaved bytes
// per sample (2 for the V/U plane). The source is copied first, so source
// and destination may overlap (a frame scaled into itself).
void ScalePlane(const uint8_t* src, uint32_t sstride, uint32_t sw, uint32_t sh, uint8_t* dst, uint32_t dstride,
                uint32_t dw, uint32_t dh, int channels) {
    if (sw == 0 || sh == 0 || dw == 0 || dh == 0)
        return;
    if (sw == dw && sh == dh) {  // the same size: a copy (memmove: a frame may be scaled into itself)
        for (uint32_t y = 0; y < sh; ++y)
            memmove(dst + static_cast<size_t>(y) * dstride, src + static_cast<size_t>(y) * sstride,
                    static_cast<size_t>(sw) * channels);
        return;
    }
    const size_t row = static_cast<size_t>(sw) * channels;
    std::vector<uint8_t> copy(row * sh);
    for (uint32_t y = 0; y < sh; ++y)
        memcpy(&copy[y * row], src + static_cast<size_t>(y) * sstride, row);
    // Source coordinate of each destination column and row, 16.16 fixed point.
    auto map = [](uint32_t d, uint32_t dn, uint32_t sn) {
        int64_t v = ((2 * static_cast<int64_t>(d) + 1) * sn * 65536) / (2 * static_cast<int64_t>(dn)) - 32768;
        return std::clamp<int64_t>(v, 0, (static_cast<int64_t>(sn) - 1) * 65536);
    };
    std::vector<int64_t> xs(dw);
    for (uint32_t x = 0; x < dw; ++x)
        xs[x] = map(x, dw, sw);
    for (uint32_t y = 0; y < dh; ++y) {
        const int64_t sy = map(y, dh, sh);
        const uint32_t y0 = static_cast<uint32_t>(sy >> 16);
        const uint32_t y1 = std::min(y0 + 1, sh - 1);
        const int64_t fy = sy & 0xFFFF;
        const uint8_t* r0 = &copy[y0 * row];
        const uint8_t* r1 = &copy[y1 * row];
        uint8_t* out = dst + static_cast<size_t>(y) * dstride;
        for (uint32_t x = 0; x < dw; ++x) {
            const uint32_t x0 = static_cast<uint32_t>(xs[x] >> 16);
            const uint32_t x1 = std::min(x0 + 1, sw - 1);
            const int64_t fx = xs[x] & 0xFFFF;
            for (int c = 0; c < channels; ++c) {
                const int64_t a = r0[x0 * channels + c], b = r0[x1 * channels + c];
                const int64_t d = r1[x0 * channels + c], e = r1[x1 * channels + c];
                const int64_t top = a * (65536 - fx) + b * fx;
                const int64_t bot = d * (65536 - fx) + e * fx;
                const int64_t v = (top * (65536 - fy) + bot * fy + (1ll << 31)) >> 32;
                out[x * channels + c] = static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
            }
        }
    }
}

void ScaleFrame(const Planes& in, const Planes& out) {
    ScalePlane(in.y, in.stride, in.width, in.height, out.y, out.stride, out.width, out.height, 1);
    ScalePlane(in.uv, in.stride, in.width / 2, in.height / 2, out.uv, out.stride, out.width / 2, out.height / 2, 2);
}

// 0xRRGGBB to full-range BT.601 YUV in integer arithmetic.
void RgbToYuv(uint32_t rgb, uint8_t* y, uint8_t* u, uint8_t* v) {
    const int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    *y = static_cast<uint8_t>(std::clamp((77 * r + 150 * g + 29 * b + 128) >> 8, 0, 255));
    *u = static_cast<uint8_t>(std::clamp(((-44 * r - 78 * g + 131 * b + 128) >> 8) + 128, 0, 255));
    *v = static_cast<uint8_t>(std::clamp(((131 * r - 110 * g - 21 * b + 128) >> 8) + 128, 0, 255));
}

// Fills pixels [x, x + w) x [y, y + h) (clipped to the frame) with a colour;
// the chroma of every 2 x 2 block touched takes the colour too.
void FillRect(const Planes& p, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t Y, uint8_t U, uint8_t V) {
    const uint32_t x1 = std::min<uint64_t>(static_cast<uint64_t>(x) + w, p.width);
    const uint32_t y1 = std::min<uint64_t>(static_cast<uint64_t>(y) + h, p.height);
    for (uint32_t r = y; r < y1; ++r) {
        memset(p.y + static_cast<size_t>(r) * p.stride + x, Y, x1 > x ? x1 - x : 0);
        uint8_t* c = p.uv + static_cast<size_t>(r / 2) * p.stride;
        for (uint32_t col = x & ~1u; col < x1; col += 2) {
            c[col] = V;
            c[col + 1] = U;
        }
    }
}

}  // namespace detail
}  // namespace mpp
