// The stand-in's frame scaler on frames whose planes lie apart: a picture's
// luma and chroma are separate allocations, so the bytes between them belong
// to other memory.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>

#include "../src/state.h"

namespace {

using mpp::detail::Picture;
using mpp::detail::Planes;

constexpr uint32_t kOutW = 40, kOutH = 30;
alignas(64) uint8_t g_out_luma[kOutW * kOutH];  // static storage, below the heap

struct MappedChroma {  // mapped memory, above the heap
    uint8_t* bytes = static_cast<uint8_t*>(
        mmap(nullptr, kOutW * kOutH, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ~MappedChroma() { munmap(bytes, kOutW * kOutH); }
};

Picture Flat(uint32_t w, uint32_t h, uint8_t y, uint8_t v, uint8_t u) {
    Picture p;
    p.Resize(w, h);
    std::fill(p.y.begin(), p.y.end(), y);
    for (size_t i = 0; i + 1 < p.vu.size(); i += 2) {
        p.vu[i] = v;
        p.vu[i + 1] = u;
    }
    return p;
}

// The heap picture lies between the output's two planes without sharing a
// byte with either: it is scaled like any other frame (taking the range
// between the planes for the output made every copy "overlap" again, and the
// scaler copied without end).
TEST(PixelScale, SourceBetweenTheOutputsPlanesIsScaledOnce) {
    MappedChroma chroma;
    ASSERT_NE(chroma.bytes, MAP_FAILED);
    const Picture in = Flat(64, 48, 120, 60, 200);
    const Planes src = mpp::detail::PlanesOf(in);
    const Planes out{g_out_luma, chroma.bytes, kOutW, kOutW, kOutH};
    ASSERT_TRUE(g_out_luma < src.y && src.y < chroma.bytes) << "the layout this case needs";
    mpp::detail::ScaleFrame(src, out);
    for (uint32_t i = 0; i < kOutW * kOutH; ++i)
        ASSERT_EQ(g_out_luma[i], 120) << i;
    for (uint32_t i = 0; i < kOutW * kOutH / 2; i += 2) {
        ASSERT_EQ(chroma.bytes[i], 60) << i;
        ASSERT_EQ(chroma.bytes[i + 1], 200) << i;
    }
}

// A frame scaled into its own top-left corner still reads its source
// before writing it.
TEST(PixelScale, FrameScaledIntoItselfReadsTheSourceFirst) {
    Picture p = Flat(64, 48, 10, 128, 128);
    for (uint32_t row = 0; row < 48; ++row)
        for (uint32_t col = 32; col < 64; ++col)
            p.y[row * p.stride() + col] = 250;  // right half bright
    const Planes whole = mpp::detail::PlanesOf(p);
    const Planes corner{p.y.data(), p.vu.data(), p.stride(), 32, 24};
    mpp::detail::ScaleFrame(whole, corner);
    EXPECT_EQ(p.y[2 * p.stride() + 4], 10);    // left half of the source
    EXPECT_EQ(p.y[2 * p.stride() + 28], 250);  // right half of the source
}

}  // namespace
