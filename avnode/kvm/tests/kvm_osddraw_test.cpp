// OSD drawing primitives and layout geometry, checked on the frame pixels of
// the media stand-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_files.h"
#include "kvm_console_state.h"
#include "kvm_osd_fixture.h"

// Each case finds the sandbox's files and the console's records as a
// fresh process in a fresh sandbox has them.
static const bool kFilesKept = nodetest::KeepFilesAroundEachCase();
// The initialiser makes the call before main starts the tests, so it is in force from the first
// case on.
static const bool kConsoleFresh = kvmtest::FreshConsoleAroundEachCase();

namespace {

// Luma 100 is neither 0 nor 255, so Pattern shows pixels that were not drawn as blanks.
const mpp::sim::Yuv kGrey{100, 128, 128};

// The pattern drawn at (x, y) as text rows: 'B' luma 0, 'W' luma 255,
// ' ' untouched.
std::vector<std::string> Pattern(int x, int y) {
    // Reads a 16 x 16 block of frame 1. Trailing blanks are dropped, so a row equal to "BB" also
    // proves that columns 2 to 15 were left alone.
    std::vector<std::string> rows;
    for (int r = 0; r < 16; ++r) {
        std::string row;
        for (int c = 0; c < 16; ++c) {
            const mpp::sim::Yuv p = mpp::sim::PixelAt(SharedDisplay().stVoFrmInfo[1], x + c, y + r);
            row += p.y == 0 ? 'B' : p.y == 255 ? 'W' : ' ';
        }
        while (!row.empty() && row.back() == ' ') row.pop_back();
        rows.push_back(row);
    }
    return rows;
}

using OsdDrawTest = OsdFrameTest;

TEST_F(OsdDrawTest, ArrowAndCrossChangeOnlyTheLumaOfTheirPixels) {
    Paint(1, kGrey);
    DrawMouse(Frame(1), 100, 50);
    const std::vector<std::string> arrow = Pattern(100, 50);
    EXPECT_EQ(arrow[0], "BB");
    EXPECT_EQ(arrow[1], "BWB");
    EXPECT_EQ(arrow[10], "BWWWWWWWWWWB");
    EXPECT_EQ(arrow[11], "BWWWWBBBBBBB");
    EXPECT_EQ(arrow[12], "BWWWB");
    EXPECT_EQ(arrow[14], "BWB");
    EXPECT_EQ(arrow[15], "BB");
    EXPECT_EQ(At(1, 101, 50).u, 128);  // chroma kept
    EXPECT_EQ(Luma(1, 102, 50), 100);   // outside the pattern

    // frame_tool selects the cross instead of the arrow; the frame is painted again so that no
    // arrow pixels remain.
    Records().local_kvm.frame_tool = true;
    Paint(1, kGrey);
    DrawMouse(Frame(1), 200, 200);
    const std::vector<std::string> cross = Pattern(200, 200);
    EXPECT_EQ(cross[0], "      BBBB");
    EXPECT_EQ(cross[3], "      BWWB");
    EXPECT_EQ(cross[6], "BBBBBBBWWBBBBBBB");
    EXPECT_EQ(cross[7], "BWWWWWWWWWWWWWWB");
    EXPECT_EQ(cross[9], "BBBBBBBWWBBBBBBB");
    EXPECT_EQ(cross[15], "      BBBB");
}

TEST_F(OsdDrawTest, PointerIsCutAtTheBottomAndRightEdges) {
    Paint(1, kGrey);
    DrawMouse(Frame(1), 0, 1079);
    EXPECT_EQ(Luma(1, 0, 1079), 0);
    EXPECT_EQ(Luma(1, 1, 1079), 0);
    EXPECT_EQ(Luma(1, 2, 1079), 100);
    // x 1910: the cross's columns from 10 on fall outside; nothing wraps.
    Records().local_kvm.frame_tool = true;
    DrawMouse(Frame(1), 1910, 500);
    EXPECT_EQ(Luma(1, 1919, 507), 255);  // column 9 of row 7
    // Row 7 of the cross is white in columns 1 to 14, so a wrapped column would show as 255 here
    // instead of 100.
    EXPECT_EQ(Luma(1, 0, 508), 100);     // no wrap into the next row
}

TEST_F(OsdDrawTest, MultiGridKeeps16To9CellsWhenNotFilling) {
    Paint(3, {0, 128, 128});
    const COLOR_RGB_S red{255, 0, 0}, blue{0, 0, 255};
    // 2 x 1 in 400 x 400: box 400 x 112 centred, cells 196 x 108.
    DrawMulti(Frame(3), hiRECT_S{100, 100, 400, 400}, 2, 1, 2, red, blue, false);
    const int top = 300 - 56;  // cy - H'/2
    EXPECT_EQ(At(3, 100, top), Yuv(blue));
    EXPECT_EQ(At(3, 100, top - 2), (mpp::sim::Yuv{0, 128, 128}));  // above the box
    EXPECT_EQ(At(3, 102, top + 2), Yuv(red));          // first cell from (ix + gap, iy + gap)
    EXPECT_EQ(At(3, 102 + 195, top + 2 + 107), Yuv(red));
    EXPECT_EQ(At(3, 102 + 196, top + 2), Yuv(blue));   // gap between the cells
    EXPECT_EQ(At(3, 102 + 198, top + 2), Yuv(red));    // second cell
    EXPECT_EQ(At(3, 102, top + 2 + 108), Yuv(blue));   // below the cells
}

TEST_F(OsdDrawTest, MultiGridTooSmallForItsCellsShowsOnlyTheBox) {
    Paint(3, {0, 128, 128});
    const COLOR_RGB_S red{255, 0, 0}, blue{0, 0, 255};
    DrawMulti(Frame(3), hiRECT_S{0, 0, 100, 60}, 4, 2, 2, red, blue, true);  // cells 22 wide
    for (int x = 0; x < 100; x += 10) EXPECT_EQ(At(3, x + 4, 30), Yuv(blue)) << x;
    // A rectangle without room for the gaps paints nothing outside itself.
    Paint(3, {0, 128, 128});
    // Taking the gaps from a size of 0 would go below zero, which in unsigned arithmetic is a huge
    // size; the two samples, right of and above the corner, would catch such a fill.
    DrawMulti(Frame(3), hiRECT_S{600, 600, 0, 0}, 4, 2, 2, red, blue, false);
    EXPECT_EQ(At(3, 700, 600), (mpp::sim::Yuv{0, 128, 128}));
    EXPECT_EQ(At(3, 100, 598), (mpp::sim::Yuv{0, 128, 128}));
}

// The right edge is 10 + 100 = 110 and still counts, so a rectangle 100 wide accepts 101 columns.
TEST_F(OsdDrawTest, PointInRectCountsTheRightAndBottomEdges) {
    const hiRECT_S r{10, 10, 100, 50};
    EXPECT_TRUE(PtInRect(r, 110, 60));
    EXPECT_FALSE(PtInRect(r, 111, 60));
    EXPECT_FALSE(PtInRect(r, 9, 10));
}

TEST_F(OsdDrawTest, WallWindowMapsOntoTheOsdCutAndEven) {
    Records().panel_num = 1;
    Records().panels[0].width = 1920;
    Records().panels[0].height = 1080;
    // The OSD rectangle is half the wall's size each way, so a window at 960,540 lands at 300 +
    // 480 = 780 and 200 + 270 = 470. The right edge is 1260, which leaves 60 of the second
    // window's 200 columns.
    Records().panels[0].osd_rect = {300, 200, 960, 540};
    EXPECT_TRUE((GetWindowRect(0, {960, 540, 960, 540}) == hiRECT_S{780, 470, 480, 270}));
    // Beyond the right edge: cut to the wall's OSD rectangle.
    EXPECT_TRUE((GetWindowRect(0, {1800, 0, 400, 100}) == hiRECT_S{1200, 200, 60, 50}));
    // Odd values are rounded up to even.
    EXPECT_TRUE((GetWindowRect(0, {3, 3, 7, 7}) == hiRECT_S{302, 202, 4, 4}));
    // 300 + 2000 = 2300 is past the right edge at 1260, so nothing is left and the whole rectangle
    // is zero, position included.
    EXPECT_TRUE((GetWindowRect(0, {4000, 0, 100, 100}) == hiRECT_S{0, 0, 0, 0}));
    Records().panels[0].width = 0;  // no wall size: the quotients are 0
    EXPECT_EQ(GetWindowRect(0, {960, 540, 960, 540}).u32Width, 0u);
}

// Fills the source grid row by row, so cell number i sits at row i / 4, column i % 4. The base
// SetUp has to run first because it resets the records.
class MultiPosTest : public OsdFrameTest {
protected:
    void SetUp() override {
        OsdFrameTest::SetUp();
        Records().panel_num = 1;
        // A 4 x 2 source of sources 0..7 ("10.0.0.i-1").
        Records().multi_signal_num = 1;
        Records().multi_signals[0].columns = 4;
        Records().multi_signals[0].rows = 2;
        for (int i = 0; i < 8; ++i) {
            Records().in_signals[i].id = "10.0.0." + std::to_string(i) + "-1";
            Records().multi_signals[0].cell[i / 4][i % 4] = i;
        }
        Records().in_signal_num = 8;
    }
    void Windows(const std::vector<std::string>& sources) {
        Records().panels[0].window_count = static_cast<int>(sources.size());
        for (size_t i = 0; i < sources.size(); ++i) Records().panels[0].window_source[i] = sources[i];
    }
};

TEST_F(MultiPosTest, PositionOfAWindowInsideItsBlock) {
    std::vector<std::string> block;
    for (int i = 0; i < 8; ++i) block.push_back("10.0.0." + std::to_string(i) + "-1");
    Windows(block);
    EXPECT_EQ(GetMultiWindowPos(0, 0, 5), 5);
    EXPECT_EQ(GetMultiWindowPos(0, 0, 0), 0);
    Windows({"x", "10.0.0.5-1"});
    // Window 1 shows the source of cell 5, so its block would have to start at window 1 - 5 = -4.
    EXPECT_EQ(GetMultiWindowPos(0, 0, 1), -1);
    // The block does not fit into the window list.
    Windows({"10.0.0.0-1", "10.0.0.1-1"});
    EXPECT_EQ(GetMultiWindowPos(0, 0, 0), -1);
    // A cell holding -1 is skipped; a window matching no cell gives -1.
    block[0] = "other";
    Windows(block);
    Records().multi_signals[0].cell[0][0] = -1;
    EXPECT_EQ(GetMultiWindowPos(0, 0, 0), -1);
    Records().multi_signals[0].rows = 0;
    EXPECT_EQ(GetMultiWindowPos(0, 0, 5), -1);
}

TEST_F(MultiPosTest, WindowOfCellFiveAsWindowThreeIsNotInABlock) {
    Windows({"a", "b", "c", "10.0.0.5-1", "d", "e", "f", "g", "h"});
    // Nine windows would hold a block of eight, but cell 5 at window 3 puts the block's start at
    // -2, before the list.
    EXPECT_EQ(GetMultiWindowPos(0, 0, 3), -1);
}

// One window list and what must survive of it. An empty multi means -1 for each window; kept_rects
// is compared only as far as it is filled, so a case may leave the rectangles unchecked.
struct CleanCase {
    const char* name;
    std::vector<hiRECT_S> rects;
    std::vector<int> multi;
    std::vector<hiRECT_S> osd;  // empty: all 100 x 100
    std::vector<std::string> kept;
    std::vector<hiRECT_S> kept_rects;
};

void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }

// OsdFrameTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class CleanPanelTest : public OsdFrameTest, public ::testing::WithParamInterface<CleanCase> {};

TEST_P(CleanPanelTest, TidiesTheWindowList) {
    const CleanCase& c = GetParam();
    Records().panel_num = 1;
    Panel& p = Records().panels[0];
    p.width = 1920;
    p.height = 1080;
    p.window_count = static_cast<int>(c.rects.size());
    for (size_t i = 0; i < c.rects.size(); ++i) {
        p.window_rect[i] = c.rects[i];
        p.window_multi[i] = c.multi.empty() ? -1 : c.multi[i];
        p.window_osd_rect[i] = c.osd.empty() ? hiRECT_S{0, 0, 100, 100} : c.osd[i];
        p.window_source[i] = "w" + std::to_string(i);
        p.window_url[i] = "u" + std::to_string(i);
    }
    CleanPanelWindow(0);
    // Stops on a wrong count, since the loop below indexes the list by the expected one.
    ASSERT_EQ(p.window_count, static_cast<int>(c.kept.size()));
    for (size_t i = 0; i < c.kept.size(); ++i) {
        EXPECT_EQ(p.window_source[i].get(), c.kept[i]) << i;
        // The url must move together with its source when entries before it are removed: "w2" goes
        // with "u2".
        EXPECT_EQ(p.window_url[i].get(), "u" + c.kept[i].substr(1)) << i;
        if (i < c.kept_rects.size()) {
            EXPECT_TRUE(p.window_rect[i] == c.kept_rects[i]) << i;
        }
    }
}

