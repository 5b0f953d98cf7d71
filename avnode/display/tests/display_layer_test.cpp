// Window layering: visible pieces of a window stack, the narrow-piece rule,
// the removal of hidden windows, and the window refresh of the display
// (table taken, windows skipped, per-channel tables, decoding priority).
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "hi35xx_comm_fun.h"
#include "hi_lowlatency.h"
#include "hi_lowlatency_internal.h"
#include "singleton.h"
#include "software_config.h"

namespace {

WND_INFO_S Wnd(int ch, hiRECT_S dest, hiRECT_S crop = {0, 0, 1920, 1080}, const std::string& name = "") {
    WND_INFO_S w;
    w.s32VdChn = ch;
    w.stDest = dest;
    w.stCrop = crop;
    w.strName = name;
    return w;
}

struct Cut {
    std::vector<WND_INFO_S> layers;
    std::vector<WND_INFO_S> cuts;
    int count = 0;
};

Cut RunCut(std::vector<WND_INFO_S> layers, hiRECT_S area, bool narrow) {
    Cut r;
    r.count = static_cast<int>(layers.size());
    layers.resize(kDispWndMax + 1);
    std::vector<WND_INFO_S> cuts(kDispCutsMax);
    const int n = LayerToCut(layers.data(), r.count, cuts.data(), area, narrow);
    r.layers.assign(layers.begin(), layers.begin() + r.count);
    r.cuts.assign(cuts.begin(), cuts.begin() + n);
    return r;
}

// The channel of the topmost window over a pixel (-1: none).
int TopAt(const std::vector<WND_INFO_S>& wnds, int x, int y) {
    int ch = -1;
    for (const auto& w : wnds) {
        const hiRECT_S& d = w.stDest;
        if (x >= d.s32X && x < d.s32X + static_cast<int>(d.u32Width) && y >= d.s32Y &&
            y < d.s32Y + static_cast<int>(d.u32Height))
            ch = w.s32VdChn;
    }
    return ch;
}

hiRECT_S Even(hiRECT_S r) {
    return hiRECT_S{(r.s32X + 1) & ~1, (r.s32Y + 1) & ~1, (r.u32Width + 1) & ~1u, (r.u32Height + 1) & ~1u};
}

// Every pixel of the area is covered by exactly one piece, that of its
// topmost window; pieces are sorted by window; windows without a piece
// (but the last) are gone and piece numbers point at the right windows.
void CheckCover(const std::vector<WND_INFO_S>& input, const Cut& r, int W, int H) {
    std::vector<WND_INFO_S> even = input;
    for (auto& w : even)
        w.stDest = Even(w.stDest);
    std::vector<int> cover(static_cast<size_t>(W * H), -1);
    for (size_t i = 0; i < r.cuts.size(); ++i) {
        const WND_INFO_S& c = r.cuts[i];
        if (i > 0) {
            ASSERT_LE(r.cuts[i - 1].s32Layer, c.s32Layer) << "pieces sorted by window";
        }
        ASSERT_GE(c.s32Layer, 1);
        ASSERT_LE(c.s32Layer, r.count);
        EXPECT_EQ(c.s32VdChn, r.layers[c.s32Layer - 1].s32VdChn) << "piece " << i;
        const hiRECT_S& d = c.stDest;
        EXPECT_EQ(d.s32X % 2 | d.s32Y % 2 | static_cast<int>(d.u32Width % 2) | static_cast<int>(d.u32Height % 2), 0);
        for (int y = d.s32Y; y < d.s32Y + static_cast<int>(d.u32Height); ++y)
            for (int x = d.s32X; x < d.s32X + static_cast<int>(d.u32Width); ++x) {
                ASSERT_TRUE(x >= 0 && x < W && y >= 0 && y < H) << "piece " << i << " outside the area";
                ASSERT_EQ(cover[y * W + x], -1) << "pieces overlap at " << x << "," << y;
                cover[y * W + x] = c.s32VdChn;
            }
    }
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            ASSERT_EQ(cover[y * W + x], TopAt(even, x, y)) << "pixel " << x << "," << y;
    for (int i = 0; i + 1 < r.count; ++i) {
        bool has = false;
        for (const auto& c : r.cuts)
            has = has || c.s32Layer == i + 1;
        EXPECT_TRUE(has) << "window " << i << " has no piece but stayed";
        EXPECT_EQ(r.layers[i].s32Layer, i);
    }
}

}  // namespace

