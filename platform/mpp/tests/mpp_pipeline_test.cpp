// Frames along binds: capture -> scaler -> encoder, decoder -> scaler ->
// output with write-back; bounded queues; binds out of order; teardown.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <png.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board_dev.h"
#include "board_media.h"
#include "board_sim.h"
#include "case_files.h"
#include "mpp_media.h"
#include "proc_view.h"
#include "slow_machine.h"

namespace {

using media::EncoderAttr;
using media::NextFrame;
using mpp::sim::PixelAt;
using mpp::sim::Yuv;

class MppPipelineTest : public MppTest {
protected:
    // The board's receiver has reported no timing (the capture would
    // follow a report a case before left).
    void SetUp() override {
        board::ClearInputTiming();
        MppTest::SetUp();
    }
    void TearDown() override {
        mpp::sim::ViSetManual(false);
        MppTest::TearDown();
        board::ClearInputTiming();
    }

    static void Bind(MPP_CHN_S src, MPP_CHN_S dst) { ASSERT_EQ(HI_MPI_SYS_Bind(&src, &dst), HI_SUCCESS); }
    static void UnBind(MPP_CHN_S src, MPP_CHN_S dst) { ASSERT_EQ(HI_MPI_SYS_UnBind(&src, &dst), HI_SUCCESS); }

    // Capture device 0, channel 0 at the input's size.
    static void StartCapture(uint32_t w, uint32_t h) {
        mpp::sim::ViSetInput(0, {w, h, 30, false, true});
        VI_DEV_ATTR_S dev{};
        dev.enIntfMode = VI_MODE_BT1120_STANDARD;
        dev.enClkEdge = VI_CLK_EDGE_DOUBLE;
        ASSERT_EQ(HI_MPI_VI_SetDevAttr(0, &dev), HI_SUCCESS);
        ASSERT_EQ(HI_MPI_VI_EnableDev(0), HI_SUCCESS);
        VI_CHN_ATTR_S chn{};
        chn.stCapRect = {0, 0, w, h};
        chn.stDestSize = {w, h};
        chn.enCapSel = VI_CAPSEL_BOTH;
        chn.enScanMode = VI_SCAN_PROGRESSIVE;
        chn.enPixFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
        chn.s32SrcFrameRate = chn.s32DstFrameRate = -1;
        ASSERT_EQ(HI_MPI_VI_SetChnAttr(0, &chn), HI_SUCCESS);
        ASSERT_EQ(HI_MPI_VI_EnableChn(0), HI_SUCCESS);
    }

    // Scaler group g with channel 0 scaling to w x h.
    static void StartScaler(int g, uint32_t w, uint32_t h, uint32_t depth = 0) {
        VPSS_GRP_ATTR_S ga{};
        ga.u32MaxW = 1920;
        ga.u32MaxH = 1080;
        ga.enPixFmt = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
        ASSERT_EQ(HI_MPI_VPSS_CreateGrp(g, &ga), HI_SUCCESS);
        VPSS_CHN_MODE_S mode{VPSS_CHN_MODE_USER, w, h, HI_FALSE, PIXEL_FORMAT_YUV_SEMIPLANAR_420, COMPRESS_MODE_NONE, {0, 0}};
        ASSERT_EQ(HI_MPI_VPSS_SetChnMode(g, 0, &mode), HI_SUCCESS);
        ASSERT_EQ(HI_MPI_VPSS_SetDepth(g, 0, depth), HI_SUCCESS);
        ASSERT_EQ(HI_MPI_VPSS_EnableChn(g, 0), HI_SUCCESS);
        ASSERT_EQ(HI_MPI_VPSS_StartGrp(g), HI_SUCCESS);
    }

    static void StopScaler(int g) {
        ASSERT_EQ(HI_MPI_VPSS_StopGrp(g), HI_SUCCESS);
        ASSERT_EQ(HI_MPI_VPSS_DisableChn(g, 0), HI_SUCCESS);
        ASSERT_EQ(HI_MPI_VPSS_DestroyGrp(g), HI_SUCCESS);
    }

    // Output device 0 at 720p60 with a blue background, channel 0 of layer 0
    // in the rectangle r.
    static void StartOutput(RECT_S r) {
        VO_PUB_ATTR_S pub{};
        pub.u32BgColor = 0x0000FF;
        pub.enIntfType = VO_INTF_HDMI;
        pub.enIntfSync = VO_OUTPUT_720P60;
        ASSERT_EQ(HI_MPI_VO_SetPubAttr(0, &pub), HI_SUCCESS);
        ASSERT_EQ(HI_MPI_VO_Enable(0), HI_SUCCESS);
        VO_VIDEO_LAYER_ATTR_S la{{0, 0, 1280, 720}, {1280, 720}, 60, PIXEL_FORMAT_YUV_SEMIPLANAR_420, HI_FALSE, HI_FALSE};
        ASSERT_EQ(HI_MPI_VO_SetVideoLayerAttr(0, &la), HI_SUCCESS);
        ASSERT_EQ(HI_MPI_VO_EnableVideoLayer(0), HI_SUCCESS);
        VO_CHN_ATTR_S ca{0, r, HI_FALSE};
        ASSERT_EQ(HI_MPI_VO_SetChnAttr(0, 0, &ca), HI_SUCCESS);
        ASSERT_EQ(HI_MPI_VO_EnableChn(0, 0), HI_SUCCESS);
    }

    static void StopOutput() {
        ASSERT_EQ(HI_MPI_VO_DisableChn(0, 0), HI_SUCCESS);
        ASSERT_EQ(HI_MPI_VO_DisableVideoLayer(0), HI_SUCCESS);
        ASSERT_EQ(HI_MPI_VO_Disable(0), HI_SUCCESS);
    }

    // Steps the board clock by one tick and waits for the output's frame.
    static void NextOutputFrame() {
        const uint64_t n = mpp::sim::VoFrameCount(0);
        board::Step(1);
        ASSERT_TRUE(mpp::sim::VoWaitFrames(0, n + 1, 2000));
    }

    // Decoder channel `chn` for JPEG pictures of up to 640 x 360 (pictures
    // come by VdecPutPicture).
    static void CreatePictureChannel(int chn) {
        VDEC_CHN_ATTR_S attr{};
        attr.enType = PT_JPEG;
        attr.u32BufSize = 1024;
        attr.u32PicWidth = 640;
        attr.u32PicHeight = 360;
        ASSERT_EQ(HI_MPI_VDEC_CreateChn(chn, &attr), HI_SUCCESS);
    }

    // A 640 x 360 picture of two colours side by side.
    static void PaintHalves(const VIDEO_FRAME_INFO_S& f) {
        mpp::sim::Paint(f, 0, 0, 320, 360, {200, 60, 70});
        mpp::sim::Paint(f, 320, 0, 320, 360, {40, 150, 160});
    }

