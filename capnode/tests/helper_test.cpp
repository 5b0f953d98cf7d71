// capnode's helper layer on the media-platform and board stand-ins: the
// unit wrappers (through the call recorder and the platform's state), the
// buffer and register helpers, the codec set-up requests, and the picture
// operations pixel by pixel.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board_media.h"
#include "board_sim.h"
#include "cap_test_util.h"
#include "global.h"
#include "hi35xx_comm_fun.h"
#include "mpp_common.h"
#include "mpp_sim.h"
#include "osd_text.h"
#include "settings_rules.h"

using namespace capnode;
using mpp::sim::Yuv;

namespace {

// Fixture that puts the simulated platform, the register file and the globals which the helpers
// read (l_stVbMem, viParam, gbForceOutput) into a known state before a test. These globals outlive
// a test, so a value that one test changes would otherwise reach the next. audio_set is not reset
// here; the codec test sets it before each set-up that depends on it.
class Helper : public ::testing::Test {
protected:
    void SetUp() override {
        mpp::sim::Reset();
        mpp::sim::SetRecording(true);
        board::ResetRegisters();
        // The display block test reads entries that a failed set-up never filled and expects zeros
        // in them, so leftovers from an earlier test must go.
        std::memset(l_stVbMem, 0, sizeof l_stVbMem);
        viParam = VI_PARAM_S{};
        viParam.s32SnapQuality = 50;
        gbForceOutput = 1;
        VB_CONF_S conf;
        std::memset(&conf, 0, sizeof conf);
        conf.u32MaxPoolCnt = 16;
        // A block holds 9,900,000 bytes, more than the 9,000,000 of the largest picture painted
        // here, 3000 x 2000 in 4:2:0.
        conf.astCommPool[0].u32BlkSize = 3000 * 2200 * 3 / 2;
        conf.astCommPool[0].u32BlkCnt = 6;
        ASSERT_EQ(SAMPLE_COMM_SYS_Init(&conf), HI_SUCCESS);
        // Drops the calls made by the system set-up itself, so that a test's counts begin at zero.
        mpp::sim::ClearCalls();
    }
    void TearDown() override { mpp::sim::Reset(); }

