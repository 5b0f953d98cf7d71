// State model of the media-platform stand-in: order faults with the
// platform's codes, pools and blocks, mappings, the recorder and faults.
#include <unistd.h>

#include "board_sim.h"
#include "mpp_fixture.h"

namespace {

// Error codes come back as signed values with the top bit set, so a failure is negative. Building
// the expected code from module and reason makes each check fail when the right reason comes from
// the wrong module.
constexpr HI_S32 E(MOD_ID_E mod, MPP_ERR_NUM_E e) {
    return MPP_DEF_ERR(mod, e);
}

// The casts to uint32_t let the signed codes be compared with hex literals above 0x7FFFFFFF.
// Between the two codes only the module digits (02 and 08) and the last digit, the reason (6 and
// 8), differ.
TEST_F(MppTest, ErrorCodeLayout) {
    EXPECT_EQ(static_cast<uint32_t>(HI_ERR_SYS_NULL_PTR), 0xA0028006u);
    EXPECT_EQ(static_cast<uint32_t>(HI_ERR_VENC_NOT_SUPPORT), 0xA0088008u);
    // 28 words of 4 bytes make 112 bytes. Being a static_assert, a changed structure layout stops
    // the build instead of failing at run time.
    static_assert(sizeof(VI_DEV_ATTR_S) == 28 * 4, "capture device attributes are 28 words");
    // The null pointer is never followed: sizeof does not evaluate its operand, it only needs the
    // member's type.
    static_assert(sizeof(void*) == sizeof(static_cast<VIDEO_FRAME_S*>(nullptr)->pVirAddr[0]),
                  "mapped addresses are pointers");
}

TEST_F(MppTest, SystemStartsOnlyInOrder) {
    MPP_SYS_CONF_S sys = {16};
    EXPECT_EQ(HI_MPI_SYS_Init(), E(HI_ID_SYS, MPP_ERR_NOT_PERM));  // no buffer manager yet
    EXPECT_EQ(HI_MPI_VB_Init(), E(HI_ID_VB, MPP_ERR_NOT_CONFIG));
    // The attributes are complete and stay unchanged through the test, so the refusal before
    // BringUp can only come from the system's state. The same structure is accepted right after
    // it.
    VDEC_CHN_ATTR_S attr{};
    attr.enType = PT_H264;
    attr.u32BufSize = 1 << 20;
    attr.u32PicWidth = 1920;
    attr.u32PicHeight = 1080;
    EXPECT_EQ(HI_MPI_VDEC_CreateChn(0, &attr), E(HI_ID_VDEC, MPP_ERR_SYS_NOTREADY));
    BringUp();
    // The system configuration is frozen while the system runs; changing it needs an exit first.
    EXPECT_EQ(HI_MPI_SYS_SetConf(&sys), E(HI_ID_SYS, MPP_ERR_NOT_PERM));
    EXPECT_EQ(HI_MPI_VB_Exit(), E(HI_ID_VB, MPP_ERR_NOT_PERM));  // the system is still up
    EXPECT_EQ(HI_MPI_VDEC_CreateChn(0, &attr), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VDEC_CreateChn(0, &attr), E(HI_ID_VDEC, MPP_ERR_EXIST));
    // Channel 1 was never created, which is a different fault from using channel 0 in the wrong
    // state.
    EXPECT_EQ(HI_MPI_VDEC_StartRecvStream(1), E(HI_ID_VDEC, MPP_ERR_UNEXIST));
    EXPECT_EQ(HI_MPI_VDEC_StartRecvStream(0), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VDEC_DestroyChn(0), E(HI_ID_VDEC, MPP_ERR_NOT_PERM));  // still receiving
    EXPECT_EQ(HI_MPI_VDEC_StopRecvStream(0), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VDEC_DestroyChn(0), HI_SUCCESS);
    // An exit ends every module, so a fresh start finds nothing left.
    EXPECT_EQ(HI_MPI_VDEC_CreateChn(3, &attr), HI_SUCCESS);
    // The system must go down before the buffer manager, the reverse of the start. The refused
    // VB_Exit above shows the other order.
    EXPECT_EQ(HI_MPI_SYS_Exit(), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VB_Exit(), HI_SUCCESS);
    BringUp();
    // Channel 3 was never destroyed by hand, so UNEXIST here can only be the work of the exit.
    EXPECT_EQ(HI_MPI_VDEC_StartRecvStream(3), E(HI_ID_VDEC, MPP_ERR_UNEXIST));
}

// Device, layer and channel form a chain: each is configured, then enabled, and needs the one
// before it. Taking it down runs the other way, and each step out of order must give its own code.
TEST_F(MppTest, OutputDeviceLayersAndChannelsInOrder) {
    BringUp();
    VO_PUB_ATTR_S pub{};
    pub.enIntfType = VO_INTF_HDMI;
    pub.enIntfSync = VO_OUTPUT_1080P30;
    VO_VIDEO_LAYER_ATTR_S layer{};
    layer.stDispRect = {0, 0, 1920, 1080};
    layer.stImageSize = {1920, 1080};
    layer.u32DispFrmRt = 30;
    layer.enPixFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    EXPECT_EQ(HI_MPI_VO_Enable(0), E(HI_ID_VO, MPP_ERR_NOT_CONFIG));
    // A layer gets attributes only after its device has them; filling pub locally does not count
    // until SetPubAttr accepts it.
    EXPECT_EQ(HI_MPI_VO_SetVideoLayerAttr(0, &layer), E(HI_ID_VO, MPP_ERR_NOT_CONFIG));
    pub.enIntfType = VO_INTF_CVBS;
    EXPECT_EQ(HI_MPI_VO_SetPubAttr(0, &pub), E(HI_ID_VO, MPP_ERR_NOT_SUPPORT));  // composite is device 2
    pub.enIntfType = VO_INTF_HDMI;
    ASSERT_EQ(HI_MPI_VO_SetPubAttr(0, &pub), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VO_SetVideoLayerAttr(0, &layer), HI_SUCCESS);
    // Both device and layer are configured by now, so the reason changes from NOT_CONFIG to
    // NOT_ENABLE: the device itself is still off.
    EXPECT_EQ(HI_MPI_VO_EnableVideoLayer(0), E(HI_ID_VO, MPP_ERR_NOT_ENABLE));
    ASSERT_EQ(HI_MPI_VO_Enable(0), HI_SUCCESS);
    EXPECT_DOUBLE_EQ(board::FrameRate(), 30);  // the board's frame interrupts follow the output
    HI_U32 rate = 0;
    EXPECT_EQ(HI_MPI_VO_GetDevFrameRate(0, &rate), HI_SUCCESS);
    EXPECT_EQ(rate, 30u);
    ASSERT_EQ(HI_MPI_VO_EnableVideoLayer(0), HI_SUCCESS);
    // The rectangle ends at 100 + 640 = 740 and 100 + 360 = 460, well inside the 1920 x 1080
    // layer.
    VO_CHN_ATTR_S chn{0, {100, 100, 640, 360}, HI_FALSE};
    ASSERT_EQ(HI_MPI_VO_SetChnAttr(0, 0, &chn), HI_SUCCESS);
    // 1800 + 200 = 2000 is past the layer's width of 1920, though the height fits.
    chn.stRect = {1800, 0, 200, 100};  // leaves the layer
    EXPECT_EQ(HI_MPI_VO_SetChnAttr(0, 1, &chn), E(HI_ID_VO, MPP_ERR_ILLEGAL_PARAM));
    ASSERT_EQ(HI_MPI_VO_EnableChn(0, 0), HI_SUCCESS);
    // Channel 0 holds the layer and the layer holds the device, so both refusals last until the
    // parts above them are disabled.
    EXPECT_EQ(HI_MPI_VO_DisableVideoLayer(0), E(HI_ID_VO, MPP_ERR_NOT_PERM));
    EXPECT_EQ(HI_MPI_VO_Disable(0), E(HI_ID_VO, MPP_ERR_NOT_PERM));
    // The PIP layer must be bound before it gets attributes.
    EXPECT_EQ(HI_MPI_VO_SetVideoLayerAttr(2, &layer), E(HI_ID_VO, MPP_ERR_NOT_CONFIG));
    ASSERT_EQ(HI_MPI_VO_BindVideoLayer(2, 0), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VO_SetVideoLayerAttr(2, &layer), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VO_DisableChn(0, 0), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VO_DisableVideoLayer(0), HI_SUCCESS);
    // Layer 2 is bound to this device and configured but was never enabled, so it does not keep
    // the device from going off.
    EXPECT_EQ(HI_MPI_VO_Disable(0), HI_SUCCESS);
}

// With user timing the frame rate is the pixel clock over the whole raster, blanking included:
// 1920 + 148 + 132 = 2200 pixels by 1080 + 36 + 9 = 1125 lines, or 2,475,000 clocks a frame.
TEST_F(MppTest, CustomTimingFollowsThePllRegisters) {
    BringUp();
    VO_PUB_ATTR_S pub{};
    pub.enIntfType = VO_INTF_HDMI;
    pub.enIntfSync = VO_OUTPUT_USER;
    pub.stSyncInfo.u16Hact = 1920;
    pub.stSyncInfo.u16Hbb = 148;
    pub.stSyncInfo.u16Hfb = 132;
    pub.stSyncInfo.u16Vact = 1080;
    pub.stSyncInfo.u16Vbb = 36;
    pub.stSyncInfo.u16Vfb = 9;
    ASSERT_EQ(HI_MPI_VO_SetPubAttr(0, &pub), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VO_Enable(0), HI_SUCCESS);
    EXPECT_NEAR(board::FrameRate(), 60.0, 1e-6);  // the preset PLL: 148.5 MHz over 2200 x 1125
    // Program 74.25 MHz (p2 = 4 instead of 2) the way the programs do: map,
    // write, unmap.
    auto* reg = static_cast<volatile HI_U32*>(HI_MPI_SYS_Mmap(0x12040010, 4));
    ASSERT_NE(reg, nullptr);
    *reg = 0x43200000;
    // The cast drops volatile, which does not convert implicitly to the plain pointer that Munmap
    // takes.
    EXPECT_EQ(HI_MPI_SYS_Munmap(const_cast<HI_U32*>(reg), 4), HI_SUCCESS);
    // 74.25 MHz over 2,475,000 clocks gives 30. The output is not enabled again, so the rate must
    // follow the register at once.
    EXPECT_NEAR(board::FrameRate(), 30.0, 1e-6);
    // The written value belongs to the register, not to the mapping, and outlives the unmap.
    EXPECT_EQ(board::ReadRegister(0x12040010), 0x43200000u);
}

TEST_F(MppTest, PoolsBlocksAndMappings) {
    // The common pool gets blocks of 4096 bytes; the end of the test relies on 4000 fitting and
    // 5000 not.
    BringUp(4096, 2);
    EXPECT_EQ(HI_MPI_VB_DestroyPool(0), E(HI_ID_VB, MPP_ERR_NOT_PERM));  // a common pool
    const VB_POOL pool = HI_MPI_VB_CreatePool(100000, 2, nullptr);
    ASSERT_NE(pool, VB_INVALID_POOLID);
    const VB_BLK a = HI_MPI_VB_GetBlock(pool, 100000, nullptr);
    const VB_BLK b = HI_MPI_VB_GetBlock(pool, 100000, nullptr);
    ASSERT_NE(a, VB_INVALID_HANDLE);
    ASSERT_NE(b, VB_INVALID_HANDLE);
    EXPECT_EQ(HI_MPI_VB_GetBlock(pool, 100000, nullptr), VB_INVALID_HANDLE);  // pool empty
    EXPECT_EQ(HI_MPI_VB_GetBlock(pool, 100001, nullptr), VB_INVALID_HANDLE);  // too large
    EXPECT_EQ(HI_MPI_VB_Handle2PoolId(a), pool);
    const HI_U32 pa = HI_MPI_VB_Handle2PhysAddr(a);
    EXPECT_GE(pa, 0x40000000u);
    EXPECT_NE(pa, HI_MPI_VB_Handle2PhysAddr(b));
    auto* p = static_cast<uint8_t*>(HI_MPI_SYS_Mmap(pa, 100000));
    ASSERT_NE(p, nullptr);
    p[99999] = 0x5a;
    // A second mapping of only the block's last byte, at an address that is not page aligned,
    // while the first is still in place.
    auto* again = static_cast<uint8_t*>(HI_MPI_SYS_Mmap(pa + 99999, 1));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(*again, 0x5a);  // one memory behind every mapping
    // The pool holds 2 x 100000 bytes, so 400000 cannot fit whichever block the mapping starts at.
    EXPECT_EQ(HI_MPI_SYS_Mmap(pa, 400000), nullptr);  // runs past the pool's memory
    EXPECT_EQ(HI_MPI_SYS_Munmap(again, 1), HI_SUCCESS);
    // The first unmap removed this mapping, so its address is now unknown. The larger mapping of
    // the same memory must survive, as the next line checks.
    EXPECT_EQ(HI_MPI_SYS_Munmap(again, 1), E(HI_ID_SYS, MPP_ERR_ILLEGAL_PARAM));
    EXPECT_EQ(HI_MPI_SYS_Munmap(p, 100000), HI_SUCCESS);
    // Blocks a and b are both still held; the pool can go only after the last of them is released.
    EXPECT_EQ(HI_MPI_VB_DestroyPool(pool), E(HI_ID_VB, MPP_ERR_BUSY));
    EXPECT_EQ(HI_MPI_VB_ReleaseBlock(a), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VB_ReleaseBlock(a), E(HI_ID_VB, MPP_ERR_NOT_PERM));
    EXPECT_EQ(HI_MPI_VB_ReleaseBlock(0), E(HI_ID_VB, MPP_ERR_ILLEGAL_PARAM));
    EXPECT_EQ(HI_MPI_VB_ReleaseBlock(b), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VB_DestroyPool(pool), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VB_DestroyPool(pool), E(HI_ID_VB, MPP_ERR_UNEXIST));
    // Common blocks come from the smallest pool that fits.
    const VB_BLK c = HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 4000, nullptr);
    EXPECT_EQ(HI_MPI_VB_Handle2PoolId(c), 0u);
    EXPECT_EQ(HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 5000, nullptr), VB_INVALID_HANDLE);
}

