// Picture operations: pieces the engines accept, clipping to every frame,
// and the pixels that come out.
#include "platform_fixture.h"

namespace {

using mpp::sim::PixelAt;
using mpp::sim::Yuv;

// (width, height) of each recorded DMA task, in order.
std::vector<std::pair<int64_t, int64_t>> DmaSizes() {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& c : mpp::sim::CallsNamed("HI_MPI_IVE_DMA"))
        out.emplace_back(c.args[1], c.args[2]);
    return out;
}

using Sizes = std::vector<std::pair<int64_t, int64_t>>;

TEST_F(PlatformTest, CopyOfAWideFrameGoesInPieces) {
    BringUp();
    const auto src = Frame(3840, 600, {100, 110, 120});
    mpp::sim::Paint(src, 1920, 0, 1920, 600, {200, 210, 220});
    const auto dst = Frame(3840, 600);
    mpp::sim::ClearCalls();
    ASSERT_TRUE(HI35xx_IVE_DmaCopy(dst, src, 0, 0, 0, 0, 3840, 600, HI_TRUE, HI_TRUE));
    // Row bands of 270, 270 and 60; in each, left piece then right piece,
    // luma then chroma.
    EXPECT_EQ(DmaSizes(), (Sizes{{1920, 270}, {1920, 135}, {1920, 270}, {1920, 135},
                                 {1920, 270}, {1920, 135}, {1920, 270}, {1920, 135},
                                 {1920, 60}, {1920, 30}, {1920, 60}, {1920, 30}}));
    EXPECT_EQ(mpp::sim::CallNames("HI_MPI_IVE_Query").size(), 1u);
    EXPECT_EQ(PixelAt(dst, 0, 0), (Yuv{100, 110, 120}));
    EXPECT_EQ(PixelAt(dst, 1919, 599), (Yuv{100, 110, 120}));
    EXPECT_EQ(PixelAt(dst, 1920, 300), (Yuv{200, 210, 220}));
    EXPECT_EQ(PixelAt(dst, 3839, 599), (Yuv{200, 210, 220}));

    mpp::sim::ClearCalls();
    ASSERT_TRUE(HI35xx_IVE_DmaCopy(dst, src, 0, 0, 0, 0, 2000, 10, HI_FALSE, HI_FALSE));
    EXPECT_EQ(DmaSizes(), (Sizes{{1000, 10}, {1000, 5}, {1000, 10}, {1000, 5}}));
    EXPECT_TRUE(mpp::sim::CallNames("HI_MPI_IVE_Query").empty());  // no waiting asked for
}

TEST_F(PlatformTest, CopyClipsToBothFrames) {
    BringUp();
    const auto src = Frame(256, 32, {10, 128, 128});
    mpp::sim::Paint(src, 100, 0, 2, 32, {77, 128, 128});
    mpp::sim::Paint(src, 158, 0, 2, 32, {88, 128, 128});
    const auto dst = Frame(256, 32, {1, 128, 128});
    // Negative destination x: the source start moves right by as much.
    ASSERT_TRUE(HI35xx_IVE_DmaCopy(dst, src, -100, 0, 0, 0, 160, 32, HI_TRUE, HI_TRUE));
    EXPECT_EQ(DmaSizes().front(), (std::pair<int64_t, int64_t>{60, 32}));
    EXPECT_EQ(PixelAt(dst, 0, 5).y, 77);
    EXPECT_EQ(PixelAt(dst, 58, 5).y, 88);
    EXPECT_EQ(PixelAt(dst, 60, 5).y, 1);

    // A source rectangle running past the source frame copies only what
    // lies inside it.
    mpp::sim::ClearCalls();
    const auto narrow = Frame(64, 32, {50, 128, 128});
    ASSERT_TRUE(HI35xx_IVE_DmaCopy(dst, narrow, 0, 0, 32, 0, 64, 32, HI_TRUE, HI_TRUE));
    EXPECT_EQ(DmaSizes().front(), (std::pair<int64_t, int64_t>{32, 32}));
    EXPECT_EQ(PixelAt(dst, 31, 31).y, 50);
    EXPECT_EQ(PixelAt(dst, 32, 0).y, 10);  // from the first copy (source x 132)

    // Wholly outside: done, no task; too narrow: refused.
    mpp::sim::ClearCalls();
    EXPECT_TRUE(HI35xx_IVE_DmaCopy(dst, src, 256, 0, 0, 0, 64, 8, HI_TRUE, HI_TRUE));
    EXPECT_TRUE(HI35xx_IVE_DmaCopy(dst, src, -64, 0, 0, 0, 64, 8, HI_TRUE, HI_TRUE));
    EXPECT_FALSE(HI35xx_IVE_DmaCopy(dst, src, 0, 0, 0, 0, 31, 8, HI_TRUE, HI_TRUE));
    EXPECT_TRUE(DmaSizes().empty());
}

