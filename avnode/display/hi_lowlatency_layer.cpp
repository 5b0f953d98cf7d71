// Window layering: the shown windows are cut into disjoint visible pieces,
// each belonging to one window, so that the composition never draws a
// hidden pixel.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common.h"
#include "hi35xx_comm_fun.h"
#include "hi_lowlatency.h"
#include "hi_lowlatency_internal.h"
#include "software_config.h"

namespace {

inline int32_t EvenUp(int32_t v) { return (v + 1) & ~1; }
inline uint32_t EvenUp(uint32_t v) { return (v + 1) & ~1u; }

void MakeEven(hiRECT_S& r) {
    r.s32X = EvenUp(r.s32X);
    r.s32Y = EvenUp(r.s32Y);
    r.u32Width = EvenUp(r.u32Width);
    r.u32Height = EvenUp(r.u32Height);
}

inline int32_t Right(const hiRECT_S& r) { return r.s32X + static_cast<int32_t>(r.u32Width); }
inline int32_t Bottom(const hiRECT_S& r) { return r.s32Y + static_cast<int32_t>(r.u32Height); }
inline bool Empty(const hiRECT_S& r) { return r.u32Width == 0 || r.u32Height == 0; }

// Inserts v where it lies strictly between two neighbours of the sorted
// list (values outside or already present are not inserted).
void InsertBetween(std::vector<int32_t>& list, int32_t v) {
    for (size_t i = 0; i + 1 < list.size(); ++i) {
        if (list[i] < v && v < list[i + 1]) {
            list.insert(list.begin() + static_cast<long>(i) + 1, v);
            return;
        }
    }
}

struct Piece {
    int32_t s32Wnd;  // window number (position + 1)
    hiRECT_S stRect;
};

// A run of cells of one owner in a band becomes a piece, or extends the
// first piece of that window with the same columns that ends at the band's
// top.
void AddRun(std::vector<Piece>& pieces, int32_t owner, const hiRECT_S& run) {
    for (auto& p : pieces) {
        if (p.s32Wnd == owner && p.stRect.s32X == run.s32X && p.stRect.u32Width == run.u32Width &&
            Bottom(p.stRect) == run.s32Y) {
            p.stRect = RectOrRect(p.stRect, run);
            return;
        }
    }
    pieces.push_back(Piece{owner, run});
}

// The windows that show anything of the area (window numbers, lowest
// first) and the row edges of their parts; the destinations are made even
// in place.
std::vector<int32_t> VisibleWindows(WND_INFO_S* pstLayers, int s32Num, const hiRECT_S& stArea,
                                    std::vector<int32_t>& rows) {
    std::vector<int32_t> visible;
    for (int i = 0; i < s32Num; ++i) {
        MakeEven(pstLayers[i].stDest);
        const hiRECT_S in = RectAndRect(pstLayers[i].stDest, stArea);
        if (Empty(in))
            continue;
        visible.push_back(i + 1);
        InsertBetween(rows, in.s32Y);
        InsertBetween(rows, Bottom(in));
    }
    return visible;
}

// The column edges of a band, from each visible window's part of it, topmost
// first; an edge inside (or on the edge of) a higher window adds no column.
std::vector<int32_t> BandColumns(const WND_INFO_S* pstLayers, const std::vector<int32_t>& visible,
                                 const hiRECT_S& band, int32_t left, int32_t right) {
    std::vector<hiRECT_S> parts;
    for (auto it = visible.rbegin(); it != visible.rend(); ++it) {
        const hiRECT_S in = RectAndRect(pstLayers[*it - 1].stDest, band);
        if (!Empty(in))
            parts.push_back(in);
    }
    std::vector<int32_t> cols{left, right};
    for (size_t k = 0; k < parts.size(); ++k) {
        auto covered = [&](int32_t e) {
            for (size_t h = 0; h < k; ++h) {
                if (parts[h].s32X <= e && e <= Right(parts[h]))
                    return true;
            }
            return false;
        };
        const int32_t l = parts[k].s32X, r = Right(parts[k]);
        if (!covered(l))
            InsertBetween(cols, l);
        if (!covered(r))
            InsertBetween(cols, r);
    }
    return cols;
}

// The owner of each cell of a band (the topmost window that holds it whole)
// and the pieces they make; neighbouring cells of one owner form one run.
void CutBand(const WND_INFO_S* pstLayers, const std::vector<int32_t>& visible, const hiRECT_S& band,
             const std::vector<int32_t>& cols, std::vector<Piece>& pieces) {
    int32_t runOwner = 0;
    hiRECT_S run{};
    for (size_t c = 0; c + 1 < cols.size(); ++c) {
        const hiRECT_S cell{cols[c], band.s32Y, static_cast<uint32_t>(cols[c + 1] - cols[c]), band.u32Height};
        int32_t owner = 0;
        for (auto it = visible.rbegin(); it != visible.rend(); ++it) {
            const hiRECT_S in = RectAndRect(pstLayers[*it - 1].stDest, cell);
            if (in.u32Width == cell.u32Width && in.u32Height == cell.u32Height) {
                owner = *it;
                break;
            }
        }
        if (owner != 0 && owner == runOwner) {
            run = RectOrRect(run, cell);
            continue;
        }
        if (runOwner != 0)
            AddRun(pieces, runOwner, run);
        runOwner = owner;
        run = cell;
    }
    if (runOwner != 0)
        AddRun(pieces, runOwner, run);
}

// Pieces of lower windows first. The output holds at most kDispCutsMax
// pieces; further ones are not shown.
void SortByWindow(std::vector<Piece>& pieces) {
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        for (size_t j = i + 1; j < pieces.size(); ++j) {
            if (pieces[j].s32Wnd < pieces[i].s32Wnd)
                std::swap(pieces[i], pieces[j]);
        }
    }
    if (pieces.size() > static_cast<size_t>(kDispCutsMax))
        pieces.resize(kDispCutsMax);
}

