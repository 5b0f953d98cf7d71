// Frame composition: the frame pool, the output refresh (and the lock frame
// that holds it), the choice of each window's picture by frame slot, the
// copy of the visible pieces (narrow ones through the scratch frame), the
// no-signal colour, the background and the flat-colour screen.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "common.h"
#include "hi35xx_comm_fun.h"
#include "hi_lowlatency.h"
#include "hi_lowlatency_internal.h"
#include "kvm_hooks.h"
#include "software_config.h"

pthread_mutex_t l_displock = PTHREAD_MUTEX_INITIALIZER;

namespace {
std::atomic<unsigned> g_composeWrites{0};
}  // namespace

bool DisplayCtx::PieceShown::operator==(const PieceShown& o) const {
    auto same = [](const hiRECT_S& a, const hiRECT_S& b) {
        return a.s32X == b.s32X && a.s32Y == b.s32Y && a.u32Width == b.u32Width && a.u32Height == b.u32Height;
    };
    return layer == o.layer && channel == o.channel && format == o.format && same(crop, o.crop) &&
           same(dest, o.dest) && kind == o.kind && phys == o.phys && pts == o.pts && x == o.x && y == o.y;
}

void NoteComposeWrite() { g_composeWrites.fetch_add(1, std::memory_order_release); }
unsigned ComposeWrites() { return g_composeWrites.load(std::memory_order_acquire); }


namespace {

inline bool SlotEmpty(const VIDEO_FRAME_INFO_S& f) { return f.stVFrame.u64pts == kEmptySlotPts; }
inline void MarkEmpty(VIDEO_FRAME_INFO_S& f) { f.stVFrame.u64pts = kEmptySlotPts; }

uint32_t HexColour(const std::string& text) { return HI35xx_RgbOfText(text.c_str()); }

bool Copy(const VIDEO_FRAME_INFO_S& dst, const VIDEO_FRAME_INFO_S& src, int dx, int dy, int sx, int sy, uint32_t w,
          uint32_t h, HI_BOOL q, HI_BOOL b) {
    return HI35xx_IVE_DmaCopy(dst, src, dx, dy, sx, sy, w, h, q, b);
}

// Source column where a 32-column block holding the piece's columns starts
// (the block stays inside the source picture where it can).
int BlockStart(const VIDEO_FRAME_INFO_S& src, const hiRECT_S& r) {
    const int width = static_cast<int>(src.stVFrame.u32Width);
    int x = r.s32X;
    if (x + 32 > width)
        x = width - 32;
    return x < 0 ? 0 : x;
}

// Where narrow pieces are staged inside the scratch frame: clear of the
// two 32-column blocks the copies compose in.
constexpr int kStageX = 128;

// A name from a command that is used as a file in the working directory:
// no path separator and no parent-directory part.
bool PlainFileName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name.find("..") == std::string::npos;
}

}  // namespace

