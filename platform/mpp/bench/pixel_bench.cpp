// Pixel work of the media stand-in, measured in the same run against what it
// stands on:
//  - its scaler (a graphics-engine job) against libyuv's NV12Scale called
//    directly on the same frames: 1080p -> 540p, 540p -> 1080p,
//    1080p -> 480x270 (goal: at most 1.2x);
//  - one display pass composing 16 windows of 480 x 270 into a 1920 x 1080
//    frame against one memcpy of that frame (aim: at most 2x), both as the
//    output device composes 16 channels and as a node's display composes its
//    windows with the image engine's copies (16 windows, then the whole
//    frame to the shown one).
//
// Run inside the sandbox: tools/sandbox -- build/platform/mpp/bench/mpp_pixel_bench [--smoke]
#include <libyuv/scale.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board_sim.h"
#include "mpp.h"
#include "mpp_sim.h"

namespace {

using Clock = std::chrono::steady_clock;

// Median time of fn over n runs, in milliseconds.
double MedianMs(int n, const std::function<void()>& fn) {
    std::vector<double> t;
    for (int i = 0; i < n; ++i) {
        const auto a = Clock::now();
        fn();
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

bool Check(HI_S32 r, const char* what) {
    if (r != HI_SUCCESS)
        fprintf(stderr, "%s failed with %#x\n", what, static_cast<unsigned>(r));
    return r == HI_SUCCESS;
}

bool BringUp() {
    VB_CONF_S vb{};
    vb.u32MaxPoolCnt = 128;
    vb.astCommPool[0].u32BlkSize = 1920 * 1088 * 3 / 2;
    vb.astCommPool[0].u32BlkCnt = 12;
    vb.astCommPool[1].u32BlkSize = 480 * 272 * 3 / 2;
    vb.astCommPool[1].u32BlkCnt = 40;
    MPP_SYS_CONF_S sys = {16};
    return Check(HI_MPI_VB_SetConf(&vb), "HI_MPI_VB_SetConf") && Check(HI_MPI_VB_Init(), "HI_MPI_VB_Init") &&
           Check(HI_MPI_SYS_SetConf(&sys), "HI_MPI_SYS_SetConf") && Check(HI_MPI_SYS_Init(), "HI_MPI_SYS_Init");
}

// A frame with a pattern that no scaler path can shortcut.
VIDEO_FRAME_INFO_S Pattern(uint32_t w, uint32_t h) {
    VIDEO_FRAME_INFO_S f{};
    if (!mpp::sim::NewFrame(w, h, &f))
        return f;
    uint8_t* y = mpp::sim::PlaneData(f, 0);
    uint8_t* uv = mpp::sim::PlaneData(f, 1);
    const uint32_t s = f.stVFrame.u32Stride[0];
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t x = 0; x < w; ++x)
            y[r * s + x] = static_cast<uint8_t>((x * 7 + r * 3) ^ (x >> 3));
    for (uint32_t r = 0; r < h / 2; ++r)
        for (uint32_t x = 0; x < w; ++x)
            uv[r * s + x] = static_cast<uint8_t>(x * 5 + r);
    return f;
}

void ScalerVsLibyuv(int runs) {
    printf("scaler (graphics-engine job) against libyuv NV12Scale on the same frames, median of %d:\n", runs);
    const uint32_t cases[][4] = {{1920, 1080, 960, 540}, {960, 540, 1920, 1080}, {1920, 1080, 480, 270}};
    for (const auto& c : cases) {
        VIDEO_FRAME_INFO_S in = Pattern(c[0], c[1]), out{};
        if (!mpp::sim::NewFrame(c[2], c[3], &out)) {
            fprintf(stderr, "no frame of %ux%u\n", c[2], c[3]);
            return;
        }
        const double engine = MedianMs(runs, [&] {
            VGS_HANDLE job;
            VGS_TASK_ATTR_S task{};
            task.stImgIn = in;
            task.stImgOut = out;
            Check(HI_MPI_VGS_BeginJob(&job), "HI_MPI_VGS_BeginJob");
            Check(HI_MPI_VGS_AddScaleTask(job, &task), "HI_MPI_VGS_AddScaleTask");
            Check(HI_MPI_VGS_EndJob(job), "HI_MPI_VGS_EndJob");
        });
        const int si = static_cast<int>(in.stVFrame.u32Stride[0]), so = static_cast<int>(out.stVFrame.u32Stride[0]);
        const double direct = MedianMs(runs, [&] {
            libyuv::NV12Scale(mpp::sim::PlaneData(in, 0), si, mpp::sim::PlaneData(in, 1), si, c[0], c[1],
                              mpp::sim::PlaneData(out, 0), so, mpp::sim::PlaneData(out, 1), so, c[2], c[3],
                              libyuv::kFilterBilinear);
        });
        printf("  %4ux%-4u -> %4ux%-4u  stand-in %7.3f ms  libyuv %7.3f ms  ratio %.2fx (goal <= 1.2x)\n", c[0], c[1],
               c[2], c[3], engine, direct, engine / direct);
        mpp::sim::FreeFrame(in);
        mpp::sim::FreeFrame(out);
    }
}

// Output device 0 at 1080p60 on the manual board clock: layer 0 over the
// whole screen, channels 0..15 in a 4 x 4 grid of 480 x 270.
bool StartOutput() {
    board::SetManual(true);
    VO_PUB_ATTR_S pub{};
    pub.enIntfType = VO_INTF_HDMI;
    pub.enIntfSync = VO_OUTPUT_1080P60;
    VO_VIDEO_LAYER_ATTR_S la{{0, 0, 1920, 1080}, {1920, 1080}, 60, PIXEL_FORMAT_YUV_SEMIPLANAR_420, HI_FALSE,
                             HI_FALSE};
    if (!Check(HI_MPI_VO_SetPubAttr(0, &pub), "HI_MPI_VO_SetPubAttr") || !Check(HI_MPI_VO_Enable(0), "HI_MPI_VO_Enable") ||
        !Check(HI_MPI_VO_SetVideoLayerAttr(0, &la), "HI_MPI_VO_SetVideoLayerAttr") ||
        !Check(HI_MPI_VO_EnableVideoLayer(0), "HI_MPI_VO_EnableVideoLayer"))
        return false;
    for (int i = 0; i < 16; ++i) {
        VO_CHN_ATTR_S ca{0, {(i % 4) * 480, (i / 4) * 270, 480, 270}, HI_FALSE};
        if (!Check(HI_MPI_VO_SetChnAttr(0, i, &ca), "HI_MPI_VO_SetChnAttr") ||
            !Check(HI_MPI_VO_EnableChn(0, i), "HI_MPI_VO_EnableChn"))
            return false;
    }
    return true;
}

double MemcpyMs(int runs) {
    const size_t n = 1920 * 1080 * 3 / 2;
    std::vector<uint8_t> a(n, 1), b(n, 2);
    return MedianMs(runs, [&] {
        memcpy(b.data(), a.data(), n);
        a[n / 2] ^= b[n / 3];  // keep the copy from being dropped
    });
}

// One output frame per tick: each pass shows other frames in every channel
// (the two sets alternate), so each pass composes; then passes with nothing
// changed. The processor time of the passes, per pass.
void OutputPass(int runs, double memcpy_ms) {
    std::vector<VIDEO_FRAME_INFO_S> sets[2];
    for (auto& set : sets)
        for (int i = 0; i < 16; ++i)
            set.push_back(Pattern(480, 270));
    for (int i = 0; i < 16; ++i)
        HI_MPI_VO_SendFrame(0, i, &sets[0][i], 0);
    auto tick = [] {
        const uint64_t n = mpp::sim::VoFrameCount(0);
        board::Step(1);
        mpp::sim::VoWaitFrames(0, n + 1, 5000);
    };
    // Warmed up first: the first passes map the memory they touch.
    auto changing = [&](int n) {
        for (int k = 0; k < n; ++k) {
            for (int i = 0; i < 16; ++i)
                HI_MPI_VO_SendFrame(0, i, &sets[(k + 1) % 2][i], 0);
            tick();
        }
    };
    auto still = [&](int n) {
        for (int k = 0; k < n; ++k)
            tick();
    };
    auto per_pass = [](const mpp::sim::WorkStats& a, const mpp::sim::WorkStats& b) {
        return (b.vo[0].pass_ns - a.vo[0].pass_ns) / 1e6 / static_cast<double>(b.vo[0].frames - a.vo[0].frames);
    };
    changing(runs);
    const mpp::sim::WorkStats a = mpp::sim::Work();
    changing(runs);
    const double changed = per_pass(a, mpp::sim::Work());
    still(runs);
    const mpp::sim::WorkStats b = mpp::sim::Work();
    still(runs);
    const double unchanged = per_pass(b, mpp::sim::Work());
    printf("  output device, 16 channels: %.3f ms a pass (%.2fx the memcpy; aim <= 2x), %.3f ms while nothing changes "
           "(%.2fx)\n",
           changed, changed / memcpy_ms, unchanged, unchanged / memcpy_ms);
    for (int i = 0; i < 16; ++i)
        HI_MPI_VO_DisableChn(0, i);
    for (auto& set : sets)
        for (auto& f : set)
            mpp::sim::FreeFrame(f);
}

// The image engine's copy of a w x h area (luma and chroma) as a node's
// display does it.
void DmaCopy(const VIDEO_FRAME_INFO_S& dst, const VIDEO_FRAME_INFO_S& src, uint32_t dx, uint32_t dy, uint32_t w,
             uint32_t h) {
    for (int plane = 0; plane < 2; ++plane) {
        const VIDEO_FRAME_S& s = src.stVFrame;
        const VIDEO_FRAME_S& d = dst.stVFrame;
        IVE_DATA_S in{}, out{};
        in.u32PhyAddr = s.u32PhyAddr[plane];
        in.u16Stride = static_cast<HI_U16>(s.u32Stride[plane]);
        in.u16Width = static_cast<HI_U16>(w);
        in.u16Height = static_cast<HI_U16>(plane ? h / 2 : h);
        out.u32PhyAddr = d.u32PhyAddr[plane] + (plane ? dy / 2 : dy) * d.u32Stride[plane] + dx;
        out.u16Stride = static_cast<HI_U16>(d.u32Stride[plane]);
        out.u16Width = in.u16Width;
        out.u16Height = in.u16Height;
        IVE_DMA_CTRL_S ctrl{IVE_DMA_MODE_DIRECT_COPY, 0, 0, 0, 0};
        IVE_HANDLE handle;
        HI_MPI_IVE_DMA(&handle, &in, &out, &ctrl, HI_TRUE);
    }
}

void DisplayPass(int runs, double memcpy_ms) {
    std::vector<VIDEO_FRAME_INFO_S> windows;
    for (int i = 0; i < 16; ++i)
        windows.push_back(Pattern(480, 270));
    VIDEO_FRAME_INFO_S merge{}, shown{};
    if (!mpp::sim::NewFrame(1920, 1080, &merge) || !mpp::sim::NewFrame(1920, 1080, &shown))
        return;
    const double windows_ms = MedianMs(runs, [&] {
        for (int i = 0; i < 16; ++i)
            DmaCopy(merge, windows[i], (i % 4) * 480, (i / 4) * 270, 480, 270);
    });
    const double refresh_ms = MedianMs(runs, [&] { DmaCopy(shown, merge, 0, 0, 1920, 1080); });
    printf("  display with image-engine copies: 16 windows %.3f ms (%.2fx the memcpy), then the frame to the shown "
           "one %.3f ms; the pass %.2fx\n",
           windows_ms, windows_ms / memcpy_ms, refresh_ms, (windows_ms + refresh_ms) / memcpy_ms);
    for (auto& f : windows)
        mpp::sim::FreeFrame(f);
    mpp::sim::FreeFrame(merge);
    mpp::sim::FreeFrame(shown);
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
    const int runs = smoke ? 3 : 60;
    mpp::sim::Reset();
    if (!BringUp())
        return 1;
    ScalerVsLibyuv(runs);
    if (!StartOutput())
        return 1;
    const double memcpy_ms = MemcpyMs(runs);
    printf("one display pass of 16 windows into 1920 x 1080 against one memcpy of that frame (%.3f ms), median of %d:\n",
           memcpy_ms, runs);
    OutputPass(runs, memcpy_ms);
    DisplayPass(runs, memcpy_ms);
    mpp::sim::Reset();
    return 0;
}