TEST(LayerToCut, NestedWindowCutsTheLowerAroundIt) {
    const std::vector<WND_INFO_S> in = {Wnd(0, {0, 0, 1920, 1080}), Wnd(1, {600, 300, 400, 200})};
    const Cut r = RunCut(in, {0, 0, 1920, 1080}, true);
    ASSERT_GE(r.cuts.size(), 5u);
    EXPECT_EQ(r.cuts.back().s32Layer, 2);
    EXPECT_EQ(r.cuts.back().stDest, (hiRECT_S{600, 300, 400, 200}));
    for (size_t i = 0; i + 1 < r.cuts.size(); ++i) {
        EXPECT_EQ(r.cuts[i].s32Layer, 1);
        EXPECT_EQ(r.cuts[i].s32Format, CUT_FORMAT_PLAIN);
        EXPECT_EQ(r.cuts[i].stCrop, (hiRECT_S{0, 0, 0, 0}));  // the window's origin
    }
    CheckCover(in, r, 1920, 1080);
}

TEST(LayerToCut, CoveredWindowLeavesTheListAndTheLastAlwaysStays) {
    {
        const std::vector<WND_INFO_S> in = {Wnd(0, {100, 100, 200, 200}), Wnd(1, {0, 0, 1920, 1080})};
        const Cut r = RunCut(in, {0, 0, 1920, 1080}, true);
        ASSERT_EQ(r.count, 1);
        EXPECT_EQ(r.layers[0].s32VdChn, 1);
        ASSERT_EQ(r.cuts.size(), 1u);
        EXPECT_EQ(r.cuts[0].s32Layer, 1);
    }
    {
        // Nothing inside the area: every window but the last goes.
        const std::vector<WND_INFO_S> in = {Wnd(0, {2000, 0, 100, 100}), Wnd(1, {3000, 0, 100, 100})};
        const Cut r = RunCut(in, {0, 0, 1920, 1080}, true);
        EXPECT_TRUE(r.cuts.empty());
        ASSERT_EQ(r.count, 1);
        EXPECT_EQ(r.layers[0].s32VdChn, 1);
    }
    int zero = 0;
    EXPECT_EQ(LayerToCut(nullptr, zero, nullptr, {0, 0, 1920, 1080}, true), 0);
}

TEST(LayerToCut, OddGeometryBecomesEvenInPlace) {
    const Cut r = RunCut({Wnd(3, {11, 11, 101, 101})}, {0, 0, 1920, 1080}, true);
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(r.layers[0].stDest, (hiRECT_S{12, 12, 102, 102}));
    ASSERT_EQ(r.cuts.size(), 1u);
    EXPECT_EQ(r.cuts[0].stDest, (hiRECT_S{12, 12, 102, 102}));
    EXPECT_EQ(r.cuts[0].stCrop, (hiRECT_S{0, 0, 12, 12}));
    EXPECT_EQ(r.cuts[0].s32VdChn, 3);
}

// Narrow pieces: widened to 32 columns over a neighbour, or marked for the
// edge copy.
struct NarrowCase {
    const char* name;
    std::vector<WND_INFO_S> wnds;
    hiRECT_S narrow;  // the expected narrow piece of window 1
    int format;
};

class NarrowPiece : public ::testing::TestWithParam<NarrowCase> {};

TEST_P(NarrowPiece, FormatAndWidth) {
    const NarrowCase& tc = GetParam();
    const Cut r = RunCut(tc.wnds, {0, 0, 1920, 1080}, true);
    bool found = false;
    for (const auto& c : r.cuts) {
        if (c.s32VdChn != 0 || (c.stDest.u32Width >= 32 && c.s32Format == CUT_FORMAT_PLAIN))
            continue;
        found = true;
        EXPECT_EQ(c.stDest, tc.narrow);
        EXPECT_EQ(c.s32Format, tc.format);
    }
    EXPECT_TRUE(found);
}

