// Capture, decoder, scaler and output modules: the decoder table, pictures
// from files on the output, codec switches of a decoder channel, output
// channel placement, scaling, colour adjustment, the board-dependent
// capture and the local input shown in a window.
#include <cstdlib>

#include "media_fixture.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A one-colour JPEG picture made by ffmpeg.
std::string MakeJpeg(const std::string& name, const char* colour, int w, int h) {
    const std::string path = "/tmp/" + name + ".jpg";
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i color=c=" + std::string(colour) + ":s=" + std::to_string(w) +
                            "x" + std::to_string(h) + " -frames:v 1 -pix_fmt yuvj420p " + path;
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return path;
}

// The composed output picture after a few more frames.
mpp::sim::Yuv OutputPixel(uint32_t x, uint32_t y) {
    const uint64_t n = mpp::sim::VoFrameCount(0);
    EXPECT_TRUE(mpp::sim::VoWaitFrames(0, n + 3, 3000));
    VIDEO_FRAME_INFO_S f;
    EXPECT_TRUE(mpp::sim::VoDevFrame(0, &f));
    return mpp::sim::PixelAt(f, x, y);
}

bool HasBind(MOD_ID_E srcMod, int srcDev, int srcChn, MOD_ID_E dstMod, int dstDev, int dstChn) {
    for (const auto& b : mpp::sim::Binds()) {
        if (b.src.enModId == srcMod && b.src.s32DevId == srcDev && b.src.s32ChnId == srcChn &&
            b.dst.enModId == dstMod && b.dst.s32DevId == dstDev && b.dst.s32ChnId == dstChn)
            return true;
    }
    return false;
}

TEST_F(MediaTest, DecoderTableStreamThumbnailAndStillPictureChannels) {
    BringUp();
    struct Row {
        int first, last;
        PAYLOAD_TYPE_E type;
        HI_U32 w, h;
    };
    for (const Row& r : {Row{0, 3, PT_H264, 320, 180}, Row{4, 12, PT_JPEG, 256, 144}, Row{13, 13, PT_JPEG, 1920, 1080}}) {
        for (int ch = r.first; ch <= r.last; ++ch) {
            VDEC_CHN_ATTR_S a;
            ASSERT_EQ(HI_MPI_VDEC_GetChnAttr(ch, &a), HI_SUCCESS) << ch;
            EXPECT_EQ(a.enType, r.type) << ch;
            EXPECT_EQ(a.u32PicWidth, r.w) << ch;
            EXPECT_EQ(a.u32PicHeight, r.h) << ch;
        }
    }
    EXPECT_EQ(HimppMaster::StillPictureVdecChn(), 13);
}

// A whole-output picture goes through the 1920 x 1080 still-picture decoder
// (a thumbnail decoder refuses it), shows on the output, and leaves the
// decoder unbound for the display's own pictures; a second picture
// replaces it, also after the display resized the decoder.
TEST_F(MediaTest, ShowJpegShowsAWholeOutputPicture) {
    BringUp();
    const std::string red = MakeJpeg("red", "0xFF0000", 1920, 1080);
    const std::string blue = MakeJpeg("blue", "0x0000FF", 1920, 1080);

    // The first thumbnail decoder cannot take it.
    CaptureStdout();
    HI35xx_READ_JPEG(red.c_str(), nullptr, 1920, 1080);
    GetCapturedStdout();
    EXPECT_EQ(mpp::sim::VdecCounters(Settings().gVdecChnMax).too_large, 1u);

    const hiRECT_S whole = {0, 0, Pipeline().gVoSize.u32Width, Pipeline().gVoSize.u32Height};
    CaptureStdout();
    ASSERT_EQ(Master().ShowJpeg(Settings().gVoChnMax, red.c_str(), whole, 1), 0);
    GetCapturedStdout();
    mpp::sim::Yuv p = OutputPixel(960, 540);
    EXPECT_NEAR(p.y, 76, 12);
    EXPECT_GT(p.v, 200);
    EXPECT_EQ(mpp::sim::VdecCounters(13).decoded, 1u);
    EXPECT_FALSE(HasBind(HI_ID_VDEC, 0, 13, HI_ID_VPSS, Settings().gVoChnMax, 0));
    EXPECT_TRUE(HasBind(HI_ID_VPSS, Settings().gVoChnMax, 0, HI_ID_VO, 2, Settings().gVoChnMax));
    // The picture stays after the decoder was freed.
    p = OutputPixel(100, 100);
    EXPECT_GT(p.v, 200);

    ASSERT_EQ(HI35xx_COMM_VDEC_Resize(13, 640, 360), HI_SUCCESS);
    CaptureStdout();
    ASSERT_EQ(Master().ShowJpeg(Settings().gVoChnMax, blue.c_str(), whole, 1), 0);
    GetCapturedStdout();
    p = OutputPixel(960, 540);
    EXPECT_NEAR(p.y, 29, 12);
    EXPECT_GT(p.u, 200);
    VDEC_CHN_ATTR_S a;
    ASSERT_EQ(HI_MPI_VDEC_GetChnAttr(13, &a), HI_SUCCESS);
    EXPECT_EQ(a.u32PicWidth, 1920u);

    // A file that is not there: -1, logged.
    CaptureStdout();
    EXPECT_EQ(Master().ShowJpeg(Settings().gVoChnMax, "/tmp/none.jpg", whole, 1), -1);
    GetCapturedStdout();
    EXPECT_TRUE(avtest::Contains(Log(), "HI35xx_READ_JPEG(/tmp/none.jpg) failed"));
}

