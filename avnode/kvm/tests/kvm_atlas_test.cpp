// The host build's OSD atlas (kvm_list.jpg) on the console: uploaded into
// /data/server_data/storage with a kvm.txt whose items its names fit, loaded
// by the console's configuration reader through the media stand-in's JPEG
// decoder, and drawn from by the login box and the source page. Every piece
// a page copies is compared block by block with the atlas region it comes
// from, and must carry ink: without the atlas the console's picture 1 stays
// black and the pages have no words.
//
// The pages are written as PNGs to the sandbox's /tmp (kvm_login.png,
// kvm_login_failed.png, kvm_source_page.png): to look at them run
//   tools/sandbox -- sh -c 'build/avnode/kvm/tests/avnode_kvm_atlas_test; cp /tmp/kvm_*.png build/'
#include <sstream>

#include "kvm_atlas.h"
#include "kvm_compose_fixture.h"
#include "kvm_test_util.h"

namespace {

constexpr int kAtlas = 5;     // atlas picture 1
constexpr int kPage = 3;      // DrawOSD's canvas (the box layer of the lock screen)
constexpr int kOsd = 1;       // the composed console picture
constexpr int kL = 220, kPH = 128;
const Yuv kBackground{60, 128, 128};

struct Area {
    int x, y, w, h;
};

std::string Where(const char* what, const Area& a) {
    std::ostringstream s;
    s << what << " (" << a.x << ", " << a.y << ", " << a.w << " x " << a.h << ")";
    return s.str();
}

// Samples of an area that stand out from its first pixel (the field the
// text or symbol is drawn on) by more than a third of the luma range.
int Ink(int frame, const Area& a) {
    const Yuv ground = mpp::sim::PixelAt(SharedDisplay().stVoFrmInfo[frame], a.x, a.y);
    int n = 0;
    for (int y = a.y; y < a.y + a.h; ++y)
        for (int x = a.x; x < a.x + a.w; ++x)
            n += std::abs(int(mpp::sim::PixelAt(SharedDisplay().stVoFrmInfo[frame], x, y).y) - int(ground.y)) > 85;
    return n;
}

// The area of `frame` at `at` against the atlas area `from`, in 8 x 8
// blocks: each block's luma and chroma within `tolerance` of `expect`
// (the atlas pixel by default). Gives the first block that differs.
template <typename Expect>
testing::AssertionResult SameBlocks(int frame, int ax, int ay, const Area& from, int tolerance, Expect expect) {
    for (int by = 0; by < from.h; by += 8)
        for (int bx = 0; bx < from.w; bx += 8) {
            int worst = 0;
            for (int y = by; y < std::min(by + 8, from.h); ++y)
                for (int x = bx; x < std::min(bx + 8, from.w); ++x) {
                    const Yuv got = mpp::sim::PixelAt(SharedDisplay().stVoFrmInfo[frame], ax + x, ay + y);
                    const Yuv want = expect(mpp::sim::PixelAt(SharedDisplay().stVoFrmInfo[kAtlas], from.x + x, from.y + y), ax + x, ay + y);
                    worst = std::max({worst, std::abs(got.y - want.y), std::abs(got.u - want.u), std::abs(got.v - want.v)});
                }
            if (worst > tolerance)
                return testing::AssertionFailure() << "block at +" << bx << ",+" << by << " differs by " << worst;
        }
    return testing::AssertionSuccess();
}

testing::AssertionResult Copied(int frame, int ax, int ay, const Area& from) {
    return SameBlocks(frame, ax, ay, from, 0, [](Yuv a, int, int) { return a; });
}

// A piece of the atlas on a page: copied whole to (x, y) of the frame, and
// not an empty field (a glyph has less ink than a label).
void ExpectPiece(const char* what, int frame, int x, int y, const Area& from, int ink = 20) {
    EXPECT_TRUE(Copied(frame, x, y, from)) << Where(what, from) << " at " << x << ", " << y;
    EXPECT_GT(Ink(kAtlas, from), ink) << Where(what, from) << " is empty in the atlas";
}

// The normal (or highlighted) form of name label k in atlas picture 1.
Area LabelArea(int k, bool highlighted, int w = kL) {
    return {kL * (k / 21), 48 * (k % 21 + 1) + (highlighted ? 24 : 0), w, 24};
}

Area GlyphArea(char c, int row) { return {12 * (c - 32), 24 * row, 12, 24}; }

class AtlasPages : public ComposeTest {
protected:
    void SetUp() override {
        ComposeTest::SetUp();
        mpp::sim::Paint(SharedDisplay().stVoFrmInfo[kvmc::kFrmBack], 0, 0, kW, kH, kBackground);
        // The console clears atlas picture 1 to black before it loads it.
        mpp::sim::Paint(SharedDisplay().stVoFrmInfo[kAtlas], 0, 0, kW, kH, {0, 128, 128});
        SharedDisplay().layer_num = 0;
        // The still-picture decoder that loads the console's pictures, as
        // the media start-up makes it.
        VDEC_CHN_ATTR_S attr;
        const SIZE_S full{kW, kH};
        HI35xx_COMM_VDEC_ChnAttr(&attr, PT_JPEG, &full, VIDEO_MODE_FRAME);
        ASSERT_EQ(HI35xx_COMM_VDEC_Start(Settings().gVdecChnMax + 9, &attr, ROTATE_NONE), HI_SUCCESS);
        // The sandbox's desks: one group of two sources, two desks, a user.
        kvmtest::WriteKvmTxt({"Local{", "Scale=1x1", "NodeIP=0,0,10.77.0.2", "UserList=0", "}",
                              "InNodes{", "10.77.0.14-0,rtsp://10.77.0.14/0,rtsp://10.77.0.14/1,239.1.9.1:5000",
                              "10.77.0.14-1,rtsp://10.77.0.14/2,rtsp://10.77.0.14/3,239.1.9.2:5000", "}",
                              "SignalGroup{", "SignalID=10.77.0.14-0,10.77.0.14-1", "}",
                              "KVM{", "Scale=1x1", "Level=3", "NodeIP=0,0,10.77.0.2", "}",
                              "KVM{", "Scale=1x1", "Level=3", "NodeIP=0,0,10.77.0.12", "}",
                              "User{", "Name=op", "Password=k", "Level=9", "GroupList=0", "KVMList=1", "}"});
        ASSERT_TRUE(kvmtest::InstallAtlas()) << AVNODE_KVM_ATLAS;
        ConsoleState().local_ip = "10.77.0.2";
        GetAllFromConfig();
        ASSERT_EQ(Records().in_signal_num, 2);
        ASSERT_EQ(Records().kvm_num, 2);
        // Centred as the console thread does at its start.
        OsdLayout().login_rect = hiRECT_S{960 - 160, 540 - 94, 320, 188};
    }
    static void Png(const std::string& name) { mpp::sim::WritePng(SharedDisplay().stVoFrmInfo[kvmc::kFrmOut], "/tmp/" + name); }
};

TEST_F(AtlasPages, TheAtlasHoldsEveryGlyphLabelAndPieceOfTheLayout) {
    for (int row = 0; row < 2; ++row) {
        EXPECT_EQ(Ink(kAtlas, GlyphArea(' ', row)), 0);
        for (char c = '!'; c <= '~'; ++c) EXPECT_GT(Ink(kAtlas, GlyphArea(c, row)), 0) << "'" << c << "' row " << row;
    }
    for (int k = 0; k < 5; ++k)
        for (bool hl : {false, true}) EXPECT_GT(Ink(kAtlas, LabelArea(k, hl)), 60) << "label " << k << (hl ? " highlighted" : "");
    EXPECT_EQ(Ink(kAtlas, LabelArea(5, false)), 0);  // no sixth item
    const int W = 1920, H = 1080, L = kL;
    const struct {
        const char* name;
        Area a;
    } pieces[] = {
        {"login title", {W - L, 0, L, 24}},        {"wrong-password line", {W - L, 24, L, 24}},
        {"up mark", {W - L - 64, 0, 32, 24}},      {"down mark", {W - L - 32, 0, 32, 24}},
        {"right mark", {W - L - 64, 24, 32, 24}},  {"left mark", {W - L - 32, 24, 32, 24}},
        {"close mark", {W - L - 32, 48, 32, 24}},  {"check off", {W - L - 32, 72, 32, 24}},
        {"check on", {W - L - 32, 96, 32, 24}},    {"push entry label", {W - L, 48, L, 24}},
        {"apply label 0", {W - L, 72, L, 24}},     {"call label 1", {W - L, 96, L, 24}},
        {"apply label 1", {W - L, 120, L, 24}},    {"push state 1", {W - L, 144, L, 24}},
        {"push state 2", {W - L, 168, L, 24}},     {"push state 3", {W - L, 192, L, 24}},
        {"console call label 2", {W - L, 168, 128, 24}}, {"console call label 3", {W - L, 216, 128, 24}},
        {"flag label 1", {W - L, 240, 60, 24}},    {"flag label 2", {W - L + 64, 240, 60, 24}},
        {"button 1", {W - L - 60, 120, 60, 32}},   {"button 2", {W - L - 60, 152, 60, 32}},
        {"button 3", {W - L - 60, 184, 60, 32}},   {"button 4", {W - L - 60, 216, 60, 32}},
        {"button 5", {W - L - 60, 248, 60, 32}},   {"scene edit off", {W - 64, H - 114, 32, 32}},
        {"scene edit on", {W - 128, H - 114, 32, 32}}, {"new scene", {W - 160, H - 114, 32, 32}},
        {"scene clear normal", {W - 36, H - 38, 32, 32}}, {"scene clear active", {W - 36, H - 78, 32, 32}},
        {"mark bar", {W - 64, H - 350, 64, 268}},
    };
    for (const auto& p : pieces) EXPECT_GT(Ink(kAtlas, p.a), 20) << Where(p.name, p.a);
    for (int i = 0; i < 5; ++i)
        for (int y : {H - 82, H - 42}) EXPECT_GT(Ink(kAtlas, {W - 200 + 40 * i, y, 40, 40}), 20) << "wall button " << i << " y " << y;
    for (int i = 0; i < 8; ++i)
        for (int x : {W - 128, W - 96}) EXPECT_GT(Ink(kAtlas, {x, H - 338 + 32 * i, 32, 32}), 20) << "mark cell " << i << " x " << x;
}

TEST_F(AtlasPages, TheLoginBoxShowsItsTitleTheTypedNameAndTheWrongPasswordLine) {
    const int W = 1920, L = kL, top = OsdLayout().login_rect.s32Y;
    ConsoleState().lock_state = 1;
    ConsoleState().kvm_osd_mode = 1;
    ConsoleState().type_name = 1;
    ConsoleState().user_name = "op";
    Frame();
    Frame();
    Png("kvm_login.png");
    // The title strip in the box layer, blended 75 % over the background.
    const Area title{W - L, 0, L, 24};
    ExpectPiece("login title", kPage, W / 2 - L / 2, top + 30, title);
    EXPECT_TRUE(SameBlocks(kOsd, W / 2 - L / 2, top + 30, title, 2, [](Yuv a, int, int) {
        auto mix = [](int c, int b) { return static_cast<uint8_t>((c * 75 + b * 25) / 100); };
        return Yuv{mix(a.y, kBackground.y), mix(a.u, kBackground.u), mix(a.v, kBackground.v)};
    })) << "the title on the screen";
    // The typed name in the highlighted glyphs, centred on the name field,
    // then one star per password character there.
    const int name_x = (W / 2 - 12) & ~1, name_y = (top + 76) & ~1;
    ExpectPiece("glyph o", kOsd, name_x, name_y, GlyphArea('o', 1), 4);
    ExpectPiece("glyph p", kOsd, name_x + 12, name_y, GlyphArea('p', 1), 4);
    ConsoleState().type_name = 0;
    ConsoleState().user_password = "k";
    Frame();
    ExpectPiece("glyph *", kOsd, (W / 2 - 6) & ~1, (top + 128) & ~1, GlyphArea('*', 1), 4);
    // A failed login shows the wrong-password line instead of the title.
    ConsoleState().error_flg = 1;
    Frame();
    Frame();
    Png("kvm_login_failed.png");
    const Area failed{W - L, 24, L, 24};
    ExpectPiece("wrong-password line", kPage, W / 2 - L / 2, top + 30, failed);
    EXPECT_FALSE(Copied(kPage, W / 2 - L / 2, top + 30, title)) << "the title is still shown";
}

TEST_F(AtlasPages, TheSourcePageNamesTheGroupAndItsSources) {
    // The user's group open on the source page, its second source chosen.
    Records().local_kvm.group_count = 1;
    Records().local_kvm.group_list[0] = 0;
    Records().local_kvm.group_pos = 0;
    ConsoleState().sel_group = 0;
    ConsoleState().sel_signal = 1;
    ConsoleState().sel_signal_start = 0;
    ConsoleState().sel_multi = ConsoleState().sel_input = -1;
    for (int i = 0; i < 8; ++i) Records().jpeg_info[i].rect = {20 + 240 * i, 24, 200, 96};
    ConsoleState().lock_state = 0;
    ConsoleState().mouse_here = 2;
    ConsoleState().ui_mode = 0;
    ConsoleState().kvm_osd_mode = 1;
    ConsoleState().update_ui = 1;
    Frame();
    Frame();
    Png("kvm_source_page.png");
    // Group header (its label cut for the list mark) and the closed list's mark.
    ExpectPiece("group 1", kPage, 0, kPH, LabelArea(0, false, kL - 32));
    ExpectPiece("down mark", kPage, kL - 32, kPH, {1920 - kL - 32, 0, 32, 24});
    // The sources' labels centred over their thumbnails, the chosen one highlighted.
    ExpectPiece("source 1", kPage, 20 + 100 - kL / 2, 0, LabelArea(1, false));
    ExpectPiece("source 2", kPage, 260 + 100 - kL / 2, 0, LabelArea(2, true));
    EXPECT_FALSE(Copied(kPage, 20 + 100 - kL / 2, 0, LabelArea(2, false))) << "both sources show one name";
}

}  // namespace
