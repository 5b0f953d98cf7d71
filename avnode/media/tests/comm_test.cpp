// System, decoder, scaler, capture and encoder wrappers and the sample
// layer: the platform calls they make, in order, and their results.
#include <fstream>

#include "platform_fixture.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Runs the wrappers against a simulated platform that records each call with its arguments and can
// be told to fail a chosen one. A test typically brings the system up, clears the record, calls a
// wrapper, then compares the recorded names or arguments, the return value and the captured
// console text. Simulator state carries over between the steps of a test, so later expectations
// often depend on channels, groups or binds left by earlier ones. This helper builds the
// platform's error code from module and error number, for the wrappers that pass that code through
// instead of a plain HI_FAILURE.
constexpr HI_S32 E(MOD_ID_E mod, MPP_ERR_NUM_E e) {
    return MPP_DEF_ERR(mod, e);
}

TEST_F(PlatformTest, OutputTimingTable) {
    struct Row {
        int sync;
        HI_U32 w, h, f;
    };
    const Row rows[] = {{0, 720, 576, 25},     {1, 720, 480, 30},     {4, 1920, 1080, 24},  {5, 1920, 1080, 25},
                        {6, 1920, 1080, 30},   {7, 1280, 720, 50},    {8, 1280, 720, 60},   {9, 1920, 1080, 25},
                        {10, 1920, 1080, 30},  {11, 1920, 1080, 50},  {12, 1920, 1080, 60}, {13, 720, 576, 50},
                        {14, 720, 480, 60},    {16, 800, 600, 60},    {17, 1024, 768, 60},  {18, 1280, 1024, 60},
                        {19, 1366, 768, 60},   {20, 1440, 900, 60},   {21, 1280, 800, 60},  {22, 1680, 1050, 60},
                        {24, 1600, 1200, 60},  {25, 1920, 1200, 60},  {30, 3840, 2160, 30}, {32, 3840, 2160, 60},
                        {33, 720, 576, 25}};
    for (const Row& r : rows) {
        HI_U32 w = 0, h = 0, f = 0;
        ASSERT_EQ(SAMPLE_COMM_VO_GetWH(static_cast<VO_INTF_SYNC_E>(r.sync), &w, &h, &f), HI_SUCCESS) << r.sync;
        EXPECT_EQ((std::vector<HI_U32>{w, h, f}), (std::vector<HI_U32>{r.w, r.h, r.f})) << r.sync;
    }
    // These are the gaps in the table above (2, 3, 15, 23, 26 to 29, 31) and two values past its
    // end (34, 63).
    for (int sync : {2, 3, 15, 23, 26, 27, 28, 29, 31, 34, 63}) {
        // The 7s are markers: a refused timing must leave all three outputs as the caller had
        // them.
        HI_U32 w = 7, h = 7, f = 7;
        CaptureStdout();
        EXPECT_EQ(SAMPLE_COMM_VO_GetWH(static_cast<VO_INTF_SYNC_E>(sync), &w, &h, &f), HI_FAILURE) << sync;
        EXPECT_TRUE(Contains(GetCapturedStdout(), "]-")) << sync;
        EXPECT_EQ((std::vector<HI_U32>{w, h, f}), (std::vector<HI_U32>{7, 7, 7})) << sync;
    }
    CaptureStdout();
    HI_U32 w, h, f;
    // The outputs may stay uninitialised here because only the printed function name is checked,
    // and a refused timing does not write them.
    SAMPLE_COMM_VO_GetWH(VO_OUTPUT_SYNC_23, &w, &h, &f);
    EXPECT_TRUE(Contains(GetCapturedStdout(), "[SAMPLE_COMM_VO_GetWH]-"));
}

TEST_F(PlatformTest, SystemInitTearsDownFirst) {
    CaptureStdout();
    EXPECT_EQ(SAMPLE_COMM_SYS_Init(nullptr), HI_FAILURE);
    EXPECT_TRUE(Contains(GetCapturedStdout(), "input parameter is null, it is invaild!"));
    // Even a null configuration runs the full teardown: system exit first, then 22 module pools,
    // 256 common pools and the buffer exit. The caller gets HI_FAILURE, but whatever was running
    // before is gone.
    std::vector<std::string> want = {"HI_MPI_SYS_Exit"};
    want.insert(want.end(), 22, "HI_MPI_VB_ExitModCommPool");
    want.insert(want.end(), 256, "HI_MPI_VB_DestroyPool");
    want.push_back("HI_MPI_VB_Exit");
    EXPECT_EQ(mpp::sim::CallNames(), want);
    const auto mods = Args("HI_MPI_VB_ExitModCommPool");
    // The module pools are left from id 0 up to 21, which matches the 22 calls counted above.
    EXPECT_EQ(mods.front()[0], 0);
    EXPECT_EQ(mods.back()[0], 21);

    // A start after an unclean end (system still up, a channel left over)
    // comes up fresh.
    BringUp();
    VDEC_CHN_ATTR_S attr;
    SIZE_S size = {1920, 1080};
    HI35xx_COMM_VDEC_ChnAttr(&attr, PT_H264, &size, VIDEO_MODE_FRAME);
    ASSERT_EQ(HI35xx_COMM_VDEC_Start(0, &attr, ROTATE_NONE), HI_SUCCESS);
    BringUp();
    // Starting a channel that exists fails with MPP_ERR_EXIST, so success here shows that the
    // second BringUp removed the channel 0 left over from the first.
    EXPECT_EQ(HI35xx_COMM_VDEC_Start(0, &attr, ROTATE_NONE), HI_SUCCESS);
    EXPECT_EQ(SAMPLE_COMM_SYS_Exit(), HI_SUCCESS);
    // Channel 0 was receiving a moment ago. The not-ready code, rather than a channel error, shows
    // that the exit took the whole system down.
    EXPECT_EQ(HI_MPI_VDEC_StartRecvStream(0), E(HI_ID_VDEC, MPP_ERR_SYS_NOTREADY));
}

