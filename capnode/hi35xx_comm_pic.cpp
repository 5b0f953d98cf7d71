// Picture operations of capnode on semi-planar 4:2:0 frames: IVE DMA copy
// and fill, IVE AND and OR, narrow fills through a work frame, VGS lines and
// rectangle outlines. The IVE engine takes at most 1920 x 1080 per request
// (at least 32 columns for DMA, 64 x 64 for AND and OR), so every operation
// walks its rectangle in bands and tiles; every request stays inside the
// frames it touches.
#include <algorithm>
#include <cstring>

#include "cap_log.h"
#include "hi35xx_comm_fun.h"
#include "hi35xx_ive.h"

namespace capnode {

namespace {

// Each rectangle operation reads its frames as two planes, luma and interleaved chroma, through
// PlaneOf, clips the rectangle and cuts it into tiles. DmaTiles or LogicOp then submits one engine
// request per tile and plane. The requests of a call share one handle variable, so Finish queries
// just the last of them. DrawFill builds on the fill and copy calls and needs its steps kept in
// order, as later ones read what earlier ones wrote to the work frame. The line functions take
// another path, through a VGS job.
constexpr HI_S32 kIveMaxW = 1920;
constexpr HI_S32 kIveMaxH = 1080;
// Bounds the tile arrays on the stack. A 3840 x 2160 copy needs four tiles, two bands of two.
constexpr int kMaxTiles = 64;

// Clears the lowest bit, so 7 becomes 6 and -3 becomes -4. In 4:2:0 two columns and two rows share
// one chroma pair, and an odd origin would start in the middle of a pair.
HI_S32 Even(HI_S32 v) {
    return v & ~1;
}

// Width of the first tile of a band, then of each further one.
HI_S32 FirstTileWidth(HI_S32 w) {
    // Splitting evenly keeps the last tile from becoming too narrow for the engine. A width of
    // 1930 gives 964 and 966; cutting a full 1920 first would leave 10 columns, below the 32 that
    // DMA needs.
    if (w <= kIveMaxW)
        return w;
    return w <= 2 * kIveMaxW ? Even(w / 2) : Even(w / 3);
}

// Takes what is left once it fits one request, otherwise half of it. For a width of 5000 the first
// tile is 1666, then 3334 remain and are cut into 1666 and 1668.
HI_S32 NextTileWidth(HI_S32 rest) {
    return rest <= kIveMaxW ? rest : Even(rest / 2);
}

// Appends to out from *count on, so successive bands collect in one array. The caller resets the
// count before the first band. A width of zero or less adds no tile.
void CutBand(HI_S32 y, HI_S32 h, HI_S32 width, IVE_TILE_S* out, int* count, int max) {
    HI_S32 x = 0;
    HI_S32 tw = FirstTileWidth(width);
    while (x < width && *count < max) {
        out[(*count)++] = {x, y, tw, h};
        x += tw;
        tw = NextTileWidth(width - x);
    }
}

// One plane measured in bytes and rows. Width is in bytes for chroma too, so the same x and w
// address both planes.
struct Plane {
    HI_U32 phys;
    HI_U8* virt;
    HI_U32 stride;
    HI_S32 width;
    HI_S32 height;
};

// p is 0 for luma and 1 for chroma. Chroma keeps the full width, since a two-byte pair covers two
// columns, and has half the rows.
Plane PlaneOf(const VIDEO_FRAME_INFO_S* f, int p) {
    const VIDEO_FRAME_S& v = f->stVFrame;
    Plane pl;
    pl.phys = v.u32PhyAddr[p];
    pl.virt = static_cast<HI_U8*>(v.pVirAddr[p]);
    pl.stride = v.u32Stride[p];
    pl.width = static_cast<HI_S32>(v.u32Width);
    pl.height = static_cast<HI_S32>(p == 0 ? v.u32Height : v.u32Height / 2);
    return pl;
}

// Describes a window of a plane without copying pixels. With a stride of 1920, (100, 10) starts at
// byte 10 * 1920 + 100 = 19300. A null virtual address stays null instead of becoming a bare
// offset. Width and height are stored in 16 bits, so callers pass tile sizes.
IVE_DATA_S Data(const Plane& p, HI_S32 x, HI_S32 y, HI_S32 w, HI_S32 h) {
    IVE_DATA_S d;
    const HI_U32 off = static_cast<HI_U32>(y) * p.stride + static_cast<HI_U32>(x);
    d.u32PhyAddr = p.phys + off;
    d.pu8VirAddr = p.virt ? p.virt + off : nullptr;
    d.u16Stride = static_cast<HI_U16>(p.stride);
    d.u16Width = static_cast<HI_U16>(w);
    d.u16Height = static_cast<HI_U16>(h);
    return d;
}

IVE_IMAGE_S Image(const Plane& p, HI_S32 x, HI_S32 y, HI_S32 w, HI_S32 h) {
    return IveImageOfData(Data(p, x, y, w, h));
}

// Returns 1 without a query when the caller does not wait or no request went out, because the
// handle then holds just its initial 0. Otherwise the result follows the query's return code, and
// finish is handed back for the caller's log line.
HI_S32 Finish(IVE_HANDLE handle, bool issued, HI_BOOL bWait, HI_BOOL bBlock, HI_BOOL* finish) {
    *finish = HI_TRUE;
    if (!bWait || !issued)
        return 1;
    return HI_MPI_IVE_Query(handle, finish, bBlock) == HI_SUCCESS ? 1 : 0;
}

// The DMA requests of a copy (src given) or a fill (src null) of w x h at
// (x, y), from (sx, sy): luma and chroma of every tile; 1, or 0 at the first
// refused request.
HI_S32 DmaTiles(const Plane* sl, const Plane* sc, const Plane& dl, const Plane& dc, HI_S32 x, HI_S32 y, HI_S32 sx,
                HI_S32 sy, HI_S32 w, HI_S32 h, const IVE_DMA_CTRL_S& luma, const IVE_DMA_CTRL_S& chroma,
                HI_BOOL bWait, HI_BOOL bBlock) {
    IVE_TILE_S tiles[kMaxTiles];
    int n = 0;
    IveCopyTiles(w, h, tiles, &n, kMaxTiles);
    IVE_HANDLE handle = 0;
    bool issued = false;
    for (int t = 0; t < n; ++t) {
        const IVE_TILE_S& tile = tiles[t];
        for (int plane = 0; plane < 2; ++plane) {
            const HI_S32 rows = plane == 0 ? tile.h : tile.h / 2;
            // A tile one row high has 1 / 2 = 0 chroma rows, and an empty request must not reach
            // the engine.
            if (rows <= 0)
                continue;
            const HI_S32 dy = plane == 0 ? y + tile.y : (y + tile.y) / 2;
            IVE_DST_DATA_S dst = Data(plane == 0 ? dl : dc, x + tile.x, dy, tile.w, rows);
            IVE_SRC_DATA_S src;
            std::memset(&src, 0, sizeof src);
            // A null sl marks a fill: src stays zeroed and the engine gets a null source. sl and
            // sc are therefore given together or not at all.
            if (sl) {
                const HI_S32 syy = plane == 0 ? sy + tile.y : (sy + tile.y) / 2;
                src = Data(plane == 0 ? *sl : *sc, sx + tile.x, syy, tile.w, rows);
            }
            const HI_S32 s32Ret =
                HI_MPI_IVE_DMA(&handle, sl ? &src : nullptr, &dst, plane == 0 ? &luma : &chroma, HI_TRUE);
            if (s32Ret != HI_SUCCESS) {
                CAPNODE_PRT("HI_MPI_IVE_DMA failed with %x!\n", s32Ret);
                if (sl)
                    CAPNODE_PRT("stSrc.u16Stride: %d(%dx%d), stDst.u16Stride: %d(%dx%d)\n", src.u16Stride,
                                src.u16Width, src.u16Height, dst.u16Stride, dst.u16Width, dst.u16Height);
                else
                    CAPNODE_PRT("stDst.u16Stride: %d(%dx%d)\n", dst.u16Stride, dst.u16Width, dst.u16Height);
                // Tiles submitted before the refused one are not taken back, so a result of 0 can
                // leave part of the rectangle written.
                return 0;
            }
            issued = true;
        }
    }
    HI_BOOL finish = HI_TRUE;
    const HI_S32 r = Finish(handle, issued, bWait, bBlock, &finish);
    if (r == 0)
        CAPNODE_PRT("HI_MPI_IVE_DMA failed with %x\n", finish);
    return r;
}

// One AND or OR over the three images, each at its own origin.
enum class Logic { kAnd, kOr };

// x and y are luma coordinates; the chroma row is derived from y for each tile.
struct LogicImage {
    Plane luma, chroma;
    HI_S32 x, y;
};

// Moves the origins so that a run of `need` rows (or columns) starting at
// each origin stays inside every image; false when it cannot.
bool FitRun(HI_S32* pos[3], const HI_S32 limit[3], HI_S32 need) {
    HI_S32 over = 0;
    for (int i = 0; i < 3; ++i)
        over = std::max(over, *pos[i] + need - limit[i]);
    if (over <= 0)
        return true;
    for (int i = 0; i < 3; ++i)
        if (*pos[i] < over)
            return false;
    for (int i = 0; i < 3; ++i)
        *pos[i] -= over;
    return true;
}

HI_S32 LogicOp(Logic op, const VIDEO_FRAME_INFO_S* pstDst, const VIDEO_FRAME_INFO_S* pstSrc1,
               const VIDEO_FRAME_INFO_S* pstSrc2, HI_S32 dx, HI_S32 dy, HI_S32 s1x, HI_S32 s1y, HI_S32 s2x,
               HI_S32 s2y, HI_S32 w, HI_S32 h, HI_BOOL bWait, HI_BOOL bBlock) {
    const char* name = op == Logic::kAnd ? "Hi35xx_IVE_And" : "Hi35xx_IVE_Or";
    // Index 0 is the destination, 1 and 2 the sources. The origin, limit and row arrays below use
    // the same order.
    LogicImage im[3] = {{PlaneOf(pstDst, 0), PlaneOf(pstDst, 1), Even(dx), Even(dy)},
                        {PlaneOf(pstSrc1, 0), PlaneOf(pstSrc1, 1), Even(s1x), Even(s1y)},
                        {PlaneOf(pstSrc2, 0), PlaneOf(pstSrc2, 1), Even(s2x), Even(s2y)}};
    // Small requests are raised to the engine's minimum before clipping: 40 x 10 is handled as 64
    // x 64.
    w = std::max<HI_S32>(64, Even(w));
    h = std::max<HI_S32>(64, Even(h));
    // Negative origins are cut off; the rectangle is cut to every image, and
    // a cut below the engine's 64 is made up by moving the origins back.
    for (int i = 0; i < 3; ++i) {
        // A shift applies to all three images, or the operands would no longer line up. With the
        // destination at -16, both sources at 0 and a width of 200, the origins become 0, 16 and
        // 16 and the width 184. Shifts only add, so an image handled earlier cannot turn negative
        // again.
        if (im[i].x < 0) {
            const HI_S32 d = -im[i].x;
            for (LogicImage& m : im)
                m.x += d;
            w -= d;
        }
        if (im[i].y < 0) {
            const HI_S32 d = -im[i].y;
            for (LogicImage& m : im)
                m.y += d;
            h -= d;
        }
    }
    // The image with the least room right of or below its origin decides the size for all three.
    for (const LogicImage& m : im) {
        w = std::min(w, Even(m.luma.width - m.x));
        h = std::min(h, Even(m.luma.height - m.y));
    }
    HI_S32* xs[3] = {&im[0].x, &im[1].x, &im[2].x};
    HI_S32* ys[3] = {&im[0].y, &im[1].y, &im[2].y};
    const HI_S32 wl[3] = {im[0].luma.width, im[1].luma.width, im[2].luma.width};
    const HI_S32 hl[3] = {im[0].luma.height, im[1].luma.height, im[2].luma.height};
    // Only a dimension cut below 64 has its origins moved. If 64 columns from the present origins
    // still fit, FitRun leaves them alone and the size is simply raised below. An origin at 1900
    // in a 1920-wide image leaves 20 columns, so all origins move back by 44, to 1856 for this
    // one.
    if ((w < 64 && !FitRun(xs, wl, 64)) || (h < 64 && !FitRun(ys, hl, 64))) {
        CAPNODE_PRT("%s: %dx%d does not fit the images\n", name, w, h);
        return 0;
    }
    w = std::max<HI_S32>(w, 64);
    h = std::max<HI_S32>(h, 64);

    IVE_TILE_S tiles[kMaxTiles];
    int n = 0;
    IveLogicTiles(w, h, tiles, &n, kMaxTiles);
    IVE_HANDLE handle = 0;
    bool issued = false;
    for (int t = 0; t < n; ++t) {
        const IVE_TILE_S& tile = tiles[t];
        for (int plane = 0; plane < 2; ++plane) {
            HI_S32 rows = tile.h;
            // Rows are worked out afresh in cy for each plane, so moving a chroma run back does
            // not disturb the origins in im that later tiles use.
            HI_S32 cy[3];
            for (int i = 0; i < 3; ++i)
                cy[i] = im[i].y + tile.y;
            if (plane == 1) {
                // The 64-row minimum holds for chroma as well. A tile of 100 rows has 50 chroma
                // rows, so 64 are processed and the run may have to move up to stay inside the
                // planes.
                rows = std::max<HI_S32>(64, Even(tile.h / 2));
                for (HI_S32& v : cy)
                    v /= 2;
                HI_S32* py[3] = {&cy[0], &cy[1], &cy[2]};
                const HI_S32 hc[3] = {im[0].chroma.height, im[1].chroma.height, im[2].chroma.height};
                if (!FitRun(py, hc, rows)) {
                    CAPNODE_PRT("%s: chroma of %d rows does not fit the images\n", name, rows);
                    return 0;
                }
            }
            IVE_IMAGE_S img[3];
            for (int i = 0; i < 3; ++i) {
                const Plane& p = plane == 0 ? im[i].luma : im[i].chroma;
                img[i] = Image(p, im[i].x + tile.x, cy[i], tile.w, rows);
            }
            // The platform calls take both sources first and the destination last, hence the index
            // order 1, 2, 0.
            const HI_S32 s32Ret = op == Logic::kAnd ? HI_MPI_IVE_And(&handle, &img[1], &img[2], &img[0], HI_TRUE)
                                                    : HI_MPI_IVE_Or(&handle, &img[1], &img[2], &img[0], HI_TRUE);
            if (s32Ret != HI_SUCCESS) {
                if (op == Logic::kAnd)
                    CAPNODE_PRT("HI_MPI_IVE_And failed with %x\n", s32Ret);
                else
                    CAPNODE_PRT("HI_MPI_IVE_Or failed with %x\n", s32Ret);
                for (const IVE_IMAGE_S& i : img)
                    printf("stride %d, %dx%d\n", i.u16Stride[0], i.u16Width, i.u16Height);
                return 0;
            }
            issued = true;
        }
    }
    HI_BOOL finish = HI_TRUE;
    const HI_S32 r = Finish(handle, issued, bWait, bBlock, &finish);
    if (r == 0)
        CAPNODE_PRT("Hi35xx_IVE_AND HI_MPI_IVE_Query: bFinish = %d\n", finish);
    return r;
}

}  // namespace

void IveCopyTiles(HI_S32 width, HI_S32 height, IVE_TILE_S* out, int* count, int max) {
    *count = 0;
    // Bands are cut greedily, unlike in IveLogicTiles, as DMA has a minimum width here but no
    // minimum height: 1100 rows become 1080 and 20.
    for (HI_S32 y = 0; y < height && *count < max;) {
        const HI_S32 bh = std::min(height - y, kIveMaxH);
        CutBand(y, bh, width, out, count, max);
        y += bh;
    }
}

void IveLogicTiles(HI_S32 width, HI_S32 height, IVE_TILE_S* out, int* count, int max) {
    *count = 0;
    // Bands are split evenly so that the last one does not fall below 64 rows. 1100 rows give 550
    // and 550 rather than 1080 and 20; 3000 rows give three bands of 1000.
    HI_S32 bh;
    if (height <= kIveMaxH)
        bh = height;
    else if (height <= 2 * kIveMaxH)
        bh = Even(height / 2);
    else
        bh = Even(height / 3);
    for (HI_S32 y = 0; y < height && *count < max;) {
        CutBand(y, bh, width, out, count, max);
        y += bh;
        const HI_S32 rest = height - y;
        bh = rest <= kIveMaxH ? rest : Even(rest / 2);
    }
}

HI_S32 Hi35xx_IVE_DmaCopy(const VIDEO_FRAME_INFO_S* pstDst, const VIDEO_FRAME_INFO_S* pstSrc, HI_S32 x, HI_S32 y,
                          HI_S32 sx, HI_S32 sy, HI_S32 w, HI_S32 h, HI_BOOL bWait, HI_BOOL bBlock) {
    const Plane dl = PlaneOf(pstDst, 0), dc = PlaneOf(pstDst, 1);
    const Plane sl = PlaneOf(pstSrc, 0), sc = PlaneOf(pstSrc, 1);
    if (w < 32 || static_cast<HI_S32>(sl.stride) < w)
        return 0;
    // A target wholly outside the destination counts as success with nothing to do.
    if (x + w <= 0 || x >= dl.width || y + h <= 0 || y >= dl.height)
        return 1;
    // Cutting columns off the left must advance the source by the same amount, or the picture
    // would slide. x = -10, sx = 0 and w = 100 become x = 0, sx = 10 and w = 90.
    if (x < 0) {
        sx -= x;
        w += x;
        x = 0;
    }
    if (y < 0) {
        sy -= y;
        h += y;
        y = 0;
    }
    w = std::min(w, dl.width - x);
    h = std::min(h, dl.height - y);
    // Nothing is read from outside the source either.
    if (sx < 0 || sy < 0)
        return 0;
    w = std::min(w, sl.width - sx);
    h = std::min(h, sl.height - sy);
    // A width cut to nothing needs no test here: CutBand then adds no tile and Finish returns 1
    // with nothing issued.
    if (h <= 0)
        return 1;

    IVE_DMA_CTRL_S ctrl;
    std::memset(&ctrl, 0, sizeof ctrl);
    // Direct copy moves bytes unchanged whatever the plane holds, so one control record serves
    // luma and chroma.
    ctrl.enMode = IVE_DMA_MODE_DIRECT_COPY;
    ctrl.u64Val = 0;
    ctrl.u8HorSegSize = 2;
    ctrl.u8ElemSize = 1;
    ctrl.u8VerSegRows = 1;
    return DmaTiles(&sl, &sc, dl, dc, x, y, sx, sy, w, h, ctrl, ctrl, bWait, bBlock);
}

HI_S32 Hi35xx_IVE_DmaFill(const VIDEO_FRAME_INFO_S* pstFrame, HI_S32 x, HI_S32 y, HI_S32 w, HI_S32 h,
                          YUV_COLOR_S stColor, HI_BOOL bWait, HI_BOOL bBlock) {
    const Plane fl = PlaneOf(pstFrame, 0), fc = PlaneOf(pstFrame, 1);
    // The fill stays inside the frame.
    if (x < 0) {
        w += x;
        x = 0;
    }
    if (y < 0) {
        h += y;
        y = 0;
    }
    w = std::min(w, fl.width - x);
    h = std::min(h, fl.height - y);
    if (h <= 0 || w <= 0)
        return 1;

    IVE_DMA_CTRL_S luma, chroma;
    std::memset(&luma, 0, sizeof luma);
    luma.enMode = IVE_DMA_MODE_SET_8BYTE;
    // The copy is taken while u64Val is still 0. Taken after the loop, it would mix the luma bits
    // into the chroma pattern.
    chroma = luma;
    for (int i = 0; i < 8; ++i) {
        luma.u64Val |= static_cast<HI_U64>(stColor.y) << (8 * i);
        // Even bytes hold V and odd bytes U, the order of the chroma plane in memory. With u =
        // 0x5A and v = 0xF0 the pattern is 0x5AF05AF05AF05AF0.
        chroma.u64Val |= static_cast<HI_U64>(i % 2 == 0 ? stColor.v : stColor.u) << (8 * i);
    }
    return DmaTiles(nullptr, nullptr, fl, fc, x, y, 0, 0, w, h, luma, chroma, bWait, bBlock);
}

HI_S32 HI35xx_PaddingYUV420FrameYUV(const VIDEO_FRAME_INFO_S* pstFrame, HI_S32 x, HI_S32 y, HI_S32 w, HI_S32 h,
                                    YUV_COLOR_S stColor) {
    return Hi35xx_IVE_DmaFill(pstFrame, x, y, w, h, stColor, HI_TRUE, HI_TRUE);
}

HI_S32 Hi35xx_IVE_And(const VIDEO_FRAME_INFO_S* pstDst, const VIDEO_FRAME_INFO_S* pstSrc1,
                      const VIDEO_FRAME_INFO_S* pstSrc2, HI_S32 dx, HI_S32 dy, HI_S32 s1x, HI_S32 s1y, HI_S32 s2x,
                      HI_S32 s2y, HI_S32 w, HI_S32 h, HI_BOOL bWait, HI_BOOL bBlock) {
    return LogicOp(Logic::kAnd, pstDst, pstSrc1, pstSrc2, dx, dy, s1x, s1y, s2x, s2y, w, h, bWait, bBlock);
}

HI_S32 Hi35xx_IVE_Or(const VIDEO_FRAME_INFO_S* pstDst, const VIDEO_FRAME_INFO_S* pstSrc1,
                     const VIDEO_FRAME_INFO_S* pstSrc2, HI_S32 dx, HI_S32 dy, HI_S32 s1x, HI_S32 s1y, HI_S32 s2x,
                     HI_S32 s2y, HI_S32 w, HI_S32 h, HI_BOOL bWait, HI_BOOL bBlock) {
    return LogicOp(Logic::kOr, pstDst, pstSrc1, pstSrc2, dx, dy, s1x, s1y, s2x, s2y, w, h, bWait, bBlock);
}

void DrawFill(const VIDEO_FRAME_INFO_S* pstFrame, const VIDEO_FRAME_INFO_S* pstWork, YUV_COLOR_S stColor, HI_S32 x,
              HI_S32 y, HI_S32 w, HI_S32 h, HI_BOOL bBlock) {
    const HI_S32 fw = static_cast<HI_S32>(pstFrame->stVFrame.u32Width);
    const HI_S32 fh = static_cast<HI_S32>(pstFrame->stVFrame.u32Height);
    // A rectangle with a negative origin is dropped whole, whereas Hi35xx_IVE_DmaFill would cut it
    // to the frame.
    if (w <= 0 || h <= 0 || x < 0 || y < 0 || x >= fw || y >= fh)
        return;
    if (x + w > fw)
        w = fw - x;
    h = std::min(h, fh - y);
    w = Even(w);
    h = Even(h);
    x = Even(x);
    y = Even(y);
    printf("%d,%d\n", w, h);
    if (w <= 0 || h <= 0)
        return;
    // Wide enough for a direct fill, which waits for the engine whatever bBlock says. Narrower
    // rectangles are composed in pstWork as a 32-column window and copied back.
    if (w >= 32) {
        HI35xx_PaddingYUV420FrameYUV(pstFrame, x, y, w, h, stColor);
        return;
    }
    // The last-columns branch below reads 32 columns from x - 32 with x at least fw - 32, so it
    // needs fw - 64 to be zero or more.
    if (fw < 64)
        return;  // no 32-column window besides the rectangle
    if (x + w + 32 <= fw) {
        // The window of 32 columns from x: the rectangle, then the frame's
        // own columns put back behind it.
        Hi35xx_IVE_DmaFill(pstWork, 0, 0, 32, h, stColor, HI_FALSE, HI_FALSE);
        // Must follow the fill, whose surplus columns it overwrites. With x = 100 and w = 10, work
        // columns 0 to 9 keep the colour and 10 to 31 receive frame columns 110 to 131, so the
        // copy back changes just 100 to 109.
        Hi35xx_IVE_DmaCopy(pstWork, pstFrame, w, 0, x + w, y, 32, h, HI_FALSE, HI_FALSE);
        Hi35xx_IVE_DmaCopy(pstFrame, pstWork, x, y, 0, 0, 32, h, bBlock, bBlock);
    } else if (x >= fw - 32) {
        // The window of the frame's last 32 columns, at 32 in the work frame.
        Hi35xx_IVE_DmaCopy(pstWork, pstFrame, 32, 0, fw - 32, y, 32, h, HI_FALSE, HI_FALSE);
        // The fill ends at the rectangle's right edge and spills to the left; the next copy
        // repairs that. With fw = 1920, x = 1900 and w = 10, the window 1888 to 1919 sits at work
        // columns 32 to 63, the fill covers 22 to 53, and frame columns 1868 to 1899 go back over
        // 12 to 43. The colour remains in 44 to 53, which are frame columns 1900 to 1909.
        Hi35xx_IVE_DmaFill(pstWork, x + w - fw + 32, 0, 32, h, stColor, HI_FALSE, HI_FALSE);
        Hi35xx_IVE_DmaCopy(pstWork, pstFrame, x - fw + 32, 0, x - 32, y, 32, h, HI_FALSE, HI_FALSE);
        Hi35xx_IVE_DmaCopy(pstFrame, pstWork, fw - 32, y, 32, 0, 32, h, bBlock, bBlock);
    } else {
        // A window from x whose columns behind the rectangle run past the
        // frame's edge: the window itself is copied out and shifted.
        Hi35xx_IVE_DmaFill(pstWork, 0, 0, 32, h, stColor, HI_FALSE, HI_FALSE);
        Hi35xx_IVE_DmaCopy(pstWork, pstFrame, 32, 0, x, y, 32, h, HI_FALSE, HI_FALSE);
        // With fw = 1920, x = 1880 and w = 10, a direct read from 1890 would have just 30 columns
        // left. Instead work columns 42 to 63, which hold frame columns 1890 to 1911, move to 10
        // to 31, behind the colour in 0 to 9.
        Hi35xx_IVE_DmaCopy(pstWork, pstWork, w, 0, 32 + w, 0, 32, h, HI_FALSE, HI_FALSE);
        // The one step that can wait: bBlock serves as both bWait and bBlock. With HI_FALSE the
        // call may return while the engine still reads pstWork.
        Hi35xx_IVE_DmaCopy(pstFrame, pstWork, x, y, 0, 0, 32, h, bBlock, bBlock);
    }
}

namespace {

// Lines are drawn for mark commands, which any console may send: the
// failure lines of a job are bounded as lines of outside input are.
const char* const kMarkSenders = "mark senders";

// Draws all lines in one job and returns 1 once begin, add and end have succeeded. After a
// successful begin, each failure path cancels the job so that its handle is not left open.
HI_S32 VgsLines(const VIDEO_FRAME_INFO_S* pstFrame, const VGS_LINE_S* lines, HI_U32 count) {
    VGS_HANDLE handle;
    HI_S32 s32Ret = HI_MPI_VGS_BeginJob(&handle);
    if (s32Ret != HI_SUCCESS) {
        CAPNODE_OUTSIDE_AS("HI_MPI_VGS_BeginJob", kMarkSenders, "VgsLines", "HI_MPI_VGS_BeginJob failed %#x", s32Ret);
        return 0;
    }
    VGS_TASK_ATTR_S task;
    std::memset(&task, 0, sizeof task);
    // Input and output are the same frame, so the lines are drawn in place over the picture.
    task.stImgIn = *pstFrame;
    task.stImgOut = *pstFrame;
    s32Ret = HI_MPI_VGS_AddDrawLineTask(handle, &task, lines, count);
    if (s32Ret != HI_SUCCESS) {
        CAPNODE_OUTSIDE_AS("HI_MPI_VGS_AddDrawLineTask", kMarkSenders, "VgsLines", "HI_MPI_VGS_AddDrawLineTask failed %#x", s32Ret);
        HI_MPI_VGS_CancelJob(handle);
        return 0;
    }
    s32Ret = HI_MPI_VGS_EndJob(handle);
    if (s32Ret != HI_SUCCESS) {
        CAPNODE_OUTSIDE_AS("HI_MPI_VGS_EndJob", kMarkSenders, "VgsLines", "HI_MPI_VGS_EndJob failed %#x", s32Ret);
        HI_MPI_VGS_CancelJob(handle);
        return 0;
    }
    return 1;
}

}  // namespace

HI_S32 Hi35xx_VGS_Line(const VIDEO_FRAME_INFO_S* pstFrame, HI_S32 sx, HI_S32 sy, HI_S32 ex, HI_S32 ey,
                       HI_U32 u32Thick, HI_U32 u32Color) {
    VGS_LINE_S line = {{sx, sy}, {ex, ey}, u32Thick, u32Color};
    return VgsLines(pstFrame, &line, 1);
}

HI_S32 Hi35xx_VGS_Frame(const VIDEO_FRAME_INFO_S* pstFrame, HI_S32 x, HI_S32 y, HI_S32 w, HI_S32 h,
                        HI_U32 u32Thick, HI_U32 u32Color) {
    // The corners are walked in a circle, each line starting where the last one ended. For (100,
    // 50) with 200 x 100 they are (100, 50), (300, 50), (300, 150) and (100, 150).
    VGS_LINE_S lines[4] = {{{x, y}, {x + w, y}, u32Thick, u32Color},
                           {{x + w, y}, {x + w, y + h}, u32Thick, u32Color},
                           {{x + w, y + h}, {x, y + h}, u32Thick, u32Color},
                           {{x, y + h}, {x, y}, u32Thick, u32Color}};
    return VgsLines(pstFrame, lines, 4);
}

}  // namespace capnode
