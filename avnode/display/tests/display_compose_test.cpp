// Frame composition: narrow-piece copies, the slot choice by frame slot,
// the lock frame, the flat-colour screen, the background models, and the
// glyph texts of the on-screen display.
#include <fstream>
#include <map>
#include <vector>

#include "display_fixture.h"

using mpp::sim::Yuv;

// ---- Narrow pieces ---------------------------------------------------------------

struct NarrowCopy {
    const char* name;
    CUT_FORMAT_S format;
    int px;       // destination column of the piece
    hiRECT_S src;  // in the column frame
};

class NarrowCopyTest : public DisplayTest, public ::testing::WithParamInterface<NarrowCopy> {};

TEST_P(NarrowCopyTest, OnlyThePieceColumnsChange) {
    const NarrowCopy& tc = GetParam();
    const VIDEO_FRAME_INFO_S src = ColumnFrame(256, 64);
    Fill(VFRM_MERGE, {7, 128, 128});
    FrameDmaCopy(Frame(VFRM_MERGE), src, 1920, hiPOINT_S{tc.px, 10}, tc.src, tc.format, HI_TRUE, HI_TRUE);
    const int w = static_cast<int>(tc.src.u32Width);
    for (int x = std::max(0, tc.px - 40); x < std::min(1984, tc.px + w + 40); ++x) {
        const bool inside = x >= tc.px && x < tc.px + w;
        const int want = inside ? tc.src.s32X + (x - tc.px) : 7;
        EXPECT_EQ(At(VFRM_MERGE, x, 20).y, want) << "column " << x;
        EXPECT_EQ(At(VFRM_MERGE, x, 9).y, 7) << "row above, column " << x;
    }
    mpp::sim::FreeFrame(src);
}

INSTANTIATE_TEST_SUITE_P(
    Composition, NarrowCopyTest,
    ::testing::Values(NarrowCopy{"left_edge_source_start", CUT_FORMAT_LEFT, 0, {0, 0, 20, 30}},
                      NarrowCopy{"left_edge_source_middle", CUT_FORMAT_LEFT, 0, {100, 0, 20, 30}},
                      NarrowCopy{"left_near_edge", CUT_FORMAT_LEFT, 10, {40, 0, 16, 30}},
                      NarrowCopy{"right_edge", CUT_FORMAT_RIGHT, 1900, {50, 0, 20, 30}},
                      NarrowCopy{"right_edge_source_end", CUT_FORMAT_RIGHT, 1904, {240, 0, 16, 30}},
                      NarrowCopy{"right_near_edge", CUT_FORMAT_RIGHT, 1880, {0, 0, 24, 30}}),
    [](const ::testing::TestParamInfo<NarrowCopy>& i) { return std::string(i.param.name); });

// ---- Slot choice -----------------------------------------------------------------

class SlotTest : public DisplayTest {
protected:
    void Ring(std::initializer_list<int> pts) {
        int s = 0;
        for (int p : pts)
            Display().stVpssFrmInfo[0][s++].stVFrame.u64pts = p < 0 ? kEmptySlotPts : static_cast<uint64_t>(p);
    }
};

TEST_F(SlotTest, DisplayDelayFollowsTheStreamRate) {
    const int rates[][2] = {{30, 54}, {60, 57}, {25, 53}, {0, 57}};
    for (const auto& r : rates) {
        Pipeline().gStreamFrameRate[1] = r[0];
        SelectSlot(c, 0, 1);
        EXPECT_EQ(c.vdecDelay[1], r[1]) << r[0] << " fps";
    }
}

