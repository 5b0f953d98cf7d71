// Output device with custom timing and PLL, layers, graphics layer, display
// frame pools and write-back.
#include "platform_fixture.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Each row pairs a pixel clock in Hz with the sync code expected for it. The lookup picks the
// first row that is not below the requested clock, so 148500000 gives 12 and 148500001 already
// gives 25, the code of 154128000.
TEST_F(PlatformTest, CeilingTimingOfAPixelClock) {
    const std::pair<HI_U32, int> rows[] = {
        {25200000, 15},  {27000000, 13},  {27027000, 14},  {39790080, 16},  {64995840, 17},
        {74250000, 6},   {83764800, 21},  {85800960, 19},  {106700160, 20}, {107964480, 18},
        {120849600, 26}, {146361600, 22}, {147840000, 23}, {148500000, 12}, {154128000, 25},
        {162000000, 24}, {241699200, 27}, {268627200, 28}, {297000000, 30}, {594000000, 32}};
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(HI35xx_Get_CeilingIntfSync(rows[i].first), rows[i].second) << rows[i].first;
        // Above the last row the lookup falls back to 12, the code of 148500000, and not to the
        // code of the highest clock.
        const int next = i + 1 < std::size(rows) ? rows[i + 1].second : 12;
        EXPECT_EQ(HI35xx_Get_CeilingIntfSync(rows[i].first + 1), next) << rows[i].first + 1;
    }
    EXPECT_EQ(HI35xx_Get_CeilingIntfSync(0), 15);
    EXPECT_EQ(HI35xx_Get_CeilingIntfSync(0xFFFFFFFF), 12);
}

// Fixture for device 0 driven by the user timing in Settings().gstUserRes. The base SetUp has to
// run first, since it resets the platform and the globals and would wipe the timing set here.
class CustomTimingTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        BringUp();
        // The totals are 2200 by 1125 at 60 Hz, a pixel clock of 2200 x 1125 x 60 = 148500000,
        // which the ceiling lookup maps to code 12.
        Settings().gstUserRes = USER_RESOLUTION_S{1920, 148, 2200, 1080, 36, 1125, 60};
    }
    // Keeps the printed text in out_, replaced on each call, for the tests to search. Tests must
    // not hold a capture of their own around it, because gtest allows one stdout capture at a
    // time.
    static HI_S32 Start() {
        CaptureStdout();
        const HI_S32 r = HI35xx_COMM_VO_StartDevLayer(0, VO_OUTPUT_USER, 1920, 1080, 60, 0);
        out_ = GetCapturedStdout();
        return r;
    }
    // Reads back what the platform holds for device 0, so it belongs after a successful Start(),
    // and checks that the custom sync is the one in force.
    static VO_SYNC_INFO_S Sync() {
        VO_PUB_ATTR_S pub;
        EXPECT_EQ(HI_MPI_VO_GetPubAttr(0, &pub), HI_SUCCESS);
        EXPECT_EQ(pub.enIntfSync, VO_OUTPUT_USER);
        return pub.stSyncInfo;
    }
    static std::string out_;
};
std::string CustomTimingTest::out_;

