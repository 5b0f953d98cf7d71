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
    return layer == o.layer && channel == o.channel && format == o.format && crop == o.crop && dest == o.dest &&
           kind == o.kind && phys == o.phys && timeRef == o.timeRef && pts == o.pts && x == o.x && y == o.y;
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

// FrameDmaCopy with its result: false when a copy was refused.
bool PieceCopy(const VIDEO_FRAME_INFO_S& stDst, const VIDEO_FRAME_INFO_S& stSrc, int s32OutWidth, hiPOINT_S stPoint,
               hiRECT_S stRect, CUT_FORMAT_S enFormat, HI_BOOL bQuery, HI_BOOL bBlock) {
    const uint32_t w = stRect.u32Width, h = stRect.u32Height;
    if (enFormat == CUT_FORMAT_PLAIN || enFormat == CUT_FORMAT_WIDE || w >= 32)
        return Copy(stDst, stSrc, stPoint.s32X, stPoint.s32Y, stRect.s32X, stRect.s32Y, w, h, bQuery, bBlock);
    // A piece narrower than the 32 columns the engine copies: it is composed
    // in the scratch frame with the output's own columns around it, so that
    // only its own columns change. The source block is staged first, so the
    // piece may lie anywhere in its picture.
    const VIDEO_FRAME_INFO_S& scratch = Display().stVoFrmInfo[VFRM_SCRATCH];
    const int bs = BlockStart(stSrc, stRect);
    const int d = stRect.s32X - bs;  // piece's first column inside the staged block
    const int iw = static_cast<int>(w);
    bool ok;
    if (enFormat == CUT_FORMAT_LEFT) {
        // The block starts at the piece; its saved columns lie at scratch 32..63.
        int bx = stPoint.s32X;
        if (bx + 32 > s32OutWidth)
            bx = s32OutWidth - 32;
        const int off = stPoint.s32X - bx;
        ok = Copy(scratch, stDst, 32, 0, bx, stPoint.s32Y, 32, h, HI_TRUE, HI_TRUE) &&
             Copy(scratch, stSrc, kStageX, 0, bs, stRect.s32Y, 32, h, HI_TRUE, HI_TRUE) &&
             // The piece ends the copied block, landing at scratch 32 + off.
             Copy(scratch, scratch, 32 + off + iw - 32, 0, kStageX + d + iw - 32, 0, 32, h, HI_TRUE, HI_TRUE) &&
             Copy(stDst, scratch, bx, stPoint.s32Y, 32, 0, 32, h, bQuery, bBlock);
    } else {
        // The block ends at the piece; its saved columns lie at scratch 0..31.
        int bx = stPoint.s32X + iw - 32;
        if (bx < 0)
            bx = 0;
        const int off = stPoint.s32X - bx;
        ok = Copy(scratch, stDst, 0, 0, bx, stPoint.s32Y, 32, h, HI_TRUE, HI_TRUE) &&
             Copy(scratch, stSrc, kStageX, 0, bs, stRect.s32Y, 32, h, HI_TRUE, HI_TRUE) &&
             // The piece starts the copied block, landing at scratch off.
             Copy(scratch, scratch, off, 0, kStageX + d, 0, 32, h, HI_TRUE, HI_TRUE) &&
             Copy(stDst, scratch, bx, stPoint.s32Y, 0, 0, 32, h, bQuery, bBlock);
    }
    return ok;
}

// The output area {0, 0, W, H}.
hiRECT_S Area(const DisplayCtx& c) { return hiRECT_S{0, 0, c.vo.u32Width, c.vo.u32Height}; }

// r inside the output, widened to even edges (the frames' chroma is one
// pair per 2 x 2 pixels); empty when nothing of it is inside.
hiRECT_S EvenInside(const DisplayCtx& c, const hiRECT_S& r) {
    const hiRECT_S in = RectAndRect(r, Area(c));
    if (in.u32Width == 0 || in.u32Height == 0)
        return hiRECT_S{0, 0, 0, 0};
    const int32_t x0 = in.s32X & ~1, y0 = in.s32Y & ~1;
    const int32_t x1 = (in.s32X + static_cast<int32_t>(in.u32Width) + 1) & ~1;
    const int32_t y1 = (in.s32Y + static_cast<int32_t>(in.u32Height) + 1) & ~1;
    return RectAndRect(hiRECT_S{x0, y0, static_cast<uint32_t>(x1 - x0), static_cast<uint32_t>(y1 - y0)}, Area(c));
}

