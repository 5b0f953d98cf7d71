/*
 * Turns overlay text into glyph bitmaps with FreeType and paints such bitmaps into a video frame.
 * Render opens the font on first use, decodes the UTF-8 text one character at a time and stores a
 * coverage bitmap for each. putTextFrame takes one of these bitmaps with a position and a colour,
 * converts the colour to YUV and writes luma and chroma directly into the frame memory. The font
 * handles stay open in the OsdText object until it is destroyed, while each Render call replaces
 * the glyph list.
 */
#include "osd_text.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H

#include <cstdio>
#include <cstdlib>

#include "cap_log.h"
#include "settings_rules.h"

namespace capnode {

namespace {

const char kFontFile[] = "/font/font.ttc";

}  // namespace

int clipValue(int value, int low, int high) {
    return value < low ? low : (value > high ? high : value);
}

// The lead byte sets the length, and missing bytes read as 0. For C3 A9 the lead gives 0xC0 after
// masking and the second byte 0x29, together 0xE9. A stray continuation byte is below 0xC0, so it
// comes back as a one-byte code. pos must not lie beyond the end of the text.
uint16_t Get_Unicode(const std::string& text, size_t pos, size_t* len) {
    auto at = [&](size_t k) -> unsigned { return pos + k < text.size() ? static_cast<uint8_t>(text[pos + k]) : 0; };
    const unsigned b = at(0);
    size_t n = 1;
    unsigned cp;
    if (b < 0xC0) {
        cp = b;
    } else if (b < 0xE0) {
        cp = ((b << 6) & 0x7FF) | (at(1) & 0x3F);
        n = 2;
    } else if (b < 0xF0) {
        // The lead byte's marker bits are not masked here but fall away in the 16-bit cast: E4 B8
        // AD gives 0xE4E2D, which becomes 0x4E2D.
        cp = (b << 12) | ((at(1) << 6) & 0xFFF) | (at(2) & 0x3F);
        n = 3;
    } else {
        cp = (at(1) << 12) | ((at(2) << 6) & 0xFFF) | (at(3) & 0x3F);
        n = 4;
    }
    if (pos + n > text.size())
        n = text.size() - pos;
    if (len)
        *len = n;
    return static_cast<uint16_t>(cp);
}

// The first character is skipped unread. "#FF8000" parses to 0xFF8000, giving blue 0x00, green
// 0x80 and red 0xFF. Text shorter than two characters gives black.
OSD_COLOR_S ParseOsdColor(const std::string& text) {
    const unsigned long v = text.size() > 1 ? std::strtoul(text.c_str() + 1, nullptr, 16) : 0;
    return OSD_COLOR_S{static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>((v >> 8) & 0xFF),
                       static_cast<uint8_t>((v >> 16) & 0xFF)};
}

// The face goes first because it belongs to the library: FT_Done_FreeType also destroys the faces
// still open, which would leave face_ dangling.
OsdText::~OsdText() {
    if (face_)
        FT_Done_Face(static_cast<FT_Face>(face_));
    if (library_)
        FT_Done_FreeType(static_cast<FT_Library>(library_));
}

bool OsdText::Open() {
    // The font is tried once per object. After a failure later calls return false at once, without
    // repeating the log line.
    if (tried_)
        return face_ != nullptr;
    tried_ = true;
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib) != 0) {
        CAPNODE_PRT_AS("font_init", "Init library failed\n");
        return false;
    }
    // Stored before the face is opened, so the destructor releases the library even if the font
    // cannot be loaded.
    library_ = lib;
    FT_Face face = nullptr;
    const FT_Error err = FT_New_Face(lib, kFontFile, 0, &face);
    if (err == FT_Err_Unknown_File_Format) {
        CAPNODE_PRT_AS("font_init", "the font is not supported\n");
        return false;
    }
    if (err != 0) {
        CAPNODE_PRT_AS("font_init", "the font file can't open\n");
        return false;
    }
    face_ = face;
    return true;
}