// The piece records: window number, decoder channel and origin of its
// window, the piece's rectangle.
void WritePieces(const WND_INFO_S* pstLayers, const std::vector<Piece>& pieces, WND_INFO_S* pstCuts) {
    for (size_t i = 0; i < pieces.size(); ++i) {
        WND_INFO_S& cut = pstCuts[i];
        const WND_INFO_S& wnd = pstLayers[pieces[i].s32Wnd - 1];
        cut = WND_INFO_S();
        cut.s32Format = CUT_FORMAT_PLAIN;
        cut.s32Layer = pieces[i].s32Wnd;
        cut.s32VdChn = wnd.s32VdChn;
        cut.stCrop = hiRECT_S{0, 0, static_cast<uint32_t>(wnd.stDest.s32X), static_cast<uint32_t>(wnd.stDest.s32Y)};
        cut.stDest = pieces[i].stRect;
    }
}

// The copy formats: a piece narrower than 32 pixels is widened over a
// neighbouring piece of the same or a higher window, or copied narrow
// against the edge it lies near; then every piece is made even.
void ApplyNarrowRule(WND_INFO_S* pstCuts, int n, int32_t left, int32_t right, bool bNarrowRule) {
    for (int i = 0; i < n; ++i) {
        hiRECT_S& r = pstCuts[i].stDest;
        const int32_t w = static_cast<int32_t>(r.u32Width);
        if (bNarrowRule && w < 32) {
            int mode = 3;
            if (r.s32X + 32 > right)
                mode = 1;
            else if (r.s32X + w < left + 32)
                mode = 2;
            bool done = false;
            for (int j = i + 1; j < n && !done; ++j) {
                if (pstCuts[j].s32Layer < pstCuts[i].s32Layer)
                    continue;
                const hiRECT_S& o = pstCuts[j].stDest;
                const bool spans = o.s32Y <= r.s32Y && Bottom(r) <= Bottom(o);
                if (!spans)
                    continue;
                if (Right(o) == r.s32X && mode != 2) {
                    pstCuts[i].s32Format = CUT_FORMAT_WIDE;
                    r.s32X = std::max(0, r.s32X + w - 32);
                    r.u32Width = 32;
                    done = true;
                } else if (o.s32X == r.s32X + w && mode != 1) {
                    pstCuts[i].s32Format = CUT_FORMAT_WIDE;
                    r.u32Width = 32;
                    done = true;
                }
            }
            // Without a neighbour to widen over, the piece keeps its width and
            // is copied narrow (the columns around it keep their content);
            // widened, it would cover what lies beside it and read past a
            // narrow window's picture.
            if (!done)
                pstCuts[i].s32Format = mode == 3 ? CUT_FORMAT_LEFT : mode;
        }
        MakeEven(r);
    }
}