TEST_F(PlatformTest, FillsWithLumaAndChromaWords) {
    BringUp();
    const auto f = Frame(96, 8);
    EXPECT_FALSE(HI35xx_IVE_DmaFill(f, 0, 0, 32, 1, 0x302010, HI_TRUE, HI_TRUE));
    EXPECT_FALSE(HI35xx_IVE_DmaFill(f, 0, 0, 31, 4, 0x302010, HI_TRUE, HI_TRUE));
    ASSERT_TRUE(HI35xx_IVE_DmaFill(f, 0, 0, 32, 2, 0x302010, HI_TRUE, HI_TRUE));
    EXPECT_EQ(DmaSizes(), (Sizes{{32, 2}, {32, 1}}));
    EXPECT_EQ(PixelAt(f, 31, 1), (Yuv{0x10, 0x20, 0x30}));
    EXPECT_EQ(PixelAt(f, 32, 1), (Yuv{0, 128, 128}));
    const uint8_t* vu = mpp::sim::PlaneData(f, 1);
    EXPECT_EQ(vu[0], 0x30);  // V first
    EXPECT_EQ(vu[1], 0x20);
    // A fill running past the frame stays inside it.
    mpp::sim::ClearCalls();
    ASSERT_TRUE(HI35xx_IVE_DmaFill(f, 48, 4, 100, 100, 0x808080, HI_TRUE, HI_TRUE));
    EXPECT_EQ(DmaSizes(), (Sizes{{48, 4}, {48, 2}}));
    EXPECT_EQ(PixelAt(f, 95, 7).y, 0x80);
}

TEST_F(PlatformTest, RgbColoursConvertToYuv) {
    BringUp();
    const auto f = Frame(32, 2);
    struct Case {
        HI_U32 rgb;
        Yuv yuv;
    };
    const Case cases[] = {
        {0x000000, {0, 128, 128}},   {0xFFFFFF, {255, 137, 128}}, {0x0000FF, {77, 84, 255}},
        {0xFF0000, {29, 255, 107}},  {0x969696, {150, 133, 128}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(HI35xx_SetYUV420FrameRGB(f, RECT_S{0, 0, 32, 2}, c.rgb));
        EXPECT_EQ(PixelAt(f, 5, 1), c.yuv) << std::hex << c.rgb;
    }
}

TEST_F(PlatformTest, AndOrClipNegativeCoordinates) {
    BringUp();
    const auto a = Frame(128, 130, {0xF0, 0xF0, 0xF0});
    const auto b = Frame(128, 130, {0x3C, 0x3C, 0x3C});
    const auto d = Frame(128, 130, {0x01, 0x01, 0x01});
    ASSERT_TRUE(HI35xx_IVE_And(d, a, b, 0, 0, 0, 0, 0, 0, 128, 128, HI_TRUE, HI_TRUE));
    EXPECT_EQ(PixelAt(d, 127, 127), (Yuv{0x30, 0x30, 0x30}));
    EXPECT_EQ(PixelAt(d, 0, 128).y, 0x01);
    // Destination x -10 on row 2: the first 10 columns of the request fall
    // off the frame; nothing before column 0 (the end of row 1) is touched.
    mpp::sim::Paint(d, 0, 0, 128, 130, {0x01, 0x01, 0x01});
    mpp::sim::ClearCalls();
    ASSERT_TRUE(HI35xx_IVE_Or(d, a, b, -10, 2, 0, 0, 0, 0, 80, 128, HI_TRUE, HI_TRUE));
    const auto args = Args("HI_MPI_IVE_Or");
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0][0], 70);  // luma: 80 - 10 wide
    EXPECT_EQ(args[0][1], 128);
    EXPECT_EQ(args[1][1], 64);  // chroma: half height
    EXPECT_EQ(PixelAt(d, 0, 2).y, 0xFC);
    EXPECT_EQ(PixelAt(d, 69, 129).y, 0xFC);
    EXPECT_EQ(PixelAt(d, 70, 2).y, 0x01);
    EXPECT_EQ(PixelAt(d, 120, 1).y, 0x01);
    EXPECT_EQ(PixelAt(d, 127, 0).y, 0x01);
    // Odd coordinates and sizes go down to even.
    mpp::sim::ClearCalls();
    ASSERT_TRUE(HI35xx_IVE_And(d, a, b, 3, 1, 1, 1, 1, 1, 65, 129, HI_FALSE, HI_FALSE));
    EXPECT_EQ(Args("HI_MPI_IVE_And")[0][0], 64);
    // A chroma plane lower than the engine's 64 rows fails the request.
    EXPECT_FALSE(HI35xx_IVE_And(d, a, b, 0, 0, 0, 0, 0, 0, 64, 64, HI_TRUE, HI_TRUE));
}