TEST_F(CustomTimingTest, ProgramsThePllForThePixelClock) {
    // Registers as some other timing left them; bits outside the dividers
    // of the second word are kept.
    board::WriteRegister(0x12040010, 0x11000000);
    // The presets already equal the result for this clock, so other values are written first;
    // otherwise a register that was never programmed would pass. Here the low 12 bits must go from
    // 0x123 to 0x025 while 0x00A41 above them stays.
    board::WriteRegister(0x12040014, 0x00A41123);
    ASSERT_EQ(Start(), HI_SUCCESS);
    EXPECT_TRUE(Contains(out_, ">> Custom Resolution Ratio Base on 12\n"));
    EXPECT_TRUE(Contains(out_, ">> 0x12040010: 0x23200000 | 0x12040014: 0xa41025\n\n"));
    EXPECT_EQ(board::ReadRegister(0x12040010), 0x23200000u);
    EXPECT_EQ(board::ReadRegister(0x12040014), 0x00A41025u);
    // Start at the ceiling timing, stop, start with the custom sync.
    EXPECT_EQ(mpp::sim::CallNames("HI_MPI_VO_"),
              (std::vector<std::string>{"HI_MPI_VO_SetPubAttr", "HI_MPI_VO_Enable", "HI_MPI_VO_Disable",
                                        "HI_MPI_VO_SetPubAttr", "HI_MPI_VO_Enable", "HI_MPI_VO_SetVideoLayerAttr",
                                        "HI_MPI_VO_EnableVideoLayer"}));
    const auto pubs = Args("HI_MPI_VO_SetPubAttr");
    // The last argument is the sync code: first 12 from the ceiling lookup, then 33, which Sync()
    // reads back as VO_OUTPUT_USER.
    EXPECT_EQ(pubs[0], (std::vector<int64_t>{0, VO_INTF_HDMI, 12}));
    EXPECT_EQ(pubs[1], (std::vector<int64_t>{0, VO_INTF_HDMI, 33}));
    // The front porches are what the totals leave over: 2200 - 1920 - 148 = 132 pixels and 1125 -
    // 1080 - 36 = 9 lines.
    const VO_SYNC_INFO_S s = Sync();
    EXPECT_EQ((std::vector<int>{s.bSynm, s.bIop, s.u8Intfb, s.u16Vact, s.u16Vbb, s.u16Vfb, s.u16Hact, s.u16Hbb,
                                s.u16Hfb, s.u16Hmid, s.u16Bvact, s.u16Bvbb, s.u16Bvfb, s.u16Hpw, s.u16Vpw, s.bIdv,
                                s.bIhs, s.bIvs}),
              (std::vector<int>{0, 1, 0, 1080, 36, 9, 1920, 148, 132, 0, 0, 0, 0, 62, 6, 0, 1, 1}));
    EXPECT_NEAR(board::FrameRate(), 60.0, 1e-6);  // the board's frame interrupts follow the PLL
}

TEST_F(CustomTimingTest, BlankingLimitsAndDefaultRefresh) {
    // The vertical blanking is 1125 - 1080 = 45 lines, less than the back porch of 300, so the
    // front porch would be -255. The horizontal values stay as in the fixture, and the clock is
    // still 148500000 once the refresh is taken as 60.
    Settings().gstUserRes = USER_RESOLUTION_S{1920, 148, 2200, 1080, 300, 1125, 0};
    ASSERT_EQ(Start(), HI_SUCCESS);
    VO_SYNC_INFO_S s = Sync();
    EXPECT_EQ(s.u16Vbb, 256);  // 300 is sent as 256
    EXPECT_EQ(s.u16Vfb, 256);  // 1125 - 1080 - 300 wraps, sent as 256
    EXPECT_TRUE(Contains(out_, "Base on 12\n"));  // refresh 0 counts as 60
    ASSERT_EQ(HI35xx_COMM_VO_StopDevLayer(0), HI_SUCCESS);
}

TEST_F(CustomTimingTest, LeavesThePllAloneWhenItCannotBeProgrammed) {
    // A zero reference divider would divide by zero.
    board::WriteRegister(0x12040014, 0x00000025);
    ASSERT_EQ(Start(), HI_SUCCESS);
    EXPECT_EQ(board::ReadRegister(0x12040010), 0x23200000u);
    EXPECT_EQ(board::ReadRegister(0x12040014), 0x00000025u);
    EXPECT_TRUE(Contains(out_, "PLL left unchanged"));
    ASSERT_EQ(HI35xx_COMM_VO_StopDevLayer(0), HI_SUCCESS);

    // Multiplier 8 at 594 MHz: 8 x 594000000 does not fit 32 bits. Kept in
    // 64 bits, no post-divider pair fits the VCO range and the PLL stays.
    board::ResetRegisters();
    // The product is 4752000000, above the 32-bit limit of 4294967295. Cut to 32 bits it would
    // become 457032704, for which a divider pair might wrongly be found.
    board::WriteRegister(0x120400F4, 7);
    // 4400 x 2250 x 60 = 594000000, the last row of the ceiling table, hence "Base on 32" below.
    Settings().gstUserRes = USER_RESOLUTION_S{3840, 296, 4400, 2160, 72, 2250, 60};
    mpp::sim::ClearCalls();
    ASSERT_EQ(Start(), HI_SUCCESS);
    EXPECT_TRUE(Contains(out_, "Base on 32\n"));
    EXPECT_FALSE(Contains(out_, ">> 0x12040010"));
    EXPECT_EQ(board::ReadRegister(0x12040010), 0x23200000u);
    EXPECT_EQ(board::ReadRegister(0x12040014), 0x00001025u);
}