TEST_F(MppTest, ModuleCommonPools) {
    BringUp();
    VB_CONF_S conf{};
    conf.u32MaxPoolCnt = 2;
    conf.astCommPool[0] = {836352, 3, ""};
    conf.astCommPool[1] = {3156480, 2, ""};
    EXPECT_EQ(HI_MPI_VB_InitModCommPool(VB_UID_VDEC), E(HI_ID_VB, MPP_ERR_NOT_CONFIG));
    ASSERT_EQ(HI_MPI_VB_SetModPoolConf(VB_UID_VDEC, &conf), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VB_InitModCommPool(VB_UID_VDEC), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VB_SetModPoolConf(VB_UID_VDEC, &conf), E(HI_ID_VB, MPP_ERR_NOT_PERM));
    int mod_pools = 0;
    // Module pools get ids chosen by the platform, so all slots are searched. The owner check
    // leaves out the common pools that BringUp made.
    for (uint32_t id = 0; id < VB_MAX_POOLS; ++id) {
        const auto info = mpp::sim::Pool(id);
        if (info.used && info.mod_uid == VB_UID_VDEC) {
            ++mod_pools;
            // Such pools go only as a set, through ExitModCommPool.
            EXPECT_EQ(HI_MPI_VB_DestroyPool(id), E(HI_ID_VB, MPP_ERR_NOT_PERM));
        }
    }
    // The count also guards the check inside the loop, which would pass unnoticed if no pool
    // matched.
    EXPECT_EQ(mod_pools, 2);
    EXPECT_EQ(HI_MPI_VB_ExitModCommPool(VB_UID_VDEC), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VB_ExitModCommPool(VB_UID_VDEC), HI_SUCCESS);  // nothing left: fine
}