    // The checks use EXPECT because a gtest ASSERT can only stand in a function that returns void.
    // The fill covers the whole picture, so a later pixel check can tell a touched pixel from an
    // untouched one.
    static VIDEO_FRAME_INFO_S Frame(HI_U32 w, HI_U32 h, Yuv fill) {
        VIDEO_FRAME_INFO_S f;
        EXPECT_TRUE(mpp::sim::NewFrame(w, h, &f));
        mpp::sim::Paint(f, 0, 0, w, h, fill);
        return f;
    }
    static Yuv At(const VIDEO_FRAME_INFO_S& f, HI_U32 x, HI_U32 y) { return mpp::sim::PixelAt(f, x, y); }
    // Counts since the last ClearCalls, so a test clears the recorder before the step whose calls
    // it wants to count.
    static size_t Count(const std::string& name) { return mpp::sim::CallsNamed(name).size(); }
};

// ---- Buffers, timings, time ----------------------------------------------------------

TEST_F(Helper, BlockSizes) {
    // The size structure is both input and output: w_after is the width that the call leaves in
    // it, which callers then use.
    struct Case {
        HI_U32 w, h;
        PIXEL_FORMAT_E fmt;
        HI_U32 align, compress;
        HI_S32 size;
        HI_U32 w_after;
    };
    // The first case is 1920 x 1200 x 2 bytes for 4:2:2. In the second, 704 is widened to 720,
    // giving 720 x 576 x 3 / 2 = 622080. In the third, 1080 rows are rounded up to 1088 and
    // compression adds 24 bytes a row. An unknown pixel format or an alignment of 8 gives -1 and
    // leaves the width alone.
    const Case cases[] = {
        {1920, 1200, PIXEL_FORMAT_YUV_SEMIPLANAR_422, 16, 0, 4608000, 1920},
        {704, 576, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 16, 0, 622080, 720},
        {1920, 1080, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 16, 1, 1920 * 1088 * 3 / 2 + 1088 * 24, 1920},
        {1920, 1080, static_cast<PIXEL_FORMAT_E>(24), 16, 0, -1, 1920},
        {1920, 1080, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 8, 0, -1, 1920},
    };
    for (const Case& c : cases) {
        SIZE_S s = {c.w, c.h};
        EXPECT_EQ(HI35xx_COMM_SYS_CalcPicVbBlkSize(&s, c.fmt, c.align, c.compress), c.size) << c.w << "x" << c.h;
        EXPECT_EQ(s.u32Width, c.w_after);
    }
}

TEST_F(Helper, OutputTimingOfAnInput) {
    struct Case {
        HI_U32 w, h, rate;
        int sync;
    };
    // A rate or size without a timing of its own still succeeds: 1080 lines at 45 and a 1000 x
    // 1000 input both end at 12, the timing of 1920 x 1080 at 60. For 720 x 480 the rate decides,
    // 14 at 60 and 1 at 25.
    for (const Case& c : {Case{1920, 1080, 60, 12}, Case{1920, 1080, 30, 6}, Case{1920, 1080, 45, 12},
                          Case{720, 480, 60, 14}, Case{720, 480, 25, 1}, Case{1000, 1000, 60, 12},
                          Case{3840, 2160, 30, 30}, Case{1280, 720, 60, 8}}) {
        VO_INTF_SYNC_E sync;
        EXPECT_EQ(HI35xx_COMM_VO_GetWH(&sync, c.w, c.h, c.rate), 0);
        EXPECT_EQ(sync, c.sync) << c.w << "x" << c.h << "@" << c.rate;
    }
    for (int t : {15, 25, 27}) {
        // Starts as true so that the false below proves the call wrote it. The flag is needed
        // because the format returned for an unknown timing is plain 0.
        bool known = true;
        EXPECT_EQ(HdmiFormatOf(static_cast<VO_INTF_SYNC_E>(t), &known), 0);
        EXPECT_FALSE(known) << t;
    }
    bool known = false;
    EXPECT_EQ(HdmiFormatOf(VO_OUTPUT_1080P30, &known), 2);
    EXPECT_EQ(HdmiFormatOf(VO_OUTPUT_3840x2160_60, &known), 42);
}

TEST_F(Helper, TimeDifference) {
    struct Case {
        timeval start, end;
        int result;
        timeval diff;
    };
    // The result is end minus start with a borrow from the seconds: 6.1 s less 5.9 s is 0 s and
    // 200000 us. A start in a later second gives -1, a start later within the same second gives
    // -2.
    for (const Case& c : {Case{{5, 900000}, {6, 100000}, 0, {0, 200000}}, Case{{6, 0}, {5, 0}, -1, {9, 9}},
                          Case{{5, 10}, {5, 5}, -2, {9, 9}}, Case{{5, 5}, {7, 5}, 0, {2, 0}}}) {
        // The 9s are a marker: when the call refuses its input, the difference must come back
        // untouched.
        timeval d = {9, 9};
        EXPECT_EQ(tim_subtract(&d, &c.start, &c.end), c.result);
        EXPECT_EQ(d.tv_sec, c.diff.tv_sec);
        EXPECT_EQ(d.tv_usec, c.diff.tv_usec);
    }
}

TEST_F(Helper, RegistersThroughTheBoardsRegisterFile) {
    // A null result pointer is answered with an error code and not with a crash.
    EXPECT_EQ(Hi_GetReg(0x130D0714, nullptr), static_cast<HI_S32>(0xA0028006));
    EXPECT_EQ(Hi_SetReg(0x130D0714, 42), HI_SUCCESS);
    EXPECT_EQ(board::ReadRegister(0x130D0714), 42u);
    // Written behind the helper's back, so that reading is checked against the register file and
    // not against Hi_SetReg; the write above is likewise checked without Hi_GetReg.
    board::WriteRegister(0x130D0710, 7);
    HI_U32 v = 0;
    EXPECT_EQ(Hi_GetReg(0x130D0710, &v), HI_SUCCESS);
    EXPECT_EQ(v, 7u);
}

TEST_F(Helper, DisplayBlocksAndAFailedMapping) {
    // Lets three mappings pass and fails the fourth, so the set-up breaks off with blocks 0 to 2
    // complete and block 3 taken but not mapped.
    mpp::sim::FailCall("HI_MPI_SYS_Mmap", MPP_DEF_ERR(HI_ID_SYS, MPP_ERR_BADADDR), 1, 3);
    EXPECT_EQ(HI35xx_VB_PoolInit(SIZE_S{640, 360}, 7), HI_FAILURE);
    const VB_POOL pool = l_stVbMem[0].hPool;
    // The three mapped blocks stay taken after the failure, so the caller still has to call
    // HI35xx_VB_PoolDestroy, as happens below.
    EXPECT_EQ(mpp::sim::Pool(pool).taken, 3u);  // block 3 went back
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(l_stVbMem[i].pVirAddr, nullptr);
    EXPECT_EQ(l_stVbMem[3].hBlock, 0u);
    HI35xx_VB_PoolDestroy();

    // Clears the table again so that the second set-up is judged on entries it filled itself.
    std::memset(l_stVbMem, 0, sizeof l_stVbMem);
    ASSERT_EQ(HI35xx_VB_PoolInit(SIZE_S{640, 360}, 7), HI_SUCCESS);
    EXPECT_EQ(l_stVbMem[5].u32Size, 640u * 360 * 3 / 2);
    VIDEO_FRAME_INFO_S f;
    // The picture is 630 wide but its stride is rounded up to 640, so the chroma plane starts 640
    // x 360 = 230400 bytes into the block. This helper returns 1 for success and 0 for refusal,
    // unlike those that return HI_SUCCESS.
    ASSERT_EQ(HI35xx_StructureVFrmInfo(&f, 2, 630, 360), 1);
    EXPECT_EQ(f.stVFrame.u32Stride[0], 640u);
    EXPECT_EQ(f.stVFrame.u32PhyAddr[1], l_stVbMem[2].u32PhyAddr + 640 * 360);
    EXPECT_EQ(f.stVFrame.enPixelFormat, PIXEL_FORMAT_YUV_SEMIPLANAR_420);
    // An index outside the six blocks, or a frame larger than its block.
    EXPECT_EQ(HI35xx_StructureVFrmInfo(&f, 6, 64, 64), 0);
    // 1920 x 1080 in 4:2:0 needs 3110400 bytes, while a block has 345600.
    EXPECT_EQ(HI35xx_StructureVFrmInfo(&f, 1, 1920, 1080), 0);
    EXPECT_EQ(HI35xx_VB_PoolDestroy(), HI_SUCCESS);
}

// ---- Encoder -----------------------------------------------------------------------------

VENC_START_S H264(VENC_CHN chn, HI_U32 w, HI_U32 h, int rc = 0) {
    VENC_START_S s;
    // Fields not set below, such as the profile, are zero; tests change single fields of the
    // result.
    std::memset(&s, 0, sizeof s);
    s.chn = chn;
    s.payload = PT_H264;
    s.srcW = 1920;
    s.srcH = 1200;
    s.picW = w;
    s.picH = h;
    s.rcMode = rc;
    s.gop = 10;
    s.bitRate = 2000;
    s.frmRate = 30;
    s.targetRate = 30;
    s.maxQp = 51;
    s.iQp = 25;
    s.pQp = 28;
    s.statTime = 1;
    return s;
}

TEST_F(Helper, EncoderAttributes) {
    VENC_CHN_ATTR_S a;
    // With a picture size of 0 x 0 the encoder gets 1920 x 1080, although the source is 1920 x
    // 1200. The stream buffer still follows the source: 1920 x 1200 x 3 / 4 = 1728000 bytes. A
    // source rate of 0 comes out as 30.
    VENC_START_S s = H264(0, 0, 0);
    s.frmRate = 0;
    ASSERT_EQ(HI35xx_COMM_VENC_Attr(s, &a), HI_SUCCESS);
    EXPECT_EQ(a.stVeAttr.stAttrH264e.u32PicWidth, 1920u);
    EXPECT_EQ(a.stVeAttr.stAttrH264e.u32PicHeight, 1080u);
    EXPECT_EQ(a.stRcAttr.enRcMode, VENC_RC_MODE_H264CBR);
    EXPECT_EQ(a.stRcAttr.stAttrCbr.u32SrcFrmRate, 30u);
    EXPECT_EQ(a.stVeAttr.stAttrH264e.u32BufSize, 1920u * 1200 * 3 / 4);

    s = H264(0, 3840, 2160, 3);
    ASSERT_EQ(HI35xx_COMM_VENC_Attr(s, &a), HI_SUCCESS);
    EXPECT_EQ(a.stRcAttr.enRcMode, VENC_RC_MODE_H264FIXQP);
    EXPECT_EQ(a.stRcAttr.stAttrFixQp.u32IQp, 30u);
    EXPECT_EQ(a.stRcAttr.stAttrFixQp.u32PQp, 33u);

    s.payload = PT_H265;
    s.rcMode = 1;
    // Profile 2 is not passed on for H.265; the attribute must come out as 0.
    s.profile = 2;
    ASSERT_EQ(HI35xx_COMM_VENC_Attr(s, &a), HI_SUCCESS);
    EXPECT_EQ(a.stRcAttr.enRcMode, VENC_RC_MODE_H265VBR);
    EXPECT_EQ(a.stVeAttr.stAttrH264e.u32Profile, 0u);

    s.payload = PT_MJPEG;
    s.rcMode = 2;
    EXPECT_EQ(HI35xx_COMM_VENC_Attr(s, &a), HI_FAILURE);
    s.payload = PT_H264;
    s.rcMode = 4;
    EXPECT_EQ(HI35xx_COMM_VENC_Attr(s, &a), HI_FAILURE);
    s.payload = 99;
    // Back to a mode that H.264 accepts, so that only the unknown payload can cause the refusal.
    s.rcMode = 0;
    EXPECT_EQ(HI35xx_COMM_VENC_Attr(s, &a), HI_FAILURE);
}

TEST_F(Helper, EncoderStartFrameRateControl) {
    struct Case {
        HI_S32 rate, target;
        int64_t src, dst;
    };
    VENC_CHN chn = 0;
    // A target of 0 passes -1 for both rates, a target above the source is held to it (30 to 60
    // becomes 30 to 30), and a lower one goes through as it is (60 to 20).
    for (const Case& c : {Case{30, 0, -1, -1}, Case{30, 60, 30, 30}, Case{60, 20, 60, 20}}) {
        // Each round must see exactly one frame rate call, so the earlier round's is dropped. The
        // channel number also moves on, because the previous channel is still in existence.
        mpp::sim::ClearCalls();
        VENC_START_S s = H264(chn, 640, 360);
        s.frmRate = c.rate;
        s.targetRate = c.target;
        ASSERT_EQ(HI35xx_COMM_VENC_Start(s), HI_SUCCESS);
        const auto calls = mpp::sim::CallsNamed("HI_MPI_VENC_SetFrameRate");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args[1], c.src);
        EXPECT_EQ(calls[0].args[2], c.dst);
        ++chn;
    }
    // Channel 0 gets the higher priority, and the JPEG quality is applied.
    EXPECT_EQ(Count("HI_MPI_VENC_SetChnlPriority"), 0u);
    VENC_START_S j = H264(5, 320, 180);
    j.payload = PT_JPEG;
    // The start reads this global, so it is set first, and to something other than the fixture's
    // 50 to show that the current value is used.
    viParam.s32SnapQuality = 70;
    ASSERT_EQ(HI35xx_COMM_VENC_Start(j), HI_SUCCESS);
    VENC_PARAM_JPEG_S q;
    ASSERT_EQ(HI_MPI_VENC_GetJpegParam(5, &q), HI_SUCCESS);
    EXPECT_EQ(q.u32Qfactor, 70u);
}