    // Picture channel 9's next decoded picture of PaintHalves, and a plain
    // frame painted alike (what a scaler makes of the one must be what it
    // makes of the other).
    static void DecodedAndPlainHalves(uint64_t pts, VIDEO_FRAME_INFO_S* pic, VIDEO_FRAME_INFO_S* ref) {
        ASSERT_EQ(mpp::sim::VdecPutPicture(9, 640, 360, pts, PaintHalves), HI_SUCCESS);
        ASSERT_EQ(HI_MPI_VDEC_GetImage(9, pic, 1000), HI_SUCCESS);
        ASSERT_TRUE(mpp::sim::NewFrame(640, 360, ref));
        PaintHalves(*ref);
    }

    // Each way a frame is written in place, writing the luma of its part
    // [0, w) x [0, h) (the graphics engine: a line across it).
    struct InPlaceWrite {
        const char* how;
        std::function<void(const VIDEO_FRAME_INFO_S&, uint32_t w, uint32_t h)> apply;
    };
    static std::vector<InPlaceWrite> InPlaceWrites() {
        return {
            {"a paint",
             [](const VIDEO_FRAME_INFO_S& f, uint32_t w, uint32_t h) { mpp::sim::Paint(f, 0, 0, w, h, {90, 128, 128}); }},
            {"the image engine",
             [](const VIDEO_FRAME_INFO_S& f, uint32_t w, uint32_t h) {
                 IVE_HANDLE ive;
                 IVE_DST_DATA_S d{f.stVFrame.u32PhyAddr[0], nullptr, static_cast<HI_U16>(f.stVFrame.u32Stride[0]),
                                  static_cast<HI_U16>(w), static_cast<HI_U16>(h)};
                 IVE_DMA_CTRL_S fill{IVE_DMA_MODE_SET_8BYTE, 0x5A5A5A5A5A5A5A5Aull, 0, 0, 0};
                 ASSERT_EQ(HI_MPI_IVE_DMA(&ive, nullptr, &d, &fill, HI_TRUE), HI_SUCCESS);
             }},
            {"the graphics engine",
             [](const VIDEO_FRAME_INFO_S& f, uint32_t w, uint32_t h) {
                 VGS_HANDLE job;
                 ASSERT_EQ(HI_MPI_VGS_BeginJob(&job), HI_SUCCESS);
                 VGS_TASK_ATTR_S t{};
                 t.stImgIn = t.stImgOut = f;
                 const HI_S32 y = static_cast<HI_S32>(h / 2);
                 const VGS_LINE_S line{{0, y}, {static_cast<HI_S32>(w) - 4, y}, 4, 0xFFFFFF};
                 ASSERT_EQ(HI_MPI_VGS_AddDrawLineTask(job, &t, &line, 1), HI_SUCCESS);
                 ASSERT_EQ(HI_MPI_VGS_EndJob(job), HI_SUCCESS);
             }},
            {"a mapping",
             [](const VIDEO_FRAME_INFO_S& f, uint32_t w, uint32_t h) {
                 const uint32_t s = f.stVFrame.u32Stride[0];
                 auto* y = static_cast<uint8_t*>(HI_MPI_SYS_Mmap(f.stVFrame.u32PhyAddr[0], s * h));
                 ASSERT_NE(y, nullptr);
                 for (uint32_t r = 0; r < h; ++r)
                     memset(y + r * s, 0x5A, w);
                 ASSERT_EQ(HI_MPI_SYS_Munmap(y, s * h), HI_SUCCESS);  // gone before the picture is sent
             }},
        };
    }

    static uint32_t TakenBlocks() {
        uint32_t taken = 0;
        for (uint32_t id = 0; id < VB_MAX_POOLS; ++id)
            taken += mpp::sim::Pool(id).taken;
        return taken;
    }
};

constexpr MPP_CHN_S kVi{HI_ID_VI, 0, 0};
constexpr MPP_CHN_S kGrp0In{HI_ID_VPSS, 0, 0};
constexpr MPP_CHN_S kGrp1In{HI_ID_VPSS, 1, 0};
constexpr MPP_CHN_S kVenc0{HI_ID_VENC, 0, 0};
constexpr MPP_CHN_S kVdec0{HI_ID_VDEC, 0, 0};
constexpr MPP_CHN_S kVo00{HI_ID_VO, 0, 0};

TEST_F(MppPipelineTest, CaptureScalerEncoderMakesAStreamThatFfprobeReads) {
    BringUp(1 << 20, 24);
    mpp::sim::ViSetManual(true);
    StartCapture(640, 360);
    StartScaler(0, 320, 180);
    VENC_CHN_ATTR_S a = EncoderAttr(PT_H264, 320, 180, 5, 30, 3000);
    ASSERT_EQ(HI_MPI_VENC_CreateChn(0, &a), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VENC_StartRecvPic(0), HI_SUCCESS);
    Bind(kVi, kGrp0In);
    Bind(kGrp0In, kVenc0);
    std::vector<uint8_t> stream;
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(mpp::sim::ViStep(0), 1);
        frames.push_back(NextFrame(0));
        ASSERT_FALSE(frames.back().empty()) << "frame " << i;
        stream.insert(stream.end(), frames.back().begin(), frames.back().end());
    }
    EXPECT_EQ(media::Probe(media::WriteFile("/tmp/capture.h264", stream)), "h264,320,180,10");

    // The stream decodes back to the captured pictures: their counters in order.
    VDEC_CHN_ATTR_S d{PT_H264, 1 << 20, 1, 320, 180, {}};
    d.stVdecVideoAttr = {5, VIDEO_MODE_FRAME, 0};
    ASSERT_EQ(HI_MPI_VDEC_CreateChn(1, &d), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VDEC_StartRecvStream(1), HI_SUCCESS);
    for (int i = 0; i < 10; ++i) {
        VDEC_STREAM_S s{frames[i].data(), static_cast<HI_U32>(frames[i].size()), 0, HI_TRUE, HI_FALSE};
        ASSERT_EQ(HI_MPI_VDEC_SendStream(1, &s, 0), HI_SUCCESS);
        VIDEO_FRAME_INFO_S pic;
        ASSERT_EQ(HI_MPI_VDEC_GetImage(1, &pic, 1000), HI_SUCCESS);
        EXPECT_EQ(mpp::sim::ReadFrameCounter(pic), static_cast<uint32_t>(i));
        if (i == 9) {
            mpp::sim::WritePng(pic, "/tmp/capture_decoded.png");
        }
        ASSERT_EQ(HI_MPI_VDEC_ReleaseImage(1, &pic), HI_SUCCESS);
    }

    // Teardown in reverse order gives every block back.
    ASSERT_EQ(HI_MPI_VDEC_StopRecvStream(1), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VDEC_DestroyChn(1), HI_SUCCESS);
    UnBind(kGrp0In, kVenc0);
    UnBind(kVi, kGrp0In);
    ASSERT_EQ(HI_MPI_VENC_StopRecvPic(0), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VENC_DestroyChn(0), HI_SUCCESS);
    StopScaler(0);
    ASSERT_EQ(HI_MPI_VI_DisableChn(0), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VI_DisableDev(0), HI_SUCCESS);
    EXPECT_TRUE(mpp::sim::Binds().empty());
    EXPECT_EQ(TakenBlocks(), 0u);
    ASSERT_EQ(HI_MPI_SYS_Exit(), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VB_Exit(), HI_SUCCESS);
}

