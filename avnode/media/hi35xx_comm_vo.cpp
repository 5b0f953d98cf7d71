// HI35xx helper layer: output device with custom timing and PLL, video,
// picture-in-picture and graphics layers, display frame pools, write-back.
#include <fcntl.h>
#include <linux/fb.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "board_dev.h"
#include "board_fb.h"
#include "hi35xx_comm_fun.h"
#include "hi35xx_log.h"
#include "mpp_common.h"


namespace {

constexpr HI_U32 kRegPll0 = 0x12040010;
constexpr HI_U32 kRegPll1 = 0x12040014;
constexpr HI_U32 kRegClkDiv = 0x120400F4;
constexpr VO_LAYER kPipLayer = 2;
constexpr GRAPHIC_LAYER kGraphicLayer = 3;

// Layer 2 is not handed out here, because kPipLayer uses it. Device 0 and unknown numbers get
// layer 0.
VO_LAYER LayerOf(VO_DEV VoDev) {
    switch (VoDev) {
    case 1:
        return 1;
    case 2:
        return 3;
    default:
        return 0;
    }
}

// Image size and display rectangle are the same, so the layer shows its picture unscaled from the
// top left corner. Main and picture-in-picture layers both use it.
VO_VIDEO_LAYER_ATTR_S LayerAttr(HI_U32 u32Width, HI_U32 u32Height, HI_U32 u32FrameRate) {
    VO_VIDEO_LAYER_ATTR_S stAttr;
    memset(&stAttr, 0, sizeof stAttr);
    stAttr.stDispRect = {0, 0, u32Width, u32Height};
    stAttr.stImageSize = {u32Width, u32Height};
    stAttr.u32DispFrmRt = u32FrameRate;
    stAttr.enPixFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    stAttr.bDoubleFrame = HI_FALSE;
    stAttr.bClusterMode = HI_FALSE;
    return stAttr;
}

// The custom sync information from the custom timing settings.
VO_SYNC_INFO_S UserSync() {
    const USER_RESOLUTION_S& r = Settings().gstUserRes;
    VO_SYNC_INFO_S s;
    memset(&s, 0, sizeof s);
    s.bSynm = HI_FALSE;
    s.bIop = HI_TRUE;
    s.u8Intfb = 0;
    s.u16Vact = static_cast<HI_U16>(r.s32Vact);
    s.u16Vbb = static_cast<HI_U16>(std::min(r.s32Vbb, 256));
    // u16Vfb is what the total leaves after s32Vact and the uncapped s32Vbb: 1125 - 1080 - 41 is
    // 4. It is then limited to 256, like u16Vbb above.
    const HI_U16 vfb = static_cast<HI_U16>(r.s32Vtotal - r.s32Vact - r.s32Vbb);
    s.u16Vfb = std::min<HI_U16>(vfb, 256);
    s.u16Hact = static_cast<HI_U16>(r.s32Hact);
    s.u16Hbb = static_cast<HI_U16>(r.s32Hbb);
    s.u16Hfb = static_cast<HI_U16>(r.s32Htotal - r.s32Hact - r.s32Hbb);
    s.u16Hpw = 62;
    s.u16Vpw = 6;
    s.bIdv = HI_FALSE;
    s.bIhs = HI_TRUE;
    s.bIvs = HI_TRUE;
    return s;
}

// Programs the video PLL for a pixel clock of P Hz. All products are formed
// in 64 bits; a zero reference divider, or a feedback divider that does not
// fit its field, leaves the PLL as the device start set it.
void ProgramPll(HI_U64 u64PixelClock) {
    HI_U32 u32ClkDiv = 0;
    SAMPLE_SYS_GetReg(kRegClkDiv, &u32ClkDiv);
    const HI_U64 d = (u32ClkDiv & 0xF) + 1;
    // Multiplied before the division so that little is lost: 148500000 Hz with divider 1 gives
    // 148500 kHz.
    const HI_U64 f = d * u64PixelClock / 1000;  // output clock, kHz
    HI_U64 vco = 0;
    HI_U32 p1 = 0, p2 = 0;
    // Looks for two dividers that lift the output clock into the range 800001 to 2299999 kHz,
    // taking the smallest p1 and then the smallest p2, with p2 never above p1. For 148500 the
    // products with 1x1, 2x1, 2x2 and 3x1 are too low, and 3x2 gives 891000. The break leaves only
    // the inner loop; the !vco test ends the outer one.
    for (HI_U32 a = 1; a <= 7 && !vco; ++a) {
        for (HI_U32 b = 1; b <= a; ++b) {
            const HI_U64 v = f * a * b;
            if (v >= 800001 && v <= 2299999) {
                vco = v;
                p1 = a;
                p2 = b;
                break;
            }
        }
    }
    // No pair fits an output clock below 16327 kHz or above 2299999 kHz; the PLL then stays as it
    // is, without a message.
    if (!vco)
        return;
    // A read that stores nothing leaves 0 here and so ends at the refdiv test below, before any
    // division by it.
    HI_U32 u32Pll1 = 0;
    SAMPLE_SYS_GetReg(kRegPll1, &u32Pll1);
    const HI_U32 refdiv = (u32Pll1 >> 12) & 0x3F;
    if (refdiv == 0) {
        HI35XX_PRT(">> PLL reference divider is 0, PLL left unchanged\n");
        return;
    }
    // refdiv is at most 63, so fref is at least 380 and never 0.
    const HI_U64 fref = 24000 / refdiv;
    const HI_U64 fbdiv = vco / fref;
    if (fbdiv > 0xFFF) {
        HI35XX_PRT(">> PLL feedback divider %llu out of range, PLL left unchanged\n",
                   static_cast<unsigned long long>(fbdiv));
        return;
    }
    // The remainder of the division as a 24-bit fraction. With refdiv 1, fref is 24000: 891000
    // gives fbdiv 37 and a remainder of 3000, an eighth, so frac is 0x200000. The remainder is
    // below fref, so the fraction cannot exceed 24 bits.
    const HI_U64 frac = ((vco - fbdiv * fref) << 24) / fref;
    const HI_U32 w0 = (p2 << 28) | (p1 << 24) | static_cast<HI_U32>(frac & 0xFFFFFF);
    // Only the low 12 bits are replaced; the rest of the register, including the reference divider
    // this result was computed with, keeps its value. kRegPll0, in contrast, is written whole.
    const HI_U32 w1 = (u32Pll1 & ~0xFFFu) | static_cast<HI_U32>(fbdiv);
    HI35XX_PRT(">> 0x12040010: 0x%x | 0x12040014: 0x%x\n\n", w0, w1);
    SAMPLE_SYS_SetReg(kRegPll0, w0);
    SAMPLE_SYS_SetReg(kRegPll1, w1);
}

// The custom timing: the device starts once at the ceiling standard timing
// (so the platform sets up its clocks), stops, and starts again with the
// custom sync information; then the PLL is set for the exact pixel clock.
void StartUserDev(VO_DEV VoDev, VO_PUB_ATTR_S* pstPubAttr) {
    // A refresh of 0 counts as 60. Its 64-bit type makes the whole product below 64 bits wide: 60
    // * 2200 * 1125 is 148500000 Hz.
    const HI_U64 refresh = Settings().gstUserRes.s32Refresh ? static_cast<HI_U32>(Settings().gstUserRes.s32Refresh) : 60;
    const HI_U64 clock = refresh * static_cast<HI_U32>(Settings().gstUserRes.s32Htotal) * static_cast<HI_U32>(Settings().gstUserRes.s32Vtotal);
    // A clock above 32 bits is capped rather than cut off, since its low bits alone could pick a
    // slow timing.
    const VO_INTF_SYNC_E enBase = HI35xx_Get_CeilingIntfSync(static_cast<HI_U32>(std::min<HI_U64>(clock, 0xFFFFFFFFu)));
    HI35XX_PRT(">> Custom Resolution Ratio Base on %d\n", enBase);
    pstPubAttr->enIntfSync = enBase;
    // Failures in this sequence are only printed, and the next step still runs.
    HI_S32 s32Ret = SAMPLE_COMM_VO_StartDev(VoDev, pstPubAttr);
    if (s32Ret != HI_SUCCESS)
        HI35XX_PRT("SAMPLE_COMM_VO_StartDev fail for %#x!\n", s32Ret);
    s32Ret = SAMPLE_COMM_VO_StopDev(VoDev);
    if (s32Ret != HI_SUCCESS)
        HI35XX_PRT("SAMPLE_COMM_VO_StopDev fail for %#x!\n", s32Ret);
    pstPubAttr->stSyncInfo = UserSync();
    pstPubAttr->enIntfSync = VO_OUTPUT_USER;
    s32Ret = SAMPLE_COMM_VO_StartDev(VoDev, pstPubAttr);
    if (s32Ret != HI_SUCCESS)
        HI35XX_PRT("SAMPLE_COMM_VO_StartDev fail for %#x!\n", s32Ret);
    // Has to come last, because a device start sets the PLL itself and would undo these values.
    ProgramPll(clock);
}

}  // namespace

