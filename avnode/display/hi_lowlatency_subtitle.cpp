// Scrolling subtitles: a text picture (./osd1.yuv) that scrolls over the
// whole video wall, moved in even steps at even frame slots so that all
// nodes of a wall stay in step; the node at the wall's left edge tells the
// others to restart when the text has run off the wall.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "common.h"
#include "hi35xx_comm_fun.h"
#include "hi_lowlatency.h"
#include "hi_lowlatency_internal.h"
#include "singleton.h"
#include "software_config.h"
#include "udpsocket.h"

namespace {

// Restart messages are sent to this group and port by the node whose s32PosX is 0; SubtitleScroll
// receives them through titleSock and compares them with strSync.
constexpr const char* kTitleGroup = "224.168.2.1";
constexpr unsigned kTitlePort = 19998;

uint32_t Hex(const std::string& s) { return HI35xx_RgbOfText(s.c_str()); }

// Step 1 of the reload: the record from the settings.
void ReadTitleSettings(SubTitle* t) {
    // Touches only what comes from the settings. s32TextWidth, s32Step, bReady and bSaved keep
    // their values, so a reload that loads no new picture goes on with the width of the last one.
    auto cfg = Singleton<SoftwareConfig>::getInstance();
    auto num = [&](int id) { return cfg->GetInt(id); };
    t->bEnable = num(SoftwareConfig::kOsdEnable) != 0;
    t->bMove = num(SoftwareConfig::kOsdMoveEnable) != 0;
    t->s32WallId = num(SoftwareConfig::kVideoWallID);
    t->s32Cycle = num(SoftwareConfig::kOsdMoveCycle);
    t->s32WallLength = num(SoftwareConfig::kOSDTotalLength);
    t->s32PosX = num(SoftwareConfig::kOsdPosX);
    t->s32PosY = num(SoftwareConfig::kOsdPosY);
    t->s32Height = num(SoftwareConfig::kOsdHigh);
    t->s32FontSize = num(SoftwareConfig::kOsdFontSize);
    t->u32FontColor = Hex(cfg->GetConfig(SoftwareConfig::kOsdFontColor));
    t->u32BandColor = Hex(cfg->GetConfig(SoftwareConfig::kOsdBGColor));
    t->s32Transparent = num(SoftwareConfig::kOSDBGTransparent);
    t->s32TextStart = num(SoftwareConfig::kOsdTextXstart);
    t->strDirection = cfg->GetConfig(SoftwareConfig::kOsdMoveDirection);
    t->strText = cfg->GetConfig(SoftwareConfig::kOsdText);
    // The offset is the text's left column on this node's own output: wall column minus the node's
    // place on the wall. A start of 2400 on a node at 1920 gives 480; a start of 0 there gives
    // -1920, text still left of this output.
    t->s32Offset = t->s32TextStart - t->s32PosX;
    char sync[48];
    // The wall number is part of the message, so walls sharing the group ignore each other's
    // restarts: wall 3 sends and accepts only "[3]MakeZero".
    snprintf(sync, sizeof sync, "[%d]%s", t->s32WallId, "MakeZero");
    t->strSync = sync;
    // Chroma is shared by two columns and two rows, so places and sizes have to be even. Clearing
    // the low bit rounds down, also below zero: 101 becomes 100, -3 becomes -4.
    t->s32PosX &= ~1;
    t->s32PosY &= ~1;
    t->s32Height &= ~1;
    t->s32TextStart &= ~1;
    t->s32Offset &= ~1;
}

// The text picture into frame 6 and its mask into frame 7.
void LoadTextPicture(SubTitle* t, uint32_t bandRows) {
    FILE* f = fopen("./osd1.yuv", "rb");
    if (!f)
        return;
    struct stat st;
    const long size = fstat(fileno(f), &st) == 0 ? static_cast<long>(st.st_size) : 0;
    if (size <= 0) {
        fclose(f);
        t->bEnable = false;
        t->bMove = false;
        return;
    }
    const int h = t->s32Height;
    // The file has no header, so its width follows from its size: width x height x 3/2 bytes. With
    // 184320 bytes and a height of 64, 122880 bytes are luma and the width is 1920.
    const int tw = static_cast<int>((2 * size / 3) / h);
    VIDEO_FRAME_INFO_S& text = Display().stVoFrmInfo[VFRM_TITLE_TEXT];
    VIDEO_FRAME_INFO_S& mask = Display().stVoFrmInfo[VFRM_TITLE_MASK];
    const int stride = static_cast<int>(text.stVFrame.u32Stride[0]);
    if (tw <= 0 || tw > static_cast<int>(text.stVFrame.u32Width) || h > static_cast<int>(text.stVFrame.u32Height) ||
        !text.stVFrame.pVirAddr[0] || !mask.stVFrame.pVirAddr[0]) {
        LOW_E("subtitle picture of %d x %d does not fit the text frame", tw, h);
        fclose(f);
        return;
    }
    t->s32TextWidth = tw;
    const hiRECT_S area{0, 0, static_cast<uint32_t>(Settings().gOsdMaxWidth), bandRows};
    // Clears more than the new picture covers, so that nothing of a wider earlier text stays
    // beside it.
    HI35xx_SetYUV420FrameYUV(text, area, 0x000000);
    auto* ty = static_cast<uint8_t*>(text.stVFrame.pVirAddr[0]);
    auto* tc = static_cast<uint8_t*>(text.stVFrame.pVirAddr[1]);
    std::vector<uint8_t> row(static_cast<size_t>(tw));
    bool whole = true;
    // A short read ends the luma loop and also skips the chroma, whose place in the file follows
    // the last luma row.
    for (int r = 0; r < h && whole; ++r) {
        whole = fread(row.data(), 1, row.size(), f) == row.size();
        if (whole)
            memcpy(ty + static_cast<size_t>(r) * stride, row.data(), row.size());
    }
    if (whole && h > 1) {
        // Chroma is one plane of h / 2 rows, each as long as a luma row because U and V bytes
        // alternate.
        for (int r = 0; r < h / 2; ++r) {
            if (fread(row.data(), 1, row.size(), f) != row.size())
                break;
            memcpy(tc + static_cast<size_t>(r) * stride, row.data(), row.size());
        }
    }
    fclose(f);
    HI35xx_SetYUV420FrameYUV(mask, area, 0xFFFFFF);
    auto* my = static_cast<uint8_t*>(mask.stVFrame.pVirAddr[0]);
    auto* mc = static_cast<uint8_t*>(mask.stVFrame.pVirAddr[1]);
    const int mstride = static_cast<int>(mask.stVFrame.u32Stride[0]);
    for (int r = 0; r < h; ++r) {
        for (int x = 0; x < tw; ++x) {
            const size_t c = static_cast<size_t>(r / 2) * stride + (x & ~1);
            // A pixel is transparent only if its luma and both bytes of its chroma pair are zero.
            // For x 5 in row 3 the pair is bytes 4 and 5 of chroma row 1.
            const bool opaque = ty[static_cast<size_t>(r) * stride + x] != 0 || tc[c] != 0 || tc[c + 1] != 0;
            if (!opaque)
                continue;
            my[static_cast<size_t>(r) * mstride + x] = 0;
            const size_t mcx = static_cast<size_t>(r / 2) * mstride + (x & ~1);
            // One opaque pixel clears the mask's chroma for its whole 2 x 2 block, as the four
            // pixels share that pair.
            mc[mcx] = 0;
            mc[mcx + 1] = 0;
        }
    }
}

// A failed copy is only logged; the callers here ignore the result and carry on with the pass.
bool DmaOrLog(const VIDEO_FRAME_INFO_S& dst, const VIDEO_FRAME_INFO_S& src, int dx, int dy, int sx, int sy,
              uint32_t w, uint32_t h, const char* what) {
    if (HI35xx_IVE_DmaCopy(dst, src, dx, dy, sx, sy, w, h, HI_TRUE, HI_TRUE))
        return true;
    LOW_E("%s", what);
    return false;
}

// dst at (dx, py) = mask AND dst, then text OR dst, over w x rows (the
// engines' minimum); rows0 of them are the band's own. A band that would
// run past the bottom of dst is composed in the scratch frame and only its
// own rows are copied back.
void Overlay(const VIDEO_FRAME_INFO_S& dst, int dx, int py, int sx, uint32_t w, uint32_t rows, uint32_t rows0) {
    const VIDEO_FRAME_INFO_S& mask = Display().stVoFrmInfo[VFRM_TITLE_MASK];
    const VIDEO_FRAME_INFO_S& text = Display().stVoFrmInfo[VFRM_TITLE_TEXT];
    // For a frame 1080 rows high, a 64-row band at row 1016 padded to 128 rows would end at 1144,
    // so it takes the way through the scratch frame, and 64 rows come back.
    const bool fits = static_cast<uint32_t>(py) + rows <= dst.stVFrame.u32Height;
    const VIDEO_FRAME_INFO_S& work = fits ? dst : Display().stVoFrmInfo[VFRM_SCRATCH];
    const int wx = fits ? dx : 0, wy = fits ? py : 0;
    // Only the band's own rows are brought in. What the scratch frame holds below them is worked
    // on too, but never copied back.
    if (!fits)
        DmaOrLog(work, dst, 0, 0, dx, py, w, rows0, "HI35xx_IVE_DmaCopy failed");
    // The AND has to come before the OR: it zeroes the destination under opaque text, so that the
    // OR yields the text's own bytes there. In the other order the mask would wipe the text.
    if (!HI35xx_IVE_And(work, mask, work, wx, wy, sx, 0, wx, wy, w, rows, HI_TRUE, HI_TRUE))
        LOW_E("HI35xx_IVE_And failed!");
    if (!HI35xx_IVE_Or(work, text, work, wx, wy, sx, 0, wx, wy, w, rows, HI_TRUE, HI_TRUE))
        LOW_E("HI35xx_IVE_Or failed!");
    if (!fits)
        DmaOrLog(dst, work, dx, py, 0, 0, w, rows0, "HI35xx_IVE_DmaCopy failed");
}

}  // namespace

