// Scrolling subtitles: the text picture and its mask, the step, the
// overlay on the composition and on the locked output, the wrap with the
// sync message between nodes of a wall.
#include <fstream>

#include "display_fixture.h"
#include "udpsocket.h"

using mpp::sim::Yuv;

class SubtitleTest : public DisplayTest {
protected:
    void SetUp() override {
        DisplayTest::SetUp();
        Set(SoftwareConfig::kOsdEnable, "1");
        Set(SoftwareConfig::kOsdMoveEnable, "1");
        Set(SoftwareConfig::kVideoWallID, "3");
        Set(SoftwareConfig::kOsdMoveCycle, "10");
        Set(SoftwareConfig::kOSDTotalLength, "3840");
        Set(SoftwareConfig::kOsdPosX, "0");
        Set(SoftwareConfig::kOsdPosY, "100");
        Set(SoftwareConfig::kOsdHigh, "40");
        Set(SoftwareConfig::kOSDBGTransparent, "0");
        Set(SoftwareConfig::kOsdBGColor, "0x000000");
        Set(SoftwareConfig::kOsdTextXstart, "200");
        Set(SoftwareConfig::kOsdMoveDirection, "left");
    }
    void Set(int id, const std::string& v) { c.cfg->SetConfig(id, v); }
    // A text picture tw x h: luma 200 in columns [lo, hi), transparent elsewhere.
    static void WriteText(int tw, int h, int lo, int hi) {
        std::string pic(static_cast<size_t>(tw * h + tw * (h / 2)), '\0');
        for (int r = 0; r < h; ++r)
            for (int x = lo; x < hi; ++x)
                pic[static_cast<size_t>(r * tw + x)] = static_cast<char>(200);
        std::ofstream("osd1.yuv", std::ios::binary) << pic;
    }
    void Load() {
        UploadSubtitleParams(&c.title, hiSIZE_S{1984, 300});
        c.title.bReady = true;
    }
};

TEST_F(SubtitleTest, StepFromWallLengthTextWidthAndCycle) {
    const struct {
        int wall, tw, cycle, step;
    } cases[] = {{7680, 2000, 10, 32}, {100, 20, 10, 2}, {3840, 200, 10, 14}, {3840, 200, 1, 134}};
    for (const auto& tc : cases) {
        Set(SoftwareConfig::kOSDTotalLength, std::to_string(tc.wall));
        Set(SoftwareConfig::kOsdMoveCycle, std::to_string(tc.cycle));
        WriteText(tc.tw, 40, 0, 1);
        Load();
        EXPECT_EQ(c.title.s32TextWidth, tc.tw);
        EXPECT_EQ(c.title.s32Step, tc.step) << tc.wall << " " << tc.tw << " " << tc.cycle;
    }
    EXPECT_EQ(c.title.strSync, "[3]MakeZero");
    EXPECT_EQ(c.title.s32Offset, 200);
}

TEST_F(SubtitleTest, MaskMarksTextPixelsAndAnEmptyFileSwitchesOff) {
    WriteText(100, 40, 10, 20);
    Load();
    const VIDEO_FRAME_INFO_S& mask = Frame(VFRM_TITLE_MASK);
    EXPECT_EQ(mpp::sim::PixelAt(mask, 10, 5), (Yuv{0, 0, 0}));
    EXPECT_EQ(mpp::sim::PixelAt(mask, 9, 5).y, 255);
    EXPECT_EQ(mpp::sim::PixelAt(mask, 30, 5), (Yuv{255, 255, 255}));
    EXPECT_EQ(mpp::sim::PixelAt(Frame(VFRM_TITLE_TEXT), 15, 39).y, 200);
    EXPECT_TRUE(c.title.bEnable);

    std::ofstream("osd1.yuv", std::ios::trunc).close();
    Load();
    EXPECT_FALSE(c.title.bEnable);
    EXPECT_FALSE(c.title.bMove);

    // A picture wider than the text frame is not loaded: the previous text stays.
    Set(SoftwareConfig::kOsdEnable, "1");
    WriteText(4000, 40, 0, 1);
    Load();
    EXPECT_EQ(c.title.s32TextWidth, 100);
    EXPECT_EQ(mpp::sim::PixelAt(Frame(VFRM_TITLE_TEXT), 15, 39).y, 200);
}