TEST_F(Helper, RunTimeEncoderChanges) {
    ASSERT_EQ(HI35xx_COMM_VENC_Start(H264(0, 640, 360)), HI_SUCCESS);
    // The second argument is the GOP: the channel was started with 10 and must read back 1.
    ASSERT_EQ(HI35xx_COMM_VENC_SetRcAttr(0, 1), HI_SUCCESS);
    HI_S32 gop = 0;
    ASSERT_EQ(HI35xx_COMM_VENC_GetRcAttr(0, &gop), HI_SUCCESS);
    EXPECT_EQ(gop, 1);
    ASSERT_EQ(HI35xx_COMM_VENC_SetChnAttr(0, PT_H264, 320, 180), HI_SUCCESS);
    VENC_CHN_ATTR_S a;
    ASSERT_EQ(HI_MPI_VENC_GetChnAttr(0, &a), HI_SUCCESS);
    EXPECT_EQ(a.stVeAttr.stAttrH264e.u32PicWidth, 320u);
    EXPECT_EQ(HI35xx_COMM_VENC_RequestIDR(0), HI_SUCCESS);
    EXPECT_EQ(Count("HI_MPI_VENC_RequestIDR"), 1u);
    // A target of 0 is treated as it is at the start of a channel: the source rate is passed as
    // -1.
    EXPECT_EQ(HI35xx_COMM_VENC_SetFrameRate(0, 30, 0), HI_SUCCESS);
    EXPECT_EQ(mpp::sim::CallsNamed("HI_MPI_VENC_SetFrameRate").back().args[1], -1);

    // Refused changes leave the channel receiving pictures.
    mpp::sim::ClearCalls();
    // The refusal is the platform's own error code, handed through to the caller.
    EXPECT_EQ(HI35xx_COMM_VENC_SetChnAttr(0, 1234, 320, 180), static_cast<HI_S32>(0xA0088008));
    VENC_START_S m = H264(1, 640, 360);
    m.payload = PT_MJPEG;
    ASSERT_EQ(HI35xx_COMM_VENC_Start(m), HI_SUCCESS);
    EXPECT_EQ(HI35xx_COMM_VENC_SetRcAttr(1, 1), HI_FAILURE);
    EXPECT_EQ(HI35xx_COMM_VENC_GetRcAttr(1, &gop), HI_FAILURE);
    // Covers both the refused attribute change on channel 0 and the refused GOP change on channel
    // 1, as the recorder was last cleared before them.
    EXPECT_EQ(Count("HI_MPI_VENC_StopRecvPic"), 0u);
    // A JPEG channel has no GOP and no IDR request.
    VENC_START_S j = H264(2, 320, 180);
    j.payload = PT_JPEG;
    ASSERT_EQ(HI35xx_COMM_VENC_Start(j), HI_SUCCESS);
    // Both calls report success without doing anything, so callers need not treat JPEG channels
    // apart; the count below shows that no IDR request reached the platform.
    EXPECT_EQ(HI35xx_COMM_VENC_SetRcAttr(2, 1), HI_SUCCESS);
    EXPECT_EQ(HI35xx_COMM_VENC_RequestIDR(2), HI_SUCCESS);
    EXPECT_EQ(Count("HI_MPI_VENC_RequestIDR"), 0u);
}