void InitSubtitleParams(SubTitle* pstTitle) {
    ReadTitleSettings(pstTitle);
    // SubtitleScroll draws nothing while bReady is false, and a step of 0 keeps the text still
    // until UploadSubtitleParams has worked one out.
    pstTitle->bReady = false;
    pstTitle->bSaved = false;
    pstTitle->s32StepsPerSec = 30;
    pstTitle->s32Step = 0;
    pstTitle->s32TextWidth = 0;
    pstTitle->s32ExtraWidth = 0;
    pstTitle->s32ExtraHeight = 0;
    pstTitle->s32TitleAllowed = Singleton<SoftwareConfig>::getInstance()->GetInt(SoftwareConfig::kEnTitleOSD);
}

void UploadSubtitleParams(SubTitle* pstTitle, hiSIZE_S stBand) {
    SubTitle* t = pstTitle;
    ReadTitleSettings(t);
    HI35xx_SetYUV420FrameRGB(Display().stVoFrmInfo[VFRM_TITLE_BAND], hiRECT_S{0, 0, stBand.u32Width, stBand.u32Height},
                             t->u32BandColor);
    // The height test guards the division in LoadTextPicture.
    if ((t->bEnable || t->bMove) && t->s32Height > 0 && t->s32WallLength != 0)
        LoadTextPicture(t, stBand.u32Height);
    if (t->bMove && t->s32Cycle != 0) {
        // Comes after the picture is loaded because the way to travel includes the text's width.
        // With a wall of 3840, a text of 1920 and a cycle of 10, 5760 / 300 gives 19, rounded up
        // to 20. A result of 0 becomes 2, so slow text still moves, and an even step keeps the
        // offset even.
        int step = (t->s32WallLength + t->s32TextWidth) / (30 * t->s32Cycle);
        step = step == 0 ? 2 : (step + 1) & ~1;
        t->s32Step = step;
    }
}

