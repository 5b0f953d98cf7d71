// The stand-in's frame scaler on frames whose planes lie apart: a picture's
// luma and chroma are separate allocations, so the bytes between them belong
// to other memory.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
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


// A picture scaled as the scaler scales it is what the source pictures
// show, sampled where the output's pixels lie (centres aligned): luma and
// both chroma planes of a smooth pattern, over the whole picture. A scaler
// that mixes the chroma pairs, takes the wrong rows or columns, or blurs or
// darkens the chroma misses it (libyuv's pair scaler at 2x up is 4 levels
// off here; the split planes 1).
struct ScaleCase {
    const char* name;
    uint32_t sw, sh, dw, dh;
};

void PrintTo(const ScaleCase& c, std::ostream* os) {
    *os << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
}

class PixelScaleRatio : public ::testing::TestWithParam<ScaleCase> {};

double Luma(double x, double y) {
    return 128 + 90 * std::sin(2 * M_PI * x / 190.0) * std::cos(2 * M_PI * y / 150.0);
}
double ChromaV(double x, double y) {  // x, y in chroma samples
    return 128 + 80 * std::sin(2 * M_PI * x / 96.0) * std::cos(2 * M_PI * y / 80.0);
}
double ChromaU(double x, double y) { return 128 + 70 * std::cos(2 * M_PI * (x + y) / 112.0); }

// Where output sample i of n lies in a source of m samples (centres aligned).
double SourceAt(uint32_t i, uint32_t n, uint32_t m) {
    const double at = (i + 0.5) * m / n - 0.5;
    return std::min(std::max(at, 0.0), m - 1.0);
}

uint8_t Level(double v) { return static_cast<uint8_t>(std::lround(std::min(std::max(v, 0.0), 255.0))); }

TEST_P(PixelScaleRatio, EveryPlaneFollowsTheSourcePattern) {
    const ScaleCase& tc = GetParam();
    Picture in, out;
    in.Resize(tc.sw, tc.sh);
    out.Resize(tc.dw, tc.dh);
    for (uint32_t y = 0; y < tc.sh; ++y)
        for (uint32_t x = 0; x < tc.sw; ++x)
            in.y[y * in.stride() + x] = Level(Luma(x, y));
    for (uint32_t y = 0; y < tc.sh / 2; ++y) {
        for (uint32_t x = 0; x < tc.sw / 2; ++x) {
            in.vu[y * in.stride() + 2 * x] = Level(ChromaV(x, y));
            in.vu[y * in.stride() + 2 * x + 1] = Level(ChromaU(x, y));
        }
    }
    mpp::detail::ScaleFrame(mpp::detail::PlanesOf(in), mpp::detail::PlanesOf(out));
    constexpr double kBound = 3;
    double luma = 0, v = 0, u = 0;
    for (uint32_t y = 0; y < tc.dh; ++y) {
        const double sy = SourceAt(y, tc.dh, tc.sh);
        for (uint32_t x = 0; x < tc.dw; ++x)
            luma = std::max(luma, std::fabs(out.y[y * out.stride() + x] - Luma(SourceAt(x, tc.dw, tc.sw), sy)));
    }
    for (uint32_t y = 0; y < tc.dh / 2; ++y) {
        const double sy = SourceAt(y, tc.dh / 2, tc.sh / 2);
        for (uint32_t x = 0; x < tc.dw / 2; ++x) {
            const double sx = SourceAt(x, tc.dw / 2, tc.sw / 2);
            v = std::max(v, std::fabs(out.vu[y * out.stride() + 2 * x] - ChromaV(sx, sy)));
            u = std::max(u, std::fabs(out.vu[y * out.stride() + 2 * x + 1] - ChromaU(sx, sy)));
        }
    }
    EXPECT_LE(luma, kBound);
    EXPECT_LE(v, kBound);
    EXPECT_LE(u, kBound);
}

INSTANTIATE_TEST_SUITE_P(Ratios, PixelScaleRatio,
                         ::testing::Values(ScaleCase{"Up2x", 960, 540, 1920, 1080},
                                           ScaleCase{"Up1_5x", 1280, 720, 1920, 1080},
                                           ScaleCase{"Down2x", 1920, 1080, 960, 540},
                                           ScaleCase{"Down4x", 1920, 1080, 480, 270},
                                           ScaleCase{"Down1_5x", 1920, 1080, 1280, 720}),
                         [](const ::testing::TestParamInfo<ScaleCase>& i) { return std::string(i.param.name); });

}  // namespace
