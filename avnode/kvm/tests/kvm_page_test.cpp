// The OSD page and the marking canvas of the console compositor: offer and
// call expiry over many frames, the volume bar, the dragged source and the
// cursor on a two-screen console, and the mark points sent to a real mark
// server peer.
#include "kvm_compose_fixture.h"

namespace {

// A smaller console canvas keeps the thousands of frames below cheap.
constexpr int kCW = 640;
constexpr int kCH = 360;

class PageTest : public ComposeTest {
protected:
    void SetUp() override {
        ComposeTest::SetUp();
        OsdLayout().kvm_size = hiSIZE_S{kCW, kCH};
        Pipeline().gVoSize = hiSIZE_S{kCW, kCH};
        SetWindow(0, 0, 0, kCW, kCH);
        ConsoleState().kvm_osd_mode = 2;
        ConsoleState().mouse_here = 1;
        OsdLayout().list_w = 220;
        OsdLayout().preview_h = 128;
        for (int k = 0; k < KVM_MAX_PUSH; ++k) Records().push_list[k].rect = hiRECT_S{0, 16 + 160 * k, 2 * 220 + 20, 144};
        Records().local_kvm.apply_rect = hiRECT_S{kCW - 20 - 220, 16, 240, 144};
        Records().local_kvm.call_rect = hiRECT_S{kCW - 20 - 220, 220 + 52, 240, 144};
        for (int r = 0; r < KVM_GRID_ROWS; ++r)
            for (int c = 0; c < KVM_GRID_COLS; ++c) Records().local_kvm.ip[r][c] = "";
        Records().local_kvm.apply_user = -1;
        Records().local_kvm.call_user = -1;
        ConsoleState().sel_input = -1;
        ConsoleState().sel_multi = -1;
        PointerState().mouse_drag = 0;
        PointerState().ao_volume = -10;
    }
    void Frames(int n) {
        for (int f = 0; f < n; ++f) Frame();
    }
};

TEST_F(PageTest, PushOfferExpiresAfter1801FramesAndLeavesMode3) {
    UDPSocket grid;  // the console position that hears QUITMODE3
    ASSERT_GE(grid.CreateUDPServer(KVM_PORT, false, true), 0);
    grid.SetTimeOut(3, 0);
    Records().local_kvm.ip[0][0] = "127.0.0.1";
    SharedDisplay().layer_num = 0;
    ConsoleState().ui_mode = 3;
    Records().push_num = 1;
    Records().push_list[0].source = 4;
    Records().push_list[0].timer = 1800;
    Frames(1800);
    EXPECT_EQ(Records().push_num, 1);
    EXPECT_EQ(Records().push_list[0].timer, 0);
    Frame();
    EXPECT_EQ(Records().push_num, 0);
    EXPECT_EQ(Records().push_list[0].source, -1);
    EXPECT_EQ(Records().push_list[0].rect.s32Y, 16);  // the box stays with its place
    char buf[64] = {0};
    const int n = grid.RecvFrom(buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).rfind("QUITMODE3", 0), 0u);
}

TEST_F(PageTest, PushOffersCountDownOnlyWithThePointerHere) {
    SharedDisplay().layer_num = 0;
    ConsoleState().ui_mode = 3;
    Records().push_num = 2;
    Records().push_list[0].timer = 100;
    Records().push_list[1].timer = 1;
    Records().push_list[1].source = 9;
    ConsoleState().mouse_here = 0;
    Frames(10);
    EXPECT_EQ(Records().push_list[0].timer, 100);
    ConsoleState().mouse_here = 1;
    Frames(2);  // offer 1: 1 -> 0 -> removed
    EXPECT_EQ(Records().push_num, 1);
    EXPECT_EQ(Records().push_list[0].timer, 98);
    EXPECT_EQ(Records().push_list[1].source, -1);
}

TEST_F(PageTest, ApplyAndCallExchangesExpireWhetherOrNotThePointerIsHere) {
    SharedDisplay().layer_num = 0;
    ConsoleState().ui_mode = 3;
    ConsoleState().mouse_here = 0;
    Records().local_kvm.apply_user = 2;
    Records().local_kvm.apply_ip = "10.77.0.9";
    Records().local_kvm.apply_source = 1;
    Records().local_kvm.apply_timer = 3;
    Records().local_kvm.call_user = 1;
    Records().local_kvm.call_ip = "10.77.0.8";
    Records().local_kvm.call_timer = 5;
    Frames(4);
    EXPECT_EQ(Records().local_kvm.apply_user, -1);
    EXPECT_EQ(Records().local_kvm.apply_source, -1);
    EXPECT_TRUE(Records().local_kvm.apply_ip.empty());
    EXPECT_EQ(Records().local_kvm.call_user, 1);
    Frames(2);
    EXPECT_EQ(Records().local_kvm.call_user, -1);
    EXPECT_TRUE(Records().local_kvm.call_ip.empty());
}

