// make_kvm_atlas: draws the console's OSD atlas, the pictures that a
// management tool uploads to a desk's nodes as
// /data/server_data/storage/kvm_list.jpg (and kvm_list_1.jpg to
// kvm_list_3.jpg when there are more than 147 names). Each is a baseline
// JPEG of 1920 x 1080 in 4:2:0, which the console's picture loader decodes
// into its OSD frames 5 to 8.
//
//   make_kvm_atlas OUTPUT.jpg FONT [NAMES]
//
// NAMES: the item names in the console's label order, one per line (UTF-8;
// lines starting with '#' are left out): the source groups, then the
// sources, the multi-window sources, the walls and the desks, each in the
// order of its sections in kvm.txt. Name k becomes the name label of item k.
//
// Picture 1 holds, beside its 147 name labels:
// - the glyph rows of the console's texts: the characters ' ' to '~' in
//   12 x 24 cells at x = 12 (code - 32), row 0 (y 0) white on bk_clr for
//   normal text, row 1 (y 24) black on sel_clr for highlighted text;
// - the login box's title strip (x 1700, y 0) and its wrong-password line
//   (x 1700, y 24);
// - the marks, check boxes, state labels and buttons of the pages (x 1636
//   on, y 0 to 279), the wall and scene buttons and the mark bar (bottom
//   right).
// Name labels: slot s (0..146) of a picture is list_w x 24 at
// x = 220 (s / 21), y = 48 (s % 21 + 1), white on bk_clr; its highlighted
// form (black on sel_clr) lies directly below. Areas no piece uses stay
// black.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <jpeglib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr int kL = 220;             // list_w: width of a name label
constexpr int kLabelsPerColumn = 21;
constexpr int kLabelsPerPicture = 147;
constexpr int kPictures = 4;
constexpr int kQuality = 92;

struct Rgb {
    uint8_t r, g, b;
};

const Rgb kBlack{0, 0, 0};
const Rgb kWhite{255, 255, 255};
const Rgb kBk{32, 56, 100};     // bk_clr: boxes, list rows, the preview strip
const Rgb kSel{255, 192, 0};    // sel_clr: the chosen item
const Rgb kLoginBox{0, 0, 64};  // the login box's fill
const Rgb kWarn{255, 120, 110};

struct Box {
    int x, y, w, h;
};

class Picture {
public:
    Picture() : px_(static_cast<size_t>(kW) * kH * 3, 0) {}

    void Fill(const Box& b, Rgb c) {
        for (int y = std::max(0, b.y); y < std::min(kH, b.y + b.h); ++y)
            for (int x = std::max(0, b.x); x < std::min(kW, b.x + b.w); ++x) Put(x, y, c);
    }
    void Frame(const Box& b, int t, Rgb c) {
        Fill({b.x, b.y, b.w, t}, c);
        Fill({b.x, b.y + b.h - t, b.w, t}, c);
        Fill({b.x, b.y, t, b.h}, c);
        Fill({b.x + b.w - t, b.y, t, b.h}, c);
    }
    // Colour c over the pixel with coverage a (0..255).
    void Blend(int x, int y, Rgb c, int a) {
        if (x < 0 || y < 0 || x >= kW || y >= kH || a <= 0) return;
        uint8_t* p = &px_[(static_cast<size_t>(y) * kW + x) * 3];
        p[0] = static_cast<uint8_t>((c.r * a + p[0] * (255 - a) + 127) / 255);
        p[1] = static_cast<uint8_t>((c.g * a + p[1] * (255 - a) + 127) / 255);
        p[2] = static_cast<uint8_t>((c.b * a + p[2] * (255 - a) + 127) / 255);
    }
    bool WriteJpeg(const std::string& path) const;

private:
    void Put(int x, int y, Rgb c) {
        uint8_t* p = &px_[(static_cast<size_t>(y) * kW + x) * 3];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    }
    std::vector<uint8_t> px_;
};

bool Picture::WriteJpeg(const std::string& path) const {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = kW;
    c.image_height = kH;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);  // YCbCr, luma sampled 2 x 2: 4:2:0, baseline
    jpeg_set_quality(&c, kQuality, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(&px_[static_cast<size_t>(c.next_scanline) * kW * 3]);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return fclose(f) == 0;
}