TEST_F(MppPipelineTest, CaptureRunsAtTheInputRateUntilItsChannelIsDisabled) {
    BringUp(1 << 20, 16);
    StartCapture(320, 180);
    ASSERT_EQ(HI_MPI_VI_SetFrameDepth(0, 2), HI_SUCCESS);
    VIDEO_FRAME_INFO_S f[3];
    for (auto& fr : f)
        ASSERT_EQ(HI_MPI_VI_GetFrame(0, &fr, 1000), HI_SUCCESS);
    const uint32_t a = mpp::sim::ReadFrameCounter(f[0]), b = mpp::sim::ReadFrameCounter(f[2]);
    EXPECT_GE(b, a + 2);
    for (auto& fr : f)
        ASSERT_EQ(HI_MPI_VI_ReleaseFrame(0, &fr), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VI_ReleaseFrame(0, &f[0]), MPP_DEF_ERR(HI_ID_VI, MPP_ERR_ILLEGAL_PARAM));

    // No signal: nothing comes; the user picture (a colour) comes instead.
    // A capture of this channel waits for the one on its way (if any) to be
    // delivered, and captures nothing itself.
    mpp::sim::ViSetInput(0, {320, 180, 30, false, false});
    EXPECT_EQ(mpp::sim::ViStep(0), 0);
    VIDEO_FRAME_INFO_S g;
    while (HI_MPI_VI_GetFrame(0, &g, 0) == HI_SUCCESS)
        HI_MPI_VI_ReleaseFrame(0, &g);
    EXPECT_EQ(HI_MPI_VI_GetFrame(0, &g, 200), MPP_DEF_ERR(HI_ID_VI, MPP_ERR_BUF_EMPTY));
    VI_USERPIC_ATTR_S pic{};
    pic.bPub = HI_TRUE;
    pic.enUsrPicMode = VI_USERPIC_MODE_BGC;
    pic.unUsrPic.u32BgColor = 0x006020;
    ASSERT_EQ(HI_MPI_VI_SetUserPic(0, &pic), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VI_EnableUserPic(0), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VI_GetFrame(0, &g, 1000), HI_SUCCESS);
    EXPECT_EQ(PixelAt(g, 100, 100), (Yuv{60, 112, 85}));  // 0x006020 in full-range BT.601
    ASSERT_EQ(HI_MPI_VI_ReleaseFrame(0, &g), HI_SUCCESS);

    ASSERT_TRUE(nodetest::ThreadNamed("mpp-vi0"));
    ASSERT_EQ(HI_MPI_VI_DisableChn(0), HI_SUCCESS);
    // The capture thread is gone: joined, it is out of /proc at once on a
    // kernel, a moment later under a user-mode emulator, which ends the
    // host thread after the guest's join returned.
    EXPECT_TRUE(nodetest::WaitFor([] { return !nodetest::ThreadNamed("mpp-vi0"); }, 2000));
    EXPECT_EQ(TakenBlocks(), 0u);
}

TEST_F(MppPipelineTest, DecoderScalerOutputShowsThePictureWithWriteBack) {
    BringUp(4 << 20, 12);
    board::SetManual(true);
    // A JPEG picture: the left half red, the right half white.
    VIDEO_FRAME_INFO_S src;
    ASSERT_TRUE(mpp::sim::NewFrame(320, 180, &src));
    mpp::sim::Paint(src, 0, 0, 160, 180, {76, 85, 255});
    mpp::sim::Paint(src, 160, 0, 160, 180, {255, 128, 128});
    VENC_CHN_ATTR_S ea = EncoderAttr(PT_JPEG, 320, 180);
    ASSERT_EQ(HI_MPI_VENC_CreateChn(5, &ea), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VENC_StartRecvPic(5), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VENC_SendFrame(5, &src, -1), HI_SUCCESS);
    std::vector<uint8_t> jpg = NextFrame(5);
    ASSERT_FALSE(jpg.empty());
    mpp::sim::FreeFrame(src);

    VDEC_CHN_ATTR_S d{PT_JPEG, 1 << 20, 1, 1920, 1080, {}};
    d.stVdecJpegAttr = {VIDEO_MODE_FRAME, JPG_COLOR_FMT_YCBCR420};
    ASSERT_EQ(HI_MPI_VDEC_CreateChn(0, &d), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VDEC_StartRecvStream(0), HI_SUCCESS);
    StartScaler(1, 640, 360);
    StartOutput({320, 180, 640, 360});
    Bind(kVdec0, kGrp1In);
    Bind(kGrp1In, kVo00);
    VO_WBC_SOURCE_S ws{VO_WBC_SOURCE_DEV, 0};
    ASSERT_EQ(HI_MPI_VO_SetWbcSource(0, &ws), HI_SUCCESS);
    VO_WBC_ATTR_S wa{{640, 360}, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 60};
    ASSERT_EQ(HI_MPI_VO_SetWbcAttr(0, &wa), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VO_SetWbcDepth(0, 1), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VO_EnableWbc(0), HI_SUCCESS);

    VDEC_STREAM_S s{jpg.data(), static_cast<HI_U32>(jpg.size()), 0, HI_TRUE, HI_FALSE};
    ASSERT_EQ(HI_MPI_VDEC_SendStream(0, &s, 0), HI_SUCCESS);
    EXPECT_EQ(mpp::sim::VoQueued(0, 0), 1u);  // decoded, scaled, waiting for the next output frame
    NextOutputFrame();
    EXPECT_EQ(mpp::sim::VoQueued(0, 0), 0u);
    VIDEO_FRAME_INFO_S out;
    ASSERT_TRUE(mpp::sim::VoDevFrame(0, &out));
    EXPECT_EQ(out.stVFrame.u32Width, 1280u);
    const Yuv blue{29, 255, 107}, red{76, 85, 255}, white{255, 128, 128};
    auto near = [](Yuv a, Yuv b) { return std::abs(a.y - b.y) < 8 && std::abs(a.u - b.u) < 8 && std::abs(a.v - b.v) < 8; };
    EXPECT_TRUE(near(PixelAt(out, 100, 100), blue)) << PixelAt(out, 100, 100);
    EXPECT_TRUE(near(PixelAt(out, 400, 360), red)) << PixelAt(out, 400, 360);
    EXPECT_TRUE(near(PixelAt(out, 900, 360), white)) << PixelAt(out, 900, 360);
    EXPECT_TRUE(near(PixelAt(out, 1000, 600), blue)) << PixelAt(out, 1000, 600);
    mpp::sim::WritePng(out, "/tmp/output.png");

    VIDEO_FRAME_INFO_S wbc;
    ASSERT_EQ(HI_MPI_VO_GetWbcFrame(0, &wbc, 1000), HI_SUCCESS);
    EXPECT_EQ(wbc.stVFrame.u32Width, 640u);
    EXPECT_TRUE(near(PixelAt(wbc, 200, 180), red)) << PixelAt(wbc, 200, 180);
    EXPECT_TRUE(near(PixelAt(wbc, 450, 180), white)) << PixelAt(wbc, 450, 180);
    EXPECT_TRUE(near(PixelAt(wbc, 20, 20), blue)) << PixelAt(wbc, 20, 20);
    mpp::sim::WritePng(wbc, "/tmp/writeback.png");
    ASSERT_EQ(HI_MPI_VO_ReleaseWbcFrame(0, &wbc), HI_SUCCESS);
    // The picture stays on the output while no new one comes.
    NextOutputFrame();
    ASSERT_TRUE(mpp::sim::VoDevFrame(0, &out));
    EXPECT_TRUE(near(PixelAt(out, 400, 360), red));

    EXPECT_EQ(HI_MPI_VO_Disable(0), MPP_DEF_ERR(HI_ID_VO, MPP_ERR_NOT_PERM));  // layer and write-back run
    ASSERT_EQ(HI_MPI_VO_DisableWbc(0), HI_SUCCESS);
    UnBind(kGrp1In, kVo00);
    UnBind(kVdec0, kGrp1In);
    StopOutput();
    StopScaler(1);
    ASSERT_EQ(HI_MPI_VDEC_StopRecvStream(0), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VDEC_DestroyChn(0), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VENC_StopRecvPic(5), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VENC_DestroyChn(5), HI_SUCCESS);
    EXPECT_EQ(TakenBlocks(), 0u);
}

