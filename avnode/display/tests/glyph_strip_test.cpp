// The glyph strip made at build time beside avnode (char_32x58.yuv): a raw
// semi-planar 1920 x 1080 picture whose 32 x 58 cells hold the characters
// ' ' to '~' in each of the six colours, each cell lit where a character is
// and dark for the space.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr int kW = 1920, kH = 1080, kCellW = 32, kCellH = 58;

std::vector<unsigned char> Strip() {
    std::ifstream in(AVNODE_GLYPH_STRIP, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Lit luma samples of the cell of one character in one colour's rows.
int Lit(const std::vector<unsigned char>& strip, int code, int colour) {
    const int row = code <= '@' ? 0 : code <= '`' ? 1 : 2;
    const int first = row == 0 ? 32 : row == 1 ? 65 : 97;
    const int x0 = kCellW * (code - first), y0 = 174 * colour + kCellH * row;
    int lit = 0;
    for (int y = y0; y < y0 + kCellH; ++y)
        for (int x = x0; x < x0 + kCellW; ++x)
            lit += strip[static_cast<size_t>(y) * kW + x] > 16;
    return lit;
}

TEST(GlyphStrip, IsOneFrameOfTheOutputSize) {
    EXPECT_EQ(Strip().size(), static_cast<size_t>(kW * kH * 3 / 2));
}

TEST(GlyphStrip, EveryPrintableCharacterIsDrawnInEveryColour) {
    const std::vector<unsigned char> strip = Strip();
    ASSERT_EQ(strip.size(), static_cast<size_t>(kW * kH * 3 / 2));
    for (int colour = 0; colour < 6; ++colour) {
        EXPECT_EQ(Lit(strip, ' ', colour), 0) << "colour " << colour;
        for (int code = 33; code <= 126; ++code)
            EXPECT_GT(Lit(strip, code, colour), 10) << "'" << static_cast<char>(code) << "' colour " << colour;
    }
}

}  // namespace