TEST_F(PlatformTest, ScalerStopSkipsTheSecondChannelOfGroupOne) {
    BringUp();
    const SIZE_S size = {1920, 1080};
    ASSERT_EQ(HI35xx_COMM_VPSS_Start(3, &size, &size, 2, nullptr), HI_SUCCESS);
    mpp::sim::ClearCalls();
    EXPECT_EQ(SAMPLE_COMM_VPSS_Stop(3, 2), HI_SUCCESS);
    // Three groups with two channels would make six pairs, but only five are disabled: {1, 1} is
    // missing. All three groups are still destroyed, so a change to the skip must not touch the
    // group loop.
    EXPECT_EQ(Args("HI_MPI_VPSS_DisableChn"),
              (std::vector<std::vector<int64_t>>{{0, 0}, {0, 1}, {1, 0}, {2, 0}, {2, 1}}));
    EXPECT_EQ(mpp::sim::CallNames("HI_MPI_VPSS_DestroyGrp").size(), 3u);
    mpp::sim::ClearCalls();
    // A count of zero groups is a success that makes no platform call, even though the channel
    // count is 2.
    EXPECT_EQ(SAMPLE_COMM_VPSS_Stop(0, 2), HI_SUCCESS);
    EXPECT_TRUE(mpp::sim::Calls().empty());
    EXPECT_EQ(SAMPLE_COMM_VPSS_Stop(1, 1), HI_FAILURE);  // group 0 is gone
}

TEST_F(PlatformTest, DecoderPoolSizes) {
    struct Case {
        PAYLOAD_TYPE_E type;
        HI_U32 size0, size1;
    };
    // The three payloads differ in block size for the same picture, and PT_H265 alone needs a
    // second pool. The sizes are exact bytes, so a change in rounding or padding shows up here.
    const Case cases[] = {{PT_H264, 3146496, 0}, {PT_H265, 3146496, 139776}, {PT_JPEG, 3133440, 0}};
    const SIZE_S size = {1920, 1080};
    for (const Case& c : cases) {
        VB_CONF_S conf;
        // The record is filled with junk first, so each zero expected below must have been written
        // by the function and not left by the caller.
        memset(&conf, 0xAB, sizeof conf);
        SAMPLE_COMM_VDEC_ModCommPoolConf(&conf, c.type, &size, 4);
        EXPECT_EQ(conf.u32MaxPoolCnt, 2u);
        EXPECT_EQ(conf.astCommPool[0].u32BlkSize, c.size0) << c.type;
        EXPECT_EQ(conf.astCommPool[0].u32BlkCnt, 20u);
        EXPECT_EQ(conf.astCommPool[1].u32BlkSize, c.size1) << c.type;
        // The second pool's block count follows its size: 139776 bytes gives 20 blocks as in the
        // first pool, and size 0 gives 0 blocks.
        EXPECT_EQ(conf.astCommPool[1].u32BlkCnt, c.size1 ? 20u : 0u);
        EXPECT_EQ(conf.astCommPool[2].u32BlkSize, 0u);
    }
    VB_CONF_S conf;
    HI35xx_COMM_VDEC_ModCommPoolConf(&conf, PT_H264, &size);
    EXPECT_EQ(conf.u32MaxPoolCnt, 256u);
    // Size and count alternate for three pools. The third has a block size but a count of 0, so it
    // is described without reserving a block.
    EXPECT_EQ((std::vector<HI_U32>{conf.astCommPool[0].u32BlkSize, conf.astCommPool[0].u32BlkCnt,
                                   conf.astCommPool[1].u32BlkSize, conf.astCommPool[1].u32BlkCnt,
                                   conf.astCommPool[2].u32BlkSize, conf.astCommPool[2].u32BlkCnt}),
              (std::vector<HI_U32>{836352, 66, 3156480, 24, 12585984, 0}));
    // The decoder's module pools come up on a started system.
    BringUp();
    SAMPLE_COMM_VDEC_ModCommPoolConf(&conf, PT_H264, &size, 2);
    EXPECT_EQ(SAMPLE_COMM_VDEC_InitModCommVb(&conf), HI_SUCCESS);
    // The old module pools are exited before the new configuration is set, even on the first call
    // when this test has set up none. That order is what lets the second call below succeed.
    EXPECT_EQ(mpp::sim::CallNames("HI_MPI_VB_"), (std::vector<std::string>{"HI_MPI_VB_ExitModCommPool",
                                                                           "HI_MPI_VB_SetModPoolConf",
                                                                           "HI_MPI_VB_InitModCommPool"}));
    CaptureStdout();
    EXPECT_EQ(SAMPLE_COMM_VDEC_InitModCommVb(&conf), HI_SUCCESS);  // exits the old ones first
    GetCapturedStdout();
}

TEST_F(PlatformTest, SystemConfigurationAndMemoryZones) {
    VB_CONF_S conf;
    HI35xx_COMM_SysConf(&conf, 1920, 1080, 15);
    // 4147200 is 1920 * 1080 * 2, two bytes for each pixel. The third argument, 15, becomes the
    // block count.
    EXPECT_EQ(conf.astCommPool[0].u32BlkSize, 4147200u);
    EXPECT_EQ(conf.astCommPool[0].u32BlkCnt, 15u);
    EXPECT_EQ(conf.astCommPool[1].u32BlkCnt, 0u);
    ASSERT_EQ(SAMPLE_COMM_SYS_Init(&conf), HI_SUCCESS);
    mpp::sim::ClearCalls();
    EXPECT_EQ(HI35xx_COMM_SYS_MemConfig(0, 0, 0, 0), HI_SUCCESS);
    // With all four counts at zero the output device is still configured, so this one call is the
    // minimum.
    EXPECT_EQ(Args("HI_MPI_SYS_SetMemConf"), (std::vector<std::vector<int64_t>>{{HI_ID_VO, 0, 0}}));
    mpp::sim::ClearCalls();
    EXPECT_EQ(HI35xx_COMM_SYS_MemConfig(2, 3, 1, 0), HI_SUCCESS);
    // Each row is module, device, channel. Decoders count in the channel column (0, 1) while
    // scaler groups count in the device column (0, 1, 2), because a group is addressed as a
    // device. The output device comes last, as in the run with zero counts.
    EXPECT_EQ(Args("HI_MPI_SYS_SetMemConf"),
              (std::vector<std::vector<int64_t>>{{HI_ID_VDEC, 0, 0},
                                                 {HI_ID_VDEC, 0, 1},
                                                 {HI_ID_VPSS, 0, 0},
                                                 {HI_ID_VPSS, 1, 0},
                                                 {HI_ID_VPSS, 2, 0},
                                                 {HI_ID_VENC, 0, 0},
                                                 {HI_ID_VO, 0, 0}}));
    // The first call passes and the second fails, so the error comes in the middle of the decoder
    // loop. The wrapper then returns HI_FAILURE and not the platform's busy code.
    mpp::sim::FailCall("HI_MPI_SYS_SetMemConf", E(HI_ID_SYS, MPP_ERR_BUSY), 1, 1);
    CaptureStdout();
    EXPECT_EQ(HI35xx_COMM_SYS_MemConfig(2, 0, 0, 0), HI_FAILURE);
    EXPECT_TRUE(Contains(GetCapturedStdout(), "[HI35xx_COMM_SYS_MemConfig]-"));
}