TEST_F(MppTest, BindsHaveOneSourcePerDestination) {
    BringUp();
    // Each end is a module, a device and a channel, in that order.
    MPP_CHN_S vdec{HI_ID_VDEC, 0, 2}, vpss{HI_ID_VPSS, 10, 0}, vo{HI_ID_VO, 0, 3}, vi{HI_ID_VI, 4, 16};
    EXPECT_EQ(HI_MPI_SYS_Bind(&vdec, &vpss), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_SYS_Bind(&vi, &vpss), E(HI_ID_SYS, MPP_ERR_EXIST));
    // The same vpss end is a destination in the first bind and a source here; the limit of one
    // source counts only for destinations.
    EXPECT_EQ(HI_MPI_SYS_Bind(&vpss, &vo), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_SYS_Bind(&vo, &vdec), E(HI_ID_SYS, MPP_ERR_ILLEGAL_PARAM));  // a decoder is no destination
    MPP_CHN_S src{};
    EXPECT_EQ(HI_MPI_SYS_GetBindbyDest(&vo, &src), HI_SUCCESS);
    EXPECT_EQ(src.enModId, HI_ID_VPSS);
    EXPECT_EQ(src.s32DevId, 10);
    EXPECT_EQ(mpp::sim::Binds().size(), 2u);
    // An unbind must name the real pair. The failed call leaves the bind from vdec in place, so
    // the next line can still remove it.
    EXPECT_EQ(HI_MPI_SYS_UnBind(&vi, &vpss), E(HI_ID_SYS, MPP_ERR_UNEXIST));
    EXPECT_EQ(HI_MPI_SYS_UnBind(&vdec, &vpss), HI_SUCCESS);
    EXPECT_EQ(mpp::sim::Binds().size(), 1u);
}