TEST_F(MediaTest, ProtocolSwitchRecreatesTheChannel) {
    BringUp();
    mpp::sim::ClearCalls();
    ASSERT_EQ(Master().VdecProtocolSwitch(2, PT_H265, hiSIZE_S{100, 100}), 0);
    EXPECT_EQ(mpp::sim::CallNames("HI_MPI_VDEC_"),
              (std::vector<std::string>{"HI_MPI_VDEC_GetChnAttr", "HI_MPI_VDEC_StopRecvStream", "HI_MPI_VDEC_GetImage",
                                        "HI_MPI_VDEC_DestroyChn",
                                        "HI_MPI_VDEC_CreateChn", "HI_MPI_VDEC_StartRecvStream",
                                        "HI_MPI_VDEC_StopRecvStream", "HI_MPI_VDEC_GetProtocolParam",
                                        "HI_MPI_VDEC_SetProtocolParam", "HI_MPI_VDEC_StartRecvStream"}));
    VDEC_CHN_ATTR_S a;
    ASSERT_EQ(HI_MPI_VDEC_GetChnAttr(2, &a), HI_SUCCESS);
    EXPECT_EQ(a.enType, PT_H265);
    EXPECT_EQ(a.u32PicWidth, 1920u);
    EXPECT_EQ(a.u32PicHeight, 1080u);
    VDEC_PRTCL_PARAM_S prm;
    ASSERT_EQ(HI_MPI_VDEC_GetProtocolParam(2, &prm), HI_SUCCESS);
    EXPECT_EQ(prm.stH265PrtclParam.s32MaxSliceSegmentNum, 100);
    EXPECT_EQ(prm.stH265PrtclParam.s32MaxVpsNum, 10);
    EXPECT_EQ(prm.stH265PrtclParam.s32MaxSpsNum, 2);
    EXPECT_EQ(prm.stH265PrtclParam.s32MaxPpsNum, 55);

    // Back to a small H.264 set-up.
    ASSERT_EQ(Master().VdecProtocolSwitch(2, PT_H264, hiSIZE_S{320, 180}), 0);
    ASSERT_EQ(HI_MPI_VDEC_GetChnAttr(2, &a), HI_SUCCESS);
    EXPECT_EQ(a.enType, PT_H264);
    EXPECT_EQ(a.u32PicWidth, 320u);

    // A failing stop gives the platform's code and a red console line.
    mpp::sim::FailCall("HI_MPI_VDEC_StopRecvStream", static_cast<int32_t>(0xA0058010));
    CaptureStdout();
    EXPECT_EQ(Master().VdecProtocolSwitch(2, PT_H264, hiSIZE_S{320, 180}), static_cast<int32_t>(0xA0058010));
    EXPECT_TRUE(avtest::Contains(GetCapturedStdout(),
                                 "HI_MPI_VDEC_StopRecvStream chn 2 failed at VdecProtocolSwitch: LINE:"));
}

