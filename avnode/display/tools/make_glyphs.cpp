// make_glyphs: writes a glyph strip for the display's on-screen texts, a
// raw semi-planar YUV 4:2:0 picture of 1920 x 1080 (./char_32x58.yuv by
// default): the characters ' ' to '~' in 32 x 58 cells in six colours
// (rows of 174 lines per colour: ' '..'@', 'A'..'`', 'a'..'~') and eight
// 186 x 186 wait pictures (a bar turning in steps) at x 1100 + 186 (k mod 4),
// y 186 (k / 4).
//
//   make_glyphs [output] [font]      (font: /font/font.ttc)
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <cstdio>
#include <vector>

#include "freetype.h"

namespace {

// Everything is drawn into one in-memory Picture and written out only at the end, luma plane
// first, then chroma. Glyphs come from FreeType one at a time, are cut to on/off pixels and go
// through Put, as do the points of the turning bars. Put drops points outside the picture, so
// callers need no bounds checks of their own.
constexpr int kW = 1920, kH = 1080;

// Starts as limited-range black: luma 16 with neutral chroma 128.
struct Picture {
    std::vector<uint8_t> luma = std::vector<uint8_t>(kW * kH, 16);
    std::vector<uint8_t> chroma = std::vector<uint8_t>(kW * kH / 2, 128);
    void Put(int x, int y, COLOR_YUV_S c) {
        if (x < 0 || y < 0 || x >= kW || y >= kH)
            return;
        luma[static_cast<size_t>(y) * kW + x] = c.y;
        // One V,U pair serves a 2 x 2 block, so the last pixel put there sets the colour of all
        // four. For x 33, y 59 the pair starts at column 32 of chroma row 29.
        const size_t o = static_cast<size_t>(y / 2) * kW + (x & ~1);
        chroma[o] = c.v;
        chroma[o + 1] = c.u;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const char* out = argc > 1 ? argv[1] : "./char_32x58.yuv";
    const char* font = argc > 2 ? argv[2] : "/font/font.ttc";
    FT_Library lib;
    FT_Face face;
    if (FT_Init_FreeType(&lib) != 0 || FT_New_Face(lib, font, 0, &face) != 0) {
        fprintf(stderr, "cannot load the font %s\n", font);
        return 1;
    }
    // Width 0 means the same as the height, so 40 pixels both ways.
    FT_Set_Pixel_Sizes(face, 0, 40);
    const COLOR_RGB_S colours[6] = {{255, 255, 255}, {255, 64, 64},  {255, 255, 0},
                                    {64, 255, 64},   {0, 224, 255}, {255, 64, 255}};
    Picture pic;
    for (int j = 0; j < 6; ++j) {
        const COLOR_YUV_S c = FreeType::RgbToYuv(colours[j]);
        for (int code = 32; code <= 126; ++code) {
            int cx, cy;
            if (code <= '@') {
                cx = 32 * (code - 32);
                cy = 174 * j;
            } else if (code <= '`') {
                cx = 32 * (code - 65);
                cy = 174 * j + 58;
            } else {
                cx = 32 * (code - 97);
                cy = 174 * j + 116;
            }
            if (FT_Load_Char(face, static_cast<FT_ULong>(code), FT_LOAD_RENDER) != 0)
                continue;
            const FT_GlyphSlot g = face->glyph;
            // Centres the glyph: a width of 20 leaves 6 columns on the left. One wider than 32
            // starts at the cell's edge and loses its right columns.
            const int left = cx + std::max(0, (32 - static_cast<int>(g->bitmap.width)) / 2);
            // The baseline lies 44 rows below the cell's top; bitmap_top counts upwards from it.
            const int top = cy + 44 - g->bitmap_top;
            for (unsigned r = 0; r < g->bitmap.rows; ++r)
                for (unsigned col = 0; col < g->bitmap.width && col < 32; ++col)
                    if (g->bitmap.buffer[r * static_cast<unsigned>(g->bitmap.pitch) + col] > 96 &&
                        top + static_cast<int>(r) < cy + 58)
                        pic.Put(left + static_cast<int>(col), top + static_cast<int>(r), c);
        }
    }
    const COLOR_YUV_S bar = FreeType::RgbToYuv({255, 255, 255});
    for (int k = 0; k < 8; ++k) {
        const int x0 = 1100 + 186 * (k % 4), y0 = 186 * (k / 4);
        // Steps of 22.5 degrees; eight make a half turn, after which the symmetric bar looks the
        // same again.
        const double a = k * M_PI / 8;
        // Half-pixel steps keep rounding from leaving holes in the rotated bar.
        for (double t = -80; t <= 80; t += 0.5)
            for (double w = -8; w <= 8; w += 0.5)
                pic.Put(x0 + 93 + static_cast<int>(std::lround(t * std::cos(a) - w * std::sin(a))),
                        y0 + 93 + static_cast<int>(std::lround(t * std::sin(a) + w * std::cos(a))), bar);
    }
    FILE* f = fopen(out, "wb");
    if (!f || fwrite(pic.luma.data(), 1, pic.luma.size(), f) != pic.luma.size() ||
        fwrite(pic.chroma.data(), 1, pic.chroma.size(), f) != pic.chroma.size()) {
        fprintf(stderr, "cannot write %s\n", out);
        return 1;
    }
    fclose(f);
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return 0;
}