void FrameDmaCopy(VIDEO_FRAME_INFO_S stDst, VIDEO_FRAME_INFO_S stSrc, int s32OutWidth, hiPOINT_S stPoint,
                  hiRECT_S stRect, CUT_FORMAT_S enFormat, HI_BOOL bQuery, HI_BOOL bBlock) {
    const uint32_t w = stRect.u32Width, h = stRect.u32Height;
    if (enFormat == CUT_FORMAT_PLAIN || enFormat == CUT_FORMAT_WIDE || w >= 32) {
        Copy(stDst, stSrc, stPoint.s32X, stPoint.s32Y, stRect.s32X, stRect.s32Y, w, h, bQuery, bBlock);
        return;
    }
    // A piece narrower than the 32 columns the engine copies: it is composed
    // in the scratch frame with the output's own columns around it, so that
    // only its own columns change. The source block is staged first, so the
    // piece may lie anywhere in its picture.
    const VIDEO_FRAME_INFO_S& scratch = stVoFrmInfo[VFRM_SCRATCH];
    const int bs = BlockStart(stSrc, stRect);
    const int d = stRect.s32X - bs;  // piece's first column inside the staged block
    const int iw = static_cast<int>(w);
    if (enFormat == CUT_FORMAT_LEFT) {
        // The block starts at the piece; its saved columns lie at scratch 32..63.
        int bx = stPoint.s32X;
        if (bx + 32 > s32OutWidth)
            bx = s32OutWidth - 32;
        const int off = stPoint.s32X - bx;
        Copy(scratch, stDst, 32, 0, bx, stPoint.s32Y, 32, h, HI_TRUE, HI_TRUE);
        Copy(scratch, stSrc, kStageX, 0, bs, stRect.s32Y, 32, h, HI_TRUE, HI_TRUE);
        // The piece ends the copied block, landing at scratch 32 + off.
        Copy(scratch, scratch, 32 + off + iw - 32, 0, kStageX + d + iw - 32, 0, 32, h, HI_TRUE, HI_TRUE);
        Copy(stDst, scratch, bx, stPoint.s32Y, 32, 0, 32, h, bQuery, bBlock);
    } else {
        // The block ends at the piece; its saved columns lie at scratch 0..31.
        int bx = stPoint.s32X + iw - 32;
        if (bx < 0)
            bx = 0;
        const int off = stPoint.s32X - bx;
        Copy(scratch, stDst, 0, 0, bx, stPoint.s32Y, 32, h, HI_TRUE, HI_TRUE);
        Copy(scratch, stSrc, kStageX, 0, bs, stRect.s32Y, 32, h, HI_TRUE, HI_TRUE);
        // The piece starts the copied block, landing at scratch off.
        Copy(scratch, scratch, off, 0, kStageX + d, 0, 32, h, HI_TRUE, HI_TRUE);
        Copy(stDst, scratch, bx, stPoint.s32Y, 0, 0, 32, h, bQuery, bBlock);
    }
}

void InitFramePool(DisplayCtx& c) {
    const uint32_t W = c.vo.u32Width, H = c.vo.u32Height;
    const uint32_t osdW = gbEnKvmMode ? 1920 : static_cast<uint32_t>(gOsdMaxWidth);
    const uint32_t osdH = gbEnKvmMode ? 1080 : static_cast<uint32_t>(gOsdMaxHeight);
    struct {
        uint32_t w, h;
    } sizes[VFRM_BUTT] = {{W + 64, H}, {W + 64, H}, {W + 64, H}, {W + 64, H}, {W + 64, H}, {W + 64, H},
                          {osdW, osdH}, {osdW, osdH}, {osdW, osdH}, {osdW, osdH}, {1920, 1080}, {720, 576}};
    for (int i = 0; i < VFRM_BUTT; ++i) {
        if (!HI35xx_SetVFrmInfo(&stVoFrmInfo[i], static_cast<HI_U32>(i), sizes[i].w, sizes[i].h))
            LOW_E("frame %d of the display pool is not available", i);
    }
    const hiRECT_S all{0, 0, W + 64, H};
    for (int i : {VFRM_OUTPUT, VFRM_MERGE, VFRM_BACKGROUND, VFRM_TITLE_LOCK})
        HI35xx_SetYUV420FrameRGB(stVoFrmInfo[i], all, 0x000000);
    HI35xx_SetYUV420FrameRGB(stVoFrmInfo[VFRM_NOSIGNAL], all,
                             HexColour(c.cfg->GetConfig(SoftwareConfig::kNoSignalColor)));
    HI35xx_SetYUV420FrameRGB(stVoFrmInfo[VFRM_KVM_SMALL], hiRECT_S{0, 0, 720, 576}, 0x000000);
    LoadYUV420Image("./char_32x58.yuv", hiSIZE_S{1920, 1080}, VFRM_GLYPHS);
    NoteComposeWrite();
}