// Returns the first listed timing whose pixel clock is at least the requested one: 80000000 picks
// the 83764800 row, 1280x800. Above 594000000 nothing matches and 1080P60 is returned.
VO_INTF_SYNC_E HI35xx_Get_CeilingIntfSync(HI_U32 u32PixelClock) {
    struct Row {
        HI_U32 clock;
        VO_INTF_SYNC_E sync;
    };
    // Must stay in ascending order of clock, because the search stops at the first row that is
    // large enough.
    static const Row kRows[] = {
        {25200000, VO_OUTPUT_640x480_60},    {27000000, VO_OUTPUT_576P50},
        {27027000, VO_OUTPUT_480P60},        {39790080, VO_OUTPUT_800x600_60},
        {64995840, VO_OUTPUT_1024x768_60},   {74250000, VO_OUTPUT_1080P30},
        {83764800, VO_OUTPUT_1280x800_60},   {85800960, VO_OUTPUT_1366x768_60},
        {106700160, VO_OUTPUT_1440x900_60},  {107964480, VO_OUTPUT_1280x1024_60},
        {120849600, VO_OUTPUT_SYNC_26},      {146361600, VO_OUTPUT_1680x1050_60},
        {147840000, VO_OUTPUT_SYNC_23},      {148500000, VO_OUTPUT_1080P60},
        {154128000, VO_OUTPUT_1920x1200_60}, {162000000, VO_OUTPUT_1600x1200_60},
        {241699200, VO_OUTPUT_SYNC_27},      {268627200, VO_OUTPUT_2560x1600_60},
        {297000000, VO_OUTPUT_3840x2160_30}, {594000000, VO_OUTPUT_3840x2160_60},
    };
    for (const Row& r : kRows) {
        if (u32PixelClock <= r.clock)
            return r.sync;
    }
    return VO_OUTPUT_1080P60;
}