int OsdText::Render(const std::string& text, int size) {
    glyphs_.clear();
    codes_.clear();
    if (!Open())
        return 0;
    FT_Face face = static_cast<FT_Face>(face_);
    // The size is held to what the overlay can show: a huge size makes the
    // engine render for minutes and allocate bitmaps beyond memory.
    size = clipValue(size, 1, kOsdSizeMax);
    if (FT_Set_Pixel_Sizes(face, static_cast<FT_UInt>(size), static_cast<FT_UInt>(size)) != 0) {
        CAPNODE_PRT_AS("freetype_draw", "FT_Set_Pixel_Sizes %d failed\n", size);
        return 0;
    }
    size_t pos = 0;
    // The limits are tested at the start of a character. Thirty three-byte characters use exactly
    // 90 bytes, and a character starting at byte 89 is still decoded whole.
    while (pos < text.size() && pos < static_cast<size_t>(kOsdMaxBytes) &&
           glyphs_.size() < static_cast<size_t>(kOsdMaxChars)) {
        size_t n = 1;
        const uint16_t cp = Get_Unicode(text, pos, &n);
        // Moving on by at least one byte guarantees that the loop ends.
        pos += n == 0 ? 1 : n;
        codes_.push_back(cp);
        GLYPH_BITMAP_S g;  // a glyph that fails stays empty (it is skipped)
        const FT_UInt index = FT_Get_Char_Index(face, cp);
        FT_Glyph glyph = nullptr;
        if (FT_Load_Glyph(face, index, FT_LOAD_NO_BITMAP) != 0) {
            CAPNODE_PRT_AS("freetype_draw", "FT_Load_Glyph failed\n");
        } else if (FT_Get_Glyph(face->glyph, &glyph) != 0) {
            CAPNODE_PRT_AS("freetype_draw", "FT_Get_Glyph failed\n");
            glyph = nullptr;
        } else if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0 ||
                   FT_Glyph_To_Bitmap(&glyph, FT_RENDER_MODE_NORMAL, nullptr, 1) != 0 ||
                   glyph->format != FT_GLYPH_FORMAT_BITMAP) {
            CAPNODE_PRT_AS("freetype_draw", "glyph 0x%x not rendered: skipped\n", cp);
        } else {
            const FT_BitmapGlyph bg = reinterpret_cast<FT_BitmapGlyph>(glyph);
            const FT_Bitmap& bm = bg->bitmap;
            // A space has no bitmap buffer, so it gets zero rows and columns but keeps its
            // bearing.
            if (bm.buffer != nullptr || bm.rows == 0 || bm.width == 0) {
                g.rows = bm.buffer ? static_cast<int>(bm.rows) : 0;
                g.width = bm.buffer ? static_cast<int>(bm.width) : 0;
                // FreeType metrics are in 1/64 pixel, so 1536 means 24 rows.
                g.bearing = static_cast<int>(face->glyph->metrics.horiBearingY / 64);
                g.cover.resize(static_cast<size_t>(g.rows) * g.width);
                // Copied row by row because the source rows are pitch bytes apart, which can
                // differ from the width.
                for (int r = 0; r < g.rows; ++r)
                    for (int c = 0; c < g.width; ++c)
                        g.cover[static_cast<size_t>(r) * g.width + c] = bm.buffer[r * bm.pitch + c];
            }
        }
        // A successful conversion has already replaced and freed the outline glyph, and a failed
        // one leaves it in place, so one release is right in both cases.
        if (glyph)
            FT_Done_Glyph(glyph);
        if (g.rows > height_)
            height_ = g.rows;
        // Failed glyphs are stored too, so that glyphs_ and codes_ keep matching indexes.
        glyphs_.push_back(std::move(g));
    }
    return static_cast<int>(glyphs_.size());
}

void putTextFrame(const GLYPH_BITMAP_S& glyph, int x, int y, const VIDEO_FRAME_INFO_S& frame, OSD_COLOR_S color) {
    // Integer BT.601 with limited range, where adding 128 before the shift rounds the result. Pure
    // red gives Y 82, U 90 and V 240, and white gives Y 235 with U and V 128.
    const int R = color.red, G = color.green, B = color.blue;
    const int Y = clipValue((((66 * R + 129 * G + 25 * B + 128) >> 8) + 16) & 0xFF, 0, 255);
    const int U = clipValue((((-38 * R - 74 * G + 112 * B + 128) >> 8) + 128) & 0xFF, 0, 255);
    const int V = clipValue((((112 * R - 94 * G - 18 * B + 128) >> 8) + 128) & 0xFF, 0, 255);
    const VIDEO_FRAME_S& v = frame.stVFrame;
    uint8_t* luma = static_cast<uint8_t*>(v.pVirAddr[0]);
    uint8_t* chroma = static_cast<uint8_t*>(v.pVirAddr[1]);
    if (!luma || !chroma)
        return;
    const int stride = static_cast<int>(v.u32Stride[0]);
    const int fw = static_cast<int>(v.u32Width), fh = static_cast<int>(v.u32Height);
    for (int i = 0; i < glyph.rows; ++i) {
        const int line = y + i;
        if (line < 0 || line >= fh)
            continue;
        for (int j = 0; j < glyph.width; ++j) {
            // Coverage is not blended: a pixel with any coverage gets the full colour, so edges
            // are hard.
            if (glyph.cover[static_cast<size_t>(i) * glyph.width + j] == 0)
                continue;
            const int n = x + j;
            if (n < 0 || n >= fw)
                continue;
            luma[line * stride + n] = static_cast<uint8_t>(Y);
            uint8_t* pair = chroma + (line / 2) * stride + (n - n % 2);
            pair[0] = static_cast<uint8_t>(V);
            pair[1] = static_cast<uint8_t>(U);
        }
    }
}

}  // namespace capnode