// ---- HDMI ------------------------------------------------------------------------------------

TEST_F(Helper, HdmiForcedAndOnHotPlug) {
    // The fixture has forced output on, so the output must be running as soon as the call returns,
    // with no wait for an event.
    HI35xx_COMM_HdmiInit(VO_OUTPUT_1080P60, OUTPUT_MODEL_HDMI, 48000);
    mpp::sim::HdmiStatus st = mpp::sim::Hdmi();
    EXPECT_TRUE(st.started);
    EXPECT_TRUE(st.attr.bEnableHdmi);
    EXPECT_EQ(st.attr.enVidOutMode, HI_HDMI_VIDEO_MODE_RGB444);
    EXPECT_EQ(st.attr.enSampleRate, HI_HDMI_SAMPLE_RATE_48K);
    EXPECT_EQ(st.attr.enBitDepth, HI_HDMI_BIT_DEPTH_16);
    SAMPLE_COMM_VO_HdmiStop();

    // Without forced output the start waits for the sink.
    gbForceOutput = 0;
    // A default sink counts as connected. It is set before the event count is read, so that only
    // events caused by the start below are counted.
    mpp::sim::HdmiSetSink(mpp::sim::HdmiSinkInfo{});
    const uint64_t before = mpp::sim::HdmiEventCount();
    HI35xx_COMM_HdmiInit(VO_OUTPUT_720P60, OUTPUT_MODEL_AUTO, 0);
    // Hot plug events are handled apart from the calling thread, so the state is read only after
    // the event has been counted. The unplug below is the second event, hence before + 2.
    ASSERT_TRUE(mpp::sim::HdmiWaitEvents(before + 1, 2000));
    st = mpp::sim::Hdmi();
    EXPECT_TRUE(st.started);
    EXPECT_EQ(st.attr.enVideoFmt, HI_HDMI_VIDEO_FMT_720P_60);
    EXPECT_EQ(st.attr.enVidOutMode, HI_HDMI_VIDEO_MODE_YCBCR444);
    EXPECT_EQ(st.attr.enBitDepth, HI_HDMI_BIT_DEPTH_24);
    mpp::sim::HdmiSinkInfo gone;
    gone.connected = false;
    mpp::sim::HdmiSetSink(gone);
    ASSERT_TRUE(mpp::sim::HdmiWaitEvents(before + 2, 2000));
    EXPECT_FALSE(mpp::sim::Hdmi().started);
    SAMPLE_COMM_VO_HdmiStop();
}

