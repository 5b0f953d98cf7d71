// Picture operations on video frames: DMA copy and fill, AND, OR, weighted
// add (image engine) and scaling and rectangle outlines (graphics engine).
// Every request is cut into pieces the engines accept; luma and chroma are
// separate tasks. Requests are clipped to every frame they touch, so no
// task addresses memory outside its frame.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hi35xx_comm_fun.h"
#include "hi35xx_ive.h"
#include "hi35xx_log.h"

namespace {

constexpr HI_U32 kMaxPieceWidth = 1920;
constexpr HI_U32 kDmaRows = 270;
constexpr HI_U32 kLogicRows = 1080;

// Widths of the pieces of one row band, left to right: a width above 1920
// is halved (rounded down to even) until it fits, the rest follows.
std::vector<HI_U32> PieceWidths(HI_U32 width) {
    // Halving keeps the pieces of a split broad: 1930 becomes 964 and 966, not 1920 and 10. A
    // width of 5000 gives 1250, then 1874 from the 3750 left, then 1876. Width 0 gives an empty
    // list.
    std::vector<HI_U32> out;
    HI_U32 left = width;
    while (left > 0) {
        HI_U32 w = left;
        while (w > kMaxPieceWidth)
            w = (w / 2) & ~1u;
        out.push_back(w);
        left -= w;
    }
    return out;
}

// One piece: offsets from the request's corner, and size.
struct Piece {
    HI_U32 x, y, w, h;
};

// Lays the same widths over each band, and the last band takes the rows that are left: 3840x600 in
// steps of 270 gives bands of 270, 270 and 60, each cut into two pieces of 1920.
std::vector<Piece> Pieces(HI_U32 width, HI_U32 height, HI_U32 rows) {
    std::vector<Piece> out;
    const std::vector<HI_U32> widths = PieceWidths(width);
    for (HI_U32 y = 0; y < height; y += rows) {
        const HI_U32 h = std::min(rows, height - y);
        HI_U32 x = 0;
        for (HI_U32 w : widths) {
            out.push_back(Piece{x, y, w, h});
            x += w;
        }
    }
    return out;
}

// A rectangle at one point of each of several frames, clipped so that it
// lies inside all of them (negative coordinates move every start point).
struct Area {
    HI_S32 x[3], y[3];
    HI_U32 w, h;
};

// Moves all start points by the largest overhang to the left or top, so that source and
// destination pixels still match, then cuts the size to the room in the tightest frame. A
// destination x of -10 with a source x of 4 and a width of 100 becomes 0, 14 and 90. False means
// nothing remains; x and y may have moved by then.
bool ClipArea(Area* a, const VIDEO_FRAME_INFO_S* const* frames, int n) {
    HI_S64 ox = 0, oy = 0;
    for (int i = 0; i < n; ++i) {
        ox = std::max<HI_S64>(ox, -static_cast<HI_S64>(a->x[i]));
        oy = std::max<HI_S64>(oy, -static_cast<HI_S64>(a->y[i]));
    }
    HI_S64 w = static_cast<HI_S64>(a->w) - ox, h = static_cast<HI_S64>(a->h) - oy;
    for (int i = 0; i < n; ++i) {
        a->x[i] = static_cast<HI_S32>(a->x[i] + ox);
        a->y[i] = static_cast<HI_S32>(a->y[i] + oy);
        w = std::min<HI_S64>(w, static_cast<HI_S64>(frames[i]->stVFrame.u32Width) - a->x[i]);
        h = std::min<HI_S64>(h, static_cast<HI_S64>(frames[i]->stVFrame.u32Height) - a->y[i]);
    }
    if (w <= 0 || h <= 0)
        return false;
    a->w = static_cast<HI_U32>(w);
    a->h = static_cast<HI_U32>(h);
    return true;
}

// Physical address of (x, y) of a plane.
HI_U32 PlaneAddr(const VIDEO_FRAME_INFO_S& f, int plane, HI_U32 x, HI_U32 y) {
    // Chroma has half the rows but the stride of luma, with V and U interleaved, so only the row
    // offset is halved. With a stride of 1920, row 100 starts at byte 192000 of luma and 96000 of
    // chroma.
    const VIDEO_FRAME_S& v = f.stVFrame;
    return plane == 0 ? v.u32PhyAddr[0] + y * v.u32Stride[0] + x : v.u32PhyAddr[1] + (y * v.u32Stride[0]) / 2 + x;
}

// The mapped counterpart of PlaneAddr; both must use the same offsets. An unmapped plane yields
// null instead of a pointer made of the offset alone.
HI_U8* PlaneVirt(const VIDEO_FRAME_INFO_S& f, int plane, HI_U32 x, HI_U32 y) {
    const VIDEO_FRAME_S& v = f.stVFrame;
    auto* base = static_cast<HI_U8*>(v.pVirAddr[plane]);
    if (!base)
        return nullptr;
    return plane == 0 ? base + y * v.u32Stride[0] + x : base + (y * v.u32Stride[0]) / 2 + x;
}

// Describes one rectangle of one plane. h counts rows of that plane, so callers halve it for
// chroma, while y stays in luma rows. Both planes take stride 0.
IVE_DATA_S Data(const VIDEO_FRAME_INFO_S& f, int plane, HI_U32 x, HI_U32 y, HI_U32 w, HI_U32 h) {
    IVE_DATA_S d;
    d.u32PhyAddr = PlaneAddr(f, plane, x, y);
    d.pu8VirAddr = PlaneVirt(f, plane, x, y);
    d.u16Stride = static_cast<HI_U16>(f.stVFrame.u32Stride[0]);
    d.u16Width = static_cast<HI_U16>(w);
    d.u16Height = static_cast<HI_U16>(h);
    return d;
}

IVE_IMAGE_S Image(const VIDEO_FRAME_INFO_S& f, int plane, HI_U32 x, HI_U32 y, HI_U32 w, HI_U32 h) {
    return IveImageOfData(Data(f, plane, x, y, w, h));
}

// Asks about one handle, which for the callers is the last task they submitted. Without bQuery it
// returns true at once. bFinish is not handed on, so with bBlock false a true result says only
// that the query itself succeeded.
bool Query(IVE_HANDLE handle, HI_BOOL bQuery, HI_BOOL bBlock) {
    if (!bQuery)
        return true;
    HI_BOOL bFinish = HI_FALSE;
    const HI_S32 s32Ret = HI_MPI_IVE_Query(handle, &bFinish, bBlock);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_LOG(ELOG_LVL_ERROR, "HI_MPI_IVE_Query failed with %x", s32Ret);
        return false;
    }
    return true;
}