// A program in its own process hands its composed output out on request
// (NODE_MPP_VO_DUMP): one PNG per request file, none without one.
TEST_F(MppPipelineTest, ComposedOutputIsWrittenOnRequest) {
    BringUp(4 << 20, 8);
    board::SetManual(true);
    const nodetest::ScratchDir scratch("/tmp/vodump");
    const std::string dir = scratch.Path();
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(setenv("NODE_MPP_VO_DUMP", dir.c_str(), 1), 0);
    StartOutput({320, 180, 640, 360});
    unsetenv("NODE_MPP_VO_DUMP");
    VIDEO_FRAME_INFO_S red;
    ASSERT_TRUE(mpp::sim::NewFrame(320, 180, &red));
    mpp::sim::Paint(red, 0, 0, 320, 180, {76, 85, 255});
    ASSERT_EQ(HI_MPI_VO_SendFrame(0, 0, &red, 0), HI_SUCCESS);
    NextOutputFrame();
    EXPECT_NE(access((dir + "/vo0.png").c_str(), F_OK), 0);  // nothing asked for

    FILE* req = fopen((dir + "/vo0.request").c_str(), "w");
    ASSERT_NE(req, nullptr);
    fclose(req);
    // The request goes once the picture is written (after the next frame).
    ASSERT_TRUE(nodetest::WaitFor(
        [&] {
            NextOutputFrame();
            return access((dir + "/vo0.request").c_str(), F_OK) != 0;
        },
        4000));
    EXPECT_NE(access((dir + "/vo0.png.tmp").c_str(), F_OK), 0);
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&img, (dir + "/vo0.png").c_str()));
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(img));
    ASSERT_TRUE(png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr));
    ASSERT_EQ(img.width, 1280u);
    ASSERT_EQ(img.height, 720u);
    auto at = [&](int x, int y) { return &rgb[(static_cast<size_t>(y) * 1280 + x) * 3]; };
    EXPECT_GT(at(100, 100)[2], 230);  // the blue background
    EXPECT_LT(at(100, 100)[0], 30);
    EXPECT_GT(at(640, 360)[0], 230);  // the red picture in the channel's rectangle
    EXPECT_LT(at(640, 360)[2], 30);

    StopOutput();
    mpp::sim::FreeFrame(red);
}

TEST_F(MppPipelineTest, StalledConsumersDropNeverGrow) {
    BringUp(1 << 20, 32);
    board::SetManual(true);  // the output takes nothing while the clock stands still
    StartScaler(0, 160, 96);
    StartOutput({0, 0, 160, 96});
    Bind(kGrp0In, kVo00);
    VENC_CHN_ATTR_S a = EncoderAttr(PT_H264, 160, 96);
    ASSERT_EQ(HI_MPI_VENC_CreateChn(0, &a), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VENC_StartRecvPic(0), HI_SUCCESS);
    VIDEO_FRAME_INFO_S f;
    ASSERT_TRUE(mpp::sim::NewFrame(160, 96, &f));
    const uint64_t encoded = mpp::sim::Work().encode.calls;
    for (int i = 0; i < 20; ++i) {
        media::PaintPattern(f, i);
        ASSERT_EQ(HI_MPI_VPSS_SendFrame(0, &f, 0), HI_SUCCESS);
        ASSERT_EQ(HI_MPI_VENC_SendFrame(0, &f, -1), HI_SUCCESS);  // nobody takes the encoded frames
    }
    uint64_t dropped = 0;
    EXPECT_EQ(mpp::sim::VoQueued(0, 0, &dropped), 3u);
    EXPECT_EQ(dropped, 17u);
    // The encoder keeps at most 8 encoded frames: wait until it has encoded
    // all 20 (the last one is queued right after it is counted: 8 stay
    // either way).
    VENC_CHN_STAT_S st{};
    EXPECT_TRUE(nodetest::WaitFor([&] { return mpp::sim::Work().encode.calls >= encoded + 20; }, 5000));
    ASSERT_EQ(HI_MPI_VENC_Query(0, &st), HI_SUCCESS);
    EXPECT_EQ(st.u32LeftStreamFrames, 8u);
    // A decoder whose pictures nobody takes keeps the newest 8.
    VDEC_CHN_ATTR_S d{PT_H264, 1 << 20, 1, 320, 180, {}};
    d.stVdecVideoAttr = {5, VIDEO_MODE_FRAME, 0};
    ASSERT_EQ(HI_MPI_VDEC_CreateChn(3, &d), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VDEC_StartRecvStream(3), HI_SUCCESS);
    for (int i = 0; i < 8; ++i) {
        auto fr = NextFrame(0);
        VDEC_STREAM_S s{fr.data(), static_cast<HI_U32>(fr.size()), 0, HI_TRUE, HI_FALSE};
        ASSERT_EQ(HI_MPI_VDEC_SendStream(3, &s, 0), HI_SUCCESS);
    }
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(HI_MPI_VENC_SendFrame(0, &f, -1), HI_SUCCESS);
        auto fr = NextFrame(0);
        VDEC_STREAM_S s{fr.data(), static_cast<HI_U32>(fr.size()), 0, HI_TRUE, HI_FALSE};
        ASSERT_EQ(HI_MPI_VDEC_SendStream(3, &s, 0), HI_SUCCESS);
    }
    VDEC_CHN_STAT_S vs;
    ASSERT_EQ(HI_MPI_VDEC_Query(3, &vs), HI_SUCCESS);
    EXPECT_EQ(vs.u32LeftPics, 8u);
    EXPECT_GE(mpp::sim::VdecCounters(3).dropped, 4u);
    mpp::sim::FreeFrame(f);
}