// Windows without a piece leave the list (all but the last); the pieces'
// window numbers and the windows' positions follow.
void RemoveHiddenWindows(WND_INFO_S* pstLayers, int& s32Num, WND_INFO_S* pstCuts, int n) {
    for (int p = s32Num - 2; p >= 0; --p) {
        bool shown = false;
        for (int i = 0; i < n && !shown; ++i)
            shown = pstCuts[i].s32Layer == p + 1;
        if (shown)
            continue;
        for (int q = p; q + 1 < s32Num; ++q)
            pstLayers[q] = pstLayers[q + 1];
        --s32Num;
        for (int i = 0; i < n; ++i) {
            if (pstCuts[i].s32Layer > p + 1)
                --pstCuts[i].s32Layer;
        }
    }
    for (int q = 0; q < s32Num; ++q)
        pstLayers[q].s32Layer = q;
}

}  // namespace

int LayerToCut(WND_INFO_S* pstLayers, int& s32Num, WND_INFO_S* pstCuts, hiRECT_S stArea, bool bNarrowRule) {
    if (s32Num < 1)
        return 0;
    MakeEven(stArea);
    const int32_t left = stArea.s32X, right = Right(stArea), top = stArea.s32Y, bottom = Bottom(stArea);

    std::vector<int32_t> rows{top, bottom};
    const std::vector<int32_t> visible = VisibleWindows(pstLayers, s32Num, stArea, rows);

    std::vector<Piece> pieces;
    for (size_t b = 0; b + 1 < rows.size(); ++b) {
        const hiRECT_S band{left, rows[b], stArea.u32Width, static_cast<uint32_t>(rows[b + 1] - rows[b])};
        CutBand(pstLayers, visible, band, BandColumns(pstLayers, visible, band, left, right), pieces);
    }
    SortByWindow(pieces);

    const int n = static_cast<int>(pieces.size());
    WritePieces(pstLayers, pieces, pstCuts);
    ApplyNarrowRule(pstCuts, n, left, right, bNarrowRule);
    RemoveHiddenWindows(pstLayers, s32Num, pstCuts, n);
    return n;
}

// ---- Window refresh ------------------------------------------------------------------

namespace {

// Moves the channels of the topmost windows (at most four distinct) to the
// front of the decoding priority, the topmost first.
void RaisePriority() {
    int collected[4];
    int count = 0;
    for (int i = Display().layer_num - 1; i >= 0 && count < 4; --i) {
        const int ch = Display().in_layers[i].s32VdChn;
        if (std::find(collected, collected + count, ch) == collected + count)
            collected[count++] = ch;
    }
    for (int j = 0; j < count; ++j) {
        for (int p = j; p < kDispVdecMax; ++p) {
            if (Pipeline().gSignalPri[p] != collected[j])
                continue;
            for (int q = p; q > j; --q)
                Pipeline().gSignalPri[q] = Pipeline().gSignalPri[q - 1];
            Pipeline().gSignalPri[j] = collected[j];
            break;
        }
    }
}

}  // namespace

void ClearChannelTables() {
    memset(Display().vpss_update, 0, sizeof Display().vpss_update);
    memset(Display().vpss_crop, 0, sizeof Display().vpss_crop);
    memset(Display().vpss_size, 0, sizeof Display().vpss_size);
    for (auto& n : vdec_win_num)
        n = 0;
    memset(Display().vdec_vpss_map, 0, sizeof Display().vdec_vpss_map);
    memset(Display().dma_offset, 0, sizeof Display().dma_offset);
    memset(Display().vpss_index, 0, sizeof Display().vpss_index);
}