INSTANTIATE_TEST_SUITE_P(
    Layering, NarrowPiece,
    ::testing::Values(
        // A 20-column strip of the lower window between two upper ones: the
        // piece to its left (a higher window) ends where it starts.
        NarrowCase{"strip_between_uppers",
                   {Wnd(0, {0, 0, 1920, 1080}), Wnd(1, {0, 0, 500, 1080}), Wnd(2, {520, 0, 1400, 1080})},
                   {488, 0, 32, 1080},
                   CUT_FORMAT_WIDE},
        // Right neighbour only: widened to the right, x unchanged.
        NarrowCase{"right_neighbour",
                   {Wnd(0, {100, 0, 20, 200}), Wnd(1, {120, 0, 300, 400})},
                   {100, 0, 32, 200},
                   CUT_FORMAT_WIDE},
        // Touching the right edge, no neighbour: edge copy, width kept.
        NarrowCase{"right_edge", {Wnd(0, {1900, 0, 20, 200})}, {1900, 0, 20, 200}, CUT_FORMAT_RIGHT},
        // At column 0, no neighbour: left-edge copy.
        NarrowCase{"left_edge", {Wnd(0, {0, 0, 20, 200})}, {0, 0, 20, 200}, CUT_FORMAT_LEFT},
        // Mid-screen, no neighbour: copied narrow, width kept (widened, it
        // would cover what lies beside it).
        NarrowCase{"alone", {Wnd(0, {500, 0, 20, 200})}, {500, 0, 20, 200}, CUT_FORMAT_LEFT}),
    [](const ::testing::TestParamInfo<NarrowCase>& i) { return std::string(i.param.name); });

TEST(LayerToCut, RandomStacksCoverEveryPixelOnceByItsTopWindow) {
    std::mt19937 rng(20261215);
    const int W = 240, H = 136;
    for (int round = 0; round < 300; ++round) {
        std::vector<WND_INFO_S> in;
        const int n = 1 + static_cast<int>(rng() % 7);
        for (int i = 0; i < n; ++i) {
            const int x = static_cast<int>(rng() % (W + 40)) - 20, y = static_cast<int>(rng() % (H + 40)) - 20;
            const uint32_t w = 1 + rng() % W, h = 1 + rng() % H;
            in.push_back(Wnd(i, {x, y, w, h}));
        }
        const Cut r = RunCut(in, {0, 0, static_cast<uint32_t>(W), static_cast<uint32_t>(H)}, false);
        SCOPED_TRACE("round " + std::to_string(round));
        CheckCover(in, r, W, H);
        if (HasFatalFailure() || HasFailure())
            return;
    }
}

// ---- Window refresh --------------------------------------------------------------

class WindowRefreshTest : public ::testing::Test {
protected:
    void SetUp() override {
        c.cfg = Singleton<SoftwareConfig>::getInstance();
        c.vo = {1920, 1080};
        Settings().gVdecChnMax = 8;
        for (int i = 0; i < 16; ++i)
            Pipeline().gSignalPri[i] = i;
        Display() = {};
        CopyWindowTable(WND_INFO_MAP());
    }
    void Take(const WND_INFO_MAP& table) {
        CopyWindowTable(table);
        TakeLayout(c, full, chn);
    }
    DisplayCtx c;
    bool full = false, chn = false;
};

TEST_F(WindowRefreshTest, SkipsImpossibleAndPredecWindowsAndLimitsSizes) {
    WND_INFO_MAP t;
    t[0] = Wnd(0, {0, 0, 4000, 4000});                      // clipped to the output
    t[1] = Wnd(1, {10, 10, 100, 100}, {0, 0, 0, 1080});     // no crop width
    t[2] = Wnd(2, {1920, 0, 100, 100});                     // outside on the right
    t[3] = Wnd(3, {-2, 0, 100, 100});                       // negative x
    t[4] = Wnd(4, {100, 100, 100, 100}, {0, 0, 1920, 1080}, "cam-predec-1");
    t[5] = Wnd(5, {1800, 1000, 400, 400}, {0, 0, 3000, 2000});
    Take(t);
    ASSERT_EQ(Display().layer_num, 2);
    EXPECT_EQ(Display().in_layers[0].stDest, (hiRECT_S{0, 0, 1920, 1080}));
    EXPECT_EQ(Display().in_layers[1].s32VdChn, 5);
    EXPECT_EQ(Display().in_layers[1].stCrop, (hiRECT_S{0, 0, 1920, 1080}));
    EXPECT_EQ(Display().in_layers[1].stDest, (hiRECT_S{1800, 1000, 120, 80}));
    EXPECT_TRUE(full);
    EXPECT_EQ(vdec_win_num[0].load(), 1);
    EXPECT_EQ(vdec_win_num[5].load(), 1);
    EXPECT_EQ(vdec_win_num[4].load(), 0);  // decoded, not shown
    EXPECT_EQ(Display().vdec_vpss_map[5][0], 1);
    for (int ch = 0; ch < 8; ++ch)
        EXPECT_EQ(Display().vpss_update[ch], 1) << ch;
    EXPECT_EQ(Display().vpss_update[8], 0);
}