TEST_F(PlatformTest, DecoderChannelAttributesAndLifeCycle) {
    const SIZE_S size = {1280, 720};
    VDEC_CHN_ATTR_S a;
    HI35xx_COMM_VDEC_ChnAttr(&a, PT_H265, &size, VIDEO_MODE_STREAM);
    // The stream buffer is width * height * 3 bytes: 1280 * 720 * 3 = 2764800.
    EXPECT_EQ(a.u32BufSize, 1280u * 720 * 3);
    EXPECT_EQ(a.u32Priority, 1u);
    EXPECT_EQ(a.stVdecVideoAttr.u32RefFrameNum, 5u);
    EXPECT_EQ(a.stVdecVideoAttr.enMode, VIDEO_MODE_STREAM);
    EXPECT_EQ(a.stVdecVideoAttr.s32SupportBFrame, 1);
    HI35xx_COMM_VDEC_ChnAttr(&a, PT_H264, &size, VIDEO_MODE_FRAME);
    EXPECT_EQ(a.stVdecVideoAttr.s32SupportBFrame, 0);
    // Stream mode is asked for but frame mode is stored: for motion JPEG the caller's mode is
    // overridden.
    HI35xx_COMM_VDEC_ChnAttr(&a, PT_MJPEG, &size, VIDEO_MODE_STREAM);
    EXPECT_EQ(a.stVdecJpegAttr.enMode, VIDEO_MODE_FRAME);
    EXPECT_EQ(a.stVdecJpegAttr.enJpegFormat, JPG_COLOR_FMT_YCBCR420);

    BringUp();
    HI35xx_COMM_VDEC_ChnAttr(&a, PT_H264, &size, VIDEO_MODE_FRAME);
    ASSERT_EQ(HI35xx_COMM_VDEC_Start(0, &a, ROTATE_NONE), HI_SUCCESS);
    // No rotation call is made for ROTATE_NONE. Channel 1 below asks for 90 degrees and is the
    // only one in the record of rotation calls.
    EXPECT_EQ(mpp::sim::CallNames("HI_MPI_VDEC_"),
              (std::vector<std::string>{"HI_MPI_VDEC_CreateChn", "HI_MPI_VDEC_StartRecvStream"}));
    ASSERT_EQ(HI35xx_COMM_VDEC_Start(1, &a, ROTATE_90), HI_SUCCESS);
    EXPECT_EQ(Args("HI_MPI_VDEC_SetRotate"), (std::vector<std::vector<int64_t>>{{1, ROTATE_90}}));
    // A resize must keep the rotation set at the start and enlarge the stream buffer with the
    // picture, from 2764800 to 1920 * 1080 * 3 = 6220800 bytes. The width stays 1920 although the
    // channel is rotated by 90 degrees.
    ASSERT_EQ(HI35xx_COMM_VDEC_Resize(1, 1920, 1080), HI_SUCCESS);
    ROTATE_E rot;
    ASSERT_EQ(HI_MPI_VDEC_GetRotate(1, &rot), HI_SUCCESS);
    EXPECT_EQ(rot, ROTATE_90);
    VDEC_CHN_ATTR_S now;
    ASSERT_EQ(HI_MPI_VDEC_GetChnAttr(1, &now), HI_SUCCESS);
    EXPECT_EQ(now.u32PicWidth, 1920u);
    EXPECT_EQ(now.u32BufSize, 1920u * 1080 * 3);

    // Failures: the platform's code with one red line; a failed rotation is -1.
    CaptureStdout();
    EXPECT_EQ(HI35xx_COMM_VDEC_Start(0, &a, ROTATE_NONE), E(HI_ID_VDEC, MPP_ERR_EXIST));
    const std::string red = GetCapturedStdout();
    EXPECT_TRUE(Contains(red, "\033[0;31mHI_MPI_VDEC_CreateChn chn 0 failed at HI35xx_COMM_VDEC_Start: LINE: "));
    EXPECT_TRUE(Contains(red, " with 0xa0058004!\033[0;39m\n"));
    mpp::sim::FailCall("HI_MPI_VDEC_SetRotate", E(HI_ID_VDEC, MPP_ERR_NOT_SUPPORT));
    EXPECT_EQ(HI35xx_COMM_VDEC_Start(2, &a, ROTATE_180), HI_FAILURE);
    // The failure applies to one call, so the first stop returns the busy code and a repeat
    // succeeds. Because the channel was not destroyed in between, the caller can simply try again.
    mpp::sim::FailCall("HI_MPI_VDEC_StopRecvStream", E(HI_ID_VDEC, MPP_ERR_BUSY));
    mpp::sim::ClearCalls();
    CaptureStdout();
    EXPECT_EQ(HI35xx_COMM_VDEC_Stop(0), E(HI_ID_VDEC, MPP_ERR_BUSY));
    GetCapturedStdout();
    EXPECT_TRUE(mpp::sim::CallNames("HI_MPI_VDEC_DestroyChn").empty());  // a failed stop skips the destroy
    EXPECT_EQ(HI35xx_COMM_VDEC_Stop(0), HI_SUCCESS);
}

