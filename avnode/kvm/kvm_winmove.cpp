// Moving and resizing a wall window with the pointer on the panel page: the
// press (kvm_panelpage.cpp) chose the window, the grab offset and the edges;
// every console frame the window (or its whole multi-window block) follows
// the pointer, its rectangles stay current for the release, and its frame
// with position and size is drawn over the page. Display thread only.
#include <algorithm>
#include <cstdio>

#include "hi35xx_comm_fun.h"
#include "kvm_compose_internal.h"

namespace kvmc {

namespace {

constexpr int kMinWindow = 64;  // smallest window side a resize leaves (wall pixels)

// The edge is exclusive, one past the last pixel. The cast keeps the sum signed, so a window
// starting at -10 with width 100 ends at 90.
int Right(const hiRECT_S& r) { return r.s32X + static_cast<int>(r.u32Width); }
int Bottom(const hiRECT_S& r) { return r.s32Y + static_cast<int>(r.u32Height); }

// Gives the panel only while a move or resize is under way and its indices are valid, so callers
// can use sel_panel and sel_window without further tests.
Panel* DraggedPanel() {
    if (!(PointerState().move_flg || PointerState().resize_flg) || ConsoleState().sel_panel < 0 || ConsoleState().sel_panel >= Records().panel_num || ConsoleState().sel_panel >= KVM_MAX_PANELS)
        return nullptr;
    Panel& P = Records().panels[ConsoleState().sel_panel];
    if (P.dock_sel != 100 || ConsoleState().sel_window < 0 || ConsoleState().sel_window >= P.window_count || ConsoleState().sel_window >= KVM_MAX_WINDOWS)
        return nullptr;
    // FollowPointer divides by the size of osd_rect, so an empty one must stop here.
    if (P.width <= 0 || P.height <= 0 || P.osd_rect.u32Width == 0 || P.osd_rect.u32Height == 0) return nullptr;
    return &P;
}

// The windows moved together: the selected one, or its multi-window block.
void Block(const Panel& P, int& first, int& count) {
    first = ConsoleState().sel_window;
    count = 1;
    const int m = P.window_multi[ConsoleState().sel_window];
    if (m < 0 || m >= Records().multi_signal_num) return;
    // A block occupies consecutive windows. With window 7 selected at position 2 of a 2x2 block,
    // the block is windows 5 to 8 and the panel needs at least 9 windows. If the position is
    // unknown or the block would run past the end, the selected window moves alone.
    const int pos = GetMultiWindowPos(ConsoleState().sel_panel, m, ConsoleState().sel_window);
    const int n = Records().multi_signals[m].columns * Records().multi_signals[m].rows;
    if (pos < 0 || ConsoleState().sel_window - pos + n > P.window_count) return;
    first = ConsoleState().sel_window - pos;
    count = n;
}

// Needs a count of at least 1, since the first window supplies the starting edges.
hiRECT_S Bounds(const Panel& P, int first, int count) {
    int x0 = P.window_rect[first].s32X, y0 = P.window_rect[first].s32Y;
    int x1 = Right(P.window_rect[first]), y1 = Bottom(P.window_rect[first]);
    for (int w = first + 1; w < first + count; ++w) {
        x0 = std::min(x0, P.window_rect[w].s32X);
        y0 = std::min(y0, P.window_rect[w].s32Y);
        x1 = std::max(x1, Right(P.window_rect[w]));
        y1 = std::max(y1, Bottom(P.window_rect[w]));
    }
    return hiRECT_S{x0, y0, static_cast<HI_U32>(x1 - x0), static_cast<HI_U32>(y1 - y0)};
}

// The block's new bounds for the pointer at wall point (wx, wy).
hiRECT_S Follow(const Panel& P, const hiRECT_S& b, int wx, int wy) {
    const int pw = P.width, ph = P.height;
    int x0 = b.s32X, y0 = b.s32Y, x1 = Right(b), y1 = Bottom(b);
    if (PointerState().resize_flg == 0) {
        // Limiting the size to the wall keeps pw - w at 0 or more, as std::clamp requires its
        // lower bound not to exceed the upper. On a wall 3840 wide, a 1000 wide block grabbed 200
        // from its left edge with the pointer at 3500 would start at 3300 and is held at 2840.
        const int w = std::min(x1 - x0, pw), h = std::min(y1 - y0, ph);
        x0 = std::clamp(wx - PointerState().move_bk_x, 0, pw - w);
        y0 = std::clamp(wy - PointerState().move_bk_y, 0, ph - h);
        return hiRECT_S{x0, y0, static_cast<HI_U32>(w), static_cast<HI_U32>(h)};
    }
    // A side already below the minimum sets its own limit, so grabbing a small window does not
    // make it jump to 64.
    const int minw = std::min(kMinWindow, x1 - x0), minh = std::min(kMinWindow, y1 - y0);
    // The bits are 1 left, 2 right, 4 top and 8 bottom, and a corner combines two, such as 5 for
    // top left. An edge without its bit stays put. The clamp bounds are in order as long as the
    // block lies within the wall.
    if (PointerState().resize_flg & 1) x0 = std::clamp(wx, 0, x1 - minw);
    if (PointerState().resize_flg & 2) x1 = std::clamp(wx, x0 + minw, pw);
    if (PointerState().resize_flg & 4) y0 = std::clamp(wy, 0, y1 - minh);
    if (PointerState().resize_flg & 8) y1 = std::clamp(wy, y0 + minh, ph);
    return hiRECT_S{x0, y0, static_cast<HI_U32>(x1 - x0), static_cast<HI_U32>(y1 - y0)};
}

// Maps a coordinate of the old bounds onto the new ones.
int Map(int v, int from0, int from_len, int to0, int to_len) {
    // A side without length has no scale and collapses onto the new start. Otherwise 500 in
    // 0..1000 mapped onto a start of 200 and a length of 500 gives 450. The product is formed in
    // long long so that it cannot overflow int.
    if (from_len <= 0) return to0;
    return to0 + static_cast<int>(static_cast<long long>(v - from0) * to_len / from_len);
}

}  // namespace

bool FollowPointer() {
    Panel* P = DraggedPanel();
    if (!P) return false;
    const hiRECT_S& o = P->osd_rect;
    // Multiplying before dividing keeps the precision. With the panel drawn at x = 100, 960 wide,
    // for a wall of 3840, a pointer at 340 gives 240 * 3840 / 960 = 960.
    const int wx = static_cast<int>(static_cast<long long>(PointerState().mouse_x - o.s32X) * P->width / static_cast<int>(o.u32Width));
    const int wy =
        static_cast<int>(static_cast<long long>(PointerState().mouse_y - o.s32Y) * P->height / static_cast<int>(o.u32Height));
    int first = 0, count = 1;
    Block(*P, first, count);
    const hiRECT_S b = Bounds(*P, first, count);
    const hiRECT_S n = Follow(*P, b, wx, wy);
    // Without a change in the bounds nothing is written, and window_moved is not set by a press
    // that never moves the block.
    if (n == b) return false;
    PointerState().window_moved = 1;
    const int bw = static_cast<int>(b.u32Width), bh = static_cast<int>(b.u32Height);
    const int nw = static_cast<int>(n.u32Width), nh = static_cast<int>(n.u32Height);
    for (int w = first; w < first + count; ++w) {
        const hiRECT_S& r = P->window_rect[w];
        // Maps both edges instead of the width, so neighbours that share an edge still share it
        // after rounding. Two cells of 500 shrunk from 1000 to 501 meet at 250 and become 250 and
        // 251 wide, while scaled widths would leave a gap of one pixel. The four values are taken
        // before the write below, as r refers to the same slot.
        const int x0 = Map(r.s32X, b.s32X, bw, n.s32X, nw), x1 = Map(Right(r), b.s32X, bw, n.s32X, nw);
        const int y0 = Map(r.s32Y, b.s32Y, bh, n.s32Y, nh), y1 = Map(Bottom(r), b.s32Y, bh, n.s32Y, nh);
        P->window_rect[w] = hiRECT_S{x0, y0, static_cast<HI_U32>(x1 - x0), static_cast<HI_U32>(y1 - y0)};
        // Derived from the new wall rectangle, so it must follow the line above.
        P->window_osd_rect[w] = GetWindowRect(ConsoleState().sel_panel, P->window_rect[w]);
    }
    return true;
}

void DraggedWindowFrame() {
    Panel* P = DraggedPanel();
    if (!P) return;
    int first = 0, count = 1;
    Block(*P, first, count);
    const hiRECT_S wall = Bounds(*P, first, count);
    const hiRECT_S r = GetWindowRect(ConsoleState().sel_panel, wall);
    // Only a real block is drawn with its grid of cells. A single window gets one cell.
    const int m = count > 1 ? P->window_multi[ConsoleState().sel_window] : -1;
    DrawMulti(Pool(kFrmComp), r, m >= 0 ? Records().multi_signals[m].columns : 1, m >= 0 ? Records().multi_signals[m].rows : 1, 2,
              OsdLayout().window_edge_clr, OsdLayout().sel_clr, false);
    // Position and size are in wall pixels, while the frame is placed in screen pixels. Four ints
    // of up to 11 characters and 5 signs make 49 at most, so the text fits.
    char text[64];
    std::snprintf(text, sizeof text, "(%d,%d),%dx%d", wall.s32X, wall.s32Y, static_cast<int>(wall.u32Width),
                  static_cast<int>(wall.u32Height));
    ShowSmallString(&Pool(kFrmComp), &Pool(kFrmSheet), text, hiPOINT_S{r.s32X + 4, r.s32Y + 4}, 0, 0);
}

}  // namespace kvmc
