// Writes stand-in frames to PNG files so a composed picture can be looked at.
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "state.h"

namespace mpp {
namespace sim {

bool WritePng(const uint8_t* luma, const uint8_t* chroma, uint32_t stride, uint32_t width, uint32_t height,
              const std::string& path) {
    if (!luma || !chroma || width == 0 || height == 0 || stride < width)
        return false;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
    bool ok = png && info;
    if (ok && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (uint32_t y = 0; y < height; ++y) {
            const uint8_t* ly = luma + static_cast<size_t>(y) * stride;
            const uint8_t* cy = chroma + static_cast<size_t>(y / 2) * stride;
            for (uint32_t x = 0; x < width; ++x) {
                // Full-range BT.601; chroma pairs are V, then U.
                const int Y = ly[x], V = cy[x & ~1u] - 128, U = cy[(x & ~1u) + 1] - 128;
                const int r = Y + ((359 * V + 128) >> 8);
                const int g = Y - ((88 * U + 183 * V + 128) >> 8);
                const int b = Y + ((454 * U + 128) >> 8);
                row[3 * x] = static_cast<uint8_t>(std::clamp(r, 0, 255));
                row[3 * x + 1] = static_cast<uint8_t>(std::clamp(g, 0, 255));
                row[3 * x + 2] = static_cast<uint8_t>(std::clamp(b, 0, 255));
            }
            png_write_row(png, row.data());
        }
        png_write_end(png, nullptr);
    } else {
        ok = false;
    }
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    return fclose(f) == 0 && ok;
}

bool WritePng(const VIDEO_FRAME_INFO_S& frame, const std::string& path) {
    detail::Planes p;
    {
        std::lock_guard<std::mutex> g(detail::PlatformLock());
        if (!detail::ResolveFrame(frame, &p))
            return false;
    }
    return WritePng(p.y, p.uv, p.stride, p.width, p.height, path);
}

}  // namespace sim
}  // namespace mpp