// Brings up the device first and its video layer after it. A device failure is only printed, so
// the return value speaks for the layer alone.
HI_S32 HI35xx_COMM_VO_StartDevLayer(VO_DEV VoDev, VO_INTF_SYNC_E enIntfSync, HI_U32 u32Width, HI_U32 u32Height,
                                    HI_U32 u32FrameRate, HI_U32 u32BgColor) {
    VO_PUB_ATTR_S stPubAttr;
    memset(&stPubAttr, 0, sizeof stPubAttr);
    stPubAttr.u32BgColor = u32BgColor;
    stPubAttr.enIntfType = VoDev == 2 ? VO_INTF_CVBS : VO_INTF_HDMI;
    stPubAttr.enIntfSync = enIntfSync;
    if (enIntfSync == VO_OUTPUT_USER) {
        StartUserDev(VoDev, &stPubAttr);
    } else {
        const HI_S32 s32Ret = SAMPLE_COMM_VO_StartDev(VoDev, &stPubAttr);
        if (s32Ret != HI_SUCCESS)
            HI35XX_PRT("SAMPLE_COMM_VO_StartDev fail for %#x!\n", s32Ret);
    }
    const VO_VIDEO_LAYER_ATTR_S stLayerAttr = LayerAttr(u32Width, u32Height, u32FrameRate);
    const HI_S32 s32Ret = SAMPLE_COMM_VO_StartLayer(LayerOf(VoDev), &stLayerAttr);
    if (s32Ret != HI_SUCCESS)
        HI35XX_PRT("SAMPLE_COMM_VO_StartLayer fail for %#x!\n", s32Ret);
    return s32Ret;
}