TEST_F(PageTest, ConsolePageDropsUnansweredCallsAndOffersAfter61Frames) {
    SharedDisplay().layer_num = 0;
    ConsoleState().ui_mode = 2;
    Records().local_kvm.kvm_count = 2;
    Records().local_kvm.kvm_list[0] = 2;
    Records().local_kvm.kvm_list[1] = 3;
    for (int k : {2, 3}) {
        Records().kvms[k].acked = k == 3;
        Records().kvms[k].call_state = 1;
        Records().kvms[k].call_timer = 1800;
        Records().kvms[k].push_count = 2;
        for (int p = 0; p < 2; ++p) {
            Records().kvms[k].push_state[p] = 3;
            Records().kvms[k].push_timer[p] = 1800;
            Records().kvms[k].push_source[p] = 10 + p;
        }
    }
    Frames(61);
    EXPECT_EQ(Records().kvms[2].call_state, 1);
    EXPECT_EQ(Records().kvms[2].push_count, 2);
    ConsoleState().update_ui = 0;
    Frame();
    EXPECT_EQ(Records().kvms[2].call_state, 0);
    EXPECT_EQ(Records().kvms[2].call_timer, 0);
    EXPECT_EQ(Records().kvms[2].push_count, 1);  // the second offer moved up, examined next frame
    EXPECT_EQ(Records().kvms[2].push_source[0], 11);
    EXPECT_EQ(Records().kvms[2].push_source[1], -1);
    EXPECT_EQ(ConsoleState().update_ui, 1);
    Frame();
    EXPECT_EQ(Records().kvms[2].push_count, 0);
    // The acknowledged console keeps its call and offers until 0.
    EXPECT_EQ(Records().kvms[3].call_state, 1);
    EXPECT_EQ(Records().kvms[3].push_state[0], 3);
    Frames(1800 - 63);
    EXPECT_EQ(Records().kvms[3].call_state, 1);
    Frame();
    EXPECT_EQ(Records().kvms[3].call_state, 0);
    EXPECT_EQ(Records().kvms[3].push_state[0], 1);
    EXPECT_EQ(Records().kvms[3].push_state[1], 1);
    EXPECT_EQ(Records().kvms[3].push_count, 2);
}

TEST_F(PageTest, OverlaysAreBlendedOverTheWindowPicture) {
    const int blended = (kBoxY * 85 + 120 * 15) / 100;
    // Console page with its list panel: the two list rectangles blended, the
    // rest of the window plain.
    ConsoleState().ui_mode = 0;
    Records().local_kvm.group_count = 1;
    Send(0, 120);
    Frame();
    EXPECT_NEAR(Osd(100, 100), blended, 2);                 // list column (0, 0, 220, 152)
    EXPECT_NEAR(Osd(400, 60), blended, 2);                  // preview band (220, 0, W - 220, 128)
    EXPECT_EQ(Osd(100, 200), 120);                          // below the list column
    EXPECT_EQ(Osd(400, 200), 120);                          // below the preview band
    // Collaboration page: a push offer box blended, the space around it
    // refreshed from the picture.
    ConsoleState().ui_mode = 3;
    Records().local_kvm.group_count = 0;
    Records().push_num = 1;
    Records().push_list[0].timer = 600;
    Send(0, 120);
    Frame();
    EXPECT_NEAR(Osd(100, 60), blended, 2);  // inside the box (0, 16, 460, 144)
    EXPECT_EQ(Osd(100, 8), 120);            // the band above it
    EXPECT_EQ(Osd(100, 250), 120);          // below the offers
    EXPECT_EQ(Osd(0, 100), LumaOf(0, 255, 0));  // the collaboration border
}