void TakeLayout(DisplayCtx& c, bool& full, bool& chn) {
    const WND_INFO_MAP table = TakeWindowTable();
    const int32_t W = static_cast<int32_t>(c.vo.u32Width), H = static_cast<int32_t>(c.vo.u32Height);
    int n = 0;
    for (const auto& kv : table) {
        if (n >= kDispWndMax)
            break;
        const WND_INFO_S& w = kv.second;
        if (w.stCrop.s32X < 0 || w.stCrop.s32Y < 0 || w.stCrop.u32Width == 0 || w.stCrop.u32Height == 0 ||
            w.stDest.s32X < 0 || w.stDest.s32X >= W || w.stDest.s32Y < 0 || w.stDest.s32Y >= H)
            continue;
        if (w.strName.find("predec") != std::string::npos)
            continue;
        // The channel tables have 16 rows: a window of another channel cannot be served.
        if (w.s32VdChn < 0 || w.s32VdChn >= kDispVdecMax) {
            LOW_W("window %u: decoder channel %d not shown", kv.first, w.s32VdChn);
            continue;
        }
        WND_INFO_S& l = Display().in_layers[n];
        l = WND_INFO_S();
        l.s32Layer = n;
        l.s32VdChn = w.s32VdChn;
        l.strName = w.strName;
        l.stCrop = w.stCrop;
        l.stCrop.u32Width = std::min<uint32_t>(l.stCrop.u32Width, 1920);
        l.stCrop.u32Height = std::min<uint32_t>(l.stCrop.u32Height, 1080);
        l.stDest = w.stDest;
        l.stDest.u32Width = std::min<uint32_t>(l.stDest.u32Width, static_cast<uint32_t>(W - w.stDest.s32X));
        l.stDest.u32Height = std::min<uint32_t>(l.stDest.u32Height, static_cast<uint32_t>(H - w.stDest.s32Y));
        Display().vdec_show_wait[w.s32VdChn] = 10;
        ++n;
    }
    Display().layer_num = n;

    full = chn = false;
    if (n != c.prevCount) {
        full = true;
    } else {
        for (int i = 0; i < n; ++i) {
            const WND_INFO_S& a = Display().in_layers[i];
            const WND_INFO_S& b = Display().bk_in_layers[i];
            if (a.s32VdChn != b.s32VdChn || a.s32Layer != b.s32Layer)
                chn = true;
            if (a.stCrop != b.stCrop || a.stDest != b.stDest) {
                full = true;
                break;
            }
        }
    }

    for (auto& f : Display().l_vdecFrame)
        f = -1;
    c.prevCount = n;
    for (int i = 0; i < n; ++i)
        Display().bk_in_layers[i] = Display().in_layers[i];

    if (!full && !chn)
        return;
    pthread_mutex_lock(&l_displock);
    Display().cuts_num = LayerToCut(Display().in_layers, Display().layer_num, Display().out_cuts, hiRECT_S{0, 0, c.vo.u32Width, c.vo.u32Height}, true);
    ClearChannelTables();
    for (auto& row : c.shown)
        for (int& s : row)
            s = -1;
    for (int i = 0; i < Display().layer_num; ++i) {
        const int ch = Display().in_layers[i].s32VdChn;
        const int k = vdec_win_num[ch];
        Display().vdec_vpss_map[ch][k] = i;
        Display().vpss_crop[ch][k] = Display().in_layers[i].stCrop;
        Display().vpss_size[ch][k] = Display().in_layers[i].stDest;
        vdec_win_num[ch] = k + 1;
    }
    RaisePriority();
    // The tables are complete: only now the distribution may take them.
    const int channels = std::min(Settings().gVdecChnMax, kDispVdecMax);
    for (int ch = 0; ch < channels; ++ch)
        Display().vpss_update[ch] = 1;
    pthread_mutex_unlock(&l_displock);
}

bool WindowRefresh(DisplayCtx& c) {
    if (!TakeWindowsChanged())
        return false;
    bool full = false, chn = false;
    TakeLayout(c, full, chn);
    if (Display().isUpdateBasemap) {
        RedrawBackground(c);
        full = true;
    }
    Display().kvm_hold = false;
    Pipeline().gDebugLevel = c.cfg->GetInt(SoftwareConfig::kOsdDebug);
    bool reloaded = false;
    if (SubtitleStart().exchange(false)) {
        UploadSubtitleParams(&c.title, hiSIZE_S{c.vo.u32Width + 64, static_cast<uint32_t>(Settings().gOsdMaxHeight)});
        c.title.bReady = true;
        reloaded = true;
    }
    if (full || Pipeline().gDebugLevel != c.prevDebugLevel || reloaded)
        CopyBackground(c);
    c.prevDebugLevel = Pipeline().gDebugLevel;
    for (auto& g : Display().get_vpss)
        g = 15;
    return true;
}
