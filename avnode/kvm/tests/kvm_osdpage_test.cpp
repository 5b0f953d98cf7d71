// The OSD page renderer, checked on the frame pixels of the media stand-in:
// atlas pieces and labels are painted with their own luma values so that
// each copy can be found in the canvas, and the glyph cells carry their
// character code so that texts can be read back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kvm_osd_fixture.h"

namespace {

// Indices for Frame(), Luma() and At(). The tests find the page's own drawing in kCanvas and the
// blended result in kComp. kAtlas is the first of several consecutive atlas pictures, since
// PaintLabel adds k / 147 to it.
constexpr int kCanvas = 3, kComp = 4, kBack = 2, kAtlas = 5;
const mpp::sim::Yuv kBackClr{100, 128, 128};

class OsdPageTest : public OsdFrameTest {
protected:
    // The base fixture is set up first, then the frames get lumas that differ from one another:
    // canvas 0, composite 1, atlas 10, background 100. A sampled pixel thus tells which frame it
    // came from, or that nothing was written there. Tests that expect no drawing compare against
    // the 0 and the 1.
    void SetUp() override {
        OsdFrameTest::SetUp();
        Paint(kBack, kBackClr);
        Paint(kCanvas, {0, 128, 128});
        Paint(kComp, {1, 128, 128});
        Paint(kAtlas, {10, 128, 128});
        // Character c fills a flat 12 x 24 cell at x = 12 * (c - 32), so 'A' (65) lies at x = 396.
        // Both glyph rows carry the same code, so ReadText does not show which row was used. Codes
        // end at 126, and the labels and pieces painted by the tests use higher lumas, so neither
        // can pass for the other.
        for (int c = 32; c < 127; ++c)
            for (int row = 0; row < 2; ++row)
                mpp::sim::Paint(Frame(kAtlas), 12 * (c - 32), 24 * row, 12, 24, {uint8_t(c), 128, 128});
        ConsoleState().lock_state = 0;
        ConsoleState().mouse_here = 2;
        ConsoleState().kvm_osd_mode = 2;
        ConsoleState().ui_mode = 0;
        ConsoleState().sel_multi = ConsoleState().sel_input = -1;
        PointerState().mouse_drag = 0;
    }
    // Paints the normal (and highlighted) form of label k.
    static void PaintLabel(int k, uint8_t normal, uint8_t highlighted) {
        // An atlas picture holds 147 labels in columns of 21, each with a highlighted form 24
        // lines below the normal one. Label 150 is place 3 of picture 1: x = 0, y = 48 * 4 = 192.
        // The + 1 keeps the first 48 lines free for the glyph cells.
        const int s = k % 147;
        const int x = 220 * (s / 21), y = 48 * (s % 21 + 1);
        mpp::sim::Paint(Frame(kAtlas + k / 147), x, y, 220, 24, {normal, 128, 128});
        mpp::sim::Paint(Frame(kAtlas + k / 147), x, y + 24, 220, 24, {highlighted, 128, 128});
    }
    static void PaintPiece(int x, int y, int w, int h, uint8_t luma) {
        mpp::sim::Paint(Frame(kAtlas), x, y, w, h, {luma, 128, 128});
    }
    // n characters of text drawn at (x, y).
    static std::string ReadText(int x, int y, int n) {
        // One pixel inside each cell is enough, because a glyph cell has a single luma equal to
        // its character code. This holds only for text copied unscaled and unblended at a 12 pixel
        // pitch.
        std::string s;
        for (int i = 0; i < n; ++i) s += static_cast<char>(Luma(kCanvas, x + 12 * i + 1, y + 1));
        return s;
    }
    // Allows for rounding in the blend; unblended copies are compared exactly.
    static bool Near(uint8_t a, int b) { return std::abs(int(a) - b) <= 2; }