// The code points of a UTF-8 text (a broken sequence counts as '?').
std::vector<uint32_t> CodePoints(const std::string& s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) {
            out.push_back('?');
            ++i;
            continue;
        }
        uint32_t cp = n == 1 ? b : b & (0x7F >> n);
        for (int k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

class Font {
public:
    bool Open(const char* path) {
        return FT_Init_FreeType(&lib_) == 0 && FT_New_Face(lib_, path, 0, &face_) == 0;
    }
    ~Font() {
        if (face_) FT_Done_Face(face_);
        if (lib_) FT_Done_FreeType(lib_);
    }
    bool Has(uint32_t cp) const { return FT_Get_Char_Index(face_, cp) != 0; }

    // Width in pixels of the text at the pixel size.
    int Width(const std::vector<uint32_t>& text, int size) {
        FT_Set_Transform(face_, nullptr, nullptr);
        FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(size));
        long adv = 0;
        for (uint32_t cp : text)
            if (FT_Load_Char(face_, cp, FT_LOAD_DEFAULT) == 0) adv += face_->glyph->advance.x;
        return static_cast<int>((adv + 63) / 64);
    }

    // Draws the text with its pen starting at x on the baseline y, clipped
    // to the box, squeezed horizontally by `squeeze` (1 = as designed).
    void Draw(Picture& pic, const std::vector<uint32_t>& text, int size, int x, int y, Rgb c, const Box& clip,
              double squeeze = 1.0) {
        FT_Matrix m{static_cast<FT_Fixed>(squeeze * 0x10000), 0, 0, 0x10000};
        FT_Vector pen{static_cast<FT_Pos>(x) * 64, 0};
        FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(size));
        for (uint32_t cp : text) {
            FT_Vector origin{pen.x % 64, 0};
            FT_Set_Transform(face_, &m, &origin);
            if (FT_Load_Char(face_, cp, FT_LOAD_RENDER) != 0) continue;
            const FT_GlyphSlot g = face_->glyph;
            const int left = static_cast<int>(pen.x / 64) + g->bitmap_left;
            const int top = y - g->bitmap_top;
            for (unsigned r = 0; r < g->bitmap.rows; ++r)
                for (unsigned col = 0; col < g->bitmap.width; ++col) {
                    const int px = left + static_cast<int>(col), py = top + static_cast<int>(r);
                    if (px < clip.x || py < clip.y || px >= clip.x + clip.w || py >= clip.y + clip.h) continue;
                    pic.Blend(px, py, c, g->bitmap.buffer[r * static_cast<unsigned>(g->bitmap.pitch) + col]);
                }
            pen.x += g->advance.x;
        }
        FT_Set_Transform(face_, nullptr, nullptr);
    }

    FT_Face face() const { return face_; }

private:
    FT_Library lib_ = nullptr;
    FT_Face face_ = nullptr;
};

enum class Align { kLeft, kCentre };

// A text in a box on a background: the largest size from `size` down to 10
// pixels at which it fits inside the box less `pad` on each side (cut with
// "..." when it fits at none), centred on the box's height.
void Label(Picture& pic, Font& font, const Box& b, Rgb bg, Rgb fg, const std::string& text, int size = 16,
           Align align = Align::kLeft, int pad = 6) {
    pic.Fill(b, bg);
    std::vector<uint32_t> cps = CodePoints(text);
    const int room = b.w - 2 * pad;
    int s = size;
    while (s > 10 && font.Width(cps, s) > room) --s;
    if (font.Width(cps, s) > room) {
        const std::vector<uint32_t> dots = {'.', '.', '.'};
        while (!cps.empty()) {
            cps.pop_back();
            std::vector<uint32_t> t = cps;
            t.insert(t.end(), dots.begin(), dots.end());
            if (font.Width(t, s) <= room) {
                cps = t;
                break;
            }
        }
    }
    const int w = font.Width(cps, s);
    const int x = align == Align::kCentre ? b.x + (b.w - w) / 2 : b.x + pad;
    // Capitals of DejaVu Sans stand 0.73 em high: centre them.
    const int base = b.y + (b.h + s * 73 / 100) / 2;
    font.Draw(pic, cps, s, x, base, fg, b);
}

