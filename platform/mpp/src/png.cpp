// Writes stand-in frames to PNG files so a composed picture can be looked at.
#include <libyuv/convert_argb.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "state.h"

namespace mpp {
namespace sim {

namespace {

// Rows of 8-bit R, G, B to a PNG file.
bool WriteRgb(FILE* f, uint32_t width, uint32_t height, const uint8_t* rgb) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(png ? &png : nullptr, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < height; ++y)
        png_write_row(png, rgb + static_cast<size_t>(y) * width * 3);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool WritePng(const uint8_t* luma, const uint8_t* chroma, uint32_t stride, uint32_t width, uint32_t height,
              const std::string& path) {
    if (!luma || !chroma || width == 0 || height == 0 || stride < width)
        return false;
    // Full-range BT.601 (chroma pairs are V, then U) to R, G, B bytes.
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * 3 * height);
    {
        detail::PixelTimer t(detail::PixelKind::kConvert);
        libyuv::NV21ToRAWMatrix(luma, static_cast<int>(stride), chroma, static_cast<int>(stride), rgb.data(),
                                static_cast<int>(width) * 3, &libyuv::kYuvJPEGConstants, static_cast<int>(width),
                                static_cast<int>(height));
    }
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = WriteRgb(f, width, height, rgb.data());
    return fclose(f) == 0 && ok;
}

bool WritePng(const VIDEO_FRAME_INFO_S& frame, const std::string& path) {
    std::unique_lock<std::mutex> g(detail::PlatformLock());
    detail::JobScope job(g);  // the frame's memory stays while it is read
    detail::Planes p;
    if (!detail::ResolveFrame(frame, &p))
        return false;
    bool ok = false;
    detail::Unlocked(g, [&] { ok = WritePng(p.y, p.uv, p.stride, p.width, p.height, path); });
    return ok;
}

}  // namespace sim
}  // namespace mpp