// Reverse order of the start. If the layer does not stop, the device is left running.
HI_S32 HI35xx_COMM_VO_StopDevLayer(VO_DEV VoDev) {
    if (SAMPLE_COMM_VO_StopLayer(LayerOf(VoDev)) != HI_SUCCESS)
        return HI_FAILURE;
    if (SAMPLE_COMM_VO_StopDev(VoDev) != HI_SUCCESS)
        return HI_FAILURE;
    return HI_SUCCESS;
}

// Works on the device's main layer, not on the picture-in-picture layer. If clearing the buffer
// fails, the channel stays enabled.
HI_S32 HI35xx_COMM_VO_StopChn(VO_DEV VoDev, VO_CHN VoChn) {
    const VO_LAYER layer = LayerOf(VoDev);
    HI_S32 s32Ret = HI_MPI_VO_ClearChnBuffer(layer, VoChn, HI_TRUE);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_VO_ClearChnBuffer(chn:%d) failed with %#x!\n", VoChn, s32Ret);
        return HI_FAILURE;
    }
    s32Ret = HI_MPI_VO_DisableChn(layer, VoChn);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_VO_DisableChn(chn:%d) failed with %#x!\n", VoChn, s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

// The layer is bound to the device before it starts; HI35xx_COMM_VO_PipStop undoes the two steps
// in reverse order.
HI_S32 HI35xx_COMM_VO_PipStart(VO_DEV VoDev, HI_U32 u32Width, HI_U32 u32Height, HI_U32 u32FrameRate) {
    const HI_S32 s32Ret = HI_MPI_VO_BindVideoLayer(kPipLayer, VoDev);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_VO_BindVideoLayer(PIP) failed with %#x!\n", s32Ret);
        return HI_FAILURE;
    }
    const VO_VIDEO_LAYER_ATTR_S stLayerAttr = LayerAttr(u32Width, u32Height, u32FrameRate);
    if (SAMPLE_COMM_VO_StartLayer(kPipLayer, &stLayerAttr) != HI_SUCCESS) {
        HI35XX_PRT("SAMPLE_COMM_VO_StartLayer failed!\n");
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_S32 HI35xx_COMM_VO_PipStop(VO_DEV VoDev) {
    HI_S32 s32Ret = HI_MPI_VO_DisableVideoLayer(kPipLayer);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("Disable video layer failed with errno %#x!\n", s32Ret);
        return HI_FAILURE;
    }
    s32Ret = HI_MPI_VO_UnBindVideoLayer(kPipLayer, VoDev);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_VO_UnBindVideoLayer failed with %#x!\n", s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

// Binds the graphics layer to device 0, opens the framebuffer and sets it up. On success the open
// descriptor is in ps32Fd and belongs to the caller until HI35xx_COMM_VO_StopGraphicLayer closes
// it. The two binding failures return before ps32Fd is written.
HI_S32 HI35xx_COMM_VO_StartGraphicLayer(HI_S32* ps32Fd, HI_U32 u32Width, HI_U32 u32Height, HI_U32 u32VirWidth,
                                        HI_U32 u32VirHeight, HI_S32 s32XOffset, HI_S32 s32YOffset) {
    HI_S32 s32Ret = HI_MPI_VO_UnBindGraphicLayer(kGraphicLayer, 0);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("UnBindGraphicLayer failed with %x!\n", s32Ret);
        return s32Ret;
    }
    s32Ret = HI_MPI_VO_BindGraphicLayer(kGraphicLayer, 0);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("BindGraphicLayer failed with %x!\n", s32Ret);
        return s32Ret;
    }
    const char* pszFile = "/dev/fb0";
    const HI_S32 fd = board_open(pszFile, O_RDWR);
    *ps32Fd = fd;
    if (fd < 0) {
        HI35XX_PRT("open %s failed!\n", pszFile);
        return HI_FAILURE;
    }
    // From here a failure closes the descriptor and hands out -1, so that no
    // caller later closes a descriptor number that is no longer ours.
    auto fail = [ps32Fd, fd](const char* what, int ret) {
        HI35XX_PRT("%s\n", what);
        board_close(fd);
        *ps32Fd = -1;
        return ret;
    };
    // Read first and then changed, so that the fields not set below keep the driver's values.
    fb_var_screeninfo stVar;
    if ((s32Ret = board_ioctl(fd, FBIOGET_VSCREENINFO, &stVar)) < 0)
        return fail("FBIOGET_VSCREENINFO failed!", s32Ret);
    stVar.xres = u32Width;
    stVar.yres = u32Height;
    stVar.xres_virtual = u32VirWidth;
    stVar.yres_virtual = u32VirHeight;
    stVar.xoffset = static_cast<HI_U32>(s32XOffset);
    stVar.yoffset = static_cast<HI_U32>(s32YOffset);
    stVar.bits_per_pixel = 32;
    // Offset, length and bit order of each channel: alpha in the top byte, then red, green and
    // blue, so opaque red is 0xFFFF0000. The lengths add up to the 32 bits per pixel.
    stVar.transp = {24, 8, 0};
    stVar.red = {16, 8, 0};
    stVar.green = {8, 8, 0};
    stVar.blue = {0, 8, 0};
    stVar.activate = FB_ACTIVATE_NOW;
    if ((s32Ret = board_ioctl(fd, FBIOPUT_VSCREENINFO, &stVar)) < 0)
        return fail("FBIOPUT_VSCREENINFO failed!", s32Ret);
    HIFB_POINT_S stPoint = {s32XOffset, s32YOffset};
    if ((s32Ret = board_ioctl(fd, FBIOPUT_SCREEN_ORIGIN_HIFB, &stPoint)) < 0)
        return fail("FBIOPUT_SCREEN_ORIGIN_HIFB failed!", s32Ret);
    HIFB_LAYER_INFO_S stLayer;
    if ((s32Ret = board_ioctl(fd, FBIOGET_LAYER_INFO, &stLayer)) < 0)
        return fail("FBIOGET_LAYER_INFO failed!", s32Ret);
    stLayer.BufMode = HIFB_LAYER_BUF_NONE;
    // The mask names the fields to apply, so only the buffer mode changes.
    stLayer.u32Mask = HIFB_LAYERMASK_BUFMODE;
    if ((s32Ret = board_ioctl(fd, FBIOPUT_LAYER_INFO, &stLayer)) < 0)
        return fail("FBIOPUT_LAYER_INFO failed!", s32Ret);
    HIFB_DDRZONE_S stZone = {0, 15};
    if ((s32Ret = board_ioctl(fd, FBIOPUT_MDDRDETECT_HIFB, &stZone)) < 0)
        return fail("FBIOPUT_MDDRDETECT_HIFB failed!", s32Ret);
    int bCompress = 1;
    if ((s32Ret = board_ioctl(fd, FBIOPUT_COMPRESSION_HIFB, &bCompress)) < 0)
        return fail("FBIOPUT_COMPRESSION_HIFB failed!", s32Ret);
    return HI_SUCCESS;
}