// Clears the lowest bit, which rounds down for negative values too: 5 becomes 4 and -3 becomes -4.
HI_S32 Even(HI_S32 v) {
    return static_cast<HI_S32>(static_cast<HI_U32>(v) & ~1u);
}

enum class Logic { And, Or };

// Shared body of HI35xx_IVE_And and HI35xx_IVE_Or. Each piece goes to the engine as a luma and a
// chroma task; the first failure ends the loop with false, and pieces submitted before it are not
// undone.
bool LogicOp(Logic op, const VIDEO_FRAME_INFO_S& dst, const VIDEO_FRAME_INFO_S& src1, const VIDEO_FRAME_INFO_S& src2,
             HI_S32 dx, HI_S32 dy, HI_S32 s1x, HI_S32 s1y, HI_S32 s2x, HI_S32 s2y, HI_U32 w, HI_U32 h,
             HI_BOOL bQuery, HI_BOOL bBlock) {
    // Even coordinates make x start on a VU pair and y on a whole chroma row. ClipArea keeps them
    // even, because it shifts by one of these even values or by 0.
    Area a = {{Even(dx), Even(s1x), Even(s2x)}, {Even(dy), Even(s1y), Even(s2y)}, w & ~1u, h & ~1u};
    const VIDEO_FRAME_INFO_S* frames[] = {&dst, &src1, &src2};
    if (!ClipArea(&a, frames, 3))
        return true;  // nothing of it lies inside the frames
    // A frame of odd width or height can make the clipped size odd again.
    a.w &= ~1u;
    a.h &= ~1u;
    IVE_HANDLE handle = 0;
    for (const Piece& p : Pieces(a.w, a.h, kLogicRows)) {
        for (int plane = 0; plane < 2; ++plane) {
            const HI_U32 ph = plane == 0 ? p.h : (p.h / 2) & ~1u;
            auto img = [&](int i, const VIDEO_FRAME_INFO_S& f) {
                return Image(f, plane, static_cast<HI_U32>(a.x[i]) + p.x, static_cast<HI_U32>(a.y[i]) + p.y, p.w, ph);
            };
            const IVE_IMAGE_S i1 = img(1, src1), i2 = img(2, src2), id = img(0, dst);
            const HI_S32 s32Ret = op == Logic::And ? HI_MPI_IVE_And(&handle, &i1, &i2, &id, HI_TRUE)
                                                   : HI_MPI_IVE_Or(&handle, &i1, &i2, &id, HI_TRUE);
            if (s32Ret != HI_SUCCESS) {
                if (op == Logic::And)
                    HI35XX_LOG(ELOG_LVL_ERROR, "HI_MPI_IVE_And failed with %x", s32Ret);
                else
                    HI35XX_LOG(ELOG_LVL_ERROR, "HI_MPI_IVE_Or failed with %x", s32Ret);
                return false;
            }
        }
    }
    return Query(handle, bQuery, bBlock);
}

}  // namespace