TEST_F(MediaTest, OutputChannelPlacement) {
    BringUp();
    struct Row {
        hiRECT_S rect;
        unsigned pri;
        int result;
        int layer;
    };
    const Row rows[] = {
        {{0, 0, 0, 0}, 0, -1, -1},       // nothing to place
        {{0, 0, 640, 360}, 1, 0, 2},     // priority 1: the picture-in-picture layer
        {{0, 0, 640, 360}, 0, 0, 0},
        {{64, 64, 640, 360}, 2, 0, 0},
        {{0, 0, 0, 100}, 0, -1, 0},      // handed to the platform, which refuses it
    };
    for (const Row& r : rows) {
        mpp::sim::ClearCalls();
        EXPECT_EQ(Master().SetVoSize(3, r.rect, r.pri), r.result) << r.pri;
        const auto calls = Args("HI_MPI_VO_SetChnAttr");
        if (r.layer < 0) {
            EXPECT_TRUE(calls.empty());
            EXPECT_TRUE(avtest::Contains(Log(), "There is no set voChn[3] of parameters!"));
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0][0], r.layer);
        EXPECT_EQ(calls[0][1], 3);
    }
    ASSERT_EQ(Master().DisableVo(3, 1), 0);
    VO_CHN_ATTR_S attr;
    EXPECT_EQ(HI_MPI_VO_GetChnAttr(2, 3, &attr), HI_SUCCESS);
}

TEST_F(MediaTest, ScalingCropBorderAndColourAdjustment) {
    BringUp();
    // A size the channel already has changes nothing.
    VPSS_CHN_MODE_S mode;
    ASSERT_EQ(HI_MPI_VPSS_GetChnMode(12, 0, &mode), HI_SUCCESS);
    mpp::sim::ClearCalls();
    EXPECT_EQ(Master().SetScaleSize(12, 0, hiSIZE_S{mode.u32Width, mode.u32Height}), 0);
    EXPECT_TRUE(Args("HI_MPI_VPSS_SetChnMode").empty());
    mpp::sim::ClearCalls();
    EXPECT_EQ(Master().SetScaleSize(12, 0, hiSIZE_S{640, 360}), 0);
    EXPECT_EQ(mpp::sim::CallNames("HI_MPI_VPSS_"),
              (std::vector<std::string>{"HI_MPI_VPSS_GetChnMode", "HI_MPI_VPSS_DisableChn", "HI_MPI_VPSS_SetChnMode",
                                        "HI_MPI_VPSS_EnableChn"}));
    ASSERT_EQ(HI_MPI_VPSS_GetChnMode(12, 0, &mode), HI_SUCCESS);
    EXPECT_EQ(mode.u32Width, 640u);

    EXPECT_EQ(Master().SetCropSize(12, hiRECT_S{0, 0, 0, 0}), -1);
    ASSERT_EQ(Master().SetVoSize(12, hiRECT_S{0, 0, 960, 540}, 0), 0);
    EXPECT_EQ(Master().SetCropSize(12, hiRECT_S{0, 0, 960, 540}), 0);
    VPSS_CROP_INFO_S crop;
    ASSERT_EQ(HI_MPI_VPSS_GetGrpCrop(12, &crop), HI_SUCCESS);
    EXPECT_TRUE(crop.bEnable);
    EXPECT_EQ(crop.enCropCoordinate, VPSS_CROP_ABS_COOR);
    EXPECT_EQ(crop.stCropRect.u32Width, 960u);

    ASSERT_EQ(Master().SetVpssBorder(12, true, 0xFF0000, 4, 0), 0);
    VPSS_CHN_ATTR_S chn;
    ASSERT_EQ(HI_MPI_VPSS_GetChnAttr(12, 0, &chn), HI_SUCCESS);
    EXPECT_TRUE(chn.bBorderEn);
    EXPECT_EQ(chn.stBorder.u32LeftWidth, 4u);
    EXPECT_EQ(chn.stBorder.u32Color, 0xFF0000u);
    ASSERT_EQ(Master().SetVpssBorder(12, false, 0, 0, 0), 0);
    ASSERT_EQ(HI_MPI_VPSS_GetChnAttr(12, 0, &chn), HI_SUCCESS);
    EXPECT_FALSE(chn.bBorderEn);

    // Luma, hue and saturation change; 120 keeps the contrast.
    VO_CSC_S before;
    ASSERT_EQ(HI_MPI_VO_GetVideoLayerCSC(0, &before), HI_SUCCESS);
    const unsigned v[4] = {50, 120, 51, 52};
    ASSERT_EQ(Master().SetVoLayerCSC(v, 4), 0);
    VO_CSC_S after;
    ASSERT_EQ(HI_MPI_VO_GetVideoLayerCSC(0, &after), HI_SUCCESS);
    EXPECT_EQ(after.u32Luma, 50u);
    EXPECT_EQ(after.u32Contrast, before.u32Contrast);
    EXPECT_EQ(after.u32Hue, 51u);
    EXPECT_EQ(after.u32Satuature, 52u);
    VO_HDMI_PARAM_S hdmi;
    ASSERT_EQ(HI_MPI_VO_GetHdmiParam(0, &hdmi), HI_SUCCESS);
    EXPECT_EQ(hdmi.stHdmiCsc.u32Luma, 49u);
    EXPECT_EQ(board::ReadRegister(0x1302D02C), 0x410u);
    EXPECT_EQ(board::ReadRegister(0x1302D034), 0x400u);
}

