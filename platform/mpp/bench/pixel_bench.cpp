// Pixel work of the media stand-in and of the display on it, measured in the
// same run against what it stands on:
//  - its scaler (a graphics-engine job) against libyuv doing the same work
//    on the same frames (NV12Scale where the scaler halves or quarters,
//    split chroma planes scaled like the luma elsewhere): 1080p -> 540p,
//    540p -> 1080p, 1080p -> 480x270 (goal: at most 1.2x);
//  - the output device composing 16 channels of 480 x 270 that all change
//    into its 1920 x 1080 picture, against one memcpy of that frame (aim: at
//    most 2x);
//  - avnode's display pass with 16 windows of 480 x 270 that all show a new
//    picture (their pieces copied into the output frame, which then goes to
//    the output device), against one memcpy of the frame, in alternating
//    runs (goal: at most 1.5x); and the pass when nothing changed.
// The last lines say, aim by aim, whether it was met.
//
// Run inside the sandbox: tools/sandbox -- build/platform/mpp/bench/mpp_pixel_bench [--smoke]
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board_sim.h"
#include "hi35xx_comm_fun.h"
#include "hi_lowlatency.h"
#include "hi_lowlatency_internal.h"
#include "mpp.h"
#include "mpp_common.h"
#include "mpp_sim.h"
#include "singleton.h"
#include "software_config.h"