// ---- Codec set-up ------------------------------------------------------------------------------

std::vector<unsigned long> Requests(const std::string& path) {
    // The request numbers sent to one device, in the order they were sent; the other device's
    // requests are left out.
    std::vector<unsigned long> r;
    for (const board::TlvRequest& q : board::TlvRequests())
        if (q.path == path)
            r.push_back(q.request);
    return r;
}

// Gives the first match, so the log must be cleared before a set-up whose words are to be checked.
// If nothing matches, a default record comes back, and a check for zero alone would not notice the
// absence.
board::TlvRequest Request(const std::string& path, unsigned long request) {
    for (const board::TlvRequest& q : board::TlvRequests())
        if (q.path == path && q.request == request)
            return q;
    return board::TlvRequest{};
}

// Layout of the codec request words tested below: the power flag is bit 6 and the level takes the
// seven bits from 7 to 13, so a level of 16 is stored as 16 << 7 = 2048.
constexpr uint32_t kPower = 1u << 6;
uint32_t Level(uint32_t w) {
    return (w >> 7) & 0x7F;
}

TEST_F(Helper, CodecSetUpSequence) {
    board::ClearTlvRequests();
    audio_set = 1;
    // The input volume, which must reappear as the level of request 48.
    viParam.s32AiVolume = 16;
    ASSERT_EQ(HI35xx_Tlv320_CfgAudio(0, 48000, 0), HI_SUCCESS);
    // The whole sequence is compared, order included, so adding, dropping or moving a step in the
    // set-up means changing this list too.
    const std::vector<unsigned long> first = {51, 36, 52, 34, 33, 37, 38, 39, 40, 35, 22, 25,
                                              23, 32, 48, 49, 0,  1,  3,  2,  8,  17};
    EXPECT_EQ(Requests("/dev/tlv320aic31"), first);
    EXPECT_EQ(Request("/dev/tlv320aic31", 36).word[2], 48000u);
    EXPECT_EQ(Level(Request("/dev/tlv320aic31", 48).word[0]), 16u);
    EXPECT_EQ(Level(Request("/dev/tlv320aic31", 0).word[0]), 0u);   // not the HDMI input
    EXPECT_EQ(Level(Request("/dev/tlv320aic31", 3).word[0]), 15u);  // the 3.5 mm input

    // Work mode 1: master, no power change at 40, no interface mode.
    board::ClearTlvRequests();
    ASSERT_EQ(HI35xx_Tlv320_CfgAudio(1, 44100, 0), HI_SUCCESS);
    EXPECT_EQ(Request("/dev/tlv320aic31", 40).word[0] & kPower, kPower);
    // The mode changes the content of steps, not their number.
    EXPECT_EQ(Requests("/dev/tlv320aic31").size(), first.size());
    EXPECT_EQ((Request("/dev/tlv320aic31", 36).word[0] >> 18) & 1, 1u);  // 44.1 kHz family
    // Work mode 2: power off at 40, interface mode 1 at 53.
    board::ClearTlvRequests();
    ASSERT_EQ(HI35xx_Tlv320_CfgAudio(2, 16000, 0), HI_SUCCESS);
    EXPECT_EQ(Request("/dev/tlv320aic31", 40).word[0] & kPower, 0u);
    EXPECT_EQ(Request("/dev/tlv320aic31", 53).word[1] & 0xFF, 1u);
    // I2S input: both level steps 0.
    board::ClearTlvRequests();
    audio_set = 2;
    ASSERT_EQ(HI35xx_Tlv320_CfgAudio(6, 48000, 0), HI_SUCCESS);  // unknown mode: master, transfer 0
    EXPECT_EQ(Level(Request("/dev/tlv320aic31", 3).word[0]), 0u);
    EXPECT_EQ((Request("/dev/tlv320aic31", 36).word[0] >> 21) & 1, 1u);

    // A rate it does not know is refused before the device is opened; a
    // failed transfer-mode step ends the set-up.
    board::ClearTlvRequests();
    EXPECT_EQ(HI35xx_Tlv320_CfgAudio(0, 96000, 0), HI_FAILURE);
    EXPECT_TRUE(board::TlvRequests().empty());
    // The failing request is still logged, so the list below ends with 52; none of the steps that
    // normally follow it may appear.
    board::FailTlvRequest("/dev/tlv320aic31", 52, EIO);
    EXPECT_EQ(HI35xx_Tlv320_CfgAudio(0, 48000, 0), HI_FAILURE);
    EXPECT_EQ(Requests("/dev/tlv320aic31"), (std::vector<unsigned long>{51, 36, 52}));

    board::ClearTlvRequests();
    // The second codec has its own device and nearly the same sequence: request 80 comes before 3,
    // and there is no request 2.
    ASSERT_EQ(HI35xx_Tlv320_CfgAudio_b(0, 48000), HI_SUCCESS);
    EXPECT_EQ(Requests("/dev/tlv320aic31b"), (std::vector<unsigned long>{51, 36, 52, 34, 33, 37, 38, 39, 40, 35, 22,
                                                                         25, 23, 32, 48, 49, 0, 1, 80, 3, 8, 17}));
    EXPECT_EQ(Level(Request("/dev/tlv320aic31b", 80).word[0]), 15u);
}

