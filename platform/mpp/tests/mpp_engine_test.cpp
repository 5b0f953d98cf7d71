// The 2-D engines of the stand-in move real pixels and hold to their limits.
#include <png.h>

#include <cstdio>
#include <fstream>

#include "mpp_fixture.h"

namespace {

using mpp::sim::PixelAt;
using mpp::sim::Yuv;

// The caller gives x, y, w and h in luma pixels for either plane. On the chroma plane y and h are
// halved, since 4:2:0 keeps one chroma row for two luma rows, while x and w stay as they are
// because an interleaved U/V pair takes two bytes for two pixels. With plane 0, x 16 and y 2 the
// address is base + 2 * stride + 16.
IVE_DATA_S Data(const VIDEO_FRAME_INFO_S& f, int plane, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    const VIDEO_FRAME_S& v = f.stVFrame;
    IVE_DATA_S d{};
    d.u32PhyAddr = v.u32PhyAddr[plane] + (plane ? y / 2 : y) * v.u32Stride[plane] + x;
    d.u16Stride = static_cast<HI_U16>(v.u32Stride[plane]);
    d.u16Width = static_cast<HI_U16>(w);
    d.u16Height = static_cast<HI_U16>(plane ? h / 2 : h);
    return d;
}

// Only plane 0 is filled, as a U8C1 image is a single plane of bytes. That also lets a chroma
// plane pass as an image of its own.
IVE_IMAGE_S Image(const IVE_DATA_S& d) {
    IVE_IMAGE_S i{};
    i.enType = IVE_IMAGE_TYPE_U8C1;
    i.u32PhyAddr[0] = d.u32PhyAddr;
    i.u16Stride[0] = d.u16Stride;
    i.u16Width = d.u16Width;
    i.u16Height = d.u16Height;
    return i;
}

TEST_F(MppTest, DmaCopyAndFillMoveBytesWithinLimits) {
    BringUp();
    const auto src = Frame(64, 8, {200, 10, 20});
    const auto dst = Frame(64, 8, {0, 128, 128});
    IVE_HANDLE h;
    IVE_DMA_CTRL_S copy{IVE_DMA_MODE_DIRECT_COPY, 0, 0, 0, 0};
    // The 32 x 4 block lands on columns 16 to 47 and rows 2 to 5 of dst. The checks below take its
    // first and last pixel and then the neighbours just outside on the right, the left and below.
    auto s = Data(src, 0, 0, 0, 32, 4), d = Data(dst, 0, 16, 2, 32, 4);
    ASSERT_EQ(HI_MPI_IVE_DMA(&h, &s, &d, &copy, HI_TRUE), HI_SUCCESS);
    EXPECT_EQ(PixelAt(dst, 16, 2).y, 200);
    EXPECT_EQ(PixelAt(dst, 47, 5).y, 200);
    EXPECT_EQ(PixelAt(dst, 48, 5).y, 0);
    EXPECT_EQ(PixelAt(dst, 15, 2).y, 0);
    EXPECT_EQ(PixelAt(dst, 16, 6).y, 0);
    HI_BOOL done = HI_FALSE;
    EXPECT_EQ(HI_MPI_IVE_Query(h, &done, HI_TRUE), HI_SUCCESS);
    EXPECT_EQ(done, HI_TRUE);
    // No job has been given the handle after the latest one, so asking for it must fail.
    EXPECT_NE(HI_MPI_IVE_Query(h + 1, &done, HI_TRUE), HI_SUCCESS);

    IVE_DMA_CTRL_S fill{IVE_DMA_MODE_SET_8BYTE, 0x1122334455667788ull, 0, 0, 0};
    // One row of 32 bytes takes the 8-byte word four times, so row[8] starts the second repeat. A
    // fill needs no source, hence the null below.
    d = Data(dst, 0, 0, 0, 32, 1);
    ASSERT_EQ(HI_MPI_IVE_DMA(&h, nullptr, &d, &fill, HI_TRUE), HI_SUCCESS);
    const uint8_t* row = mpp::sim::PlaneData(dst, 0);
    EXPECT_EQ(row[0], 0x88);  // the fill word lies little-endian in memory
    EXPECT_EQ(row[7], 0x11);
    EXPECT_EQ(row[8], 0x88);

    // Limits: width 32 to 1920, the source as big as the destination, and
    // every byte inside buffer memory.
    d = Data(dst, 0, 0, 0, 31, 4);
    EXPECT_NE(HI_MPI_IVE_DMA(&h, nullptr, &d, &fill, HI_TRUE), HI_SUCCESS);
    d = Data(dst, 0, 0, 0, 1921, 4);
    EXPECT_NE(HI_MPI_IVE_DMA(&h, nullptr, &d, &fill, HI_TRUE), HI_SUCCESS);
    s = Data(src, 0, 0, 0, 32, 4);
    // Only the height differs, 4 source rows against 3, so the size rule alone can refuse this
    // copy.
    d = Data(dst, 0, 0, 0, 32, 3);
    EXPECT_NE(HI_MPI_IVE_DMA(&h, &s, &d, &copy, HI_TRUE), HI_SUCCESS);
    d = Data(dst, 0, 0, 0, 32, 4);
    // Width and height stay within the limits here, so the exact code checked next can only come
    // from the address.
    d.u32PhyAddr = 0x3FFFFF00;  // below all buffer memory
    EXPECT_EQ(HI_MPI_IVE_DMA(&h, nullptr, &d, &fill, HI_TRUE), MPP_DEF_ERR(HI_ID_IVE, MPP_ERR_BADADDR));
}

// The inputs are flat, so one probe speaks for the whole result: 0xF0 and 0x3C give 0x30 for And
// and 0xFC for Or. All three operations write to the same d, so each check has to come before the
// next call overwrites it.
TEST_F(MppTest, LogicAndAddOnWholeImages) {
    BringUp();
    const auto a = Frame(64, 64, {0xF0, 0x0F, 0x33});
    const auto b = Frame(64, 64, {0x3C, 0xFF, 0x00});
    const auto d = Frame(64, 64);
    const auto ia = Image(Data(a, 0, 0, 0, 64, 64)), ib = Image(Data(b, 0, 0, 0, 64, 64));
    const auto id = Image(Data(d, 0, 0, 0, 64, 64));
    IVE_HANDLE h;
    ASSERT_EQ(HI_MPI_IVE_And(&h, &ia, &ib, &id, HI_TRUE), HI_SUCCESS);
    EXPECT_EQ(PixelAt(d, 63, 63).y, 0x30);
    ASSERT_EQ(HI_MPI_IVE_Or(&h, &ia, &ib, &id, HI_TRUE), HI_SUCCESS);
    EXPECT_EQ(PixelAt(d, 0, 0).y, 0xFC);
    // The two weights are 16-bit fractions that sum to 65535, close to one whole. Half of 240 plus
    // half of 60 is 150; with 65535 and 0 further down, the first image comes through unchanged at
    // 240.
    IVE_ADD_CTRL_S half{32768, 32767};
    ASSERT_EQ(HI_MPI_IVE_Add(&h, &ia, &ib, &id, &half, HI_TRUE), HI_SUCCESS);
    EXPECT_EQ(PixelAt(d, 10, 10).y, (0xF0 + 0x3C) / 2);
    IVE_ADD_CTRL_S first{65535, 0};
    ASSERT_EQ(HI_MPI_IVE_Add(&h, &ia, &ib, &id, &first, HI_TRUE), HI_SUCCESS);
    EXPECT_EQ(PixelAt(d, 10, 10).y, 0xF0);
    // 64 x 64 at least: a 32-row chroma plane is refused.
    const auto ca = Image(Data(a, 1, 0, 0, 64, 64)), cb = Image(Data(b, 1, 0, 0, 64, 64));
    const auto cd = Image(Data(d, 1, 0, 0, 64, 64));
    EXPECT_NE(HI_MPI_IVE_And(&h, &ca, &cb, &cd, HI_TRUE), HI_SUCCESS);
    auto wide = ia;
    wide.u16Width = 32;
    EXPECT_NE(HI_MPI_IVE_Or(&h, &wide, &ib, &id, HI_TRUE), HI_SUCCESS);  // sizes differ
}

// A graphics job with one task scaling src into dst (not ended yet).
VGS_HANDLE ScaleJob(const VIDEO_FRAME_INFO_S& src, const VIDEO_FRAME_INFO_S& dst, VGS_TASK_ATTR_S* task) {
    VGS_HANDLE job = -1;
    // EXPECT is used because the ASSERT macros return without a value, which does not compile in a
    // function that returns a handle.
    EXPECT_EQ(HI_MPI_VGS_BeginJob(&job), HI_SUCCESS);
    *task = VGS_TASK_ATTR_S{};
    // The task belongs to the caller, who uses it again after the scaling, for drawing lines and
    // for the refused odd width.
    task->stImgIn = src;
    task->stImgOut = dst;
    EXPECT_EQ(HI_MPI_VGS_AddScaleTask(job, task), HI_SUCCESS);
    return job;
}

TEST_F(MppTest, VgsScalesAndDrawsLinesInsideTheFrame) {
    BringUp();
    // Left half red-ish luma 200, right half 50, scaled 2x.
    const auto src = Frame(32, 16, {50, 128, 128});
    // Source columns 0 to 15 become columns 0 to 31 of dst, so the seam between the colours falls
    // between columns 31 and 32.
    mpp::sim::Paint(src, 0, 0, 16, 16, {200, 90, 240});
    const auto dst = Frame(64, 32);
    VGS_TASK_ATTR_S task;
    VGS_HANDLE job = ScaleJob(src, dst, &task);
    EXPECT_EQ(PixelAt(dst, 0, 0).y, 0);  // nothing happens before the job ends
    ASSERT_EQ(HI_MPI_VGS_EndJob(job), HI_SUCCESS);
    EXPECT_EQ(PixelAt(dst, 0, 0), (Yuv{200, 90, 240}));
    // Columns 28 and 36 keep a few pixels away from the seam, where the scaler may mix both
    // colours, so exact values can be expected.
    EXPECT_EQ(PixelAt(dst, 28, 31), (Yuv{200, 90, 240}));
    EXPECT_EQ(PixelAt(dst, 36, 5), (Yuv{50, 128, 128}));
    EXPECT_EQ(PixelAt(dst, 63, 31), (Yuv{50, 128, 128}));
    // Right at the seam the luma has to lie strictly between 50 and 200, which shows that the
    // scaler interpolates and does not just repeat pixels.
    const int mid = PixelAt(dst, 31, 10).y;
    EXPECT_GT(mid, 50);
    EXPECT_LT(mid, 200);
    EXPECT_NE(HI_MPI_VGS_EndJob(job), HI_SUCCESS);  // a job ends once

    // Lines: a 2-pixel brush from (4, 4) to (20, 4) covers rows 4, 5 and
    // columns 4 to 21. White is 0xFFFFFF.
    ASSERT_EQ(HI_MPI_VGS_BeginJob(&job), HI_SUCCESS);
    VGS_LINE_S line{{4, 4}, {20, 4}, 2, 0xFFFFFF};
    // The task still names dst as its output, so the line is drawn over the picture scaled above.
    ASSERT_EQ(HI_MPI_VGS_AddDrawLineTask(job, &task, &line, 1), HI_SUCCESS);
    VGS_LINE_S outside{{60, 4}, {63, 4}, 2, 0xFFFFFF};  // the brush leaves the 64-wide frame
    // A refused line must not spoil the job: it still ends well, and the line added before is
    // drawn.
    EXPECT_NE(HI_MPI_VGS_AddDrawLineTask(job, &task, &outside, 1), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VGS_EndJob(job), HI_SUCCESS);
    EXPECT_EQ(PixelAt(dst, 4, 4), (Yuv{255, 128, 128}));  // white carries no colour
    EXPECT_EQ(PixelAt(dst, 21, 5).y, 255);
    EXPECT_NE(PixelAt(dst, 22, 5).y, 255);
    EXPECT_NE(PixelAt(dst, 4, 6).y, 255);
    EXPECT_NE(PixelAt(dst, 3, 4).y, 255);

    // Odd sizes and unknown jobs are refused; a cancelled job does nothing.
    ASSERT_EQ(HI_MPI_VGS_BeginJob(&job), HI_SUCCESS);
    // This changes the width only in the task's copy of the frame description; dst itself stays 64
    // wide.
    task.stImgOut.stVFrame.u32Width = 63;
    EXPECT_NE(HI_MPI_VGS_AddScaleTask(job, &task), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VGS_CancelJob(job), HI_SUCCESS);
    // Cancelling uses up the handle, so a second cancel finds no job.
    EXPECT_NE(HI_MPI_VGS_CancelJob(job), HI_SUCCESS);
}

// A flat picture stays exactly its colour at every ratio of the scaler,
// luma and both chroma components.
TEST_F(MppTest, ScalingKeepsAFlatColourAtEveryRatio) {
    // The largest frame here, 992 x 540 at 3/2 bytes per pixel, takes 803520 bytes and fits a
    // block of 1 MiB.
    BringUp(1 << 20, 4);
    const Yuv red{81, 90, 240};
    // Each row is source width and height, then destination width and height. The ratios are 3/2,
    // 3/4, a slight narrowing at equal height, 3, 1/2 and 1/4.
    const uint32_t sizes[][4] = {{640, 360, 960, 540}, {640, 360, 480, 270}, {992, 540, 960, 540},
                                 {320, 180, 960, 540}, {640, 360, 320, 180}, {640, 360, 160, 90}};
    for (const auto& sz : sizes) {
        const auto src = Frame(sz[0], sz[1], red);
        const auto dst = Frame(sz[2], sz[3]);
        VGS_TASK_ATTR_S task;
        ASSERT_EQ(HI_MPI_VGS_EndJob(ScaleJob(src, dst, &task)), HI_SUCCESS);
        // The odd steps 7 and 5 reach both even and odd rows and columns without checking every
        // pixel.
        for (uint32_t y = 0; y < sz[3]; y += 7) {
            for (uint32_t x = 0; x < sz[2]; x += 5)
                ASSERT_EQ(PixelAt(dst, x, y), red) << sz[0] << "x" << sz[1] << " -> " << sz[2] << "x" << sz[3] << " at "
                                                   << x << "," << y;
        }
        // Six rounds use twelve frames but the pool has four blocks, so each round must give its
        // two back.
        mpp::sim::FreeFrame(src);
        mpp::sim::FreeFrame(dst);
    }
}

TEST_F(MppTest, FramesWriteAsPng) {
    BringUp();
    const auto f = Frame(64, 32, {76, 85, 255});  // red
    mpp::sim::Paint(f, 32, 0, 32, 32, {29, 255, 107});  // blue
    const std::string path = "/tmp/mpp_frame.png";
    ASSERT_TRUE(mpp::sim::WritePng(f, path));
    png_image img{};
    // libpng wants the structure zeroed and its version set before the read begins.
    img.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&img, path.c_str()));
    img.format = PNG_FORMAT_RGB;
    // The size depends on the format, so RGB must be chosen first: 64 * 32 * 3 = 6144 bytes. The
    // row stride of 0 passed below means rows without padding.
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(img));
    ASSERT_TRUE(png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr));
    EXPECT_EQ(img.width, 64u);
    EXPECT_EQ(img.height, 32u);
    // The limits leave room for rounding in the conversion from YUV to RGB.
    EXPECT_GT(rgb[0], 240);  // red
    EXPECT_LT(rgb[1], 20);
    EXPECT_LT(rgb[2], 20);
    // Pixel (40, 5) is in the blue right half; its bytes start at (5 * 64 + 40) * 3 = 1080.
    const uint8_t* blue = &rgb[(5 * 64 + 40) * 3];
    EXPECT_LT(blue[0], 20);
    EXPECT_GT(blue[2], 240);
    // The copy shares the pixels of f but loses its luma address, so the writer has to report
    // failure.
    VIDEO_FRAME_INFO_S bad = f;
    bad.stVFrame.u32PhyAddr[0] = 0;
    EXPECT_FALSE(mpp::sim::WritePng(bad, path));
}

}  // namespace