// Adds r to a list of areas unless the list holds it already.
void AddArea(std::vector<hiRECT_S>& list, const hiRECT_S& r) {
    if (r.u32Width == 0 || r.u32Height == 0)
        return;
    for (const hiRECT_S& o : list) {
        if (RectAndRect(r, o) == r)
            return;
    }
    // A list that keeps growing (a long lock frame while a text moves)
    // becomes the one area that holds it all.
    constexpr size_t kMaxAreas = 256;
    if (list.size() >= kMaxAreas) {
        hiRECT_S all = r;
        for (const hiRECT_S& o : list)
            all = RectOrRect(all, o);
        list.assign(1, all);
        return;
    }
    list.push_back(r);
}

// Copies area r of src into dst at the same place, whatever its width
// (narrower than the engine's 32 columns: staged, the columns around keep
// their content).
bool CopyArea(const DisplayCtx& c, const VIDEO_FRAME_INFO_S& dst, const VIDEO_FRAME_INFO_S& src, const hiRECT_S& r,
              HI_BOOL block) {
    const hiPOINT_S at{r.s32X, r.s32Y};
    return PieceCopy(dst, src, static_cast<int>(c.vo.u32Width), at, r,
                     r.u32Width >= 32 ? CUT_FORMAT_PLAIN : CUT_FORMAT_LEFT, block, block);
}

}  // namespace

void FrameDmaCopy(VIDEO_FRAME_INFO_S stDst, VIDEO_FRAME_INFO_S stSrc, int s32OutWidth, hiPOINT_S stPoint,
                  hiRECT_S stRect, CUT_FORMAT_S enFormat, HI_BOOL bQuery, HI_BOOL bBlock) {
    PieceCopy(stDst, stSrc, s32OutWidth, stPoint, stRect, enFormat, bQuery, bBlock);
}

VIDEO_FRAME_INFO_S& Composition(const DisplayCtx& c) { return Display().stVoFrmInfo[c.back]; }
VIDEO_FRAME_INFO_S& ShownFrame(const DisplayCtx& c) { return Display().stVoFrmInfo[c.front]; }

void NoteComposed(DisplayCtx& c, hiRECT_S r) {
    r = EvenInside(c, r);
    if (r.u32Width == 0 || r.u32Height == 0)
        return;
    AddArea(c.stale[c.front], r);
    for (DisplayCtx::PieceHeld& p : c.pieces) {
        if (p.shown.dest && r)
            p.clean = false;
    }
    c.unsent = true;
}

void NoteShownWrite(DisplayCtx& c, hiRECT_S r) {
    AddArea(c.stale[c.front], EvenInside(c, r));
}

HI_S32 SendOutputFrame(const DisplayCtx& c, int frame) {
    // The output frames are wider than the output (their pool width is
    // W + 64): the device gets the visible width, the frame's stride stays.
    VIDEO_FRAME_INFO_S shown = Display().stVoFrmInfo[frame];
    shown.stVFrame.u32Width = c.vo.u32Width;
    shown.stVFrame.u32Height = c.vo.u32Height;
    return HI_MPI_VO_SendFrame(0, 0, &shown, frame == c.front ? -1 : 0);
}

void InitFramePool(DisplayCtx& c) {
    const uint32_t W = c.vo.u32Width, H = c.vo.u32Height;
    const uint32_t osdW = Settings().gbEnKvmMode ? 1920 : static_cast<uint32_t>(Settings().gOsdMaxWidth);
    const uint32_t osdH = Settings().gbEnKvmMode ? 1080 : static_cast<uint32_t>(Settings().gOsdMaxHeight);
    struct {
        uint32_t w, h;
    } sizes[VFRM_BUTT] = {{W + 64, H}, {W + 64, H}, {W + 64, H}, {W + 64, H}, {W + 64, H}, {W + 64, H},
                          {osdW, osdH}, {osdW, osdH}, {osdW, osdH}, {osdW, osdH}, {1920, 1080}, {720, 576}};
    for (int i = 0; i < VFRM_BUTT; ++i) {
        if (!HI35xx_SetVFrmInfo(&Display().stVoFrmInfo[i], static_cast<HI_U32>(i), sizes[i].w, sizes[i].h))
            LOW_E("frame %d of the display pool is not available", i);
    }
    const hiRECT_S all{0, 0, W + 64, H};
    for (int i : {VFRM_OUTPUT, VFRM_MERGE, VFRM_BACKGROUND, VFRM_TITLE_LOCK})
        HI35xx_SetYUV420FrameRGB(Display().stVoFrmInfo[i], all, 0x000000);
    HI35xx_SetYUV420FrameRGB(Display().stVoFrmInfo[VFRM_NOSIGNAL], all,
                             HexColour(c.cfg->GetConfig(SoftwareConfig::kNoSignalColor)));
    HI35xx_SetYUV420FrameRGB(Display().stVoFrmInfo[VFRM_KVM_SMALL], hiRECT_S{0, 0, 720, 576}, 0x000000);
    LoadYUV420Image("./char_32x58.yuv", hiSIZE_S{1920, 1080}, VFRM_GLYPHS);
    NoteComposeWrite();
}