TEST_F(SlotTest, NearestStampFromThePreviouslyShownSlot) {
    Pipeline().gStreamFrameRate[0] = 60;
    c.prevFrameId = 13;  // expected slot (13 + 57) mod 60 = 10
    Ring({-1, 9, -1, 11, -1, -1});
    Display().vpss_index[0] = 4;
    EXPECT_EQ(SelectSlot(c, 0, 0), 1);  // ring order 5, 0, 1, ...: the 9 first
    EXPECT_EQ(c.textColour, 1);

    Ring({-1, 9, -1, 11, -1, -1});
    c.shown[0][0] = 2;  // order 2, 3, ...: the 11 first; slot 2 was not the newest and goes
    Display().stVpssFrmInfo[0][2].stVFrame.u64pts = 40;
    EXPECT_EQ(SelectSlot(c, 0, 0), 3);
    EXPECT_EQ(Display().stVpssFrmInfo[0][2].stVFrame.u64pts, kEmptySlotPts);

    Ring({10, 9, -1, 11, -1, -1});
    EXPECT_EQ(SelectSlot(c, 0, 0), 0);
    EXPECT_EQ(c.textColour, 3);  // exact match
    EXPECT_EQ(c.shown[0][0], 0);
}

TEST_F(SlotTest, NeverLockedShowsTheNewest) {
    c.everLocked = false;
    Pipeline().gStreamFrameRate[0] = 60;
    c.prevFrameId = 13;
    Ring({10, 20, 30, -1, -1, -1});
    Display().vpss_index[0] = 3;
    EXPECT_EQ(SelectSlot(c, 0, 0), 2);
    Display().vpss_index[0] = 4;  // the newest slot (3) is empty
    EXPECT_EQ(SelectSlot(c, 0, 0), -1);
}

// ---- Output refresh, lock frame, flat colour ----------------------------------------

// One pass as the display thread makes it, after the vertical sync.
class PassTest : public DisplayTest {
protected:
    void Pass() {
        RefreshOutput(c);
        ComposeWindows(c);
        FlatColour(c);
        PresentOutput(c);
    }
};

TEST_F(PassTest, LockFrameHoldsTheOutputWhileTheCompositionGoesOn) {
    Fill(c.back, {50, 128, 128});
    RefreshOutput(c);
    PresentOutput(c);
    EXPECT_EQ(Shown(100, 100).y, 50);
    Pipeline().gCmdLock = 120;
    Fill(c.back, {90, 128, 128});
    for (int i = 0; i < 120; ++i) {
        RefreshOutput(c);
        PresentOutput(c);
    }
    EXPECT_EQ(Pipeline().gCmdLock, 0);
    EXPECT_EQ(Shown(100, 100).y, 50);
    RefreshOutput(c);
    PresentOutput(c);
    EXPECT_EQ(Shown(100, 100).y, 90);
    EXPECT_EQ(Shown(1919, 1079).y, 90);
}

// Nothing changed since the last pass (a wall of windows without
// pictures): the no-signal pieces are not copied again, nor is anything
// handed to the output; anything drawn over the composition, or a piece
// that moves, brings the copies back.
TEST_F(PassTest, UnchangedNoSignalWallIsNotCopiedAgain) {
    const Yuv noSignal = At(VFRM_NOSIGNAL, 0, 0);
    Display().layer_num = 1;
    Display().cuts_num = 1;
    Display().out_cuts[0] = WND_INFO_S{};
    Display().out_cuts[0].s32Layer = 1;
    Display().out_cuts[0].s32VdChn = 0;
    Display().out_cuts[0].stDest = hiRECT_S{0, 0, 960, 540};
    Display().vdec_show_wait[0] = 11;  // the source has been silent: the no-signal colour
    auto copies = [] { return mpp::sim::Work().copy.calls; };
    auto sends = [] { return mpp::sim::CallsNamed("HI_MPI_VO_SendFrame").size(); };
    mpp::sim::SetRecording(true);
    Pass();
    Pass();  // the other frame gets what the first pass made
    EXPECT_EQ(Shown(100, 100), noSignal);
    EXPECT_EQ(Shown(1500, 800).y, 0);
    uint64_t before = copies();
    const size_t sent = sends();
    for (int i = 0; i < 5; ++i)
        Pass();
    EXPECT_EQ(copies(), before);
    EXPECT_EQ(sends(), sent);
    EXPECT_EQ(Shown(100, 100), noSignal);
    // The flat-colour screen on, then off (black once): the piece is copied
    // again after it, and the output follows.
    Pipeline().gbBk_on = true;
    Pass();
    EXPECT_NE(Shown(100, 100), noSignal);
    EXPECT_NE(Shown(1500, 800).y, 0);
    Pass();
    EXPECT_NE(Shown(100, 100), noSignal);
    Pipeline().gbBk_on = false;
    Pass();  // black over all
    EXPECT_EQ(Shown(100, 100).y, 0);
    for (int i = 0; i < 2; ++i)  // the piece again, then the other frame
        Pass();
    EXPECT_EQ(Shown(100, 100), noSignal);
    EXPECT_EQ(Shown(1500, 800).y, 0);
    // The piece moves: copied at its new place.
    Display().out_cuts[0].stDest = hiRECT_S{960, 540, 960, 540};
    before = copies();
    Pass();
    Pass();
    EXPECT_GT(copies(), before);
    EXPECT_EQ(Shown(1500, 800), noSignal);
    mpp::sim::SetRecording(false);
}