// One 12 x 24 cell of the glyph rows: the character centred, squeezed to
// fit the cell when it is wider.
void GlyphCell(Picture& pic, Font& font, int code, int row) {
    const Box cell{12 * (code - 32), 24 * row, 12, 24};
    const Rgb bg = row == 0 ? kBk : kSel, fg = row == 0 ? kWhite : kBlack;
    pic.Fill(cell, bg);
    if (code == ' ') return;
    constexpr int kSize = 16;
    const std::vector<uint32_t> one = {static_cast<uint32_t>(code)};
    FT_Set_Transform(font.face(), nullptr, nullptr);
    FT_Set_Pixel_Sizes(font.face(), 0, kSize);
    if (FT_Load_Char(font.face(), static_cast<FT_ULong>(code), FT_LOAD_DEFAULT) != 0) return;
    const double ink = static_cast<double>(font.face()->glyph->metrics.width) / 64.0;
    const double squeeze = ink > 11.0 ? 11.0 / ink : 1.0;
    const double bearing = static_cast<double>(font.face()->glyph->metrics.horiBearingX) / 64.0 * squeeze;
    const int x = cell.x + static_cast<int>((12.0 - ink * squeeze) / 2.0 - bearing + 0.5);
    font.Draw(pic, one, kSize, x, cell.y + 18, fg, cell, squeeze);
}

// A symbol of the font centred in a box.
void Symbol(Picture& pic, Font& font, const Box& b, Rgb bg, Rgb fg, const char* utf8, int size) {
    Label(pic, font, b, bg, fg, utf8, size, Align::kCentre, 0);
}

// The icons of the wall buttons, drawn into a 40 x 40 button.
void WallIcon(Picture& pic, Font& font, int which, const Box& b, Rgb bg, Rgb fg) {
    pic.Fill(b, bg);
    const int x = b.x, y = b.y;
    switch (which) {
        case 0:  // scene list: lines of a list
            for (int i = 0; i < 4; ++i) pic.Fill({x + 9, y + 10 + 6 * i, 22, 3}, fg);
            break;
        case 1:  // whole wall: one window over the wall
            pic.Fill({x + 7, y + 10, 26, 20}, fg);
            break;
        case 2:  // dock layout: the wall in four cells
            pic.Frame({x + 7, y + 10, 26, 20}, 2, fg);
            pic.Fill({x + 19, y + 10, 2, 20}, fg);
            pic.Fill({x + 7, y + 19, 26, 2}, fg);
            break;
        case 3:  // free layout: windows anywhere
            pic.Frame({x + 6, y + 9, 18, 14}, 2, fg);
            pic.Fill({x + 16, y + 17, 18, 14}, bg);
            pic.Frame({x + 16, y + 17, 18, 14}, 2, fg);
            break;
        default:  // clear; its inner 32 x 32 is the scene list's delete-all button
            Symbol(pic, font, {x + 4, y + 4, 32, 32}, bg, fg, "\xE2\x9C\x95", 24);  // ✕
            break;
    }
}