namespace {

using Clock = std::chrono::steady_clock;

// One line per aim, printed at the end.
struct Aim {
    std::string what;
    double value, limit;
};
std::vector<Aim> g_aims;

void Judge(const std::string& what, double value, double limit) { g_aims.push_back(Aim{what, value, limit}); }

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

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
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
    vb.astCommPool[1].u32BlkCnt = 96;  // pictures of 16 windows, and their scalers' queues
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

// libyuv doing what the stand-in's scaler does between two frames: its pair
// scaler where the sizes halve or quarter, else the chroma pairs split into
// planes, scaled like the luma and merged again.
void LibyuvScale(const VIDEO_FRAME_INFO_S& in, const VIDEO_FRAME_INFO_S& out, std::vector<uint8_t>& planes) {
    const int sw = static_cast<int>(in.stVFrame.u32Width), sh = static_cast<int>(in.stVFrame.u32Height);
    const int dw = static_cast<int>(out.stVFrame.u32Width), dh = static_cast<int>(out.stVFrame.u32Height);
    const int si = static_cast<int>(in.stVFrame.u32Stride[0]), so = static_cast<int>(out.stVFrame.u32Stride[0]);
    uint8_t* iy = mpp::sim::PlaneData(in, 0);
    uint8_t* iuv = mpp::sim::PlaneData(in, 1);
    uint8_t* oy = mpp::sim::PlaneData(out, 0);
    uint8_t* ouv = mpp::sim::PlaneData(out, 1);
    if ((sw == 2 * dw && sh == 2 * dh) || (sw == 4 * dw && sh == 4 * dh)) {
        libyuv::NV12Scale(iy, si, iuv, si, sw, sh, oy, so, ouv, so, dw, dh, libyuv::kFilterBilinear);
        return;
    }
    libyuv::ScalePlane(iy, si, sw, sh, oy, so, dw, dh, libyuv::kFilterBilinear);
    const int cw = (sw + 1) / 2, ch = (sh + 1) / 2, ow = (dw + 1) / 2, oh = (dh + 1) / 2;
    planes.resize(2 * (static_cast<size_t>(cw) * ch + static_cast<size_t>(ow) * oh));
    uint8_t* su = planes.data();
    uint8_t* sv = su + static_cast<size_t>(cw) * ch;
    uint8_t* du = sv + static_cast<size_t>(cw) * ch;
    uint8_t* dv = du + static_cast<size_t>(ow) * oh;
    libyuv::SplitUVPlane(iuv, si, su, cw, sv, cw, cw, ch);
    libyuv::ScalePlane(su, cw, cw, ch, du, ow, ow, oh, libyuv::kFilterBilinear);
    libyuv::ScalePlane(sv, cw, cw, ch, dv, ow, ow, oh, libyuv::kFilterBilinear);
    libyuv::MergeUVPlane(du, ow, dv, ow, ouv, so, ow, oh);
}

void ScalerVsLibyuv(int runs) {
    printf("scaler (graphics-engine job) against libyuv doing the same work on the same frames, alternating runs, "
           "median of %d:\n",
           runs);
    const uint32_t cases[][4] = {{1920, 1080, 960, 540}, {960, 540, 1920, 1080}, {1920, 1080, 480, 270}};
    std::vector<uint8_t> planes;
    for (const auto& c : cases) {
        VIDEO_FRAME_INFO_S in = Pattern(c[0], c[1]), out{};
        if (!mpp::sim::NewFrame(c[2], c[3], &out)) {
            fprintf(stderr, "no frame of %ux%u\n", c[2], c[3]);
            return;
        }
        std::vector<double> engines, directs;
        for (int r = 0; r < runs; ++r) {
            engines.push_back(MedianMs(1, [&] {
                VGS_HANDLE job;
                VGS_TASK_ATTR_S task{};
                task.stImgIn = in;
                task.stImgOut = out;
                Check(HI_MPI_VGS_BeginJob(&job), "HI_MPI_VGS_BeginJob");
                Check(HI_MPI_VGS_AddScaleTask(job, &task), "HI_MPI_VGS_AddScaleTask");
                Check(HI_MPI_VGS_EndJob(job), "HI_MPI_VGS_EndJob");
            }));
            directs.push_back(MedianMs(1, [&] { LibyuvScale(in, out, planes); }));
        }
        const double engine = Median(engines), direct = Median(directs);
        char name[64];
        snprintf(name, sizeof name, "scaler %ux%u -> %ux%u", c[0], c[1], c[2], c[3]);
        printf("  %4ux%-4u -> %4ux%-4u  stand-in %7.3f ms  libyuv %7.3f ms  ratio %.2fx (aim <= 1.2x)\n", c[0], c[1],
               c[2], c[3], engine, direct, engine / direct);
        Judge(std::string(name) + " against libyuv", engine / direct, 1.2);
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

// One memcpy of a 1920 x 1080 frame between two buffers of its own: the
// floor of a pass, timed in runs that alternate with the pass, so that it
// meets the caches as the pass leaves them.
class FrameMemcpy {
public:
    double Ms() {
        return MedianMs(1, [this] {
            memcpy(b_.data(), a_.data(), kBytes);
            a_[kBytes / 2] ^= b_[kBytes / 3];  // keep the copy from being dropped
        });
    }

private:
    static constexpr size_t kBytes = 1920 * 1080 * 3 / 2;
    std::vector<uint8_t> a_ = std::vector<uint8_t>(kBytes, 1), b_ = std::vector<uint8_t>(kBytes, 2);
};

// The lines of a pass against its memcpy floor, and its aim.
void ReportPass(const char* what, int runs, double pass_ms, double memcpy_ms, double still_ms, const char* aim,
                const char* kind, double limit) {
    printf("%s\n  against one memcpy of that frame (%.3f ms), alternating runs, median of %d:\n", what, memcpy_ms, runs);
    printf("  %.3f ms a pass (%.2fx the memcpy; %s <= %.1fx), %.3f ms while nothing changes (%.2fx)\n", pass_ms,
           pass_ms / memcpy_ms, kind, limit, still_ms, still_ms / memcpy_ms);
    Judge(aim, pass_ms / memcpy_ms, limit);
}

// One output frame per tick: each pass shows other frames in every channel
// (the two sets alternate), so each pass composes; then passes with nothing
// changed. The processor time of each pass of the device, against a memcpy
// timed between the passes.
void OutputPass(int runs) {
    std::vector<VIDEO_FRAME_INFO_S> sets[2];
    for (auto& set : sets)
        for (int i = 0; i < 16; ++i)
            set.push_back(Pattern(480, 270));
    for (int i = 0; i < 16; ++i)
        HI_MPI_VO_SendFrame(0, i, &sets[0][i], 0);
    FrameMemcpy floor;
    std::vector<double> copies;
    // The device's processor time of one tick.
    auto tick = [] {
        const mpp::sim::WorkStats a = mpp::sim::Work();
        board::Step(1);
        mpp::sim::VoWaitFrames(0, a.vo[0].frames + 1, 5000);
        return (mpp::sim::Work().vo[0].pass_ns - a.vo[0].pass_ns) / 1e6;
    };
    auto changing = [&](int n) {
        std::vector<double> passes;
        for (int k = 0; k < n; ++k) {
            for (int i = 0; i < 16; ++i)
                HI_MPI_VO_SendFrame(0, i, &sets[(k + 1) % 2][i], 0);
            copies.push_back(floor.Ms());
            passes.push_back(tick());
        }
        return Median(passes);
    };
    changing(10);  // warmed up first: the first passes map the memory they touch
    copies.clear();
    const double changed = changing(runs);
    std::vector<double> still;
    for (int k = 0; k < runs; ++k)
        still.push_back(tick());
    ReportPass("the output device composing 16 channels of 480 x 270 into 1920 x 1080", runs, changed, Median(copies),
               Median(still), "output device, 16 changing channels, against one memcpy", "aim", 2.0);
    for (int i = 0; i < 16; ++i)
        HI_MPI_VO_DisableChn(0, i);
    for (auto& set : sets)
        for (auto& f : set)
            mpp::sim::FreeFrame(f);
}

// avnode's display composing 16 windows of 480 x 270 into its output
// frames and handing each finished frame to the output device (channel 0
// over the whole screen; the board clock stands still, so the device does
// not compose meanwhile). Before every pass each window's scaler (groups
// 10 to 25) makes a new picture from a decoded one (two sets alternate), as
// on the node; the display takes them, as it does while it has never been
// in frame lock, copies their pieces and hands the frame over. The pass is
// timed in runs alternating with a memcpy of the output frame; then passes
// in which nothing changed.
void DisplayPass(int runs) {
    const uint32_t W = 1920, H = 1080;
    for (int i = 1; i < 16; ++i)
        HI_MPI_VO_DisableChn(0, i);
    VO_CHN_ATTR_S whole{0, {0, 0, W, H}, HI_FALSE};
    if (!Check(HI_MPI_VO_SetChnAttr(0, 0, &whole), "HI_MPI_VO_SetChnAttr") ||
        !Check(HI_MPI_VO_EnableChn(0, 0), "HI_MPI_VO_EnableChn"))
        return;
    const SIZE_S most{W, H}, window{480, 270};
    if (HI35xx_COMM_VPSS_Start(kWndVpssGrpBase + 16, &most, &window, 1, nullptr) != HI_SUCCESS ||
        HI35xx_VB_PoolInit(1984, 1144, 12) != 0) {
        fprintf(stderr, "the window scalers or the display's frame pools could not be made\n");
        return;
    }
    DisplayCtx c;
    c.cfg = Singleton<SoftwareConfig>::getInstance();
    c.vo = hiSIZE_S{W, H};
    c.everLocked = false;
    InitFramePool(c);
    Display().layer_num = 16;
    for (int i = 0; i < 16; ++i) {
        Display().in_layers[i] = WND_INFO_S();
        Display().in_layers[i].s32VdChn = i;
        Display().in_layers[i].stCrop = hiRECT_S{0, 0, 1920, 1080};
        Display().in_layers[i].stDest = hiRECT_S{(i % 4) * 480, (i / 4) * 270, 480, 270};
        Display().vdec_show_wait[i] = 0;
        Pipeline().gStreamFrameRate[i] = 60;
        Display().vpss_index[i] = 0;
    }
    Display().cuts_num = LayerToCut(Display().in_layers, Display().layer_num, Display().out_cuts, hiRECT_S{0, 0, W, H}, true);
    for (auto& ring : Display().stVpssFrmInfo)
        for (auto& slot : ring)
            slot.stVFrame.u64pts = kEmptySlotPts;
    std::vector<VIDEO_FRAME_INFO_S> sets[2];
    for (auto& set : sets)
        for (int i = 0; i < 16; ++i)
            set.push_back(Pattern(480, 270));
    int k = 0;
    auto pictures = [&] {
        for (int i = 0; i < 16; ++i) {
            VIDEO_FRAME_INFO_S f = sets[k % 2][static_cast<size_t>(i)];
            f.stVFrame.u64pts = static_cast<uint64_t>(k % 60);
            HI_MPI_VPSS_SendFrame(kWndVpssGrpBase + i, &f, 0);
        }
        ++k;
    };
    auto pass = [&] {
        RefreshOutput(c);
        ComposeWindows(c);
        PresentOutput(c);
    };
    FrameMemcpy floor;
    for (int i = 0; i < 10; ++i) {  // warmed up: the first passes map the memory they touch
        pictures();
        pass();
        floor.Ms();
    }
    std::vector<double> passes, copies, still;
    for (int i = 0; i < runs; ++i) {
        pictures();
        passes.push_back(MedianMs(1, pass));
        copies.push_back(floor.Ms());
    }
    for (int i = 0; i < runs; ++i)
        still.push_back(MedianMs(1, pass));
    ReportPass("avnode's display pass, 16 windows each with a new picture into 1920 x 1080", runs, Median(passes),
               Median(copies), Median(still), "display pass, 16 windows with new pictures, against one memcpy", "aim",
               1.5);
    Display().layer_num = Display().cuts_num = 0;
    SAMPLE_COMM_VPSS_Stop(kWndVpssGrpBase + 16, 1);
    for (auto& set : sets)
        for (auto& f : set)
            mpp::sim::FreeFrame(f);
    HI35xx_VB_PoolDestroy();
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
    OutputPass(runs);
    DisplayPass(runs);
    mpp::sim::Reset();
    // One verdict line per aim: "aim: WHAT at most LIMITx: met|MISSED (VALUEx)";
    // a smoke run has too few runs to judge them.
    for (const Aim& a : g_aims) {
        if (smoke)
            printf("aim: %s at most %.1fx: not judged (a smoke run of %d runs: %.2fx)\n", a.what.c_str(), a.limit,
                   runs, a.value);
        else
            printf("aim: %s at most %.1fx: %s (%.2fx)\n", a.what.c_str(), a.limit, a.value <= a.limit ? "met" : "MISSED",
                   a.value);
    }
    return 0;
}