TEST_F(MppPipelineTest, CameraFramesDecodeThroughTheJpegDecoder) {
    BringUp(1 << 20, 8);
    board::CameraConfig cam;
    cam.sizes = {{320, 240}};
    board::SetCamera(cam);
    const int fd = board_open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0);
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix = {320, 240, V4L2_PIX_FMT_MJPEG, V4L2_FIELD_INTERLACED, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(board_ioctl(fd, VIDIOC_S_FMT, &fmt), 0);
    v4l2_requestbuffers req{2, V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_MEMORY_MMAP, 0, 0, {}};
    ASSERT_EQ(board_ioctl(fd, VIDIOC_REQBUFS, &req), 0);
    std::vector<void*> maps;
    for (uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        ASSERT_EQ(board_ioctl(fd, VIDIOC_QUERYBUF, &b), 0);
        maps.push_back(board_mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset));
        ASSERT_EQ(board_ioctl(fd, VIDIOC_QBUF, &b), 0);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(board_ioctl(fd, VIDIOC_STREAMON, &type), 0);
    VDEC_CHN_ATTR_S d{PT_JPEG, 1 << 20, 1, 1920, 1080, {}};
    d.stVdecJpegAttr = {VIDEO_MODE_FRAME, JPG_COLOR_FMT_YCBCR420};
    ASSERT_EQ(HI_MPI_VDEC_CreateChn(63, &d), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VDEC_StartRecvStream(63), HI_SUCCESS);
    for (int k = 0; k < 3; ++k) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1);
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        ASSERT_EQ(board_ioctl(fd, VIDIOC_DQBUF, &b), 0);
        // The whole buffer goes to the decoder, as the camera streaming does.
        VDEC_STREAM_S s{static_cast<HI_U8*>(maps[b.index]), b.length, 0, HI_FALSE, HI_FALSE};
        ASSERT_EQ(HI_MPI_VDEC_SendStream(63, &s, 0), HI_SUCCESS);
        VIDEO_FRAME_INFO_S pic;
        ASSERT_EQ(HI_MPI_VDEC_GetImage(63, &pic, 1000), HI_SUCCESS);
        EXPECT_EQ(pic.stVFrame.u32Width, 320u);
        EXPECT_EQ(mpp::sim::ReadFrameCounter(pic), b.sequence);
        ASSERT_EQ(HI_MPI_VDEC_ReleaseImage(63, &pic), HI_SUCCESS);
        ASSERT_EQ(board_ioctl(fd, VIDIOC_QBUF, &b), 0);
    }
    ASSERT_EQ(board_ioctl(fd, VIDIOC_STREAMOFF, &type), 0);
    board_close(fd);
}

TEST_F(MppPipelineTest, BlockedGettersReturnWhenTheirChannelGoes) {
    BringUp();
    VENC_CHN_ATTR_S a = EncoderAttr(PT_H264, 160, 96);
    ASSERT_EQ(HI_MPI_VENC_CreateChn(0, &a), HI_SUCCESS);
    VDEC_CHN_ATTR_S d{PT_H264, 1 << 20, 1, 320, 180, {}};
    ASSERT_EQ(HI_MPI_VDEC_CreateChn(1, &d), HI_SUCCESS);
    HI_S32 venc = 0, vdec = 0;
    std::atomic<pid_t> tid1{0}, tid2{0};
    std::thread t1([&] {
        tid1 = nodetest::ThreadId();
        VENC_PACK_S pack;
        VENC_STREAM_S s{&pack, 1, 0};
        venc = HI_MPI_VENC_GetStream(0, &s, HI_TRUE);
    });
    std::thread t2([&] {
        tid2 = nodetest::ThreadId();
        VIDEO_FRAME_INFO_S f;
        vdec = HI_MPI_VDEC_GetImage(1, &f, -1);
    });
    // Both wait for what their channel does not have.
    EXPECT_TRUE(nodetest::WaitFor(
        [&] { return nodetest::SleepsIn(tid1, "futex") && nodetest::SleepsIn(tid2, "futex"); }, 3000));
    ASSERT_EQ(HI_MPI_VENC_DestroyChn(0), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VDEC_DestroyChn(1), HI_SUCCESS);
    t1.join();
    t2.join();
    EXPECT_EQ(venc, MPP_DEF_ERR(HI_ID_VENC, MPP_ERR_UNEXIST));
    EXPECT_EQ(vdec, MPP_DEF_ERR(HI_ID_VDEC, MPP_ERR_UNEXIST));
}

// ---- Work that cannot change the picture ------------------------------------------

TEST_F(MppPipelineTest, OutputHandsOnItsPictureWhileNothingInItChanges) {
    BringUp(4 << 20, 8);
    board::SetManual(true);
    StartOutput({0, 0, 1280, 720});
    VIDEO_FRAME_INFO_S f;
    ASSERT_TRUE(mpp::sim::NewFrame(1280, 720, &f));
    const Yuv red{76, 85, 255}, white{255, 128, 128};
    mpp::sim::Paint(f, 0, 0, 1280, 720, red);
    ASSERT_EQ(HI_MPI_VO_SendFrame(0, 0, &f, 0), HI_SUCCESS);  // shown in place
    for (int i = 0; i < 3; ++i)
        NextOutputFrame();
    VIDEO_FRAME_INFO_S out;
    ASSERT_TRUE(mpp::sim::VoDevFrame(0, &out));
    EXPECT_EQ(PixelAt(out, 640, 360), red);
    // The same frame with the same content: every tick is a frame, but the
    // picture is composed no more.
    const auto before = mpp::sim::Work();
    for (int i = 0; i < 5; ++i)
        NextOutputFrame();
    const auto after = mpp::sim::Work();
    EXPECT_EQ(after.vo[0].frames, before.vo[0].frames + 5);
    EXPECT_EQ(after.vo[0].composed, before.vo[0].composed);
    EXPECT_GE(after.reused, before.reused + 5);
    // The frame changes in place (a few pixels, far from the top): the next
    // tick shows it.
    mpp::sim::Paint(f, 1200, 700, 2, 2, white);
    NextOutputFrame();
    EXPECT_EQ(PixelAt(out, 1200, 700), white);
    EXPECT_EQ(PixelAt(out, 640, 360), red);
    EXPECT_EQ(mpp::sim::Work().vo[0].composed, after.vo[0].composed + 1);
    // A new window place is a new picture (the background shows again).
    VO_CHN_ATTR_S ca{0, {0, 0, 640, 360}, HI_FALSE};
    ASSERT_EQ(HI_MPI_VO_SetChnAttr(0, 0, &ca), HI_SUCCESS);
    NextOutputFrame();
    EXPECT_EQ(PixelAt(out, 100, 100), red);
    EXPECT_GT(PixelAt(out, 1000, 600).u, 250);  // the blue background
    StopOutput();
    mpp::sim::FreeFrame(f);
}