void RefreshOutput(DisplayCtx& c) {
    if (Pipeline().gCmdLock < 1) {
        c.present = true;
        c.title.bSaved = false;
    } else {
        --Pipeline().gCmdLock;
        c.present = false;
    }
}

void PresentOutput(DisplayCtx& c) {
    const unsigned writes = ComposeWrites();
    if (!c.present || (!c.unsent && writes == c.writesPresented))
        return;
    CatchUp(c);  // a frame handed over for a write by others is whole too
    const HI_S32 ret = SendOutputFrame(c, c.back);
    if (ret != HI_SUCCESS) {
        // The output keeps its frame; the composition goes on in the other.
        LOW_E("HI_MPI_VO_SendFrame failed with %#x\n", ret);
        return;
    }
    std::swap(c.front, c.back);
    c.unsent = false;
    c.writesPresented = writes;
}

int SelectSlot(DisplayCtx& c, int p, int ch) {
    int delay;
    if (Pipeline().gStreamFrameRate[ch] < 1)
        delay = 60 - Settings().gSyncCompensation;
    else
        delay = 60 - static_cast<int>(Settings().gSyncCompensation * 60.0 / Pipeline().gStreamFrameRate[ch] + 0.5);
    c.vdecDelay[ch] = delay;
    const int expected = ((c.prevFrameId + delay) % 60 + 60) % 60;
    VIDEO_FRAME_INFO_S* ring = Display().stVpssFrmInfo[p];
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
    const int newest = (Display().vpss_index[p] + kDispRingSlots - 1) % kDispRingSlots;
    if (!c.everLocked)
        chosen = SlotEmpty(ring[newest]) ? -1 : newest;
    if (prev != -1 && prev != chosen && prev != newest)
        MarkEmpty(ring[prev]);
    c.shown[p][ch] = chosen;
    c.chosen[p][ch] = chosen;
    c.expected = expected;
    return chosen;
}