void RefreshOutput(DisplayCtx& c) {
    if (gCmdLock < 1) {
        // Nothing written into the composition or the output since the
        // last copy: the output still holds the composition.
        if (!c.refreshed || c.refreshedAt != ComposeWrites()) {
            c.refreshed = HI35xx_IVE_DmaCopy(stVoFrmInfo[VFRM_OUTPUT], stVoFrmInfo[VFRM_MERGE], 0, 0, 0, 0,
                                             c.vo.u32Width, c.vo.u32Height, HI_TRUE, HI_TRUE);
            if (!c.refreshed)
                LOW_E("Dma mergbuf => Vo error!");
            c.refreshedAt = ComposeWrites();
        }
        c.title.bSaved = false;
    } else {
        --gCmdLock;
        c.refreshed = false;
    }
}

int SelectSlot(DisplayCtx& c, int p, int ch) {
    int delay;
    if (gStreamFrameRate[ch] < 1)
        delay = 60 - gSyncCompensation;
    else
        delay = 60 - static_cast<int>(gSyncCompensation * 60.0 / gStreamFrameRate[ch] + 0.5);
    c.vdecDelay[ch] = delay;
    const int expected = ((c.prevFrameId + delay) % 60 + 60) % 60;
    VIDEO_FRAME_INFO_S* ring = stVpssFrmInfo[p];
    const int prev = c.shown[p][ch];
    const int start = prev < 0 ? 5 : prev;
    int chosen = -1;
    for (int k = 0; k < 60 && chosen < 0; ++k) {
        const uint32_t lo = static_cast<uint32_t>((expected - k + 60) % 60);
        const uint32_t hi = static_cast<uint32_t>((expected + k) % 60);
        for (int t = 0; t < kDispRingSlots; ++t) {
            const int s = (start + t) % kDispRingSlots;
            const uint32_t pts = static_cast<uint32_t>(ring[s].stVFrame.u64pts);
            if (pts <= 59 && (pts == lo || pts == hi)) {
                chosen = s;
                c.textColour = k == 0 ? 3 : 1;
                break;
            }
        }
    }
    const int newest = (vpss_index[p] + kDispRingSlots - 1) % kDispRingSlots;
    if (!c.everLocked)
        chosen = SlotEmpty(ring[newest]) ? -1 : newest;
    if (prev != -1 && prev != chosen && prev != newest)
        MarkEmpty(ring[prev]);
    c.shown[p][ch] = chosen;
    c.chosen[p][ch] = chosen;
    c.expected = expected;
    return chosen;
}