TEST_F(PlatformTest, DevicesLayersAndThePipLayer) {
    BringUp();
    ASSERT_EQ(HI35xx_COMM_VO_StartDevLayer(2, VO_OUTPUT_PAL, 720, 576, 25, 0), HI_SUCCESS);
    EXPECT_EQ(Args("HI_MPI_VO_SetPubAttr")[0], (std::vector<int64_t>{2, VO_INTF_CVBS, VO_OUTPUT_PAL}));
    // The first argument is the layer: device 2 shows on layer 3, so device and layer numbers must
    // not be mixed up.
    EXPECT_EQ(Args("HI_MPI_VO_SetVideoLayerAttr")[0], (std::vector<int64_t>{3, 720, 576, 25}));
    ASSERT_EQ(HI35xx_COMM_VO_StopDevLayer(2), HI_SUCCESS);

    mpp::sim::ClearCalls();
    ASSERT_EQ(HI35xx_COMM_VO_StartDevLayer(0, VO_OUTPUT_1080P60, 1920, 1080, 60, 0x000080), HI_SUCCESS);
    ASSERT_EQ(HI35xx_COMM_VO_PipStart(0, 1920, 1080, 60), HI_SUCCESS);
    VO_CHN_ATTR_S chn = {0, {0, 0, 1920, 1080}, HI_FALSE};
    ASSERT_EQ(HI_MPI_VO_SetChnAttr(0, 0, &chn), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VO_EnableChn(0, 0), HI_SUCCESS);
    // The device cannot stop while a channel shows.
    CaptureStdout();
    EXPECT_EQ(HI35xx_COMM_VO_StopDevLayer(0), HI_FAILURE);
    // The text is not needed, but the capture has to end before another one can begin.
    GetCapturedStdout();
    // Drops the calls of the refused stop, so that the list checked below holds the orderly
    // teardown alone.
    mpp::sim::ClearCalls();
    ASSERT_EQ(HI35xx_COMM_VO_PipStop(0), HI_SUCCESS);
    ASSERT_EQ(HI35xx_COMM_VO_StopChn(0, 0), HI_SUCCESS);
    ASSERT_EQ(HI35xx_COMM_VO_StopDevLayer(0), HI_SUCCESS);
    // Each of the three stops contributes two calls: the PIP layer is disabled and unbound, the
    // channel cleared and disabled, then the video layer goes down before its device.
    EXPECT_EQ(mpp::sim::CallNames(),
              (std::vector<std::string>{"HI_MPI_VO_DisableVideoLayer", "HI_MPI_VO_UnBindVideoLayer",
                                        "HI_MPI_VO_ClearChnBuffer", "HI_MPI_VO_DisableChn",
                                        "HI_MPI_VO_DisableVideoLayer", "HI_MPI_VO_Disable"}));
    EXPECT_EQ(Args("HI_MPI_VO_UnBindVideoLayer")[0], (std::vector<int64_t>{2, 0}));
    CaptureStdout();
    // The PIP layer is already unbound, so a repeated stop fails at that step. The platform's own
    // code is only printed; the caller gets HI_FAILURE.
    EXPECT_EQ(HI35xx_COMM_VO_PipStop(0), HI_FAILURE);
    EXPECT_TRUE(Contains(GetCapturedStdout(), "HI_MPI_VO_UnBindVideoLayer failed with 0xa00f8005!\n"));
    // A layer that cannot start is reported; the device start is only printed.
    CaptureStdout();
    EXPECT_NE(HI35xx_COMM_VO_StartDevLayer(0, static_cast<VO_INTF_SYNC_E>(3), 1920, 1080, 60, 0), HI_SUCCESS);
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(Contains(out, "SAMPLE_COMM_VO_StartDev fail for 0xffffffff!\n"));
    EXPECT_TRUE(Contains(out, "SAMPLE_COMM_VO_StartLayer fail for 0xffffffff!\n"));
}