TEST_F(PageTest, VolumeBar) {
    SharedDisplay().layer_num = 0;
    ConsoleState().ui_mode = 0;
    const struct {
        int volume;
        int bar;         // height of the bar
        uint8_t luma;    // its colour
    } cases[] = {{1010, 120, LumaOf(64, 64, 64)}, {-60, 0, 0}, {0, 100, LumaOf(255, 128, 0)},
                 {100, 300, LumaOf(255, 128, 0)}, {-50, 0, 0}};
    const uint8_t box = LumaOf(0, 0, 64);
    for (const auto& c : cases) {
        PointerState().ao_volume = c.volume;
        Frame();
        const int x = kCW - 30;
        if (c.bar > 0) {
            EXPECT_EQ(Osd(x, kCH - 9), c.luma) << c.volume;
            EXPECT_EQ(Osd(x, kCH - 8 - c.bar), c.luma) << c.volume;
            const int above = kCH - 8 - c.bar - 2;
            EXPECT_EQ(Osd(x, above), above >= kCH - 110 ? box : kBackY) << c.volume;
        } else {
            EXPECT_EQ(Osd(x, kCH - 10), box) << c.volume;
            EXPECT_EQ(Osd(x, kCH - 110), box) << c.volume;
        }
    }
}

TEST_F(PageTest, DragBoxAcrossTwoScreensAndTheCursor) {
    SharedDisplay().layer_num = 0;
    ConsoleState().ui_mode = 2;
    Records().local_kvm.columns = 2;
    Records().in_signal_num = 1;
    ConsoleState().sel_input = 0;
    PointerState().mouse_drag = 20;
    const int dw = static_cast<int>(OsdLayout().drag_rect.u32Width);
    // Box centred on the pointer, 200 pixels on screen 0 and 120 on screen 1.
    PointerState().real_global_mouse_x = kCW - 200 + dw / 2;
    PointerState().real_global_mouse_y = kCH / 2;
    PointerState().mouse_x = 400;
    PointerState().mouse_y = 100;
    auto cursor_drawn = [](int x0 = 400, int y0 = 100) {
        for (int y = y0; y < y0 + 16; ++y)
            for (int x = x0; x < x0 + 12; ++x)
                if (Osd(x, y) != 30) return true;  // the composition canvas' own luma elsewhere
        return false;
    };
    // Whether the console's pointer glyph draws anything yet.
    mpp::sim::Paint(SharedDisplay().stVoFrmInfo[kvmc::kFrmOsd], 0, 0, kW, kH, Yuv{30, 128, 128});
    DrawMouse(SharedDisplay().stVoFrmInfo[kvmc::kFrmOsd], 400, 100);
    const bool glyph = cursor_drawn();

    Records().local_kvm.pos_x = 0;
    Frame();
    EXPECT_EQ(Osd(kCW - 100, kCH / 2), kBoxY);
    EXPECT_EQ(Osd(kCW - 210, kCH / 2), 30);
    EXPECT_EQ(cursor_drawn(), glyph);
    Records().local_kvm.pos_x = 1;
    Frame();
    EXPECT_EQ(Osd(50, kCH / 2), kBoxY);
    EXPECT_EQ(Osd(130, kCH / 2), 30);
    EXPECT_FALSE(cursor_drawn());
    PointerState().mouse_drag = 0;  // not dragging: no picture, the cursor only
    Records().local_kvm.pos_x = 0;
    Frame();
    EXPECT_EQ(Osd(kCW - 100, kCH / 2), 30);
    EXPECT_EQ(cursor_drawn(), glyph);
    // At the screen's edges too: its top left corner, the left edge of the
    // second screen.
    const struct {
        int desk_x, desk_y, own;
    } edges[] = {{0, 0, 0}, {1, 1, 0}, {kCW, 300, 1}, {kCW + 1, 0, 1}};
    for (const auto& e : edges) {
        PointerState().real_global_mouse_x = e.desk_x;
        PointerState().real_global_mouse_y = e.desk_y;
        PointerState().mouse_x = e.desk_x % kCW;
        PointerState().mouse_y = e.desk_y;
        for (int pos = 0; pos < 2; ++pos) {
            Records().local_kvm.pos_x = pos;
            Frame();
            EXPECT_EQ(cursor_drawn(e.desk_x % kCW, e.desk_y), glyph && pos == e.own) << e.desk_x << "," << e.desk_y << " screen " << pos;
        }
    }
}