TEST_F(PlatformTest, ScalerGroupsSetWindowModesOnlyOnGroups10To41) {
    BringUp();
    const SIZE_S max = {1920, 1080}, chn = {960, 540};
    ASSERT_EQ(HI35xx_COMM_VPSS_Start(42, &max, &chn, 1, nullptr), HI_SUCCESS);
    const auto modes = Args("HI_MPI_VPSS_SetChnMode");
    // Groups 10 to 41 are 32 groups, the only ones that get a user mode and a depth. All 42 still
    // have their channel enabled, as the enable count below shows.
    ASSERT_EQ(modes.size(), 32u);
    EXPECT_EQ(modes.front()[0], 10);
    EXPECT_EQ(modes.back()[0], 41);
    // The first two arguments are group and channel; what follows is the mode and the channel size
    // passed in, 960x540, not the group maximum.
    EXPECT_EQ((std::vector<int64_t>(modes.front().begin() + 2, modes.front().end())),
              (std::vector<int64_t>{VPSS_CHN_MODE_USER, 960, 540}));
    const auto depths = Args("HI_MPI_VPSS_SetDepth");
    ASSERT_EQ(depths.size(), 32u);
    EXPECT_EQ(depths.front()[2], 6);
    // The depth last used is also kept in the shared platform state, so it must change together
    // with the value sent to the groups.
    EXPECT_EQ(PlatformState().vpss_depth, 6);
    EXPECT_EQ(mpp::sim::CallNames("HI_MPI_VPSS_EnableChn").size(), 42u);
    VPSS_GRP_PARAM_S param;
    ASSERT_EQ(HI_MPI_VPSS_GetGrpParam(5, &param), HI_SUCCESS);
    EXPECT_EQ(param.s32IeStrength, 0);
    VPSS_CHN_ATTR_S attr;
    ASSERT_EQ(HI_MPI_VPSS_GetChnAttr(5, 0, &attr), HI_SUCCESS);
    // The border is switched off, yet its widths and colour are filled in, so enabling it later
    // would use these values.
    EXPECT_EQ(attr.bBorderEn, HI_FALSE);
    EXPECT_EQ(attr.stBorder.u32LeftWidth, 2u);
    EXPECT_EQ(attr.stBorder.u32Color, 0xFFFFFFu);

    // Console mode: depth 3. A failure stops at once and leaves the groups
    // made before it.
    ASSERT_EQ(SAMPLE_COMM_VPSS_Stop(42, 1), HI_SUCCESS);
    Settings().gbEnKvmMode = 1;
    mpp::sim::ClearCalls();
    // Twelve groups are needed here: only groups 10 and 11 reach the depth call, and with ten or
    // fewer front() would read an empty list.
    ASSERT_EQ(HI35xx_COMM_VPSS_Start(12, &max, &chn, 1, nullptr), HI_SUCCESS);
    EXPECT_EQ(Args("HI_MPI_VPSS_SetDepth").front()[2], 3);
    EXPECT_EQ(PlatformState().vpss_depth, 3);
    ASSERT_EQ(SAMPLE_COMM_VPSS_Stop(12, 1), HI_SUCCESS);
    // Two creations pass and the third fails. Groups 0 and 1 therefore exist afterwards and group
    // 2 does not, and cleaning up after a failed start is left to the caller.
    mpp::sim::FailCall("HI_MPI_VPSS_CreateGrp", E(HI_ID_VPSS, MPP_ERR_NOMEM), 1, 2);
    CaptureStdout();
    EXPECT_EQ(HI35xx_COMM_VPSS_Start(4, &max, &chn, 1, nullptr), HI_FAILURE);
    EXPECT_TRUE(Contains(GetCapturedStdout(), "HI_MPI_VPSS_CreateGrp failed with 0xa007800c!"));
    EXPECT_EQ(HI_MPI_VPSS_GetGrpParam(1, &param), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VPSS_GetGrpParam(2, &param), E(HI_ID_VPSS, MPP_ERR_UNEXIST));
}

// Device attributes that the simulator accepts, shared by the mask and start checks. Fields not
// set here are zero, except the channel ids, which are -1 in every entry. Callers get their own
// copy and may change it freely.
VI_DEV_ATTR_S CaptureTemplate() {
    VI_DEV_ATTR_S a;
    memset(&a, 0, sizeof a);
    a.enIntfMode = VI_MODE_BT1120_STANDARD;
    a.enClkEdge = VI_CLK_EDGE_DOUBLE;
    for (HI_S32& c : a.s32AdChnId)
        c = -1;
    a.enDataSeq = 1;
    a.stSynCfg.enVsync = 1;
    a.stSynCfg.stTimingBlank.u32HsyncAct = 1920;
    a.stSynCfg.stTimingBlank.u32VsyncVact = 1080;
    return a;
}

TEST_F(PlatformTest, CaptureStartsDeviceThenChannel) {
    VI_DEV_ATTR_S a = CaptureTemplate();
    HI35xx_COMM_VI_SetMask(4, &a);
    EXPECT_EQ((std::vector<HI_U32>{a.au32CompMask[0], a.au32CompMask[1]}),
              (std::vector<HI_U32>{0xFF000000, 0x00FF0000}));
    a.enIntfMode = VI_MODE_BT656;
    HI35xx_COMM_VI_SetMask(0, &a);
    // The second mask word still held 0x00FF0000 from the call before, so zero shows that the
    // function overwrites both words and does not just set the one it needs.
    EXPECT_EQ(a.au32CompMask[1], 0u);
    HI35xx_COMM_VI_SetMask(1, &a);
    EXPECT_EQ((std::vector<HI_U32>{a.au32CompMask[0], a.au32CompMask[1]}), (std::vector<HI_U32>{0x00FF0000, 0}));

    BringUp();
    a = CaptureTemplate();
    const RECT_S rect = {8, 0, 1928, 1080};
    ASSERT_EQ(HI35xx_COMM_VI_Start(4, 16, &rect, &a, VI_SCAN_PROGRESSIVE), HI_SUCCESS);
    // The device is configured and enabled before its channel, and the stop further down undoes
    // this in reverse, channel first.
    EXPECT_EQ(mpp::sim::CallNames("HI_MPI_VI_"),
              (std::vector<std::string>{"HI_MPI_VI_SetDevAttr", "HI_MPI_VI_EnableDev", "HI_MPI_VI_SetChnAttr",
                                        "HI_MPI_VI_EnableChn"}));
    VI_CHN_ATTR_S c;
    ASSERT_EQ(HI_MPI_VI_GetChnAttr(16, &c), HI_SUCCESS);
    // The rectangle starts at 8 and is 1928 wide, while the channel's target width is 1920. The
    // target size is thus not a plain copy of the rectangle's width.
    EXPECT_EQ(c.stDestSize.u32Width, 1920u);
    EXPECT_EQ(c.stDestSize.u32Height, 1080u);
    EXPECT_EQ(c.enCapSel, VI_CAPSEL_BOTH);
    EXPECT_EQ(c.s32SrcFrameRate, -1);
    ASSERT_EQ(HI35xx_COMM_VI_BindVpss(4, 16, 0, 0), HI_SUCCESS);
    CaptureStdout();
    // Binding the same pair twice is refused by the platform. The wrapper prints the platform's
    // code but returns HI_FAILURE, and the first bind stays in force, so the unbind after it
    // succeeds.
    EXPECT_EQ(HI35xx_COMM_VI_BindVpss(4, 16, 0, 0), HI_FAILURE);
    EXPECT_TRUE(Contains(GetCapturedStdout(), "HI_MPI_SYS_Bind failed with 0xa0028004!"));
    EXPECT_EQ(HI35xx_COMM_VI_UnBindVpss(4, 16, 0, 0), HI_SUCCESS);
    mpp::sim::ClearCalls();
    EXPECT_EQ(HI35xx_COMM_VI_Stop(4, 16), HI_SUCCESS);
    EXPECT_EQ(mpp::sim::CallNames(), (std::vector<std::string>{"HI_MPI_VI_DisableChn", "HI_MPI_VI_DisableDev"}));
    // Device attributes refused: the channel is never tried.
    a.enIntfMode = static_cast<VI_INTF_MODE_E>(7);
    mpp::sim::ClearCalls();
    CaptureStdout();
    EXPECT_EQ(HI35xx_COMM_VI_Start(0, 0, &rect, &a, VI_SCAN_PROGRESSIVE), HI_FAILURE);
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(Contains(out, "HI_MPI_VI_SetDevAttr failed with 0xa0108003!"));
    EXPECT_TRUE(Contains(out, "HI35xx_COMM_VI_StartDev failed"));
    EXPECT_TRUE(mpp::sim::CallNames("HI_MPI_VI_SetChnAttr").empty());
}