TEST_F(PlatformTest, GraphicsLayerThroughTheFrameBuffer) {
    BringUp();
    HI_S32 fd = -1;
    // The arguments after the descriptor are the visible size, the virtual size and the offset.
    // The visible part fits: 960 + 1920 = 2880 of 3840 columns and 540 + 1080 = 1620 of 2160 rows.
    ASSERT_EQ(HI35xx_COMM_VO_StartGraphicLayer(&fd, 1920, 1080, 3840, 2160, 960, 540), HI_SUCCESS);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(mpp::sim::CallNames(),
              (std::vector<std::string>{"HI_MPI_VO_UnBindGraphicLayer", "HI_MPI_VO_BindGraphicLayer"}));
    const board::FbState s = board::Fb(0);
    EXPECT_EQ((std::vector<HI_U32>{s.var.xres, s.var.yres, s.var.xres_virtual, s.var.yres_virtual, s.var.xoffset,
                                   s.var.yoffset, s.var.bits_per_pixel}),
              (std::vector<HI_U32>{1920, 1080, 3840, 2160, 960, 540, 32}));
    // Alpha sits in the top byte, followed by red, green and blue, so 0xFF0000FF is opaque blue.
    EXPECT_EQ((std::vector<HI_U32>{s.var.transp.offset, s.var.red.offset, s.var.green.offset, s.var.blue.offset,
                                   s.var.red.length, s.var.red.msb_right}),
              (std::vector<HI_U32>{24, 16, 8, 0, 8, 0}));
    // The offset is used twice, as the panning position inside the virtual screen above and as the
    // layer's origin here.
    EXPECT_EQ(s.origin.s32XPos, 960);
    EXPECT_EQ(s.origin.s32YPos, 540);
    EXPECT_EQ(s.layer.BufMode, HIFB_LAYER_BUF_NONE);
    EXPECT_EQ(s.ddr_zone.u32StartSection, 0u);
    EXPECT_EQ(s.ddr_zone.u32ZoneNums, 15u);
    EXPECT_EQ(s.compression, 1);
    EXPECT_EQ(s.open_count, 1);
    // The caller owns the descriptor after a successful start, and this stop is what closes it, as
    // the open count shows.
    ASSERT_EQ(HI35xx_COMM_VO_StopGraphicLayer(fd), HI_SUCCESS);
    EXPECT_EQ(board::Fb(0).open_count, 0);

    // A screen larger than its virtual screen is refused: the descriptor is
    // closed and not handed out.
    CaptureStdout();
    EXPECT_EQ(HI35xx_COMM_VO_StartGraphicLayer(&fd, 1920, 1080, 1280, 720, 0, 0), -1);
    EXPECT_TRUE(Contains(GetCapturedStdout(), "FBIOPUT_VSCREENINFO failed!"));
    // The output must be overwritten with -1, whatever the earlier successful start left in fd, or
    // a caller could go on to use a closed descriptor.
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(board::Fb(0).open_count, 0);
}