bool HI35xx_IVE_DmaCopy(const VIDEO_FRAME_INFO_S& dst, const VIDEO_FRAME_INFO_S& src, HI_S32 s32DstX, HI_S32 s32DstY,
                        HI_S32 s32SrcX, HI_S32 s32SrcY, HI_U32 u32Width, HI_U32 u32Height, HI_BOOL bQuery,
                        HI_BOOL bBlock) {
    // A request that is too narrow, or wider than a source row, is refused with false, whereas one
    // that is clipped away entirely counts as done.
    if (u32Width < 32 || src.stVFrame.u32Stride[0] < u32Width)
        return false;
    Area a = {{s32DstX, s32SrcX, 0}, {s32DstY, s32SrcY, 0}, u32Width, u32Height};
    const VIDEO_FRAME_INFO_S* frames[] = {&dst, &src};
    if (!ClipArea(&a, frames, 2))
        return true;  // nothing of it lies inside both frames
    IVE_HANDLE handle = 0;
    IVE_DMA_CTRL_S stCtrl;
    memset(&stCtrl, 0, sizeof stCtrl);
    stCtrl.enMode = IVE_DMA_MODE_DIRECT_COPY;
    for (const Piece& p : Pieces(a.w, a.h, kDmaRows)) {
        const HI_U32 sx = static_cast<HI_U32>(a.x[1]) + p.x, sy = static_cast<HI_U32>(a.y[1]) + p.y;
        const HI_U32 dx = static_cast<HI_U32>(a.x[0]) + p.x, dy = static_cast<HI_U32>(a.y[0]) + p.y;
        IVE_DATA_S stSrc = Data(src, 0, sx, sy, p.w, p.h), stDst = Data(dst, 0, dx, dy, p.w, p.h);
        HI_S32 s32Ret = HI_MPI_IVE_DMA(&handle, &stSrc, &stDst, &stCtrl, HI_TRUE);
        if (s32Ret != HI_SUCCESS) {
            HI35XX_LOG(ELOG_LVL_ERROR, "HI_MPI_IVE_DMA failed with %x!", s32Ret);
            HI35XX_LOG(ELOG_LVL_DEBUG, "stSrc.u16Stride: %d(%dx%d), stDst.u16Stride: %d(%dx%d)", stSrc.u16Stride,
                       stSrc.u16Width, stSrc.u16Height, stDst.u16Stride, stDst.u16Width, stDst.u16Height);
            return false;
        }
        // The same byte width as luma but half the rows: a band of 270 rows has 135 of chroma.
        stSrc = Data(src, 1, sx, sy, p.w, p.h / 2);
        stDst = Data(dst, 1, dx, dy, p.w, p.h / 2);
        s32Ret = HI_MPI_IVE_DMA(&handle, &stSrc, &stDst, &stCtrl, HI_TRUE);
        if (s32Ret != HI_SUCCESS) {
            HI35XX_LOG(ELOG_LVL_ERROR, "HI_MPI_IVE_DMA failed with %x", s32Ret);
            return false;
        }
    }
    return Query(handle, bQuery, bBlock);
}