// Pictures go to the decoder channel numbered gVdecChnMax, one past the ordinary channels if these
// count from 0. It must be created and receiving before a file is read, so the setup starts it as
// a JPEG channel on a running system.
class JpegTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        BringUp();
        VDEC_CHN_ATTR_S a;
        const SIZE_S size = {1920, 1080};
        HI35xx_COMM_VDEC_ChnAttr(&a, PT_JPEG, &size, VIDEO_MODE_FRAME);
        ASSERT_EQ(HI35xx_COMM_VDEC_Start(Settings().gVdecChnMax, &a, ROTATE_NONE), HI_SUCCESS);
    }

    static std::string Write(const std::vector<uint8_t>& bytes) {
        const std::string path = "/tmp/picture.jpg";
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before the path is returned. Each call replaces the same file, so a test can use only
        // one picture at a time.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }
};

TEST_F(JpegTest, SendsFromTheStartMarkerToTheEndMarker) {
    // Junk, start of image, an APP0 segment that holds FF D9, data, the end
    // of image, trailing junk.
    std::vector<uint8_t> f = {1, 2, 3, 0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x06, 0xFF, 0xD9, 9, 9, 0xFF, 0xDB,
                              7,  7, 7, 0xFF, 0xD9, 5,    5};
    CaptureStdout();
    ASSERT_EQ(HI35xx_READ_JPEG(Write(f).c_str(), nullptr, 1920, 1080), HI_SUCCESS);
    EXPECT_TRUE(Contains(GetCapturedStdout(), "Show /tmp/picture.jpg ok!\n"));
    const auto units = mpp::sim::VdecStreams(Settings().gVdecChnMax);
    ASSERT_EQ(units.size(), 2u);
    // The start marker is at index 3 and the real end marker at 18 and 19, which gives 17 bytes.
    // The APP0 length of 6 covers indices 7 to 12, so the FF D9 at 9 and 10 is skipped as segment
    // data; a plain search would have stopped there after 8 bytes.
    EXPECT_EQ(units[0].data, std::vector<uint8_t>(f.begin() + 3, f.begin() + 20));
    EXPECT_TRUE(units[0].end_of_frame);
    EXPECT_FALSE(units[0].end_of_stream);
    EXPECT_EQ(units[0].pts, 0u);
    // An empty unit marked as end of stream follows the picture, so each file shown produces two
    // sends.
    EXPECT_TRUE(units[1].data.empty());
    EXPECT_TRUE(units[1].end_of_stream);
    const auto sends = Args("HI_MPI_VDEC_SendStream");
    EXPECT_EQ(sends[0], (std::vector<int64_t>{8, 17, 4}));
    EXPECT_EQ(sends[1], (std::vector<int64_t>{8, 0, 0}));
}

TEST_F(JpegTest, CutsAFileLargerThanThePictureBuffer) {
    std::vector<uint8_t> f(5000, 0x11);
    f[10] = 0xFF;
    f[11] = 0xD8;
    f[4000] = 0xFF;  // an end marker beyond what is read
    f[4001] = 0xD9;
    CaptureStdout();
    // 64 * 16 * 3 / 2 = 1536 bytes are read, so the end marker at 4000 is never seen. The start
    // marker at 10 is, and without an end marker everything from there to the end of the buffer is
    // sent.
    ASSERT_EQ(HI35xx_READ_JPEG(Write(f).c_str(), nullptr, 64, 16), HI_SUCCESS);  // reads 1536 bytes
    GetCapturedStdout();
    const auto units = mpp::sim::VdecStreams(Settings().gVdecChnMax);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].data.size(), 1536u - 10);
}

TEST_F(JpegTest, RefusesWhatItCannotShow) {
    CaptureStdout();
    EXPECT_EQ(HI35xx_READ_JPEG(nullptr, nullptr, 1920, 1080), HI_FAILURE);
    EXPECT_EQ(HI35xx_READ_JPEG("/tmp/none.jpg", nullptr, 1920, 1080), HI_FAILURE);
    EXPECT_EQ(HI35xx_READ_JPEG(Write({}).c_str(), nullptr, 1920, 1080), HI_FAILURE);
    // Five bytes without a start marker: the file opens and reads well, but nothing is sent to the
    // decoder.
    EXPECT_EQ(HI35xx_READ_JPEG(Write({1, 2, 3, 4, 0xFF}).c_str(), nullptr, 1920, 1080), HI_FAILURE);
    ASSERT_EQ(HI_MPI_VDEC_StopRecvStream(Settings().gVdecChnMax), HI_SUCCESS);
    // This picture has both markers, so only the stopped channel can make it fail. It shows that a
    // refused send is reported to the caller.
    EXPECT_EQ(HI35xx_READ_JPEG(Write({0xFF, 0xD8, 1, 2, 0xFF, 0xD9}).c_str(), nullptr, 1920, 1080), HI_FAILURE);
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(Contains(out, "ERR: Can't open file /tmp/none.jpg\n"));
    EXPECT_TRUE(Contains(out, "Error: Can't read file /tmp/picture.jpg!s32ReadLen: 0\n"));
    EXPECT_TRUE(Contains(out, "ERR: vdchn[JPEG] can not find start code! s32ReadLen 5, s32UsedBytes 3.\n"));
    EXPECT_TRUE(Contains(out, "ERR: vdchn[JPEG] can not decode the /tmp/picture.jpg!\n"));
    // None of the refused inputs, including the last one, left a unit on the channel.
    EXPECT_TRUE(mpp::sim::VdecStreams(Settings().gVdecChnMax).empty());
}