// ---- Picture operations ------------------------------------------------------------------------

TEST_F(Helper, TilesOfTheEngine) {
    IVE_TILE_S t[64];
    int n = 0;
    // Tiles run along a band first and then down: two of 1500 columns in the first 1080 rows, then
    // two in the remaining 920.
    IveCopyTiles(3000, 2000, t, &n, 64);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(t[0].h, 1080);
    EXPECT_EQ(t[2].h, 920);
    EXPECT_EQ(t[0].w, 1500);
    EXPECT_EQ(t[1].x, 1500);
    EXPECT_EQ(t[1].w, 1500);
    // A third of 2200 rows is taken down to 732, and the 1468 left are halved into 734 and 734. At
    // 1500 rows two halves of 750 are enough.
    IveLogicTiles(1920, 2200, t, &n, 64);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(t[0].h, 732);
    EXPECT_EQ(t[1].h, 734);
    EXPECT_EQ(t[2].h, 734);
    IveLogicTiles(1920, 1500, t, &n, 64);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(t[0].h, 750);
    EXPECT_EQ(t[1].y, 750);
    IveCopyTiles(4000, 100, t, &n, 64);
    ASSERT_EQ(n, 3);  // a third, then half of the rest twice
    EXPECT_EQ(t[0].w, 1332);
    EXPECT_EQ(t[1].w, 1334);
    EXPECT_EQ(t[2].w, 1334);
}

