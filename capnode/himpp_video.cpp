// The capture thread: every captured frame gets its frame slot, the
// overlay (text or picture) and the annotation marks, and goes to the
// main-stream encoder and both scaler groups.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cap_log.h"
#include "common.h"
#include "global.h"
#include "hi35xx_comm_fun.h"
#include "himpp_master.h"
#include "osd_text.h"
#include "singleton.h"
#include "software_config.h"

namespace capnode {

namespace {

// The slot registers that the board driver writes for each capture buffer:
// the buffer's address and the frame number in the low byte (0xFF: drop).
const HI_U32 kViSlotRegs[7] = {0x130D4900, 0x130D4910, 0x130D5900, 0x130D5910,
                               0x130D6900, 0x130D6910, 0x130D7900};

// The overlay content sits this many rows down in the overlay frames: the
// engine's chroma rows (at least 64) of a short region then still find rows
// of the overlay frames above them.
constexpr int kOsdTop = 64;

// Zero bytes leave a picture unchanged under OR, and 0xFF bytes leave it unchanged under AND. The
// two values are the blank fills of the overlay and the mask, bit patterns rather than colours
// meant to be seen.
constexpr YUV_COLOR_S kBlack = {0, 0, 0};
constexpr YUV_COLOR_S kWhite = {0xFF, 0xFF, 0xFF};

// Place of the overlay in the captured picture and its size. In the overlay and mask frames the
// same area starts at column 0, row kOsdTop.
struct OsdRegion {
    int x = 0, y = 0, w = 0, h = 0;
};

// Loads "./osd1.yuv" into the overlay at row kOsdTop and clears the mask
// under every pixel that is not all zero. The region's width and height.
void putPicFrame(const VIDEO_FRAME_INFO_S& overlay, const VIDEO_FRAME_INFO_S& mask, OsdRegion* rect, int cap_h) {
    // Even, because two luma rows share one chroma row, and at least 2, because the width is found
    // by dividing by it: 101 becomes 100, and 0 becomes 2.
    rect->h = std::max(viParam.s32OsdHigh, 2) & ~1;
    FILE* fp = std::fopen("./osd1.yuv", "rb");
    // Without the file the region keeps its width of 0 and both frames stay blank.
    if (!fp) {
        CAPNODE_PRT_AS("putPicFrame", "open osd.yuv error\n");
        return;
    }
    std::fseek(fp, 0, SEEK_END);
    const long len = std::ftell(fp);
    std::fseek(fp, 0, SEEK_SET);
    if (len <= 0) {
        CAPNODE_PRT_AS("putPicFrame", "xxxxxxxxxxxxx pic error\n");
        std::fclose(fp);
        return;
    }
    const int height = rect->h;
    // The file has no header, so its width follows from its length at 1.5 bytes per pixel: 30000
    // bytes are 20000 pixels, which at a height of 100 makes 200 columns.
    const int width = static_cast<int>((len * 2 / 3) / height);
    rect->w = width;
    const VIDEO_FRAME_S& o = overlay.stVFrame;
    const VIDEO_FRAME_S& m = mask.stVFrame;
    const int stride = static_cast<int>(o.u32Stride[0]);
    // The content starts kOsdTop rows down, so a frame 1200 rows high has room for 1136 of them.
    const int rows = std::min(height, static_cast<int>(o.u32Height) - kOsdTop);
    const int cols = std::min(width, static_cast<int>(o.u32Width));
    uint8_t* oy = static_cast<uint8_t*>(o.pVirAddr[0]);
    uint8_t* ouv = static_cast<uint8_t*>(o.pVirAddr[1]);
    uint8_t* my = static_cast<uint8_t*>(m.pVirAddr[0]);
    uint8_t* muv = static_cast<uint8_t*>(m.pVirAddr[1]);
    std::vector<uint8_t> line(static_cast<size_t>(std::max(width, 1)));
    // Luma lines, then chroma lines, each of the file's width; what lies
    // beyond the overlay frame is read and left out.
    for (int r = 0; r < height; ++r) {
        // A file that ends early stops the copy; the rows not reached stay zero, which counts as
        // transparent below.
        if (std::fread(line.data(), 1, line.size(), fp) != line.size())
            break;
        if (r < rows)
            std::memcpy(oy + (kOsdTop + r) * stride, line.data(), static_cast<size_t>(cols));
    }
    // Chroma has half as many lines but the same byte width, since U and V are interleaved. It
    // starts at row kOsdTop / 2 = 32 of its plane.
    for (int r = 0; r < height / 2; ++r) {
        if (std::fread(line.data(), 1, line.size(), fp) != line.size())
            break;
        if (r < rows / 2)
            std::memcpy(ouv + (kOsdTop / 2 + r) * stride, line.data(), static_cast<size_t>(cols));
    }
    std::fclose(fp);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            // Four pixels share one chroma pair: the pixel at r = 3, c = 5 has its luma in row 67,
            // column 5, and its chroma in row 33, columns 4 and 5.
            const int yo = (kOsdTop + r) * stride + c;
            const int co = (kOsdTop / 2 + r / 2) * stride + (c & ~1);
            // Transparent means zero in luma and in both chroma bytes. Ordinary black in the file,
            // with chroma 128, is therefore opaque and covers the picture.
            if (oy[yo] != 0 || ouv[co] != 0 || ouv[co + 1] != 0) {
                my[yo] = 0;
                muv[co] = 0;
                muv[co + 1] = 0;
            }
        }
    if (rect->y > cap_h - rect->h)
        rect->y = std::max(0, cap_h - rect->h);
}

// Redraws the text overlay into the overlay and mask frames; the region.
void DrawText(OsdText& text, const VIDEO_FRAME_INFO_S& overlay, const VIDEO_FRAME_INFO_S& mask, OsdRegion* rect,
              int cap_w, int cap_h) {
    auto cfg = Singleton<SoftwareConfig>::getInstance();
    // The name holds at most 103 bytes and the colour 39 (their buffers).
    const std::string name = cfg->GetConfig(SoftwareConfig::kChn0_Osd_Name).substr(0, 103);
    const OSD_COLOR_S colour = ParseOsdColor(cfg->GetConfig(SoftwareConfig::kChn0_Osd_Color).substr(0, 39));
    // The count of glyphs to draw; at 0 or below the overlay stays blank and the region is sized
    // from the text height alone.
    const int n = text.Render(name, str2int(cfg->GetConfig(SoftwareConfig::kChn0_Osd_Size)));
    int pen = 0, last_end = 0;
    if (n > 0) {
        const auto& glyphs = text.Glyphs();
        const auto& codes = text.CodePoints();
        // The largest bearing sets the common baseline: with top at 40, a glyph of bearing 30
        // starts 10 rows lower than the tallest one.
        int top = 0;
        for (const GLYPH_BITMAP_S& g : glyphs)
            top = std::max(top, g.bearing);
        for (int k = 0; k < n; ++k) {
            const GLYPH_BITMAP_S& g = glyphs[k];
            // A glyph that would cross the right edge is left out whole, but the pen still moves
            // on by its width.
            if (pen + g.width <= cap_w && top - g.bearing <= cap_h) {
                // The same glyph goes into overlay and mask with the same colour. Where both hold
                // a byte c, a picture byte p becomes (p AND c) OR c, which is c whatever p was.
                putTextFrame(g, pen, kOsdTop + top - g.bearing, overlay, colour);
                putTextFrame(g, pen, kOsdTop + top - g.bearing, mask, colour);
            }
            last_end = pen + g.width;
            // A glyph 20 wide at pen 0 puts the next one at 26, or at 50 when the next is a space.
            // last_end leaves this gap out.
            const bool space_next = k + 1 < n && codes[k + 1] == 32;
            pen += g.width + (space_next ? 30 : 6);
        }
    }
    const int height = text.TextHeight();
    // Placed by the text height, while the region is at least 64 rows high, so StartVideoGet may
    // move it again: with 1080 rows, text 40 high and y at 1060, this gives 1040 and the later
    // clamp 1016.
    if (rect->y > cap_h - height)
        rect->y = cap_h - height;
    rect->w = std::min(last_end + 64, cap_w);
    rect->h = std::max(height, 64);
}

}  // namespace

