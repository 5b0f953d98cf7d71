// The OSD page renderer: repaints the OSD canvas (pool frame 3) for the
// current page and selection, then rebuilds the OSD composite (frame 4) by
// blending the page's areas of the canvas over the background (frame 2).
// Everything is drawn from colour fills, pieces and name labels copied out
// of the atlas pictures (frames 5 to 8) and texts from the atlas glyphs.
#include <cstdio>
#include <string>

#include "display_console.h"
#include "hi35xx_comm_fun.h"
#include "kvm.h"
#include "kvm_compose_internal.h"
#include "kvm_osd_internal.h"

namespace {

using kvmc::Pool;

// Indices into the frame pool. Drawing goes to the canvas and the result to the composite. The
// display frame serves as scratch space here, for thumbnails during Compose and for the drag
// picture in DrawDragSprite.
constexpr int kCanvas = 3;
constexpr int kComposite = 4;
constexpr int kBackground = 2;
constexpr int kDisplay = 1;
constexpr int kAtlas = 5;
constexpr int kLabelsPerPicture = 147;
// Four atlas pictures of 147 labels each give 588. Label k = 588 would already address the frame
// after the last atlas picture, so Label refuses it.
constexpr int kLabelMax = 4 * kLabelsPerPicture;
constexpr int kStripPct = 85;
constexpr int kBoxPct = 75;

const COLOR_RGB_S kStripClr{32, 56, 100};
const COLOR_RGB_S kGrey{64, 64, 64};
const COLOR_RGB_S kBlack{0, 0, 0};
const COLOR_RGB_S kGreen{0, 255, 0};
const COLOR_RGB_S kRed{192, 0, 0};

// The sizes are read from the layout at each call and turned into int, so that differences such as
// W() - 5 * L() - 634 can go negative instead of wrapping as unsigned values.
int W() { return static_cast<int>(OsdLayout().kvm_size.u32Width); }
int H() { return static_cast<int>(OsdLayout().kvm_size.u32Height); }
int L() { return OsdLayout().list_w; }

// A source rectangle in an atlas picture. The drawing helpers add only a destination corner, so a
// piece is drawn at its own size, without scaling.
struct Piece {
    int x, y, w, h;
};

// Atlas pieces of picture 1 (their places are fixed by the atlas layout).
Piece UpMark() { return {W() - L() - 64, 0, 32, 24}; }
Piece DownMark() { return {W() - L() - 32, 0, 32, 24}; }
// Covers UpMark and DownMark in one copy, because the two lie side by side in the atlas. Moving
// either mark in the atlas breaks this piece too.
Piece UpDownPair() { return {W() - L() - 64, 0, 64, 24}; }
Piece RightMark() { return {W() - L() - 64, 24, 32, 24}; }
Piece LeftMark() { return {W() - L() - 32, 24, 32, 24}; }
Piece CloseMark() { return {W() - L() - 32, 48, 32, 24}; }
Piece CheckOff() { return {W() - L() - 32, 72, 32, 24}; }
Piece CheckOn() { return {W() - L() - 32, 96, 32, 24}; }
Piece PushEntryLabel() { return {W() - L(), 48, L(), 24}; }
Piece ApplyLabel(int n) { return {W() - L(), n == 0 ? 72 : n == 1 ? 120 : 168, L(), 24}; }
Piece CallLabel1() { return {W() - L(), 96, L(), 24}; }
// Valid for st 1 to 3, which gives rows 144, 168 and 192; DrawConsolePage checks that range before
// it calls. Other values would cut out unrelated parts of the atlas.
Piece PushState(int st) { return {W() - L(), 144 + 24 * (st - 1), L(), 24}; }
Piece FlagLabel(int n) { return {W() - L() + (n == 1 ? 0 : 60), 240, 64, 24}; }
Piece ConsoleCallLabel(int n) { return {W() - L(), n == 2 ? 168 : 216, 128, 24}; }
// Buttons are numbered from 1 and stacked 32 rows apart: n = 1 starts at row 120, n = 5 at row
// 248.
Piece Button(int n) { return {W() - L() - 60, 120 + 32 * (n - 1), 60, 32}; }
Piece SceneEdit(bool on) { return {on ? W() - 128 : W() - 64, H() - 114, 32, 32}; }
Piece NewScene() { return {W() - 160, H() - 114, 32, 32}; }
Piece SceneClear(bool active) { return {W() - 36, active ? H() - 78 : H() - 38, 32, 32}; }
// The active form sits 40 rows above the inactive one, directly adjoining it, so a button's state
// changes only the source row and never its size.
Piece WallButton(int atlas_x, bool active) { return {atlas_x, active ? H() - 82 : H() - 42, 40, 40}; }

VIDEO_FRAME_INFO_S& Canvas() { return Pool(kCanvas); }

void Fill(int x, int y, int w, int h, const COLOR_RGB_S& c) { kvmc::Fill(Canvas(), x, y, w, h, kvmc::Rgb(c)); }
void Fill(const hiRECT_S& r, const COLOR_RGB_S& c) {
    Fill(r.s32X, r.s32Y, static_cast<int>(r.u32Width), static_cast<int>(r.u32Height), c);
}

void Put(const Piece& p, int x, int y) { kvmc::Copy(Canvas(), Pool(kAtlas), x, y, p.x, p.y, p.w, p.h); }

// Name label k (normal or highlighted form) at (x, y), w wide.
void Label(int k, int x, int y, bool highlighted = false, int w = -1) {
    // The index helpers below return -1 for "nothing to name", and callers pass that on unchecked.
    // This test is what turns it into drawing nothing.
    if (k < 0 || k >= kLabelMax) return;
    // Labels fill an atlas picture column by column, list_num_per_line to a column, so that value
    // must not be zero. With 21 to a column, k = 170 lies in the second picture at slot 23, which
    // is column 1, place 2: sx = list_w, sy = 48 * 3 = 144, or 168 for the highlighted form.
    const int slot = k % kLabelsPerPicture;
    const int sx = OsdLayout().list_w * (slot / OsdLayout().list_num_per_line);
    // Each label takes 48 rows, the normal form above the highlighted one. The + 1 skips the first
    // 48 rows of the picture.
    const int sy = 48 * (slot % OsdLayout().list_num_per_line + 1) + (highlighted ? 24 : 0);
    kvmc::Copy(Canvas(), Pool(kAtlas + k / kLabelsPerPicture), x, y, sx, sy, w < 0 ? OsdLayout().list_w.load() : w, 24);
}

// The label numbers run on from groups to sources, multi-window sources, panels and consoles, in
// the order in which the atlas holds the names. With 10 groups, 200 sources, 5 multi-window
// sources and 3 panels, console 2 is label 220. A change of order or of a count must reach the
// atlas and these helpers together.
int GroupLabel(int g) { return g; }
int SourceLabel(int i) { return i < 0 ? -1 : Records().in_group_num + i; }
int MultiLabel(int m) { return m < 0 ? -1 : Records().in_group_num + Records().in_signal_num + m; }
int WallLabel(int p) { return p < 0 ? -1 : Records().in_group_num + Records().in_signal_num + Records().multi_signal_num + p; }
int ConsoleLabel(int k) { return k < 0 ? -1 : Records().in_group_num + Records().in_signal_num + Records().multi_signal_num + Records().panel_num + k; }

void Text(const std::string& t, int x, int y, int row = 0) {
    char buf[50];
    // Texts longer than 49 bytes are cut to fit the buffer.
    std::snprintf(buf, sizeof buf, "%s", t.c_str());
    ShowSmallString(&Canvas(), &Pool(kAtlas), buf, hiPOINT_S{x, y}, row, 0);
}

void Countdown(int frames, int x, int y, size_t size = 50) {
    char buf[50];
    // Counts 60 frames as a second and adds one, so the last second reads "1s..." rather than
    // zero: 1740 frames give 30, 119 give 2, and 59 down to 0 give 1. The smaller of size and the
    // buffer length limits the text.
    std::snprintf(buf, size < sizeof buf ? size : sizeof buf, "%ds...", frames / 60 + 1);
    ShowSmallString(&Canvas(), &Pool(kAtlas), buf, hiPOINT_S{x, y}, 0, 0);
}

// Uses m as an array index without a test; the callers check it against multi_signal_num and
// KVM_MAX_MULTI first.
void Multi(const hiRECT_S& r, int m, bool fill) {
    DrawMulti(Canvas(), r, Records().multi_signals[m].columns, Records().multi_signals[m].rows, 2, kBlack, OsdLayout().window_edge_clr, fill);
}

using kvm::SourceOfId;

// An unknown user yields an empty text, so a dialog still appears, just without a name. The index
// is held against both the record count and the array size.
std::string UserName(int u) { return u >= 0 && u < Records().user_num && u < KVM_MAX_USERS ? Records().users[u].name : std::string(); }

// The first console whose grid holds the address.
int ConsoleOfIp(const std::string& ip) {
    // The record counts are capped by the array sizes in all three loops. The result -1 passes
    // through ConsoleLabel to Label, which then draws nothing.
    for (int i = 0; i < Records().kvm_num && i < KVM_MAX_KVMS; ++i)
        for (int r = 0; r < Records().kvms[i].rows && r < KVM_GRID_ROWS; ++r)
            for (int j = 0; j < Records().kvms[i].columns && j < KVM_GRID_COLS; ++j)
                if (Records().kvms[i].ip[r][j] == ip) return i;
    return -1;
}

// Tests the array bounds only, not whether the group is in use.
bool ValidGroup(int g) { return g >= 0 && g < KVM_MAX_GROUPS; }
// The selection may be -1 or point past the panels now on record, so code that indexes panels with
// sel_panel depends on this test.
bool ValidPanel() { return ConsoleState().sel_panel >= 0 && ConsoleState().sel_panel < Records().panel_num && ConsoleState().sel_panel < KVM_MAX_PANELS; }
int GridRows() { return Records().local_kvm.rows < KVM_GRID_ROWS ? Records().local_kvm.rows : KVM_GRID_ROWS; }
int GridCols() { return Records().local_kvm.columns < KVM_GRID_COLS ? Records().local_kvm.columns : KVM_GRID_COLS; }
// At most four consoles fit on the page. With six consoles and a start of 4 the result is 2; a
// start beyond the end gives zero or less, and the callers' loops then do not run.
int ConsoleRows() {
    int n = Records().local_kvm.kvm_count - ConsoleState().sel_kvm_start;
    return n < 4 ? n : 4;
}
int ConsoleRowY(int i) { return OsdLayout().preview_h + 50 + i * (OsdLayout().kvm_h + 4); }
// The width left for the flags box once four offer boxes have their place: 436 + 3 * 34 + 32 = 570
// pixels plus five list widths, and 64 for the column of the up and down marks, make the 634. The
// result is rounded down to a multiple of 4, so the fourth offer box ends at W() - 64 or up to 3
// pixels before it.
int ConsoleFlagsWidth() { return (W() - 5 * L() - 634) & ~3; }

// ---- canvas ----

void DrawStrip() {
    const int PH = OsdLayout().preview_h, V = OsdLayout().osd_signal_column_h;
    // Clears the strip first, so without a usable group the function can return at once and leave
    // an empty strip instead of old labels.
    Fill(0, 0, W(), PH, kStripClr);
    if (Records().local_kvm.group_pos == -1 || Records().local_kvm.group_pos >= Records().local_kvm.group_count) return;
    const int g = ConsoleState().sel_group;
    if (!ValidGroup(g)) return;
    const SignalGroup& G = Records().in_groups[g];
    const int n = G.signal_count + G.multi_count;
    const int s = ConsoleState().sel_signal_start;
    if (s != 0) Put(LeftMark(), 0, V + PH / 2 - 12);
    // The strip has eight slots, so the right mark appears only while more than eight members
    // remain from the scroll position. With 12 members, a start of 3 shows it and a start of 4
    // does not.
    if (n - s > 8) Put(RightMark(), W() - 32, V + PH / 2 - 12);
    // The label is cut by 32 pixels to leave room for the up or down mark beside it.
    Label(GroupLabel(g), 0, V + PH, false, L() - 32);
    if (!ConsoleState().group_list_on) {
        Put(DownMark(), L() - 32, V + PH);
    } else {
        Put(UpMark(), L() - 32, V + PH);
        for (int j = 0; j < Records().local_kvm.group_count && j < KVM_MAX_GROUPS; ++j)
            Label(GroupLabel(Records().local_kvm.group_list[j]), 0, V + PH + 24 + 24 * j, Records().local_kvm.group_list[j] == g);
    }
    // The selection colour goes down before the slot loop, because the labels and multi-window
    // drawings must lie on top of it. It reaches 10 pixels beyond the thumbnail on both sides.
    if (s <= ConsoleState().sel_signal && ConsoleState().sel_signal < n && ConsoleState().sel_signal - s < KVM_JPEG_SLOTS) {
        const hiRECT_S& r = Records().jpeg_info[ConsoleState().sel_signal - s].rect;
        Fill(r.s32X - 10, V, static_cast<int>(r.u32Width) + 20, PH, OsdLayout().sel_clr);
    }
    for (int i = 0; i < 8; ++i) {
        // Member numbers count the group's single sources first and its multi-window sources after
        // them. With 5 single sources and a scroll position of 2, slot 4 is member 6 and so entry
        // 1 of multi_list.
        const int t = s + i;
        if (t < 0 || t >= n) continue;
        const hiRECT_S& r = Records().jpeg_info[i].rect;
        int label = -1;
        if (t < G.signal_count) {
            if (t < KVM_MAX_SIGNALS) label = SourceLabel(G.signal_list[t]);
        } else if (t - G.signal_count < KVM_MAX_MULTI) {
            const int m = G.multi_list[t - G.signal_count];
            if (m >= 0 && m < Records().multi_signal_num && m < KVM_MAX_MULTI) Multi(r, m, true);
            label = MultiLabel(m);
        }
        // Centres a label of list width on the thumbnail, whatever the thumbnail's own width. A
        // member with no valid name still has label -1 and is left out.
        Label(label, r.s32X + static_cast<int>(r.u32Width / 2) - L() / 2, V, t == ConsoleState().sel_signal);
    }
}

void DrawWindowFrame(const hiRECT_S& r, int source) {
    const int x = r.s32X, y = r.s32Y, ww = static_cast<int>(r.u32Width), wh = static_cast<int>(r.u32Height);
    // The side bars are painted 32 wide, but the interior fill that follows covers them again up
    // to their outer 2 columns. What remains is an even edge of 2 pixels, and it depends on the
    // interior being filled last.
    Fill(x, y, ww, 2, OsdLayout().window_edge_clr);
    Fill(x, y + 2, 32, wh - 4, OsdLayout().window_edge_clr);
    Fill(x + ww - 32, y + 2, 32, wh - 4, OsdLayout().window_edge_clr);
    Fill(x, y + wh - 2, ww, 2, OsdLayout().window_edge_clr);
    Fill(x + 2, y + 2, ww - 4, wh - 4, OsdLayout().bk_clr);
    if (source < 0) return;
    const unsigned inner = r.u32Width - 4;  // compared unsigned
    // Keeps the name inside the window: with a list width of 200, a window 100 wide gets a label
    // cut to 96 pixels.
    Label(SourceLabel(source), x + 2, y + 2, false,
          static_cast<int>(inner < static_cast<unsigned>(L()) ? inner : static_cast<unsigned>(L())));
}

// Draws the scene list in a column of list width directly left of the wall. DrawPanelPage calls it
// when bit 1 of the panel's rights is set and the list is switched on; ComposePages tests the same
// two things before it blends this column.
void DrawScenes(const Panel& P) {
    const int ox = P.osd_rect.s32X, oy = P.osd_rect.s32Y, oh = static_cast<int>(P.osd_rect.u32Height);
    Fill(ox - L(), oy, L(), oh, OsdLayout().bk_clr);
    // Shows the scenes from the scroll position on, as many as exist or as the column has rows
    // for. With 10 scenes, a start of 7 and 5 rows, three are drawn.
    int rows = P.scene_count - P.scene_start;
    if (P.scene_rows < rows) rows = P.scene_rows;
    for (int i = 0; i < rows; ++i) {
        const int q = P.scene_start + i;
        if (q < 0 || q >= KVM_MAX_SCENES) break;
        const int ry = oy + 32 * i;
        const std::string title = P.scenes[q].title.get();
        if (q == P.sel_scene) {
            Fill(ox - L(), ry, L(), 32, OsdLayout().sel_clr);
            Text(title, ox - L() + 5, ry + 4, ConsoleState().scene_name_edit == 1 ? 0 : 1);
            // The selected row offers its close mark only while no name is being edited. The mark
            // is 24 high, so it is set 4 pixels down to centre it in the red square of 32.
            if (ConsoleState().scene_name_edit == 0) {
                Fill(ox - 32, ry, 32, 32, kRed);
                Put(CloseMark(), ox - 32, ry + 4);
            }
        } else {
            Text(title, ox - L() + 5, ry + 4);
        }
    }
    // The controls at the foot of the column come after the rows and therefore cover whatever a
    // row has drawn there.
    Put(UpDownPair(), ox - L(), oy + oh - 28);
    Put(SceneEdit(ConsoleState().scene_name_edit != 0), ox - L() + 64, oy + oh - 32);
    Put(NewScene(), ox - L() + 102, oy + oh - 32);
    Put(SceneClear(ConsoleState().clear_flg == 2), ox - 32, oy + oh - 32);
}

void DrawPanelPage() {
    if (!ValidPanel()) return;
    const Panel& P = Records().panels[ConsoleState().sel_panel];
    const int ox = P.osd_rect.s32X, oy = P.osd_rect.s32Y;
    const int ow = static_cast<int>(P.osd_rect.u32Width), oh = static_cast<int>(P.osd_rect.u32Height);
    // The label reaches 8 pixels under the mark at W() - 32, so the mark has to be drawn after it.
    Label(WallLabel(ConsoleState().sel_panel), W() - L(), OsdLayout().preview_h, false, L() - 24);
    if (!ConsoleState().panel_list_on) {
        Put(DownMark(), W() - 32, OsdLayout().preview_h);
    } else {
        Put(UpMark(), W() - 32, OsdLayout().preview_h);
        for (int j = 0; j < Records().local_kvm.panel_count && j < KVM_MAX_PANELS; ++j)
            Label(WallLabel(Records().local_kvm.panel_list[j]), W() - L(), OsdLayout().preview_h + 24 + 24 * j,
                  Records().local_kvm.panel_list[j] == ConsoleState().sel_panel);
    }
    // The edge is made as in DrawWindowFrame: wide side bars first, then an interior fill that
    // leaves 2 pixels of them.
    Fill(ox, oy, ow, 2, OsdLayout().panel_edge_clr);
    Fill(ox, oy + 2, 32, oh - 4, OsdLayout().panel_edge_clr);
    Fill(ox + ow - 32, oy + 2, 32, oh - 4, OsdLayout().panel_edge_clr);
    Fill(ox, oy + oh - 2, ow, 2, OsdLayout().panel_edge_clr);
    // With dock_sel at 0 or below, or at 100, the whole wall is black. Any other value makes the
    // wall grey and blackens only the positions that dock_of_pos assigns to that dock.
    if (P.dock_sel <= 0 || P.dock_sel == 100) {
        Fill(ox + 2, oy + 2, ow - 4, oh - 4, kBlack);
    } else {
        Fill(ox + 2, oy + 2, ow - 4, oh - 4, kGrey);
        for (int d = 0; d < P.dock_pos_count && d < KVM_MAX_DOCK_POS; ++d) {
            if (P.dock_of_pos[d] != P.dock_sel) continue;
            const hiRECT_S r = GetWindowRect(ConsoleState().sel_panel, P.dock_pos[d]);
            Fill(r.s32X + 2, r.s32Y + 2, static_cast<int>(r.u32Width) - 4, static_cast<int>(r.u32Height) - 4, kBlack);
        }
    }
    // The block of the selected window inside its multi-window source.
    int first = -1, last = -1;
    if (ConsoleState().sel_window >= 0 && ConsoleState().sel_window < P.window_count && ConsoleState().sel_window < KVM_MAX_WINDOWS &&
        P.window_multi[ConsoleState().sel_window] >= 0 && P.window_multi[ConsoleState().sel_window] < Records().multi_signal_num) {
        const int m = P.window_multi[ConsoleState().sel_window];
        const int p = GetMultiWindowPos(ConsoleState().sel_panel, m, ConsoleState().sel_window);
        if (p != -1) {
            // The windows of one multi-window source have consecutive indices, so the block
            // follows from the selected window's position in it. Window 7 at position 2 of a 2 by
            // 2 source gives windows 5 to 8.
            first = ConsoleState().sel_window - p;
            last = first + Records().multi_signals[m].columns * Records().multi_signals[m].rows - 1;
        }
    }
    // While a window is moved or resized, it and its whole block are left off the canvas. Without
    // a block, first and last are both -1 and match no window.
    const bool moving = PointerState().move_flg || PointerState().resize_flg;
    for (int w = 0; w < P.window_count && w < KVM_MAX_WINDOWS; ++w) {
        if (moving && (w == ConsoleState().sel_window || (w >= first && w <= last))) continue;
        DrawWindowFrame(P.window_osd_rect[w], SourceOfId(P.window_source[w].get()));
    }
    if ((P.rights & 1) && ConsoleState().scene_on) DrawScenes(P);
}

void DrawConsolePage() {
    const int R = ConsoleFlagsWidth();
    Put(UpDownPair(), W() - 64, OsdLayout().preview_h);
    // The box positions in this loop are computed a second time in ComposePages, which blends the
    // same rectangles. A changed offset or width must be changed in both places.
    for (int i = 0; i < ConsoleRows(); ++i) {
        const int idx = ConsoleState().sel_kvm_start + i;
        // List positions only grow, so the first one past the array ends the loop, whereas a bad
        // console number skips just its own row.
        if (idx < 0 || idx >= KVM_MAX_KVMS) break;
        const int k = Records().local_kvm.kvm_list[idx];
        if (k < 0 || k >= KVM_MAX_KVMS) continue;
        const KVM& K = Records().kvms[k];
        const int y = ConsoleRowY(i);
        Fill(L() + 32, y, 400, OsdLayout().kvm_h, OsdLayout().bk_clr);
        if (K.acked) Fill(L() + 32, y, 400, 4, kGreen);
        // The console box runs from L() + 32 to L() + 432, so its centre is L() + 232, and half a
        // label width to the left centres the name.
        Label(ConsoleLabel(k), L() + 232 - L() / 2, y + 8);
        // The grid picture keeps 8 pixels clear at both sides and at the bottom of the box, and
        // starts below the name label.
        DrawMulti(Canvas(), hiRECT_S{L() + 40, y + 32, 384, static_cast<HI_U32>(OsdLayout().kvm_h - 40)}, K.columns, K.rows, 2,
                  kBlack, OsdLayout().window_edge_clr, false);
        Fill(L() + 434, y, R, OsdLayout().kvm_h, OsdLayout().bk_clr);
        Put((K.push_flags & 1) ? CheckOn() : CheckOff(), L() + 434, y + 16);
        Put(FlagLabel(1), L() + 466, y + 16);
        Put((K.push_flags & 2) ? CheckOn() : CheckOff(), L() + 434, y + 48);
        Put(FlagLabel(2), L() + 466, y + 48);
        if (!Board().is_31a) {
            // The call state selects the button and what stands beside it; state 1 alone shows a
            // running count-down. A state outside 0 to 3 draws neither.
            switch (K.call_state) {
                case 0: Put(Button(4), L() + 440, y + 120); break;
                case 1:
                    Put(Button(3), L() + 440, y + 120);
                    Countdown(K.call_timer, L() + 506, y + 124, 20);
                    break;
                case 2:
                    Put(Button(1), L() + 440, y + 120);
                    Put(ConsoleCallLabel(2), L() + 506, y + 124);
                    break;
                case 3:
                    Put(Button(5), L() + 440, y + 120);
                    Put(ConsoleCallLabel(3), L() + 506, y + 124);
                    break;
                default: break;
            }
        }
        for (int j = 0; j < K.push_count && j < KVM_MAX_PUSH_OFFERS; ++j) {
            // Offer boxes are L() + 32 wide and L() + 34 apart, which leaves 2 pixels between
            // them. The first also starts 2 pixels right of the flags box.
            const int x = L() + 436 + R + j * (L() + 34);
            Fill(x, y, L() + 32, OsdLayout().kvm_h, OsdLayout().bk_clr);
            Put(CloseMark(), x + L(), y);
            Label(SourceLabel(K.push_source[j]), x, y + 4);
            const int st = K.push_state[j];
            if (st >= 1 && st <= 3) Put(PushState(st), x, y + 32);
            // The count-down of state 3 and the button of states 1 and 2 share one place in the
            // box, so the two conditions must exclude each other.
            if (st == 3) Countdown(K.push_timer[j], x + 6, y + 64, 20);
            if (st == 1 || st == 2) Put(Button(1), x + 6, y + 64);
        }
    }
}

void DrawGrid() {
    for (int r = 0; r < GridRows(); ++r)
        for (int k = 0; k < GridCols(); ++k) {
            // The rectangles are stored four to a row however many columns the grid has: row 1,
            // column 2 is always entry 6.
            const hiRECT_S& c = OsdLayout().kvm_rect[4 * r + k];
            const bool chosen = Records().local_kvm.cell_x == k && Records().local_kvm.cell_y == r;
            Fill(c, chosen ? OsdLayout().sel_clr : OsdLayout().bk_clr);
            Label(SourceLabel(SourceOfId(Records().local_kvm.target[r][k].get())), c.s32X, c.s32Y, chosen);
        }
}

void DrawApplyDialog() {
    // A request exists only when user, address and source are all set. Clearing any one of them is
    // enough to make the dialog vanish at the next repaint.
    if (Records().local_kvm.apply_user == -1 || Records().local_kvm.apply_ip.empty() || Records().local_kvm.apply_source == -1) return;
    const hiRECT_S& r = Records().local_kvm.apply_rect;
    const int x = r.s32X, y = r.s32Y, w = static_cast<int>(r.u32Width);
    Fill(r, OsdLayout().bk_clr);
    Text(UserName(Records().local_kvm.apply_user), x + 10, y + 8);
    Label(ConsoleLabel(ConsoleOfIp(Records().local_kvm.apply_ip.get())), x + 10, y + 40);
    if (ConsoleState().apply_type == 0 || ConsoleState().apply_type == 3) Put(ApplyLabel(0), x + 10, y + 72);
    if (ConsoleState().apply_type == 1) Put(ApplyLabel(1), x + 10, y + 72);
    if (ConsoleState().apply_type == 2) Put(ApplyLabel(2), x + 10, y + 72);
    Put(CloseMark(), x + w - 32, y);
    Countdown(Records().local_kvm.apply_timer, x + 16, y + 104);
    // The button depends on the type: type 2 takes button 1, type 3 takes button 3, and types 0
    // and 1 take button 2. Type 3 thus shares its text with type 0 but not its button.
    Put(Button(ConsoleState().apply_type == 2 ? 1 : ConsoleState().apply_type == 3 ? 3 : 2), x + w - 70, y + 100);
}

void DrawCallDialog() {
    if (Board().is_31a || Records().local_kvm.call_user == -1 || Records().local_kvm.call_ip.empty()) return;
    const hiRECT_S& r = Records().local_kvm.call_rect;
    const int x = r.s32X, y = r.s32Y, w = static_cast<int>(r.u32Width);
    Fill(r, OsdLayout().bk_clr);
    Text(UserName(Records().local_kvm.call_user), x + 10, y + 8);
    Label(ConsoleLabel(ConsoleOfIp(Records().local_kvm.call_ip.get())), x + 10, y + 40);
    if (ConsoleState().call_type == 1) Put(CallLabel1(), x + 10, y + 72);
    Put(CloseMark(), x + w - 32, y);
    // The right half of the dialog depends on the type: type 0 shows the time left and no button,
    // type 1 a label and a button but no time.
    if (ConsoleState().call_type == 0) Countdown(Records().local_kvm.call_timer, x + 16, y + 104);
    if (ConsoleState().call_type == 1) Put(Button(2), x + w - 70, y + 100);
}

void DrawCompanionPage() {
    for (int e = 0; e < Records().push_num && e < KVM_MAX_PUSH; ++e) {
        const PushItem& P = Records().push_list[e];
        const int x = P.rect.s32X, y = P.rect.s32Y, w = static_cast<int>(P.rect.u32Width);
        Fill(P.rect, OsdLayout().bk_clr);
        Label(SourceLabel(P.source), x, y);
        if (P.from_user != -1) Text(UserName(P.from_user), x + L() + 20, y + 8);
        Label(ConsoleLabel(P.from_kvm), x + L() + 20, y + 40);
        Put(PushEntryLabel(), x + L() + 20, y + 72);
        // The close mark appears only on offers whose level is not above this console's own.
        if (P.level <= Records().local_kvm.level) Put(CloseMark(), x + w - 32, y);
        Countdown(P.timer, x + L() + 26, y + 104);
    }
    DrawApplyDialog();
    DrawCallDialog();
}

void DrawDragSprite() {
    // The sprite is kept in the bottom left corner of the canvas: 24 rows of label, then the
    // picture area. With a height of 150 on a screen of 1080 rows the box starts at row 926, the
    // picture at 950, and both end at row 1076.
    const int dw = static_cast<int>(OsdLayout().drag_rect.u32Width), dh = static_cast<int>(OsdLayout().drag_rect.u32Height);
    const int y0 = H() - 4 - dh;
    const bool dragging = PointerState().mouse_drag == 20;
    const int sy = H() - dh + 20;
    // During a drag the picture area is put aside in the display frame, because the fill below
    // would wipe it out. The copy at the end of the function brings it back.
    if (dragging) kvmc::Copy(Pool(kDisplay), Canvas(), 0, sy, 0, sy, dw, dh - 24);
    Fill(0, y0, dw, dh, OsdLayout().sel_clr);
    int label = -1;
    // A selected multi-window source takes precedence over a single source. With neither, the
    // label stays -1 and the box has no name.
    if (ConsoleState().sel_multi != -1) {
        if (ConsoleState().sel_multi >= 0 && ConsoleState().sel_multi < Records().multi_signal_num && ConsoleState().sel_multi < KVM_MAX_MULTI)
            Multi(hiRECT_S{2, H() - dh + 22, static_cast<HI_U32>(dw - 4), static_cast<HI_U32>(dh - 28)}, ConsoleState().sel_multi,
                  true);
        label = MultiLabel(ConsoleState().sel_multi);
    } else if (ConsoleState().sel_input != -1) {
        label = SourceLabel(ConsoleState().sel_input);
    }
    Label(label, 0, y0, true);
    // Has to come last: it also covers the multi-window drawing, so the picture area is unchanged
    // for as long as the drag lasts.
    if (dragging) kvmc::Copy(Canvas(), Pool(kDisplay), 0, sy, 0, sy, dw, dh - 24);
}

// ---- composite ----

void Blend(int x, int y, int w, int h, int pct) {
    kvmc::Blend(Pool(kComposite), Canvas(), Pool(kBackground), x, y, x, y, x, y, w, h, pct);
}
void Blend(const hiRECT_S& r, int pct) {
    Blend(r.s32X, r.s32Y, static_cast<int>(r.u32Width), static_cast<int>(r.u32Height), pct);
}
// Shows the bare background. The composite is not cleared beforehand, so an area that is neither
// blended nor passed to this function keeps its former content.
void Plain(int x, int y, int w, int h) { kvmc::Copy(Pool(kComposite), Pool(kBackground), x, y, x, y, w, h); }

// Thumbnails in kvm_page.cpp sets wait_frames when a picture arrives and counts it down while none
// follows. A positive value therefore marks a slot whose picture is recent enough to keep.
bool KeepsThumbnail(int i) { return Records().jpeg_info[i].signal != -1 && Records().jpeg_info[i].wait_frames > 0; }

// Called twice around a repaint: first with false to move the thumbnails into the display frame,
// then with true to put them back over the new composite.
void SaveThumbnails(bool restore) {
    for (int i = 0; i < KVM_JPEG_SLOTS; ++i) {
        if (!KeepsThumbnail(i)) continue;
        const hiRECT_S& r = Records().jpeg_info[i].rect;
        const int w = static_cast<int>(r.u32Width), h = static_cast<int>(r.u32Height);
        if (restore)
            kvmc::Copy(Pool(kComposite), Pool(kDisplay), r.s32X, r.s32Y, r.s32X, r.s32Y, w, h);
        else
            kvmc::Copy(Pool(kDisplay), Pool(kComposite), r.s32X, r.s32Y, r.s32X, r.s32Y, w, h);
    }
}

// The buttons under the wall, copied opaque from the atlas into the composite.
void WallButtons(const Panel& P) {
    const int ox = P.osd_rect.s32X, oy = P.osd_rect.s32Y;
    const int ow = static_cast<int>(P.osd_rect.u32Width), oh = static_cast<int>(P.osd_rect.u32Height);
    const int y = oy + oh + 4;
    // Buttons are 40 wide at steps of 50, and x advances only for those the rights allow, so a
    // forbidden button leaves no gap. With bits 2 and 8 alone, the second button stands at ox +
    // 50.
    int x = ox;
    auto put = [&](int atlas_x, bool active, int at) {
        const Piece p = WallButton(atlas_x, active);
        kvmc::Copy(Pool(kComposite), Pool(kAtlas), at, y, p.x, p.y, p.w, p.h);
    };
    if (P.rights & 1) {
        put(W() - 200, ConsoleState().scene_on, x);
        x += 50;
    }
    if (P.rights & 2) {
        put(W() - 160, P.dock_sel == 0, x);
        x += 50;
    }
    if (P.rights & 4) {
        for (int d = 1; d <= P.dock_count; ++d) {
            put(W() - 120, P.dock_sel == d, x);
            x += 50;
        }
    }
    if (P.rights & 8) put(W() - 80, P.dock_sel == 100, x);
    // This button is tied to the right end of the wall and does not take part in the running
    // position.
    if (P.rights & 16) put(W() - 40, ConsoleState().clear_flg == 1, ox + ow - 40);
}

void ComposeCompanion() {
    // The right end of the offer column comes from the first entry even when there are no offers,
    // so that entry's rectangle must hold its layout at all times.
    const int X = Records().push_list[0].rect.s32X + static_cast<int>(Records().push_list[0].rect.u32Width);
    // Running top of the part not yet covered: a gap of 16 rows, then the offer's own height. Two
    // offers of 150 rows take it from 0 to 166 and 332, and the rest of the column becomes
    // background. The offer rectangles must be stacked with just these gaps.
    int a = 0;
    for (int e = 0; e < Records().push_num && e < KVM_MAX_PUSH; ++e) {
        Plain(0, a, X, 16);
        Blend(Records().push_list[e].rect, kStripPct);
        a += 16 + static_cast<int>(Records().push_list[e].rect.u32Height);
    }
    Plain(0, a, X, H() - a);
    Plain(X, 0, W() - X, H());
}

void ComposePages() {
    const int PH = OsdLayout().preview_h;
    // Lower end of the blended left column: the strip, one label row and, if open, 24 rows for
    // each group. A strip of 120 and an open list of 5 groups give 264. U below is the same for
    // the panel list on the right.
    int T = PH + 24;
    if (ConsoleState().group_list_on) T += 24 * Records().local_kvm.group_count;
    Blend(0, 0, L(), T, kStripPct);
    int U = PH + 24;
    if (ConsoleState().panel_list_on) U += 24 * Records().local_kvm.panel_count;
    // The strip is split by page, since the right end differs: a full-width strip, one with the
    // panel list column, or one with the 64 pixel column of the up and down marks.
    if (ConsoleState().ui_mode == 0) {
        Blend(L(), 0, W() - L(), PH, kStripPct);
    } else if (ConsoleState().ui_mode == 1) {
        Blend(L(), 0, W() - 2 * L(), PH, kStripPct);
        Blend(W() - L(), 0, L(), U, kStripPct);
    } else if (ConsoleState().ui_mode == 2) {
        Blend(L(), 0, W() - L() - 64, PH, kStripPct);
        Blend(W() - 64, 0, 64, PH + 24, kStripPct);
    }
    Plain(0, T, L(), H() - T);
    // Without a valid panel the wall page has no wall rectangle to spare, so its middle is filled
    // with background as on page 0.
    const bool wall = ConsoleState().ui_mode == 1 && ConsoleState().sel_panel != -1 && Records().local_kvm.panel_count != 0 && ValidPanel();
    if (ConsoleState().ui_mode == 0 || (ConsoleState().ui_mode == 1 && !wall)) {
        Plain(L(), PH, W() - 2 * L(), H() - PH);
    } else if (ConsoleState().ui_mode == 1) {
        const Panel& P = Records().panels[ConsoleState().sel_panel];
        const int ox = P.osd_rect.s32X, oy = P.osd_rect.s32Y;
        const int ow = static_cast<int>(P.osd_rect.u32Width), oh = static_cast<int>(P.osd_rect.u32Height);
        // Four rectangles, above, left, right and below, give the background around the wall and
        // leave the wall itself to the blend that follows.
        Plain(L(), PH, W() - 2 * L(), oy - PH);
        Plain(L(), oy, ox - L(), oh);
        Plain(ox + ow, oy, W() - L() - ox - ow, oh);
        Plain(L(), oy + oh, W() - 2 * L(), H() - oy - oh);
        // While a selected window is being moved or resized, the wall is not blended here and
        // keeps what the composite holds.
        if (!((PointerState().move_flg || PointerState().resize_flg) && ConsoleState().sel_window != -1)) Blend(ox, oy, ow, oh, kBoxPct);
        // The buttons and the scene column lie in areas just filled with background, so they must
        // come after those fills.
        WallButtons(P);
        if ((P.rights & 1) && ConsoleState().scene_on) Blend(ox - L(), oy, L(), oh, kBoxPct);
    } else if (ConsoleState().ui_mode == 2) {
        // The background goes over the whole middle first, and the console boxes are then blended
        // onto it. In the other order the boxes would be lost.
        Plain(L(), PH, W() - L() - 64, H() - PH);
        const int R = ConsoleFlagsWidth();
        for (int i = 0; i < ConsoleRows(); ++i) {
            const int idx = ConsoleState().sel_kvm_start + i;
            if (idx < 0 || idx >= KVM_MAX_KVMS) break;
            const int k = Records().local_kvm.kvm_list[idx];
            if (k < 0 || k >= KVM_MAX_KVMS) continue;
            const int y = ConsoleRowY(i);
            Blend(L() + 32, y, 400, OsdLayout().kvm_h, kBoxPct);
            Blend(L() + 434, y, R, OsdLayout().kvm_h, kBoxPct);
            for (int j = 0; j < Records().kvms[k].push_count && j < KVM_MAX_PUSH_OFFERS; ++j)
                Blend(L() + 436 + R + j * (L() + 34), y, L() + 32, OsdLayout().kvm_h, kBoxPct);
        }
    }
    // The console grid appears on pages 1 and 2 and overlaps the middle area, so it is blended
    // after that area's background.
    if (ConsoleState().ui_mode == 1 || ConsoleState().ui_mode == 2)
        for (int r = 0; r < GridRows(); ++r)
            for (int k = 0; k < GridCols(); ++k) Blend(OsdLayout().kvm_rect[4 * r + k], kBoxPct);
    if (ConsoleState().ui_mode == 0) Plain(W() - L(), PH, L(), H() - PH);
    if (ConsoleState().ui_mode == 1) Plain(W() - L(), U, L(), H() - U);
    if (ConsoleState().ui_mode == 2) Plain(W() - 64, PH + 24, 64, H() - PH - 24);
}

void Compose() {
    // Without the pointer on this console no overlay is shown: the composite becomes the plain
    // background, thumbnails included.
    if (ConsoleState().mouse_here == 0) {
        Plain(0, 0, W(), H());
        return;
    }
    SaveThumbnails(false);
    if (ConsoleState().ui_mode == 3)
        ComposeCompanion();
    else
        ComposePages();
    SaveThumbnails(true);
}

}  // namespace

// Repaints the canvas for the current page and then composes from it. The order matters, because
// Compose only reads the canvas. While lock_state is set, both frames stay as they are.
void DrawOSD() {
    std::printf("-------draw osd------\n");
    if (ConsoleState().lock_state != 0) return;
    if (ConsoleState().mouse_here != 0) {
        if (ConsoleState().ui_mode == 3) {
            DrawCompanionPage();
        } else {
            DrawStrip();
            if (ConsoleState().ui_mode == 1) DrawPanelPage();
            if (ConsoleState().ui_mode == 2) DrawConsolePage();
            if (ConsoleState().ui_mode == 1 || ConsoleState().ui_mode == 2) DrawGrid();
        }
    } else if (ConsoleState().ui_mode == 3) {
        // Page 3 without the pointer still gets its apply dialog painted on the canvas, although
        // Compose then shows the background alone.
        DrawApplyDialog();
    }
    // The sprite is renewed on every page, with or without the pointer, so that its label follows
    // the current selection.
    DrawDragSprite();
    Compose();
}