bool HI35xx_IVE_DmaFill(const VIDEO_FRAME_INFO_S& frame, HI_S32 s32X, HI_S32 s32Y, HI_U32 u32Width, HI_U32 u32Height,
                        HI_U32 u32Yuv, HI_BOOL bQuery, HI_BOOL bBlock) {
    if (u32Height < 2 || u32Width < 32)
        return false;
    Area a = {{s32X, 0, 0}, {s32Y, 0, 0}, u32Width, u32Height};
    const VIDEO_FRAME_INFO_S* frames[] = {&frame};
    if (!ClipArea(&a, frames, 1))
        return true;
    // u32Yuv holds Y in the lowest byte, then U, then V: 0x804010 is Y 0x10, U 0x40, V 0x80.
    const HI_U64 y = u32Yuv & 0xFF, u = (u32Yuv >> 8) & 0xFF, v = (u32Yuv >> 16) & 0xFF;
    IVE_DMA_CTRL_S stLuma, stChroma;
    memset(&stLuma, 0, sizeof stLuma);
    // This mode writes the 8 bytes of u64Val over and over and reads no source, so the colour
    // pattern has to repeat within 8 bytes.
    stLuma.enMode = IVE_DMA_MODE_SET_8BYTE;
    // The multiplier copies the byte into all eight positions: 0x10 becomes 0x1010101010101010.
    stLuma.u64Val = y * 0x0101010101010101ull;
    stChroma = stLuma;
    // U 0x40 and V 0x80 give 0x4080408040804080. The sum is at most 65535, so no 16-bit unit
    // carries into the next.
    stChroma.u64Val = (v + 256 * u) * 0x0001000100010001ull;  // bytes V, U, V, U, ...
    IVE_HANDLE handle = 0;
    for (const Piece& p : Pieces(a.w, a.h, kDmaRows)) {
        const HI_U32 x = static_cast<HI_U32>(a.x[0]) + p.x, yy = static_cast<HI_U32>(a.y[0]) + p.y;
        IVE_DATA_S stDst = Data(frame, 0, x, yy, p.w, p.h);
        HI_S32 s32Ret = HI_MPI_IVE_DMA(&handle, nullptr, &stDst, &stLuma, HI_TRUE);
        if (s32Ret != HI_SUCCESS) {
            HI35XX_LOG(ELOG_LVL_ERROR, "HI_MPI_IVE_DMA failed with %x!", s32Ret);
            HI35XX_LOG(ELOG_LVL_DEBUG, "stSrc.u16Stride: %d(%dx%d)", stDst.u16Stride, stDst.u16Width, stDst.u16Height);
            return false;
        }
        stDst = Data(frame, 1, x, yy, p.w, p.h / 2);
        s32Ret = HI_MPI_IVE_DMA(&handle, nullptr, &stDst, &stChroma, HI_TRUE);
        if (s32Ret != HI_SUCCESS) {
            HI35XX_LOG(ELOG_LVL_ERROR, "HI_MPI_IVE_DMA failed with %x", s32Ret);
            return false;
        }
    }
    return Query(handle, bQuery, bBlock);
}