// Windows whose rings hold pictures as the scalers leave them; the display
// shows the newest (it has never been in frame lock).
class WindowPassTest : public PassTest {
protected:
    void SetUp() override {
        PassTest::SetUp();
        c.everLocked = false;
    }
    void TearDown() override {
        for (const VIDEO_FRAME_INFO_S& f : pictures_)
            mpp::sim::FreeFrame(f);
        PassTest::TearDown();
    }
    // Window p shows channel p at dests[p].
    void Layout(std::initializer_list<hiRECT_S> dests) {
        int n = 0;
        for (const hiRECT_S& d : dests) {
            Display().in_layers[n] = WND_INFO_S();
            Display().in_layers[n].s32VdChn = n;
            Display().in_layers[n].stCrop = hiRECT_S{0, 0, 1920, 1080};
            Display().in_layers[n].stDest = d;
            Display().vdec_show_wait[n] = 0;
            Display().vpss_index[n] = 0;
            ++n;
        }
        Display().layer_num = n;
        Display().cuts_num = LayerToCut(Display().in_layers, Display().layer_num, Display().out_cuts, hiRECT_S{0, 0, 1920, 1080}, true);
    }
    // A new picture of one colour, the newest of window p's ring (a
    // scaler's pictures come from a few blocks in turn).
    void Show(int p, Yuv colour) {
        std::vector<VIDEO_FRAME_INFO_S>& blocks = blocks_[p];
        if (blocks.size() < 2) {
            VIDEO_FRAME_INFO_S f;
            ASSERT_TRUE(mpp::sim::NewFrame(960, 540, &f));
            blocks.push_back(f);
            pictures_.push_back(f);
        }
        VIDEO_FRAME_INFO_S f = blocks[shown_ % blocks.size()];
        mpp::sim::Paint(f, 0, 0, 960, 540, colour);
        f.stVFrame.u64pts = static_cast<uint64_t>(++shown_ % 60);
        Display().stVpssFrmInfo[p][kDispRingSlots - 1] = f;
    }
    // Bytes the image engine copied (both planes) since the recorder was cleared.
    static uint64_t CopiedBytes() {
        uint64_t n = 0;
        for (const mpp::sim::Call& call : mpp::sim::CallsNamed("HI_MPI_IVE_DMA"))
            if (call.args[0] == IVE_DMA_MODE_DIRECT_COPY && call.result == HI_SUCCESS)
                n += static_cast<uint64_t>(call.args[1]) * static_cast<uint64_t>(call.args[2]);
        return n;
    }

    std::vector<VIDEO_FRAME_INFO_S> pictures_;
    std::map<int, std::vector<VIDEO_FRAME_INFO_S>> blocks_;
    unsigned shown_ = 0;
};