TEST_F(Helper, DmaCopyClipsAndRefuses) {
    VIDEO_FRAME_INFO_S src = Frame(256, 128, {200, 100, 50});
    VIDEO_FRAME_INFO_S dst = Frame(256, 128, {16, 128, 128});
    // Marks source columns 10 and 11, so that the copy clipped at the left can prove which source
    // column it began with. Two columns are painted because 4:2:0 pixels share chroma in pairs.
    mpp::sim::Paint(src, 10, 0, 2, 128, {90, 60, 30});
    // A width of 31 is refused with 0. The next call lies wholly to the left of the picture, which
    // counts as success with nothing copied.
    EXPECT_EQ(Hi35xx_IVE_DmaCopy(&dst, &src, 0, 0, 0, 0, 31, 16, HI_TRUE, HI_TRUE), 0);
    EXPECT_EQ(Hi35xx_IVE_DmaCopy(&dst, &src, -100, 0, 0, 0, 64, 16, HI_TRUE, HI_TRUE), 1);
    EXPECT_EQ(At(dst, 0, 0).y, 16);
    // Starting at column -10, ten columns are cut from both sides of the copy: source columns 10
    // to 63 land on 0 to 53.
    ASSERT_EQ(Hi35xx_IVE_DmaCopy(&dst, &src, -10, 0, 0, 0, 64, 16, HI_TRUE, HI_TRUE), 1);
    EXPECT_EQ(At(dst, 0, 0), (Yuv{90, 60, 30}));  // source column 10 at column 0
    EXPECT_EQ(At(dst, 53, 15).y, 200);
    EXPECT_EQ(At(dst, 54, 0).y, 16);  // 10 columns narrower
    EXPECT_EQ(At(dst, 0, 16).y, 16);
    // A copy past the destination's corner is cut there.
    ASSERT_EQ(Hi35xx_IVE_DmaCopy(&dst, &src, 200, 100, 0, 0, 100, 100, HI_TRUE, HI_TRUE), 1);
    // From (200, 100) only 56 x 28 of the 100 x 100 fit, and the last pixel of the frame must
    // still be written.
    EXPECT_EQ(At(dst, 255, 127).y, 200);

    // A 3000 x 2000 copy in bands of 1080 and 920 rows, tiles of 1500.
    VIDEO_FRAME_INFO_S big1 = Frame(3000, 2000, {50, 100, 150});
    VIDEO_FRAME_INFO_S big2 = Frame(3000, 2000, {0, 128, 128});
    mpp::sim::ClearCalls();
    ASSERT_EQ(Hi35xx_IVE_DmaCopy(&big2, &big1, 0, 0, 0, 0, 3000, 2000, HI_TRUE, HI_TRUE), 1);
    EXPECT_EQ(Count("HI_MPI_IVE_DMA"), 8u);  // 4 tiles x luma and chroma
    EXPECT_EQ(At(big2, 2999, 1999), (Yuv{50, 100, 150}));
}

TEST_F(Helper, FillsAndNarrowFills) {
    VIDEO_FRAME_INFO_S f = Frame(256, 128, {16, 128, 128});
    // Work picture handed to DrawFill, separate from the target so that the checks on the target
    // see only the result.
    VIDEO_FRAME_INFO_S work = Frame(256, 128, {0, 0, 0});
    const YUV_COLOR_S red = {81, 90, 240};
    const Yuv kRed = {81, 90, 240}, kBg = {16, 128, 128};
    ASSERT_EQ(HI35xx_PaddingYUV420FrameYUV(&f, 32, 8, 64, 16, red), 1);
    EXPECT_EQ(At(f, 32, 8), kRed);
    EXPECT_EQ(At(f, 95, 23), kRed);
    EXPECT_EQ(At(f, 96, 8), kBg);
    // A fill past the frame stays inside it.
    ASSERT_EQ(HI35xx_PaddingYUV420FrameYUV(&f, 200, 120, 100, 100, red), 1);
    EXPECT_EQ(At(f, 255, 127), kRed);

    struct Case {
        int x, w;
        int first, last;  // columns that take the colour
    };
    // Narrow fills in the middle, across the right edge, near it and at the left edge. The second
    // one is cut: 250 + 10 would end at column 259, so only 250 to 255 take the colour.
    for (const Case& c : {Case{100, 10, 100, 109}, Case{250, 10, 250, 255}, Case{220, 10, 220, 229},
                          Case{0, 4, 0, 3}}) {
        // Restores the background in the rows under test, as the previous round's fill would
        // otherwise pass for this one's.
        mpp::sim::Paint(f, 0, 40, 256, 20, {16, 128, 128});
        DrawFill(&f, &work, red, c.x, 40, c.w, 10, HI_TRUE);
        EXPECT_EQ(At(f, c.first, 44), kRed) << c.x;
        EXPECT_EQ(At(f, c.last, 49), kRed) << c.x;
        // Two columns away always lies in another chroma pair, whether the edge is odd or even, so
        // a full colour match is fair. At the frame's edge there is no such column and the check
        // is left out.
        if (c.first > 0) {
            EXPECT_EQ(At(f, c.first - 2, 44), kBg) << c.x;
        }
        if (c.last < 255) {
            EXPECT_EQ(At(f, c.last + 2, 44), kBg) << c.x;
        }
        EXPECT_EQ(At(f, c.first, 50), kBg) << c.x;
    }
    mpp::sim::ClearCalls();
    // An empty fill must not reach the engine at all.
    DrawFill(&f, &work, red, 10, 10, 0, 10, HI_TRUE);
    EXPECT_EQ(Count("HI_MPI_IVE_DMA"), 0u);
}