// Closes the descriptor only after the unbind succeeded; on failure it stays open and the caller
// still owns it.
HI_S32 HI35xx_COMM_VO_StopGraphicLayer(HI_S32 s32Fd) {
    const HI_S32 s32Ret = HI_MPI_VO_UnBindGraphicLayer(kGraphicLayer, 0);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("UnBindGraphicLayer failed with %d!\n", s32Ret);
        return s32Ret;
    }
    board_close(s32Fd);
    return HI_SUCCESS;
}

// ---- Display frame pools ---------------------------------------------------------

namespace {

// A freshly made pool gives its blocks at once; a few short waits cover a
// block that is being released elsewhere. Then the request fails.
constexpr int kBlockTries = 10;

HI_U32 Align16(HI_U32 v) {
    return (v + 15) & ~15u;
}

// Fills entries first .. first + count - 1 from one new pool of `count`
// blocks of `size` bytes.
HI_S32 FillEntries(HI_U32 first, HI_U32 count, HI_U32 size) {
    // An entry is written only once its block is taken and mapped. On failure the finished entries
    // and the pool stay until HI35xx_VB_PoolDestroy clears them. The caller keeps first + count
    // within the table.
    const VB_POOL hPool = HI_MPI_VB_CreatePool(size, count, nullptr);
    if (hPool == VB_INVALID_POOLID) {
        HI35XX_LOG(ELOG_LVL_ERROR, "HI_MPI_VB_CreatePool failed!");
        return HI_FAILURE;
    }
    for (HI_U32 i = first; i < first + count; ++i) {
        VB_BLK hBlock = VB_INVALID_HANDLE;
        // Ten tries, each followed by a wait of 10 ms, give up after about 100 ms per block.
        for (int t = 0; t < kBlockTries && hBlock == VB_INVALID_HANDLE; ++t) {
            hBlock = HI_MPI_VB_GetBlock(hPool, size, nullptr);
            if (hBlock == VB_INVALID_HANDLE)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (hBlock == VB_INVALID_HANDLE) {
            HI35XX_LOG(ELOG_LVL_ERROR, "HI_MPI_VB_GetBlock failed!");
            return HI_FAILURE;
        }
        const HI_U32 u32Phy = HI_MPI_VB_Handle2PhysAddr(hBlock);
        HI_VOID* pVir = u32Phy ? HI_MPI_SYS_Mmap(u32Phy, size) : nullptr;
        if (!pVir) {
            HI35XX_LOG(ELOG_LVL_ASSERT, "Mem dev may not open");
            // The block is not in the table yet, so HI35xx_VB_PoolDestroy would not find it; it
            // has to go back here.
            HI_MPI_VB_ReleaseBlock(hBlock);
            return HI_FAILURE;
        }
        PlatformState().l_stVbMem[i].hBlock = hBlock;
        PlatformState().l_stVbMem[i].hPool = HI_MPI_VB_Handle2PoolId(hBlock);
        PlatformState().l_stVbMem[i].u32PhyAddr = u32Phy;
        PlatformState().l_stVbMem[i].pVirAddr = pVir;
        PlatformState().l_stVbMem[i].u32BlkSize = size;
    }
    return HI_SUCCESS;
}

}  // namespace

// u32BlkCnt picks a stage and is not an exact number: up to 6 creates entries 0 to 5, 7 to 10 adds
// entry 10 and entries 6 to 9, and more than 10 adds entry 11. Each FillEntries call makes its own
// pool with one block size.
HI_S32 HI35xx_VB_PoolInit(HI_U32 u32Width, HI_U32 u32Height, HI_U32 u32BlkCnt) {
    const HI_U32 w16 = Align16(u32Width);
    // Room for a 4:2:0 frame, 1.5 bytes per pixel, at the stride HI35xx_SetVFrmInfo uses: 1366x768
    // has stride 1376 and needs 1585152 bytes.
    if (FillEntries(0, 6, Align16((w16 * 3 * u32Height) / 2)) != HI_SUCCESS)
        return HI_FAILURE;
    if (u32BlkCnt <= 6)
        return HI_SUCCESS;
    if (FillEntries(10, 1, 3110400) != HI_SUCCESS)
        return HI_FAILURE;
    const HI_U32 osd = static_cast<HI_U32>(Settings().gOsdMaxHeight) * static_cast<HI_U32>(Settings().gOsdMaxWidth);
    if (FillEntries(6, 4, Align16((osd * 3) / 2)) != HI_SUCCESS)
        return HI_FAILURE;
    if (u32BlkCnt <= 10)
        return HI_SUCCESS;
    if (FillEntries(11, 1, 622080) != HI_SUCCESS)
        return HI_FAILURE;
    return HI_SUCCESS;
}

HI_S32 HI35xx_VB_PoolDestroy(HI_VOID) {
    // Only entries that hold a block are released (handle 0 is none).
    for (VB_MEM_S& m : PlatformState().l_stVbMem) {
        if (m.hBlock == 0 || m.hBlock == VB_INVALID_HANDLE)
            continue;
        // The mapping goes first, while the block behind it is still held.
        if (m.pVirAddr)
            HI_MPI_SYS_Munmap(m.pVirAddr, m.u32BlkSize);
        const HI_S32 s32Ret = HI_MPI_VB_ReleaseBlock(m.hBlock);
        if (s32Ret != HI_SUCCESS)
            HI35XX_LOG(ELOG_LVL_ERROR, "HI_MPI_VB_ReleaseBlock failed errno 0x%x", s32Ret);
        // A zeroed entry is skipped by a second call and refused by HI35xx_SetVFrmInfo.
        memset(&m, 0, sizeof m);
    }
    // Runs after the blocks are released. It covers every pool number, not only the pools
    // HI35xx_VB_PoolInit made, and ignores the results.
    for (HI_U32 i = 0; i < VB_MAX_POOLS; ++i)
        HI_MPI_VB_DestroyPool(i);
    return HI_SUCCESS;
}

// Builds a frame description over table entry u32Index. No pixels are copied, so the frame is
// usable only until HI35xx_VB_PoolDestroy. Returns 1 on success and 0 on refusal, not HI_SUCCESS,
// and a refusal leaves pstFrame untouched.
HI_S32 HI35xx_SetVFrmInfo(VIDEO_FRAME_INFO_S* pstFrame, HI_U32 u32Index, HI_U32 u32Width, HI_U32 u32Height) {
    const HI_U32 stride = Align16(u32Width);
    // A frame that does not fit its block would let every engine task on it
    // reach into the next picture.
    if (u32Index >= HI35XX_VB_MEM_NUM || PlatformState().l_stVbMem[u32Index].hBlock == 0 ||
        static_cast<HI_U64>(stride) * u32Height * 3 / 2 > PlatformState().l_stVbMem[u32Index].u32BlkSize) {
        HI35XX_LOG(ELOG_LVL_ERROR, "frame %u of %ux%u does not fit its block", u32Index, u32Width, u32Height);
        return 0;
    }
    const VB_MEM_S& m = PlatformState().l_stVbMem[u32Index];
    memset(pstFrame, 0, sizeof *pstFrame);
    VIDEO_FRAME_S& v = pstFrame->stVFrame;
    v.u32Width = u32Width;
    v.u32Height = u32Height;
    v.u32Field = VIDEO_FIELD_FRAME;
    v.enPixelFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    v.enVideoFormat = VIDEO_FORMAT_LINEAR;
    v.enCompressMode = COMPRESS_MODE_NONE;
    v.u32Stride[0] = v.u32Stride[1] = v.u32Stride[2] = stride;
    // Chroma follows luma directly, and plane 2 starts a quarter of luma further: for 1920x1080 at
    // offsets 2073600 and 2592000.
    const HI_U32 luma = u32Height * stride;
    v.u32PhyAddr[0] = m.u32PhyAddr;
    v.u32PhyAddr[1] = m.u32PhyAddr + luma;
    v.u32PhyAddr[2] = v.u32PhyAddr[1] + luma / 4;
    v.pVirAddr[0] = m.pVirAddr;
    v.pVirAddr[1] = static_cast<HI_U8*>(m.pVirAddr) + luma;
    v.pVirAddr[2] = static_cast<HI_U8*>(v.pVirAddr[1]) + luma / 4;
    v.u64pts = 0;
    v.u32TimeRef = 0;
    pstFrame->u32PoolId = m.hPool;
    return 1;
}

// ---- Write-back ------------------------------------------------------------------------

HI_S32 HI35xx_WBC_Start(HI_S32 s32Dev, HI_U32 u32Width, HI_U32 u32Height, HI_U32 u32FrameRate) {
    // s32Dev names both the write-back unit and the display device it captures. Source, size and
    // mode are set before the unit is enabled, the depth after it.
    VO_WBC_SOURCE_S stSource;
    stSource.enSourceType = VO_WBC_SOURCE_DEV;
    stSource.u32SourceId = static_cast<HI_U32>(s32Dev);
    HI35XX_LOG(ELOG_LVL_DEBUG, "stWbcSource.enSourceType: %d, stWbcSource.u32SourceId: %d\n", stSource.enSourceType,
               s32Dev);
    HI_S32 s32Ret = SAMPLE_COMM_WBC_BindVo(s32Dev, &stSource);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("SAMPLE_COMM_WBC_BindVo failed with 0x%x!\n", s32Ret);
        return HI_FAILURE;
    }
    VO_WBC_ATTR_S stAttr;
    memset(&stAttr, 0, sizeof stAttr);
    stAttr.stTargetSize = {u32Width, u32Height};
    stAttr.enPixelFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    stAttr.u32FrameRate = u32FrameRate;
    s32Ret = HI_MPI_VO_SetWbcAttr(s32Dev, &stAttr);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_VO_SetWbcAttr failed with 0x%x!\n", s32Ret);
        return HI_FAILURE;
    }
    // The current mode is not used further, so a failure here is printed and the start goes on.
    VO_WBC_MODE_E enMode;
    s32Ret = HI_MPI_VO_GetWbcMode(s32Dev, &enMode);
    if (s32Ret != HI_SUCCESS)
        HI35XX_PRT("HI_MPI_VO_GetWbcMode failed with: 0x%x\n", s32Ret);
    s32Ret = HI_MPI_VO_SetWbcMode(s32Dev, VO_WBC_MODE_NOMAL);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_VO_SetWbcMode failed with: 0x%x\n", s32Ret);
        return HI_FAILURE;
    }
    s32Ret = HI_MPI_VO_EnableWbc(s32Dev);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_VO_EnableWbc failed with: 0x%x\n", s32Ret);
        return HI_FAILURE;
    }
    s32Ret = HI_MPI_VO_SetWbcDepth(s32Dev, 1);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_VO_SetWbcDepth failed with: 0x%x\n", s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

// Only disables the unit; the source binding and attributes set by HI35xx_WBC_Start are not undone
// here.
HI_S32 HI35xx_WBC_Stop(HI_S32 s32Wbc) {
    const HI_S32 s32Ret = HI_MPI_VO_DisableWbc(s32Wbc);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_VO_DisableWbc failed with 0x%x!\n", s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}