TEST_F(PlatformTest, DisplayFramePools) {
    BringUp();
    ASSERT_EQ(HI35xx_VB_PoolInit(1984, 1144, 12), HI_SUCCESS);
    // Entries 0 to 5 hold 1984 x 1144 x 3 / 2 = 3404544 bytes, the size passed in. Entries 10 and
    // 11 have fixed sizes that match 1920 x 1080 and 720 x 576 at 3 / 2 bytes per pixel.
    const HI_U32 sizes[12] = {3404544, 3404544, 3404544, 3404544, 3404544, 3404544,
                              9000000, 9000000, 9000000, 9000000, 3110400, 622080};
    for (int i = 0; i < 12; ++i) {
        EXPECT_NE(PlatformState().l_stVbMem[i].hBlock, 0u) << i;
        EXPECT_EQ(PlatformState().l_stVbMem[i].u32BlkSize, sizes[i]) << i;
        EXPECT_EQ(mpp::sim::Pool(PlatformState().l_stVbMem[i].hPool).blk_size, sizes[i]) << i;
    }
    // Pools are not made in the order of the entries: the second one, of 3110400 bytes, serves
    // entry 10, while entries 6 to 9 come from the third.
    EXPECT_EQ(Args("HI_MPI_VB_CreatePool"),
              (std::vector<std::vector<int64_t>>{{3404544, 6}, {3110400, 1}, {9000000, 4}, {622080, 1}}));

    VIDEO_FRAME_INFO_S f;
    // This function returns 1 for success and 0 for refusal, unlike its neighbours, which return
    // HI_SUCCESS.
    ASSERT_EQ(HI35xx_SetVFrmInfo(&f, 0, 1920, 1080), 1);
    EXPECT_EQ(f.stVFrame.u32Stride[0], 1920u);
    // The planes lie back to back: 1920 x 1080 = 2073600 bytes of luma, then a chroma plane of 960
    // x 540 = 518400 bytes.
    EXPECT_EQ(f.stVFrame.u32PhyAddr[1] - f.stVFrame.u32PhyAddr[0], 2073600u);
    EXPECT_EQ(f.stVFrame.u32PhyAddr[2] - f.stVFrame.u32PhyAddr[1], 518400u);
    EXPECT_EQ(f.stVFrame.u32Field, VIDEO_FIELD_FRAME);
    EXPECT_EQ(f.u32PoolId, PlatformState().l_stVbMem[0].hPool);
    // The mapped address is the block's memory itself (a full host pointer).
    static_cast<uint8_t*>(f.stVFrame.pVirAddr[0])[1919] = 0x7E;
    // Plane 1 is read back as V, so V comes before U in memory.
    static_cast<uint8_t*>(f.stVFrame.pVirAddr[1])[0] = 0x33;
    EXPECT_EQ(mpp::sim::PixelAt(f, 1919, 0).y, 0x7E);
    EXPECT_EQ(mpp::sim::PixelAt(f, 0, 0).v, 0x33);
    ASSERT_EQ(HI35xx_SetVFrmInfo(&f, 1, 1366, 768), 1);
    // The stride is rounded up to a multiple of 16: 1366 becomes 86 x 16 = 1376.
    EXPECT_EQ(f.stVFrame.u32Stride[0], 1376u);
    // A frame that would not fit its block is refused.
    EXPECT_EQ(HI35xx_SetVFrmInfo(&f, 11, 1920, 1080), 0);
    // Index 12 is past the last entry. The frame is tiny, so that its size cannot be the reason
    // for the refusal.
    EXPECT_EQ(HI35xx_SetVFrmInfo(&f, 12, 64, 64), 0);

    mpp::sim::ClearCalls();
    EXPECT_EQ(HI35xx_VB_PoolDestroy(), HI_SUCCESS);
    EXPECT_EQ(mpp::sim::CallNames("HI_MPI_VB_ReleaseBlock").size(), 12u);
    // The teardown makes 256 destroy calls although only four pools were created by the set-up,
    // and it still reports success.
    EXPECT_EQ(mpp::sim::CallNames("HI_MPI_VB_DestroyPool").size(), 256u);
    for (const auto& c : mpp::sim::CallsNamed("HI_MPI_VB_ReleaseBlock"))
        EXPECT_EQ(c.result, HI_SUCCESS);
    EXPECT_FALSE(mpp::sim::Pool(3).used || mpp::sim::Pool(4).used);
    EXPECT_EQ(HI35xx_SetVFrmInfo(&f, 0, 64, 64), 0);  // entries are empty again
}

TEST_F(PlatformTest, PoolCountsAndTeardownOfPartlyFilledTables) {
    BringUp();
    ASSERT_EQ(HI35xx_VB_PoolInit(1984, 1144, 6), HI_SUCCESS);
    // A zero hBlock marks an empty entry, which is how the teardown tells what to release.
    for (int i = 6; i < 12; ++i)
        EXPECT_EQ(PlatformState().l_stVbMem[i].hBlock, 0u) << i;
    mpp::sim::ClearCalls();
    ASSERT_EQ(HI35xx_VB_PoolDestroy(), HI_SUCCESS);
    EXPECT_EQ(mpp::sim::CallNames("HI_MPI_VB_ReleaseBlock").size(), 6u);  // only the filled entries

    // The count is not the number of entries: 10 fills eleven, 0 to 10, and only entry 11 stays
    // empty.
    ASSERT_EQ(HI35xx_VB_PoolInit(1984, 1144, 10), HI_SUCCESS);
    for (int i = 0; i < 11; ++i)
        EXPECT_NE(PlatformState().l_stVbMem[i].hBlock, 0u) << i;
    EXPECT_EQ(PlatformState().l_stVbMem[11].hBlock, 0u);
    ASSERT_EQ(HI35xx_VB_PoolDestroy(), HI_SUCCESS);
}