// The output gets each pass's frame in turn: every frame it is handed shows
// every window's newest picture, also a window whose picture changed only
// in the pass before (the frame handed over next lacked it), and nothing
// of an older one.
TEST_F(WindowPassTest, EveryFrameHandedOverShowsEachWindowsNewestPicture) {
    Layout({{0, 0, 960, 540}, {960, 0, 960, 540}});
    const Yuv live[3] = {{81, 90, 240}, {145, 54, 34}, {210, 16, 146}};
    Yuv still{41, 240, 110};
    for (int k = 0; k < 8; ++k) {
        Show(0, live[k % 3]);
        if (k == 0 || k == 3) {
            still = k == 0 ? Yuv{41, 240, 110} : Yuv{170, 166, 16};
            Show(1, still);
        }
        Pass();
        EXPECT_EQ(Shown(480, 270), live[k % 3]) << "pass " << k;
        EXPECT_EQ(Shown(1440, 270), still) << "pass " << k;
        EXPECT_EQ(Shown(960, 800).y, 0) << "pass " << k;
    }
}

// One pass writes each pixel of the output frame once, straight into the
// frame the output gets (no composition copied over at the end): the
// windows' pictures, and the background only where no window lies, when
// the layout asks for it; later passes copy what changed.
TEST_F(WindowPassTest, APassWritesEachPixelOfTheOutputOnce) {
    c.cfg->SetConfig(SoftwareConfig::kBaseMapModel, "pure");
    c.cfg->SetConfig(SoftwareConfig::kBackgroundColour, "0x202020");
    RedrawBackground(c);
    const Yuv background = At(VFRM_BACKGROUND, 0, 0);
    Layout({{0, 0, 960, 540}, {960, 0, 960, 540}, {0, 540, 960, 540}});
    const Yuv red{81, 90, 240};
    mpp::sim::SetRecording(true);
    const uint64_t frame = 1920ull * 1080 * 3 / 2;  // luma and chroma
    for (int p = 0; p < 3; ++p)
        Show(p, red);
    CopyBackground(c);
    mpp::sim::ClearCalls();
    Pass();
    EXPECT_EQ(CopiedBytes(), frame);
    EXPECT_EQ(Shown(480, 270), red);
    EXPECT_EQ(Shown(1440, 810), background);
    // The other frame: the new pictures, and from the frame shown the
    // background it lacks.
    for (int p = 0; p < 3; ++p)
        Show(p, red);
    mpp::sim::ClearCalls();
    Pass();
    EXPECT_EQ(CopiedBytes(), frame);
    EXPECT_EQ(Shown(1440, 810), background);
    // From then on: the windows' new pictures only.
    for (int p = 0; p < 3; ++p)
        Show(p, red);
    mpp::sim::ClearCalls();
    Pass();
    EXPECT_EQ(CopiedBytes(), frame / 4 * 3);
    EXPECT_EQ(Shown(1440, 810), background);
    EXPECT_EQ(Shown(480, 810), red);
    mpp::sim::SetRecording(false);
}

// A window whose pictures come at every other pass (a 30 frames/s source
// on a 60 Hz output): each picture is copied once, into the frame handed
// over next; the passes between copy and hand over nothing.
TEST_F(WindowPassTest, APictureOfAHalfRateWindowIsCopiedOnce) {
    Layout({{0, 0, 960, 540}});
    const Yuv colours[2] = {{81, 90, 240}, {41, 240, 110}};
    mpp::sim::SetRecording(true);
    for (int k = 0; k < 2; ++k) {  // both frames made: the background and a picture
        Show(0, colours[0]);
        Pass();
    }
    mpp::sim::ClearCalls();
    for (int k = 1; k <= 8; ++k) {
        if (k % 2 == 0)
            Show(0, colours[k / 2 % 2]);
        Pass();
        EXPECT_EQ(Shown(480, 270), colours[k / 2 % 2]) << "pass " << k;
    }
    EXPECT_EQ(CopiedBytes(), 4ull * 960 * 540 * 3 / 2);
    EXPECT_EQ(mpp::sim::CallsNamed("HI_MPI_VO_SendFrame").size(), 4u);
    mpp::sim::SetRecording(false);
}