TEST_F(PlatformTest, AddBlendsByWeight) {
    BringUp();
    const auto a = Frame(1280, 100, {200, 200, 200});
    const auto b = Frame(1280, 100, {100, 100, 100});
    const auto d = Frame(1280, 100);
    ASSERT_TRUE(HI35xx_IVE_Add(d, a, b, 0, 0, 0, 0, 0, 0, 1280, 100, HI_TRUE, HI_TRUE, 25));
    auto args = Args("HI_MPI_IVE_Add");
    ASSERT_EQ(args.size(), 1u);  // 100 rows: the luma plane only
    EXPECT_EQ(args[0][2], 16383);
    EXPECT_EQ(args[0][3], 65535 - 16383);
    EXPECT_NEAR(PixelAt(d, 640, 50).y, 125, 1);
    EXPECT_EQ(PixelAt(d, 640, 50).u, 128);  // chroma untouched
    mpp::sim::ClearCalls();
    ASSERT_TRUE(HI35xx_IVE_Add(d, a, b, 0, 0, 0, 0, 0, 0, 1280, 100, HI_TRUE, HI_TRUE, 100));
    ASSERT_TRUE(HI35xx_IVE_Add(d, a, b, 0, 0, 0, 0, 0, 0, 1280, 100, HI_TRUE, HI_TRUE, 0));
    args = Args("HI_MPI_IVE_Add");
    EXPECT_EQ((std::vector<int64_t>{args[0][2], args[0][3], args[1][2], args[1][3]}),
              (std::vector<int64_t>{65535, 0, 0, 65535}));
    EXPECT_FALSE(HI35xx_IVE_Add(d, a, b, 0, 0, 0, 0, 0, 0, 63, 63, HI_TRUE, HI_TRUE, 50));
    const auto tall = Frame(64, 256, {10, 10, 10});
    mpp::sim::ClearCalls();
    ASSERT_TRUE(HI35xx_IVE_Add(tall, tall, tall, 0, 0, 0, 0, 0, 0, 64, 200, HI_TRUE, HI_TRUE, 50));
    args = Args("HI_MPI_IVE_Add");
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[1][1], 100);  // chroma at half height
}