TEST_F(WindowRefreshTest, SameLayoutTwiceCutsOnceButResetsPictureState) {
    WND_INFO_MAP t;
    t[0] = Wnd(2, {0, 0, 960, 540});
    t[1] = Wnd(3, {960, 0, 960, 540});
    Take(t);
    EXPECT_TRUE(full);
    memset(Display().vpss_update, 0, sizeof Display().vpss_update);
    Display().l_vdecFrame[2] = 0;
    Take(t);
    EXPECT_FALSE(full);
    EXPECT_FALSE(chn);
    EXPECT_EQ(Display().vpss_update[2], 0);
    EXPECT_EQ(Display().l_vdecFrame[2], -1);

    // The channel of one window changes, the geometry not: cut again as a
    // channel change only.
    t[1].s32VdChn = 6;
    Take(t);
    EXPECT_FALSE(full);
    EXPECT_TRUE(chn);
    EXPECT_EQ(Display().vpss_update[0], 1);
    EXPECT_EQ(vdec_win_num[6].load(), 1);
    EXPECT_EQ(vdec_win_num[3].load(), 0);

    // An empty table: no piece, every channel told.
    memset(Display().vpss_update, 0, sizeof Display().vpss_update);
    Take(WND_INFO_MAP());
    EXPECT_TRUE(full);
    EXPECT_EQ(Display().layer_num, 0);
    EXPECT_EQ(Display().cuts_num, 0);
    EXPECT_EQ(Display().vpss_update[7], 1);
}

TEST_F(WindowRefreshTest, TopmostFourChannelsLeadTheDecodingPriority) {
    WND_INFO_MAP t;
    const int chans[] = {9, 1, 5, 7, 3, 5};  // lowest first; the top is 5, then 3, 7, (5), 1
    for (int i = 0; i < 6; ++i)
        t[static_cast<uint32_t>(i)] = Wnd(chans[i], {i * 100, 0, 100, 100});
    Take(t);
    const int expect[16] = {5, 3, 7, 1, 0, 2, 4, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(Pipeline().gSignalPri[i], expect[i]) << i;
}

TEST_F(WindowRefreshTest, FlagsAndNewTableDecideWhetherTheTableIsTaken) {
    WindowsChanged(kWndJson) = false;
    WindowsChanged(kWndPelox) = false;
    is_newcmd = 1;
    EXPECT_FALSE(WindowRefresh(c));
    WindowsChanged(kWndPelox) = true;
    is_newcmd = 0;
    EXPECT_FALSE(WindowRefresh(c));
}

// The display's take of the hand-off: either writer's "windows changed"
// with is_newcmd; a take lowers the flags of both writers and is_newcmd.
TEST(WindowHandOffTest, TakesWhenAWriterChangedItsTableAndANewTableIsIn) {
    struct Case {
        bool json, pelox;
        int newcmd;
        bool taken;
    };
    const Case cases[] = {
        {false, false, 1, false}, {true, false, 0, false}, {true, false, 1, true},
        {false, true, 1, true},   {true, true, 1, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.json) + std::to_string(k.pelox) + std::to_string(k.newcmd));
        WindowsChanged(kWndJson) = k.json;
        WindowsChanged(kWndPelox) = k.pelox;
        is_newcmd = k.newcmd;
        EXPECT_EQ(TakeWindowsChanged(), k.taken);
        EXPECT_EQ(WindowsChanged(kWndJson).load(), k.json && !k.taken);
        EXPECT_EQ(WindowsChanged(kWndPelox).load(), k.pelox && !k.taken);
        EXPECT_EQ(is_newcmd.load(), k.taken ? 0 : k.newcmd);
    }
    is_newcmd = 1;
}