namespace {

// Takes the newest pictures of every window into its ring (l_displock held).
void TakeWindowPictures() {
    for (int p = 0; p < Display().layer_num && p < kDispWndMax; ++p) {
        // Bounded: a scaler never holds more than its queue, and the ring six.
        for (int guard = 0; guard < 64 && !Display().is_finishthd; ++guard) {
            const int s = Display().vpss_index[p];
            VIDEO_FRAME_INFO_S& slot = Display().stVpssFrmInfo[p][s];
            MarkEmpty(slot);
            if (HI_MPI_VPSS_GetChnFrame(kWndVpssGrpBase + p, 0, &slot, 0) != HI_SUCCESS) {
                MarkEmpty(slot);
                break;
            }
            HI_MPI_VPSS_ReleaseChnFrame(kWndVpssGrpBase + p, 0, &slot);
            for (int o = 0; o < kDispRingSlots; ++o) {
                if (o != s && Display().stVpssFrmInfo[p][o].stVFrame.u64pts == slot.stVFrame.u64pts)
                    MarkEmpty(Display().stVpssFrmInfo[p][o]);
            }
            Display().vpss_index[p] = (s + 1) % kDispRingSlots;
        }
    }
}

// One piece as this pass composes it: what it is to show, where from, and
// whether it is copied.
struct PiecePlan {
    DisplayCtx::PieceShown want;
    const VIDEO_FRAME_INFO_S* src = nullptr;  // null: nothing to copy
    hiRECT_S from{};
    bool copy = false;
};

// The window whose per-piece buffer text is drawn after the pieces.
struct RunText {
    int ch, p, expected, slot;
};

// The piece copy rule for one piece of window p (decoder channel ch) with
// the chosen slot: the window's picture, the no-signal colour, or nothing
// (the piece keeps what the composition holds).
void PlanPiece(PiecePlan& pp, int p, int ch, int slot) {
    const hiRECT_S& d = pp.want.dest;
    const int X = static_cast<int>(pp.want.crop.u32Width), Y = static_cast<int>(pp.want.crop.u32Height);
    bool showNoSignal = false;
    if (slot >= 0 && slot < kDispRingSlots) {
        const VIDEO_FRAME_INFO_S& pic = Display().stVpssFrmInfo[p][slot];
        if (Display().vdec_show_wait[ch] < 10 && !SlotEmpty(pic)) {
            pp.src = &pic;
            pp.from = hiRECT_S{std::max(0, d.s32X - X + Display().dma_offset[p].s32X),
                               std::max(0, d.s32Y - Y + Display().dma_offset[p].s32Y), d.u32Width, d.u32Height};
            pp.want.kind = 2;
            pp.want.phys = pic.stVFrame.u32PhyAddr[0];
            pp.want.timeRef = pic.stVFrame.u32TimeRef;
            pp.want.pts = pic.stVFrame.u64pts;
            pp.want.x = pp.from.s32X;
            pp.want.y = pp.from.s32Y;
        } else if (Display().vdec_show_wait[ch] > 10) {
            showNoSignal = true;
        }
    } else if (Display().vdec_show_wait[ch] >= 10) {
        showNoSignal = true;
    }
    if (showNoSignal) {
        pp.src = &Display().stVoFrmInfo[VFRM_NOSIGNAL];
        pp.from = hiRECT_S{std::max(0, d.s32X - X), std::max(0, d.s32Y - Y), d.u32Width, d.u32Height};
        pp.want.kind = 1;
    }
}

// What each piece is to show: for each run of pieces of one window, its
// slot is selected and each piece of the run planned (texts: the windows
// whose buffer text follows the pieces).
void PlanPieces(DisplayCtx& c, size_t cuts, std::vector<PiecePlan>& plan, std::vector<RunText>& texts) {
    for (size_t i = 0; i < cuts;) {
        const int wnd = Display().out_cuts[i].s32Layer;
        size_t j = i;
        while (j < cuts && Display().out_cuts[j].s32Layer == wnd)
            ++j;
        const int p = wnd - 1;
        const int ch = Display().out_cuts[i].s32VdChn;
        for (size_t k = i; k < j; ++k) {
            const WND_INFO_S& cut = Display().out_cuts[k];
            DisplayCtx::PieceShown& want = plan[k].want;
            want.layer = cut.s32Layer;
            want.channel = cut.s32VdChn;
            want.format = cut.s32Format;
            want.crop = cut.stCrop;
            want.dest = cut.stDest;
        }
        if (p < 0 || p >= kDispWndMax || ch < 0 || ch >= kDispVdecMax) {
            i = j;
            continue;
        }
        const int slot = SelectSlot(c, p, ch);
        texts.push_back(RunText{ch, p, c.expected, slot});
        for (size_t k = i; k < j; ++k)
            PlanPiece(plan[k], p, ch, slot);
        i = j;
    }
}

// Which pieces are copied: those that show something else than the
// composition holds there, those something else was drawn over (the band
// restored below among them), and, so that overlapping pieces keep their
// order, those that lie under a piece copied before them. A piece with
// nothing to show keeps what the composition holds, or gets the
// background when it is due. Everything the pass writes whole needs
// nothing of what the shown frame holds: written (by the pass before the
// pieces' copies, and by those) and uncovered (the background where no
// piece lies, when it is due).
void ChooseCopies(DisplayCtx& c, std::vector<PiecePlan>& plan, bool background, std::vector<hiRECT_S>& written,
                  std::vector<hiRECT_S>& uncovered) {
    const size_t cuts = plan.size();
    hiRECT_S band{};
    const bool haveBand = SubtitleBandRect(c, &band);
    if (haveBand)
        written.push_back(band);
    if (background) {
        uncovered.push_back(Area(c));
        for (size_t k = 0; k < cuts; ++k)
            uncovered = uncovered - plan[k].want.dest;
        written.insert(written.end(), uncovered.begin(), uncovered.end());
    }
    for (size_t k = 0; k < cuts; ++k) {
        PiecePlan& pp = plan[k];
        if (!pp.src) {
            if (!background)
                continue;
            pp.want.kind = 3;
            pp.src = &Display().stVoFrmInfo[VFRM_BACKGROUND];
            pp.from = pp.want.dest;
        }
        const DisplayCtx::PieceHeld& held = c.pieces[k];
        bool copy = !held.clean || !(held.shown == pp.want);
        for (size_t w = 0; w < written.size() && !copy; ++w)
            copy = written[w] && pp.want.dest;
        pp.copy = copy;
        if (copy)
            written.push_back(pp.want.dest);
    }
}

// Made anew, the composition needs nothing of the shown frame, which
// then lacks everything; else it is brought up to date before the
// pass's first write, except where the pass writes anyway.
void PrepareComposition(DisplayCtx& c, bool rebuild, const std::vector<PiecePlan>& plan,
                        const std::vector<hiRECT_S>& written) {
    if (rebuild) {
        c.stale[c.back].clear();
        c.stale[c.front].assign(1, Area(c));
        c.caughtUp = true;
    } else {
        c.caughtUp = false;
    }
    c.rebuild = false;
    c.backgroundDue = false;
    bool writing = !written.empty();
    for (size_t k = 0; k < plan.size() && !writing; ++k)
        writing = plan[k].copy;
    if (writing)
        CatchUp(c, written);
}

// The background where no window lies.
void ComposeUncovered(DisplayCtx& c, const std::vector<hiRECT_S>& uncovered) {
    for (const hiRECT_S& r : uncovered) {
        if (!CopyArea(c, Composition(c), Display().stVoFrmInfo[VFRM_BACKGROUND], r, HI_FALSE))
            LOW_E("HI35xx_IVE_DmaCopy failed");
        NoteComposed(c, r);
    }
}

// The pieces; the last copy waits for the engine, so that the frame is
// whole when it goes to the output.
void CopyPieces(DisplayCtx& c, const std::vector<PiecePlan>& plan, bool rebuild) {
    const size_t cuts = plan.size();
    const int W = static_cast<int>(c.vo.u32Width);
    VIDEO_FRAME_INFO_S& comp = Composition(c);
    size_t last = cuts;
    for (size_t k = 0; k < cuts; ++k) {
        if (plan[k].copy)
            last = k;
    }
    for (size_t k = 0; k < cuts; ++k) {
        const PiecePlan& pp = plan[k];
        if (!pp.copy)
            continue;
        const hiRECT_S& d = pp.want.dest;
        const HI_BOOL wait = k == last ? HI_TRUE : HI_FALSE;
        const bool ok = PieceCopy(comp, *pp.src, W, hiPOINT_S{d.s32X, d.s32Y}, pp.from,
                                  static_cast<CUT_FORMAT_S>(pp.want.format), wait, wait);
        DisplayCtx::PieceHeld& held = c.pieces[k];
        AddArea(c.stale[c.front], EvenInside(c, d));
        c.unsent = true;
        held.shown = pp.want;
        held.clean = ok;
        if (!ok && !rebuild)  // the composition keeps what it held there
            CopyArea(c, comp, ShownFrame(c), EvenInside(c, d), wait);
    }
}

}  // namespace