TEST_F(PlatformTest, ScaleMovesTheTaskPlanesToTheRectangles) {
    BringUp();
    const auto src = Frame(64, 32, {40, 50, 60});
    mpp::sim::Paint(src, 32, 0, 32, 32, {200, 100, 150});
    const auto dst = Frame(64, 32, {1, 2, 3});
    ASSERT_TRUE(HI35xx_VGS_Scale(dst, src, 16, 8, 32, 16, 32, 0, 32, 32));
    EXPECT_EQ(PixelAt(dst, 16, 8), (Yuv{200, 100, 150}));
    EXPECT_EQ(PixelAt(dst, 47, 23), (Yuv{200, 100, 150}));
    EXPECT_EQ(PixelAt(dst, 14, 8), (Yuv{1, 2, 3}));
    EXPECT_EQ(PixelAt(dst, 48, 8), (Yuv{1, 2, 3}));
    EXPECT_EQ(PixelAt(dst, 20, 24), (Yuv{1, 2, 3}));
    auto task = Args("HI_MPI_VGS_AddScaleTask")[0];
    const int64_t s0 = src.stVFrame.u32PhyAddr[0], s1 = src.stVFrame.u32PhyAddr[1];
    const int64_t d0 = dst.stVFrame.u32PhyAddr[0], d1 = dst.stVFrame.u32PhyAddr[1];
    EXPECT_EQ((std::vector<int64_t>(task.begin() + 1, task.end())),
              (std::vector<int64_t>{32, 32, 32, 16, s0 + 32, s1 + 32, d0 + 16 + 8 * 64, d1 + 16 + 4 * 64}));

    // A tiled source moves by 16 bytes per column, 8 in the chroma plane.
    VIDEO_FRAME_INFO_S tiled = src;
    tiled.stVFrame.enVideoFormat = VIDEO_FORMAT_TILE;
    mpp::sim::ClearCalls();
    ASSERT_TRUE(HI35xx_VGS_Scale(dst, tiled, 0, 0, 16, 16, 2, 2, 16, 16));
    task = Args("HI_MPI_VGS_AddScaleTask")[0];
    EXPECT_EQ(task[5], s0 + 16 * 2 + 2 * 64);
    EXPECT_EQ(task[6], s1 + 8 * 2 + 64);
    // The whole tiled frame is cropped as a linear one.
    mpp::sim::ClearCalls();
    ASSERT_TRUE(HI35xx_VGS_Scale(dst, tiled, 0, 0, 32, 16, 0, 0, 64, 32));
    EXPECT_EQ(Args("HI_MPI_VGS_AddScaleTask")[0][5], s0);
    // Rectangles outside their frames are refused.
    EXPECT_FALSE(HI35xx_VGS_Scale(dst, src, 48, 0, 32, 16, 0, 0, 32, 32));
    EXPECT_FALSE(HI35xx_VGS_Scale(dst, src, 0, 0, 32, 16, -2, 0, 32, 32));
}

TEST_F(PlatformTest, RectangleOutlineStaysInsideRectangleAndFrame) {
    BringUp();
    const auto f = Frame(64, 32);
    ASSERT_TRUE(HI35xx_VGS_Rect(f, 4, 4, 20, 10, 2, 0xFFFFFF));
    EXPECT_EQ(Args("HI_MPI_VGS_AddDrawLineTask")[0][1], 4);  // one task of four lines
    for (auto [x, y] : std::vector<std::pair<int, int>>{{4, 4}, {23, 4}, {4, 13}, {23, 13}, {5, 5}, {22, 12}, {12, 13}})
        EXPECT_EQ(PixelAt(f, x, y).y, 255) << x << "," << y;
    for (auto [x, y] : std::vector<std::pair<int, int>>{{6, 6}, {21, 11}, {24, 4}, {4, 14}, {3, 4}, {12, 3}})
        EXPECT_EQ(PixelAt(f, x, y).y, 0) << x << "," << y;
    // Over the frame's corner: the outline is that of the visible part.
    ASSERT_TRUE(HI35xx_VGS_Rect(f, 50, 20, 30, 30, 2, 0xFFFFFF));
    EXPECT_EQ(PixelAt(f, 63, 31).y, 255);
    EXPECT_EQ(PixelAt(f, 50, 25).y, 255);
    EXPECT_EQ(PixelAt(f, 57, 25).y, 0);
    EXPECT_TRUE(HI35xx_VGS_Rect(f, 70, 0, 10, 10, 2, 0xFFFFFF));  // wholly outside: nothing drawn
}

}  // namespace