void ComposeWindows(DisplayCtx& c) {
    pthread_mutex_lock(&l_displock);
    for (int p = 0; p < layer_num && p < kDispWndMax; ++p) {
        // Bounded: a scaler never holds more than its queue, and the ring six.
        for (int guard = 0; guard < 64 && !is_finishthd; ++guard) {
            const int s = vpss_index[p];
            VIDEO_FRAME_INFO_S& slot = stVpssFrmInfo[p][s];
            MarkEmpty(slot);
            if (HI_MPI_VPSS_GetChnFrame(kWndVpssGrpBase + p, 0, &slot, 0) != HI_SUCCESS) {
                MarkEmpty(slot);
                break;
            }
            HI_MPI_VPSS_ReleaseChnFrame(kWndVpssGrpBase + p, 0, &slot);
            for (int o = 0; o < kDispRingSlots; ++o) {
                if (o != s && stVpssFrmInfo[p][o].stVFrame.u64pts == slot.stVFrame.u64pts)
                    MarkEmpty(stVpssFrmInfo[p][o]);
            }
            vpss_index[p] = (s + 1) % kDispRingSlots;
        }
    }
    const VIDEO_FRAME_INFO_S& merge = stVoFrmInfo[VFRM_MERGE];
    const int W = static_cast<int>(c.vo.u32Width);
    // The pieces of the last composition are still in it when nothing else
    // wrote it since: a piece that shows the same as then (the no-signal
    // colour, the same picture of its window, in the same place) is not
    // copied again, until one piece is: from there on every piece is copied,
    // so that where pieces overlap (a widened piece) the later one still
    // lies on top.
    const size_t cuts = static_cast<size_t>(std::max(cuts_num, 0));
    const bool samePieces = c.composed && c.composedAt == ComposeWrites() && c.shownLast.size() == cuts;
    c.shownLast.resize(cuts);
    c.shownNow.resize(cuts);
    for (size_t k = 0; k < cuts; ++k) {
        const WND_INFO_S& cut = out_cuts[k];
        c.shownNow[k] = DisplayCtx::PieceShown{};
        c.shownNow[k].layer = cut.s32Layer;
        c.shownNow[k].channel = cut.s32VdChn;
        c.shownNow[k].format = cut.s32Format;
        c.shownNow[k].crop = cut.stCrop;
        c.shownNow[k].dest = cut.stDest;
    }
    bool copyAll = !samePieces;
    auto again = [&](int k) {
        copyAll = copyAll || !(c.shownNow[k] == c.shownLast[k]);
        return copyAll;
    };
    bool wrote = false;
    for (int i = 0; i < cuts_num;) {
        const int wnd = out_cuts[i].s32Layer;
        int j = i;
        while (j < cuts_num && out_cuts[j].s32Layer == wnd)
            ++j;
        const int p = wnd - 1;
        const int ch = out_cuts[i].s32VdChn;
        if (p < 0 || p >= kDispWndMax || ch < 0 || ch >= kDispVdecMax) {
            i = j;
            continue;
        }
        const int slot = SelectSlot(c, p, ch);
        PieceBufferText(c, ch, p, c.expected, slot);
        for (int k = i; k < j; ++k) {
            const WND_INFO_S& cut = out_cuts[k];
            const hiRECT_S& d = cut.stDest;
            const int X = static_cast<int>(cut.stCrop.u32Width), Y = static_cast<int>(cut.stCrop.u32Height);
            const hiPOINT_S at{d.s32X, d.s32Y};
            const CUT_FORMAT_S fmt = static_cast<CUT_FORMAT_S>(cut.s32Format);
            const hiRECT_S noSignal{std::max(0, d.s32X - X), std::max(0, d.s32Y - Y), d.u32Width, d.u32Height};
            bool showNoSignal = false;
            if (slot >= 0 && slot < kDispRingSlots) {
                const VIDEO_FRAME_INFO_S& pic = stVpssFrmInfo[p][slot];
                if (vdec_show_wait[ch] < 10 && !SlotEmpty(pic)) {
                    const hiRECT_S src{std::max(0, d.s32X - X + dma_offset[p].s32X),
                                       std::max(0, d.s32Y - Y + dma_offset[p].s32Y), d.u32Width, d.u32Height};
                    DisplayCtx::PieceShown& shown = c.shownNow[k];
                    shown.kind = 2;
                    shown.phys = pic.stVFrame.u32PhyAddr[0];
                    shown.pts = pic.stVFrame.u64pts;
                    shown.x = src.s32X;
                    shown.y = src.s32Y;
                    if (again(k)) {
                        FrameDmaCopy(merge, pic, W, at, src, fmt, HI_FALSE, HI_FALSE);
                        wrote = true;
                    }
                } else if (vdec_show_wait[ch] > 10) {
                    showNoSignal = true;
                }
            } else if (vdec_show_wait[ch] >= 10) {
                showNoSignal = true;
            }
            if (showNoSignal) {
                c.shownNow[k].kind = 1;
                if (again(k)) {
                    FrameDmaCopy(merge, stVoFrmInfo[VFRM_NOSIGNAL], W, at, noSignal, fmt, HI_FALSE, HI_FALSE);
                    wrote = true;
                }
            }
        }
        i = j;
    }
    c.shownLast.swap(c.shownNow);
    if (wrote)
        NoteComposeWrite();
    c.composedAt = ComposeWrites();
    c.composed = true;
    for (auto& row : c.chosen)
        for (int& s : row)
            s = -1;
    pthread_mutex_unlock(&l_displock);
}