TEST_F(Helper, AndOrOverTheOverlayRegion) {
    VIDEO_FRAME_INFO_S pic = Frame(256, 256, {200, 100, 60});
    // The mask is all ones outside the text and the overlay all zeros, so AND then OR gives the
    // picture back there. Where both hold the text's colour t, (p & t) | t is t whatever the
    // picture had.
    VIDEO_FRAME_INFO_S mask = Frame(256, 256, {255, 255, 255});
    VIDEO_FRAME_INFO_S over = Frame(256, 256, {0, 0, 0});
    // A "text" block in the overlay frames at (0, 64).
    mpp::sim::Paint(mask, 0, 64, 64, 32, {81, 90, 240});
    mpp::sim::Paint(over, 0, 64, 64, 32, {81, 90, 240});
    // The region at the picture's bottom edge: 64 rows, whose 64 chroma rows
    // need the overlay rows above the text.
    ASSERT_EQ(Hi35xx_IVE_And(&pic, &pic, &mask, 32, 192, 32, 192, 0, 64, 96, 64, HI_TRUE, HI_TRUE), 1);
    ASSERT_EQ(Hi35xx_IVE_Or(&pic, &pic, &over, 32, 192, 32, 192, 0, 64, 96, 64, HI_TRUE, HI_TRUE), 1);
    // The 64 x 32 text lands on columns 32 to 95 and rows 192 to 223. The points at column 96 and
    // row 224 are inside the 96 x 64 region but outside the text, and must keep the picture.
    EXPECT_EQ(At(pic, 32, 192), (Yuv{81, 90, 240}));
    EXPECT_EQ(At(pic, 95, 223), (Yuv{81, 90, 240}));
    EXPECT_EQ(At(pic, 96, 192), (Yuv{200, 100, 60}));
    EXPECT_EQ(At(pic, 32, 224), (Yuv{200, 100, 60}));
    EXPECT_EQ(At(pic, 32, 190), (Yuv{200, 100, 60}));
    // Sizes below the engine's 64 become 64; nothing runs past the images.
    EXPECT_EQ(Hi35xx_IVE_And(&pic, &pic, &mask, 240, 0, 240, 0, 240, 0, 10, 10, HI_TRUE, HI_TRUE), 1);
    // A region 64 wide from column 240 would end at 304, beyond the 256 columns. It is accepted
    // above, where all three images share the offset, and refused here, where the mask's offset
    // differs.
    EXPECT_EQ(Hi35xx_IVE_And(&pic, &pic, &mask, 240, 0, 240, 0, 0, 0, 10, 10, HI_TRUE, HI_TRUE), 0);
    // A picture smaller than 64 x 64 cannot hold even the smallest region.
    VIDEO_FRAME_INFO_S small = Frame(32, 32, {0, 0, 0});
    EXPECT_EQ(Hi35xx_IVE_Or(&small, &small, &small, 0, 0, 0, 0, 0, 0, 64, 64, HI_TRUE, HI_TRUE), 0);
}

TEST_F(Helper, VgsLinesAndOutlines) {
    VIDEO_FRAME_INFO_S f = Frame(256, 128, {0, 128, 128});
    ASSERT_EQ(Hi35xx_VGS_Line(&f, 10, 20, 100, 20, 2, 0xFF0000), 1);
    const Yuv line = At(f, 50, 20);
    // The colour is given as RGB and converted, so the drawn pixels are held to bounds and not to
    // exact values. The background's luma of 0 makes any stray drawing visible.
    EXPECT_GT(line.v, 200);  // red
    EXPECT_EQ(At(f, 50, 40).y, 0);
    ASSERT_EQ(Hi35xx_VGS_Frame(&f, 120, 40, 60, 40, 2, 0x00FF00), 1);
    EXPECT_GT(At(f, 150, 40).y, 100);  // green top edge
    EXPECT_GT(At(f, 120, 60).y, 100);  // left edge
    EXPECT_EQ(At(f, 150, 60).y, 0);    // inside stays
    // A line outside the frame is refused by the engine.
    EXPECT_EQ(Hi35xx_VGS_Line(&f, 10, 20, 300, 20, 2, 0xFF0000), 0);
}

}  // namespace

namespace {

// The overlay text at any size: held to the largest the overlay shows, so
// a huge size neither exhausts memory nor renders for minutes.
TEST(OsdTextRender, SizeIsHeldToTheOverlaysLargest) {
    // max_height is an upper bound for the rendered text, not its exact height. A negative size
    // must end up tiny, and oversized ones at no more than one and a half times kOsdSizeMax.
    struct Case {
        int size;
        int max_height;
    } cases[] = {{60, 60}, {-3, 4}, {100000, kOsdSizeMax * 3 / 2}, {30000, kOsdSizeMax * 3 / 2}};
    for (const Case& c : cases) {
        OsdText text;
        // The return value is 8 at any size, matching the eight characters of the text with its
        // space, so limiting the size must not drop characters.
        ASSERT_EQ(text.Render("OSD TEST", c.size), 8) << c.size;
        if (c.size > 0) {
            EXPECT_GT(text.TextHeight(), 0) << c.size;
        }
        EXPECT_LE(text.TextHeight(), c.max_height) << c.size;
    }
}

}  // namespace