void CatchUp(DisplayCtx& c, const std::vector<hiRECT_S>& overwritten) {
    if (c.caughtUp)
        return;
    c.caughtUp = true;
    std::vector<hiRECT_S> lacks;
    lacks.swap(c.stale[c.back]);
    for (const hiRECT_S& w : overwritten)
        lacks = lacks - w;
    for (size_t i = 0; i < lacks.size(); ++i) {
        // The last copy waits for the engine: what follows may hand the frame over.
        if (!CopyArea(c, Composition(c), ShownFrame(c), lacks[i], i + 1 == lacks.size() ? HI_TRUE : HI_FALSE))
            LOW_E("HI35xx_IVE_DmaCopy failed");
    }
}

void ComposeWindows(DisplayCtx& c) {
    pthread_mutex_lock(&l_displock);
    if (Display().layer_num > 0)
        TakeWindowPictures();
    const size_t cuts = Display().layer_num > 0 ? static_cast<size_t>(std::min(std::max(Display().cuts_num, 0), kDispCutsMax)) : 0;

    // Something else wrote the display's frames: the composition is made anew.
    const unsigned writes = ComposeWrites();
    const bool rebuild = c.rebuild || writes != c.writesChecked;
    c.writesChecked = writes;
    const bool background = rebuild || c.backgroundDue;
    c.pieces.resize(cuts);
    if (rebuild) {
        for (DisplayCtx::PieceHeld& h : c.pieces)
            h.clean = false;
    }

    std::vector<PiecePlan> plan(cuts);
    std::vector<RunText> texts;
    PlanPieces(c, cuts, plan, texts);
    std::vector<hiRECT_S> written, uncovered;
    ChooseCopies(c, plan, background, written, uncovered);
    PrepareComposition(c, rebuild, plan, written);
    ComposeUncovered(c, uncovered);
    SubtitleBand(c);
    CopyPieces(c, plan, rebuild);
    for (const RunText& t : texts)
        PieceBufferText(c, t.ch, t.p, t.expected, t.slot);
    for (auto& row : c.chosen)
        for (int& s : row)
            s = -1;
    pthread_mutex_unlock(&l_displock);
}