void RedrawBackground(DisplayCtx& c) {
    const ComposeWriteScope noted;
    isUpdateBasemap = false;
    const uint32_t W = c.vo.u32Width, H = c.vo.u32Height;
    const std::string model = c.cfg->GetConfig(SoftwareConfig::kBaseMapModel);
    if (model == "pure") {
        HI35xx_SetYUV420FrameRGB(stVoFrmInfo[VFRM_BACKGROUND], hiRECT_S{0, 0, W + 64, H},
                                 HexColour(c.cfg->GetConfig(SoftwareConfig::kBackgroundColour)));
        return;
    }
    if (model != "picture" || kvm_osd_mode != 0)
        return;
    HI35xx_SetYUV420FrameRGB(stVoFrmInfo[VFRM_MERGE], hiRECT_S{0, 0, W + 64, H}, 0x000000);
    const std::string path = c.cfg->GetConfig(SoftwareConfig::kPicturePath);
    const uint32_t pw = static_cast<uint32_t>(str2int(c.cfg->GetConfig(SoftwareConfig::kPictureSize_w)));
    const uint32_t ph = static_cast<uint32_t>(str2int(c.cfg->GetConfig(SoftwareConfig::kPictureSize_h)));
    if (!PlainFileName(path)) {
        LOW_W("base map \"%s\" is not a file name of the picture directory", path.c_str());
        return;
    }
    if (path.find(".jpg") == std::string::npos) {
        if (!LoadYUV420Image(("./" + path).c_str(), hiSIZE_S{pw, ph}, VFRM_MERGE))
            return;
        const int cx = str2int(c.cfg->GetConfig(SoftwareConfig::kPictureCrop_x));
        const int cy = str2int(c.cfg->GetConfig(SoftwareConfig::kPictureCrop_y));
        const int cw = str2int(c.cfg->GetConfig(SoftwareConfig::kPictureCrop_w));
        const int ch = str2int(c.cfg->GetConfig(SoftwareConfig::kPictureCrop_h));
        if (!HI35xx_VGS_Scale(stVoFrmInfo[VFRM_BACKGROUND], stVoFrmInfo[VFRM_MERGE], 0, 0, W, H, cx, cy,
                              static_cast<uint32_t>(cw), static_cast<uint32_t>(ch)))
            LOW_E("Hi35xx_Vgs_Scale fialed");
        return;
    }
    // A picture uploaded to the storage directory, or one beside the
    // program, becomes ./bk.jpg (the latter replaces the former).
    std::rename(("/data/server_data/storage/" + path).c_str(), "./bk.jpg");
    const std::string local = "./" + path;
    if (local != "./bk.jpg")
        std::rename(local.c_str(), "./bk.jpg");
    int remembered = 0;
    ShowJpegImageFromFile("./bk.jpg", VFRM_BACKGROUND, hiRECT_S{0, 0, pw, ph}, remembered);
}

void CopyBackground(DisplayCtx& c) {
    const VIDEO_FRAME_INFO_S& dst = gbEnKvmMode ? stVoFrmInfo[VFRM_OUTPUT] : stVoFrmInfo[VFRM_MERGE];
    if (!HI35xx_IVE_DmaCopy(dst, stVoFrmInfo[VFRM_BACKGROUND], 0, 0, 0, 0, c.vo.u32Width, c.vo.u32Height, HI_FALSE,
                            HI_FALSE))
        LOW_E("HI35xx_IVE_DmaCopy failed");
    NoteComposeWrite();
}

void FlatColour(DisplayCtx& c) {
    const hiRECT_S all{0, 0, c.vo.u32Width, c.vo.u32Height};
    if (gbBk_on)
        HI35xx_SetYUV420FrameRGB(stVoFrmInfo[VFRM_MERGE], all, 0x00FFFF);
    else if (last_bk_on)
        HI35xx_SetYUV420FrameRGB(stVoFrmInfo[VFRM_MERGE], all, 0x000000);
    if (gbBk_on || last_bk_on)
        NoteComposeWrite();
    last_bk_on = gbBk_on;
}