// Runs until pthread_running_viget is cleared. A frame is taken, numbered, drawn on in place, sent
// to the encoder and the scaler groups, and then given back to the capture channel.
int HimppMaster::StartVideoGet() {
    VIDEO_FRAME_INFO_S st0Frame, st1Frame, osdFrame, osdMask;
    HI35xx_StructureVFrmInfo(&st0Frame, 0, max_w_, max_h_);
    HI35xx_StructureVFrmInfo(&st1Frame, 1, max_w_, max_h_);
    HI35xx_StructureVFrmInfo(&osdFrame, 2, max_w_, max_h_);
    HI35xx_StructureVFrmInfo(&osdMask, 3, max_w_, max_h_);
    // Frames 0 and 1 are the OR and AND sources of the marks. Filled like this they change nothing
    // in the picture until something is drawn into them.
    HI35xx_PaddingYUV420FrameYUV(&st0Frame, 0, 0, max_w_, max_h_, kBlack);
    HI35xx_PaddingYUV420FrameYUV(&st1Frame, 0, 0, max_w_, max_h_, kWhite);

    OsdText text;
    OsdRegion region;
    int slot = 0;
    bool drop = false;
    VIDEO_FRAME_INFO_S frame;
    while (pthread_running_viget) {
        // While paused no frame is taken; the flag is polled again after 500 microseconds.
        if (!l_startloop) {
            usleep(500);
            continue;
        }
        HI_S32 s32Ret = HI_MPI_VI_GetFrame(vi_chn_, &frame, -1);
        if (s32Ret != HI_SUCCESS) {
            printf("get vi frame err:0x%x\n", s32Ret);
            usleep(1000);
            continue;
        }
        if (vi_flag == 0) {
            slot = glFrameID;
        } else {
            for (HI_U32 reg : kViSlotRegs) {
                HI_U32 v = 0;
                if (Hi_GetReg(reg, &v) != HI_SUCCESS)
                    continue;
                // The low byte carries the frame number, so the addresses are compared without it.
                if ((v & 0xFFFFFF00u) != (frame.stVFrame.u32PhyAddr[0] & 0xFFFFFF00u))
                    continue;
                if ((v & 0xFF) == 0xFF) {
                    drop = true;
                } else {
                    // Adding 63 modulo 60 moves the number on by 3 within 0 to 59: 0 becomes 3,
                    // and 57 becomes 0.
                    slot = static_cast<int>(((v & 0xFF) + 63) % 60);
                    drop = false;
                    Hi_SetReg(reg, 0);
                }
                break;
            }
        }
        pts = slot;
        if (!drop) {
            // The slot replaces the top byte of the timestamp and the capture time keeps the lower
            // 56 bits, so both go along with the frame to the encoder and the scalers.
            frame.stVFrame.u64pts = (frame.stVFrame.u64pts & 0x00FFFFFFFFFFFFFFull) |
                                    (static_cast<HI_U64>(static_cast<uint8_t>(slot)) << 56);
            if (viParam.s32OsdEnable == 1) {
                // The overlay is redrawn on a change and otherwise reused from the two frames and
                // region, which outlive the loop turn. Both frames are blanked first, or the old
                // content would show through.
                if (osd_chng) {
                    HI35xx_PaddingYUV420FrameYUV(&osdFrame, 0, 0, max_w_, max_h_, kBlack);
                    HI35xx_PaddingYUV420FrameYUV(&osdMask, 0, 0, max_w_, max_h_, kWhite);
                    region = OsdRegion();
                    region.x = viParam.s32OsdX;
                    region.y = viParam.s32OsdY;
                    osd_chng = 0;
                    if (viParam.s32OsdMode == 0)
                        DrawText(text, osdFrame, osdMask, &region, static_cast<int>(cap_w_),
                                 static_cast<int>(cap_h_));
                    else
                        putPicFrame(osdFrame, osdMask, &region, static_cast<int>(cap_h_));
                    // The region stays inside the picture.
                    region.w = std::max(std::min(region.w, static_cast<int>(cap_w_)), 0);
                    region.h = std::max(std::min(region.h, static_cast<int>(cap_h_)), 0);
                    // The position is clamped after the size because it depends on it: in a
                    // picture 1920 wide, a region 300 wide at x = 1800 moves to 1620.
                    region.x = std::max(0, std::min(region.x, static_cast<int>(cap_w_) - region.w));
                    region.y = std::max(0, std::min(region.y, static_cast<int>(cap_h_) - region.h));
                    printf("xxxxxxxxxxxxx osd_x=%d, osd_y=%d, osd_w=%d, osd_h=%d\n", region.x, region.y, region.w,
                           region.h);
                }
                // AND first cuts the overlay's shape out of the picture, then OR fills it in. In
                // the other order the mask's zeros would wipe out the overlay just drawn.
                if (!Hi35xx_IVE_And(&frame, &frame, &osdMask, region.x, region.y, region.x, region.y, 0, kOsdTop,
                                    region.w, region.h, HI_TRUE, HI_TRUE))
                    CAPNODE_PRT("HI35xx_IVE_And failed!\n");
                if (!Hi35xx_IVE_Or(&frame, &frame, &osdFrame, region.x, region.y, region.x, region.y, 0, kOsdTop,
                                   region.w, region.h, HI_TRUE, HI_TRUE))
                    CAPNODE_PRT("HI35xx_IVE_Or failed!\n");
            }
            // The marks are read from offset (cx, cy) of their frames, so their coordinates belong
            // to the full frame and not to the captured part.
            if (start_mark_flag) {
                const HI_S32 cx = viParam.s32CapX, cy = viParam.s32CapY;
                if (!Hi35xx_IVE_And(&frame, &frame, &st1Frame, 0, 0, 0, 0, cx, cy, cap_w_, cap_h_, HI_TRUE,
                                    HI_TRUE))
                    CAPNODE_PRT("HI35xx_IVE_And failed!\n");
                if (!Hi35xx_IVE_Or(&frame, &frame, &st0Frame, 0, 0, 0, 0, cx, cy, cap_w_, cap_h_, HI_TRUE, HI_TRUE))
                    CAPNODE_PRT("HI35xx_IVE_Or failed!\n");
            }
            // Copies the frame's description, not its pixels, so that the scaler groups get it as
            // it was before the encoder call.
            const VIDEO_FRAME_INFO_S copy = frame;
            s32Ret = HI_MPI_VENC_SendFrame(venc_chn_[0], &frame, -1);
            if (s32Ret != HI_SUCCESS)
                printf("VencChn_[%d] Send Frame failed:0x%x\n", venc_chn_[0], s32Ret);
            frame = copy;
            s32Ret = HI_MPI_VPSS_SendFrame(0, &frame, -1);
            if (s32Ret != HI_SUCCESS)
                printf("VPSS 0 Send Frame failed:0x%x\n", s32Ret);
            s32Ret = HI_MPI_VPSS_SendFrame(1, &frame, -1);
            if (s32Ret != HI_SUCCESS)
                printf("VPSS 1 Send Frame failed:0x%x\n", s32Ret);
        }
        // Reached for dropped frames too: a buffer that is not given back is lost to the capture
        // channel.
        s32Ret = HI_MPI_VI_ReleaseFrame(vi_chn_, &frame);
        if (s32Ret != HI_SUCCESS)
            printf("release vi frame err:0x%x\n", s32Ret);
        if (start_mark_flag) {
            // While marks are shown every second frame is let go.
            VIDEO_FRAME_INFO_S skip;
            // Waits for the next frame and hands it straight back, so 60 captured frames a second
            // leave 30 to be processed.
            s32Ret = HI_MPI_VI_GetFrame(vi_chn_, &skip, -1);
            if (s32Ret != HI_SUCCESS)
                printf("get vi frame err:0x%x\n", s32Ret);
            else
                HI_MPI_VI_ReleaseFrame(vi_chn_, &skip);
        }
    }
    return 0;
}

// The thread lasts as long as StartVideoGet; the argument is not used.
void* mvideoproc(void*) {
    auto master = Singleton<HimppMaster>::getInstance();
    master->StartVideoGet();
    return nullptr;
}

}  // namespace capnode