// Frames shown by address at their own size are compared with the
// composed picture where they lie (no copy of them is kept): one partly
// under another channel, the other at an offset on top of it. Both still:
// composed no more; a change in either shows at the next tick, also one
// in the hidden part (the source changed, so the picture is composed again).
TEST_F(MppPipelineTest, OutputComparesFramesShownAtTheirSizeWhereTheyLie) {
    BringUp(4 << 20, 8);
    board::SetManual(true);
    StartOutput({64, 32, 640, 360});
    VO_CHN_ATTR_S top{1, {600, 302, 320, 180}, HI_FALSE};
    ASSERT_EQ(HI_MPI_VO_SetChnAttr(0, 1, &top), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VO_EnableChn(0, 1), HI_SUCCESS);
    const Yuv red{76, 85, 255}, green{150, 44, 21}, white{255, 128, 128};
    VIDEO_FRAME_INFO_S under, over;
    ASSERT_TRUE(mpp::sim::NewFrame(640, 360, &under));
    ASSERT_TRUE(mpp::sim::NewFrame(320, 180, &over));
    mpp::sim::Paint(under, 0, 0, 640, 360, red);
    mpp::sim::Paint(over, 0, 0, 320, 180, green);
    ASSERT_EQ(HI_MPI_VO_SendFrame(0, 0, &under, 0), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VO_SendFrame(0, 1, &over, 0), HI_SUCCESS);
    for (int i = 0; i < 3; ++i)
        NextOutputFrame();
    VIDEO_FRAME_INFO_S out;
    ASSERT_TRUE(mpp::sim::VoDevFrame(0, &out));
    EXPECT_EQ(PixelAt(out, 100, 100), red);
    EXPECT_EQ(PixelAt(out, 700, 400), green);
    auto composed = [] { return mpp::sim::Work().vo[0].composed; };
    const uint64_t still = composed();
    for (int i = 0; i < 4; ++i)
        NextOutputFrame();
    EXPECT_EQ(composed(), still);
    struct Change {
        const char* where;
        const VIDEO_FRAME_INFO_S* frame;
        uint32_t x, y;  // in the frame
        uint32_t ox, oy;  // where that shows on the output
        Yuv shown;
    };
    const Change changes[] = {
        {"the top frame's far corner", &over, 318, 178, 918, 480, white},
        {"the lower frame, in sight", &under, 10, 350, 74, 382, white},
        {"the lower frame, under the top one", &under, 600, 300, 664, 332, green},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.where);
        const uint64_t before = composed();
        mpp::sim::Paint(*c.frame, c.x, c.y, 2, 2, white);
        NextOutputFrame();
        EXPECT_EQ(PixelAt(out, c.ox, c.oy), c.shown);
        EXPECT_EQ(composed(), before + 1);
        NextOutputFrame();
        EXPECT_EQ(composed(), before + 1);  // still again
        mpp::sim::Paint(*c.frame, c.x, c.y, 2, 2, c.frame == &over ? green : red);
        NextOutputFrame();
    }
    EXPECT_GT(PixelAt(out, 2, 2).u, 250);  // the blue background around them
    ASSERT_EQ(HI_MPI_VO_DisableChn(0, 1), HI_SUCCESS);
    StopOutput();
    mpp::sim::FreeFrame(under);
    mpp::sim::FreeFrame(over);
}

TEST_F(MppPipelineTest, ScalerHandsOnItsLastPictureForAStill) {
    BringUp(4 << 20, 16);
    StartScaler(0, 320, 180, 4);
    VIDEO_FRAME_INFO_S f;
    ASSERT_TRUE(mpp::sim::NewFrame(640, 360, &f));
    mpp::sim::Paint(f, 0, 0, 640, 360, {200, 60, 70});
    mpp::sim::Paint(f, 320, 0, 320, 360, {40, 150, 160});
    auto scaled = [&](Yuv* left, Yuv* right) {
        ASSERT_EQ(HI_MPI_VPSS_SendFrame(0, &f, 0), HI_SUCCESS);
        VIDEO_FRAME_INFO_S out;
        ASSERT_EQ(HI_MPI_VPSS_GetChnFrame(0, 0, &out, 0), HI_SUCCESS);
        *left = PixelAt(out, 40, 90);
        *right = PixelAt(out, 280, 90);
        ASSERT_EQ(HI_MPI_VPSS_ReleaseChnFrame(0, 0, &out), HI_SUCCESS);
    };
    Yuv l0, r0, l, r;
    scaled(&l0, &r0);
    scaled(&l, &r);  // the same frame again: now kept
    const uint64_t reused = mpp::sim::Work().reused;
    for (int i = 0; i < 3; ++i) {
        scaled(&l, &r);
        EXPECT_EQ(l, l0);
        EXPECT_EQ(r, r0);
    }
    EXPECT_EQ(mpp::sim::Work().reused, reused + 3);
    // The frame changes: scaled anew.
    mpp::sim::Paint(f, 0, 0, 320, 360, {90, 128, 128});
    scaled(&l, &r);
    EXPECT_EQ(l, (Yuv{90, 128, 128}));
    EXPECT_EQ(r, r0);
    EXPECT_EQ(mpp::sim::Work().reused, reused + 3);
    StopScaler(0);
    mpp::sim::FreeFrame(f);
    EXPECT_EQ(TakenBlocks(), 0u);
}

