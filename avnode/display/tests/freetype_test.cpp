// FreeType text renderer: UTF-8 decoding, one image per character from the
// node's font (a Debian DejaVu font copied to /font/font.ttc), painting into
// a semi-planar frame with colours, background box and clipping.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "freetype.h"

namespace {

void InstallFont() {
    mkdir("/font", 0755);
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    ASSERT_TRUE(in.good());
    std::ofstream out("/font/font.ttc", std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
}

// A host frame of w x h (stride w) in the platform's record.
struct HostFrame {
    HostFrame(uint32_t w, uint32_t h) : luma(w * h, 16), chroma(w * h / 2, 128) {
        memset(&info, 0, sizeof info);
        info.stVFrame.u32Width = w;
        info.stVFrame.u32Height = h;
        info.stVFrame.u32Stride[0] = w;
        info.stVFrame.pVirAddr[0] = luma.data();
        info.stVFrame.pVirAddr[1] = chroma.data();
    }
    uint8_t Y(int x, int y) const { return luma[static_cast<size_t>(y) * info.stVFrame.u32Width + x]; }
    std::vector<uint8_t> luma, chroma;
    hiVIDEO_FRAME_INFO_S info;
};

}  // namespace

TEST(FreeTypeText, Utf8CodePoints) {
    FreeType ft;
    const struct {
        const char* text;
        uint16_t code;
    } cases[] = {{"A", 0x41}, {"\xE4\xB8\xAD", 0x4E2D}, {"\xC3\xA9", 0xE9}, {"\xF0\x9F\x98\x80", 0xF600},
                 {"\xE4", 0x4000}, {"", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(ft.GetUnicode(c.text), c.code) << c.text;
}

TEST(FreeTypeText, OneImagePerCharacter) {
    InstallFont();
    FreeType ft;
    EXPECT_TRUE(ft.image_vect().empty());  // construction loads nothing
    ft.InitFreeType();
    ASSERT_EQ(ft.SetTypeSize(24, 24), 1);
    EXPECT_EQ(ft.GenerateTypeBmp("A"), 1);
    ASSERT_EQ(ft.image_vect().size(), 1u);
    const FT_Bitmap_EX_S a = ft.image_vect()[0];
    EXPECT_GT(a.bitmap.rows, 10u);
    EXPECT_GT(a.bitmap.width, 10u);
    EXPECT_GT(a.top, 10);
    // U+4E2D is not in the font: its missing-glyph image still counts.
    EXPECT_EQ(ft.GenerateTypeBmp("\xE4\xB8\xAD"), 1);
    EXPECT_EQ(ft.image_vect().size(), 1u);
    EXPECT_EQ(ft.GenerateTypeBmp("A\xE4\xB8\xAD"), 1);
    EXPECT_EQ(ft.image_vect().size(), 2u);
    EXPECT_EQ(ft.GenerateTypeBmp(""), 1);
    EXPECT_TRUE(ft.image_vect().empty());
    EXPECT_EQ(ft.GenerateTypeBmp("Hi!"), 1);
    EXPECT_EQ(ft.image_vect().size(), 3u);
    // A sequence cut short at the end of the text.
    EXPECT_EQ(ft.GenerateTypeBmp("A\xE4"), 1);
    EXPECT_EQ(ft.image_vect().size(), 2u);
    EXPECT_EQ(ft.SetTypeSize(12, 12, 96, 96), 1);
    EXPECT_EQ(ft.SetTypeTransform(0.0), 1);
}

TEST(FreeTypeText, MissingFontLeavesTheRendererEmpty) {
    unlink("/font/font.ttc");
    FreeType ft;
    ft.InitFreeType();
    EXPECT_EQ(ft.SetTypeSize(24, 24), 0);
    EXPECT_EQ(ft.GenerateTypeBmp("A"), 1);
    EXPECT_TRUE(ft.image_vect().empty());
}

TEST(FreeTypeText, ColoursAreLimitedRangeBt601) {
    const COLOR_YUV_S red = FreeType::RgbToYuv({255, 0, 0});
    EXPECT_EQ(red.y, 82);
    EXPECT_EQ(red.u, 90);
    EXPECT_EQ(red.v, 240);
    const COLOR_YUV_S white = FreeType::RgbToYuv({255, 255, 255});
    EXPECT_EQ(white.y, 235);
    EXPECT_EQ(white.u, 128);
    const COLOR_YUV_S black = FreeType::RgbToYuv({0, 0, 0});
    EXPECT_EQ(black.y, 16);
}

TEST(FreeTypeText, PaintsSetPixelsBackgroundAndClipsAtTheStride) {
    uint8_t pixels[2 * 4] = {255, 0, 9, 0, 0, 0, 0, 1};  // 2 rows of 4
    FT_Bitmap bmp;
    memset(&bmp, 0, sizeof bmp);
    bmp.rows = 2;
    bmp.width = 4;
    bmp.pitch = 4;
    bmp.buffer = pixels;
    bmp.num_grays = 256;
    bmp.pixel_mode = FT_PIXEL_MODE_GRAY;
    FreeType ft;
    {
        HostFrame f(16, 8);
        ft.PutText2Frame(&f.info, bmp, hiPOINT_S{2, 2}, COLOR_RGB_S{255, 0, 0}, false, COLOR_RGB_S{0, 0, 0}, true);
        EXPECT_EQ(f.Y(2, 2), 82);
        EXPECT_EQ(f.Y(3, 2), 16);  // empty pixel, no background: untouched
        EXPECT_EQ(f.Y(4, 2), 82);  // any grey level counts as set
        EXPECT_EQ(f.Y(5, 3), 82);
        EXPECT_EQ(f.chroma[1 * 16 + 2], 240);  // V first
        EXPECT_EQ(f.chroma[1 * 16 + 3], 90);
    }
    {
        HostFrame f(16, 8);
        ft.PutText2Frame(&f.info, bmp, hiPOINT_S{0, 0}, COLOR_YUV_S{200, 1, 2}, true, COLOR_YUV_S{50, 3, 4}, true);
        EXPECT_EQ(f.Y(0, 0), 200);
        EXPECT_EQ(f.Y(1, 0), 50);  // background box
        EXPECT_EQ(f.Y(0, 1), 50);
    }
    {
        // Clipped at the stride; rows below the frame are never written.
        HostFrame f(16, 8);
        ft.PutText2Frame(&f.info, bmp, hiPOINT_S{14, 7}, COLOR_YUV_S{200, 1, 2}, true, COLOR_YUV_S{50, 3, 4}, true);
        EXPECT_EQ(f.Y(14, 7), 200);
        EXPECT_EQ(f.Y(15, 7), 50);
        EXPECT_EQ(f.Y(0, 7), 16);  // nothing wrapped into the next row's start
    }
}