// Preview thumbnails through real decoder channels gVdecChnMax + j.
class ThumbTest : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        for (int j = 0; j < 2; ++j) {
            VDEC_CHN_ATTR_S attr;
            const SIZE_S size{256, 144};
            ASSERT_EQ(HI35xx_COMM_VDEC_ChnAttr(&attr, PT_JPEG, &size, VIDEO_MODE_FRAME), HI_SUCCESS);
            ASSERT_EQ(HI35xx_COMM_VDEC_Start(Settings().gVdecChnMax + j, &attr, ROTATE_NONE), HI_SUCCESS);
        }
        SharedDisplay().layer_num = 0;
        ConsoleState().ui_mode = 0;
        Records().local_kvm.group_count = 1;  // the page has its list panel
        Records().local_kvm.group_list[0] = 0;
        ConsoleState().sel_group = 0;
        ConsoleState().sel_signal_start = 0;
        Records().in_groups[0].signal_count = 1;
        Records().in_groups[0].signal_list[0] = 0;
        Records().in_groups[0].multi_count = 1;
        Records().in_groups[0].multi_list[0] = 0;
        Records().multi_signals[0].columns = 2;
        Records().multi_signals[0].rows = 1;
        Records().multi_signals[0].cell[0][0] = -1;
        Records().multi_signals[0].cell[0][1] = 3;
        Records().multi_signal_num = 1;
        Records().in_signal_num = 6;
        for (int j = 0; j < KVM_JPEG_SLOTS; ++j) Records().jpeg_info[j] = JpegInfo{};
        Records().jpeg_info[0] = JpegInfo{1, 0, 0, 0, 256, 144, hiRECT_S{20, 20, 128, 72}};
        Records().jpeg_info[1] = JpegInfo{1, 0, 5, 5, 256, 144, hiRECT_S{200, 20, 128, 72}};
    }
    void TearDown() override {
        for (int j = 0; j < 2; ++j) HI35xx_COMM_VDEC_Stop(Settings().gVdecChnMax + j);
        for (int j = 0; j < KVM_JPEG_SLOTS; ++j) Records().jpeg_info[j] = JpegInfo{};
        PageTest::TearDown();
    }
    static void Put(int j, uint8_t y) {
        ASSERT_EQ(mpp::sim::VdecPutPicture(Settings().gVdecChnMax + j, 256, 144, 0,
                                           [y](VIDEO_FRAME_INFO_S& f) { mpp::sim::Paint(f, 0, 0, 256, 144, Yuv{y, 128, 128}); }),
                  0);
    }
    static uint8_t Box3(int x, int y) { return mpp::sim::PixelAt(SharedDisplay().stVoFrmInfo[kvmc::kFrmBox], x, y).y; }
};

TEST_F(ThumbTest, ASlotKeepsItsLastPictureFor50FramesThenSpins) {
    Put(0, 180);
    Put(0, 170);  // pictures behind the first are discarded
    Frame();
    EXPECT_EQ(Osd(80, 50), 180);
    EXPECT_EQ(Records().jpeg_info[0].wait_frames, 50);
    VIDEO_FRAME_INFO_S pic;
    EXPECT_NE(HI_MPI_VDEC_GetImage(Settings().gVdecChnMax, &pic, 0), 0);
    Frames(50);
    EXPECT_EQ(Records().jpeg_info[0].wait_frames, 0);
    EXPECT_EQ(Osd(80, 50), 180);
    Frame();
    EXPECT_EQ(Osd(80, 50), 0);  // the spinner's black box
}

TEST_F(ThumbTest, ASlotBeyondTheMembersShowsTheMultiWindowSource) {
    Put(1, 90);
    Frame();
    EXPECT_EQ(Osd(210, 30), LumaOf(100, 149, 237));  // the first cell has no source
    // Second cell: x 200 + 2 + (64 - 2), 60 x 68 pixels.
    EXPECT_EQ(Osd(290, 50), 90);
    EXPECT_EQ(Osd(200 + 2 + 62 + 60 + 1, 50), LumaOf(100, 149, 237));
}

TEST_F(ThumbTest, TheSelectedSourcePreviewGoesIntoTheDragBox) {
    ConsoleState().sel_input = 0;
    Put(0, 180);
    Frame();
    const int h = static_cast<int>(OsdLayout().drag_rect.u32Height);
    EXPECT_EQ(Box3(12, kCH + 20 - h + 10), 180);
    ConsoleState().sel_input = 4;  // a source no slot shows: the drag box keeps its picture
    Put(0, 100);
    Frame();
    EXPECT_EQ(Box3(12, kCH + 20 - h + 10), 180);
    ConsoleState().sel_input = 5;  // slot 1's source, which sends nothing: the spinner there
    Frame();
    EXPECT_EQ(Box3(12, kCH + 20 - h + 10), 0);
}