TEST_F(SubtitleTest, OverlayOnTheBandThenOnTheLockedOutput) {
    Set(SoftwareConfig::kOsdBGColor, "0x0000FF");
    Set(SoftwareConfig::kOsdMoveEnable, "0");
    WriteText(100, 40, 10, 50);
    Load();
    Fill(VFRM_MERGE, {60, 128, 128});
    Pipeline().gFrameID = 1;
    SubtitleScroll(c);
    const Yuv band = At(VFRM_TITLE_BAND, 0, 0);
    EXPECT_EQ(At(VFRM_MERGE, 215, 120).y, 200);  // text at offset 200 + column 15
    EXPECT_EQ(At(VFRM_MERGE, 205, 120), band);   // transparent part of the text: the band
    EXPECT_EQ(At(VFRM_MERGE, 1800, 139), band);  // the band spans the output
    EXPECT_EQ(At(VFRM_MERGE, 1800, 140).y, 60);  // below the band
    EXPECT_EQ(At(VFRM_MERGE, 1800, 99).y, 60);

    // Locked output: drawn into the output frame one pass late.
    Pipeline().gCmdLock = 5;
    Fill(VFRM_OUTPUT, {70, 128, 128});
    SubtitleScroll(c);
    EXPECT_EQ(At(VFRM_OUTPUT, 215, 120).y, 70);
    EXPECT_TRUE(c.title.bSaved);
    SubtitleScroll(c);
    EXPECT_EQ(At(VFRM_OUTPUT, 215, 120).y, 200);
    EXPECT_EQ(At(VFRM_OUTPUT, 205, 120), band);
    Pipeline().gCmdLock = 0;
}

TEST_F(SubtitleTest, BandAtTheBottomMovesUpToFit) {
    Set(SoftwareConfig::kOsdPosY, "1060");
    Set(SoftwareConfig::kOSDBGTransparent, "1");
    Set(SoftwareConfig::kOsdMoveEnable, "0");
    WriteText(100, 40, 40, 100);
    Load();
    Fill(VFRM_MERGE, {60, 128, 128});
    Pipeline().gFrameID = 1;
    SubtitleScroll(c);
    EXPECT_EQ(At(VFRM_MERGE, 250, 1040).y, 200);
    EXPECT_EQ(At(VFRM_MERGE, 250, 1079).y, 200);
    EXPECT_EQ(At(VFRM_MERGE, 250, 1039).y, 60);
    EXPECT_EQ(At(VFRM_MERGE, 150, 1060).y, 60);  // transparent: the band is the composition

    // Locked: the same band reaches the output.
    Pipeline().gCmdLock = 2;
    Fill(VFRM_OUTPUT, {70, 128, 128});
    SubtitleScroll(c);
    SubtitleScroll(c);
    EXPECT_EQ(At(VFRM_OUTPUT, 250, 1079).y, 200);
    EXPECT_EQ(At(VFRM_OUTPUT, 150, 1060).y, 60);
    Pipeline().gCmdLock = 0;
}

TEST_F(SubtitleTest, LeftEdgeNodeRestartsTheWallWithTheSyncMessage) {
    WriteText(500, 40, 0, 500);
    Load();
    UDPSocket node, peer;
    ASSERT_GE(node.CreateUDPServer(19998, true, true), 0);
    ASSERT_GE(node.AddMemberShip("224.168.2.1", "eth0", true, 0), 0);
    ASSERT_GE(peer.CreateUDPServer(19998, true, true), 0);
    ASSERT_GE(peer.AddMemberShip("224.168.2.1", "eth0", true, 0), 0);
    c.titleSock = &node;
    // The text has left the wall on the left: at slot 0 it starts again at
    // the wall's right end and the sync text goes out.
    c.title.s32Offset = -502 - c.title.s32Step;
    Pipeline().gFrameID = 2;
    SubtitleScroll(c);
    EXPECT_EQ(c.title.s32Offset, -502 - 2 * c.title.s32Step);  // moved, no wrap off slot 0
    Pipeline().gFrameID = 0;
    SubtitleScroll(c);
    EXPECT_EQ(c.title.s32Offset, 3840);
    char buf[64];
    int n = -1;
    for (int i = 0; i < 100 && n < 0; ++i) {
        n = peer.RecvFrom(buf, sizeof buf);
        if (n < 0)
            usleep(10000);
    }
    ASSERT_EQ(n, 11);
    EXPECT_EQ(std::string(buf, 11), "[3]MakeZero");

    // Another node of the wall (x 1920) restarts at once on the message.
    DisplayCtx other;
    other.vo = c.vo;
    other.title = c.title;
    other.title.s32PosX = 1920;
    other.title.s32Offset = 100;
    other.titleSock = &peer;
    node.SendTo("224.168.2.1", 19998, "[4]MakeZero", 11);  // another wall: ignored
    node.SendTo("224.168.2.1", 19998, "[3]MakeZero", 11);
    usleep(50000);
    Pipeline().gFrameID = 1;
    SubtitleScroll(other);
    EXPECT_EQ(other.title.s32Offset, 100);  // odd slot: no step; the other wall's text ignored
    SubtitleScroll(other);
    EXPECT_EQ(other.title.s32Offset, 3840 - 1920);
    c.titleSock = nullptr;
    other.titleSock = nullptr;
}