void RedrawBackground(DisplayCtx& c) {
    Display().isUpdateBasemap = false;
    const uint32_t W = c.vo.u32Width, H = c.vo.u32Height;
    const std::string model = c.cfg->GetConfig(SoftwareConfig::kBaseMapModel);
    if (model == "pure") {
        HI35xx_SetYUV420FrameRGB(Display().stVoFrmInfo[VFRM_BACKGROUND], hiRECT_S{0, 0, W + 64, H},
                                 HexColour(c.cfg->GetConfig(SoftwareConfig::kBackgroundColour)));
        return;
    }
    const ConsoleHooks& console = GetConsoleHooks();
    if (model != "picture" || (console.overlayOn != nullptr && console.overlayOn()))
        return;
    // A raw picture is read into a frame the output does not show (in
    // console mode the console's canvas, which it draws anew), then scaled.
    const VIDEO_FRAME_INDEX_E staging = Settings().gbEnKvmMode ? VFRM_MERGE : VFRM_SCRATCH;
    HI35xx_SetYUV420FrameRGB(Display().stVoFrmInfo[staging], hiRECT_S{0, 0, W + 64, H}, 0x000000);
    const std::string path = c.cfg->GetConfig(SoftwareConfig::kPicturePath);
    const uint32_t pw = static_cast<uint32_t>(c.cfg->GetInt(SoftwareConfig::kPictureSize_w));
    const uint32_t ph = static_cast<uint32_t>(c.cfg->GetInt(SoftwareConfig::kPictureSize_h));
    if (!PlainFileName(path)) {
        LOW_W("base map \"%s\" is not a file name of the picture directory", path.c_str());
        return;
    }
    if (path.find(".jpg") == std::string::npos) {
        if (!LoadYUV420Image(("./" + path).c_str(), hiSIZE_S{pw, ph}, staging))
            return;
        const int cx = c.cfg->GetInt(SoftwareConfig::kPictureCrop_x);
        const int cy = c.cfg->GetInt(SoftwareConfig::kPictureCrop_y);
        const int cw = c.cfg->GetInt(SoftwareConfig::kPictureCrop_w);
        const int ch = c.cfg->GetInt(SoftwareConfig::kPictureCrop_h);
        if (!HI35xx_VGS_Scale(Display().stVoFrmInfo[VFRM_BACKGROUND], Display().stVoFrmInfo[staging], 0, 0, W, H, cx, cy,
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
    if (!Settings().gbEnKvmMode) {
        c.backgroundDue = true;
        return;
    }
    if (!HI35xx_IVE_DmaCopy(Display().stVoFrmInfo[VFRM_OUTPUT], Display().stVoFrmInfo[VFRM_BACKGROUND], 0, 0, 0, 0, c.vo.u32Width,
                            c.vo.u32Height, HI_FALSE, HI_FALSE))
        LOW_E("HI35xx_IVE_DmaCopy failed");
    NoteComposeWrite();
}

void FlatColour(DisplayCtx& c) {
    const hiRECT_S all = Area(c);
    const bool on = Pipeline().gbBk_on;  // written by the command thread
    if (on || Display().last_bk_on)
        CatchUp(c);
    if (on)
        HI35xx_SetYUV420FrameRGB(Composition(c), all, 0x00FFFF);
    else if (Display().last_bk_on)
        HI35xx_SetYUV420FrameRGB(Composition(c), all, 0x000000);
    if (on || Display().last_bk_on)
        NoteComposed(c, all);
    Display().last_bk_on = on;
}
