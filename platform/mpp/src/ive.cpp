// The image engine: DMA copy and fill, AND, OR and weighted add, working on
// physical addresses within buffer memory.
#include <algorithm>
#include <cstring>

#include "state.h"

using namespace mpp::detail;

namespace {

// Runs each image task to its end inside the submitting call, on memory given by physical address.
// A task checks its arguments and turns addresses into host pointers under the platform lock, then
// does the pixel work with the lock released, inside a JobScope that makes QuiesceJobs wait for
// it. Only then does it hand out a handle from NextHandle, so Query has nothing to wait for and
// merely checks that the handle is in range. The logic and add tasks share Images for checking and
// ForEachPixel for the loop.
constexpr uint32_t kMaxW = 1920, kMaxH = 1080;

// Host pointer of an image given by address, stride and size; null when the
// image leaves buffer memory.
uint8_t* Area(uint32_t phys, uint32_t stride, uint32_t w, uint32_t h) {
    // With a stride below the width, rows would overlap. A zero height must go too, as h - 1 would
    // wrap below.
    if (stride < w || w == 0 || h == 0)
        return nullptr;
    // The last row counts only its width, so an image may end right at the end of a buffer: stride
    // 128, width 100, height 3 needs 128 * 2 + 100 = 356 bytes. The product is taken in 64 bits so
    // it cannot overflow.
    return St().mem.Resolve(phys, static_cast<uint64_t>(stride) * (h - 1) + w);
}

HI_S32 Ready(IVE_HANDLE* handle) {
    if (!handle)
        return Err(HI_ID_IVE, MPP_ERR_NULL_PTR);
    return St().sys.inited ? HI_SUCCESS : Err(HI_ID_IVE, MPP_ERR_SYS_NOTREADY);
}

IVE_HANDLE NextHandle() {
    State& s = St();
    // Wraps to 0 after the largest positive int, since Query refuses negative handles.
    s.ive_last = s.ive_last == 0x7FFFFFFF ? 0 : s.ive_last + 1;
    return s.ive_last;
}

// The three images of a logic or add task: same size, within the limits,
// in memory.
HI_S32 Images(const IVE_IMAGE_S* a, const IVE_IMAGE_S* b, const IVE_IMAGE_S* d, uint8_t** pa, uint8_t** pb,
              uint8_t** pd) {
    if (!a || !b || !d)
        return Err(HI_ID_IVE, MPP_ERR_NULL_PTR);
    // The destination is in the list too, so its type is checked as well; comparing its size with
    // itself does no harm.
    for (const IVE_IMAGE_S* i : {a, b, d}) {
        if (i->enType != IVE_IMAGE_TYPE_U8C1 || i->u16Width != d->u16Width || i->u16Height != d->u16Height)
            return Err(HI_ID_IVE, MPP_ERR_ILLEGAL_PARAM);
    }
    // The sizes are equal by now, so checking one image covers all three: 64 to 1920 wide and 64
    // to 1080 high.
    if (d->u16Width < 64 || d->u16Width > kMaxW || d->u16Height < 64 || d->u16Height > kMaxH)
        return Err(HI_ID_IVE, MPP_ERR_ILLEGAL_PARAM);
    Unseal(d->u32PhyAddr[0], static_cast<uint64_t>(d->u16Stride[0]) * d->u16Height);
    *pa = Area(a->u32PhyAddr[0], a->u16Stride[0], a->u16Width, a->u16Height);
    *pb = Area(b->u32PhyAddr[0], b->u16Stride[0], b->u16Width, b->u16Height);
    *pd = Area(d->u32PhyAddr[0], d->u16Stride[0], d->u16Width, d->u16Height);
    // Area gives null both for a bad stride and for memory outside the buffers; either ends as
    // BADADDR.
    if (!*pa || !*pb || !*pd)
        return Err(HI_ID_IVE, MPP_ERR_BADADDR);
    return HI_SUCCESS;
}

// The logic and add tasks have no call in libyuv (its blend takes an
// alpha plane, its add saturates without weights): a loop of their own.
template <typename Op>
void ForEachPixel(const IVE_IMAGE_S* a, const IVE_IMAGE_S* b, const IVE_IMAGE_S* d, uint8_t* pa, uint8_t* pb,
                  uint8_t* pd, Op op) {
    PixelTimer t(PixelKind::kBlend);
    // Rows are read whole before they are written, so a destination that is
    // also a source comes out right.
    std::vector<uint8_t> ra(d->u16Width), rb(d->u16Width);
    for (uint32_t y = 0; y < d->u16Height; ++y) {
        // Each image has its own stride, so the row offsets are worked out separately.
        memcpy(ra.data(), pa + static_cast<size_t>(y) * a->u16Stride[0], ra.size());
        memcpy(rb.data(), pb + static_cast<size_t>(y) * b->u16Stride[0], rb.size());
        uint8_t* out = pd + static_cast<size_t>(y) * d->u16Stride[0];
        for (uint32_t x = 0; x < d->u16Width; ++x)
            out[x] = op(ra[x], rb[x]);
    }
}

}  // namespace