// There is no BringUp here: mapping registers and reading the chip id must work before the system
// is started.
TEST_F(MppTest, RegistersThroughTheSystemMmap) {
    auto* r = static_cast<volatile HI_U32*>(HI_MPI_SYS_Mmap(0x120400F4, 4));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(*r, board::kPresetVoClkDiv);
    EXPECT_EQ(HI_MPI_SYS_Munmap(const_cast<HI_U32*>(r), 4), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_SYS_Mmap(0x08000000, 4), nullptr);  // neither registers nor buffers
    HI_U32 id = 0;
    EXPECT_EQ(HI_MPI_SYS_GetChipId(&id), HI_SUCCESS);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(HI_MPI_SYS_GetChipId(nullptr), HI_ERR_SYS_NULL_PTR);
}

TEST_F(MppTest, RecorderAndInjectedFaults) {
    BringUp();
    // Drops the calls BringUp made, so that the indexes below count from this test's first call.
    mpp::sim::ClearCalls();
    // The last two arguments let one call through, then fail one.
    mpp::sim::FailCall("HI_MPI_VO_Enable", 0x12345678, 1, 1);
    VO_PUB_ATTR_S pub{};
    pub.enIntfType = VO_INTF_HDMI;
    pub.enIntfSync = VO_OUTPUT_1080P60;
    HI_MPI_VO_SetPubAttr(1, &pub);
    EXPECT_EQ(HI_MPI_VO_Enable(1), HI_SUCCESS);  // skipped once
    HI_MPI_VO_Disable(1);
    EXPECT_EQ(HI_MPI_VO_Enable(1), 0x12345678);  // then fails, without effect
    HI_U32 rate;
    EXPECT_EQ(HI_MPI_VO_GetDevFrameRate(1, &rate), E(HI_ID_VO, MPP_ERR_NOT_ENABLE));
    EXPECT_EQ(HI_MPI_VO_Enable(1), HI_SUCCESS);  // armed for one call only
    const auto calls = mpp::sim::Calls();
    // The six are SetPubAttr, Enable, Disable, the failed Enable at index 3, GetDevFrameRate and
    // the last Enable. Calls that fail are recorded like the others.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].name, "HI_MPI_VO_SetPubAttr");
    // The attribute structure is recorded by its values, after the device number, not as a
    // pointer.
    EXPECT_EQ(calls[0].args, (std::vector<int64_t>{1, VO_INTF_HDMI, VO_OUTPUT_1080P60}));
    EXPECT_EQ(calls[3].result, 0x12345678);
    // The argument is a name prefix: the E keeps the three Enable calls and leaves out SetPubAttr,
    // Disable and GetDevFrameRate.
    EXPECT_EQ(mpp::sim::CallNames("HI_MPI_VO_E"),
              (std::vector<std::string>{"HI_MPI_VO_Enable", "HI_MPI_VO_Enable", "HI_MPI_VO_Enable"}));
    mpp::sim::SetRecording(false);
    HI_MPI_VO_Disable(1);
    // Turning recording off keeps the earlier calls and adds no new one.
    EXPECT_EQ(mpp::sim::Calls().size(), 6u);
}

}  // namespace
