/*
 * Turns text into grey bitmaps through FreeType and paints them into video frames. InitFreeType
 * opens the font, and a size has to be set before GenerateTypeBmp decodes the text and fills the
 * image list. A caller takes the images from that list and hands them one at a time to
 * PutText2Frame, which needs no font. The images point into glyph objects kept in a parallel list,
 * so the next GenerateTypeBmp or UnInitFreeType invalidates bitmaps a caller still holds.
 */
#include "freetype.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Bytes from one bitmap row to the next (the width for 8-bit grey).
unsigned RowBytes(const FT_Bitmap& b) {
    // FreeType gives a negative pitch to bitmaps stored bottom-up, so the magnitude is the row
    // distance.
    const unsigned pitch = static_cast<unsigned>(std::abs(b.pitch));
    return pitch ? pitch : b.width;
}

void Report(const char* func, int line, const char* text) { printf("[%s]-%d: %s\n", func, line, text); }

}  // namespace

// Null handles mark the closed state, which the other methods test before using the font.
FreeType::FreeType() : library_(nullptr), face_(nullptr) {}

FreeType::~FreeType() {
    UnInitFreeType();
    ReleaseGlyphs();
}

void FreeType::InitFreeType() {
    if (FT_Init_FreeType(&library_) != 0) {
        library_ = nullptr;
        Report(__func__, 21, "FT_Init_FreeType error when Init Library");
        return;
    }
    if (FT_New_Face(library_, "/font/font.ttc", 0, &face_) != 0) {
        face_ = nullptr;
        Report(__func__, 28, "FT_New_Face error when Create Font");
        // Without a face the library is closed again, so both handles are set or both are null.
        FT_Done_FreeType(library_);
        library_ = nullptr;
    }
}

void FreeType::UnInitFreeType() {
    // The glyph images belong to the library: they go first.
    ReleaseGlyphs();
    // The face goes before its library, because FT_Done_FreeType also destroys the faces still
    // open. Nulling both handles makes a second call harmless, such as the destructor's after an
    // explicit one.
    if (face_)
        FT_Done_Face(face_);
    face_ = nullptr;
    if (library_)
        FT_Done_FreeType(library_);
    library_ = nullptr;
}

int FreeType::SetTypeSize(unsigned int width_pt, unsigned int height_pt, unsigned int hres, unsigned int vres) {
    // FreeType takes sizes in 1/64 point, so 12 pt is passed as 768.
    if (!face_ || FT_Set_Char_Size(face_, static_cast<FT_F26Dot6>(width_pt) * 64,
                                   static_cast<FT_F26Dot6>(height_pt) * 64, hres, vres) != 0) {
        Report(__func__, 90, "FT_Set_Char_Size error when Set Font Size(pt)");
        return 0;
    }
    return 1;
}

int FreeType::SetTypeSize(unsigned int width_px, unsigned int height_px) {
    if (!face_ || FT_Set_Pixel_Sizes(face_, width_px, height_px) != 0) {
        Report(__func__, 111, "FT_Set_Char_Size error when Set Font Size(px)");
        return 0;
    }
    return 1;
}

int FreeType::SetTypeTransform(double angle) {
    FT_Matrix m;
    // The matrix is in 16.16 fixed point, where 65536 is 1.0. Angle 0 gives the identity; a
    // positive angle turns counter-clockwise, as FreeType's y axis points up.
    m.xx = static_cast<FT_Fixed>(std::cos(angle) * 65536);
    m.xy = static_cast<FT_Fixed>(-std::sin(angle) * 65536);
    m.yx = static_cast<FT_Fixed>(std::sin(angle) * 65536);
    m.yy = static_cast<FT_Fixed>(std::cos(angle) * 65536);
    // The offset is in 1/64 pixel: 1280 / 64 = 20. FreeType applies matrix and offset when a glyph
    // is loaded, so images already generated stay as they are.
    FT_Vector delta{0, 1280};
    if (face_)
        FT_Set_Transform(face_, &m, &delta);
    return 1;
}