bool HI35xx_SetYUV420FrameYUV(const VIDEO_FRAME_INFO_S& frame, RECT_S stRect, HI_U32 u32Yuv) {
    return HI35xx_IVE_DmaFill(frame, stRect.s32X, stRect.s32Y, stRect.u32Width, stRect.u32Height, u32Yuv, HI_TRUE,
                              HI_TRUE);
}

// Turns hex text such as "#FF8000" into the byte order HI35xx_SetYUV420FrameRGB reads, red lowest:
// 0x0080FF. The leading # is optional. Null, or text without hex digits, gives 0, which is black.
// Parsing stops at the first other character, and only the low 24 bits count.
HI_U32 HI35xx_RgbOfText(const char* text) {
    if (text == nullptr) return 0;
    if (*text == '#') ++text;
    const unsigned long v = std::strtoul(text, nullptr, 16) & 0xFFFFFFul;
    return static_cast<HI_U32>(((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16));
}

bool HI35xx_SetYUV420FrameRGB(const VIDEO_FRAME_INFO_S& frame, RECT_S stRect, HI_U32 u32Rgb) {
    // The luma weights below add up to 256, so y stays within 0 to 255 without a clamp, and grey
    // 128 gives 128. Adding 128 before the shift rounds to the nearest value.
    const int r = u32Rgb & 0xFF, g = (u32Rgb >> 8) & 0xFF, b = (u32Rgb >> 16) & 0xFF;
    // ">> 8" on negative values rounds towards minus infinity.
    const int y = (77 * r + 150 * g + 29 * b + 128) >> 8;
    int u = ((-44 * r - 78 * g + 131 * b + 128) >> 8) + 128;
    int v = ((131 * r - 110 * g - 21 * b + 128) >> 8) + 128;
    if (u > 254)
        u = 255;
    // Pure red gives 258, and full green and blue without red give -2, so both ends need the
    // clamp. A component that does not fit its byte would spill into its neighbour when packed
    // below.
    v = std::clamp(v, 0, 255);
    return HI35xx_SetYUV420FrameYUV(frame, stRect, static_cast<HI_U32>(y + 256 * u + 65536 * v));
}

bool HI35xx_IVE_And(const VIDEO_FRAME_INFO_S& dst, const VIDEO_FRAME_INFO_S& src1, const VIDEO_FRAME_INFO_S& src2,
                    HI_S32 s32DstX, HI_S32 s32DstY, HI_S32 s32Src1X, HI_S32 s32Src1Y, HI_S32 s32Src2X,
                    HI_S32 s32Src2Y, HI_U32 u32Width, HI_U32 u32Height, HI_BOOL bQuery, HI_BOOL bBlock) {
    return LogicOp(Logic::And, dst, src1, src2, s32DstX, s32DstY, s32Src1X, s32Src1Y, s32Src2X, s32Src2Y, u32Width,
                   u32Height, bQuery, bBlock);
}

bool HI35xx_IVE_Or(const VIDEO_FRAME_INFO_S& dst, const VIDEO_FRAME_INFO_S& src1, const VIDEO_FRAME_INFO_S& src2,
                   HI_S32 s32DstX, HI_S32 s32DstY, HI_S32 s32Src1X, HI_S32 s32Src1Y, HI_S32 s32Src2X,
                   HI_S32 s32Src2Y, HI_U32 u32Width, HI_U32 u32Height, HI_BOOL bQuery, HI_BOOL bBlock) {
    return LogicOp(Logic::Or, dst, src1, src2, s32DstX, s32DstY, s32Src1X, s32Src1Y, s32Src2X, s32Src2Y, u32Width,
                   u32Height, bQuery, bBlock);
}

// Blends two areas into dst with one luma and one chroma task. There is no split into pieces here:
// a request beyond 1920x1080 is cut to that size, and the pixels past it are not written.
bool HI35xx_IVE_Add(const VIDEO_FRAME_INFO_S& dst, const VIDEO_FRAME_INFO_S& src1, const VIDEO_FRAME_INFO_S& src2,
                    HI_S32 s32DstX, HI_S32 s32DstY, HI_S32 s32Src1X, HI_S32 s32Src1Y, HI_S32 s32Src2X,
                    HI_S32 s32Src2Y, HI_U32 u32Width, HI_U32 u32Height, HI_BOOL bQuery, HI_BOOL bBlock,
                    HI_U32 u32Weight) {
    if (u32Width < 64 && u32Height < 64)
        return false;
    IVE_ADD_CTRL_S stCtrl;
    // u32Weight is a percentage, capped at 100 so that the result fits 16 bits. The two weights
    // add up to 65535: 50 gives 32767 and 32768.
    stCtrl.u0q16X = static_cast<HI_U16>((65535 * std::min<HI_U32>(u32Weight, 100)) / 100);
    stCtrl.u0q16Y = static_cast<HI_U16>(65535 - stCtrl.u0q16X);
    Area a = {{Even(s32DstX), Even(s32Src1X), Even(s32Src2X)},
              {Even(s32DstY), Even(s32Src1Y), Even(s32Src2Y)},
              std::min<HI_U32>(u32Width & ~1u, kMaxPieceWidth),
              std::min<HI_U32>(u32Height & ~1u, kLogicRows)};
    const VIDEO_FRAME_INFO_S* frames[] = {&dst, &src1, &src2};
    if (!ClipArea(&a, frames, 3))
        return true;
    a.w &= ~1u;
    a.h &= ~1u;
    IVE_HANDLE handle = 0;
    for (int plane = 0; plane < 2; ++plane) {
        // The height is even by now, so 128 is the lowest that passes, giving 64 chroma rows.
        // Below it only luma is blended and dst keeps its chroma.
        if (plane == 1 && a.h <= 127)
            break;  // the chroma plane would be too low for the engine
        const HI_U32 h = plane == 0 ? a.h : (a.h / 2) & ~1u;
        auto img = [&](int i, const VIDEO_FRAME_INFO_S& f) {
            return Image(f, plane, static_cast<HI_U32>(a.x[i]), static_cast<HI_U32>(a.y[i]), a.w, h);
        };
        const IVE_IMAGE_S i1 = img(1, src1), i2 = img(2, src2), id = img(0, dst);
        const HI_S32 s32Ret = HI_MPI_IVE_Add(&handle, &i1, &i2, &id, &stCtrl, HI_TRUE);
        if (s32Ret != HI_SUCCESS) {
            HI35XX_LOG(ELOG_LVL_ERROR, "HI_MPI_IVE_Add failed with %x", s32Ret);
            return false;
        }
    }
    return Query(handle, bQuery, bBlock);
}

namespace {

// A rectangle that lies inside a frame.
bool Inside(const VIDEO_FRAME_INFO_S& f, HI_S32 x, HI_S32 y, HI_U32 w, HI_U32 h) {
    // Signs are tested first, because a negative start would wrap when cast to unsigned. The sums
    // need 64 bits so that a huge size cannot wrap to a small far edge.
    return x >= 0 && y >= 0 && static_cast<HI_U64>(x) + w <= f.stVFrame.u32Width &&
           static_cast<HI_U64>(y) + h <= f.stVFrame.u32Height;
}

// Moves both planes' physical and mapped addresses of a task frame.
void MovePlanes(VIDEO_FRAME_INFO_S* f, HI_U32 off0, HI_U32 off1) {
    // Adds the offsets in place, so it is meant for the frame copy inside a task; a second call
    // would move the planes again. Unmapped planes stay null, and plane 2 is not touched.
    VIDEO_FRAME_S& v = f->stVFrame;
    v.u32PhyAddr[0] += off0;
    v.u32PhyAddr[1] += off1;
    if (v.pVirAddr[0])
        v.pVirAddr[0] = static_cast<HI_U8*>(v.pVirAddr[0]) + off0;
    if (v.pVirAddr[1])
        v.pVirAddr[1] = static_cast<HI_U8*>(v.pVirAddr[1]) + off1;
}

HI_U32 Align16(HI_U32 v) {
    return (v + 15) & ~15u;
}

// One graphics job with one task: begin, add (a failure cancels), end.
template <typename AddTask>
bool RunJob(const char* add_name, AddTask add) {
    VGS_HANDLE hHandle;
    HI_S32 s32Ret = HI_MPI_VGS_BeginJob(&hHandle);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_LOG(ELOG_LVL_ERROR, "HI_MPI_VGS_BeginJob failed %#x", s32Ret);
        return false;
    }
    // add runs before RunJob returns, so the lambdas may capture locals of their function by
    // reference.
    s32Ret = add(hHandle);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_LOG(ELOG_LVL_ERROR, "%s failed %#x", add_name, s32Ret);
        HI_MPI_VGS_CancelJob(hHandle);
        return false;
    }
    s32Ret = HI_MPI_VGS_EndJob(hHandle);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_LOG(ELOG_LVL_ERROR, "HI_MPI_VGS_EndJob failed %#x", s32Ret);
        HI_MPI_VGS_CancelJob(hHandle);
        return false;
    }
    return true;
}

}  // namespace