// The mark bar (64 x 268 at x 1856, y 730): a 12-row handle, then 8 rows of
// 32: widths 2, 4, 6, 10, 14, clear, own/all marks, end; and 8 colours. The
// highlighted forms of both columns lie 64 pixels to the left.
void MarkBar(Picture& pic, Font& font) {
    static const int kWidths[5] = {2, 4, 6, 10, 14};
    static const Rgb kColours[8] = {{0, 0, 0},     {255, 255, 255}, {255, 0, 0}, {255, 255, 0},
                                    {0, 255, 0},   {0, 255, 255},   {0, 0, 255}, {255, 0, 255}};
    const int x0 = kW - 64, y0 = kH - 350;
    pic.Fill({x0, y0, 64, 12}, kBk);
    pic.Fill({x0 + 16, y0 + 5, 32, 2}, kWhite);
    for (int form = 0; form < 2; ++form) {  // 0: normal at x0, 1: highlighted at x0 - 64
        const int x = x0 - 64 * form;
        const Rgb bg = form == 0 ? kBk : kSel, fg = form == 0 ? kWhite : kBlack;
        for (int i = 0; i < 8; ++i) {
            const Box cell{x, y0 + 12 + 32 * i, 32, 32};
            if (i < 5) {
                pic.Fill(cell, bg);
                pic.Fill({cell.x + 6, cell.y + 16 - kWidths[i] / 2, 20, kWidths[i]}, fg);
            } else if (i == 5) {
                Symbol(pic, font, cell, bg, fg, "\xE2\x9C\x95", 18);  // ✕: clear the marks
            } else if (i == 6) {
                // The button of the marks' scope: "All" (the normal column) while
                // everyone's marks are taken, "Own" (left) otherwise.
                Label(pic, font, cell, kBk, kWhite, form == 0 ? "All" : "Own", 11, Align::kCentre, 1);
            } else {
                Symbol(pic, font, cell, bg, fg, "\xE2\x9C\x8E", 22);  // ✎: mark / rename
            }
            const Box swatch{x + 32, y0 + 12 + 32 * i, 32, 32};
            pic.Fill(swatch, bg);
            pic.Fill({swatch.x + 6, swatch.y + 6, 20, 20}, kColours[i]);
            pic.Frame({swatch.x + 5, swatch.y + 5, 22, 22}, form == 0 ? 1 : 2, fg);
        }
    }
}

void PagePieces(Picture& pic, Font& font) {
    const int m = kW - kL - 64;  // 1636: the marks
    // Marks (32 x 24 each; up and down side by side make the paging pair).
    Symbol(pic, font, {m, 0, 32, 24}, kBk, kWhite, "\xE2\x96\xB2", 16);        // ▲ up
    Symbol(pic, font, {m + 32, 0, 32, 24}, kBk, kWhite, "\xE2\x96\xBC", 16);   // ▼ down
    Symbol(pic, font, {m, 24, 32, 24}, kBk, kWhite, "\xE2\x96\xB6", 16);       // ▶ right
    Symbol(pic, font, {m + 32, 24, 32, 24}, kBk, kWhite, "\xE2\x97\x80", 16);  // ◀ left
    Symbol(pic, font, {m + 32, 48, 32, 24}, kBk, kWhite, "\xC3\x97", 20);      // × close
    Symbol(pic, font, {m + 32, 72, 32, 24}, kBk, kWhite, "\xE2\x98\x90", 20);  // ☐ check off
    Symbol(pic, font, {m + 32, 96, 32, 24}, kBk, kWhite, "\xE2\x98\x91", 20);  // ☑ check on

    // State labels of the companion and console pages.
    const int r = kW - kL;  // 1700
    Label(pic, font, {r, 48, kL, 24}, kBk, kWhite, "offers you this source");  // push entry
    Label(pic, font, {r, 72, kL, 24}, kBk, kWhite, "asks for the source");      // request, state 0 or 3
    Label(pic, font, {r, 96, kL, 24}, kBk, kWhite, "is calling you");            // call dialog
    Label(pic, font, {r, 120, kL, 24}, kBk, kWhite, "has taken your source");   // request, state 1
    Label(pic, font, {r, 144, kL, 24}, kBk, kWhite, "No answer");                // push state 1
    // Push state 2, request state 2 and (its left 128 pixels) a refused call.
    Label(pic, font, {r, 168, kL, 24}, kBk, kWhite, "Refused");
    Label(pic, font, {r, 192, kL, 24}, kBk, kWhite, "Offered, waiting");  // push state 3
    pic.Fill({r, 216, kL, 24}, kBk);
    Label(pic, font, {r, 216, 128, 24}, kBk, kWhite, "In call");  // console call state 3
    // Console flags: flag 2's label starts 60 pixels on, so each text keeps
    // to its own 60.
    pic.Fill({r, 240, 124, 24}, kBk);
    Label(pic, font, {r, 240, 60, 24}, kBk, kWhite, "Control", 14, Align::kLeft, 2);
    Label(pic, font, {r + 64, 240, 60, 24}, kBk, kWhite, "Marks", 14, Align::kLeft, 2);

    // Buttons, 60 x 32.
    static const char* const kButtons[5] = {"Retry", "OK", "Cancel", "Call", "Hang up"};
    for (int i = 0; i < 5; ++i) {
        const Box b{kW - kL - 60, 120 + 32 * i, 60, 32};
        pic.Fill(b, kBk);
        Label(pic, font, {b.x + 2, b.y + 3, b.w - 4, b.h - 6}, kSel, kBlack, kButtons[i], 14, Align::kCentre, 2);
    }

    // Login box: title and wrong-password line.
    Label(pic, font, {r, 0, kL, 24}, kLoginBox, kWhite, "User login", 17, Align::kCentre);
    Label(pic, font, {r, 24, kL, 24}, kLoginBox, kWarn, "Wrong name or password", 16, Align::kCentre);

    // Wall buttons: scene list, whole wall, dock layout, free layout, clear;
    // active row at y H - 82, normal at H - 42.
    for (int i = 0; i < 5; ++i) {
        WallIcon(pic, font, i, {kW - 200 + 40 * i, kH - 82, 40, 40}, kSel, kBlack);
        WallIcon(pic, font, i, {kW - 200 + 40 * i, kH - 42, 40, 40}, kBk, kWhite);
    }
    // Scene list: new scene; rename (off: the mark bar's last normal cell,
    // on: its highlighted one).
    Symbol(pic, font, {kW - 160, kH - 114, 32, 32}, kBk, kWhite, "+", 26);
    MarkBar(pic, font);
}