TEST_F(PlatformTest, EncoderRecordAndRateControl) {
    VENC_INFO_S info;
    // The fill makes untouched fields visible: whatever the function does not set still reads
    // 0xEEEEEEEE.
    memset(&info, 0xEE, sizeof info);
    HI35xx_COMM_VENC_Attr(&info, PT_H265, 1920, 1080, 1280, 720, 60, 30, 10, 2, 1, 8000, 1);
    EXPECT_EQ((std::vector<HI_U32>{info.u32Payload, info.u32RcMode, info.u32MaxWidth, info.u32MaxHeight,
                                   info.u32Width, info.u32Height, info.u32Profile, info.u32Gop, info.u32BitRate,
                                   info.u32SrcFrmRate, info.u32DstFrmRate, info.u32SameInput}),
              (std::vector<HI_U32>{265, 1, 1920, 1080, 1280, 720, 2, 10, 8000, 60, 30, 1}));
    EXPECT_EQ(info.u32Quality, 0xEEEEEEEEu);  // the caller's word stays

    BringUp();
    struct Case {
        PAYLOAD_TYPE_E type;
        HI_U32 selector;
        int mode;
    };
    // The selector picks the rate control and the payload picks the family. The H.265 modes are
    // the H.264 ones plus 9 (1 to 10, 2 to 11, 3 to 12, 5 to 14), and selector 3 skips one number
    // in both.
    const Case cases[] = {{PT_H264, 0, 1}, {PT_H264, 1, 2}, {PT_H264, 2, 3},  {PT_H264, 3, 5},
                          {PT_H265, 0, 10}, {PT_H265, 1, 11}, {PT_H265, 2, 12}, {PT_H265, 3, 14}};
    VENC_CHN chn = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(HI35xx_COMM_VENC_Start(chn, c.type, 1920, 1080, 1920, 1080, c.selector, 2, 30, 8000, 60, 30, 10,
                                         51, 10, 20, 23, 23),
                  HI_SUCCESS)
            << chn;
        VENC_CHN_ATTR_S a;
        ASSERT_EQ(HI_MPI_VENC_GetChnAttr(chn, &a), HI_SUCCESS);
        EXPECT_EQ(a.stRcAttr.enRcMode, c.mode) << chn;
        EXPECT_EQ(a.stVeAttr.stAttrH264e.u32BufSize, 1920u * 1080 * 2);
        // The profile argument 2 reaches the channel for H.264 only; H.265 gets 0. Both are read
        // through the H.264 attributes, so this relies on the two layouts agreeing in these
        // fields.
        EXPECT_EQ(a.stVeAttr.stAttrH264e.u32Profile, c.type == PT_H264 ? 2u : 0u);
        const VENC_RC_ATTR_S& rc = a.stRcAttr;
        // Only the member that belongs to the selector is read, as the others would not hold
        // meaningful values for this mode.
        const std::vector<HI_U32> words =
            c.selector == 0   ? std::vector<HI_U32>{rc.stAttrCbr.u32BitRate, rc.stAttrCbr.u32FluctuateLevel}
            : c.selector == 1 ? std::vector<HI_U32>{rc.stAttrVbr.u32MaxBitRate, rc.stAttrVbr.u32MaxQp,
                                                    rc.stAttrVbr.u32MinQp, rc.stAttrVbr.u32MinIQp}
            : c.selector == 2 ? std::vector<HI_U32>{rc.stAttrAvbr.u32MaxBitRate}
                              : std::vector<HI_U32>{rc.stAttrFixQp.u32SrcFrmRate, rc.stAttrFixQp.u32IQp,
                                                    rc.stAttrFixQp.u32PQp, rc.stAttrFixQp.u32BQp};
        const std::vector<HI_U32> want[] = {{8000, 1}, {8000, 51, 10, 10}, {8000}, {60, 20, 23, 23}};
        EXPECT_EQ(words, want[c.selector]) << chn;
        ++chn;
    }
    // The loop has used channels 0 to 7, so this is channel 8. Motion JPEG is created as plain
    // JPEG without rate control, and its buffer comes from the maximum size (1920 * 1080 * 3), not
    // from the 640x360 picture.
    ASSERT_EQ(HI35xx_COMM_VENC_Start(chn, PT_MJPEG, 1920, 1080, 640, 360, 0, 2, 30, 8000, 60, 30, 10, 51, 10, 20,
                                     23, 23),
              HI_SUCCESS);
    VENC_CHN_ATTR_S a;
    ASSERT_EQ(HI_MPI_VENC_GetChnAttr(chn, &a), HI_SUCCESS);
    EXPECT_EQ(a.stVeAttr.enType, PT_JPEG);
    EXPECT_EQ(a.stVeAttr.stAttrJpeg.u32BufSize, 1920u * 1080 * 3);
    EXPECT_EQ(a.stRcAttr.enRcMode, 0);
    mpp::sim::ClearCalls();
    // An unsupported payload and a selector above 3 are both turned down before any platform call.
    // They return different values: a fixed encoder code for the payload, HI_FAILURE for the
    // selector.
    EXPECT_EQ(HI35xx_COMM_VENC_Start(12, static_cast<PAYLOAD_TYPE_E>(8), 1920, 1080, 1920, 1080, 0, 2, 30, 8000, 60,
                                     30, 10, 51, 10, 20, 23, 23),
              static_cast<HI_S32>(0xA0088008));
    EXPECT_EQ(HI35xx_COMM_VENC_Start(12, PT_H264, 1920, 1080, 1920, 1080, 4, 2, 30, 8000, 60, 30, 10, 51, 10, 20, 23,
                                     23),
              HI_FAILURE);
    EXPECT_TRUE(mpp::sim::Calls().empty());
    CaptureStdout();
    // Channel 0 still exists from the loop above, so creation is refused and the platform's own
    // code is returned.
    EXPECT_EQ(HI35xx_COMM_VENC_Start(0, PT_H264, 1920, 1080, 1920, 1080, 0, 2, 30, 8000, 60, 30, 10, 51, 10, 20, 23,
                                     23),
              E(HI_ID_VENC, MPP_ERR_EXIST));
    EXPECT_TRUE(Contains(GetCapturedStdout(), "HI_MPI_VENC_CreateChn [0] faild with 0xa0088004! ===\n"));
}

