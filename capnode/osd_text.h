// The text of the on-screen overlay: the glyphs of kChn0_Osd_Name rendered
// with FreeType from /font/font.ttc, and the drawing of a glyph into a
// semi-planar 4:2:0 frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mpp.h"

namespace capnode {

struct GLYPH_BITMAP_S {
    int rows = 0;
    int width = 0;
    int bearing = 0;             // rows above the base line
    std::vector<uint8_t> cover;  // rows x width coverage bytes
};

// At most 30 characters from at most 90 bytes of the text.
constexpr int kOsdMaxChars = 30;
constexpr int kOsdMaxBytes = 90;

class OsdText {
public:
    OsdText() = default;
    ~OsdText();
    OsdText(const OsdText&) = delete;
    OsdText& operator=(const OsdText&) = delete;

    // Renders the text at the size; the glyph count (0 when the font is not
    // usable). The text height is the largest glyph row count rendered
    // since the object was made (it never shrinks).
    int Render(const std::string& text, int size);
    const std::vector<GLYPH_BITMAP_S>& Glyphs() const { return glyphs_; }
    const std::vector<uint16_t>& CodePoints() const { return codes_; }
    int TextHeight() const { return height_; }

private:
    bool Open();

    void* library_ = nullptr;  // FT_Library
    void* face_ = nullptr;     // FT_Face
    bool tried_ = false;
    std::vector<GLYPH_BITMAP_S> glyphs_;
    std::vector<uint16_t> codes_;
    int height_ = 0;
};

// The code point of the UTF-8 sequence at text[pos] (16 bits), and the
// length of that sequence (1 to 4, cut at the end of the text).
uint16_t Get_Unicode(const std::string& text, size_t pos, size_t* len);
int clipValue(int value, int low, int high);

struct OSD_COLOR_S {
    uint8_t blue, green, red;
};
// The colour text "#RRGGBB" (hexadecimal after the first character).
OSD_COLOR_S ParseOsdColor(const std::string& text);

// Writes the glyph's covered pixels into the frame at (x, y) in the colour
// (BT.601 from RGB), the chroma pair of each pixel's column pair; pixels
// outside the frame are left out.
void putTextFrame(const GLYPH_BITMAP_S& glyph, int x, int y, const VIDEO_FRAME_INFO_S& frame, OSD_COLOR_S color);

}  // namespace capnode