void NameLabels(Picture& pic, Font& font, const std::vector<std::string>& names, size_t first) {
    for (int s = 0; s < kLabelsPerPicture && first + s < names.size(); ++s) {
        const int x = kL * (s / kLabelsPerColumn), y = 48 * (s % kLabelsPerColumn + 1);
        const std::string& name = names[first + s];
        Label(pic, font, {x, y, kL, 24}, kBk, kWhite, name);
        Label(pic, font, {x, y + 24, kL, 24}, kSel, kBlack, name);
    }
}

std::string PictureName(const std::string& first, int n) {
    if (n == 0) return first;
    const size_t dot = first.rfind('.');
    const size_t slash = first.rfind('/');
    const bool ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (ext ? first.substr(0, dot) : first) + "_" + std::to_string(n) + (ext ? first.substr(dot) : "");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: make_kvm_atlas OUTPUT.jpg FONT [NAMES]\n");
        return 2;
    }
    const std::string out = argv[1];
    Font font;
    if (!font.Open(argv[2])) {
        fprintf(stderr, "cannot load the font %s\n", argv[2]);
        return 1;
    }
    static const uint32_t kSymbols[] = {0x25B2, 0x25BC, 0x25B6, 0x25C0, 0xD7, 0x2610, 0x2611, 0x2715, 0x270E};
    for (uint32_t cp : kSymbols)
        if (!font.Has(cp)) {
            fprintf(stderr, "the font %s has no U+%04X for the atlas's marks\n", argv[2], cp);
            return 1;
        }
    std::vector<std::string> names;
    if (argc == 4) {
        std::ifstream in(argv[3]);
        if (!in) {
            fprintf(stderr, "cannot read the names %s\n", argv[3]);
            return 1;
        }
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty() && line[0] == '#') continue;
            names.push_back(line);
        }
    }
    if (names.size() > static_cast<size_t>(kPictures * kLabelsPerPicture)) {
        fprintf(stderr, "%zu names: the atlas holds %d, the rest are left out\n", names.size(),
                kPictures * kLabelsPerPicture);
        names.resize(static_cast<size_t>(kPictures * kLabelsPerPicture));
    }
    const int pictures = std::max<int>(1, static_cast<int>((names.size() + kLabelsPerPicture - 1) / kLabelsPerPicture));
    for (int n = 0; n < pictures; ++n) {
        Picture pic;
        if (n == 0) {
            for (int code = 32; code <= 126; ++code)
                for (int row = 0; row < 2; ++row) GlyphCell(pic, font, code, row);
            PagePieces(pic, font);
        }
        NameLabels(pic, font, names, static_cast<size_t>(n) * kLabelsPerPicture);
        const std::string path = PictureName(out, n);
        if (!pic.WriteJpeg(path)) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    // Pictures of a longer list made before would be loaded with this one.
    for (int n = pictures; n < kPictures; ++n) std::remove(PictureName(out, n).c_str());
    return 0;
}