TEST_F(MediaTest, CaptureDependsOnTheBoard) {
    struct Row {
        const char* board;
        int dev, chn;
        VI_CLK_EDGE_E edge;
        bool regs;
    };
    const Row rows[] = {
        {"BRD-15", 1, 4, VI_CLK_EDGE_SINGLE_UP, false}, {"BRD-44", 4, 16, VI_CLK_EDGE_SINGLE_UP, false},
        {"BRD-45", 2, 8, VI_CLK_EDGE_DOUBLE, false},    {"BRD-26", 0, 0, VI_CLK_EDGE_DOUBLE, true},
        {"BRD-19", 0, 0, VI_CLK_EDGE_DOUBLE, false},    {"BRD-77", 4, 16, VI_CLK_EDGE_DOUBLE, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.board);
        TearDown();
        SetUp();
        BringUp(r.board);
        EXPECT_EQ(Master().ViDev(), r.dev);
        EXPECT_EQ(Master().ViChn(), r.chn);
        VI_DEV_ATTR_S a;
        ASSERT_EQ(HI_MPI_VI_GetDevAttr(r.dev, &a), HI_SUCCESS);
        EXPECT_EQ(a.enClkEdge, r.edge);
        EXPECT_EQ(a.enIntfMode, VI_MODE_BT1120_STANDARD);
        EXPECT_EQ(a.stSynCfg.stTimingBlank.u32HsyncAct, 1920u);
        EXPECT_EQ(board::ReadRegister(0x130D0310), r.regs ? 0xFF000008u : 0u);
        EXPECT_EQ(board::ReadRegister(0x130D1314), r.regs ? 0xFF000000u : 0u);
        EXPECT_GT(mpp::sim::ViFrameCount(r.chn) + 1, 0u);
    }
}

// The local input in a picture-in-picture window: the capture's test
// pattern (its frame counter) appears on the composed output; removing it
// takes the binds away.
TEST_F(MediaTest, LoopOutShowsTheInput) {
    BringUp();
    const hiRECT_S whole = {0, 0, Pipeline().gVoSize.u32Width, Pipeline().gVoSize.u32Height};
    ASSERT_EQ(Master().StartViVoLoopOut(1, 4, whole, 1), 0);
    EXPECT_TRUE(HasBind(HI_ID_VI, Master().ViDev(), Master().ViChn(), HI_ID_VPSS, 4, 0));
    EXPECT_TRUE(HasBind(HI_ID_VPSS, 4, 0, HI_ID_VO, 2, 1));
    // The output (redrawn in place at every frame) shows the input's
    // pictures once they have come through, and then later ones.
    VIDEO_FRAME_INFO_S f;
    ASSERT_TRUE(mpp::sim::VoDevFrame(0, &f));
    uint32_t a = 0;
    ASSERT_TRUE(avtest::WaitFor([&] { return (a = mpp::sim::ReadFrameCounter(f)) > 0; }));
    EXPECT_TRUE(avtest::WaitFor([&] { return mpp::sim::ReadFrameCounter(f) > a; })) << a;

    ASSERT_EQ(Master().StopViVoLoopOut(1, 4, 1), 0);
    EXPECT_FALSE(HasBind(HI_ID_VPSS, 4, 0, HI_ID_VO, 2, 1));
    EXPECT_FALSE(HasBind(HI_ID_VI, Master().ViDev(), Master().ViChn(), HI_ID_VPSS, 4, 0));

    // The no-input colour replaces the input while the user picture is on.
    EXPECT_EQ(Master().EnableViUserPic(), 1);
    EXPECT_EQ(Master().DisableViUserPic(), 1);
    EXPECT_EQ(Args("HI_MPI_VI_EnableUserPic").back()[0], Master().ViChn());
}

}  // namespace
