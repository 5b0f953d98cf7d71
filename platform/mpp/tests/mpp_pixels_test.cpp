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

constexpr uint32_t kOutW = 40, kOutH = 30, kSrcW = 64, kSrcH = 48;

struct Mapped {
    explicit Mapped(size_t n)
        : size(n),
          bytes(static_cast<uint8_t*>(mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {}
    ~Mapped() {
        if (bytes != MAP_FAILED)
            munmap(bytes, size);
    }
    size_t size;
    uint8_t* bytes;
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

// A source frame whose planes lie between the output's two planes without
// sharing a byte with either (one mapping holds, in this order and a page
// apart, the output's luma, the source's luma and chroma, the output's
// chroma) is scaled like any other frame: taking the range between the
// planes for the output made every copy "overlap" again, and the scaler
// copied without end.
TEST(PixelScale, SourceBetweenTheOutputsPlanesIsScaledOnce) {
    constexpr size_t kGap = 4096, kOutLuma = kOutW * kOutH, kSrcLuma = kSrcW * kSrcH;
    constexpr size_t kSrcAt = kOutLuma + kGap, kOutChromaAt = kSrcAt + kSrcLuma + kSrcLuma / 2 + kGap;
    Mapped m(kOutChromaAt + kOutLuma / 2);
    ASSERT_NE(m.bytes, MAP_FAILED);
    uint8_t* src_y = m.bytes + kSrcAt;
    uint8_t* src_vu = src_y + kSrcLuma;
    std::fill(src_y, src_y + kSrcLuma, 120);
    for (size_t i = 0; i < kSrcLuma / 2; i += 2) {
        src_vu[i] = 60;
        src_vu[i + 1] = 200;
    }
    const Planes src{src_y, src_vu, kSrcW, kSrcW, kSrcH};
    const Planes out{m.bytes, m.bytes + kOutChromaAt, kOutW, kOutW, kOutH};
    mpp::detail::ScaleFrame(src, out);
    for (uint32_t i = 0; i < kOutLuma; ++i)
        ASSERT_EQ(out.y[i], 120) << i;
    for (uint32_t i = 0; i < kOutLuma / 2; i += 2) {
        ASSERT_EQ(out.uv[i], 60) << i;
        ASSERT_EQ(out.uv[i + 1], 200) << i;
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
