// FreeType text renderer: loads the node's font (/font/font.ttc), renders a
// UTF-8 text into one 8-bit grey bitmap per character and paints such a
// bitmap into a semi-planar YUV 4:2:0 frame of the media platform.
//
// The display thread creates one object at its start and deletes it at its
// end; construction never touches the library.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H

#include <cstdint>
#include <vector>

#include "mpp.h"

#ifndef AVNODE_COLOR_TYPES
#define AVNODE_COLOR_TYPES
// A colour as three bytes red, green, blue.
typedef struct hiCOLOR_RGB_S {
    uint8_t r;
    uint8_t g;
    uint8_t b;
} COLOR_RGB_S;
// A colour as three bytes Y, U (Cb), V (Cr).
typedef struct hiCOLOR_YUV_S {
    uint8_t y;
    uint8_t u;
    uint8_t v;
} COLOR_YUV_S;
#endif

// One rendered character: the glyph's bitmap (8-bit grey, rows of `width`
// bytes) and its top bearing in whole pixels.
typedef struct FT_Bitmap_EX_S {
    FT_Bitmap bitmap;
    int32_t top;
} FT_Bitmap_EX_S;

class FreeType {
public:
    FreeType();
    ~FreeType();
    FreeType(const FreeType&) = delete;
    FreeType& operator=(const FreeType&) = delete;

    // Opens the library and the font; failures are printed and leave the
    // object without library and face.
    void InitFreeType();
    void UnInitFreeType();
    // Character size in points at the given resolutions (dpi); 1 or 0.
    int SetTypeSize(unsigned int width_pt, unsigned int height_pt, unsigned int hres, unsigned int vres);
    // Character size in pixels; 1 or 0.
    int SetTypeSize(unsigned int width_px, unsigned int height_px);
    // Rotation by the angle (radians), 20 pixels up; 1.
    int SetTypeTransform(double angle);
    // The code point of the UTF-8 sequence at the pointer (16 bits).
    uint16_t GetUnicode(char const* text);
    // Renders the text into the image list (one image per character); 1.
    int GenerateTypeBmp(char const* text);
    std::vector<FT_Bitmap_EX_S> image_vect() const { return image_vect_; }
    // Every image's rows as lines of '+' (set pixel) and ' '.
    void PrintOutTypeBmp();
    // Paints the bitmap with its top-left corner at the point: set pixels in
    // the foreground colour, empty ones in the background colour when it is
    // on; with clipping, columns at or beyond the frame's stride are left.
    void PutText2Frame(hiVIDEO_FRAME_INFO_S* frame, FT_Bitmap_ bitmap, hiPOINT_S point, COLOR_RGB_S fg, bool bg_on,
                       COLOR_RGB_S bg, bool clip);
    void PutText2Frame(hiVIDEO_FRAME_INFO_S* frame, FT_Bitmap_ bitmap, hiPOINT_S point, COLOR_YUV_S fg, bool bg_on,
                       COLOR_YUV_S bg, bool clip);

    // BT.601 limited range.
    static COLOR_YUV_S RgbToYuv(COLOR_RGB_S rgb);

private:
    void ReleaseGlyphs();

    std::vector<FT_Bitmap_EX_S> image_vect_;
    FT_Library library_;
    FT_Face face_;
    std::vector<FT_Glyph> glyphs_;  // own the pixel buffers of image_vect_
};