TEST_F(ThumbTest, ListSlotsNeedThePointerExceptOnTheCollaborationPage) {
    ConsoleState().mouse_here = 0;
    Put(0, 180);
    Frame();
    EXPECT_NE(Osd(80, 50), 180);
    ConsoleState().ui_mode = 3;
    Put(0, 160);
    Frame();
    EXPECT_EQ(Osd(80, 50), 160);
}

// ---- marking ----

class MarkTest : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        ConsoleState().ui_mode = 0;
        Records().local_kvm.mark_level = 5;
        Records().local_kvm.mark_state = 2;
        Records().local_kvm.frame_tool = false;
        Records().local_kvm.frame_x = 0;
        Records().local_kvm.frame_y = 0;
        Records().local_kvm.target[0][0] = "127.0.0.9-3";
        PointerState().real_global_mouse_x = 101;
        PointerState().real_global_mouse_y = 57;
        PointerState().mouse_x = 101;
        PointerState().mouse_y = 57;
        ASSERT_GE(server_.CreateUDPServer(kvmc::kMarkPort, true, true), 0);
    }
    // What the passes sent: they run on this thread (Frame) and send over
    // loopback, so a point is queued here when its pass returns.
    std::vector<std::string> Points() {
        std::vector<std::string> out;
        char buf[128];
        for (int n; (n = server_.RecvFrom(buf, sizeof buf)) > 0;) out.emplace_back(buf, static_cast<size_t>(n));
        return out;
    }
    void Picture() {
        Send(0, 120);
        Frame();
    }
    UDPSocket server_;  // the mark server of the encoder node (any local address)
};

TEST_F(MarkTest, OnePointPerMovementRoundedDownToEven) {
    Picture();
    EXPECT_EQ(Records().local_kvm.frame_x, 101);
    EXPECT_EQ(Records().local_kvm.frame_y, 57);
    Frame();  // no movement: nothing
    PointerState().mouse_x = 300;
    PointerState().mouse_y = 200;
    Frame();
    PointerState().mouse_x = 301;  // a move by one pixel still sends
    Frame();
    EXPECT_EQ(Points(), (std::vector<std::string>{"{ToPt;5;100,56}", "{ToPt;5;300,200}", "{ToPt;5;300,200}"}));
    EXPECT_EQ(Osd(200, 100), 120);  // the window picture on the OSD canvas
}

TEST_F(MarkTest, NothingIsSentForRectanglesOtherScreensOrWithoutWindows) {
    Records().local_kvm.frame_tool = true;
    Records().local_kvm.frame_x = 40;
    Records().local_kvm.frame_y = 40;
    Records().local_kvm.mark_color = 0xFFFFFF;
    Records().local_kvm.mark_width = 2;
    PointerState().mouse_x = 300;
    PointerState().mouse_y = 200;
    Picture();
    // The rubber band from the anchor to the pointer + 8: its left edge.
    EXPECT_EQ(Osd(40, 100), 255);
    EXPECT_EQ(Osd(200, 100), 120);
    EXPECT_EQ(Records().local_kvm.frame_x, 40);  // the anchor stays

    Records().local_kvm.frame_tool = false;
    PointerState().real_global_mouse_x = kCW + 101;  // the pointer on the next screen of the grid
    Picture();
    SharedDisplay().layer_num = 0;  // no windows: the normal page
    PointerState().real_global_mouse_x = 101;
    Frame();
    EXPECT_TRUE(Points().empty());
}

TEST_F(MarkTest, ToolbarWhileMarkingIsOn) {
    Records().local_kvm.mark_state = 1;
    Picture();
    EXPECT_EQ(Osd(10, kCH - 100), kSheetY);  // toolbar panel
    EXPECT_EQ(Osd(100, kCH - 100), 120);
    EXPECT_TRUE(Points().empty());
}

TEST_F(MarkTest, AnAddressThatIsNoNodeGetsNoPoint) {
    for (const char* target : {"0.0.0.0", "not-an-address", ""}) {
        Records().local_kvm.target[0][0] = target;
        PointerState().mouse_x += 2;
        Picture();
    }
    Records().local_kvm.target[0][0] = "127.0.0.9";  // no '-': the whole text
    PointerState().mouse_x += 2;
    Picture();
    const auto pts = Points();
    ASSERT_EQ(pts.size(), 1u);
}

}  // namespace