    // A group of n single sources (source i = item i), thumbnails as SetPreview places them.
    static void Group(int n) {
        // Labels count the groups first and then the sources, so with one group source i has label
        // 1 + i. Raising in_group_num afterwards moves the source labels up by the same amount.
        Records().in_group_num = 1;
        Records().in_signal_num = n;
        Records().in_groups[0].signal_count = n;
        for (int i = 0; i < n; ++i) Records().in_groups[0].signal_list[i] = i;
        Records().local_kvm.group_count = 1;
        Records().local_kvm.group_list[0] = 0;
        Records().local_kvm.group_pos = 0;
        ConsoleState().sel_group = 0;
        for (int i = 0; i < 8; ++i) Records().jpeg_info[i].rect = {20 + 240 * i, 24, 200, 96};
    }
};

TEST_F(OsdPageTest, StripMarksFollowTheScrollPosition) {
    Group(9);
    // Nine sources meet eight thumbnail slots. From start 0, source 8 does not fit and the right
    // mark is due; from start 8 nothing follows, and only the left mark remains.
    PaintPiece(1920 - 220 - 64, 24, 32, 24, 201);  // right mark
    PaintPiece(1920 - 220 - 32, 24, 32, 24, 202);  // left mark
    // Slot 0 is centred at x = 20 + 100 = 120, so its 220 wide label begins at 10 and is sampled
    // at 15.
    PaintLabel(1 + 8, 150, 151);                    // source 8
    ConsoleState().sel_signal = -1;
    ConsoleState().sel_signal_start = 0;
    DrawOSD();
    EXPECT_EQ(Luma(kCanvas, 1920 - 30, 52), 201);
    EXPECT_NE(Luma(kCanvas, 2, 52), 202);
    ConsoleState().sel_signal_start = 8;
    DrawOSD();
    EXPECT_EQ(Luma(kCanvas, 2, 52), 202);
    EXPECT_NE(Luma(kCanvas, 1920 - 30, 52), 201);
    // Item 8 in slot 0, label centred under the thumbnail's middle; nothing in slot 1.
    EXPECT_EQ(Luma(kCanvas, 20 + 100 - 110 + 5, 5), 150);
    EXPECT_EQ(At(kCanvas, 260 + 100, 5), Yuv(32, 56, 100));
}

TEST_F(OsdPageTest, AmberFrameAndHighlightOnlyForAShownSelection) {
    Group(9);
    PaintLabel(1 + 3, 150, 151);
    ConsoleState().sel_signal_start = 2;
    // Slot = 3 - 2 = 1, whose thumbnail starts at x = 260. The frame is sampled 8 pixels to the
    // left of it, in the gap after slot 0 ends at 220.
    ConsoleState().sel_signal = 3;  // slot 1
    DrawOSD();
    EXPECT_EQ(At(kCanvas, 260 - 8, 100), Yuv(OsdLayout().sel_clr));
    EXPECT_EQ(Luma(kCanvas, 260 + 100, 5), 151);  // highlighted label
    // Clears the first drawing, so that amber left over from it cannot decide the second check.
    Paint(kCanvas, {0, 128, 128});
    ConsoleState().sel_signal = 1;  // below the scroll position
    DrawOSD();
    EXPECT_EQ(At(kCanvas, 20 - 8, 100), Yuv(32, 56, 100));
    EXPECT_EQ(At(kCanvas, 260 - 8, 100), Yuv(32, 56, 100));
}

TEST_F(OsdPageTest, GroupHeaderTakesItsLabelFromColumnAndRowOfItsNumber) {
    // The group's number, 30, is also its label number: column 30 / 21 = 1, row 30 % 21 = 9, hence
    // y = 48 * (9 + 1) = 480 in the atlas.
    Records().in_group_num = 31;
    Records().local_kvm.group_count = 1;
    Records().local_kvm.group_list[0] = 30;
    Records().local_kvm.group_pos = 0;
    ConsoleState().sel_group = 30;
    mpp::sim::Paint(Frame(kAtlas), 220 * 1, 48 * 10, 220, 24, {170, 128, 128});  // column 1, row 9
    DrawOSD();
    EXPECT_EQ(Luma(kCanvas, 10, 128 + 10), 170);
    EXPECT_NE(Luma(kCanvas, 220 - 32 + 10, 128 + 10), 170);  // header is L - 32 wide; the mark follows
}

TEST_F(OsdPageTest, LabelNumbersFromTheFourthPictureOnHaveNoLabel) {
    Group(1);
    // 588 / 147 = 4, while 587 is the last place of picture 3. Label 587 is painted so that a
    // number clamped to it would show as 160 instead of the plain strip colour.
    Records().in_group_num = 588;  // source 0 is label 588
    Records().local_kvm.group_list[0] = 0;
    PaintLabel(587, 160, 161);
    DrawOSD();
    EXPECT_EQ(At(kCanvas, 20 + 100, 5), Yuv(32, 56, 100));
}

TEST_F(OsdPageTest, CompositeBlendsThePageAreasAndShowsTheBackgroundElsewhere) {
    Group(1);
    DrawOSD();
    // Strip: 85 % canvas (strip colour) over the background.
    const mpp::sim::Yuv strip = Yuv(32, 56, 100);
    EXPECT_TRUE(Near(Luma(kComp, 600, 60), (85 * strip.y + 15 * kBackClr.y) / 100)) << int(Luma(kComp, 600, 60));
    EXPECT_EQ(At(kComp, 960, 600), kBackClr);
    EXPECT_EQ(At(kComp, 1800, 600), kBackClr);

    // Pointer on another screen: the composite is the background.
    ConsoleState().mouse_here = 0;
    DrawOSD();
    EXPECT_EQ(At(kComp, 600, 60), kBackClr);
    EXPECT_EQ(At(kComp, 10, 10), kBackClr);
}

TEST_F(OsdPageTest, ThumbnailsSurviveTheRebuildOfTheComposite) {
    Group(1);
    Records().jpeg_info[0].signal = 0;
    Records().jpeg_info[0].wait_frames = 10;
    // Luma 222 plays a thumbnail already in the composite. It must stay while wait_frames is above
    // 0.
    mpp::sim::Paint(Frame(kComp), 20, 24, 200, 96, {222, 128, 128});
    DrawOSD();
    EXPECT_EQ(Luma(kComp, 100, 60), 222);
    Records().jpeg_info[0].wait_frames = 0;  // waiting: the slot is rebuilt
    DrawOSD();
    EXPECT_NE(Luma(kComp, 100, 60), 222);
}

TEST_F(OsdPageTest, LockedScreenDrawsNothing) {
    Group(1);
    ConsoleState().lock_state = 2;
    DrawOSD();
    // Both frames still hold the values from SetUp.
    EXPECT_EQ(Luma(kCanvas, 600, 60), 0);
    EXPECT_EQ(Luma(kComp, 600, 60), 1);
}

class OsdPanelTest : public OsdPageTest {
protected:
    void SetUp() override {
        OsdPageTest::SetUp();
        ConsoleState().ui_mode = 1;
        Records().panel_num = 1;
        ConsoleState().sel_panel = 0;
        ConsoleState().sel_window = -1;
        Records().local_kvm.panel_count = 1;
        Records().local_kvm.panel_list[0] = 0;
        Panel& p = Records().panels[0];
        p.osd_rect = {400, 200, 960, 540};
        p.rights = 1;
        p.window_count = 2;
        p.window_osd_rect[0] = {500, 300, 300, 200};
        // Only 34 pixels wide, to reach the case of a window without an interior.
        p.window_osd_rect[1] = {900, 300, 34, 100};
        p.window_multi[0] = p.window_multi[1] = -1;
    }
};

TEST_F(OsdPanelTest, WindowsAreFramedAndANarrowOneIsAnEdgeBlock) {
    DrawOSD();
    EXPECT_EQ(At(kCanvas, 500, 400), Yuv(OsdLayout().window_edge_clr));  // left line: what the interior leaves of the edge fill
    EXPECT_EQ(At(kCanvas, 600, 400), Yuv(OsdLayout().bk_clr));           // interior
    EXPECT_EQ(At(kCanvas, 600, 300), Yuv(OsdLayout().window_edge_clr));  // top line
    EXPECT_EQ(At(kCanvas, 916, 350), Yuv(OsdLayout().window_edge_clr));  // narrow window: no interior
    EXPECT_EQ(At(kCanvas, 400, 250), Yuv(OsdLayout().panel_edge_clr));
    EXPECT_EQ(At(kCanvas, 410, 250), Yuv(0, 0, 0));
    EXPECT_EQ(At(kCanvas, 450, 250), Yuv(0, 0, 0));          // wall interior
    // The moved window is left to the compositor, and the wall is not re-blended.
    ConsoleState().sel_window = 0;
    PointerState().move_flg = 1;
    Paint(kCanvas, {0, 128, 128});
    // A marker inside the wall: a new blend of the wall would overwrite its luma 33.
    mpp::sim::Paint(Frame(kComp), 600, 400, 64, 64, {33, 128, 128});
    DrawOSD();
    EXPECT_EQ(At(kCanvas, 600, 400), Yuv(0, 0, 0));
    EXPECT_EQ(Luma(kComp, 610, 410), 33);
    // Neither SetUp in this file touches move_flg, so the test puts it back itself.
    PointerState().move_flg = 0;
}

TEST_F(OsdPanelTest, SceneListShowsTheRowsFromItsStart) {
    Panel& p = Records().panels[0];
    ConsoleState().scene_on = 1;
    p.scene_rows = 5;
    p.scene_count = 7;
    // With 7 scenes and start 5, only scenes 5 and 6 are left for the 5 rows. Rows are 32 lines
    // apart, so the third, around y = 270, shows plain background.
    p.scene_start = 5;
    p.sel_scene = -1;
    for (int i = 0; i < 7; ++i) p.scenes[i].title = "S" + std::to_string(i);
    DrawOSD();
    EXPECT_EQ(ReadText(400 - 220 + 5 + 1, 204, 2), "S5");  // x made even
    EXPECT_EQ(ReadText(400 - 220 + 5 + 1, 236, 2), "S6");
    EXPECT_EQ(At(kCanvas, 400 - 220 + 8, 270), Yuv(OsdLayout().bk_clr));
    // The chosen scene: amber row, red mark field while not renamed.
    p.sel_scene = 6;
    ConsoleState().scene_name_edit = 0;
    DrawOSD();
    EXPECT_EQ(At(kCanvas, 400 - 220 + 150, 250), Yuv(OsdLayout().sel_clr));
    EXPECT_EQ(At(kCanvas, 400 - 16, 233), Yuv(192, 0, 0));
}

TEST_F(OsdPanelTest, WallButtonsFollowTheRights) {
    Records().panels[0].rights = 1 | 2 | 16;
    // No dock group is selected, which makes the whole wall button the active one; its active
    // picture lies 40 lines above the normal row.
    Records().panels[0].dock_sel = 0;
    PaintPiece(1920 - 200, 1080 - 42, 40, 40, 181);  // scene list, normal
    PaintPiece(1920 - 160, 1080 - 82, 40, 40, 182);  // whole wall, active
    PaintPiece(1920 - 40, 1080 - 42, 40, 40, 183);   // clear, normal
    DrawOSD();
    const int y = 200 + 540 + 4 + 10;
    // The buttons are read from the composite and must match exactly, so they are copied there
    // unblended: 85 % of 181 over the background would give 168.
    EXPECT_EQ(Luma(kComp, 400 + 10, y), 181);
    EXPECT_EQ(Luma(kComp, 450 + 10, y), 182);
    EXPECT_EQ(Luma(kComp, 400 + 960 - 40 + 10, y), 183);
}

TEST_F(OsdPageTest, ConsolePageDrawsAtMostTheRowsLeft) {
    ConsoleState().ui_mode = 2;
    Records().local_kvm.kvm_count = 6;
    for (int i = 0; i < 6; ++i) Records().local_kvm.kvm_list[i] = i;
    Records().kvm_num = 6;
    // Six consoles from start 4 leave entries 4 and 5. Rows are 184 lines high, so a third would
    // begin at y2 = 546, where the canvas must still be 0.
    ConsoleState().sel_kvm_start = 4;
    Records().kvms[4].acked = true;
    Records().kvms[5].call_state = 1;
    Records().kvms[5].call_timer = 1800;
    DrawOSD();
    const int y0 = 128 + 50, y1 = y0 + 184, y2 = y1 + 184;
    EXPECT_EQ(At(kCanvas, 220 + 40, y0 + 1), Yuv(0, 255, 0));  // presence bar
    EXPECT_EQ(At(kCanvas, 220 + 40, y1 + 1), Yuv(OsdLayout().bk_clr));
    EXPECT_EQ(Luma(kCanvas, 220 + 40, y2 + 60), 0);  // no third row
    EXPECT_EQ(ReadText(220 + 506, y1 + 124, 6), "31s...");
}

struct CountCase {
    int frames;
    const char* text;
};

class CountdownTest : public OsdPageTest, public ::testing::WithParamInterface<CountCase> {};

// The text is frames / 60 + 1 in whole numbers: 1800 gives 31, 60 gives 2, and both 59 and 0 give
// 1, so the display never reaches 0.
TEST_P(CountdownTest, ShowsWholeSecondsPlusOne) {
    ConsoleState().ui_mode = 3;
    Records().push_num = 1;
    Records().push_list[0].rect = {100, 100, 600, 160};
    Records().push_list[0].timer = GetParam().frames;
    DrawOSD();
    EXPECT_EQ(ReadText(100 + 220 + 26, 204, static_cast<int>(std::string(GetParam().text).size())), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Frames, CountdownTest,
                         ::testing::Values(CountCase{1800, "31s..."}, CountCase{60, "2s..."}, CountCase{59, "1s..."},
                                           CountCase{0, "1s..."}));

TEST_F(OsdPageTest, PushEntryCloseMarkOnlyForEntriesNotAboveTheUsersLevel) {
    ConsoleState().ui_mode = 3;
    Records().push_num = 2;
    Records().push_list[0].rect = {100, 100, 600, 160};
    Records().push_list[1].rect = {100, 276, 600, 160};
    // The user's level is 2: the entry of level 1 gets the mark, the one of level 3 does not.
    Records().push_list[0].level = 1;
    Records().push_list[1].level = 3;
    Records().local_kvm.level = 2;
    PaintPiece(1920 - 220 - 32, 48, 32, 24, 190);
    DrawOSD();
    EXPECT_EQ(Luma(kCanvas, 700 - 20, 110), 190);
    EXPECT_EQ(At(kCanvas, 700 - 20, 286), Yuv(OsdLayout().bk_clr));
}

TEST_F(OsdPageTest, RequestDialogIsDrawnWithThePointerElsewhereInModeThree) {
    ConsoleState().ui_mode = 3;
    // The dialog still goes onto the canvas, but the composite stays background even inside the
    // dialog's rectangle.
    ConsoleState().mouse_here = 0;
    Records().user_num = 1;
    Records().users[0].name = "bob";
    Records().local_kvm.apply_user = 0;
    Records().local_kvm.apply_ip = "10.0.0.9";
    Records().local_kvm.apply_source = 1;
    Records().local_kvm.apply_rect = {600, 400, 400, 140};
    Records().local_kvm.apply_timer = 120;
    DrawOSD();
    EXPECT_EQ(ReadText(610, 408, 3), "bob");
    EXPECT_EQ(ReadText(616, 504, 5), "3s...");
    EXPECT_EQ(At(kComp, 700, 450), kBackClr);
}

TEST_F(OsdPageTest, DragSpriteShowsTheDraggedSourcesLabel) {
    Records().in_signal_num = 3;
    // A chosen source is enough for the sprite; mouse_drag is still 0 from SetUp. No group is set
    // up here, so source 2 has label 0 + 2.
    ConsoleState().sel_input = 2;
    PaintLabel(2, 140, 141);
    DrawOSD();
    const int y0 = 1080 - 4 - 204;
    EXPECT_EQ(Luma(kCanvas, 10, y0 + 10), 141);
    EXPECT_EQ(At(kCanvas, 10, y0 + 100), Yuv(OsdLayout().sel_clr));
}

}  // namespace

namespace {

TEST_F(OsdPageTest, CallDialogAndCallButtonsAreHiddenOnBoardsWithoutCalls) {
    ConsoleState().ui_mode = 3;
    Records().user_num = 1;
    Records().users[0].name = "amy";
    Records().local_kvm.call_user = 0;
    Records().local_kvm.call_ip = "10.0.0.9";
    Records().local_kvm.call_rect = {600, 400, 400, 140};
    ConsoleState().call_type = 1;
    PaintPiece(1920 - 220 - 60, 152, 60, 32, 177);  // button 2
    // The hidden case runs first, on a canvas that has never held the dialog; the canvas is not
    // repainted between the two drawings.
    Board().is_31a = 1;
    DrawOSD();
    EXPECT_EQ(Luma(kCanvas, 610, 410), 0);
    Board().is_31a = 0;
    DrawOSD();
    EXPECT_EQ(ReadText(610, 408, 3), "amy");
    EXPECT_EQ(Luma(kCanvas, 1000 - 70 + 10, 510), 177);
}

TEST_F(OsdPanelTest, DockSelectionGreysTheWallAndOpensItsPositions) {
    Panel& p = Records().panels[0];
    // Window 0 would otherwise cover the sample point (600, 400).
    p.window_count = 0;
    p.width = 1920;
    p.height = 1080;
    p.dock_sel = 2;
    p.dock_pos_count = 2;
    p.dock_of_pos[0] = 1;
    p.dock_of_pos[1] = 2;
    // The 1920 x 1080 wall is shown at half size from (400, 200), so this position covers x 400 to
    // 880 and the next one 880 to 1360. The samples at 600 and 1100 fall into one each.
    p.dock_pos[0] = {0, 0, 960, 1080};
    p.dock_pos[1] = {960, 0, 960, 1080};
    DrawOSD();
    EXPECT_EQ(At(kCanvas, 600, 400), Yuv(64, 64, 64));   // position of another dock group
    EXPECT_EQ(At(kCanvas, 1100, 400), Yuv(0, 0, 0));     // position of the selected group
}

}  // namespace