// Hands the engine two frame copies whose plane addresses are moved to the rectangle's corner and
// whose size is the rectangle's, so the ratio of the two sizes sets the scale. Rectangles are
// refused rather than clipped, since cutting one would change that ratio.
bool HI35xx_VGS_Scale(const VIDEO_FRAME_INFO_S& dst, const VIDEO_FRAME_INFO_S& src, HI_S32 s32DstX, HI_S32 s32DstY,
                      HI_U32 u32DstWidth, HI_U32 u32DstHeight, HI_S32 s32SrcX, HI_S32 s32SrcY, HI_U32 u32SrcWidth,
                      HI_U32 u32SrcHeight) {
    // A rectangle outside its frame would make the engine read or write the
    // memory of other pictures.
    if (!Inside(src, s32SrcX, s32SrcY, u32SrcWidth, u32SrcHeight) ||
        !Inside(dst, s32DstX, s32DstY, u32DstWidth, u32DstHeight)) {
        HI35XX_LOG(ELOG_LVL_ERROR, "HI35xx_VGS_Scale: rectangle outside the frame");
        return false;
    }
    VGS_TASK_ATTR_S stTask;
    memset(&stTask, 0, sizeof stTask);
    stTask.stImgIn = src;
    stTask.stImgOut = dst;
    const HI_U32 s = Align16(src.stVFrame.u32Stride[0]), d = Align16(dst.stVFrame.u32Stride[0]);
    const HI_U32 sx = static_cast<HI_U32>(s32SrcX), sy = static_cast<HI_U32>(s32SrcY);
    // Inside has passed, so a rectangle as large as the frame starts at 0,0. Both offsets are then
    // 0, and the first branch fits any video format.
    const bool whole = u32SrcWidth == src.stVFrame.u32Width && u32SrcHeight == src.stVFrame.u32Height;
    if (src.stVFrame.enVideoFormat == VIDEO_FORMAT_LINEAR || whole) {
        // One pixel to the right is one byte. With a stride of 1920, corner 100,50 moves luma by
        // 96100 and chroma by 48100.
        MovePlanes(&stTask.stImgIn, sx + sy * s, sx + (sy * s) / 2);
        stTask.stImgIn.stVFrame.u32Width = u32SrcWidth;
        stTask.stImgIn.stVFrame.u32Height = u32SrcHeight;
    } else if (src.stVFrame.enVideoFormat == VIDEO_FORMAT_TILE) {
        // In tile format a step to the right moves 16 bytes in luma and 8 in chroma: corner 32,16
        // with a stride of 1920 gives 31232 and 15616.
        MovePlanes(&stTask.stImgIn, 16 * sx + sy * s, 8 * sx + (sy * s) / 2);
        stTask.stImgIn.stVFrame.u32Width = u32SrcWidth;
        stTask.stImgIn.stVFrame.u32Height = u32SrcHeight;
    }
    const HI_U32 dx = static_cast<HI_U32>(s32DstX), dy = static_cast<HI_U32>(s32DstY);
    MovePlanes(&stTask.stImgOut, dx + dy * d, dx + (dy * d) / 2);
    stTask.stImgOut.stVFrame.u32Width = u32DstWidth;
    stTask.stImgOut.stVFrame.u32Height = u32DstHeight;
    return RunJob("HI_MPI_VGS_AddScaleTask", [&](VGS_HANDLE h) { return HI_MPI_VGS_AddScaleTask(h, &stTask); });
}