TEST_F(DisplayTest, FlatColourOnThenBlackOnce) {
    const Yuv flat{226, 6, 149}, black{0, 128, 128};  // yellow 0x00FFFF (red first), black
    Pipeline().gbBk_on = true;
    FlatColour(c);
    EXPECT_EQ(At(VFRM_MERGE, 1000, 500), flat);
    Pipeline().gbBk_on = false;
    FlatColour(c);
    EXPECT_EQ(At(VFRM_MERGE, 1000, 500), black);
    Fill(VFRM_MERGE, {33, 128, 128});
    FlatColour(c);
    EXPECT_EQ(At(VFRM_MERGE, 1000, 500).y, 33);
}

TEST_F(DisplayTest, PureBackgroundAndRawPictureBackground) {
    c.cfg->SetConfig(SoftwareConfig::kBaseMapModel, "pure");
    c.cfg->SetConfig(SoftwareConfig::kBackgroundColour, "0x202020");
    Display().isUpdateBasemap = true;
    RedrawBackground(c);
    EXPECT_FALSE(Display().isUpdateBasemap);
    const Yuv pure = At(VFRM_BACKGROUND, 1980, 1000);
    EXPECT_NE(pure.y, 0);
    CopyBackground(c);
    ComposeWindows(c);  // where no window lies: everywhere
    EXPECT_EQ(At(c.back, 100, 100), pure);
    EXPECT_EQ(At(c.back, 1900, 1000), pure);

    // A raw 64 x 32 picture, its left half scaled over the whole output.
    std::string pic(64 * 32 + 64 * 16, '\0');
    for (int r = 0; r < 32; ++r)
        for (int x = 0; x < 64; ++x)
            pic[static_cast<size_t>(r * 64 + x)] = static_cast<char>(x < 32 ? 40 : 200);
    std::fill(pic.begin() + 64 * 32, pic.end(), static_cast<char>(128));
    std::ofstream("map.yuv", std::ios::binary) << pic;
    c.cfg->SetConfig(SoftwareConfig::kBaseMapModel, "picture");
    c.cfg->SetConfig(SoftwareConfig::kPicturePath, "map.yuv");
    c.cfg->SetConfig(SoftwareConfig::kPictureSize_w, "64");
    c.cfg->SetConfig(SoftwareConfig::kPictureSize_h, "32");
    c.cfg->SetConfig(SoftwareConfig::kPictureCrop_x, "0");
    c.cfg->SetConfig(SoftwareConfig::kPictureCrop_y, "0");
    c.cfg->SetConfig(SoftwareConfig::kPictureCrop_w, "32");
    c.cfg->SetConfig(SoftwareConfig::kPictureCrop_h, "32");
    RedrawBackground(c);
    EXPECT_EQ(At(VFRM_BACKGROUND, 10, 10).y, 40);
    EXPECT_EQ(At(VFRM_BACKGROUND, 1900, 1000).y, 40);

    // A name reaching out of the working directory is not read.
    c.cfg->SetConfig(SoftwareConfig::kPicturePath, "../etc/map.yuv");
    Fill(VFRM_BACKGROUND, {1, 128, 128});
    RedrawBackground(c);
    EXPECT_EQ(At(VFRM_BACKGROUND, 10, 10).y, 1);
}