bool SubtitleBandRect(const DisplayCtx& c, hiRECT_S* r) {
    const SubTitle& t = c.title;
    // Only a transparent band needs the background beneath it; with s32Transparent 0,
    // SubtitleScroll lays the band colour down itself.
    if (!t.bEnable || t.s32Transparent != 1)
        return false;
    *r = hiRECT_S{0, t.s32PosY, c.vo.u32Width, static_cast<uint32_t>(std::max(t.s32Height, 0))};
    return true;
}

void SubtitleBand(DisplayCtx& c) {
    hiRECT_S band;
    if (!SubtitleBandRect(c, &band))
        return;
    HI35xx_IVE_DmaCopy(Composition(c), Display().stVoFrmInfo[VFRM_BACKGROUND], 0, band.s32Y, 0, band.s32Y, band.u32Width,
                       band.u32Height, HI_TRUE, HI_TRUE);
    NoteComposed(c, band);
}

// Moves the text first and draws second, so the offset also advances on a node where no text is
// visible at the moment.
void SubtitleScroll(DisplayCtx& c) {
    SubTitle& t = c.title;
    if (!t.bReady || !t.bEnable)
        return;
    CatchUp(c);  // before anything is drawn, into the composition or the shown frame
    const int W = static_cast<int>(c.vo.u32Width), H = static_cast<int>(c.vo.u32Height);
    const int G = Pipeline().gFrameID, tw = t.s32TextWidth, T = t.s32WallLength, px = t.s32PosX;
    const bool left = t.strDirection == "left", right = t.strDirection == "right";
    if (t.bMove && t.s32Step != 0) {
        // Steps are taken in even frame slots only, which is why the step was worked out for 30
        // moves a second.
        if (G % 2 == 0)
            t.s32Offset += right ? t.s32Step : -t.s32Step;
        char buf[100];
        int n = c.titleSock ? c.titleSock->RecvFrom(buf, 99) : -1;
        // Tested after the step, so a restart overrides it. The message must match in full length,
        // and at most one is taken per pass.
        if (n > 0 && std::string(buf, static_cast<size_t>(n)) == t.strSync) {
            if (left)
                t.s32Offset = T - px;
            else if (right)
                t.s32Offset = -tw - px;
        }
        // Both tests are in wall columns, offset plus px. On a node at 1920 with a text of 600,
        // leftward text has left the wall once the offset is below -2520.
        const bool wrapLeft = left && t.s32Offset + tw < -px;
        const bool wrapRight = right && t.s32Offset + px > T;
        // Waiting for slot 0 gives all nodes the same moment to wrap. Each node wraps by itself;
        // the message from the left edge brings along those that have drifted.
        if ((wrapLeft || wrapRight) && G == 0) {
            if (px == 0 && c.titleSock)
                c.titleSock->SendTo(kTitleGroup, kTitlePort, t.strSync.data(), static_cast<long>(t.strSync.size()));
            t.s32Offset = wrapLeft ? T - px : -tw - px;
        }
    }
    const VIDEO_FRAME_INFO_S& merge = Composition(c);
    const VIDEO_FRAME_INFO_S& band = Display().stVoFrmInfo[VFRM_TITLE_BAND];
    if (t.s32Transparent == 0) {
        // Done before the visibility test below, so the coloured band spans the output even when
        // no text is on it.
        DmaOrLog(merge, band, 0, t.s32PosY, 0, 0, static_cast<uint32_t>(W), static_cast<uint32_t>(t.s32Height),
                 "Dma mergbuf => Vo error!");
        NoteComposed(c, hiRECT_S{0, t.s32PosY, static_cast<uint32_t>(W), static_cast<uint32_t>(t.s32Height)});
    }
    const int o = t.s32Offset;
    const hiRECT_S vis = RectAndRect(hiRECT_S{o, t.s32PosY, static_cast<uint32_t>(std::max(tw, 0)),
                                              static_cast<uint32_t>(std::max(t.s32Height, 0))},
                                     hiRECT_S{0, 0, c.vo.u32Width, c.vo.u32Height});
    if (vis.u32Width == 0 || vis.u32Height == 0)
        return;
    int dx = 0, sx = 0, width = 0;
    // Text starting left of the output is read from its first visible column: offset -200 with a
    // width of 600 gives sx 200 and width 400, drawn at column 0.
    if (o >= 0) {
        dx = o;
        width = tw;
    } else {
        sx = -o;
        width = tw + o;
    }
    // A band reaching below the output is moved up whole: height 64 at row 1040 of 1080 is drawn
    // at row 1016.
    const int py = t.s32PosY + t.s32Height > H ? H - t.s32Height : t.s32PosY;
    if (dx + width >= W)
        width = W - dx;
    int rows = t.s32Height;
    if (py + rows >= H)
        rows = H - py;
    // Taken before the rows are padded to 128, since copies and restores must cover the band's
    // real rows only.
    const uint32_t rows0 = static_cast<uint32_t>(std::max(rows, 0));
    t.s32ExtraWidth = width < 64 ? 64 - width : 0;
    if (width < 64)
        width = 64;
    t.s32ExtraHeight = rows < 128 ? 128 - rows : 0;
    if (rows < 128)
        rows = 128;
    const uint32_t uw = static_cast<uint32_t>(width), ur = static_cast<uint32_t>(rows);
    // The band frame keeps the band from its row 0 (it has the OSD height,
    // the band may lie anywhere on the output).
    if (Pipeline().gCmdLock < 1) {
        // Keeps the picture beneath the text before the text is drawn over it. The lock branch
        // below builds its band from this copy.
        if (t.s32Transparent == 1)
            DmaOrLog(band, merge, 0, 0, 0, py, static_cast<uint32_t>(W), rows0, "Dma mergbuf => Vo error!");
        Overlay(merge, dx, py, sx, uw, ur, rows0);
        NoteComposed(c, hiRECT_S{dx, py, uw, ur});
        return;
    }
    // The lock frame holds the output: the band goes into the shown frame.
    const VIDEO_FRAME_INFO_S& out = ShownFrame(c);
    const VIDEO_FRAME_INFO_S& lock = Display().stVoFrmInfo[VFRM_TITLE_LOCK];
    // The shown frame gets the band composed in the previous pass, so the first time there is
    // nothing to copy yet.
    if (t.bSaved) {
        DmaOrLog(out, lock, 0, py, 0, py, static_cast<uint32_t>(W), rows0, "HI35xx_IVE_DmaCopy failed");
        NoteShownWrite(c, hiRECT_S{0, py, static_cast<uint32_t>(W), rows0});
    }
    t.bSaved = true;
    // Starting from the text-free band each time removes the text at its previous offset before it
    // is drawn at the new one.
    DmaOrLog(lock, band, 0, py, 0, 0, static_cast<uint32_t>(W), rows0, "HI35xx_IVE_DmaCopy failed");
    Overlay(lock, dx, py, sx, uw, ur, rows0);
    // Rows above the band get the band's own top rows back; the copy never
    // reaches the band itself.
    if (t.s32ExtraHeight > 0 && py >= t.s32ExtraHeight)
        DmaOrLog(lock, band, 0, 0, 0, 0, static_cast<uint32_t>(W), static_cast<uint32_t>(t.s32ExtraHeight),
                 "HI35xx_IVE_DmaCopy failed");
}