bool HI35xx_VGS_Rect(const VIDEO_FRAME_INFO_S& frame, HI_S32 s32X, HI_S32 s32Y, HI_U32 u32Width, HI_U32 u32Height,
                     HI_U32 u32Thick, HI_U32 u32Color) {
    // The outline is the band of the given thickness just inside the
    // rectangle, and the rectangle is first clipped to the frame: lines are
    // drawn with a square brush from their start point, so each ends one
    // thickness before the far edge.
    const HI_S64 x0 = std::max<HI_S64>(s32X, 0), y0 = std::max<HI_S64>(s32Y, 0);
    const HI_S64 x1 = std::min<HI_S64>(static_cast<HI_S64>(s32X) + u32Width, frame.stVFrame.u32Width);
    const HI_S64 y1 = std::min<HI_S64>(static_cast<HI_S64>(s32Y) + u32Height, frame.stVFrame.u32Height);
    if (x1 <= x0 || y1 <= y0)
        return true;  // nothing of it lies in the frame
    // A band thicker than the rectangle is cut to the shorter side, so r and b never fall before l
    // and top.
    const HI_S64 t = std::min<HI_S64>({static_cast<HI_S64>(u32Thick), x1 - x0, y1 - y0});
    const HI_S32 l = static_cast<HI_S32>(x0), top = static_cast<HI_S32>(y0);
    // A 100x50 rectangle at 10,20 with thickness 4 has far edges 110 and 70, so its lines run
    // between 10 and 106 across and between 20 and 66 down.
    const HI_S32 r = static_cast<HI_S32>(x1 - t), b = static_cast<HI_S32>(y1 - t);
    VGS_LINE_S astLine[4];
    // The fifth corner repeats the first, so that line i can end at corner i + 1 and the outline
    // closes.
    const POINT_S corners[5] = {{l, top}, {r, top}, {r, b}, {l, b}, {l, top}};
    for (int i = 0; i < 4; ++i) {
        astLine[i].stStartPoint = corners[i];
        astLine[i].stEndPoint = corners[i + 1];
        astLine[i].u32Thick = static_cast<HI_U32>(t);
        astLine[i].u32Color = u32Color;
    }
    VGS_TASK_ATTR_S stTask;
    memset(&stTask, 0, sizeof stTask);
    stTask.stImgIn = frame;
    stTask.stImgOut = frame;
    return RunJob("HI_MPI_VGS_AddDrawLineTask",
                  [&](VGS_HANDLE h) { return HI_MPI_VGS_AddDrawLineTask(h, &stTask, astLine, 4); });
}