TEST_F(DisplayTest, ColourSettingsAreWrittenRedFirst) {
    // The picture operations' own word has red in bits 0 to 7: 0x0000FF is
    // red (Y 77, U 84, V 255), 0xFF0000 blue (Y 29, U 255, V 107).
    struct {
        const char* text;
        Yuv yuv;
    } rows[] = {
        {"0xFF0000", {77, 84, 255}}, {"#FF0000", {77, 84, 255}}, {"0x0000FF", {29, 255, 107}},
        {"0x969696", {150, 133, 128}}, {"0x000000", {0, 128, 128}},
    };
    for (const auto& r : rows) {
        // The background of a pure base map.
        c.cfg->SetConfig(SoftwareConfig::kBaseMapModel, "pure");
        c.cfg->SetConfig(SoftwareConfig::kBackgroundColour, r.text);
        RedrawBackground(c);
        EXPECT_EQ(At(VFRM_BACKGROUND, 500, 500), r.yuv) << r.text;
        // The no-signal picture and the subtitle band.
        c.cfg->SetConfig(SoftwareConfig::kNoSignalColor, r.text);
        c.cfg->SetConfig(SoftwareConfig::kOsdBGColor, r.text);
        InitFramePool(c);
        EXPECT_EQ(At(VFRM_NOSIGNAL, 500, 500), r.yuv) << r.text;
        UploadSubtitleParams(&c.title, hiSIZE_S{1984, 64});
        EXPECT_EQ(At(VFRM_TITLE_BAND, 20, 20), r.yuv) << r.text;
    }
}

// ---- Glyph texts ---------------------------------------------------------------------

TEST_F(DisplayTest, ShowStringCopiesEachCellFromTheGlyphStrip) {
    // Cells of colour 2: 'A' and 'B' in the second row, '~' in the third.
    const int base = 174 * 2;
    mpp::sim::Paint(Frame(VFRM_GLYPHS), 0, base + 58, 32, 58, {100, 128, 128});
    mpp::sim::Paint(Frame(VFRM_GLYPHS), 32, base + 58, 32, 58, {110, 128, 128});
    mpp::sim::Paint(Frame(VFRM_GLYPHS), 32 * (126 - 97), base + 116, 32, 58, {120, 128, 128});
    Fill(VFRM_MERGE, {5, 128, 128});
    EXPECT_EQ(ShowString(&Frame(VFRM_MERGE), "AB~", hiPOINT_S{100, 200}, 2), 0);
    EXPECT_EQ(At(VFRM_MERGE, 100, 200).y, 100);
    EXPECT_EQ(At(VFRM_MERGE, 131, 257).y, 100);
    EXPECT_EQ(At(VFRM_MERGE, 132, 230).y, 110);
    EXPECT_EQ(At(VFRM_MERGE, 164, 230).y, 120);
    EXPECT_EQ(At(VFRM_MERGE, 196, 230).y, 5);
    EXPECT_EQ(At(VFRM_MERGE, 100, 258).y, 5);

    Fill(VFRM_MERGE, {5, 128, 128});
    EXPECT_EQ(ShowString(&Frame(VFRM_MERGE), "A\tB", hiPOINT_S{100, 200}, 2), -1);
    EXPECT_EQ(At(VFRM_MERGE, 100, 200).y, 100);  // drawn before the tab
    EXPECT_EQ(At(VFRM_MERGE, 164, 230).y, 5);    // nothing after it
    EXPECT_EQ(ShowString(&Frame(VFRM_MERGE), "", hiPOINT_S{0, 0}, 0), 0);
}