uint16_t FreeType::GetUnicode(char const* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned b0 = p[0];
    // A following byte is read only while the text has not ended.
    const unsigned b1 = b0 ? p[1] : 0;
    const unsigned b2 = b1 ? p[2] : 0;
    if (b0 >= 0xF0) {
        const unsigned b3 = b2 ? p[3] : 0;
        return static_cast<uint16_t>(((b1 & 0x3F) << 12) | ((b2 & 0x3F) << 6) | (b3 & 0x3F));
    }
    // The lead byte's marker bits fall off in the cast to 16 bits. For E4 B8 AD the parts are
    // 0xE4000, 0xE00 and 0x2D, which leaves 0x4E2D.
    if (b0 >= 0xE0)
        return static_cast<uint16_t>((b0 << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
    if (b0 >= 0xC0)
        return static_cast<uint16_t>(((b0 & 0x1F) << 6) | (b1 & 0x3F));
    return static_cast<uint16_t>(b0);
}

// Frees the pixel buffers and empties both lists together, so no image in the list outlives its
// buffer.
void FreeType::ReleaseGlyphs() {
    for (FT_Glyph g : glyphs_)
        FT_Done_Glyph(g);
    glyphs_.clear();
    image_vect_.clear();
}

int FreeType::GenerateTypeBmp(char const* text) {
    // The old images go even when the text is null or no font is open; the list is then empty and
    // the result is still 1.
    ReleaseGlyphs();
    if (!text)
        return 1;
    std::vector<uint16_t> codes;
    long n = static_cast<long>(strlen(text));
    const char* p = text;
    while (n >= 1) {
        const uint16_t code = GetUnicode(p);
        codes.push_back(code);
        const long step = code < 0x100 ? 1 : 3;
        if (step > n)
            break;
        p += step;
        n -= step;
    }
    if (!face_)
        return 1;
    for (uint16_t code : codes) {
        const FT_UInt index = FT_Get_Char_Index(face_, code);
        FT_Error err = FT_Load_Glyph(face_, index, FT_LOAD_DEFAULT);
        // A character that fails here or in a later step is skipped, so the list can be shorter
        // than the text and an image's index need not match its character's.
        if (err != 0) {
            printf("[%s]-%d: FT_Get_Glyph failed!, error: %d\n", __func__, 172, err);
            continue;
        }
        // Fonts can carry ready-made bitmaps for some sizes; those need no rendering.
        if (face_->glyph->format != FT_GLYPH_FORMAT_BITMAP) {
            err = FT_Render_Glyph(face_->glyph, FT_RENDER_MODE_NORMAL);
            if (err != 0) {
                printf("[%s]-%d: FT_Get_Glyph failed!, error: %d\n", __func__, 196, err);
                continue;
            }
        }
        FT_Glyph glyph = nullptr;
        err = FT_Get_Glyph(face_->glyph, &glyph);
        if (err != 0) {
            printf("[%s]-%d: FT_Get_Glyph failed!, error: %d\n", __func__, 203, err);
            continue;
        }
        // The last argument lets the call destroy the source glyph when it replaces it. On failure
        // the source survives and has to be freed here.
        if (FT_Glyph_To_Bitmap(&glyph, FT_RENDER_MODE_NORMAL, nullptr, 1) != 0) {
            FT_Done_Glyph(glyph);
            continue;
        }
        glyphs_.push_back(glyph);
        const FT_BitmapGlyph bg = reinterpret_cast<FT_BitmapGlyph>(glyph);
        FT_Bitmap_EX_S image;
        // Copies the descriptor but not the pixels; the buffer stays with the glyph stored above.
        image.bitmap = bg->bitmap;
        // The metric is in 1/64 pixel and the division drops the fraction: 1000 becomes 15.
        image.top = static_cast<int32_t>(face_->glyph->metrics.horiBearingY / 64);
        image_vect_.push_back(image);
    }
    return 1;
}

void FreeType::PrintOutTypeBmp() {
    for (const FT_Bitmap_EX_S& img : image_vect_) {
        for (unsigned r = 0; r < img.bitmap.rows; ++r) {
            for (unsigned c = 0; c < img.bitmap.width; ++c)
                putchar(img.bitmap.buffer[r * RowBytes(img.bitmap) + c] ? '+' : ' ');
            putchar('\n');
        }
    }
    fflush(stdout);
}

COLOR_YUV_S FreeType::RgbToYuv(COLOR_RGB_S c) {
    const int R = c.r, G = c.g, B = c.b;
    COLOR_YUV_S y;
    // The weights are scaled by 256 and the added 128 rounds. White gives (220 * 255 + 128) >> 8 =
    // 219, plus 16 is 235. Equal R, G and B cancel out in U and V, leaving 128.
    y.y = static_cast<uint8_t>(((66 * R + 129 * G + 25 * B + 128) >> 8) + 16);
    y.u = static_cast<uint8_t>(((-38 * R - 74 * G + 112 * B + 128) >> 8) + 128);
    y.v = static_cast<uint8_t>(((112 * R - 94 * G - 18 * B + 128) >> 8) + 128);
    return y;
}

void FreeType::PutText2Frame(hiVIDEO_FRAME_INFO_S* frame, FT_Bitmap_ bitmap, hiPOINT_S point, COLOR_RGB_S fg,
                             bool bg_on, COLOR_RGB_S bg, bool clip) {
    // Converts both colours once, ahead of the pixel loops.
    PutText2Frame(frame, bitmap, point, RgbToYuv(fg), bg_on, RgbToYuv(bg), clip);
}

void FreeType::PutText2Frame(hiVIDEO_FRAME_INFO_S* frame, FT_Bitmap_ bitmap, hiPOINT_S point, COLOR_YUV_S fg,
                             bool bg_on, COLOR_YUV_S bg, bool clip) {
    if (!frame || !bitmap.buffer)
        return;
    const VIDEO_FRAME_S& v = frame->stVFrame;
    auto* luma = static_cast<uint8_t*>(v.pVirAddr[0]);
    auto* chroma = static_cast<uint8_t*>(v.pVirAddr[1]);
    const long stride = v.u32Stride[0];
    const long height = v.u32Height;
    if (!luma || !chroma || stride <= 0)
        return;
    // Pixels outside the frame's memory are never written: rows above or
    // below the frame, columns left of it, and (without clipping) columns
    // that would run past the last row.
    const long lumaSize = stride * height;
    for (unsigned r = 0; r < bitmap.rows; ++r) {
        const long y = point.s32Y + static_cast<long>(r);
        if (y < 0 || y >= height)
            continue;
        for (unsigned c = 0; c < bitmap.width; ++c) {
            const long x = point.s32X + static_cast<long>(c);
            // Without clipping a column past the stride lands in the following luma row: with
            // stride 1920, x 1925 in row 10 is offset 21125, row 11 column 5.
            if (x < 0 || (clip && x >= stride))
                continue;
            const uint8_t p = bitmap.buffer[r * RowBytes(bitmap) + c];
            if (!p && !bg_on)
                continue;
            // Grey levels are not blended: any non-zero coverage paints the full foreground
            // colour.
            const COLOR_YUV_S& col = p ? fg : bg;
            const long lo = y * stride + x;
            // A 2 x 2 pixel block shares one chroma pair, so y is halved and x rounded down to
            // even: x 101, y 51 uses row 25, bytes 100 and 101. The last pixel painted in a block
            // decides its chroma.
            const long co = (y / 2) * stride + (x & ~1L);
            // The chroma plane is half the luma size. Both offsets are checked before either plane
            // is written, so a pixel is painted whole or not at all.
            if (lo >= lumaSize || co + 1 >= lumaSize / 2)
                continue;
            luma[lo] = col.y;
            // V comes before U in each pair.
            chroma[co] = col.v;
            chroma[co + 1] = col.u;
        }
    }
}