TEST_F(PlatformTest, JpegQualityAndSize) {
    BringUp();
    ASSERT_EQ(HI35xx_COMM_VENC_Start(3, PT_JPEG, 1920, 1080, 640, 360, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
              HI_SUCCESS);
    VENC_PARAM_JPEG_S p;
    ASSERT_EQ(HI_MPI_VENC_GetJpegParam(3, &p), HI_SUCCESS);
    const HI_U32 initial = p.u32Qfactor;
    // 100 and 0 are not taken as qualities, but they are no error either: the current value is
    // read and written back unchanged. Only a value such as 55 below changes it.
    for (HI_U32 q : {100u, 0u}) {
        mpp::sim::ClearCalls();
        EXPECT_EQ(HI35xx_COMM_VENC_SetJpegQuality(3, q), HI_SUCCESS);
        EXPECT_EQ(Args("HI_MPI_VENC_SetJpegParam"), (std::vector<std::vector<int64_t>>{{3, initial}}));
    }
    EXPECT_EQ(HI35xx_COMM_VENC_SetJpegQuality(3, 55), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VENC_GetJpegParam(3, &p), HI_SUCCESS);
    EXPECT_EQ(p.u32Qfactor, 55u);
    CaptureStdout();
    // Channel 9 was never created, so the read before the write fails and no quality is written.
    EXPECT_EQ(HI35xx_COMM_VENC_SetJpegQuality(9, 55), HI_FAILURE);
    EXPECT_TRUE(Contains(GetCapturedStdout(), "HI_MPI_VENC_GetJpegParam err 0xa0088005\n"));

    mpp::sim::ClearCalls();
    EXPECT_EQ(HI35xx_COMM_VENC_SetJpegSize(3, 1280, 720), HI_SUCCESS);
    // The channel is stopped while its attributes change and is started again afterwards. The read
    // in between keeps all settings other than the size.
    EXPECT_EQ(mpp::sim::CallNames(),
              (std::vector<std::string>{"HI_MPI_VENC_StopRecvPic", "HI_MPI_VENC_GetChnAttr", "HI_MPI_VENC_SetChnAttr",
                                        "HI_MPI_VENC_StartRecvPic"}));
    // Larger than the channel's maximum: refused at the write, the channel
    // stays stopped.
    mpp::sim::ClearCalls();
    CaptureStdout();
    // The limit is the 1920x1080 maximum given at the start, which is why 1280x720 was accepted
    // although it exceeds the initial 640x360. This wrapper returns the platform's code, unlike
    // the quality setter.
    EXPECT_EQ(HI35xx_COMM_VENC_SetJpegSize(3, 3840, 2160), E(HI_ID_VENC, MPP_ERR_ILLEGAL_PARAM));
    EXPECT_TRUE(Contains(GetCapturedStdout(), "HI_MPI_VENC_SetChnAttr vechn[3] failed with 0xa0088003!\n"));
    EXPECT_TRUE(mpp::sim::CallNames("HI_MPI_VENC_StartRecvPic").empty());
    const auto f = Frame(640, 360);
    // A frame is refused with not-permitted and not with unexist: the channel is still there but
    // no longer receives, so a caller must restart it after a failed resize.
    EXPECT_EQ(HI_MPI_VENC_SendFrame(3, &f, 0), E(HI_ID_VENC, MPP_ERR_NOT_PERM));
    mpp::sim::ClearCalls();
    EXPECT_EQ(SAMPLE_COMM_VENC_Stop(3), HI_SUCCESS);
    EXPECT_EQ(mpp::sim::CallNames(), (std::vector<std::string>{"HI_MPI_VENC_StopRecvPic", "HI_MPI_VENC_DestroyChn"}));
}

TEST_F(PlatformTest, SampleBindsUseTheirEndpoints) {
    BringUp();
    ASSERT_EQ(SAMPLE_COMM_VDEC_BindVpss(3, 12), HI_SUCCESS);
    ASSERT_EQ(SAMPLE_COMM_VENC_BindVpss(1, 1, 0), HI_SUCCESS);
    ASSERT_EQ(SAMPLE_COMM_VO_BindVpss(2, 1, 4, 0), HI_SUCCESS);
    ASSERT_EQ(SAMPLE_COMM_AUDIO_AoBindAi(0, 1, 2, 3), HI_SUCCESS);
    // Each row is source module, device, channel and then the same for the destination. The output
    // wrapper takes its destination first (device 2, channel 1) and the scaler source after it,
    // and the encoder wrapper does the same with its channel. The audio wrapper takes the input
    // first.
    EXPECT_EQ(Args("HI_MPI_SYS_Bind"), (std::vector<std::vector<int64_t>>{{HI_ID_VDEC, 0, 3, HI_ID_VPSS, 12, 0},
                                                                           {HI_ID_VPSS, 1, 0, HI_ID_VENC, 0, 1},
                                                                           {HI_ID_VPSS, 4, 0, HI_ID_VO, 2, 1},
                                                                           {HI_ID_AI, 0, 1, HI_ID_AO, 2, 3}}));
    CaptureStdout();
    // Both calls name a new source for a destination that already has one, which the platform
    // refuses. The decoder wrapper passes the platform's code on, while the encoder wrapper
    // returns HI_FAILURE.
    EXPECT_EQ(SAMPLE_COMM_VDEC_BindVpss(4, 12), E(HI_ID_SYS, MPP_ERR_EXIST));
    EXPECT_EQ(SAMPLE_COMM_VENC_BindVpss(1, 2, 0), HI_FAILURE);
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(Contains(out, "\033[0;31mHI_MPI_SYS_Bind failed at SAMPLE_COMM_VDEC_BindVpss: LINE: "));
    EXPECT_TRUE(Contains(out, "[SAMPLE_COMM_VENC_BindVpss]-"));
    EXPECT_EQ(SAMPLE_COMM_VDEC_UnBindVpss(3, 12), HI_SUCCESS);
    EXPECT_EQ(SAMPLE_COMM_VENC_UnBindVpss(1, 1, 0), HI_SUCCESS);
    EXPECT_EQ(SAMPLE_COMM_VO_UnBindVpss(2, 1, 4, 0), HI_SUCCESS);
    EXPECT_EQ(SAMPLE_COMM_AUDIO_AoUnbindAi(0, 1, 2, 3), HI_SUCCESS);
    // Four binds were made and four removed, so the refused attempts added nothing.
    EXPECT_TRUE(mpp::sim::Binds().empty());
}

// Attributes for 48 kHz stereo in 16 bits. The clock channel count stays 0 from the memset, which
// the input test relies on to see it filled in.
AIO_ATTR_S Audio() {
    AIO_ATTR_S a;
    memset(&a, 0, sizeof a);
    a.enSamplerate = AUDIO_SAMPLE_RATE_48000;
    a.enBitwidth = AUDIO_BIT_WIDTH_16;
    a.enWorkmode = AIO_MODE_I2S_MASTER;
    a.enSoundmode = AUDIO_SOUND_MODE_STEREO;
    a.u32FrmNum = 30;
    a.u32PtNumPerFrm = 1024;
    a.u32ChnCnt = 2;
    return a;
}

TEST_F(PlatformTest, AudioInputStartAndStop) {
    BringUp();
    AIO_ATTR_S a = Audio();
    AI_VQE_CONFIG_S vqe{};
    CaptureStdout();
    // Voice processing kind 2 is not served, so the start fails at channel 0 after the device, the
    // channel and its resampler are on. Nothing is undone and channel 1 is never reached; the
    // caller has to stop the device, as the next stop does.
    EXPECT_EQ(SAMPLE_COMM_AUDIO_StartAi(0, 2, &a, AUDIO_SAMPLE_RATE_16000, HI_TRUE, &vqe, 2), HI_FAILURE);
    EXPECT_TRUE(Contains(GetCapturedStdout(), "SAMPLE_COMM_AUDIO_StartAi: HI_MPI_AI_SetVqeAttr(0,0) failed with 0xffffffff\n"));
    EXPECT_EQ(a.u32ClkChnCnt, 16u);  // filled in when left 0
    EXPECT_EQ(mpp::sim::CallNames("HI_MPI_AI_"),
              (std::vector<std::string>{"HI_MPI_AI_SetPubAttr", "HI_MPI_AI_Enable", "HI_MPI_AI_EnableChn",
                                        "HI_MPI_AI_EnableReSmp"}));
    EXPECT_EQ(SAMPLE_COMM_AUDIO_StopAi(0, 2, HI_TRUE, HI_FALSE), HI_SUCCESS);
    mpp::sim::ClearCalls();
    ASSERT_EQ(SAMPLE_COMM_AUDIO_StartAi(0, 2, &a, AUDIO_SAMPLE_RATE_16000, HI_FALSE, &vqe, 1), HI_SUCCESS);
    // The four numbers are input device, input channel, output device and output channel. Each
    // input channel is paired with the output channel of the same number on output device 0.
    EXPECT_EQ(Args("HI_MPI_AI_SetVqeAttr"), (std::vector<std::vector<int64_t>>{{0, 0, 0, 0}, {0, 1, 0, 1}}));
    mpp::sim::ClearCalls();
    ASSERT_EQ(SAMPLE_COMM_AUDIO_StopAi(0, 2, HI_FALSE, HI_TRUE), HI_SUCCESS);
    // For each channel the voice processing is switched off before the channel itself, and the
    // device goes last, once none of its channels is in use.
    EXPECT_EQ(mpp::sim::CallNames(),
              (std::vector<std::string>{"HI_MPI_AI_DisableVqe", "HI_MPI_AI_DisableChn", "HI_MPI_AI_DisableVqe",
                                        "HI_MPI_AI_DisableChn", "HI_MPI_AI_Disable"}));
    CaptureStdout();
    // The device was disabled by the stop before, so a second stop is an error and returns the
    // platform's not-enabled code.
    EXPECT_EQ(SAMPLE_COMM_AUDIO_StopAi(0, 1, HI_FALSE, HI_FALSE), E(HI_ID_AI, MPP_ERR_NOT_ENABLE));
    EXPECT_TRUE(Contains(GetCapturedStdout(), "[Func]:SAMPLE_COMM_AUDIO_StopAi [Line]:"));
}

TEST_F(PlatformTest, AudioOutputStartAndStop) {
    BringUp();
    AIO_ATTR_S a = Audio();
    ASSERT_EQ(SAMPLE_COMM_AUDIO_StartAo(1, 2, &a, AUDIO_SAMPLE_RATE_8000, HI_TRUE, nullptr, 0), HI_SUCCESS);
    // On each channel the resampler is disabled before it is enabled, so a setting left from an
    // earlier run cannot stand in the way. Both channels go through the same three steps.
    EXPECT_EQ(mpp::sim::CallNames("HI_MPI_AO_"),
              (std::vector<std::string>{"HI_MPI_AO_SetPubAttr", "HI_MPI_AO_Enable", "HI_MPI_AO_EnableChn",
                                        "HI_MPI_AO_DisableReSmp", "HI_MPI_AO_EnableReSmp", "HI_MPI_AO_EnableChn",
                                        "HI_MPI_AO_DisableReSmp", "HI_MPI_AO_EnableReSmp"}));
    EXPECT_EQ(SAMPLE_COMM_AUDIO_StopAo(1, 2, HI_TRUE, HI_FALSE), HI_SUCCESS);
    AO_VQE_CONFIG_S vqe{};
    CaptureStdout();
    EXPECT_EQ(SAMPLE_COMM_AUDIO_StartAo(1, 1, &a, AUDIO_SAMPLE_RATE_8000, HI_FALSE, &vqe, 3), HI_FAILURE);
    EXPECT_TRUE(Contains(GetCapturedStdout(), "SAMPLE_COMM_AUDIO_StartAo: SetAoVqe3(1,0) failed with 0xffffffff\n"));
    a.u32ChnCnt = 0;  // refused attributes give -1
    CaptureStdout();
    // The log carries the platform's code 0xa0168003, but the caller sees only HI_FAILURE. Device
    // 2 is used because the failed start above left device 1 without a stop.
    EXPECT_EQ(SAMPLE_COMM_AUDIO_StartAo(2, 1, &a, AUDIO_SAMPLE_RATE_8000, HI_FALSE, nullptr, 0), HI_FAILURE);
    EXPECT_TRUE(Contains(GetCapturedStdout(), "SAMPLE_COMM_AUDIO_StartAo: HI_MPI_AO_SetPubAttr(2) failed with 0xa0168003!\n"));
}

TEST_F(PlatformTest, RegisterAccess) {
    mpp::sim::ClearCalls();
    // The null pointer is caught before the register is mapped, so the call record stays empty and
    // there is no mapping to release.
    EXPECT_EQ(SAMPLE_SYS_GetReg(0x12040010, nullptr), static_cast<HI_S32>(0xA0028006));
    EXPECT_TRUE(mpp::sim::Calls().empty());
    HI_U32 v = 0;
    ASSERT_EQ(SAMPLE_SYS_GetReg(0x12040010, &v), HI_SUCCESS);
    EXPECT_EQ(v, 0x23200000u);
    ASSERT_EQ(SAMPLE_SYS_SetReg(0x1302C01C, 0x10438), HI_SUCCESS);
    EXPECT_EQ(board::ReadRegister(0x1302C01C), 0x10438u);  // the board's register file
    // The prefix matches both map and unmap. Each access maps its register and releases it again,
    // so repeated reads and writes do not pile up mappings.
    EXPECT_EQ(mpp::sim::CallNames("HI_MPI_SYS_M"),
              (std::vector<std::string>{"HI_MPI_SYS_Mmap", "HI_MPI_SYS_Munmap", "HI_MPI_SYS_Mmap",
                                        "HI_MPI_SYS_Munmap"}));
    EXPECT_EQ(SAMPLE_SYS_SetReg(0x08000000, 1), HI_FAILURE);  // nothing there to map
    EXPECT_EQ(SAMPLE_SYS_GetReg(0x08000000, &v), HI_FAILURE);
}

}  // namespace