TEST_F(DisplayTest, SmallStringIsPlacedByItsAlignmentAndRepairsItsTail) {
    VIDEO_FRAME_INFO_S font;
    ASSERT_TRUE(mpp::sim::NewFrame(1152, 144, &font));
    mpp::sim::Paint(font, 0, 0, 1152, 144, {200, 128, 128});
    Fill(VFRM_MERGE, {5, 128, 128});
    // Four characters centred at 101: x0 = (101 - 24) with the low bit cleared = 76.
    EXPECT_EQ(ShowSmallString(&Frame(VFRM_MERGE), &font, "abcd", hiPOINT_S{101, 41}, 1, 1), 0);
    EXPECT_EQ(At(VFRM_MERGE, 75, 50).y, 5);
    EXPECT_EQ(At(VFRM_MERGE, 76, 50).y, 200);
    EXPECT_EQ(At(VFRM_MERGE, 76 + 47, 50).y, 200);
    EXPECT_EQ(At(VFRM_MERGE, 76 + 48, 50).y, 5);  // the last copy's extra columns are put back
    EXPECT_EQ(At(VFRM_MERGE, 76, 40).y, 200);     // y cleared to 40
    EXPECT_EQ(ShowSmallString(&Frame(VFRM_MERGE), &font, "x\x01", hiPOINT_S{10, 10}, 0, 0), -1);
    mpp::sim::FreeFrame(font);
}

TEST_F(DisplayTest, WaitAnimationPicksPictureByStep) {
    // Picture 1 of the strip (x 1286, y 0) is painted; step 9 shows it.
    mpp::sim::Paint(Frame(VFRM_GLYPHS), 1286, 0, 186, 186, {150, 128, 128});
    Fill(VFRM_MERGE, {5, 128, 128});
    EXPECT_EQ(ShowWait(&Frame(VFRM_MERGE), hiRECT_S{200, 200, 200, 100}, 9), 0);
    EXPECT_EQ(At(VFRM_MERGE, 300, 250).y, 150);    // inside the 64 x 64 square at (268, 218)
    EXPECT_EQ(At(VFRM_MERGE, 210, 210).y, 0);      // the rest of the rectangle black
    EXPECT_EQ(At(VFRM_MERGE, 190, 190).y, 5);
}

TEST_F(DisplayTest, JpegFilesRefusedBeforeDecoding) {
    int remembered = 0;
    EXPECT_EQ(ShowJpegImageFromFile("missing.jpg", VFRM_BACKGROUND, hiRECT_S{0, 0, 64, 64}, remembered), 0);
    std::ofstream("cut.jpg", std::ios::binary) << std::string("\xFF\xD8\x01\x02\x03\x04", 6);
    EXPECT_EQ(ShowJpegImageFromFile("cut.jpg", VFRM_BACKGROUND, hiRECT_S{0, 0, 64, 64}, remembered), 0);
    std::ofstream("same.jpg", std::ios::binary) << std::string("\xFF\xD8\x01\x02\xFF\xD9", 6);
    remembered = 6;
    EXPECT_EQ(ShowJpegImageFromFile("same.jpg", VFRM_BACKGROUND, hiRECT_S{0, 0, 64, 64}, remembered), 0);
    EXPECT_TRUE(mpp::sim::CallNames("HI_MPI_VDEC_SendStream").empty());
}

TEST_F(DisplayTest, RawPictureLoaderKeepsToTheFrame) {
    // A 4000-column picture into a 1920-column frame: rows land one per frame row.
    std::string pic(4000 * 4 + 4000 * 2, '\x30');
    for (int r = 0; r < 4; ++r)
        pic[static_cast<size_t>(r * 4000)] = static_cast<char>(0x40 + r);
    std::ofstream("wide.yuv", std::ios::binary) << pic;
    Fill(VFRM_GLYPHS, {1, 128, 128});
    EXPECT_EQ(LoadYUV420Image("wide.yuv", hiSIZE_S{4000, 4}, VFRM_GLYPHS), 1);
    for (int r = 0; r < 4; ++r)
        EXPECT_EQ(At(VFRM_GLYPHS, 0, r).y, 0x40 + r);
    EXPECT_EQ(At(VFRM_GLYPHS, 1919, 3).y, 0x30);
    EXPECT_EQ(At(VFRM_GLYPHS, 0, 4).y, 1);
    EXPECT_EQ(LoadYUV420Image("none.yuv", hiSIZE_S{4, 4}, VFRM_GLYPHS), 0);
}