// Rectangles go to the nearest multiple of 4: 1801 to 1800, 3 to 4, 98 to 100, and the width is
// cut to 1920 - 1800 = 120. Duplicates are judged on the aligned values, so {1, 1, 959, 539}
// equals window 0 and replaces it, unless both belong to a multi block.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanPanelTest,
    ::testing::Values(
        CleanCase{"CutToWallAndAligned", {{1801, 3, 400, 98}}, {}, {}, {"w0"}, {{1800, 4, 120, 100}}},
        CleanCase{"WhollyOutsideRemoved", {{0, 0, 100, 100}, {2000, 0, 100, 100}}, {}, {}, {"w0"}, {}},
        CleanCase{"ZeroOsdSizeRemoved", {{0, 0, 100, 100}, {0, 0, 200, 200}}, {}, {{0, 0, 100, 100}, {0, 0, 0, 50}},
                  {"w0"}, {}},
        CleanCase{"DuplicateSingleKeepsTheLater", {{0, 0, 960, 540}, {4, 0, 100, 100}, {1, 1, 959, 539}}, {}, {},
                  {"w1", "w2"}, {{4, 0, 100, 100}, {0, 0, 960, 540}}},
        CleanCase{"DuplicatesInMultiBlocksKept", {{0, 0, 960, 540}, {0, 0, 960, 540}}, {0, 0}, {}, {"w0", "w1"}, {}},
        CleanCase{"AllRemovedStops", {{5000, 0, 10, 10}, {5000, 0, 10, 10}}, {}, {}, {}, {}}),
    [](const ::testing::TestParamInfo<CleanCase>& i) { return std::string(i.param.name); });

TEST_F(OsdDrawTest, CleanIgnoresAPanelOutOfRange) {
    Records().panel_num = 1;
    Records().panels[0].window_count = 1;
    // A valid call would remove this window, as it lies outside the wall; the unchanged count
    // shows that neither index reached panel 0.
    Records().panels[0].window_rect[0] = {5000, 0, 10, 10};
    CleanPanelWindow(-1);
    CleanPanelWindow(1);
    EXPECT_EQ(Records().panels[0].window_count, 1);
}

}  // namespace