// Many windows of one source: scaler groups that scale one decoded picture
// alike share the work, each getting what it would have made alone, and a
// picture changed in place after the decoder handed it out (by a paint, the
// image engine or a write through a mapping) is scaled anew.
TEST_F(MppPipelineTest, ScalerGroupsShareTheScaledPictureOfOneDecodedPicture) {
    BringUp(4 << 20, 24);
    CreatePictureChannel(9);
    // Groups 0-3 and 4 scale the decoded picture, 5 and 6 a plain frame of
    // the same content (never shared: the reference).
    for (int g = 0; g < 4; ++g)
        StartScaler(g, 320, 180, 1);
    StartScaler(4, 160, 90, 1);
    StartScaler(5, 320, 180, 1);
    StartScaler(6, 160, 90, 1);
    // The whole picture a group makes of a frame (the visible bytes of both planes).
    auto out = [](int g, const VIDEO_FRAME_INFO_S& f) {
        std::vector<uint8_t> bytes;
        EXPECT_EQ(HI_MPI_VPSS_SendFrame(g, &f, 0), HI_SUCCESS);
        VIDEO_FRAME_INFO_S o;
        if (HI_MPI_VPSS_GetChnFrame(g, 0, &o, 0) != HI_SUCCESS) {
            ADD_FAILURE() << "group " << g << " made no picture";
            return bytes;
        }
        const VIDEO_FRAME_S& v = o.stVFrame;
        for (int plane = 0; plane < 2; ++plane) {
            const uint8_t* p = mpp::sim::PlaneData(o, plane);
            for (uint32_t r = 0; r < (plane ? v.u32Height / 2 : v.u32Height); ++r)
                bytes.insert(bytes.end(), p + r * v.u32Stride[0], p + r * v.u32Stride[0] + v.u32Width);
        }
        EXPECT_EQ(HI_MPI_VPSS_ReleaseChnFrame(g, 0, &o), HI_SUCCESS);
        return bytes;
    };
    uint64_t pts = 0;
    for (const InPlaceWrite& c : InPlaceWrites()) {
        SCOPED_TRACE(c.how);
        VIDEO_FRAME_INFO_S pic, ref;
        ASSERT_NO_FATAL_FAILURE(DecodedAndPlainHalves(++pts, &pic, &ref));
        const auto alone = out(5, ref);
        EXPECT_EQ(out(0, pic), alone);
        EXPECT_EQ(out(1, pic), alone);
        const uint64_t reused = mpp::sim::Work().reused;
        EXPECT_EQ(out(2, pic), alone);
        EXPECT_EQ(mpp::sim::Work().reused, reused + 1);  // handed on, not scaled again
        EXPECT_EQ(out(4, pic), out(6, ref));             // another size: its own picture
        c.apply(pic, 320, 360);
        c.apply(ref, 320, 360);
        const auto changed = out(5, ref);
        EXPECT_NE(changed, alone);
        EXPECT_EQ(out(3, pic), changed);
        EXPECT_EQ(out(0, pic), changed);
        ASSERT_EQ(HI_MPI_VDEC_ReleaseImage(9, &pic), HI_SUCCESS);
        mpp::sim::FreeFrame(ref);
    }
    for (int g = 0; g < 7; ++g)
        StopScaler(g);
    ASSERT_EQ(HI_MPI_VDEC_DestroyChn(9), HI_SUCCESS);
    EXPECT_EQ(TakenBlocks(), 0u);
}

// The groups after the first two that scale a decoded picture alike hold
// the shared picture by reference (no host pointer, no copy): read as the
// output's display reads them (through the image engine) they are the
// picture the group would have made alone, also once released; a write into
// one of them (by each writer there is) shows in it alone, not in the
// others nor in the picture they share.
TEST_F(MppPipelineTest, ScalerGroupsHoldTheSharedPictureApartFromTheirWrites) {
    BringUp(4 << 20, 24);
    CreatePictureChannel(9);
    for (int g = 0; g < 5; ++g)  // 0-3 the decoded picture, 4 a plain frame of it (the reference)
        StartScaler(g, 320, 180, 1);
    VIDEO_FRAME_INFO_S scratch;
    ASSERT_TRUE(mpp::sim::NewFrame(320, 180, &scratch));
    // Both planes of a 320 x 180 picture, copied by the image engine into
    // a plain frame and read there.
    auto read = [&](const VIDEO_FRAME_INFO_S& f) {
        std::vector<uint8_t> bytes;
        for (int plane = 0; plane < 2; ++plane) {
            const HI_U16 rows = plane ? 90 : 180;
            IVE_HANDLE h;
            IVE_SRC_DATA_S src{f.stVFrame.u32PhyAddr[plane], nullptr, static_cast<HI_U16>(f.stVFrame.u32Stride[0]), 320,
                               rows};
            IVE_DST_DATA_S dst{scratch.stVFrame.u32PhyAddr[plane], nullptr,
                               static_cast<HI_U16>(scratch.stVFrame.u32Stride[0]), 320, rows};
            IVE_DMA_CTRL_S copy{IVE_DMA_MODE_DIRECT_COPY, 0, 0, 0, 0};
            EXPECT_EQ(HI_MPI_IVE_DMA(&h, &src, &dst, &copy, HI_TRUE), HI_SUCCESS);
            const uint8_t* p = mpp::sim::PlaneData(scratch, plane);
            for (uint32_t r = 0; r < rows; ++r)
                bytes.insert(bytes.end(), p + r * scratch.stVFrame.u32Stride[0],
                             p + r * scratch.stVFrame.u32Stride[0] + 320);
        }
        return bytes;
    };
    uint64_t pts = 0;
    for (const InPlaceWrite& w : InPlaceWrites()) {
        SCOPED_TRACE(w.how);
        VIDEO_FRAME_INFO_S pic, ref;
        ASSERT_NO_FATAL_FAILURE(DecodedAndPlainHalves(++pts, &pic, &ref));
        VIDEO_FRAME_INFO_S o[5];
        for (int g = 0; g < 5; ++g) {
            ASSERT_EQ(HI_MPI_VPSS_SendFrame(g, g < 4 ? &pic : &ref, 0), HI_SUCCESS);
            ASSERT_EQ(HI_MPI_VPSS_GetChnFrame(g, 0, &o[g], 0), HI_SUCCESS);
        }
        // The first picture: 0 makes it, 1 makes and keeps it; later ones: 0
        // keeps it. 2 and 3 refer to it.
        EXPECT_EQ(o[2].stVFrame.pVirAddr[0], nullptr);
        EXPECT_EQ(o[3].stVFrame.pVirAddr[0], nullptr);
        const auto alone = read(o[4]);
        for (int g = 0; g < 4; ++g)
            EXPECT_EQ(read(o[g]), alone) << "group " << g;
        w.apply(o[2], 64, 20);
        w.apply(o[4], 64, 20);
        const auto written = read(o[4]);
        EXPECT_NE(written, alone);
        EXPECT_EQ(read(o[2]), written);
        EXPECT_EQ(read(o[3]), alone);  // its neighbour in the shared picture
        EXPECT_EQ(read(o[1]), alone);
        w.apply(o[1], 64, 20);  // the group that made it
        EXPECT_EQ(read(o[1]), written);
        EXPECT_EQ(read(o[3]), alone);
        for (int g = 0; g < 5; ++g)
            ASSERT_EQ(HI_MPI_VPSS_ReleaseChnFrame(g, 0, &o[g]), HI_SUCCESS);
        EXPECT_EQ(read(o[3]), alone);  // a released block shows its picture until it is taken again
        ASSERT_EQ(HI_MPI_VDEC_ReleaseImage(9, &pic), HI_SUCCESS);
        mpp::sim::FreeFrame(ref);
    }
    mpp::sim::FreeFrame(scratch);
    for (int g = 0; g < 5; ++g)
        StopScaler(g);
    ASSERT_EQ(HI_MPI_VDEC_DestroyChn(9), HI_SUCCESS);
    EXPECT_EQ(TakenBlocks(), 0u);
}

// ---- Timing ----------------------------------------------------------------------------