TEST_F(PlatformTest, PoolFailuresEndTheSetUp) {
    BringUp();
    // A pool that never gives a block: a bounded number of tries, then -1.
    mpp::sim::FailCall("HI_MPI_VB_GetBlock", static_cast<int32_t>(VB_INVALID_HANDLE), -1);
    EXPECT_EQ(HI35xx_VB_PoolInit(1984, 1144, 12), HI_FAILURE);
    // All ten tries go to the first block; the set-up gives up there and does not move on to the
    // next entry.
    EXPECT_EQ(mpp::sim::CallNames("HI_MPI_VB_GetBlock").size(), 10u);
    // The fault was set without a limit, so it has to be lifted before the next part can get any
    // blocks.
    mpp::sim::ClearFaults();
    ASSERT_EQ(HI35xx_VB_PoolDestroy(), HI_SUCCESS);
    // A block that cannot be mapped goes back; entries before it stay.
    mpp::sim::FailCall("HI_MPI_SYS_Mmap", -1, 1, 2);
    mpp::sim::ClearCalls();
    EXPECT_EQ(HI35xx_VB_PoolInit(1984, 1144, 12), HI_FAILURE);
    EXPECT_EQ(mpp::sim::CallNames("HI_MPI_VB_ReleaseBlock").size(), 1u);
    EXPECT_NE(PlatformState().l_stVbMem[1].hBlock, 0u);
    EXPECT_EQ(PlatformState().l_stVbMem[2].hBlock, 0u);
    ASSERT_EQ(HI35xx_VB_PoolDestroy(), HI_SUCCESS);
    // A pool that cannot be made.
    mpp::sim::FailCall("HI_MPI_VB_CreatePool", -1, 1, 1);
    EXPECT_EQ(HI35xx_VB_PoolInit(1984, 1144, 12), HI_FAILURE);
    EXPECT_NE(PlatformState().l_stVbMem[5].hBlock, 0u);
    EXPECT_EQ(PlatformState().l_stVbMem[10].hBlock, 0u);
}

TEST_F(PlatformTest, WriteBackOfTheOutputDevice) {
    BringUp();
    CaptureStdout();
    EXPECT_EQ(HI35xx_WBC_Start(0, 1920, 1080, 60), HI_FAILURE);  // the device is not up
    EXPECT_TRUE(Contains(GetCapturedStdout(), "HI_MPI_VO_EnableWbc failed with: 0xa00f8013\n"));
    ASSERT_EQ(HI35xx_COMM_VO_StartDevLayer(0, VO_OUTPUT_1080P60, 1920, 1080, 60, 0), HI_SUCCESS);
    mpp::sim::ClearCalls();
    // Starts without a stop in between, so the failed attempt above must not leave write-back
    // running.
    ASSERT_EQ(HI35xx_WBC_Start(0, 1920, 1080, 60), HI_SUCCESS);
    // The mode is read before it is written back, and the depth is set only after write-back has
    // been enabled.
    EXPECT_EQ(mpp::sim::CallNames(),
              (std::vector<std::string>{"HI_MPI_VO_SetWbcSource", "HI_MPI_VO_SetWbcAttr", "HI_MPI_VO_GetWbcMode",
                                        "HI_MPI_VO_SetWbcMode", "HI_MPI_VO_EnableWbc", "HI_MPI_VO_SetWbcDepth"}));
    EXPECT_EQ(Args("HI_MPI_VO_SetWbcSource")[0], (std::vector<int64_t>{0, VO_WBC_SOURCE_DEV, 0}));
    EXPECT_EQ(Args("HI_MPI_VO_SetWbcAttr")[0], (std::vector<int64_t>{0, 1920, 1080, 60}));
    EXPECT_EQ(Args("HI_MPI_VO_SetWbcDepth")[0], (std::vector<int64_t>{0, 1}));
    CaptureStdout();
    EXPECT_EQ(HI35xx_WBC_Start(0, 1920, 1080, 60), HI_FAILURE);  // attributes cannot change while it runs
    EXPECT_TRUE(Contains(GetCapturedStdout(), "SAMPLE_COMM_WBC_BindVo failed with 0xffffffff!\n"));
    EXPECT_EQ(HI35xx_WBC_Stop(0), HI_SUCCESS);
    CaptureStdout();
    // Write-back 1 was never started. The platform's code appears only in the printed line, and
    // the caller sees HI_FAILURE.
    EXPECT_EQ(HI35xx_WBC_Stop(1), HI_FAILURE);
    EXPECT_TRUE(Contains(GetCapturedStdout(), "HI_MPI_VO_DisableWbc failed with 0xa00f8001!\n"));
}

}  // namespace