extern "C" {

HI_S32 HI_MPI_IVE_DMA(IVE_HANDLE* handle, const IVE_SRC_DATA_S* src, const IVE_DST_DATA_S* dst,
                      const IVE_DMA_CTRL_S* ctrl, HI_BOOL instant) {
    std::unique_lock<std::mutex> g(PlatformLock());
    // Declared after the lock, so it is destroyed first, while the lock object it refers to still
    // exists.
    JobScope job(g);
    // Logging comes before the null checks, so each pointer is tested here.
    MPP_CALL("HI_MPI_IVE_DMA", ctrl ? static_cast<int64_t>(ctrl->enMode) : -1, dst ? dst->u16Width : 0,
             dst ? dst->u16Height : 0, dst ? dst->u16Stride : 0, src ? src->u16Stride : 0, instant);
    MPP_CHECK(Ready(handle));
    if (!dst || !ctrl)
        MPP_DONE(Err(HI_ID_IVE, MPP_ERR_NULL_PTR));
    if (dst->u16Width < 32 || dst->u16Width > kMaxW || dst->u16Height < 1 || dst->u16Height > kMaxH)
        MPP_DONE(Err(HI_ID_IVE, MPP_ERR_ILLEGAL_PARAM));
    Unseal(dst->u32PhyAddr, static_cast<uint64_t>(dst->u16Stride) * dst->u16Height);
    // A null result is not reported yet; each mode tests it, so an unknown mode gives NOT_SUPPORT
    // whatever the address.
    uint8_t* out = Area(dst->u32PhyAddr, dst->u16Stride, dst->u16Width, dst->u16Height);
    switch (ctrl->enMode) {
    case IVE_DMA_MODE_DIRECT_COPY: {
        // Only the copy needs a source; a fill accepts null.
        if (!src)
            MPP_DONE(Err(HI_ID_IVE, MPP_ERR_NULL_PTR));
        if (src->u16Width != dst->u16Width || src->u16Height != dst->u16Height)
            MPP_DONE(Err(HI_ID_IVE, MPP_ERR_ILLEGAL_PARAM));
        const uint8_t* in = Area(src->u32PhyAddr, src->u16Stride, src->u16Width, src->u16Height);
        if (!in || !out)
            MPP_DONE(Err(HI_ID_IVE, MPP_ERR_BADADDR));
        // The pointers stay usable without the lock because the running job holds back calls that
        // wait in QuiesceJobs.
        Unlocked(g, [&] { CopyBytes(in, src->u16Stride, out, dst->u16Stride, dst->u16Width, dst->u16Height); });
        break;
    }
    case IVE_DMA_MODE_SET_8BYTE: {
        if (!out)
            MPP_DONE(Err(HI_ID_IVE, MPP_ERR_BADADDR));
        uint8_t pattern[8];
        // The lowest byte comes first: 0x0102030405060708 gives 08 in pattern[0] and 01 in
        // pattern[7].
        for (int i = 0; i < 8; ++i)
            pattern[i] = static_cast<uint8_t>(ctrl->u64Val >> (8 * i));  // little-endian in memory
        Unlocked(g, [&] { FillPattern(out, dst->u16Stride, dst->u16Width, dst->u16Height, pattern, 8); });
        break;
    }
    default:
        MPP_DONE(Err(HI_ID_IVE, MPP_ERR_NOT_SUPPORT));
    }
    *handle = NextHandle();
    MPP_DONE(HI_SUCCESS);
}

// The handle is written only after the pixel work; a failed check leaves the caller's variable as
// it was. The instant flag is only logged.
HI_S32 HI_MPI_IVE_And(IVE_HANDLE* handle, const IVE_SRC_IMAGE_S* a, const IVE_SRC_IMAGE_S* b,
                      const IVE_DST_IMAGE_S* d, HI_BOOL instant) {
    std::unique_lock<std::mutex> g(PlatformLock());
    JobScope job(g);
    MPP_CALL("HI_MPI_IVE_And", d ? d->u16Width : 0, d ? d->u16Height : 0, instant);
    MPP_CHECK(Ready(handle));
    uint8_t *pa, *pb, *pd;
    MPP_CHECK(Images(a, b, d, &pa, &pb, &pd));
    Unlocked(g, [&] {
        ForEachPixel(a, b, d, pa, pb, pd, [](uint8_t x, uint8_t y) { return static_cast<uint8_t>(x & y); });
    });
    *handle = NextHandle();
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_IVE_Or(IVE_HANDLE* handle, const IVE_SRC_IMAGE_S* a, const IVE_SRC_IMAGE_S* b,
                     const IVE_DST_IMAGE_S* d, HI_BOOL instant) {
    std::unique_lock<std::mutex> g(PlatformLock());
    JobScope job(g);
    MPP_CALL("HI_MPI_IVE_Or", d ? d->u16Width : 0, d ? d->u16Height : 0, instant);
    MPP_CHECK(Ready(handle));
    uint8_t *pa, *pb, *pd;
    MPP_CHECK(Images(a, b, d, &pa, &pb, &pd));
    // The lock is free during the loop, so other platform calls can go on meanwhile.
    Unlocked(g, [&] {
        ForEachPixel(a, b, d, pa, pb, pd, [](uint8_t x, uint8_t y) { return static_cast<uint8_t>(x | y); });
    });
    *handle = NextHandle();
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_IVE_Add(IVE_HANDLE* handle, const IVE_SRC_IMAGE_S* a, const IVE_SRC_IMAGE_S* b,
                      const IVE_DST_IMAGE_S* d, const IVE_ADD_CTRL_S* ctrl, HI_BOOL instant) {
    std::unique_lock<std::mutex> g(PlatformLock());
    JobScope job(g);
    MPP_CALL("HI_MPI_IVE_Add", d ? d->u16Width : 0, d ? d->u16Height : 0, ctrl ? ctrl->u0q16X : 0,
             ctrl ? ctrl->u0q16Y : 0, instant);
    MPP_CHECK(Ready(handle));
    if (!ctrl)
        MPP_DONE(Err(HI_ID_IVE, MPP_ERR_NULL_PTR));
    uint8_t *pa, *pb, *pd;
    MPP_CHECK(Images(a, b, d, &pa, &pb, &pd));
    const uint32_t X = ctrl->u0q16X, Y = ctrl->u0q16Y;
    Unlocked(g, [&] {
        ForEachPixel(a, b, d, pa, pb, pd, [X, Y](uint8_t p, uint8_t q) {
            // Weights count in 65536ths, and adding 32768 rounds to nearest: X = Y = 32768 with
            // pixels 100 and 101 gives 100.5, stored as 101. Two weights near 1 can pass 255, so
            // the sum is capped before the cast, which would otherwise wrap.
            return static_cast<uint8_t>(std::min<uint32_t>((X * p + Y * q + 32768) >> 16, 255));
        });
    });
    *handle = NextHandle();
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_IVE_Query(IVE_HANDLE handle, HI_BOOL* finish, HI_BOOL block) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_IVE_Query", handle, block);
    if (!finish)
        MPP_DONE(Err(HI_ID_IVE, MPP_ERR_NULL_PTR));
    // Accepts handles from 0 up to the last one given out. The block flag is only logged.
    if (handle < 0 || handle > St().ive_last)
        MPP_DONE(Err(HI_ID_IVE, MPP_ERR_ILLEGAL_PARAM));
    *finish = HI_TRUE;  // tasks are carried out when submitted
    MPP_DONE(HI_SUCCESS);
}

}  // extern "C"