TEST_F(MppPipelineTest, MissedTicksAreCountedForEachReader) {
    BringUp(4 << 20, 4);
    board::SetManual(true);
    StartOutput({0, 0, 1280, 720});
    const int fd = board_open("/dev/interrupt0", O_RDONLY);
    ASSERT_GE(fd, 0);
    board::Tick t;
    NextOutputFrame();
    ASSERT_EQ(board_read(fd, &t, sizeof t), static_cast<ssize_t>(sizeof t));
    const uint64_t missed = mpp::sim::Work().vo[0].missed;
    // Five ticks at once: the output and this reader each get the latest;
    // four went by unread.
    const uint64_t n = mpp::sim::VoFrameCount(0);
    board::Step(5);
    ASSERT_TRUE(mpp::sim::VoWaitFrames(0, n + 1, 2000));
    ASSERT_EQ(board_read(fd, &t, sizeof t), static_cast<ssize_t>(sizeof t));
    EXPECT_EQ(mpp::sim::Work().vo[0].missed, missed + 4);
    bool found = false;
    for (const auto& r : board::InterruptReaders()) {
        if (r.fd != fd)
            continue;
        found = true;
        EXPECT_EQ(r.path, "/dev/interrupt0");
        EXPECT_EQ(r.reads, 2u);
        EXPECT_EQ(r.missed, 4u);
    }
    EXPECT_TRUE(found);
    board_close(fd);
    StopOutput();
}

// Pixel work runs outside the platform's lock: pools and the system may go
// while other threads scale and compose. Their calls fail cleanly and no
// block is left taken.
TEST_F(MppPipelineTest, SystemGoesWhileOtherThreadsScaleAndCompose) {
    BringUp(4 << 20, 16);
    StartScaler(0, 640, 360, 2);
    StartScaler(1, 1280, 720);
    StartOutput({0, 0, 1280, 720});
    Bind(kGrp1In, kVo00);
    VIDEO_FRAME_INFO_S f;
    ASSERT_TRUE(mpp::sim::NewFrame(1280, 720, &f));
    mpp::sim::Paint(f, 0, 0, 1280, 720, {120, 100, 140});
    std::atomic<int> sent{0};
    auto sender = [&](int grp) {
        for (int i = 0; i < 100000; ++i) {
            if (HI_MPI_VPSS_SendFrame(grp, &f, 0) != HI_SUCCESS)
                return;  // the system went
            VIDEO_FRAME_INFO_S out;
            if (grp == 0 && HI_MPI_VPSS_GetChnFrame(0, 0, &out, 0) == HI_SUCCESS)
                HI_MPI_VPSS_ReleaseChnFrame(0, 0, &out);
            ++sent;
        }
    };
    std::thread a(sender, 0), b(sender, 1);
    EXPECT_TRUE(nodetest::WaitFor([&] { return sent >= 50; }, 5000));
    ASSERT_EQ(HI_MPI_SYS_Exit(), HI_SUCCESS);
    a.join();
    b.join();
    EXPECT_EQ(TakenBlocks(), 1u);  // only the test's own frame
    mpp::sim::FreeFrame(f);
    ASSERT_EQ(HI_MPI_VB_Exit(), HI_SUCCESS);
}

struct BindCase {
    const char* what;
    MPP_CHN_S src, dst;
    bool bind_first;  // bind once before
    bool unbind;      // the call is an unbind
    HI_S32 code;
};

TEST_F(MppPipelineTest, BindsOutOfOrderFailWithThePlatformsCodes) {
    BringUp();
    const HI_S32 kIllegal = MPP_DEF_ERR(HI_ID_SYS, MPP_ERR_ILLEGAL_PARAM);
    const BindCase cases[] = {
        {"unbind before bind", kVi, kGrp0In, false, true, MPP_DEF_ERR(HI_ID_SYS, MPP_ERR_UNEXIST)},
        {"second source for a destination", kVdec0, kGrp0In, true, false, MPP_DEF_ERR(HI_ID_SYS, MPP_ERR_EXIST)},
        {"encoder as source", kVenc0, kGrp1In, false, false, kIllegal},
        {"capture as destination", kGrp0In, kVi, false, false, kIllegal},
        {"decoder as destination", kGrp0In, kVdec0, false, false, kIllegal},
        {"scaler group out of range", kVi, {HI_ID_VPSS, VPSS_MAX_GRP_NUM, 0}, false, false, kIllegal},
    };
    for (const BindCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.bind_first) {
            const MPP_CHN_S other{HI_ID_VI, 0, 0};
            ASSERT_EQ(HI_MPI_SYS_Bind(&other, &c.dst), HI_SUCCESS);
        }
        EXPECT_EQ(c.unbind ? HI_MPI_SYS_UnBind(&c.src, &c.dst) : HI_MPI_SYS_Bind(&c.src, &c.dst), c.code);
        for (const auto& b : mpp::sim::Binds())
            HI_MPI_SYS_UnBind(&b.src, &b.dst);
    }
    // Before the system is up, every bind is refused as not ready.
    ASSERT_EQ(HI_MPI_SYS_Exit(), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_SYS_Bind(&kVi, &kGrp0In), MPP_DEF_ERR(HI_ID_SYS, MPP_ERR_SYS_NOTREADY));
}

}  // namespace

namespace {

// The capture follows the board receiver's timing report: a channel
// enabled after a report captures at the reported size and rate (the
// programs announce what they were told, the pictures must match it).
TEST_F(MppPipelineTest, CaptureFollowsTheReceiversTimingReport) {
    if (nodetest::UnderUserEmulator())
        GTEST_SKIP() << "the receiver reports on a netlink user socket, which qemu-user does not open";
    BringUp(1 << 20, 16);
    StartCapture(320, 180);
    EXPECT_EQ(mpp::sim::ViGetInput(0).frame_rate, 30u);  // no report yet: the input set
    ASSERT_EQ(HI_MPI_VI_DisableChn(0), HI_SUCCESS);
    board::InputTiming t;
    t.width = 1280;
    t.height = 720;
    t.freq = 50;
    ASSERT_TRUE(board::ReportInputTiming(t));
    ASSERT_EQ(HI_MPI_VI_EnableChn(0), HI_SUCCESS);
    mpp::sim::ViInputInfo in = mpp::sim::ViGetInput(0);
    EXPECT_EQ(in.width, 1280u);
    EXPECT_EQ(in.height, 720u);
    EXPECT_EQ(in.frame_rate, 50u);
    EXPECT_TRUE(in.signal);
    // A set input stays until the next report; a no-signal report stops it.
    mpp::sim::ViSetInput(0, {1920, 1080, 60, false, true});
    ASSERT_EQ(HI_MPI_VI_DisableChn(0), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VI_EnableChn(0), HI_SUCCESS);
    EXPECT_EQ(mpp::sim::ViGetInput(0).frame_rate, 60u);
    ASSERT_TRUE(board::ReportInputTiming(board::InputTiming{}));
    ASSERT_EQ(HI_MPI_VI_DisableChn(0), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VI_EnableChn(0), HI_SUCCESS);
    EXPECT_FALSE(mpp::sim::ViGetInput(0).signal);
    ASSERT_EQ(HI_MPI_VI_DisableChn(0), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VI_DisableDev(0), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_SYS_Exit(), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VB_Exit(), HI_SUCCESS);
}

}  // namespace
